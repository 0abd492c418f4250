// The libusb 0.1 interface over the virtual bus, with the results libusb 0.1 gives on Linux:
// byte counts on success, negative errno values on failure. Every call is logged, and no
// exception leaves a call.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "internal.h"

using namespace tarvo::vusb;

// The handle a program holds. The address of its h member identifies the claimer in
// DeviceState::claims, so a handle must stay where usb_open allocated it, and usb_close has to
// take its claims out before freeing it.
struct usb_dev_handle {
  UsbHandle h;
};

// Declared by <usb.h> outside its extern "C" block; global variables carry no mangling.
struct usb_bus *usb_busses = nullptr;

namespace {

// A usb_device record lives while the bus list holds it. As in libusb 0.1, the enumeration that
// finds its device gone frees it, also when handles of it are still open: those handles keep
// working (every call fails with -ENODEV), but usb_device() of them points at freed memory, and
// so does any record pointer a program kept across that enumeration.
struct UdevRecord {
  // Owning reference: the device state stays reachable through the record after the device has
  // left its bus, until release_udev erases the record.
  std::shared_ptr<Device> dev;
  // True while an enumeration still lists the device. release_udev frees nothing until this is
  // false, so callers clear it first.
  bool listed = true;
};

struct LibState {
  // A bus that disappears and returns at the same location gets its old record back, so a usb_bus
  // pointer a program kept stays valid.
  std::map<uint32_t, struct usb_bus *> bus_pool;  // by location; kept for the process
  std::map<struct usb_device *, UdevRecord> udevs;
};

// The state is allocated once and deliberately has no destructor run at exit, so calls made during
// static destruction still find it.
LibState &lib() {
  static LibState *s = new LibState;
  return *s;
}

// One buffer for the whole process, handed out directly by usb_strerror. Successful calls leave
// the previous text in place, and a later failure overwrites what an earlier pointer shows. Texts
// longer than 255 characters are cut.
char g_error[256] = "";

void set_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(g_error, sizeof g_error, format, ap);
  va_end(ap);
}

// As the usbfs ioctls do, a failure leaves its error in errno.
int fail(int r, const char *what) {
  // The text is formatted before errno is set, because the formatting calls may change errno
  // themselves. r must be a negative errno value: -ENODEV gives the text for ENODEV and leaves
  // ENODEV in errno.
  set_error("%s: %s", what, std::strerror(-r));
  errno = -r;
  return r;
}

// Undoes make_udev from the innermost arrays outwards. The walk relies on the counts stored in the
// descriptors, so each count has to match the array that make_udev allocated for it.
void free_udev(struct usb_device *u) {
  if (u->config) {
    for (int c = 0; c < u->descriptor.bNumConfigurations; c++) {
      struct usb_config_descriptor &cd = u->config[c];
      for (int i = 0; i < cd.bNumInterfaces; i++) {
        struct usb_interface &ifc = cd.interface[i];
        for (int a = 0; a < ifc.num_altsetting; a++) std::free(ifc.altsetting[a].endpoint);
        std::free(ifc.altsetting);
      }
      std::free(cd.interface);
    }
    std::free(u->config);
  }
  std::free(u);
}

// Builds the record a program sees from the device's descriptors. calloc leaves every field not
// set here at zero, among them the pointers to extra descriptor bytes, which free_udev therefore
// has no need to free. The caller links the record into the bus list and registers it in udevs.
struct usb_device *make_udev(DeviceState &d, struct usb_bus *bus) {
  auto *u = static_cast<struct usb_device *>(std::calloc(1, sizeof(struct usb_device)));
  std::snprintf(u->filename, sizeof u->filename, "%03u", unsigned(d.devnum));
  u->bus = bus;
  u->devnum = d.devnum;
  std::vector<uint8_t> dd = device_descriptor_bytes(d.usbd);
  // Exactly 18 bytes are read below, the size of a USB device descriptor; a shorter result is
  // padded with zeros so that the indexing stays in range.
  dd.resize(18, 0);
  struct usb_device_descriptor &desc = u->descriptor;
  desc.bLength = dd[0];
  desc.bDescriptorType = dd[1];
  // Two-byte fields are little-endian: the bytes 0x00 0x02 give 0x0200, which is USB 2.0.
  desc.bcdUSB = uint16_t(dd[2] | dd[3] << 8);
  desc.bDeviceClass = dd[4];
  desc.bDeviceSubClass = dd[5];
  desc.bDeviceProtocol = dd[6];
  desc.bMaxPacketSize0 = dd[7];
  desc.idVendor = uint16_t(dd[8] | dd[9] << 8);
  desc.idProduct = uint16_t(dd[10] | dd[11] << 8);
  desc.bcdDevice = uint16_t(dd[12] | dd[13] << 8);
  desc.iManufacturer = dd[14];
  desc.iProduct = dd[15];
  desc.iSerialNumber = dd[16];
  desc.bNumConfigurations = dd[17];
  size_t nc = d.usbd.configs.size();
  // At least one element is allocated, so the pointer does not depend on what calloc returns for a
  // count of zero. The interface and endpoint arrays do the same.
  u->config = static_cast<struct usb_config_descriptor *>(
      std::calloc(nc ? nc : 1, sizeof(struct usb_config_descriptor)));
  for (size_t c = 0; c < nc; c++) {
    const ConfigDesc &cs = d.usbd.configs[c];
    // Serialized only for its length: wTotalLength covers the configuration together with its
    // interfaces and endpoints.
    std::vector<uint8_t> raw = config_descriptor_bytes(cs);
    struct usb_config_descriptor &cd = u->config[c];
    cd.bLength = 9;
    cd.bDescriptorType = 2;
    cd.wTotalLength = uint16_t(raw.size());
    cd.bConfigurationValue = cs.value;
    // An index the device itself sent takes precedence; otherwise the index is looked up from the
    // text. iInterface follows the same rule.
    cd.iConfiguration = cs.name_index ? cs.name_index : string_index(d.usbd, cs.name);
    cd.bmAttributes = cs.attributes;
    cd.MaxPower = cs.max_power;
    // The description is a flat list with one entry per alternate setting, while usb.h nests the
    // settings below their interface. Distinct numbers are collected in order of first appearance:
    // entries for interface 0, interface 1 and interface 1 alternate 1 give {0, 1}, so
    // bNumInterfaces is 2 and interface[1] gets two settings.
    std::vector<uint8_t> numbers;
    for (auto &i : cs.interfaces)
      if (std::find(numbers.begin(), numbers.end(), i.number) == numbers.end())
        numbers.push_back(i.number);
    cd.bNumInterfaces = uint8_t(numbers.size());
    cd.interface = static_cast<struct usb_interface *>(
        std::calloc(numbers.empty() ? 1 : numbers.size(), sizeof(struct usb_interface)));
    for (size_t k = 0; k < numbers.size(); k++) {
      // Never empty, since each number was taken from the same list. The pointers refer into
      // cs.interfaces, which is not modified meanwhile.
      std::vector<const InterfaceDesc *> alts;
      for (auto &i : cs.interfaces)
        if (i.number == numbers[k]) alts.push_back(&i);
      struct usb_interface &ifc = cd.interface[k];
      ifc.num_altsetting = int(alts.size());
      ifc.altsetting = static_cast<struct usb_interface_descriptor *>(
          std::calloc(alts.size(), sizeof(struct usb_interface_descriptor)));
      for (size_t a = 0; a < alts.size(); a++) {
        const InterfaceDesc &is = *alts[a];
        struct usb_interface_descriptor &id = ifc.altsetting[a];
        id.bLength = 9;
        id.bDescriptorType = 4;
        id.bInterfaceNumber = is.number;
        id.bAlternateSetting = is.alternate;
        id.bNumEndpoints = uint8_t(is.endpoints.size());
        id.bInterfaceClass = is.cls;
        id.bInterfaceSubClass = is.subclass;
        id.bInterfaceProtocol = is.protocol;
        id.iInterface = is.name_index ? is.name_index : string_index(d.usbd, is.name);
        id.endpoint = static_cast<struct usb_endpoint_descriptor *>(
            std::calloc(is.endpoints.empty() ? 1 : is.endpoints.size(),
                        sizeof(struct usb_endpoint_descriptor)));
        for (size_t e = 0; e < is.endpoints.size(); e++) {
          struct usb_endpoint_descriptor &ed = id.endpoint[e];
          ed.bLength = 7;
          ed.bDescriptorType = 5;
          ed.bEndpointAddress = is.endpoints[e].address;
          ed.bmAttributes = is.endpoints[e].attributes;
          ed.wMaxPacketSize = is.endpoints[e].max_packet;
          ed.bInterval = is.endpoints[e].interval;
        }
      }
    }
  }
  return u;
}

// Frees a record once it is no longer listed; an unknown or still listed one is left alone. Open
// handles do not delay this.
void release_udev(struct usb_device *u) {
  auto it = lib().udevs.find(u);
  if (it == lib().udevs.end()) return;
  if (it->second.listed) return;
  // The device must forget the record before it is freed, or usb_open would accept the stale
  // pointer. This also has to precede the erase, which may drop the last reference to the device.
  if (it->second.dev->state().udev == u) it->second.dev->state().udev = nullptr;
  lib().udevs.erase(it);
  free_udev(u);
}

// The pointer serves only as a lookup key and is not dereferenced, so a stale one from the program
// gives null unless its address has been reused for a newer record.
std::shared_ptr<Device> device_of_udev(struct usb_device *u) {
  auto it = lib().udevs.find(u);
  return it == lib().udevs.end() ? nullptr : it->second.dev;
}

// Starts a log entry, with the bus and device number filled in when there is a handle. Calls
// without one, such as the enumeration calls, keep the entry's defaults.
LogEntry entry(Call c, usb_dev_handle *h) {
  LogEntry e;
  e.call = c;
  if (h && h->h.dev) {
    e.bus = h->h.dev->state().bus;
    e.devnum = h->h.dev->state().devnum;
  }
  return e;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// The result of one call's body, -EIO when it throws; the entry keeps it.
template <typename Body>
int guarded(LogEntry &e, Body body) {
  int r;
  try {
    // The body may also fill in fields of e, since callers capture it by reference. What it set
    // before throwing stays in the entry.
    r = body();
  } catch (...) {
    r = -EIO;
  }
  e.result = r;
  return r;
}

// Logs the call with n of its bytes and gives its result; a failure of a call that names itself
// leaves its error for usb_strerror and in errno.
int logged(LogEntry e, const void *bytes, size_t n, const char *what) {
  // Read first, because the entry is moved away on the next line. The error is stored after
  // logging so that logging cannot disturb errno. With a null what, both errno and the error text
  // stay as they were.
  int const r = e.result;
  log_entry(std::move(e), bytes, n);
  if (r < 0 && what != nullptr) fail(r, what);
  return r;
}

// Runs one control request through core_control and returns the byte count or a negative errno
// value. h must not be null and the caller holds the universe lock. The size is checked before the
// device, so a bad size gives -EINVAL even when the device is unplugged.
int control(usb_dev_handle *h, int rt, int rq, int value, int index, char *bytes, int size) {
  if (size < 0 || size > 4096) return -EINVAL;
  DeviceState &d = h->h.dev->state();
  if (!d.plugged) return -ENODEV;
  Setup s;
  s.request_type = uint8_t(rt);
  s.request = uint8_t(rq);
  s.value = uint16_t(value);
  s.index = uint16_t(index);
  s.length = uint16_t(size);
  // The extra byte gives core_control a real buffer even for a request of size 0. Working on a
  // copy also lets bytes be null.
  std::vector<uint8_t> buf(size_t(size) + 1, 0);
  bool in = rt & 0x80;
  if (!in && size && bytes) std::memcpy(buf.data(), bytes, size_t(size));
  int r = core_control(d, s, buf.data());
  if (r < 0) return r;
  if (in) {
    // The program's buffer holds only size bytes, so a longer answer is cut to that. An OUT
    // request that succeeds reports its full size instead of the core's result.
    r = std::min(r, size);
    if (r && bytes) std::memcpy(bytes, buf.data(), size_t(r));
    return r;
  }
  return size;
}

// Common path of the bulk and interrupt calls: checks the arguments, moves the data through the
// core, places the call on the device's virtual clock and logs it. The direction bit of ep is
// already set to match `in`.
int bulk(Call c, usb_dev_handle *h, int ep, char *bytes, int size, int timeout, bool in) {
  Lock g(universe().mu);
  LogEntry e = entry(c, h);
  e.endpoint = ep;
  e.requested = size;
  e.timeout = timeout;
  int const r = guarded(e, [&] {
    if (!h || size < 0 || (size > 0 && !bytes)) return -EINVAL;
    DeviceState &d = h->h.dev->state();
    // Set before the core runs, so that device code reached from the transfer can see its timeout.
    d.transfer_timeout = timeout;
    uint64_t const begin = d.clock_ns;
    // Provisional times, which the entry keeps if the core throws before the link model is asked.
    e.start_ns = e.end_ns = begin;
    uint64_t packets = 0;
    int const got =
        in ? core_bulk_in(d, uint8_t(ep), reinterpret_cast<uint8_t *>(bytes), size, &packets)
           : core_bulk_out(d, uint8_t(ep), reinterpret_cast<const uint8_t *>(bytes), size,
                           &packets);
    // What the device charged its clock meanwhile (a transaction's latency) follows the call's
    // packets: it handles a command once the command has arrived.
    uint64_t const device_ns = d.clock_ns - begin;
    // Only a read that timed out passes its timeout on, so the model can let that time elapse;
    // other results pass 0.
    LinkTime const t =
        link_time(d, uint8_t(ep), begin, packets, in && got == -ETIMEDOUT ? timeout : 0);
    e.start_ns = t.first_ns;
    e.end_ns = t.last_ns;
    // The clock is replaced rather than advanced, as device_ns already holds what the core added.
    // With begin at 1000, a latency of 500 and packets ending at 3000, the clock becomes 3500.
    d.clock_ns = t.end_ns + device_ns;
    return got;
  });
  // A read logs the bytes that arrived, a write the bytes it was asked to send, even if it failed.
  // The commands file, in contrast, sees only what a bulk write got across.
  size_t const n = in ? (r > 0 ? size_t(r) : 0) : (size > 0 ? size_t(size) : 0);
  if (c == Call::bulk_write && r > 0) note_command(bytes, size_t(r));
  return logged(std::move(e), bytes, n, in ? "error reaping URB" : "error submitting URB");
}

// A GET_DESCRIPTOR request of size bytes at most; the entry, its call and requested length set
// by the caller, is logged with the bytes that came.
int descriptor_request(LogEntry e, usb_dev_handle *h, int request_type, int value, int index,
                       char *buf, int size, const char *what) {
  e.request_type = uint8_t(request_type);
  // GET_DESCRIPTOR. The value carries the descriptor type in its high byte and the index in its
  // low byte, so string 2 is 0x0302.
  e.request = 6;
  e.value = uint16_t(value);
  e.index = uint16_t(index);
  int const r = guarded(
      e, [&] { return h ? control(h, request_type, 6, value, index, buf, size) : -EINVAL; });
  return logged(std::move(e), buf, r > 0 ? size_t(r) : 0, what);
}

}  // namespace

extern "C" {

void usb_init(void) {
  Lock g(universe().mu);
  // The function returns nothing and may not throw into C code, so a failure to load the
  // environment's setup is only reported on stderr.
  try {
    check_env_locked();
  } catch (const std::exception &ex) {
    std::fprintf(stderr, "tarvo-vusb: %s\n", ex.what());
  }
  log_entry(entry(Call::init, nullptr), nullptr, 0);
}

void usb_set_debug(int) {}

// Rebuilds the bus list from the universe. It also sets each Bus::ubus, without which
// usb_find_devices skips the bus, so a program must call this one first.
int usb_find_busses(void) {
  Lock g(universe().mu);
  int changes = 0;
  try {
    check_env_locked();
    Universe &u = universe();
    struct usb_bus *head = nullptr, *tail = nullptr;
    std::set<struct usb_bus *> seen;
    for (auto &b : u.buses) {
      // A reference into the pool, so the record allocated below is stored there as well.
      struct usb_bus *&ub = lib().bus_pool[b.location];
      if (!ub) {
        ub = static_cast<struct usb_bus *>(std::calloc(1, sizeof(struct usb_bus)));
        std::snprintf(ub->dirname, sizeof ub->dirname, "%03u", unsigned(b.location));
        ub->location = b.location;
      }
      bool was_listed = false;
      for (struct usb_bus *x = usb_busses; x; x = x->next) was_listed = was_listed || x == ub;
      if (!was_listed) changes++;
      b.ubus = ub;
      ub->prev = tail;
      ub->next = nullptr;
      if (tail)
        tail->next = ub;
      else
        head = ub;
      tail = ub;
      seen.insert(ub);
    }
    for (struct usb_bus *x = usb_busses; x; x = x->next)
      if (!seen.count(x)) changes++;
    // Buses that went away lose their devices.
    for (auto &kv : lib().bus_pool) {
      // The bus record stays in the pool, but its lists are emptied and its device records become
      // unlisted, which lets the release below free them.
      if (seen.count(kv.second)) continue;
      kv.second->devices = nullptr;
      kv.second->root_dev = nullptr;
      for (auto &r : lib().udevs)
        if (r.first->bus == kv.second) r.second.listed = false;
    }
    // Collected first, because release_udev erases from the map being walked.
    std::vector<struct usb_device *> drop;
    for (auto &r : lib().udevs)
      if (!r.second.listed) drop.push_back(r.first);
    for (auto *x : drop) release_udev(x);
    usb_busses = head;
  } catch (...) {
  }
  log_entry(entry(Call::find_busses, nullptr), nullptr, 0);
  return changes;
}

// Rebuilds each known bus's device list in plug order, creating records for new devices and
// freeing those of devices that left. The result counts both: two devices plugged and one removed
// since the last call give 3.
int usb_find_devices(void) {
  Lock g(universe().mu);
  int changes = 0;
  try {
    Universe &u = universe();
    for (auto &b : u.buses) {
      struct usb_bus *ub = b.ubus;
      if (!ub) continue;
      std::set<struct usb_device *> keep;
      struct usb_device *head = nullptr, *tail = nullptr;
      ub->root_dev = nullptr;
      for (auto &dev : b.devices) {
        DeviceState &d = dev->state();
        // A device that stayed plugged keeps its record, so pointers to it survive repeated
        // enumerations.
        if (!d.udev) {
          d.udev = make_udev(d, ub);
          lib().udevs[d.udev] = UdevRecord{dev, true};
          changes++;
        }
        keep.insert(d.udev);
        d.udev->prev = tail;
        d.udev->next = nullptr;
        if (tail)
          tail->next = d.udev;
        else
          head = d.udev;
        tail = d.udev;
        // Class 9 is the USB hub class; the first hub on the bus serves as its root device.
        if (!ub->root_dev && d.usbd.cls == 9) ub->root_dev = d.udev;
      }
      std::vector<struct usb_device *> gone;
      for (auto &r : lib().udevs)
        if (r.first->bus == ub && r.second.listed && !keep.count(r.first)) gone.push_back(r.first);
      for (auto *x : gone) {
        // The mark has to come before release_udev, which ignores listed records. Clearing the
        // device's own pointer makes a later enumeration build a new record if the device returns.
        lib().udevs[x].listed = false;
        if (lib().udevs[x].dev->state().udev == x) lib().udevs[x].dev->state().udev = nullptr;
        changes++;
        release_udev(x);
      }
      // The new head is published after the releases; the links among the kept records were
      // already rewritten above.
      ub->devices = head;
    }
  } catch (...) {
  }
  log_entry(entry(Call::find_devices, nullptr), nullptr, 0);
  return changes;
}

struct usb_bus *usb_get_busses(void) {
  Lock g(universe().mu);
  log_entry(entry(Call::get_busses, nullptr), nullptr, 0);
  return usb_busses;
}

usb_dev_handle *usb_open(struct usb_device *dev) {
  Lock g(universe().mu);
  usb_dev_handle *h = nullptr;
  LogEntry e = entry(Call::open, nullptr);
  try {
    std::shared_ptr<Device> d = device_of_udev(dev);
    if (d) {
      e.bus = d->state().bus;
      e.devnum = d->state().devnum;
    }
    // Three cases are refused alike: a pointer with no record, a device unplugged since the
    // enumeration, and a record that is no longer the device's current one.
    if (!d || !d->state().plugged || d->state().udev != dev) {
      set_error("failed to open device: %s", std::strerror(ENODEV));
      e.result = -ENODEV;
      errno = ENODEV;
    } else {
      h = new usb_dev_handle;
      // The handle shares ownership of the device, so calls on it after an unplug still find the
      // state and can return -ENODEV.
      h->h.dev = d;
      h->h.udev = dev;
      d->state().open_handles++;
      e.result = 0;
    }
  } catch (...) {
    h = nullptr;
    e.result = -EIO;
  }
  log_entry(std::move(e), nullptr, 0);
  return h;
}

int usb_close(usb_dev_handle *h) {
  Lock g(universe().mu);
  if (!h) return -EINVAL;
  LogEntry e = entry(Call::close, h);
  try {
    DeviceState &d = h->h.dev->state();
    for (int ifc : h->h.claimed) {
      auto it = d.claims.find(ifc);
      // Only claims that still name this handle are removed. They are raw pointers to it and would
      // dangle after the delete below.
      if (it != d.claims.end() && it->second == &h->h) d.claims.erase(it);
    }
    d.open_handles--;
  } catch (...) {
  }
  delete h;
  log_entry(std::move(e), nullptr, 0);
  return 0;
}

struct usb_device *usb_device(usb_dev_handle *h) {
  return h ? h->h.udev : nullptr;
}

int usb_set_configuration(usb_dev_handle *h, int configuration) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::set_configuration, h);
  e.value = uint16_t(configuration);
  guarded(e, [&] {
    DeviceState &d = h->h.dev->state();
    if (!d.plugged) return -ENODEV;
    // Any claim blocks the change, including one held by this same handle.
    if (!d.claims.empty()) return -EBUSY;
    int const r = control(h, 0x00, 9, configuration, 0, nullptr, 0);
    // Request 9 is SET_CONFIGURATION. A stall, meaning the device refused the value, is reported
    // as -EINVAL.
    return r == -EPIPE ? -EINVAL : r;
  });
  return logged(std::move(e), nullptr, 0, "could not set config");
}

int usb_claim_interface(usb_dev_handle *h, int interface) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::claim_interface, h);
  e.endpoint = interface;
  guarded(e, [&] {
    DeviceState &d = h->h.dev->state();
    bool exists = false;
    // Only the active configuration counts: an interface that exists solely in another one gives
    // -ENOENT.
    for (auto &c : d.usbd.configs)
      if (c.value == d.configuration)
        for (auto &i : c.interfaces) exists = exists || i.number == interface;
    if (!d.plugged) return -ENODEV;
    if (!exists) return -ENOENT;
    auto it = d.claims.find(interface);
    // Claiming an interface again through the same handle succeeds and changes nothing; only
    // another handle's claim gives -EBUSY.
    if (it != d.claims.end() && it->second != &h->h) return -EBUSY;
    d.claims[interface] = &h->h;
    h->h.claimed.insert(interface);
    return 0;
  });
  return logged(std::move(e), nullptr, 0, "could not claim interface");
}

int usb_release_interface(usb_dev_handle *h, int interface) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::release_interface, h);
  e.endpoint = interface;
  guarded(e, [&] {
    DeviceState &d = h->h.dev->state();
    auto it = d.claims.find(interface);
    if (!d.plugged) return -ENODEV;
    if (it == d.claims.end() || it->second != &h->h) return -EINVAL;
    d.claims.erase(it);
    h->h.claimed.erase(interface);
    // The function is told after the claim is gone, so it already sees the interface as free.
    if (d.fn) d.fn->interface_released(interface);
    return 0;
  });
  return logged(std::move(e), nullptr, 0, "could not release intf");
}

int usb_set_altinterface(usb_dev_handle *h, int alternate) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::set_altinterface, h);
  e.value = uint16_t(alternate);
  guarded(e, [&] {
    if (h->h.claimed.empty()) return -EINVAL;
    // The call names no interface, so the highest number this handle has claimed is used: with 0
    // and 2 claimed, the request goes to 2.
    int ifc = *h->h.claimed.rbegin();
    e.index = uint16_t(ifc);
    int const r = control(h, 0x01, 11, alternate, ifc, nullptr, 0);
    return r == -EPIPE ? -EINVAL : r;
  });
  return logged(std::move(e), nullptr, 0, nullptr);
}

int usb_bulk_write(usb_dev_handle *h, int ep, const char *bytes, int size, int timeout) {
  // The direction bit is forced to match the call, so 0x81 is written as 0x01. The const_cast is
  // sound because an OUT transfer only reads the buffer.
  return bulk(Call::bulk_write, h, ep & ~0x80, const_cast<char *>(bytes), size, timeout, false);
}

int usb_bulk_read(usb_dev_handle *h, int ep, char *bytes, int size, int timeout) {
  return bulk(Call::bulk_read, h, ep | 0x80, bytes, size, timeout, true);
}

int usb_interrupt_write(usb_dev_handle *h, int ep, const char *bytes, int size, int timeout) {
  return bulk(Call::interrupt_write, h, ep & ~0x80, const_cast<char *>(bytes), size, timeout,
              false);
}

int usb_interrupt_read(usb_dev_handle *h, int ep, char *bytes, int size, int timeout) {
  return bulk(Call::interrupt_read, h, ep | 0x80, bytes, size, timeout, true);
}

// The timeout is only logged; control requests take none here and do not move the virtual clock.
// The top bit of requesttype gives the direction and decides which bytes are logged.
int usb_control_msg(usb_dev_handle *h, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::control_msg, h);
  e.request_type = uint8_t(requesttype);
  e.request = uint8_t(request);
  e.value = uint16_t(value);
  e.index = uint16_t(index);
  e.requested = size;
  e.timeout = timeout;
  int const r = guarded(
      e, [&] { return h ? control(h, requesttype, request, value, index, bytes, size) : -EINVAL; });
  size_t const n =
      (requesttype & 0x80) ? (r > 0 ? size_t(r) : 0) : (size > 0 && bytes ? size_t(size) : 0);
  return logged(std::move(e), bytes, n, "error sending control message");
}

int usb_get_string(usb_dev_handle *h, int index, int langid, char *buf, size_t buflen) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::get_string, h);
  e.requested = int(buflen);
  // Gives the raw descriptor: two header bytes, then UTF-16LE units. The length is capped at 4096
  // because control refuses more, while the entry keeps the length asked for.
  return descriptor_request(std::move(e), h, 0x80, (3 << 8) | index, langid, buf,
                            int(std::min<size_t>(buflen, 4096)), "error sending control message");
}

// As libusb 0.1: read the language table, then the string in the first language, and turn it
// into ASCII with '?' for every unit above 0x7f.
int usb_get_string_simple(usb_dev_handle *h, int index, char *buf, size_t buflen) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::get_string_simple, h);
  e.request_type = 0x80;
  e.request = 6;
  e.value = uint16_t((3 << 8) | index);
  e.requested = int(buflen);
  int const r = guarded(e, [&] {
    char tbuf[255];
    // A zero buflen must stop here, as the loop below computes buflen - 1.
    if (!h || !buf || buflen == 0) return -EINVAL;
    int got = control(h, 0x80, 6, 3 << 8, 0, tbuf, sizeof tbuf);
    if (got < 0) return got;
    // Four bytes are the two header bytes plus one language id, the least that can name a
    // language.
    if (got < 4) return -EIO;
    // char may be signed, so both bytes are converted first to prevent sign extension. The bytes
    // 0x09 0x04 give 0x0409.
    int langid = uint8_t(tbuf[2]) | (uint8_t(tbuf[3]) << 8);
    e.index = uint16_t(langid);
    got = control(h, 0x80, 6, (3 << 8) | index, langid, tbuf, sizeof tbuf);
    if (got < 0) return got;
    if (tbuf[1] != 3) return -EIO;
    // The descriptor claims more bytes than arrived, so its text is incomplete.
    if (uint8_t(tbuf[0]) > got) return -EFBIG;
    size_t di = 0;
    for (int si = 2; si + 1 < uint8_t(tbuf[0]) + 1 && si < got; si += 2) {
      // One byte stays reserved for the terminator: a buffer of 4 takes 3 characters, and longer
      // text is cut without an error. The returned count excludes the terminator.
      if (di >= buflen - 1) break;
      buf[di++] = tbuf[si + 1] ? '?' : tbuf[si];
    }
    buf[di] = 0;
    return int(di);
  });
  return logged(std::move(e), buf, r > 0 ? size_t(r) : 0, "error sending control message");
}

// Unlike usb_get_string, the size is not capped, so one above 4096 fails with -EINVAL.
int usb_get_descriptor(usb_dev_handle *h, unsigned char type, unsigned char index, void *buf,
                       int size) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::get_descriptor, h);
  e.requested = size;
  return descriptor_request(std::move(e), h, 0x80, (type << 8) | index, 0, static_cast<char *>(buf),
                            size, "error sending control message");
}

int usb_get_descriptor_by_endpoint(usb_dev_handle *h, int ep, unsigned char type,
                                   unsigned char index, void *buf, int size) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::get_descriptor_by_endpoint, h);
  e.endpoint = ep;
  e.requested = size;
  // The endpoint with its top bit set becomes the request type: 0x02 goes out as 0x82. A failure
  // leaves errno and the error text alone.
  return descriptor_request(std::move(e), h, ep | 0x80, (type << 8) | index, 0,
                            static_cast<char *>(buf), size, nullptr);
}

int usb_clear_halt(usb_dev_handle *h, unsigned int ep) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::clear_halt, h);
  e.endpoint = int(ep);
  guarded(e, [&] {
    DeviceState &d = h->h.dev->state();
    if (!d.plugged) return -ENODEV;
    // Looked up by full address including the direction bit, so 0x81 and 0x01 are different
    // endpoints.
    if (!d.ep(uint8_t(ep))) return -ENOENT;
    // The kernel sends CLEAR_FEATURE(ENDPOINT_HALT) and resets the data toggle.
    Setup s;
    s.request_type = 0x02;
    s.request = 1;
    s.index = uint16_t(ep);
    int const r = core_control(d, s, nullptr);
    return r > 0 ? 0 : r;
  });
  return logged(std::move(e), nullptr, 0, "could not clear/halt ep");
}

// Checks only that the device is plugged and has the endpoint; no request goes to the device and
// the endpoint's state stays unchanged.
int usb_resetep(usb_dev_handle *h, unsigned int ep) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::resetep, h);
  e.endpoint = int(ep);
  guarded(e, [&] {
    DeviceState &d = h->h.dev->state();
    return !d.plugged ? -ENODEV : d.ep(uint8_t(ep)) ? 0 : -ENOENT;
  });
  return logged(std::move(e), nullptr, 0, "could not reset ep");
}

int usb_reset(usb_dev_handle *h) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::reset, h);
  guarded(e, [&] {
    DeviceState &d = h->h.dev->state();
    if (!d.plugged) return -ENODEV;
    // The interfaces lose their usbfs claims; the device keeps its address and configuration.
    for (auto &kv : d.claims) kv.second->claimed.erase(kv.first);
    // All handles of the device lose their claims, not just this one. Both sides are cleared
    // together, or a later usb_set_altinterface would still pick an interface from the handle's
    // own set.
    d.claims.clear();
    core_bus_reset(d);
    return 0;
  });
  return logged(std::move(e), nullptr, 0, "could not reset");
}

// No kernel driver is ever bound to a virtual interface, so the answer is fixed and the name is
// returned empty. errno and the error text are left untouched, as in usb_detach_kernel_driver_np.
int usb_get_driver_np(usb_dev_handle *h, int interface, char *name, unsigned int namelen) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::get_driver_np, h);
  e.endpoint = interface;
  e.result = -ENODATA;
  if (name && namelen) name[0] = 0;
  log_entry(std::move(e), nullptr, 0);
  return -ENODATA;
}

int usb_detach_kernel_driver_np(usb_dev_handle *h, int interface) {
  Lock g(universe().mu);
  LogEntry e = entry(Call::detach_kernel_driver_np, h);
  e.endpoint = interface;
  e.result = -ENODATA;
  log_entry(std::move(e), nullptr, 0);
  return -ENODATA;
}

char *usb_strerror(void) {
  return g_error;
}

}  // extern "C"
