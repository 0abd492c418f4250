// Hostile containers on the bulk IN pipe: the input becomes the IN transfers of a device on the
// virtual bus, which a receive data phase and a response phase then read.
//
// Input: one byte of switches (bit 0 DEVICE_FLAG_SKIP_ZERO_PACKET_READ, bit 1
// DEVICE_FLAG_TOLERATE_BAD_HEADERS, bit 2 header sent alone before, bit 3 64-byte packets, bit 4
// an object of 4 GiB and more expected, whose 32-bit length the device may wrap), then
// transfers, each a 16-bit little-endian length whose top two bits choose how it ends (zero-length
// packet, nothing, padding byte) followed by that many bytes.
#include <stdint.h>
#include <stdlib.h>

#include "usb_fuzz_rig.h"

namespace {

namespace vusb = tarvo::vusb;
using usbfuzz::quiet;
using usbfuzz::Rig;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size) {
  static Rig rig;
  if (size < 1 || rig.handle == nullptr) return 0;
  uint8_t const switches = data[0];
  rig.dev->clear_in(0x81);
  for (size_t pos = 1; pos + 2 <= size;) {
    unsigned const word = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    size_t const len = std::min<size_t>(word & 0x3fff, size - pos);
    vusb::InTransfer t;
    t.head.assign(data + pos, data + pos + len);
    unsigned const end = word >> 14;
    t.trailer = end == 1   ? vusb::InTransfer::kNone
                : end == 2 ? vusb::InTransfer::kPadByte
                           : vusb::InTransfer::kZeroLengthPacket;
    rig.dev->queue_in(0x81, std::move(t));
    pos += len;
  }

  PTP_USB usb{};
  usb.handle = rig.handle;
  usb.inep = 0x81;
  usb.outep = 0x02;
  usb.intep = 0x83;
  usb.inep_maxpacket = usb.outep_maxpacket = (switches & 8) ? 64 : 512;
  usb.timeout = 10;
  usb.rawdevice.device_entry.device_flags =
      ((switches & 1) ? DEVICE_FLAG_SKIP_ZERO_PACKET_READ : 0) |
      ((switches & 2) ? DEVICE_FLAG_TOLERATE_BAD_HEADERS : 0);
  PTPParams params{};
  params.byteorder = PTP_DL_LE;
  params.data = &usb;
  params.debug_func = quiet;
  params.error_func = quiet;
  usb.split_header_data = (switches & 4) ? 1 : 0;
  params.transaction_id = 2;

  PTPContainer req{};
  req.Code = PTP_OC_GetObject;
  req.Transaction_ID = 1;
  PTPDataHandler handler;
  if (ptp_init_recv_memory_handler(&handler) != PTP_RC_OK) return 0;
  PTPTransfer transfer{};
  transfer.total = 1 << 20;
  if (switches & 16) transfer.expected_size = (uint64_t{1} << 32) + 100;
  ptp_usb_getdata(&params, &req, &handler, &transfer);
  unsigned char *received = nullptr;
  unsigned long received_len = 0;
  ptp_exit_recv_memory_handler(&handler, &received, &received_len);
  free(received);
  PTPContainer resp = req;
  ptp_usb_getresp(&params, &resp, &transfer);
  return 0;
}
