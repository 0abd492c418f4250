// Freeing the lists the library hands out, for the suites and benchmarks that ask for them.
#ifndef TARVO_TESTS_LIST_SUPPORT_H
#define TARVO_TESTS_LIST_SUPPORT_H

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

}  // namespace tarvo::test

#endif
