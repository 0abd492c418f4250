// Device-level facts and settings through the public API against the virtual device: identity
// texts, friendly name and synchronisation partner, battery, the DRM texts, playable file types,
// reset, and the whole text of the device dump.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "session_support.h"

namespace tarvo::test {
namespace {

namespace dt = vusb::dt;
namespace form = vusb::form;
namespace prop = vusb::prop;

using DevicePropertiesTest = SessionTest;

vusb::DeviceProp device_prop(vusb::PropDesc desc, vusb::Value current) {
  vusb::DeviceProp p;
  p.desc = std::move(desc);
  p.current = std::move(current);
  return p;
}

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
  TARVO_Clear_Errorstack(device);
  size_t const before = mtp().transactions().size();

  char *manufacturer = TARVO_Get_Manufacturername(device);
  char *model = TARVO_Get_Modelname(device);
  char *version = TARVO_Get_Deviceversion(device);
  char *serial = TARVO_Get_Serialnumber(device);
  ASSERT_NE(manufacturer, nullptr);
  EXPECT_STREQ(manufacturer, "Nordlys AS");
  EXPECT_EQ(model, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "2.0.1");
  ASSERT_NE(serial, nullptr);
  EXPECT_STREQ(serial, "SN-42");
  free(manufacturer);
  free(version);
  free(serial);

  // A second call hands out a fresh copy.
  char *again = TARVO_Get_Manufacturername(device);
  EXPECT_STREQ(again, "Nordlys AS");
  free(again);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_TRUE(errors_of(device).empty());
}

// ---- friendly name and synchronisation partner ----

struct TextPropertyCase {
  std::string name;
  uint16_t code;
  char *(*get)(TARVO_mtpdevice_t *);
  int (*set)(TARVO_mtpdevice_t *, char const *const);
  std::string what;  // "friendlyname" or "syncpartner" in the error texts
  std::string setter;
};

const TextPropertyCase kTextProperties[] = {
    {"FriendlyName", prop::FRIENDLY_NAME, TARVO_Get_Friendlyname, TARVO_Set_Friendlyname,
     "friendlyname", "TARVO_Set_Friendlyname"},
    {"SyncPartner", prop::SYNCHRONIZATION_PARTNER, TARVO_Get_Syncpartner, TARVO_Set_Syncpartner,
     "syncpartner", "TARVO_Set_Syncpartner"},
};

using TextPropertyTest = SessionCaseTest<TextPropertyCase>;

TEST_P(TextPropertyTest, SetThenGetRoundTripsThroughTheDevice) {
  TextPropertyCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props(vusb::default_device_props("Player")));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);

  for (char const *text : {"Kjøkkenradio ♪", "x", ""}) {
    EXPECT_EQ(c.set(device, text), 0) << text;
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
    free(got);
  }
  EXPECT_TRUE(errors_of(device).empty());
}

TEST_P(TextPropertyTest, UnsupportedPropertyAnswersWithoutEntries) {
  TextPropertyCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props({}));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(c.get(device), nullptr);
  EXPECT_EQ(c.set(device, "New name"), -1);
  EXPECT_TRUE(errors_of(device).empty());
  EXPECT_EQ(count_of(PTP_OC_GetDevicePropValue) + count_of(PTP_OC_SetDevicePropValue), 0u);
}

TEST_P(TextPropertyTest, RefusalsLeaveThePtpError) {
  TextPropertyCase const &c = GetParam();
  std::vector<vusb::DeviceProp> props = vusb::default_device_props("Player");
  for (vusb::DeviceProp &p : props)
    if (p.desc.code == c.code) p.desc.settable = false;
  TARVO_mtpdevice_t *device = open(with_device_props(props));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);

  EXPECT_EQ(c.set(device, "New name"), -1);
  EXPECT_EQ(errors_of(device), ptp_error(PTP_RC_AccessDenied, "Error setting " + c.what + "."));
  TARVO_Clear_Errorstack(device);

  mtp().add_fault(refuse_always(PTP_OC_GetDevicePropValue, PTP_RC_DevicePropNotSupported));
  EXPECT_EQ(c.get(device), nullptr);
  EXPECT_EQ(errors_of(device),
            ptp_error(PTP_RC_DevicePropNotSupported, "Error getting " + c.what + "."));
}

TEST_P(TextPropertyTest, AnAnswerWithoutAValueIsNotAnEmptyText) {
  TextPropertyCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props(vusb::default_device_props("Player")));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  vusb::Fault empty;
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
  std::string const before = mtp().device_prop(c.code)->current.text();
  // 255 units would go out as an empty field and wipe the setting; so would a character beyond
  // 16 bits.
  for (std::string const &text : {std::string(255, 'n'), std::string("Emoji \xF0\x9F\x8E\xB5")}) {
    EXPECT_EQ(c.set(device, text.c_str()), -1);
    EXPECT_EQ(
        errors_of(device),
        (Errors{{TARVO_ERROR_GENERAL, c.setter + "(): the name cannot be sent to the device."}}));
    TARVO_Clear_Errorstack(device);
  }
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
  TARVO_mtpdevice_t *device = open(with_device_props(vusb::default_device_props("Player", 4, 3)));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  uint8_t max = 99, now = 99;
  EXPECT_EQ(TARVO_Get_Batterylevel(device, &max, &now), 0);
  EXPECT_EQ(max, 4);
  EXPECT_EQ(now, 3);
  EXPECT_TRUE(errors_of(device).empty());
}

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
  restart();

  // A refused read, and an OK answer that carries no value, are failures.
  vusb::Fault empty;
  empty.action = vusb::Fault::kMalformed;
  empty.operation = PTP_OC_GetDevicePropValue;
  struct {
    vusb::Fault fault;
    uint16_t code;
  } const cases[] = {{refuse_always(PTP_OC_GetDevicePropValue), PTP_RC_GeneralError},
                     {empty, PTP_ERROR_IO}};
  for (auto const &c : cases) {
    device = open(with_device_props(vusb::default_device_props("Player", 100, 50)));
    ASSERT_NE(device, nullptr);
    TARVO_Clear_Errorstack(device);
    mtp().add_fault(c.fault);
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
  int (*get)(TARVO_mtpdevice_t *, char **const);
};

const UnicodeCase kUnicodeProperties[] = {
    {"SecureTime", prop::SECURE_TIME, TARVO_Get_Secure_Time},
    {"DeviceCertificate", prop::DEVICE_CERTIFICATE, TARVO_Get_Device_Certificate},
};

using UnicodePropertyTest = SessionCaseTest<UnicodeCase>;

vusb::DeviceProp unit_array(uint16_t code, std::u16string const &units) {
  vusb::PropDesc d;
  d.code = code;
  d.type = dt::AUINT16;
  d.factory_default.type = dt::AUINT16;
  vusb::Value v;
  v.type = dt::AUINT16;
  for (char16_t u : units) v.array.push_back(u);
  return device_prop(d, v);
}

TEST_P(UnicodePropertyTest, ArrayOfUnitsBecomesText) {
  UnicodeCase const &c = GetParam();
  struct {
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
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), v.text);
    free(text);
    EXPECT_TRUE(errors_of(device).empty());
    restart();
  }
}

TEST_P(UnicodePropertyTest, UnsupportedLeavesTheOutputAndRefusedClearsIt) {
  UnicodeCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_device_props({}));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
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
  std::vector<uint16_t> formats;
  uint32_t flags;
  std::vector<uint16_t> expected;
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
};

using FiletypeTest = SessionCaseTest<FiletypeCase>;

TEST_P(FiletypeTest, PlaybackFormatsInDeviceOrder) {
  FiletypeCase const &c = GetParam();
  vusb::MtpConfig cfg;
  cfg.playback_formats = c.formats;
  TARVO_mtpdevice_t *device = open(cfg, c.flags);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  uint16_t *types = nullptr;
  uint16_t length = 99;
  EXPECT_EQ(TARVO_Get_Supported_Filetypes(device, &types, &length), 0);
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(std::vector<uint16_t>(types, types + length), c.expected);
  free(types);
  EXPECT_TRUE(errors_of(device).empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, FiletypeTest, ::testing::ValuesIn(kFiletypes), CaseName());

// ---- reset ----

TEST_F(DevicePropertiesTest, ResetWhenSupported) {
  TARVO_mtpdevice_t *device = open(player({file(1, "a.mp3")}));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Reset_Device(device), 0);
  EXPECT_EQ(count_of(PTP_OC_ResetDevice), 1u);
  EXPECT_TRUE(errors_of(device).empty());
  // The library's own view of the device stays as it was.
  EXPECT_EQ(cached_handles(device), std::vector<uint32_t>{1});
  EXPECT_NE(device->storage, nullptr);

  mtp().add_fault(refuse_always(PTP_OC_ResetDevice, PTP_RC_DeviceBusy));
  EXPECT_EQ(TARVO_Reset_Device(device), -1);
  EXPECT_EQ(errors_of(device), ptp_error(PTP_RC_DeviceBusy, "Error resetting."));
}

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

}  // namespace
}  // namespace tarvo::test
