// The names of the objects of folders a device opened lazily was asked about by name, without
// their descriptions: a path is walked by asking each folder's objects for their names only
// (object-cache.h, find_children_named), and only the object a path leads to is described. The
// index keeps, per folder, every child's handle and name in the device's order, so that two
// objects of one name are both found; it follows the changes the library makes (new objects,
// renames, deletes) so that a folder is not asked twice.
#ifndef TARVO_NAME_INDEX_H
#define TARVO_NAME_INDEX_H

#include <stdint.h>

#include "growable.h"

namespace tarvo {

class NameIndex {
 public:
  NameIndex() = default;
  ~NameIndex() { clear(); }
  NameIndex(NameIndex const &) = delete;
  NameIndex &operator=(NameIndex const &) = delete;

  // Folders are keys (name_key): a folder's handle, or a storage's root.
  static uint64_t name_key(uint32_t storage, uint32_t folder) {
    return folder != 0 ? folder : static_cast<uint64_t>(storage) << 32;
  }

  // Whether the index holds the name of every child of the folder.
  bool holds(uint64_t folder) const;
  // Replaces what the index holds of the folder by these children (in this order), copying the
  // names. False when out of memory: the index then holds nothing of the folder.
  bool set_folder(uint64_t folder, uint32_t const *handles, char const *const *names, size_t n);
  // Calls take(handle) for each child of the folder whose name is name, in order.
  template <typename Take>
  void each_named(uint64_t folder, char const *name, Take take) const {
    for (size_t i = 0; i < entries_.size(); i++)
      if (entries_[i].folder == folder && equal(entries_[i].name, name)) take(entries_[i].handle);
  }

  // An object now in the folder (new, or renamed: its old entry goes) under this name; a folder
  // the index does not hold learns nothing. Out of memory the folder is forgotten whole.
  void place(uint32_t handle, uint64_t folder, char const *name);
  // The object is gone (or no longer known): its entry goes.
  void remove(uint32_t handle);
  // The folder's names are no longer known (the folder is gone, or read whole).
  void forget_folder(uint64_t folder);
  void clear();

 private:
  struct Entry {
    uint64_t folder;
    uint32_t handle;
    char *name;
  };
  static bool equal(char const *a, char const *b);
  size_t find(uint32_t handle) const;
  void erase_at(size_t i);

  Growable<Entry> entries_;
  Growable<uint64_t> folders_;  // the folders held whole
};

}  // namespace tarvo

#endif  // TARVO_NAME_INDEX_H
