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

// Fibonacci hashing: handles are often consecutive, and the top bits of the product spread
// them over the table.
size_t HandleMap::home(uint32_t handle) const {
  return static_cast<size_t>((handle * 0x9E3779B97F4A7C15ull) >> 24) & (cap_ - 1);
}

// The table's slot of a handle other than kEmpty, or null.
HandleMap::Slot *HandleMap::slot_of(uint32_t handle) const {
  if (cap_ == 0) return nullptr;
  for (size_t i = home(handle);; i = (i + 1) & (cap_ - 1)) {
    if (slots_[i].handle == handle) return &slots_[i];
    if (slots_[i].handle == kEmpty) return nullptr;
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

bool HandleMap::grow_to(size_t cap) {
  if (cap > SIZE_MAX / sizeof(Slot)) return false;
  Slot *fresh = static_cast<Slot *>(lib_malloc(cap * sizeof(Slot)));
  if (fresh == nullptr) return false;
  memset(fresh, 0xff, cap * sizeof(Slot));  // every slot kEmpty
  Slot *old = slots_;
  size_t const oldcap = cap_;
  slots_ = fresh;
  cap_ = cap;
  for (size_t i = 0; i < oldcap; i++) {
    if (old[i].handle == kEmpty) continue;
    size_t j = home(old[i].handle);
    while (slots_[j].handle != kEmpty) j = (j + 1) & (cap_ - 1);
    slots_[j] = old[i];
  }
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
  size_t i = home(handle);
  while (slots_[i].handle != kEmpty) i = (i + 1) & (cap_ - 1);
  slots_[i] = Slot{handle, value};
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
  slots_[hole].handle = kEmpty;
  used_--;
  // Moves later entries of the probe run back into the hole when their home allows it, so every
  // remaining entry stays reachable from its home.
  for (size_t i = (hole + 1) & (cap_ - 1); slots_[i].handle != kEmpty; i = (i + 1) & (cap_ - 1)) {
    size_t const want = home(slots_[i].handle);
    bool const movable = hole <= i ? (want <= hole || want > i) : (want <= hole && want > i);
    if (movable) {
      slots_[hole] = slots_[i];
      slots_[i].handle = kEmpty;
      hole = i;
    }
  }
  return true;
}

}  // namespace tarvo
