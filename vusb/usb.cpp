// The virtual bus: buses, devices, endpoints as packet streams, standard control requests,
// and the traffic log.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "internal.h"

namespace tarvo::vusb {

// Most functions here that touch this shared state hold its recursive mutex. Recursion is needed
// because they call one another, as plug does when it asks each device on the bus for its devnum.
Universe &universe() {
  static Universe *u = new Universe;  // never destroyed: libusb calls may come from atexit code
  return *u;
}

// Finds the bus at a location or creates it on first use, so a lookup can change the universe.
// With root_hubs on, a new bus starts with a hub device that has no function, which is why code
// handling a DeviceState tests fn before calling it.
Bus &Universe::bus(uint32_t location) {
  for (auto &b : buses)
    if (b.location == location) return b;
  buses.emplace_back();
  Bus &b = buses.back();
  b.location = location;
  if (root_hubs) {
    auto st = std::make_unique<DeviceState>();
    st->bus = location;
    // The hub takes the first number of the bus, so the first device plugged without an explicit
    // number gets the one after it.
    st->devnum = b.next_devnum++;
    st->usbd = hub_descriptors();
    st->plugged = true;
    st->setup_endpoints();
    auto dev = std::make_shared<Device>(std::move(st));
    dev->state().self = dev.get();
    b.devices.push_back(dev);
    // This second owner keeps the Device alive once it leaves its bus. Unplugging erases it from
    // the bus list only, and replug finds it again through this one.
    all.push_back(dev);
  }
  return b;
}

// Rebuilds the endpoint map from the current configuration and alternate settings. The old entries
// are destroyed along with their queues, halts and offsets, so an Endpoint pointer taken before
// this call must not be used after it.
void DeviceState::setup_endpoints() {
  eps.clear();
  const ConfigDesc *cfg = nullptr;
  // An exact match on the value wins. Configuration 0 falls back to the first configuration
  // listed, unless one really has the value 0.
  for (auto &c : usbd.configs)
    if (c.value == configuration || (configuration == 0 && !cfg)) cfg = &c;
  if (!cfg) return;
  for (auto &i : cfg->interfaces) {
    auto alt = altsetting.find(i.number);
    // An interface with no recorded choice uses alternate setting 0, so endpoints of its other
    // settings stay out of the map and transfers to them fail with -ENOENT.
    if (i.alternate != (alt == altsetting.end() ? 0 : alt->second)) continue;
    for (auto &e : i.endpoints) {
      Endpoint ep;
      ep.address = e.address;
      ep.type = e.attributes & 3;
      // The transfer code divides by mps, so a descriptor with packet size 0 must be given a
      // usable value here.
      ep.mps = e.max_packet ? e.max_packet : 64;
      eps[e.address] = ep;
    }
  }
}

// ---- Device ----

Device::Device(std::unique_ptr<DeviceState> s) : s_(std::move(s)) {}
Device::~Device() = default;
// Under the lock as well: a replug on another thread changes the number and the state.
uint32_t Device::bus() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->bus;
}
uint8_t Device::devnum() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->devnum;
}
bool Device::plugged() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->plugged;
}
const UsbDescriptors &Device::descriptors() const {
  return s_->usbd;
}
Function *Device::function() const {
  return s_->fn.get();
}
MtpDevice *Device::mtp() const {
  return s_->mtp;
}

// An address without an endpoint in the current configuration reads as not halted.
bool Device::halted(uint8_t ep) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  const Endpoint *e = s_->ep(ep);
  return e && e->halted;
}

void Device::halt(uint8_t ep) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  if (Endpoint *e = s_->ep(ep)) e->halted = true;
}

// Appends a transfer for later core_bulk_in calls to send. If the endpoint is absent from the
// current configuration, the transfer is dropped without notice.
void Device::queue_in(uint8_t ep, InTransfer t) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  if (Endpoint *e = s_->ep(ep)) e->queue.push_back(std::move(t));
}

// Resets the position inside the front transfer together with the queue, since a leftover offset
// would cut the start off the next transfer queued. A halt is left in place.
void Device::clear_in(uint8_t ep) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  if (Endpoint *e = s_->ep(ep)) {
    e->queue.clear();
    e->off = 0;
    e->trailer_sent = false;
  }
}

size_t Device::queued_in(uint8_t ep) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  const Endpoint *e = s_->ep(ep);
  return e ? e->queue.size() : 0;
}

uint64_t Device::bulk_bytes() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->bulk_bytes;
}

// Arms a disconnect counted from now but stored as an absolute total: with 1000 bulk bytes already
// moved, asking for 500 stores 1500. Zero disarms it, because disconnect_at uses 0 to mean no
// limit.
void Device::disconnect_after(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  if (bytes == 0) {
    s_->disconnect_at = 0;
  } else {
    s_->disconnect_at = s_->bulk_bytes + bytes;
  }
}

bool Device::interface_claimed(int ifc) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->claims.count(ifc) != 0;
}

void Device::set_link(LinkSpeed speed) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  s_->link = speed;
}

LinkSpeed Device::link() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->link;
}

uint64_t Device::virtual_time_ns() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->clock_ns;
}

// ---- descriptors ----

std::vector<std::string> string_table(const UsbDescriptors &s) {
  std::vector<std::string> t;
  auto add = [&t](const std::string &x) {
    if (x.empty()) return;
    for (auto &y : t)
      if (y == x) return;
    t.push_back(x);
  };
  add(s.manufacturer);
  add(s.product);
  add(s.serial);
  for (auto &c : s.configs) {
    add(c.name);
    for (auto &i : c.interfaces) add(i.name);
  }
  return t;
}

// Returns the 1-based position in string_table, with 0 meaning no string, as in USB descriptors.
// The string request in core_control rebuilds the same table, so the indexes written into
// descriptors resolve to the same text.
uint8_t string_index(const UsbDescriptors &s, const std::string &text) {
  if (text.empty()) return 0;
  auto t = string_table(s);
  for (size_t i = 0; i < t.size(); i++)
    if (t[i] == text) return uint8_t(i + 1);
  return 0;
}

std::vector<uint8_t> device_descriptor_bytes(const UsbDescriptors &s) {
  // Raw bytes replace the generated descriptor whole, so the separate fields are ignored in that
  // case.
  if (!s.raw_device.empty()) return s.raw_device;
  Writer w;
  w.u8(18);
  w.u8(1);
  w.u16(s.bcd_usb);
  w.u8(s.cls);
  w.u8(s.subclass);
  w.u8(s.protocol);
  w.u8(s.ep0_max_packet);
  w.u16(s.vendor_id);
  w.u16(s.product_id);
  w.u16(s.bcd_device);
  w.u8(string_index(s, s.manufacturer));
  w.u8(string_index(s, s.product));
  w.u8(string_index(s, s.serial));
  w.u8(uint8_t(s.configs.size()));
  return w.b;
}

static std::vector<uint8_t> config_bytes(const UsbDescriptors &s, const ConfigDesc &c) {
  Writer w;
  // A set counts interface numbers once. Interface 0 with alternates 0 and 1 produces two
  // interface descriptors but an interface count of 1.
  std::set<int> numbers;
  for (auto &i : c.interfaces) numbers.insert(i.number);
  w.u8(9);
  w.u8(2);
  // The total length is unknown until the interfaces are written, so two placeholder bytes at
  // offsets 2 and 3 are filled in at the end.
  w.u16(0);
  w.u8(uint8_t(numbers.size()));
  w.u8(c.value);
  // An explicit index, such as one kept by parse_config_descriptor, takes precedence over looking
  // up the name.
  w.u8(c.name_index ? c.name_index : string_index(s, c.name));
  w.u8(c.attributes);
  w.u8(c.max_power);
  for (auto &i : c.interfaces) {
    w.u8(9);
    w.u8(4);
    w.u8(i.number);
    w.u8(i.alternate);
    w.u8(uint8_t(i.endpoints.size()));
    w.u8(i.cls);
    w.u8(i.subclass);
    w.u8(i.protocol);
    w.u8(i.name_index ? i.name_index : string_index(s, i.name));
    for (auto &e : i.endpoints) {
      w.u8(7);
      w.u8(5);
      w.u8(e.address);
      w.u8(e.attributes);
      w.u16(e.max_packet);
      w.u8(e.interval);
    }
  }
  // Low byte first. One interface with three endpoints makes 9 + 9 + 3 * 7 = 39 bytes, stored as
  // 39, 0.
  w.b[2] = uint8_t(w.b.size());
  w.b[3] = uint8_t(w.b.size() >> 8);
  return w.b;
}

// Serialises a configuration on its own. Names without an explicit index are numbered from this
// configuration's strings alone, starting at 1, with no device strings ahead of them.
std::vector<uint8_t> config_descriptor_bytes(const ConfigDesc &c) {
  UsbDescriptors s;
  s.configs.push_back(c);
  return config_bytes(s, c);
}

// Walks the descriptor chain by length byte, keeping interfaces and endpoints and stepping over
// other types. Names are kept as indexes, since the text is not in these bytes. Malformed input
// raises no error: the result holds whatever was read up to that point.
ConfigDesc parse_config_descriptor(const std::vector<uint8_t> &b) {
  ConfigDesc c;
  if (b.size() >= 9) {
    c.value = b[5];
    c.name_index = b[6];
    c.attributes = b[7];
    c.max_power = b[8];
  }
  InterfaceDesc *cur = nullptr;
  for (size_t p = b.empty() ? 0 : b[0]; p + 2 <= b.size();) {
    uint8_t len = b[p], type = b[p + 1];
    // A length below 2 could stall the walk, and one running past the buffer would read outside
    // it, so both end the parse.
    if (len < 2 || p + len > b.size()) break;
    if (type == 4 && len >= 9) {
      InterfaceDesc i;
      i.number = b[p + 2];
      i.alternate = b[p + 3];
      i.cls = b[p + 5];
      i.subclass = b[p + 6];
      i.protocol = b[p + 7];
      i.name_index = b[p + 8];
      c.interfaces.push_back(i);
      // Taken again after each push_back, because growing the list may move its elements. An
      // endpoint that comes before the first interface finds cur null and is skipped.
      cur = &c.interfaces.back();
    } else if (type == 5 && len >= 7 && cur) {
      cur->endpoints.push_back({b[p + 2], b[p + 3], uint16_t(b[p + 4] | b[p + 5] << 8), b[p + 6]});
    }
    p += len;
  }
  return c;
}

static std::vector<uint8_t> string_descriptor(std::u16string_view text) {
  Writer w;
  // The descriptor length is a single byte: 126 units give 2 + 2 * 126 = 254, the largest even
  // size that fits. Longer text is cut.
  size_t n = std::min<size_t>(text.size(), 126);
  w.u8(uint8_t(2 + 2 * n));
  w.u8(3);
  for (size_t i = 0; i < n; i++) w.u16(uint16_t(text[i]));
  return w.b;
}

static std::vector<uint8_t> os_string(const OsDescriptor &os) {
  if (os.raw_string) return *os.raw_string;
  std::vector<uint8_t> b = string_descriptor(u"MSFT100");
  // The seven characters make a 16-byte descriptor. The vendor code and a zero byte follow, so the
  // length byte must be raised to 18.
  b[0] = 18;
  b.push_back(os.vendor_code);
  b.push_back(0);
  return b;
}

static std::vector<uint8_t> os_feature(const OsDescriptor &os, uint16_t index) {
  // Extended compatibility ID: 16-byte header (length, version 1.00, index, count, reserved)
  // and one 24-byte function section (first interface, reserved 1, compatible id, sub id).
  Writer w;
  // The total is fixed because there is exactly one section: 16 + 24 = 40.
  w.u32(40);
  w.u16(0x0100);
  w.u16(index);
  w.u8(1);
  for (int i = 0; i < 7; i++) w.u8(0);
  w.u8(0);
  w.u8(1);
  char id[8] = {}, sub[8] = {};
  // IDs are cut at 8 bytes and shorter ones stay padded with zeros, which keeps the section at its
  // fixed size.
  std::memcpy(id, os.compat_id.data(), std::min<size_t>(8, os.compat_id.size()));
  std::memcpy(sub, os.sub_compat_id.data(), std::min<size_t>(8, os.sub_compat_id.size()));
  w.raw(id, 8);
  w.raw(sub, 8);
  for (int i = 0; i < 6; i++) w.u8(0);
  return w.b;
}

// ---- log ----

void log_entry(LogEntry e, const void *data, size_t n) {
  Log::State &l = universe().log;
  if (!l.enabled) return;
  // Keeps the true size even though only a prefix is stored: with a prefix of 512, a 1000-byte
  // transfer records data_size 1000 and 512 bytes of data.
  e.data_size = n;
  // Counted apart from the entries, so Log::count stays right after old entries have been pushed
  // out by the limit.
  l.counts[e.call]++;
  if (data && n) {
    size_t k = std::min(n, l.prefix);
    auto p = static_cast<const uint8_t *>(data);
    e.data.assign(p, p + k);
  }
  l.entries.push_back(std::move(e));
  while (l.entries.size() > l.limit) {
    l.entries.pop_front();
    l.dropped++;
  }
}

// A request container: a whole transfer of a 12-byte header (length, type 1) and at most five
// parameters. Data phases are never that short with that type.
void note_command(const void *data, size_t n) {
  Log::State &l = universe().log;
  // The upper bound is 12 + 5 * 4 = 32 bytes.
  if (l.commands == nullptr || n < 12 || n > 32) return;
  auto p = static_cast<const uint8_t *>(data);
  uint32_t const len =
      uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  if (len != n || p[4] != 1 || p[5] != 0) return;
  // The code is little-endian at offsets 6 and 7, so the bytes are printed in reverse: 01 10 in
  // the container becomes 1001 in the file.
  std::fprintf(l.commands, "%02x%02x\n", p[7], p[6]);
  std::fflush(l.commands);
}

const char *call_name(Call c) {
  // Indexed by the numeric value of Call, so the order here must match the enum, and a new call
  // needs a name at the same position.
  static const char *names[] = {"init",
                                "find_busses",
                                "find_devices",
                                "get_busses",
                                "open",
                                "close",
                                "set_configuration",
                                "claim_interface",
                                "release_interface",
                                "set_altinterface",
                                "bulk_write",
                                "bulk_read",
                                "interrupt_write",
                                "interrupt_read",
                                "control_msg",
                                "get_string",
                                "get_string_simple",
                                "get_descriptor",
                                "get_descriptor_by_endpoint",
                                "clear_halt",
                                "resetep",
                                "reset",
                                "get_driver_np",
                                "detach_kernel_driver_np"};
  return names[int(c)];
}

std::vector<LogEntry> Log::entries() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return {s_->entries.begin(), s_->entries.end()};
}
std::vector<LogEntry> Log::entries(Call c) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  std::vector<LogEntry> v;
  for (auto &e : s_->entries)
    if (e.call == c) v.push_back(e);
  return v;
}
size_t Log::size() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->entries.size();
}
uint64_t Log::dropped() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return s_->dropped;
}
uint64_t Log::count(Call c) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  auto it = s_->counts.find(c);
  return it == s_->counts.end() ? 0 : it->second;
}
void Log::clear() {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  s_->entries.clear();
  s_->dropped = 0;
  s_->counts.clear();
}
void Log::set_enabled(bool on) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  s_->enabled = on;
}
void Log::set_prefix_limit(size_t bytes) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  s_->prefix = bytes;
}
// A lower limit does not trim at once; surplus entries go when the next one is logged.
void Log::set_entry_limit(size_t n) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  s_->limit = n;
}
// The previous file is closed first, even if the new one then fails to open. An empty path just
// stops the recording and counts as success. Opening in append mode keeps earlier content.
bool Log::set_commands_file(const std::string &path) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  if (s_->commands != nullptr) std::fclose(s_->commands);
  s_->commands = path.empty() ? nullptr : std::fopen(path.c_str(), "ae");
  return path.empty() || s_->commands != nullptr;
}

std::string Log::dump() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  std::ostringstream o;
  char buf[160];
  for (auto &e : s_->entries) {
    std::snprintf(buf, sizeof buf,
                  "%03u/%03u %-18s ep=%-4d rt=%02x rq=%02x v=%04x i=%04x len=%d -> %d", e.bus,
                  e.devnum, call_name(e.call), e.endpoint, e.request_type, e.request, e.value,
                  e.index, e.requested, e.result);
    o << buf;
    for (size_t i = 0; i < e.data.size() && i < 32; i++) {
      std::snprintf(buf, sizeof buf, " %02x", e.data[i]);
      o << buf;
    }
    // Tests the full transfer size and not the stored prefix, so the dots also appear when the
    // prefix limit had already cut the data.
    if (e.data_size > 32) o << " ...";
    o << "\n";
  }
  return o.str();
}

Log log() {
  return Log(&universe().log);
}

// Looks at the stored prefix, so entries logged with a prefix limit below 12 bytes are not
// counted.
size_t request_containers(const std::vector<LogEntry> &entries) {
  size_t n = 0;
  for (const LogEntry &e : entries)
    if (e.call == Call::bulk_write && e.data.size() >= 12 && e.data[4] == 1 && e.data[5] == 0) n++;
  return n;
}

// ---- bulk transfers ----

namespace {

// Moves the device toward a disconnect; returns true when it has gone.
bool account(DeviceState &d, uint64_t n) {
  d.bulk_bytes += n;
  // The disconnect fires on reaching the threshold, not only on passing it. The device is then off
  // its bus, and callers must report -ENODEV.
  if (d.disconnect_at && d.bulk_bytes >= d.disconnect_at) {
    core_unplug(d);
    return true;
  }
  return false;
}

// Bytes that may still move before the armed disconnect. The subtraction relies on account
// unplugging the device as soon as the total reaches the threshold, and on transfers refusing an
// unplugged device.
uint64_t allowance(const DeviceState &d) {
  return d.disconnect_at ? d.disconnect_at - d.bulk_bytes : UINT64_MAX;
}

// Copies a range that may span head, body and tail. With a 12-byte head, reading 512 bytes from
// offset 0 takes 12 from the head and 500 from the body; the next read at offset 512 continues at
// body_off + 500. The caller must keep off + n within the transfer's length.
void read_transfer(const InTransfer &t, uint64_t off, uint8_t *dst, size_t n) {
  const uint64_t h = t.head.size(), hb = h + t.body_len;
  if (n && off < h) {
    size_t k = size_t(std::min<uint64_t>(n, h - off));
    std::memcpy(dst, t.head.data() + off, k);
    dst += k;
    n -= k;
    off += k;
  }
  if (n && off < hb) {
    size_t k = size_t(std::min<uint64_t>(n, hb - off));
    t.body->read(t.body_off + (off - h), dst, k);
    dst += k;
    n -= k;
    off += k;
  }
  if (n) std::memcpy(dst, t.tail.data() + (off - hb), n);
}

}  // namespace

int core_bulk_out(DeviceState &d, uint8_t ep, const uint8_t *data, int n, uint64_t *packets) {
  if (!d.plugged) return -ENODEV;
  Endpoint *e = d.ep(ep);
  if (!e || (ep & 0x80)) return -ENOENT;
  if (e->halted) return -EPIPE;
  uint64_t allow = allowance(d);
  size_t take = size_t(std::min<uint64_t>(uint64_t(n), allow));
  // A short or empty packet ends a transfer. With mps 512, 1000 bytes end it, while 1024 leave it
  // open until more data or a zero-length write follows.
  bool end = n == 0 || (n % e->mps) != 0;
  if (take < size_t(n)) {
    // The device goes away in the middle: it sees the packets that made it.
    size_t whole = take - take % e->mps;
    *packets += whole / e->mps;
    if (whole && d.fn) d.fn->bulk_out(ep, data, whole, false);
    account(d, take);
    return -ENODEV;
  }
  *packets += n == 0 ? 1 : (uint64_t(n) + e->mps - 1) / e->mps;
  e->open_transfer = !end;
  if (d.fn) d.fn->bulk_out(ep, data, size_t(n), end);
  // A device that leaves while handling the transfer has still received it.
  if (!d.plugged) return n;
  if (account(d, uint64_t(n))) return -ENODEV;
  return n;
}

// Fills one host read from the queued transfers, packet by packet, until the buffer is full, a
// short packet arrives or an error ends it. It returns the byte count or a negative errno, and
// adds to *packets along the way.
int core_bulk_in(DeviceState &d, uint8_t ep, uint8_t *data, int n, uint64_t *packets) {
  if (!d.plugged) return -ENODEV;
  Endpoint *e = d.ep(ep);
  if (!e || !(ep & 0x80)) return -ENOENT;
  if (e->halted) return -EPIPE;
  const uint64_t P = e->mps;
  const uint64_t room_total = uint64_t(n), allow = allowance(d);
  uint64_t got = 0;
  bool any = false;  // a read of 0 bytes still takes one packet
  // The offset belongs to the front transfer, so it must be reset whenever that transfer is
  // removed.
  auto pop = [e]() {
    e->queue.pop_front();
    e->off = 0;
    e->trailer_sent = false;
  };
  // When account has already reached the threshold the second unplug does nothing. It matters
  // where the part sent falls short of the threshold, as with a padding byte that no longer fits.
  auto gone = [&](uint64_t part) {
    account(d, part);
    core_unplug(d);
    return -ENODEV;
  };
  for (;;) {
    // A buffer filled exactly leaves a pending trailer in the queue. After a 1024-byte read of a
    // 1024-byte transfer, the next read meets the zero-length packet and returns 0.
    if (any && got >= room_total) break;
    // Gives the function a chance to queue data on demand. It may also unplug the device or halt
    // the endpoint from inside the call, so both are checked again afterwards.
    if (e->queue.empty() && d.fn) d.fn->bulk_in_wanted(ep, int(room_total - got));
    if (!d.plugged) return -ENODEV;
    if (e->halted) return -EPIPE;
    if (e->queue.empty()) {
      // Nothing to send: the device NAKs until the host gives up. libusb 0.1 then reports the
      // timeout, not the bytes already received, and those bytes are gone.
      account(d, got);
      return -ETIMEDOUT;
    }
    InTransfer &t = e->queue.front();
    const uint64_t T = t.length(), left = T - e->off, room = room_total - got;
    if (left == 0) {
      // End of a transfer of a packet multiple: a zero-length packet, a padding byte, or
      // nothing, and the stream runs into the next transfer. An empty transfer is a packet.
      if (T > 0 && (t.trailer == InTransfer::kNone || e->trailer_sent)) {
        // Without a trailer the host sees no boundary: a 512-byte transfer followed by a 100-byte
        // one gives 612 bytes in a single 1024-byte read.
        pop();
        continue;
      }
      uint64_t len = t.trailer == InTransfer::kPadByte ? 1 : 0;
      pop();
      ++*packets;
      if (len > room) return -EOVERFLOW;
      if (len > allow - got) return gone(got);
      if (len) data[got] = 0;
      got += len;
      break;
    }
    if (left >= P) {
      uint64_t can = room / P;
      if (can == 0) {
        // A full packet and less room than that: babble. The packet is lost.
        ++*packets;
        e->off += P;
        if (e->off == T && t.trailer == InTransfer::kNone) pop();
        account(d, got);
        return -EOVERFLOW;
      }
      // Takes as many whole packets as both sides permit. With 1300 bytes left, mps 512 and room
      // for 4096, this copies 1024, and the remaining 276 go out as the short packet on the next
      // round.
      uint64_t k = std::min(left / P, can) * P;
      if (k > allow - got) {
        // Packets are not split: with 1100 bytes allowed and mps 512, 1024 are copied before the
        // device goes.
        uint64_t part = (allow - got) - (allow - got) % P;
        if (part) read_transfer(t, e->off, data + got, size_t(part));
        *packets += part / P;
        return gone(allow);
      }
      *packets += k / P;
      read_transfer(t, e->off, data + got, size_t(k));
      got += k;
      e->off += k;
      any = true;
      continue;
    }
    // The short last packet of the transfer ends the read.
    ++*packets;
    if (left > room) {
      // The oversized short packet was the last of its transfer, so the whole transfer leaves the
      // queue and its bytes are lost to the host.
      pop();
      account(d, got);
      return -EOVERFLOW;
    }
    if (left > allow - got) return gone(allow);
    read_transfer(t, e->off, data + got, size_t(left));
    got += left;
    pop();
    break;
  }
  if (account(d, got)) return -ENODEV;
  return int(got);
}

// ---- control ----

void core_bus_reset(DeviceState &d) {
  for (auto &kv : d.eps) {
    kv.second.halted = false;
    kv.second.queue.clear();
    kv.second.off = 0;
    kv.second.trailer_sent = false;
    kv.second.open_transfer = false;
  }
  if (d.fn) d.fn->bus_reset();
}

// Answers a setup request in layers: endpoint halts first, then a function that forwards
// descriptors, then the standard requests, the OS descriptor requests and finally the function. A
// refusal is reported as -EPIPE, the host's view of a stall.
int core_control(DeviceState &d, const Setup &s, uint8_t *data) {
  if (!d.plugged) return -ENODEV;
  const uint8_t recipient = s.request_type & 0x1f, type = s.request_type & 0x60;
  const bool in = s.request_type & 0x80;
  auto reply = [&](const std::vector<uint8_t> &b) {
    // Replies are cut to the length the host asked for, so a host can read the first 9 bytes of a
    // configuration to learn its total size. The data buffer must hold s.length bytes.
    size_t k = std::min<size_t>(b.size(), s.length);
    if (k) std::memcpy(data, b.data(), k);
    return int(k);
  };
  // Endpoint halts belong to the bus for every device.
  if (type == 0 && recipient == 2) {
    Endpoint *e = d.ep(uint8_t(s.index));
    if (!e) return -EPIPE;
    if (s.request == 0 && in) return reply({uint8_t(e->halted ? 1 : 0), 0});
    if (s.request == 1 && !in && s.value == 0) {
      e->halted = false;
      return 0;
    }
    if (s.request == 3 && !in && s.value == 0) {
      e->halted = true;
      return 0;
    }
    return -EPIPE;
  }
  if (d.fn && d.fn->forwards_descriptors()) {
    if (type == 0 && s.request == 9 && !in) {
      // The function answers this request itself, but the bus still has to follow the change, or
      // the endpoint map would describe the old configuration.
      d.configuration = s.value;
      d.setup_endpoints();
    }
    int r = d.fn->control(s, data);
    return r < 0 ? -EPIPE : r;
  }
  if (type == 0) {
    switch (s.request) {
      case 0:  // GET_STATUS
        if (!in) return -EPIPE;
        if (recipient == 0) {
          uint8_t self_powered = 0;
          for (auto &c : d.usbd.configs)
            if (c.value == d.configuration && (c.attributes & 0x40)) self_powered = 1;
          return reply({self_powered, 0});
        }
        return reply({0, 0});
      case 6: {  // GET_DESCRIPTOR
        if (!in) return -EPIPE;
        uint8_t dtype = uint8_t(s.value >> 8), idx = uint8_t(s.value);
        if (dtype == 1) return reply(device_descriptor_bytes(d.usbd));
        if (dtype == 2) {
          // The index is a position in the list, not the configuration value that
          // SET_CONFIGURATION uses.
          if (idx >= d.usbd.configs.size()) return -EPIPE;
          return reply(config_bytes(d.usbd, d.usbd.configs[idx]));
        }
        if (dtype == 3) {
          if (idx == 0) {
            Writer w;
            w.u8(4);
            w.u8(3);
            w.u16(d.usbd.langid);
            return reply(w.b);
          }
          if (idx == 0xee) {
            if (!d.usbd.os.present) return -EPIPE;
            // The data pointer is null here and the result is ignored, so a function's control
            // handler must cope with being called just for notice.
            if (d.mtp && d.fn) d.fn->control(s, nullptr);  // lets the model note the probe
            return reply(os_string(d.usbd.os));
          }
          auto t = string_table(d.usbd);
          if (idx > t.size()) return -EPIPE;
          return reply(string_descriptor(utf16(t[idx - 1])));
        }
        return -EPIPE;
      }
      case 8:  // GET_CONFIGURATION
        if (d.mtp && d.mtp->quirks().get_configuration_stalls) return -EPIPE;
        return in ? reply({uint8_t(d.configuration)}) : -EPIPE;
      case 9: {  // SET_CONFIGURATION
        if (in) return -EPIPE;
        // Value 0 is accepted without a matching configuration, since it is how a host
        // deconfigures a device.
        bool ok = s.value == 0;
        for (auto &c : d.usbd.configs) ok = ok || c.value == s.value;
        if (!ok) return -EPIPE;
        d.configuration = s.value;
        // Alternate settings belong to the previous configuration and must go before
        // setup_endpoints reads them. The function is notified after the new endpoints exist, so
        // it can queue data on them.
        d.altsetting.clear();
        d.setup_endpoints();
        if (d.fn) d.fn->configured(s.value);
        return 0;
      }
      case 10:  // GET_INTERFACE
        if (!in) return -EPIPE;
        return reply({uint8_t(d.altsetting.count(s.index) ? d.altsetting[s.index] : 0)});
      case 11:  // SET_INTERFACE
        if (in) return -EPIPE;
        d.altsetting[s.index] = s.value;
        d.setup_endpoints();
        return 0;
      default:
        break;
    }
  }
  const OsDescriptor &os = d.usbd.os;
  if (type == 0x40 && in && os.present && s.request == os.vendor_code &&
      (s.index == 4 || s.index == 5)) {
    if (d.fn) d.fn->control(s, nullptr);
    if (s.index == 4) return reply(os.raw_index4 ? *os.raw_index4 : os_feature(os, 4));
    if (os.raw_index5) return reply(*os.raw_index5);
    if (os.index5 == OsDescriptor::kStall) return -EPIPE;
    std::vector<uint8_t> b = os_feature(os, 5);
    // Cuts the reply to 10 bytes while its header still announces 40, imitating a device that
    // answers short.
    if (os.index5 == OsDescriptor::kShort) b.resize(10);
    return reply(b);
  }
  if (!d.fn) return -EPIPE;
  int r = d.fn->control(s, data);
  return r < 0 ? -EPIPE : r;
}

void core_unplug(DeviceState &d) {
  if (!d.plugged) return;
  // Cleared before detached runs, so an unplug from inside that callback returns at once and the
  // function is notified a single time.
  d.plugged = false;
  for (auto &b : universe().buses) {
    for (size_t i = 0; i < b.devices.size(); i++)
      if (&b.devices[i]->state() == &d) {
        b.devices.erase(b.devices.begin() + long(i));
        break;
      }
  }
  if (d.fn) d.fn->detached();
}

// ---- the universe's API ----

uint32_t add_bus(uint32_t location) {
  Universe &u = universe();
  std::lock_guard<std::recursive_mutex> g(u.mu);
  check_env_locked();
  if (location == 0) {
    location = 1;
    // Picks one past the highest location: buses 1 and 5 give 6, and an empty universe gives 1.
    for (auto &b : u.buses) location = std::max(location, b.location + 1);
  }
  u.bus(location);
  return location;
}

// Creates a device in its configured state and puts it on the bus, creating the bus if needed. It
// throws if there is no configuration or the requested number is in use; the bus created on the
// way then remains.
Device &plug(uint32_t busloc, UsbDescriptors usbd, std::shared_ptr<Function> fn, uint8_t devnum) {
  Universe &u = universe();
  std::lock_guard<std::recursive_mutex> g(u.mu);
  check_env_locked();
  if (busloc == 0) busloc = 1;
  Bus &b = u.bus(busloc);
  if (usbd.configs.empty()) throw std::runtime_error("vusb: a device needs a configuration");
  if (devnum == 0)
    devnum = b.next_devnum++;
  else
    b.next_devnum = std::max<uint8_t>(b.next_devnum, uint8_t(devnum + 1));
  for (auto &other : b.devices)
    if (other->devnum() == devnum)
      throw std::runtime_error("vusb: device number " + std::to_string(devnum) + " is taken");
  auto st = std::make_unique<DeviceState>();
  st->bus = busloc;
  st->devnum = devnum;
  st->usbd = std::move(usbd);
  st->fn = std::move(fn);
  st->mtp = dynamic_cast<MtpDevice *>(st->fn.get());
  st->plugged = true;
  // The kernel configures a new device with its first configuration.
  st->configuration = st->usbd.configs[0].value;
  st->setup_endpoints();
  auto dev = std::make_shared<Device>(std::move(st));
  dev->state().self = dev.get();
  b.devices.push_back(dev);
  u.all.push_back(dev);
  // Called last, when the device is already listed and has its endpoints, so the function may
  // queue data or look itself up through device_of.
  if (dev->state().fn) dev->state().fn->attached(*dev);
  return *dev;
}

MtpDevice &plug_mtp(uint32_t bus, MtpConfig cfg, uint8_t devnum) {
  // Copied before cfg is moved into the model, which would leave nothing reliable to read here.
  // The returned reference stays valid while the Device holds its shared pointer to the model.
  UsbDescriptors usbd = cfg.usb;
  auto m = std::make_shared<MtpDevice>(std::move(cfg));
  MtpDevice &ref = *m;
  plug(bus, std::move(usbd), m, devnum);
  return ref;
}

Device &device_of(const MtpDevice &m) {
  Universe &u = universe();
  std::lock_guard<std::recursive_mutex> g(u.mu);
  // Searches the full list and not the buses, so an unplugged device is still found until reset.
  for (auto &d : u.all)
    if (d->mtp() == &m) return *d;
  throw std::runtime_error("vusb: MTP device not on the bus");
}

void unplug(Device &dev) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  core_unplug(dev.state());
}

// Brings the same Device object back under a new number with fresh connection state, so references
// to it remain usable. A device that is still plugged is returned unchanged. The bulk byte total
// carries on, but an armed disconnect is dropped.
Device &replug(Device &dev) {
  Universe &u = universe();
  std::lock_guard<std::recursive_mutex> g(u.mu);
  DeviceState &d = dev.state();
  if (d.plugged) return dev;
  Bus &b = u.bus(d.bus);
  d.devnum = b.next_devnum++;
  d.plugged = true;
  d.udev = nullptr;
  d.claims.clear();
  d.configuration = d.usbd.configs[0].value;
  d.altsetting.clear();
  d.disconnect_at = 0;
  d.setup_endpoints();
  for (auto &sp : u.all)
    if (sp.get() == &dev) b.devices.push_back(sp);
  if (d.fn) {
    d.fn->bus_reset();
    d.fn->attached(dev);
  }
  return dev;
}

std::vector<Device *> devices() {
  Universe &u = universe();
  std::lock_guard<std::recursive_mutex> g(u.mu);
  check_env_locked();
  std::vector<Device *> v;
  for (auto &b : u.buses)
    for (auto &d : b.devices) v.push_back(d.get());
  return v;
}

void set_root_hubs(bool on) {
  // Affects buses created later; existing ones keep or lack their hub.
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  universe().root_hubs = on;
}

void reset() {
  Universe &u = universe();
  std::lock_guard<std::recursive_mutex> g(u.mu);
  // Unplugging comes before the lists are cleared, so functions get their detached call while
  // their devices still exist.
  for (auto &d : u.all) core_unplug(d->state());
  // Marked as done so that a universe emptied on purpose is not filled from the environment's
  // scenario file by the next call.
  u.env_checked = true;
  u.buses.clear();
  u.log.entries.clear();
  u.log.dropped = 0;
  u.log.counts.clear();
  u.log.enabled = true;
  u.log.prefix = 512;
  u.log.limit = 100000;
  if (u.log.commands != nullptr) std::fclose(u.log.commands);
  u.log.commands = nullptr;
  u.root_hubs = true;
  // The usb_device records of libusb are released by the next usb_find_busses/devices; devices
  // with open handles stay alive through those handles.
  u.all.clear();
}

// Loads the scenario named by the environment on first use. The caller must hold the mutex.
void check_env_locked() {
  Universe &u = universe();
  if (u.env_checked) return;
  // Set before loading, because plug and add_bus call this function too and would otherwise start
  // the load again from within it.
  u.env_checked = true;
  const char *path = std::getenv("TARVO_VUSB");
  if (path && *path) load_scenario_file(path);
}

}  // namespace tarvo::vusb
