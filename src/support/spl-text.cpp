// The .spl playlist text codec (grammar in spl-text.h).
#include "spl-text.h"

namespace tarvo::spl {

namespace {

// Converts text between UTF-8 and UTF-16 and encodes a playlist as UTF-16 bytes, low byte first.
// The encoder appends a byte order mark, then gives playlist_lines a callback that converts a line
// and appends the line end. Malformed text becomes U+FFFD rather than an error; a failed push does
// give false, and the bytes appended before it stay in the array.
constexpr uint32_t kReplacement = 0xFFFD;

// Writes 1 to 4 bytes without a terminator and returns their count; cp must not exceed 0x10FFFF.
// U+20AC becomes E2 82 AC.
size_t put_utf8(uint32_t cp, char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The next code point of a UTF-8 text at *p (advanced past it); malformed or overlong
// sequences, surrogates and values beyond U+10FFFF give U+FFFD and consume one byte.
uint32_t next_code_point(unsigned char const **p) {
  unsigned char const *s = *p;
  unsigned char const c = s[0];
  int need = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    *p = s + 1;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    need = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    *p = s + 1;
    return kReplacement;
  }
  for (int i = 1; i <= need; ++i) {
    // A terminator stops here too: it is no continuation byte.
    if ((s[i] & 0xC0) != 0x80) {
      *p = s + 1;
      // Only the lead byte is consumed, so the byte that broke the sequence is read again: C3 41
      // gives U+FFFD, then 'A'.
      return kReplacement;
    }
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *p = s + 1;
    return kReplacement;
  }
  *p = s + need + 1;
  return cp;
}

bool push_unit(uint16_t u, Growable<unsigned char> *out) {
  return out->push_back(static_cast<unsigned char>(u & 0xFF)) &&
         out->push_back(static_cast<unsigned char>(u >> 8));
}

bool push_bytes(unsigned char const *b, size_t n, Growable<unsigned char> *out) {
  for (size_t i = 0; i < n; ++i)
    if (!out->push_back(b[i])) return false;
  return true;
}

}  // namespace

// out needs room for 3 bytes per unit: a lone unit takes at most 3, a surrogate pair 4 for its
// two. No terminator is written.
size_t utf16_to_utf8(uint16_t const *units, size_t count, char *out) {
  size_t len = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    len += put_utf8(cp, out + len);
  }
  return len;
}

bool append_utf16le(char const *utf8, Growable<unsigned char> *out) {
  unsigned char const *p = reinterpret_cast<unsigned char const *>(utf8);
  while (*p != 0) {
    uint32_t const cp = next_code_point(&p);
    if (cp >= 0x10000) {
      // v fits in 20 bits, ten for each surrogate: U+1F600 leaves 0xF600, split into D83D and
      // DE00.
      uint32_t const v = cp - 0x10000;
      if (!push_unit(static_cast<uint16_t>(0xD800 + (v >> 10)), out) ||
          !push_unit(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), out))
        return false;
    } else if (!push_unit(static_cast<uint16_t>(cp), out)) {
      return false;
    }
  }
  return true;
}

bool encode_playlist(int version, char const *const *paths, size_t n,
                     Growable<unsigned char> *out) {
  if (!push_bytes(kByteOrderMark, sizeof kByteOrderMark, out)) return false;
  return playlist_lines(version, paths, n, [out](char const *line) {
    return append_utf16le(line, out) && push_bytes(kLineEnd, sizeof kLineEnd, out);
  });
}

}  // namespace tarvo::spl
