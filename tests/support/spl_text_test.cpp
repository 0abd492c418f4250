// The .spl text codec: the file as written, byte for byte, for both versions; decoding of line
// ends, overlong lines, a last line without an end, and chunked input; round trips.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "growable.h"
#include "spl-text.h"

namespace {

using Bytes = std::vector<unsigned char>;

// UTF-16LE of an ASCII or BMP text given as UTF-16.
Bytes le(std::u16string const &s) {
  Bytes b;
  for (char16_t c : s) {
    // The low byte goes first: U+010D becomes 0D 01. Surrogates are two ordinary units, so U+1F3B5
    // (D83C DFB5) becomes 3C D8 B5 DF.
    b.push_back(static_cast<unsigned char>(c & 0xFF));
    b.push_back(static_cast<unsigned char>(c >> 8));
  }
  return b;
}

Bytes operator+(Bytes a, Bytes const &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes const kCrLf = {0x0D, 0x00, 0x0A, 0x00};
Bytes const kBom = {0xFF, 0xFE};

Bytes encode(int version, std::vector<char const *> paths) {
  tarvo::Growable<unsigned char> out;
  // A failed encode is reported without leaving the function, because ASSERT_TRUE works only in a
  // function that returns void.
  EXPECT_TRUE(tarvo::spl::encode_playlist(version, paths.data(), paths.size(), &out));
  return Bytes(out.data(), out.data() + out.size());
}

struct Decoded {
  std::vector<std::string> lines;
  int overflows = 0;
};

// Decodes in chunks of the given size (0: all at once).
Decoded decode(Bytes const &b, size_t chunk = 0) {
  Decoded d;
  // One decoder takes every chunk, since a line, or even the two bytes of one unit, may be cut at
  // a chunk's end and has to continue in the next feed.
  tarvo::spl::Decoder *dec = new tarvo::spl::Decoder();
  // For empty input the step is 0, but the loop below then has no round to run, so it still ends.
  size_t const step = chunk == 0 ? b.size() : chunk;
  for (size_t at = 0; at < b.size(); at += step) {
    size_t const n = std::min(step, b.size() - at);
    dec->feed(
        b.data() + at, n,
        [&](char const *line) {
          d.lines.push_back(line);
          return true;
        },
        [&]() { ++d.overflows; });
  }
  delete dec;
  return d;
}

Bytes lines_of(std::vector<std::u16string> const &lines) {
  // An empty string in the list adds a bare CR LF, and the last line gets its end too.
  Bytes b = kBom;
  for (auto const &l : lines) b = b + le(l) + kCrLf;
  return b;
}

TEST(SplEncode, WritesVersionOneByteForByte) {
  EXPECT_EQ(encode(1, {"\\Music\\a.mp3", "\\b.mp3"}),
            lines_of({u"SPL PLAYLIST", u"VERSION 1.00", u"", u"\\Music\\a.mp3", u"\\b.mp3", u"",
                      u"END PLAYLIST"}));
}

TEST(SplEncode, WritesVersionTwoWithItsBlock) {
  EXPECT_EQ(encode(2, {"\\Music\\a.mp3", "\\b.mp3"}),
            lines_of({u"SPL PLAYLIST", u"VERSION 2.00", u"", u"\\Music\\a.mp3", u"\\b.mp3", u"",
                      u"END PLAYLIST", u"", u"myDNSe DATA", u"", u"", u"END myDNSe"}));
}

TEST(SplEncode, WritesNonAsciiAndLongPathsWhole) {
  // 1 + 3000 + 9 = 3010 units, well over the 1535 that still decode as a line.
  std::string const longpath = "\\" + std::string(3000, 'd') + "\\song.mp3";
  Bytes const b = encode(1, {"\\M\xc3\xbcsik\\\xf0\x9f\x8e\xb5.mp3", longpath.c_str()});
  Decoded const d = decode(b);
  // The two header lines, the first path and END PLAYLIST. The empty lines are dropped and the
  // long path only counts as an overflow.
  ASSERT_EQ(d.lines.size(), 4u);
  EXPECT_EQ(d.lines[2], "\\M\xc3\xbcsik\\\xf0\x9f\x8e\xb5.mp3");
  // A path beyond the line limit is written whole; reading drops it as too long.
  EXPECT_EQ(d.overflows, 1);
  Bytes const expected = le(u"\\M\u00fcsik\\\U0001F3B5.mp3");
  EXPECT_NE(std::search(b.begin(), b.end(), expected.begin(), expected.end()), b.end());
}

TEST(SplDecode, RoundTripsInAnyChunking) {
  Bytes const b = encode(2, {"\\Music\\Artist\\song.mp3", "\\b.mp3"});
  std::vector<std::string> const want = {
      "SPL PLAYLIST", "VERSION 2.00", "\\Music\\Artist\\song.mp3", "\\b.mp3", "END PLAYLIST",
      "myDNSe DATA",  "END myDNSe"};
  // A chunk of 1 cuts every UTF-16 unit in two, 3 puts cuts at odd and even offsets in turn, and
  // 2048 takes the whole 220-byte file in one feed.
  for (size_t chunk : {0, 1, 3, 2048}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decode(b, chunk).lines, want);
  }
}

struct DecodeCase {
  char const *name;
  Bytes in;
  std::vector<std::string> lines;
  int overflows;
};

class SplDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SplDecodeTest, SplitsAsExpected) {
  DecodeCase const &c = GetParam();
  Decoded const d = decode(c.in);
  EXPECT_EQ(d.lines, c.lines);
  EXPECT_EQ(d.overflows, c.overflows);
}

Bytes const kCr = {0x0D, 0x00}, kLf = {0x0A, 0x00};
// The table adds "\tail" to this text, which makes a line of 1541 units, while kLongest with 1535
// still passes.
std::u16string const kLong(1536, u'x');
std::u16string const kLongest(1535, u'y');

// A line is reported only when its end arrives, so text or a single byte left over at the end of
// the input yields nothing. U+010D and U+0A0D are stored as 0D 01 and 0D 0A, so line ends have to
// be recognised by whole units, not by bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplDecodeTest,
    ::testing::Values(
        DecodeCase{"cr_only", le(u"\\a") + kCr + le(u"\\b") + kCr, {"\\a", "\\b"}, 0},
        DecodeCase{"lf_only", le(u"\\a") + kLf + le(u"\\b") + kLf, {"\\a", "\\b"}, 0},
        DecodeCase{"no_bom", le(u"\\a") + kCrLf, {"\\a"}, 0},
        DecodeCase{"bom_then_track", kBom + le(u"\\a") + kCrLf, {"\\a"}, 0},
        DecodeCase{"last_line_without_end", le(u"\\a") + kCrLf + le(u"\\b"), {"\\a"}, 0},
        DecodeCase{"empty_lines_dropped", kCrLf + kCrLf + le(u"x") + kCrLf, {"x"}, 0},
        DecodeCase{
            "nul_ends_a_line", le(u"\\a") + Bytes{0, 0} + le(u"\\b") + kCr, {"\\a", "\\b"}, 0},
        // Units whose low byte is a line-end byte are characters, not line ends.
        DecodeCase{"c_caron", le(u"\\\u010d\u0a0d.mp3") + kCrLf, {"\\\u010d\u0a0d.mp3"}, 0},
        DecodeCase{"longest_line", le(kLongest) + kCrLf, {std::string(1535, 'y')}, 0},
        // An overlong line is dropped whole: its tail is no line of its own.
        DecodeCase{"overlong_line",
                   le(kLong) + le(u"\\tail") + kCrLf + le(u"\\next") + kCrLf,
                   {"\\next"},
                   1},
        DecodeCase{
            "lone_surrogate", le(u"\\a") + Bytes{0x00, 0xD8} + kCrLf, {"\\a\xef\xbf\xbd"}, 0},
        DecodeCase{"odd_trailing_byte", le(u"\\a") + kCrLf + Bytes{0x41}, {"\\a"}, 0},
        DecodeCase{"empty", {}, {}, 0}),
    [](auto const &info) { return std::string(info.param.name); });

TEST(SplDecode, StopsWhenTheLineIsRefused) {
  Bytes const b = lines_of({u"a", u"b", u"c"});
  tarvo::spl::Decoder *dec = new tarvo::spl::Decoder();
  int seen = 0;
  // The callback accepts "a" (1 < 2) and refuses "b" (2 < 2 is false); feed then returns false and
  // "c" is never passed on.
  EXPECT_FALSE(dec->feed(
      b.data(), b.size(), [&](char const *) { return ++seen < 2; }, [] {}));
  EXPECT_EQ(seen, 2);
  delete dec;
}

TEST(SplText, MalformedUtf8BecomesReplacementCharacters) {
  tarvo::Growable<unsigned char> out;
  // FF cannot start a character and C3 lacks its second byte. Each becomes one U+FFFD, and no byte
  // order mark is put in front.
  ASSERT_TRUE(tarvo::spl::append_utf16le("a\xff\xc3", &out));
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), le(u"a\ufffd\ufffd"));
}

}  // namespace
