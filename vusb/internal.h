/*
 * Internals of the virtual USB device shared by its source files.
 */
#ifndef TARVO_VUSB_INTERNAL_H
#define TARVO_VUSB_INTERNAL_H

#include <usb.h>

#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>

#include "vusb.h"

namespace tarvo::vusb {

// Little-endian writer for the datasets and containers the device sends.
class Writer {
 public:
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  void u64(uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  }
  void raw(const void *p, size_t n) {
    auto c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
  }
  // A PTP string: unit count with terminator (at most 255), the units, a zero unit. The empty
  // string is the single byte 0. Longer texts are cut to 254 units.
  void str(const std::u16string &s);
  void arr16(const std::vector<uint16_t> &v);
  void arr32(const std::vector<uint32_t> &v);
  // One value in the wire form of `type`. Returns false for types without a wire form here.
  bool value(const Value &v, uint16_t type);
  void put32_at(size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
  }
};

// Bounded little-endian reader over bytes the host sent. Reads past the end fail and latch
// `ok` to false; values read after that are 0.
class Reader {
 public:
  Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  bool ok = true;
  size_t pos() const { return pos_; }
  size_t left() const { return n_ - pos_; }
  bool need(size_t k) {
    if (!ok || n_ - pos_ < k) ok = false;
    return ok;
  }
  uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = uint16_t(p_[pos_] | (p_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | (uint32_t(u16()) << 16);
  }
  uint64_t u64() {
    uint64_t lo = u32();
    return lo | (uint64_t(u32()) << 32);
  }
  std::u16string str();
  std::vector<uint32_t> arr32();
  Value value(uint16_t type);

 private:
  const uint8_t *p_;
  size_t n_, pos_ = 0;
};

unsigned type_width(uint16_t type);  // width of an integer type or array element; 0 otherwise
bool is_array_type(uint16_t type);
bool is_int_type(uint16_t type);

struct MemorySource : InSource {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  explicit MemorySource(std::shared_ptr<const std::vector<uint8_t>> b) : bytes(std::move(b)) {}
  void read(uint64_t off, uint8_t *dst, size_t n) const override;
};
std::shared_ptr<const InSource> content_source(const Content &c);

// One endpoint as the device sees it.
struct Endpoint {
  uint8_t address = 0;
  uint8_t type = 2;
  uint16_t mps = 512;
  bool halted = false;
  std::deque<InTransfer> queue;  // IN: transfers not yet read completely
  uint64_t off = 0;              // IN: bytes of the front transfer already delivered
  bool trailer_sent = false;
  bool open_transfer = false;  // OUT: a transfer has started and not ended
};

struct UsbHandle;

struct DeviceState {
  uint32_t bus = 0;
  uint8_t devnum = 0;
  bool plugged = false;
  UsbDescriptors usbd;
  std::shared_ptr<Function> fn;
  MtpDevice *mtp = nullptr;
  std::map<uint8_t, Endpoint> eps;  // by address
  int configuration = 0;
  std::map<int, UsbHandle *> claims;  // interface -> claiming handle
  std::map<int, int> altsetting;
  uint64_t bulk_bytes = 0;
  uint64_t disconnect_at = 0;         // bulk byte count at which the device goes away; 0: never
  struct usb_device *udev = nullptr;  // its libusb record while enumerated
  int open_handles = 0;
  Device *self = nullptr;

  Endpoint *ep(uint8_t address) {
    auto it = eps.find(address);
    return it == eps.end() ? nullptr : &it->second;
  }
  void setup_endpoints();
};

struct UsbHandle {
  std::shared_ptr<Device> dev;
  struct usb_device *udev = nullptr;
  std::set<int> claimed;
};

struct Log::State {
  std::deque<LogEntry> entries;
  uint64_t dropped = 0;
  bool enabled = true;
  size_t prefix = 512;
  size_t limit = 100000;
};

struct Bus {
  uint32_t location = 0;
  uint8_t next_devnum = 1;
  std::vector<std::shared_ptr<Device>> devices;  // plugged, in plug order
  struct usb_bus *ubus = nullptr;
};

struct Universe {
  std::recursive_mutex mu;
  std::vector<Bus> buses;
  std::vector<std::shared_ptr<Device>> all;  // every device ever plugged since reset
  Log::State log;
  bool env_checked = false;
  bool root_hubs = true;
  std::string last_error;
  Bus &bus(uint32_t location);  // created when missing
};

Universe &universe();
// Loads TARVO_VUSB once, on the first use after start (not after reset()).
void check_env_locked();

// USB core operations (universe lock held).
int core_bulk_out(DeviceState &d, uint8_t ep, const uint8_t *data, int n);
int core_bulk_in(DeviceState &d, uint8_t ep, uint8_t *data, int n);
int core_control(DeviceState &d, const Setup &s, uint8_t *data);
void core_bus_reset(DeviceState &d);
void core_unplug(DeviceState &d);
std::vector<uint8_t> config_descriptor_bytes(const ConfigDesc &c);
std::vector<uint8_t> device_descriptor_bytes(const UsbDescriptors &s);
std::vector<std::string> string_table(const UsbDescriptors &s);  // index 1.. -> text
void log_entry(LogEntry e, const void *data, size_t n);

// Bridge: a device whose function lives behind a Unix stream socket.
Device &plug_bridge_locked(uint32_t bus, const std::string &socket_path, uint8_t devnum,
                           int wait_ms);
uint8_t string_index(const UsbDescriptors &s, const std::string &text);

}  // namespace tarvo::vusb

#endif  // TARVO_VUSB_INTERNAL_H
