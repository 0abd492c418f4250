// The store under the object cache: the session's cache arrays (handles, objectinfo and props of
// PTPParams), the indexes that answer lookups into them in constant time, and the text store
// their texts live in. It talks to no device; the object cache (object-cache.cpp) decides what
// goes in and is the store's only user, so the arrays are written here and nowhere else.
//
// Objects keep the order they were added in (the listing order). A handle may be in the arrays
// more than once (a device that lists an object twice): lookups answer with its first element,
// removal takes every one. props holds each object's properties in contiguous runs (an object
// added twice has two); a property lookup answers as a scan of props from its first element
// would.
//
// Removing a single object leaves a hole at its place instead of moving every later element:
// lookups no longer find it at once, and close_holes() closes every hole in one pass that keeps
// the order of the rest. Code that walks the objects by position calls it first.
//
// Texts of the arrays (names, keywords, string values) are either the store's (kept once, freed
// with the store) or on the heap. free_text() and free_info() tell which. Every text the store
// hands out, through keep() or text_sink(), must be released through them, never with free().
//
// The library is built without exceptions: an edit that must allocate reports failure and leaves
// the arrays consistent; an index that cannot be built makes lookups scan.
#ifndef TARVO_CACHE_STORE_H
#define TARVO_CACHE_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "handle-map.h"
#include "ptp.h"
#include "text-store.h"

namespace tarvo {

class CacheStore {
 public:
  explicit CacheStore(PTPParams *params);
  ~CacheStore();
  CacheStore(CacheStore const &) = delete;
  CacheStore &operator=(CacheStore const &) = delete;

  // ---- objects ----

  // Elements, holes included; handle(pos) and info(pos) for pos below it.
  uint32_t count() const { return p_->handles.n; }
  uint32_t handle(uint32_t pos) const { return p_->handles.Handler[pos]; }
  PTPObjectInfo *info(uint32_t pos) { return &p_->objectinfo[pos]; }
  // No object was ever added since the last clear() (as opposed to all of them removed).
  bool unfilled() const { return p_->handles.Handler == nullptr; }
  bool has_holes() const { return holes_ != 0; }
  void close_holes();
  // The position of the handle's first element, or -1.
  long position(uint32_t handle);

  // Appends an object, taking oi's texts (which the store frees from then on, whether they are
  // its own or on the heap). False when out of memory: nothing changed, and oi's texts are freed.
  bool append(uint32_t handle, PTPObjectInfo *oi);
  // Appends n objects with zeroed infos for the caller to fill at [*start, *start + n). False
  // when out of memory (nothing changed).
  bool append_blank(uint32_t const *handles, uint32_t n, uint32_t *start);
  // Takes the element at pos out, moving the later ones down (for the newest elements).
  void drop_position(uint32_t pos);
  // Takes every element and property of the handle out.
  void remove(uint32_t handle);
  // Takes the handle's properties out, leaving its elements.
  void remove_properties(uint32_t handle);
  // Takes every element of these handles out (and their properties) in one pass.
  void remove_all(uint32_t const *handles, size_t n);

  // ---- properties ----

  bool has_properties() const { return p_->props != nullptr; }
  // The handle's first element with that property code (compared as a full 32-bit number), or
  // null. Valid until the store next changes.
  MTPProperties const *property(uint32_t handle, uint32_t code);
  // The handle's first run of properties, [*begin, *end); false when it has none.
  bool first_run(uint32_t handle, MTPProperties const **begin, MTPProperties const **end);
  // Appends the elements of one object (a run), moving their string values into the store.
  // False when props cannot grow: the elements are destroyed then.
  bool append_run(MTPProperties *elems, size_t n);
  // Gives the handle's element of that code (the one property() finds) a new value: an integer
  // at the element's own width, or a text (a copy, kept as keep() keeps it). False when the
  // handle has no such element, or no element of that kind (nothing changed then).
  bool set_integer(uint32_t handle, uint32_t code, uint64_t value);
  bool set_text(uint32_t handle, uint32_t code, char const *text);

  // ---- the whole cache ----

  // Empties everything: arrays, texts, indexes.
  void clear();
  // Makes the given arrays the cache (after clear()), taking them: props' texts may be the
  // store's (text_sink) or on the heap, infos' texts the store's (keep) or on the heap.
  void install(MTPProperties *props, int nprops, uint32_t *handles, PTPObjectInfo *infos,
               uint32_t n);
  // The cache was built: the arrays give back their spare room, and texts kept from now on are
  // shared only with each other.
  void trim();
  // The caller changed elements in place in a way the indexes must learn (infos only need none
  // of this); they are rebuilt at the next lookup.
  void reindex();

  // ---- texts ----

  // A text equal to text for the arrays: the store's, or a heap copy when it has no room; null
  // when text is null or out of memory.
  char *keep(char const *text);
  // The name and keywords text of an object info that has none.
  char *placeholder() { return keep("<null>"); }
  // Frees a text of the arrays and clears it.
  void free_text(char **text);
  // Frees an info's texts (leaving the info's other fields).
  void free_info(PTPObjectInfo *oi);
  // Frees an element's value.
  void free_value(MTPProperties *prop);
  // The sink for a list whose texts become the store's (ptp_mtp_getobjectproplist_all).
  PTPTextSink const *text_sink() const { return &sink_; }

 private:
  struct Run {
    uint32_t start;
    uint32_t len;
  };
  // What the property index knows of one handle, in 16 bytes: its first run in props, how many
  // runs it has in array order (the others, rare, in a side table), and how often it occurs in
  // the handle list (saturating: a saturated count makes removal scan the whole list).
  struct ObjectRuns {
    static constexpr uint32_t kMaxRuns = (1u << 24) - 1;
    static constexpr uint32_t kMaxSlots = 255;
    uint32_t handle;
    uint32_t nruns : 24;
   uint32_t slots : 8;
    Run first;
  };
  static_assert(sizeof(ObjectRuns) == 16, "one object's index record is 16 bytes");
  class RunIndex;

  bool positions_current();
  RunIndex *runs_current();
  void forget_indexes();
  bool index_range(uint32_t from, uint32_t to);
  void remove_props(RunIndex *runs, uint32_t handle);
  void remove_props_in_order(uint32_t handle);
  bool fill_hole_from_end(RunIndex *runs, uint32_t from, uint32_t len);
  void remove_handles(RunIndex *runs, uint32_t handle);
  void mark_hole(uint32_t pos);
  bool is_hole(uint32_t pos) const;
  void free_empty_arrays();
  static char *keep_text(void *store, char const *text);

  PTPParams *p_;
  TextStore texts_;
  PTPTextSink sink_;
  // handle -> position of its first element, and whether it describes the arrays.
  HandleMap first_;
  bool positions_valid_ = false;
  bool duplicates_ = false;  // some handle is in the arrays more than once
  uint32_t holes_ = 0;
  RunIndex *runs_;
  bool runs_valid_ = false;
};

}  // namespace tarvo

#endif  // TARVO_CACHE_STORE_H
