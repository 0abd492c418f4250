// The PTP-over-USB transport on the wire: each phase runs against a device on the virtual bus
// whose IN traffic the test scripts, and the traffic log shows what the transport did.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>

#include "session_support.h"
#include "usb_test_support.h"

namespace {

using namespace tarvo::test;

constexpr int kIn = 0x81, kOut = 0x02, kInt = 0x83;
constexpr uint16_t kGetObject = PTP_OC_GetObject;
// The longest bulk call of a data phase.
constexpr int kCall = int(PTP_USB_TRANSFER_LEN);

// A device function that takes every OUT transfer and class request and answers nothing on its
// own: the test queues the IN traffic.
class Scripted : public vusb::Function {
 public:
  // Returning the full length accepts an OUT request whole. IN requests stall, so the device
  // offers no status or descriptor of its own here.
  int control(vusb::Setup const &setup, uint8_t *) override {
    return (setup.request_type & 0x80) == 0 ? setup.length : vusb::kStall;
  }
};

class Transport : public testing::Test {
 protected:
  void SetUp() override {
    vusb::reset();
    // Without root hubs the plugged device is the only one that the scan in open() can find.
    vusb::set_root_hubs(false);
  }
  void TearDown() override {
    // The handle is closed before the reset takes its device away. It is null when the test never
    // called open().
    if (usb_.handle != nullptr) usb_close(usb_.handle);
    vusb::reset();
  }

  // Plugs a device whose OUT traffic goes nowhere and whose IN traffic is what the test queues,
  // and opens it as the connection would.
  void open(uint32_t flags = 0, uint16_t maxpacket = 512) {
    // Scripted takes the place of an MTP responder, so no reply appears that the test did not
    // queue.
    dev_ = &vusb::plug(vusb::add_bus(), vusb::mtp_descriptors(0x0b20, 0xddee, maxpacket),
                       std::make_shared<Scripted>());
    struct usb_device *found = nullptr;
    for (struct usb_bus *bus = init_usb(); bus != nullptr; bus = bus->next)
      for (struct usb_device *d = bus->devices; d != nullptr; d = d->next) found = d;
    ASSERT_NE(found, nullptr);
    usb_.handle = usb_open(found);
    ASSERT_NE(usb_.handle, nullptr);
    usb_.inep = kIn;
    usb_.outep = kOut;
    usb_.intep = kInt;
    // The packet size decides how transfers are cut and when one needs an explicit end, so it has
    // to agree with the descriptors plugged above.
    usb_.inep_maxpacket = usb_.outep_maxpacket = maxpacket;
    usb_.timeout = 10000;
    usb_.rawdevice.device_entry.device_flags = flags;
    // The container helpers and the expected bytes in these tests are little-endian.
    params_.byteorder = PTP_DL_LE;
    params_.data = &usb_;
    params_.transaction_id = 8;  // the running transaction carries id 7
    // Collects the transport's debug and error messages for comparison.
    messages_.install(params_);
    // Drops the traffic of scanning and opening, so tests can compare complete lists of transfers.
    vusb::log().clear();
  }

  // The transport's phases in the session record, as the connection installs them, for whole
  // transactions through the engine.
  void install_transport() {
    params_.sendreq_func = ptp_usb_sendreq;
    params_.senddata_func = ptp_usb_senddata;
    params_.getresp_func = ptp_usb_getresp;
    params_.getdata_func = ptp_usb_getdata;
    params_.cancelreq_func = ptp_usb_control_cancel_request;
  }

  void queue(std::vector<uint8_t> bytes,
             vusb::InTransfer::Trailer trailer = vusb::InTransfer::kZeroLengthPacket) {
    // One call makes one transfer, and transfers are read in the order they were queued. A
    // response therefore has to be queued after its data.
    dev_->queue_in(kIn, in_transfer(std::move(bytes), trailer));
  }

  PTPContainer request(uint16_t code = kGetObject) {
    PTPContainer c{};
    c.Code = code;
    // One below params_.transaction_id, which already names the next transaction. A test that
    // changes one has to keep this distance.
    c.Transaction_ID = 7;
    return c;
  }

  uint16_t getdata(Recorder &sink, uint16_t code = kGetObject) {
    PTPContainer req = request(code);
    return ptp_usb_getdata(&params_, &req, &sink.handler, &transfer_);
  }

  uint16_t senddata(Source &source, uint16_t code = PTP_OC_SendObject) {
    PTPContainer req = request(code);
    return ptp_usb_senddata(&params_, &req, source.bytes.size(), &source.handler, &transfer_);
  }

  vusb::Device *dev_ = nullptr;
  PTP_USB usb_{};
  PTPParams params_{};
  PTPTransfer transfer_{};  // the transfer record getdata() and senddata() pass
  Messages messages_;
};

// ---- request phase ----

TEST_F(Transport, RequestCarriesItsParametersAndNothingMore) {
  open();
  PTPContainer req = request(PTP_OC_GetObjectHandles);
  req.Param1 = 0x11111111;
  req.Param2 = 0x22222222;
  req.Param3 = 0x33333333;
  req.Param4 = 0x44444444;
  req.Param5 = 0x55555555;
  req.Nparam = 0;
  ASSERT_EQ(ptp_usb_sendreq(&params_, &req, nullptr), PTP_RC_OK);
  req.Nparam = 5;
  ASSERT_EQ(ptp_usb_sendreq(&params_, &req, &transfer_), PTP_RC_OK);
  EXPECT_EQ(transfer_.request_sent, 1);
  EXPECT_EQ(transfer_.done, 32u);

  std::vector<vusb::LogEntry> writes = traffic(Call::bulk_write, kOut);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].data, container(PTP_USB_CONTAINER_COMMAND, PTP_OC_GetObjectHandles, 7, {}));
  std::vector<uint8_t> params;
  for (uint32_t p : {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u, 0x55555555u})
    put32(params, p);
  EXPECT_EQ(writes[1].data,
            container(PTP_USB_CONTAINER_COMMAND, PTP_OC_GetObjectHandles, 7, params));
  EXPECT_EQ(writes[1].data.size(), 32u);
}

// ---- send data phase ----

struct SendCase {
  // One data phase and the bulk writes it should cause. A 0 in writes is the zero-length packet
  // that ends a transfer made of whole packets.
  char const *name;
  size_t size;
  uint16_t maxpacket;
  bool split_header;
  std::vector<int> writes;
};
void PrintTo(SendCase const &c, std::ostream *os) {
  *os << c.name;
}

class SendData : public Transport, public testing::WithParamInterface<SendCase> {};

TEST_P(SendData, CutsTheContainerIntoPacketsAndEndsItProperly) {
  SendCase const &c = GetParam();
  open(0, c.maxpacket);
  usb_.split_header_data = c.split_header;
  vusb::log().set_prefix_limit(1 << 20);
  Source source{pattern(c.size)};
  ASSERT_EQ(senddata(source), PTP_RC_OK);
  EXPECT_EQ(requested(Call::bulk_write, kOut), c.writes);

  std::vector<uint8_t> wire;
  for (vusb::LogEntry const &e : traffic(Call::bulk_write, kOut))
    wire.insert(wire.end(), e.data.begin(), e.data.end());
  EXPECT_EQ(wire, container(PTP_USB_CONTAINER_DATA, PTP_OC_SendObject, 7, source.bytes));
  // The count restarts against the data container, and all of it went out.
  EXPECT_EQ(transfer_.total, c.size + 12);
  EXPECT_EQ(transfer_.done, c.size + 12);
  EXPECT_EQ(transfer_.data_sent, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendData,
    testing::Values(SendCase{"Fits512", 500, 512, false, {512, 0}},
                    SendCase{"Fits64", 500, 64, false, {512, 0}},
                    SendCase{"OneMore512", 501, 512, false, {512, 1}},
                    SendCase{"OneMore64", 501, 64, false, {512, 1}},
                    SendCase{"SplitHeader", 500, 512, true, {12, 500}},
                    SendCase{"SplitHeader64", 500, 64, true, {12, 448, 52}},
                    // Two bulk calls of data after the first packet: whole calls, then the ZLP.
                    SendCase{"Chunks", 500 + 2 * kCall, 512, false, {512, kCall, kCall, 0}},
                    SendCase{"Empty", 0, 512, false, {12}}),
    [](testing::TestParamInfo<SendCase> const &info) { return std::string(info.param.name); });

TEST_F(Transport, SendFailsWhenTheSourceRunsShort) {
  open();
  Source dry{pattern(2000)};
  dry.dry_after = 500;  // fills the first packet, then nothing
  EXPECT_EQ(senddata(dry), PTP_ERROR_IO);
  // The transfer, cut on a packet boundary, is ended after the cancel: the device would take
  // the next command for more of it.
  EXPECT_EQ(requested(Call::bulk_write, kOut), std::vector<int>({512, 0}));

  Source scant{pattern(2000)};
  scant.dry_after = 100;  // not even the first packet's share
  EXPECT_EQ(senddata(scant), PTP_RC_GeneralError);
  EXPECT_EQ(requested(Call::bulk_write, kOut), std::vector<int>({512, 0}));
}

// ---- receive data phase ----

struct FullPacketCase {
  // One way for a device to end a transfer that fills its last packet.
  char const *name;
  uint32_t flags;
  vusb::InTransfer::Trailer trailer;
  std::vector<int> reads;
};
void PrintTo(FullPacketCase const &c, std::ostream *os) {
  *os << c.name;
}

class FullPacket : public Transport, public testing::WithParamInterface<FullPacketCase> {};

TEST_P(FullPacket, ConsumesWhatEndsTheTransfer) {
  FullPacketCase const &c = GetParam();
  open(c.flags);
  std::vector<uint8_t> data = pattern(500);
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data), c.trailer);
  queue(response(PTP_RC_OK, 7));
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  EXPECT_EQ(sink.bytes, data);
  EXPECT_EQ(requested(Call::bulk_read, kIn), c.reads);
  // Nothing of this transfer is left for the response phase.
  PTPContainer resp = request();
  EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_OK);
}

// The reads are the same in both cases; what the second one finds is different.
INSTANTIATE_TEST_SUITE_P(Cases, FullPacket,
                         testing::Values(FullPacketCase{"ZeroLengthPacket",
                                                        0,
                                                        vusb::InTransfer::kZeroLengthPacket,
                                                        {512, 512}},
                                         FullPacketCase{"PaddingByte",
                                                        DEVICE_FLAG_SKIP_ZERO_PACKET_READ,
                                                        vusb::InTransfer::kPadByte,
                                                        {512, 512}}),
                         [](testing::TestParamInfo<FullPacketCase> const &info) {
                           return std::string(info.param.name);
                         });

TEST_F(Transport, LongContainerStreamsInAlignedChunks) {
  open();
  std::vector<uint8_t> data = pattern(500 + 2 * kCall + 7244);
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data));
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  // The last read asks for whole packets, so that a longer answer would arrive as surplus.
  EXPECT_EQ(requested(Call::bulk_read, kIn), std::vector<int>({512, kCall, kCall, 7680}));
  EXPECT_EQ(sink.calls,
            std::vector<unsigned long>({500, PTP_USB_TRANSFER_LEN, PTP_USB_TRANSFER_LEN, 7244}));
  EXPECT_EQ(sink.bytes, data);
}

TEST_F(Transport, PaddingByteAfterWholePacketsIsDropped) {
  // After the first packet one whole bulk call, then 2048 bytes, a multiple of 64, read with one
  // packet more for the padding byte.
  open(DEVICE_FLAG_SKIP_ZERO_PACKET_READ, 64);
  std::vector<uint8_t> data = pattern(500 + kCall + 2048);
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data), vusb::InTransfer::kPadByte);
  queue(response(PTP_RC_OK, 7));
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  EXPECT_EQ(requested(Call::bulk_read, kIn), std::vector<int>({512, kCall, 2112}));
  EXPECT_EQ(sink.bytes, data);
  PTPContainer resp = request();
  EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_OK);
}

TEST_F(Transport, ResponseGluedToTheDataIsKeptForTheResponsePhase) {
  open();
  std::vector<uint8_t> data = pattern(20);
  std::vector<uint8_t> both = container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data);
  std::vector<uint8_t> resp_bytes = response(PTP_RC_OK, 7, {0xabcd});
  both.insert(both.end(), resp_bytes.begin(), resp_bytes.end());
  queue(both);
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  EXPECT_EQ(sink.bytes, data);
  ASSERT_EQ(usb_.response_packet_size, resp_bytes.size());

  vusb::log().clear();
  PTPContainer resp = request();
  ASSERT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_OK);
  EXPECT_EQ(resp.Code, PTP_RC_OK);
  EXPECT_EQ(resp.Transaction_ID, 7u);
  EXPECT_EQ(resp.Param1, 0xabcdu);
  EXPECT_EQ(resp.Param2, 0u);
  EXPECT_TRUE(traffic(Call::bulk_read).empty());
  EXPECT_EQ(usb_.response_packet_size, 0u);
}

// Bytes that follow a complete container in the same packet, and whether the transport reports
// them.
struct SurplusCase {
  char const *name;
  size_t surplus;
  uint32_t flags;
  bool message;
};
void PrintTo(SurplusCase const &c, std::ostream *os) {
  *os << c.name;
}

class Surplus : public Transport, public testing::WithParamInterface<SurplusCase> {};

// A surplus shorter than a 12-byte header cannot be a response. It is dropped: the phase succeeds,
// the sink sees the announced 30 bytes, and nothing is held for the response phase.
TEST_P(Surplus, NeverReachesTheSink) {
  SurplusCase const &c = GetParam();
  open(c.flags);
  std::vector<uint8_t> data = pattern(30);
  std::vector<uint8_t> bytes = container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data);
  for (size_t i = 0; i < c.surplus; ++i) bytes.push_back(0xee);
  queue(bytes);
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  EXPECT_EQ(sink.bytes, data);
  std::vector<std::string> expected;
  if (c.message)
    expected.push_back("ptp2/ptp_usb_getdata: read 1 bytes too much, expect problems!");
  EXPECT_EQ(messages_.debug, expected);
  EXPECT_EQ(usb_.response_packet_size, 0);
}

// A single extra byte is reported unless the device is known to pad. Eleven is the longest surplus
// that is still too short for a header.
INSTANTIATE_TEST_SUITE_P(Cases, Surplus,
                         testing::Values(SurplusCase{"OneByte", 1, 0, true},
                                         SurplusCase{"OneByteOnPaddingDevice", 1,
                                                     DEVICE_FLAG_SKIP_ZERO_PACKET_READ, false},
                                         SurplusCase{"TwoBytes", 2, 0, false},
                                         SurplusCase{"ElevenBytes", 11, 0, false}),
                         [](testing::TestParamInfo<SurplusCase> const &info) {
                           return std::string(info.param.name);
                         });

// A data container whose code is not that of the running operation, and what the phase should
// return.
struct ForeignCase {
  char const *name;
  uint16_t code;
  uint32_t flags;
  uint16_t result;
};
void PrintTo(ForeignCase const &c, std::ostream *os) {
  *os << c.name;
}

class ForeignCode : public Transport, public testing::WithParamInterface<ForeignCase> {};

// A tolerant device has its code field ignored with a message, and the data is used. Otherwise a
// code such as 0x2019 is returned as the device's answer without a message, and an unusable one
// becomes an I/O error.
TEST_P(ForeignCode, IsAResponseCodeAnErrorOrBelieved) {
  ForeignCase const &c = GetParam();
  open(c.flags);
  std::vector<uint8_t> data = pattern(16);
  queue(container(PTP_USB_CONTAINER_DATA, c.code, 7, data));
  Recorder sink;
  EXPECT_EQ(getdata(sink), c.result);
  // Refused data must not reach the sink, not even in part.
  EXPECT_EQ(sink.bytes, c.result == PTP_RC_OK ? data : std::vector<uint8_t>());
  if (c.flags & DEVICE_FLAG_TOLERATE_BAD_HEADERS) {
    EXPECT_EQ(messages_.debug,
              std::vector<std::string>({"ptp2/ptp_usb_getdata: detected a broken PTP header, code "
                                        "field insane, expect problems! (But continuing)"}));
  } else if (c.result == PTP_ERROR_IO) {
    EXPECT_EQ(messages_.debug, std::vector<std::string>({"ptp2/ptp_usb_getdata: detected a "
                                                         "broken PTP header, code field insane."}));
  } else {
    EXPECT_TRUE(messages_.debug.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignCode,
                         testing::Values(ForeignCase{"DeviceBusy", 0x2019, 0, 0x2019},
                                         ForeignCase{"Garbage", 0x1234, 0, PTP_ERROR_IO},
                                         // An OK in place of the data must not pass for data.
                                         ForeignCase{"Ok", PTP_RC_OK, 0, PTP_ERROR_IO},
                                         ForeignCase{"DeviceBusyTolerated", 0x2019,
                                                     DEVICE_FLAG_TOLERATE_BAD_HEADERS, PTP_RC_OK},
                                         ForeignCase{"GarbageTolerated", 0x1234,
                                                     DEVICE_FLAG_TOLERATE_BAD_HEADERS, PTP_RC_OK}),
                         [](testing::TestParamInfo<ForeignCase> const &info) {
                           return std::string(info.param.name);
                         });

TEST_F(Transport, WrongResponseIdIsRepairedOnlyForTolerantDevices) {
  for (uint32_t flags : {0u, uint32_t(DEVICE_FLAG_TOLERATE_BAD_HEADERS)}) {
    SCOPED_TRACE(flags);
    TearDown();
    SetUp();
    open(flags);
    queue(response(PTP_RC_OK, 99));
    PTPContainer resp = request();
    ASSERT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_OK);
    EXPECT_EQ(resp.Transaction_ID, flags != 0 ? 7u : 99u);
  }
}

// A device that sends the header in its own transfer is taken to expect the same, so the receive
// phase changes how later data phases are sent.
TEST_F(Transport, HeaderSentAloneSwitchesOutgoingHeadersToo) {
  open();
  std::vector<uint8_t> data = pattern(1000);
  std::vector<uint8_t> bytes = container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data);
  // Twelve bytes are a short packet, so the first read ends right after the header.
  queue(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12));
  queue(std::vector<uint8_t>(bytes.begin() + 12, bytes.end()));
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  EXPECT_EQ(sink.bytes, data);
  EXPECT_EQ(usb_.split_header_data, 1);

  vusb::log().clear();
  Source source{pattern(100)};
  ASSERT_EQ(senddata(source), PTP_RC_OK);
  // 112 bytes would fit one packet, but header and data are written separately.
  EXPECT_EQ(requested(Call::bulk_write, kOut), std::vector<int>({12, 100}));
}

// The framing learned from the device belongs to the session: OpenSession starts afresh, and a
// response held from a data phase never answers a later request.
TEST_F(Transport, RequestsResetTheFramingState) {
  open();
  usb_.split_header_data = 1;
  usb_.response_packet_size = 12;
  PTPContainer req = request(PTP_OC_GetStorageIDs);
  ASSERT_EQ(ptp_usb_sendreq(&params_, &req, nullptr), PTP_RC_OK);
  EXPECT_EQ(usb_.response_packet_size, 0u);
  EXPECT_EQ(usb_.split_header_data, 1);
  req = request(PTP_OC_OpenSession);
  ASSERT_EQ(ptp_usb_sendreq(&params_, &req, nullptr), PTP_RC_OK);
  EXPECT_EQ(usb_.split_header_data, 0);
}

// The packets are too short for a header or announce less than one. They have to fail before a
// data length is worked out, since 8 - 12 is below zero.
TEST_F(Transport, MalformedFirstPacketIsRejected) {
  struct Case {
    char const *name;
    std::vector<uint8_t> packet;
  } const cases[] = {
      {"ShorterThanAHeader", std::vector<uint8_t>{0x10, 0, 0, 0, 2, 0, 0x09, 0x10}},
      {"LengthBelowHeader", container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(20), 8)},
      {"LengthZero", container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(20), 0)},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    open();
    std::vector<uint8_t> packet = c.packet;
    // The container is 32 bytes long, so just the lowest byte of its length can be set. Clearing
    // it makes the field 0 whatever the helper wrote.
    if (std::string(c.name) == "LengthZero") packet[0] = 0;
    queue(packet);
    Recorder sink;
    EXPECT_EQ(getdata(sink), PTP_ERROR_IO);
    EXPECT_TRUE(sink.calls.empty());
  }
}

TEST_F(Transport, RefusalInPlaceOfDataGivesTheDevicesCode) {
  open();
  queue(response(PTP_RC_InvalidObjectHandle, 7));
  Recorder sink;
  EXPECT_EQ(getdata(sink), PTP_RC_InvalidObjectHandle);
  // An OK response where data belongs is no data at all.
  queue(response(PTP_RC_OK, 7));
  // Returning the device's OK would tell the caller that data had arrived.
  EXPECT_EQ(getdata(sink), PTP_ERROR_DATA_MISSING);
  EXPECT_TRUE(sink.calls.empty());
}

TEST_F(Transport, WrongContainerTypeIsMissingData) {
  open();
  queue(container(PTP_USB_CONTAINER_EVENT, 0x4001, 7, {}));
  Recorder sink;
  EXPECT_EQ(getdata(sink), PTP_ERROR_DATA_MISSING);
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, {}));
  PTPContainer resp = request();
  EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_ERROR_RESPONSE_MISSING);
}

TEST_F(Transport, TruncatedDataPhaseFailsAndLeavesTheSessionInStep) {
  struct Case {
    char const *name;
    size_t announced, sent;
    uint16_t device_says, result;
  } const cases[] = {
      {"InFirstPacket", 2000, 300, PTP_RC_OK, PTP_ERROR_IO},
      {"InTheStream", 40000, 20000, PTP_RC_OK, PTP_ERROR_IO},
      {"DeviceAdmitsIt", 40000, 20000, PTP_RC_IncompleteTransfer, PTP_RC_IncompleteTransfer},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    open();
    std::vector<uint8_t> bytes = container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(c.sent),
                                           uint32_t(12 + c.announced));
    queue(bytes);
    queue(response(c.device_says, 7));
    queue(response(PTP_RC_OK, 8));
    Recorder sink;
    EXPECT_EQ(getdata(sink), c.result);
    EXPECT_EQ(sink.bytes.size(), c.sent);
    // The next transaction reads its own response.
    PTPContainer next = request(PTP_OC_GetStorageIDs);
    next.Transaction_ID = 8;
    params_.transaction_id = 9;
    ASSERT_EQ(ptp_usb_getresp(&params_, &next, nullptr), PTP_RC_OK);
    EXPECT_EQ(next.Transaction_ID, 8u);
  }
}

TEST_F(Transport, FailingSinkFailsThePhase) {
  open();
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(40000)));
  struct Full {
    static uint16_t put(PTPParams *, void *, unsigned long n, unsigned char *, unsigned long *put) {
      *put = n / 2;  // a disk that fills up
      return PTP_RC_OK;
    }
  };
  PTPDataHandler handler{nullptr, &Full::put, nullptr};
  PTPContainer req = request();
  EXPECT_EQ(ptp_usb_getdata(&params_, &req, &handler, nullptr), PTP_ERROR_IO);
}

// ---- containers of unknown length ----

TEST_F(Transport, OpenEndedContainerIsReadToItsEndInLargeChunks) {
  open();
  std::vector<uint8_t> data = pattern(2 * kCall + 100000);
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data, PTP_USB_BULK_LENGTH_UNKNOWN));
  queue(response(PTP_RC_OK, 7));
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  EXPECT_EQ(sink.bytes, data);
  EXPECT_EQ(requested(Call::bulk_read, kIn), std::vector<int>({512, kCall, kCall, kCall}));
  EXPECT_EQ(transfer_.done, 12u + data.size());
  PTPContainer resp = request();
  EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_OK);
}

TEST_F(Transport, OpenEndedContainerInOneShortPacketIsComplete) {
  open();
  std::vector<uint8_t> data = pattern(100);
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data, PTP_USB_BULK_LENGTH_UNKNOWN));
  queue(response(PTP_RC_OK, 7));
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  EXPECT_EQ(sink.bytes, data);
  EXPECT_EQ(requested(Call::bulk_read, kIn), std::vector<int>({512}));
  PTPContainer resp = request();
  EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_OK);
}

// ---- response phase ----

TEST_F(Transport, EmptyPacketsBeforeTheResponseAreSkippedAFewTimes) {
  open();
  queue({});
  queue({});
  queue(response(PTP_RC_OK, 7, {1, 2}));
  PTPContainer resp = request();
  ASSERT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_OK);
  EXPECT_EQ(resp.Param2, 2u);
  EXPECT_EQ(requested(Call::bulk_read, kIn), std::vector<int>({512, 512, 512}));

  // A device that sends nothing but empty packets does not hold the phase forever.
  vusb::log().clear();
  for (int i = 0; i < 100; ++i) queue({});
  EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_ERROR_IO);
  EXPECT_LT(traffic(Call::bulk_read, kIn).size(), 20u);

  // A packet with a length but shorter than a header is no response.
  dev_->clear_in(kIn);
  queue({0x0c, 0, 0, 0, 3, 0});
  EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_ERROR_IO);
}

TEST_F(Transport, NonOkResponseLeavesTheContainerAlone) {
  open();
  queue(response(PTP_RC_InvalidObjectHandle, 7, {5}));
  PTPContainer resp = request();
  resp.Param1 = 42;
  EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_InvalidObjectHandle);
  EXPECT_EQ(resp.Code, kGetObject);
  EXPECT_EQ(resp.Param1, 42u);
}

// ---- progress and cancellation ----

struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  int stop_at_call = 0;  // 1: stop on the first call; 0: never
  // The callback type passes its data as const, so the cast is needed to record the call. The size
  // is at least 1 after the push, which is why 0 never stops.
  static int report(uint64_t const sent, uint64_t const total, void const *const data) {
    Progress *p = const_cast<Progress *>(static_cast<Progress const *>(data));
    p->calls.push_back({sent, total});
    return int(p->calls.size()) == p->stop_at_call ? 1 : 0;
  }
};

TEST_F(Transport, ProgressIsReportedPerChunkUpToTheTotal) {
  open();
  std::vector<uint8_t> data = pattern(2 * kCall + 40000);
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data));
  queue(response(PTP_RC_OK, 7));
  Progress progress;
  uint64_t const total = 12 + data.size();
  transfer_.total = total;
  transfer_.callback = &Progress::report;
  transfer_.callback_data = &progress;
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(progress.calls,
            std::vector<P>(
                {{512, total}, {512 + kCall, total}, {512 + 2 * kCall, total}, {total, total}}));
  EXPECT_EQ(transfer_.finished, 1);
  PTPContainer resp = request();
  ASSERT_EQ(ptp_usb_getresp(&params_, &resp, &transfer_), PTP_RC_OK);
  EXPECT_EQ(progress.calls.size(), 4u);
  // Counting goes on after the transfer; only reporting has stopped.
  EXPECT_EQ(transfer_.done, total + 12);
}

// A transaction without a transfer record reports to no one; a record without a callback counts
// the bytes and reports them to no one.
TEST_F(Transport, BytesAreCountedButNotReportedOutsideATransfer) {
  open();
  Progress progress;
  PTPTransfer other{};
  other.callback = &Progress::report;
  other.callback_data = &progress;
  other.total = 1 << 20;
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(20000)));
  Recorder sink;
  PTPContainer req = request();
  ASSERT_EQ(ptp_usb_getdata(&params_, &req, &sink.handler, nullptr), PTP_RC_OK);
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_EQ(other.done, 0u);

  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(20000)));
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  EXPECT_EQ(transfer_.done, 20012u);
}

TEST_F(Transport, StopFromTheCallbackCancelsTheTransaction) {
  // The first call comes from the request, the second from the first data chunk. A receive with
  // at most 256 KiB left is read to its end instead: nothing is cancelled. A send stopped in its
  // request sends the first packet and a chunk before the cancel (a device waiting for the start
  // of its data may not get over a cancel); one that stops on a packet boundary ends the
  // transfer after the cancel.
  struct Case {
    char const *name;
    bool send;
    int stop_at_call;
    size_t size;
    bool cancels;
    std::vector<int> writes;  // sends: the bulk OUT writes
  } const cases[] = {{"ReceiveInRequest", false, 1, 400000, true, {}},
                     {"ReceiveInFirstPacket", false, 2, 400000, true, {}},
                     {"ReceiveNearTheEnd", false, 2, 40000, false, {}},
                     {"ReceiveInRequestSmall", false, 1, 40000, false, {}},
                     {"SendInRequest", true, 1, 40000, true, {12, 512, 16384, 0}},
                     {"SendInFirstPacket", true, 2, 40000, true, {12, 512, 0}},
                     {"SendInFirstChunk", true, 3, 40000, true, {12, 512, 39424, 0}}};
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    open();
    install_transport();
    std::vector<uint8_t> const data = pattern(c.size);
    queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 8, data));
    if (!c.cancels) queue(response(PTP_RC_OK, 8));

    Progress progress;
    progress.stop_at_call = c.stop_at_call;
    PTPTransfer transfer{};
    transfer.total = c.size + 12 + 16;
    transfer.callback = &Progress::report;
    transfer.callback_data = &progress;
    Source source{data};
    Recorder sink;
    PTPContainer req{};
    req.Code = c.send ? PTP_OC_SendObject : kGetObject;
    req.Nparam = c.send ? 0 : 1;
    uint16_t const ret = c.send ? ptp_transfer_transaction(&params_, &req, PTP_DP_SENDDATA, c.size,
                                                           &source.handler, &transfer)
                                : ptp_transfer_transaction(&params_, &req, PTP_DP_GETDATA, 0,
                                                           &sink.handler, &transfer);
    EXPECT_EQ(ret, PTP_ERROR_TRANSFER_CANCELLED);
    // The callback is not asked again once it said stop, and the record says it did.
    EXPECT_EQ(int(progress.calls.size()), c.stop_at_call);
    EXPECT_EQ(transfer.stopped, 1);
    EXPECT_EQ(transfer.request_sent, 1);
    if (c.send) EXPECT_EQ(transfer.data_sent, 0);
    std::vector<vusb::LogEntry> controls = traffic(Call::control_msg);
    if (!c.cancels) {
      EXPECT_TRUE(controls.empty());
      EXPECT_EQ(sink.bytes, data);
      EXPECT_EQ(dev_->queued_in(kIn), 0u);  // the response was read
      continue;
    }
    if (c.send) EXPECT_EQ(requested(Call::bulk_write, kOut), c.writes);
    // The device is told to abandon transaction 8, then asked for its status; what it had
    // queued is read in between (a device may finish the write in progress first).
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[1].request, 0x67);
    EXPECT_EQ(controls[0].request_type, 0x21);
    EXPECT_EQ(controls[0].request, 0x64);
    EXPECT_EQ(controls[0].value, 0);
    EXPECT_EQ(controls[0].index, 0);
    EXPECT_EQ(controls[0].data, std::vector<uint8_t>({0x01, 0x40, 8, 0, 0, 0}));
    std::vector<vusb::LogEntry> const all = vusb::log().entries();
    size_t cancel = all.size(), status = all.size(), read_between = 0;
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i].call == Call::control_msg && all[i].request == 0x64) cancel = i;
      if (all[i].call == Call::control_msg && all[i].request == 0x67) status = i;
      if (all[i].call == Call::bulk_read && cancel < i && status == all.size()) read_between++;
    }
    EXPECT_GT(read_between, 0u);
    EXPECT_EQ(dev_->queued_in(kIn), 0u);
  }
}

// A send cancelled in its data phase leaves the device's OUT transfer open when it was cut on a
// packet boundary: after the cancel a zero-length packet ends it, or the device would take the
// next command for more of it. A device that then takes the rest of the data for commands
// answers them with ids the host never sent: those answers are skipped until the running
// transaction's own comes, after which the ordinary rules hold again.
TEST_F(Transport, CancelledSendEndsItsTransferAndSkipsForeignAnswers) {
  open();
  install_transport();
  std::vector<uint8_t> const data = pattern(100000);
  Progress progress;
  progress.stop_at_call = 3;  // the request, the first packet, one chunk
  PTPTransfer transfer{};
  transfer.total = data.size() + 12 + 16;
  transfer.callback = &Progress::report;
  transfer.callback_data = &progress;
  Source source{data};
  PTPContainer req{};
  req.Code = PTP_OC_SendObject;
  ASSERT_EQ(ptp_transfer_transaction(&params_, &req, PTP_DP_SENDDATA, data.size(), &source.handler,
                                     &transfer),
            PTP_ERROR_TRANSFER_CANCELLED);
  std::vector<vusb::LogEntry> const all = vusb::log().entries();
  size_t cancel = all.size(), zero = all.size();
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].call == Call::control_msg && all[i].request == 0x64) cancel = i;
    if (all[i].call == Call::bulk_write && all[i].requested == 0) zero = i;
  }
  ASSERT_LT(cancel, all.size());
  ASSERT_LT(zero, all.size());
  EXPECT_LT(cancel, zero);

  for (uint32_t foreign : {0x5a5a5a5au, 3u, 0xffffffffu, 0x12345678u})
    queue(response(foreign == 3u ? PTP_RC_OK : PTP_RC_OperationNotSupported, foreign));
  queue(response(PTP_RC_OK, 9));
  PTPContainer next{};
  next.Code = PTP_OC_DeleteObject;
  next.Nparam = 1;
  EXPECT_EQ(ptp_transaction_new(&params_, &next, PTP_DP_NODATA, 0, nullptr), PTP_RC_OK);
  EXPECT_EQ(next.Transaction_ID, 9u);
  EXPECT_EQ(dev_->queued_in(kIn), 0u);

  // In step again: an answer with another id is the device's mistake, as it always is.
  queue(response(PTP_RC_OK, 0x12345678u));
  PTPContainer after{};
  after.Code = PTP_OC_DeleteObject;
  EXPECT_EQ(ptp_transaction_new(&params_, &after, PTP_DP_NODATA, 0, nullptr),
            PTP_ERROR_BAD_PARAMETER);
}

TEST_F(Transport, FailedLocalSinkOrSourceCancelsTheTransaction) {
  // The device is in the middle of the data phase; without a cancel, its data (or its wait for
  // ours) would meet the next transaction.
  struct Case {
    bool send;
    size_t fail_after;
  } const cases[] = {{false, 0}, {false, 10000}, {true, 0}, {true, 1000}};
  // Longer than one bulk call: the device has more to send, or to take, after the first.
  constexpr size_t kLength = kCall + 40000;
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.send ? "send" : "receive") << " " << c.fail_after);
    TearDown();
    SetUp();
    open();
    vusb::log().clear();
    queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(kLength)));
    Recorder sink;
    sink.fail_after = c.fail_after;
    Source source{pattern(kLength)};
    source.dry_after = c.fail_after;
    PTPContainer req = request(c.send ? PTP_OC_SendObject : kGetObject);
    uint16_t const ret = c.send
                             ? ptp_usb_senddata(&params_, &req, kLength, &source.handler, nullptr)
                             : ptp_usb_getdata(&params_, &req, &sink.handler, nullptr);
    EXPECT_NE(ret, PTP_RC_OK);
    std::vector<vusb::LogEntry> controls = traffic(Call::control_msg);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[1].request, 0x67);
    EXPECT_EQ(controls[0].request, 0x64);
    EXPECT_EQ(controls[0].data, std::vector<uint8_t>({0x01, 0x40, 7, 0, 0, 0}));
  }
}

// A sink that ran out of memory, or took in more than a dataset can be, ends the phase with that
// reason rather than as a failed transfer; any other refusal is one. Either way the device is
// told to cancel, in the first packet or later.
TEST_F(Transport, SinkFailuresOfTheLibraryKeepTheirCode) {
  struct Case {
    uint16_t failure, result;
  } const cases[] = {{PTP_ERROR_NO_MEMORY, PTP_ERROR_NO_MEMORY},
                     {PTP_ERROR_DECODE, PTP_ERROR_DECODE},
                     {PTP_RC_GeneralError, PTP_ERROR_IO}};
  for (Case const &c : cases) {
    for (size_t fail_after : {size_t{0}, size_t{10000}}) {
      SCOPED_TRACE(testing::Message() << c.failure << " " << fail_after);
      TearDown();
      SetUp();
      open();
      queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(kCall + 40000)));
      Recorder sink;
      sink.fail_after = fail_after;
      sink.failure = c.failure;
      EXPECT_EQ(getdata(sink), c.result);
      std::vector<vusb::LogEntry> controls = traffic(Call::control_msg);
      ASSERT_FALSE(controls.empty());
      EXPECT_EQ(controls[0].request, 0x64);
    }
  }
}

// A response glued to data that a failing sink refused belongs to the abandoned transaction;
// kept, it would answer the next transaction in place of that one's own response.
TEST_F(Transport, FailedSinkDropsTheResponseGluedToItsData) {
  open();
  std::vector<uint8_t> both = container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(20));
  std::vector<uint8_t> glued = response(PTP_RC_OK, 7);
  both.insert(both.end(), glued.begin(), glued.end());
  queue(both);
  Recorder sink;
  sink.fail_after = 0;
  EXPECT_EQ(getdata(sink), PTP_ERROR_IO);
  EXPECT_EQ(usb_.response_packet_size, 0u);

  queue(response(PTP_RC_OK, 8));
  PTPContainer next = request(PTP_OC_GetStorageIDs);
  next.Transaction_ID = 8;
  ASSERT_EQ(ptp_usb_getresp(&params_, &next, nullptr), PTP_RC_OK);
  EXPECT_EQ(next.Transaction_ID, 8u);
}

// A response glued to a data container longer than the first packet shares the last packet of
// the transfer with the data (or fills the packet after it); the last read takes whole packets.
TEST_F(Transport, ResponseGluedBehindTheFirstPacketIsKeptToo) {
  for (size_t size : {489u, 600u, 16872u, 40000u}) {
    SCOPED_TRACE(size);
    TearDown();
    SetUp();
    open();
    std::vector<uint8_t> data = pattern(size);
    std::vector<uint8_t> both = container(PTP_USB_CONTAINER_DATA, kGetObject, 7, data);
    std::vector<uint8_t> glued = response(PTP_RC_OK, 7, {0x1234});
    both.insert(both.end(), glued.begin(), glued.end());
    queue(both);
    Recorder sink;
    EXPECT_EQ(getdata(sink), PTP_RC_OK);
    EXPECT_EQ(sink.bytes, data);
    PTPContainer resp = request();
    EXPECT_EQ(ptp_usb_getresp(&params_, &resp, nullptr), PTP_RC_OK);
    EXPECT_EQ(resp.Param1, 0x1234u);
  }
}

// ---- events ----

TEST_F(Transport, EventIsReadFromTheInterruptPipe) {
  open();
  params_.session_id = 1;
  std::vector<uint8_t> event;
  put32(event, 24);
  put16(event, PTP_USB_CONTAINER_EVENT);
  put16(event, PTP_EC_ObjectAdded);
  put32(event, 5);
  for (uint32_t p : {0x10u, 0x20u, 0x30u}) put32(event, p);
  dev_->queue_in(kInt, in_transfer(event));
  PTPContainer got{};
  ASSERT_EQ(ptp_usb_event_wait(&params_, &got), PTP_RC_OK);
  EXPECT_EQ(got.Code, PTP_EC_ObjectAdded);
  EXPECT_EQ(got.SessionID, 1u);
  EXPECT_EQ(got.Transaction_ID, 5u);
  EXPECT_EQ(got.Param3, 0x30u);
  EXPECT_EQ(requested(Call::interrupt_read, kInt), std::vector<int>({24}));

  dev_->queue_in(kInt, in_transfer({1, 2, 3, 4, 5}));
  EXPECT_EQ(ptp_usb_event_check(&params_, &got), PTP_ERROR_IO);
  EXPECT_EQ(messages_.error,
            std::vector<std::string>({"PTP: reading event an short read of 5 bytes occurred"}));
  EXPECT_EQ(ptp_usb_event_check(nullptr, &got), PTP_ERROR_BAD_PARAMETER);
}

// An event container: the length it announces, its type, and the parameters it carries.
std::vector<uint8_t> event_container(uint32_t length, uint16_t type, std::vector<uint32_t> params,
                                     uint16_t code = PTP_EC_ObjectAdded) {
  std::vector<uint8_t> b;
  put32(b, length);
  put16(b, type);
  put16(b, code);
  put32(b, 9);
  for (uint32_t p : params) put32(b, p);
  return b;
}

struct EventCase {
  char const *name;
  std::vector<uint8_t> transfer;
  PTPUSBEventResult result;
  int nparam = 0;                   // of a container read
  uint32_t param1 = 0, param2 = 0;  // of a container read
};
void PrintTo(EventCase const &c, std::ostream *os) {
  *os << c.name;
}

class EventRead : public Transport, public testing::WithParamInterface<EventCase> {};

// Whatever the interrupt pipe brings is one read of 24 bytes at most: a container whose fields
// lie within what arrived and within what it announces is an event; anything else is dropped,
// and the next event is read normally.
TEST_P(EventRead, TakesOnlyWholeEventContainers) {
  EventCase const &c = GetParam();
  open();
  dev_->queue_in(kInt, in_transfer(c.transfer));
  dev_->queue_in(kInt, in_transfer(event_container(16, PTP_USB_CONTAINER_EVENT, {77})));
  PTPContainer got{};
  got.Param2 = 0xdeadbeef;
  int received = -1;
  EXPECT_EQ(ptp_usb_event_read(&params_, 0, &got, &received), c.result);
  EXPECT_EQ(received, c.result == PTP_USB_EVENT_MALFORMED && c.transfer.size() > 24
                          ? 25
                          : static_cast<int>(c.transfer.size()));
  if (c.result == PTP_USB_EVENT_READ) {
    EXPECT_EQ(got.Code, PTP_EC_ObjectAdded);
    EXPECT_EQ(got.Transaction_ID, 9u);
    EXPECT_EQ(got.Param1, c.param1);
    EXPECT_EQ(got.Param2, c.param2);
    EXPECT_EQ(got.Nparam, c.nparam);
  }
  got = PTPContainer{};
  ASSERT_EQ(ptp_usb_event_read(&params_, 0, &got, nullptr), PTP_USB_EVENT_READ);
  EXPECT_EQ(got.Param1, 77u);
  EXPECT_EQ(ptp_usb_event_read(&params_, 0, &got, nullptr), PTP_USB_EVENT_NONE);
  // No time at all is a poll: libusb 0.1 would wait for ever for a timeout of 0.
  for (vusb::LogEntry const &e : traffic(Call::interrupt_read, kInt)) {
    EXPECT_EQ(e.requested, 24);
    EXPECT_EQ(e.timeout, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, EventRead,
    testing::Values(
        EventCase{"Whole", event_container(24, 4, {5, 6, 7}), PTP_USB_EVENT_READ, 3, 5, 6},
        EventCase{"OneParameter", event_container(16, 4, {5}), PTP_USB_EVENT_READ, 1, 5, 0},
        EventCase{"NoParameter", event_container(12, 4, {}), PTP_USB_EVENT_READ, 0, 0, 0},
        EventCase{"PaddedBeyondItsLength", event_container(16, 4, {5, 6, 7}), PTP_USB_EVENT_READ, 1,
                  5, 0},
        EventCase{"ShorterThanAHeader", {0x0a, 0, 0, 0, 4, 0, 2, 0x40}, PTP_USB_EVENT_MALFORMED},
        EventCase{"LongerThanItArrived", event_container(24, 4, {5}), PTP_USB_EVENT_MALFORMED},
        EventCase{"LengthBelowAHeader", event_container(8, 4, {5}), PTP_USB_EVENT_MALFORMED},
        EventCase{"LongerThanAnEvent", event_container(28, 4, {5, 6, 7, 8}),
                  PTP_USB_EVENT_MALFORMED},
        EventCase{"ResponseType", event_container(16, 3, {5}), PTP_USB_EVENT_MALFORMED}),
    [](testing::TestParamInfo<EventCase> const &info) { return std::string(info.param.name); });

TEST_F(Transport, EventReadTellsNothingFromAFailure) {
  open();
  PTPContainer got{};
  // A zero-length packet is no event.
  dev_->queue_in(kInt, in_transfer({}));
  EXPECT_EQ(ptp_usb_event_read(&params_, 250, &got, nullptr), PTP_USB_EVENT_NONE);
  for (vusb::LogEntry const &e : traffic(Call::interrupt_read, kInt)) EXPECT_EQ(e.timeout, 250);
  // A halted pipe fails once and is cleared.
  dev_->halt(kInt);
  EXPECT_EQ(ptp_usb_event_read(&params_, 0, &got, nullptr), PTP_USB_EVENT_FAILED);
  EXPECT_FALSE(dev_->halted(kInt));
  EXPECT_EQ(ptp_usb_event_read(&params_, 0, &got, nullptr), PTP_USB_EVENT_NONE);
  vusb::unplug(*dev_);
  EXPECT_EQ(ptp_usb_event_read(&params_, 0, &got, nullptr), PTP_USB_EVENT_FAILED);
}

// ---- data phases of 4 GiB and more (the whole 5 GiB round trip is a benchmark) ----

TEST_F(Transport, OutgoingContainerBeyond32BitsAnnouncesAnOpenLength) {
  open();
  unsigned long const size = (4ul << 30) + 100;  // 12 + size does not fit 32 bits
  Source source{pattern(2000)};                  // runs dry after the first packets
  PTPContainer req = request(PTP_OC_SendObject);
  EXPECT_EQ(ptp_usb_senddata(&params_, &req, size, &source.handler, &transfer_), PTP_ERROR_IO);
  EXPECT_EQ(transfer_.total, uint64_t(size) + 12);
  EXPECT_EQ(transfer_.data_sent, 0);
  std::vector<vusb::LogEntry> writes = traffic(Call::bulk_write, kOut);
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(writes[0].data.begin(), writes[0].data.begin() + 8),
            std::vector<uint8_t>({0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x0d, 0x10}));

  // One byte less and the length still fits.
  vusb::log().clear();
  source.pos = 0;
  EXPECT_EQ(ptp_usb_senddata(&params_, &req, 0xfffffff2ul, &source.handler, nullptr), PTP_ERROR_IO);
  writes = traffic(Call::bulk_write, kOut);
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(writes[0].data.begin(), writes[0].data.begin() + 4),
            std::vector<uint8_t>({0xfe, 0xff, 0xff, 0xff}));
}

TEST_F(Transport, ProgressIsCountedIn64Bits) {
  open();
  Progress progress;
  transfer_.done = 0xffffff00u;
  transfer_.total = (1ull << 32) + 40000;
  transfer_.callback = &Progress::report;
  transfer_.callback_data = &progress;
  queue(container(PTP_USB_CONTAINER_DATA, kGetObject, 7, pattern(40000),
                  PTP_USB_BULK_LENGTH_UNKNOWN));
  Recorder sink;
  ASSERT_EQ(getdata(sink), PTP_RC_OK);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back().first, 0xffffff00ull + 40012);
  EXPECT_EQ(transfer_.done, 0xffffff00ull + 40012);
}

// A device that misbehaves once, over whole sessions opened through the library, costs nothing
// of the rest of the session.
struct OneBadAnswer {
  // Describes the one bad answer: either a glued response of awkward size or more data than
  // announced.
  char const *name;
  uint64_t object_size;  // of object 5, fetched first
  bool glue_response;    // the device glues every response to the end of its data
  vusb::Fault::Action action;
  uint64_t extra_bytes;  // kLongData, on the first StorageInfo read after open
};

void PrintTo(OneBadAnswer const &c, std::ostream *os) {
  *os << c.name;
}

class SessionAfterABadAnswer : public SessionTest,
                               public ::testing::WithParamInterface<OneBadAnswer> {};

// The first call may hit the trouble and its result is ignored. The test then fetches another
// object and reads the storage again, which succeeds only if the pipe was left in step.
TEST_P(SessionAfterABadAnswer, NextTransactionsStillWork) {
  OneBadAnswer const &c = GetParam();
  vusb::MtpConfig cfg =
      player({file(5, "first.mp3", 0, c.object_size), file(6, "next.mp3", 0, 100)});
  cfg.quirks.glue_response_to_data = c.glue_response;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  // Only kLongData is injected as a fault. In the other case the trouble comes from the object
  // size together with the glued response, and the action field is not used.
  if (c.action == vusb::Fault::kLongData) {
    vusb::Fault f;
    f.action = c.action;
    f.operation = PTP_OC_GetStorageInfo;
    f.bytes = c.extra_bytes;
    mtp().add_fault(f);
    TARVO_Get_Storage(device, 0);  // may fail; what follows must not
  } else {
    fetch_size(device, 5);  // may fail; what follows must not
  }
  // Drops the errors of the first step, so the later calls start with an empty stack.
  TARVO_Clear_Errorstack(device);
  // The whole second object of 100 bytes has to arrive, not leftovers of the first answer.
  EXPECT_EQ(fetch_size(device, 6), 100);
  EXPECT_EQ(TARVO_Get_Storage(device, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionAfterABadAnswer,
    ::testing::Values(
        // Data container (500 bytes) and glued response (12) fill one 512-byte packet exactly;
        // the zero-length packet that ends that transfer does not stay in the pipe.
        OneBadAnswer{"glued_response_fills_the_packet", 488, true, vusb::Fault::kRefuse, 0},
        // More data than the container announced, beyond the first packet: the surplus is read
        // to the end of its transfer and dropped, and the response found after it.
        OneBadAnswer{"data_longer_than_announced", 100000, false, vusb::Fault::kLongData, 600}),
    [](auto const &info) { return std::string(info.param.name); });

}  // namespace
