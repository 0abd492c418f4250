// placeholder
#include "internal.h"
namespace tarvo::vusb {
Device &plug_bridge_locked(uint32_t, const std::string &, uint8_t) {
  throw std::runtime_error("vusb: bridge not available");
}
}  // namespace tarvo::vusb
