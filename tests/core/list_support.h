// Freeing the file and folder lists the library hands out, for the lazy-open suite and its
// benchmark.
#ifndef TARVO_TESTS_LIST_SUPPORT_H
#define TARVO_TESTS_LIST_SUPPORT_H

#include "tarvo.h"

namespace tarvo::test {

// Destroys a file list and a list of sibling folders (each with its children); either may be null.
inline void free_lists(TARVO_file_t *files, TARVO_folder_t *folders) {
  while (files != nullptr) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  while (folders != nullptr) {
    TARVO_folder_t *next = folders->sibling;
    folders->sibling = nullptr;
    TARVO_destroy_folder_t(folders);
    folders = next;
  }
}

}  // namespace tarvo::test

#endif
