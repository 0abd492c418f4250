// The virtual bus through raw libusb 0.1 calls: enumeration, descriptors, packetisation of
// bulk IN and OUT, halts, timeouts, disconnects and the traffic log.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <ostream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// The feature test is nested instead of joined with &&, because a preprocessor that lacks
// __has_feature could not parse the call even behind a false condition.
#define TARVO_TEST_ASAN 1
#endif
#endif

#include "tarvo.h"
#include "vusb.h"
#include "vusb_wire.h"

namespace v = tarvo::vusb;
namespace vt = tarvo::test;  // the wire helpers of vusb_wire.h

namespace {

// A device with bulk endpoints and nothing behind them but a recorder of OUT transfers.
struct Recorder : v::Function {
  // One element for each finished transfer, whatever number of writes or packets it took.
  std::vector<std::vector<uint8_t>> transfers;
  // Bytes of the transfer still under way. They move to transfers when its end arrives, so a
  // transfer that has not ended stays invisible to a test looking there.
  std::vector<uint8_t> open;
  void bulk_out(uint8_t, const uint8_t *d, size_t n, bool end) override {
    // Appends before looking at end, since the last packet may carry data. A zero-length packet
    // adds nothing and just closes what is open, which also makes an empty transfer possible.
    open.insert(open.end(), d, d + n);
    if (end) {
      transfers.push_back(open);
      open.clear();
    }
  }
};

// Borrows the MTP descriptors for their endpoints (bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83)
// and changes the interface class to 0xff, vendor specific. mps sets the bulk packet size that the
// packet and link cases vary.
v::UsbDescriptors bulk_descriptors(uint16_t mps) {
  v::UsbDescriptors s = v::mtp_descriptors(0x1234, 0x5678, mps, "");
  s.configs[0].interfaces[0].cls = 0xff;
  return s;
}

// Whether a record's memory was given back: AddressSanitizer tells; other builds cannot, and
// take it as given.
bool record_freed(void const *record) {
#ifdef TARVO_TEST_ASAN
  // Looks at the address without reading the memory behind it, so it may be asked about a record
  // that is already gone.
  return __asan_address_is_poisoned(record) != 0;
#else
  (void)record;
  return true;
#endif
}

class Bus : public ::testing::Test {
 protected:
  void SetUp() override { v::reset(); }
  void TearDown() override { v::reset(); }
};

// A ramp that wraps at 256: with base 100, byte 155 is 255 and byte 156 is 0. Different bases make
// the joint between two transfers visible in the data.
std::vector<uint8_t> pattern(size_t n, uint8_t base = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(base + i);
  return b;
}

// The trailer matters when n is a multiple of the packet size. Otherwise the last packet is short
// and ends the transfer by itself: 500 bytes with 512-byte packets are followed by nothing.
v::InTransfer xfer(size_t n, v::InTransfer::Trailer t = v::InTransfer::kZeroLengthPacket,
                   uint8_t base = 0) {
  v::InTransfer x;
  x.head = pattern(n, base);
  x.trailer = t;
  return x;
}

}  // namespace

TEST_F(Bus, EnumeratesBusesHubsAndDevicesInOrder) {
  v::plug(1, v::mtp_descriptors(0x041e, 0x411f));
  v::plug(2, v::mouse_descriptors());
  v::plug(2, v::hub_descriptors());
  usb_init();
  // Both usb_find calls return the number of changes since the previous call, not a total. It
  // equals the number of buses and devices here because this is the first enumeration after the
  // reset.
  EXPECT_EQ(usb_find_busses(), 2);
  EXPECT_EQ(usb_find_devices(), 5);  // two root hubs and three devices
  struct usb_bus *b = usb_get_busses();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->location, 1u);
  ASSERT_NE(b->devices, nullptr);
  EXPECT_EQ(b->devices->descriptor.bDeviceClass, 9);  // root hub first, device 1
  EXPECT_EQ(b->devices->devnum, 1);
  EXPECT_EQ(b->root_dev, b->devices);
  struct usb_device *mtp = b->devices->next;
  ASSERT_NE(mtp, nullptr);
  EXPECT_EQ(mtp->devnum, 2);
  EXPECT_EQ(mtp->descriptor.idVendor, 0x041e);
  EXPECT_EQ(mtp->descriptor.idProduct, 0x411f);
  ASSERT_EQ(mtp->descriptor.bNumConfigurations, 1);
  const struct usb_interface_descriptor &alt = mtp->config[0].interface[0].altsetting[0];
  EXPECT_EQ(alt.bInterfaceClass, 6);
  // The endpoints come as bulk IN, bulk OUT and interrupt IN; a bmAttributes of 2 means bulk and 3
  // interrupt.
  ASSERT_EQ(alt.bNumEndpoints, 3);
  EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(alt.endpoint[0].bmAttributes, 2);
  EXPECT_EQ(alt.endpoint[0].wMaxPacketSize, 512);
  EXPECT_EQ(alt.endpoint[2].bmAttributes, 3);
  ASSERT_NE(b->next, nullptr);
  EXPECT_EQ(b->next->location, 2u);
  int n = 0;
  for (struct usb_device *d = b->next->devices; d; d = d->next) n++;
  // The root hub, the mouse and the plugged hub.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(usb_find_devices(), 0);  // nothing changed
}

TEST_F(Bus, StringsAndDescriptorsAreServed) {
  v::plug(1, v::mtp_descriptors(0x0b20, 0xddee));
  vt::Raw raw;
  ASSERT_NE(raw.h, nullptr);
  struct usb_device *d = usb_device(raw.h);
  char buf[256];
  // The result is the length of the text without its terminator, 14 for "Virtual Player".
  ASSERT_EQ(usb_get_string_simple(raw.h, d->descriptor.iProduct, buf, sizeof buf), 14);
  EXPECT_STREQ(buf, "Virtual Player");
  uint8_t idx = d->config[0].interface[0].altsetting[0].iInterface;
  ASSERT_GT(usb_get_string_simple(raw.h, idx, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "MTP");
  unsigned char dd[64];
  // Type 1 is the device descriptor, always 18 bytes long, with the vendor id in little-endian
  // order at offset 8.
  ASSERT_EQ(usb_get_descriptor(raw.h, 1, 0, dd, sizeof dd), 18);
  EXPECT_EQ(vt::le16(dd + 8), 0x0b20);
  unsigned char cd[64];
  // Type 2 returns the configuration with all that belongs to it: 9 bytes for its own header, 9
  // for the interface and 7 for each of three endpoints. The total of 39 stands again at offset 2.
  ASSERT_EQ(usb_get_descriptor(raw.h, 2, 0, cd, sizeof cd), 9 + 9 + 3 * 7);
  EXPECT_EQ(cd[1], 2);
  EXPECT_EQ(vt::le16(cd + 2), 39);
  // A string index the device does not have is answered with a stall, which the caller sees as
  // -EPIPE.
  EXPECT_EQ(usb_get_descriptor(raw.h, 3, 0x77, dd, sizeof dd), -EPIPE);
}

TEST_F(Bus, OsDescriptorRepliesAndAMouseThatStalls) {
  v::UsbDescriptors s = v::mtp_descriptors(0x0e79, 0x1234, 512, "");
  s.os.present = true;
  s.os.vendor_code = 0xfe;
  v::plug(1, s);
  v::plug(1, v::mouse_descriptors());
  vt::Raw raw(0x0e79, 0x1234);
  ASSERT_NE(raw.h, nullptr);
  unsigned char b[1024];
  // String index 0xee is where a host looks for an OS descriptor. The reply is 18 bytes: length,
  // type 3, a seven-character signature in UTF-16, then the vendor code and a zero.
  ASSERT_EQ(usb_get_descriptor(raw.h, 3, 0xee, b, sizeof b), 18);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 18),
            vt::hexbytes("1203 4d00 5300 4600 5400 3100 3000 3000 fe00"));
  // The vendor code from that string is now the request number. Index 4 asks for the compatible ID
  // descriptor: a 16-byte header and one 24-byte function section, 40 bytes in all. The section's
  // ID starts at its third byte, hence offset 18.
  int n = usb_control_msg(raw.h, 0xc0, 0xfe, 0, 4, reinterpret_cast<char *>(b), sizeof b, 1000);
  ASSERT_EQ(n, 40);
  EXPECT_EQ(vt::le32(b), 40u);
  EXPECT_EQ(vt::le16(b + 4), 0x0100);
  EXPECT_EQ(vt::le16(b + 6), 4);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 18), 3), "MTP");
  // Index 5 gets a reply of the same size, which carries the index that was asked for.
  n = usb_control_msg(raw.h, 0xc0, 0xfe, 0, 5, reinterpret_cast<char *>(b), sizeof b, 1000);
  EXPECT_EQ(n, 40);
  EXPECT_EQ(vt::le16(b + 6), 5);

  vt::Raw mouse(0x046d, 0xc077);
  ASSERT_NE(mouse.h, nullptr);
  // The mouse has no OS descriptor, so both the string and the vendor request stall, as a host
  // probing unknown devices must expect.
  EXPECT_EQ(usb_get_descriptor(mouse.h, 3, 0xee, b, sizeof b), -EPIPE);
  EXPECT_EQ(usb_control_msg(mouse.h, 0xc0, 0xfe, 0, 4, reinterpret_cast<char *>(b), 1024, 1000),
            -EPIPE);
}

// ---- bulk IN packetisation ----

struct InCase {
  const char *name;
  uint16_t mps;
  // Length and trailer of each transfer, all queued on the IN endpoint before the first read.
  std::vector<std::pair<size_t, v::InTransfer::Trailer>> transfers;
  std::vector<int> reads;    // read sizes
  // Runs parallel to reads: the result at index i belongs to the read at index i, so both lists
  // must have the same length.
  std::vector<int> results;  // expected results
};

class BulkIn : public Bus, public ::testing::WithParamInterface<InCase> {};

// These three differ when a transfer fills its last packet. After 512 bytes, Z leaves an empty
// packet to be read, P a packet of one byte, and N nothing, so a large read runs on into the next
// transfer.
constexpr auto Z = v::InTransfer::kZeroLengthPacket;
constexpr auto N = v::InTransfer::kNone;
constexpr auto P = v::InTransfer::kPadByte;

// A read takes whole packets until it is full or meets a short one. A 512-byte read of 512 bytes
// is full before the zero-length packet, which stays for the next read; a 16384-byte read consumes
// both. A packet larger than the room left gives -EOVERFLOW and is lost: 600 bytes are packets of
// 512 and 88, so after a failed read of 100 the next one gets 88. A read of size 0 can take an
// empty packet but overflows on any other.
INSTANTIATE_TEST_SUITE_P(
    Packets, BulkIn,
    ::testing::Values(
        InCase{"short_transfer_ends_read", 512, {{500, Z}}, {512, 512}, {500, -ETIMEDOUT}},
        InCase{"full_packet_then_zlp", 512, {{512, Z}}, {512, 0, 512}, {512, 0, -ETIMEDOUT}},
        InCase{"zlp_ends_a_large_read", 512, {{512, Z}, {12, Z}}, {16384, 16384}, {512, 12}},
        InCase{"missing_zlp_runs_into_next", 512, {{512, N}, {12, Z}}, {16384}, {524}},
        InCase{"zero_read_hits_next_transfer",
               512,
               {{512, N}, {12, Z}},
               {512, 0, 512},
               {512, -EOVERFLOW, -ETIMEDOUT}},
        InCase{"pad_byte_instead_of_zlp", 512, {{512, P}, {12, Z}}, {512, 1, 512}, {512, 1, 12}},
        InCase{"501_is_a_full_and_a_short_packet", 512, {{513, Z}}, {512, 512}, {512, 1}},
        InCase{"packet_longer_than_room_overflows", 512, {{600, Z}}, {100, 512}, {-EOVERFLOW, 88}},
        InCase{
            "short_packet_longer_than_room", 512, {{100, Z}}, {50, 512}, {-EOVERFLOW, -ETIMEDOUT}},
        InCase{"64_byte_packets", 64, {{130, Z}}, {64, 64, 64}, {64, 64, 2}},
        InCase{"64_byte_multiple_with_zlp", 64, {{128, Z}}, {512, 512}, {128, -ETIMEDOUT}},
        InCase{"empty_transfer_is_a_zlp", 512, {{0, Z}, {3, Z}}, {512, 512}, {0, 3}},
        InCase{"read_of_zero_takes_zlp_only", 512, {{0, Z}, {3, Z}}, {0, 0}, {0, -EOVERFLOW}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_P(BulkIn, ReadsFollowUsbPacketRules) {
  const InCase &c = GetParam();
  v::Device &dev = v::plug(1, bulk_descriptors(c.mps), std::make_shared<Recorder>());
  uint8_t base = 0;
  for (auto &t : c.transfers) {
    dev.queue_in(0x81, xfer(t.first, t.second, base));
    // Gives each queued transfer its own bytes; the cast lets the base wrap.
    base = uint8_t(base + 100);
  }
  vt::Raw raw(0x1234, 0x5678);
  ASSERT_NE(raw.h, nullptr);
  for (size_t i = 0; i < c.reads.size(); i++) {
    int r;
    raw.read(c.reads[i], &r);
    // The traffic log goes into the message, because a wrong result often stems from what an
    // earlier read consumed.
    EXPECT_EQ(r, c.results[i]) << "read " << i << "\n" << v::log().dump();
  }
}

TEST_F(Bus, ReadDeliversTheBytesInOrderAcrossTransfers) {
  v::Device &dev = v::plug(1, bulk_descriptors(512), std::make_shared<Recorder>());
  // Without a zero-length packet nothing marks the end of this transfer, so a single read goes on
  // into the second and stops at its 40-byte packet, after 552 bytes.
  dev.queue_in(0x81, xfer(512, N, 0));
  dev.queue_in(0x81, xfer(40, Z, 7));
  vt::Raw raw(0x1234, 0x5678);
  int r;
  std::vector<uint8_t> got = raw.read(4096, &r);
  ASSERT_EQ(r, 552);
  std::vector<uint8_t> want = pattern(512, 0);
  // The first ramp would continue with 0 here. Starting at 7 exposes bytes that are lost or
  // swapped at the boundary.
  std::vector<uint8_t> second = pattern(40, 7);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);
}

// ---- bulk OUT assembly ----

TEST_F(Bus, OutWritesAreAssembledIntoTransfers) {
  // The test keeps its own reference, so it can look into the recorder while the device is using
  // it.
  auto rec = std::make_shared<Recorder>();
  v::plug(1, bulk_descriptors(512), rec);
  vt::Raw raw(0x1234, 0x5678);
  EXPECT_EQ(raw.write(pattern(512)), 512);
  EXPECT_TRUE(rec->transfers.empty());  // a full packet does not end the transfer
  EXPECT_EQ(raw.write({}), 0);          // the zero-length packet does
  // This full packet stays open and the single byte after it closes the transfer, giving one of
  // 513 bytes. The 12 bytes that follow are short and form a transfer of their own.
  EXPECT_EQ(raw.write(pattern(512)), 512);
  EXPECT_EQ(raw.write(pattern(1)), 1);
  EXPECT_EQ(raw.write(pattern(12)), 12);
  ASSERT_EQ(rec->transfers.size(), 3u);
  EXPECT_EQ(rec->transfers[0].size(), 512u);
  EXPECT_EQ(rec->transfers[1].size(), 513u);
  EXPECT_EQ(rec->transfers[2].size(), 12u);
  // A write to an IN address goes to the OUT endpoint of that number, as in libusb 0.1.
  EXPECT_EQ(usb_bulk_write(raw.h, 0x82, "ab", 2, 1000), 2);
  EXPECT_EQ(rec->transfers.size(), 4u);
  // Endpoint number 5 does not exist in either direction, so the write fails before it reaches the
  // recorder.
  EXPECT_EQ(usb_bulk_write(raw.h, 0x05, "ab", 2, 1000), -ENOENT);
}

// ---- halts, timeouts, disconnects ----

TEST_F(Bus, HaltedEndpointStallsUntilCleared) {
  v::Device &dev = v::plug(1, bulk_descriptors(512), std::make_shared<Recorder>());
  dev.queue_in(0x81, xfer(10));
  // Halts with a transfer already queued, to show that a halt holds data back without discarding
  // it: the 10 bytes arrive once it is cleared.
  dev.halt(0x81);
  vt::Raw raw(0x1234, 0x5678);
  int r;
  raw.read(512, &r);
  EXPECT_EQ(r, -EPIPE);
  // Filled with 9 so that a status of 0 has to come from the device and not from the buffer.
  char st[2] = {9, 9};
  // GET_STATUS addressed to an endpoint. It returns two bytes, and bit 0 of the first is the halt.
  ASSERT_EQ(usb_control_msg(raw.h, 0x82, 0, 0, 0x81, st, 2, 1000), 2);
  EXPECT_EQ(st[0], 1);
  // CLEAR_FEATURE with feature 0, the endpoint halt, sent by hand. Further down the OUT endpoint
  // is cleared through usb_clear_halt, so both ways are covered.
  EXPECT_EQ(usb_control_msg(raw.h, 0x02, 1, 0, 0x81, nullptr, 0, 1000), 0);
  ASSERT_EQ(usb_control_msg(raw.h, 0x82, 0, 0, 0x81, st, 2, 1000), 2);
  EXPECT_EQ(st[0], 0);
  raw.read(512, &r);
  EXPECT_EQ(r, 10);
  dev.halt(0x02);
  EXPECT_EQ(raw.write(pattern(4)), -EPIPE);
  EXPECT_EQ(usb_clear_halt(raw.h, 0x02), 0);
  EXPECT_EQ(raw.write(pattern(4)), 4);
  EXPECT_FALSE(dev.halted(0x02));
}

TEST_F(Bus, TimeoutIsReportedAtOnce) {
  v::plug(1, bulk_descriptors(512), std::make_shared<Recorder>());
  vt::Raw raw(0x1234, 0x5678);
  char b[512];
  // The minute is not waited for: with nothing queued, the call returns the timeout immediately.
  // That lets tests use realistic timeouts, and a timeout of 0 does not block either.
  EXPECT_EQ(usb_bulk_read(raw.h, 0x81, b, 512, 60000), -ETIMEDOUT);
  EXPECT_EQ(usb_bulk_read(raw.h, 0x83, b, 24, 0), -ETIMEDOUT);
}

TEST_F(Bus, DisconnectAfterBytesEndsEverything) {
  v::Device &dev = v::plug(1, bulk_descriptors(512), std::make_shared<Recorder>());
  dev.queue_in(0x81, xfer(2000));
  // The first read ends at byte 1024, below the limit of 1100. The second would cross it and fails
  // as a whole, without handing over the 76 bytes that were left.
  dev.disconnect_after(1100);
  vt::Raw raw(0x1234, 0x5678);
  int r;
  raw.read(1024, &r);
  EXPECT_EQ(r, 1024);
  raw.read(1024, &r);
  EXPECT_EQ(r, -ENODEV);
  EXPECT_FALSE(dev.plugged());
  // From then on writes and control transfers fail in the same way, and a new enumeration no
  // longer finds the device.
  EXPECT_EQ(raw.write(pattern(1)), -ENODEV);
  char st[2];
  EXPECT_EQ(usb_control_msg(raw.h, 0x82, 0, 0, 0x81, st, 2, 1000), -ENODEV);
  EXPECT_EQ(vt::find_device(0x1234, 0x5678), nullptr);
}

TEST_F(Bus, UnplugBetweenEnumerationAndOpenAndReplugWithNewNumber) {
  v::Device &dev = v::plug(1, bulk_descriptors(512), std::make_shared<Recorder>());
  struct usb_device *d = vt::find_device(0x1234, 0x5678);
  ASSERT_NE(d, nullptr);
  // Copied now because the record may be freed by the next enumeration, after which its devnum
  // must not be read.
  uint8_t first = d->devnum;
  v::unplug(dev);
  // No enumeration has run since the unplug, so the record is still valid memory; it is the open
  // that finds the device gone.
  EXPECT_EQ(usb_open(d), nullptr);
  v::replug(dev);
  d = vt::find_device(0x1234, 0x5678);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->devnum, first);
  usb_dev_handle *h = usb_open(d);
  ASSERT_NE(h, nullptr);
  v::unplug(dev);
  // It went away: as libusb 0.1 does, the enumeration frees its record although a handle of it
  // is open. The handle stays usable and closes.
  EXPECT_EQ(usb_find_devices(), 1);
  // From here on d is just an address to ask about and must not be dereferenced.
  EXPECT_TRUE(record_freed(d));
  // Calls on the open handle report the missing device, yet closing it succeeds, so cleanup code
  // needs no special case for an unplugged device.
  EXPECT_EQ(usb_claim_interface(h, 0), -ENODEV);
  EXPECT_EQ(usb_close(h), 0);
}

// The record of a device that stays is the same one after every enumeration; a device that was
// re-plugged has a new one, and its old one is freed.
TEST_F(Bus, RecordsLastWhileTheirDeviceStays) {
  v::Device &stays = v::plug(1, bulk_descriptors(512), std::make_shared<Recorder>());
  // Another product id, so that find_device can tell the two devices on this bus apart.
  v::Device &moves = v::plug(1, v::mtp_descriptors(0x1234, 0x9999), std::make_shared<Recorder>());
  struct usb_device *kept = vt::find_device(0x1234, 0x5678);
  struct usb_device *old = vt::find_device(0x1234, 0x9999);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(old, nullptr);
  // Unplugged and plugged again with no enumeration in between, so the device is present both
  // times the library looks. It has to be recognised as new by its number, not by a gap.
  v::unplug(moves);
  v::replug(moves);
  EXPECT_EQ(vt::find_device(0x1234, 0x5678), kept);
  EXPECT_FALSE(record_freed(kept));
  EXPECT_TRUE(record_freed(old));
  struct usb_device *now = vt::find_device(0x1234, 0x9999);
  ASSERT_NE(now, nullptr);
  // The new record carries the number given at the re-plug, and the device that stayed keeps its
  // own.
  EXPECT_EQ(now->devnum, moves.devnum());
  EXPECT_EQ(kept->devnum, stays.devnum());
}

TEST_F(Bus, ClaimsConfigurationAndReset) {
  v::plug(1, bulk_descriptors(512), std::make_shared<Recorder>());
  // Two handles on one device, as two programs would hold them. Claims belong to a handle, so what
  // one has claimed is busy for the other.
  vt::Raw a(0x1234, 0x5678), b(0x1234, 0x5678);
  EXPECT_EQ(usb_set_configuration(a.h, 1), 0);
  EXPECT_EQ(usb_set_configuration(a.h, 7), -EINVAL);
  EXPECT_EQ(usb_claim_interface(a.h, 0), 0);
  // Cleared first, so that the EBUSY found afterwards must come from the claim.
  errno = 0;
  EXPECT_EQ(usb_claim_interface(b.h, 0), -EBUSY);
  EXPECT_EQ(errno, EBUSY);  // usbfs leaves its error in errno; perror users rely on it
  // The same call succeeded before the claim. A configuration cannot be set while an interface is
  // claimed, not even by the handle that holds the claim.
  EXPECT_EQ(usb_set_configuration(a.h, 1), -EBUSY);
  EXPECT_EQ(usb_claim_interface(a.h, 3), -ENOENT);
  // b never got the interface, so it has nothing to release, and its attempt leaves a's claim in
  // place.
  EXPECT_EQ(usb_release_interface(b.h, 0), -EINVAL);
  EXPECT_EQ(usb_release_interface(a.h, 0), 0);
  EXPECT_EQ(usb_claim_interface(b.h, 0), 0);
  EXPECT_EQ(usb_reset(b.h), 0);
  EXPECT_EQ(usb_claim_interface(a.h, 0), 0);  // the reset dropped b's claim
  EXPECT_EQ(usb_resetep(a.h, 0x02), 0);
  EXPECT_EQ(usb_clear_halt(a.h, 0x83), 0);
}

TEST_F(Bus, LogRecordsEveryCallWithItsFieldsAndABoundedPrefix) {
  v::Device &dev = v::plug(1, bulk_descriptors(512), std::make_shared<Recorder>());
  dev.queue_in(0x81, xfer(3000));
  vt::Raw raw(0x1234, 0x5678);
  // Drops what opening the device recorded, so the entries below start with the test's own write.
  v::log().clear();
  // Limits the bytes kept per entry, not the size noted: the write of 20 bytes stores 16 of them
  // and still reports a data_size of 20.
  v::log().set_prefix_limit(16);
  raw.write(pattern(20));
  int r;
  raw.read(4096, &r);
  char st[2];
  // An unusual timeout, to show that the caller's value reaches the log.
  usb_control_msg(raw.h, 0x82, 0, 0, 0x81, st, 2, 777);
  auto e = v::log().entries();
  ASSERT_EQ(e.size(), 3u) << v::log().dump();
  EXPECT_EQ(e[0].call, v::Call::bulk_write);
  EXPECT_EQ(e[0].endpoint, 0x02);
  EXPECT_EQ(e[0].requested, 20);
  EXPECT_EQ(e[0].result, 20);
  EXPECT_EQ(e[0].data, pattern(16));
  EXPECT_EQ(e[0].data_size, 20u);
  EXPECT_EQ(e[1].call, v::Call::bulk_read);
  EXPECT_EQ(e[1].endpoint, 0x81);
  // Less than the 4096 asked for: 3000 bytes are five full packets and one of 440, which ends the
  // read.
  EXPECT_EQ(e[1].result, 3000);
  EXPECT_EQ(e[1].data_size, 3000u);
  EXPECT_EQ(e[1].data.size(), 16u);
  EXPECT_EQ(e[2].call, v::Call::control_msg);
  EXPECT_EQ(e[2].request_type, 0x82);
  EXPECT_EQ(e[2].index, 0x81);
  EXPECT_EQ(e[2].timeout, 777);
  EXPECT_EQ(e[2].bus, 1u);
  EXPECT_EQ(e[2].devnum, dev.devnum());
  // Three entries are already there and stay until the next call. The write then makes four, and
  // the two oldest go.
  v::log().set_entry_limit(2);
  raw.write(pattern(1));
  EXPECT_EQ(v::log().size(), 2u);
  EXPECT_EQ(v::log().dropped(), 2u);  // the limit applies from the next entry on
  // Calls are counted by kind, those whose entries went included; clear() starts again.
  EXPECT_EQ(v::log().count(v::Call::bulk_write), 2u);
  EXPECT_EQ(v::log().count(v::Call::bulk_read), 1u);
  EXPECT_EQ(v::log().count(v::Call::control_msg), 1u);
  EXPECT_EQ(v::log().count(v::Call::clear_halt), 0u);
  v::log().clear();
  EXPECT_EQ(v::log().count(v::Call::bulk_write), 0u);
  // Switching the log off stops the counters too, not just the entries.
  v::log().set_enabled(false);
  raw.write(pattern(1));
  EXPECT_EQ(v::log().count(v::Call::bulk_write), 0u);
}

// ---- the link model ----

// One call of a link case: a bulk read ('r') or write ('w') of `size` bytes, or a read of the
// interrupt endpoint ('i'), and when its first packet began and its last one ended.
struct LinkCall {
  char kind;
  int size;
  int result;
  // Times on the device's virtual clock. A call that moved no packet has both set to the same
  // moment.
  uint64_t start_ns, end_ns;
};

struct LinkCase {
  const char *name;
  // The speed decides how many packets fit in a frame. At full speed 1280 bytes are 20 packets of
  // 64: 19 fill the frame that starts at 1000000 ns, and the last goes at the start of the next
  // and ends at 2052631.
  v::LinkSpeed speed;
  uint16_t mps;
  std::vector<std::pair<size_t, v::InTransfer::Trailer>> queued;
  // Run in order on one clock, so each start depends on the call before. After an end at 134615
  // ns, the 100 us wait leads to 234615, and the next microframe begins at 250000.
  std::vector<LinkCall> calls;
  // Can be later than the last end_ns: a timed-out read has its times at 100000 ns, but the clock
  // moves on to 1000000000, the full second of its timeout.
  uint64_t clock_ns;  // the device's clock after them
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LinkCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const LinkCase &c, std::ostream *os) {
  *os << c.name;
}

class Link : public Bus, public ::testing::WithParamInterface<LinkCase> {};

// High speed: 13 packets per 125 us microframe (one every 9615.38 ns); full speed: 19 per 1 ms
// frame (one every 52631.58 ns). Each call waits 100 us, then for the next frame.
INSTANTIATE_TEST_SUITE_P(
    Calls, Link,
    ::testing::Values(LinkCase{"high_one_packet_then_the_next_call_a_frame_later",
                               v::LinkSpeed::kHighSpeed,
                               512,
                               {{500, Z}},
                               {{'r', 512, 500, 125000, 134615}, {'w', 12, 12, 250000, 259615}},
                               259615},
                      LinkCase{"high_a_mebibyte_in_158_microframes",
                               v::LinkSpeed::kHighSpeed,
                               512,
                               {},
                               {{'w', 1 << 20, 1 << 20, 125000,
                                 125000 + 157 * 125000 + 7 * 125000 / 13}},
                               125000 + 157 * 125000 + 7 * 125000 / 13},
                      LinkCase{"high_zero_length_packet_is_a_packet",
                               v::LinkSpeed::kHighSpeed,
                               512,
                               {{512, Z}, {0, Z}},
                               {{'r', 1024, 512, 125000, 144230}, {'r', 0, 0, 250000, 259615}},
                               259615},
                      LinkCase{"high_padding_byte_is_a_packet",
                               v::LinkSpeed::kHighSpeed,
                               512,
                               {{512, P}},
                               {{'r', 1024, 513, 125000, 144230}},
                               144230},
                      LinkCase{"high_empty_write_is_a_packet",
                               v::LinkSpeed::kHighSpeed,
                               512,
                               {},
                               {{'w', 0, 0, 125000, 134615}},
                               134615},
                      LinkCase{"full_three_packets",
                               v::LinkSpeed::kFullSpeed,
                               64,
                               {{130, Z}},
                               {{'r', 512, 130, 1000000, 1157894}},
                               1157894},
                      LinkCase{"full_twentieth_packet_goes_in_the_next_frame",
                               v::LinkSpeed::kFullSpeed,
                               64,
                               {},
                               {{'w', 1280, 1280, 1000000, 2052631}},
                               2052631},
                      LinkCase{"timeout_lasts_its_timeout",
                               v::LinkSpeed::kHighSpeed,
                               512,
                               {},
                               {{'r', 512, -ETIMEDOUT, 100000, 100000}},
                               1000000000},
                      LinkCase{"babble_costs_its_packet",
                               v::LinkSpeed::kHighSpeed,
                               512,
                               {{600, Z}},
                               {{'r', 100, -EOVERFLOW, 125000, 134615}},
                               134615},
                      LinkCase{"interrupt_endpoint_costs_nothing",
                               v::LinkSpeed::kHighSpeed,
                               512,
                               {},
                               {{'i', 24, -ETIMEDOUT, 0, 0}},
                               0},
                      LinkCase{"off_costs_nothing",
                               v::LinkSpeed::kOff,
                               512,
                               {{3000, Z}},
                               {{'w', 1 << 20, 1 << 20, 0, 0}, {'r', 4096, 3000, 0, 0}},
                               0}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_P(Link, BulkCallsCostTheirPacketsOnTheDevicesClock) {
  const LinkCase &c = GetParam();
  v::Device &dev = v::plug(1, bulk_descriptors(c.mps), std::make_shared<Recorder>());
  for (auto &t : c.queued) dev.queue_in(0x81, xfer(t.first, t.second));
  vt::Raw raw(0x1234, 0x5678);
  ASSERT_NE(raw.h, nullptr);
  // Set after the device is opened. The link is off by default, so nothing done before this moves
  // the clock, and the expected times count from zero.
  dev.set_link(c.speed);
  EXPECT_EQ(dev.link(), c.speed);
  v::log().clear();
  for (const LinkCall &call : c.calls) {
    int r = 0;
    if (call.kind == 'w') {
      // A size of 1 << 20 is 2048 packets of 512 bytes: 157 microframes of 13 and 7 packets more,
      // which is how the expected end is put together.
      r = raw.write(pattern(size_t(call.size)));
    } else if (call.kind == 'r') {
      raw.read(call.size, &r);
    } else {
      // Goes to libusb directly, since the interrupt endpoint is not the one raw.read uses.
      std::vector<char> b(size_t(call.size));
      r = usb_bulk_read(raw.h, raw.intr, b.data(), call.size, 1000);
    }
    EXPECT_EQ(r, call.result);
  }
  std::vector<v::LogEntry> const e = v::log().entries();
  // One entry per call is needed before entries and calls can be compared by index.
  ASSERT_EQ(e.size(), c.calls.size());
  for (size_t i = 0; i < e.size(); i++) {
    EXPECT_EQ(e[i].start_ns, c.calls[i].start_ns) << "call " << i;
    EXPECT_EQ(e[i].end_ns, c.calls[i].end_ns) << "call " << i;
  }
  // Compared apart from the entries, because time can pass without a packet, as in a timeout.
  EXPECT_EQ(dev.virtual_time_ns(), c.clock_ns);
  // Control transfers cost nothing.
  char st[2];
  usb_control_msg(raw.h, 0x82, 0, 0, 0x81, st, 2, 1000);
  EXPECT_EQ(dev.virtual_time_ns(), c.clock_ns);
}

// The test links libtarvo.so.8 as well: both must see one libusb, the vusb build.
TEST(Binding, TheLibraryAndTheTestShareTheVirtualLibusb) {
  // Refers to a symbol of libtarvo, so the linker has a reason to keep the library among those the
  // test needs.
  EXPECT_NE(TARVO_Get_Supported_Devices_List, nullptr);
  // RTLD_NOLOAD gives a handle only if the library is already in the process. Loading it here
  // would prove nothing about what the test and libtarvo are bound to.
  void *self = dlopen("libusb-0.1.so.4", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr);
  Dl_info info;
  // dladdr returns 0 on failure and otherwise names the file that holds the address, which tells
  // the vusb build from a system library of the same name.
  ASSERT_NE(dladdr(dlsym(self, "usb_bulk_read"), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("vusb/lib"), std::string::npos) << info.dli_fname;
  Dl_info mine;
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&usb_bulk_read), &mine), 0);
  EXPECT_EQ(std::string(mine.dli_fname), std::string(info.dli_fname));
  // Gives back the reference dlopen took; the library stays loaded for the rest of the process.
  dlclose(self);
}

TEST(Synthetic, FillMatchesBytesAtAnyOffsetAndDigestsAgree) {
  std::vector<uint8_t> b(1000);
  // The second argument is an offset into the synthetic stream, so b[0] is byte 3 of it. The
  // content depends on seed and position alone, which lets a partial read be checked without
  // producing what comes before.
  v::synthetic_fill(42, 3, b.data(), b.size());
  for (size_t i = 0; i < b.size(); i++) ASSERT_EQ(b[i], v::synthetic_byte(42, 3 + i)) << i;
  std::vector<uint8_t> all(4099);
  v::synthetic_fill(42, 0, all.data(), all.size());
  v::Digest d;
  // Pieces of 5, 4000 and 94 bytes add up to 4099. The digest must not depend on how the data was
  // split, as transfers arrive in pieces of any size.
  d.update(all.data(), 5);
  d.update(all.data() + 5, 4000);
  d.update(all.data() + 4005, 94);
  // Three ways to one value: fed in pieces, computed from seed and length, and taken over the
  // whole buffer. The last two checks make sure that both the seed and the length count.
  EXPECT_EQ(d.value(), v::digest_synthetic(42, 4099));
  EXPECT_EQ(d.value(), v::digest_bytes(all.data(), all.size()));
  EXPECT_NE(v::digest_synthetic(42, 4099), v::digest_synthetic(43, 4099));
  EXPECT_NE(v::digest_synthetic(42, 4099), v::digest_synthetic(42, 4098));
}
