// Standard and MTP operations: requests as sent, answers as decoded.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ptp_script.h"

using tarvo::test::Bytes;
using tarvo::test::Script;
using tarvo::test::Wire;

namespace {

TEST(PtpOps, ObjectHandlesEmptyAndRefusedQueries) {
  Script s;
  s.next().data = Wire().u32(0).b;
  // The old count and the pointer to a stack object are deliberate leftovers. A successful call
  // must replace both without reading or freeing them, or the free below would be handed memory
  // that malloc never returned.
  PTPObjectHandles h{5, reinterpret_cast<uint32_t *>(&s)};
  EXPECT_EQ(ptp_getobjecthandles(&s.params, 0x00010001, 0, 0, &h), PTP_RC_OK);
  EXPECT_EQ(h.n, 0u);
  // Three parameters go out even though the last two are zero.
  EXPECT_EQ(s.sent[0].request.Nparam, 3);
  free(h.Handler);
  // A data phase too short for the count is no empty list, for any query: a folder taken for
  // empty may be deleted with what it holds.
  for (Bytes const &data : {Bytes{}, Bytes{0}, Bytes{0, 0, 0}}) {
    // Both kinds of query are tried because the one for 0xFFFFFFFF treats a refusal leniently, as
    // shown further down; that leniency must not spread to malformed data.
    for (uint32_t storage : {0x00010001u, 0xFFFFFFFFu}) {
      s.next().data = data;
      h = PTPObjectHandles{5, reinterpret_cast<uint32_t *>(&s)};
      EXPECT_EQ(ptp_getobjecthandles(&s.params, storage, 0, 0, &h), PTP_ERROR_DECODE)
          << data.size();
      // The count from before the call survives, so a failure cannot be mistaken for an empty
      // result.
      EXPECT_EQ(h.n, 5u);
    }
  }

  // A device that does not support the query over all storages yields success with an empty list.
  // The same response for a single storage is passed on as an error, and the count of 5 stays.
  s.next().response = PTP_RC_OperationNotSupported;
  h = PTPObjectHandles{5, nullptr};
  EXPECT_EQ(ptp_getobjecthandles(&s.params, 0xFFFFFFFF, 0, 0, &h), PTP_RC_OK);
  EXPECT_EQ(h.n, 0u);
  s.next().response = PTP_RC_OperationNotSupported;
  h = PTPObjectHandles{5, nullptr};
  EXPECT_EQ(ptp_getobjecthandles(&s.params, 0x00010001, 0, 0, &h), PTP_RC_OperationNotSupported);
  EXPECT_EQ(h.n, 5u);
  // A handle list that claims more than it carries is no answer, even for the all-objects query.
  s.next().data = Wire().u32(3).u32(1).b;
  EXPECT_EQ(ptp_getobjecthandles(&s.params, 0xFFFFFFFF, 0, 0, &h), PTP_ERROR_DECODE);
  // A count of 2 followed by handles 10 and 11, so element 1 is 11. The call is checked with
  // ASSERT because the next line reads through the pointer.
  s.next().data = Wire().u32(2).u32(10).u32(11).b;
  ASSERT_EQ(ptp_getobjecthandles(&s.params, 0xFFFFFFFF, 0, 0, &h), PTP_RC_OK);
  EXPECT_EQ(h.Handler[1], 11u);
  free(h.Handler);
}

TEST(PtpOps, StorageIdsWithoutDataAreEmptyAndBadDataFails) {
  Script s;
  PTPStorageIDs ids{7, nullptr};
  // No answer was queued, so this call meets a plain OK without data. For storage ids that is an
  // empty list, unlike object handles, where an absent count is a decoding error.
  EXPECT_EQ(ptp_getstorageids(&s.params, &ids), PTP_RC_OK);
  EXPECT_EQ(ids.n, 0u);
  // Two bytes of a count that needs four.
  s.next().data = {1, 0};
  EXPECT_EQ(ptp_getstorageids(&s.params, &ids), PTP_ERROR_DECODE);
}

TEST(PtpOps, TruncatedDeviceInfoFailsAndLeavesTheRecord) {
  Script s;
  // The dataset breaks off inside its first string: the length byte announces 200 characters and
  // none follow. The vendor id 6 stands before that point and can be read.
  s.next().data = Wire().u16(100).u32(6).u16(100).u8(200).b;
  EXPECT_EQ(ptp_getdeviceinfo(&s.params, &s.params.deviceinfo), PTP_ERROR_DECODE);
  // Although the id was readable, the record still holds 0: a failed decode must not leave some
  // fields new and others old. For the same reason no operation counts as supported afterwards.
  EXPECT_EQ(s.params.deviceinfo.VendorExtensionID, 0u);
  EXPECT_EQ(ptp_operation_issupported(&s.params, PTP_OC_GetDeviceInfo), 0);
}

// A dataset that decodes is never reported as one that does not, whichever allocation fails on
// the way: every failure is a lack of memory.
TEST(PtpOps, RunningOutOfMemoryIsNoUndecodableDataset) {
  Bytes const info = tarvo::test::device_info("microsoft.com: 1.0");
  // Each round makes a later allocation fail, beginning with the first. The loop has no bound of
  // its own and ends with the first round in which the call finishes before the countdown does.
  for (long fail = 1;; fail++) {
    SCOPED_TRACE(fail);
    Script s;
    s.next().data = info;
    tarvo::alloc_failure_countdown = fail;
    uint16_t const ret = ptp_getdeviceinfo(&s.params, &s.params.deviceinfo);
    // Zero means that the failure took place. It has to be read before the reset in the next line,
    // which in turn keeps a countdown still running from striking code after this call.
    bool const struck = tarvo::alloc_failure_countdown == 0;
    tarvo::alloc_failure_countdown = 0;
    if (!struck) {
      ASSERT_EQ(ret, PTP_RC_OK);
      EXPECT_STREQ(s.params.deviceinfo.SerialNumber, "SN1");
      // Shows that at least three rounds really failed, so the test cannot pass by never hitting
      // an allocation.
      EXPECT_GT(fail, 3);
      break;
    }
    EXPECT_EQ(ret, PTP_ERROR_NO_MEMORY);
  }
}

TEST(PtpOps, SendObjectInfoTakesTheAnswerOrKeepsTheRequest) {
  Script s;
  tarvo::test::Answer &a = s.next();
  // The response parameters come back as store, parent and handle, in that order.
  a.param[0] = 0x00010001;
  a.param[1] = 0;
  a.param[2] = 0x2A;
  PTPObjectInfo oi{};
  oi.Filename = const_cast<char *>("song.mp3");
  uint32_t store = 0x00010001, parent = 5, handle = 99;
  EXPECT_EQ(ptp_sendobjectinfo(&s.params, &store, &parent, &handle, &oi), PTP_RC_OK);
  EXPECT_EQ(handle, 0x2Au);
  EXPECT_EQ(parent, 0u);
  // The request carried the caller's parent 5; only afterwards did the answer replace it with 0.
  EXPECT_EQ(s.sent[0].request.Param2, 5u);
  // The name "song.mp3" takes 9 units of two bytes with its terminating zero, so the dataset is 56
  // + 18 = 74 bytes long.
  EXPECT_EQ(s.sent[0].data.size(), 56u + 2 * 9);

  // On a refusal store and parent keep the caller's values, but the handle is cleared from 99 to
  // 0, so no stale handle looks like a new object.
  s.next().response = PTP_RC_StoreFull;
  store = 0x00010001, parent = 5, handle = 99;
  EXPECT_EQ(ptp_sendobjectinfo(&s.params, &store, &parent, &handle, &oi), PTP_RC_StoreFull);
  EXPECT_EQ(store, 0x00010001u);
  EXPECT_EQ(parent, 5u);
  EXPECT_EQ(handle, 0u);
}

TEST(PtpOps, SendObjectPropListSplitsTheSizeAndKeepsTheFormatOnFailure) {
  Script s;
  s.next().response = PTP_RC_MTP_Object_Too_Large;
  MTPProperties prop{PTP_OPC_ObjectFileName, PTP_DTC_STR, 0, {}};
  prop.propval.str = const_cast<char *>("big.bin");
  uint32_t store = 0x00010001, parent = 0, handle = 0;
  EXPECT_EQ(ptp_mtp_sendobjectproplist(&s.params, &store, &parent, &handle, PTP_OFC_Undefined,
                                       4294967312ull, &prop, 1),
            PTP_RC_MTP_Object_Too_Large);
  PTPContainer const &req = s.sent[0].request;
  EXPECT_EQ(req.Nparam, 5);
  EXPECT_EQ(req.Param3, PTP_OFC_Undefined);
  // The size 4294967312 is 2^32 + 16, sent as two parameters with the high half first: 1, then 16.
  // The Android offsets in the next test use the opposite order.
  EXPECT_EQ(req.Param4, 1u);
  EXPECT_EQ(req.Param5, 16u);
  // The handle went in as 0 and comes out of the refused call holding the format code, so after a
  // failure it names no object.
  EXPECT_EQ(handle, PTP_OFC_Undefined);
}

// The operations of phones as they go out: Android's 64-bit offsets and lengths travel as two
// parameters, the low half first; the copy's handle is the response's first parameter.
TEST(PtpOps, PhoneOperationsCarryTheirParameters) {
  Script s;
  // Wider than 32 bits on purpose: the low half is 0x23456789 and the high half is 1, as the table
  // below expects.
  uint64_t const at = 0x123456789ull;
  PTPDataHandler sink;
  // One sink serves both reads, so the bytes of the second must be appended to those of the first:
  // 1, 2, 3 and then 4.
  ASSERT_EQ(ptp_init_recv_memory_handler(&sink), PTP_RC_OK);
  s.next().data = Bytes{1, 2, 3};
  EXPECT_EQ(ptp_android_getpartialobject64_to_handler(&s.params, 7, at, 10, &sink), PTP_RC_OK);
  s.next().data = Bytes{4};
  EXPECT_EQ(ptp_getpartialobject_to_handler(&s.params, 7, 99, 10, &sink), PTP_RC_OK);
  unsigned char *got = nullptr;
  unsigned long len = 0;
  // Hands the collected buffer over to the caller, who releases it with free.
  ptp_exit_recv_memory_handler(&sink, &got, &len);
  EXPECT_EQ(Bytes(got, got + len), (Bytes{1, 2, 3, 4}));
  free(got);
  unsigned char const bytes[] = {9, 8};
  EXPECT_EQ(ptp_android_sendpartialobject(&s.params, 7, at, bytes, 2), PTP_RC_OK);
  // Null data with a length of 2 is refused before anything is sent, so this call has no entry in
  // s.sent.
  EXPECT_EQ(ptp_android_sendpartialobject(&s.params, 7, at, nullptr, 2), PTP_ERROR_BAD_PARAMETER);
  EXPECT_EQ(ptp_android_truncateobject(&s.params, 7, at), PTP_RC_OK);
  EXPECT_EQ(ptp_android_begineditobject(&s.params, 7), PTP_RC_OK);
  EXPECT_EQ(ptp_android_endeditobject(&s.params, 7), PTP_RC_OK);
  EXPECT_EQ(ptp_moveobject(&s.params, 7, 0x00010002, 0), PTP_RC_OK);
  s.next().param[0] = 0x44;
  uint32_t copy = 0;
  EXPECT_EQ(ptp_copyobject(&s.params, 7, 0x00010001, 3, &copy), PTP_RC_OK);
  EXPECT_EQ(copy, 0x44u);
  s.next().response = PTP_RC_StoreFull;
  copy = 5;
  EXPECT_EQ(ptp_copyobject(&s.params, 7, 0x00010001, 3, &copy), PTP_RC_StoreFull);
  // A refused copy leaves the caller's handle alone, whereas ptp_sendobjectinfo clears it.
  EXPECT_EQ(copy, 5u);

  struct Want {
    uint16_t code;
    uint8_t nparam;
    uint32_t p[4];
  } const want[] = {
      {PTP_OC_ANDROID_GetPartialObject64, 4, {7, 0x23456789, 1, 10}},
      {PTP_OC_GetPartialObject, 3, {7, 99, 10, 0}},
      {PTP_OC_ANDROID_SendPartialObject, 4, {7, 0x23456789, 1, 2}},
      {PTP_OC_ANDROID_TruncateObject, 3, {7, 0x23456789, 1, 0}},
      {PTP_OC_ANDROID_BeginEditObject, 1, {7, 0, 0, 0}},
      {PTP_OC_ANDROID_EndEditObject, 1, {7, 0, 0, 0}},
      {PTP_OC_MoveObject, 3, {7, 0x00010002, 0, 0}},
      {PTP_OC_CopyObject, 3, {7, 0x00010001, 3, 0}},
  };
  // Nine requests for the eight rows of the table: the ninth is the refused copy, which repeats
  // the parameters of the one before.
  ASSERT_EQ(s.sent.size(), 9u);
  for (size_t i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    PTPContainer const &r = s.sent[i].request;
    EXPECT_EQ(r.Code, want[i].code);
    EXPECT_EQ(r.Nparam, want[i].nparam);
    uint32_t const params[] = {r.Param1, r.Param2, r.Param3, r.Param4};
    for (int k = 0; k < want[i].nparam; k++) EXPECT_EQ(params[k], want[i].p[k]) << k;
  }
  EXPECT_EQ(s.sent[2].data, (Bytes{9, 8}));
}

TEST(PtpOps, SetObjectPropListSendsAtMost127) {
  Script s;
  std::vector<MTPProperties> props(200, MTPProperties{PTP_OPC_Rating, PTP_DTC_UINT16, 1, {}});
  EXPECT_EQ(ptp_mtp_setobjectproplist(&s.params, props.data(), 200), PTP_RC_OK);
  // A count of four bytes, then 127 elements of 10 bytes: handle 4, property code 2, data type 2
  // and value 2. The other 73 properties are not in this request, although the call returns OK.
  ASSERT_EQ(s.sent[0].data.size(), 4u + 127 * 10);
  EXPECT_EQ(ptp_load32(&s.params, s.sent[0].data.data()), 127u);
  EXPECT_EQ(s.sent[0].request.Nparam, 0);
}

TEST(PtpOps, PropertyListsThatCannotBeEncodedAreNotSent) {
  Script s;
  std::vector<MTPProperties> props(2, MTPProperties{PTP_OPC_Rating, PTP_DTC_UINT16, 1, {}});
  // Only the second element has a type that cannot be encoded, yet the whole list is refused
  // instead of going out shortened.
  props[1].datatype = PTP_DTC_UINT128;
  EXPECT_EQ(ptp_mtp_setobjectproplist(&s.params, props.data(), 2), PTP_ERROR_BAD_PARAMETER);
  uint32_t store = 0x00010001, parent = 0, handle = 0;
  EXPECT_EQ(ptp_mtp_sendobjectproplist(&s.params, &store, &parent, &handle, PTP_OFC_Undefined, 16,
                                       props.data(), 2),
            PTP_ERROR_BAD_PARAMETER);
  // Without the memory for a list, neither goes out either.
  props[1].datatype = PTP_DTC_UINT16;
  tarvo::alloc_failure_countdown = 1;
  EXPECT_EQ(ptp_mtp_setobjectproplist(&s.params, props.data(), 2), PTP_ERROR_NO_MEMORY);
  // The countdown is used up by the failure it causes, so it is set again for each call.
  tarvo::alloc_failure_countdown = 1;
  EXPECT_EQ(ptp_mtp_sendobjectproplist(&s.params, &store, &parent, &handle, PTP_OFC_Undefined, 16,
                                       props.data(), 2),
            PTP_ERROR_NO_MEMORY);
  EXPECT_TRUE(s.sent.empty());
}

TEST(PtpOps, ReferencesAndSupportedProperties) {
  Script s;
  // Again a pointer that must not be freed or followed: an answer without references has to
  // replace it with null.
  uint32_t *refs = reinterpret_cast<uint32_t *>(&s);
  uint32_t n = 3;
  EXPECT_EQ(ptp_mtp_getobjectreferences(&s.params, 4, &refs, &n), PTP_RC_OK);
  EXPECT_EQ(refs, nullptr);
  EXPECT_EQ(n, 0u);
  uint32_t out[2] = {7, 8};
  EXPECT_EQ(ptp_mtp_setobjectreferences(&s.params, 4, out, 2), PTP_RC_OK);
  EXPECT_EQ(s.sent[1].data, Wire().u32(2).u32(7).u32(8).b);

  s.next().data = Wire().u32(0).b;
  uint16_t *codes = nullptr;
  EXPECT_EQ(ptp_mtp_getobjectpropssupported(&s.params, PTP_OFC_MP3, &n, &codes), PTP_RC_OK);
  EXPECT_EQ(n, 0u);
  // Zero supported properties still give an allocated array, which the caller frees; an empty
  // reference list gives null instead.
  EXPECT_NE(codes, nullptr);
  free(codes);
}

TEST(PtpOps, PropertyValuesTravelInBothDirections) {
  Script s;
  s.next().data = Wire().str("Jukebox").b;
  PTPPropertyValue v{};
  EXPECT_EQ(ptp_getdevicepropvalue(&s.params, PTP_DPC_MTP_DeviceFriendlyName, &v, PTP_DTC_STR),
            PTP_RC_OK);
  EXPECT_STREQ(v.str, "Jukebox");
  // Sends the string that was just received. The value stays with the caller, who frees it after
  // the call.
  EXPECT_EQ(ptp_mtp_setobjectpropvalue(&s.params, 3, PTP_OPC_Name, &v, PTP_DTC_STR), PTP_RC_OK);
  EXPECT_EQ(s.sent[1].data, Wire().str("Jukebox").b);
  EXPECT_EQ(s.sent[1].request.Param2, PTP_OPC_Name);
  free(v.str);
  s.next().data = Wire().u16(0x1234).b;
  EXPECT_EQ(ptp_mtp_getobjectpropvalue(&s.params, 3, PTP_OPC_Rating, &v, PTP_DTC_UINT16),
            PTP_RC_OK);
  EXPECT_EQ(v.u16, 0x1234);
  // A value that cannot be packed for lack of memory is not sent as an empty one.
  v.str = nullptr;
  tarvo::alloc_failure_countdown = 1;
  EXPECT_EQ(ptp_setdevicepropvalue(&s.params, PTP_DPC_MTP_DeviceFriendlyName, &v, PTP_DTC_STR),
            PTP_ERROR_NO_MEMORY);
  // Three requests came before: a read, a write and a read. The failed write added none.
  EXPECT_EQ(s.sent.size(), 3u);
}

// A value that does not decode is no value: empty and cut answers fail, device and object
// property alike, and an array cut short takes its elements with it.
TEST(PtpOps, UndecodableValuesFail) {
  struct Case {
    uint16_t type;
    Bytes data;
  };
  // Each entry is short of its own type: one byte of two, four of eight, a string that announces 3
  // characters but carries one, and an array that announces 3 elements but carries one.
  Case const cases[] = {{PTP_DTC_UINT16, {}},           {PTP_DTC_UINT16, {1}},
                        {PTP_DTC_UINT64, {1, 2, 3, 4}}, {PTP_DTC_STR, {}},
                        {PTP_DTC_STR, {3, 'a', 0}},     {PTP_DTC_AUINT16, Wire().u32(3).u16(1).b}};
  for (Case const &c : cases) {
    for (bool object : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.type << " " << c.data.size() << " " << object);
      Script s;
      s.next().data = c.data;
      PTPPropertyValue v{};
      uint16_t const ret =
          object ? ptp_mtp_getobjectpropvalue(&s.params, 3, PTP_OPC_Name, &v, c.type)
                 : ptp_getdevicepropvalue(&s.params, PTP_DPC_MTP_DeviceFriendlyName, &v, c.type);
      EXPECT_EQ(ret, PTP_ERROR_DECODE);
      // The value began zeroed, and the failed call must leave nothing partial in the bytes that
      // u64 reads.
      EXPECT_EQ(v.u64, 0u);
    }
  }
}

TEST(PtpOps, PropListRequestAndAllocationFailure) {
  Script s;
  s.next().data = Wire().u32(1).u32(8).u16(PTP_OPC_ObjectSize).u16(PTP_DTC_UINT64).u64(5).b;
  MTPProperties *props = nullptr;
  int n = -1;
  EXPECT_EQ(ptp_mtp_getobjectproplist(&s.params, 0xFFFFFFFF, &props, &n), PTP_RC_OK);
  // Refers to an entry of s.sent, so it is read before the next call, which adds another entry.
  PTPContainer const &req = s.sent[0].request;
  EXPECT_EQ(req.Nparam, 5);
  EXPECT_EQ(req.Param1, 0xFFFFFFFFu);
  EXPECT_EQ(req.Param3, 0xFFFFFFFFu);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(props[0].propval.u64, 5u);
  ptp_destroy_object_prop_list(props, n);

  s.next().data = Wire().u32(1).u32(8).u16(PTP_OPC_ObjectSize).u16(PTP_DTC_UINT64).u64(5).b;
  props = nullptr;
  tarvo::alloc_failure_countdown = 3;  // handler state, sink, then the element array
  EXPECT_EQ(ptp_mtp_getobjectproplist(&s.params, 8, &props, &n), PTP_ERROR_NO_MEMORY);
  EXPECT_EQ(props, nullptr);
  // The first call had set n to 1, so the 0 comes from the failing call itself.
  EXPECT_EQ(n, 0);
}

}  // namespace
