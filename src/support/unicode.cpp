// Text conversion between UTF-8 and the 16-bit strings that devices keep in properties and
// playlist files.

#include "unicode.h"

#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include "growable.h"

namespace {

// Output limits: 1024 characters either way (3 UTF-8 bytes or one 16-bit unit each).
constexpr size_t kUtf8Limit = 3072;
constexpr size_t kUtf16Units = 1024;

void convert(iconv_t cd, char *in, size_t inleft, char *out, size_t outleft, char **end) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // no shift state left from an earlier failure
  // On invalid input or a full buffer iconv stops at a character boundary; what converted so far
  // is kept.
  (void)iconv(cd, &in, &inleft, &out, &outleft);
  *end = out;
}

bool usable(iconv_t cd) {
  return cd != nullptr && cd != reinterpret_cast<iconv_t>(-1);
}

}  // namespace

int ucs2_strlen(uint16_t const *const unicstr) {
  int length = 0;
  while (unicstr[length] != 0) ++length;
  return length;
}

char *utf16_to_utf8(iconv_t ucs2_to_utf8, uint16_t const *const unicstr) {
  if (!usable(ucs2_to_utf8) || unicstr == nullptr) return nullptr;
  char loclstr[kUtf8Limit + 1];
  loclstr[0] = '\0';
  char *end = loclstr;
  size_t const inbytes = (static_cast<size_t>(ucs2_strlen(unicstr)) + 1) * 2;
  convert(ucs2_to_utf8, reinterpret_cast<char *>(const_cast<uint16_t *>(unicstr)), inbytes, loclstr,
          kUtf8Limit, &end);
  *end = '\0';  // end lies within the buffer: at most kUtf8Limit bytes were written
  loclstr[kUtf8Limit] = '\0';
  char const *text = loclstr;
  if (static_cast<unsigned char>(loclstr[0]) == 0xEF &&
      static_cast<unsigned char>(loclstr[1]) == 0xBB &&
      static_cast<unsigned char>(loclstr[2]) == 0xBF) {
    text += 3;
  }
  return tarvo::lib_strdup(text);
}

uint16_t *utf8_to_utf16(iconv_t utf8_to_ucs2, char const *const localstr) {
  if (!usable(utf8_to_ucs2) || localstr == nullptr) return nullptr;
  uint16_t unicstr[kUtf16Units + 1];
  unicstr[0] = 0;
  char *end = reinterpret_cast<char *>(unicstr);
  convert(utf8_to_ucs2, const_cast<char *>(localstr), strlen(localstr) + 1,
          reinterpret_cast<char *>(unicstr), kUtf16Units * 2, &end);
  // Characters are whole units, so the end of the output is unit-aligned.
  size_t const written = static_cast<size_t>(end - reinterpret_cast<char *>(unicstr)) / 2;
  unicstr[written] = 0;
  unicstr[kUtf16Units] = 0;
  size_t const units = static_cast<size_t>(ucs2_strlen(unicstr)) + 1;
  uint16_t *copy = static_cast<uint16_t *>(tarvo::lib_malloc(units * sizeof(uint16_t)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, unicstr, units * sizeof(uint16_t));
  return copy;
}

void strip_7bit_from_utf8(char *str) {
  if (str == nullptr) return;
  size_t in = 0;
  size_t out = 0;
  while (str[in] != '\0') {
    if (static_cast<unsigned char>(str[in]) < 0x80) {
      str[out++] = str[in++];
      continue;
    }
    while (static_cast<unsigned char>(str[in]) >= 0x80) ++in;
    str[out++] = '_';
  }
  str[out] = '\0';
}
