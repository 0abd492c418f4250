// The bridge device: its bulk, interrupt and control traffic travels over a Unix stream socket
// to an external responder. Halts, resets and timeouts stay with the virtual bus.
//
// Frame: uint8 tag, uint32 length (little-endian), `length` bytes.
//   host -> device   'O' one bulk OUT transfer as the host wrote it (length 0: zero-length packet)
//                    'C' a control request: the 8-byte setup packet, then the data stage of a
//                        host-to-device request
//   device -> host   'I' one bulk IN transfer as the device wrote it (length 0: zero-length packet)
//                    'E' one interrupt IN transfer
//                    'c' the control request completed, with its IN data (at most wLength)
//                    's' the control request stalled
// Every 'C' gets exactly one 'c' or 's'. Closing the socket unplugs the device.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal.h"

namespace tarvo::vusb {
namespace {

constexpr uint32_t kFrameLimit = 64u << 20;  // a longer frame is a broken responder

class Bridge : public Function {
 public:
  Bridge(int fd, int wait_ms) : fd_(fd), wait_ms_(wait_ms) {}
  ~Bridge() override { close_fd(); }

  bool forwards_descriptors() const override { return true; }

  void attached(Device &dev) override {
    Function::attached(dev);
    for (auto &c : dev.descriptors().configs)
      for (auto &i : c.interfaces)
        for (auto &e : i.endpoints) {
          if ((e.attributes & 3) == 2 && (e.address & 0x80) && !in_) in_ = e.address;
          if ((e.attributes & 3) == 3 && (e.address & 0x80) && !intr_) intr_ = e.address;
        }
    for (auto &f : early_) deliver(f.first, std::move(f.second));
    early_.clear();
  }

  void bulk_out(uint8_t, const uint8_t *data, size_t n, bool) override {
    send('O', data, n, nullptr, 0);
  }

  int control(const Setup &s, uint8_t *data) override {
    uint8_t setup[8] = {s.request_type,    s.request,
                        uint8_t(s.value),  uint8_t(s.value >> 8),
                        uint8_t(s.index),  uint8_t(s.index >> 8),
                        uint8_t(s.length), uint8_t(s.length >> 8)};
    bool out = !(s.request_type & 0x80);
    if (!send('C', setup, 8, out ? data : nullptr, out ? s.length : 0)) return kStall;
    reply_ = -2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_);
    while (reply_ == -2 && fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !pump_one(int(left))) break;
    }
    if (reply_ == -2) return kStall;  // no answer in time: the request fails
    if (reply_ < 0) return kStall;
    if (out) return s.length;
    size_t k = std::min<size_t>(reply_data_.size(), s.length);
    if (k) std::memcpy(data, reply_data_.data(), k);
    return int(k);
  }

  // Frames are taken from the socket as the host reads, one at a time, so a responder whose
  // writes block on a full socket runs only a little ahead of the host, as on hardware. The
  // wait ends with the host's own timeout when that is shorter.
  bool bulk_in_wanted(uint8_t ep, int) override {
    int wait = wait_ms_;
    if (dev_ && dev_->state().transfer_timeout > 0 && dev_->state().transfer_timeout < wait)
      wait = dev_->state().transfer_timeout;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    if (fd_ >= 0 && dev_ && dev_->queued_in(ep) == 0) pump_one(0);
    while (fd_ >= 0 && dev_ && dev_->queued_in(ep) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !pump_one(int(left))) break;
    }
    return dev_ && dev_->queued_in(ep) > 0;
  }

  void detached() override { close_fd(); }

 private:
  int fd_;
  int wait_ms_;
  uint8_t in_ = 0, intr_ = 0;
  int reply_ = -2;  // -2 waiting, -1 stalled, 0 completed
  std::vector<uint8_t> reply_data_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> early_;  // frames before attach

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The responder went away or broke the framing: the device is unplugged.
  void lost() {
    close_fd();
    if (dev_ && dev_->plugged()) core_unplug(dev_->state());
  }

  bool write_all(const void *p, size_t n) {
    auto c = static_cast<const uint8_t *>(p);
    while (n > 0) {
      ssize_t r = ::send(fd_, c, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      c += r;
      n -= size_t(r);
    }
    return true;
  }

  bool send(char tag, const uint8_t *a, size_t na, const uint8_t *b, size_t nb) {
    if (fd_ < 0) return false;
    uint32_t len = uint32_t(na + nb);
    uint8_t h[5] = {uint8_t(tag), uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16),
                    uint8_t(len >> 24)};
    if (!write_all(h, 5) || (na && !write_all(a, na)) || (nb && !write_all(b, nb))) {
      lost();
      return false;
    }
    return true;
  }

  bool read_all(uint8_t *p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  // Reads and handles one frame if one arrives within `timeout_ms`; false when none did.
  bool pump_one(int timeout_ms) {
    if (fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    uint8_t h[5];
    if (!read_all(h, 5)) {
      lost();
      return false;
    }
    uint32_t len =
        uint32_t(h[1]) | uint32_t(h[2]) << 8 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 24;
    if (len > kFrameLimit) {
      lost();
      return false;
    }
    std::vector<uint8_t> body(len);
    if (len && !read_all(body.data(), len)) {
      lost();
      return false;
    }
    switch (h[0]) {
      case 'I':
      case 'E':
        if (!dev_) {
          early_.emplace_back(h[0], std::move(body));
        } else {
          deliver(h[0], std::move(body));
        }
        break;
      case 'c':
        reply_ = 0;
        reply_data_ = std::move(body);
        break;
      case 's':
        reply_ = -1;
        reply_data_.clear();
        break;
      default:
        lost();
        return false;
    }
    return true;
  }

  void pump(int timeout_ms) {
    while (pump_one(timeout_ms)) timeout_ms = 0;
  }

  void deliver(uint8_t tag, std::vector<uint8_t> body) {
    InTransfer t;
    t.head = std::move(body);
    // The device decides about zero-length packets itself: it sends them as empty transfers.
    t.trailer = InTransfer::kNone;
    uint8_t ep = tag == 'I' ? in_ : intr_;
    if (ep) dev_->queue_in(ep, std::move(t));
  }
};

// Descriptors of a bridged device, read with standard requests over the bridge.
std::vector<uint8_t> get_descriptor(Bridge &b, uint8_t type, uint8_t index, uint16_t langid,
                                    uint16_t len) {
  Setup s;
  s.request_type = 0x80;
  s.request = 6;
  s.value = uint16_t(type << 8 | index);
  s.index = langid;
  s.length = len;
  std::vector<uint8_t> buf(len ? len : 1);
  int r = b.control(s, buf.data());
  if (r < 0) return {};
  buf.resize(size_t(r));
  return buf;
}

[[noreturn]] void undescribed(const std::string &what) {
  throw std::runtime_error("vusb bridge: the responder sent no usable " + what);
}

std::string string_text(const std::vector<uint8_t> &b) {
  std::u16string s;
  for (size_t i = 2; i + 1 < b.size() && i + 1 < size_t(b[0]); i += 2)
    s.push_back(char16_t(b[i] | b[i + 1] << 8));
  return utf8(s);
}

}  // namespace

Device &plug_bridge_locked(uint32_t bus, const std::string &path, uint8_t devnum, int wait_ms) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("vusb bridge: bad socket path \"" + path + "\"");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("vusb bridge: cannot connect to " + path + ": " + std::strerror(e));
  }
  auto b = std::make_shared<Bridge>(fd, wait_ms);
  UsbDescriptors d;
  d.raw_device = get_descriptor(*b, 1, 0, 0, 18);
  if (d.raw_device.size() < 18 || d.raw_device[1] != 1) undescribed("device descriptor");
  const std::vector<uint8_t> &dd = d.raw_device;
  d.bcd_usb = uint16_t(dd[2] | dd[3] << 8);
  d.cls = dd[4];
  d.subclass = dd[5];
  d.protocol = dd[6];
  d.ep0_max_packet = dd[7];
  d.vendor_id = uint16_t(dd[8] | dd[9] << 8);
  d.product_id = uint16_t(dd[10] | dd[11] << 8);
  d.bcd_device = uint16_t(dd[12] | dd[13] << 8);
  for (uint8_t i = 0; i < dd[17]; i++) {
    std::vector<uint8_t> head = get_descriptor(*b, 2, i, 0, 9);
    if (head.size() < 9) undescribed("configuration descriptor");
    uint16_t total = uint16_t(head[2] | head[3] << 8);
    std::vector<uint8_t> const cfg = get_descriptor(*b, 2, i, 0, std::max<uint16_t>(total, 9));
    if (cfg.size() < 9 || cfg[1] != 2) undescribed("configuration descriptor");
    d.configs.push_back(parse_config_descriptor(cfg));
  }
  if (d.configs.empty()) undescribed("configuration");
  std::vector<uint8_t> langs = get_descriptor(*b, 3, 0, 0, 255);
  if (langs.size() >= 4) {
    d.langid = uint16_t(langs[2] | langs[3] << 8);
    auto text = [&](uint8_t idx) {
      return idx ? string_text(get_descriptor(*b, 3, idx, d.langid, 255)) : std::string();
    };
    d.manufacturer = text(dd[14]);
    d.product = text(dd[15]);
    d.serial = text(dd[16]);
    for (auto &c : d.configs) {
      c.name = text(c.name_index);
      for (auto &i : c.interfaces) i.name = text(i.name_index);
    }
  }
  return plug(bus, std::move(d), b, devnum);
}

Device &plug_bridge(uint32_t bus, const std::string &path, uint8_t devnum, int wait_ms) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  check_env_locked();
  return plug_bridge_locked(bus ? bus : 1, path, devnum, wait_ms);
}

}  // namespace tarvo::vusb
