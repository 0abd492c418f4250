// The cache store: the arrays, their two indexes and their texts.
//
// The position index maps a handle to its first element. The property index maps a handle to
// its runs in props, in array order, so a property lookup scans only that object's runs, and
// counts the handle's elements, so a removal searches the handle list from its end, where new
// objects are, and stops when it found them all. Removing a single-run object's properties moves
// whole runs of single-run objects from the end of props into the hole when they fill it
// exactly; that changes no answer (an object's own elements and the order of a multi-run
// object's runs stay as they were) and costs the size of the hole, not of the cache. Anything
// else falls back to an order-keeping move and a rebuild of the index at the next lookup.
//
// The indexes are kept in step by the edits below; an edit that cannot keep one in step drops it,
// and the next lookup rebuilds it from the arrays.

#include "cache-store.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <type_traits>

#include "growable.h"

namespace tarvo {

namespace {

template <typename T>
bool reserve(T **array, size_t count) {
  return reserve_array(array, count);
}

}  // namespace

// The objects' runs by handle: the handle map gives each object's place in a dense array.
class CacheStore::RunIndex {
 public:
  ~RunIndex() { clear(); }

  void clear() {
    for (size_t i = 0; i < more_.size(); i++) free(more_[i].runs);
    more_.release();
    more_at_.clear();
    objects_.release();
    map_.clear();
  }

  // Gives back the room the arrays grew beyond them.
  void trim() {
    objects_.shrink_to_fit();
    more_.shrink_to_fit();
  }

  ObjectRuns *find(uint32_t handle) {
    uint32_t const *at = map_.find(handle);
    return at != nullptr ? &objects_[*at] : nullptr;
  }

  // The object's runs after its first (nruns - 1 of them), or null when it has one.
  Run const *more(ObjectRuns const *o) {
    if (o->nruns < 2) return nullptr;
    uint32_t const *at = more_at_.find(o->handle);
    return at != nullptr ? more_[*at].runs : nullptr;
  }

  // Appends a run after the object's existing runs (merging with a run it continues).
  bool add_run(uint32_t handle, uint32_t start, uint32_t len) {
    ObjectRuns *o = entry(handle);
    if (o == nullptr) return false;
    if (o->nruns == 0) {
      o->first = Run{start, len};
      o->nruns = 1;
      return true;
    }
    MoreRuns *m = nullptr;
    if (o->nruns > 1) {
      uint32_t const *at = more_at_.find(handle);
      if (at == nullptr) return false;
      m = &more_[*at];
    }
    Run &last = m == nullptr ? o->first : m->runs[o->nruns - 2];
    if (last.start + last.len == start) {
      last.len += len;
      return true;
    }
    if (o->nruns == ObjectRuns::kMaxRuns) return false;
    if (m == nullptr) {
      if (more_.size() >= UINT32_MAX || !more_at_.reserve(more_at_.size() + 1) ||
          !more_.push_back(MoreRuns{handle, 0, nullptr}))
        return false;
      more_at_.insert(handle, static_cast<uint32_t>(more_.size() - 1));
      m = &more_.back();
    }
    if (static_cast<uint32_t>(o->nruns - 1) == m->cap) {
      uint32_t const cap = m->cap == 0 ? 2 : m->cap * 2;
      Run *grown = static_cast<Run *>(lib_realloc(m->runs, cap * sizeof(Run)));
      if (grown == nullptr) return false;
      m->runs = grown;
      m->cap = cap;
    }
    m->runs[o->nruns - 1] = Run{start, len};
    o->nruns++;
    return true;
  }

  bool add_slot(uint32_t handle) {
    ObjectRuns *o = entry(handle);
    if (o == nullptr) return false;
    if (o->slots < ObjectRuns::kMaxSlots) o->slots++;
    return true;
  }

  void drop_runs(uint32_t handle) {
    ObjectRuns *o = find(handle);
    if (o == nullptr) return;
    if (o->nruns > 1) drop_more(handle);
    o->nruns = 0;
    if (o->slots == 0) erase(o);
  }

  void drop_slots(uint32_t handle) {
    ObjectRuns *o = find(handle);
    if (o == nullptr) return;
    o->slots = 0;
    if (o->nruns == 0) erase(o);
  }

 private:
  // The runs of an object with more than one, after its first.
  struct MoreRuns {
    uint32_t handle;
    uint32_t cap;
    Run *runs;
  };

  ObjectRuns *entry(uint32_t handle) {
    if (ObjectRuns *o = find(handle)) return o;
    if (objects_.size() >= UINT32_MAX || !map_.reserve(map_.size() + 1)) return nullptr;
    if (!objects_.push_back(ObjectRuns{handle, 0, 0, Run{0, 0}})) return nullptr;
    map_.insert(handle, static_cast<uint32_t>(objects_.size() - 1));
    return &objects_.back();
  }

  // The last object takes the place of the erased one.
  void erase(ObjectRuns *o) {
    uint32_t const at = static_cast<uint32_t>(o - &objects_[0]);
    uint32_t const handle = o->handle;
    if (o->nruns > 1) drop_more(handle);
    if (at + 1 != objects_.size()) {
      objects_[at] = objects_.back();
      map_.assign(objects_[at].handle, at);
    }
    objects_.pop_back();
    map_.erase(handle);
  }

  // The last side entry takes the place of the dropped one.
  void drop_more(uint32_t handle) {
    uint32_t const *found = more_at_.find(handle);
    if (found == nullptr) return;
    uint32_t const at = *found;
    free(more_[at].runs);
    if (at + 1 != more_.size()) {
      more_[at] = more_.back();
      more_at_.assign(more_[at].handle, at);
    }
    more_.pop_back();
    more_at_.erase(handle);
  }

  HandleMap map_;  // handle -> place in objects_
  Growable<ObjectRuns> objects_;
  HandleMap more_at_;  // handle -> place in more_
  Growable<MoreRuns> more_;
};

CacheStore::CacheStore(PTPParams *params) : p_(params), runs_(nullptr) {
  sink_.keep = keep_text;
  sink_.owner = this;
  void *mem = lib_malloc(sizeof(RunIndex));
  // Without a property index the property lookups scan.
  if (mem != nullptr) runs_ = new (mem) RunIndex();
}

CacheStore::~CacheStore() {
  clear();
  if (runs_ != nullptr) {
    runs_->~RunIndex();
    free(runs_);
  }
}

// ---- texts ----

char *CacheStore::keep_text(void *store, char const *text) {
  return static_cast<CacheStore *>(store)->texts_.keep(text);
}

char *CacheStore::keep(char const *text) {
  if (text == nullptr) return nullptr;
  char *kept = texts_.keep(text);
  return kept != nullptr ? kept : lib_strdup(text);
}

void CacheStore::free_text(char **text) {
  if (*text != nullptr && !texts_.holds(*text)) free(*text);
  *text = nullptr;
}

void CacheStore::free_info(PTPObjectInfo *oi) {
  free_text(&oi->Filename);
  free_text(&oi->Keywords);
}

void CacheStore::free_value(MTPProperties *prop) {
  if (prop->datatype == PTP_DTC_STR) free_text(&prop->propval.str);
  ptp_destroy_object_prop(prop);
}

// ---- indexes ----

void CacheStore::forget_indexes() {
  positions_valid_ = false;
  runs_valid_ = false;
  first_.clear();
  if (runs_ != nullptr) runs_->clear();
}

void CacheStore::reindex() {
  forget_indexes();
}

bool CacheStore::positions_current() {
  if (positions_valid_) return true;
  first_.clear();
  duplicates_ = false;
  uint32_t const n = p_->handles.n;
  if (!first_.reserve(n)) return false;
  for (uint32_t i = 0; i < n; i++) {
    if (holes_ != 0 && is_hole(i)) continue;
    // The first position wins, as a scan from the start would find it.
    bool added = true;
    first_.insert(p_->handles.Handler[i], i, &added);
    if (!added) duplicates_ = true;
  }
  positions_valid_ = true;
  return true;
}

// Adds the runs of props[from, to) to the property index.
bool CacheStore::index_range(uint32_t from, uint32_t to) {
  MTPProperties const *props = p_->props;
  uint32_t start = from;
  for (uint32_t i = from + 1; i <= to; i++) {
    if (i == to || props[i].ObjectHandle != props[start].ObjectHandle) {
      if (!runs_->add_run(props[start].ObjectHandle, start, i - start)) return false;
      start = i;
    }
  }
  return true;
}

// The property index for the arrays, or null when it cannot be built (the callers then scan).
CacheStore::RunIndex *CacheStore::runs_current() {
  if (runs_ == nullptr) return nullptr;
  if (runs_valid_) return runs_;
  runs_->clear();
  bool ok = p_->props == nullptr || p_->nrofprops <= 0 ||
            index_range(0, static_cast<uint32_t>(p_->nrofprops));
  for (uint32_t i = 0; ok && p_->handles.Handler != nullptr && i < p_->handles.n; i++) {
    if (holes_ != 0 && is_hole(i)) continue;
    ok = runs_->add_slot(p_->handles.Handler[i]);
  }
  if (!ok) {
    runs_->clear();
    return nullptr;
  }
  // Built whole: the room the array doubled into is not needed until objects are added.
  runs_->trim();
  runs_valid_ = true;
  return runs_;
}

// ---- holes ----

// A hole's ObjectInfo: no text, and format, storage, parent and sequence number all ones, which
// no described object has together with a missing name. (Its format is not 0: a hole is no
// object the device failed to describe.)
void CacheStore::mark_hole(uint32_t pos) {
  PTPObjectInfo *oi = &p_->objectinfo[pos];
  free_info(oi);
  memset(oi, 0, sizeof(*oi));
  oi->ObjectFormat = 0xFFFFu;
  oi->StorageID = 0xFFFFFFFFu;
  oi->ParentObject = 0xFFFFFFFFu;
  oi->SequenceNumber = 0xFFFFFFFFu;
  holes_++;
}

bool CacheStore::is_hole(uint32_t pos) const {
  PTPObjectInfo const *oi = &p_->objectinfo[pos];
  return oi->Filename == nullptr && oi->Keywords == nullptr && oi->ObjectFormat == 0xFFFFu &&
         oi->StorageID == 0xFFFFFFFFu && oi->ParentObject == 0xFFFFFFFFu &&
         oi->SequenceNumber == 0xFFFFFFFFu;
}

void CacheStore::close_holes() {
  if (holes_ == 0) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < p_->handles.n; i++) {
    if (is_hole(i)) continue;
    if (kept != i) {
      p_->handles.Handler[kept] = p_->handles.Handler[i];
      p_->objectinfo[kept] = p_->objectinfo[i];
    }
    kept++;
  }
  p_->handles.n = kept;
  holes_ = 0;
  free_empty_arrays();
  // Positions moved; the property index counts no holes, so it stays.
  positions_valid_ = false;
  first_.clear();
}

// As after the last object's removal: no arrays, so the next listing rebuilds.
void CacheStore::free_empty_arrays() {
  if (p_->handles.n == 0 && p_->handles.Handler != nullptr) {
    free(p_->handles.Handler);
    p_->handles.Handler = nullptr;
    free(p_->objectinfo);
    p_->objectinfo = nullptr;
  }
  if (p_->props != nullptr && p_->nrofprops == 0) {
    // No property cache any more: later additions fetch no properties.
    free(p_->props);
    p_->props = nullptr;
  }
}

// ---- objects ----

long CacheStore::position(uint32_t handle) {
  if (p_->handles.Handler == nullptr || p_->handles.n == 0) return -1;
  if (positions_current()) {
    uint32_t const *pos = first_.find(handle);
    return pos != nullptr ? static_cast<long>(*pos) : -1;
  }
  close_holes();
  for (uint32_t i = 0; i < p_->handles.n; i++)
    if (p_->handles.Handler[i] == handle) return static_cast<long>(i);
  return -1;
}

bool CacheStore::append(uint32_t handle, PTPObjectInfo *oi) {
  uint32_t const n = p_->handles.n;
  // Both arrays grow before the count: a failure leaves them as they were.
  if (!reserve(&p_->handles.Handler, static_cast<size_t>(n) + 1) ||
      !reserve(&p_->objectinfo, static_cast<size_t>(n) + 1)) {
    free_info(oi);
    return false;
  }
  p_->handles.Handler[n] = handle;
  p_->objectinfo[n] = *oi;
  memset(oi, 0, sizeof(*oi));
  p_->handles.n = n + 1;
  // An append keeps every earlier answer.
  if (positions_valid_) {
    bool added = true;
    if (first_.insert(handle, n, &added)) {
      if (!added) duplicates_ = true;
    } else {
      positions_valid_ = false;
      first_.clear();
    }
  }
  if (runs_valid_ && !runs_->add_slot(handle)) {
    runs_valid_ = false;
    runs_->clear();
  }
  return true;
}

bool CacheStore::append_blank(uint32_t const *handles, uint32_t n, uint32_t *start) {
  uint32_t const m = p_->handles.n;
  size_t const total = static_cast<size_t>(m) + n;
  if (total > UINT32_MAX || !reserve(&p_->handles.Handler, total) ||
      !reserve(&p_->objectinfo, total))
    return false;
  memcpy(p_->handles.Handler + m, handles, n * sizeof(uint32_t));
  memset(static_cast<void *>(p_->objectinfo + m), 0, n * sizeof(PTPObjectInfo));
  p_->handles.n = static_cast<uint32_t>(total);
  *start = m;
  forget_indexes();
  return true;
}

void CacheStore::drop_position(uint32_t pos) {
  free_info(&p_->objectinfo[pos]);
  uint32_t const n = p_->handles.n;
  memmove(&p_->handles.Handler[pos], &p_->handles.Handler[pos + 1],
          (n - pos - 1) * sizeof(uint32_t));
  memmove(&p_->objectinfo[pos], &p_->objectinfo[pos + 1], (n - pos - 1) * sizeof(PTPObjectInfo));
  p_->handles.n = n - 1;
  free_empty_arrays();
  forget_indexes();
}

void CacheStore::remove(uint32_t handle) {
  long const pos = position(handle);
  if (pos < 0) {
    // Not among the objects: only what props holds of it goes, and the positions stay.
    remove_props(runs_current(), handle);
    free_empty_arrays();
    return;
  }
  // The quick way: the object's element becomes a hole, its properties leave props, and both
  // indexes forget it. A cache that holds some handle more than once, or whose indexes are not
  // to be had, is changed the slow way, every element of the handle at once.
  if (pos >= 0 && positions_valid_ && !duplicates_ && p_->handles.n > 1) {
    RunIndex *runs = runs_current();
    first_.erase(handle);
    if (runs != nullptr) runs->drop_slots(handle);
    remove_props(runs, handle);
    mark_hole(static_cast<uint32_t>(pos));
    free_empty_arrays();
    return;
  }
  close_holes();
  RunIndex *runs = runs_current();
  remove_handles(runs, handle);
  remove_props(runs, handle);
  free_empty_arrays();
  positions_valid_ = false;
  first_.clear();
}

void CacheStore::remove_properties(uint32_t handle) {
  remove_props(runs_current(), handle);
}

void CacheStore::remove_all(uint32_t const *handles, size_t n) {
  if (n == 0) return;
  if (n == 1) return remove(handles[0]);
  HandleMap gone;
  if (!gone.reserve(n)) {
    for (size_t i = 0; i < n; i++) remove(handles[i]);
    return;
  }
  for (size_t i = 0; i < n; i++) gone.insert(handles[i], 0);
  close_holes();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < p_->handles.n; i++) {
    if (gone.contains(p_->handles.Handler[i])) {
      free_info(&p_->objectinfo[i]);
      continue;
    }
    p_->handles.Handler[kept] = p_->handles.Handler[i];
    p_->objectinfo[kept] = p_->objectinfo[i];
    kept++;
  }
  p_->handles.n = kept;
  int left = 0;
  for (int i = 0; i < p_->nrofprops; i++) {
    if (gone.contains(p_->props[i].ObjectHandle)) {
      free_value(&p_->props[i]);
      continue;
    }
    p_->props[left++] = p_->props[i];
  }
  p_->nrofprops = left;
  free_empty_arrays();
  forget_indexes();
}

// Removes every occurrence of the handle; the order of the others (the listing order) stays,
// so the tail moves down with one block move per occurrence. With the index the occurrences are
// counted, and the search runs backwards from the end, where recently added objects are.
void CacheStore::remove_handles(RunIndex *runs, uint32_t handle) {
  uint32_t *const h = p_->handles.Handler;
  uint32_t const n = p_->handles.n;
  uint32_t i = 0;
  if (runs != nullptr) {
    ObjectRuns *o = runs->find(handle);
    uint32_t left = o != nullptr ? o->slots : 0;
    if (left == 0) return;
    runs->drop_slots(handle);
    if (left < ObjectRuns::kMaxSlots) {
      i = n;
      while (left > 0 && i > 0) {
        if (h[--i] == handle) left--;
      }
    }
  }
  while (i < n && h[i] != handle) i++;
  uint32_t kept = i;
  while (i < n) {
    free_info(&p_->objectinfo[i]);
    uint32_t const from = ++i;
    while (i < n && h[i] != handle) i++;
    memmove(&h[kept], &h[from], (i - from) * sizeof(uint32_t));
    memmove(&p_->objectinfo[kept], &p_->objectinfo[from], (i - from) * sizeof(PTPObjectInfo));
    kept += i - from;
  }
  p_->handles.n = kept;
}

// ---- properties ----

MTPProperties const *CacheStore::property(uint32_t handle, uint32_t code) {
  if (p_->props == nullptr) return nullptr;
  RunIndex *runs = runs_current();
  if (runs == nullptr) {
    for (int i = 0; i < p_->nrofprops; i++) {
      MTPProperties const *p = &p_->props[i];
      if (p->ObjectHandle == handle && p->property == code) return p;
    }
    return nullptr;
  }
  ObjectRuns *o = runs->find(handle);
  if (o == nullptr) return nullptr;
  Run const *more = runs->more(o);
  for (uint32_t r = 0; r < o->nruns; r++) {
    if (r > 0 && more == nullptr) break;
    Run const run = r == 0 ? o->first : more[r - 1];
    for (uint32_t i = run.start; i < run.start + run.len; i++)
      if (p_->props[i].property == code) return &p_->props[i];
  }
  return nullptr;
}

bool CacheStore::first_run(uint32_t handle, MTPProperties const **begin,
                           MTPProperties const **end) {
  if (p_->props == nullptr) return false;
  MTPProperties const *first = nullptr;
  RunIndex *runs = runs_current();
  if (runs == nullptr) {
    for (int i = 0; i < p_->nrofprops && first == nullptr; i++)
      if (p_->props[i].ObjectHandle == handle) first = &p_->props[i];
  } else {
    ObjectRuns *o = runs->find(handle);
    if (o != nullptr && o->nruns > 0) first = &p_->props[o->first.start];
  }
  if (first == nullptr) return false;
  MTPProperties const *const limit = p_->props + p_->nrofprops;
  MTPProperties const *last = first;
  while (last < limit && last->ObjectHandle == handle) ++last;
  *begin = first;
  *end = last;
  return true;
}

bool CacheStore::append_run(MTPProperties *elems, size_t k) {
  if (k == 0) return true;
  size_t const old = static_cast<size_t>(p_->nrofprops);
  size_t const total = old + k;
  if (total > INT32_MAX || !reserve(&p_->props, total)) {
    for (size_t i = 0; i < k; i++) ptp_destroy_object_prop(&elems[i]);
    return false;
  }
  memcpy(static_cast<void *>(p_->props + old), elems, k * sizeof(MTPProperties));
  // The texts move into the store; out of room, the rest stay on the heap.
  for (size_t i = old; i < total; i++) {
    MTPProperties *p = &p_->props[i];
    if (p->datatype != PTP_DTC_STR || p->propval.str == nullptr || texts_.holds(p->propval.str))
      continue;
    char *kept = texts_.keep(p->propval.str);
    if (kept == nullptr) break;
    free(p->propval.str);
    p->propval.str = kept;
  }
  p_->nrofprops = static_cast<int>(total);
  if (runs_valid_ && !index_range(static_cast<uint32_t>(old), static_cast<uint32_t>(total))) {
    runs_valid_ = false;
    runs_->clear();
  }
  return true;
}

bool CacheStore::set_integer(uint32_t handle, uint32_t code, uint64_t value) {
  MTPProperties *p = const_cast<MTPProperties *>(property(handle, code));
  if (p == nullptr) return false;
  switch (p->datatype) {
    case PTP_DTC_INT8:
    case PTP_DTC_UINT8:
      p->propval.u8 = static_cast<uint8_t>(value);
      return true;
    case PTP_DTC_INT16:
    case PTP_DTC_UINT16:
      p->propval.u16 = static_cast<uint16_t>(value);
      return true;
    case PTP_DTC_INT32:
    case PTP_DTC_UINT32:
      p->propval.u32 = static_cast<uint32_t>(value);
      return true;
    case PTP_DTC_INT64:
    case PTP_DTC_UINT64:
      p->propval.u64 = value;
      return true;
    default:
      return false;
  }
}

bool CacheStore::set_text(uint32_t handle, uint32_t code, char const *text) {
  MTPProperties *p = const_cast<MTPProperties *>(property(handle, code));
  if (p == nullptr || p->datatype != PTP_DTC_STR) return false;
  char *kept = keep(text);
  if (text != nullptr && kept == nullptr) return false;
  free_text(&p->propval.str);
  p->propval.str = kept;
  return true;
}

// Removes every element of the handle keeping the order of the rest.
void CacheStore::remove_props_in_order(uint32_t handle) {
  int kept = 0;
  for (int i = 0; i < p_->nrofprops; i++) {
    if (p_->props[i].ObjectHandle == handle) {
      free_value(&p_->props[i]);
    } else {
      p_->props[kept++] = p_->props[i];
    }
  }
  p_->nrofprops = kept;
}

// Fills the hole [from, from + len) of a single-run object with whole runs of single-run objects
// from the end of the array, when such runs add up to exactly len. The elements of the hole are
// already destroyed.
bool CacheStore::fill_hole_from_end(RunIndex *runs, uint32_t from, uint32_t len) {
  uint32_t const end = static_cast<uint32_t>(p_->nrofprops);
  uint32_t pos = end;
  uint32_t total = 0;
  while (total < len) {
    ObjectRuns *o = runs->find(p_->props[pos - 1].ObjectHandle);
    if (o == nullptr || o->nruns != 1 || o->first.start + o->first.len != pos ||
        o->first.start < from + len)
      return false;
    total += o->first.len;
    pos = o->first.start;
  }
  if (total != len) return false;
  for (uint32_t p = pos; p < end;) {
    ObjectRuns *o = runs->find(p_->props[p].ObjectHandle);
    o->first.start = from + (p - pos);
    p += o->first.len;
  }
  memcpy(static_cast<void *>(&p_->props[from]), &p_->props[pos], len * sizeof(MTPProperties));
  return true;
}

void CacheStore::remove_props(RunIndex *runs, uint32_t handle) {
  if (p_->props == nullptr) return;
  ObjectRuns *o = runs != nullptr ? runs->find(handle) : nullptr;
  if (runs != nullptr && (o == nullptr || o->nruns == 0)) return;
  if (o != nullptr && o->nruns == 1) {
    Run const run = o->first;
    for (uint32_t i = run.start; i < run.start + run.len; i++) free_value(&p_->props[i]);
    runs->drop_runs(handle);
    uint32_t const end = static_cast<uint32_t>(p_->nrofprops);
    if (run.start + run.len == end || fill_hole_from_end(runs, run.start, run.len)) {
      p_->nrofprops -= static_cast<int>(run.len);
      return;
    }
    memmove(static_cast<void *>(&p_->props[run.start]), &p_->props[run.start + run.len],
            (end - run.start - run.len) * sizeof(MTPProperties));
    p_->nrofprops -= static_cast<int>(run.len);
    runs_valid_ = false;
    runs_->clear();
    return;
  }
  remove_props_in_order(handle);
  if (runs != nullptr) {
    runs_valid_ = false;
    runs_->clear();
  }
}

// ---- the whole cache ----

void CacheStore::clear() {
  if (p_->objectinfo != nullptr) {
    for (uint32_t i = 0; i < p_->handles.n; i++) free_info(&p_->objectinfo[i]);
  }
  free(p_->objectinfo);
  free(p_->handles.Handler);
  if (p_->props != nullptr) {
    for (int i = 0; i < p_->nrofprops; i++) free_value(&p_->props[i]);
    free(p_->props);
  }
  p_->handles.n = 0;
  p_->handles.Handler = nullptr;
  p_->objectinfo = nullptr;
  p_->props = nullptr;
  p_->nrofprops = 0;
  holes_ = 0;
  texts_.release();
  forget_indexes();
}

void CacheStore::install(MTPProperties *props, int nprops, uint32_t *handles, PTPObjectInfo *infos,
                         uint32_t n) {
  p_->props = props;
  p_->nrofprops = nprops;
  p_->handles.Handler = handles;
  p_->handles.n = n;
  p_->objectinfo = infos;
  forget_indexes();
}

void CacheStore::trim() {
  texts_.forget_lookup();
  if (runs_ != nullptr) runs_->trim();
  // Arrays grown one folder or object at a time keep room for as many again; the room goes. A
  // shrink that fails leaves the array as it was. Positions stay what they were.
  auto shrink = [](auto **array, size_t count) {
    if (*array == nullptr || count == 0) return;
    if (malloc_usable_size(*array) - count * sizeof(**array) < 64) return;
    void *smaller = realloc(*array, count * sizeof(**array));
    if (smaller != nullptr)
      *array = static_cast<std::remove_reference_t<decltype(*array)>>(smaller);
  };
  if (p_->nrofprops > 0) shrink(&p_->props, static_cast<size_t>(p_->nrofprops));
  shrink(&p_->handles.Handler, p_->handles.n);
  shrink(&p_->objectinfo, p_->handles.n);
}

}  // namespace tarvo
