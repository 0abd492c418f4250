/*
 * Internals of the virtual USB device shared by its source files.
 */
#ifndef TARVO_VUSB_INTERNAL_H
#define TARVO_VUSB_INTERNAL_H

#include <usb.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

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
  // The bytes value() writes.
  static size_t value_bytes(const Value &v, uint16_t type);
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
  // The next k bytes where they lie, or null (and not ok) when fewer are left.
  const uint8_t *take(size_t k) {
    if (!need(k)) return nullptr;
    const uint8_t *at = p_ + pos_;
    pos_ += k;
    return at;
  }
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
  int transfer_timeout = 0;  // milliseconds of the bulk transfer under way (0: none given)
  LinkSpeed link = LinkSpeed::kOff;
  uint64_t clock_ns = 0;  // the device's virtual clock (Device::virtual_time_ns)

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
  std::map<Call, uint64_t> counts;  // calls logged by kind
  bool enabled = true;
  size_t prefix = 512;
  size_t limit = 100000;
  FILE *commands = nullptr;  // set_commands_file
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

// USB core operations (universe lock held). The bulk transfers add the packets that went over
// the wire (a zero-length one, and one lost to babble, included) to *packets.
int core_bulk_out(DeviceState &d, uint8_t ep, const uint8_t *data, int n, uint64_t *packets);
int core_bulk_in(DeviceState &d, uint8_t ep, uint8_t *data, int n, uint64_t *packets);
// The link model (link.cpp): when the packets of a bulk call on endpoint `ep` that began at
// `begin_ns` on the device's clock went, and when the call ended (after `timeout_ms` for a read
// that timed out; 0: it did not). Both are begin_ns while the link model is off, or for an
// endpoint that is not a bulk one.
struct LinkTime {
  uint64_t first_ns = 0, last_ns = 0, end_ns = 0;
};
LinkTime link_time(const DeviceState &d, uint8_t ep, uint64_t begin_ns, uint64_t packets,
                   int timeout_ms);
int core_control(DeviceState &d, const Setup &s, uint8_t *data);
void core_bus_reset(DeviceState &d);
void core_unplug(DeviceState &d);
std::vector<uint8_t> config_descriptor_bytes(const ConfigDesc &c);
// A configuration descriptor with its interfaces and endpoints as a device sent it; what does
// not parse is left out (name indices stay as sent).
ConfigDesc parse_config_descriptor(const std::vector<uint8_t> &b);
std::vector<uint8_t> device_descriptor_bytes(const UsbDescriptors &s);
std::vector<std::string> string_table(const UsbDescriptors &s);  // index 1.. -> text
void log_entry(LogEntry e, const void *data, size_t n);
// Notes a bulk write of n bytes in the commands file when it is a request container.
void note_command(const void *data, size_t n);

// Bridge: a device whose function lives behind a Unix stream socket.
Device &plug_bridge_locked(uint32_t bus, const std::string &socket_path, uint8_t devnum,
                           int wait_ms);
uint8_t string_index(const UsbDescriptors &s, const std::string &text);

// ---- The MTP responder (mtp-device.cpp: the model; mtp-stream.cpp: the container stream and
// the faults; mtp-operations.cpp: the operations) ----

namespace op {
constexpr uint16_t GetDeviceInfo = 0x1001, OpenSession = 0x1002, CloseSession = 0x1003,
                   GetStorageIDs = 0x1004, GetStorageInfo = 0x1005, GetNumObjects = 0x1006,
                   GetObjectHandles = 0x1007, GetObjectInfo = 0x1008, GetObject = 0x1009,
                   GetThumb = 0x100a, DeleteObject = 0x100b, SendObjectInfo = 0x100c,
                   SendObject = 0x100d, FormatStore = 0x100f, ResetDevice = 0x1010,
                   SetObjectProtection = 0x1012, GetDevicePropDesc = 0x1014,
                   GetDevicePropValue = 0x1015, SetDevicePropValue = 0x1016,
                   ResetDevicePropValue = 0x1017, MoveObject = 0x1019, CopyObject = 0x101a,
                   GetPartialObject = 0x101b, GetObjectPropsSupported = 0x9801,
                   GetObjectPropDesc = 0x9802, GetObjectPropValue = 0x9803,
                   SetObjectPropValue = 0x9804, GetObjectPropList = 0x9805,
                   SetObjectPropList = 0x9806, GetInterdependentPropDesc = 0x9807,
                   SendObjectPropList = 0x9808, GetObjectReferences = 0x9810,
                   SetObjectReferences = 0x9811;
// Android's operations.
constexpr uint16_t GetPartialObject64 = 0x95c1, SendPartialObject = 0x95c2, TruncateObject = 0x95c3,
                   BeginEditObject = 0x95c4, EndEditObject = 0x95c5;
}  // namespace op

constexpr uint16_t kEvents[] = {0x4002, 0x4003, 0x4004, 0x4005, 0x4006,
                                0x4007, 0x400c, 0x400e, 0xc801};
constexpr uint16_t kEvObjectAdded = 0x4002, kEvObjectRemoved = 0x4003, kEvStoreAdded = 0x4004,
                   kEvStoreRemoved = 0x4005, kEvDevicePropChanged = 0x4006,
                   kEvObjectInfoChanged = 0x4007, kEvStorageInfoChanged = 0x400c,
                   kEvUnreportedStatus = 0x400e, kEvObjectPropChanged = 0xc801;

constexpr uint32_t kAll = 0xffffffff;
constexpr size_t kDatasetLimit = 64u << 20;  // larger datasets from the host are refused

// What the device answers to one command.
struct Reply {
  uint16_t code = rc::OK;
  std::vector<uint32_t> params;
  bool has_data = false;
  std::vector<uint8_t> data;
  std::shared_ptr<const InSource> src;  // instead of `data`
  uint64_t src_off = 0, src_len = 0;
};

inline Reply code_only(uint16_t c, std::vector<uint32_t> p = {}) {
  Reply r;
  r.code = c;
  r.params = std::move(p);
  return r;
}

inline Reply with_data(std::vector<uint8_t> d) {
  Reply r;
  r.has_data = true;
  r.data = std::move(d);
  return r;
}

inline bool non_ascii(const std::u16string &s) {
  for (char16_t c : s)
    if (c >= 0x80) return true;
  return false;
}

struct FaultState {
  Fault f;
  uint32_t seen = 0, fired = 0;
};

// The model's objects by handle. Handles that hosts and scenarios hand out count up from a small
// start, so those below a limit that keeps the table at least half full sit in a table indexed by
// the handle; others sit in an ordered map. A lookup or a delete costs the same on a device of
// any size, and walks go in handle order, as the answers list objects.
class ObjectTable {
 public:
  Object *find(uint32_t h) const;
  size_t count(uint32_t h) const { return find(h) != nullptr ? 1 : 0; }
  size_t size() const { return size_; }
  // Takes an object whose handle is not in the table yet.
  void insert(std::unique_ptr<Object> o);
  void erase(uint32_t h);

  // Calls f(Object &) for every object in handle order; f may not add or remove objects.
  template <typename F>
  void each(F f) const {
    for (const auto &o : dense_)
      if (o) f(*o);
    for (const auto &kv : sparse_) f(*kv.second);
  }

 private:
  std::vector<std::unique_ptr<Object>> dense_;          // index: handle
  std::map<uint32_t, std::unique_ptr<Object>> sparse_;  // handles from dense_.size() on
  size_t size_ = 0;
};

// Each parent's children (0: the root) in the order they arrived. Most objects have none, and a
// delete asks for an object's own list: a bit per handle, set when a handle's list is made and
// never cleared, answers most of those questions without the table.
class ChildLists {
 public:
  using Map = std::unordered_map<uint32_t, std::vector<uint32_t>>;
  Map::iterator find(uint32_t parent) {
    return may_have(parent) ? lists_.find(parent) : lists_.end();
  }
  Map::iterator end() { return lists_.end(); }
  std::vector<uint32_t> &operator[](uint32_t parent) {
    if (parent < kBits) {
      if (parent >= made_.size()) made_.resize(std::max<size_t>(parent + 1, made_.size() * 2));
      made_[parent] = true;
    }
    return lists_[parent];
  }
  size_t erase(uint32_t parent) { return lists_.erase(parent); }
  void erase(Map::iterator it) { lists_.erase(it); }

 private:
  static constexpr uint32_t kBits = 1u << 24;  // handles above have no bit
  bool may_have(uint32_t parent) const {
    return parent >= kBits || (parent < made_.size() && made_[parent]);
  }
  Map lists_;
  std::vector<bool> made_;  // by handle: a list may exist
};

struct MtpDevice::Impl {
  MtpConfig cfg;
  Device *dev = nullptr;
  uint8_t ep_in = 0x81, ep_out = 0x02, ep_int = 0x83;

  // Device model.
  std::vector<Storage> storages;
  std::map<uint32_t, uint64_t> used;  // bytes in use per storage
  ObjectTable objects;
  ChildLists children;
  std::set<uint32_t> referrers;  // objects whose references are not empty
  uint32_t next_handle = 1;
  std::vector<DeviceProp> dprops;
  std::vector<uint16_t> ops;
  std::vector<uint16_t> playback;
  std::vector<FaultState> faults;
  std::vector<Transaction> txlog;
  uint64_t tx_count = 0;  // transactions begun, never trimmed; their latency goes on the
                          // device's clock (DeviceState::clock_ns)
  // False once the model is gone: answers written as the host reads them check it.
  struct Alive {
    std::shared_ptr<bool> flag = std::make_shared<bool>(true);
    Alive() = default;
    Alive(const Alive &) = delete;
    Alive &operator=(const Alive &) = delete;
    ~Alive() { *flag = false; }
  } alive_token;
  std::shared_ptr<const bool> alive = alive_token.flag;

  // Session.
  bool open = false;
  uint32_t session = 0;
  uint32_t pending_object = 0;  // announced by SendObjectInfo / SendObjectPropList
  uint64_t pending_size = 0;
  // Announced by an ObjectInfo whose size is all ones (4 GiB or more): the data phase decides.
  bool pending_size_open = false;
  // Objects with an edit open (BeginEditObject, until EndEditObject or the session's end).
  std::set<uint32_t> editing;

  // Probing and hang states.
  bool probed = false;
  bool hung = false;
  bool cancelled = false;
  bool writer_busy = false;            // cancel_finishes_write: the write in progress goes on
  uint32_t status_busy_left = 0;       // Busy answers to Get Device Status still due after a cancel
  bool late_open_done = false;         // late_open_session_response has held its response
  std::vector<uint8_t> held_response;  // sent in front of the next command's answer
  // The configuration set; a light reset (session_lost_after_reconfiguration) restarts the
  // function when restart_in more transactions have begun, and the restarted function holds
  // no session, not even for GetDeviceInfo, until OpenSession.
  int configuration = 0;
  std::optional<uint32_t> restart_in;
  bool restarted = false;

  // The host OUT stream.
  enum State { kIdle, kData } state = kIdle;
  std::vector<uint8_t> cmdbuf;
  struct Cmd {
    uint16_t code = 0;
    uint32_t tid = 0;
    std::vector<uint32_t> params;
    uint32_t p(size_t i) const { return i < params.size() ? params[i] : 0; }
    FaultState *fault = nullptr;
    size_t tx = 0;  // index in txlog
  } cmd;
  uint8_t hdr[12] = {};
  unsigned hdr_have = 0;
  uint64_t data_expected = 0;  // container length; 0: until the first transfer end
  uint64_t data_received = 0;  // container bytes so far
  std::vector<uint8_t> dataset;
  bool dataset_overflow = false;
  Object *sink = nullptr;
  Digest sink_digest;
  std::shared_ptr<std::vector<uint8_t>> sink_bytes;
  // cancel_takes_rest_as_commands: the bytes of a data phase not yet taken in; after a cancel,
  // what the device takes for commands, with whether the transfer they belong to goes on.
  std::vector<uint8_t> lag;
  std::vector<uint8_t> rest;
  bool rest_open = false;
  bool out_open = false;  // the host's last OUT write did not end its transfer

  // Folder-backed storages (mtp-persist.cpp): each one's folder and where its objects are in
  // it (paths relative to the folder).
  struct Backing {
    std::string dir;
    std::map<uint32_t, std::string> on_disk;
  };
  std::map<uint32_t, Backing> backing;  // by storage id
  int sink_fd = -1;                     // data for a backed storage goes to sink_path
  std::string sink_path;

  // Per format: property code -> index in its description list, built on first use.
  std::map<uint16_t, std::vector<int32_t>> desc_index;

  explicit Impl(MtpConfig c) : cfg(std::move(c)) { build(); }

  // The model.
  void build();
  const std::vector<int32_t> &index_of(uint16_t format);
  const Storage *storage(uint32_t id) const;
  uint64_t free_space(const Storage &s) const;
  Object *obj(uint32_t h);
  std::vector<PropDesc> *descs(uint16_t format);
  const PropDesc *desc(uint16_t format, uint16_t code);
  // The format the host is told about.
  uint16_t reported_format(const Object &o) const;
  // Adds an object. Objects of the scenario may carry formats and properties that
  // the format table does not know yet; those get descriptions of their own.
  uint32_t add(NewObject nob, bool from_host);
  void remove_from_parent(Object &o);
  // files_by_name: the other files of the folder that bear o's name (the same file).
  std::vector<uint32_t> same_file(const Object &o);
  // Deletes an object and everything below it. Returns false when a protected object stayed.
  bool remove(uint32_t h, uint32_t tid);
  static Value coerce(Value v, uint16_t type);
  // The value of a property; `set` tells whether the object has it (core properties always).
  Value get_prop(const Object &o, const PropDesc &d, bool *set = nullptr);
  bool is_core(uint16_t code) const;
  // Checks a value against a description; returns OK or the refusal.
  static uint16_t check_form(const PropDesc &d, const Value &v, uint16_t bad);
  uint16_t quirk_check(uint16_t code, const Value &v) const;
  void set_prop(Object &o, uint16_t code, const Value &v);
  std::vector<uint8_t> device_info();
  std::vector<uint8_t> storage_info(const Storage &s);
  std::vector<uint8_t> object_info(const Object &o);
  static void form_data(Writer &w, const PropDesc &d, bool object_desc);
  std::vector<uint8_t> object_prop_desc(const PropDesc &d);
  std::vector<uint8_t> device_prop_desc(const DeviceProp &p);
  DeviceProp *dprop(uint16_t code);
  void close_session();

  // Events and the changes of the device's own side (mtp-events.cpp).
  // Queues an event on the interrupt pipe while a session is open (with the queue's limit and
  // the event faults).
  void event(uint16_t code, uint32_t tid, std::vector<uint32_t> params);
  void session_opened();   // the event storm of the faults
  size_t next_change = 0;  // the first of cfg.changes not made yet
  uint64_t begun = 0;      // transactions begun since plug-in
  void make_due_changes();
  void transaction_begins();  // the changes due are made, and the transaction counted
  void make_change(const DeviceChange &c);
  // Changes of the device's own side; the folder of a backed storage follows.
  uint32_t add_own(const NewObject &nob);
  bool remove_own(uint32_t h);
  bool set_own_prop(uint32_t h, uint16_t code, const Value &v);
  void add_storage(Storage s);
  bool remove_storage(uint32_t id);
  void set_free_space(uint32_t id, std::optional<uint64_t> bytes);

  // The container stream and the faults.
  InTransfer::Trailer trailer() const;
  bool silent() const { return hung || (cfg.quirks.needs_os_descriptor_probe && !probed); }
  void out(const uint8_t *data, size_t n, bool end);
  // Parses the data header; false when the container is not a data container.
  bool start_data();
  void payload(const uint8_t *p, size_t n);
  void take_in(const uint8_t *p, size_t n);  // data of a data phase into the object
  void take_rest(const uint8_t *p, size_t n, bool end);
  void answer_rest(const uint8_t *p, size_t n);
  void finish_data();
  FaultState *match_fault(uint16_t code);
  void command(const std::vector<uint8_t> &b);
  // Queues the data phase and the response, with the device's quirks and the faults.
  void emit(const Cmd &c, Reply r);
  // Drops a half-received data phase; an object being sent keeps what arrived, incomplete.
  void abort_data();
  int class_request(const Setup &s, uint8_t *data);
  // What the quirks make of a Cancel Request.
  void cancel();

  // Folder-backed storages.
  void persist_load();  // at build: the folders' contents become objects
  static bool changes_objects(uint16_t code);
  void persist_sync();  // after an operation that changes objects: the folders follow
  void persist_sync_storage(uint32_t id);
  void persist_save(uint32_t id);
  bool persist_open_sink();  // the data for `sink` goes to a file when its storage is backed
  void persist_write_sink(const uint8_t *p, size_t n);
  void persist_close_sink(bool complete);
  // Compares each backed storage with its folder and takes over what others changed there:
  // files and folders made or deleted, files of another size, each with its event.
  void persist_rescan();
  // Gives an object of a folder-backed storage its file there as its content, writing the
  // content into the file first when the file does not hold it (synthetic content); false when
  // the object does not lie in a storage's folder.
  bool persist_take_file(Object &o);
};

// The operation table (mtp-operations.cpp).
std::vector<uint16_t> implemented_operations();  // in code order
bool has_data_out(uint16_t code);                // false for codes not implemented
// Runs an implemented operation; OperationNotSupported for other codes.
Reply run_operation(MtpDevice::Impl &m, const MtpDevice::Impl::Cmd &c,
                    const std::vector<uint8_t> &data);

}  // namespace tarvo::vusb

#endif  // TARVO_VUSB_INTERNAL_H
