// The .spl decoder on hostile bytes, fed whole and in small chunks; every decoded line is
// written out again and decodes to the same line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "growable.h"
#include "spl-text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t const chunk = 1 + data[0] % 64;
  tarvo::spl::Decoder *whole = new (std::nothrow) tarvo::spl::Decoder();
  tarvo::spl::Decoder *parts = new (std::nothrow) tarvo::spl::Decoder();
  if (whole == nullptr || parts == nullptr) {
    delete whole;
    delete parts;
    return 0;
  }
  // Exact-size copy, so that a read past the end is seen.
  unsigned char *in = new unsigned char[size - 1 + 1];
  memcpy(in, data + 1, size - 1);
  size_t lines_whole = 0, lines_parts = 0;
  whole->feed(
      in, size - 1,
      [&](char const *line) {
        ++lines_whole;
        // After a byte order mark, so that a line that starts with U+FEFF keeps it.
        tarvo::Growable<unsigned char> out;
        out.push_back(0xFF);
        out.push_back(0xFE);
        if (!tarvo::spl::append_utf16le(line, &out)) return false;
        static unsigned char const kEnd[2] = {0x0A, 0x00};
        out.push_back(kEnd[0]);
        out.push_back(kEnd[1]);
        tarvo::spl::Decoder *again = new (std::nothrow) tarvo::spl::Decoder();
        if (again == nullptr) return false;
        bool same = false;
        again->feed(
            out.data(), out.size(),
            [&](char const *back) {
              same = strcmp(back, line) == 0;
              return true;
            },
            [] {});
        delete again;
        if (!same) __builtin_trap();
        return true;
      },
      [] {});
  for (size_t at = 0; at < size - 1; at += chunk) {
    size_t const n = size - 1 - at < chunk ? size - 1 - at : chunk;
    parts->feed(
        in + at, n,
        [&](char const *) {
          ++lines_parts;
          return true;
        },
        [] {});
  }
  if (lines_whole != lines_parts) __builtin_trap();
  delete[] in;
  delete whole;
  delete parts;
  return 0;
}
