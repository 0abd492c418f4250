// The raw responder: a device whose answers are a script of bytes instead of a model. Bulk IN
// transfers, interrupt transfers and control replies are taken from the script in order, one
// queue per pipe; what the host writes is accepted (and logged by the bus) but changes nothing
// except the transaction id that stamped transfers carry.
//
// Script: a sequence of chunks, each an op byte (its low 4 bits), for ops with bytes followed by
// a 16-bit little-endian length and that many bytes (cut to what is left).
//   0x0 bulk IN transfer, ended by USB's rule (a zero-length packet after a packet multiple)
//   0x1 bulk IN transfer that ends without a zero-length packet
//   0x2 / 0x3 as 0x0 / 0x1, with bytes 8-11 replaced by the transaction id of the host's latest
//       command (transfers of 12 bytes and more)
//   0x4 bulk IN stalls (no bytes)            0x5 one bulk IN read times out (no bytes)
//   0x6 the device goes away (no bytes)      0x7 interrupt IN transfer
//   0x8 one interrupt IN read times out       0x9 control request answered with these bytes
//   0xa control request stalls (no bytes)     0xb-0xf nothing (no bytes)
// A pipe whose chunks have run out times out; a control request then stalls.

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace tarvo::vusb {
namespace {

enum Op : uint8_t {
  kBulk = 0x0,
  kBulkNoZlp = 0x1,
  kBulkStamped = 0x2,
  kBulkStampedNoZlp = 0x3,
  kBulkStall = 0x4,
  kBulkTimeout = 0x5,
  kGone = 0x6,
  kEvent = 0x7,
  kEventTimeout = 0x8,
  kControl = 0x9,
  kControlStall = 0xa,
};

bool has_bytes(uint8_t op) {
  return op <= kBulkStampedNoZlp || op == kEvent || op == kControl;
}

struct Chunk {
  uint8_t op = 0;
  std::vector<uint8_t> bytes;
};

class RawResponder : public Function {
 public:
  RawResponder(const std::vector<uint8_t> &script, bool describes) : describes_(describes) {
    for (size_t pos = 0; pos < script.size();) {
      Chunk c;
      c.op = script[pos++] & 0x0f;
      if (has_bytes(c.op)) {
        size_t len = 0;
        if (pos + 2 <= script.size()) len = script[pos] | script[pos + 1] << 8;
        pos = std::min(pos + 2, script.size());
        len = std::min(len, script.size() - pos);
        c.bytes.assign(script.begin() + long(pos), script.begin() + long(pos + len));
        pos += len;
      }
      if (c.op <= kGone)
        bulk_.push_back(std::move(c));
      else if (c.op <= kEventTimeout)
        events_.push_back(std::move(c));
      else if (c.op <= kControlStall)
        control_.push_back(std::move(c));
    }
  }

  bool forwards_descriptors() const override { return describes_; }

  // The next control chunk's bytes, or nothing when it stalls or none is left.
  std::optional<std::vector<uint8_t>> next_control() {
    if (control_.empty()) return std::nullopt;
    Chunk c = std::move(control_.front());
    control_.pop_front();
    if (c.op == kControlStall) return std::nullopt;
    return std::move(c.bytes);
  }

  void attached(Device &dev) override {
    Function::attached(dev);
    in_ = int_ = 0;
    for (auto &c : dev.descriptors().configs)
      for (auto &i : c.interfaces)
        for (auto &e : i.endpoints) {
          if ((e.address & 0x80) && (e.attributes & 3) == 2 && !in_) in_ = e.address;
          if ((e.address & 0x80) && (e.attributes & 3) == 3 && !int_) int_ = e.address;
        }
  }

  void bulk_out(uint8_t, const uint8_t *data, size_t n, bool end) override {
    // A command is the first transfer after the previous one ended.
    if (out_start_ && n >= 12 && data[4] == 1 && data[5] == 0)
      tid_ = uint32_t(data[8] | data[9] << 8 | data[10] << 16 | uint32_t(data[11]) << 24);
    out_start_ = end;
  }

  int control(const Setup &s, uint8_t *data) override {
    if (data == nullptr) return 0;  // the bus noting the OS descriptor probe
    std::optional<std::vector<uint8_t>> reply = next_control();
    if (!reply) return kStall;
    if (!(s.request_type & 0x80)) return s.length;
    size_t k = std::min<size_t>(reply->size(), s.length);
    if (k) std::memcpy(data, reply->data(), k);
    return int(k);
  }

  bool bulk_in_wanted(uint8_t ep, int) override {
    if (!dev_) return false;
    std::deque<Chunk> &q = ep == int_ ? events_ : bulk_;
    if ((ep != in_ && ep != int_) || q.empty()) return false;
    Chunk c = std::move(q.front());
    q.pop_front();
    switch (c.op) {
      case kBulkStall:
        if (Endpoint *e = dev_->state().ep(ep)) e->halted = true;
        return false;
      case kGone:
        core_unplug(dev_->state());
        return false;
      case kBulkTimeout:
      case kEventTimeout:
        return false;
      default:
        break;
    }
    InTransfer t;
    if ((c.op == kBulkStamped || c.op == kBulkStampedNoZlp) && c.bytes.size() >= 12)
      for (int i = 0; i < 4; i++) c.bytes[8 + size_t(i)] = uint8_t(tid_ >> (8 * i));
    t.head = std::move(c.bytes);
    t.trailer = c.op == kBulkNoZlp || c.op == kBulkStampedNoZlp ? InTransfer::kNone
                                                                : InTransfer::kZeroLengthPacket;
    dev_->state().ep(ep)->queue.push_back(std::move(t));
    return true;
  }

 private:
  bool describes_;
  std::deque<Chunk> bulk_, events_, control_;
  uint8_t in_ = 0, int_ = 0;
  bool out_start_ = true;
  uint32_t tid_ = 0;
};

void put_chunk(std::vector<uint8_t> &out, uint8_t op, const std::vector<uint8_t> &bytes) {
  out.push_back(op);
  if (!has_bytes(op)) return;
  size_t const n = std::min<size_t>(bytes.size(), 0xffff);
  out.push_back(uint8_t(n));
  out.push_back(uint8_t(n >> 8));
  out.insert(out.end(), bytes.begin(), bytes.begin() + long(n));
}

void put_control(std::vector<uint8_t> &out, const LogEntry &e) {
  if (e.result < 0)
    put_chunk(out, kControlStall, {});
  else
    put_chunk(out, kControl, (e.request_type & 0x80) ? e.data : std::vector<uint8_t>{});
}

}  // namespace

Device &plug_raw(uint32_t bus, UsbDescriptors usbd, const RawScript &script, uint8_t devnum) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  auto fn = std::make_shared<RawResponder>(script.bytes, script.describes);
  if (script.describes) {
    // The device describes itself as a bridged responder does: the first control chunks are
    // its device and configuration descriptors. Whatever they hold, the device keeps the one
    // configuration it could make of them.
    std::vector<uint8_t> dd = fn->next_control().value_or(std::vector<uint8_t>{});
    dd.resize(18, 0);
    dd[0] = 18;
    dd[1] = 1;
    dd[17] = 1;
    usbd = UsbDescriptors{};
    usbd.raw_device = dd;
    usbd.bcd_usb = uint16_t(dd[2] | dd[3] << 8);
    usbd.cls = dd[4];
    usbd.subclass = dd[5];
    usbd.protocol = dd[6];
    usbd.ep0_max_packet = dd[7];
    usbd.vendor_id = uint16_t(dd[8] | dd[9] << 8);
    usbd.product_id = uint16_t(dd[10] | dd[11] << 8);
    usbd.bcd_device = uint16_t(dd[12] | dd[13] << 8);
    usbd.configs.push_back(
        parse_config_descriptor(fn->next_control().value_or(std::vector<uint8_t>{})));
  }
  return plug(bus ? bus : 1, std::move(usbd), fn, devnum);
}

std::vector<uint8_t> raw_script(const std::vector<LogEntry> &entries, bool every_control,
                                uint8_t bulk_in, uint8_t interrupt_in) {
  std::vector<uint8_t> out;
  uint32_t tid = 0;
  for (const LogEntry &e : entries) {
    if (e.call == Call::bulk_write && e.data.size() >= 12 && e.data[4] == 1 && e.data[5] == 0)
      tid = uint32_t(e.data[8] | e.data[9] << 8 | e.data[10] << 16 | uint32_t(e.data[11]) << 24);
    if ((e.call == Call::bulk_read || e.call == Call::interrupt_read) &&
        e.data_size > e.data.size())
      throw std::runtime_error("vusb: raw_script needs the whole transfers in the log");
    if (e.call == Call::bulk_read && e.endpoint == bulk_in) {
      if (e.result == -ETIMEDOUT) {
        put_chunk(out, kBulkTimeout, {});
      } else if (e.result == -EPIPE) {
        put_chunk(out, kBulkStall, {});
      } else if (e.result == -ENODEV) {
        put_chunk(out, kGone, {});
      } else if (e.result >= 0) {
        // A read ends at a short packet or when the host's buffer is full. A read that ended
        // short of its buffer on a packet multiple saw a zero-length packet.
        size_t const n = e.data.size();
        bool const zlp = n > 0 && int(n) < e.requested && n % 64 == 0;
        bool const stamp = n >= 12 && (e.data[4] == 2 || e.data[4] == 3) && e.data[5] == 0 &&
                           uint32_t(e.data[8] | e.data[9] << 8 | e.data[10] << 16 |
                                    uint32_t(e.data[11]) << 24) == tid;
        put_chunk(out, uint8_t((stamp ? kBulkStamped : kBulk) | (zlp ? 0 : 1)), e.data);
      }
    } else if (e.call == Call::interrupt_read && e.endpoint == interrupt_in) {
      if (e.result >= 0)
        put_chunk(out, kEvent, e.data);
      else
        put_chunk(out, kEventTimeout, {});
    } else if (e.call == Call::control_msg && (e.request_type & 0x60) == 0x20) {
      // Class requests (cancel, device reset, device status) reach the function; standard and
      // vendor requests are the bus's own unless the device describes itself.
      put_control(out, e);
    } else if (every_control && e.call == Call::control_msg &&
               !((e.request_type & 0x60) == 0 && (e.request_type & 0x1f) == 2)) {
      put_control(out, e);
    } else if (every_control &&
               (e.call == Call::get_descriptor || e.call == Call::get_string ||
                e.call == Call::set_configuration || e.call == Call::set_altinterface)) {
      put_control(out, e);
    } else if (every_control && e.call == Call::get_string_simple) {
      // Two requests: the language table, then the string in the first language.
      if (e.result < 0) {
        put_chunk(out, kControlStall, {});
        continue;
      }
      put_chunk(out, kControl, {4, 3, 0x09, 0x04});
      std::vector<uint8_t> d{uint8_t(2 + 2 * e.data.size()), 3};
      for (uint8_t c : e.data) d.insert(d.end(), {c, 0});
      put_chunk(out, kControl, d);
    }
  }
  return out;
}

}  // namespace tarvo::vusb
