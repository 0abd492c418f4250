// Making and freeing the records and lists the library takes and hands out, for the suites and
// benchmarks that use them.
#ifndef TARVO_TESTS_LIST_SUPPORT_H
#define TARVO_TESTS_LIST_SUPPORT_H

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tarvo.h"

namespace tarvo::test {

// Destroys a list linked by next (files, tracks, playlists, albums) with its destructor; says
// whether the list was empty.
template <class T>
bool destroy_chain(T *head, void (*destroy)(T *)) {
  bool const none = head == nullptr;
  while (head != nullptr) {
    T *next = head->next;
    destroy(head);
    head = next;
  }
  return none;
}

// A new playlist record with a copy of name (which may be null) and of the tracks; the caller
// destroys it.
inline TARVO_playlist_t *new_playlist(char const *name, std::vector<uint32_t> const &tracks) {
  TARVO_playlist_t *pl = TARVO_new_playlist_t();
  pl->name = name != nullptr ? strdup(name) : nullptr;
  pl->no_tracks = static_cast<uint32_t>(tracks.size());
  if (!tracks.empty()) {
    pl->tracks = static_cast<uint32_t *>(malloc(tracks.size() * sizeof(uint32_t)));
    memcpy(pl->tracks, tracks.data(), tracks.size() * sizeof(uint32_t));
  }
  return pl;
}

// Destroys a file list and a list of sibling folders (each with its children); either may be null.
inline void free_lists(TARVO_file_t *files, TARVO_folder_t *folders) {
  destroy_chain(files, TARVO_destroy_file_t);
  while (folders != nullptr) {
    TARVO_folder_t *next = folders->sibling;
    folders->sibling = nullptr;
    TARVO_destroy_folder_t(folders);
    folders = next;
  }
}

// Lists the root of each storage, as a first listing of a device opened lazily does; false when
// a listing failed.
inline bool read_roots(TARVO_mtpdevice_t *device) {
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next) {
    TARVO_file_t *files = nullptr;
    TARVO_folder_t *folders = nullptr;
    if (TARVO_Get_Folder_Contents(device, s->id, 0, &files, &folders) != 0) return false;
    free_lists(files, folders);
  }
  return true;
}

}  // namespace tarvo::test

#endif
