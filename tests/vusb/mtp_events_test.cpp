// The virtual device's events through raw libusb 0.1 calls: what the device's own side changes
// (the C++ API, the scenario's timed changes, a backed storage's folder) and what its queue and
// its faults do to the containers on the interrupt pipe.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vusb.h"
#include "vusb_wire.h"

namespace v = tarvo::vusb;
namespace vt = tarvo::test;

namespace {

struct Event {
  uint16_t code;
  std::vector<uint32_t> params;
  bool operator==(Event const &o) const { return code == o.code && params == o.params; }
};
std::ostream &operator<<(std::ostream &os, Event const &e) {
  os << std::hex << "0x" << e.code;
  for (uint32_t p : e.params) os << " " << p;
  return os << std::dec;
}

v::NewObject object(uint32_t handle, uint32_t parent, uint16_t format, std::string name) {
  v::NewObject o;
  o.handle = handle;
  o.parent = parent;
  o.format = format;
  o.name = std::move(name);
  return o;
}

v::MtpConfig player() {
  v::MtpConfig c;
  c.objects.push_back(object(1, 0, v::fmt::ASSOCIATION, "Music"));
  c.objects.push_back(object(2, 1, v::fmt::MP3, "a.mp3"));
  c.objects.push_back(object(3, 1, v::fmt::MP3, "b.mp3"));
  c.event_queue_limit = 0;
  return c;
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override { v::reset(); }
  void TearDown() override { v::reset(); }

  v::MtpDevice &plug(v::MtpConfig c = player()) {
    v::MtpDevice &m = v::plug_mtp(1, std::move(c));
    raw_ = std::make_unique<vt::Raw>();
    return m;
  }
  void open() {
    raw_->tid = 0;
    ASSERT_EQ(raw_->run(0x1002, {1}).code, 0x2001);
  }
  // One interrupt transfer: its bytes, or empty with the error in *r.
  std::vector<uint8_t> read_interrupt(int *r = nullptr, int size = 64) {
    std::vector<uint8_t> b(size_t(size), 0);
    int const n = usb_interrupt_read(raw_->h, 0x83, reinterpret_cast<char *>(b.data()), size, 10);
    if (r) *r = n;
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  // Every event queued, in order.
  std::vector<Event> events() {
    std::vector<Event> out;
    for (;;) {
      std::vector<uint8_t> b = read_interrupt();
      if (b.size() < 12) return out;
      vt::Container c = vt::parse(b);
      EXPECT_EQ(c.type, 4);
      EXPECT_EQ(c.length, b.size());
      Event e{c.code, {}};
      for (size_t i = 12; i + 4 <= b.size(); i += 4) e.params.push_back(vt::le32(&b[i]));
      out.push_back(e);
    }
  }

  std::unique_ptr<vt::Raw> raw_;
};

TEST_F(Events, ChangesOfTheDevicesOwnSideRaiseTheirEvents) {
  v::MtpDevice &m = plug();
  // Without a session the device raises none.
  m.add_object(object(10, 0, v::fmt::TEXT, "before.txt"));
  open();
  EXPECT_EQ(events(), std::vector<Event>{});

  uint32_t const added = m.add_object(object(0, 1, v::fmt::MP3, "c.mp3"));
  EXPECT_TRUE(m.set_object_prop(added, v::prop::OBJECT_FILE_NAME, v::Value::string("d.mp3")));
  EXPECT_TRUE(m.set_object_prop(added, v::prop::ARTIST, v::Value::string("Band")));
  EXPECT_TRUE(m.remove_object(1));
  EXPECT_FALSE(m.remove_object(1));
  EXPECT_FALSE(m.set_object_prop(1, v::prop::ARTIST, v::Value::string("x")));
  v::Storage card;
  card.id = 0x00020001;
  card.description = "Card";
  m.add_storage(card);
  v::NewObject on_card = object(20, 0, v::fmt::TEXT, "on-card.txt");
  on_card.storage = 0x00020001;
  m.add_object(on_card);
  m.set_free_space(0x00020001, 1234);
  EXPECT_EQ(events(), (std::vector<Event>{{0x4002, {added}},
                                          {0x4007, {added}},
                                          {0xc801, {added, v::prop::ARTIST}},
                                          {0x4003, {2}},
                                          {0x4003, {3}},
                                          {0x4003, {added}},
                                          {0x4003, {1}},
                                          {0x4004, {0x00020001}},
                                          {0x4002, {20}},
                                          {0x400c, {0x00020001}}}));
  EXPECT_EQ(m.object(added), nullptr);
  vt::Raw::Result ids = raw_->run(0x1004, {}, nullptr, true);
  EXPECT_EQ(ids.data, vt::Enc().arr32({0x00010001, 0x00020001}).b);
  EXPECT_EQ(m.storages()[1].free_space, 1234u);

  // A card taken out takes its objects, with one event.
  EXPECT_TRUE(m.remove_storage(0x00010001));
  EXPECT_FALSE(m.remove_storage(0x00010001));
  EXPECT_EQ(events(), (std::vector<Event>{{0x4005, {0x00010001}}}));
  EXPECT_EQ(m.object(10), nullptr);
  EXPECT_NE(m.object(20), nullptr);
  EXPECT_EQ(raw_->run(0x1008, {10}).code, 0x2009);
}

struct QueueCase {
  char const *name;
  v::MtpConfig::EventOverflow overflow;
  std::vector<uint32_t> kept;  // the objects of the ObjectAdded events left; 0 the report
};

class Queue : public Events, public ::testing::WithParamInterface<QueueCase> {};

// Four events fit; six come while the host reads none.
TEST_P(Queue, AFullQueueDoesWhatItsSwitchSays) {
  v::MtpConfig c = player();
  c.event_queue_limit = 4;
  c.event_overflow = GetParam().overflow;
  v::MtpDevice &m = plug(c);
  open();
  for (uint32_t h = 11; h <= 16; h++) m.queue_event(0x4002, {h});
  std::vector<Event> want;
  for (uint32_t h : GetParam().kept)
    want.push_back(h != 0 ? Event{0x4002, {h}} : Event{0x400e, {}});
  EXPECT_EQ(events(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Overflow, Queue,
    ::testing::Values(QueueCase{"DropOldest", v::MtpConfig::kDropOldest, {13, 14, 15, 16}},
                      QueueCase{"DropNewest", v::MtpConfig::kDropNewest, {11, 12, 13, 14}},
                      QueueCase{
                          "UnreportedStatus", v::MtpConfig::kUnreportedStatus, {11, 12, 13, 0}}),
    [](::testing::TestParamInfo<QueueCase> const &info) { return std::string(info.param.name); });

TEST_F(Events, FaultsBreakEveryContainer) {
  struct {
    v::EventFaults::Form form;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {v::EventFaults::kShort, vt::Enc().u32(16).u16(4).u16(0x4003).b},
      {v::EventFaults::kLong,
       vt::Enc().u32(28).u16(4).u16(0x4003).u32(0).u32(2).u32(0).u32(0).u32(0).b},
      {v::EventFaults::kWrongType, vt::Enc().u32(16).u16(3).u16(0x4003).u32(0).u32(2).b},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(int(c.form));
    v::reset();
    v::MtpConfig cfg = player();
    cfg.event_faults.form = c.form;
    v::MtpDevice &m = plug(cfg);
    open();
    m.remove_object(2);
    EXPECT_EQ(read_interrupt(), c.bytes);
  }
  // Longer than an event container: a read of one babbles.
  v::reset();
  v::MtpConfig cfg = player();
  cfg.event_faults.form = v::EventFaults::kLong;
  v::MtpDevice &m = plug(cfg);
  open();
  m.remove_object(2);
  int r = 0;
  read_interrupt(&r, 24);
  EXPECT_EQ(r, -EOVERFLOW);
}

TEST_F(Events, AStormNamesObjectsThatDoNotExist) {
  v::MtpConfig c = player();
  c.event_faults.storm = 3000;
  c.event_faults.storm_first_handle = 0x100;
  v::MtpDevice &m = plug(c);
  open();
  std::vector<Event> got = events();
  ASSERT_EQ(got.size(), 3000u);
  EXPECT_EQ(got.front(), (Event{0x4002, {0x100}}));
  EXPECT_EQ(got.back(), (Event{0x4002, {0x100 + 2999}}));
  EXPECT_EQ(m.object(0x100), nullptr);
  EXPECT_EQ(raw_->run(0x1008, {0x100}).code, 0x2009);
}

// The scenario's changes come after the transactions they wait for, or when the host looks at
// the interrupt pipe once they are due.
TEST_F(Events, TimedChangesOfAScenario) {
  v::load_scenario(R"({"devices": [{"kind": "mtp", "event_queue_limit": 0,
    "objects": [{"id": "music", "name": "Music", "children": [{"id": "a", "name": "a.mp3"}]}],
    "changes": [
      {"after": 2, "add": {"id": "new", "name": "New", "parent": "music",
                           "children": [{"name": "in-new.txt", "content": "hi"}]}},
      {"after": 2, "set": {"object": "a", "property": "0xdc44", "value": "Title"}},
      {"after": 3, "remove": "a"},
      {"after": 3, "add_storage": {"id": "0x00020001", "description": "Card"}},
      {"after": 4, "free_space": {"storage": "0x00020001", "bytes": 77}},
      {"after": 4, "remove_storage": "0x00010001"}]}]})");
  raw_ = std::make_unique<vt::Raw>();
  open();
  EXPECT_EQ(raw_->run(0x1001, {}, nullptr, true).code, 0x2001);  // 2 begun: due, not yet made
  std::vector<Event> first = events();                           // made now
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (Event{0x4002, {3}}));
  EXPECT_EQ(first[1], (Event{0x4002, {4}}));
  EXPECT_EQ(first[2], (Event{0xc801, {2, 0xdc44}}));
  EXPECT_EQ(raw_->run(0x1008, {4}, nullptr, true).code, 0x2001);
  EXPECT_EQ(raw_->run(0x1008, {2}).code, 0x2009);  // made as this one began
  // 4 begun: the last two are due as well when the host looks.
  EXPECT_EQ(
      events(),
      (std::vector<Event>{
          {0x4003, {2}}, {0x4004, {0x00020001}}, {0x400c, {0x00020001}}, {0x4005, {0x00010001}}}));
  EXPECT_EQ(raw_->run(0x1005, {0x00010001}, nullptr, true).code, 0x2008);
}

TEST_F(Events, AScenarioSetsTheQueueAndTheFaults) {
  v::load_scenario(R"({"devices": [{"kind": "mtp", "event_queue_limit": 2,
    "event_overflow": "unreported_status",
    "event_faults": {"storm": 5, "storm_code": "0x4003", "storm_first_handle": 9000}}]})");
  raw_ = std::make_unique<vt::Raw>();
  open();
  EXPECT_EQ(events(), (std::vector<Event>{{0x4003, {9000}}, {0x400e, {}}}));
  for (char const *bad : {R"({"devices": [{"event_overflow": "drop_all"}]})",
                          R"({"devices": [{"event_faults": {"form": "odd"}}]})",
                          R"({"devices": [{"changes": [{"after": 1}]}]})",
                          R"({"devices": [{"changes": [{"set": {"object": 1}}]}]})"})
    EXPECT_THROW(v::load_scenario(bad), std::runtime_error) << bad;
}

std::string temp_dir() {
  char tmpl[] = "/tmp/tarvo-events-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void write_file(std::string const &path, std::string const &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What others change in a backed storage's folder shows when the host next looks at the
// interrupt pipe: new files and folders, deleted ones, files of another size.
TEST_F(Events, AFoldersChangesAreSeenWhenTheHostLooks) {
  std::string const base = temp_dir();
  ASSERT_FALSE(base.empty());
  std::string const folder = base + "/store";
  v::MtpConfig c = player();
  c.objects.clear();
  v::Storage s;
  s.folder = folder;
  c.storages.push_back(s);
  c.objects.push_back(object(1, 0, v::fmt::ASSOCIATION, "Music"));
  c.objects.push_back(object(2, 1, v::fmt::TEXT, "old.txt"));
  c.objects.back().content = v::Content::inline_text("old");
  v::MtpDevice &m = plug(c);
  open();
  EXPECT_EQ(events(), std::vector<Event>{});

  write_file(folder + "/new.txt", "new");
  ASSERT_EQ(mkdir((folder + "/Pics").c_str(), 0755), 0);
  write_file(folder + "/Pics/p.jpg", "jpeg");
  std::vector<Event> added = events();
  ASSERT_EQ(added.size(), 3u);
  for (Event const &e : added) EXPECT_EQ(e.code, 0x4002);
  v::Object const *pics = m.find("Pics");
  v::Object const *jpeg = m.find("p.jpg");
  v::Object const *text = m.find("new.txt");
  ASSERT_NE(pics, nullptr);
  ASSERT_NE(jpeg, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(jpeg->parent, pics->handle);
  EXPECT_EQ(jpeg->format, v::fmt::JPEG);
  uint32_t const jpeg_handle = jpeg->handle, text_handle = text->handle;
  vt::Raw::Result got = raw_->run(0x1009, {jpeg_handle}, nullptr, true);
  EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "jpeg");

  write_file(folder + "/Music/old.txt", "old and longer");
  unlink((folder + "/new.txt").c_str());
  EXPECT_EQ(events(), (std::vector<Event>{{0x4003, {text_handle}}, {0x4007, {2}}}));
  EXPECT_EQ(m.object(2)->size, 14u);
  EXPECT_EQ(m.object(text_handle), nullptr);
  // Nothing changed: nothing raised.
  EXPECT_EQ(events(), std::vector<Event>{});
  // The state beside the folder knows the new objects by handle for the next process.
  raw_.reset();
  v::reset();
  v::MtpDevice &again = v::plug_mtp(1, c);
  ASSERT_NE(again.find("p.jpg"), nullptr);
  EXPECT_EQ(again.find("p.jpg")->handle, jpeg_handle);
  system(("rm -rf '" + base + "'").c_str());
}

}  // namespace
