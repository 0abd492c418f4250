// The names of folders' objects asked for one by one (name-index.h).

#include "name-index.h"

#include <string.h>

namespace tarvo {

// A null name matches nothing, not even another null, so an entry stored without a name is never
// found by name.
bool NameIndex::equal(char const *a, char const *b) {
  return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

bool NameIndex::holds(uint64_t folder) const {
  for (size_t i = 0; i < folders_.size(); i++)
    if (folders_[i] == folder) return true;
  return false;
}

size_t NameIndex::find(uint32_t handle) const {
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].handle == handle) return i;
  return entries_.size();
}

void NameIndex::erase_at(size_t i) {
  free(entries_[i].name);
  // Closing the gap keeps the device's order; with 5 entries and i = 1, the 3 after it move down
  // one.
  memmove(&entries_[i], &entries_[i + 1], (entries_.size() - i - 1) * sizeof(Entry));
  entries_.pop_back();
}

bool NameIndex::set_folder(uint64_t folder, uint32_t const *handles, char const *const *names,
                           size_t n) {
  forget_folder(folder);
  // Room for all n is reserved up front, which is why the push_back in the loop goes unchecked.
  if (!entries_.reserve(entries_.size() + n) || !folders_.push_back(folder)) return false;
  for (size_t k = 0; k < n; k++) {
    // A child listed in another folder before has moved.
    remove(handles[k]);
    char *copy = names[k] != nullptr ? lib_strdup(names[k]) : nullptr;
    if (names[k] != nullptr && copy == nullptr) {
      // Undoes the folder's key along with the entries added so far, since holds() promises every
      // child.
      forget_folder(folder);
      return false;
    }
    entries_.push_back(Entry{folder, handles[k], copy});
  }
  return true;
}

void NameIndex::place(uint32_t handle, uint64_t folder, char const *name) {
  // Runs before the holds() check, so an object moved to a folder not held still loses its old
  // entry.
  remove(handle);
  if (!holds(folder)) return;
  char *copy = name != nullptr ? lib_strdup(name) : nullptr;
  if ((name != nullptr && copy == nullptr) || !entries_.push_back(Entry{folder, handle, copy})) {
    free(copy);
    forget_folder(folder);
  }
}

void NameIndex::remove(uint32_t handle) {
  size_t const i = find(handle);
  if (i < entries_.size()) erase_at(i);
}

void NameIndex::forget_folder(uint64_t folder) {
  // Counts down because erase_at shifts later entries into the freed place.
  for (size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].folder == folder) erase_at(i);
  for (size_t i = 0; i < folders_.size(); i++) {
    if (folders_[i] != folder) continue;
    // The order of folders_ carries no meaning, so the last key fills the gap.
    folders_[i] = folders_.back();
    folders_.pop_back();
    break;
  }
}

void NameIndex::clear() {
  for (size_t i = 0; i < entries_.size(); i++) free(entries_[i].name);
  entries_.release();
  folders_.release();
}

}  // namespace tarvo
