// Opening devices on the virtual bus: object size width, battery maximum, the storage list and
// the object cache as open leaves them, the device lists, and release.

#include <gtest/gtest.h>

#include <string>

#include "list_support.h"
#include "session_support.h"

namespace tarvo::test {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Adds nothing to SessionTest; a class of its own gives these tests the suite name DeviceOpenTest.
class DeviceOpenTest : public SessionTest {};

// One device and the width that open must settle on. stdout_text is compared with the whole output
// of open, so an empty text demands silence.
struct WidthCase {
  char const *name;
  std::vector<std::pair<uint16_t, uint16_t>> formats;  // format, ObjectSize type
  bool refuse_descriptions;
  uint8_t width;
  char const *stdout_text;
};

class ObjectSizeWidthTest : public SessionCaseTest<WidthCase> {};

TEST_P(ObjectSizeWidthTest, FollowsTheObjectSizeDescriptions) {
  WidthCase const &c = GetParam();
  vusb::MtpConfig cfg = player();
  // Each format gets a property table and a place in the playback list. Assigning by key replaces
  // a table that player() may already hold for that format.
  for (auto const &[format, type] : c.formats) {
    cfg.formats[format] = vusb::default_object_props(format, type);
    cfg.playback_formats.push_back(format);
  }
  // A row without formats stands for a device that plays nothing, so a playback list set by
  // player() has to go too.
  if (c.formats.empty()) cfg.playback_formats.clear();
  if (c.refuse_descriptions) {
    cfg.faults.push_back(refuse_always(PTP_OC_MTP_GetObjectPropDesc));
  }
  // Capturing has to start before open, since the width is settled and the panic texts are printed
  // while the device is being opened.
  CaptureStdout();
  TARVO_mtpdevice_t *device = open(cfg);
  std::string const out = GetCapturedStdout();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->object_bitsize, c.width);
  EXPECT_EQ(out, c.stdout_text);
}

constexpr uint16_t U32 = vusb::dt::UINT32, U64 = vusb::dt::UINT64, STR = vusb::dt::STR;
constexpr uint16_t MP3 = vusb::fmt::MP3, WMA = vusb::fmt::WMA, WAV = vusb::fmt::WAV;

// 64 needs agreement: in "mixed" the types run 64, 32, 64 and the result is 32, with a single
// message. In "awkward" one string-typed size is enough for 32 although the other format says 64.
// In "unreadable" the message is expected twice, with two formats listed.
INSTANTIATE_TEST_SUITE_P(
    Widths, ObjectSizeWidthTest,
    ::testing::Values(WidthCase{"all64", {{MP3, U64}, {WMA, U64}}, false, 64, ""},
                      WidthCase{"all32", {{MP3, U32}, {WMA, U32}}, false, 32, ""},
                      WidthCase{"mixed",
                                {{MP3, U64}, {WMA, U32}, {WAV, U64}},
                                false,
                                32,
                                "TARVO PANIC: different objects support different object sizes!\n"},
                      WidthCase{"awkward",
                                {{MP3, STR}, {WMA, U64}},
                                false,
                                32,
                                "TARVO PANIC: awkward object size data type: ffff\n"},
                      WidthCase{"unreadable",
                                {{MP3, U64}, {WMA, U64}},
                                true,
                                32,
                                "TARVO PANIC: could not inspect object property descriptions!\n"
                                "TARVO PANIC: could not inspect object property descriptions!\n"}),
    CaseName());

// maximum is the level the opened device must hold, and errors is the whole error stack, so an
// empty list means that open recorded nothing.
struct BatteryCase {
  char const *name;
  std::vector<vusb::DeviceProp> props;
  bool refuse;
  uint8_t maximum;
  Errors errors;
};

class BatteryMaximumTest : public SessionCaseTest<BatteryCase> {};

TEST_P(BatteryMaximumTest, ComesFromTheRangeMaximum) {
  BatteryCase const &c = GetParam();
  vusb::MtpConfig cfg = player();
  cfg.device_props = c.props;
  // The refusal goes into the configuration, not onto the running device, because the maximum is
  // learnt during open.
  if (c.refuse) {
    cfg.faults.push_back(refuse_always(PTP_OC_GetDevicePropDesc));
  }
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->maximum_battery_level, c.maximum);
  EXPECT_EQ(errors_of(device), c.errors);
}

// The largest listed value is 4, yet the expected maximum stays 100: an enumeration is not used as
// a source for the maximum.
vusb::DeviceProp battery_enum() {
  vusb::DeviceProp p;
  p.desc = vusb::enum_desc(vusb::prop::BATTERY_LEVEL, vusb::dt::UINT8, false, {0, 2, 4}, 4);
  p.current = vusb::Value::integer(vusb::dt::UINT8, 2);
  return p;
}

// A description of another data type than UINT8 is no usable one, whatever its range says.
vusb::DeviceProp battery_range16() {
  // 0x104 cut to eight bits is 4, which would pass for a plausible maximum. The expected 100 shows
  // that it is not taken that way.
  vusb::DeviceProp p;
  p.desc = vusb::range_desc(vusb::prop::BATTERY_LEVEL, vusb::dt::UINT16, false, 0, 0x104, 1, 0x104);
  p.current = vusb::Value::integer(vusb::dt::UINT16, 0x80);
  return p;
}

// A range maximum of 4 is taken over, while 0 counts as no maximum and leaves 100. Just the
// refused read is recorded as an error; a missing property, a zero range and an unusable form pass
// silently. None of the rows makes open fail.
INSTANTIATE_TEST_SUITE_P(
    Levels, BatteryMaximumTest,
    ::testing::Values(BatteryCase{"none", {}, false, 100, {}},
                      BatteryCase{"range4", vusb::default_device_props("P", 4, 2), false, 4, {}},
                      BatteryCase{"range0", vusb::default_device_props("P", 0, 0), false, 100, {}},
                      BatteryCase{"enumeration", {battery_enum()}, false, 100, {}},
                      BatteryCase{"range_uint16", {battery_range16()}, false, 100, {}},
                      BatteryCase{
                          "refused",
                          vusb::default_device_props("P", 4, 2),
                          true,
                          100,
                          {{TARVO_ERROR_CONNECTING,
                            "Unable to read Maximum Battery Level for this device even though the "
                            "device supposedly supports this functionality"}}}),
    CaseName());

TEST_F(DeviceOpenTest, OpensWithStorageAndCache) {
  TARVO_mtpdevice_t *device = open(player({folder(1, "Music"), file(2, "a.mp3", 1)}));
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(mtp().session_open());
  EXPECT_EQ(errors_of(device), Errors{});
  ASSERT_NE(device->storage, nullptr);
  EXPECT_EQ(device->storage->id, 0x00010001u);
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 2}));
  // Nothing here sets the default folder: open picks handle 1 from the object list because of the
  // folder's name.
  EXPECT_EQ(device->default_music_folder, 1u);
  EXPECT_EQ(device->cd, nullptr);
  EXPECT_EQ(device->next, nullptr);
}

TEST_F(DeviceOpenTest, UnreadableStorageListStillOpens) {
  vusb::MtpConfig cfg = player({file(5, "a.mp3")});
  cfg.faults.push_back(refuse_always(PTP_OC_GetStorageIDs));
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->storage, nullptr);
  // The refusal itself, then what it means for the open.
  EXPECT_EQ(errors_of(device),
            (ptp_error(PTP_RC_GeneralError, "TARVO_Get_Storage(): Could not get storage IDs.") +
             Errors{{TARVO_ERROR_GENERAL, "Get Storage information failed."}}));
  // The object cache does not depend on the storage list: handle 5 is cached although storage is
  // null.
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{5}));
}

TEST_F(DeviceOpenTest, UnreadableDeviceInfoFailsAndLeavesTheDeviceClosed) {
  vusb::MtpConfig cfg = player();
  cfg.faults.push_back(refuse_always(PTP_OC_GetDeviceInfo));
  ::testing::internal::CaptureStderr();
  // A failed open returns no device and so no error stack to read, which is why the reason is
  // looked for on stderr.
  EXPECT_EQ(open(cfg), nullptr);
  std::string const err = ::testing::internal::GetCapturedStderr();
  // The text is searched for, not compared, because the message runs on after "on device ".
  EXPECT_NE(err.find("TARVO PANIC: Unable to read device information on device "),
            std::string::npos);
  // No session and no claimed interface outlive the failed open.
  EXPECT_FALSE(mtp().session_open());
  EXPECT_FALSE(vusb::device_of(mtp()).interface_claimed(0));
}

// A device under load that answers the first OpenSession only after the host gave up on it:
// the open asks again, and the late answer must not be taken for a later transaction's (as it
// was for GetDeviceInfo's, and the open failed with "Unable to read device information").
TEST_F(DeviceOpenTest, LateOpenSessionAnswerIsSkipped) {
  vusb::MtpConfig cfg = player({folder(1, "Music"), file(2, "a.mp3", 1)});
  cfg.quirks.late_open_session_response = true;
  ::testing::internal::CaptureStderr();
  TARVO_mtpdevice_t *device = open(cfg);
  std::string const err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(device, nullptr) << err;
  // One request that the host gave up on and one repeat.
  EXPECT_EQ(count_of(PTP_OC_OpenSession), 2u);
  EXPECT_TRUE(mtp().session_open());
  EXPECT_EQ(errors_of(device), Errors{});
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 2}));
  // A further exchange after open shows that requests and answers are still in step on this
  // session.
  EXPECT_EQ(TARVO_Get_Storage(device, 0), 0);
  EXPECT_EQ(errors_of(device), Errors{});
}

// A device that restarts its function some transactions after the host set the configuration it
// was in (umtp-responder on a loaded machine) forgets the session it opened meanwhile; every
// later answer is Session Not Open. The open is not spoiled by it: wherever the loss falls, the
// session is opened once more and the device read again, and the device opens as a device that
// never lost it does. N counts the transactions after the configuration set; the cases name the
// operation whose first request meets the restarted function.
struct LostSessionCase {
  char const *name;
  uint16_t lost_at;  // 0: the first transaction (OpenSession itself)
  bool walks;        // the device refuses the whole-device property list
  bool lazy;
};

void PrintTo(LostSessionCase const &c, std::ostream *os) {
  *os << c.name;
}

class LostSessionTest : public SessionCaseTest<LostSessionCase> {
 protected:
  static vusb::MtpConfig device(LostSessionCase const &c) {
    vusb::MtpConfig cfg = player({folder(1, "Music"), folder(2, "Albums", 1), file(3, "a.mp3", 2),
                                  file(4, "b.mp3", 1), file(5, "c.txt")});
    cfg.device_props = vusb::default_device_props("P", 4, 2);
    cfg.quirks.proplist_all_refused = c.walks;
    // The library cannot learn the configuration, so it sets it: the light reset.
    cfg.quirks.get_configuration_stalls = true;
    return cfg;
  }
  TARVO_mtpdevice_t *open_as(LostSessionCase const &c, vusb::MtpConfig cfg) {
    return c.lazy ? open_lazy(std::move(cfg)) : open(std::move(cfg));
  }
  // What a file and folder listing show, as text.
  static std::string listing(TARVO_mtpdevice_t *device) {
    std::string out;
    TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    for (TARVO_file_t *i = f; i != nullptr; i = i->next)
      out += std::to_string(i->item_id) + " " + i->filename + " in " +
             std::to_string(i->parent_id) + "\n";
    destroy_chain(f, TARVO_destroy_file_t);
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    for (TARVO_folder_t *i = tree; i != nullptr; i = i->child != nullptr ? i->child : i->sibling)
      out += std::string("folder ") + i->name + "\n";
    TARVO_destroy_folder_t(tree);
    return out;
  }
};

std::string const kLostWarning =
    "TARVO WARNING: The device lost the session while it was opened, opening it again\n";

TEST_P(LostSessionTest, OpenSessionAgainAndReadEverything) {
  LostSessionCase const &c = GetParam();
  // The same device without the restart: what the open must come out as, and where the
  // operation of the case falls.
  TARVO_mtpdevice_t *plain = open_as(c, device(c));
  ASSERT_NE(plain, nullptr);
  Errors const want_errors = errors_of(plain);
  std::vector<uint32_t> const want_handles = cached_handles(plain);
  uint32_t lost_at = 0;
  if (c.lost_at != 0) {
    std::vector<vusb::Transaction> const tx = mtp().transactions();
    while (lost_at < tx.size() && tx[lost_at].code != c.lost_at) lost_at++;
    ASSERT_LT(lost_at, tx.size()) << "no such transaction in the open";
  }
  std::string const want_listing = listing(plain);
  restart();

  vusb::MtpConfig cfg = device(c);
  cfg.quirks.session_lost_after_reconfiguration = lost_at;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  TARVO_mtpdevice_t *dev = open_as(c, cfg);
  std::string const err = ::testing::internal::GetCapturedStderr();
  std::string const out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(dev, nullptr) << err;
  EXPECT_EQ(err, lost_at == 0 ? "" : kLostWarning);
  EXPECT_EQ(out, "");
  EXPECT_EQ(count_of(PTP_OC_OpenSession), lost_at == 0 ? 1u : 2u);
  EXPECT_TRUE(mtp().session_open());
  EXPECT_EQ(errors_of(dev), want_errors);
  EXPECT_EQ(cached_handles(dev), want_handles);
  // A lazy open reads the battery's full level and the default folders when they are needed.
  uint8_t maximum = 0, level = 0;
  EXPECT_EQ(TARVO_Get_Batterylevel(dev, &maximum, &level), 0);
  EXPECT_EQ(maximum, 4);
  ASSERT_NE(dev->storage, nullptr);
  TARVO_Clear_Errorstack(dev);
  EXPECT_EQ(listing(dev), want_listing);
  EXPECT_EQ(dev->default_music_folder, 1u);
  EXPECT_EQ(TARVO_Get_Storage(dev, 0), 0);
  EXPECT_EQ(errors_of(dev), Errors{});
}

INSTANTIATE_TEST_SUITE_P(
    Points, LostSessionTest,
    ::testing::Values(LostSessionCase{"OpenSession", 0, false, false},
                      LostSessionCase{"DeviceInfo", PTP_OC_GetDeviceInfo, false, false},
                      LostSessionCase{"ObjectSizeDescription", PTP_OC_MTP_GetObjectPropDesc, false,
                                      false},
                      LostSessionCase{"BatteryDescription", PTP_OC_GetDevicePropDesc, false, false},
                      LostSessionCase{"StorageIds", PTP_OC_GetStorageIDs, false, false},
                      LostSessionCase{"StorageInfo", PTP_OC_GetStorageInfo, false, false},
                      LostSessionCase{"WholeDeviceList", PTP_OC_MTP_GetObjPropList, false, false},
                      LostSessionCase{"FolderWalk", PTP_OC_GetObjectHandles, true, false},
                      LostSessionCase{"LazyStorageInfo", PTP_OC_GetStorageInfo, false, true},
                      LostSessionCase{"LazyStorageIds", PTP_OC_GetStorageIDs, false, true}),
    CaseName());

// Asked first, the device says it is in its configuration, which is not set again: no light
// reset, no restart, one session.
TEST_F(DeviceOpenTest, ConfigurationInPlaceIsNotSetAgain) {
  vusb::MtpConfig cfg = player({folder(1, "Music"), file(2, "a.mp3", 1)});
  cfg.quirks.session_lost_after_reconfiguration = 1;
  ::testing::internal::CaptureStderr();
  TARVO_mtpdevice_t *device = open(cfg);
  std::string const err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(device, nullptr) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(count_of(PTP_OC_OpenSession), 1u);
  EXPECT_TRUE(vusb::log().entries(vusb::Call::set_configuration).empty());
  EXPECT_EQ(errors_of(device), Errors{});
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 2}));
}

// A device that forgets the session again after the second OpenSession is not opened.
TEST_F(DeviceOpenTest, SessionLostTwiceFailsTheOpen) {
  vusb::MtpConfig cfg = player({file(2, "a.mp3")});
  cfg.faults.push_back(refuse_always(PTP_OC_GetStorageIDs, vusb::rc::SESSION_NOT_OPEN));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(open(cfg), nullptr);
  std::string const err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.substr(0, kLostWarning.size()), kLostWarning);
  EXPECT_NE(err.find("TARVO PANIC: The device lost the session again on device "),
            std::string::npos)
      << err;
  EXPECT_EQ(count_of(PTP_OC_OpenSession), 2u);
  EXPECT_FALSE(mtp().session_open());
  EXPECT_FALSE(vusb::device_of(mtp()).interface_claimed(0));
}

TEST_F(DeviceOpenTest, ReleaseClosesTheSession) {
  // Plugs the device in directly instead of through open(), as the test itself has to release what
  // TARVO_Get_First_Device() returns.
  vusb::MtpDevice &m = vusb::plug_mtp(0, player({file(1, "a.mp3")}));
  TARVO_mtpdevice_t *device = TARVO_Get_First_Device();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(m.session_open());
  TARVO_Release_Device(device);
  EXPECT_FALSE(m.session_open());
  EXPECT_FALSE(vusb::device_of(m).interface_claimed(0));
}

// Its own product id and serial tell this device apart when two are plugged in.
vusb::MtpConfig second_player() {
  vusb::MtpConfig cfg;
  cfg.usb = vusb::mtp_descriptors(0x0b20, 0xddef);
  cfg.serial = "second";
  return cfg;
}

// Works on a copy of the configuration and adds one refusal, so the device can be found on the bus
// but not opened.
vusb::MtpConfig refusing_sessions(vusb::MtpConfig cfg) {
  cfg.faults.push_back(refuse_always(PTP_OC_OpenSession));
  return cfg;
}

TEST_F(DeviceOpenTest, FirstDeviceOpensOnlyOne) {
  vusb::MtpDevice &a = vusb::plug_mtp(0, player());
  vusb::MtpDevice &b = vusb::plug_mtp(0, second_player());
  TARVO_mtpdevice_t *device = TARVO_Get_First_Device();
  ASSERT_NE(device, nullptr);
  // The two flags add up as 0 or 1 each. A sum of 1 accepts either device, so the test does not
  // fix which one counts as first.
  EXPECT_EQ(a.session_open() + b.session_open(), 1);
  TARVO_Release_Device(device);
}

TEST_F(DeviceOpenTest, ConnectedDevicesSkipThoseThatFailToOpen) {
  // The failing device is plugged in before the good one, and the result must still be
  // TARVO_ERROR_NONE with a list of one.
  vusb::plug_mtp(0, refusing_sessions(player()));
  vusb::MtpDevice &good = vusb::plug_mtp(0, second_player());
  TARVO_mtpdevice_t *list = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(TARVO_Get_Connected_Devices(&list), TARVO_ERROR_NONE);
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(TARVO_Number_Devices_In_List(list), 1u);
  EXPECT_TRUE(good.session_open());
  // Releasing the list also closes the sessions of the devices in it, as the next check shows.
  TARVO_Release_Device_List(list);
  EXPECT_FALSE(good.session_open());
}

TEST_F(DeviceOpenTest, ConnectedDevicesListsEveryDevice) {
  vusb::plug_mtp(0, player());
  vusb::plug_mtp(0, second_player());
  TARVO_mtpdevice_t *list = nullptr;
  EXPECT_EQ(TARVO_Get_Connected_Devices(&list), TARVO_ERROR_NONE);
  // Both devices open, so the list must hold two entries linked together.
  EXPECT_EQ(TARVO_Number_Devices_In_List(list), 2u);
  TARVO_Release_Device_List(list);
}

TEST_F(DeviceOpenTest, ConnectedDevicesWhenNoneOpens) {
  vusb::plug_mtp(0, refusing_sessions(player()));
  // A non-null marker that is not dereferenced: finding null afterwards proves that the call wrote
  // the output even though it failed.
  TARVO_mtpdevice_t *list = reinterpret_cast<TARVO_mtpdevice_t *>(0x1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(TARVO_Get_Connected_Devices(&list), TARVO_ERROR_CONNECTING);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(list, nullptr);
}

TEST_F(DeviceOpenTest, NoDeviceAttached) {
  TARVO_mtpdevice_t *list = reinterpret_cast<TARVO_mtpdevice_t *>(0x1);
  // An empty bus has a code of its own, distinct from TARVO_ERROR_CONNECTING for devices that are
  // present but do not open.
  EXPECT_EQ(TARVO_Get_Connected_Devices(&list), TARVO_ERROR_NO_DEVICE_ATTACHED);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(TARVO_Get_First_Device(), nullptr);
  // Null is a valid empty list: it counts as 0 and may be released.
  EXPECT_EQ(TARVO_Number_Devices_In_List(nullptr), 0u);
  TARVO_Release_Device_List(nullptr);
}

}  // namespace
}  // namespace tarvo::test
