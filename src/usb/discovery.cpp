// Finding MTP devices on the USB buses: table lookup by vendor and product id, and for every
// other device a probe of its interface strings and of the vendor OS descriptors that MTP devices
// answer.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "libusb-glue.h"
#include "util.h"
#include "growable.h"
#include "diagnostics.h"

namespace {

// Detection skips this class before it looks at the table, and probe_device_descriptor tests it
// again because the connection code and dump_usbinfo call the probe directly.
constexpr uint8_t kHubClass = 9;
constexpr uint8_t kStringDescriptor = 3;
constexpr uint8_t kOsStringIndex = 0xee;
constexpr int kVendorRequestIn = 0xc0;  // device to host, vendor, device
constexpr int kExtendedCompatIndex = 4;
constexpr int kExtendedPropertiesIndex = 5;
// The probe's one buffer has this size, and ReplyBytes clamps counts to it, so a buffer wrapped in
// ReplyBytes must hold at least this many bytes.
constexpr int kProbeBufferSize = 1024;
constexpr int kVendorRequestTimeout = 10000;

std::mutex bus_list_mutex;

// The bytes a descriptor request returned. Every look-up is checked against the count the
// device actually delivered, so a short or lying reply never exposes stale buffer contents.
class ReplyBytes {
 public:
  // A failed transfer needs no test of its own: a result of -1 becomes a count of 0, which makes
  // has() false and byte() 0 at every offset. A result of 2000 would be cut to 1024.
  ReplyBytes(unsigned char const *data, int count)
      : data_(data),
        count_(count < 0 ? 0 : (count > kProbeBufferSize ? kProbeBufferSize : count)) {}
  int count() const { return count_; }
  // Only the upper bound is tested, so offsets must not be negative.
  bool has(int offset, char c) const {
    return offset < count_ && data_[offset] == static_cast<unsigned char>(c);
  }
  // A byte beyond the reply reads as 0, just like a delivered zero; a caller that must tell them
  // apart has to look at count().
  int byte(int offset) const { return offset < count_ ? data_[offset] : 0; }

 private:
  // Borrowed, not copied: once the buffer is filled by another request, an older ReplyBytes over
  // it shows the new bytes with the old count.
  unsigned char const *data_;
  int count_;
};

void dump_reply(FILE *dumpfile, unsigned char *buf, int result) {
  if (dumpfile == nullptr || result <= 0) return;
  if (result > kProbeBufferSize) result = kProbeBufferSize;
  data_dump_ascii(dumpfile, buf, static_cast<uint32_t>(result), 16);
}

// Closes the probe's handle on every way out.
class ProbeHandle {
 public:
  // Takes over the handle, which may be null when the open failed; the destructor then has nothing
  // to close.
  explicit ProbeHandle(usb_dev_handle *handle) : handle_(handle) {}
  ~ProbeHandle() {
    if (handle_ != nullptr) usb_close(handle_);
  }
  // A copy would close the same handle a second time.
  ProbeHandle(ProbeHandle const &) = delete;
  ProbeHandle &operator=(ProbeHandle const &) = delete;
  usb_dev_handle *get() const { return handle_; }

 private:
  usb_dev_handle *handle_;
};

bool interface_says_mtp(usb_dev_handle *handle, struct usb_device *dev, char *buf, FILE *dumpfile) {
  if (dev->config == nullptr) return false;
  for (int c = 0; c < dev->descriptor.bNumConfigurations; ++c) {
    struct usb_config_descriptor const &config = dev->config[c];
    if (config.interface == nullptr) continue;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
      struct usb_interface const &intf = config.interface[i];
      if (intf.altsetting == nullptr) continue;
      for (int a = 0; a < intf.num_altsetting; ++a) {
        memset(buf, 0, kProbeBufferSize);
        int const got =
            usb_get_string_simple(handle, intf.altsetting[a].iInterface, buf, kProbeBufferSize);
        // The reply is taken as text only up to the count returned, and always terminated.
        int const len = got < 0 ? 0 : (got >= kProbeBufferSize ? kProbeBufferSize - 1 : got);
        buf[len] = '\0';
        if (got > 2 && strcmp(buf, "MTP") == 0) {
          if (dumpfile != nullptr) {
            diag_printf_part(DIAG_DUMP, dumpfile,
                             "Configuration %d, interface %d, altsetting %d:\n", c, i, a);
            diag_printf_part(DIAG_DUMP, dumpfile,
                             "   Interface description contains the string \"MTP\"\n");
            diag_printf_part(DIAG_DUMP, dumpfile,
                             "   Device recognized as MTP, no further probing.\n");
          }
          return true;
        }
      }
    }
  }
  return false;
}

// Extended descriptor request number (1: compatible ids, 2: properties) with the vendor code
// cmd, into the zeroed buf of kProbeBufferSize bytes; the result of the control message.
int extended_descriptor_request(usb_dev_handle *handle, int cmd, int index, int number, char *buf,
                                FILE *dumpfile) {
  memset(buf, 0, kProbeBufferSize);
  int const ret = usb_control_msg(handle, kVendorRequestIn, cmd, 0, index, buf, kProbeBufferSize,
                                  kVendorRequestTimeout);
  if (dumpfile != nullptr && ret > 0)
    diag_printf_part(DIAG_DUMP, dumpfile,
                     "Microsoft device response to control message %d, CMD 0x%02x:\n", number, cmd);
  dump_reply(dumpfile, reinterpret_cast<unsigned char *>(buf), ret);
  return ret;
}

// Serves both extended replies. The letters sit at offsets 18 to 20, yet the count must be at
// least 22, so a reply of exactly 21 bytes is refused even though it holds all three.
bool says_mtp_compatible(ReplyBytes const &reply) {
  return reply.count() > 21 && reply.has(18, 'M') && reply.has(19, 'T') && reply.has(20, 'P');
}

}  // namespace

tarvo::BusListLock::BusListLock() {
  bus_list_mutex.lock();
}

tarvo::BusListLock::~BusListLock() {
  bus_list_mutex.unlock();
}

TARVO_device_entry_t const *find_device_table_entry(uint16_t vendor_id, uint16_t product_id) {
  for (int i = 0; i < mtp_device_table_size; ++i) {
    if (mtp_device_table[i].vendor_id == vendor_id && mtp_device_table[i].product_id == product_id)
      return &mtp_device_table[i];
  }
  return nullptr;
}

// The order matters: usb_find_devices looks on the buses that usb_find_busses has found, and both
// need usb_init first. Connecting scans again, which is why a raw device carries bus location and
// device number rather than a libusb pointer.
struct usb_bus *init_usb() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  return usb_get_busses();
}

// The caller must store the result, since the first entry becomes the head. A failed allocation
// cannot be seen from the result alone; detection notices it by counting the entries afterwards.
mtpdevice_list_t *append_to_mtpdevice_list(mtpdevice_list_t *devlist, struct usb_device *newdevice,
                                           uint32_t bus_location) {
  mtpdevice_list_t *entry =
      static_cast<mtpdevice_list_t *>(tarvo::lib_calloc(1, sizeof(mtpdevice_list_t)));
  if (entry == nullptr) return devlist;
  entry->libusb_device = newdevice;
  entry->bus_location = bus_location;
  if (devlist == nullptr) return entry;
  mtpdevice_list_t *tail = devlist;
  while (tail->next != nullptr) tail = tail->next;
  // The entry came zeroed, so its own next is already null and ends the list.
  tail->next = entry;
  return devlist;
}

void free_mtpdevice_list(mtpdevice_list_t *devlist) {
  while (devlist != nullptr) {
    // Read before the entry is freed, as it is out of reach afterwards.
    mtpdevice_list_t *next = devlist->next;
    free(devlist);
    devlist = next;
  }
}

int probe_device_descriptor(struct usb_device *dev, FILE *dumpfile) {
  if (dev->descriptor.bDeviceClass == kHubClass) return 0;
  ProbeHandle handle(usb_open(dev));
  if (handle.get() == nullptr) return 0;

  char buf[kProbeBufferSize];
  unsigned char *const ubuf = reinterpret_cast<unsigned char *>(buf);
  if (interface_says_mtp(handle.get(), dev, buf, dumpfile)) return 1;

  // The OS string descriptor opens with the UTF-16 text "MSFT100" and carries the vendor code
  // of the two extended descriptor requests in byte 16.
  memset(buf, 0, sizeof(buf));
  int ret = usb_get_descriptor(handle.get(), kStringDescriptor, kOsStringIndex, buf, sizeof(buf));
  if (dumpfile != nullptr && ret > 0)
    diag_printf_part(DIAG_DUMP, dumpfile, "Microsoft device descriptor 0xee:\n");
  dump_reply(dumpfile, ubuf, ret);
  ReplyBytes const os_string(ubuf, ret);
  if (os_string.count() < 10) return 0;
  if (!os_string.has(2, 'M') || !os_string.has(4, 'S') || !os_string.has(6, 'F') ||
      !os_string.has(8, 'T'))
    return 0;
  int const cmd = os_string.byte(16);

  ret = extended_descriptor_request(handle.get(), cmd, kExtendedCompatIndex, 1, buf, dumpfile);
  if (!says_mtp_compatible(ReplyBytes(ubuf, ret))) return 0;

  // The extended properties are asked for because some devices expect the request; the device
  // already counts as MTP, so a bad answer only earns a warning.
  ret = extended_descriptor_request(handle.get(), cmd, kExtendedPropertiesIndex, 2, buf, dumpfile);
  ReplyBytes const properties(ubuf, ret);
  if (ret == -1) {
    diag_printf(DIAG_WARNING, stderr,
                "Potential MTP Device with VendorID:%04x and ProductID:%04x encountered an error "
                "responding to control message 2.\nProblems may arrise but continuing\n",
                dev->descriptor.idVendor, dev->descriptor.idProduct);
  } else if (properties.count() <= 21) {
    diag_printf(
        DIAG_WARNING, stderr,
        "Potential MTP Device with VendorID:%04x and ProductID:%04x responded to control "
        "message 2 with a response that was too short. Problems may arrise but continuing\n",
        dev->descriptor.idVendor, dev->descriptor.idProduct);
  } else if (!says_mtp_compatible(properties)) {
    diag_printf(DIAG_WARNING, stderr,
                "Potential MTP Device with VendorID:%04x and ProductID:%04x encountered an error "
                "responding to control message 2\nProblems may arrise but continuing\n",
                dev->descriptor.idVendor, dev->descriptor.idProduct);
  }
  return 1;
}

extern "C" TARVO_error_number_t TARVO_Detect_Raw_Devices(TARVO_raw_device_t **devices,
                                                         int *numdevs) {
  if (devices != nullptr) *devices = nullptr;
  if (numdevs != nullptr) *numdevs = 0;
  if (devices == nullptr || numdevs == nullptr) return TARVO_ERROR_GENERAL;

  // The working list points into libusb's records: it is filled and read under one hold of the
  // lock, before another thread's enumeration can free them.
  tarvo::BusListLock lock;
  mtpdevice_list_t *devlist = nullptr;
  int wanted = 0;
  for (struct usb_bus *bus = init_usb(); bus != nullptr; bus = bus->next) {
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->descriptor.bDeviceClass == kHubClass) continue;
      if (find_device_table_entry(dev->descriptor.idVendor, dev->descriptor.idProduct) != nullptr ||
          probe_device_descriptor(dev, nullptr) == 1) {
        devlist = append_to_mtpdevice_list(devlist, dev, bus->location);
        ++wanted;
      }
    }
  }
  int count = 0;
  for (mtpdevice_list_t *e = devlist; e != nullptr; e = e->next) ++count;
  // A device found but not listed for lack of memory is no device that is absent.
  if (count < wanted) {
    free_mtpdevice_list(devlist);
    return TARVO_ERROR_MEMORY_ALLOCATION;
  }
  if (devlist == nullptr) return TARVO_ERROR_NO_DEVICE_ATTACHED;

  TARVO_raw_device_t *found =
      static_cast<TARVO_raw_device_t *>(tarvo::lib_calloc(count, sizeof(TARVO_raw_device_t)));
  if (found == nullptr) {
    free_mtpdevice_list(devlist);
    return TARVO_ERROR_MEMORY_ALLOCATION;
  }

  int i = 0;
  for (mtpdevice_list_t *e = devlist; e != nullptr; e = e->next, ++i) {
    struct usb_device const *dev = e->libusb_device;
    TARVO_device_entry_t &entry = found[i].device_entry;
    entry.vendor_id = dev->descriptor.idVendor;
    entry.product_id = dev->descriptor.idProduct;
    TARVO_device_entry_t const *row = find_device_table_entry(entry.vendor_id, entry.product_id);
    if (row != nullptr) {
      entry.vendor = row->vendor;
      entry.product = row->product;
      entry.device_flags = row->device_flags;
    } else {
      diag_printf(DIAG_NOTE, stderr, "Device %d (VID=%04x and PID=%04x) is UNKNOWN.\n", i,
                  entry.vendor_id, entry.product_id);
      diag_printf(
          DIAG_NOTE, stderr,
          "Please report this VID/PID and the device model to the tarvo development team\n");
    }
    found[i].bus_location = e->bus_location;
    found[i].devnum = dev->devnum;
  }
  free_mtpdevice_list(devlist);
  *devices = found;
  *numdevs = count;
  return TARVO_ERROR_NONE;
}

struct usb_device *find_raw_device(struct usb_bus *bus, TARVO_raw_device_t const *device) {
  for (; bus != nullptr; bus = bus->next) {
    if (bus->location != device->bus_location) continue;
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->devnum == device->devnum &&
          dev->descriptor.idVendor == device->device_entry.vendor_id &&
          dev->descriptor.idProduct == device->device_entry.product_id)
        return dev;
    }
  }
  return nullptr;
}

void dump_usbinfo(PTP_USB *ptp_usb) {
  // The handle's own record may have been freed by an enumeration since the device was opened
  // (when it went away); the list's record of the same device is read instead.
  tarvo::BusListLock lock;
  struct usb_device *dev = find_raw_device(usb_get_busses(), &ptp_usb->rawdevice);
  if (dev != nullptr) {
    diag_printf_part(DIAG_DUMP, stdout, "   bcdUSB: %d\n", dev->descriptor.bcdUSB);
    diag_printf_part(DIAG_DUMP, stdout, "   bDeviceClass: %d\n", dev->descriptor.bDeviceClass);
    diag_printf_part(DIAG_DUMP, stdout, "   bDeviceSubClass: %d\n",
                     dev->descriptor.bDeviceSubClass);
    diag_printf_part(DIAG_DUMP, stdout, "   bDeviceProtocol: %d\n",
                     dev->descriptor.bDeviceProtocol);
    diag_printf_part(DIAG_DUMP, stdout, "   idVendor: %04x\n", dev->descriptor.idVendor);
    diag_printf_part(DIAG_DUMP, stdout, "   idProduct: %04x\n", dev->descriptor.idProduct);
  }
  diag_printf_part(DIAG_DUMP, stdout, "   IN endpoint maxpacket: %d bytes\n",
                   ptp_usb->inep_maxpacket);
  diag_printf_part(DIAG_DUMP, stdout, "   OUT endpoint maxpacket: %d bytes\n",
                   ptp_usb->outep_maxpacket);
  TARVO_raw_device_t const &raw = ptp_usb->rawdevice;
  diag_printf_part(DIAG_DUMP, stdout, "   Raw device info:\n");
  diag_printf_part(DIAG_DUMP, stdout, "      Bus location: %d\n",
                   static_cast<int>(raw.bus_location));
  diag_printf_part(DIAG_DUMP, stdout, "      Device number: %d\n", raw.devnum);
  diag_printf_part(DIAG_DUMP, stdout, "      Device entry info:\n");
  // A device found by probing has no names in the table.
  diag_printf_part(DIAG_DUMP, stdout, "         Vendor: %s\n",
                   raw.device_entry.vendor != nullptr ? raw.device_entry.vendor : "(null)");
  diag_printf_part(DIAG_DUMP, stdout, "         Vendor id: 0x%04x\n", raw.device_entry.vendor_id);
  diag_printf_part(DIAG_DUMP, stdout, "         Product: %s\n",
                   raw.device_entry.product != nullptr ? raw.device_entry.product : "(null)");
  diag_printf_part(DIAG_DUMP, stdout, "         Device flags: 0x%08x\n",
                   raw.device_entry.device_flags);
  if (dev != nullptr) probe_device_descriptor(dev, stdout);
}
