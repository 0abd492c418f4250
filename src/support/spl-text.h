// The .spl playlist text format: a UTF-16LE text that some players keep their playlists in.
//
//   file    = [BOM] *line
//   BOM     = FF FE
//   line    = *unit end             ; unit: one UTF-16LE code unit (2 bytes)
//   end     = CR / LF / NUL         ; 0D 00, 0A 00 or 00 00; CR LF is a line end and an empty line
//
// As written here:
//   SPL PLAYLIST / VERSION n.00 / "" / one backslash path per track / "" / END PLAYLIST
//   and for version 2 then: "" / myDNSe DATA / "" / "" / END myDNSe
// every line ending in CR LF, after the byte order mark.
//
// Reading keeps every non-empty line; which of them are tracks (those starting with a
// backslash) is the caller's business. A line longer than kMaxLineUnits units is dropped whole
// (the caller is told), a last line without an end is not taken, and a trailing odd byte is
// ignored; a byte order mark at the very start is no part of the first line. Text converts between
// UTF-8 and UTF-16 here; malformed sequences of either become U+FFFD. Nothing here touches files or
// devices.
#ifndef TARVO_SPL_TEXT_H
#define TARVO_SPL_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "growable.h"

namespace tarvo::spl {

// The longest line read, in UTF-16 units (a 3072-byte line buffer holds it with its end).
constexpr size_t kMaxLineUnits = 1535;
// The size the overflow message reports: one byte beyond the line buffer.
constexpr size_t kLineBufferBytes = 3073;

// A bounded cursor over bytes: every read fails instead of passing the end.
class ByteReader {
 public:
  ByteReader(unsigned char const *data, size_t len) : data_(data), len_(data ? len : 0) {}
  bool has(size_t n) const { return n <= len_ - pos_; }
  bool u16le(uint16_t *v) {
    if (!has(2)) return false;
    *v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool u8(uint8_t *v) {
    if (!has(1)) return false;
    *v = data_[pos_++];
    return true;
  }
  size_t remaining() const { return len_ - pos_; }

 private:
  unsigned char const *data_;
  size_t len_;
  size_t pos_ = 0;
};

// Decodes a file fed in chunks of any size. Lines come out as UTF-8 texts.
class Decoder {
 public:
  // Feeds the next bytes. on_line(char const *utf8) gets every complete non-empty line and
  // returns false to stop (feed then returns false); on_overflow() is told of each line that
  // was too long and dropped.
  template <typename OnLine, typename OnOverflow>
  bool feed(unsigned char const *data, size_t n, OnLine on_line, OnOverflow on_overflow) {
    ByteReader r(data, n);
    uint8_t b = 0;
    while (r.u8(&b)) {
      if (!have_low_) {
        low_ = b;
        have_low_ = true;
        continue;
      }
      have_low_ = false;
      uint16_t const unit = static_cast<uint16_t>(low_ | (b << 8));
      bool const first = !started_;
      started_ = true;
      if (first && unit == 0xFEFF) continue;  // the byte order mark
      // A NUL unit ends a line as CR and LF do: a line is a terminated UTF-16 string.
      if (unit == 0x000D || unit == 0x000A || unit == 0x0000) {
        bool const take = !skipping_ && units_ > 0;
        skipping_ = false;
        size_t const count = units_;
        units_ = 0;
        if (take && !emit(count, on_line)) return false;
        continue;
      }
      if (skipping_) continue;
      if (units_ == kMaxLineUnits) {
        // The rest of the line is dropped with it: a tail taken as a line of its own could look
        // like a track path.
        skipping_ = true;
        units_ = 0;
        on_overflow();
        continue;
      }
      line_[units_++] = unit;
    }
    return true;
  }

 private:
  template <typename OnLine>
  bool emit(size_t count, OnLine &on_line);

  uint16_t line_[kMaxLineUnits];
  size_t units_ = 0;
  bool skipping_ = false;
  bool started_ = false;
  bool have_low_ = false;
  uint8_t low_ = 0;
  // Up to 3 bytes per unit (a surrogate pair takes 4 bytes for 2 units), and the terminator.
  char utf8_[kMaxLineUnits * 3 + 1];
};

// Converts count UTF-16 units to UTF-8 into out (room for count * 3 + 1 bytes); returns the
// length written before the terminator.
size_t utf16_to_utf8(uint16_t const *units, size_t count, char *out);
// Appends the UTF-16LE bytes of a UTF-8 text (no terminator, no line end); false when memory ran
// out (the buffer then holds a prefix).
bool append_utf16le(char const *utf8, Growable<unsigned char> *out);

// The line end and the byte order mark as written.
constexpr unsigned char kLineEnd[4] = {0x0D, 0x00, 0x0A, 0x00};
constexpr unsigned char kByteOrderMark[2] = {0xFF, 0xFE};

// Calls line(char const *utf8) for each line of a playlist file of the given version (1 or 2)
// around the n track paths, in file order; stops and returns false when line does.
template <typename Line>
bool playlist_lines(int version, char const *const *paths, size_t n, Line line) {
  char head[32];
  static char const kVersion[] = "VERSION ";
  size_t k = 0;
  for (char const *p = kVersion; *p; ++p) head[k++] = *p;
  int v = version;
  char digits[12];
  int nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && nd < 10);
  while (nd > 0) head[k++] = digits[--nd];
  head[k++] = '.';
  head[k++] = '0';
  head[k++] = '0';
  head[k] = '\0';
  if (!line("SPL PLAYLIST") || !line(head) || !line("")) return false;
  for (size_t i = 0; i < n; ++i)
    if (!line(paths[i])) return false;
  if (!line("") || !line("END PLAYLIST")) return false;
  if (version >= 2) {
    for (char const *l : {"", "myDNSe DATA", "", "", "END myDNSe"})
      if (!line(l)) return false;
  }
  return true;
}

// The whole file for the given version and track paths; false when memory ran out.
bool encode_playlist(int version, char const *const *paths, size_t n, Growable<unsigned char> *out);

template <typename OnLine>
bool Decoder::emit(size_t count, OnLine &on_line) {
  size_t const len = utf16_to_utf8(line_, count, utf8_);
  utf8_[len] = '\0';
  return on_line(static_cast<char const *>(utf8_));
}

}  // namespace tarvo::spl

#endif  // TARVO_SPL_TEXT_H
