// Shared frame of the PTP decoder fuzz targets: a PTPParams with both converters and silent
// message receivers, and an exact-size copy of the input so that any over-read is caught.
#ifndef TARVO_FUZZ_PTP_FUZZ_COMMON_H
#define TARVO_FUZZ_PTP_FUZZ_COMMON_H

#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include "ptp.h"

namespace ptpfuzz {

inline void quiet(void *, const char *, va_list) {}

inline PTPParams make_params(uint8_t byteorder) {
  static iconv_t const to_ucs2 = iconv_open("UCS-2LE", "UTF-8");
  static iconv_t const from_ucs2 = iconv_open("UTF-8", "UCS-2LE");
  PTPParams p;
  memset(&p, 0, sizeof(p));
  p.byteorder = byteorder;
  p.cd_locale_to_ucs2 = to_ucs2;
  p.cd_ucs2_to_locale = from_ucs2;
  p.debug_func = quiet;
  p.error_func = quiet;
  return p;
}

struct Copy {
  Copy(const uint8_t *data, size_t size) : len(static_cast<unsigned int>(size)) {
    bytes = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (size > 0) memcpy(bytes, data, size);
  }
  ~Copy() { free(bytes); }
  unsigned char *bytes;
  unsigned int len;
};

}  // namespace ptpfuzz

#endif  // TARVO_FUZZ_PTP_FUZZ_COMMON_H
