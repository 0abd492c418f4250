// Writing track metadata and renaming objects against the virtual device, on both ways of
// writing properties (one property list, or one property at a time) and on a device that offers
// neither; the fitting of numbers to property descriptions; and the session's memory of the
// descriptions.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "session_support.h"
#include "object-properties.h"
#include "metadata.h"

namespace tarvo::test {
namespace {

// Most tests here follow one path: build a vusb::MtpConfig, open it through the session fixture,
// call a TARVO function, then compare what the virtual device holds, what the error stack lists
// and what the session's cache returns. Checking all three catches a write that reached only one
// of them. Faults and quirks are set in the configuration or added after opening, depending on
// which exchange they are to hit. Requests are counted by operation code, or as transactions, so a
// test can prove that nothing was sent or that nothing was asked twice. The number fitting tests
// need no device and work on descriptions built by hand.
constexpr uint16_t kGetObjectPropsSupported = 0x9801, kGetObjectPropDesc = 0x9802,
                   kSetObjectPropValue = 0x9804, kSetObjPropList = 0x9806;

// ---- fitting values ----

struct AdjustCase {
  char const *name;
  // Selects how values is read: a range or an enumeration is copied into the description, while
  // under another form the description stays zeroed apart from the flag.
  uint8_t form;
  // A range case needs all three entries, because the test reads indexes 0 to 2 without looking at
  // the size.
  std::vector<uint32_t> values;  // range: min, max, step; enumeration: the values in order
  // Has to fit in 16 bits. The test narrows it for adjust_u16(), so 70000 would arrive there as
  // 4464 and the two widths would no longer be asked the same question.
  uint32_t value;
  uint32_t expected;
};

class AdjustTest : public ::testing::TestWithParam<AdjustCase> {};

// Builds the same description twice, once with 16-bit and once with 32-bit members, and expects
// one result from both functions. A change to the fitting rule in only one of them therefore fails
// here.
TEST_P(AdjustTest, BothWidthsFitTheSameWay) {
  AdjustCase const &c = GetParam();
  // The enumeration descriptions only point into these vectors, so the vectors must live until
  // both calls are done. They are sized up front because the values are stored by index.
  std::vector<PTPPropertyValue> enum16(c.values.size()), enum32(c.values.size());
  PTPObjectPropDesc d16, d32;
  // The descriptions are plain C structs without initial values. Zeroing them gives the forms that
  // carry no limits a defined content.
  memset(&d16, 0, sizeof d16);
  memset(&d32, 0, sizeof d32);
  d16.FormFlag = d32.FormFlag = c.form;
  if (c.form == PTP_OPFF_Range) {
    d16.FORM.Range.MinimumValue.u16 = static_cast<uint16_t>(c.values[0]);
    d16.FORM.Range.MaximumValue.u16 = static_cast<uint16_t>(c.values[1]);
    d16.FORM.Range.StepSize.u16 = static_cast<uint16_t>(c.values[2]);
    d32.FORM.Range.MinimumValue.u32 = c.values[0];
    d32.FORM.Range.MaximumValue.u32 = c.values[1];
    d32.FORM.Range.StepSize.u32 = c.values[2];
  } else if (c.form == PTP_OPFF_Enumeration) {
    for (size_t i = 0; i < c.values.size(); ++i) {
      enum16[i].u16 = static_cast<uint16_t>(c.values[i]);
      enum32[i].u32 = c.values[i];
    }
    d16.FORM.Enum.NumberOfValues = d32.FORM.Enum.NumberOfValues =
        static_cast<uint16_t>(c.values.size());
    // data() of an empty vector may or may not be null, so the empty enumeration gets an explicit
    // null pointer together with its count of 0.
    d16.FORM.Enum.SupportedValue = c.values.empty() ? nullptr : enum16.data();
    d32.FORM.Enum.SupportedValue = c.values.empty() ? nullptr : enum32.data();
  }
  EXPECT_EQ(adjust_u16(static_cast<uint16_t>(c.value), &d16), c.expected);
  EXPECT_EQ(adjust_u32(c.value, &d32), c.expected);
}

// Fitting rounds down to a whole step counted from the minimum: for 5 to 95 by 10, the value 27 is
// 22 above the minimum, which holds two whole steps, giving 25. A step of 0 must not be divided
// by; only the limits apply then. An enumeration is walked in list order and the last smaller
// entry wins: for 45 in 40, 50, 30 both 40 and 30 are smaller, and 30 comes later.
AdjustCase const kAdjustCases[] = {
    {"RangeStepsDown", PTP_OPFF_Range, {0, 100, 10}, 57, 50},
    {"RangeClampsAbove", PTP_OPFF_Range, {0, 100, 10}, 150, 100},
    {"RangeKeepsAStep", PTP_OPFF_Range, {0, 100, 10}, 60, 60},
    // Steps count from the minimum: 1, 4, 7, 10.
    {"RangeStepsFromItsMinimum", PTP_OPFF_Range, {1, 10, 3}, 8, 7},
    {"RangeWithOffsetMinimumNeverGoesBelowIt", PTP_OPFF_Range, {5, 95, 10}, 7, 5},
    {"RangeWithOffsetMinimumSteps", PTP_OPFF_Range, {5, 95, 10}, 27, 25},
    {"RangeClampsBelow", PTP_OPFF_Range, {5, 95, 10}, 3, 5},
    {"RangeWithoutStepOnlyClamps", PTP_OPFF_Range, {0, 100, 0}, 57, 57},
    {"RangeWithoutStepClampsAbove", PTP_OPFF_Range, {0, 100, 0}, 150, 100},
    {"EnumerationListed", PTP_OPFF_Enumeration, {10, 20, 30}, 20, 20},
    {"EnumerationLargestSmaller", PTP_OPFF_Enumeration, {10, 20, 30}, 25, 20},
    {"EnumerationNoneSmallerGivesFirst", PTP_OPFF_Enumeration, {10, 20, 30}, 5, 10},
    {"EnumerationAboveAllGivesLast", PTP_OPFF_Enumeration, {10, 20, 30}, 35, 30},
    {"EnumerationOutOfOrderTakesLastSmallerInListOrder",
     PTP_OPFF_Enumeration,
     {40, 50, 30},
     45,
     30},
    {"EmptyEnumerationKeepsTheValue", PTP_OPFF_Enumeration, {}, 45, 45},
    {"NoFormKeepsTheValue", PTP_OPFF_None, {}, 45, 45},
    {"DateTimeFormKeepsTheValue", PTP_OPFF_DateTime, {}, 45, 45},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdjustTest, ::testing::ValuesIn(kAdjustCases), CaseName());

TEST(IsoStampTest, LocalTimeWithZone) {
  // The stamp is heap memory that the caller has to free.
  char *stamp = get_iso8601_stamp();
  ASSERT_NE(stamp, nullptr);
  // YYYYMMDDThhmmss.0+hhmm
  std::string const s = stamp;
  // The text is already copied into s, so the stamp can go before the assertions below, which may
  // leave the test early.
  free(stamp);
  // 15 characters of date, T and time, 2 for the fraction and 5 for the zone make 22. This has to
  // be an assertion that stops the test, because the lines below index up to position 17.
  ASSERT_EQ(s.size(), 22u) << s;
  EXPECT_EQ(s[8], 'T');
  EXPECT_EQ(s.substr(15, 2), ".0");
  EXPECT_TRUE(s[17] == '+' || s[17] == '-');
}

// ---- track metadata on the device ----

enum class Write { kPropList, kOneByOne, kNeither };

// The result becomes part of generated test names, where googletest accepts only letters, digits
// and underscores.
char const *name_of(Write w) {
  return w == Write::kPropList ? "PropList" : w == Write::kOneByOne ? "OneByOne" : "Neither";
}

// Takes operations away from a configuration instead of adding them. The two conditions build on
// each other: kOneByOne loses only the property list, while kNeither meets both and loses the
// single write as well. Quirks that are already set stay as they are.
vusb::MtpConfig with_write(vusb::MtpConfig cfg, Write w) {
  if (w != Write::kPropList) cfg.quirks.unsupported_operations.push_back(kSetObjPropList);
  if (w == Write::kNeither) cfg.quirks.unsupported_operations.push_back(kSetObjectPropValue);
  return cfg;
}

vusb::Value u16(uint64_t v) {
  return vusb::Value::integer(vusb::dt::UINT16, v);
}
vusb::Value u32(uint64_t v) {
  return vusb::Value::integer(vusb::dt::UINT32, v);
}
vusb::Value str(char const *s) {
  return vusb::Value::string(s);
}

// Both player configurations give their track this handle, and TrackRecord, track() and rename()
// find the object by it. Changing it in one place alone would make track() dereference a missing
// object.
constexpr uint32_t kTrack = 20;

// A player with one track whose metadata is all set.
vusb::MtpConfig track_player(Write w) {
  vusb::NewObject t = file(kTrack, "song.mp3", 0, 100);
  // Each value here that TrackRecord also sets differs from the one there, so a field that was
  // never written shows up as its old value. Keep them different when adding a property.
  t.props = {{vusb::prop::NAME, str("Old Title")},
             {vusb::prop::ARTIST, str("Old Artist")},
             {vusb::prop::COMPOSER, str("Old Composer")},
             {vusb::prop::GENRE, str("Old Genre")},
             {vusb::prop::ALBUM_NAME, str("Old Album")},
             {vusb::prop::ORIGINAL_RELEASE_DATE, str("19990101T000000")},
             {vusb::prop::DATE_MODIFIED, str("20000101T000000")},
             {vusb::prop::DURATION, u32(1000)},
             {vusb::prop::RATING, u16(80)},
             {vusb::prop::TRACK, u16(5)},
             {vusb::prop::USE_COUNT, u32(3)},
             {vusb::prop::BITRATE_TYPE, u16(1)},
             {vusb::prop::SAMPLE_RATE, u32(22050)},
             {vusb::prop::NUMBER_OF_CHANNELS, u16(1)},
             {vusb::prop::AUDIO_WAVE_CODEC, u32(1)},
             {vusb::prop::AUDIO_BITRATE, u32(64000)}};
  vusb::MtpConfig cfg;
  cfg.objects = {t};
  return with_write(std::move(cfg), w);
}

// A track record for the object with every field set to a new value.
struct TrackRecord {
  // The texts point at string literals, so this record must not be handed to anything that frees
  // or overwrites them, such as TARVO_destroy_track_t().
  TARVO_track_t t;
  TrackRecord() {
    // Clears the members the constructor does not name, among them the file name, which stays
    // null.
    memset(&t, 0, sizeof t);
    t.item_id = kTrack;
    t.filetype = TARVO_FILETYPE_MP3;
    t.title = const_cast<char *>("New Title");
    t.artist = const_cast<char *>("New Artist");
    t.composer = const_cast<char *>("New Composer");
    t.genre = const_cast<char *>("New Genre");
    t.album = const_cast<char *>("New Album");
    t.date = const_cast<char *>("20240304T000000");
    t.duration = 241000;
    t.rating = 60;
    t.tracknumber = 7;
    t.usecount = 9;
    t.bitratetype = 2;
    t.samplerate = 44100;
    t.nochannels = 2;
    t.wavecodec = 0x55;
    t.bitrate = 160000;
  }
};

class MetadataTest : public SessionTest {
 protected:
  // Looks at the object inside the virtual device and not at the session's cache, so a stale or
  // too hopeful cache cannot make a check pass. There is no null check: the configuration in use
  // must contain kTrack.
  vusb::Object const &track() { return *mtp().object(kTrack); }
  // A property the object lacks gives all ones, a value no test expects, so a missing property
  // fails the comparison instead of passing for a 0.
  uint64_t number(uint16_t code) {
    vusb::Value const *v = track().property(code);
    return v != nullptr ? v->u : ~0ull;
  }
};

class MetadataWriteTest : public MetadataTest, public ::testing::WithParamInterface<Write> {};

// kNeither is left out because no update can succeed with it; the NoWayOfWriting row of the
// failure cases covers it.
INSTANTIATE_TEST_SUITE_P(Ways, MetadataWriteTest,
                         ::testing::Values(Write::kPropList, Write::kOneByOne),
                         [](auto const &info) { return std::string(name_of(info.param)); });

// Writes a record in which every value is new and compares property by property on the device,
// then reads the track back through the session. Both ways of writing must end in the same state.
TEST_P(MetadataWriteTest, EveryFieldReachesTheDevice) {
  TARVO_mtpdevice_t *device = open(track_player(GetParam()));
  ASSERT_NE(device, nullptr);
  TrackRecord r;
  ASSERT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0)
      << ::testing::PrintToString(errors_of(device));
  EXPECT_EQ(track().text(vusb::prop::NAME), "New Title");
  EXPECT_EQ(track().text(vusb::prop::ARTIST), "New Artist");
  EXPECT_EQ(track().text(vusb::prop::COMPOSER), "New Composer");
  EXPECT_EQ(track().text(vusb::prop::GENRE), "New Genre");
  EXPECT_EQ(track().text(vusb::prop::ALBUM_NAME), "New Album");
  EXPECT_EQ(track().text(vusb::prop::ORIGINAL_RELEASE_DATE), "20240304T000000");
  // The record gives no modification date to compare with, so the test can only see that the old
  // stamp is gone.
  EXPECT_NE(track().text(vusb::prop::DATE_MODIFIED), "20000101T000000");
  EXPECT_EQ(number(vusb::prop::DURATION), 241000u);
  EXPECT_EQ(number(vusb::prop::RATING), 60u);
  EXPECT_EQ(number(vusb::prop::TRACK), 7u);
  EXPECT_EQ(number(vusb::prop::USE_COUNT), 9u);
  EXPECT_EQ(number(vusb::prop::BITRATE_TYPE), 2u);
  EXPECT_EQ(number(vusb::prop::SAMPLE_RATE), 44100u);
  EXPECT_EQ(number(vusb::prop::NUMBER_OF_CHANNELS), 2u);
  EXPECT_EQ(number(vusb::prop::AUDIO_WAVE_CODEC), 0x55u);
  EXPECT_EQ(number(vusb::prop::AUDIO_BITRATE), 160000u);
  EXPECT_EQ(errors_of(device), Errors{});
  // The session's cache shows the new values.
  TARVO_track_t *back = TARVO_Get_Trackmetadata(device, kTrack);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->title, "New Title");
  EXPECT_EQ(back->tracknumber, 7);
  TARVO_destroy_track_t(back);
}

TEST_P(MetadataWriteTest, ZerosAndAbsentTexts) {
  // A rating of 0 is never written; a track number of 0 only in a property list; a use count of
  // 0 always. Absent texts stay as they are, without an entry.
  Write const w = GetParam();
  TARVO_mtpdevice_t *device = open(track_player(w));
  ASSERT_NE(device, nullptr);
  TrackRecord r;
  r.t.rating = 0;
  r.t.tracknumber = 0;
  r.t.usecount = 0;
  r.t.album = nullptr;
  r.t.genre = nullptr;
  ASSERT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0);
  // 80, and below it 5, are the values track_player() put on the device, so finding them again
  // means the property was left out of the update.
  EXPECT_EQ(number(vusb::prop::RATING), 80u);
  EXPECT_EQ(number(vusb::prop::TRACK), w == Write::kPropList ? 0u : 5u);
  EXPECT_EQ(number(vusb::prop::USE_COUNT), 0u);
  EXPECT_EQ(track().text(vusb::prop::ALBUM_NAME), "Old Album");
  EXPECT_EQ(track().text(vusb::prop::GENRE), "Old Genre");
  EXPECT_EQ(track().text(vusb::prop::NAME), "New Title");
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_P(MetadataWriteTest, NoDateModifiedUnderItsFlag) {
  TARVO_mtpdevice_t *device = open(track_player(GetParam()), DEVICE_FLAG_NO_DATE_MODIFIED);
  ASSERT_NE(device, nullptr);
  TrackRecord r;
  ASSERT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0);
  // The same device takes a new modification date when the flag is absent, as
  // EveryFieldReachesTheDevice shows. An old stamp here therefore means the flag held the write
  // back, while the new title shows that the rest went out.
  EXPECT_EQ(track().text(vusb::prop::DATE_MODIFIED), "20000101T000000");
  EXPECT_EQ(track().text(vusb::prop::NAME), "New Title");
}

// Takes the fitting rules through a whole update: the device's own descriptions supply the limits,
// and the values must arrive already fitted. Track and rating go through the 16-bit function and
// duration through the 32-bit one.
TEST_P(MetadataWriteTest, NumbersAreFittedAndUnsettablePropertiesLeftAlone) {
  vusb::MtpConfig cfg = track_player(GetParam());
  std::vector<vusb::PropDesc> mp3;
  // Copies each description, since some are replaced or changed before they go into the new list.
  for (vusb::PropDesc d : vusb::default_object_props(vusb::fmt::MP3)) {
    if (d.code == vusb::prop::TRACK) d = vusb::range_desc(d.code, d.type, true, 1, 10, 3);
    if (d.code == vusb::prop::DURATION) d = vusb::range_desc(d.code, d.type, true, 5, 1000005, 10);
    if (d.code == vusb::prop::RATING) d = vusb::enum_desc(d.code, d.type, true, {40, 50, 30});
    // A property the device describes as not settable is skipped without an error entry, so the
    // update still returns 0 further down.
    if (d.code == vusb::prop::GENRE) d.settable = false;
    mp3.push_back(d);
  }
  // Starts from all default formats so that only the MP3 descriptions differ from an ordinary
  // device.
  cfg.formats = vusb::default_formats();
  cfg.formats[vusb::fmt::MP3] = mp3;
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  TrackRecord r;
  r.t.tracknumber = 8;
  r.t.duration = 241007;
  r.t.rating = 45;
  ASSERT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0)
      << ::testing::PrintToString(errors_of(device));
  // The range is 1 to 10 by 3: 8 is 7 above the minimum, which holds two whole steps, so 1 + 6 = 7
  // is written.
  EXPECT_EQ(number(vusb::prop::TRACK), 7u);
  // The range starts at 5 and goes by 10: 241007 - 5 = 241002 holds 24100 whole steps, so 5 +
  // 241000 = 241005 is written. Counting steps from 0 would give 241000 instead.
  EXPECT_EQ(number(vusb::prop::DURATION), 241005u);
  // 45 is not listed. Both 40 and 30 are smaller, and 30 stands later in the list.
  EXPECT_EQ(number(vusb::prop::RATING), 30u);
  EXPECT_EQ(track().text(vusb::prop::GENRE), "Old Genre");
  EXPECT_EQ(errors_of(device), Errors{});
}

// Single writes are independent requests, so one refusal must not cost the others. The call still
// returns -1, which here means that the device may hold a mix of old and new values.
TEST_F(MetadataTest, RefusedSingleWritesFailTheCallButEveryPropertyIsTried) {
  vusb::MtpConfig cfg = track_player(Write::kOneByOne);
  cfg.quirks.refuses_date_modified = true;
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  TrackRecord r;
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, &r.t), -1);
  // The refused write leaves two entries, first the one from the helper that sent it and then the
  // one from the update itself. There is nothing for the other properties, because they were
  // taken.
  EXPECT_EQ(errors_of(device),
            (ptp_error(0x2002, "set_object_string(): could not set object string.") +
             Errors{{TARVO_ERROR_GENERAL,
                     "TARVO_Update_Track_Metadata(): could not set modification date."}}));
  EXPECT_EQ(track().text(vusb::prop::NAME), "New Title");
  EXPECT_EQ(number(vusb::prop::AUDIO_BITRATE), 160000u);
  // The cache was refreshed with what the device took.
  TARVO_track_t *back = TARVO_Get_Trackmetadata(device, kTrack);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->title, "New Title");
  TARVO_destroy_track_t(back);
}

// A property list is one request for all properties. Its refusal leaves a single entry and changes
// nothing on the device, unlike a refusal among single writes.
TEST_F(MetadataTest, RefusedPropertyListFailsTheCall) {
  vusb::MtpConfig cfg = track_player(Write::kPropList);
  cfg.faults = {refuse_always(kSetObjPropList)};
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  TrackRecord r;
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, &r.t), -1);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "TARVO_Update_Track_Metadata(): could not set object property list."}}));
  EXPECT_EQ(track().text(vusb::prop::NAME), "Old Title");
}

// A property list whose answer went missing after the device took it: the call fails, and the
// cache holds what the device now has rather than the old metadata.
TEST_F(MetadataTest, LostAnswerToThePropertyListRereadsTheCache) {
  vusb::MtpConfig cfg = track_player(Write::kPropList);
  vusb::Fault f;
  f.operation = kSetObjPropList;
  // With this action the device carries out the request and only the answer fails to arrive, which
  // is why the new title is expected on the device although the call returns -1.
  f.action = vusb::Fault::kTimeout;
  cfg.faults = {f};
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  TrackRecord r;
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, &r.t), -1);
  EXPECT_EQ(track().text(vusb::prop::NAME), "New Title");
  Errors const errors = errors_of(device);
  // Guards the back() below. Only the last entry is compared, so the test does not fix what the
  // lower layers report about the lost answer.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().second,
            "TARVO_Update_Track_Metadata(): the device's answer was lost; the cache holds the "
            "metadata the device now describes.");
  TARVO_track_t *back = TARVO_Get_Trackmetadata(device, kTrack);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->title, "New Title");
  EXPECT_STREQ(back->artist, "New Artist");
  TARVO_destroy_track_t(back);
}

// The device offers the property list here, but the flag tells the session not to rely on it. The
// update must then go the single way without trying the list first.
TEST_F(MetadataTest, ListedButUnusablePropertyListIsNotUsed) {
  TARVO_mtpdevice_t *device = open(track_player(Write::kPropList), DEVICE_FLAG_NO_SETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  TrackRecord r;
  ASSERT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0);
  EXPECT_EQ(count_of(kSetObjPropList), 0u);
  // The record fills 15 properties, so writing them singly takes well over ten requests where a
  // list would take one.
  EXPECT_GT(count_of(kSetObjectPropValue), 10u);
  EXPECT_EQ(track().text(vusb::prop::NAME), "New Title");
}

struct UpdateFailureCase {
  char const *name;
  Write write;
  std::vector<vusb::Fault> faults;
  int result;
  Errors errors;
};

// Sets only the operation and leaves the rest at the defaults of vusb::Fault. Tests count on such
// a fault refusing one request and then being spent: RefusedDescriptionsAreAskedAgain gets through
// on its third update only because of that.
vusb::Fault refuse_once(uint16_t operation) {
  vusb::Fault f;
  f.operation = operation;
  return f;
}

class UpdateFailureTest : public MetadataTest,
                          public ::testing::WithParamInterface<UpdateFailureCase> {};

TEST_P(UpdateFailureTest, LeavesItsEntries) {
  UpdateFailureCase const &c = GetParam();
  vusb::MtpConfig cfg = track_player(c.write);
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  // The faults are added after opening, so the update meets them and the opening exchange cannot
  // use them up.
  for (vusb::Fault const &f : c.faults) mtp().add_fault(f);
  TrackRecord r;
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, &r.t), c.result);
  EXPECT_EQ(errors_of(device), c.errors);
  // A failure found before the writes writes nothing: the device keeps its old values.
  EXPECT_EQ(count_of(kSetObjPropList) + count_of(kSetObjectPropValue), 0u);
}

// All these failures end the update before its first write. In the one by one row the first
// description asked for is refused, and as no write is allowed, no property may go out ahead of
// the descriptions. This differs from a refused write, after which the update goes on.
UpdateFailureCase const kUpdateFailureCases[] = {
    {"SupportedPropertiesRefused",
     Write::kPropList,
     {refuse_once(kGetObjectPropsSupported)},
     -1,
     {{TARVO_ERROR_GENERAL,
       "TARVO_Update_Track_Metadata(): could not retrieve supported object properties."}}},
    {"NoWayOfWriting",
     Write::kNeither,
     {},
     -1,
     {{TARVO_ERROR_GENERAL,
       "TARVO_Update_Track_Metadata(): Your device doesn't seem to support "
       "any known way of setting metadata."}}},
    {"DescriptionRefusedInAList",
     Write::kPropList,
     {refuse_once(kGetObjectPropDesc)},
     -1,
     {{TARVO_ERROR_GENERAL, "TARVO_Update_Track_Metadata(): could not get property description."}}},
    {"DescriptionRefusedOneByOne",
     Write::kOneByOne,
     {refuse_once(kGetObjectPropDesc)},
     -1,
     {{TARVO_ERROR_GENERAL, "TARVO_Update_Track_Metadata(): could not get property description."}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateFailureTest, ::testing::ValuesIn(kUpdateFailureCases),
                         CaseName());

// ---- the session's property descriptions ----

TEST_F(MetadataTest, DescriptionsAreAskedOncePerSession) {
  TARVO_mtpdevice_t *device = open(track_player(Write::kOneByOne));
  ASSERT_NE(device, nullptr);
  // Counts are taken after opening, so requests made while opening do not blur the comparison.
  size_t const supported0 = count_of(kGetObjectPropsSupported);
  size_t const desc0 = count_of(kGetObjectPropDesc);
  TrackRecord r;
  ASSERT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0);
  size_t const supported1 = count_of(kGetObjectPropsSupported) - supported0;
  size_t const desc1 = count_of(kGetObjectPropDesc) - desc0;
  EXPECT_EQ(supported1, 1u);
  EXPECT_GT(desc1, 10u);  // one per supported property
  // Needs no starting count, because nothing has been written singly before this update.
  size_t const writes1 = count_of(kSetObjectPropValue);

  r.t.title = const_cast<char *>("Second Title");
  ASSERT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0);
  EXPECT_EQ(count_of(kGetObjectPropsSupported) - supported0, supported1);
  EXPECT_EQ(count_of(kGetObjectPropDesc) - desc0, desc1);
  // Only the title has changed, yet the second update writes as many properties as the first: the
  // update does not compare the record with what the device already has.
  EXPECT_EQ(count_of(kSetObjectPropValue), 2 * writes1);
  EXPECT_EQ(track().text(vusb::prop::NAME), "Second Title");

  // A new session asks again.
  restart();
  device = open(track_player(Write::kOneByOne));
  ASSERT_NE(device, nullptr);
  size_t const supported2 = count_of(kGetObjectPropsSupported);
  size_t const desc2 = count_of(kGetObjectPropDesc);
  ASSERT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0);
  // The new session must ask exactly as often as the first one did, which shows that it started
  // with nothing remembered.
  EXPECT_EQ(count_of(kGetObjectPropsSupported) - supported2, supported1);
  EXPECT_EQ(count_of(kGetObjectPropDesc) - desc2, desc1);
}

// Only answers that arrived may be remembered; a failure must not be kept as if the property were
// missing. The three updates go one stage further each time: the supported list is refused, then a
// description is refused, then everything is answered.
TEST_F(MetadataTest, RefusedDescriptionsAreAskedAgain) {
  TARVO_mtpdevice_t *device = open(track_player(Write::kOneByOne));
  ASSERT_NE(device, nullptr);
  mtp().add_fault(refuse_once(kGetObjectPropsSupported));
  TrackRecord r;
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, &r.t), -1);
  // Added only now, because the first update stopped at the supported list and never came to ask
  // for a description.
  mtp().add_fault(refuse_once(kGetObjectPropDesc));
  // Drops the entry of the first failure, so that the comparison below sees only the second one.
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, &r.t), -1);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "TARVO_Update_Track_Metadata(): could not get property description."}}));
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0);
  EXPECT_EQ(errors_of(device), Errors{});
  // Every description is kept now: a later update asks for none.
  size_t const desc = count_of(kGetObjectPropDesc);
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, &r.t), 0);
  EXPECT_EQ(count_of(kGetObjectPropDesc), desc);
}

// ---- renaming ----

enum class Kind { kFile, kTrack, kFolder, kAlbum, kPlaylist, kById };

struct RenameCase {
  char const *name;
  Kind kind;
};

// The handles differ from each other and from kTrack, because all five objects sit on one device
// and tests look them up by handle.
constexpr uint32_t kFile = 30, kFolder = 31, kAlbum = 32, kPlaylist = 33;

vusb::MtpConfig rename_player(Write w) {
  vusb::NewObject album;
  album.handle = kAlbum;
  album.format = vusb::fmt::ALBUM;
  album.name = "album.alb";
  // The album alone gets a display name, different from its file name, so a rename that wrote the
  // wrong property would show.
  album.props = {{vusb::prop::NAME, str("Album Title")}};
  vusb::NewObject playlist;
  playlist.handle = kPlaylist;
  playlist.format = vusb::fmt::PLAYLIST;
  playlist.name = "list.pla";
  vusb::MtpConfig cfg;
  // The objects are of different formats, and the session asks for the file name's description
  // once per format, so the first rename of each kind costs more than later ones.
  cfg.objects = {file(kFile, "notes.txt", 0, 10, vusb::fmt::TEXT), file(kTrack, "song.mp3"),
                 folder(kFolder, "Stuff"), album, playlist};
  return with_write(std::move(cfg), w);
}

// Hands *old to the record as its name, renames it to newname, and takes the record's name back.
template <typename Record>
int rename_record(TARVO_mtpdevice_t *device, Record record, char *Record::*name,
                  int (*set)(TARVO_mtpdevice_t *, Record *, char const *), char const *newname,
                  char **old) {
  // The setter may put a different allocation into the record, so the pointer is read back after
  // the call. If *old kept its earlier value, rename() would report and free the wrong memory. The
  // record itself is a copy and is gone on return. The pointer to member lets one function serve
  // records that call the field filename or name.
  record.*name = *old;
  int const ret = set(device, &record, newname);
  *old = record.*name;
  return ret;
}

// Renames the object of the case's kind to newname; *field is the record's name afterwards.
int rename(TARVO_mtpdevice_t *device, Kind kind, char const *newname, std::string *field,
           uint32_t *id) {
  // Has to be heap memory, since a setter may replace it and the function frees whatever is left.
  // No object on the device is called this, so finding it afterwards means the setter left the
  // record alone.
  char *old = strdup("old");
  int ret = -1;
  switch (kind) {
    case Kind::kFile: {
      // The record starts zeroed and gets little more than its id: the object is found by handle,
      // and the same assignment tells the caller through *id which object to inspect.
      TARVO_file_t f = {};
      f.item_id = *id = kFile;
      f.filetype = TARVO_FILETYPE_TEXT;
      ret = rename_record(device, f, &TARVO_file_t::filename, TARVO_Set_File_Name, newname, &old);
      break;
    }
    case Kind::kTrack: {
      TARVO_track_t t = {};
      t.item_id = *id = kTrack;
      t.filetype = TARVO_FILETYPE_MP3;
      ret = rename_record(device, t, &TARVO_track_t::filename, TARVO_Set_Track_Name, newname, &old);
      break;
    }
    case Kind::kFolder: {
      TARVO_folder_t f = {};
      f.folder_id = *id = kFolder;
      ret = rename_record(device, f, &TARVO_folder_t::name, TARVO_Set_Folder_Name, newname, &old);
      break;
    }
    case Kind::kAlbum: {
      TARVO_album_t a = {};
      a.album_id = *id = kAlbum;
      ret = rename_record(device, a, &TARVO_album_t::name, TARVO_Set_Album_Name, newname, &old);
      break;
    }
    case Kind::kPlaylist: {
      TARVO_playlist_t p = {};
      p.playlist_id = *id = kPlaylist;
      ret =
          rename_record(device, p, &TARVO_playlist_t::name, TARVO_Set_Playlist_Name, newname, &old);
      break;
    }
    case Kind::kById:
      *id = kTrack;
      // No record takes part here, so *field still reads "old" even after a success. Callers skip
      // their check of the record for this kind.
      ret = TARVO_Set_Object_Filename(device, kTrack, newname);
      break;
  }
  *field = old != nullptr ? old : "<null>";
  free(old);
  return ret;
}

class RenameTest : public SessionTest,
                   public ::testing::WithParamInterface<std::tuple<RenameCase, Write>> {};

RenameCase const kRenameCases[] = {
    {"File", Kind::kFile},   {"Track", Kind::kTrack},       {"Folder", Kind::kFolder},
    {"Album", Kind::kAlbum}, {"Playlist", Kind::kPlaylist}, {"ById", Kind::kById},
};

INSTANTIATE_TEST_SUITE_P(Cases, RenameTest,
                         ::testing::Combine(::testing::ValuesIn(kRenameCases),
                                            ::testing::Values(Write::kPropList, Write::kOneByOne)),
                         [](auto const &info) {
                           // Joins both parameters into names such as Track_OneByOne, which keeps
                           // the twelve combinations apart.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  name_of(std::get<1>(info.param));
                         });

TEST_P(RenameTest, ChangesTheFileNameOnTheDeviceAndInTheRecord) {
  Kind const kind = std::get<0>(GetParam()).kind;
  TARVO_mtpdevice_t *device = open(rename_player(std::get<1>(GetParam())));
  ASSERT_NE(device, nullptr);
  std::string field;
  uint32_t id = 0;
  ASSERT_EQ(rename(device, kind, "renamed", &field, &id), 0)
      << ::testing::PrintToString(errors_of(device));
  EXPECT_EQ(mtp().object(id)->name_utf8(), "renamed");
  // Renaming by id has no record whose name could change.
  if (kind != Kind::kById) EXPECT_EQ(field, "renamed");
  // An album keeps its display name.
  if (kind == Kind::kAlbum) EXPECT_EQ(mtp().object(id)->text(vusb::prop::NAME), "Album Title");
  EXPECT_EQ(errors_of(device), Errors{});
  // The cache knows the new name.
  TARVO_file_t *meta = TARVO_Get_Filemetadata(device, id);
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(meta->filename, "renamed");
  TARVO_destroy_file_t(meta);
}

TEST_P(RenameTest, AsciiOnlyDevicesGetTheReducedNameTheRecordKeepsTheWholeOne) {
  Kind const kind = std::get<0>(GetParam()).kind;
  vusb::MtpConfig cfg = rename_player(std::get<1>(GetParam()));
  cfg.quirks.ascii_names_only = true;
  // The quirk makes the device insist on ASCII, and the flag makes the session reduce the name
  // before sending it. The test needs both: the device shows what was sent, the record what was
  // asked for.
  TARVO_mtpdevice_t *device = open(std::move(cfg), DEVICE_FLAG_ASCII_FILENAMES);
  ASSERT_NE(device, nullptr);
  std::string field;
  uint32_t id = 0;
  // The two escaped bytes are one character in UTF-8, so the reduced name has one underscore and
  // not two. The escape ends at the r only because r is no hexadecimal digit; a following letter
  // from a to f would be read as part of it.
  char const name[] = "Bj\xc3\xb6rk";
  ASSERT_EQ(rename(device, kind, name, &field, &id), 0)
      << ::testing::PrintToString(errors_of(device));
  EXPECT_EQ(mtp().object(id)->name_utf8(), "Bj_rk");
  if (kind != Kind::kById) EXPECT_EQ(field, name);
}

TEST_P(RenameTest, RefusedRenameKeepsTheRecord) {
  Kind const kind = std::get<0>(GetParam()).kind;
  Write const w = std::get<1>(GetParam());
  TARVO_mtpdevice_t *device = open(rename_player(w));
  ASSERT_NE(device, nullptr);
  // The fault must name the operation this way of writing uses. With the other one it would never
  // fire and the rename would succeed.
  mtp().add_fault(refuse_once(w == Write::kPropList ? kSetObjPropList : kSetObjectPropValue));
  std::string field;
  uint32_t id = 0;
  EXPECT_EQ(rename(device, kind, "renamed", &field, &id), -1);
  if (kind != Kind::kById) EXPECT_EQ(field, "old");
  EXPECT_NE(mtp().object(id)->name_utf8(), "renamed");
  // The list way leaves one entry; the single way adds the entry of the helper that sent the text
  // in front of it. The two spaces after the colon belong to the expected messages.
  Errors const expected =
      w == Write::kPropList
          ? Errors{{TARVO_ERROR_GENERAL,
                    "set_object_filename():  could not set object property list."}}
          : ptp_error(0x2002, "set_object_string(): could not set object string.") +
                Errors{{TARVO_ERROR_GENERAL,
                        "set_object_filename():  could not set object filename."}};
  EXPECT_EQ(errors_of(device), expected);
}

// A device that keeps another name than it was given (a FAT-backed one replaces what FAT names
// cannot hold) answers OK all the same: the cache shows what it holds, never the name sent.
TEST_P(RenameTest, ADeviceThatChangesTheNameIsReadBack) {
  Kind const kind = std::get<0>(GetParam()).kind;
  vusb::MtpConfig cfg = rename_player(std::get<1>(GetParam()));
  cfg.quirks.renames_alter_names = true;
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "ordinary");
    // The loop opens a device in each round, so the session of the round before has to end first.
    // The configuration is passed as a copy because both rounds use it.
    restart();
    TARVO_mtpdevice_t *device = lazy ? open_lazy(cfg) : open(cfg);
    ASSERT_NE(device, nullptr);
    std::string field;
    uint32_t id = 0;
    ASSERT_EQ(rename(device, kind, "a:b?", &field, &id), 0)
        << ::testing::PrintToString(errors_of(device));
    // The colon and the question mark each become an underscore inside the device, after it has
    // accepted the name as sent.
    EXPECT_EQ(mtp().object(id)->name_utf8(), "a_b_");
    TARVO_file_t *meta = TARVO_Get_Filemetadata(device, id);
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(meta->filename, "a_b_");
    TARVO_destroy_file_t(meta);
    uint32_t *ids = nullptr;
    uint32_t count = 0;
    // The search must find the object under the name the device holds, exactly once, and not under
    // the name that was sent. No match counts as success with a count of 0, not as an error.
    ASSERT_EQ(TARVO_Find_Children_By_Name(device, device->storage->id, 0, "a_b_", &ids, &count), 0);
    EXPECT_EQ(count, 1u);
    free(ids);
    ASSERT_EQ(TARVO_Find_Children_By_Name(device, device->storage->id, 0, "a:b?", &ids, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(errors_of(device), Errors{});
  }
}

// Renames in a row cost one request each. A plain name is what the device holds once it took
// it; any other, and one another object of the folder has but for case, is read back once the
// cache is read again, in the order of the renames, and the listing comes out as after reading
// each at once.
TEST_F(MetadataTest, RenamesInARowCostOneRequestEach) {
  for (Write w : {Write::kPropList, Write::kOneByOne}) {
    SCOPED_TRACE(name_of(w));
    restart();
    TARVO_mtpdevice_t *device = open(rename_player(w));
    ASSERT_NE(device, nullptr);
    // The name's description is asked once per format; the renames after it cost one each.
    ASSERT_EQ(TARVO_Set_Object_Filename(device, kFile, "one.txt"), 0);
    ASSERT_EQ(TARVO_Set_Object_Filename(device, kTrack, "two.mp3"), 0);
    ASSERT_EQ(TARVO_Set_Object_Filename(device, kFolder, "Three"), 0);
    // read_back is the number of names the session has to ask for later. Plain names need none. A
    // question mark and a colon make both names of the second run doubtful, giving 2. In the third
    // run only the track's name matches the folder Three when case is ignored, giving 1.
    struct Run {
      char const *file, *track;
      size_t read_back;
    } const runs[] = {{"four.txt", "five.mp3", 0},
                      {"six?.txt", "seven: 7.mp3", 2},
                      // The folder is named so but for case: a device may take them for one.
                      {"eight.txt", "THREE", 1}};
    for (Run const &r : runs) {
      SCOPED_TRACE(r.file);
      size_t const before = mtp().transactions().size();
      ASSERT_EQ(TARVO_Set_Object_Filename(device, kFile, r.file), 0);
      ASSERT_EQ(TARVO_Set_Object_Filename(device, kTrack, r.track), 0);
      // Exactly the two renames: reading a name back at this point would already raise the count.
      EXPECT_EQ(mtp().transactions().size(), before + 2);
      std::vector<std::string> names;
      // Asking for the listing is what brings the cache up to date, so the owed name requests
      // happen here and are counted just below.
      TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
      for (TARVO_file_t *f = files; f != nullptr; f = f->next) names.push_back(f->filename);
      while (files != nullptr) {
        // The next pointer has to be taken before the file is destroyed.
        TARVO_file_t *next = files->next;
        TARVO_destroy_file_t(files);
        files = next;
      }
      EXPECT_EQ(mtp().transactions().size(), before + 2 + r.read_back);
      EXPECT_NE(std::find(names.begin(), names.end(), r.file), names.end());
      ASSERT_GE(names.size(), 2u);
      // Read back, each renamed object once, the last renamed last.
      if (r.read_back != 0) EXPECT_EQ(names.back(), r.track);
      EXPECT_NE(std::find(names.begin(), names.end(), r.track), names.end());
    }
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    ASSERT_NE(tree, nullptr);
    // The track now has the same name in capitals, and the folder must have kept its own spelling.
    EXPECT_STREQ(tree->name, "Three");
    TARVO_destroy_folder_t(tree);
    EXPECT_EQ(errors_of(device), Errors{});
  }
}

// A rename whose answer went missing: the device is asked for the object's name, and the
// record, the call's result and the cache follow what it holds.
TEST_P(RenameTest, LostAnswerAsksTheDeviceForTheName) {
  struct Lost {
    char const *name;
    vusb::Fault::Action action;
    // Whether the device did the rename before the exchange broke. The result, the record and the
    // last error entry all depend on this and not on how the failure looked to the session.
    bool carried_out;
  };
  Kind const kind = std::get<0>(GetParam()).kind;
  Write const w = std::get<1>(GetParam());
  // In the first two cases the request gets through and only the answer is lost or unreadable, so
  // the object has its new name. In the third the request itself is stopped and the old name
  // stays.
  for (Lost const c : {Lost{"timed out", vusb::Fault::kTimeout, true},
                       Lost{"garbled", vusb::Fault::kRawResponse, true},
                       Lost{"never arrived", vusb::Fault::kStall, false}}) {
    SCOPED_TRACE(c.name);
    restart();
    TARVO_mtpdevice_t *device = open(rename_player(w));
    ASSERT_NE(device, nullptr);
    vusb::Fault f;
    f.operation = w == Write::kPropList ? kSetObjPropList : kSetObjectPropValue;
    f.action = c.action;
    // Three bytes are shorter than the header of a PTP container over USB, so they cannot be
    // parsed as an answer. Only the garbled case makes use of them.
    f.payload = {1, 2, 3};  // no response container
    // A USB endpoint address without the top bit carries data from host to device, so the stall
    // hits the request on its way out and the device never sees it.
    if (c.action == vusb::Fault::kStall) f.endpoint = 0x02;
    mtp().add_fault(f);
    std::string field;
    uint32_t id = 0;
    std::string const before = "old";
    int const ret = rename(device, kind, "renamed", &field, &id);
    // Taken from the device itself, which makes it the reference for the result, the record and
    // the cache below.
    std::string const held = mtp().object(id)->name_utf8();
    EXPECT_EQ(held == "renamed", c.carried_out);
    EXPECT_EQ(ret, c.carried_out ? 0 : -1);
    if (kind != Kind::kById) EXPECT_EQ(field, c.carried_out ? "renamed" : before);
    Errors const errors = errors_of(device);
    // The broken exchange may leave entries of its own first, so the test reads the last one,
    // which states the outcome.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().second,
              c.carried_out ? "set_object_filename(): the device's answer was lost, but the "
                              "object holds the new name."
                            : "set_object_filename(): the device's answer was lost, and the "
                              "object keeps its old name.");
    // The cache holds what the device holds.
    TARVO_file_t *meta = TARVO_Get_Filemetadata(device, id);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(std::string(meta->filename), held);
    TARVO_destroy_file_t(meta);
  }
}

struct RenameFailureCase {
  char const *name;
  Write write;
  bool settable;
  std::vector<vusb::Fault> faults;
  Errors errors;
};

class RenameFailureTest : public SessionTest,
                          public ::testing::WithParamInterface<RenameFailureCase> {};

// Uses only the track, since the MP3 descriptions are the ones changed for the case that is not
// settable. Each refusal must leave the record, the device and both write counts untouched.
TEST_P(RenameFailureTest, RefusesBeforeWriting) {
  RenameFailureCase const &c = GetParam();
  vusb::MtpConfig cfg = rename_player(c.write);
  if (!c.settable) {
    cfg.formats = vusb::default_formats();
    // Iterates by reference, because the descriptions are changed in place inside the
    // configuration.
    for (vusb::PropDesc &d : cfg.formats[vusb::fmt::MP3])
      if (d.code == vusb::prop::OBJECT_FILE_NAME) d.settable = false;
  }
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  for (vusb::Fault const &f : c.faults) mtp().add_fault(f);
  std::string field;
  uint32_t id = 0;
  EXPECT_EQ(rename(device, Kind::kTrack, "renamed", &field, &id), -1);
  EXPECT_EQ(field, "old");
  EXPECT_EQ(mtp().object(kTrack)->name_utf8(), "song.mp3");
  EXPECT_EQ(errors_of(device), c.errors);
  EXPECT_EQ(count_of(kSetObjPropList) + count_of(kSetObjectPropValue), 0u);
}

// The rows stop at different stages: no operation to write with, a description that forbids
// writing, and a description that never arrived. The spaces after the colon differ between the
// messages and are compared exactly.
RenameFailureCase const kRenameFailureCases[] = {
    {"NoWayOfWriting",
     Write::kNeither,
     true,
     {},
     {{TARVO_ERROR_GENERAL,
       "set_object_filename():  your device doesn't seem to support any "
       "known way of setting metadata."}}},
    {"NotSettable",
     Write::kPropList,
     false,
     {},
     {{TARVO_ERROR_GENERAL, "set_object_filename():  property is not settable."}}},
    {"DescriptionRefused",
     Write::kPropList,
     true,
     {refuse_once(kGetObjectPropDesc)},
     {{TARVO_ERROR_GENERAL, "set_object_filename(): could not get property description."}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RenameFailureTest, ::testing::ValuesIn(kRenameFailureCases),
                         CaseName());

TEST_F(MetadataTest, RenamesThatCannotBeSent) {
  TARVO_mtpdevice_t *device = open(rename_player(Write::kPropList));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(TARVO_Set_Object_Filename(device, 999, "x"), -1);
  // A PTP string stores its length in one byte, so 300 characters cannot be expressed. The rename
  // must fail outright and not send a shortened name.
  std::string const long_name(300, 'x');
  EXPECT_EQ(TARVO_Set_Object_Filename(device, kTrack, long_name.c_str()), -1);
  // The zeroed record starts with a null file name, and the failed call must leave it null.
  TARVO_file_t f;
  memset(&f, 0, sizeof f);
  f.item_id = kFile;
  f.filetype = TARVO_FILETYPE_TEXT;
  EXPECT_EQ(TARVO_Set_File_Name(device, &f, nullptr), -1);
  EXPECT_EQ(f.filename, nullptr);
  // One entry for each call, in the order of the calls. None of them may come from the device, as
  // no property list was sent.
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "TARVO_Set_Object_Filename(): could not get file metadata for target object."},
                    {TARVO_ERROR_GENERAL,
                     "set_object_filename(): the new name cannot be sent to the device."},
                    {TARVO_ERROR_GENERAL,
                     "set_object_filename(): Bad arguments, the new name was NULL."}}));
  EXPECT_EQ(count_of(kSetObjPropList), 0u);
  EXPECT_EQ(mtp().object(kTrack)->name_utf8(), "song.mp3");
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// Without a device there is no error stack to read, so the first three calls are judged by their
// result alone. The later ones have a device and must each leave one entry that names the missing
// argument.
TEST_F(MetadataTest, MissingArgumentsFailBeforeAnyExchange) {
  TrackRecord r;
  EXPECT_EQ(TARVO_Update_Track_Metadata(nullptr, &r.t), -1);
  EXPECT_EQ(TARVO_Set_Object_Filename(nullptr, kTrack, "x"), -1);
  EXPECT_EQ(TARVO_Set_Track_Name(nullptr, &r.t, "x"), -1);

  TARVO_mtpdevice_t *device = open(rename_player(Write::kPropList));
  ASSERT_NE(device, nullptr);
  // Opening makes transactions of its own, so the count starts after it. An equal count at the end
  // proves that the arguments were checked before anything was sent.
  size_t const before = mtp().transactions().size();
  EXPECT_EQ(TARVO_Update_Track_Metadata(device, nullptr), -1);
  EXPECT_EQ(TARVO_Set_File_Name(device, nullptr, "x"), -1);
  EXPECT_EQ(TARVO_Set_Track_Name(device, nullptr, "x"), -1);
  EXPECT_EQ(TARVO_Set_Folder_Name(device, nullptr, "x"), -1);
  EXPECT_EQ(TARVO_Set_Album_Name(device, nullptr, "x"), -1);
  EXPECT_EQ(TARVO_Set_Playlist_Name(device, nullptr, "x"), -1);
  EXPECT_EQ(
      errors_of(device),
      (Errors{
          {TARVO_ERROR_GENERAL, "TARVO_Update_Track_Metadata(): Bad arguments, metadata was NULL."},
          {TARVO_ERROR_GENERAL, "TARVO_Set_File_Name(): Bad arguments, file was NULL."},
          {TARVO_ERROR_GENERAL, "TARVO_Set_Track_Name(): Bad arguments, track was NULL."},
          {TARVO_ERROR_GENERAL, "TARVO_Set_Folder_Name(): Bad arguments, folder was NULL."},
          {TARVO_ERROR_GENERAL, "TARVO_Set_Album_Name(): Bad arguments, album was NULL."},
          {TARVO_ERROR_GENERAL, "TARVO_Set_Playlist_Name(): Bad arguments, playlist was NULL."}}));
  EXPECT_EQ(mtp().transactions().size(), before);
}

}  // namespace
}  // namespace tarvo::test
