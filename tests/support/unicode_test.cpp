/*
 * Checks the conversions between UTF-8 and 16-bit text, the 16-bit length count and the
 * replacement of non-ASCII bytes. The fixture opens one iconv descriptor per direction for each
 * test, and its two helpers lend them to the converters, copy the zero-terminated results into
 * standard containers and free them. Calls within a test share the descriptors, so state left
 * behind by a failed conversion would show up in the next call.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include <string>
#include <vector>

#include "unicode.h"

namespace {

class Unicode : public testing::Test {
 protected:
  void SetUp() override {
    // iconv_open takes the target encoding first and the source second. It reports failure as -1
    // cast to iconv_t, so a check against null would miss it.
    to_ucs2_ = iconv_open("UCS-2LE", "UTF-8");
    to_utf8_ = iconv_open("UTF-8", "UCS-2LE");
    ASSERT_NE(to_ucs2_, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(to_utf8_, reinterpret_cast<iconv_t>(-1));
  }
  void TearDown() override {
    iconv_close(to_ucs2_);
    iconv_close(to_utf8_);
  }

  // The units are taken by value so that the terminating zero can be appended here; the cases
  // leave it out.
  std::string to_utf8(std::vector<uint16_t> units) {
    units.push_back(0);
    char *text = utf16_to_utf8(to_utf8_, units.data());
    EXPECT_NE(text, nullptr);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
  }

  std::vector<uint16_t> to_utf16(std::string const &text) {
    uint16_t *units = utf8_to_utf16(to_ucs2_, text.c_str());
    EXPECT_NE(units, nullptr);
    std::vector<uint16_t> out;
    // The null test comes first, so a failed conversion is reported above and then yields an empty
    // vector instead of a crash.
    for (int i = 0; units != nullptr && units[i] != 0; ++i) out.push_back(units[i]);
    free(units);
    return out;
  }

  iconv_t to_ucs2_ = nullptr;
  iconv_t to_utf8_ = nullptr;
};

// Counting stops at the first zero, so the 'a' behind it in the first array is not counted.
TEST_F(Unicode, Ucs2Strlen) {
  uint16_t const empty[] = {0, 'a', 0};
  uint16_t const abc[] = {'a', 'b', 'c', 0};
  EXPECT_EQ(ucs2_strlen(empty), 0);
  EXPECT_EQ(ucs2_strlen(abc), 3);
}

TEST_F(Unicode, RoundTripsAndDropsTheByteOrderMark) {
  EXPECT_EQ(to_utf8({}), "");
  EXPECT_EQ(to_utf8({'B', 'j', 0xf6, 'r', 'k'}), "Bj\xc3\xb6rk");
  EXPECT_EQ(to_utf8({0xfeff, 'h', 'i'}), "hi");
  EXPECT_EQ(to_utf16("Bj\xc3\xb6rk"), (std::vector<uint16_t>{'B', 'j', 0xf6, 'r', 'k'}));
  EXPECT_EQ(to_utf16(""), std::vector<uint16_t>{});
  // No byte order mark is added or removed towards 16 bits.
  EXPECT_EQ(to_utf16("\xef\xbb\xbfx"), (std::vector<uint16_t>{0xfeff, 'x'}));
}

TEST_F(Unicode, LongTextsAreCutAtTheLimits) {
  EXPECT_EQ(to_utf16(std::string(1000, 'a')).size(), 1000u);
  EXPECT_EQ(to_utf16(std::string(1500, 'a')).size(), 1024u);
  // 2000 three-byte characters come back as 1024 whole characters.
  std::string cut = to_utf8(std::vector<uint16_t>(2000, 0x4e2d));
  // 1024 characters of three bytes each make 3072 bytes, the limit towards UTF-8.
  EXPECT_EQ(cut.size(), 3072u);
  EXPECT_EQ(to_utf16(cut).size(), 1024u);
  // A character that would pass the byte limit is left out whole.
  std::vector<uint16_t> mixed(1024, 'a');
  mixed.insert(mixed.end(), 1000, 0x4e2d);
  // After 1024 ASCII bytes, 2048 remain. 682 three-byte characters take 2046 of them, and one more
  // would reach 3073.
  EXPECT_EQ(to_utf8(mixed).size(), 1024u + 682 * 3);
}

TEST_F(Unicode, ConversionStopsAtInvalidInputKeepingThePrefix) {
  EXPECT_EQ(to_utf8({'o', 'k', 0xd800, 'x'}), "ok");  // a lone surrogate is not UCS-2
  EXPECT_EQ(to_utf16("ok\xff"
                     "x"),
            (std::vector<uint16_t>{'o', 'k'}));
  // The converter recovers for the next call.
  EXPECT_EQ(to_utf16("fine"), (std::vector<uint16_t>{'f', 'i', 'n', 'e'}));
}

// A run spans neighbouring characters: the six bytes of two Chinese characters give one
// underscore, and so do the two accented letters in the third case.
TEST(Strip7Bit, EveryRunOfNonAsciiBytesBecomesOneUnderscore) {
  struct Case {
    char const *in, *out;
  } const cases[] = {
      {"Bj\xc3\xb6rk", "Bj_rk"},
      {"\xe4\xb8\xad\xe6\x96\x87", "_"},
      {"Caf\xc3\xa9\xc3\xa8s", "Caf_s"},
      {"plain.mp3", "plain.mp3"},
      {"", ""},
      {"\xc3\xa9"
       "a\xc3\xa9",
       "_a_"},
  };
  for (Case const &c : cases) {
    std::string s = c.in;
    // The function edits its text in place, so it gets a writable, terminated copy.
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    strip_7bit_from_utf8(buf.data());
    EXPECT_STREQ(buf.data(), c.out);
  }
}

}  // namespace
