// Helpers of the USB suites: containers as a device sends them, a recording data sink, message
// capture (and the standard output and error capture of GoogleTest), and views of the virtual
// device's traffic log.
#ifndef TARVO_TESTS_USB_TEST_SUPPORT_H
#define TARVO_TESTS_USB_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "libusb-glue.h"
#include "vusb.h"

namespace tarvo::test {

namespace vusb = tarvo::vusb;
using Call = vusb::Call;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

inline void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t> &b, uint32_t v) {
  put16(b, uint16_t(v));
  put16(b, uint16_t(v >> 16));
}

// A bulk container as a device sends it; `length` 0 means the true length.
inline std::vector<uint8_t> container(uint16_t type, uint16_t code, uint32_t tid,
                                      std::vector<uint8_t> const &payload, uint32_t length = 0) {
  std::vector<uint8_t> b;
  put32(b, length != 0 ? length : uint32_t(12 + payload.size()));
  put16(b, type);
  put16(b, code);
  put32(b, tid);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline std::vector<uint8_t> response(uint16_t code, uint32_t tid,
                                     std::vector<uint32_t> const &params = {}) {
  std::vector<uint8_t> payload;
  for (uint32_t p : params) put32(payload, p);
  return container(PTP_USB_CONTAINER_RESPONSE, code, tid, payload);
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i * 7);
  return v;
}

inline vusb::InTransfer in_transfer(
    std::vector<uint8_t> bytes,
    vusb::InTransfer::Trailer trailer = vusb::InTransfer::kZeroLengthPacket) {
  vusb::InTransfer t;
  t.head = std::move(bytes);
  t.trailer = trailer;
  return t;
}

// A data sink that keeps every byte and the size of every call.
struct Recorder {
  std::vector<uint8_t> bytes;
  std::vector<unsigned long> calls;
  size_t fail_after = SIZE_MAX;            // refuses the call that would pass this many bytes
  uint16_t failure = PTP_RC_GeneralError;  // with this code
  PTPDataHandler handler{nullptr, &Recorder::put, this};

  static uint16_t put(PTPParams *, void *priv, unsigned long n, unsigned char *data,
                      unsigned long *putlen) {
    Recorder *r = static_cast<Recorder *>(priv);
    if (r->bytes.size() + n > r->fail_after) return r->failure;
    r->bytes.insert(r->bytes.end(), data, data + n);
    r->calls.push_back(n);
    *putlen = n;
    return PTP_RC_OK;
  }
};

// A data source over a byte vector that can be told to run dry after some bytes.
struct Source {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  size_t dry_after = size_t(-1);
  PTPDataHandler handler{&Source::get, nullptr, this};

  static uint16_t get(PTPParams *, void *priv, unsigned long want, unsigned char *data,
                      unsigned long *gotlen) {
    Source *s = static_cast<Source *>(priv);
    size_t end = s->bytes.size() < s->dry_after ? s->bytes.size() : s->dry_after;
    size_t n = end - s->pos < want ? end - s->pos : want;
    std::copy(s->bytes.begin() + s->pos, s->bytes.begin() + s->pos + n, data);
    s->pos += n;
    *gotlen = n;
    return PTP_RC_OK;
  }
};

// Collects the messages of the PTP layer's and the transport's debug and error channels.
struct Messages {
  std::vector<std::string> debug, error;

  static void format(std::vector<std::string> &to, char const *fmt, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
    to.push_back(buf);
  }
  void install(PTPParams &params) {
    params.debug_func = &Messages::on_debug;
    params.error_func = &Messages::on_error;
    current() = this;
  }
  static Messages *&current() {
    static Messages *m = nullptr;
    return m;
  }
  static void on_debug(void *, char const *fmt, va_list args) {
    format(current()->debug, fmt, args);
  }
  static void on_error(void *, char const *fmt, va_list args) {
    format(current()->error, fmt, args);
  }
};

// The traffic of one kind of call on one endpoint, in order.
inline std::vector<vusb::LogEntry> traffic(vusb::Call call, int endpoint = -1) {
  std::vector<vusb::LogEntry> out;
  for (vusb::LogEntry const &e : vusb::log().entries(call))
    if (endpoint < 0 || e.endpoint == endpoint) out.push_back(e);
  return out;
}

// Requested sizes of the bulk reads or writes on an endpoint.
inline std::vector<int> requested(vusb::Call call, int endpoint) {
  std::vector<int> out;
  for (vusb::LogEntry const &e : traffic(call, endpoint)) out.push_back(e.requested);
  return out;
}

// Results of the bulk reads or writes on an endpoint.
inline std::vector<int> results(vusb::Call call, int endpoint) {
  std::vector<int> out;
  for (vusb::LogEntry const &e : traffic(call, endpoint)) out.push_back(e.result);
  return out;
}

// The names of the calls in the log, in order, leaving out the enumeration calls.
inline std::vector<std::string> call_names() {
  std::vector<std::string> out;
  for (vusb::LogEntry const &e : vusb::log().entries()) {
    if (e.call == vusb::Call::init || e.call == vusb::Call::find_busses ||
        e.call == vusb::Call::find_devices || e.call == vusb::Call::get_busses)
      continue;
    out.push_back(vusb::call_name(e.call));
  }
  return out;
}

// The libusb device of a virtual device, from the last enumeration (init_usb).
inline struct usb_device *usb_device_of(vusb::Device const &dev) {
  for (struct usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    if (bus->location != dev.bus()) continue;
    for (struct usb_device *d = bus->devices; d != nullptr; d = d->next)
      if (d->devnum == dev.devnum()) return d;
  }
  return nullptr;
}

}  // namespace tarvo::test

#endif  // TARVO_TESTS_USB_TEST_SUPPORT_H
