// The text store: blocks filled one after the other (4 KiB first, doubling to 64 KiB, so a small
// device keeps little spare room), their spans kept sorted for holds(), and an open-addressing
// table of the texts stored so far for keep() to find an equal one.

#include "text-store.h"

#include <string.h>

#include <utility>

namespace tarvo {

namespace {

// FNV-1a over the text's bytes.
uint64_t text_hash(char const *text, size_t len) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < len; i++) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

char *TextStore::keep(char const *text) {
  size_t const len = strlen(text);
  uint64_t const h = text_hash(text, len);
  if (table_cap_ != 0) {
    for (size_t i = h & (table_cap_ - 1);; i = (i + 1) & (table_cap_ - 1)) {
      if (table_[i] == nullptr) break;
      if (strcmp(table_[i], text) == 0) return table_[i];
    }
  }
  if (len + 1 > size_ - used_ && !open_block(len + 1)) return nullptr;
  char *copy = cur_ + used_;
  memcpy(copy, text, len + 1);
  used_ += len + 1;
  // Without room in the table the text is still stored, only not shared.
  if ((table_used_ + 1) * 2 > table_cap_ && !grow_table()) return copy;
  insert(copy, h);
  return copy;
}

void TextStore::forget_lookup() {
  free(table_);
  table_ = nullptr;
  table_cap_ = table_used_ = 0;
}

void TextStore::release() {
  forget_lookup();
  for (size_t i = 0; i < blocks_.size(); i++) free(reinterpret_cast<char *>(blocks_[i].begin));
  blocks_.release();
  cur_ = nullptr;
  used_ = size_ = 0;
}

bool TextStore::holds(char const *text) const {
  uintptr_t const p = reinterpret_cast<uintptr_t>(text);
  uintptr_t const cur = reinterpret_cast<uintptr_t>(cur_);
  if (cur_ != nullptr && p >= cur && p - cur < size_) return true;
  // The last block that begins at or before p.
  size_t lo = 0, hi = blocks_.size();
  while (lo < hi) {
    size_t const mid = lo + (hi - lo) / 2;
    if (blocks_[mid].begin <= p) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 && p < blocks_[lo - 1].end;
}

bool TextStore::open_block(size_t need) {
  size_t size = size_ == 0 ? 4096 : (size_ < 65536 ? size_ * 2 : size_);
  if (size < need) size = need;
  char *block = static_cast<char *>(lib_malloc(size));
  if (block == nullptr) return false;
  if (!blocks_.reserve(blocks_.size() + 1)) {
    free(block);
    return false;
  }
  uintptr_t const b = reinterpret_cast<uintptr_t>(block);
  size_t at = blocks_.size();
  blocks_.push_back(Span{b, b + size});
  for (; at > 0 && blocks_[at - 1].begin > b; at--) std::swap(blocks_[at - 1], blocks_[at]);
  cur_ = block;
  used_ = 0;
  size_ = size;
  return true;
}

bool TextStore::grow_table() {
  size_t const cap = table_cap_ == 0 ? 256 : table_cap_ * 2;
  char **fresh = static_cast<char **>(lib_calloc(cap, sizeof(char *)));
  if (fresh == nullptr) return false;
  char **old = table_;
  size_t const oldcap = table_cap_;
  table_ = fresh;
  table_cap_ = cap;
  table_used_ = 0;
  for (size_t i = 0; i < oldcap; i++)
    if (old[i] != nullptr) insert(old[i], text_hash(old[i], strlen(old[i])));
  free(old);
  return true;
}

void TextStore::insert(char *text, uint64_t h) {
  size_t i = h & (table_cap_ - 1);
  while (table_[i] != nullptr) i = (i + 1) & (table_cap_ - 1);
  table_[i] = text;
  table_used_++;
}

}  // namespace tarvo
