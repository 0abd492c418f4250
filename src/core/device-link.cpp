// What the rest of the core needs of a device's transport record.

#include "device-link.h"

#include "libusb-glue.h"

// Reads and sets what the core needs from the PTP_USB record behind the untyped usbinfo pointer,
// and turns the outcome of an interrupt pipe read into an EventRead. device-open.cpp attaches that
// record once the USB interface is configured; until then the flag and timeout calls answer 0 or
// do nothing. The event read goes through params instead.
uint32_t device_flags_of(TARVO_mtpdevice_t const *device) {
  if (device == nullptr || device->usbinfo == nullptr) return 0;
  return static_cast<PTP_USB const *>(device->usbinfo)->rawdevice.device_entry.device_flags;
}

int device_usb_timeout(TARVO_mtpdevice_t const *device) {
  if (device == nullptr || device->usbinfo == nullptr) return 0;
  int timeout = 0;
  get_usb_device_timeout(static_cast<PTP_USB *>(device->usbinfo), &timeout);
  return timeout;
}

void set_device_usb_timeout(TARVO_mtpdevice_t *device, int timeout) {
  if (device == nullptr || device->usbinfo == nullptr) return;
  set_usb_device_timeout(static_cast<PTP_USB *>(device->usbinfo), timeout);
}

char const *device_playlist_extension(TARVO_mtpdevice_t const *device) {
  return get_playlist_extension(static_cast<PTP_USB *>(device->usbinfo));
}

// The device itself must not be null; a missing record or a closed handle answers false.
bool device_has_event_pipe(TARVO_mtpdevice_t const *device) {
  PTP_USB const *usb = static_cast<PTP_USB const *>(device->usbinfo);
  return usb != nullptr && usb->handle != nullptr && usb->intep != 0;
}

EventRead read_device_event(TARVO_mtpdevice_t *device, int timeout_ms, PTPContainer *event) {
  switch (
      ptp_usb_event_read(static_cast<PTPParams *>(device->params), timeout_ms, event, nullptr)) {
    case PTP_USB_EVENT_READ:
      return EventRead::kEvent;
    case PTP_USB_EVENT_NONE:
      return EventRead::kNone;
    case PTP_USB_EVENT_MALFORMED:
      return EventRead::kMalformed;
    case PTP_USB_EVENT_FAILED:
      break;
  }
  // PTP_USB_EVENT_FAILED breaks out to here, as does a result outside the four cases.
  return EventRead::kFailed;
}
