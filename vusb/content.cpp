// Synthetic content, digests, text conversion and object content.
//
// Synthetic content is a sequence of 64-bit words, word i = splitmix64(seed * K + i), laid out
// little-endian; byte k is byte (k mod 8) of word (k / 8). Filling a buffer costs one mix per
// eight bytes, so a transfer pulls content straight into the host's buffer at memory speed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "internal.h"

namespace tarvo::vusb {
namespace {

// Each step here can be undone (an added constant, xor-shifts, odd multipliers), so different
// inputs give different outputs and no two word indices under one seed share a word. Arithmetic
// wraps modulo 2^64.
inline uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Without the multiplier, seed 1 would give seed 0's content shifted by one word. Any word can be
// computed without the ones before it, which is what lets reads start at any offset.
inline uint64_t word_at(uint64_t seed, uint64_t i) {
  return splitmix64(seed * 0xd1b54a32d192ed03ull + i);
}

// The copy goes through memcpy because p may be unaligned: synthetic_fill aligns the content
// offset, not the destination address.
inline void store_le64(uint8_t *p, uint64_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &w, 8);
#else
  for (int i = 0; i < 8; i++) p[i] = uint8_t(w >> (8 * i));
#endif
}

// Fixing the byte order here makes a digest come out the same on big-endian and little-endian
// hosts.
inline uint64_t load_le64(const uint8_t *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
#else
  uint64_t w = 0;
  for (int i = 0; i < 8; i++) w |= uint64_t(p[i]) << (8 * i);
  return w;
#endif
}

// r must be 1 to 63; with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

}  // namespace

// Offset 13, for example, is word 1, byte 5: the word is shifted right by 40 bits.
uint8_t synthetic_byte(uint64_t seed, uint64_t offset) {
  return uint8_t(word_at(seed, offset >> 3) >> (8 * (offset & 7)));
}

// The bytes depend only on seed and offset, so a range filled in pieces equals the same range
// filled at once. Offset 5 with n = 20 writes 3 single bytes up to offset 8, then two whole words,
// then 1 tail byte.
void synthetic_fill(uint64_t seed, uint64_t offset, void *dst, size_t n) {
  auto *p = static_cast<uint8_t *>(dst);
  while (n > 0 && (offset & 7) != 0) {
    *p++ = synthetic_byte(seed, offset++);
    n--;
  }
  // Either offset is now a multiple of 8 or n is 0, in which case both loops below do nothing.
  uint64_t i = offset >> 3;
  while (n >= 8) {
    store_le64(p, word_at(seed, i++));
    p += 8;
    n -= 8;
  }
  offset = i << 3;
  for (size_t k = 0; k < n; k++) p[k] = synthetic_byte(seed, offset + k);
}

inline uint64_t lane_mix(uint64_t h, uint64_t w) {
  return rotl(h ^ (w * 0x87c37b91114253d5ull), 31) * 0x4cf5ad432745937full;
}

// Words are dealt to the four lanes in turn, and lane_ names the lane that takes the next one.
void Digest::mix(uint64_t w) {
  h_[lane_] = lane_mix(h_[lane_], w);
  lane_ = (lane_ + 1) & 3;
}

// The digest doesn't depend on how the input is cut into calls. Between calls, pending_ holds the
// 0 to 7 bytes that don't yet fill a word, and lane_ remembers the place in the round.
void Digest::update(const void *data, size_t n) {
  auto *p = static_cast<const uint8_t *>(data);
  size_ += n;
  // With 3 bytes pending and 10 new ones, 5 complete the word and the other 5 end up pending
  // again. If the input runs out first, n is 0 and nothing below changes the state.
  while (npending_ > 0 && n > 0) {
    pending_[npending_++] = *p++;
    n--;
    if (npending_ == 8) {
      mix(load_le64(pending_));
      npending_ = 0;
    }
  }
  // The bulk loop gives its first word to lane 0, so single words are mixed until the round starts
  // there.
  while (n >= 8 && lane_ != 0) {
    mix(load_le64(p));
    p += 8;
    n -= 8;
  }
  // Whole rounds of four words: four independent chains.
  uint64_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
  while (n >= 32) {
    a = lane_mix(a, load_le64(p));
    b = lane_mix(b, load_le64(p + 8));
    c = lane_mix(c, load_le64(p + 16));
    d = lane_mix(d, load_le64(p + 24));
    p += 32;
    n -= 32;
  }
  // The lanes must be written back before mix() runs again, as it works on h_. lane_ needs no
  // update, since whole rounds leave it where it was.
  h_[0] = a;
  h_[1] = b;
  h_[2] = c;
  h_[3] = d;
  while (n >= 8) {
    mix(load_le64(p));
    p += 8;
    n -= 8;
  }
  // Any bytes left here number fewer than 8 and find pending_ empty, so npending_ ends at 7 at
  // most.
  while (n > 0) {
    pending_[npending_++] = *p++;
    n--;
  }
}

// Nothing is modified, so a digest can be taken midway and updating can go on. The tail is padded
// with zeros; mixing in size_ keeps "ab" distinct from "ab" plus a zero byte, whose tails are
// equal.
uint64_t Digest::value() const {
  uint64_t tail = 0;
  for (unsigned i = 0; i < npending_; i++) tail |= uint64_t(pending_[i]) << (8 * i);
  // The differing rotations make the lanes' positions count; a plain xor would be the same with
  // two lanes swapped.
  uint64_t h = splitmix64(h_[0]) ^ rotl(splitmix64(h_[1]), 17) ^ rotl(splitmix64(h_[2]), 31) ^
               rotl(splitmix64(h_[3]), 47);
  h = lane_mix(h, tail);
  return splitmix64(h ^ size_);
}

uint64_t digest_bytes(const void *data, size_t n) {
  Digest d;
  d.update(data, n);
  return d.value();
}

// Generates and digests 64 KiB at a time, so memory use stays constant for any size. The result
// equals digest_bytes over the same content.
uint64_t digest_synthetic(uint64_t seed, uint64_t size) {
  Digest d;
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t off = 0; off < size;) {
    size_t k = size_t(std::min<uint64_t>(buf.size(), size - off));
    synthetic_fill(seed, off, buf.data(), k);
    d.update(buf.data(), k);
    off += k;
  }
  return d.value();
}

// Malformed input never fails: each offending byte becomes U+FFFD and decoding resumes at the very
// next byte. A cut-off sequence E2 82 at the end therefore gives two replacement characters.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      len = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(0xfffd);
      i++;
      continue;
    }
    // Checking the length first keeps the loop from reading past the end of s.
    bool bad = i + len > s.size();
    for (size_t k = 1; !bad && k < len; k++) {
      uint8_t cc = uint8_t(s[i + k]);
      if ((cc & 0xc0) != 0x80) bad = true;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (bad) {
      out.push_back(0xfffd);
      i++;
      continue;
    }
    i += len;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xd800 + (cp >> 10)));
      out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

// Surrogate pairs are joined into one code point, and a surrogate without its partner becomes
// U+FFFD, so the output is always well-formed UTF-8. D83D DE00 gives F0 9F 98 80.
std::string utf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t cp = s[i];
    if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
        s[i + 1] < 0xe000) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      i++;
    } else if (cp >= 0xd800 && cp < 0xe000) {
      cp = 0xfffd;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xc0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xe0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(char(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(char(0xf0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(char(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

// ---- content ----

Content Content::inline_bytes(std::vector<uint8_t> b) {
  Content c;
  c.kind = kInline;
  // The size has to be taken before b is moved away on the next line.
  c.size = b.size();
  c.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(b));
  return c;
}

Content Content::inline_text(std::string_view s) {
  return inline_bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

// Only the size is recorded here; the bytes are read from disk when a source made by
// content_source() is asked for them.
Content Content::file(std::string path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("vusb: cannot stat " + path);
  Content c;
  c.kind = kFile;
  c.path = std::move(path);
  c.size = uint64_t(st.st_size);
  return c;
}

Content Content::synthetic(uint64_t seed, uint64_t size) {
  Content c;
  c.kind = kSynthetic;
  c.seed = seed;
  c.size = size;
  return c;
}

// Always fills all n bytes, with zeros where there is no data. Testing off against the size first
// keeps the subtraction from wrapping.
void MemorySource::read(uint64_t off, uint8_t *dst, size_t n) const {
  size_t have =
      bytes && off < bytes->size() ? size_t(std::min<uint64_t>(n, bytes->size() - off)) : 0;
  if (have) std::memcpy(dst, bytes->data() + off, have);
  if (have < n) std::memset(dst + have, 0, n - have);
}

namespace {

struct SyntheticSource : InSource {
  uint64_t seed;
  explicit SyntheticSource(uint64_t s) : seed(s) {}
  void read(uint64_t off, uint8_t *dst, size_t n) const override {
    synthetic_fill(seed, off, dst, n);
  }
};

// pread takes an explicit offset, so reads may come in any order and share no file position. When
// the open fails, fd is negative and read() delivers zeros.
struct FileSource : InSource {
  int fd;
  explicit FileSource(const std::string &path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileSource() override {
    if (fd >= 0) ::close(fd);
  }
  void read(uint64_t off, uint8_t *dst, size_t n) const override {
    size_t got = 0;
    while (fd >= 0 && got < n) {
      ssize_t r = ::pread(fd, dst + got, n - got, off_t(off + got));
      if (r <= 0) break;
      got += size_t(r);
    }
    // A file that shrank since the scenario was loaded reads as zeros past its end.
    if (got < n) std::memset(dst + got, 0, n - got);
  }
};

struct ZeroSource : InSource {
  // An empty object reads 0 bytes into no buffer at all.
  void read(uint64_t, uint8_t *dst, size_t n) const override {
    if (n > 0) std::memset(dst, 0, n);
  }
};

}  // namespace

// Never returns null: content without bytes falls out of the switch to the zero source.
std::shared_ptr<const InSource> content_source(const Content &c) {
  switch (c.kind) {
    case Content::kInline:
    case Content::kReceived:
      if (c.bytes) return std::make_shared<MemorySource>(c.bytes);
      break;
    case Content::kFile:
      return std::make_shared<FileSource>(c.path);
    case Content::kSynthetic:
      return std::make_shared<SyntheticSource>(c.seed);
    case Content::kNone:
      break;
  }
  return std::make_shared<ZeroSource>();
}

// The first match wins if a code occurs twice. The pointer refers into props, so don't keep it
// across changes to that list.
const Value *Object::property(uint16_t code) const {
  for (auto &p : props)
    if (p.first == code) return &p.second;
  return nullptr;
}

// The file name comes from name_utf8(), even if props has an entry for that code. A missing
// property reads as an empty string.
std::string Object::text(uint16_t code) const {
  if (code == prop::OBJECT_FILE_NAME) return name_utf8();
  const Value *v = property(code);
  return v ? v->text() : std::string();
}

std::vector<uint8_t> Object::read(uint64_t offset, size_t n) const {
  // This must come before content_source(), which would quietly supply zeros for the missing
  // bytes.
  if (content.kind == Content::kReceived && !content.bytes)
    throw std::runtime_error("vusb: the received content of this object was not kept");
  // Guards the subtraction below. With size 100, offset 90 and n = 50, the caller gets 10 bytes;
  // at offset 100, none.
  if (offset > content.size) return {};
  n = size_t(std::min<uint64_t>(n, content.size - offset));
  std::vector<uint8_t> out(n);
  content_source(content)->read(offset, out.data(), n);
  return out;
}

// Received content answers with its stored digest, so this works even where read() throws because
// the bytes weren't kept. The other kinds are computed anew on each call, and equal bytes give
// equal digests whether inline, file or synthetic.
uint64_t Object::digest() const {
  if (content.kind == Content::kReceived) return content.digest;
  if (content.kind == Content::kSynthetic) return digest_synthetic(content.seed, content.size);
  auto src = content_source(content);
  Digest d;
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t off = 0; off < content.size;) {
    size_t k = size_t(std::min<uint64_t>(buf.size(), content.size - off));
    src->read(off, buf.data(), k);
    d.update(buf.data(), k);
    off += k;
  }
  return d.value();
}

}  // namespace tarvo::vusb
