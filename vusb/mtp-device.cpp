// The MTP responder: a device firmware's view of PTP over USB.
//
// Containers on the bulk pipes (little-endian):
//   uint32 length (header included; 0xffffffff: data until the transfer ends)
//   uint16 type (1 command, 2 data, 3 response, 4 event)
//   uint16 code, uint32 transaction id, then parameters (uint32 each) or data
//
// The host's OUT stream arrives as USB transfers. A command is one transfer. A data phase is
// complete at the first transfer end at which the bytes announced in its header have arrived,
// so a header sent alone is fine, and a host that leaves out the zero-length packet after a data
// phase of a packet multiple leaves the device waiting, as hardware does. The device answers
// synchronously: the data phase and the response are queued on the bulk IN pipe as soon as the
// command (or its data phase) is complete.

#include <algorithm>
#include <cstring>
#include <set>

#include "internal.h"

namespace tarvo::vusb {
namespace {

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
}  // namespace op

constexpr uint16_t kImplemented[] = {op::GetDeviceInfo,      op::OpenSession,
                                     op::CloseSession,       op::GetStorageIDs,
                                     op::GetStorageInfo,     op::GetNumObjects,
                                     op::GetObjectHandles,   op::GetObjectInfo,
                                     op::GetObject,          op::GetThumb,
                                     op::DeleteObject,       op::SendObjectInfo,
                                     op::SendObject,         op::FormatStore,
                                     op::ResetDevice,        op::SetObjectProtection,
                                     op::GetDevicePropDesc,  op::GetDevicePropValue,
                                     op::SetDevicePropValue, op::ResetDevicePropValue,
                                     op::MoveObject,         op::CopyObject,
                                     op::GetPartialObject,   op::GetObjectPropsSupported,
                                     op::GetObjectPropDesc,  op::GetObjectPropValue,
                                     op::SetObjectPropValue, op::GetObjectPropList,
                                     op::SetObjectPropList,  op::GetInterdependentPropDesc,
                                     op::SendObjectPropList, op::GetObjectReferences,
                                     op::SetObjectReferences};

constexpr uint16_t kEvents[] = {0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x400c};
constexpr uint16_t kEvObjectAdded = 0x4002, kEvObjectRemoved = 0x4003,
                   kEvDevicePropChanged = 0x4006, kEvObjectInfoChanged = 0x4007;

bool has_data_out(uint16_t code) {
  switch (code) {
    case op::SendObjectInfo:
    case op::SendObject:
    case op::SetDevicePropValue:
    case op::SetObjectPropValue:
    case op::SetObjectPropList:
    case op::SendObjectPropList:
    case op::SetObjectReferences:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kAll = 0xffffffff;
constexpr size_t kDatasetLimit = 64u << 20;  // larger datasets from the host are refused

struct Reply {
  uint16_t code = rc::OK;
  std::vector<uint32_t> params;
  bool has_data = false;
  std::vector<uint8_t> data;
  std::shared_ptr<const InSource> src;  // instead of `data`
  uint64_t src_off = 0, src_len = 0;
};

Reply code_only(uint16_t c, std::vector<uint32_t> p = {}) {
  Reply r;
  r.code = c;
  r.params = std::move(p);
  return r;
}

Reply with_data(std::vector<uint8_t> d) {
  Reply r;
  r.has_data = true;
  r.data = std::move(d);
  return r;
}

bool non_ascii(const std::u16string &s) {
  for (char16_t c : s)
    if (c >= 0x80) return true;
  return false;
}

struct FaultState {
  Fault f;
  uint32_t seen = 0, fired = 0;
};

}  // namespace

struct MtpDevice::Impl {
  MtpConfig cfg;
  Device *dev = nullptr;
  uint8_t ep_in = 0x81, ep_out = 0x02, ep_int = 0x83;

  // Device model.
  std::vector<Storage> storages;
  std::map<uint32_t, uint64_t> used;  // bytes in use per storage
  std::map<uint32_t, std::unique_ptr<Object>> objects;
  std::map<uint32_t, std::vector<uint32_t>> children;  // parent (0: root) -> handles
  uint32_t next_handle = 1;
  std::vector<DeviceProp> dprops;
  std::vector<uint16_t> ops;
  std::vector<uint16_t> playback;
  std::vector<FaultState> faults;
  std::vector<Transaction> txlog;

  // Session.
  bool open = false;
  uint32_t session = 0;
  uint32_t pending_object = 0;  // announced by SendObjectInfo / SendObjectPropList
  uint64_t pending_size = 0;

  // Probing and hang states.
  bool probed = false;
  bool hung = false;
  bool cancelled = false;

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

  explicit Impl(MtpConfig c) : cfg(std::move(c)) { build(); }

  // ---- model setup ----

  void build() {
    if (cfg.formats.empty()) cfg.formats = default_formats(cfg.object_size_type);
    if (cfg.quirks.no_ogg_format) cfg.formats.erase(fmt::OGG);
    if (cfg.quirks.spl_playlists) cfg.formats.erase(fmt::PLAYLIST);
    storages = cfg.storages;
    if (storages.empty()) storages.push_back(Storage{});
    for (auto &s : storages) used[s.id] = 0;
    dprops = cfg.device_props;
    next_handle = cfg.first_handle ? cfg.first_handle : 1;
    if (cfg.operations.empty()) {
      for (uint16_t o : kImplemented)
        if (std::find(cfg.quirks.unsupported_operations.begin(),
                      cfg.quirks.unsupported_operations.end(),
                      o) == cfg.quirks.unsupported_operations.end())
          ops.push_back(o);
    } else {
      ops = cfg.operations;
    }
    if (cfg.playback_formats.empty()) {
      for (auto &kv : cfg.formats) playback.push_back(kv.first);
    } else {
      playback = cfg.playback_formats;
    }
    for (auto &f : cfg.faults) faults.push_back(FaultState{f});
    // The objects move into the model; config().objects is empty afterwards.
    std::vector<NewObject> initial;
    initial.swap(cfg.objects);
    for (auto &nob : initial) add(std::move(nob), false);
  }

  // Per format: property code -> index in its description list, built on first use.
  std::map<uint16_t, std::vector<int32_t>> desc_index;

  const std::vector<int32_t> &index_of(uint16_t format) {
    auto &ix = desc_index[format];
    auto *list = descs(format);
    size_t n = list ? list->size() : 0;
    if (ix.empty() || ix[0] != int32_t(n)) {
      // Slot 0 holds the list length the index was built for.
      ix.assign(65537, -1);
      ix[0] = int32_t(n);
      for (size_t i = 0; i < n; i++) ix[1 + (*list)[i].code] = int32_t(i);
    }
    return ix;
  }

  const Storage *storage(uint32_t id) const {
    for (auto &s : storages)
      if (s.id == id) return &s;
    return nullptr;
  }

  uint64_t free_space(const Storage &s) const {
    if (s.free_space) return *s.free_space;
    auto it = used.find(s.id);
    uint64_t u = it == used.end() ? 0 : it->second;
    return u >= s.capacity ? 0 : s.capacity - u;
  }

  Object *obj(uint32_t h) {
    auto it = objects.find(h);
    return it == objects.end() ? nullptr : it->second.get();
  }

  std::vector<PropDesc> *descs(uint16_t format) {
    auto it = cfg.formats.find(format);
    return it == cfg.formats.end() ? nullptr : &it->second;
  }

  const PropDesc *desc(uint16_t format, uint16_t code) {
    auto *v = descs(format);
    if (!v) return nullptr;
    for (auto &d : *v)
      if (d.code == code) return &d;
    return nullptr;
  }

  // The format the host is told about.
  uint16_t reported_format(const Object &o) const {
    if (o.format == fmt::OGG && cfg.quirks.ogg_as_undefined) return fmt::UNDEFINED;
    return o.format;
  }

  // Adds an object. Objects of the scenario may carry formats and properties that
  // the format table does not know yet; those get descriptions of their own.
  uint32_t add(NewObject nob, bool from_host) {
    auto o = std::make_unique<Object>();
    uint32_t h = nob.handle ? nob.handle : next_handle;
    if (objects.count(h)) throw std::runtime_error("vusb: object handle used twice");
    next_handle = std::max(next_handle, h + 1);
    o->handle = h;
    o->parent = nob.parent == kAll ? 0 : nob.parent;
    Object *par = o->parent ? obj(o->parent) : nullptr;
    if (o->parent && !par) throw std::runtime_error("vusb: parent of " + nob.name + " is missing");
    o->storage = nob.storage ? nob.storage : par ? par->storage : storages[0].id;
    if (!storage(o->storage)) throw std::runtime_error("vusb: no storage for " + nob.name);
    o->format = nob.format;
    if (o->format == fmt::OGG && cfg.quirks.no_ogg_format) o->format = fmt::UNDEFINED;
    if (o->format == fmt::PLAYLIST && cfg.quirks.spl_playlists && !from_host)
      o->format = fmt::UNDEFINED;
    o->protection = nob.protection;
    o->association_type = nob.association_type;
    if (o->format == fmt::ASSOCIATION && !o->association_type) o->association_type = 1;
    o->association_desc = nob.association_desc;
    o->name = utf16(nob.name);
    o->size = nob.content.size;
    o->content = std::move(nob.content);
    o->props = std::move(nob.props);
    o->references = std::move(nob.references);
    if (!from_host) {
      if (!cfg.formats.count(o->format))
        cfg.formats[o->format] = default_object_props(o->format, cfg.object_size_type);
      for (auto &p : o->props) {
        if (index_of(o->format)[1 + p.first] >= 0) continue;
        auto &list = cfg.formats[o->format];
        PropDesc d;
        d.code = p.first;
        d.type = p.second.type;
        d.settable = true;
        d.factory_default.type = p.second.type;
        list.push_back(d);
      }
      if (std::find(playback.begin(), playback.end(), o->format) == playback.end() &&
          cfg.playback_formats.empty())
        playback.push_back(o->format);
    }
    used[o->storage] += o->size;
    children[o->parent].push_back(h);
    Object *raw = o.get();
    objects[h] = std::move(o);
    return raw->handle;
  }

  void remove_from_parent(Object &o) {
    auto &v = children[o.parent];
    v.erase(std::remove(v.begin(), v.end(), o.handle), v.end());
  }

  // Deletes an object and everything below it. Returns false when a protected object stayed.
  bool remove(uint32_t h, uint32_t tid) {
    Object *o = obj(h);
    if (!o) return true;
    bool all = true;
    auto kids = children[h];
    for (uint32_t k : kids) all = remove(k, tid) && all;
    if (o->protection == 1) return false;
    if (!children[h].empty()) return false;
    children.erase(h);
    remove_from_parent(*o);
    used[o->storage] -= std::min(used[o->storage], o->size);
    for (auto &kv : objects) {
      auto &r = kv.second->references;
      r.erase(std::remove(r.begin(), r.end(), h), r.end());
    }
    if (pending_object == h) pending_object = 0;
    objects.erase(h);
    event(kEvObjectRemoved, tid, {h});
    return all;
  }

  // ---- property values ----

  static Value coerce(Value v, uint16_t type) {
    v.type = type;
    return v;
  }

  // The value of a property; `set` tells whether the object has it (core properties always).
  Value get_prop(const Object &o, const PropDesc &d, bool *set = nullptr) {
    if (set) *set = true;
    switch (d.code) {
      case prop::STORAGE_ID:
        return Value::integer(d.type, o.storage);
      case prop::OBJECT_FORMAT:
        return Value::integer(d.type, reported_format(o));
      case prop::PROTECTION_STATUS:
        return Value::integer(d.type, o.protection);
      case prop::OBJECT_SIZE:
        return Value::integer(
            d.type, d.type == dt::UINT64 ? o.size : std::min<uint64_t>(o.size, 0xffffffffu));
      case prop::OBJECT_FILE_NAME: {
        Value v;
        v.type = dt::STR;
        v.str = o.name;
        return v;
      }
      case prop::PARENT_OBJECT:
        return Value::integer(d.type, o.parent);
      case prop::ASSOCIATION_TYPE:
        return Value::integer(d.type, o.association_type);
      case prop::ASSOCIATION_DESC:
        return Value::integer(d.type, o.association_desc);
      case prop::PERSISTENT_UID: {
        Value v = Value::integer(d.type, o.handle);
        v.hi = 0x7461727600000000ull | o.storage;
        return v;
      }
      default:
        break;
    }
    if (const Value *v = o.property(d.code)) return coerce(*v, d.type);
    if (set) *set = false;
    return coerce(d.factory_default, d.type);
  }

  bool is_core(uint16_t code) const {
    switch (code) {
      case prop::STORAGE_ID:
      case prop::OBJECT_FORMAT:
      case prop::PROTECTION_STATUS:
      case prop::OBJECT_SIZE:
      case prop::OBJECT_FILE_NAME:
      case prop::PARENT_OBJECT:
      case prop::PERSISTENT_UID:
        return true;
      default:
        return false;
    }
  }

  // Checks a value against a description; returns OK or the refusal.
  static uint16_t check_form(const PropDesc &d, const Value &v, uint16_t bad) {
    if (d.form == form::RANGE && is_int_type(d.type)) {
      bool sgn = (d.type & 1) == 1;
      auto lt = [sgn](const Value &a, const Value &b) {
        return sgn ? a.as_signed() < b.as_signed() : a.u < b.u;
      };
      if (lt(v, d.min) || lt(d.max, v)) return bad;
      uint64_t step = d.step.u;
      if (step > 1 && ((v.u - d.min.u) % step) != 0) return bad;
    } else if (d.form == form::ENUMERATION && is_int_type(d.type)) {
      bool found = false;
      for (auto &e : d.values) found = found || e.u == v.u;
      if (!found) return bad;
    } else if (d.form == form::ENUMERATION && d.type == dt::STR) {
      bool found = false;
      for (auto &e : d.values) found = found || e.str == v.str;
      if (!found) return bad;
    }
    return rc::OK;
  }

  uint16_t quirk_check(uint16_t code, const Value &v) const {
    if (cfg.quirks.ascii_names_only && code == prop::OBJECT_FILE_NAME && non_ascii(v.str))
      return rc::INVALID_OBJECT_PROP_VALUE;
    if (cfg.quirks.refuses_date_modified && code == prop::DATE_MODIFIED) return rc::GENERAL_ERROR;
    if (cfg.quirks.refuses_sample_dimensions &&
        (code == prop::SAMPLE_WIDTH || code == prop::SAMPLE_HEIGHT))
      return rc::GENERAL_ERROR;
    return rc::OK;
  }

  void set_prop(Object &o, uint16_t code, const Value &v) {
    if (code == prop::OBJECT_FILE_NAME) {
      o.name = v.str;
      return;
    }
    if (code == prop::PROTECTION_STATUS) {
      o.protection = uint16_t(v.u);
      return;
    }
    for (auto &p : o.props)
      if (p.first == code) {
        p.second = v;
        return;
      }
    o.props.emplace_back(code, v);
  }

  // ---- datasets ----

  std::vector<uint8_t> device_info() {
    Writer w;
    w.u16(cfg.standard_version);
    w.u32(cfg.vendor_extension_id);
    w.u16(cfg.vendor_extension_version);
    w.str(utf16(cfg.vendor_extension_desc));
    w.u16(cfg.functional_mode);
    w.arr16(ops);
    std::vector<uint16_t> ev = cfg.events;
    if (ev.empty()) ev.assign(std::begin(kEvents), std::end(kEvents));
    w.arr16(ev);
    std::vector<uint16_t> dp;
    for (auto &p : dprops) dp.push_back(p.desc.code);
    w.arr16(dp);
    w.arr16(cfg.capture_formats);
    w.arr16(playback);
    w.str(utf16(cfg.manufacturer));
    w.str(utf16(cfg.model));
    w.str(utf16(cfg.device_version));
    w.str(utf16(cfg.serial));
    return w.b;
  }

  std::vector<uint8_t> storage_info(const Storage &s) {
    Writer w;
    w.u16(s.type);
    w.u16(s.filesystem);
    w.u16(s.access);
    w.u64(s.capacity);
    w.u64(free_space(s));
    w.u32(s.free_objects);
    w.str(utf16(s.description));
    w.str(utf16(s.volume));
    return w.b;
  }

  std::vector<uint8_t> object_info(const Object &o) {
    Writer w;
    w.u32(o.storage);
    w.u16(reported_format(o));
    w.u16(o.protection);
    w.u32(o.size >= 0xffffffffull ? 0xffffffffu : uint32_t(o.size));
    w.u16(0);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    const Value *wd = o.property(prop::WIDTH), *ht = o.property(prop::HEIGHT);
    w.u32(wd ? uint32_t(wd->u) : 0);
    w.u32(ht ? uint32_t(ht->u) : 0);
    w.u32(0);
    w.u32(o.parent);
    w.u16(o.association_type);
    w.u32(o.association_desc);
    w.u32(0);
    w.str(o.name);
    const Value *dc = o.property(prop::DATE_CREATED), *dm = o.property(prop::DATE_MODIFIED);
    w.str(dc ? dc->str : std::u16string());
    w.str(dm ? dm->str : std::u16string());
    w.str(std::u16string());
    return w.b;
  }

  static void form_data(Writer &w, const PropDesc &d, bool object_desc) {
    w.u8(d.form);
    switch (d.form) {
      case form::RANGE:
        w.value(d.min, d.type);
        w.value(d.max, d.type);
        w.value(d.step, d.type);
        break;
      case form::ENUMERATION:
        w.u16(uint16_t(d.values.size()));
        for (auto &v : d.values) w.value(v, d.type);
        break;
      case form::FIXED_ARRAY:
        if (object_desc) w.u16(uint16_t(d.max_length));
        break;
      case form::REGEX:
        if (object_desc) w.str(d.regex);
        break;
      case form::BYTE_ARRAY:
      case form::LONG_STRING:
        if (object_desc) w.u32(d.max_length);
        break;
      default:
        break;
    }
  }

  std::vector<uint8_t> object_prop_desc(const PropDesc &d) {
    Writer w;
    w.u16(d.code);
    w.u16(d.type);
    w.u8(d.settable ? 1 : 0);
    w.value(coerce(d.factory_default, d.type), d.type);
    w.u32(d.group);
    form_data(w, d, true);
    return w.b;
  }

  std::vector<uint8_t> device_prop_desc(const DeviceProp &p) {
    Writer w;
    w.u16(p.desc.code);
    w.u16(p.desc.type);
    w.u8(p.desc.settable ? 1 : 0);
    w.value(coerce(p.desc.factory_default, p.desc.type), p.desc.type);
    w.value(coerce(p.current, p.desc.type), p.desc.type);
    form_data(w, p.desc, false);
    return w.b;
  }

  DeviceProp *dprop(uint16_t code) {
    for (auto &p : dprops)
      if (p.desc.code == code) return &p;
    return nullptr;
  }

  // ---- events ----

  void event(uint16_t code, uint32_t tid, std::vector<uint32_t> params) {
    if (!cfg.events_enabled || !dev || !open) return;
    DeviceState &d = dev->state();
    Endpoint *e = d.ep(ep_int);
    if (!e) return;
    Writer w;
    w.u32(uint32_t(12 + 4 * params.size()));
    w.u16(4);
    w.u16(code);
    w.u32(tid);
    for (uint32_t p : params) w.u32(p);
    InTransfer t;
    t.head = std::move(w.b);
    // Nobody may read events; the oldest ones are dropped.
    while (e->queue.size() >= 16) {
      e->queue.pop_front();
      e->off = 0;
    }
    e->queue.push_back(std::move(t));
  }

  // ---- the host's OUT stream ----

  InTransfer::Trailer trailer() const {
    if (cfg.quirks.no_zero_length_packet_pad_byte) return InTransfer::kPadByte;
    if (cfg.quirks.no_zero_length_packet) return InTransfer::kNone;
    return InTransfer::kZeroLengthPacket;
  }

  bool silent() const { return hung || (cfg.quirks.needs_os_descriptor_probe && !probed); }

  void out(const uint8_t *data, size_t n, bool end) {
    if (silent()) return;
    while (true) {
      if (state == kIdle) {
        if (cmdbuf.size() < 1024) {
          size_t k = std::min(n, 1024 - cmdbuf.size());
          cmdbuf.insert(cmdbuf.end(), data, data + k);
        }
        if (!end) return;
        std::vector<uint8_t> c;
        c.swap(cmdbuf);
        command(c);
        return;
      }
      // Data phase: header first.
      size_t used_now = 0;
      if (hdr_have < 12) {
        size_t k = std::min<size_t>(n, 12 - hdr_have);
        std::memcpy(hdr + hdr_have, data, k);
        hdr_have += unsigned(k);
        used_now = k;
        data_received += k;
        if (hdr_have == 12 && !start_data()) {
          // Not a data container: the host went on without one. Treat the bytes as new.
          state = kIdle;
          std::vector<uint8_t> again(hdr, hdr + 12);
          again.insert(again.end(), data + used_now, data + n);
          cmdbuf.clear();
          if (!end) {
            cmdbuf = again;
            return;
          }
          command(again);
          return;
        }
      }
      if (n > used_now) payload(data + used_now, n - used_now);
      if (!end) return;
      if (hdr_have < 12) return;  // a header split across transfers; wait for the rest
      if (data_expected && data_received < data_expected) return;
      finish_data();
      return;
    }
  }

  // Parses the data header; false when the container is not a data container.
  bool start_data() {
    Reader r(hdr, 12);
    uint32_t len = r.u32();
    uint16_t type = r.u16();
    if (type != 2) return false;
    if (len == kAll) {
      data_expected = cmd.code == op::SendObject && pending_object ? 12 + pending_size : 0;
    } else {
      data_expected = len < 12 ? 12 : len;
    }
    if (cmd.code == op::SendObject && pending_object) {
      sink = obj(pending_object);
      if (sink) {
        used[sink->storage] -= std::min(used[sink->storage], sink->size);
        sink->content = Content();
        sink->content.kind = Content::kReceived;
        sink->size = 0;
        sink_digest = Digest();
        sink_bytes.reset();
        if (pending_size <= cfg.keep_received_limit) {
          sink_bytes = std::make_shared<std::vector<uint8_t>>();
          sink_bytes->reserve(size_t(pending_size));
        }
      }
    }
    return true;
  }

  void payload(const uint8_t *p, size_t n) {
    // Bytes past the announced length are not part of this container.
    size_t take = n;
    if (data_expected) {
      uint64_t room = data_expected > data_received ? data_expected - data_received : 0;
      if (n > room) {
        dataset_overflow = true;
        take = size_t(room);
      }
    }
    data_received += n;
    n = take;
    if (!n) return;
    txlog[cmd.tx].data_out += n;
    if (sink) {
      sink_digest.update(p, n);
      sink->size += n;
      if (sink_bytes) {
        sink_bytes->insert(sink_bytes->end(), p, p + n);
      } else if (sink->content.prefix.size() < 4096) {
        size_t k = std::min<size_t>(n, 4096 - sink->content.prefix.size());
        sink->content.prefix.insert(sink->content.prefix.end(), p, p + k);
      }
      return;
    }
    if (dataset.size() + n > kDatasetLimit) {
      dataset_overflow = true;
      return;
    }
    dataset.insert(dataset.end(), p, p + n);
  }

  void finish_data() {
    state = kIdle;
    hdr_have = 0;
    Cmd c = cmd;
    std::vector<uint8_t> d;
    d.swap(dataset);
    bool overflow = dataset_overflow;
    dataset_overflow = false;
    if (sink) {
      sink->content.digest = sink_digest.value();
      sink->content.size = sink->size;
      sink->content.bytes = sink_bytes;
      used[sink->storage] += sink->size;
    }
    Object *s = sink;
    sink = nullptr;
    sink_bytes.reset();
    Reply r;
    if (overflow) {
      r = code_only(rc::INCOMPLETE_TRANSFER);
    } else if (c.fault &&
               (c.fault->f.action == Fault::kBusy || c.fault->f.action == Fault::kRefuse)) {
      r = code_only(c.fault->f.action == Fault::kBusy ? rc::DEVICE_BUSY : c.fault->f.code);
    } else if (!open) {
      r = code_only(rc::SESSION_NOT_OPEN);
    } else if (std::find(ops.begin(), ops.end(), c.code) == ops.end()) {
      r = code_only(rc::OPERATION_NOT_SUPPORTED);
    } else if (c.code == op::SendObject) {
      r = send_object_done(s);
    } else {
      r = execute_out(c, d);
    }
    emit(c, std::move(r));
  }

  FaultState *match_fault(uint16_t code) {
    for (auto &fs : faults) {
      if (fs.f.operation && fs.f.operation != code) continue;
      if (fs.f.times && fs.fired >= fs.f.times) continue;
      if (fs.seen++ < fs.f.skip) continue;
      fs.fired++;
      return &fs;
    }
    return nullptr;
  }

  void command(const std::vector<uint8_t> &b) {
    if (b.size() < 12) return;  // a stray short transfer
    Reader r(b.data(), b.size());
    uint32_t len = r.u32();
    uint16_t type = r.u16();
    if (type != 1) return;  // data left over from an abandoned transaction, or junk
    Cmd c;
    c.code = r.u16();
    c.tid = r.u32();
    // A length field below the header counts as the bare header.
    size_t np = (std::max<size_t>(12, std::min<size_t>(len, b.size())) - 12) / 4;
    for (size_t i = 0; i < np && i < 5; i++) c.params.push_back(r.u32());
    Transaction t;
    t.code = c.code;
    t.transaction_id = c.tid;
    t.session_id = session;
    t.params = c.params;
    if (txlog.size() >= 100000) txlog.erase(txlog.begin(), txlog.begin() + 50000);
    txlog.push_back(t);
    c.tx = txlog.size() - 1;
    c.fault = match_fault(c.code);
    cancelled = false;
    if (c.fault) {
      const Fault &f = c.fault->f;
      if (f.action == Fault::kDisconnect) {
        if (f.bytes == 0) {
          core_unplug(dev->state());
          return;
        }
        dev->disconnect_after(f.bytes);
        c.fault = nullptr;
      } else if (f.action == Fault::kStall && f.endpoint && !(f.endpoint & 0x80)) {
        dev->halt(f.endpoint);
        return;
      }
    }
    bool known = std::find(std::begin(kImplemented), std::end(kImplemented), c.code) !=
                 std::end(kImplemented);
    if (known && has_data_out(c.code)) {
      cmd = c;
      state = kData;
      hdr_have = 0;
      data_expected = 0;
      data_received = 0;
      dataset.clear();
      dataset_overflow = false;
      return;
    }
    Reply rep;
    if (c.fault && (c.fault->f.action == Fault::kBusy || c.fault->f.action == Fault::kRefuse)) {
      rep = code_only(c.fault->f.action == Fault::kBusy ? rc::DEVICE_BUSY : c.fault->f.code);
    } else if (std::find(ops.begin(), ops.end(), c.code) == ops.end()) {
      rep = code_only(rc::OPERATION_NOT_SUPPORTED);
    } else if (!open && c.code != op::GetDeviceInfo && c.code != op::OpenSession) {
      rep = code_only(rc::SESSION_NOT_OPEN);
    } else {
      rep = execute(c);
    }
    emit(c, std::move(rep));
  }

  // Queues the data phase and the response, with the device's quirks and the faults.
  void emit(const Cmd &c, Reply r) {
    Transaction &t = txlog[c.tx];
    const Fault *f = c.fault ? &c.fault->f : nullptr;
    if (f && f->action == Fault::kTimeout) return;
    if (f && f->action == Fault::kStall) {
      uint8_t ep = f->endpoint ? f->endpoint : ep_in;
      dev->clear_in(ep_in);
      dev->halt(ep);
      return;
    }
    if (r.code == rc::OK) {
      if (c.code == op::CloseSession) open = false;
    }
    t.response = r.code;
    t.response_params = r.params;
    const auto tr = trailer();
    Writer resp;
    resp.u32(uint32_t(12 + 4 * r.params.size()));
    resp.u16(3);
    resp.u16(r.code);
    resp.u32(uint32_t(c.tid + uint32_t(cfg.quirks.wrong_response_transaction_id)));
    for (uint32_t p : r.params) resp.u32(p);
    bool glued = false;
    if (r.has_data) {
      if (f && f->action == Fault::kMalformed) {
        r.data = f->payload;
        r.src.reset();
        r.src_len = 0;
      }
      uint64_t len = r.src ? r.src_len : r.data.size();
      uint64_t announced = 12 + len;
      if (f && f->action == Fault::kShortData) len -= std::min<uint64_t>(len, f->short_by);
      if (f && f->action == Fault::kLongData && !r.src) {
        r.data.resize(r.data.size() + size_t(std::min<uint64_t>(f->bytes, 1u << 20)), 0);
        len = r.data.size();
      }
      t.data_in = len;
      Writer h;
      h.u32(announced > 0xffffffffull ? 0xffffffffu : uint32_t(announced));
      h.u16(2);
      h.u16(cfg.quirks.foreign_data_code ? *cfg.quirks.foreign_data_code : c.code);
      h.u32(c.tid);
      InTransfer body;
      body.trailer = tr;
      if (r.src) {
        body.body = r.src;
        body.body_off = r.src_off;
        body.body_len = len;
      } else {
        r.data.resize(size_t(len));
        body.head = std::move(r.data);
      }
      if (f && f->action == Fault::kRawData) {
        body = InTransfer();
        body.head = f->payload;
        body.trailer = tr;
        h.b.clear();
      }
      if (cfg.quirks.split_header && !h.b.empty()) {
        InTransfer head;
        head.head = std::move(h.b);
        head.trailer = tr;
        dev->queue_in(ep_in, std::move(head));
      } else {
        body.head.insert(body.head.begin(), h.b.begin(), h.b.end());
      }
      if (cfg.quirks.glue_response_to_data) {
        body.tail = resp.b;
        glued = true;
      }
      if (body.length() > 0) dev->queue_in(ep_in, std::move(body));
    }
    if (f && f->action == Fault::kRawResponse) resp.b = f->payload;
    if (!glued) {
      InTransfer rt;
      rt.head = std::move(resp.b);
      rt.trailer = tr;
      dev->queue_in(ep_in, std::move(rt));
    }
    if (c.code == op::ResetDevice && r.code == rc::OK) close_session();
  }

  void close_session() {
    open = false;
    session = 0;
    pending_object = 0;
  }

  // ---- operations without a host data phase ----

  Reply execute(const Cmd &c) {
    switch (c.code) {
      case op::GetDeviceInfo:
        return with_data(device_info());
      case op::OpenSession:
        if (open) return code_only(rc::SESSION_ALREADY_OPEN, {session});
        if (c.p(0) == 0) return code_only(rc::INVALID_PARAMETER);
        open = true;
        session = c.p(0);
        pending_object = 0;
        return code_only(rc::OK);
      case op::CloseSession:
        session = 0;
        pending_object = 0;
        return code_only(rc::OK);
      case op::GetStorageIDs: {
        Writer w;
        w.u32(uint32_t(storages.size()));
        for (auto &s : storages) w.u32(s.id);
        return with_data(w.b);
      }
      case op::GetStorageInfo: {
        const Storage *s = storage(c.p(0));
        if (!s) return code_only(rc::INVALID_STORAGE_ID);
        return with_data(storage_info(*s));
      }
      case op::GetNumObjects:
      case op::GetObjectHandles: {
        std::vector<uint32_t> hs;
        uint16_t r = select(c.p(0), c.p(1), c.p(2), hs);
        if (r != rc::OK) return code_only(r);
        if (c.code == op::GetNumObjects) return code_only(rc::OK, {uint32_t(hs.size())});
        Writer w;
        w.arr32(hs);
        return with_data(w.b);
      }
      case op::GetObjectInfo: {
        Object *o = obj(c.p(0));
        if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
        return with_data(object_info(*o));
      }
      case op::GetObject:
      case op::GetPartialObject: {
        Object *o = obj(c.p(0));
        if (!o || o->format == fmt::ASSOCIATION) return code_only(rc::INVALID_OBJECT_HANDLE);
        uint64_t size = o->content.size, off = 0, len = size;
        if (c.code == op::GetPartialObject) {
          off = c.p(1);
          if (off > size) return code_only(rc::INVALID_PARAMETER);
          len = std::min<uint64_t>(c.p(2), size - off);
        }
        Reply r;
        r.has_data = true;
        r.src = content_source(o->content);
        r.src_off = off;
        r.src_len = len;
        if (c.code == op::GetPartialObject) r.params = {uint32_t(len)};
        return r;
      }
      case op::GetThumb:
        return code_only(obj(c.p(0)) ? rc::NO_THUMBNAIL_PRESENT : rc::INVALID_OBJECT_HANDLE);
      case op::DeleteObject:
        return delete_object(c);
      case op::FormatStore: {
        const Storage *s = storage(c.p(0));
        if (!s) return code_only(rc::INVALID_STORAGE_ID);
        if (s->access != 0) return code_only(rc::STORE_READ_ONLY);
        auto roots = children[0];
        for (uint32_t h : roots) {
          Object *o = obj(h);
          if (o && o->storage == s->id) {
            o->protection = 0;
            remove(h, c.tid);
          }
        }
        return code_only(rc::OK);
      }
      case op::ResetDevice:
        return code_only(rc::OK);
      case op::SetObjectProtection: {
        Object *o = obj(c.p(0));
        if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
        if (c.p(1) > 1) return code_only(rc::INVALID_PARAMETER);
        o->protection = uint16_t(c.p(1));
        return code_only(rc::OK);
      }
      case op::GetDevicePropDesc:
      case op::GetDevicePropValue: {
        DeviceProp *p = dprop(uint16_t(c.p(0)));
        if (!p) return code_only(rc::DEVICE_PROP_NOT_SUPPORTED);
        if (c.code == op::GetDevicePropDesc) return with_data(device_prop_desc(*p));
        Writer w;
        w.value(coerce(p->current, p->desc.type), p->desc.type);
        return with_data(w.b);
      }
      case op::ResetDevicePropValue: {
        if (c.p(0) == kAll) {
          for (auto &p : dprops) p.current = p.desc.factory_default;
          return code_only(rc::OK);
        }
        DeviceProp *p = dprop(uint16_t(c.p(0)));
        if (!p) return code_only(rc::DEVICE_PROP_NOT_SUPPORTED);
        p->current = p->desc.factory_default;
        return code_only(rc::OK);
      }
      case op::MoveObject:
      case op::CopyObject:
        return move_or_copy(c);
      case op::GetObjectPropsSupported: {
        auto *v = descs(uint16_t(c.p(0)));
        if (!v) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
        Writer w;
        w.u32(uint32_t(v->size()));
        for (auto &d : *v) w.u16(d.code);
        return with_data(w.b);
      }
      case op::GetObjectPropDesc: {
        if (!descs(uint16_t(c.p(1)))) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
        const PropDesc *d = desc(uint16_t(c.p(1)), uint16_t(c.p(0)));
        if (!d) return code_only(rc::INVALID_OBJECT_PROP_CODE);
        return with_data(object_prop_desc(*d));
      }
      case op::GetObjectPropValue: {
        Object *o = obj(c.p(0));
        if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
        const PropDesc *d = desc(o->format, uint16_t(c.p(1)));
        if (!d) return code_only(rc::INVALID_OBJECT_PROP_CODE);
        Writer w;
        w.value(get_prop(*o, *d), d->type);
        return with_data(w.b);
      }
      case op::GetObjectPropList:
        return prop_list(c);
      case op::GetInterdependentPropDesc: {
        if (!descs(uint16_t(c.p(0)))) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
        Writer w;
        w.u32(0);
        return with_data(w.b);
      }
      case op::GetObjectReferences: {
        Object *o = obj(c.p(0));
        if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
        Writer w;
        w.arr32(o->references);
        return with_data(w.b);
      }
      default:
        return code_only(rc::OPERATION_NOT_SUPPORTED);
    }
  }

  // Objects for GetObjectHandles / GetNumObjects. `parent` 0xffffffff is the root, 0 is every
  // object regardless of where it lies.
  uint16_t select(uint32_t store, uint32_t format, uint32_t parent, std::vector<uint32_t> &out) {
    if (store != kAll && !storage(store)) return rc::INVALID_STORAGE_ID;
    auto take = [&](const Object &o) {
      if (store != kAll && o.storage != store) return;
      if (format && reported_format(o) != format) return;
      out.push_back(o.handle);
    };
    if (parent == 0) {
      for (auto &kv : objects) take(*kv.second);
      return rc::OK;
    }
    uint32_t key = parent == kAll ? 0 : parent;
    if (key) {
      Object *p = obj(key);
      if (!p) return rc::INVALID_OBJECT_HANDLE;
      if (p->format != fmt::ASSOCIATION) return rc::INVALID_PARENT_OBJECT;
    }
    auto it = children.find(key);
    if (it == children.end()) return rc::OK;
    for (uint32_t h : it->second)
      if (Object *o = obj(h)) take(*o);
    return rc::OK;
  }

  Reply delete_object(const Cmd &c) {
    uint32_t h = c.p(0);
    if (h == kAll) {
      std::vector<uint32_t> roots = children[0];
      bool all = true;
      for (uint32_t r : roots) {
        Object *o = obj(r);
        if (!o) continue;
        if (c.p(1) && o->format != c.p(1)) continue;
        const Storage *s = storage(o->storage);
        if (s && s->access == 1) {
          all = false;
          continue;
        }
        all = remove(r, c.tid) && all;
      }
      return code_only(all ? rc::OK : rc::PARTIAL_DELETION);
    }
    Object *o = obj(h);
    if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
    const Storage *s = storage(o->storage);
    if (s && s->access == 1) return code_only(rc::STORE_READ_ONLY);
    if (o->protection == 1) return code_only(rc::OBJECT_WRITE_PROTECTED);
    return code_only(remove(h, c.tid) ? rc::OK : rc::PARTIAL_DELETION);
  }

  Reply move_or_copy(const Cmd &c) {
    Object *o = obj(c.p(0));
    if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
    const Storage *s = storage(c.p(1));
    if (!s) return code_only(rc::INVALID_STORAGE_ID);
    if (s->access != 0) return code_only(rc::STORE_READ_ONLY);
    uint32_t parent = c.p(2) == kAll ? 0 : c.p(2);
    if (parent) {
      Object *p = obj(parent);
      if (!p || p->format != fmt::ASSOCIATION || p->storage != s->id)
        return code_only(rc::INVALID_PARENT_OBJECT);
      for (Object *a = p; a; a = a->parent ? obj(a->parent) : nullptr)
        if (a->handle == o->handle) return code_only(rc::INVALID_PARENT_OBJECT);
    }
    if (c.code == op::MoveObject) {
      remove_from_parent(*o);
      used[o->storage] -= std::min(used[o->storage], o->size);
      o->parent = parent;
      o->storage = s->id;
      used[o->storage] += o->size;
      children[parent].push_back(o->handle);
      std::vector<uint32_t> stack = children[o->handle];
      while (!stack.empty()) {
        Object *k = obj(stack.back());
        stack.pop_back();
        if (!k) continue;
        used[k->storage] -= std::min(used[k->storage], k->size);
        k->storage = s->id;
        used[k->storage] += k->size;
        for (uint32_t g : children[k->handle]) stack.push_back(g);
      }
      event(kEvObjectInfoChanged, c.tid, {o->handle});
      return code_only(rc::OK);
    }
    uint32_t h = copy_tree(*o, s->id, parent, c.tid);
    return code_only(rc::OK, {h});
  }

  uint32_t copy_tree(const Object &src, uint32_t store, uint32_t parent, uint32_t tid) {
    NewObject nob;
    nob.storage = store;
    nob.parent = parent;
    nob.format = src.format;
    nob.name = src.name_utf8();
    nob.protection = 0;
    nob.association_type = src.association_type;
    nob.content = src.content;
    nob.props = src.props;
    nob.references = src.references;
    uint32_t h = add(nob, true);
    obj(h)->name = src.name;
    event(kEvObjectAdded, tid, {h});
    std::vector<uint32_t> kids = children[src.handle];
    for (uint32_t k : kids)
      if (Object *ko = obj(k)) copy_tree(*ko, store, h, tid);
    return h;
  }

  // GetObjectPropList: handle (0xffffffff all objects, 0 the root), format (0 any), property
  // (0xffffffff all, 0 by group), group, depth (0 the object itself, n levels below it,
  // 0xffffffff everything below).
  Reply prop_list(const Cmd &c) {
    uint32_t h = c.p(0), format = c.p(1), code = c.p(2), group = c.p(3), depth = c.p(4);
    bool whole = h == kAll;
    if (whole && cfg.quirks.proplist_all_refused)
      return code_only(cfg.quirks.proplist_all_refused_code);
    std::vector<const Object *> sel;
    if (whole) {
      if (depth != 0 && depth != kAll) return code_only(rc::DEPTH_UNSUPPORTED);
      for (auto &kv : objects) sel.push_back(kv.second.get());
    } else {
      if (h && !obj(h)) return code_only(rc::INVALID_OBJECT_HANDLE);
      if (h) sel.push_back(obj(h));
      if (depth > 0) {
        std::vector<std::pair<uint32_t, uint32_t>> stack = {{h, 0}};
        std::vector<const Object *> below;
        while (!stack.empty()) {
          auto [p, lvl] = stack.back();
          stack.pop_back();
          if (lvl >= depth) continue;
          auto it = children.find(p);
          if (it == children.end()) continue;
          for (uint32_t k : it->second)
            if (Object *ko = obj(k)) {
              below.push_back(ko);
              stack.push_back({k, lvl + 1});
            }
        }
        std::sort(below.begin(), below.end(),
                  [](const Object *a, const Object *b) { return a->handle < b->handle; });
        sel.insert(sel.end(), below.begin(), below.end());
      }
    }
    if (code == 0 && group == 0) return code_only(rc::GROUP_UNSUPPORTED);
    Writer w;
    w.u32(0);
    uint32_t count = 0;
    std::vector<size_t> ends;  // byte offset after each element, for the short-list quirks
    for (const Object *o : sel) {
      if (format && reported_format(*o) != format) continue;
      auto *list = descs(o->format);
      if (!list) continue;
      auto put = [&](const PropDesc &d, const Value &v) {
        w.u32(o->handle);
        w.u16(d.code);
        w.u16(d.type);
        w.value(v, d.type);
        count++;
        ends.push_back(w.b.size());
      };
      if (code == kAll) {
        // The core properties in description order, then those the object has.
        for (auto &d : *list)
          if (is_core(d.code)) put(d, get_prop(*o, d));
        const std::vector<int32_t> &ix = index_of(o->format);
        for (auto &p : o->props) {
          int32_t i = ix[1 + p.first];
          if (i >= 0 && !is_core(p.first)) put((*list)[size_t(i)], p.second);
        }
        continue;
      }
      for (auto &d : *list) {
        if (code != 0 && d.code != code) continue;
        if (code == 0 && d.group != group) continue;
        put(d, get_prop(*o, d));
      }
    }
    w.put32_at(0, count);
    bool cut = cfg.quirks.proplist_broken || (whole && cfg.quirks.proplist_all_short);
    if (cut && count > 1) w.b.resize(ends[count / 2 - 1]);
    return with_data(std::move(w.b));
  }

  // ---- operations with a host data phase ----

  Reply execute_out(const Cmd &c, const std::vector<uint8_t> &d) {
    Reader r(d.data(), d.size());
    switch (c.code) {
      case op::SendObjectInfo:
        return send_object_info(c, r);
      case op::SendObjectPropList:
        return send_object_prop_list(c, r);
      case op::SetObjectPropValue: {
        Object *o = obj(c.p(0));
        if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
        const PropDesc *pd = desc(o->format, uint16_t(c.p(1)));
        if (!pd) return code_only(rc::INVALID_OBJECT_PROP_CODE);
        if (!pd->settable) return code_only(rc::ACCESS_DENIED);
        Value v = r.value(pd->type);
        if (!r.ok || r.left()) return code_only(rc::INVALID_OBJECT_PROP_FORMAT);
        uint16_t q = check_form(*pd, v, rc::INVALID_OBJECT_PROP_VALUE);
        if (q == rc::OK) q = quirk_check(pd->code, v);
        if (q != rc::OK) return code_only(q);
        set_prop(*o, pd->code, v);
        event(kEvObjectInfoChanged, c.tid, {o->handle});
        return code_only(rc::OK);
      }
      case op::SetObjectPropList: {
        uint32_t n = r.u32();
        if (!r.ok) return code_only(rc::INVALID_DATASET);
        std::set<uint32_t> changed;
        for (uint32_t i = 0; i < n; i++) {
          uint32_t h = r.u32();
          uint16_t code = r.u16(), type = r.u16();
          if (!r.ok) return code_only(rc::INVALID_DATASET, {i});
          Object *o = obj(h);
          if (!o) return code_only(rc::INVALID_OBJECT_HANDLE, {i});
          const PropDesc *pd = desc(o->format, code);
          if (!pd) return code_only(rc::INVALID_OBJECT_PROP_CODE, {i});
          if (type != pd->type) return code_only(rc::INVALID_OBJECT_PROP_FORMAT, {i});
          Value v = r.value(type);
          if (!r.ok) return code_only(rc::INVALID_DATASET, {i});
          if (!pd->settable) return code_only(rc::ACCESS_DENIED, {i});
          uint16_t q = check_form(*pd, v, rc::INVALID_OBJECT_PROP_VALUE);
          if (q == rc::OK) q = quirk_check(code, v);
          if (q != rc::OK) return code_only(q, {i});
          if (!cfg.quirks.setobjproplist_ignored) {
            set_prop(*o, code, v);
            changed.insert(h);
          }
        }
        for (uint32_t h : changed) event(kEvObjectInfoChanged, c.tid, {h});
        return code_only(rc::OK);
      }
      case op::SetObjectReferences: {
        Object *o = obj(c.p(0));
        if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
        std::vector<uint32_t> refs = r.arr32();
        if (!r.ok) return code_only(rc::INVALID_DATASET);
        for (uint32_t x : refs)
          if (!obj(x)) return code_only(rc::INVALID_OBJECT_REFERENCE);
        o->references = refs;
        return code_only(rc::OK);
      }
      case op::SetDevicePropValue: {
        DeviceProp *p = dprop(uint16_t(c.p(0)));
        if (!p) return code_only(rc::DEVICE_PROP_NOT_SUPPORTED);
        if (!p->desc.settable) return code_only(rc::ACCESS_DENIED);
        Value v = r.value(p->desc.type);
        if (!r.ok || r.left()) return code_only(rc::INVALID_DEVICE_PROP_FORMAT);
        uint16_t q = check_form(p->desc, v, rc::INVALID_DEVICE_PROP_VALUE);
        if (q != rc::OK) return code_only(q);
        p->current = v;
        event(kEvDevicePropChanged, c.tid, {p->desc.code});
        return code_only(rc::OK);
      }
      default:
        return code_only(rc::OPERATION_NOT_SUPPORTED);
    }
  }

  // Where a new object goes. `store` 0 lets the device choose; `parent` 0 or 0xffffffff is
  // the root.
  uint16_t place(uint32_t store, uint32_t parent, uint32_t &s_out, uint32_t &p_out) {
    uint32_t p = parent == kAll ? 0 : parent;
    Object *po = p ? obj(p) : nullptr;
    if (p && (!po || po->format != fmt::ASSOCIATION)) return rc::INVALID_PARENT_OBJECT;
    if (store == 0) {
      if (po) {
        store = po->storage;
      } else {
        for (auto &s : storages)
          if (s.access == 0 && (s.id & 0xffff)) {
            store = s.id;
            break;
          }
        if (!store) return rc::STORE_READ_ONLY;
      }
    }
    const Storage *s = storage(store);
    if (!s) return rc::INVALID_STORAGE_ID;
    if (s->access != 0) return rc::STORE_READ_ONLY;
    if (po && po->storage != store) return rc::INVALID_PARENT_OBJECT;
    s_out = store;
    p_out = p;
    return rc::OK;
  }

  Reply announce(const Cmd &c, uint32_t store, uint32_t parent, uint16_t format, uint64_t size,
                 const std::u16string &name, std::vector<std::pair<uint16_t, Value>> props,
                 uint16_t assoc_type, uint16_t protection) {
    if (!descs(format)) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
    uint32_t s, p;
    uint16_t q = place(store, parent, s, p);
    if (q != rc::OK) return code_only(q);
    if (size > free_space(*storage(s))) return code_only(rc::STORE_FULL);
    NewObject nob;
    nob.storage = s;
    nob.parent = p;
    nob.format = format;
    nob.association_type = assoc_type;
    nob.protection = protection;
    nob.props = std::move(props);
    uint32_t h = add(nob, true);
    Object *o = obj(h);
    o->name = name;
    o->size = size;
    used[s] += size;
    if (format != fmt::ASSOCIATION) {
      o->complete = size == 0;
      o->content.kind = Content::kReceived;
      pending_object = h;
      pending_size = size;
    }
    event(kEvObjectAdded, c.tid, {h});
    uint32_t echo_parent = p == 0 ? (parent == kAll ? kAll : 0) : p;
    return code_only(rc::OK, {s, echo_parent, h});
  }

  Reply send_object_info(const Cmd &c, Reader &r) {
    r.u32();  // storage: the operation's parameter decides
    uint16_t format = r.u16();
    uint16_t protection = r.u16();
    uint32_t size = r.u32();
    r.u16();
    for (int i = 0; i < 6; i++) r.u32();
    r.u32();  // parent: the parameter decides
    uint16_t assoc_type = r.u16();
    r.u32();
    r.u32();
    std::u16string name = r.str();
    if (!r.ok) return code_only(rc::INVALID_DATASET);
    // The date and keyword strings are optional for hosts that cut the dataset short.
    std::u16string created = r.left() ? r.str() : std::u16string();
    std::u16string modified = r.ok && r.left() ? r.str() : std::u16string();
    if (name.empty()) return code_only(rc::INVALID_DATASET);
    if (cfg.quirks.ascii_names_only && non_ascii(name)) return code_only(rc::GENERAL_ERROR);
    std::vector<std::pair<uint16_t, Value>> props;
    if (!created.empty()) {
      Value v;
      v.type = dt::STR;
      v.str = created;
      props.emplace_back(prop::DATE_CREATED, v);
    }
    if (!modified.empty()) {
      Value v;
      v.type = dt::STR;
      v.str = modified;
      props.emplace_back(prop::DATE_MODIFIED, v);
    }
    if (format == fmt::ASSOCIATION) size = 0;
    return announce(c, c.p(0), c.p(1), format, size, name, std::move(props),
                    format == fmt::ASSOCIATION ? (assoc_type ? assoc_type : 1) : 0, protection);
  }

  Reply send_object_prop_list(const Cmd &c, Reader &r) {
    uint16_t format = uint16_t(c.p(2));
    uint64_t size = (uint64_t(c.p(3)) << 32) | c.p(4);
    if (!descs(format)) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
    uint32_t n = r.u32();
    if (!r.ok) return code_only(rc::INVALID_DATASET);
    std::u16string name;
    uint16_t protection = 0;
    std::vector<std::pair<uint16_t, Value>> props;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t h = r.u32();
      uint16_t code = r.u16(), type = r.u16();
      if (!r.ok) return code_only(rc::INVALID_DATASET, {c.p(0), c.p(1), 0, i});
      const PropDesc *pd = desc(format, code);
      if (!pd) return code_only(rc::INVALID_OBJECT_PROP_CODE, {c.p(0), c.p(1), 0, i});
      if (type != pd->type)
        return code_only(rc::INVALID_OBJECT_PROP_FORMAT, {c.p(0), c.p(1), 0, i});
      Value v = r.value(type);
      if (!r.ok || h != 0) return code_only(rc::INVALID_DATASET, {c.p(0), c.p(1), 0, i});
      uint16_t q = check_form(*pd, v, rc::INVALID_OBJECT_PROP_VALUE);
      if (q == rc::OK) q = quirk_check(code, v);
      if (q != rc::OK) return code_only(q, {c.p(0), c.p(1), 0, i});
      if (code == prop::OBJECT_FILE_NAME) {
        name = v.str;
      } else if (code == prop::PROTECTION_STATUS) {
        protection = uint16_t(v.u);
      } else if (!is_core(code) && code != prop::ASSOCIATION_TYPE &&
                 code != prop::ASSOCIATION_DESC) {
        props.emplace_back(code, v);
      }
    }
    if (format == fmt::ASSOCIATION) size = 0;
    return announce(c, c.p(0), c.p(1), format, size, name, std::move(props),
                    format == fmt::ASSOCIATION ? 1 : 0, protection);
  }

  Reply send_object_done(Object *o) {
    uint32_t h = pending_object;
    pending_object = 0;
    if (!o || !h) return code_only(rc::NO_VALID_OBJECT_INFO);
    if (o->size != pending_size) {
      o->complete = false;
      return code_only(rc::INCOMPLETE_TRANSFER);
    }
    o->complete = true;
    return code_only(rc::OK);
  }

  // Drops a half-received data phase; an object being sent keeps what arrived, incomplete.
  void abort_data() {
    if (state != kData) return;
    if (sink) {
      sink->content.digest = sink_digest.value();
      sink->content.size = sink->size;
      sink->content.bytes = sink_bytes;
      used[sink->storage] += sink->size;
      sink->complete = false;
      sink = nullptr;
      sink_bytes.reset();
    }
    state = kIdle;
    hdr_have = 0;
    dataset.clear();
  }

  // ---- class requests ----

  int class_request(const Setup &s, uint8_t *data) {
    const bool in = s.request_type & 0x80;
    switch (s.request) {
      case 0x64: {  // Cancel Request: uint16 0x4001, uint32 transaction id
        if (in || s.length < 6) return kStall;
        Reader r(data, s.length);
        uint16_t code = r.u16();
        uint32_t tid = r.u32();
        if (code != 0x4001) return kStall;
        (void)tid;
        abort_data();
        cmdbuf.clear();
        dev->clear_in(ep_in);
        cancelled = true;
        return s.length;
      }
      case 0x66:  // Device Reset Request
        if (in) return kStall;
        abort_data();
        close_session();
        cmdbuf.clear();
        dev->clear_in(ep_in);
        return 0;
      case 0x67: {  // Get Device Status: uint16 length, uint16 code, endpoint numbers
        if (!in) return kStall;
        Writer w;
        std::vector<uint32_t> halted;
        for (auto &kv : dev->state().eps)
          if (kv.second.halted) halted.push_back(kv.first);
        w.u16(uint16_t(4 + 4 * halted.size()));
        w.u16(!halted.empty() ? rc::TRANSACTION_CANCELLED : rc::OK);
        for (uint32_t e : halted) w.u32(e);
        size_t k = std::min<size_t>(w.b.size(), s.length);
        std::memcpy(data, w.b.data(), k);
        cancelled = false;
        return int(k);
      }
      default:
        return kStall;
    }
  }
};

// ---- MtpDevice ----

MtpDevice::MtpDevice(MtpConfig cfg) : m_(std::make_unique<Impl>(std::move(cfg))) {}
MtpDevice::~MtpDevice() = default;

const MtpConfig &MtpDevice::config() const {
  return m_->cfg;
}
Quirks &MtpDevice::quirks() {
  return m_->cfg.quirks;
}

void MtpDevice::add_fault(Fault f) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  m_->faults.push_back(FaultState{std::move(f)});
}

void MtpDevice::clear_faults() {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  m_->faults.clear();
}

bool MtpDevice::session_open() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->open;
}

uint32_t MtpDevice::session_id() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->session;
}

std::vector<Transaction> MtpDevice::transactions() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->txlog;
}

std::vector<uint32_t> MtpDevice::handles() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  std::vector<uint32_t> v;
  for (auto &kv : m_->objects) v.push_back(kv.first);
  return v;
}

const Object *MtpDevice::object(uint32_t handle) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->obj(handle);
}

const Object *MtpDevice::find(std::string_view name, uint32_t parent) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  std::u16string n = utf16(name);
  for (auto &kv : m_->objects)
    if (kv.second->name == n && (parent == kAll || kv.second->parent == parent))
      return kv.second.get();
  return nullptr;
}

std::vector<Storage> MtpDevice::storages() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  std::vector<Storage> v = m_->storages;
  for (auto &s : v) s.free_space = m_->free_space(s);
  return v;
}

const DeviceProp *MtpDevice::device_prop(uint16_t code) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->dprop(code);
}

uint32_t MtpDevice::add_object(const NewObject &nob) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->add(nob, false);
}

void MtpDevice::set_device_prop(uint16_t code, Value v) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  if (DeviceProp *p = m_->dprop(code)) p->current = std::move(v);
}

void MtpDevice::queue_event(uint16_t code, std::vector<uint32_t> params) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  bool was = m_->open;
  m_->open = true;
  m_->event(code, 0, std::move(params));
  m_->open = was;
}

void MtpDevice::attached(Device &dev) {
  Function::attached(dev);
  m_->dev = &dev;
  m_->hung = false;
  m_->probed = false;
  for (auto &c : dev.descriptors().configs)
    for (auto &i : c.interfaces)
      for (auto &e : i.endpoints) {
        if ((e.attributes & 3) == 2 && (e.address & 0x80)) m_->ep_in = e.address;
        if ((e.attributes & 3) == 2 && !(e.address & 0x80)) m_->ep_out = e.address;
        if ((e.attributes & 3) == 3 && (e.address & 0x80)) m_->ep_int = e.address;
      }
}

void MtpDevice::bulk_out(uint8_t ep, const uint8_t *data, size_t n, bool end) {
  if (ep != m_->ep_out) return;
  m_->out(data, n, end);
}

int MtpDevice::control(const Setup &s, uint8_t *data) {
  const uint8_t type = s.request_type & 0x60;
  if (!data) {
    // The USB core tells about the OS descriptor probe.
    if (type == 0x40 && s.index == 4) m_->probed = true;
    return 0;
  }
  if (type == 0x20) return m_->class_request(s, data);
  return kStall;
}

void MtpDevice::bus_reset() {
  m_->abort_data();
  m_->close_session();
  m_->cmdbuf.clear();
  m_->probed = false;
}

void MtpDevice::configured(int) {}

void MtpDevice::interface_released(int) {
  if (m_->cfg.quirks.hangs_after_interface_release) m_->hung = true;
}

}  // namespace tarvo::vusb
