// Scenarios: the shipped demo player, generated sets, every device kind, quirks and faults from
// JSON, and the refusal of bad scenarios.

#include <gtest/gtest.h>

#include "vusb.h"
#include "vusb_wire.h"

namespace v = tarvo::vusb;
namespace vt = tarvo::test;  // the wire helpers of vusb_wire.h

namespace {

// Devices live behind the free functions of the vusb namespace rather than in the fixture, so they
// would outlast a test. Resetting on both sides keeps each test independent of what ran before it,
// even after a failed assertion ended one early.
class Scenario : public ::testing::Test {
 protected:
  void SetUp() override { v::reset(); }
  void TearDown() override { v::reset(); }
  // Goes by mtp() being non-null instead of by position, because a root hub stands first in the
  // device list. Gives the first match, or null when there is none, so callers assert before using
  // it.
  static v::MtpDevice *only_mtp() {
    for (v::Device *d : v::devices())
      if (d->mtp()) return d->mtp();
    return nullptr;
  }
};

}  // namespace

TEST_F(Scenario, DemoPlayerHoldsFoldersTracksAPlaylistAndPictures) {
  v::load_scenario_file(std::string(TARVO_VUSB_SCENARIOS) + "/demo-player.json");
  v::MtpDevice *m = only_mtp();
  ASSERT_NE(m, nullptr);
  const v::Object *music = m->find("Music", 0);
  ASSERT_NE(music, nullptr);
  EXPECT_EQ(music->format, v::fmt::ASSOCIATION);
  const v::Object *t2 = m->find("02 Aurora.mp3");
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->text(v::prop::NAME), "Aurora");
  EXPECT_EQ(t2->text(v::prop::ARTIST), "Nordlys");
  EXPECT_EQ(t2->property(v::prop::TRACK)->u, 2u);
  EXPECT_EQ(t2->property(v::prop::TRACK)->type, v::dt::UINT16);
  EXPECT_EQ(t2->size, 5230012u);
  const v::Object *pl = m->find("Evening.pla");
  ASSERT_NE(pl, nullptr);
  ASSERT_EQ(pl->references.size(), 3u);
  // References hold object handles, in the order of the playlist, so an entry is either compared
  // with a known handle or resolved through object().
  EXPECT_EQ(pl->references[0], t2->handle);
  EXPECT_EQ(m->object(pl->references[1])->name_utf8(), "Harbour Lights.mp3");
  const v::Object *video = m->find("Video", 0);
  ASSERT_NE(video, nullptr);
  const v::Object *old = m->find("old-mix.mp3");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->storage, 0x00020001u);  // inherited from its folder
  EXPECT_EQ(m->find("readme.txt")->read(0, 7),
            (std::vector<uint8_t>{'W', 'e', 'l', 'c', 'o', 'm', 'e'}));
  EXPECT_EQ(m->storages().size(), 2u);
  EXPECT_EQ(m->device_prop(v::prop::FRIENDLY_NAME)->current.text(), "Living Room Player");

  // And the device answers for it on the wire.
  vt::Raw raw;
  ASSERT_NE(raw.h, nullptr);
  // 0x1002 is OpenSession, here with session 1, and 0x2001 is OK. It comes first because the
  // object operations below need an open session.
  ASSERT_EQ(raw.run(0x1002, {1}).code, 0x2001);
  // GetObjectHandles with all storages (0xffffffff), any format (0) and the folder as parent. An
  // empty folder still answers with a data phase: an array whose count is zero.
  vt::Raw::Result kids = raw.run(0x1007, {0xffffffff, 0, video->handle});
  EXPECT_EQ(kids.data, vt::Enc().arr32({}).b);  // the empty folder
  vt::Raw::Result name = raw.run(0x9803, {t2->handle, v::prop::ALBUM_NAME});
  EXPECT_EQ(name.data, vt::Enc().str("Kalde Netter").b);
}

TEST_F(Scenario, GeneratedSetsAndEveryDeviceKind) {
  // Numbers may be JSON integers or strings with hex digits, as the vendor and product ids of the
  // usb device show. The generated objects name their folder by its scenario id "f", not by a
  // handle.
  v::load_scenario(R"({
    "buses": [
      {"location": 3, "devices": [
        {"kind": "hub"},
        {"kind": "mouse", "link": "off"},
        {"kind": "usb", "link": "high", "usb": {"vendor_id": "0x1111", "product_id": 2,
          "configs": [{"interfaces": [{"class": 255, "name": "MTP",
            "endpoints": [{"address": "0x81", "max_packet": 64}]}]}]}},
        {"kind": "mtp", "devnum": 9, "link": "full",
         "usb": {"product_id": "0x0001", "max_packet": 64},
         "objects": [{"id": "f", "name": "Bulk", "format": "folder"}],
         "generate": [{"count": 1000, "properties": 20, "parent": "f", "size": 100}]}
      ]}
    ]})");
  std::vector<v::Device *> ds = v::devices();
  // Four devices are listed in the scenario; the fifth is the root hub that comes with the bus, so
  // every index below is one higher than the position in the JSON.
  ASSERT_EQ(ds.size(), 5u);  // root hub first
  EXPECT_EQ(ds[0]->descriptors().cls, 9);
  EXPECT_EQ(ds[1]->descriptors().cls, 9);
  // The mouse has no usb block, so its ids come from the defaults of its kind.
  EXPECT_EQ(ds[2]->descriptors().product_id, 0xc077);
  EXPECT_EQ(ds[3]->descriptors().configs[0].interfaces[0].name, "MTP");
  EXPECT_EQ(ds[4]->devnum(), 9);
  EXPECT_EQ(ds[4]->descriptors().configs[0].interfaces[0].endpoints[0].max_packet, 64);
  // The link model as each device names it, off by default.
  EXPECT_EQ(ds[1]->link(), v::LinkSpeed::kOff);
  EXPECT_EQ(ds[2]->link(), v::LinkSpeed::kOff);
  EXPECT_EQ(ds[3]->link(), v::LinkSpeed::kHighSpeed);
  EXPECT_EQ(ds[4]->link(), v::LinkSpeed::kFullSpeed);
  v::MtpDevice *m = ds[4]->mtp();
  ASSERT_NE(m, nullptr);
  // The folder plus 1000 generated objects. The folder holds handle 1, as the parent check below
  // shows, so handle 1000 falls among the generated ones.
  EXPECT_EQ(m->handles().size(), 1001u);
  const v::Object *o = m->object(1000);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->parent, 1u);
  EXPECT_EQ(o->props.size(), 20u);
  EXPECT_EQ(o->content.kind, v::Content::kSynthetic);
  EXPECT_EQ(o->size, 100u);
}

TEST_F(Scenario, QuirksFaultsAndDescriptionsFromJson) {
  // With neither "buses" nor "kind" given, the device still ends up on a bus as an MTP device,
  // which the search below relies on.
  v::load_scenario(R"({"devices": [{
    "usb": {"os_descriptor": {"vendor_code": "0x42", "index5": "stall"}},
    "quirks": {"no_zero_length_packet_pad_byte": true, "unsupported_operations": ["0x9805"],
               "foreign_data_code": "0x1234", "proplist_all_refused": true,
               "session_lost_after_reconfiguration": 3, "get_configuration_stalls": true,
               "partial_read_limit": 4096, "partial_reads_longer_by": 2,
               "move_leaves_object": true},
    "faults": [{"action": "refuse", "operation": "0x1002", "code": "0x2004"},
               {"action": "malformed", "operation": "0x1001", "payload": "0102", "always": true}],
    "object_size_type": "uint32",
    "battery": {"max": 4, "level": 3},
    "device_properties": [{"code": "0xd402", "type": "string", "settable": false,
                           "value": "Fixed"}],
    "formats": {"mp3": {"remove": ["0xdc8a"],
                        "set": [{"code": "0xdc8b", "type": "uint16", "settable": true,
                                 "range": [1, 99, 1], "default": 1}]},
                "wma": null}
  }]})");
  v::MtpDevice *m = only_mtp();
  ASSERT_NE(m, nullptr);
  const v::MtpConfig &c = m->config();
  EXPECT_TRUE(c.quirks.no_zero_length_packet_pad_byte);
  EXPECT_EQ(c.quirks.unsupported_operations, std::vector<uint16_t>{0x9805});
  EXPECT_EQ(*c.quirks.foreign_data_code, 0x1234);
  EXPECT_EQ(c.quirks.session_lost_after_reconfiguration, 3u);
  EXPECT_TRUE(c.quirks.get_configuration_stalls);
  EXPECT_EQ(c.quirks.partial_read_limit, 4096u);
  EXPECT_EQ(c.quirks.partial_reads_longer_by, 2u);
  EXPECT_TRUE(c.quirks.move_leaves_object);
  ASSERT_EQ(c.faults.size(), 2u);
  EXPECT_EQ(c.faults[0].code, 0x2004);
  // "always" is stored as a times of 0, so zero means without limit here and not that the fault is
  // spent. The payload is a hex string, two digits to a byte: "0102" becomes 1, 2.
  EXPECT_EQ(c.faults[1].times, 0u);
  EXPECT_EQ(c.faults[1].payload, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(c.usb.os.vendor_code, 0x42);
  // A null in "formats" takes the whole format away, while an object edits the descriptions the
  // format already has: "remove" drops 0xdc8a, the rating, and "set" puts in 0xdc8b, the track,
  // with a range of 1 to 99.
  EXPECT_EQ(c.formats.count(v::fmt::WMA), 0u);
  const auto &mp3 = c.formats.at(v::fmt::MP3);
  for (auto &d : mp3) EXPECT_NE(d.code, v::prop::RATING);
  for (auto &d : mp3) {
    // object_size_type is a setting of the device, yet it shows up in the property description of
    // the format.
    if (d.code == v::prop::OBJECT_SIZE) {
      EXPECT_EQ(d.type, v::dt::UINT32);
    }
    if (d.code == v::prop::TRACK) {
      EXPECT_EQ(d.max.u, 99u);
    }
  }
  // The battery's "max" ends up in the range of the property description; "level" is a separate
  // value.
  EXPECT_EQ(m->device_prop(v::prop::BATTERY_LEVEL)->desc.max.u, 4u);
  EXPECT_FALSE(m->device_prop(v::prop::FRIENDLY_NAME)->desc.settable);
}

TEST_F(Scenario, SplDeviceKeepsPlaylistsAsTextFiles) {
  v::load_scenario(R"({"devices": [{
    "quirks": {"spl_playlists": true, "spl_version": 2},
    "objects": [
      {"name": "Music", "format": "folder", "children": [
        {"id": "a", "name": "a.mp3", "format": "mp3", "size": 10}]},
      {"name": "Party", "format": "playlist", "references": ["a"]}]}]})");
  v::MtpDevice *m = only_mtp();
  ASSERT_NE(m, nullptr);
  // The scenario calls the object "Party" with format playlist. With spl_playlists it appears as a
  // file with .spl added and an undefined format, and the playlist format is no longer among the
  // supported ones.
  const v::Object *pl = m->find("Party.spl");
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(pl->format, v::fmt::UNDEFINED);
  EXPECT_EQ(m->config().formats.count(v::fmt::PLAYLIST), 0u);
  // 4096 is more than the file holds, so the read returns the whole of it: a 2-byte mark and 91
  // UTF-16 units, 184 bytes.
  std::vector<uint8_t> b = pl->read(0, 4096);
  // Encodes one line as UTF-16LE with CR LF by putting a zero after each byte, which is right for
  // ASCII text and nothing beyond it.
  auto line = [](const std::string &s) {
    std::vector<uint8_t> u;
    for (char ch : s) u.insert(u.end(), {uint8_t(ch), 0});
    u.insert(u.end(), {0x0d, 0, 0x0a, 0});
    return u;
  };
  // The byte order mark stands once at the start of the file, outside the lines.
  std::vector<uint8_t> want = {0xff, 0xfe};
  // spl_version 2 gives "VERSION 2.00", and the reference to "a" becomes a path from the root with
  // backslashes. The empty lines are part of the expected layout.
  for (const char *l : {"SPL PLAYLIST", "VERSION 2.00", "", "\\Music\\a.mp3", "", "END PLAYLIST",
                        "", "myDNSe DATA", "", "", "END myDNSe"}) {
    std::vector<uint8_t> x = line(l);
    want.insert(want.end(), x.begin(), x.end());
  }
  EXPECT_EQ(b, want);
}

TEST_F(Scenario, BadScenariosAreRefusedWithAReason) {
  // The needle is a word the error message must contain, so a scenario refused for some other
  // reason fails the test. The first case is broken JSON; the rest parse and break one rule each,
  // such as "abc", whose three hex digits do not make whole bytes.
  struct Case {
    const char *json, *needle;
  } cases[] = {
      {"{", "parse"},
      {R"({"devices": [{"quirks": {"no_such_quirk": true}}]})", "no_such_quirk"},
      {R"({"devices": [{"objects": [{"name": "x", "format": "nope"}]}]})", "format"},
      {R"({"devices": [{"objects": [{"format": "mp3"}]}]})", "name"},
      {R"({"devices": [{"objects": [{"name": "x", "references": ["missing"]}]}]})", "missing"},
      {R"({"devices": [{"kind": "toaster"}]})", "toaster"},
      {R"({"devices": [{"link": "super"}]})", "link"},
      {R"({"devices": [{"faults": [{"operation": "0x1001"}]}]})", "action"},
      {R"({"devices": [{"objects": [{"name": "x", "content": {"hex": "abc"}}]}]})", "hex"},
  };
  for (auto &c : cases) {
    // Starts from an empty bus, so that whatever an earlier case may have built cannot influence
    // this one.
    v::reset();
    try {
      v::load_scenario(c.json);
      // Records the failure without leaving the loop, so the remaining cases are still tried.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}
