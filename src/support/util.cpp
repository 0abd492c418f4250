// Hex dumps for diagnostic output.

#include "util.h"

#include <errno.h>
#include <unistd.h>

#include "growable.h"

namespace tarvo {

long alloc_failure_countdown = 0;
thread_local unsigned long alloc_failures = 0;

}  // namespace tarvo

void data_dump(FILE *f, void *buf, uint32_t n) {
  unsigned char const *bytes = static_cast<unsigned char const *>(buf);
  for (uint32_t i = 0; i < n; ++i) fprintf(f, "%02x ", bytes[i]);
  fprintf(f, "\n");
}

void data_dump_ascii(FILE *f, void *buf, uint32_t n, uint32_t dump_boundry) {
  unsigned char const *bytes = static_cast<unsigned char const *>(buf);
  uint32_t done = 0;
  while (done < n) {
    uint32_t const lc = n - done < 16 ? n - done : 16;
    fprintf(f, "\t%04x:", dump_boundry - 16);
    for (uint32_t i = 0; i < lc; ++i) {
      if (i % 2 == 0) fputc(' ', f);
      fprintf(f, "%02x", bytes[done + i]);
    }
    // A short last line is padded so that its text column lines up with the full lines above.
    if (lc < 16) {
      for (uint32_t i = 0; i < ((16 - lc) / 2) * 5 + (lc % 2) * 2; ++i) fputc(' ', f);
    }
    fputc('\t', f);
    for (uint32_t i = 0; i < lc; ++i) {
      unsigned char const c = bytes[done + i];
      fputc(c >= 0x20 && c <= 0x7e ? c : '.', f);
    }
    fputc('\n', f);
    done += lc;
    dump_boundry += lc;
  }
}

bool write_all(int fd, void const *buf, size_t n) {
  unsigned char const *p = static_cast<unsigned char const *>(buf);
  while (n > 0) {
    ssize_t const w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
