// Property values, property descriptions and object property lists.

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "ptp_script.h"

using tarvo::test::Bytes;
using tarvo::test::Script;
using tarvo::test::Wire;

namespace {

// The position is both input and output: decoding starts at *pos, and the tests below read it back
// to see how far the decoder went. A result of 1 means a whole value was decoded, 0 that it was
// not.
int unpack(Script &s, const Bytes &b, int *pos, PTPPropertyValue *v, uint16_t type) {
  return ptp_unpack_DPV(&s.params, b.data(), pos, static_cast<int>(b.size()), v, type);
}

// Copies the encoder's heap buffer into a Bytes and frees it, so callers own nothing. The pointer
// starts null because a type that cannot be encoded gives length 0: the copy is then empty and
// free(nullptr) does nothing.
Bytes pack(Script &s, PTPPropertyValue *v, uint16_t type) {
  unsigned char *buf = nullptr;
  uint32_t len = ptp_pack_DPV(&s.params, v, &buf, type);
  Bytes out(buf, buf + len);
  free(buf);
  return out;
}

TEST(PtpValues, ShortIntegerLeavesThePosition) {
  Script s;
  PTPPropertyValue v{};
  // Starting at 1 leaves one of the two bytes, half of a UINT16. The position must stay at 1, not
  // go back to 0 or on to 2.
  int pos = 1;
  EXPECT_EQ(unpack(s, Bytes{9, 8}, &pos, &v, PTP_DTC_UINT16), 0);
  EXPECT_EQ(pos, 1);
  pos = 0;
  EXPECT_EQ(unpack(s, Bytes{0, 0, 0, 0}, &pos, &v, PTP_DTC_UNDEF), 0);
  // One byte short of a 128-bit value. The position has to survive this failure at 0 too, or the
  // 16-byte read that follows could neither succeed nor end at 16.
  EXPECT_EQ(unpack(s, Bytes(15, 0), &pos, &v, PTP_DTC_UINT128), 0);
  EXPECT_EQ(unpack(s, Bytes(16, 0), &pos, &v, PTP_DTC_INT128), 1);
  EXPECT_EQ(pos, 16);
}

TEST(PtpValues, ShortArrayKeepsOnlyTheElementsPresent) {
  Script s;
  PTPPropertyValue v{};
  int pos = 0;
  // The count says 3, but the four bytes after it hold two 16-bit elements.
  Bytes b = Wire().u32(3).u16(10).u16(20).b;
  // A result of 0 does not mean that v is empty: the two elements read stay allocated, so the
  // array is freed below although the call failed.
  EXPECT_EQ(unpack(s, b, &pos, &v, PTP_DTC_AUINT16), 0);
  ASSERT_EQ(ptp_array_count(&v), 2u);
  EXPECT_EQ(v.a->v[1].u16, 20);
  EXPECT_EQ(pos, 0);
  ptp_free_devicepropvalue(PTP_DTC_AUINT16, &v);
  // A count of four billion over eight bytes allocates two elements, not gigabytes.
  PTPPropertyValue huge{};
  // This reuses pos, which is still 0 because the failed decode above did not move it.
  EXPECT_EQ(unpack(s, Wire().u32(0xffffffff).u32(1).u32(2).b, &pos, &huge, PTP_DTC_AUINT32), 0);
  EXPECT_EQ(ptp_array_count(&huge), 2u);
  ptp_free_devicepropvalue(PTP_DTC_AUINT32, &huge);
}

struct RoundTrip {
  uint16_t type;
  // Encoded length in bytes. An array takes 4 for its count plus three elements, so AINT16 gives 4
  // + 3 * 2 = 10. The string takes one count byte plus 16-bit units for five characters and a
  // terminator: 1 + 6 * 2 = 13.
  size_t size;
};

class PtpValueRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(PtpValueRoundTrip, PackThenUnpackGivesTheValue) {
  Script s;
  uint16_t const type = GetParam().type;
  PTPPropertyValue v{};
  PTPPropertyValue elems[3];
  PTPPropertyArray array{3, elems};
  if (type == PTP_DTC_STR) {
    // The cast is harmless because v is only packed; the free at the end of the test is for back,
    // whose memory the decoder allocated. For the same reason v.a may point at an array on the
    // stack.
    v.str = const_cast<char *>("Tïtle");
  } else if (type & PTP_DTC_ARRAY_MASK) {
    // Writing the widest member fills the narrower ones as well, so one pattern serves each
    // element width. Adding i makes the three elements differ, which would show one being repeated
    // or taken out of order.
    for (int i = 0; i < 3; i++) elems[i].u64 = 0x8070605040302010ull + i;
    v.a = &array;
  } else {
    v.u64 = 0x8877665544332211ull;
  }
  Bytes b = pack(s, &v, type);
  // In "Tïtle" the ï is two bytes of UTF-8 but one 16-bit unit on the wire, so the expected 13
  // also shows that characters are counted and not source bytes.
  ASSERT_EQ(b.size(), GetParam().size);
  PTPPropertyValue back{};
  int pos = 0;
  ASSERT_EQ(unpack(s, b, &pos, &back, type), 1);
  EXPECT_EQ(pos, static_cast<int>(b.size()));
  // Packing the decoded value again compares bytes, so a single check covers integers, arrays and
  // strings without choosing a member by type.
  EXPECT_EQ(pack(s, &back, type), b);
  ptp_free_devicepropvalue(type, &back);
}

INSTANTIATE_TEST_SUITE_P(All, PtpValueRoundTrip,
                         testing::Values(RoundTrip{PTP_DTC_INT8, 1}, RoundTrip{PTP_DTC_UINT8, 1},
                                         RoundTrip{PTP_DTC_INT16, 2}, RoundTrip{PTP_DTC_UINT16, 2},
                                         RoundTrip{PTP_DTC_INT32, 4}, RoundTrip{PTP_DTC_UINT32, 4},
                                         RoundTrip{PTP_DTC_INT64, 8}, RoundTrip{PTP_DTC_UINT64, 8},
                                         RoundTrip{PTP_DTC_AUINT8, 7},
                                         RoundTrip{PTP_DTC_AINT16, 10},
                                         RoundTrip{PTP_DTC_AUINT32, 16},
                                         RoundTrip{PTP_DTC_AINT64, 28},
                                         RoundTrip{PTP_DTC_STR, 13}));

TEST(PtpValues, UnencodableTypesAndNullStrings) {
  Script s;
  PTPPropertyValue v{};
  for (int type : {PTP_DTC_UNDEF, PTP_DTC_UINT128, PTP_DTC_AUINT128, 0x1234})
    EXPECT_TRUE(pack(s, &v, static_cast<uint16_t>(type)).empty());
  // A null string is still written as a readable value: a count of 1 and a 16-bit terminator,
  // three bytes in all. The property list encoder below depends on the same form.
  EXPECT_EQ(pack(s, &v, PTP_DTC_STR), (Bytes{1, 0, 0}));
}

TEST(PtpDevicePropDesc, StringMayOmitItsCurrentValue) {
  Script s;
  // The data ends right after the factory default. For a string this still counts as a complete
  // description, with a null current value and no form, so the result is 1.
  Bytes b = Wire().u16(PTP_DPC_MTP_DeviceFriendlyName).u16(PTP_DTC_STR).u8(1).str("Player").b;
  PTPDevicePropDesc d;
  EXPECT_EQ(ptp_decode_devicepropdesc(&s.params, b.data(), static_cast<unsigned int>(b.size()), &d),
            1);
  EXPECT_STREQ(d.FactoryDefaultValue.str, "Player");
  EXPECT_EQ(d.CurrentValue.str, nullptr);
  EXPECT_EQ(d.FormFlag, PTP_DPFF_None);
  ptp_free_devicepropdesc(&d);
}

// Builds a UINT8 description with default 100 and current value 50, whose enumeration announces
// one count and carries another. The fixed part is 10 bytes, the last two being the count; the
// values that follow are 0, 10, 20 and so on.
Bytes enum_desc(int values_present, uint16_t announced = 3) {
  Wire w;
  w.u16(PTP_DPC_BatteryLevel)
      .u16(PTP_DTC_UINT8)
      .u8(0)
      .u8(100)
      .u8(50)
      .u8(PTP_DPFF_Enumeration)
      .u16(announced);
  for (int i = 0; i < values_present; i++) w.u8(static_cast<uint8_t>(10 * i));
  return w.b;
}

TEST(PtpDevicePropDesc, EnumerationKeepsTheValuesRead) {
  Script s;
  // d starts uninitialised and is decoded into again after each free, so the expectations hold
  // only if the decoder itself sets the fields they read.
  PTPDevicePropDesc d;
  Bytes two = enum_desc(2);
  EXPECT_EQ(
      ptp_decode_devicepropdesc(&s.params, two.data(), static_cast<unsigned int>(two.size()), &d),
      0);
  // The count is lowered from the announced 3 to the 2 values read, so code that walks
  // SupportedValue up to NumberOfValues stays inside the array.
  EXPECT_EQ(d.FORM.Enum.NumberOfValues, 2);
  EXPECT_EQ(d.FORM.Enum.SupportedValue[1].u8, 10);
  EXPECT_EQ(d.CurrentValue.u8, 50);
  ptp_free_devicepropdesc(&d);
  Bytes none = enum_desc(0);
  EXPECT_EQ(
      ptp_decode_devicepropdesc(&s.params, none.data(), static_cast<unsigned int>(none.size()), &d),
      0);
  // With no value at all the outcome differs from the partial case: the form is dropped, and the
  // current value reads 0 although 50 was in the data.
  EXPECT_EQ(d.FormFlag, PTP_DPFF_None);
  EXPECT_EQ(d.FORM.Enum.SupportedValue, nullptr);
  EXPECT_EQ(d.CurrentValue.u8, 0);
  ptp_free_devicepropdesc(&d);
  // A count far beyond the bytes present allocates only what the bytes can hold.
  Bytes claims_more = enum_desc(2, 65535);
  EXPECT_EQ(ptp_decode_devicepropdesc(&s.params, claims_more.data(),
                                      static_cast<unsigned int>(claims_more.size()), &d),
            0);
  EXPECT_EQ(d.FORM.Enum.NumberOfValues, 2);
  // The count alone cannot show how much was allocated. Room for 65535 values of at least 8 bytes
  // each would take over 500 KB, while two values fit well below 256 bytes even after the
  // allocator rounds up.
  EXPECT_LT(malloc_usable_size(d.FORM.Enum.SupportedValue), 256u);
  ptp_free_devicepropdesc(&d);
  Bytes full = enum_desc(3);
  EXPECT_EQ(
      ptp_decode_devicepropdesc(&s.params, full.data(), static_cast<unsigned int>(full.size()), &d),
      1);
  EXPECT_EQ(d.FORM.Enum.NumberOfValues, 3);
  ptp_free_devicepropdesc(&d);
}

TEST(PtpDevicePropDesc, EveryTruncationOfARangeIsSafe) {
  Script s;
  Bytes b = Wire()
                .u16(PTP_DPC_MTP_VolumeLevel)
                .u16(PTP_DTC_STR)
                .u8(1)
                .str("a")
                .str("b")
                .u8(PTP_DPFF_Range)
                .str("c")
                .str("d")
                .str("e")
                .b;
  // The upper bound is inclusive, so the last round decodes the whole description; length 0 covers
  // an empty one.
  for (size_t len = 0; len <= b.size(); len++) {
    PTPDevicePropDesc d;
    int const ok =
        ptp_decode_devicepropdesc(&s.params, b.data(), static_cast<unsigned int>(len), &d);
    // Length 10 is the one cut that still succeeds: 5 bytes of code, type and access flag plus 5
    // for "a" (count, character, terminator). The data then ends after the factory default, which
    // a string description may do. The condition groups as (whole or 10) ? 1 : 0.
    EXPECT_EQ(ok, len == b.size() || len == 10 ? 1 : 0) << len;
    // Called after failures as well, so the decoder must leave d fit to be freed at whichever
    // field the data ended.
    ptp_free_devicepropdesc(&d);
  }
}

TEST(PtpObjectPropDesc, GroupCodeFormAndUnknownFlags) {
  Script s;
  Bytes b = Wire()
                .u16(PTP_OPC_Rating)
                .u16(PTP_DTC_UINT16)
                .u8(1)
                .u16(0)
                .u32(7)
                .u8(PTP_OPFF_Range)
                .u16(0)
                .u16(100)
                .u16(1)
                .b;
  PTPObjectPropDesc d;
  ASSERT_EQ(ptp_decode_objectpropdesc(&s.params, b.data(), static_cast<unsigned int>(b.size()), &d),
            1);
  // The group code is a 32-bit field between the default value and the form flag. Reading it at
  // another width would shift the range after it, which the maximum of 100 would reveal.
  EXPECT_EQ(d.GroupCode, 7u);
  EXPECT_EQ(d.FORM.Range.MaximumValue.u16, 100);
  ptp_free_objectpropdesc(&d);
  // Freeing the same description again works here because its UINT16 values own no heap memory.
  // 0x42 is 66 in decimal, the number expected in the message.
  d.FormFlag = 0x42;
  testing::internal::CaptureStderr();
  ptp_free_objectpropdesc(&d);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown OPFF type 66\n");
}

// One list element of 12 bytes: 4 for the handle, 2 for the property, 2 for the type and 4 for the
// value. Sizes and offsets in the tests below follow from this.
Bytes element(uint32_t handle, uint16_t prop, uint32_t value) {
  return Wire().u32(handle).u16(prop).u16(PTP_DTC_UINT32).u32(value).b;
}

TEST(PtpPropList, ShortListKeepsWhatWasReadSortedWithThreeMessages) {
  Script s;
  Wire w;
  // Five elements are announced and three follow, so the data is 4 + 3 * 12 = 40 bytes, the size
  // in the first message. The message about the shortage names index 3, the first missing element
  // counted from zero.
  w.u32(5)
      .raw(element(9, PTP_OPC_ObjectSize, 1))
      .raw(element(2, PTP_OPC_ObjectSize, 2))
      .raw(element(5, PTP_OPC_ObjectSize, 3));
  MTPProperties *props = nullptr;
  int n = ptp_decode_proplist(&s.params, w.b.data(), static_cast<unsigned int>(w.b.size()), &props);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(props[0].ObjectHandle, 2u);
  EXPECT_EQ(props[2].ObjectHandle, 9u);
  // Value 1 was sent with handle 9, so finding it in the last place shows that sorting moves whole
  // elements and not just their handles.
  EXPECT_EQ(props[2].propval.u32, 1u);
  ASSERT_EQ(s.debugs.size(), 4u);
  EXPECT_EQ(s.debugs[0], "Unpacking MTP OPL, size 40 (prop_count 5)");
  EXPECT_EQ(s.debugs[1], "short MTP Object Property List at property 3 (of 5)");
  EXPECT_EQ(s.debugs[2], "device probably needs DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL");
  EXPECT_EQ(s.debugs[3], "or even DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST");
  ptp_destroy_object_prop_list(props, n);
}

TEST(PtpPropList, EmptyHugeAndCutLists) {
  Script s;
  // A non-null start value makes the next check meaningful: the pointer can become null only if
  // the decoder writes it for an empty list.
  MTPProperties *props = reinterpret_cast<MTPProperties *>(&s);
  Bytes empty = Wire().u32(0).b;
  EXPECT_EQ(ptp_decode_proplist(&s.params, empty.data(), 4, &props), 0);
  EXPECT_EQ(props, nullptr);
  // Four billion announced over one element: one element, no giant allocation.
  Bytes huge = Wire().u32(0xffffffff).raw(element(1, PTP_OPC_ObjectSize, 4)).b;
  int n =
      ptp_decode_proplist(&s.params, huge.data(), static_cast<unsigned int>(huge.size()), &props);
  EXPECT_EQ(n, 1);
  ptp_destroy_object_prop_list(props, n);
  // A string value cut by the end of the data ends the list before that element.
  Bytes cut = Wire()
                  .u32(2)
                  .raw(element(1, PTP_OPC_ObjectSize, 4))
                  .u32(1)
                  .u16(PTP_OPC_Name)
                  .u16(PTP_DTC_STR)
                  .u8(9)
                  .u16('a')
                  .b;
  // The string announces 9 units, 18 bytes, and 2 are left. The result is the count of complete
  // elements, 1, and not an error.
  n = ptp_decode_proplist(&s.params, cut.data(), static_cast<unsigned int>(cut.size()), &props);
  EXPECT_EQ(n, 1);
  ptp_destroy_object_prop_list(props, n);
  // An undecodable type takes no bytes and the list goes on.
  Bytes odd = Wire()
                  .u32(2)
                  .u32(3)
                  .u16(PTP_OPC_Name)
                  .u16(PTP_DTC_AUINT128)
                  .raw(element(4, PTP_OPC_ObjectSize, 8))
                  .b;
  n = ptp_decode_proplist(&s.params, odd.data(), static_cast<unsigned int>(odd.size()), &props);
  ASSERT_EQ(n, 2);
  // The element that could not be decoded stays in the list with a null value, so the returned
  // count matches the announced 2 and the list can be destroyed as usual.
  EXPECT_EQ(props[0].propval.a, nullptr);
  EXPECT_EQ(props[1].propval.u32, 8u);
  ptp_destroy_object_prop_list(props, n);
}

TEST(PtpPropList, HandlesFarApartStillSortIntoRuns) {
  Script s;
  Wire w;
  // Handles are unsigned 32-bit numbers. Compared as signed ones, 0x90000000 and 0xf0000000 would
  // be negative and come before 1; the repeated handles must also end up side by side.
  uint32_t const handles[] = {0x90000000, 1, 0x90000000, 0x10000000, 1, 0xf0000000, 0x10000000};
  w.u32(7);
  for (uint32_t h : handles) w.raw(element(h, PTP_OPC_ObjectSize, h));
  MTPProperties *props = nullptr;
  int n = ptp_decode_proplist(&s.params, w.b.data(), static_cast<unsigned int>(w.b.size()), &props);
  ASSERT_EQ(n, 7);
  for (int i = 1; i < n; i++) EXPECT_LE(props[i - 1].ObjectHandle, props[i].ObjectHandle);
  ptp_destroy_object_prop_list(props, n);
}

// Each object's elements come together, in the order the device sent them; a list in handle
// order already stays as it is.
TEST(PtpPropList, SortingKeepsTheDevicesOrderWithinAnObject) {
  struct Case {
    std::vector<std::pair<uint32_t, uint16_t>> sent, decoded;
  };
  // In the first case object 1 keeps the order 44, 01, 07 in which it was sent, so the sort goes
  // by handle alone and is stable. The second case is already in handle order with its codes
  // descending, and must come back unchanged.
  const Case cases[] = {
      {{{2, 0xdc07}, {1, 0xdc44}, {2, 0xdc04}, {1, 0xdc01}, {2, 0xdc01}, {1, 0xdc07}},
       {{1, 0xdc44}, {1, 0xdc01}, {1, 0xdc07}, {2, 0xdc07}, {2, 0xdc04}, {2, 0xdc01}}},
      {{{1, 0xdc07}, {1, 0xdc01}, {3, 0xdc44}, {3, 0xdc04}},
       {{1, 0xdc07}, {1, 0xdc01}, {3, 0xdc44}, {3, 0xdc04}}},
  };
  for (const Case &c : cases) {
    Script s;
    Wire w;
    w.u32(static_cast<uint32_t>(c.sent.size()));
    for (auto [h, code] : c.sent) w.raw(element(h, code, code));
    MTPProperties *props = nullptr;
    int n =
        ptp_decode_proplist(&s.params, w.b.data(), static_cast<unsigned int>(w.b.size()), &props);
    std::vector<std::pair<uint32_t, uint16_t>> got;
    for (int i = 0; i < n; i++) got.emplace_back(props[i].ObjectHandle, props[i].property);
    EXPECT_EQ(got, c.decoded);
    ptp_destroy_object_prop_list(props, n);
  }
}

// A random property list: integers, 128-bit values, texts (some empty), arrays, types that
// cannot be sized, handles out of order, a count that may differ from the elements it holds,
// and maybe cut anywhere.
Bytes random_list(std::mt19937 &rng) {
  // PTP_DTC_STR is listed twice to be drawn twice as often. The last two entries match no case in
  // the switch below, so they get a header and no value bytes.
  static const uint16_t types[] = {PTP_DTC_UINT8,   PTP_DTC_INT16, PTP_DTC_UINT32, PTP_DTC_UINT64,
                                   PTP_DTC_UINT128, PTP_DTC_STR,   PTP_DTC_STR,    PTP_DTC_AUINT16,
                                   PTP_DTC_AUINT32, PTP_DTC_AINT8, 0x400A,         0x0011};
  uint32_t const elements = rng() % 12;
  uint32_t announced = elements;
  // In about one list of four the count is drawn apart from the elements, 0 to 15 against 0 to 11,
  // so it can be too low, too high or right by chance.
  if (rng() % 4 == 0) announced = rng() % 16;
  Wire w;
  w.u32(announced);
  for (uint32_t e = 0; e < elements; e++) {
    uint16_t const type = types[rng() % (sizeof(types) / sizeof(types[0]))];
    // With five handles for up to 11 elements, repeats and disorder are common, which exercises
    // the grouping by object.
    w.u32(1 + rng() % 5).u16(static_cast<uint16_t>(0xDC00 + rng() % 8)).u16(type);
    switch (type) {
      case PTP_DTC_UINT8:
        w.raw(Bytes{static_cast<uint8_t>(rng())});
        break;
      case PTP_DTC_INT16:
        w.u16(static_cast<uint16_t>(rng()));
        break;
      case PTP_DTC_UINT32:
        w.u32(rng());
        break;
      case PTP_DTC_UINT64:
        w.u32(rng()).u32(rng());
        break;
      case PTP_DTC_UINT128:
        for (int i = 0; i < 4; i++) w.u32(rng());
        break;
      case PTP_DTC_STR: {
        // A third of the texts are empty on purpose; the rest have 0 to 19 letters, so a few more
        // come out empty.
        std::string text(rng() % 3 == 0 ? 0 : rng() % 20, 'a');
        for (char &c : text) c = static_cast<char>('a' + rng() % 26);
        w.str(text);
        break;
      }
      case PTP_DTC_AUINT16:
      case PTP_DTC_AUINT32:
      case PTP_DTC_AINT8: {
        uint32_t const k = rng() % 6;
        w.u32(k);
        for (uint32_t i = 0; i < k; i++) {
          if (type == PTP_DTC_AUINT16) w.u16(static_cast<uint16_t>(rng()));
          if (type == PTP_DTC_AUINT32) w.u32(rng());
          if (type == PTP_DTC_AINT8) w.raw(Bytes{static_cast<uint8_t>(rng())});
        }
        break;
      }
      default:
        break;  // no value bytes the decoder could size
    }
  }
  // One list in three is cut to a length from 0 up to its full size. The cut may fall inside a
  // value, a header or even the leading count.
  if (rng() % 3 == 0) w.b.resize(rng() % (w.b.size() + 1));
  return w.b;
}

// The branch is chosen by a's type alone, so the result means something only when both types are
// equal; the caller checks that separately.
bool same_value(const MTPProperties &a, const MTPProperties &b) {
  if (a.datatype == PTP_DTC_STR) {
    // A null text equals only another null, so a decoder giving "" where the other gives null
    // counts as a difference. This also keeps null away from strcmp.
    if (a.propval.str == nullptr || b.propval.str == nullptr) return a.propval.str == b.propval.str;
    return strcmp(a.propval.str, b.propval.str) == 0;
  }
  if (a.datatype >= PTP_DTC_AINT8 && a.datatype <= PTP_DTC_AUINT128) {
    uint32_t const count = ptp_array_count(&a.propval);
    // Comparing the counts first keeps the loop inside both arrays.
    if (count != ptp_array_count(&b.propval)) return false;
    for (uint32_t i = 0; i < count; i++)
      if (memcmp(&a.propval.a->v[i], &b.propval.a->v[i], sizeof(PTPPropertyValue)) != 0)
        return false;
    return true;
  }
  // The whole value is compared, not just the bytes its type uses, so both decoders must leave the
  // unused bytes alike.
  return memcmp(&a.propval, &b.propval, sizeof(PTPPropertyValue)) == 0;
}

// The whole-device list is decoded as it arrives: whatever the list and however it is cut into
// pieces on the way, the result is the one the decoder of the whole dataset gives.
TEST(PtpPropList, WholeDeviceListDecodedOnTheWayIsTheWholeDatasetsList) {
  // The fixed seed makes each run test the same 400 lists, so a failing round number can be
  // reproduced.
  std::mt19937 rng(15);
  for (int round = 0; round < 400; round++) {
    Bytes const list = random_list(rng);
    Script ref;
    MTPProperties *want = nullptr;
    int const want_n = ptp_decode_proplist(&ref.params, list.data(),
                                           static_cast<unsigned int>(list.size()), &want);
    // A list is complete when at least the announced number of elements was decoded: 3 of 3 is, 2
    // of 5 is not. Under 4 bytes there is no count to fall short of, and testing the size first
    // keeps ptp_load32 from reading past the end.
    bool const want_complete =
        list.size() < 4 || static_cast<uint32_t>(want_n) >= ptp_load32(&ref.params, list.data());
    // Pieces of 1 split every multi-byte field and pieces of 5 fall across element borders, while
    // size + 1 delivers the list whole and is never zero, even for an empty list.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{512}, list.size() + 1}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", pieces of " << chunk);
      Script s;
      s.chunk = chunk;
      s.next().data = list;
      MTPProperties *got = nullptr;
      int n = 0;
      int complete = 0;
      ASSERT_EQ(ptp_mtp_getobjectproplist_all(&s.params, &got, &n, &complete, nullptr), PTP_RC_OK);
      EXPECT_EQ(n, want_n);
      EXPECT_EQ(complete, want_complete ? 1 : 0);
      EXPECT_EQ(got == nullptr, want == nullptr);
      // Bounded by both counts, because a wrong n is reported above without stopping the test.
      for (int i = 0; i < n && i < want_n; i++) {
        EXPECT_EQ(got[i].ObjectHandle, want[i].ObjectHandle) << i;
        EXPECT_EQ(got[i].property, want[i].property) << i;
        EXPECT_EQ(got[i].datatype, want[i].datatype) << i;
        EXPECT_TRUE(same_value(got[i], want[i])) << i;
      }
      // The list is handed to the session instead of being destroyed here, as its texts may live
      // in that session's store; both then go together when s ends.
      s.params.props = got;
      s.params.nrofprops = n;
    }
    ptp_destroy_object_prop_list(want, want_n);
  }
}

TEST(PtpPropList, EncodesAtMost127ElementsAndNullStringsAsEmpty) {
  Script s;
  std::vector<MTPProperties> props(130);
  for (size_t i = 0; i < props.size(); i++) {
    props[i] = MTPProperties{PTP_OPC_Name, PTP_DTC_STR, static_cast<uint32_t>(i), {}};
  }
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_proplist(&s.params, props.data(), 130, &len);
  // Each element is an 8-byte header plus the 3 bytes of an empty string, 11 in all, so the buffer
  // is 4 + 127 * 11 = 1401 bytes. The last three of the 130 elements are left out, and the count
  // written is 127, not 130.
  ASSERT_EQ(len, 4u + 127 * 11);
  EXPECT_EQ(ptp_load32(&s.params, buf), 127u);
  // Offset 12 is the first value: 4 bytes of list count, then 8 of element header.
  EXPECT_EQ(Bytes(buf + 12, buf + 15), (Bytes{1, 0, 0}));
  MTPProperties *back = nullptr;
  int n = ptp_decode_proplist(&s.params, buf, len, &back);
  EXPECT_EQ(n, 127);
  EXPECT_STREQ(back[5].propval.str, "");
  ptp_destroy_object_prop_list(back, n);
  free(buf);
}

// A list whose value cannot be encoded, by its type or for lack of memory, is not encoded at
// all: an element header without its value would make the rest of the list unreadable.
struct UnencodableCase {
  // Becomes part of the test's name through the generator below, so it must be unique and free of
  // spaces.
  char const *name;
  uint16_t type;    // of the second element
  long alloc_fail;  // allocation to fail (0: none); the writer's buffer is the first
};

class PtpPropListUnencodable : public testing::TestWithParam<UnencodableCase> {};

TEST_P(PtpPropListUnencodable, GivesNoBuffer) {
  Script s;
  std::vector<MTPProperties> props(3, MTPProperties{PTP_OPC_Name, PTP_DTC_STR, 1, {}});
  // The bad element sits in the middle, so a valid one is already written when encoding fails, and
  // the encoder has to give up that work too.
  props[1].datatype = GetParam().type;
  // Armed after the vector is built, so the setup cannot use up the count. With 3, the writer's
  // buffer and one further allocation succeed before the failure.
  tarvo::alloc_failure_countdown = GetParam().alloc_fail;
  // 99 is a marker: the length reads 0 afterwards only if the encoder sets it on failure.
  unsigned int len = 99;
  EXPECT_EQ(ptp_encode_proplist(&s.params, props.data(), 3, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PtpPropListUnencodable,
                         testing::Values(UnencodableCase{"int128", PTP_DTC_INT128, 0},
                                         UnencodableCase{"unknown_type", 0x1234, 0},
                                         UnencodableCase{"no_memory_for_a_value", PTP_DTC_STR, 3}),
                         [](const testing::TestParamInfo<UnencodableCase> &i) {
                           return std::string(i.param.name);
                         });

// Elements of property arrays, as the library builds lists to send.
TEST(PtpPropertyArrays, NewEntriesAreBlankAndUndefFreesNothing) {
  MTPProperties *props = nullptr;
  int n = 0;
  // Both the pointer and the count are passed by address because adding an entry can move the
  // array. Pointers to earlier entries must not be kept across calls.
  for (int i = 0; i < 100; i++) ASSERT_NE(ptp_get_new_object_prop_entry(&props, &n), nullptr);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(props[99].property, PTP_OPC_StorageID);
  EXPECT_EQ(props[99].datatype, PTP_DTC_UNDEF);
  EXPECT_EQ(props[99].propval.str, nullptr);
  props[0].propval.u64 = 0xdeadbeef;  // UNDEF: not a pointer to free
  ptp_destroy_object_prop(&props[0]);
  ptp_destroy_object_prop(nullptr);
  props[1].datatype = PTP_DTC_STR;
  props[1].propval.str = strdup("t");
  // Armed after strdup, so the allocation that fails is one made while the array grows.
  tarvo::alloc_failure_countdown = 1;
  MTPProperties *before = props;
  int grown = n;
  // A call need not allocate, so entries are added until one returns null; 2000 bounds the loop in
  // case none does.
  for (int i = 0; i < 2000 && ptp_get_new_object_prop_entry(&props, &grown) != nullptr; i++) {
  }
  // Disarmed before the checks and the cleanup, so that no later allocation fails by accident.
  tarvo::alloc_failure_countdown = 0;
  // A failed growth must leave the old array and its count usable; losing the pointer would also
  // lose the string held by the second entry.
  EXPECT_TRUE(props != nullptr && grown >= n);
  (void)before;
  // Uses grown and not n, since the loop may have added entries before the failure.
  ptp_destroy_object_prop_list(props, grown);
}

}  // namespace
