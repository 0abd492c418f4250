// Dataset codecs: strings, arrays, DeviceInfo, StorageInfo, ObjectInfo and date-times.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "ptp_script.h"

using tarvo::test::Bytes;
using tarvo::test::device_info;
using tarvo::test::Script;
using tarvo::test::Wire;

namespace {

// The text starts as null and is copied before the C buffer is freed, so a decode that yields no
// text comes back as "<null>". Tests can therefore tell an absent text from an empty one. The
// offset is passed straight through, which lets a test see how far the decoder advanced.
std::string decode(Script &s, const Bytes &b, unsigned int *off, int *ok) {
  char *text = nullptr;
  *ok = ptp_decode_string(&s.params, b.data(), static_cast<unsigned int>(b.size()), off, &text);
  std::string out = text != nullptr ? text : "<null>";
  free(text);
  return out;
}

// The encoder hands back a heap buffer and its length. The bytes are copied out and the buffer
// freed here, so tests compare plain values and own nothing.
Bytes encode(Script &s, const std::string &text) {
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_string(&s.params, text.c_str(), &len);
  Bytes out(buf, buf + len);
  free(buf);
  return out;
}

TEST(PtpStrings, EmptyFieldIsNullAndOneByteLong) {
  Script s;
  unsigned int off = 0;
  int ok = 0;
  // The count byte is 0, so the field ends there: the 0x41 behind it belongs to whatever follows
  // and must not be consumed. An empty field is a success with a null text, not a failure.
  EXPECT_EQ(decode(s, Bytes{0, 0x41}, &off, &ok), "<null>");
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(off, 1u);
}

TEST(PtpStrings, WideCharactersFillTheWholeOutput) {
  Script s;
  // Both rounds fill the largest field, 1 + 255 * 2 = 511 bytes: 254 characters with a closing
  // zero, then 255 characters without one. Code points from 0x0800 up to 0x08FE take three bytes
  // each in UTF-8, so the second round needs 765 bytes of text plus a terminator.
  for (unsigned units : {254u, 255u}) {
    Wire w;
    w.u8(255);
    for (unsigned i = 0; i < units; i++) w.u16(0x0800 + i);
    if (units == 254) w.u16(0);
    unsigned int off = 0;
    int ok = 0;
    std::string text = decode(s, w.b, &off, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(text.size(), 3 * units);
    EXPECT_EQ(off, 511u);
  }
}

TEST(PtpStrings, RejectedUnitFallsBackToSevenBits) {
  Script s;
  // 0xD800 is half of a surrogate pair and no character by itself, so the strict conversion
  // refuses the text. The fallback keeps the ASCII letters and puts '?' for the odd unit. The
  // whole field is still consumed: 1 + 5 * 2 = 11 bytes.
  Bytes b = Wire().u8(5).u16('c').u16('a').u16('f').u16(0xD800).u16(0).b;
  unsigned int off = 0;
  int ok = 0;
  EXPECT_EQ(decode(s, b, &off, &ok), "caf?");
  EXPECT_EQ(off, 11u);
}

TEST(PtpStrings, FieldLongerThanTheDataDoesNotDecode) {
  Script s;
  // A count of 4 asks for 8 bytes but 4 follow. The offset must stay at 0, so a caller never
  // continues from the middle of a broken field.
  Bytes b = Wire().u8(4).u16('a').u16('b').b;
  unsigned int off = 0;
  int ok = 1;
  EXPECT_EQ(decode(s, b, &off, &ok), "<null>");
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(off, 0u);
  char *text = nullptr;
  // With a size of 3 and an offset of 3 there is not even a count byte left to read, which must
  // fail too.
  off = 3;  // at the end
  EXPECT_EQ(ptp_decode_string(&s.params, b.data(), 3, &off, &text), 0);
  EXPECT_EQ(text, nullptr);
}

// One input length and the field expected for it: the total size in bytes and the leading count
// byte, which counts 16-bit units including the closing zero.
struct EncodeCase {
  size_t chars;
  size_t field_len;
  uint8_t first;
};

class PtpStringLimits : public testing::TestWithParam<EncodeCase> {};

TEST_P(PtpStringLimits, LengthDecidesTheField) {
  Script s;
  Bytes field = encode(s, std::string(GetParam().chars, 'x'));
  ASSERT_EQ(field.size(), GetParam().field_len);
  EXPECT_EQ(field[0], GetParam().first);
  // The one-byte field has no closing zero unit, and size - 2 would wrap around for it.
  if (field.size() > 1) {
    EXPECT_EQ(field[field.size() - 1], 0);
    EXPECT_EQ(field[field.size() - 2], 0);
  }
}

// A text of n characters takes 1 + 2 * (n + 1) bytes, so 254 characters give 511 bytes and the
// count 255, the most a byte can hold. At 255 characters the field is a lone 0 byte; from 256 on
// it is the empty text, a count of 1 and a zero unit. Long texts are not cut short.
INSTANTIATE_TEST_SUITE_P(All, PtpStringLimits,
                         testing::Values(EncodeCase{0, 3, 1}, EncodeCase{1, 5, 2},
                                         EncodeCase{254, 511, 255}, EncodeCase{255, 1, 0},
                                         EncodeCase{256, 3, 1}, EncodeCase{1000, 3, 1}));

TEST(PtpStrings, InvalidUtf8EncodesEmptyAndRoundTripKeepsText) {
  Script s;
  // Bytes that are not UTF-8 give the empty text, a count of 1 and one zero unit, rather than a
  // partly converted name.
  EXPECT_EQ(encode(s, "\xff\xfe"), (Bytes{1, 0, 0}));
  // Seven characters and the closing zero make 8 units, so the field is 17 bytes although the
  // UTF-8 text is longer than seven bytes.
  Bytes field = encode(s, "Grüße €");
  unsigned int off = 0;
  int ok = 0;
  EXPECT_EQ(decode(s, field, &off, &ok), "Grüße €");
  EXPECT_EQ(off, field.size());
}

TEST(PtpStrings, WithoutConvertersTextsStaySafe) {
  // The record is zeroed and gets a byte order but no character converters. Decoding still gives
  // ASCII text by the fallback, while encoding has none and writes the empty text.
  PTPParams p{};
  p.byteorder = PTP_DL_LE;
  Bytes b = Wire().str("ab").b;
  char *text = nullptr;
  unsigned int off = 0;
  ASSERT_EQ(ptp_decode_string(&p, b.data(), static_cast<unsigned int>(b.size()), &off, &text), 1);
  EXPECT_STREQ(text, "ab");
  free(text);
  unsigned int len = 0;
  unsigned char *field = ptp_encode_string(&p, "ab", &len);
  EXPECT_EQ(Bytes(field, field + len), (Bytes{1, 0, 0}));
  free(field);
}

TEST(PtpTime, NeedsFifteenToThirtyNineCharacters) {
  struct tm tm {};
  tm.tm_year = 107;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // The expected value comes from mktime in whatever zone the test runs in, so this test does not
  // depend on TZ. The fields stand for 2007-12-31 23:59:59, as years count from 1900 and months
  // from 0.
  time_t const expected = mktime(&tm);
  EXPECT_EQ(ptp_unpack_PTPTIME(nullptr), 0);
  // Fourteen characters: the last digit of the seconds is missing, so the result is 0, the same as
  // for null.
  EXPECT_EQ(ptp_unpack_PTPTIME("20071231T23595"), 0);
  // The plain form, which devices send (umtp-responder does), is a whole date and time.
  EXPECT_EQ(ptp_unpack_PTPTIME("20071231T235959"), expected);
  EXPECT_EQ(ptp_unpack_PTPTIME("20071231T235959.0"), expected);
  EXPECT_EQ(ptp_unpack_PTPTIME("20071231T2359590"), expected);
  // These are the two sides of the upper limit: 39 characters are still parsed, while 15 + 25 = 40
  // give 0 although the text begins with a valid date.
  EXPECT_EQ(ptp_unpack_PTPTIME(std::string(39, '1').c_str()) != 0, true);
  EXPECT_EQ(ptp_unpack_PTPTIME(("20071231T235959" + std::string(25, 'Z')).c_str()), 0);
}

// Date-times are local time, with or without summer time as it was on that day.
struct LocalTimeCase {
  char const *text;
  // Seconds since the epoch. For 12:00 on 1 July in the fixture's zone this is 10:00 UTC, 7200
  // less than for the same text ending in Z.
  time_t utc;
};

// Pins the process to one time zone for each test and puts the old one back afterwards. TZ is
// shared by the whole process, so a leftover value would change the results of later tests.
class PtpLocalTime : public testing::TestWithParam<LocalTimeCase> {
 protected:
  void SetUp() override {
    char const *tz = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // means TZ was unset, which differs from TZ set to an empty text.
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    // In this notation the offset is what must be added to local time to reach UTC, so -1 is one
    // hour ahead of UTC. Summer time runs from the last Sunday of March to the last Sunday of
    // October. Spelling out the rule avoids needing installed zone data.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_P(PtpLocalTime, ReadsTheTextAsLocalTimeOfThatDay) {
  EXPECT_EQ(ptp_unpack_PTPTIME(GetParam().text), GetParam().utc);
}

// A time zone after the seconds (and tenths) says how far from UTC the text is; a text without
// one is local time.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtpLocalTime,
    testing::Values(LocalTimeCase{"20070701T120000.0", 1183284000},       // CEST
                    LocalTimeCase{"20071231T120000.0", 1199098800},       // CET
                    LocalTimeCase{"20070701T120000Z", 1183291200},        // UTC
                    LocalTimeCase{"20070701T120000.0Z", 1183291200},      // UTC, tenths
                    LocalTimeCase{"20070701T120000+0200", 1183284000},    // two hours ahead
                    LocalTimeCase{"20070701T120000.0-0130", 1183296600},  // behind, with minutes
                    LocalTimeCase{"20071231T120000+01:00", 1199098800},   // hh:mm
                    LocalTimeCase{"20071231T120000+01", 1199098800},      // hours alone
                    LocalTimeCase{"20070701T120000+x", 1183284000}        // no zone: local
                    ));

// Dates the library writes read back as the same time, whatever the local zone.
TEST_F(PtpLocalTime, PackedTimesReadBackTheSame) {
  // The times fall in summer, in winter and one second before 2000 in UTC. The last is already
  // 00:59:59 on 1 January 2000 in the fixture's zone, so the year in the text differs from the UTC
  // year.
  for (time_t const when : {time_t(1183284000), time_t(1199098800), time_t(946684799)}) {
    char text[32];
    ASSERT_EQ(ptp_pack_PTPTIME(when, text, sizeof text), 1);
    EXPECT_EQ(strlen(text), 15u) << text;
    EXPECT_EQ(ptp_unpack_PTPTIME(text), when) << text;
  }
  // Fifteen characters need a sixteenth byte for the terminator, so this buffer is one too small
  // and packing must report 0.
  char small[15];
  EXPECT_EQ(ptp_pack_PTPTIME(1183284000, small, sizeof small), 0);
}

TEST(PtpArrays, CountMustFitTheData) {
  Script s;
  // The count claims 0x40000000 elements of 2 bytes, 2 GiB, where 4 bytes follow. It has to be
  // checked against the data before anything is allocated or read.
  Bytes b = Wire().u32(0x40000000).u16(1).u16(2).b;
  // The bogus pointer and the 9 show that a failed decode overwrites both outputs, so a caller may
  // free the array regardless.
  uint16_t *a16 = reinterpret_cast<uint16_t *>(1);
  uint32_t n = 9;
  unsigned int off = 0;
  EXPECT_EQ(ptp_decode_u16_array(&s.params, b.data(), static_cast<unsigned int>(b.size()), &off,
                                 &a16, &n),
            0);
  EXPECT_EQ(a16, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(off, 0u);
  Bytes ok = Wire().u32(2).u32(7).u32(0xfffffffe).b;
  uint32_t *a32 = nullptr;
  ASSERT_EQ(ptp_decode_u32_array(&s.params, ok.data(), static_cast<unsigned int>(ok.size()), &off,
                                 &a32, &n),
            1);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(a32[1], 0xfffffffeu);
  EXPECT_EQ(off, 12u);
  unsigned int len = 0;
  unsigned char *enc = ptp_encode_u32_array(&s.params, a32, n, &len);
  EXPECT_EQ(Bytes(enc, enc + len), ok);
  free(enc);
  free(a32);
}

TEST(PtpIntegers, BigEndianDevicesSwapHalvesToo) {
  PTPParams p{};
  p.byteorder = PTP_DL_BE;
  unsigned char b[8];
  ptp_store64(&p, b, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ptp_load64(&p, b), 0x0102030405060708ull);
  p.byteorder = PTP_DL_LE;
  ptp_store64(&p, b, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  // In little-endian order the high half lies in the last four bytes, {4, 3, 2, 1}, which read
  // back as 0x01020304.
  EXPECT_EQ(ptp_load32(&p, b + 4), 0x01020304u);
}

TEST(PtpDeviceInfo, DecodesEveryFieldInOrder) {
  Script s;
  Bytes b = device_info("");
  EXPECT_EQ(b[8], 0);  // empty description: FunctionalMode at offset 9
  PTPDeviceInfo di{};
  ASSERT_EQ(ptp_decode_deviceinfo(&s.params, b.data(), static_cast<unsigned int>(b.size()), &di),
            1);
  EXPECT_EQ(di.VendorExtensionID, 6u);
  EXPECT_EQ(di.VendorExtensionDesc, nullptr);
  ASSERT_EQ(di.OperationsSupported_len, 2u);
  EXPECT_EQ(di.OperationsSupported[1], PTP_OC_MTP_GetObjPropList);
  EXPECT_EQ(di.DevicePropertiesSupported_len, 0u);
  EXPECT_EQ(di.ImageFormats[0], PTP_OFC_MP3);
  EXPECT_STREQ(di.Manufacturer, "Maker");
  EXPECT_STREQ(di.SerialNumber, "SN1");
  // The copy shares the pointers, so from here the record in the script owns the texts and arrays
  // and di must not be freed. The support checks below search these lists.
  s.params.deviceinfo = di;
  EXPECT_EQ(ptp_operation_issupported(&s.params, PTP_OC_MTP_GetObjPropList), 1);
  EXPECT_EQ(ptp_event_issupported(&s.params, PTP_EC_ObjectAdded), 1);
  EXPECT_EQ(ptp_property_issupported(&s.params, PTP_DPC_BatteryLevel), 0);
}

// Every truncation of a valid dataset fails and leaves the record untouched.
TEST(PtpDatasets, EveryTruncationFailsCleanly) {
  Script s;
  Bytes di = device_info("MTP");
  for (size_t len = 0; len < di.size(); len++) {
    // Each prefix gets a buffer of its own size, so a memory checker can notice a read beyond it.
    Bytes cut(di.begin(), di.begin() + len);
    PTPDeviceInfo rec{};
    rec.StandardVersion = 0xbeef;
    EXPECT_EQ(ptp_decode_deviceinfo(&s.params, cut.data(), static_cast<unsigned int>(len), &rec), 0)
        << len;
    EXPECT_EQ(rec.StandardVersion, 0xbeef);
  }
  // The capacity of 1 << 40 does not fit in 32 bits, so losing the upper half would show.
  Bytes si = Wire().u16(3).u16(2).u16(0).u64(1ull << 40).u64(5).u32(0).str("Int").str("Vol").b;
  PTPStorageInfo info{};
  ASSERT_EQ(
      ptp_decode_storageinfo(&s.params, si.data(), static_cast<unsigned int>(si.size()), &info), 1);
  EXPECT_EQ(info.MaxCapability, 1ull << 40);
  EXPECT_STREQ(info.VolumeLabel, "Vol");
  free(info.StorageDescription);
  free(info.VolumeLabel);
  for (size_t len = 0; len < si.size(); len++) {
    PTPStorageInfo rec{};
    EXPECT_EQ(ptp_decode_storageinfo(&s.params, si.data(), static_cast<unsigned int>(len), &rec),
              0);
    // Some cuts fall inside the second text, when the first has already been decoded. It must not
    // reach the record, or the caller would have to clean up after a failure.
    EXPECT_EQ(rec.StorageDescription, nullptr);
  }
}

TEST(PtpObjectInfo, EncodesTheNameAndEmptyDatesAndDecodesBack) {
  Script s;
  PTPObjectInfo oi{};
  oi.StorageID = 0x00010001;
  oi.ObjectFormat = PTP_OFC_MP3;
  oi.ObjectCompressedSize = 1234;
  oi.ParentObject = 7;
  // The record borrows a literal, so it must never go to ptp_free_objectinfo.
  oi.Filename = const_cast<char *>("abcdefghij");
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_objectinfo(&s.params, &oi, &len);
  // The fixed part is 52 bytes, the name 1 + 11 * 2 = 23, and two empty dates and empty keywords
  // take one byte each: 78. The name's count is at 52 and the three zero counts at 75 to 77.
  ASSERT_EQ(len, 78u);
  EXPECT_EQ(buf[52], 11);
  EXPECT_EQ(buf[75], 0);
  EXPECT_EQ(buf[76], 0);
  EXPECT_EQ(buf[77], 0);
  PTPObjectInfo back{};
  back.Keywords = static_cast<char *>(malloc(1));
  // Dropping the last byte removes the keywords field, which decoding does not need.
  ASSERT_EQ(ptp_decode_objectinfo(&s.params, buf, len - 1, &back), 1);
  EXPECT_EQ(back.StorageID, oi.StorageID);
  EXPECT_EQ(back.ObjectCompressedSize, 1234u);
  EXPECT_EQ(back.ParentObject, 7u);
  EXPECT_STREQ(back.Filename, "abcdefghij");
  EXPECT_EQ(back.CaptureDate, 0);
  EXPECT_NE(back.Keywords, nullptr);  // not on the wire: the caller's value stays
  // Fifty-three bytes end right after the name's count of 11, so its 22 bytes are missing.
  EXPECT_EQ(ptp_decode_objectinfo(&s.params, buf, 53, &oi), 0);
  free(buf);
  ptp_free_objectinfo(&back);
  EXPECT_EQ(back.Filename, nullptr);
  EXPECT_EQ(back.Keywords, nullptr);
  ptp_free_objectinfo(nullptr);
}

// A record with a modification time sends it (a send given a time); the capture date stays empty.
TEST(PtpObjectInfo, EncodesTheDatesTheRecordCarries) {
  Script s;
  PTPObjectInfo oi{};
  oi.ObjectFormat = PTP_OFC_Text;
  oi.Filename = const_cast<char *>("a");
  oi.ModificationDate = 1183284000;
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_objectinfo(&s.params, &oi, &len);
  ASSERT_NE(buf, nullptr);
  // The name (5 bytes), no capture date, a date of 15 characters and its zero, no keywords.
  ASSERT_EQ(len, 52u + 5 + 1 + 33 + 1);
  // The name ends at 57, where the empty capture date is one zero byte. The modification date
  // starts at 58 with its count, 15 characters and the closing zero.
  EXPECT_EQ(buf[57], 0);
  EXPECT_EQ(buf[58], 16);
  PTPObjectInfo back{};
  ASSERT_EQ(ptp_decode_objectinfo(&s.params, buf, len, &back), 1);
  EXPECT_EQ(back.ModificationDate, oi.ModificationDate);
  EXPECT_EQ(back.CaptureDate, 0);
  free(buf);
  ptp_free_objectinfo(&back);
}

}  // namespace
