// Device detection and the MTP probe against devices on the virtual bus.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "usb_test_support.h"

namespace {

using namespace tarvo::test;

// Ids that the device table does not know.
constexpr uint16_t kUnknownVid = 0x1234, kUnknownPid = 0x5678;

// Plugs descriptor-only and MTP devices into a virtual USB bus and checks which ones raw detection
// reports, what it prints and what traffic it causes. A test plugs its devices first and then
// calls detect(), which fills devices_, numdevs_ and stderr_ and leaves the traffic of that one
// run in the global log. Ids in the device table are settled without opening the device; other ids
// lead to a probe of the interface string and then of the Microsoft OS descriptors. The bus is
// global state, so it is reset both before and after a test.
class Discovery : public testing::Test {
 protected:
  void SetUp() override { vusb::reset(); }
  void TearDown() override {
    // The array of the last detect() belongs to the fixture. It is null when the test never
    // detected or found nothing, and free() accepts that.
    free(devices_);
    vusb::reset();
  }

  TARVO_error_number_t detect() {
    // A repeated call in one test would otherwise leak the array of the call before.
    free(devices_);
    // Both outputs start with impossible values, so a test sees whether detection wrote them even
    // when it found nothing. Detection has to replace the pointer, because TearDown() frees it.
    devices_ = reinterpret_cast<TARVO_raw_device_t *>(1);
    numdevs_ = -1;
    // Cleared after the devices are plugged, so opened() and the traffic checks see this detection
    // alone.
    vusb::log().clear();
    CaptureStderr();
    TARVO_error_number_t ret = TARVO_Detect_Raw_Devices(&devices_, &numdevs_);
    stderr_ = GetCapturedStderr();
    return ret;
  }

  // Whether detection opened the device at all.
  static bool opened(vusb::Device const &dev) {
    // Device numbers are unique only within one bus, so both numbers have to match.
    for (vusb::LogEntry const &e : vusb::log().entries(Call::open))
      if (e.bus == dev.bus() && e.devnum == dev.devnum()) return true;
    return false;
  }

  TARVO_raw_device_t *devices_ = nullptr;
  int numdevs_ = 0;
  std::string stderr_;
};

TEST_F(Discovery, NothingButHubsAndAMouseIsNoDevice) {
  uint32_t bus = vusb::add_bus();
  vusb::Device &hub = vusb::plug(bus, vusb::hub_descriptors());
  vusb::plug(bus, vusb::mouse_descriptors());
  EXPECT_EQ(detect(), TARVO_ERROR_NO_DEVICE_ATTACHED);
  EXPECT_EQ(devices_, nullptr);
  EXPECT_EQ(numdevs_, 0);
  EXPECT_EQ(stderr_, "");
  EXPECT_FALSE(opened(hub));
  // Asked directly, the probe also declines a hub, and it does so without a dump stream.
  EXPECT_EQ(probe_device_descriptor(usb_device_of(hub), nullptr), 0);
}

TEST_F(Discovery, KnownDevicesComeInBusOrderWithTheirTableEntries) {
  // The buses are created in the order expected in the result, but the device on bus2 is plugged
  // first. An array in plugging order would therefore fail the checks below.
  uint32_t bus1 = vusb::add_bus(), bus2 = vusb::add_bus();
  vusb::MtpConfig zen, sansa;
  zen.usb = vusb::mtp_descriptors(0x041e, 0x4157);
  sansa.usb = vusb::mtp_descriptors(0x0781, 0x7420);
  vusb::Device &second = vusb::device_of(vusb::plug_mtp(bus2, sansa));
  vusb::Device &first = vusb::device_of(vusb::plug_mtp(bus1, zen));

  ASSERT_EQ(detect(), TARVO_ERROR_NONE);
  // This has to be an ASSERT: the lines below index two entries.
  ASSERT_EQ(numdevs_, 2);
  EXPECT_STREQ(devices_[0].device_entry.vendor, "Creative");
  EXPECT_STREQ(devices_[0].device_entry.product, "ZEN");
  // The whole flag word is compared, so a change of this device's flags in the table needs the
  // same change here.
  EXPECT_EQ(devices_[0].device_entry.device_flags, 0x00000481u);
  EXPECT_EQ(devices_[0].bus_location, bus1);
  EXPECT_EQ(devices_[0].devnum, first.devnum());
  EXPECT_STREQ(devices_[1].device_entry.vendor, "SanDisk");
  EXPECT_EQ(devices_[1].device_entry.vendor_id, 0x0781);
  EXPECT_EQ(devices_[1].device_entry.product_id, 0x7420);
  EXPECT_EQ(devices_[1].device_entry.device_flags, 0x00004043u);
  EXPECT_EQ(devices_[1].bus_location, bus2);
  EXPECT_EQ(devices_[1].devnum, second.devnum());
  // Table devices are taken by their ids and never opened.
  EXPECT_FALSE(opened(first));
  EXPECT_FALSE(opened(second));
  EXPECT_EQ(stderr_, "");
}

// ---- probing devices outside the table ----

std::vector<uint8_t> os_string(char const *letters, uint8_t vendor_code, size_t size = 18) {
  // Starts a string descriptor with length 18 and type 3, then adds the letters as 16-bit
  // little-endian units. "MSFT100" gives 2 + 7 * 2 = 16 bytes, which puts the vendor code at
  // offset 16 and a closing zero at 17. More than seven letters would move the vendor code.
  std::vector<uint8_t> b = {18, 3};
  for (char const *p = letters; *p; ++p) {
    b.push_back(uint8_t(*p));
    b.push_back(0);
  }
  while (b.size() < 16) b.push_back(0);
  b.push_back(vendor_code);
  b.push_back(0);
  // Cuts the finished bytes without touching the length byte: with size 9 the descriptor still
  // claims 18 bytes.
  b.resize(size);
  return b;
}

// One device outside the table, and what detection should make of it.
struct ProbeCase {
  char const *name;
  std::string interface_name;
  bool os_present;
  // Bytes the device answers with in place of its regular descriptors. An empty optional overrides
  // nothing.
  std::optional<std::vector<uint8_t>> raw_string, raw_index4, raw_index5;
  vusb::OsDescriptor::Index5 index5;
  bool accepted;
  size_t vendor_requests;  // control requests of type 0xc0
  std::string warning;     // the index 5 warning, if any
};
// Without this overload, googletest would print a failing parameter as raw bytes.
void PrintTo(ProbeCase const &c, std::ostream *os) {
  *os << c.name;
}

// Compared with stderr character by character, so spelling and line breaks are part of the
// expectation. The ids are kUnknownVid and kUnknownPid in hex.
std::string const kWarnShort =
    "Potential MTP Device with VendorID:1234 and ProductID:5678 responded to control message 2 "
    "with a response that was too short. Problems may arrise but continuing\n";
std::string const kWarnNotMtp =
    "Potential MTP Device with VendorID:1234 and ProductID:5678 encountered an error responding "
    "to control message 2\nProblems may arrise but continuing\n";

// Builds a reply with version 0x0100 in bytes 4 and 5, index 4 in byte 6 and the compatible id
// from offset 18. With size 21 just the three letters of "MTP" fit, at offsets 18 to 20, so that
// reply is refused for its length and not for its id.
std::vector<uint8_t> compat_reply(char const *id, size_t size = 40) {
  std::vector<uint8_t> b(size, 0);
  b[0] = uint8_t(size);
  b[4] = 0x00;
  b[5] = 0x01;
  b[6] = 0x04;
  for (size_t i = 0; id[i] && 18 + i < size; ++i) b[18 + i] = uint8_t(id[i]);
  return b;
}

class Probe : public Discovery, public testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, DecidesByInterfaceStringOrOsDescriptors) {
  ProbeCase const &c = GetParam();
  vusb::MtpConfig cfg;
  // Ids outside the table force detection to probe.
  cfg.usb = vusb::mtp_descriptors(kUnknownVid, kUnknownPid, 512, c.interface_name);
  cfg.usb.os.present = c.os_present;
  cfg.usb.os.vendor_code = 0xfe;
  cfg.usb.os.raw_string = c.raw_string;
  cfg.usb.os.raw_index4 = c.raw_index4;
  cfg.usb.os.raw_index5 = c.raw_index5;
  cfg.usb.os.index5 = c.index5;
  vusb::Device &dev = vusb::device_of(vusb::plug_mtp(vusb::add_bus(), cfg));

  if (c.accepted) {
    ASSERT_EQ(detect(), TARVO_ERROR_NONE);
    ASSERT_EQ(numdevs_, 1);
    EXPECT_EQ(devices_[0].device_entry.vendor, nullptr);
    EXPECT_EQ(devices_[0].device_entry.product, nullptr);
    EXPECT_EQ(devices_[0].device_entry.vendor_id, kUnknownVid);
    EXPECT_EQ(devices_[0].device_entry.product_id, kUnknownPid);
    EXPECT_EQ(devices_[0].device_entry.device_flags, 0u);
    EXPECT_EQ(devices_[0].devnum, dev.devnum());
    // The warning of the probe comes before the notice about the unknown device.
    EXPECT_EQ(stderr_, c.warning +
                           "Device 0 (VID=1234 and PID=5678) is UNKNOWN.\n"
                           "Please report this VID/PID and the device model to the tarvo "
                           "development team\n");
  } else {
    EXPECT_EQ(detect(), TARVO_ERROR_NO_DEVICE_ATTACHED);
    EXPECT_EQ(stderr_, "");
  }
  // The counter also gives the expected index: the first vendor request asks for index 4, a later
  // one for index 5. "CompatIdNotMtp" ends after one request, "OsDescriptor" makes both.
  size_t vendor_requests = 0;
  for (vusb::LogEntry const &e : traffic(Call::control_msg)) {
    // Standard requests, such as reading string descriptors, have another type and are left out.
    if (e.request_type != 0xc0) continue;
    EXPECT_EQ(e.request, 0xfe);
    EXPECT_EQ(e.index, vendor_requests == 0 ? 4 : 5);
    EXPECT_EQ(e.requested, 1024);
    EXPECT_EQ(e.timeout, 10000);
    ++vendor_requests;
  }
  EXPECT_EQ(vendor_requests, c.vendor_requests);
  // The probe closes what it opened.
  EXPECT_EQ(traffic(Call::open).size(), 1u);
  EXPECT_EQ(traffic(Call::close).size(), 1u);
}

using Index5 = vusb::OsDescriptor::Index5;

// The optionals stand in the order string, index 4, index 5. An interface string has to be exactly
// "MTP", and then no vendor request follows. Otherwise index 4 decides: a bad answer to index 5
// adds a warning but the device is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    testing::Values(
        ProbeCase{"InterfaceString", "MTP", true, {}, {}, {}, Index5::kSameAsIndex4, true, 0, ""},
        ProbeCase{"InterfaceStringGoesOn",
                  "MTP device",
                  false,
                  {},
                  {},
                  {},
                  Index5::kSameAsIndex4,
                  false,
                  0,
                  ""},
        ProbeCase{"OsDescriptor", "", true, {}, {}, {}, Index5::kSameAsIndex4, true, 2, ""},
        ProbeCase{
            "OsDescriptorIndex5Stalls", "", true, {}, {}, {}, Index5::kStall, true, 2, kWarnShort},
        ProbeCase{
            "OsDescriptorIndex5Short", "", true, {}, {}, {}, Index5::kShort, true, 2, kWarnShort},
        ProbeCase{"OsDescriptorIndex5NotMtp",
                  "",
                  true,
                  {},
                  {},
                  compat_reply("PTP"),
                  Index5::kSameAsIndex4,
                  true,
                  2,
                  kWarnNotMtp},
        ProbeCase{"NoOsDescriptor", "", false, {}, {}, {}, Index5::kSameAsIndex4, false, 0, ""},
        ProbeCase{"OsStringOf9Bytes",
                  "",
                  true,
                  os_string("MSFT100", 0xfe, 9),
                  {},
                  {},
                  Index5::kSameAsIndex4,
                  false,
                  0,
                  ""},
        ProbeCase{"OsStringOtherLetters",
                  "",
                  true,
                  os_string("MSFX100", 0xfe),
                  {},
                  {},
                  Index5::kSameAsIndex4,
                  false,
                  0,
                  ""},
        ProbeCase{"CompatReplyShort",
                  "",
                  true,
                  {},
                  compat_reply("MTP", 21),
                  {},
                  Index5::kSameAsIndex4,
                  false,
                  1,
                  ""},
        ProbeCase{"CompatIdNotMtp",
                  "",
                  true,
                  {},
                  compat_reply("PTP"),
                  {},
                  Index5::kSameAsIndex4,
                  false,
                  1,
                  ""}),
    [](testing::TestParamInfo<ProbeCase> const &info) { return std::string(info.param.name); });

TEST_F(Discovery, ProbeDumpsWhatTheDeviceAnswered) {
  vusb::MtpConfig cfg;
  cfg.usb = vusb::mtp_descriptors(kUnknownVid, kUnknownPid, 512, "");
  cfg.usb.os.present = true;
  cfg.usb.os.raw_string = os_string("MSFT100", 0xfe);
  vusb::Device &dev = vusb::device_of(vusb::plug_mtp(vusb::add_bus(), cfg));
  // Direct probe calls bypass detection, so the test has libusb scan the bus itself, and again
  // after the second device is plugged.
  init_usb();

  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  EXPECT_EQ(probe_device_descriptor(usb_device_of(dev), f), 1);
  // The buffer and its length are final only after fclose(), and the buffer then belongs to the
  // caller.
  fclose(f);
  std::string dump(text, len);
  free(text);
  // Position 0 means that the dump starts with this text. The row shows the first 16 bytes,
  // beginning with length 0x12 and type 3.
  EXPECT_EQ(dump.find("Microsoft device descriptor 0xee:\n"
                      "\t0000: 1203 4d00 5300 4600 5400 3100 3000 3000\t..M.S.F.T.1.0.0.\n"),
            0u)
      << dump;
  // The second row starts at offset 16 with the vendor code 0xfe and the closing zero.
  EXPECT_NE(dump.find("\t0010: fe00"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Microsoft device response to control message 1, CMD 0xfe:\n"),
            std::string::npos);
  EXPECT_NE(dump.find("Microsoft device response to control message 2, CMD 0xfe:\n"),
            std::string::npos);

  cfg.usb = vusb::mtp_descriptors(kUnknownVid, kUnknownPid + 1, 512, "MTP");
  vusb::Device &named = vusb::device_of(vusb::plug_mtp(vusb::add_bus(), cfg));
  init_usb();
  f = open_memstream(&text, &len);
  EXPECT_EQ(probe_device_descriptor(usb_device_of(named), f), 1);
  fclose(f);
  // Equality of the whole text shows that the probe stopped at the interface string and dumped no
  // Microsoft descriptor.
  EXPECT_EQ(std::string(text, len),
            "Configuration 0, interface 0, altsetting 0:\n"
            "   Interface description contains the string \"MTP\"\n"
            "   Device recognized as MTP, no further probing.\n");
  free(text);
}

}  // namespace
