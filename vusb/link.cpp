// The link model: what a USB 2.0 bus charges for a bulk call. A host's synchronous request costs
// a fixed time before it reaches the bus, waits for the next (micro)frame, and then gets at most
// so many packets of each frame.

#include "internal.h"

namespace tarvo::vusb {

namespace {

constexpr uint64_t kCallCostNs = 100000;  // submit and completion of one request

struct Frames {
  uint64_t frame_ns;
  uint64_t packets_per_frame;
};

Frames frames_of(LinkSpeed speed) {
  if (speed == LinkSpeed::kHighSpeed) return {125000, 13};  // microframes
  return {1000000, 19};                                     // full-speed frames
}

}  // namespace

LinkTime link_time(const DeviceState &d, uint8_t ep, uint64_t begin_ns, uint64_t packets,
                   int timeout_ms) {
  LinkTime t;
  t.first_ns = t.last_ns = t.end_ns = begin_ns;
  auto it = d.eps.find(ep);
  if (d.link == LinkSpeed::kOff || it == d.eps.end() || it->second.type != 2) return t;
  const Frames f = frames_of(d.link);
  const uint64_t ready = begin_ns + kCallCostNs;
  t.first_ns = t.last_ns = ready;
  if (packets > 0) {
    // Packet i goes in frame i / per_frame of the call, in slot i % per_frame of that frame.
    t.first_ns = (ready + f.frame_ns - 1) / f.frame_ns * f.frame_ns;
    const uint64_t last = packets - 1;
    t.last_ns = t.first_ns + last / f.packets_per_frame * f.frame_ns +
                (last % f.packets_per_frame + 1) * f.frame_ns / f.packets_per_frame;
  }
  t.end_ns = t.last_ns;
  if (timeout_ms > 0) t.end_ns = std::max(t.end_ns, begin_ns + uint64_t(timeout_ms) * 1000000);
  return t;
}

}  // namespace tarvo::vusb
