// The session's object property cache (props/nrofprops of PTPParams) and the two functions that
// keep the object cache (handles/objectinfo) in step with it.
//
// props holds each object's properties in a contiguous run. A lookup must answer as a scan from
// the first element would: the first element with the handle and property code. The index maps
// a handle to its runs in array order, so a lookup scans only that object's runs. Removing an
// object moves whole runs of single-run objects from the end of the array into the hole when
// they fill it exactly; that changes no answer (an object's own elements and the order of a
// multi-run object's runs stay as they were) and costs the size of the hole, not of the cache.
// Anything else falls back to an order-keeping move and a rebuild of the index.
//
// Other parts of the library replace these arrays wholesale (the object cache rebuild). The
// index remembers the pointers and counts it was built for and rebuilds when they differ, when
// GetObjectHandles or GetObjectPropList ran on the record, or after ptp_reset_cache_index.
// Spare capacity is found through malloc_usable_size, so arrays allocated elsewhere are grown
// safely too.
//
// The texts of the cache's elements and object infos can live in the session's text store
// instead of one heap block each: texts packed into large blocks, equal texts (artists, albums,
// genres, the "<null>" placeholders) kept once. Every block is listed in one process-wide
// registry, so the release functions (ptp_free_text and through it ptp_destroy_object_prop,
// ptp_free_devicepropvalue and ptp_free_objectinfo) leave a stored text alone and free any other
// text as before; the store frees its blocks when the cache that used them is gone. Removing an
// object from the cache asks the session's own store instead, which needs no lock.

#include <malloc.h>
#include <pthread.h>
#include <stdint.h>

#include <algorithm>
#include <new>
#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "handle-map.h"
#include "ptp-codec.h"
#include "ptp.h"

using tarvo::ptp_calloc;
using tarvo::ptp_malloc;
using tarvo::ptp_realloc;

namespace tarvo {

namespace {

// The blocks of every text store, sorted by address.
struct Span {
  uintptr_t begin;
  uintptr_t end;
};

pthread_mutex_t g_spans_lock = PTHREAD_MUTEX_INITIALIZER;
Span *g_spans = nullptr;
size_t g_nspans = 0;

// Index of the first of n sorted spans that begins after p.
size_t first_after(Span const *spans, size_t n, uintptr_t p) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t const mid = lo + (hi - lo) / 2;
    if (spans[mid].begin <= p) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t spans_after(uintptr_t p) {
  return first_after(g_spans, g_nspans, p);
}

bool register_span(char const *block, size_t size) {
  uintptr_t const b = reinterpret_cast<uintptr_t>(block);
  pthread_mutex_lock(&g_spans_lock);
  bool const ok = reserve_array(&g_spans, g_nspans + 1, ptp_realloc);
  if (ok) {
    size_t const at = spans_after(b);
    memmove(&g_spans[at + 1], &g_spans[at], (g_nspans - at) * sizeof(Span));
    g_spans[at] = Span{b, b + size};
    g_nspans++;
  }
  pthread_mutex_unlock(&g_spans_lock);
  return ok;
}

void unregister_span(char const *block) {
  uintptr_t const b = reinterpret_cast<uintptr_t>(block);
  pthread_mutex_lock(&g_spans_lock);
  size_t const at = spans_after(b);
  if (at > 0 && g_spans[at - 1].begin == b) {
    memmove(&g_spans[at - 1], &g_spans[at], (g_nspans - at) * sizeof(Span));
    g_nspans--;
  }
  if (g_nspans == 0) {
    free(g_spans);
    g_spans = nullptr;
  }
  pthread_mutex_unlock(&g_spans_lock);
}

bool stored(void const *text) {
  uintptr_t const p = reinterpret_cast<uintptr_t>(text);
  pthread_mutex_lock(&g_spans_lock);
  size_t const at = spans_after(p);
  bool const inside = at > 0 && p < g_spans[at - 1].end;
  pthread_mutex_unlock(&g_spans_lock);
  return inside;
}

// FNV-1a over the text's bytes.
uint64_t text_hash(char const *text, size_t len) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < len; i++) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

// One session's stored texts: blocks filled one after the other, and while the cache is being
// built a table of the texts stored so far, so that an equal text is found instead of stored
// again.
class TextStore {
 public:
  TextStore() = default;
  ~TextStore() { release(); }
  TextStore(TextStore const &) = delete;
  TextStore &operator=(TextStore const &) = delete;

  // The stored text equal to text, or null when the store cannot take it.
  char *keep(char const *text) {
    size_t const len = strlen(text);
    uint64_t const h = text_hash(text, len);
    if (table_cap_ != 0) {
      for (size_t i = h & (table_cap_ - 1);; i = (i + 1) & (table_cap_ - 1)) {
        if (table_[i] == nullptr) break;
        if (strcmp(table_[i], text) == 0) return table_[i];
      }
    }
    if (len + 1 > size_ - used_ && !open_block(len + 1)) return nullptr;
    char *copy = cur_ + used_;
    memcpy(copy, text, len + 1);
    used_ += len + 1;
    // Without room in the table the text is still stored, only not shared.
    if ((table_used_ + 1) * 2 > table_cap_ && !grow_table()) return copy;
    insert(copy, h);
    return copy;
  }

  // The build is over: texts stored later are only shared with each other.
  void forget_lookup() {
    free(table_);
    table_ = nullptr;
    table_cap_ = table_used_ = 0;
  }

  void release() {
    forget_lookup();
    for (size_t i = 0; i < blocks_.size(); i++) {
      char *block = reinterpret_cast<char *>(blocks_[i].begin);
      unregister_span(block);
      free(block);
    }
    blocks_.release();
    cur_ = nullptr;
    used_ = size_ = 0;
  }

  // Whether the text lies in one of the store's blocks. The session's own texts are told apart
  // this way without the process-wide registry and its lock: most lie in the newest block.
  bool holds(char const *text) const {
    uintptr_t const p = reinterpret_cast<uintptr_t>(text);
    uintptr_t const cur = reinterpret_cast<uintptr_t>(cur_);
    if (cur_ != nullptr && p >= cur && p - cur < size_) return true;
    size_t const at = blocks_.empty() ? 0 : first_after(&blocks_[0], blocks_.size(), p);
    return at > 0 && p < blocks_[at - 1].end;
  }

 private:
  // Blocks start small, so a small device keeps little spare room, and grow to 64 KiB.
  bool open_block(size_t need) {
    size_t size = size_ == 0 ? 4096 : (size_ < 65536 ? size_ * 2 : size_);
    if (size < need) size = need;
    char *block = static_cast<char *>(ptp_malloc(size));
    if (block == nullptr) return false;
    if (!blocks_.reserve(blocks_.size() + 1) || !register_span(block, size)) {
      free(block);
      return false;
    }
    uintptr_t const b = reinterpret_cast<uintptr_t>(block);
    size_t at = blocks_.size();
    blocks_.push_back(Span{b, b + size});
    for (; at > 0 && blocks_[at - 1].begin > b; at--) std::swap(blocks_[at - 1], blocks_[at]);
    cur_ = block;
    used_ = 0;
    size_ = size;
    return true;
  }

  bool grow_table() {
    size_t const cap = table_cap_ == 0 ? 256 : table_cap_ * 2;
    char **fresh = static_cast<char **>(ptp_calloc(cap, sizeof(char *)));
    if (fresh == nullptr) return false;
    char **old = table_;
    size_t const oldcap = table_cap_;
    table_ = fresh;
    table_cap_ = cap;
    table_used_ = 0;
    for (size_t i = 0; i < oldcap; i++)
      if (old[i] != nullptr) insert(old[i], text_hash(old[i], strlen(old[i])));
    free(old);
    return true;
  }

  void insert(char *text, uint64_t h) {
    size_t i = h & (table_cap_ - 1);
    while (table_[i] != nullptr) i = (i + 1) & (table_cap_ - 1);
    table_[i] = text;
    table_used_++;
  }

  Growable<Span> blocks_;  // sorted by address
  char *cur_ = nullptr;
  size_t used_ = 0;
  size_t size_ = 0;
  char **table_ = nullptr;
  size_t table_cap_ = 0;  // 0 or a power of two
  size_t table_used_ = 0;
};

struct Run {
  uint32_t start;
  uint32_t len;
};

// What the index knows of one handle, in 16 bytes: its first run in props, how many runs it has
// in array order (the others, rare, in the index's side table) and how often it occurs in the
// handle list (saturating: a saturated count makes removal scan the whole list).
struct ObjectRuns {
  static constexpr uint32_t kMaxRuns = (1u << 24) - 1;
  static constexpr uint32_t kMaxSlots = 255;
  uint32_t handle;
  uint32_t nruns : 24;
 uint32_t slots : 8;
  Run first;
};
static_assert(sizeof(ObjectRuns) == 16, "one object's index record is 16 bytes");

// The objects' runs by handle: the handle map gives each object's place in a dense array.
class RunIndex {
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
    if (o->nruns - 1 == m->cap) {
      uint32_t const cap = m->cap == 0 ? 2 : m->cap * 2;
      Run *grown = static_cast<Run *>(ptp_realloc(m->runs, cap * sizeof(Run)));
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

struct CacheIndex {
  RunIndex runs;
  TextStore texts;  // outlives invalidations: the cache's texts live there
  bool valid = false;
  // The state the index describes.
  MTPProperties *props = nullptr;
  int nrofprops = 0;
  uint32_t *handler = nullptr;
  uint32_t n = 0;
  PTPObjectInfo *objectinfo = nullptr;
};

// Frees a text of the session's cache and clears it. Such a text lies in the session's store or
// on the heap (where the store had no room), so the store tells which without the process-wide
// registry and its lock.
void free_cache_text(CacheIndex const *index, char **text) {
  if (*text != nullptr && (index == nullptr || !index->texts.holds(*text))) ptp_free_text(*text);
  *text = nullptr;
}

void destroy_cache_prop(CacheIndex const *index, MTPProperties *prop) {
  if (prop->datatype == PTP_DTC_STR) free_cache_text(index, &prop->propval.str);
  ptp_destroy_object_prop(prop);
}

void free_cache_objectinfo(CacheIndex const *index, PTPObjectInfo *oi) {
  free_cache_text(index, &oi->Filename);
  free_cache_text(index, &oi->Keywords);
  ptp_free_objectinfo(oi);
}

void remember(CacheIndex *index, const PTPParams *params) {
  index->props = params->props;
  index->nrofprops = params->nrofprops;
  index->handler = params->handles.Handler;
  index->n = params->handles.n;
  index->objectinfo = params->objectinfo;
}

// Adds the runs of props[from, to) to the index.
bool index_range(CacheIndex *index, const MTPProperties *props, uint32_t from, uint32_t to) {
  uint32_t start = from;
  for (uint32_t i = from + 1; i <= to; i++) {
    if (i == to || props[i].ObjectHandle != props[start].ObjectHandle) {
      if (!index->runs.add_run(props[start].ObjectHandle, start, i - start)) return false;
      start = i;
    }
  }
  return true;
}

CacheIndex *index_record(PTPParams *params) {
  CacheIndex *index = static_cast<CacheIndex *>(params->cache_index);
  if (index == nullptr) {
    void *mem = ptp_malloc(sizeof(CacheIndex));
    if (mem == nullptr) return nullptr;
    index = new (mem) CacheIndex();
    params->cache_index = index;
  }
  return index;
}

// The index for the record's current arrays, or null when it cannot be built (the callers then
// fall back to scanning).
CacheIndex *current_index(PTPParams *params) {
  CacheIndex *index = index_record(params);
  if (index == nullptr) return nullptr;
  bool const same = index->valid && index->props == params->props &&
                    index->nrofprops == params->nrofprops &&
                    index->handler == params->handles.Handler && index->n == params->handles.n &&
                    index->objectinfo == params->objectinfo;
  if (same) return index;
  index->runs.clear();
  index->valid = false;
  bool ok = params->props == nullptr || params->nrofprops <= 0 ||
            index_range(index, params->props, 0, static_cast<uint32_t>(params->nrofprops));
  for (uint32_t i = 0; ok && params->handles.Handler != nullptr && i < params->handles.n; i++)
    ok = index->runs.add_slot(params->handles.Handler[i]);
  if (!ok) {
    index->runs.clear();
    return nullptr;
  }
  // Built whole: the room the array doubled into is not needed until objects are added.
  index->runs.trim();
  index->valid = true;
  remember(index, params);
  return index;
}

void invalidate(PTPParams *params) {
  CacheIndex *index = static_cast<CacheIndex *>(params->cache_index);
  if (index != nullptr) {
    index->valid = false;
    index->runs.clear();
  }
}

// Arrays grow through the PTP layer's allocator, so that allocation failures can be injected.
template <typename T>
bool reserve(T **array, size_t count) {
  return reserve_array(array, count, ptp_realloc);
}

MTPProperties *find_linear(PTPParams *params, uint32_t handle, uint32_t property, bool any) {
  if (params->props == nullptr) return nullptr;
  for (int i = 0; i < params->nrofprops; i++) {
    MTPProperties *p = &params->props[i];
    if (p->ObjectHandle == handle && (any || p->property == property)) return p;
  }
  return nullptr;
}

// Removes every element of the handle keeping the order of the rest.
void remove_props_in_order(PTPParams *params, CacheIndex const *index, uint32_t handle) {
  int kept = 0;
  for (int i = 0; i < params->nrofprops; i++) {
    if (params->props[i].ObjectHandle == handle) {
      destroy_cache_prop(index, &params->props[i]);
    } else {
      params->props[kept++] = params->props[i];
    }
  }
  params->nrofprops = kept;
}

// Fills the hole [from, from + len) of a single-run object with whole runs of single-run objects
// from the end of the array, when such runs add up to exactly len. The elements of the hole are
// already destroyed.
bool fill_hole_from_end(PTPParams *params, CacheIndex *index, uint32_t from, uint32_t len) {
  uint32_t const end = static_cast<uint32_t>(params->nrofprops);
  uint32_t pos = end;
  uint32_t total = 0;
  while (total < len) {
    ObjectRuns *o = index->runs.find(params->props[pos - 1].ObjectHandle);
    if (o == nullptr || o->nruns != 1 || o->first.start + o->first.len != pos ||
        o->first.start < from + len)
      return false;
    total += o->first.len;
    pos = o->first.start;
  }
  if (total != len) return false;
  for (uint32_t p = pos; p < end;) {
    ObjectRuns *o = index->runs.find(params->props[p].ObjectHandle);
    o->first.start = from + (p - pos);
    p += o->first.len;
  }
  memcpy(&params->props[from], &params->props[pos], len * sizeof(MTPProperties));
  return true;
}

void remove_props(PTPParams *params, CacheIndex *index, uint32_t handle) {
  if (params->props == nullptr) return;
  ObjectRuns *o = index != nullptr ? index->runs.find(handle) : nullptr;
  if (index != nullptr && (o == nullptr || o->nruns == 0)) return;
  if (o != nullptr && o->nruns == 1) {
    Run const run = o->first;
    for (uint32_t i = run.start; i < run.start + run.len; i++)
      destroy_cache_prop(index, &params->props[i]);
    index->runs.drop_runs(handle);
    uint32_t const end = static_cast<uint32_t>(params->nrofprops);
    if (run.start + run.len == end || fill_hole_from_end(params, index, run.start, run.len)) {
      params->nrofprops -= static_cast<int>(run.len);
      return;
    }
    memmove(&params->props[run.start], &params->props[run.start + run.len],
            (end - run.start - run.len) * sizeof(MTPProperties));
    params->nrofprops -= static_cast<int>(run.len);
    index->valid = false;
    return;
  }
  remove_props_in_order(params, index, handle);
  if (index != nullptr) index->valid = false;
}

// Removes every occurrence of the handle; the order of the others (the listing order) stays,
// so the tail moves down with one block move per occurrence. With the index the occurrences are
// counted, and the search runs backwards from the end, where recently added objects are.
void remove_handles(PTPParams *params, CacheIndex *index, uint32_t handle) {
  uint32_t *const h = params->handles.Handler;
  uint32_t const n = params->handles.n;
  uint32_t i = 0;
  if (index != nullptr) {
    ObjectRuns *o = index->runs.find(handle);
    uint32_t left = o != nullptr ? o->slots : 0;
    if (left == 0) return;
    index->runs.drop_slots(handle);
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
    free_cache_objectinfo(index, &params->objectinfo[i]);
    uint32_t const from = ++i;
    while (i < n && h[i] != handle) i++;
    memmove(&h[kept], &h[from], (i - from) * sizeof(uint32_t));
    memmove(&params->objectinfo[kept], &params->objectinfo[from],
            (i - from) * sizeof(PTPObjectInfo));
    kept += i - from;
  }
  params->handles.n = kept;
}

// Removes every cached object below the folder (not the folder itself): the objects whose
// parent chain reaches it, found one level per pass, so a device that reports parent cycles
// cannot make it loop. Out of memory, what was found so far is removed.
void remove_descendants(PTPParams *params, uint32_t folder) {
  uint32_t *found = nullptr;  // folder first, then the objects below it
  uint32_t *sorted = nullptr;
  size_t nfound = 0;
  if (!reserve(&found, 1)) return;
  found[nfound++] = folder;
  for (size_t known = 0; known < nfound;) {
    // Membership in what is already found, by binary search on a sorted copy.
    if (!reserve(&sorted, nfound)) break;
    memcpy(sorted, found, nfound * sizeof(uint32_t));
    std::sort(sorted, sorted + nfound);
    size_t const before = nfound;
    bool out_of_memory = false;
    for (uint32_t i = 0; i < params->handles.n && !out_of_memory; i++) {
      uint32_t const h = params->handles.Handler[i];
      uint32_t const parent = params->objectinfo[i].ParentObject;
      if (parent == 0 || parent == h) continue;
      if (!std::binary_search(sorted + 0, sorted + before, parent)) continue;
      if (std::binary_search(sorted + 0, sorted + before, h)) continue;
      if (!reserve(&found, nfound + 1)) {
        out_of_memory = true;
        break;
      }
      found[nfound++] = h;
    }
    // An object listed twice in the cache is found once.
    std::sort(found + before, found + nfound);
    nfound = static_cast<size_t>(std::unique(found + before, found + nfound) - found);
    known = before;
    if (out_of_memory || nfound == before) break;
  }
  for (size_t i = 1; i < nfound; i++) ptp_remove_object_from_cache(params, found[i]);
  free(sorted);
  free(found);
}

}  // namespace

void free_cache_index(PTPParams *params) {
  CacheIndex *index = static_cast<CacheIndex *>(params->cache_index);
  if (index == nullptr) return;
  index->~CacheIndex();
  free(index);
  params->cache_index = nullptr;
}

void cache_sources_changed(PTPParams *params) {
  invalidate(params);
}

}  // namespace tarvo

using tarvo::CacheIndex;

extern "C" {

MTPProperties *ptp_get_new_object_prop_entry(MTPProperties **props, int *nrofprops) {
  MTPProperties *array = *props;
  if (!tarvo::reserve(&array, static_cast<size_t>(*nrofprops) + 1)) return nullptr;
  MTPProperties *entry = &array[*nrofprops];
  memset(entry, 0, sizeof(*entry));
  entry->property = PTP_OPC_StorageID;
  entry->datatype = PTP_DTC_UNDEF;
  (*nrofprops)++;
  *props = array;
  return entry;
}

void ptp_destroy_object_prop(MTPProperties *prop) {
  if (prop == nullptr) return;
  if (prop->datatype == PTP_DTC_STR) {
    ptp_free_text(prop->propval.str);
  } else if (prop->datatype >= PTP_DTC_AINT8 && prop->datatype <= PTP_DTC_AUINT128) {
    free(prop->propval.a);
    prop->propval.a = nullptr;
  }
}

void ptp_destroy_object_prop_list(MTPProperties *props, int nrofprops) {
  if (props == nullptr) return;
  for (int i = 0; i < nrofprops; i++) ptp_destroy_object_prop(&props[i]);
  free(props);
}

void ptp_free_text(char *text) {
  if (text != nullptr && !tarvo::stored(text)) free(text);
}

void ptp_free_cached_objectinfo(PTPParams *params, PTPObjectInfo *oi) {
  if (oi == nullptr) return;
  tarvo::free_cache_objectinfo(static_cast<CacheIndex const *>(params->cache_index), oi);
}

char *ptp_store_text(PTPParams *params, char const *text) {
  if (text == nullptr) return nullptr;
  CacheIndex *index = tarvo::index_record(params);
  char *kept = index != nullptr ? index->texts.keep(text) : nullptr;
  return kept != nullptr ? kept : tarvo::ptp_strdup(text);
}

void ptp_store_cache_texts(PTPParams *params, MTPProperties *props, int from, int to) {
  CacheIndex *index = tarvo::index_record(params);
  if (index == nullptr || props == nullptr) return;
  for (int i = from; i < to; i++) {
    MTPProperties *p = &props[i];
    if (p->datatype != PTP_DTC_STR || p->propval.str == nullptr || tarvo::stored(p->propval.str))
      continue;
    char *kept = index->texts.keep(p->propval.str);
    // Out of room the rest stay on the heap, which the release functions handle as well.
    if (kept == nullptr) return;
    free(p->propval.str);
    p->propval.str = kept;
  }
}

void ptp_trim_cache(PTPParams *params) {
  CacheIndex *index = static_cast<CacheIndex *>(params->cache_index);
  if (index != nullptr) {
    index->texts.forget_lookup();
    index->runs.trim();
  }
  bool const described = index != nullptr && index->valid && index->props == params->props &&
                         index->handler == params->handles.Handler &&
                         index->objectinfo == params->objectinfo;
  // Arrays grown one folder or object at a time keep room for as many again; the room goes.
  // A shrink that fails leaves the array as it was.
  auto shrink = [](auto **array, size_t count) {
    if (*array == nullptr || count == 0) return;
    if (malloc_usable_size(*array) - count * sizeof(**array) < 64) return;
    void *smaller = tarvo::ptp_realloc(*array, count * sizeof(**array));
    if (smaller != nullptr)
      *array = static_cast<std::remove_reference_t<decltype(*array)>>(smaller);
  };
  if (params->nrofprops > 0) shrink(&params->props, static_cast<size_t>(params->nrofprops));
  shrink(&params->handles.Handler, params->handles.n);
  shrink(&params->objectinfo, params->handles.n);
  if (described) tarvo::remember(index, params);
}

void ptp_release_cache_texts(PTPParams *params) {
  CacheIndex *index = static_cast<CacheIndex *>(params->cache_index);
  if (index != nullptr) index->texts.release();
}

void ptp_reset_cache_index(PTPParams *params) {
  tarvo::invalidate(params);
}

MTPProperties *ptp_find_object_prop_in_cache(PTPParams *params, uint32_t const handle,
                                             uint32_t const attribute_id) {
  if (params->props == nullptr) return nullptr;
  CacheIndex *index = tarvo::current_index(params);
  if (index == nullptr) return tarvo::find_linear(params, handle, attribute_id, false);
  tarvo::ObjectRuns *o = index->runs.find(handle);
  if (o == nullptr) return nullptr;
  tarvo::Run const *more = index->runs.more(o);
  for (uint32_t r = 0; r < o->nruns; r++) {
    if (r > 0 && more == nullptr) break;
    tarvo::Run const run = r == 0 ? o->first : more[r - 1];
    for (uint32_t i = run.start; i < run.start + run.len; i++) {
      if (params->props[i].property == attribute_id) return &params->props[i];
    }
  }
  return nullptr;
}

MTPProperties *ptp_find_object_in_cache(PTPParams *params, uint32_t const handle) {
  if (params->props == nullptr) return nullptr;
  CacheIndex *index = tarvo::current_index(params);
  if (index == nullptr) return tarvo::find_linear(params, handle, 0, true);
  tarvo::ObjectRuns *o = index->runs.find(handle);
  return o != nullptr && o->nruns > 0 ? &params->props[o->first.start] : nullptr;
}

void ptp_remove_object_from_cache(PTPParams *params, uint32_t handle) {
  CacheIndex *index = tarvo::current_index(params);
  tarvo::remove_handles(params, index, handle);
  if (params->handles.n == 0) {
    free(params->handles.Handler);
    params->handles.Handler = nullptr;
    free(params->objectinfo);
    params->objectinfo = nullptr;
  }
  tarvo::remove_props(params, index, handle);
  if (params->props != nullptr && params->nrofprops == 0) {
    free(params->props);
    params->props = nullptr;
  }
  if (index != nullptr && index->valid) tarvo::remember(index, params);
}

uint16_t ptp_add_object_to_cache(PTPParams *params, uint32_t handle) {
  CacheIndex *index = tarvo::current_index(params);
  uint32_t const n = params->handles.n;
  // Grow both arrays before the count: a failure leaves the record as it was.
  if (!tarvo::reserve(&params->handles.Handler, static_cast<size_t>(n) + 1) ||
      !tarvo::reserve(&params->objectinfo, static_cast<size_t>(n) + 1)) {
    if (index != nullptr && index->valid) tarvo::remember(index, params);
    return PTP_ERROR_NO_MEMORY;
  }
  params->handles.Handler[n] = handle;
  memset(&params->objectinfo[n], 0, sizeof(PTPObjectInfo));
  params->handles.n = n + 1;
  if (index != nullptr && index->valid && !index->runs.add_slot(handle)) tarvo::invalidate(params);
  // An object the device will not describe keeps a zeroed info.
  ptp_getobjectinfo(params, handle, &params->objectinfo[n]);
  if (index != nullptr && index->valid) tarvo::remember(index, params);

  if (params->props == nullptr) return PTP_RC_OK;

  MTPProperties *received = nullptr;
  int count = 0;
  uint16_t const ret = tarvo::getobjectproplist(params, handle, &received, &count, false);
  if (ret != PTP_RC_OK) return ret;
  if (count <= 0) {
    free(received);
    return PTP_RC_OK;
  }
  uint32_t const old = static_cast<uint32_t>(params->nrofprops);
  if (!tarvo::reserve(&params->props, static_cast<size_t>(old) + count)) {
    ptp_destroy_object_prop_list(received, count);
    if (index != nullptr && index->valid) tarvo::remember(index, params);
    return PTP_ERROR_NO_MEMORY;
  }
  memcpy(&params->props[old], received, static_cast<size_t>(count) * sizeof(MTPProperties));
  free(received);
  ptp_store_cache_texts(params, params->props, static_cast<int>(old),
                        static_cast<int>(old) + count);
  params->nrofprops = static_cast<int>(old) + count;
  if (index != nullptr && index->valid) {
    if (tarvo::index_range(index, params->props, old, old + static_cast<uint32_t>(count))) {
      tarvo::remember(index, params);
    } else {
      tarvo::invalidate(params);
    }
  }
  return PTP_RC_OK;
}

void ptp_remove_object_props_from_cache(PTPParams *params, uint32_t handle) {
  CacheIndex *index = tarvo::current_index(params);
  if (index != nullptr) index->runs.drop_slots(handle);
  tarvo::remove_props(params, index, handle);
  if (params->props != nullptr && params->nrofprops == 0) {
    free(params->props);
    params->props = nullptr;
  }
  if (index != nullptr && index->valid) tarvo::remember(index, params);
}

uint16_t ptp_deleteobject_on_device(PTPParams *params, uint32_t handle, uint16_t ofc) {
  PTPContainer ptp = tarvo::make_request(PTP_OC_DeleteObject, 2, handle, ofc);
  return ptp_transaction(params, &ptp, PTP_DP_NODATA, 0, nullptr, nullptr);
}

uint16_t ptp_deleteobject(PTPParams *params, uint32_t handle, uint16_t ofc) {
  PTPContainer ptp = tarvo::make_request(PTP_OC_DeleteObject, 2, handle, ofc);
  uint16_t const ret = ptp_transaction(params, &ptp, PTP_DP_NODATA, 0, nullptr, nullptr);
  if (ret != PTP_RC_OK) return ret;
  ptp_forget_deleted_object(params, handle);
  return PTP_RC_OK;
}

void ptp_forget_deleted_object(PTPParams *params, uint32_t handle) {
  // A device deletes a folder with everything below it; so does the cache.
  bool folder = false;
  for (uint32_t i = 0; i < params->handles.n && !folder; i++)
    folder = params->handles.Handler[i] == handle &&
             params->objectinfo[i].ObjectFormat == PTP_OFC_Association;
  if (folder) tarvo::remove_descendants(params, handle);
  ptp_remove_object_from_cache(params, handle);
}

}  // extern "C"
