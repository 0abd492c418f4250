// The transaction engine, the memory and descriptor handlers and the message channels, through
// the scripted transport.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ptp_script.h"

using tarvo::test::Bytes;
using tarvo::test::Script;

namespace {

// All other fields are zero, so the request has no parameters unless the test adds them.
PTPContainer op(uint16_t code) {
  PTPContainer c{};
  c.Code = code;
  return c;
}

TEST(PtpEngine, NullRecordOrContainerSendsNothing) {
  Script s;
  s.params.transaction_id = 7;
  PTPContainer c = op(PTP_OC_GetDeviceInfo);
  EXPECT_EQ(ptp_transaction_new(nullptr, &c, PTP_DP_NODATA, 0, nullptr), PTP_ERROR_BAD_PARAMETER);
  EXPECT_EQ(ptp_transaction_new(&s.params, nullptr, PTP_DP_NODATA, 0, nullptr),
            PTP_ERROR_BAD_PARAMETER);
  // The arguments are checked before an id is taken, so a refused call leaves no gap in the
  // numbering.
  EXPECT_EQ(s.params.transaction_id, 7u);
  EXPECT_TRUE(s.sent.empty());
}

// Each phase failure: the code comes back, the id is spent, and later phases do not run.
struct PhaseFailure {
  const char *name;
  // The first three are the scripted results of the phases in the order they run; the last is what
  // the transaction must return.
  uint16_t sendreq, dataphase, response, expected;
  bool response_read;
};

class PtpEnginePhases : public testing::TestWithParam<PhaseFailure> {};

TEST_P(PtpEnginePhases, FailureEndsTheTransaction) {
  PhaseFailure const &f = GetParam();
  Script s;
  // Queues an answer and returns a reference to it, so the script is filled in before the
  // transaction runs.
  tarvo::test::Answer &a = s.next();
  a.sendreq = f.sendreq;
  a.dataphase = f.dataphase;
  a.response = f.response;
  a.data = {1, 2, 3};
  unsigned char *data = nullptr;
  unsigned int len = 99;
  PTPContainer c = op(PTP_OC_GetObject);
  EXPECT_EQ(ptp_transaction(&s.params, &c, PTP_DP_GETDATA, 0, &data, &len), f.expected);
  free(data);
  // The id goes from 0 to 1 even when the request itself could not be sent, so a later transaction
  // does not reuse it.
  EXPECT_EQ(s.params.transaction_id, 1u);
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].response_read, f.response_read);
  EXPECT_TRUE(s.answers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, PtpEnginePhases,
    testing::Values(PhaseFailure{"request", PTP_ERROR_IO, PTP_RC_OK, PTP_RC_OK, PTP_ERROR_IO,
                                 false},
                    PhaseFailure{"data", PTP_RC_OK, PTP_ERROR_DATA_MISSING, PTP_RC_OK,
                                 PTP_ERROR_DATA_MISSING, false},
                    PhaseFailure{"response", PTP_RC_OK, PTP_RC_OK, PTP_RC_AccessDenied,
                                 PTP_RC_AccessDenied, true}),
    [](const testing::TestParamInfo<PhaseFailure> &i) { return std::string(i.param.name); });

TEST(PtpEngine, OpenSessionCarriesIdZeroAndTheNextRequestIdOne) {
  Script s;
  // Leftover values from an earlier session. Opening must clear both before its request goes out,
  // and the new session id counts from the next request on. The reset is there just to be that
  // next request.
  s.params.transaction_id = 41;
  s.params.session_id = 3;
  EXPECT_EQ(ptp_opensession(&s.params, 1), PTP_RC_OK);
  EXPECT_EQ(ptp_resetdevice(&s.params), PTP_RC_OK);
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.sent[0].request.Code, PTP_OC_OpenSession);
  EXPECT_EQ(s.sent[0].request.Transaction_ID, 0u);
  EXPECT_EQ(s.sent[0].request.SessionID, 0u);
  EXPECT_EQ(s.sent[0].request.Param1, 1u);
  EXPECT_EQ(s.sent[0].request.Nparam, 1);
  EXPECT_EQ(s.sent[1].request.Transaction_ID, 1u);
  EXPECT_EQ(s.sent[1].request.SessionID, 1u);
  EXPECT_EQ(s.debugs.front(), "PTP: Opening session");
}

TEST(PtpEngine, FailedOpenSessionStillSetsTheSession) {
  Script s;
  s.next().response = PTP_RC_SessionAlreadyOpened;
  EXPECT_EQ(ptp_opensession(&s.params, 1), PTP_RC_SessionAlreadyOpened);
  // The id is stored whatever the response. When the device says a session is already open, later
  // requests then carry id 1 and not the 0 of the opening request.
  EXPECT_EQ(s.params.session_id, 1u);
}

TEST(PtpEngine, CloseSessionKeepsIds) {
  Script s;
  s.params.transaction_id = 5;
  s.params.session_id = 1;
  EXPECT_EQ(ptp_closesession(&s.params), PTP_RC_OK);
  // Closing takes one id like other transactions, but resets neither number; that is left to the
  // next opening.
  EXPECT_EQ(s.params.transaction_id, 6u);
  EXPECT_EQ(s.params.session_id, 1u);
}

TEST(PtpEngine, SequenceMismatchIsABadParameterWithOneMessage) {
  Script s;
  s.params.transaction_id = 5;
  // Shifts the id in the answer, so the response to request 5 claims to be for 6. Such a response
  // belongs to another transaction and its code must not be taken as the result.
  s.next().id_offset = 1;
  PTPContainer c = op(PTP_OC_ResetDevice);
  EXPECT_EQ(ptp_transaction_new(&s.params, &c, PTP_DP_NODATA, 0, nullptr), PTP_ERROR_BAD_PARAMETER);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], "PTP: Sequence number mismatch 6 vs expected 5.");
}

TEST(PtpEngine, CancelledTransferSendsCancelForItsIdAndReadsNoResponse) {
  for (uint16_t cancel : {PTP_RC_OK, PTP_ERROR_IO}) {
    Script s;
    s.params.transaction_id = 9;
    tarvo::test::Answer &a = s.next();
    a.dataphase = PTP_ERROR_TRANSFER_CANCELLED;
    a.cancel = cancel;
    unsigned char *data = nullptr;
    PTPContainer c = op(PTP_OC_GetObject);
    // A cancel that goes through leaves the transfer's own code. If sending the cancel fails, its
    // error replaces that code, because the device may not know that the transfer ended.
    uint16_t const expected = cancel == PTP_RC_OK ? PTP_ERROR_TRANSFER_CANCELLED : cancel;
    EXPECT_EQ(ptp_transaction(&s.params, &c, PTP_DP_GETDATA, 0, &data, nullptr), expected);
    free(data);
    EXPECT_EQ(s.cancels, std::vector<uint32_t>{9});
    EXPECT_FALSE(s.sent[0].response_read);
  }
}

TEST(PtpEngine, UnknownDirectionAfterTheRequestReadsNoResponse) {
  Script s;
  PTPContainer c = op(PTP_OC_GetObject);
  // The value 3 is none of the three directions. It is noticed once the request is out, which is
  // why one request is recorded although the call fails.
  EXPECT_EQ(ptp_transaction_new(&s.params, &c, 3, 0, nullptr), PTP_ERROR_BAD_PARAMETER);
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_FALSE(s.sent[0].response_read);
}

TEST(PtpEngine, ReceiveWithoutBytesGivesNullAndTheResponseCode) {
  Script s;
  s.next().response = PTP_RC_AccessDenied;
  // A pointer that must not be freed stands in the output, so leaving it untouched would show.
  // With no bytes received the result is null and length 0, and the device's code still comes
  // back.
  unsigned char *data = reinterpret_cast<unsigned char *>(&s);
  unsigned int len = 77;
  PTPContainer c = op(PTP_OC_GetObject);
  EXPECT_EQ(ptp_transaction(&s.params, &c, PTP_DP_GETDATA, 0, &data, &len), PTP_RC_AccessDenied);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(PtpEngine, ReceiveAndSendMoveTheBytesThroughMemory) {
  Script s;
  // The size 5000 is no multiple of 7 (714 * 7 = 4998), so a short piece of 2 bytes is left at the
  // end.
  s.chunk = 7;
  Bytes big(5000);
  // As 31 is odd, the values repeat after 256 bytes and not sooner, so a lost or swapped piece
  // changes the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 31);
  s.next().data = big;
  unsigned char *data = nullptr;
  unsigned int len = 0;
  PTPContainer c = op(PTP_OC_GetObject);
  ASSERT_EQ(ptp_transaction(&s.params, &c, PTP_DP_GETDATA, 0, &data, &len), PTP_RC_OK);
  ASSERT_EQ(len, big.size());
  EXPECT_EQ(Bytes(data, data + len), big);
  // Sending reads the buffer without taking it over, so it is freed by the caller afterwards.
  EXPECT_EQ(ptp_sendobject(&s.params, data, len, nullptr), PTP_RC_OK);
  free(data);
  EXPECT_EQ(s.sent.back().data, big);
}

// Device Busy: the transaction is asked again, as a new one with the same request, a bounded
// number of times; a transaction that cannot be repeated exactly is not.
struct BusyCase {
  const char *name;
  int busy_answers;       // Busy answers before an OK (more than the bound: Busy stays)
  uint16_t phase;         // PTP_DP_NODATA, PTP_DP_GETDATA or PTP_DP_SENDDATA
  bool from_descriptor;   // the send's source is a descriptor
  bool data_before_busy;  // the receive got bytes before the Busy
  size_t transactions;
  uint16_t result;
};

class PtpEngineBusy : public testing::TestWithParam<BusyCase> {};

TEST_P(PtpEngineBusy, IsAskedAgainWhereTheTransactionCanRepeat) {
  BusyCase const &c = GetParam();
  Script s;
  for (int i = 0; i < c.busy_answers; i++) {
    tarvo::test::Answer &a = s.next();
    a.response = PTP_RC_DeviceBusy;
    // Bytes that already reached the receiver cannot be taken back, and a second try would append
    // to them.
    if (c.data_before_busy) a.data = {9};
  }
  // This answer follows the Busy ones. It stays unused when the engine gives up or must not
  // repeat.
  s.next().data = Bytes{1, 2, 3};
  PTPContainer req = op(c.phase == PTP_DP_SENDDATA ? PTP_OC_SendObject : PTP_OC_GetObject);
  req.Param1 = 42;
  req.Nparam = 1;
  Bytes const payload = {7, 8, 9, 10};
  uint16_t ret = 0;
  if (c.phase == PTP_DP_SENDDATA && c.from_descriptor) {
    char path[] = "/tmp/ptp_engine_busyXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The name is removed at once; the file lives on until the descriptor is closed, even if an
    // assertion ends the test early.
    unlink(path);
    ASSERT_EQ(write(fd, payload.data(), payload.size()), 4);
    // The write left the position at the end, and the send reads from the current position.
    lseek(fd, 0, SEEK_SET);
    ret = ptp_sendobject_fromfd(&s.params, fd, 4, nullptr);
    close(fd);
  } else if (c.phase == PTP_DP_SENDDATA) {
    // Sends and receives share one pointer-to-pointer argument, which is why the const is cast
    // away. The vector keeps owning the bytes.
    unsigned char *buf = const_cast<unsigned char *>(payload.data());
    ret = ptp_transaction(&s.params, &req, PTP_DP_SENDDATA, 4, &buf, nullptr);
  } else {
    unsigned char *data = nullptr;
    unsigned int len = 0;
    ret = ptp_transaction(&s.params, &req, c.phase, 0, &data, &len);
    // The data is compared on success alone, since a receive that ended in Busy may hold the bytes
    // that came before it.
    if (ret == PTP_RC_OK && c.phase == PTP_DP_GETDATA) {
      EXPECT_EQ(Bytes(data, data + len), (Bytes{1, 2, 3}));
    }
    free(data);
  }
  EXPECT_EQ(ret, c.result);
  ASSERT_EQ(s.sent.size(), c.transactions);
  for (size_t i = 0; i < s.sent.size(); i++) {
    EXPECT_EQ(s.sent[i].request.Transaction_ID, i);
    // The requests are compared with the first one sent and not with req, as the descriptor send
    // builds its own request. Only the id may differ: it counts up from 0, one for each try.
    EXPECT_EQ(s.sent[i].request.Code, s.sent[0].request.Code);
    EXPECT_EQ(s.sent[i].request.Param1, s.sent[0].request.Param1);
    if (c.phase == PTP_DP_SENDDATA) {
      EXPECT_EQ(s.sent[i].data, payload);
    }
  }
}

// The bound is five transactions in all. Four Busy answers and an OK just fit, while nine Busy
// answers stop after the fifth with Busy as the result. The last send is not repeated because its
// descriptor has already been read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtpEngineBusy,
    testing::Values(
        BusyCase{"once_without_data", 1, PTP_DP_NODATA, false, false, 2, PTP_RC_OK},
        BusyCase{"once_before_data", 1, PTP_DP_GETDATA, false, false, 2, PTP_RC_OK},
        BusyCase{"four_times", 4, PTP_DP_GETDATA, false, false, 5, PTP_RC_OK},
        BusyCase{"always", 9, PTP_DP_GETDATA, false, false, 5, PTP_RC_DeviceBusy},
        BusyCase{"once_after_some_data", 1, PTP_DP_GETDATA, false, true, 1, PTP_RC_DeviceBusy},
        BusyCase{"send_from_memory", 1, PTP_DP_SENDDATA, false, false, 2, PTP_RC_OK},
        BusyCase{"send_from_descriptor", 1, PTP_DP_SENDDATA, true, false, 1, PTP_RC_DeviceBusy}),
    [](const testing::TestParamInfo<BusyCase> &i) { return std::string(i.param.name); });

TEST(PtpEngine, MemoryGetfuncHandsOutOnlyTheRest) {
  unsigned char src[5] = {1, 2, 3, 4, 5};
  PTPMemHandlerPrivate state{src, 5, 0};
  unsigned char dst[8];
  unsigned long got = 0;
  // From 5 bytes, asking for 3 gives 3, asking for 4 gives the 2 that are left, and asking again
  // gives 0. Running out is not an error: the code stays OK and the count tells the caller.
  struct Step {
    unsigned long want, got;
  } const steps[] = {{3, 3}, {4, 2}, {4, 0}};
  for (Step const &step : steps) {
    EXPECT_EQ(memory_getfunc(nullptr, &state, step.want, dst, &got), PTP_RC_OK);
    EXPECT_EQ(got, step.got);
  }
  // Each call writes at the start of the destination, so the second put byte 4 there, and the
  // third, with nothing left, did not touch it.
  EXPECT_EQ(dst[0], 4);
  EXPECT_EQ(state.curoff, 5u);
}

TEST(PtpEngine, ReceiveWithoutARecordStillHandsOutAnEmptyBuffer) {
  // Callers free the buffer whatever the result.
  unsigned char marker = 0;
  // Points to the stack, so a caller's free would go wrong if the early return did not replace it
  // with null.
  unsigned char *data = &marker;
  unsigned int len = 7;
  PTPContainer c = op(PTP_OC_GetDeviceInfo);
  EXPECT_EQ(ptp_transaction(nullptr, &c, PTP_DP_GETDATA, 0, &data, &len), PTP_ERROR_BAD_PARAMETER);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(PtpEngine, MemorySinkStopsWhereNoDatasetCanReach) {
  // A container of unknown length can go on for ever; a dataset in memory cannot be longer than
  // a container with a length (4 GiB - 12 bytes).
  unsigned char bytes[16] = {};
  unsigned long put = 1;
  // The position is 8 bytes below the limit, so the 16 bytes would end 8 beyond it. The sink must
  // refuse the block as a whole before allocating, hence no bytes taken and a null buffer.
  PTPMemHandlerPrivate state{nullptr, 0, 0xFFFFFFFFul - 12 - 8};
  EXPECT_EQ(memory_putfunc(nullptr, &state, sizeof bytes, bytes, &put), PTP_ERROR_DECODE);
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(state.data, nullptr);
}

TEST(PtpEngine, AllocationFailuresEndInNonOkCodes) {
  Script s;
  unsigned char byte = 1;
  unsigned char *out = &byte;
  PTPContainer c = op(PTP_OC_SendObject);
  // A countdown of 1 makes the next allocation fail. That happens while the handler is set up,
  // before the request goes out, so nothing is recorded as sent.
  tarvo::alloc_failure_countdown = 1;
  EXPECT_EQ(ptp_transaction(&s.params, &c, PTP_DP_SENDDATA, 1, &out, nullptr), PTP_ERROR_NO_MEMORY);
  EXPECT_TRUE(s.sent.empty());
  tarvo::alloc_failure_countdown = 1;
  EXPECT_EQ(ptp_transaction(&s.params, &c, PTP_DP_GETDATA, 0, &out, nullptr), PTP_ERROR_NO_MEMORY);
  EXPECT_EQ(out, nullptr);
  // The sink cannot grow: the data phase fails, the response is not read.
  s.next().data = Bytes(600, 0xab);
  // The first allocation succeeds and the second, which grows the sink for the received bytes,
  // fails. By then the request has been sent, so this failure takes the same way as a broken data
  // phase.
  tarvo::alloc_failure_countdown = 2;
  EXPECT_EQ(ptp_transaction(&s.params, &c, PTP_DP_GETDATA, 0, &out, nullptr), PTP_ERROR_NO_MEMORY);
  free(out);
  EXPECT_FALSE(s.sent.back().response_read);
  tarvo::alloc_failure_countdown = 1;
  EXPECT_EQ(ptp_getobject_tofd(&s.params, 1, 1), PTP_ERROR_NO_MEMORY);
}

TEST(PtpEngine, DescriptorHandlersStreamAndReportFailures) {
  Script s;
  char path[] = "/tmp/ptp_engine_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  s.next().data = Bytes{'a', 'b', 'c'};
  EXPECT_EQ(ptp_getobject_tofd(&s.params, 5, fd), PTP_RC_OK);
  EXPECT_EQ(s.sent[0].request.Param1, 5u);
  // The receive left the position at the end of the file; without the rewind the send would find
  // no bytes.
  lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(ptp_sendobject_fromfd(&s.params, fd, 3, nullptr), PTP_RC_OK);
  EXPECT_EQ(s.sent[1].data, (Bytes{'a', 'b', 'c'}));
  close(fd);
  // The descriptor is closed by now, so writing and reading through it fail. One byte is queued so
  // that the receive has something to write, and both failures come back as a general error.
  s.next().data = Bytes{'x'};
  EXPECT_EQ(ptp_getobject_tofd(&s.params, 5, fd), PTP_RC_GeneralError);
  EXPECT_EQ(ptp_sendobject_fromfd(&s.params, fd, 3, nullptr), PTP_RC_GeneralError);
}

TEST(PtpEngine, MessagesWithoutReceiverGoToStderrWithANewline) {
  // No message receivers are set in this zeroed record, so both calls format the text themselves
  // and add the newline the format lacks.
  PTPParams p{};
  testing::internal::CaptureStderr();
  ptp_error(&p, "code %04x", 0x2002);
  ptp_debug(&p, "d%d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "code 2002\nd1\n");
}

// Leak detection checks this one: every owned text and array goes, array values in the
// property cache included.
TEST(PtpEngine, FreeParamsReleasesWhatTheRecordOwnsAndMayRunTwice) {
  Script s;
  PTPParams &p = s.params;
  // Everything hung on the record comes from calloc or strdup, to match the free calls, and calloc
  // leaves the fields not set here null.
  p.props = static_cast<MTPProperties *>(calloc(2, sizeof(MTPProperties)));
  p.nrofprops = 2;
  // The datatype decides which member of the value is released: the text for a string, the array
  // for an array type. A wrong type would leak the value or free the wrong pointer.
  p.props[0].datatype = PTP_DTC_STR;
  p.props[0].propval.str = strdup("name");
  p.props[1].datatype = PTP_DTC_AUINT8;
  p.props[1].propval.a = ptp_new_array(1);
  p.handles.n = 1;
  p.handles.Handler = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
  p.objectinfo = static_cast<PTPObjectInfo *>(calloc(1, sizeof(PTPObjectInfo)));
  p.objectinfo[0].Filename = strdup("f");
  p.objectinfo[0].Keywords = strdup("k");
  p.deviceinfo.Model = strdup("m");
  p.deviceinfo.OperationsSupported = static_cast<uint16_t *>(calloc(1, 2));
  p.cameraname = strdup("c");
  ptp_free_params(&p);
  // Pointers go to null and counts to 0 together. A stale pointer would be freed twice on the next
  // run, and a stale count would lead a loop through a null array.
  EXPECT_EQ(p.props, nullptr);
  EXPECT_EQ(p.nrofprops, 0);
  EXPECT_EQ(p.handles.Handler, nullptr);
  EXPECT_EQ(p.handles.n, 0u);
  EXPECT_EQ(p.objectinfo, nullptr);
  EXPECT_EQ(p.deviceinfo.Model, nullptr);
  EXPECT_EQ(p.deviceinfo.OperationsSupported, nullptr);
  EXPECT_EQ(p.cameraname, nullptr);
  // The fixture frees the record once more.
}

TEST(PtpEngine, ErrorTableKeepsItsRowsAndEndRow) {
  int rows = 0;
  while (ptp_errors[rows].txt != nullptr) rows++;
  // The count leaves out the end row, which is recognised by its null text and has the code 0.
  // Loops over the table rely on that row to stop.
  EXPECT_EQ(rows, 40);
  EXPECT_EQ(ptp_errors[rows].n, 0);
  EXPECT_STREQ(ptp_errors[1].txt, "PTP: OK!");
  // Fixed positions catch a row that was added, dropped or moved; index 39 is the last of the 40
  // rows.
  EXPECT_EQ(ptp_errors[33].n, PTP_RC_EK_FilenameRequired);
  EXPECT_EQ(ptp_errors[36].n, PTP_ERROR_IO);
  EXPECT_EQ(ptp_errors[39].n, PTP_ERROR_RESPONSE_MISSING);
}

}  // namespace
