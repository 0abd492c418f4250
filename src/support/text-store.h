// A store of texts that many records share: texts packed into large blocks instead of one heap
// block each, and, while a table of them is kept, equal texts stored once (the artists, albums,
// genres and "<null>" placeholders of a device's objects). Stored texts are freed with the
// store, never one by one; holds() tells a stored text from any other, so that code releasing a
// record frees only the texts that are not the store's. The library is built without
// exceptions: keep() reports failure, and the store is unchanged then.
#ifndef TARVO_TEXT_STORE_H
#define TARVO_TEXT_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "growable.h"

namespace tarvo {

class TextStore {
 public:
  TextStore() = default;
  ~TextStore() { release(); }
  TextStore(TextStore const &) = delete;
  TextStore &operator=(TextStore const &) = delete;

  // The stored text equal to text: the one stored before while the table is kept, else a new
  // copy. Null when out of memory.
  char *keep(char const *text);
  // Forgets the table of stored texts: texts stored later are shared only with each other.
  void forget_lookup();
  // Frees every stored text.
  void release();
  // Whether the text lies in one of the store's blocks.
  bool holds(char const *text) const;

 private:
  struct Span {
    uintptr_t begin;
    uintptr_t end;
  };
  bool open_block(size_t need);
  bool grow_table();
  void insert(char *text, uint64_t h);

  Growable<Span> blocks_;  // sorted by address
  char *cur_ = nullptr;    // the newest block, which most lookups hit
  size_t used_ = 0;
  size_t size_ = 0;
  char **table_ = nullptr;
  size_t table_cap_ = 0;  // 0 or a power of two
  size_t table_used_ = 0;
};

}  // namespace tarvo

#endif  // TARVO_TEXT_STORE_H
