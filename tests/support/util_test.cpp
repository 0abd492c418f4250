/*
 * Checks the exact text of the two hex dump writers. The capture helper hands a writer an
 * in-memory stream and returns what was written, so that each test compares whole strings,
 * including padding and line ends. The table-driven cases cover short, empty, multi-line and
 * unprintable input for the ASCII variant.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "util.h"

namespace {

// Runs a dump writer into memory and returns what it wrote.
template <typename Fn>
std::string capture(Fn fn) {
  // The stream sets text and len when it is flushed or closed, so fclose must come before the
  // string is built. The buffer then belongs to the caller and is freed here.
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  fn(f);
  fclose(f);
  std::string out(text, len);
  free(text);
  return out;
}

// A length of 0 still ends the line, whereas the ASCII dump writes nothing for empty input.
TEST(DataDump, WritesEachByteAsHexAndEndsTheLine) {
  unsigned char bytes[] = {0x00, 0x7f, 0xab};
  EXPECT_EQ(capture([&](FILE *f) { data_dump(f, bytes, 3); }), "00 7f ab \n");
  EXPECT_EQ(capture([&](FILE *f) { data_dump(f, bytes, 0); }), "\n");
}

struct AsciiCase {
  char const *name;
  std::vector<unsigned char> bytes;
  // Affects the offset printed first: the cases with 16 start at 0000, the one with 32 starts at
  // 0010.
  uint32_t boundry;
  std::string expected;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(AsciiCase const &c, std::ostream *os) {
  *os << c.name;
}

class DataDumpAscii : public testing::TestWithParam<AsciiCase> {};

TEST_P(DataDumpAscii, LaysOutLines) {
  AsciiCase const &c = GetParam();
  std::vector<unsigned char> bytes = c.bytes;
  EXPECT_EQ(capture([&](FILE *f) {
              data_dump_ascii(f, bytes.data(), static_cast<uint32_t>(bytes.size()), c.boundry);
            }),
            c.expected);
}

std::vector<unsigned char> counting(int n, int from) {
  std::vector<unsigned char> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<unsigned char>(from + i));
  return v;
}

// The hex column is 39 characters wide: eight groups of four digits and seven spaces. Shorter
// lines are padded to that width before the tab, so "4142 0a" with 7 characters needs 32 spaces
// and "4041" needs 35.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDumpAscii,
    testing::Values(AsciiCase{"ThreeBytes",
                              {0x41, 0x42, 0x0a},
                              16,
                              "\t0000: 4142 0a" + std::string(32, ' ') + "\tAB.\n"},
                    AsciiCase{"Empty", {}, 16, ""},
                    // A full line needs no padding; the next line carries on with the offset.
                    AsciiCase{"TwoLines", counting(18, 0x30), 16,
                              "\t0000: 3031 3233 3435 3637 3839 3a3b 3c3d 3e3f\t0123456789:;<=>?\n"
                              "\t0010: 4041" +
                                  std::string(35, ' ') + "\t@A\n"},
                    // Only 0x20..0x7e show as themselves.
                    AsciiCase{"Printable",
                              {0x1f, 0x20, 0x7e, 0x7f, 0xff},
                              32,
                              "\t0010: 1f20 7e7f ff" + std::string(27, ' ') + "\t. ~..\n"}),
    [](testing::TestParamInfo<AsciiCase> const &info) { return std::string(info.param.name); });

}  // namespace
