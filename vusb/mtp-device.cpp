// The MTP responder: a device firmware's view of PTP over USB. This file holds the model
// (storages, objects, properties, session state) and the MtpDevice API over it; the container
// stream and the fault switches are in mtp-stream.cpp, the operations in mtp-operations.cpp,
// the events and the changes of the device's own side in mtp-events.cpp.

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace tarvo::vusb {

void MtpDevice::Impl::build() {
  if (cfg.formats.empty()) cfg.formats = default_formats(cfg.object_size_type);
  if (cfg.quirks.no_ogg_format) cfg.formats.erase(fmt::OGG);
  if (cfg.quirks.spl_playlists) cfg.formats.erase(fmt::PLAYLIST);
  storages = cfg.storages;
  if (storages.empty()) storages.push_back(Storage{});
  for (auto &s : storages) used[s.id] = 0;
  dprops = cfg.device_props;
  next_handle = cfg.first_handle ? cfg.first_handle : 1;
  if (cfg.operations.empty()) {
    for (uint16_t o : implemented_operations())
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
  persist_load();
  std::stable_sort(cfg.changes.begin(), cfg.changes.end(),
                   [](const DeviceChange &a, const DeviceChange &b) { return a.after < b.after; });
  // The handles of objects the device adds later are not the host's to take meanwhile.
  for (auto &c : cfg.changes)
    if (c.kind == DeviceChange::kAddObject && c.object.handle)
      next_handle = std::max(next_handle, c.object.handle + 1);
}

// Maps a property code to its position in the format's description list, with -1 for a code the
// list lacks. The 65537 slots are one for the length plus one for each 16-bit code, so code c sits
// in slot 1 + c. A description that add() appends changes the length, which forces a rebuild on
// the next call; reordering a list without changing its length would leave a stale index.
const std::vector<int32_t> &MtpDevice::Impl::index_of(uint16_t format) {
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

const Storage *MtpDevice::Impl::storage(uint32_t id) const {
  for (auto &s : storages)
    if (s.id == id) return &s;
  return nullptr;
}

// A free_space set in the scenario wins over the bookkeeping. Otherwise it is capacity minus use,
// held at 0 when more is in use than fits: capacity 100 with 120 used gives 0 rather than a
// wrapped 64-bit number.
uint64_t MtpDevice::Impl::free_space(const Storage &s) const {
  if (s.free_space) return *s.free_space;
  auto it = used.find(s.id);
  uint64_t u = it == used.end() ? 0 : it->second;
  return u >= s.capacity ? 0 : s.capacity - u;
}

// A handle inside the dense table is answered from there alone, and an empty slot gives null. That
// is right only because insert() moves map entries into the table whenever the table grows over
// them.
Object *ObjectTable::find(uint32_t h) const {
  if (h < dense_.size()) return dense_[h].get();
  auto it = sparse_.find(h);
  return it == sparse_.end() ? nullptr : it->second.get();
}

// Takes ownership of the object and files it by handle, in the vector for low handles and in the
// map for far-off ones. The caller must have ruled out a duplicate, since size_ goes up
// unconditionally. The objects themselves stay put when the table grows, so an Object pointer
// lives until its erase.
void ObjectTable::insert(std::unique_ptr<Object> o) {
  uint32_t const h = o->handle;
  size_++;
  // size_ already counts the new object here. With the first object the limit is 2 * 1 + 1024 =
  // 1026, so handle 1 goes into the table, while handle 5000 goes into the map and costs no 5000
  // empty slots.
  if (h >= dense_.size() && h < 2 * size_ + 1024) {
    // The table grows in steps that keep it at least half full; handles of the map that the
    // larger table covers move into it, so the map only holds handles above the table.
    size_t grown = std::max<size_t>(size_t(h) + 1, dense_.size() * 2);
    grown = std::min<size_t>(grown, 2 * size_ + 1024);
    dense_.resize(grown);
    // The map is walked from its smallest handle, so the loop can stop at the first one the table
    // does not cover.
    while (!sparse_.empty() && sparse_.begin()->first < dense_.size()) {
      dense_[sparse_.begin()->first] = std::move(sparse_.begin()->second);
      sparse_.erase(sparse_.begin());
    }
  }
  if (h < dense_.size()) {
    dense_[h] = std::move(o);
  } else {
    sparse_[h] = std::move(o);
  }
}

// Empties the slot but keeps the table's length, so other handles stay where they are. Erasing an
// unknown handle leaves size_ alone.
void ObjectTable::erase(uint32_t h) {
  if (h < dense_.size()) {
    if (dense_[h]) size_--;
    dense_[h].reset();
  } else if (sparse_.erase(h) != 0) {
    size_--;
  }
}

Object *MtpDevice::Impl::obj(uint32_t h) {
  return objects.find(h);
}

std::vector<PropDesc> *MtpDevice::Impl::descs(uint16_t format) {
  auto it = cfg.formats.find(format);
  return it == cfg.formats.end() ? nullptr : &it->second;
}

// A plain search that returns the first description with the code; null covers both an unknown
// format and an unknown property. The pointer goes stale when add() appends to the same list.
const PropDesc *MtpDevice::Impl::desc(uint16_t format, uint16_t code) {
  auto *v = descs(format);
  if (!v) return nullptr;
  for (auto &d : *v)
    if (d.code == code) return &d;
  return nullptr;
}

// The format the host is told about.
uint16_t MtpDevice::Impl::reported_format(const Object &o) const {
  // Only the answer to the host changes: o.format stays OGG, and descriptions are still looked up
  // under it.
  if (o.format == fmt::OGG && cfg.quirks.ogg_as_undefined) return fmt::UNDEFINED;
  return o.format;
}

// Adds an object. Objects of the scenario may carry formats and properties that
// the format table does not know yet; those get descriptions of their own.
uint32_t MtpDevice::Impl::add(NewObject nob, bool from_host) {
  auto o = std::make_unique<Object>();
  uint32_t h = nob.handle ? nob.handle : next_handle;
  // The three throws in this function come before used, children and objects are touched, so a
  // refused object leaves no half-entered traces there.
  if (objects.count(h)) throw std::runtime_error("vusb: object handle used twice");
  next_handle = std::max(next_handle, h + 1);
  o->handle = h;
  // The root may be given as 0 or as 0xffffffff; the model stores 0, which is also the key of the
  // root's list in children.
  o->parent = nob.parent == kAll ? 0 : nob.parent;
  // The parent must already be in the table, so a scenario has to list a folder before its
  // contents.
  Object *par = o->parent ? obj(o->parent) : nullptr;
  if (o->parent && !par) throw std::runtime_error("vusb: parent of " + nob.name + " is missing");
  // An explicit storage comes first, then the parent's, then the first storage of the device.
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
  // referrers must hold exactly the objects with a non-empty reference list, because remove()
  // looks for dangling references nowhere else.
  if (!o->references.empty()) referrers.insert(o->handle);
  // An object from the scenario may widen what the device supports; one from the host may not, so
  // it has to fit the descriptions already there.
  if (!from_host) {
    if (!cfg.formats.count(o->format))
      cfg.formats[o->format] = default_object_props(o->format, cfg.object_size_type);
    for (auto &p : o->props) {
      // index_of() is asked afresh for each property because the push_back below lengthens the
      // list; the next call then rebuilds the index and sees the new description.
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
  objects.insert(std::move(o));
  return h;
}

// Uses o.parent to find the list, so it has to run before a move overwrites that field.
void MtpDevice::Impl::remove_from_parent(Object &o) {
  auto &v = children[o.parent];
  v.erase(std::remove(v.begin(), v.end(), o.handle), v.end());
}

std::vector<uint32_t> MtpDevice::Impl::same_file(const Object &o) {
  std::vector<uint32_t> out;
  if (!cfg.quirks.files_by_name || o.format == fmt::ASSOCIATION) return out;
  auto it = children.find(o.parent);
  if (it == children.end()) return out;
  for (uint32_t k : it->second) {
    Object *other = obj(k);
    if (other && k != o.handle && other->storage == o.storage &&
        other->format != fmt::ASSOCIATION && other->name == o.name)
      out.push_back(k);
  }
  return out;
}

// Deletes an object and everything below it. Returns false when a protected object stayed.
bool MtpDevice::Impl::remove(uint32_t h, uint32_t tid) {
  Object *o = obj(h);
  if (!o) return true;
  bool all = true;
  // The file goes, and with it every object that stands for it.
  for (uint32_t k : same_file(*o)) {
    Object *other = obj(k);
    remove_from_parent(*other);
    uint64_t &other_use = used[other->storage];
    other_use -= std::min(other_use, other->size);
    if (pending_object == k) pending_object = 0;
    objects.erase(k);
    event(kEvObjectRemoved, tid, {k});
  }
  o = obj(h);
  auto below = children.find(h);
  if (below != children.end()) {
    std::vector<uint32_t> const kids = below->second;
    for (uint32_t k : kids) all = remove(k, tid) && all;
    if (o->protection == 1) return false;
    below = children.find(h);
    if (below != children.end() && !below->second.empty()) return false;
    if (below != children.end()) children.erase(below);
  } else if (o->protection == 1) {
    return false;
  }
  remove_from_parent(*o);
  uint64_t &in_use = used[o->storage];
  in_use -= std::min(in_use, o->size);
  // Only objects with references can name it: a delete costs the same on a full device.
  referrers.erase(h);
  for (uint32_t k : std::vector<uint32_t>(referrers.begin(), referrers.end())) {
    auto &r = objects.find(k)->references;
    r.erase(std::remove(r.begin(), r.end(), h), r.end());
    if (r.empty()) referrers.erase(k);
  }
  if (pending_object == h) pending_object = 0;
  editing.erase(h);
  objects.erase(h);
  event(kEvObjectRemoved, tid, {h});
  return all;
}

Value MtpDevice::Impl::coerce(Value v, uint16_t type) {
  v.type = type;
  return v;
}

// The value of a property; `set` tells whether the object has it (core properties always).
Value MtpDevice::Impl::get_prop(const Object &o, const PropDesc &d, bool *set) {
  if (set) *set = true;
  switch (d.code) {
    case prop::STORAGE_ID:
      return Value::integer(d.type, o.storage);
    case prop::OBJECT_FORMAT:
      return Value::integer(d.type, reported_format(o));
    case prop::PROTECTION_STATUS:
      return Value::integer(d.type, o.protection);
    case prop::OBJECT_SIZE:
      // A 32-bit size property saturates: an object of 5 GiB reads as 0xffffffff, while a UINT64
      // property gives the true length.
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
      // A 128-bit value: the handle fills the low half, and the storage id is merged into the low
      // 32 bits of the high half.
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

// Core properties are answered from fields of Object rather than from its props list.
// each_element() uses this to list them once for each object and to skip any copy in props.
bool MtpDevice::Impl::is_core(uint16_t code) const {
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
uint16_t MtpDevice::Impl::check_form(const PropDesc &d, const Value &v, uint16_t bad) {
  if (d.form == form::RANGE && is_int_type(d.type)) {
    // In the PTP data type codes the signed integers are odd and the unsigned ones even (INT8 is
    // 1, UINT8 is 2), so the lowest bit picks the comparison.
    bool sgn = (d.type & 1) == 1;
    auto lt = [sgn](const Value &a, const Value &b) {
      return sgn ? a.as_signed() < b.as_signed() : a.u < b.u;
    };
    if (lt(v, d.min) || lt(d.max, v)) return bad;
    uint64_t step = d.step.u;
    // Steps count from the minimum: with min 0 and step 5, 45 passes and 42 leaves 2 and is
    // refused. A step of 0 or 1 skips the test, which also avoids dividing by zero.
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

uint16_t MtpDevice::Impl::quirk_check(uint16_t code, const Value &v) const {
  if (cfg.quirks.ascii_names_only && code == prop::OBJECT_FILE_NAME && non_ascii(v.str))
    return rc::INVALID_OBJECT_PROP_VALUE;
  if (cfg.quirks.refuses_date_modified && code == prop::DATE_MODIFIED) return rc::GENERAL_ERROR;
  if (cfg.quirks.refuses_sample_dimensions &&
      (code == prop::SAMPLE_WIDTH || code == prop::SAMPLE_HEIGHT))
    return rc::GENERAL_ERROR;
  return rc::OK;
}

void MtpDevice::Impl::set_prop(Object &o, uint16_t code, const Value &v) {
  if (code == prop::OBJECT_FILE_NAME) {
    o.name = v.str;
    if (cfg.quirks.renames_alter_names)
      for (char16_t &c : o.name)
        if (c != 0 && c < 0x80 && std::strchr("\\/:*?\"<>|", char(c)) != nullptr) c = u'_';
    // A file renamed onto another's name replaces that file's content.
    for (uint32_t k : same_file(o)) {
      Object *other = obj(k);
      used[other->storage] -= std::min(used[other->storage], other->size);
      other->content = o.content;
      other->size = o.size;
      other->complete = o.complete;
      used[other->storage] += other->size;
    }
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

// The calls follow the field order of the PTP DeviceInfo dataset, which carries no tags, so moving
// one line shifts everything the host reads after it.
std::vector<uint8_t> MtpDevice::Impl::device_info() {
  Writer w;
  w.u16(cfg.standard_version);
  w.u32(cfg.vendor_extension_id);
  w.u16(cfg.vendor_extension_version);
  w.str(utf16(cfg.vendor_extension_desc));
  w.u16(cfg.functional_mode);
  w.arr16(ops);
  std::vector<uint16_t> ev = cfg.events;
  if (ev.empty()) ev.assign(std::begin(kEvents), std::end(kEvents));
  if (cfg.quirks.lists_no_events) ev.clear();
  w.arr16(ev);
  std::vector<uint16_t> dp;
  for (auto &p : dprops) dp.push_back(p.desc.code);
  w.arr16(dp);
  w.arr16(cfg.capture_formats);
  w.arr16(cfg.quirks.lists_no_playback_formats ? std::vector<uint16_t>() : playback);
  w.str(utf16(cfg.manufacturer));
  w.str(utf16(cfg.model));
  w.str(utf16(cfg.device_version));
  w.str(utf16(cfg.serial));
  return w.b;
}

std::vector<uint8_t> MtpDevice::Impl::storage_info(const Storage &s) {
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

std::vector<uint8_t> MtpDevice::Impl::object_info(const Object &o) {
  Writer w;
  w.u32(o.storage);
  w.u16(reported_format(o));
  w.u16(o.protection);
  // The field has 32 bits. Normally 4 GiB or more is reported as 0xffffffff; under wrapped_length
  // just the low bits remain, so 5 GiB (0x140000000) shows as 0x40000000.
  w.u32(o.size >= 0xffffffffull && !cfg.quirks.wrapped_length ? 0xffffffffu : uint32_t(o.size));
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

// Shared by object and device property descriptions. The array, regex and length forms carry extra
// data only in the object variant; the device variant stops after the form byte for them.
void MtpDevice::Impl::form_data(Writer &w, const PropDesc &d, bool object_desc) {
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

std::vector<uint8_t> MtpDevice::Impl::object_prop_desc(const PropDesc &d) {
  Writer w;
  w.u16(d.code);
  w.u16(d.type);
  w.u8(d.settable ? 1 : 0);
  w.value(coerce(d.factory_default, d.type), d.type);
  w.u32(d.group);
  form_data(w, d, true);
  return w.b;
}

std::vector<uint8_t> MtpDevice::Impl::device_prop_desc(const DeviceProp &p) {
  Writer w;
  w.u16(p.desc.code);
  w.u16(p.desc.type);
  w.u8(p.desc.settable ? 1 : 0);
  w.value(coerce(p.desc.factory_default, p.desc.type), p.desc.type);
  w.value(coerce(p.current, p.desc.type), p.desc.type);
  form_data(w, p.desc, false);
  return w.b;
}

DeviceProp *MtpDevice::Impl::dprop(uint16_t code) {
  for (auto &p : dprops)
    if (p.desc.code == code) return &p;
  return nullptr;
}

void MtpDevice::Impl::close_session() {
  open = false;
  session = 0;
  pending_object = 0;
  editing.clear();
}

// ---- MtpDevice ----

MtpDevice::MtpDevice(MtpConfig cfg) : m_(std::make_unique<Impl>(std::move(cfg))) {}
MtpDevice::~MtpDevice() = default;

const MtpConfig &MtpDevice::config() const {
  return m_->cfg;
}
// Gives out the live flags, which the handlers read at each use, so a change shows in the next
// operation. The removal of formats for no_ogg_format and spl_playlists happens in build() and is
// not repeated.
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

uint64_t MtpDevice::transaction_count() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->tx_count;
}

uint64_t MtpDevice::virtual_time_ns() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->dev != nullptr ? m_->dev->state().clock_ns : 0;
}

void MtpDevice::set_transaction_latency(uint64_t ns) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  m_->cfg.transaction_latency_ns = ns;
}

void MtpDevice::reset_counters() {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  m_->tx_count = 0;
  if (m_->dev != nullptr) m_->dev->state().clock_ns = 0;
}

std::vector<uint32_t> MtpDevice::handles() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  std::vector<uint32_t> v;
  m_->objects.each([&](const Object &o) { v.push_back(o.handle); });
  return v;
}

// The pointer outlives the lock taken here and is good until the object is deleted.
const Object *MtpDevice::object(uint32_t handle) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->obj(handle);
}

// Returns the first match in the table's visiting order. A parent of 0xffffffff searches
// everywhere, 0 only the root.
const Object *MtpDevice::find(std::string_view name, uint32_t parent) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  std::u16string n = utf16(name);
  const Object *first = nullptr;
  m_->objects.each([&](const Object &o) {
    if (first == nullptr && o.name == n && (parent == kAll || o.parent == parent)) first = &o;
  });
  return first;
}

std::vector<Storage> MtpDevice::storages() const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  std::vector<Storage> v = m_->storages;
  // The copies get the computed free space, so a caller sees a number even where the scenario set
  // none.
  for (auto &s : v) s.free_space = m_->free_space(s);
  return v;
}

const DeviceProp *MtpDevice::device_prop(uint16_t code) const {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->dprop(code);
}

// Bypasses the form and settable checks that a host's write goes through and sends no event; an
// unknown code is ignored.
void MtpDevice::set_device_prop(uint16_t code, Value v) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  if (DeviceProp *p = m_->dprop(code)) p->current = std::move(v);
}

}  // namespace tarvo::vusb
