// The handle map: see handle-map.h.

#include "handle-map.h"

#include <stdlib.h>
#include <string.h>

#include "growable.h"

namespace tarvo {

HandleMap::~HandleMap() {
  free(slots_);
}

void HandleMap::clear() {
  free(slots_);
  slots_ = nullptr;
  cap_ = used_ = 0;
  edge_used_ = false;
}

// Handles are often consecutive, and are often looked up and deleted in that order (listings,
// deletes of a folder's files). Runs of 32 consecutive handles keep consecutive slots, so such
// walks touch the table in order; Fibonacci hashing of the rest of the handle spreads the runs
// over the table, so regular gaps between handles do not pile them up.
inline size_t HandleMap::home(uint32_t handle) const {
  uint64_t const run = (handle >> 5) * 0x9E3779B97F4A7C15ull >> shift_;
  return static_cast<size_t>(run << 5 | (handle & 31u)) & (cap_ - 1);
}

// The top bits of the product are the well mixed ones: as many as the table has runs. A table
// of one run masks the bit away.
int HandleMap::shift_for(size_t cap) {
  int const bits = __builtin_ctzll(cap);
  return bits > 5 ? 64 - (bits - 5) : 63;
}

// How far the entry in slot i sits from its home.
inline size_t HandleMap::distance(size_t i) const {
  return (i - home(slots_[i].handle)) & (cap_ - 1);
}

// The table's slot of a handle other than kEmpty, or null. Each probe run keeps its entries in
// the order of their homes (robin hood hashing: an entry being placed passes the entries at
// least as far from their homes and takes the place of the first one nearer to its own), so a
// search ends at the first entry nearer to its home than the searched handle would be.
inline HandleMap::Slot *HandleMap::slot_of(uint32_t handle) const {
  if (cap_ == 0) return nullptr;
  for (size_t i = home(handle), d = 0;; i = (i + 1) & (cap_ - 1), d++) {
    if (slots_[i].handle == handle) return &slots_[i];
    if (slots_[i].handle == kEmpty || distance(i) < d) return nullptr;
  }
}

uint32_t *HandleMap::find(uint32_t handle) {
  if (handle == kEmpty) return edge_used_ ? &edge_value_ : nullptr;
  Slot *s = slot_of(handle);
  return s != nullptr ? &s->value : nullptr;
}

uint32_t const *HandleMap::find(uint32_t handle) const {
  if (handle == kEmpty) return edge_used_ ? &edge_value_ : nullptr;
  Slot const *s = slot_of(handle);
  return s != nullptr ? &s->value : nullptr;
}

// Places an entry whose handle (not kEmpty) is not in the table; an entry it takes the place of
// moves on.
void HandleMap::place(Slot entry) {
  for (size_t i = home(entry.handle), d = 0;; i = (i + 1) & (cap_ - 1), d++) {
    if (slots_[i].handle == kEmpty) {
      slots_[i] = entry;
      return;
    }
    size_t const there = distance(i);
    if (there < d) {
      Slot const moved = slots_[i];
      slots_[i] = entry;
      entry = moved;
      d = there;
    }
  }
}

bool HandleMap::grow_to(size_t cap) {
  if (cap > SIZE_MAX / sizeof(Slot)) return false;
  Slot *fresh = static_cast<Slot *>(lib_malloc(cap * sizeof(Slot)));
  if (fresh == nullptr) return false;
  memset(fresh, 0xff, cap * sizeof(Slot));  // every slot kEmpty
  Slot *old = slots_;
  size_t const oldcap = cap_;
  slots_ = fresh;
  cap_ = cap;
  shift_ = shift_for(cap);
  for (size_t i = 0; i < oldcap; i++)
    if (old[i].handle != kEmpty) place(old[i]);
  free(old);
  return true;
}

bool HandleMap::reserve(size_t n) {
  if (n > SIZE_MAX / 4) return false;
  size_t cap = cap_ != 0 ? cap_ : 16;
  while (cap < n * 2) cap *= 2;
  return cap == cap_ || grow_to(cap);
}

bool HandleMap::insert(uint32_t handle, uint32_t value, bool *added) {
  if (added != nullptr) *added = false;
  if (handle == kEmpty) {
    if (!edge_used_) {
      edge_used_ = true;
      edge_value_ = value;
      if (added != nullptr) *added = true;
    }
    return true;
  }
  if (slot_of(handle) != nullptr) return true;
  if (!reserve(used_ + 1)) return false;
  place(Slot{handle, value});
  used_++;
  if (added != nullptr) *added = true;
  return true;
}

bool HandleMap::assign(uint32_t handle, uint32_t value) {
  if (uint32_t *v = find(handle)) {
    *v = value;
    return true;
  }
  return insert(handle, value);
}

bool HandleMap::erase(uint32_t handle) {
  if (handle == kEmpty) {
    bool const was = edge_used_;
    edge_used_ = false;
    return was;
  }
  Slot *s = slot_of(handle);
  if (s == nullptr) return false;
  size_t hole = static_cast<size_t>(s - slots_);
  used_--;
  // The entries after it move back one slot, up to an empty slot or an entry at its home: so the
  // run stays in order, and the erase of a run's first entry does not walk the whole run.
  for (size_t i = (hole + 1) & (cap_ - 1); slots_[i].handle != kEmpty && distance(i) > 0;
       i = (i + 1) & (cap_ - 1)) {
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole].handle = kEmpty;
  return true;
}

}  // namespace tarvo
