// Representative samples against the virtual device: what the format query reports for each
// shape of description, the order of the property writes, reading back, and the refusals that
// happen before anything is sent.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "session_support.h"
#include "object-properties.h"

namespace tarvo::test {
namespace {

namespace fmt = vusb::fmt;
namespace prop = vusb::prop;
namespace form = vusb::form;
namespace dt = vusb::dt;

constexpr uint16_t kGetObjectPropsSupported = 0x9801, kGetObjectPropDesc = 0x9802,
                   kGetObjectPropValue = 0x9803, kSetObjectPropValue = 0x9804;

// The property codes of the SetObjectPropValue calls, in order.
std::vector<uint16_t> writes_of(vusb::MtpDevice &m) {
  // Reads the whole transaction log, so a caller comparing exact lists needs a log holding only
  // its own writes. The second parameter of the operation is the property code, and the size check
  // guards that index.
  std::vector<uint16_t> out;
  for (vusb::Transaction const &t : m.transactions())
    if (t.code == kSetObjectPropValue && t.params.size() > 1)
      out.push_back(static_cast<uint16_t>(t.params[1]));
  return out;
}

// A repeatable pattern in which neighbouring bytes differ, so lost or shifted data shows up in a
// comparison. Values wrap at 256: index 36 gives 255, and index 37 gives 262, stored as 6.
std::vector<uint8_t> bytes_of(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Describes a writable byte array property of at most 1048576 bytes, used as the sample data
// property in the format cases.
vusb::PropDesc byte_array(uint16_t code) {
  vusb::PropDesc d;
  d.code = code;
  d.type = dt::AUINT8;
  d.settable = true;
  d.factory_default.type = dt::AUINT8;
  d.form = form::BYTE_ARRAY;
  d.max_length = 1u << 20;
  return d;
}

// ---- the format query ----

struct FormatCase {
  char const *name;
  // The sample descriptions of the MP3 format (replacing the default ones).
  std::vector<vusb::PropDesc> descs;
  // False means the query still succeeds but hands back a null record; the expected values below
  // are then not compared.
  bool described;
  TARVO_filetype_t filetype;
  uint32_t width, height, duration;
};

class SampleFormatTest : public SessionCaseTest<FormatCase> {};

// Swaps the sample descriptions of the MP3 format for those of the case, then asks for the format.
// A shape that cannot be described is an answer, not an error: the call returns 0 and the error
// stack stays empty either way.
TEST_P(SampleFormatTest, DescribesTheLargestSample) {
  FormatCase const &c = GetParam();
  vusb::MtpConfig cfg = player();
  cfg.formats = vusb::default_formats();
  std::vector<vusb::PropDesc> &mp3 = cfg.formats[fmt::MP3];
  std::vector<vusb::PropDesc> kept;
  // Treats the sample properties as one run of codes from SAMPLE_FORMAT to SAMPLE_DATA and drops
  // the run, so no default description can fill in for one the case leaves out.
  for (vusb::PropDesc const &d : mp3)
    if (d.code < prop::SAMPLE_FORMAT || d.code > prop::SAMPLE_DATA) kept.push_back(d);
  for (vusb::PropDesc const &d : c.descs) kept.push_back(d);
  mp3 = kept;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  // A non-null marker that is never dereferenced: only a query that itself writes null can satisfy
  // the undescribed cases.
  TARVO_filesampledata_t *s = reinterpret_cast<TARVO_filesampledata_t *>(1);
  EXPECT_EQ(TARVO_Get_Representative_Sample_Format(device, TARVO_FILETYPE_MP3, &s), 0);
  if (!c.described) {
    EXPECT_EQ(s, nullptr);
  } else {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->filetype, c.filetype);
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
    EXPECT_EQ(s->duration, c.duration);
    // The query reports limits and carries no sample, so size and data stay empty even when the
    // dimensions are filled.
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(s->data, nullptr);
  }
  // The destructor accepts null, so the undescribed cases need no branch of their own.
  TARVO_destroy_filesampledata_t(s);
  EXPECT_EQ(errors_of(device), Errors{});
}

// PNG is listed first and is the type the image case expects, so the order of the values matters
// here.
vusb::PropDesc const kFormatEnum =
    vusb::enum_desc(prop::SAMPLE_FORMAT, dt::UINT16, false, {fmt::PNG, fmt::JPEG});
// The upper end of a range is what the query reports: 0 to 640 gives a width of 640, and the
// ranges below give 480 and 30000 in the same way.
vusb::PropDesc const kWidth = vusb::range_desc(prop::SAMPLE_WIDTH, dt::UINT32, true, 0, 640, 1);
vusb::PropDesc const kHeight = vusb::range_desc(prop::SAMPLE_HEIGHT, dt::UINT32, true, 0, 480, 1);
vusb::PropDesc const kDuration =
    vusb::range_desc(prop::SAMPLE_DURATION, dt::UINT32, true, 0, 30000, 1);
vusb::PropDesc const kData = byte_array(prop::SAMPLE_DATA);

// A record is expected when there is sample data together with either both dimensions or a
// duration. Dimensions and duration at once, or no data property, give none. Once the shape is
// accepted, a description of an unusable form only leaves its own field at 0 or unknown: an
// enumerated width of 100 or 200 yields width 0 beside height 480.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SampleFormatTest,
    ::testing::Values(
        FormatCase{
            "image", {kFormatEnum, kHeight, kWidth, kData}, true, TARVO_FILETYPE_PNG, 640, 480, 0},
        FormatCase{
            "clip",
            {vusb::enum_desc(prop::SAMPLE_FORMAT, dt::UINT16, false, {fmt::MP3}), kDuration, kData},
            true,
            TARVO_FILETYPE_MP3,
            0,
            0,
            30000},
        FormatCase{"image_and_duration",
                   {kFormatEnum, kHeight, kWidth, kDuration, kData},
                   false,
                   TARVO_FILETYPE_UNKNOWN,
                   0,
                   0,
                   0},
        FormatCase{
            "no_data", {kFormatEnum, kHeight, kWidth}, false, TARVO_FILETYPE_UNKNOWN, 0, 0, 0},
        // Descriptions of another form than the one read leave their field unset.
        FormatCase{"format_as_range",
                   {vusb::range_desc(prop::SAMPLE_FORMAT, dt::UINT16, false, 0x3801, 0x3801, 1),
                    kHeight, kWidth, kData},
                   true,
                   TARVO_FILETYPE_UNKNOWN,
                   640,
                   480,
                   0},
        FormatCase{"width_as_enumeration",
                   {kFormatEnum, kHeight,
                    vusb::enum_desc(prop::SAMPLE_WIDTH, dt::UINT32, true, {100, 200}), kData},
                   true,
                   TARVO_FILETYPE_PNG,
                   0,
                   480,
                   0},
        FormatCase{
            "empty_enumeration",
            {vusb::enum_desc(prop::SAMPLE_FORMAT, dt::UINT16, false, {}), kHeight, kWidth, kData},
            true,
            TARVO_FILETYPE_UNKNOWN,
            640,
            480,
            0},
        FormatCase{"text_range",
                   {kFormatEnum, kHeight, vusb::string_desc(prop::SAMPLE_WIDTH, true), kData},
                   true,
                   TARVO_FILETYPE_PNG,
                   0,
                   480,
                   0}),
    CaseName());

TEST_F(SessionTest, SampleFormatQueryFailures) {
  // A description that cannot be fetched leaves its field unset; the query still answers.
  TARVO_mtpdevice_t *device = open(player());
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  vusb::Fault f = refuse_always(kGetObjectPropDesc);
  // One refusal only, added after the open so that the requests of the open cannot use it up. It
  // falls on the description of the sample format, which leaves the type unknown, while width and
  // height are still read as 320.
  f.times = 1;
  mtp().add_fault(f);
  TARVO_filesampledata_t *s = nullptr;
  ASSERT_EQ(TARVO_Get_Representative_Sample_Format(device, TARVO_FILETYPE_MP3, &s), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->filetype, TARVO_FILETYPE_UNKNOWN);
  EXPECT_EQ(s->width, 320u);
  EXPECT_EQ(s->height, 320u);
  TARVO_destroy_filesampledata_t(s);
  EXPECT_EQ(errors_of(device), Errors{});

  // Without the list of supported properties there is nothing to answer from, so this failure is
  // reported: -1, a null record in place of the marker, and one entry on the error stack.
  mtp().add_fault(refuse_always(kGetObjectPropsSupported));
  s = reinterpret_cast<TARVO_filesampledata_t *>(1);
  EXPECT_EQ(TARVO_Get_Representative_Sample_Format(device, TARVO_FILETYPE_MP3, &s), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(
      errors_of(device),
      ptp_error(0x2002,
                "TARVO_Get_Representative_Sample_Format(): could not get object properties."));
}

// ---- sending and reading ----

class SamplesTest : public SessionTest {
 protected:
  // A track (1), an album (2) and a JPEG picture (3), whose format takes no sample.
  static vusb::MtpConfig library() {
    vusb::NewObject alb;
    alb.handle = 2;
    alb.format = fmt::ALBUM;
    alb.name = "Tides.alb";
    return player({file(1, "a.mp3"), alb, file(3, "p.jpg", 0, 10, fmt::JPEG)});
  }

  // Sets dimensions and duration together whatever the type is, so the writes that follow show
  // which fields the library chose for that type. With no bytes, data keeps the null of the
  // constructor. The caller destroys the record.
  static TARVO_filesampledata_t *sample(TARVO_filetype_t type, std::vector<uint8_t> const &b) {
    TARVO_filesampledata_t *s = TARVO_new_filesampledata_t();
    s->filetype = type;
    s->width = 300;
    s->height = 200;
    s->duration = 1500;
    s->size = b.size();
    if (!b.empty()) {
      s->data = static_cast<char *>(malloc(b.size()));
      memcpy(s->data, b.data(), b.size());
    }
    return s;
  }
};

// Checks the exact sequence of property writes: the data goes first, then height and width for an
// image type, or duration and size for any other type listed here. The flag for missing sample
// dimensions reduces an image to the data alone.
TEST_F(SamplesTest, SendWritesTheDataThenItsDescription) {
  struct Case {
    char const *name;
    TARVO_filetype_t type;
    uint32_t flags;
    std::vector<uint16_t> writes;
  };
  std::vector<Case> const cases = {
      {"png", TARVO_FILETYPE_PNG, 0, {prop::SAMPLE_DATA, prop::SAMPLE_HEIGHT, prop::SAMPLE_WIDTH}},
      {"png_no_dimensions",
       TARVO_FILETYPE_PNG,
       DEVICE_FLAG_NO_SAMPLE_DIMENSIONS,
       {prop::SAMPLE_DATA}},
      // Only the seven classic image types count as images.
      {"jp2", TARVO_FILETYPE_JP2, 0, {prop::SAMPLE_DATA, prop::SAMPLE_DURATION, prop::SAMPLE_SIZE}},
      {"wif",
       TARVO_FILETYPE_WINDOWSIMAGEFORMAT,
       0,
       {prop::SAMPLE_DATA, prop::SAMPLE_DURATION, prop::SAMPLE_SIZE}},
  };
  std::vector<uint8_t> const bytes = bytes_of(1000);
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a transaction log of its own, because writes_of compares everything the
    // device has logged.
    restart();
    TARVO_Init();
    TARVO_mtpdevice_t *device = open(library(), c.flags);
    ASSERT_NE(device, nullptr);
    TARVO_filesampledata_t *s = sample(c.type, bytes);
    EXPECT_EQ(TARVO_Send_Representative_Sample(device, 2, s), 0);
    EXPECT_EQ(writes_of(mtp()), c.writes);
    vusb::Value const *data = mtp().object(2)->property(prop::SAMPLE_DATA);
    ASSERT_NE(data, nullptr);
    // The device model keeps array elements as 64-bit values, so the bytes are widened one by one
    // for the comparison.
    EXPECT_EQ(data->array, std::vector<uint64_t>(bytes.begin(), bytes.end()));
    if (c.type == TARVO_FILETYPE_PNG && c.flags == 0) {
      EXPECT_EQ(mtp().object(2)->property(prop::SAMPLE_WIDTH)->u, 300u);
      EXPECT_EQ(mtp().object(2)->property(prop::SAMPLE_HEIGHT)->u, 200u);
    }
    TARVO_destroy_filesampledata_t(s);
  }
}

// Once the data is stored, a refused dimension does not fail the send: the call returns 0 and the
// refusals are visible on the error stack alone.
TEST_F(SamplesTest, RefusedDescribingWritesLeaveOnlyTheirEntries) {
  vusb::MtpConfig cfg = library();
  cfg.quirks.refuses_sample_dimensions = true;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  TARVO_filesampledata_t *s = sample(TARVO_FILETYPE_JPEG, bytes_of(10));
  EXPECT_EQ(TARVO_Send_Representative_Sample(device, 2, s), 0);
  Errors const one =
      ptp_error(0x2002, "set_object_u32(): could not set unsigned 32bit integer property.");
  // One entry for the height and one for the width, as a JPEG sample has both written.
  EXPECT_EQ(errors_of(device), one + one);
  TARVO_destroy_filesampledata_t(s);
}

TEST_F(SamplesTest, ReadBackGivesTheBytesAndFreesWhatTheRecordHeld) {
  TARVO_mtpdevice_t *device = open(library());
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> const bytes = bytes_of(4099);
  TARVO_filesampledata_t *s = sample(TARVO_FILETYPE_JPEG, bytes);
  ASSERT_EQ(TARVO_Send_Representative_Sample(device, 2, s), 0);
  TARVO_destroy_filesampledata_t(s);

  TARVO_filesampledata_t *back = TARVO_new_filesampledata_t();
  back->data = static_cast<char *>(malloc(16));  // freed by the read (the leak checker sees it)
  back->size = 16;
  ASSERT_EQ(TARVO_Get_Representative_Sample(device, 2, back), 0);
  ASSERT_EQ(back->size, bytes.size());
  EXPECT_EQ(memcmp(back->data, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(back->width, 300u);
  EXPECT_EQ(back->height, 200u);
  // The sample carried a duration of 1500, but sending an image writes only its dimensions, so
  // none comes back.
  EXPECT_EQ(back->duration, 0u);
  EXPECT_EQ(back->filetype, TARVO_FILETYPE_JPEG);  // the format description's default

  // An empty sample goes out as an empty array and comes back as size 0.
  TARVO_filesampledata_t *empty = sample(TARVO_FILETYPE_JPEG, {});
  ASSERT_EQ(TARVO_Send_Representative_Sample(device, 2, empty), 0);
  EXPECT_TRUE(mtp().object(2)->property(prop::SAMPLE_DATA)->array.empty());
  // Reuses the record that still holds the 4099 bytes read before: an empty result has to release
  // them and leave a null pointer, not just a size of 0.
  ASSERT_EQ(TARVO_Get_Representative_Sample(device, 2, back), 0);
  EXPECT_EQ(back->size, 0u);
  EXPECT_EQ(back->data, nullptr);
  TARVO_destroy_filesampledata_t(empty);
  TARVO_destroy_filesampledata_t(back);
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(SamplesTest, ReadsTheDescriptionAsTheDeviceHoldsItNow) {
  // The session's property cache took the album's old dimensions at open.
  vusb::MtpConfig cfg = library();
  vusb::NewObject alb;
  alb.handle = 4;
  alb.format = fmt::ALBUM;
  alb.name = "Old.alb";
  // Album 4 starts out with 10 by 10 and two bytes of data, so every value expected after the send
  // differs from what was there at open.
  alb.props = {{prop::SAMPLE_WIDTH, vusb::Value::integer(dt::UINT32, 10)},
               {prop::SAMPLE_HEIGHT, vusb::Value::integer(dt::UINT32, 10)},
               {prop::SAMPLE_DATA, vusb::Value::bytes({1, 2})}};
  cfg.objects.push_back(alb);
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_filesampledata_t *s = sample(TARVO_FILETYPE_JPEG, bytes_of(5));
  ASSERT_EQ(TARVO_Send_Representative_Sample(device, 4, s), 0);
  // The record is reused for the read, so its dimensions are cleared first; otherwise the 300 and
  // 200 set by sample() would pass without being read. An answer from the old cache would give 10.
  s->width = s->height = 0;
  ASSERT_EQ(TARVO_Get_Representative_Sample(device, 4, s), 0);
  EXPECT_EQ(s->width, 300u);
  EXPECT_EQ(s->height, 200u);
  EXPECT_EQ(s->size, 5u);
  TARVO_destroy_filesampledata_t(s);
}

TEST_F(SamplesTest, WithoutAFormatValueTheTypeIsUnknown) {
  vusb::MtpConfig cfg = library();
  cfg.formats = vusb::default_formats();
  // A send does not write the sample format, so a read falls back on this default. Setting it to 0
  // leaves a value that matches no file type.
  for (vusb::PropDesc &d : cfg.formats[fmt::ALBUM])
    if (d.code == prop::SAMPLE_FORMAT) d.factory_default.u = 0;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_filesampledata_t *s = sample(TARVO_FILETYPE_JPEG, bytes_of(3));
  ASSERT_EQ(TARVO_Send_Representative_Sample(device, 2, s), 0);
  // PNG is planted so that the unknown type can only come from the read overwriting it.
  s->filetype = TARVO_FILETYPE_PNG;
  ASSERT_EQ(TARVO_Get_Representative_Sample(device, 2, s), 0);
  EXPECT_EQ(s->filetype, TARVO_FILETYPE_UNKNOWN);
  TARVO_destroy_filesampledata_t(s);
}

// Runs each refusal of the send and read calls against a fresh session and checks the return
// value, the exact error entries and, where the refusal is decided locally, that the device was
// not asked anything.
TEST_F(SamplesTest, Refusals) {
  struct Case {
    char const *name;
    bool send;
    uint32_t id;
    // Replaces only the size stated in the record; the buffer behind it stays at 10 bytes.
    uint64_t size;
    std::vector<vusb::Fault> faults;
    // True for refusals decided from the arguments or the cache. False makes no statement about
    // how many transactions took place.
    bool sends_nothing;
    Errors expected;
  };
  std::string const S = "TARVO_Send_Representative_Sample(): ";
  std::string const G = "TARVO_Get_Representative_Sample(): ";
  vusb::Fault short_array;
  short_array.action = vusb::Fault::kMalformed;
  short_array.operation = kGetObjectPropValue;
  // The count is little-endian, so the first four bytes read as 16. The reply parses as a cut-off
  // array and is reported as 0x02ff, unlike the 0x2002 of a refused operation.
  short_array.payload = {0x10, 0x00, 0x00, 0x00, 1, 2, 3};  // 16 elements announced, 3 sent
  std::vector<Case> const cases = {
      {"send_not_cached",
       true,
       99,
       10,
       {},
       true,
       {{TARVO_ERROR_GENERAL, S + "could not get object info."}}},
      {"get_not_cached",
       false,
       99,
       0,
       {},
       true,
       {{TARVO_ERROR_GENERAL, G + "could not get object info."}}},
      // The element count of the array is 32 bits wide.
      {"send_beyond_32_bits",
       true,
       2,
       1ull << 32,
       {},
       true,
       {{TARVO_ERROR_GENERAL, S + "the sample data is too large or missing."}}},
      {"send_no_sample_property",
       true,
       3,
       10,
       {},
       false,
       {{TARVO_ERROR_GENERAL, S + "object type doesn't support RepresentativeSampleData."}}},
      {"get_no_sample_property",
       false,
       3,
       0,
       {},
       false,
       {{TARVO_ERROR_GENERAL, G + "object type doesn't support RepresentativeSampleData."}}},
      {"send_props_refused",
       true,
       2,
       10,
       {refuse_always(kGetObjectPropsSupported)},
       false,
       ptp_error(0x2002, S + "could not get object properties.")},
      {"get_props_refused",
       false,
       2,
       0,
       {refuse_always(kGetObjectPropsSupported)},
       false,
       ptp_error(0x2002, G + "could not get object properties.")},
      {"send_refused",
       true,
       2,
       10,
       {refuse_always(kSetObjectPropValue)},
       false,
       ptp_error(0x2002, S + "could not send sample data.")},
      {"get_refused",
       false,
       2,
       0,
       {refuse_always(kGetObjectPropValue)},
       false,
       ptp_error(0x2002, G + "could not get sample data.")},
      {"get_short_array",
       false,
       2,
       0,
       {short_array},
       false,
       ptp_error(0x02ff, G + "could not get sample data.")},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    TARVO_Init();
    TARVO_mtpdevice_t *device = open(library());
    ASSERT_NE(device, nullptr);
    TARVO_Clear_Errorstack(device);
    // Faults are added after the open, so they act only on the call under test and cannot break
    // the opening itself.
    for (vusb::Fault const &f : c.faults) mtp().add_fault(f);
    size_t const before = mtp().transactions().size();
    TARVO_filesampledata_t *s = sample(TARVO_FILETYPE_JPEG, bytes_of(10));
    // For the oversized case this is 4294967296, one more than a 32-bit count can hold. Only 10
    // bytes are allocated, so the library has to refuse on the size before it touches the data.
    s->size = c.size;
    if (c.send) {
      EXPECT_EQ(TARVO_Send_Representative_Sample(device, c.id, s), -1);
    } else {
      EXPECT_EQ(TARVO_Get_Representative_Sample(device, c.id, s), -1);
      EXPECT_EQ(s->size, c.size);  // the record is left as it was
    }
    if (c.sends_nothing) EXPECT_EQ(mtp().transactions().size(), before);
    EXPECT_EQ(errors_of(device), c.expected);
    TARVO_destroy_filesampledata_t(s);
  }
}

}  // namespace
}  // namespace tarvo::test
