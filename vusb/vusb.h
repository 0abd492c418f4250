/*
 * The virtual USB device: a libusb 0.1 implementation with a virtual bus behind it.
 *
 * The same shared library (libusb-0.1.so.4 of the vusb build) serves two uses:
 *  - in-process: a test links the CMake target `tarvo_vusb`; libtarvo.so.8 in the same process
 *    then binds its usb_* calls to this library, and the test builds buses and devices through
 *    the C++ API below before it calls the library;
 *  - out-of-process: a program runs under `tarvo-vusb-run SCENARIO -- command args`, which puts
 *    the directory of this library first on LD_LIBRARY_PATH and names the JSON scenario in
 *    TARVO_VUSB; the scenario is loaded at the first libusb call.
 *
 * Conventions:
 *  - Everything lives in one process-wide universe (buses, devices, traffic log). All functions
 *    below and every usb_* call take the universe lock, so a responder thread may share it.
 *  - Objects returned by reference (Device, MtpDevice, Log) stay valid until reset(); an
 *    unplugged device keeps its state for inspection.
 *  - Configuration errors (a bad scenario, an unknown bus) throw std::runtime_error; nothing
 *    throws out of a usb_* call.
 *
 * USB behaviour (libusb 0.1 on Linux):
 *  - Bulk IN is a packet stream. A device transfer is cut into packets of the endpoint's
 *    wMaxPacketSize; a transfer whose length is a multiple of it is followed by a zero-length
 *    packet unless a quirk says otherwise. usb_bulk_read(N) returns once it holds N bytes or a
 *    short packet (a zero-length one included) has arrived. A packet longer than the room left
 *    in the host buffer ends the read with -EOVERFLOW and is lost, as a host controller reports
 *    babble. usb_bulk_read(0) consumes exactly one packet: 0 for a zero-length packet,
 *    -EOVERFLOW for data.
 *  - Bulk OUT is delivered to the device as transfers by the same rules: a write whose length
 *    is a multiple of the packet size leaves the transfer open until a short or zero-length
 *    packet (a write of 0 bytes) ends it.
 *  - A halted endpoint fails transfers with -EPIPE until CLEAR_FEATURE(ENDPOINT_HALT) or
 *    usb_clear_halt(). A read that the device has nothing for fails with -ETIMEDOUT at once (no
 *    real waiting). A device that has gone away fails every call with -ENODEV.
 *  - As in libusb 0.1, the usb_find_busses()/usb_find_devices() that finds a device gone frees
 *    its struct usb_device record, also while handles of it are open (usb_device() of those
 *    handles then points at freed memory); a re-plugged device has a new record.
 */
#ifndef TARVO_VUSB_H
#define TARVO_VUSB_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::vusb {

// ---------------------------------------------------------------------------------------------
// Synthetic content: every byte is a function of (seed, offset), so huge objects cost no memory
// and a host can check every byte it received.

uint8_t synthetic_byte(uint64_t seed, uint64_t offset);
void synthetic_fill(uint64_t seed, uint64_t offset, void *dst, size_t n);

// A fast 64-bit streaming digest. Equal byte streams give equal digests however they are split.
class Digest {
 public:
  void update(const void *data, size_t n);
  uint64_t value() const;
  uint64_t size() const { return size_; }

 private:
  // Four independent lanes over the 8-byte words (word i goes to lane i mod 4).
  uint64_t h_[4] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                    0x27d4eb2f165667c5ull};
  uint64_t size_ = 0;
  uint8_t pending_[8] = {};
  unsigned npending_ = 0;
  unsigned lane_ = 0;
  void mix(uint64_t w);
};
uint64_t digest_bytes(const void *data, size_t n);
uint64_t digest_synthetic(uint64_t seed, uint64_t size);

// UTF-8 <-> UTF-16 helpers (invalid UTF-8 becomes U+FFFD; lone surrogates become U+FFFD in UTF-8).
std::u16string utf16(std::string_view utf8);
std::string utf8(std::u16string_view utf16);

// ---------------------------------------------------------------------------------------------
// Wire codes used by the API (values of the PTP and MTP standards).

namespace dt {  // data types
constexpr uint16_t UNDEF = 0x0000, INT8 = 0x0001, UINT8 = 0x0002, INT16 = 0x0003, UINT16 = 0x0004,
                   INT32 = 0x0005, UINT32 = 0x0006, INT64 = 0x0007, UINT64 = 0x0008,
                   INT128 = 0x0009, UINT128 = 0x000a, AINT8 = 0x4001, AUINT8 = 0x4002,
                   AINT16 = 0x4003, AUINT16 = 0x4004, AINT32 = 0x4005, AUINT32 = 0x4006,
                   AINT64 = 0x4007, AUINT64 = 0x4008, AINT128 = 0x4009, AUINT128 = 0x400a,
                   STR = 0xffff;
}  // namespace dt

namespace fmt {  // object formats
constexpr uint16_t UNDEFINED = 0x3000, ASSOCIATION = 0x3001, TEXT = 0x3004, HTML = 0x3005,
                   WAV = 0x3008, MP3 = 0x3009, AVI = 0x300a, MPEG = 0x300b, ASF = 0x300c,
                   JPEG = 0x3801, BMP = 0x3804, GIF = 0x3807, PNG = 0x380b, TIFF = 0x380d,
                   WMA = 0xb901, OGG = 0xb902, AAC = 0xb903, FLAC = 0xb906, WMV = 0xb981,
                   MP4 = 0xb982, ALBUM = 0xba03, PLAYLIST = 0xba05;
}  // namespace fmt

namespace rc {  // response codes
constexpr uint16_t OK = 0x2001, GENERAL_ERROR = 0x2002, SESSION_NOT_OPEN = 0x2003,
                   INVALID_TRANSACTION_ID = 0x2004, OPERATION_NOT_SUPPORTED = 0x2005,
                   PARAMETER_NOT_SUPPORTED = 0x2006, INCOMPLETE_TRANSFER = 0x2007,
                   INVALID_STORAGE_ID = 0x2008, INVALID_OBJECT_HANDLE = 0x2009,
                   DEVICE_PROP_NOT_SUPPORTED = 0x200a, INVALID_OBJECT_FORMAT_CODE = 0x200b,
                   STORE_FULL = 0x200c, OBJECT_WRITE_PROTECTED = 0x200d, STORE_READ_ONLY = 0x200e,
                   ACCESS_DENIED = 0x200f, NO_THUMBNAIL_PRESENT = 0x2010, PARTIAL_DELETION = 0x2012,
                   NO_VALID_OBJECT_INFO = 0x2015, DEVICE_BUSY = 0x2019,
                   INVALID_PARENT_OBJECT = 0x201a, INVALID_DEVICE_PROP_FORMAT = 0x201b,
                   INVALID_DEVICE_PROP_VALUE = 0x201c, INVALID_PARAMETER = 0x201d,
                   SESSION_ALREADY_OPEN = 0x201e, TRANSACTION_CANCELLED = 0x201f,
                   INVALID_OBJECT_PROP_CODE = 0xa801, INVALID_OBJECT_PROP_FORMAT = 0xa802,
                   INVALID_OBJECT_PROP_VALUE = 0xa803, INVALID_OBJECT_REFERENCE = 0xa804,
                   INVALID_DATASET = 0xa806, GROUP_UNSUPPORTED = 0xa807, DEPTH_UNSUPPORTED = 0xa808,
                   OBJECT_TOO_LARGE = 0xa809, OBJECT_PROP_NOT_SUPPORTED = 0xa80a;
}  // namespace rc

namespace prop {  // object and device properties
constexpr uint16_t STORAGE_ID = 0xdc01, OBJECT_FORMAT = 0xdc02, PROTECTION_STATUS = 0xdc03,
                   OBJECT_SIZE = 0xdc04, ASSOCIATION_TYPE = 0xdc05, ASSOCIATION_DESC = 0xdc06,
                   OBJECT_FILE_NAME = 0xdc07, DATE_CREATED = 0xdc08, DATE_MODIFIED = 0xdc09,
                   PARENT_OBJECT = 0xdc0b, PERSISTENT_UID = 0xdc41, NAME = 0xdc44, ARTIST = 0xdc46,
                   NON_CONSUMABLE = 0xdc4f, SAMPLE_FORMAT = 0xdc81, SAMPLE_SIZE = 0xdc82,
                   SAMPLE_HEIGHT = 0xdc83, SAMPLE_WIDTH = 0xdc84, SAMPLE_DURATION = 0xdc85,
                   SAMPLE_DATA = 0xdc86, WIDTH = 0xdc87, HEIGHT = 0xdc88, DURATION = 0xdc89,
                   RATING = 0xdc8a, TRACK = 0xdc8b, GENRE = 0xdc8c, USE_COUNT = 0xdc91,
                   COMPOSER = 0xdc96, ORIGINAL_RELEASE_DATE = 0xdc99, ALBUM_NAME = 0xdc9a,
                   ALBUM_ARTIST = 0xdc9b, BITRATE_TYPE = 0xde92, SAMPLE_RATE = 0xde93,
                   NUMBER_OF_CHANNELS = 0xde94, AUDIO_WAVE_CODEC = 0xde99, AUDIO_BITRATE = 0xde9a,
                   VIDEO_FOURCC = 0xde9b;
constexpr uint16_t BATTERY_LEVEL = 0x5001, SECURE_TIME = 0xd101, DEVICE_CERTIFICATE = 0xd102,
                   SYNCHRONIZATION_PARTNER = 0xd401, FRIENDLY_NAME = 0xd402;
}  // namespace prop

// ---------------------------------------------------------------------------------------------
// Property values and descriptions.

struct Value {
  uint16_t type = dt::UNDEF;
  uint64_t u = 0;               // integer types (two's complement), low half of 128-bit types
  uint64_t hi = 0;              // high half of 128-bit types
  std::u16string str;           // STR
  std::vector<uint64_t> array;  // array types; each element in the low bits

  static Value integer(uint16_t type, uint64_t v) {
    Value x;
    x.type = type;
    x.u = v;
    return x;
  }
  static Value string(std::string_view utf8_text) {
    Value x;
    x.type = dt::STR;
    x.str = utf16(utf8_text);
    return x;
  }
  static Value bytes(const std::vector<uint8_t> &b) {
    Value x;
    x.type = dt::AUINT8;
    x.array.assign(b.begin(), b.end());
    return x;
  }
  std::string text() const { return utf8(str); }
  int64_t as_signed() const;  // sign-extended by the type's width
  bool operator==(const Value &o) const {
    return type == o.type && u == o.u && hi == o.hi && str == o.str && array == o.array;
  }
  bool operator!=(const Value &o) const { return !(*this == o); }
};

// Forms of a property description.
namespace form {
constexpr uint8_t NONE = 0, RANGE = 1, ENUMERATION = 2, DATETIME = 3, FIXED_ARRAY = 4, REGEX = 5,
                  BYTE_ARRAY = 6, LONG_STRING = 0xff;
}  // namespace form

struct PropDesc {
  uint16_t code = 0;
  uint16_t type = dt::UINT32;
  bool settable = false;
  Value factory_default;  // typed as `type`; an empty value of that type when unset
  uint32_t group = 0;     // object properties only
  uint8_t form = form::NONE;
  Value min, max, step;       // RANGE
  std::vector<Value> values;  // ENUMERATION
  std::u16string regex;       // REGEX
  uint32_t max_length = 0;    // FIXED_ARRAY (16-bit on the wire), BYTE_ARRAY, LONG_STRING
};

// Built-in descriptions of the standard object properties, for a format and an ObjectSize type.
std::vector<PropDesc> default_object_props(uint16_t format, uint16_t object_size_type = dt::UINT64);
PropDesc range_desc(uint16_t code, uint16_t type, bool settable, uint64_t min, uint64_t max,
                    uint64_t step, uint64_t def = 0);
PropDesc enum_desc(uint16_t code, uint16_t type, bool settable, std::vector<uint64_t> values,
                   uint64_t def = 0);
PropDesc string_desc(uint16_t code, bool settable, uint8_t form = form::NONE);

// ---------------------------------------------------------------------------------------------
// USB descriptors of a device.

struct EndpointDesc {
  uint8_t address = 0x81;  // direction bit 0x80 for IN
  uint8_t attributes = 2;  // 2 bulk, 3 interrupt
  uint16_t max_packet = 512;
  uint8_t interval = 0;
};

struct InterfaceDesc {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = 6, subclass = 1, protocol = 1;  // still image capture
  std::string name;                             // iInterface string; empty: no string
  uint8_t name_index = 0;                       // 0: assigned from the string table
  std::vector<EndpointDesc> endpoints;
};

struct ConfigDesc {
  uint8_t value = 1;
  std::string name;
  uint8_t name_index = 0;  // 0: assigned from the string table
  uint8_t attributes = 0xc0;
  uint8_t max_power = 50;
  std::vector<InterfaceDesc> interfaces;  // entries with the same number are alternate settings
};

// The answers to the vendor OS descriptor probe: the string descriptor 0xee ("MSFT100" and a
// vendor code) and the vendor requests with wIndex 4 (extended compatibility ID) and 5
// (extended properties). Each reply can be replaced by raw bytes; an empty optional in `raw_*`
// keeps the generated reply.
struct OsDescriptor {
  bool present = false;  // false: the 0xee string request stalls
  uint8_t vendor_code = 0xfe;
  std::string compat_id = "MTP";
  std::string sub_compat_id;
  enum Index5 { kSameAsIndex4, kStall, kShort } index5 = kSameAsIndex4;
  std::optional<std::vector<uint8_t>> raw_string, raw_index4, raw_index5;
};

struct UsbDescriptors {
  uint16_t vendor_id = 0x0b20, product_id = 0xddee;
  uint16_t bcd_usb = 0x0200, bcd_device = 0x0100;
  uint8_t cls = 0, subclass = 0, protocol = 0, ep0_max_packet = 64;
  std::string manufacturer, product, serial;
  uint16_t langid = 0x0409;
  std::vector<ConfigDesc> configs;
  OsDescriptor os;
  // The device descriptor as the device sent it (bridged devices); empty: built from the
  // fields above, with string indices assigned in the order manufacturer, product, serial,
  // configuration and interface names.
  std::vector<uint8_t> raw_device;
};

// Descriptors of a typical MTP device: one configuration, one still-image interface with bulk
// IN 0x81, bulk OUT 0x02 and interrupt IN 0x83 (packets of `max_packet`, 64 for interrupt).
UsbDescriptors mtp_descriptors(uint16_t vid, uint16_t pid, uint16_t max_packet = 512,
                               std::string interface_name = "MTP");
UsbDescriptors hub_descriptors();
UsbDescriptors mouse_descriptors();

// ---------------------------------------------------------------------------------------------
// The traffic log: one entry per libusb call.

enum class Call {
  init,
  find_busses,
  find_devices,
  get_busses,
  open,
  close,
  set_configuration,
  claim_interface,
  release_interface,
  set_altinterface,
  bulk_write,
  bulk_read,
  interrupt_write,
  interrupt_read,
  control_msg,
  get_string,
  get_string_simple,
  get_descriptor,
  get_descriptor_by_endpoint,
  clear_halt,
  resetep,
  reset,
  get_driver_np,
  detach_kernel_driver_np
};
const char *call_name(Call c);

struct LogEntry {
  Call call;
  uint32_t bus = 0;  // location of the device's bus (0 for calls without a device)
  uint8_t devnum = 0;
  int endpoint = -1;  // transfers, clear_halt, resetep; interface for claim/release
  uint8_t request_type = 0, request = 0;  // control_msg and descriptor calls
  uint16_t value = 0, index = 0;
  int requested = 0;  // requested length (size argument)
  int timeout = 0;
  int result = 0;             // the call's return value
  std::vector<uint8_t> data;  // bytes moved (written, or read), at most the log's prefix limit
  uint64_t data_size = 0;     // bytes moved in total
  // The device's virtual clock (Device::virtual_time_ns) when the call's first packet began on
  // the link and when its last packet ended; both the time of the call for calls that moved no
  // packet, and for every call while the link model is off.
  uint64_t start_ns = 0, end_ns = 0;
};

class Log {
 public:
  std::vector<LogEntry> entries() const;        // a copy
  std::vector<LogEntry> entries(Call c) const;  // only calls of one kind
  size_t size() const;
  uint64_t dropped() const;  // entries dropped by the entry limit
  // Calls of one kind logged since the last clear(), also those whose entries the entry limit
  // dropped (none while the log is off).
  uint64_t count(Call c) const;
  void clear();
  void set_enabled(bool on);
  void set_prefix_limit(size_t bytes);  // default 512
  void set_entry_limit(size_t n);       // default 100000; the oldest entries go first
  std::string dump() const;             // one line per entry, for failure messages
  // Appends the operation code of every request container the host writes (to any device, the
  // log on or off) to the file at path as a line of four hexadecimal digits ("1001"), so that
  // a program run under a scenario leaves the commands it sent for another to count; empty
  // stops. False when the file cannot be opened.
  bool set_commands_file(const std::string &path);

  struct State;
  explicit Log(State *s) : s_(s) {}

 private:
  State *s_;
};

// ---------------------------------------------------------------------------------------------
// Devices on the virtual bus and the behaviour behind them.

struct Setup {
  uint8_t request_type = 0, request = 0;
  uint16_t value = 0, index = 0, length = 0;
};
constexpr int kStall = -1;

class Device;

// One IN transfer as the device queues it: `head` bytes, then `body_len` bytes of `body` read
// from `body_off` on, then `tail` bytes. The trailer says how a transfer whose length is a multiple
// of the packet size ends: a zero-length packet (USB's rule), nothing (it runs into the next
// transfer), or one padding byte.
struct InSource {
  virtual ~InSource() = default;
  virtual void read(uint64_t offset, uint8_t *dst, size_t n) const = 0;
};
struct InTransfer {
  std::vector<uint8_t> head;
  std::shared_ptr<const InSource> body;
  uint64_t body_off = 0, body_len = 0;
  std::vector<uint8_t> tail;
  enum Trailer { kZeroLengthPacket, kNone, kPadByte } trailer = kZeroLengthPacket;
  uint64_t length() const { return head.size() + body_len + tail.size(); }
};

// The function of a device: what stands behind its endpoints. The USB core handles the
// standard requests (descriptors it was given, configuration, endpoint halt) itself unless
// `forwards_descriptors` is true, in which case every request except the endpoint halt
// requests reaches `control`.
class Function {
 public:
  virtual ~Function() = default;
  virtual void attached(Device &dev) { dev_ = &dev; }
  // Bytes of one host OUT write on endpoint `ep`; `end` is true when this write ended the
  // transfer (a short or zero-length packet).
  virtual void bulk_out(uint8_t ep, const uint8_t *data, size_t n, bool end) {}
  // A control request; returns the number of data bytes (IN: written to `data`, at most
  // `setup.length`) or kStall.
  virtual int control(const Setup &setup, uint8_t *data) { return kStall; }
  // The host reads `ep` and nothing is queued: queue something now and return true, or return
  // false (the read times out).
  virtual bool bulk_in_wanted(uint8_t ep, int len) { return false; }
  virtual bool forwards_descriptors() const { return false; }
  virtual void bus_reset() {}
  virtual void configured(int value) {}
  virtual void interface_released(int ifc) {}
  virtual void detached() {}

 protected:
  Device *dev_ = nullptr;
};

class MtpDevice;
struct DeviceState;

// The link model: what a real USB 2.0 bus charges for bulk transfers, so that a program can be
// told how long its traffic would take on one. Off by default. Each bulk call (usb_bulk_read or
// usb_bulk_write on a bulk endpoint) costs 100 us before its first packet, its first packet goes
// at the start of the next (micro)frame, and its packets follow at most 13 per 125 us microframe
// at high speed, at most 19 per 1 ms frame at full speed; the call ends with its last packet (a
// short packet, a zero-length one included, ends a read). A read that times out lasts its
// timeout. The time is counted on the device's virtual clock, never slept; control and interrupt
// transfers cost nothing. Packets have the endpoint's size: give a high-speed device 512-byte
// and a full-speed one 64-byte packets (mtp_descriptors), and the limits are 53.248 MB/s and
// 1.216 MB/s of payload.
enum class LinkSpeed { kOff, kHighSpeed, kFullSpeed };

class Device {
 public:
  uint32_t bus() const;  // location of its bus
  uint8_t devnum() const;
  bool plugged() const;
  const UsbDescriptors &descriptors() const;
  Function *function() const;
  MtpDevice *mtp() const;  // the MTP model behind it, or null

  // Endpoint state as the device sees it.
  bool halted(uint8_t ep) const;
  void halt(uint8_t ep);
  void queue_in(uint8_t ep, InTransfer t);
  void clear_in(uint8_t ep);           // drop queued IN data
  size_t queued_in(uint8_t ep) const;  // transfers waiting
  uint64_t bulk_bytes() const;         // bytes moved on non-control endpoints
  // Disconnect when `bytes` more bulk bytes have moved (0 disables).
  void disconnect_after(uint64_t bytes);
  bool interface_claimed(int ifc) const;
  // The link model of the device's bulk calls (LinkSpeed), from the next call on.
  void set_link(LinkSpeed speed);
  LinkSpeed link() const;
  // The device's virtual clock in nanoseconds: what its bulk calls cost on the link model and,
  // for an MTP device, the latency of its transactions (MtpConfig::transaction_latency_ns),
  // since it was plugged in or MtpDevice::reset_counters(). Nothing sleeps.
  uint64_t virtual_time_ns() const;

  explicit Device(std::unique_ptr<DeviceState> s);
  ~Device();
  DeviceState &state() { return *s_; }

 private:
  std::unique_ptr<DeviceState> s_;
};

// ---------------------------------------------------------------------------------------------
// The MTP device model.

struct Content {
  enum Kind { kNone, kInline, kFile, kSynthetic, kReceived } kind = kNone;
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // kInline, kReceived (when kept)
  std::string path;                                   // kFile
  uint64_t seed = 0;                                  // kSynthetic
  uint64_t size = 0;                                  // every kind
  uint64_t digest = 0;                                // kReceived: digest of all bytes received
  std::vector<uint8_t> prefix;                        // kReceived: the first bytes when not kept

  static Content inline_bytes(std::vector<uint8_t> b);
  static Content inline_text(std::string_view s);
  static Content file(std::string path);  // size taken from the file now
  static Content synthetic(uint64_t seed, uint64_t size);
};

struct NewObject {
  uint32_t handle = 0;   // 0: the next free handle
  uint32_t storage = 0;  // 0: the first storage (or the parent's)
  uint32_t parent = 0;   // 0: root
  uint16_t format = fmt::UNDEFINED;
  std::string name;
  uint16_t protection = 0;
  uint16_t association_type = 0;  // folders: 1 (generic folder) when left 0
  uint32_t association_desc = 0;
  Content content;
  std::vector<std::pair<uint16_t, Value>> props;  // further object properties
  std::vector<uint32_t> references;
};

struct Object {
  uint32_t handle = 0, storage = 0, parent = 0;
  uint16_t format = 0, protection = 0, association_type = 0;
  uint32_t association_desc = 0;
  std::u16string name;
  uint64_t size = 0;  // ObjectSize
  Content content;
  std::vector<std::pair<uint16_t, Value>> props;  // properties other than the core ones
  std::vector<uint32_t> references;
  bool complete = true;  // false while announced but its data not yet sent

  std::string name_utf8() const { return utf8(name); }
  const Value *property(uint16_t code) const;  // from `props`
  std::string text(uint16_t code) const;       // a STR property, "" when absent
  // The object's bytes (inline, file, synthetic or received when kept); throws when unknown.
  std::vector<uint8_t> read(uint64_t offset, size_t n) const;
  uint64_t digest() const;  // digest of the whole content
};

struct Storage {
  uint32_t id = 0x00010001;
  uint16_t type = 3;        // fixed RAM
  uint16_t filesystem = 2;  // generic hierarchical
  uint16_t access = 0;      // read-write
  uint64_t capacity = 8ull << 30;
  std::optional<uint64_t> free_space;  // unset: capacity minus the objects on it
  uint32_t free_objects = 0xffffffff;
  std::string description = "Internal storage";
  std::string volume;
  // Not empty: the storage lives in this local folder (its folders and files are the objects),
  // and what the host changes lands there, so it outlives the process.
  std::string folder;
};

struct DeviceProp {
  PropDesc desc;  // code, type, settable, factory default, form
  Value current;
};

// Peculiarities of real devices, each a switch.
struct Quirks {
  bool no_zero_length_packet = false;           // IN transfers of a packet multiple end without ZLP
  bool no_zero_length_packet_pad_byte = false;  // ... and end with one padding byte instead
  bool split_header = false;                    // data header in a transfer of its own
  bool glue_response_to_data = false;           // response in the same transfer as the data
  std::optional<uint16_t> foreign_data_code;    // code field of data containers
  int32_t wrong_response_transaction_id = 0;    // added to the transaction id of responses
  bool proplist_all_refused = false;            // whole-device GetObjectPropList refused ...
  uint16_t proplist_all_refused_code = rc::DEPTH_UNSUPPORTED;  // ... with this
  bool proplist_all_short = false;  // whole-device list carries half its elements
  bool proplist_broken = false;     // every property list carries half its elements
  // GetObjectPropList for one object at a time only: a list of the objects below a handle
  // (depth other than 0) and the whole-device list are refused with rc::DEPTH_UNSUPPORTED
  // (0xa808), as on many players.
  bool proplist_object_only = false;
  // Folders (0: the root) whose list of the objects directly below them is refused with
  // proplist_children_refused_code.
  std::vector<uint32_t> proplist_children_refused;
  uint16_t proplist_children_refused_code = rc::GENERAL_ERROR;
  // A list of the objects below a handle (depth other than 0, the whole device aside) is
  // answered as the list of that object alone (depth 0), and for the root (handle 0) with no
  // elements, as umtp-responder does: the folder's children are never in it.
  bool proplist_depth_ignored = false;
  bool ogg_as_undefined = false;  // OGG objects reported with format Undefined
  bool no_ogg_format = false;     // OGG not a format of the device (refused)
  bool ascii_names_only = false;  // names with non-ASCII characters refused
  std::vector<uint16_t> unsupported_operations;
  bool spl_playlists = false;  // playlists are .spl files, no playlist format
  int spl_version = 1;
  bool setobjproplist_ignored = false;         // SetObjectPropList answers OK, changes nothing
  bool refuses_sample_dimensions = false;      // sample width/height writes refused
  bool refuses_date_modified = false;          // DateModified writes refused
  bool needs_os_descriptor_probe = false;      // bulk silent until the OS descriptor probe ran
  bool hangs_after_interface_release = false;  // bulk silent after release until re-plugged
  bool lists_no_events = false;                // DeviceInfo lists no events
  bool lists_no_playback_formats = false;      // DeviceInfo lists no playback formats
  // After a Cancel Request (all off: the device drops what it had queued and is ready at once).
  bool cancel_stalls_in = false;         // stops at once and halts the bulk IN endpoint
  uint64_t cancel_sends_queued = 0;      // sends up to this many more bytes of the data container
                                         // in flight (the part it had queued), then no response
  uint32_t cancel_status_busy = 0;       // Get Device Status answers Device Busy this many times
  bool stuck_after_late_cancel = false;  // a cancel once the transaction's data and response
                                         // went out leaves the bulk pipes silent until re-plugged
  // Writes the data of a container to the host this many bytes at a time (0: off). A Cancel
  // Request in such a data phase lets the write in progress go on to its end, the container up
  // to the next multiple of this many bytes (no transfer end, no response), and the device
  // takes the cancel up only once the host has read it: a Get Device Status asked before finds
  // the device waiting for its writer, and it gives the connection up (the request stalls, the
  // bulk pipes stay silent until re-plugged), as umtp-responder does when its writer has not
  // let go of a write the host does not read within half a second.
  uint32_t cancel_finishes_write = 0;
  // Takes in a host's data this many bytes behind the host (0: at once). A Cancel Request in a
  // host-to-device data phase leaves those bytes out of the object, which stays, incomplete;
  // the device takes them, and whatever else comes until the transfer they were part of ends,
  // for commands: every 8192 bytes, and what is left at the transfer's end, is answered
  // Operation Not Supported with the transaction id its bytes 8-11 hold (umtp-responder).
  uint32_t cancel_takes_rest_as_commands = 0;
  // Objects of 4 GiB and more: the data header's length and ObjectInfo's ObjectCompressedSize
  // carry the low 32 bits (of size + 12, of size) instead of 0xFFFFFFFF.
  bool wrapped_length = false;
  // The first OpenSession's response comes late: only when the next command arrives (after the
  // host timed out, retried and maybe reset the device).
  bool late_open_session_response = false;
  // Objects are files by name, as on devices that keep a plain file system behind the
  // protocol: announcing a file whose name the folder already holds overwrites that file (the
  // answer carries the existing object's handle), renaming a file onto the name of another
  // replaces that one's content, and deleting a file deletes every object of its name.
  bool files_by_name = false;
  // Every file is kept with format Undefined, whatever format it was announced with (devices
  // that keep a plain file system behind the protocol); give such a device descriptions for
  // Undefined and folders only, and other formats are not described.
  bool files_as_undefined = false;
  // A rename (ObjectFileName set) keeps the name with each character a FAT name cannot hold
  // (\ / : * ? " < > |) replaced by '_', and answers OK all the same, as devices that keep a
  // FAT file system behind the protocol do.
  bool renames_alter_names = false;
  // Deleting a folder that holds objects is refused with refuses_full_folder_delete_code and
  // deletes nothing: such devices delete folders only once they are empty.
  bool refuses_full_folder_delete = false;
  uint16_t refuses_full_folder_delete_code = rc::ACCESS_DENIED;
  // Deleting a folder deletes what it holds but keeps the folder, and answers OK.
  bool folder_delete_keeps_folder = false;
  // A SET_CONFIGURATION while the device is configured (the light reset a host sends when it
  // sets the configuration already set; unconfiguring too) disables and re-enables the device's
  // function, which restarts this many transactions later (0: at the next one): its session is
  // gone, and until a new OpenSession it answers every operation, GetDeviceInfo too, with
  // Session Not Open (umtp-responder on a loaded machine). Unset: a configuration set changes
  // nothing.
  std::optional<uint32_t> session_lost_after_reconfiguration;
  bool get_configuration_stalls = false;  // GET_CONFIGURATION is answered with a stall
  // GetPartialObject and GetPartialObject64 send at most this many bytes (0: as many as asked
  // and the object holds), as devices that cap each read do.
  uint32_t partial_read_limit = 0;
  // ... and this many bytes more than that (the object's next bytes, zeros past its end).
  uint32_t partial_reads_longer_by = 0;
  bool move_leaves_object = false;  // MoveObject answers OK and leaves the object where it was
};

// A fault: when an operation matches, the device misbehaves as `action` says.
struct Fault {
  enum Action {
    kStall,        // halt `endpoint` (0x80-ish IN or OUT address; 0: the bulk IN) and drop the
                   // transaction
    kTimeout,      // swallow the transaction: no data, no response
    kDisconnect,   // unplug after `bytes` more bulk bytes (0: at once)
    kBusy,         // answer Device Busy
    kRefuse,       // answer `code`
    kShortData,    // data phase `short_by` bytes shorter than its header announces
    kMalformed,    // data phase payload replaced by `payload`
    kLongData,     // data phase carries `bytes` bytes more than its header announces
    kRawData,      // data phase transfer replaced by `payload`, header included
    kRawResponse,  // response transfer replaced by `payload`
  } action = kRefuse;
  uint16_t operation = 0;  // 0: any operation
  uint32_t skip = 0;       // let this many matching transactions pass first
  uint32_t times = 1;      // how many times it fires; 0: always
  uint16_t code = rc::GENERAL_ERROR;
  uint8_t endpoint = 0;
  uint64_t bytes = 0;
  uint32_t short_by = 1;
  std::vector<uint8_t> payload;  // kMalformed, kRawData, kRawResponse
};

// Faults of the interrupt pipe, for tests of a host against a hostile device.
struct EventFaults {
  // How every event container goes out: whole; cut to its first 8 bytes; 4 bytes longer than an
  // event container can be (a fourth parameter, the length saying so); as a response container
  // (type 3).
  enum Form { kWhole, kShort, kLong, kWrongType } form = kWhole;
  // An event storm: when a session opens, `storm` events of `storm_code` naming handles the
  // device has no object of, from `storm_first_handle` on (into the event queue, whose limit
  // holds for them too).
  uint32_t storm = 0;
  uint16_t storm_code = 0x4002;  // ObjectAdded
  uint32_t storm_first_handle = 0x7f000000;
};

// A change the device's own side makes while it runs (a phone that takes a picture, a card put
// in), with its events: it happens once `after` transactions have begun since plug-in, before the
// next one runs or when the host reads the interrupt pipe. The kinds and what they use:
// kAddObject `object`; kRemoveObject `handle` (a folder with what is in it); kSetProperty
// `handle`, `code`, `value` (ObjectInfoChanged for the name and the protection, ObjectPropChanged
// for others); kAddStorage `storage` (kept in memory, also with a folder); kRemoveStorage
// `storage_id` (its objects go with it); kSetFreeSpace `storage_id`, `free_space` (unset: from the
// objects again).
struct DeviceChange {
  enum Kind {
    kAddObject,
    kRemoveObject,
    kSetProperty,
    kAddStorage,
    kRemoveStorage,
    kSetFreeSpace
  } kind = kAddObject;
  uint64_t after = 0;
  NewObject object;
  uint32_t handle = 0;
  uint16_t code = 0;
  Value value;
  Storage storage;
  uint32_t storage_id = 0;
  std::optional<uint64_t> free_space;
};

struct MtpConfig {
  UsbDescriptors usb = mtp_descriptors(0x0b20, 0xddee);
  // DeviceInfo
  uint16_t standard_version = 100;
  uint32_t vendor_extension_id = 6;
  uint16_t vendor_extension_version = 100;
  std::string vendor_extension_desc = "microsoft.com: 1.0;";
  uint16_t functional_mode = 0;
  std::vector<uint16_t> operations;  // empty: every operation the model implements
  std::vector<uint16_t> events;      // empty: the events the model sends
  std::vector<uint16_t> capture_formats;
  std::vector<uint16_t> playback_formats;  // empty: the keys of `formats`
  std::string manufacturer = "Tarvo", model = "Virtual Player", device_version = "1.0",
              serial = "0123456789abcdef";
  // Object property descriptions per format; formats not listed get default_object_props().
  std::map<uint16_t, std::vector<PropDesc>> formats;
  uint16_t object_size_type = dt::UINT64;
  std::vector<DeviceProp> device_props;  // empty: none (see default_device_props())
  std::vector<Storage> storages;         // empty: one default storage
  std::vector<NewObject> objects;
  Quirks quirks;
  std::vector<Fault> faults;
  bool events_enabled = true;  // raise events on the interrupt pipe for changes
  // Events the interrupt pipe holds until the host reads them (0: no limit), and what a full
  // queue does with one more: drops the oldest (the device loses events without a word), drops
  // the new one, or drops the new one and puts an Unreported Status event (0x400E) in place of the
  // newest it holds, once, as devices that count what they lost.
  uint32_t event_queue_limit = 16;
  enum EventOverflow { kDropOldest, kDropNewest, kUnreportedStatus } event_overflow = kDropOldest;
  EventFaults event_faults;
  std::vector<DeviceChange> changes;         // made in the order of `after`
  uint64_t keep_received_limit = 16u << 20;  // received objects up to this size are kept whole
  // Device time each transaction costs, in nanoseconds. Counted on the device's virtual clock
  // (see MtpDevice::virtual_time_ns), never slept.
  uint64_t transaction_latency_ns = 0;
  uint32_t first_handle = 1;
};

std::vector<DeviceProp> default_device_props(const std::string &friendly_name = "Player",
                                             uint8_t battery_max = 100, uint8_t battery_now = 80);
// The default set of playback formats with their property descriptions.
std::map<uint16_t, std::vector<PropDesc>> default_formats(uint16_t object_size_type = dt::UINT64);

// Objects generated for benchmarks: `count` objects of `format` under `parent`, each with
// `properties` further text properties (Name, Artist, ... then generic ones), sizes `size`
// and synthetic content seeded from `seed` and the index.
struct GeneratedSet {
  uint32_t count = 0;
  uint32_t properties = 0;
  uint16_t format = fmt::MP3;
  uint32_t storage = 0, parent = 0;
  uint64_t size = 4096;
  uint64_t seed = 1;
  std::string name_prefix = "track";
};
void generate_objects(MtpConfig &cfg, const GeneratedSet &set);

struct Transaction {
  uint16_t code = 0;
  uint32_t transaction_id = 0, session_id = 0;
  std::vector<uint32_t> params;
  uint16_t response = 0;  // 0: no response sent (cancelled, swallowed)
  std::vector<uint32_t> response_params;
  uint64_t data_out = 0, data_in = 0;  // data phase payload bytes
};

class MtpDevice : public Function {
 public:
  explicit MtpDevice(MtpConfig cfg);
  ~MtpDevice() override;

  // The configuration the device was built from; its objects have moved into the model (see
  // handles() and object()), so config().objects is empty.
  const MtpConfig &config() const;
  Quirks &quirks();
  void add_fault(Fault f);
  void clear_faults();

  // State after (or during) a run.
  bool session_open() const;
  uint32_t session_id() const;
  std::vector<Transaction> transactions() const;  // the latest 50000 to 100000
  // Transactions begun (request containers received) since plug-in or reset_counters(), and
  // the device's virtual time since then (Device::virtual_time_ns): each transaction charges the
  // latency set when it began, and the link model, when it is on, what the bulk calls cost.
  // reset_counters() sets both to 0.
  uint64_t transaction_count() const;
  uint64_t virtual_time_ns() const;
  void set_transaction_latency(uint64_t ns);
  void reset_counters();
  std::vector<uint32_t> handles() const;  // in handle order
  const Object *object(uint32_t handle) const;
  const Object *find(std::string_view name_utf8, uint32_t parent = 0xffffffff) const;
  std::vector<Storage> storages() const;  // with free space as it is now
  const DeviceProp *device_prop(uint16_t code) const;
  // Changes of the device's own side, each with the events a device raises for it while a
  // session is open (see DeviceChange); on a storage backed by a folder the folder follows.
  uint32_t add_object(const NewObject &obj);  // returns the handle; ObjectAdded
  bool remove_object(uint32_t handle);        // false when there is no such object
  bool set_object_prop(uint32_t handle, uint16_t code, Value v);
  void add_storage(Storage s);                                      // StoreAdded
  bool remove_storage(uint32_t id);                                 // StoreRemoved
  void set_free_space(uint32_t id, std::optional<uint64_t> bytes);  // StorageInfoChanged
  void change(const DeviceChange &c);                               // any of the above
  void set_device_prop(uint16_t code, Value v);
  // Queues an event as it is, whether a session is open or not.
  void queue_event(uint16_t code, std::vector<uint32_t> params);

  // Function
  void attached(Device &dev) override;
  void bulk_out(uint8_t ep, const uint8_t *data, size_t n, bool end) override;
  int control(const Setup &setup, uint8_t *data) override;
  void bus_reset() override;
  void configured(int value) override;
  void interface_released(int ifc) override;
  // The host reads the interrupt pipe with nothing queued: changes that are due are made, and
  // storages backed by a folder are compared with their folders (events for what changed there).
  bool bulk_in_wanted(uint8_t ep, int len) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_;
};

// ---------------------------------------------------------------------------------------------
// The universe.

// Unplugs everything, removes all buses, clears the log, and forgets TARVO_VUSB (a scenario
// named there is no longer loaded by the next libusb call).
void reset();
// Adds a bus; location 0 takes the next number. Returns the location.
uint32_t add_bus(uint32_t location = 0);
// Plugs a device into a bus (created when missing). `devnum` 0 takes the next free number.
Device &plug(uint32_t bus, UsbDescriptors usbd, std::shared_ptr<Function> fn = nullptr,
             uint8_t devnum = 0);
MtpDevice &plug_mtp(uint32_t bus, MtpConfig cfg, uint8_t devnum = 0);
// Plugs a bridged device: connects to the responder listening on `socket_path` and reads its
// descriptors (framing in vusb/README.md). The bus waits up to `wait_ms` for a frame when the
// host reads and nothing has arrived. Throws when the responder cannot be reached or does not
// describe itself.
Device &plug_bridge(uint32_t bus, const std::string &socket_path, uint8_t devnum = 0,
                    int wait_ms = 1000);
// A raw responder: a device without a model whose answers come from a script (fuzzing, replays
// of recorded sessions). The script is a sequence of chunks, each an op byte (low 4 bits) and,
// for ops 0x0-0x3, 0x7 and 0x9, a 16-bit little-endian length and that many bytes:
//   0x0 bulk IN transfer (a zero-length packet follows a packet multiple, by USB's rule)
//   0x1 bulk IN transfer without that zero-length packet
//   0x2, 0x3 as 0x0, 0x1 with bytes 8-11 set to the transaction id of the host's latest command
//   0x4 the bulk IN endpoint stalls    0x5 one bulk IN read times out    0x6 the device goes away
//   0x7 interrupt IN transfer          0x8 one interrupt IN read times out
//   0x9 control reply with these bytes 0xa the control request stalls    0xb-0xf nothing
// Each pipe takes its own chunks in order, when the host reads it (bulk IN, interrupt IN) or
// sends a control request that reaches the device; bulk OUT is accepted and changes nothing but
// the transaction id. A pipe with no chunks left times out; a control request then stalls.
// With `describes` false the device has the descriptors `usbd` and the bus answers the standard
// and OS descriptor requests; only class requests take control chunks. With `describes` true
// the first two control chunks are its device and configuration descriptors (`usbd` is not
// used) and every control request except the endpoint halt requests takes the next chunk.
struct RawScript {
  std::vector<uint8_t> bytes;
  bool describes = false;
};
Device &plug_raw(uint32_t bus, UsbDescriptors usbd, const RawScript &script, uint8_t devnum = 0);
// The script that makes a raw responder answer as a device did in a session: every bulk IN
// read on `bulk_in`, every interrupt read on `interrupt_in` and every class request of `entries`
// becomes a chunk (containers that carry the command's transaction id are stamped); with
// `every_control`, for a device that describes itself, so does every other control request
// except the endpoint halt requests (put its two descriptor chunks in front). The log must hold
// whole transfers (set_prefix_limit); throws otherwise.
std::vector<uint8_t> raw_script(const std::vector<LogEntry> &entries, bool every_control = false,
                                uint8_t bulk_in = 0x81, uint8_t interrupt_in = 0x83);
Device &device_of(const MtpDevice &m);
void unplug(Device &dev);
// Plugs an unplugged device in again (it gets a new device number, as on hardware).
Device &replug(Device &dev);
std::vector<Device *> devices();  // plugged ones, in bus and plug order
Log log();
// The request containers (PTP command blocks) among the bulk writes of log entries: the
// transactions the host began, as the log shows them.
size_t request_containers(const std::vector<LogEntry> &entries);
// Whether each bus shows a root hub as device 1 (default true; set before plugging).
void set_root_hubs(bool on);

// Scenarios (JSON, documented in vusb/README.md). Loading adds to what is there.
void load_scenario(std::string_view json);
void load_scenario_file(const std::string &path);

}  // namespace tarvo::vusb

// The same for programs in other languages (C, or Python through ctypes): plain functions that
// never throw. The two loads return 0, or -1 with the reason in tarvo_vusb_error() (valid until
// the next call of this thread).
extern "C" {
void tarvo_vusb_reset(void);
int tarvo_vusb_load_scenario(char const *json);
int tarvo_vusb_load_scenario_file(char const *path);
char const *tarvo_vusb_error(void);
}

#endif  // TARVO_VUSB_H
