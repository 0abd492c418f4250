// A map from 32-bit object handles to 32-bit values on malloc: open addressing with linear
// probing that keeps each probe run in the order of its entries' homes, at most half full,
// deletion by backward shift (no tombstones, so a map that sees many inserts and erases never
// slows down). A slot is 8 bytes: an empty one holds the handle 0xFFFFFFFF, whose own entry is
// kept beside the table, so every handle, 0 and 0xFFFFFFFF included, is a valid key, and every
// value a valid value. The library is built without exceptions: an operation that must allocate
// reports failure and leaves the map as it was.
#ifndef TARVO_HANDLE_MAP_H
#define TARVO_HANDLE_MAP_H

#include <stddef.h>
#include <stdint.h>

namespace tarvo {

class HandleMap {
 public:
  HandleMap() = default;
  ~HandleMap();
  HandleMap(HandleMap const &) = delete;
  HandleMap &operator=(HandleMap const &) = delete;

  size_t size() const { return used_ + (edge_used_ ? 1 : 0); }
  bool empty() const { return size() == 0; }

  // The value stored for handle, or null. Valid until the map next changes.
  uint32_t *find(uint32_t handle);
  uint32_t const *find(uint32_t handle) const;
  bool contains(uint32_t handle) const { return find(handle) != nullptr; }

  // Stores value for handle unless the handle is there already (then its value stays and
  // *added, when given, becomes false). False when out of memory.
  bool insert(uint32_t handle, uint32_t value, bool *added = nullptr);
  // Stores value for handle, replacing any value it had. False when out of memory.
  bool assign(uint32_t handle, uint32_t value);
  // Removes the handle; false when it was not there.
  bool erase(uint32_t handle);
  // Room for n handles without growing. False when out of memory.
  bool reserve(size_t n);
  // Empties the map and gives its memory back.
  void clear();

  // Calls f(handle, value) for every entry, in no particular order.
  template <typename F>
  void for_each(F f) const {
    for (size_t i = 0; i < cap_; i++)
      if (slots_[i].handle != kEmpty) f(slots_[i].handle, slots_[i].value);
    if (edge_used_) f(kEmpty, edge_value_);
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    uint32_t handle;  // kEmpty: no entry
    uint32_t value;
  };
  static int shift_for(size_t cap);
  size_t home(uint32_t handle) const;
  size_t distance(size_t i) const;
  void place(Slot entry);
  bool grow_to(size_t cap);
  Slot *slot_of(uint32_t handle) const;

  Slot *slots_ = nullptr;
  size_t cap_ = 0;          // 0 or a power of two
  size_t used_ = 0;         // entries in the table
  bool edge_used_ = false;  // the entry of the handle kEmpty
  uint32_t edge_value_ = 0;
  int shift_ = 63;  // of the hash product, for cap_
};

}  // namespace tarvo

#endif  // TARVO_HANDLE_MAP_H
