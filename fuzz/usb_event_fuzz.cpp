// Hostile event containers on the interrupt pipe: the input becomes the interrupt IN transfers
// of a device on the virtual bus, which ptp_usb_event_check and ptp_usb_event_read (in turn) then
// read until they find nothing. A decoded event carries no more parameters than fit a container.
//
// Input: transfers, each a 16-bit little-endian length whose top bit says that the transfer
// ends without a zero-length packet, followed by that many bytes.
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
  if (rig.handle == nullptr) return 0;
  rig.dev->clear_in(0x83);
  size_t transfers = 0;
  for (size_t pos = 0; pos + 2 <= size;) {
    unsigned const word = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    size_t const len = std::min<size_t>(word & 0x7fff, size - pos);
    vusb::InTransfer t;
    t.head.assign(data + pos, data + pos + len);
    t.trailer = (word & 0x8000) ? vusb::InTransfer::kNone : vusb::InTransfer::kZeroLengthPacket;
    rig.dev->queue_in(0x83, std::move(t));
    pos += len;
    transfers++;
  }

  PTP_USB usb{};
  usb.handle = rig.handle;
  usb.inep = 0x81;
  usb.outep = 0x02;
  usb.intep = 0x83;
  usb.inep_maxpacket = usb.outep_maxpacket = 512;
  usb.timeout = 10;
  PTPParams params{};
  params.byteorder = PTP_DL_LE;
  params.data = &usb;
  params.debug_func = quiet;
  params.error_func = quiet;

  // Every queued transfer is read at most a few times over: neither read loops on one.
  for (size_t i = 0; i <= transfers * 2 + 1; i++) {
    PTPContainer event{};
    bool got;
    if (i % 2 == 0) {
      got = ptp_usb_event_check(&params, &event) == PTP_RC_OK;
    } else {
      int received = 0;
      PTPUSBEventResult const r = ptp_usb_event_read(&params, 0, &event, &received);
      got = r == PTP_USB_EVENT_READ;
      if (received < 0 || received > PTP_USB_EVENT_LEN + 1) abort();
      if (got && event.Nparam > 3) abort();
    }
    if (!got && rig.dev->queued_in(0x83) == 0) break;
  }
  return 0;
}
