// Test side of the virtual device suites: a small container encoder and decoder of our own and
// raw libusb 0.1 helpers. Nothing here is shared with the device model.
#ifndef TARVO_TESTS_VUSB_WIRE_H
#define TARVO_TESTS_VUSB_WIRE_H

#include <usb.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::test {

struct Enc {
  std::vector<uint8_t> b;
  Enc &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Enc &u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Enc &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  Enc &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  // ASCII-only PTP string: count with terminator, UTF-16LE units, zero unit; "" is one 0 byte.
  Enc &str(const std::string &s) {
    if (s.empty()) return u8(0);
    u8(uint8_t(s.size() + 1));
    for (unsigned char c : s) u16(c);
    return u16(0);
  }
  Enc &arr16(const std::vector<uint16_t> &v) {
    u32(uint32_t(v.size()));
    for (auto x : v) u16(x);
    return *this;
  }
  Enc &arr32(const std::vector<uint32_t> &v) {
    u32(uint32_t(v.size()));
    for (auto x : v) u32(x);
    return *this;
  }
  Enc &raw(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

inline std::vector<uint8_t> command(uint16_t code, uint32_t tid,
                                    std::vector<uint32_t> params = {}) {
  Enc e;
  e.u32(uint32_t(12 + 4 * params.size())).u16(1).u16(code).u32(tid);
  for (auto p : params) e.u32(p);
  return e.b;
}

inline std::vector<uint8_t> data_container(uint16_t code, uint32_t tid,
                                           const std::vector<uint8_t> &payload) {
  Enc e;
  e.u32(uint32_t(12 + payload.size())).u16(2).u16(code).u32(tid).raw(payload);
  return e.b;
}

inline uint16_t le16(const uint8_t *p) {
  return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t *p) {
  return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16;
}
inline uint64_t le64(const uint8_t *p) {
  return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

struct Container {
  uint32_t length = 0;
  uint16_t type = 0, code = 0;
  uint32_t tid = 0;
  std::vector<uint8_t> payload;
  uint32_t param(size_t i) const {
    return payload.size() >= 4 * (i + 1) ? le32(payload.data() + 4 * i) : 0;
  }
};

inline Container parse(const std::vector<uint8_t> &b, size_t off = 0) {
  Container c;
  if (b.size() < off + 12) return c;
  const uint8_t *p = b.data() + off;
  c.length = le32(p);
  c.type = le16(p + 4);
  c.code = le16(p + 6);
  c.tid = le32(p + 8);
  size_t end = c.length == 0xffffffff ? b.size() : std::min<size_t>(b.size(), off + c.length);
  if (end > off + 12) c.payload.assign(p + 12, b.data() + end);
  return c;
}

inline std::vector<uint8_t> hexbytes(const char *s) {
  std::vector<uint8_t> v;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (; s[0] && s[1]; s += 2) {
    while (*s == ' ') s++;
    if (!s[0] || !s[1]) break;
    v.push_back(uint8_t(val(s[0]) << 4 | val(s[1])));
  }
  return v;
}

// The first device with these ids after a fresh enumeration.
inline struct usb_device *find_device(uint16_t vid, uint16_t pid) {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  for (struct usb_bus *b = usb_get_busses(); b; b = b->next)
    for (struct usb_device *d = b->devices; d; d = d->next)
      if (d->descriptor.idVendor == vid && d->descriptor.idProduct == pid) return d;
  return nullptr;
}

// An opened device with the bulk endpoints of a still-image interface.
struct Raw {
  usb_dev_handle *h = nullptr;
  int in = 0x81, out = 0x02, intr = 0x83;
  uint32_t tid = 0;

  explicit Raw(uint16_t vid = 0x0b20, uint16_t pid = 0xddee) {
    struct usb_device *d = find_device(vid, pid);
    if (d) h = usb_open(d);
  }
  ~Raw() {
    if (h) usb_close(h);
  }
  Raw(const Raw &) = delete;
  Raw &operator=(const Raw &) = delete;

  int write(const std::vector<uint8_t> &b) {
    return usb_bulk_write(h, out, reinterpret_cast<const char *>(b.data()), int(b.size()), 1000);
  }
  // One read of at most n bytes; the result code goes to `r`.
  std::vector<uint8_t> read(int n, int *r = nullptr) {
    std::vector<uint8_t> b(size_t(n) + 1);
    int k = usb_bulk_read(h, in, reinterpret_cast<char *>(b.data()), n, 1000);
    if (r) *r = k;
    b.resize(k > 0 ? size_t(k) : 0);
    return b;
  }
  // Reads one whole IN transfer (until a short or zero-length packet); empty on error.
  std::vector<uint8_t> transfer(int *r = nullptr, int chunk = 1 << 16) {
    std::vector<uint8_t> all;
    for (;;) {
      int k;
      std::vector<uint8_t> b = read(chunk, &k);
      if (r) *r = k;
      if (k < 0) return all;
      all.insert(all.end(), b.begin(), b.end());
      if (k < chunk) return all;
    }
  }

  struct Result {
    uint16_t code = 0;  // response code; 0 when no response came
    Container response;
    std::vector<uint8_t> data;  // data phase payload
    int error = 0;
  };

  // A whole transaction by the PTP-over-USB rules: command, optional data out (followed by a
  // zero-length packet when its container is a packet multiple), then the data in and the
  // response, each read as whole transfers.
  Result run(uint16_t code, std::vector<uint32_t> params = {},
             const std::vector<uint8_t> *out_data = nullptr, bool expect_data_in = false) {
    Result res;
    uint32_t t = tid++;
    if (write(command(code, t, params)) < 0) {
      res.error = -1;
      return res;
    }
    if (out_data) {
      std::vector<uint8_t> dc = data_container(code, t, *out_data);
      if (write(dc) < 0) res.error = -2;
      if (dc.size() % 512 == 0) write({});
    }
    int r;
    std::vector<uint8_t> first = transfer(&r);
    if (r < 0 && first.empty()) {
      res.error = r;
      return res;
    }
    Container c = parse(first);
    if (c.type == 2) {
      res.data = c.payload;
      if (first.size() > c.length && c.length >= 12) {
        // A response glued to the data.
        std::vector<uint8_t> rest(first.begin() + c.length, first.end());
        res.response = parse(rest);
        res.code = res.response.code;
        return res;
      }
      first = transfer(&r);
      if (r < 0 && first.empty()) {
        res.error = r;
        return res;
      }
      c = parse(first);
    } else if (expect_data_in) {
      res.error = -3;
    }
    res.response = c;
    res.code = c.type == 3 ? c.code : 0;
    return res;
  }
};

}  // namespace tarvo::test

#endif  // TARVO_TESTS_VUSB_WIRE_H
