// Shared frame of the USB fuzz targets: one MTP device on a bus of its own, opened once, whose IN
// transfers each input fills; and silent message receivers.
#ifndef TARVO_FUZZ_USB_FUZZ_RIG_H
#define TARVO_FUZZ_USB_FUZZ_RIG_H

#include <stdarg.h>

#include <memory>

#include "libusb-glue.h"
#include "vusb.h"

namespace usbfuzz {

namespace vusb = tarvo::vusb;

inline void quiet(void *, char const *, va_list) {}

struct Rig {
  vusb::Device *dev = nullptr;
  usb_dev_handle *handle = nullptr;

  Rig() {
    vusb::reset();
    vusb::set_root_hubs(false);
    dev = &vusb::plug(vusb::add_bus(), vusb::mtp_descriptors(0x0b20, 0xddee),
                      std::make_shared<vusb::Function>());
    vusb::log().set_enabled(false);
    for (struct usb_bus *bus = init_usb(); bus != nullptr; bus = bus->next)
      if (bus->devices != nullptr) handle = usb_open(bus->devices);
  }
};

}  // namespace usbfuzz

#endif
