// A growable array of trivially copyable elements on malloc. The library is built without
// exceptions, so growth reports failure instead of throwing: every push and resize says whether
// it worked, and the array is unchanged when it did not.
#ifndef TARVO_GROWABLE_H
#define TARVO_GROWABLE_H

#include <malloc.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

namespace tarvo {

// The library's one allocation hook. Tests make the n-th allocation of the library from now on
// fail, once, by setting alloc_failure_countdown to n (1 = the next one); 0 (the default) never
// fails. Every layer allocates through these.
extern long alloc_failure_countdown;

// Allocations through the hook that failed on this thread so far. A step that fails compares it
// with its value before the step to tell running out of memory from its other reasons (a
// decoder fails the same way for both).
extern thread_local unsigned long alloc_failures;

inline bool alloc_should_fail() {
  if (alloc_failure_countdown <= 0) return false;
  return --alloc_failure_countdown == 0;
}
// Counts a failed allocation; p is its result.
inline void *counted(void *p) {
  if (p == nullptr) ++alloc_failures;
  return p;
}
inline void *lib_malloc(size_t n) {
  return counted(alloc_should_fail() ? nullptr : malloc(n));
}
inline void *lib_calloc(size_t count, size_t n) {
  return counted(alloc_should_fail() ? nullptr : calloc(count, n));
}
// A size of 0 frees p and gives null, which is no failure.
inline void *lib_realloc(void *p, size_t n) {
  void *const out = alloc_should_fail() ? nullptr : realloc(p, n);
  return n == 0 ? out : counted(out);
}
inline char *lib_strdup(char const *s) {
  size_t const n = strlen(s) + 1;
  char *out = static_cast<char *>(lib_malloc(n));
  if (out != nullptr) memcpy(out, s, n);
  return out;
}

template <typename T>
class Growable {
  static_assert(std::is_trivially_copyable<T>::value, "elements are moved with memcpy");

 public:
  Growable() = default;
  ~Growable() { free(data_); }
  Growable(Growable const &) = delete;
  Growable &operator=(Growable const &) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T *data() { return data_; }
  T &operator[](size_t i) { return data_[i]; }
  T const &operator[](size_t i) const { return data_[i]; }
  T &back() { return data_[size_ - 1]; }
  void pop_back() { --size_; }

  bool reserve(size_t n) {
    if (n <= cap_) return true;
    size_t cap = cap_ != 0 ? cap_ : 16;
    while (cap < n) {
      if (cap > static_cast<size_t>(-1) / 2 / sizeof(T)) return false;
      cap *= 2;
    }
    void *p = lib_realloc(data_, cap * sizeof(T));
    if (p == nullptr) return false;
    data_ = static_cast<T *>(p);
    cap_ = cap;
    return true;
  }
  bool push_back(T const &v) {
    if (size_ == cap_ && !reserve(size_ + 1)) return false;
    data_[size_++] = v;
    return true;
  }
  // Gives back the room beyond size (a failed shrink keeps it).
  void shrink_to_fit() {
    if (size_ == cap_) return;
    if (size_ == 0) {
      release();
      return;
    }
    void *p = realloc(data_, size_ * sizeof(T));
    if (p == nullptr) return;
    data_ = static_cast<T *>(p);
    cap_ = size_;
  }
  // Empties the array and gives its memory back.
  void release() {
    free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }
  // Grows to n elements, the new ones zeroed.
  bool resize_zeroed(size_t n) {
    if (!reserve(n)) return false;
    if (n > size_) memset(static_cast<void *>(data_ + size_), 0, (n - size_) * sizeof(T));
    size_ = n;
    return true;
  }

 private:
  T *data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Grows a malloc'ed array that other code owns (and may have allocated) to hold at least count
// elements, doubling its allocation when it must move, so that arrays filled one element or one
// folder at a time stay linear. The room it has is read from the allocator. When doubling fails
// the exact size is tried. False when out of memory; the array is then unchanged.
template <typename T>
bool reserve_array(T **array, size_t count, void *(*reallocate)(void *, size_t) = lib_realloc) {
  size_t const room = *array != nullptr ? malloc_usable_size(*array) / sizeof(T) : 0;
  if (count <= room) return true;
  if (count > static_cast<size_t>(-1) / 2 / sizeof(T)) return false;
  size_t want = room * 2 > count ? room * 2 : count;
  if (want < 16) want = 16;
  void *grown = reallocate(*array, want * sizeof(T));
  if (grown == nullptr) grown = reallocate(*array, count * sizeof(T));
  if (grown == nullptr) return false;
  *array = static_cast<T *>(grown);
  return true;
}

}  // namespace tarvo

#endif  // TARVO_GROWABLE_H
