// Device-level facts and settings through the public API against the virtual device: identity
// texts, friendly name and synchronisation partner, battery, the DRM texts, playable file types,
// reset, and the whole text of the device dump.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session_support.h"

namespace tarvo::test {
namespace {

namespace dt = vusb::dt;
namespace form = vusb::form;
namespace prop = vusb::prop;

using DevicePropertiesTest = SessionTest;

// Pairs a property description with the value the device holds at the start. The two are separate
// inputs: the current value is not derived from the description's factory default.
vusb::DeviceProp device_prop(vusb::PropDesc desc, vusb::Value current) {
  vusb::DeviceProp p;
  p.desc = std::move(desc);
  p.current = std::move(current);
  return p;
}

// Replaces the whole property list and leaves the rest of the configuration at its defaults.
// Called with {} it gives a device that lists no properties, which the tests of unsupported
// properties rely on.
vusb::MtpConfig with_device_props(std::vector<vusb::DeviceProp> props) {
  vusb::MtpConfig cfg;
  cfg.device_props = std::move(props);
  return cfg;
}

// ---- identity texts ----

TEST_F(DevicePropertiesTest, IdentityTextsAreCopiesOfTheDeviceInfo) {
  vusb::MtpConfig cfg;
  cfg.manufacturer = "Nordlys AS";
  cfg.model = "";  // sent as an empty string: the device gave none
  cfg.device_version = "2.0.1";
  cfg.serial = "SN-42";
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  // Drops entries that opening may have left, so that the check at the end sees just those of the
  // getters. The other tests clear the stack after open() for the same reason.
  TARVO_Clear_Errorstack(device);
  // Baseline for the check at the end: the getters have to answer from what was read at open, so
  // the count of transactions may not grow.
  size_t const before = mtp().transactions().size();

  char *manufacturer = TARVO_Get_Manufacturername(device);
  char *model = TARVO_Get_Modelname(device);
  char *version = TARVO_Get_Deviceversion(device);
  char *serial = TARVO_Get_Serialnumber(device);
  ASSERT_NE(manufacturer, nullptr);
  EXPECT_STREQ(manufacturer, "Nordlys AS");
  // An empty model comes back as null instead of as an empty string, so there is nothing to free
  // for it below.
  EXPECT_EQ(model, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "2.0.1");
  ASSERT_NE(serial, nullptr);
  EXPECT_STREQ(serial, "SN-42");
  // The texts belong to the caller and are released with free(), not with delete.
  free(manufacturer);
  free(version);
  free(serial);

  // A second call hands out a fresh copy.
  char *again = TARVO_Get_Manufacturername(device);
  // The first copy has been freed by now, so this match shows that the library still holds its own
  // text and did not give that away.
  EXPECT_STREQ(again, "Nordlys AS");
  free(again);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_TRUE(errors_of(device).empty());
}

// ---- friendly name and synchronisation partner ----

struct TextPropertyCase {
  std::string name;
  uint16_t code;
  // Returns a text the caller frees, or null. Null stands for an empty setting, a missing property
  // and a failure alike; just the error stack tells a failure from the other two.
  char *(*get)(TARVO_mtpdevice_t *);
  // Returns 0 on success and -1 on failure or when the device lacks the property.
  int (*set)(TARVO_mtpdevice_t *, char const *const);
  std::string what;  // "friendlyname" or "syncpartner" in the error texts
  // Full function name, since the refusal to send an unfit text names the setter, while the PTP
  // errors are built from the short word in what.
  std::string setter;
};

const TextPropertyCase kTextProperties[] = {
    {"FriendlyName", prop::FRIENDLY_NAME, TARVO_Get_Friendlyname, TARVO_Set_Friendlyname,
     "friendlyname", "TARVO_Set_Friendlyname"},
    {"SyncPartner", prop::SYNCHRONIZATION_PARTNER, TARVO_Get_Syncpartner, TARVO_Set_Syncpartner,
     "syncpartner", "TARVO_Set_Syncpartner"},
};

using TextPropertyTest = SessionCaseTest<TextPropertyCase>;

// Checks each text twice, in the virtual device's own state and through the getter, so two
// conversion mistakes that cancel each other out would still be noticed.
TEST_P(TextPropertyTest, SetThenGetRoundTripsThroughTheDevice) {
  TextPropertyCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props(vusb::default_device_props("Player")));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);

  // The empty text comes last, after "x" has been stored, so it has to overwrite a real value to
  // pass. The first text holds characters outside ASCII and so exercises the conversion in both
  // directions.
  for (char const *text : {"Kjøkkenradio ♪", "x", ""}) {
    EXPECT_EQ(c.set(device, text), 0) << text;
    // Has to stop the test on failure, because the next line dereferences the pointer.
    ASSERT_NE(mtp().device_prop(c.code), nullptr);
    EXPECT_EQ(mtp().device_prop(c.code)->current.text(), text);
    char *got = c.get(device);
    if (*text == '\0') {
      // The empty text travels as an empty field, which is no text.
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, text);
    }
    // Serves both branches, as free() does nothing with a null pointer.
    free(got);
  }
  EXPECT_TRUE(errors_of(device).empty());
}

// A property the device does not list is answered by the library alone: null or -1, no entry on
// the error stack and no request sent.
TEST_P(TextPropertyTest, UnsupportedPropertyAnswersWithoutEntries) {
  TextPropertyCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props({}));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(c.get(device), nullptr);
  EXPECT_EQ(c.set(device, "New name"), -1);
  EXPECT_TRUE(errors_of(device).empty());
  // Both counts are unsigned, so a sum of zero proves that each of them is zero.
  EXPECT_EQ(count_of(PTP_OC_GetDevicePropValue) + count_of(PTP_OC_SetDevicePropValue), 0u);
}

// Here the property is listed, so the library does ask, and the device's refusal has to show up on
// the error stack with its response code.
TEST_P(TextPropertyTest, RefusalsLeaveThePtpError) {
  TextPropertyCase const &c = GetParam();
  std::vector<vusb::DeviceProp> props = vusb::default_device_props("Player");
  // Makes just the property under test read-only. It stays in the list, so the setter gets past
  // the check for support and fails with AccessDenied.
  for (vusb::DeviceProp &p : props)
    if (p.desc.code == c.code) p.desc.settable = false;
  TARVO_mtpdevice_t *device = open(with_device_props(props));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);

  EXPECT_EQ(c.set(device, "New name"), -1);
  EXPECT_EQ(errors_of(device), ptp_error(PTP_RC_AccessDenied, "Error setting " + c.what + "."));
  // errors_of() is compared as a whole below, so the setter's entry has to go before the getter is
  // tried.
  TARVO_Clear_Errorstack(device);

  mtp().add_fault(refuse_always(PTP_OC_GetDevicePropValue, PTP_RC_DevicePropNotSupported));
  EXPECT_EQ(c.get(device), nullptr);
  EXPECT_EQ(errors_of(device),
            ptp_error(PTP_RC_DevicePropNotSupported, "Error getting " + c.what + "."));
}

// The getter returns null for an empty setting too, but without an entry. An answer that lacks its
// value also gives null, yet has to leave PTP_ERROR_IO, so a caller can tell the two apart.
TEST_P(TextPropertyTest, AnAnswerWithoutAValueIsNotAnEmptyText) {
  TextPropertyCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props(vusb::default_device_props("Player")));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  vusb::Fault empty;
  // The device answers, but without a usable value, in contrast to refuse_always(), where it
  // answers with an error code.
  empty.action = vusb::Fault::kMalformed;
  empty.operation = PTP_OC_GetDevicePropValue;
  mtp().add_fault(empty);
  EXPECT_EQ(c.get(device), nullptr);
  EXPECT_EQ(errors_of(device), ptp_error(PTP_ERROR_IO, "Error getting " + c.what + "."));
}

TEST_P(TextPropertyTest, TextsThatCannotTravelWholeAreNotSent) {
  TextPropertyCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props(vusb::default_device_props("Player")));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  // Held as a std::string of its own, so it keeps the old text whatever happens to the device's
  // value afterwards.
  std::string const before = mtp().device_prop(c.code)->current.text();
  // 255 units would go out as an empty field and wipe the setting; so would a character beyond
  // 16 bits.
  for (std::string const &text : {std::string(255, 'n'), std::string("Emoji \xF0\x9F\x8E\xB5")}) {
    // A PTP string starts with a one-byte count of units that includes the closing zero. 255 units
    // plus the zero make 256, which that byte cannot hold; 254 plus the zero make 255, the largest
    // count that fits.
    EXPECT_EQ(c.set(device, text.c_str()), -1);
    EXPECT_EQ(
        errors_of(device),
        (Errors{{TARVO_ERROR_GENERAL, c.setter + "(): the name cannot be sent to the device."}}));
    TARVO_Clear_Errorstack(device);
  }
  // Has to stand before the call with 254 units, which does send a request and would make the
  // count 1.
  EXPECT_EQ(count_of(PTP_OC_SetDevicePropValue), 0u);
  EXPECT_EQ(mtp().device_prop(c.code)->current.text(), before);
  // 254 units still travel.
  EXPECT_EQ(c.set(device, std::string(254, 'n').c_str()), 0);
  EXPECT_EQ(mtp().device_prop(c.code)->current.text(), std::string(254, 'n'));
}

INSTANTIATE_TEST_SUITE_P(Properties, TextPropertyTest, ::testing::ValuesIn(kTextProperties),
                         CaseName());

// ---- battery ----

TEST_F(DevicePropertiesTest, BatteryLevelWithTheMaximumLearntAtOpen) {
  // The maximum is 4 and the level 3. A maximum other than 100 shows that the value comes from the
  // device's description and is not taken to be a percentage.
  TARVO_mtpdevice_t *device = open(with_device_props(vusb::default_device_props("Player", 4, 3)));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  // 99 differs from each value expected in the battery tests (4, 3 and 0), so an output the
  // function forgets to write is noticed.
  uint8_t max = 99, now = 99;
  EXPECT_EQ(TARVO_Get_Batterylevel(device, &max, &now), 0);
  EXPECT_EQ(max, 4);
  EXPECT_EQ(now, 3);
  EXPECT_TRUE(errors_of(device).empty());
}

// Covers three ways to fail: property not listed, read refused, and answer without a value. All
// return -1 and set both outputs to 0, but the first leaves no entry on the error stack.
TEST_F(DevicePropertiesTest, BatteryFailuresLeaveBothLevelsZero) {
  // Without the property: no question to the device, no entry.
  TARVO_mtpdevice_t *device = open(with_device_props({}));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  uint8_t max = 99, now = 99;
  EXPECT_EQ(TARVO_Get_Batterylevel(device, &max, &now), -1);
  EXPECT_EQ(max, 0);
  EXPECT_EQ(now, 0);
  EXPECT_TRUE(errors_of(device).empty());
  EXPECT_EQ(count_of(PTP_OC_GetDevicePropValue), 0u);
  // Ends this session before the test opens another device; the loop below does the same after
  // each case. The old device pointer is not used after it.
  restart();

  // A refused read, and an OK answer that carries no value, are failures.
  vusb::Fault empty;
  empty.action = vusb::Fault::kMalformed;
  empty.operation = PTP_OC_GetDevicePropValue;
  struct {
    vusb::Fault fault;
    // Code expected on the error stack: the device's own response for the refusal, and the
    // library's PTP_ERROR_IO for the answer without a value.
    uint16_t code;
  } const cases[] = {{refuse_always(PTP_OC_GetDevicePropValue), PTP_RC_GeneralError},
                     {empty, PTP_ERROR_IO}};
  for (auto const &c : cases) {
    // Both levels are nonzero here, so the zeros expected below can come just from the failure
    // path. The maximum is cleared too, although the device's description supplies it.
    device = open(with_device_props(vusb::default_device_props("Player", 100, 50)));
    ASSERT_NE(device, nullptr);
    TARVO_Clear_Errorstack(device);
    mtp().add_fault(c.fault);
    // The round before left zeros in both, which would hide an output that is not written this
    // time.
    max = now = 99;
    EXPECT_EQ(TARVO_Get_Batterylevel(device, &max, &now), -1);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(now, 0);
    EXPECT_EQ(errors_of(device),
              ptp_error(c.code, "TARVO_Get_Batterylevel(): could not get device property value."));
    restart();
  }
}

// ---- secure time and device certificate ----

struct UnicodeCase {
  std::string name;
  uint16_t code;
  // Returns 0 or -1 and hands the text out through the second argument, so here, unlike with the
  // text properties, an empty text and a failure can be told apart by the result.
  int (*get)(TARVO_mtpdevice_t *, char **const);
};

const UnicodeCase kUnicodeProperties[] = {
    {"SecureTime", prop::SECURE_TIME, TARVO_Get_Secure_Time},
    {"DeviceCertificate", prop::DEVICE_CERTIFICATE, TARVO_Get_Device_Certificate},
};

using UnicodePropertyTest = SessionCaseTest<UnicodeCase>;

// Builds a property that carries its text as an array of 16-bit numbers and not as a PTP string.
// Its factory default has the same type and no elements.
vusb::DeviceProp unit_array(uint16_t code, std::u16string const &units) {
  vusb::PropDesc d;
  d.code = code;
  d.type = dt::AUINT16;
  d.factory_default.type = dt::AUINT16;
  vusb::Value v;
  v.type = dt::AUINT16;
  // One array element per UTF-16 unit, with no closing zero added: u"abc" gives the three elements
  // 0x61, 0x62 and 0x63.
  for (char16_t u : units) v.array.push_back(u);
  return device_prop(d, v);
}

TEST_P(UnicodePropertyTest, ArrayOfUnitsBecomesText) {
  UnicodeCase const &c = GetParam();
  struct {
    // Held with its length, so a zero unit can stand in the middle. The last case passes the
    // length 5 to the constructor, since without it the string would end after "ab" and the case
    // would test nothing.
    std::u16string units;
    std::string text;
  } const values[] = {
      {u"<Time>2026-12-22T10:00:00Z</Time>", "<Time>2026-12-22T10:00:00Z</Time>"},
      {u"\u00e6\u00f8\u00e5 \u266a", "\u00e6\u00f8\u00e5 \u266a"},
      {u"", ""},
      // The text ends at the first zero unit.
      {std::u16string(u"ab\0cd", 5), "ab"},
  };
  for (auto const &v : values) {
    TARVO_mtpdevice_t *device = open(with_device_props({unit_array(c.code, v.units)}));
    ASSERT_NE(device, nullptr);
    TARVO_Clear_Errorstack(device);
    char *text = nullptr;
    EXPECT_EQ(c.get(device, &text), 0);
    // Holds for the empty array too: the getter then returns an allocated empty string, not null
    // as the text properties do.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), v.text);
    free(text);
    EXPECT_TRUE(errors_of(device).empty());
    restart();
  }
}

// The two failures treat the output differently: without the property it is not touched, while
// after a refused read it is set to null.
TEST_P(UnicodePropertyTest, UnsupportedLeavesTheOutputAndRefusedClearsIt) {
  UnicodeCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props({}));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  // Gives a non-null address that the library cannot produce by itself, so any write to the output
  // shows. It is a local variable and must never reach free().
  char sentinel = 0;
  char *text = &sentinel;
  EXPECT_EQ(c.get(device, &text), -1);
  EXPECT_EQ(text, &sentinel);
  EXPECT_TRUE(errors_of(device).empty());
  restart();

  device = open(with_device_props({unit_array(c.code, u"abc")}));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  mtp().add_fault(refuse_always(PTP_OC_GetDevicePropValue, PTP_RC_AccessDenied));
  // On entry text still points to the sentinel from the first half, so the null expected next
  // proves that the getter wrote it.
  EXPECT_EQ(c.get(device, &text), -1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(errors_of(device),
            ptp_error(PTP_RC_AccessDenied,
                      "get_device_unicode_property(): failed to get unicode property."));
}

INSTANTIATE_TEST_SUITE_P(Properties, UnicodePropertyTest, ::testing::ValuesIn(kUnicodeProperties),
                         CaseName());

// ---- supported file types ----

struct FiletypeCase {
  std::string name;
  // Object format codes as the device lists them, in its order; unknown codes and repeats are
  // allowed.
  std::vector<uint16_t> formats;
  uint32_t flags;
  // File types in the order the library has to return them. {MP3, 0x3006, MP3} gives two entries,
  // as 0x3006 has no file type, and a third, OGG, when the flag is set.
  std::vector<uint16_t> expected;
  bool listed = true;  // false: the device lists no playback formats at all
};

const FiletypeCase kFiletypes[] = {
    // Formats without a file type are left out; duplicates stay.
    {"DuplicatesKept",
     {vusb::fmt::MP3, 0x3006, vusb::fmt::MP3},
     0,
     {TARVO_FILETYPE_MP3, TARVO_FILETYPE_MP3}},
    // Devices that send OGG as Undefined can still play it; it goes last, even when listed.
    {"OggFlagAppends",
     {vusb::fmt::MP3, 0x3006, vusb::fmt::MP3},
     DEVICE_FLAG_SEND_OGG_AS_UNDEFINED,
     {TARVO_FILETYPE_MP3, TARVO_FILETYPE_MP3, TARVO_FILETYPE_OGG}},
    {"OggFlagAppendsAgain",
     {vusb::fmt::OGG, vusb::fmt::WMA},
     DEVICE_FLAG_SEND_OGG_AS_UNDEFINED,
     {TARVO_FILETYPE_OGG, TARVO_FILETYPE_WMA, TARVO_FILETYPE_OGG}},
    {"OnlyUnknownFormats", {0x3006}, 0, {}},
    {"NoPlaybackFormats", {}, 0, {}, false},
    {"NoPlaybackFormatsButOgg", {}, DEVICE_FLAG_SEND_OGG_AS_UNDEFINED, {TARVO_FILETYPE_OGG}, false},
};

using FiletypeTest = SessionCaseTest<FiletypeCase>;

// Compares the returned array with the expected list entry by entry, so order and repeats count as
// much as content.
TEST_P(FiletypeTest, PlaybackFormatsInDeviceOrder) {
  FiletypeCase const &c = GetParam();
  vusb::MtpConfig cfg;
  cfg.playback_formats = c.formats;
  // A device without a list needs this switch of its own; the empty vector in the case does not
  // say so by itself.
  cfg.quirks.lists_no_playback_formats = !c.listed;
  TARVO_mtpdevice_t *device = open(cfg, c.flags);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  uint16_t *types = nullptr;
  // Starts at 99, so the cases that expect no types also prove that the length is written as 0.
  uint16_t length = 99;
  EXPECT_EQ(TARVO_Get_Supported_Filetypes(device, &types, &length), 0);
  // Required even where the length is 0: the call succeeds and hands out a block the caller can
  // free, not null.
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(std::vector<uint16_t>(types, types + length), c.expected);
  free(types);
  EXPECT_TRUE(errors_of(device).empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, FiletypeTest, ::testing::ValuesIn(kFiletypes), CaseName());

// ---- reset ----

TEST_F(DevicePropertiesTest, ResetWhenSupported) {
  // One file with handle 1, so the library has a cached object whose survival can be checked after
  // the reset.
  TARVO_mtpdevice_t *device = open(player({file(1, "a.mp3")}));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Reset_Device(device), 0);
  EXPECT_EQ(count_of(PTP_OC_ResetDevice), 1u);
  EXPECT_TRUE(errors_of(device).empty());
  // The library's own view of the device stays as it was.
  EXPECT_EQ(cached_handles(device), std::vector<uint32_t>{1});
  EXPECT_NE(device->storage, nullptr);

  // Added after the successful reset, so one session covers both outcomes; the count of 1 above
  // was taken before this second request.
  mtp().add_fault(refuse_always(PTP_OC_ResetDevice, PTP_RC_GeneralError));
  EXPECT_EQ(TARVO_Reset_Device(device), -1);
  EXPECT_EQ(errors_of(device), ptp_error(PTP_RC_GeneralError, "Error resetting."));
}

// The library looks at the device's list of operations first and sends nothing. Unlike an
// unsupported property, this does leave an entry on the error stack.
TEST_F(DevicePropertiesTest, ResetNotSupportedAsksNothing) {
  vusb::MtpConfig cfg;
  cfg.quirks.unsupported_operations = {PTP_OC_ResetDevice};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Reset_Device(device), -1);
  EXPECT_EQ(count_of(PTP_OC_ResetDevice), 0u);
  EXPECT_EQ(
      errors_of(device),
      (Errors{{TARVO_ERROR_GENERAL, "TARVO_Reset_Device(): device does not support resetting."}}));
}

// ---- the device dump ----

vusb::PropDesc desc(uint16_t code, uint16_t type, bool settable, uint8_t f = form::NONE) {
  vusb::PropDesc d;
  d.code = code;
  d.type = type;
  d.settable = settable;
  d.factory_default.type = type;
  d.form = f;
  return d;
}

// The bounds travel as unsigned 64-bit numbers, so a negative one is passed in two's complement:
// -5 becomes 0xfffffffffffffffb, whose low byte 0xfb is -5 again when read as INT8. The property
// is settable.
vusb::PropDesc signed_range(uint16_t code, uint16_t type, int64_t min, int64_t max, int64_t step) {
  return vusb::range_desc(code, type, true, static_cast<uint64_t>(min), static_cast<uint64_t>(max),
                          static_cast<uint64_t>(step));
}

vusb::PropDesc signed_enum(uint16_t code, uint16_t type, std::vector<int64_t> values) {
  // Each value is converted modulo 2^64, so -1 becomes 0xffffffffffffffff, which the dump has to
  // print as -1 for an INT32 property.
  std::vector<uint64_t> raw(values.begin(), values.end());
  return vusb::enum_desc(code, type, false, raw);
}

vusb::Storage storage(uint32_t id, uint16_t type, uint16_t filesystem, uint16_t access,
                      std::string description, std::string volume) {
  vusb::Storage s;
  s.id = id;
  s.type = type;
  s.filesystem = filesystem;
  s.access = access;
  // The three sizes are the same for each storage and are written out again in storage_lines();
  // change both places together.
  s.capacity = 1000000;
  s.free_space = 250000;
  s.free_objects = 77;
  s.description = std::move(description);
  s.volume = std::move(volume);
  return s;
}

// A device whose dump shows every section: a few operations (one without a name), two events,
// known and unknown device properties, one format with a description of every data type and
// form and one with the FOURCC enumeration, and storages of every type, file system and access.
vusb::MtpConfig dump_device() {
  vusb::MtpConfig cfg;
  // This list has to agree with kOperationLines in content and order. 0x9999 is the one without a
  // name.
  cfg.operations = {PTP_OC_GetDeviceInfo,         PTP_OC_OpenSession,
                    PTP_OC_CloseSession,          PTP_OC_GetStorageIDs,
                    PTP_OC_GetStorageInfo,        PTP_OC_GetObjectHandles,
                    PTP_OC_GetObjectInfo,         PTP_OC_GetDevicePropDesc,
                    PTP_OC_GetDevicePropValue,    PTP_OC_MTP_GetObjectPropsSupported,
                    PTP_OC_MTP_GetObjectPropDesc, 0x9999};
  cfg.events = {PTP_EC_ObjectAdded, PTP_EC_ObjectRemoved};
  // Supplies the first five lines of kPropertiesSection; the property 0xd2ff added next is the
  // sixth and has no name.
  cfg.device_props = vusb::default_device_props("Player", 100, 80);
  cfg.device_props.push_back(
      device_prop(desc(0xd2ff, dt::UINT8, false), vusb::Value::integer(dt::UINT8, 1)));
  vusb::PropDesc regex = desc(PTP_OPC_Keywords, dt::STR, true, form::REGEX);
  // The dump names the form but not its data, so neither this pattern nor the maximum lengths
  // below appear in the expected text.
  regex.regex = u"[a-z]+";
  vusb::PropDesc long_string = desc(PTP_OPC_Lyrics, dt::STR, true, form::LONG_STRING);
  long_string.max_length = 1000;
  vusb::PropDesc bytes = desc(PTP_OPC_PropertyBag, dt::UINT8, true, form::BYTE_ARRAY);
  bytes.max_length = 64;
  vusb::PropDesc sample =
      desc(PTP_OPC_RepresentativeSampleData, dt::AUINT8, true, form::BYTE_ARRAY);
  sample.max_length = 0x20000;
  // The dump follows this order, both of the formats and of the properties in each, so kMp3Section
  // and kWmvSection have to be changed along with it. Enumeration values are printed in decimal:
  // 0x55 appears as 85 and 0x161 as 353.
  cfg.formats = {
      {vusb::fmt::MP3,
       {desc(PTP_OPC_ObjectSize, dt::UINT64, false),
        desc(PTP_OPC_Name, dt::STR, true),
        desc(PTP_OPC_DateModified, dt::STR, true, form::DATETIME),
        regex,
        long_string,
        signed_range(PTP_OPC_ParentalRating, dt::INT8, -5, 5, 1),
        vusb::enum_desc(PTP_OPC_NonConsumable, dt::UINT8, true, {0, 1, 255}),
        desc(PTP_OPC_Hidden, dt::INT8, true),
        bytes,
        signed_range(PTP_OPC_EffectiveRating, dt::INT16, -300, 300, 10),
        vusb::enum_desc(PTP_OPC_NumberOfChannels, dt::UINT16, true, {0, 1, 2}),
        desc(PTP_OPC_Track, dt::UINT16, true),
        signed_range(PTP_OPC_ExposureIndex, dt::INT32, -100000, 100000, 5),
        signed_enum(PTP_OPC_ImageBitDepth, dt::INT32, {-1, 0, 7}),
        vusb::range_desc(PTP_OPC_Duration, dt::UINT32, true, 0, 0xffffffff, 1),
        vusb::enum_desc(PTP_OPC_AudioWAVECodec, dt::UINT32, true, {0, 0x55, 0x161}),
        desc(PTP_OPC_UseCount, dt::UINT32, true),
        desc(PTP_OPC_TotalBitRate, dt::INT64, false),
        desc(PTP_OPC_BufferSize, dt::UINT64, false),
        desc(PTP_OPC_MediaGUID, dt::INT128, false),
        desc(PTP_OPC_PersistantUniqueObjectIdentifier, dt::UINT128, false),
        desc(PTP_OPC_SystemObject, dt::UNDEF, false),
        desc(0xdd53, 0x0020, false),
        sample,
        desc(PTP_OPC_LanguageLocale, dt::AUINT16, false)}},
      {vusb::fmt::WMV,
       {desc(PTP_OPC_ObjectSize, dt::UINT64, false),
        vusb::enum_desc(PTP_OPC_VideoFourCCCodec, dt::UINT32, false, {0, 0x574d5633})}},
  };
  cfg.playback_formats = {vusb::fmt::MP3, vusb::fmt::WMV};
  // Types, file systems and access codes run through the known values; the 9s are values without a
  // name and bring out the texts for unknown ones.
  cfg.storages = {storage(0x00010001, 0, 0, 0, "Undefined", "V0"),
                  storage(0x00020001, 1, 1, 1, "Fixed ROM", "V1"),
                  storage(0x00030001, 2, 2, 2, "Removable ROM", "V2"),
                  storage(0x00040001, 3, 3, 0, "Fixed RAM", "V3"),
                  storage(0x00050001, 4, 9, 9, "Removable RAM", ""),
                  storage(0x00060001, 9, 2, 0, "Odd", "V5")};
  // Root folders the library takes as the default folders.
  uint32_t handle = 0x11;
  // Handles are given out one by one from 0x11, so "Music" gets 0x11 and "Text", the eighth, gets
  // 0x18. kSpecialFound expects exactly these numbers, so a name added in the middle shifts those
  // after it.
  for (char const *name :
       {"Music", "Playlists", "Pictures", "Video", "My Organizer", "ZENcast", "Albums", "Text"})
    cfg.objects.push_back(folder(handle++, name));
  return cfg;
}

// Returns what the library wrote to standard output during the call. Each capture has to be closed
// before another begins, which this function ensures by doing both itself.
std::string dump(TARVO_mtpdevice_t *device) {
  ::testing::internal::CaptureStdout();
  TARVO_Dump_Device_Info(device);
  return ::testing::internal::GetCapturedStdout();
}

// The sections of the dump of dump_device(), as the tests below expect them.
const char kUsbSection[] = R"(USB low-level info:
   bcdUSB: 512
   bDeviceClass: 0
   bDeviceSubClass: 0
   bDeviceProtocol: 0
   idVendor: 0b20
   idProduct: ddee
   IN endpoint maxpacket: 512 bytes
   OUT endpoint maxpacket: 512 bytes
   Raw device info:
      Bus location: 1
      Device number: 2
      Device entry info:
         Vendor: Isabella
         Vendor id: 0x0b20
         Product: Her Prototype
         Device flags: 0x00000000
Configuration 0, interface 0, altsetting 0:
   Interface description contains the string "MTP"
   Device recognized as MTP, no further probing.
Device info:
   Manufacturer: Tarvo
   Model: Virtual Player
   Device version: 1.0
   Serial number: 0123456789abcdef
   Vendor extension ID: 0x00000006
   Vendor extension description: microsoft.com: 1.0;
   Detected object size: 64 bits
)";

// One line per operation of dump_device(), by code.
const std::pair<uint16_t, const char *> kOperationLines[] = {
    {PTP_OC_GetDeviceInfo, "   1001: get device info\n"},
    {PTP_OC_OpenSession, "   1002: Open session\n"},
    {PTP_OC_CloseSession, "   1003: Close session\n"},
    {PTP_OC_GetStorageIDs, "   1004: Get storage IDs\n"},
    {PTP_OC_GetStorageInfo, "   1005: Get storage info\n"},
    {PTP_OC_GetObjectHandles, "   1007: Get object handles\n"},
    {PTP_OC_GetObjectInfo, "   1008: Get object info\n"},
    {PTP_OC_GetDevicePropDesc, "   1014: Get device property description\n"},
    {PTP_OC_GetDevicePropValue, "   1015: Get device property value\n"},
    {PTP_OC_MTP_GetObjectPropsSupported, "   9801: Get object properties supported\n"},
    {PTP_OC_MTP_GetObjectPropDesc, "   9802: Get object property description\n"},
    {0x9999, "   9999: Unknown (9999)\n"},
};

// Builds the expected list from the table, minus the operations a test took away from the device.
// With {} all lines appear; with 0x1005 just the line "Get storage info" is missing.
std::string operations_section(std::vector<uint16_t> const &left_out) {
  std::string out = "Supported operations:\n";
  for (auto const &[code, line] : kOperationLines)
    if (std::find(left_out.begin(), left_out.end(), code) == left_out.end()) out += line;
  return out;
}

const char kEventsSection[] = R"(Events supported:
   0x4002
   0x4003
)";

// The lines keep the device's order and are not sorted by code: 0xd402 stands before 0xd401.
const char kPropertiesSection[] = R"(Device Properties Supported:
   0x5001: Battery Level
   0xd402: Friendly Device Name
   0xd401: Synchronization Partner
   0xd101: Secure Time
   0xd102: Device Certificate
   0xd2ff: Unknown property
)";

// Kept apart from the sections of the formats, because the header is still printed when the
// property queries fail but is missing when the device does not list the operation for them.
const char kFormatsHeader[] = "Playable File (Object) Types and Object Properties Supported:\n";

// Each enumeration value is followed by a comma and a blank, and the access text starts with a
// blank of its own. So {0, 1, 255} ends in "255," and two blanks before GET/SET; an editor that
// trims blanks would break the match.
const char kMp3Section[] = R"(   3009: MP3
      dc04: ObjectSize UINT64 data type READ ONLY
      dc44: Name STRING data type GET/SET
      dc09: DateModified STRING data type DATETIME FORM GET/SET
      dc0a: Keywords STRING data type REGULAR EXPRESSION FORM GET/SET
      dc8e: Lyrics STRING data type LONG STRING FORM GET/SET
      dc94: ParentalRating INT8 data type range: MIN -5, MAX 5, STEP 1 GET/SET
      dc4f: NonConsumable UINT8 data type enumeration: 0, 1, 255,  GET/SET
      dc0d: Hidden INT8 data type ANY 8BIT VALUE form GET/SET
      dc43: PropertyBag UINT8 data type byte array:  GET/SET
      dc97: EffectiveRating INT16 data type range: MIN -300, MAX 300, STEP 10 GET/SET
      de94: NumberOfChannels UINT16 data type enumeration: 0, 1, 2,  GET/SET
      dc8b: Track UINT16 data type ANY 16BIT VALUE form GET/SET
      dcd6: ExposureIndex INT32 data type range: MIN -100000, MAX 100000, STEP 5 GET/SET
      dcd3: ImageBitDepth INT32 data type enumeration: -1, 0, 7,  READ ONLY
      dc89: Duration UINT32 data type range: MIN 0, MAX 4294967295, STEP 1 GET/SET
      de99: AudioWAVECodec UINT32 data type enumeration: 0, 85, 353,  GET/SET
      dc91: UseCount UINT32 data type ANY 32BIT VALUE form GET/SET
      de91: TotalBitRate INT64 data type READ ONLY
      de9f: BufferSize UINT64 data type READ ONLY
      dd72: MediaGUID INT128 data type READ ONLY
      dc41: PersistantUniqueObjectIdentifier UINT128 data type READ ONLY
      dc0e: SystemObject UNDEFINED data type READ ONLY
      dd53: unknown(dd53) UNKNOWN data type READ ONLY
      dc86: RepresentativeSampleData array of UINT8 data type byte array:  GET/SET
      dc4a: LanguageLocale array of UINT16 data type ANY 16BIT VALUE form READ ONLY
)";

// Each FOURCC code carries a line break inside its quotes.
const char kWmvSection[] = R"(   b981: WMV
      dc04: ObjectSize UINT64 data type READ ONLY
      de9b: VideoFourCCCodec UINT32 data type enumeration of u32 casted FOURCC: ANY, "WMV3
",  READ ONLY
)";

std::string storage_lines(char const *id, char const *type, char const *filesystem,
                          char const *access, char const *description, char const *volume) {
  // The first piece is made a std::string, because two plain character pointers cannot be joined
  // with +.
  return std::string("   StorageID: ") + id + "\n      StorageType: " + type +
         "\n      FilesystemType: " + filesystem + "\n      AccessCapability: " + access +
         "\n      MaxCapacity: 1000000\n      FreeSpaceInBytes: 250000\n"
         "      FreeSpaceInObjects: 77\n      StorageDescription: " +
         description + "\n      VolumeIdentifier: " + volume + "\n";
}

std::string storages_section() {
  return "Storage Devices:\n" +
         storage_lines("0x00010001", "0x0000 (undefined)", "0x0000 (undefined)",
                       "0x0000 read/write", "Undefined", "V0") +
         storage_lines("0x00020001", "0x0001 fixed ROM storage", "0x0001 generic flat filesystem",
                       "0x0001 read only", "Fixed ROM", "V1") +
         storage_lines("0x00030001", "0x0002 removable ROM storage", "0x0002 generic hierarchical",
                       "0x0002 read only + object deletion", "Removable ROM", "V2") +
         storage_lines("0x00040001", "0x0003 fixed RAM storage", "0x0003 DCF", "0x0000 read/write",
                       "Fixed RAM", "V3") +
         // An empty volume label is no text.
         storage_lines("0x00050001", "0x0004 removable RAM storage",
                       "0x0009 UNKNONWN filesystem type", "0x0009 UNKNOWN access capability",
                       "Removable RAM", "(null)") +
         storage_lines("0x00060001", "0x0009 UNKNOWN storage", "0x0002 generic hierarchical",
                       "0x0000 read/write", "Odd", "V5");
}

const char kSpecialFound[] = R"(Special directories:
   Default music folder: 0x00000011
   Default playlist folder: 0x00000012
   Default picture folder: 0x00000013
   Default video folder: 0x00000014
   Default organizer folder: 0x00000015
   Default zencast folder: 0x00000016
   Default album folder: 0x00000017
   Default text folder: 0x00000018
)";

// Compares the whole output as one string, so a missing, additional or moved line fails the test
// as well as a changed one.
TEST_F(DevicePropertiesTest, DumpShowsEverySection) {
  TARVO_mtpdevice_t *device = open(dump_device());
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(dump(device), std::string(kUsbSection) + operations_section({}) + kEventsSection +
                              kPropertiesSection + kFormatsHeader + kMp3Section + kWmvSection +
                              storages_section() + kSpecialFound);
  EXPECT_TRUE(errors_of(device).empty());
}

// Sections the device gives no ground for are left out; "Special directories:" always stays.
struct OmissionCase {
  std::string name;
  std::vector<uint16_t> left_out;  // operations the device does not list
  // Faults in force from the opening of the device on, not just during the dump.
  std::vector<vusb::Fault> faults;
  // Whether the section of playable formats, header included, and the section of storages are
  // expected.
  bool formats, storages;
  bool events = true;  // false: the device lists none
};

const OmissionCase kOmissions[] = {
    {"NoGetObjectPropsSupported", {PTP_OC_MTP_GetObjectPropsSupported}, {}, false, true},
    // Only the storage ids: a list without storage information.
    {"NoGetStorageInfo", {PTP_OC_GetStorageInfo}, {}, true, false},
    {"NoStorageList", {}, {refuse_always(PTP_OC_GetStorageIDs)}, true, false},
    {"NoEvents", {}, {}, true, true, false},
};

using DumpOmissionTest = SessionCaseTest<OmissionCase>;

TEST_P(DumpOmissionTest, LeavesOutTheSection) {
  OmissionCase const &c = GetParam();
  vusb::MtpConfig cfg = dump_device();
  // Each operation in left_out has to be in the list of dump_device(): for one that is not, find()
  // returns end(), and erasing that is undefined behaviour.
  for (uint16_t op : c.left_out)
    cfg.operations.erase(std::find(cfg.operations.begin(), cfg.operations.end(), op));
  // Set in the configuration instead of through add_fault(), since the storage ids have to be
  // refused while the device is being opened as well.
  cfg.faults = c.faults;
  cfg.quirks.lists_no_events = !c.events;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  // A device without events keeps the header, followed by "None."; formats and storages disappear
  // together with their headers.
  std::string expected = std::string(kUsbSection) + operations_section(c.left_out) +
                         (c.events ? kEventsSection : "Events supported:\n   None.\n") +
                         kPropertiesSection;
  if (c.formats) expected += std::string(kFormatsHeader) + kMp3Section + kWmvSection;
  if (c.storages) expected += storages_section();
  expected += kSpecialFound;
  EXPECT_EQ(dump(device), expected);
  EXPECT_TRUE(errors_of(device).empty());
}

INSTANTIATE_TEST_SUITE_P(Sections, DumpOmissionTest, ::testing::ValuesIn(kOmissions), CaseName());

// A failed query is recorded and the dump goes on: a refused property list skips its format, a
// refused description ends its line and skips the rest of its format.
TEST_F(DevicePropertiesTest, DumpGoesOnAfterFailedQueries) {
  TARVO_mtpdevice_t *device = open(dump_device());
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  // Added after open(), so the device is opened normally and just the queries of the dump are
  // refused.
  mtp().add_fault(refuse_always(PTP_OC_MTP_GetObjectPropsSupported));
  EXPECT_EQ(dump(device), std::string(kUsbSection) + operations_section({}) + kEventsSection +
                              kPropertiesSection + kFormatsHeader + "   3009: MP3\n" +
                              "   b981: WMV\n" + storages_section() + kSpecialFound);
  Errors const refused = ptp_error(
      PTP_RC_GeneralError, "TARVO_Dump_Device_Info(): error on query for object properties.");
  // One entry for each of the two formats, MP3 and WMV, as the refusal of the first does not stop
  // the dump from asking for the second.
  EXPECT_EQ(errors_of(device), refused + refused);
  TARVO_Clear_Errorstack(device);
  // Without this the property lists would still be refused in the second dump, and no description
  // would be asked for at all.
  mtp().clear_faults();

  vusb::Fault second_description = refuse_always(PTP_OC_MTP_GetObjectPropDesc);
  // Lets the first description, ObjectSize, through and refuses the second, Name. With times at 1
  // the fault is then used up, so the WMV format is printed in full, while the 23 MP3 properties
  // after Name are skipped.
  second_description.skip = 1;
  second_description.times = 1;
  mtp().add_fault(second_description);
  EXPECT_EQ(dump(device), std::string(kUsbSection) + operations_section({}) + kEventsSection +
                              kPropertiesSection + kFormatsHeader + "   3009: MP3\n" +
                              "      dc04: ObjectSize UINT64 data type READ ONLY\n" +
                              "      dc44: Name\n" + kWmvSection + storages_section() +
                              kSpecialFound);
  // A refused description leaves a single general entry without the PTP code, in contrast to the
  // refused property list above.
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "TARVO_Dump_Device_Info(): could not get property description."}}));
}

// The data pointer must be the address of exactly this vector type, because the cast from void is
// not checked.
void collect_line(TARVO_diagnostic_kind_t kind, char const *line, void *data) {
  auto *lines = static_cast<std::vector<std::pair<TARVO_diagnostic_kind_t, std::string>> *>(data);
  // Builds a std::string from the line, so the collected text does not depend on the library's
  // buffer after the callback returns.
  lines->emplace_back(kind, line);
}

// With a handler of diagnostic lines the dump reaches it line by line, as dump lines, and
// standard output gets nothing; the lines are those the dump prints without one (the parts of a
// property line and the line breaks inside FOURCC codes included).
TEST_F(DevicePropertiesTest, DumpLinesReachADiagnosticHandler) {
  TARVO_mtpdevice_t *device = open(dump_device());
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  // The same fault as in the test before, so the second round covers a property line that is
  // broken off after its name.
  vusb::Fault second_description = refuse_always(PTP_OC_MTP_GetObjectPropDesc);
  second_description.skip = 1;
  second_description.times = 1;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a description refused" : "every query answered");
    if (failing) mtp().add_fault(second_description);
    std::string const printed = dump(device);
    // The fault works once and the dump just printed used it up. It has to be added again for the
    // second dump to meet the same refusal.
    if (failing) mtp().add_fault(second_description);
    std::vector<std::pair<TARVO_diagnostic_kind_t, std::string>> lines;
    // The library now holds the address of lines, a variable of this round, so the handler has to
    // be removed before the round ends.
    TARVO_Set_Diagnostic_Handler(collect_line, &lines);
    std::string const while_handled = dump(device);
    // Also needed for the next round, whose first dump has to go to standard output again.
    TARVO_Set_Diagnostic_Handler(nullptr, nullptr);
    EXPECT_EQ(while_handled, "");
    std::string joined;
    for (auto const &[kind, line] : lines) {
      EXPECT_EQ(kind, TARVO_DIAGNOSTIC_DUMP) << line;
      // The handler gets its lines without a line break, so one is added to each. The FOURCC line
      // arrives as two lines, split after WMV3, and joining them restores the printed text.
      joined += line + "\n";
    }
    EXPECT_EQ(joined, printed);
    TARVO_Clear_Errorstack(device);
  }
}

}  // namespace
}  // namespace tarvo::test
