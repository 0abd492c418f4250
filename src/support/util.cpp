// Hex dumps for diagnostic output.

#include "util.h"

#include <errno.h>
#include <unistd.h>

#include "growable.h"
#include "diagnostics.h"

namespace tarvo {

long alloc_failure_countdown = 0;
thread_local unsigned long alloc_failures = 0;

}  // namespace tarvo

void data_dump(FILE *f, void *buf, uint32_t n) {
  unsigned char const *bytes = static_cast<unsigned char const *>(buf);
  for (uint32_t i = 0; i < n; ++i) diag_printf_part(DIAG_DUMP, f, "%02x ", bytes[i]);
  diag_printf(DIAG_DUMP, f, "\n");
}

void data_dump_ascii(FILE *f, void *buf, uint32_t n, uint32_t dump_boundry) {
  unsigned char const *bytes = static_cast<unsigned char const *>(buf);
  uint32_t done = 0;
  while (done < n) {
    // Since done < n here, n - done cannot wrap, whereas done + 16 could for n near the 32-bit
    // limit.
    uint32_t const lc = n - done < 16 ? n - done : 16;
    // dump_boundry is the offset just past a full line, so 16 prints 0000 and, after advancing by
    // 16, 0010.
    diag_printf_part(DIAG_DUMP, f, "\t%04x:", dump_boundry - 16);
    for (uint32_t i = 0; i < lc; ++i) {
      if (i % 2 == 0) diag_printf_part(DIAG_DUMP, f, " ");
      diag_printf_part(DIAG_DUMP, f, "%02x", bytes[done + i]);
    }
    // A short last line is padded so that its text column lines up with the full lines above.
    if (lc < 16) {
      // Each missing pair takes 5 columns, and an odd count also lacks 2 digits: 5 bytes print 13
      // columns, and 5 * 5 + 2 = 27 blanks make 40.
      diag_printf_part(DIAG_DUMP, f, "%*s", static_cast<int>(((16 - lc) / 2) * 5 + (lc % 2) * 2),
                       "");
    }
    diag_printf_part(DIAG_DUMP, f, "\t");
    for (uint32_t i = 0; i < lc; ++i) {
      unsigned char const c = bytes[done + i];
      diag_printf_part(DIAG_DUMP, f, "%c", c >= 0x20 && c <= 0x7e ? c : '.');
    }
    diag_printf(DIAG_DUMP, f, "\n");
    done += lc;
    dump_boundry += lc;
  }
}

bool write_all(int fd, void const *buf, size_t n) {
  unsigned char const *p = static_cast<unsigned char const *>(buf);
  while (n > 0) {
    ssize_t const w = write(fd, p, n);
    // An interrupted call wrote nothing, so p and n still stand and the same range is retried.
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, because retrying without progress could loop forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
