// Hostile descriptors through the MTP probe: the input describes a device on the virtual bus (its
// classes, interfaces and endpoints, the interface and configuration names, the OS string
// descriptor and both vendor extended descriptors as raw bytes), which detection then probes.
//
// Input: a header of 8 bytes (device class, subclass, protocol; interface count (low 2 bits + 1);
// endpoint count (low 2 bits); interface class; bit 0 of byte 6: the OS descriptor is answered,
// bits 1-2 how index 5 is answered; byte 7: vendor code), then five pieces, each a 16-bit
// little-endian length and that many bytes: the raw 0xEE string descriptor, the raw index 4 and
// index 5 replies, the interface name and the configuration name.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "libusb-glue.h"
#include "tarvo.h"
#include "vusb.h"

namespace {

namespace vusb = tarvo::vusb;

std::vector<uint8_t> piece(uint8_t const *data, size_t size, size_t *pos) {
  if (*pos + 2 > size) return {};
  size_t const len = std::min<size_t>(data[*pos] | (data[*pos + 1] << 8), size - *pos - 2);
  std::vector<uint8_t> out(data + *pos + 2, data + *pos + 2 + len);
  *pos += 2 + len;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size) {
  if (size < 8) return 0;
  vusb::reset();
  vusb::log().set_enabled(false);
  // Outside the device table, so that only the probe decides.
  vusb::UsbDescriptors d = vusb::mtp_descriptors(0x1d6b, 0x0fff);
  d.cls = data[0];
  d.subclass = data[1];
  d.protocol = data[2];
  size_t pos = 8;
  std::vector<uint8_t> const os_string = piece(data, size, &pos);
  std::vector<uint8_t> const index4 = piece(data, size, &pos);
  std::vector<uint8_t> const index5 = piece(data, size, &pos);
  std::vector<uint8_t> const ifname = piece(data, size, &pos);
  std::vector<uint8_t> const cfgname = piece(data, size, &pos);

  vusb::ConfigDesc &cfg = d.configs.at(0);
  cfg.name.assign(cfgname.begin(), cfgname.end());
  vusb::InterfaceDesc const model = cfg.interfaces.at(0);
  cfg.interfaces.clear();
  unsigned const interfaces = (data[3] & 3) + 1;
  for (unsigned i = 0; i < interfaces; i++) {
    vusb::InterfaceDesc ifc = model;
    ifc.number = static_cast<uint8_t>(i);
    ifc.cls = i == 0 ? data[5] : 0xff;
    ifc.name.assign(ifname.begin(), ifname.end());
    ifc.endpoints.resize(std::min<size_t>(ifc.endpoints.size(), data[4] & 3));
    cfg.interfaces.push_back(ifc);
  }
  d.os.present = (data[6] & 1) != 0;
  d.os.vendor_code = data[7];
  d.os.index5 = static_cast<vusb::OsDescriptor::Index5>((data[6] >> 1) % 3);
  if (!os_string.empty()) d.os.raw_string = os_string;
  if (!index4.empty()) d.os.raw_index4 = index4;
  if (!index5.empty()) d.os.raw_index5 = index5;
  vusb::plug(0, d);

  TARVO_raw_device_t *raw = nullptr;
  int n = 0;
  TARVO_Detect_Raw_Devices(&raw, &n);
  free(raw);
  return 0;
}
