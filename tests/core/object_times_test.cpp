// Dates of objects against the virtual device: read from what the cache holds however it was
// built, set as DateModified either way a device writes properties, refused where the device
// takes no modification time, and given to new objects by sends when a time is set.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "list_support.h"
#include "session_support.h"

namespace tarvo::test {
namespace {

constexpr uint16_t kGetObjectInfo = 0x1008, kSetObjectPropValue = 0x9804,
                   kSetObjectPropList = 0x9806;
constexpr time_t kUtcNoon = 1183291200;  // 2007-07-01 12:00:00 UTC

// Local time is Central European here, so that a date read in the wrong zone is hours off.
class TimesTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    char const *tz = getenv("TZ");
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    SessionTest::TearDown();
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static std::string local_text(time_t when) {
    char text[32];
    EXPECT_EQ(ptp_pack_PTPTIME(when, text, sizeof text), 1);
    return text;
  }
  std::optional<std::string> saved_;
};

// Three files: dates in UTC, in local time (of the same instant), none.
vusb::MtpConfig dated() {
  vusb::NewObject utc = file(1, "utc.mp3");
  utc.props = {{vusb::prop::DATE_MODIFIED, vusb::Value::string("20070701T120000Z")},
               {vusb::prop::DATE_CREATED, vusb::Value::string("20070701T100000+0000")}};
  vusb::NewObject local = file(2, "local.mp3");
  local.props = {{vusb::prop::DATE_MODIFIED, vusb::Value::string("20070701T140000")},
                 {vusb::prop::DATE_CREATED, vusb::Value::string("20070701T120000.0+0200")}};
  vusb::MtpConfig cfg;
  cfg.objects = {utc, local, file(3, "none.mp3")};
  return cfg;
}

// However the cache was built (one whole-device list, a list per folder, an ObjectInfo per
// object, lazily), the times are those the device gives, and reading them asks nothing.
TEST_F(TimesTest, TimesComeFromWhatTheCacheHolds) {
  struct Build {
    char const *name;
    bool refuse_whole_list;
    uint32_t flags;
    bool lazy;
  } const builds[] = {{"WholeList", false, 0, false},
                      {"FolderLists", true, 0, false},
                      {"ObjectInfos", true, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, false},
                      {"Lazy", false, 0, true}};
  for (Build const &b : builds) {
    SCOPED_TRACE(b.name);
    restart();
    vusb::MtpConfig cfg = dated();
    cfg.quirks.proplist_all_refused = b.refuse_whole_list;
    TARVO_mtpdevice_t *d = b.lazy ? open_lazy(cfg, b.flags) : open(cfg, b.flags);
    ASSERT_NE(d, nullptr);
    if (b.lazy) ASSERT_TRUE(read_roots(d));
    TARVO_Clear_Errorstack(d);
    mtp().reset_counters();
    struct Want {
      uint32_t id;
      time_t modified, created;
    } const want[] = {{1, kUtcNoon, kUtcNoon - 7200}, {2, kUtcNoon, kUtcNoon - 7200}, {3, 0, 0}};
    for (Want const &w : want) {
      time_t modified = 1, created = 1;
      ASSERT_EQ(TARVO_Get_Object_Times(d, w.id, &modified, &created), 0);
      EXPECT_EQ(modified, w.modified) << w.id;
      EXPECT_EQ(created, w.created) << w.id;
      created = 5;
      EXPECT_EQ(TARVO_Get_Object_Times(d, w.id, &modified, nullptr), 0);
      EXPECT_EQ(TARVO_Get_Object_Times(d, w.id, nullptr, &created), 0);
      EXPECT_EQ(created, w.created);
    }
    EXPECT_EQ(mtp().transaction_count(), 0u);
    time_t unused = 0;
    EXPECT_EQ(TARVO_Get_Object_Times(d, 1, nullptr, nullptr), -1);
    EXPECT_EQ(TARVO_Get_Object_Times(d, 99, &unused, nullptr), -1);
    EXPECT_EQ(errors_of(d).size(), 2u);
  }
}

// A new modification time is written as DateModified in local time, the device is asked for the
// object once, and the listing keeps the object where it was.
TEST_F(TimesTest, SettingTheModificationTimeWritesItAndReadsTheObjectBack) {
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists);
    restart();
    TARVO_mtpdevice_t *d = open(dated(), lists ? 0 : DEVICE_FLAG_NO_SETOBJPROPLIST);
    ASSERT_NE(d, nullptr);
    TARVO_Clear_Errorstack(d);
    EXPECT_EQ(TARVO_Device_Offers(d, TARVO_OFFERS_SET_MODIFIED), 1);
    std::vector<uint32_t> const order = cached_handles(d);
    time_t const when = 1600000000;
    ASSERT_EQ(TARVO_Set_Object_Modified(d, 3, when), 0);
    EXPECT_EQ(mtp().object(3)->text(vusb::prop::DATE_MODIFIED), local_text(when));
    EXPECT_EQ(count_of(lists ? kSetObjectPropList : kSetObjectPropValue), 1u);
    EXPECT_EQ(count_of(kGetObjectInfo), 1u);
    time_t modified = 0;
    ASSERT_EQ(TARVO_Get_Object_Times(d, 3, &modified, nullptr), 0);
    EXPECT_EQ(modified, when);
    EXPECT_EQ(cached_handles(d), order);
    EXPECT_TRUE(errors_of(d).empty());
  }
}

// Devices that take no modification time fail at once, or (the device refusing the write) with
// its answer; the object's time stays.
TEST_F(TimesTest, DevicesThatTakeNoModificationTimeFail) {
  struct Case {
    char const *name;
    uint32_t flags;
    bool refuses, read_only;
    std::vector<uint16_t> unsupported;
    bool asks;  // the device is asked for the write
  } const cases[] = {
      {"Flagged", DEVICE_FLAG_NO_DATE_MODIFIED, false, false, {}, false},
      {"NoWayOfWriting", 0, false, false, {kSetObjectPropList, kSetObjectPropValue}, false},
      {"ReadOnlyProperty", 0, false, true, {}, false},
      {"Refused", 0, true, false, {}, true}};
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    vusb::MtpConfig cfg = dated();
    cfg.quirks.refuses_date_modified = c.refuses;
    cfg.quirks.unsupported_operations = c.unsupported;
    if (c.read_only) {
      cfg.formats = vusb::default_formats();
      for (vusb::PropDesc &p : cfg.formats[vusb::fmt::MP3])
        if (p.code == vusb::prop::DATE_MODIFIED) p.settable = false;
    }
    TARVO_mtpdevice_t *d = open(cfg, c.flags);
    ASSERT_NE(d, nullptr);
    TARVO_Clear_Errorstack(d);
    EXPECT_EQ(TARVO_Set_Object_Modified(d, 1, 1600000000), -1);
    EXPECT_FALSE(errors_of(d).empty());
    EXPECT_EQ(count_of(kSetObjectPropList) + count_of(kSetObjectPropValue), c.asks ? 1u : 0u);
    EXPECT_EQ(mtp().object(1)->text(vusb::prop::DATE_MODIFIED), "20070701T120000Z");
    time_t modified = 0;
    ASSERT_EQ(TARVO_Get_Object_Times(d, 1, &modified, nullptr), 0);
    EXPECT_EQ(modified, kUtcNoon);
  }
}

// With a time set for sends, a new file gets it as its modification time on both ways of
// announcing one, and a new track keeps it through its metadata update; 0 returns to the
// current time.
TEST_F(TimesTest, SendsCarryTheTimeSetForThem) {
  char path[] = "/tmp/tarvo-times-XXXXXX";
  int const fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  for (bool proplist : {true, false}) {
    SCOPED_TRACE(proplist);
    restart();
    vusb::MtpConfig cfg = dated();
    if (!proplist) cfg.quirks.unsupported_operations = {0x9808};
    TARVO_mtpdevice_t *d = open(cfg);
    ASSERT_NE(d, nullptr);
    time_t const when = 1500000000;
    ASSERT_EQ(TARVO_Set_Send_Modified(d, when), 0);
    TARVO_file_t *f = TARVO_new_file_t();
    f->filename = strdup("new.txt");
    f->filesize = 10;
    f->filetype = TARVO_FILETYPE_TEXT;
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(d, fd, f, nullptr, nullptr), 0);
    EXPECT_EQ(mtp().object(f->item_id)->text(vusb::prop::DATE_MODIFIED), local_text(when));
    time_t modified = 0;
    ASSERT_EQ(TARVO_Get_Object_Times(d, f->item_id, &modified, nullptr), 0);
    EXPECT_EQ(modified, when);
    TARVO_destroy_file_t(f);

    TARVO_track_t *t = TARVO_new_track_t();
    t->filename = strdup("new.mp3");
    t->title = strdup("New");
    t->filesize = 10;
    t->filetype = TARVO_FILETYPE_MP3;
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(TARVO_Send_Track_From_File_Descriptor(d, fd, t, nullptr, nullptr), 0);
    EXPECT_EQ(mtp().object(t->item_id)->text(vusb::prop::DATE_MODIFIED), local_text(when));
    TARVO_destroy_track_t(t);

    ASSERT_EQ(TARVO_Set_Send_Modified(d, 0), 0);
    f = TARVO_new_file_t();
    f->filename = strdup("now.txt");
    f->filesize = 10;
    f->filetype = TARVO_FILETYPE_TEXT;
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    time_t const before = time(nullptr);
    ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(d, fd, f, nullptr, nullptr), 0);
    // The object info path sends no date of its own; the property list a stamp of now.
    if (proplist) {
      ASSERT_EQ(TARVO_Get_Object_Times(d, f->item_id, &modified, nullptr), 0);
      EXPECT_GE(modified, before);
      EXPECT_LE(modified, time(nullptr) + 1);
    } else {
      EXPECT_EQ(mtp().object(f->item_id)->text(vusb::prop::DATE_MODIFIED), "");
    }
    TARVO_destroy_file_t(f);
    EXPECT_TRUE(errors_of(d).empty());
  }
  close(fd);
}

}  // namespace
}  // namespace tarvo::test
