// Connecting to a device on the virtual bus and taking the connection down again, as the traffic
// log shows it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "usb_test_support.h"

namespace {

using namespace tarvo::test;
using Names = std::vector<std::string>;

// Bit 7 of an endpoint address is the direction: 0x81 is endpoint 1 towards the host, 0x02 is
// endpoint 2 towards the device, 0x83 is endpoint 3 towards the host.
constexpr int kIn = 0x81, kOut = 0x02, kInt = 0x83;

// A test first plugs a device, which fills raw_, then may change raw_, then calls connect(), which
// fills params_, usbinfo_ and stderr_. What the host did is read from the bus log afterwards.
class Connect : public testing::Test {
 protected:
  void SetUp() override {
    vusb::reset();
    // PTP containers on USB are little-endian; the expected byte strings in the tests rely on
    // this.
    params_.byteorder = PTP_DL_LE;
    messages_.install(params_);
  }
  void TearDown() override {
    if (usbinfo_ != nullptr) {
      // A test may have closed the connection itself, which leaves handle null but the record
      // allocated. So the close depends on the handle, while the free below does not.
      if (usbinfo_->handle != nullptr) close_device(usbinfo_, &params_);
      free(usbinfo_);
    }
    vusb::reset();
  }

  // Puts a device on a new bus and fills raw_ with what detection would have found, so that
  // connect() can run without a detection pass.
  vusb::MtpDevice &plug(vusb::MtpConfig cfg = vusb::MtpConfig()) {
    mtp_ = &vusb::plug_mtp(vusb::add_bus(), std::move(cfg));
    vusb::Device &dev = vusb::device_of(*mtp_);
    // The record starts from zero each time, so device flags have to be set after plug(), not
    // before it.
    raw_ = TARVO_raw_device_t{};
    raw_.device_entry.vendor_id = dev.descriptors().vendor_id;
    raw_.device_entry.product_id = dev.descriptors().product_id;
    // Bus location and device number together pick the device at connect time. A device that is
    // plugged in again gets another number and no longer matches this record.
    raw_.bus_location = dev.bus();
    raw_.devnum = dev.devnum();
    return *mtp_;
  }

  TARVO_error_number_t connect() {
    // Traffic from before, such as a test's own calls to set the configuration, must not count as
    // part of the connection.
    vusb::log().clear();
    CaptureStderr();
    TARVO_error_number_t ret = configure_usb_device(&raw_, &params_, &usbinfo_);
    stderr_ = GetCapturedStderr();
    return ret;
  }

  // Transaction codes of the command containers the host wrote.
  static std::vector<uint16_t> requests() {
    std::vector<uint16_t> codes;
    // A container header has 12 bytes: length in 0 to 3, type in 4 and 5, code in 6 and 7,
    // transaction id in 8 to 11. The code is put together low byte first, so 02 10 gives 0x1002,
    // OpenSession. Shorter writes are skipped before their bytes are read.
    for (vusb::LogEntry const &e : traffic(Call::bulk_write, kOut))
      if (e.data.size() >= 12 && e.data[4] == PTP_USB_CONTAINER_COMMAND)
        codes.push_back(uint16_t(e.data[6] | e.data[7] << 8));
    return codes;
  }

  vusb::MtpDevice *mtp_ = nullptr;
  TARVO_raw_device_t raw_{};
  PTPParams params_{};
  PTP_USB *usbinfo_ = nullptr;
  Messages messages_;
  std::string stderr_;
};

// The calls of a full close after CloseSession: stall checks, halts, OUT reset, release, reset.
Names const kCloseSequence = {"control_msg",       "control_msg", "clear_halt",
                              "clear_halt",        "clear_halt",  "resetep",
                              "release_interface", "reset",       "close"};

TEST_F(Connect, OpensSessionOneAndTakesItDownAgain) {
  vusb::MtpDevice &mtp = plug();
  ASSERT_EQ(connect(), TARVO_ERROR_NONE);
  ASSERT_NE(usbinfo_, nullptr);
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(usbinfo_->inep, kIn);
  EXPECT_EQ(usbinfo_->outep, kOut);
  EXPECT_EQ(usbinfo_->intep, kInt);
  EXPECT_EQ(usbinfo_->inep_maxpacket, 512);
  EXPECT_EQ(usbinfo_->outep_maxpacket, 512);
  EXPECT_EQ(usbinfo_->interface, 0);
  EXPECT_EQ(usbinfo_->timeout, 10000);
  EXPECT_EQ(usbinfo_->rawdevice.devnum, raw_.devnum);
  EXPECT_EQ(params_.data, usbinfo_);
  EXPECT_EQ(params_.sendreq_func, &ptp_usb_sendreq);
  EXPECT_EQ(params_.getdata_func, &ptp_usb_getdata);
  EXPECT_EQ(params_.cancelreq_func, &ptp_usb_control_cancel_request);
  EXPECT_EQ(params_.event_wait, nullptr);
  // Session 1 is open, and OpenSession itself went out as transaction 0, so the next request has
  // to carry id 1.
  EXPECT_EQ(params_.session_id, 1u);
  EXPECT_EQ(params_.transaction_id, 1u);
  EXPECT_TRUE(mtp.session_open());

  Names names = call_names();
  ASSERT_GE(names.size(), 4u);
  // The device is in its configuration already: it is asked, and not set again.
  EXPECT_EQ(Names(names.begin(), names.begin() + 3),
            Names({"open", "control_msg", "claim_interface"}));
  std::vector<vusb::LogEntry> const asked = traffic(Call::control_msg);
  ASSERT_EQ(asked.size(), 1u);
  // 0x80 with request 0x08 is the standard GET_CONFIGURATION, read from the device. It asks for
  // one byte, and the result is the number of bytes that came back, not the configuration's value.
  EXPECT_EQ(asked[0].request_type, 0x80);
  EXPECT_EQ(asked[0].request, 0x08);
  EXPECT_EQ(asked[0].value, 0);
  EXPECT_EQ(asked[0].index, 0);
  EXPECT_EQ(asked[0].requested, 1);
  EXPECT_EQ(asked[0].result, 1);
  std::vector<vusb::LogEntry> writes = traffic(Call::bulk_write, kOut);
  ASSERT_EQ(writes.size(), 1u);
  // The single parameter is the session id 1 as four little-endian bytes.
  EXPECT_EQ(writes[0].data,
            container(PTP_USB_CONTAINER_COMMAND, PTP_OC_OpenSession, 0, {1, 0, 0, 0}));
  EXPECT_EQ(writes[0].timeout, 10000);

  // From here on the log holds the calls of the close alone.
  vusb::log().clear();
  close_device(usbinfo_, &params_);
  EXPECT_FALSE(mtp.session_open());
  names = call_names();
  // CloseSession: one request, one response read.
  ASSERT_EQ(names.size(), 2 + kCloseSequence.size());
  EXPECT_EQ(Names(names.begin() + 2, names.end()), kCloseSequence);
  std::vector<vusb::LogEntry> controls = traffic(Call::control_msg);
  ASSERT_EQ(controls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // 0x82 with request 0x00 is GET_STATUS on an endpoint, and its answer is two bytes. The IN
    // endpoint is asked first, then OUT; the interrupt endpoint is not asked.
    EXPECT_EQ(controls[i].request_type, 0x82);
    EXPECT_EQ(controls[i].request, 0x00);
    EXPECT_EQ(controls[i].index, i == 0 ? kIn : kOut);
    EXPECT_EQ(controls[i].requested, 2);
  }
  // All three endpoints get a clear_halt although none of them was stalled.
  std::vector<vusb::LogEntry> halts = traffic(Call::clear_halt);
  EXPECT_EQ(halts[0].endpoint, kIn);
  EXPECT_EQ(halts[1].endpoint, kOut);
  EXPECT_EQ(halts[2].endpoint, kInt);
  EXPECT_EQ(traffic(Call::resetep)[0].endpoint, kOut);
  // The null handle keeps TearDown from closing the device a second time; it still frees the
  // record.
  EXPECT_EQ(usbinfo_->handle, nullptr);
}

// One way for OpenSession to go: the faults the device plays, how many OpenSession requests reach
// the bus, whether the device is closed and opened again in between, and the exact text on stderr.
struct SessionCase {
  char const *name;
  std::vector<vusb::Fault> faults;
  TARVO_error_number_t result;
  size_t opensessions;
  bool reinit;
  std::string messages;
};
// GoogleTest finds this by argument type and prints the case's name in failures, where it would
// otherwise dump the bytes of the struct.
void PrintTo(SessionCase const &c, std::ostream *os) {
  *os << c.name;
}

// The device answers OpenSession with the given response code. With times at 2 the retry is
// refused as well, as the InvalidIdTwice case needs.
vusb::Fault refuse_opensession(uint16_t code, uint32_t times = 1) {
  vusb::Fault f;
  f.action = vusb::Fault::kRefuse;
  f.operation = PTP_OC_OpenSession;
  f.code = code;
  f.times = times;
  return f;
}
// The request gets no answer, which the host sees as an I/O error rather than as a response code.
vusb::Fault swallow_opensession() {
  vusb::Fault f;
  f.action = vusb::Fault::kTimeout;
  f.operation = PTP_OC_OpenSession;
  return f;
}

// Both texts are compared as a whole with what was printed, so wording and line ends have to match
// exactly.
std::string const kIoRetry = "PTP_ERROR_IO: Trying again after re-initializing USB interface\n";
std::string const kIdRetry = "TARVO WARNING: Transaction ID was invalid, increment and try again\n";

class OpenSession : public Connect, public testing::WithParamInterface<SessionCase> {};

TEST_P(OpenSession, RetriesTheKnownFailuresOnce) {
  SessionCase const &c = GetParam();
  vusb::MtpConfig cfg;
  cfg.faults = c.faults;
  plug(cfg);
  // Failing results are expected in some cases, so the test goes on to check what was sent and
  // what was cleaned up.
  EXPECT_EQ(connect(), c.result);
  EXPECT_EQ(stderr_, c.messages);
  // The parentheses matter: they make opensessions copies of the code, where braces would make a
  // list of two numbers.
  EXPECT_EQ(requests(), std::vector<uint16_t>(c.opensessions, PTP_OC_OpenSession));
  // Every OpenSession goes out in session 0 as transaction 0, except the retry after an
  // Invalid Transaction ID answer: it carries the next id, as its warning says.
  std::vector<vusb::LogEntry> const sent = traffic(Call::bulk_write, kOut);
  ASSERT_EQ(sent.size(), c.opensessions);
  // The warning in the expected text tells whether the case has a retry with a new id.
  // IoErrorThenInvalidId sends ids 0, 0 and 1; InvalidIdTwice sends 0 and 1; IoError sends 0
  // twice.
  uint32_t const retried = c.messages.find(kIdRetry) != std::string::npos ? 1 : 0;
  for (size_t i = 0; i < sent.size(); i++) {
    uint32_t const tid = retried != 0 && i + 1 == sent.size() ? 1 : 0;
    EXPECT_EQ(sent[i].data,
              container(PTP_USB_CONTAINER_COMMAND, PTP_OC_OpenSession, tid, {1, 0, 0, 0}))
        << i;
  }

  Names names = call_names();
  size_t opens = 0, claims = 0;
  for (std::string const &n : names) {
    // The comparison adds 1 or 0 to the count.
    opens += n == "open";
    claims += n == "claim_interface";
  }
  EXPECT_EQ(opens, c.reinit ? 2u : 1u);
  EXPECT_EQ(claims, c.reinit ? 2u : 1u);
  if (c.reinit) {
    // The first connection is taken down in full before the second open.
    auto first_close = std::find(names.begin(), names.end(), "close");
    ASSERT_NE(first_close, names.end());
    // The sequence ends with the close just found, so it starts eight calls before it: nine names,
    // the close included.
    EXPECT_EQ(Names(first_close - (kCloseSequence.size() - 1), first_close + 1), kCloseSequence);
    EXPECT_EQ(*(first_close + 1), "open");
  }
  if (c.result == TARVO_ERROR_NONE) {
    EXPECT_NE(usbinfo_, nullptr);
    // A retry after the invalid id used up transaction 1, so the next request carries 2; otherwise
    // it is still 1.
    EXPECT_EQ(params_.transaction_id, 1u + retried);
  } else {
    // The interface is released, the handle closed, the record freed (the leak checker sees it).
    EXPECT_EQ(usbinfo_, nullptr);
    EXPECT_EQ(params_.data, nullptr);
    // A refused session is taken down by a shorter path than a normal close: the last two calls
    // are release and close, with no reset between them.
    EXPECT_EQ(Names(names.end() - 2, names.end()), Names({"release_interface", "close"}));
  }
}

// The return codes in the messages are decimal: 8194 is 0x2002, general error, and 8196 is 0x2004,
// invalid transaction id. An answer that the session is open already counts as success without a
// retry. Each of the two retries happens at most once, but one can follow the other, which gives
// the three requests of IoErrorThenInvalidId.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenSession,
    testing::Values(
        SessionCase{"Ok", {}, TARVO_ERROR_NONE, 1, false, ""},
        SessionCase{"AlreadyOpen",
                    {refuse_opensession(PTP_RC_SessionAlreadyOpened)},
                    TARVO_ERROR_NONE,
                    1,
                    false,
                    ""},
        SessionCase{"IoError", {swallow_opensession()}, TARVO_ERROR_NONE, 2, true, kIoRetry},
        SessionCase{"InvalidTransactionId",
                    {refuse_opensession(PTP_RC_InvalidTransactionID)},
                    TARVO_ERROR_NONE,
                    2,
                    false,
                    kIdRetry},
        SessionCase{"IoErrorThenInvalidId",
                    {swallow_opensession(), refuse_opensession(PTP_RC_InvalidTransactionID)},
                    TARVO_ERROR_NONE,
                    3,
                    true,
                    kIoRetry + kIdRetry},
        SessionCase{"FailsForGood",
                    {refuse_opensession(PTP_RC_GeneralError, 0)},
                    TARVO_ERROR_CONNECTING,
                    1,
                    false,
                    "TARVO PANIC: Could not open session! (Return code 8194)\n  Try to reset the "
                    "device.\n"},
        SessionCase{"InvalidIdTwice",
                    {refuse_opensession(PTP_RC_InvalidTransactionID, 2)},
                    TARVO_ERROR_CONNECTING,
                    2,
                    false,
                    kIdRetry + "TARVO PANIC: Could not open session! (Return code 8196)\n  Try to "
                               "reset the device.\n"}),
    [](testing::TestParamInfo<SessionCase> const &info) { return std::string(info.param.name); });

TEST_F(Connect, DeviceLostDuringOpenSessionIsGivenUp) {
  vusb::MtpConfig cfg;
  vusb::Fault unplug;
  // The device leaves the bus at the first OpenSession, so the usual retry after an I/O error has
  // nothing left to connect to.
  unplug.action = vusb::Fault::kDisconnect;
  unplug.operation = PTP_OC_OpenSession;
  cfg.faults = {unplug};
  plug(cfg);
  EXPECT_EQ(connect(), TARVO_ERROR_CONNECTING);
  std::string const last = "TARVO PANIC: Could not open session on device\n";
  // Without this check a shorter text would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(stderr_.size(), last.size());
  // Only the start and the end of the output are fixed; what the failed second attempt prints
  // between them is left open.
  EXPECT_EQ(stderr_.substr(0, kIoRetry.size()), kIoRetry);
  EXPECT_EQ(stderr_.substr(stderr_.size() - last.size()), last);
  EXPECT_EQ(usbinfo_, nullptr);
  EXPECT_EQ(params_.data, nullptr);
}

TEST_F(Connect, EndpointsComeFromTheFirstConfigurationWithAnInterface) {
  vusb::MtpConfig cfg;
  vusb::ConfigDesc empty;
  empty.value = 1;
  vusb::ConfigDesc &real = cfg.usb.configs[0];
  real.value = 2;
  // An endpoint whose attributes carry more than the transfer type is no bulk endpoint.
  real.interfaces[0].endpoints.insert(real.interfaces[0].endpoints.begin(),
                                      vusb::EndpointDesc{0x85, 0x06, 64, 0});
  real.interfaces[0].number = 0;
  // The insertion may move the configurations, so the reference real must not be used after this
  // line.
  cfg.usb.configs.insert(cfg.usb.configs.begin(), empty);
  plug(cfg);
  ASSERT_EQ(connect(), TARVO_ERROR_NONE) << stderr_;
  // Endpoint 0x85 stands first in the interface, and the low two bits of its attributes 0x06 alone
  // would read as bulk. The IN endpoint must still be 0x81.
  EXPECT_EQ(usbinfo_->inep, kIn);
  EXPECT_EQ(usbinfo_->outep, kOut);
  EXPECT_EQ(usbinfo_->intep, kInt);
  // The configuration that is set is the one whose interface is claimed.
  std::vector<vusb::LogEntry> set = traffic(Call::set_configuration);
  ASSERT_EQ(set.size(), 1u);
  // This is the configuration's own value, 2, not its position in the list, which is 1.
  EXPECT_EQ(set[0].value, 2);
}

// The configuration is set only when the device is not in it already: setting it again is a
// light reset to the device (it disables and enables its function). A device that does not say
// which one it is in gets it set.
struct ConfigurationCase {
  char const *name;
  int before;   // the device's configuration before the connection (-1: as plugged, value 1)
  bool stalls;  // GET_CONFIGURATION stalls
  bool set;     // SET_CONFIGURATION goes out
};
void PrintTo(ConfigurationCase const &c, std::ostream *os) {
  *os << c.name;
}

class Configuration : public Connect, public testing::WithParamInterface<ConfigurationCase> {};

TEST_P(Configuration, IsSetOnlyWhenTheDeviceIsNotInIt) {
  ConfigurationCase const &c = GetParam();
  vusb::MtpConfig cfg;
  // With a stall the host cannot learn the current configuration, even when it is the right one.
  cfg.quirks.get_configuration_stalls = c.stalls;
  vusb::MtpDevice &mtp = plug(cfg);
  if (c.before >= 0) {
    // Plays an earlier user of the device. libusb 0.1 lists the devices of the buses it has found,
    // so the buses have to be looked up first.
    usb_find_busses();
    usb_find_devices();
    usb_dev_handle *h = nullptr;
    for (struct usb_bus *b = usb_get_busses(); b != nullptr; b = b->next)
      for (struct usb_device *d = b->devices; d != nullptr; d = d->next)
        if (b->location == raw_.bus_location && d->devnum == raw_.devnum) h = usb_open(d);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(usb_set_configuration(h, c.before), 0);
    // The handle is closed again so that the connection under test opens its own; connect() then
    // clears these calls from the log.
    usb_close(h);
  }
  ASSERT_EQ(connect(), TARVO_ERROR_NONE) << stderr_;
  EXPECT_EQ(stderr_, "");
  std::vector<vusb::LogEntry> const set = traffic(Call::set_configuration);
  ASSERT_EQ(set.size(), c.set ? 1u : 0u);
  if (c.set) EXPECT_EQ(set[0].value, 1);
  std::vector<vusb::LogEntry> const asked = traffic(Call::control_msg);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request, 0x08);
  // A stall shows as -EPIPE. Otherwise the result is 1 because one byte was read, also for the
  // unconfigured device, whose byte says 0.
  EXPECT_EQ(asked[0].result, c.stalls ? -EPIPE : 1);
  EXPECT_TRUE(mtp.session_open());
  EXPECT_TRUE(vusb::device_of(mtp).interface_claimed(0));
}

INSTANTIATE_TEST_SUITE_P(Cases, Configuration,
                         testing::Values(ConfigurationCase{"InItAlready", -1, false, false},
                                         ConfigurationCase{"Unconfigured", 0, false, true},
                                         ConfigurationCase{"DoesNotSay", -1, true, true},
                                         ConfigurationCase{"UnconfiguredAndDoesNotSay", 0, true,
                                                           true}),
                         [](testing::TestParamInfo<ConfigurationCase> const &info) {
                           return std::string(info.param.name);
                         });

TEST_F(Connect, DeviceGoneSinceDetectionIsNoDevice) {
  vusb::MtpDevice &mtp = plug();
  vusb::Device &dev = vusb::device_of(mtp);
  vusb::unplug(dev);
  EXPECT_EQ(connect(), TARVO_ERROR_NO_DEVICE_ATTACHED);
  // The record matches no device, so the connection fails before anything is opened.
  EXPECT_TRUE(traffic(Call::open).empty());
  // Plugged in again it has another device number: the old record does not find it.
  vusb::replug(dev);
  EXPECT_EQ(connect(), TARVO_ERROR_NO_DEVICE_ATTACHED);
  EXPECT_TRUE(traffic(Call::open).empty());
  // Here the bus is gone altogether, not just the device, and the answer is the same.
  vusb::reset();
  EXPECT_EQ(connect(), TARVO_ERROR_NO_DEVICE_ATTACHED);
}

TEST_F(Connect, StalledEndpointsAreClearedAtClose) {
  vusb::MtpDevice &mtp = plug();
  // The halt is set after connecting, so it is CloseSession that runs into it.
  ASSERT_EQ(connect(), TARVO_ERROR_NONE);
  // A halt met by the closing transaction is cleared by the transport at once.
  vusb::device_of(mtp).halt(kIn);
  vusb::log().clear();
  CaptureStdout();
  CaptureStderr();
  close_device(usbinfo_, &params_);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  // The close goes on after the failed CloseSession: the error is only printed.
  EXPECT_EQ(err, "ERROR: Could not close session!\n");
  // close_usb prints a line when it finds a stalled endpoint. Nothing is printed here, because the
  // halt was gone before its check.
  EXPECT_EQ(out, "");
  std::vector<vusb::LogEntry> clears = traffic(Call::clear_halt);
  ASSERT_GE(clears.size(), 1u);
  EXPECT_EQ(clears[0].endpoint, kIn);
  EXPECT_FALSE(vusb::device_of(mtp).halted(kIn));
}

TEST_F(Connect, HaltLeftOnAnEndpointIsClearedByCloseUsb) {
  vusb::MtpDevice &mtp = plug();
  ASSERT_EQ(connect(), TARVO_ERROR_NONE);
  // The session is ended before the halt is set, and close_usb is called directly, so no
  // transaction meets the halt first and the status check has to find it.
  ASSERT_EQ(ptp_closesession(&params_), PTP_RC_OK);
  vusb::device_of(mtp).halt(kIn);
  vusb::log().clear();
  CaptureStdout();
  close_usb(usbinfo_);
  EXPECT_EQ(GetCapturedStdout(), "Clearing stall on IN endpoint\n");
  std::vector<vusb::LogEntry> controls = traffic(Call::control_msg);
  // GET_STATUS on IN finds the halt, CLEAR_FEATURE removes it, then GET_STATUS on OUT follows:
  // three requests instead of the usual two.
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[1].request_type, 0x02);  // CLEAR_FEATURE(ENDPOINT_HALT) on the IN endpoint
  EXPECT_EQ(controls[1].request, 0x01);
  EXPECT_EQ(controls[1].value, 0);
  EXPECT_EQ(controls[1].index, kIn);
  EXPECT_FALSE(vusb::device_of(mtp).halted(kIn));
}

TEST_F(Connect, KeptInterfaceIsOnlyResetAtClose) {
  plug();
  // Set after plug(), which clears the flags.
  raw_.device_entry.device_flags = DEVICE_FLAG_KEEP_INTERFACE_CLAIMED;
  ASSERT_EQ(connect(), TARVO_ERROR_NONE);
  vusb::log().clear();
  close_device(usbinfo_, &params_);
  Names names = call_names();
  ASSERT_GE(names.size(), 2u);
  // The close skips the stall checks, the halts and the release, and goes from CloseSession
  // straight to the reset.
  EXPECT_EQ(Names(names.end() - 2, names.end()), Names({"reset", "close"}));
  EXPECT_TRUE(traffic(Call::control_msg).empty());
  EXPECT_TRUE(traffic(Call::release_interface).empty());
  EXPECT_TRUE(traffic(Call::clear_halt).empty());
}

TEST_F(Connect, OsDescriptorProbeRunsFirstWhenTheFlagAsks) {
  vusb::MtpConfig cfg;
  cfg.usb = vusb::mtp_descriptors(0x0b20, 0xddee, 512, "");
  cfg.usb.os.present = true;
  plug(cfg);
  raw_.device_entry.device_flags = DEVICE_FLAG_PROBE_OS_DESCRIPTOR;
  ASSERT_EQ(connect(), TARVO_ERROR_NONE);
  Names names = call_names();
  auto claim = std::find(names.begin(), names.end(), "claim_interface");
  ASSERT_NE(claim, names.end());
  // The probe opens the device, asks for the descriptors and closes it before the real open.
  auto close = std::find(names.begin(), claim, "close");
  ASSERT_NE(close, claim);
  auto descriptor = std::find(names.begin(), close, "get_descriptor");
  EXPECT_NE(descriptor, close);
  std::vector<vusb::LogEntry> gets = traffic(Call::get_descriptor);
  ASSERT_FALSE(gets.empty());
  // Descriptor type 3 is a string and 0xee its index, so the value is 0x3ee, the place where a
  // device keeps its OS string descriptor.
  EXPECT_EQ(gets[0].value, (3 << 8) | 0xee);
  size_t vendor_requests = 0;
  for (vusb::LogEntry const &e : traffic(Call::control_msg))
    vendor_requests += e.request_type == 0xc0;
  // 0xc0 is a vendor request that reads from the device. The GET_CONFIGURATION of the real open
  // has type 0x80 and is not counted.
  EXPECT_EQ(vendor_requests, 2u);
}

TEST_F(Connect, TimeoutAppliesToTheNextTransfer) {
  plug();
  ASSERT_EQ(connect(), TARVO_ERROR_NONE);
  set_usb_device_timeout(usbinfo_, 60000);
  int timeout = 0;
  get_usb_device_timeout(usbinfo_, &timeout);
  EXPECT_EQ(timeout, 60000);
  // OpenSession went out with the first timeout of 10000, so its transfers have to leave the log
  // before the check.
  vusb::log().clear();
  PTPStorageIDs ids{};
  ASSERT_EQ(ptp_getstorageids(&params_, &ids), PTP_RC_OK);
  // The list of ids was allocated by the call, and the caller has to free it.
  free(ids.Storage);
  for (vusb::LogEntry const &e : traffic(Call::bulk_write)) EXPECT_EQ(e.timeout, 60000);
  for (vusb::LogEntry const &e : traffic(Call::bulk_read)) EXPECT_EQ(e.timeout, 60000);
}

TEST_F(Connect, PlaylistExtensionFollowsTheUsbVendor) {
  // The second row has the same vendor as the first but another product and gets the same
  // extension, so the vendor decides.
  struct Case {
    uint16_t vid, pid;
    char const *extension;
  } const cases[] = {{0x041e, 0x4157, ".zpl"}, {0x041e, 0x9999, ".zpl"}, {0x0781, 0x7420, ".pla"}};
  for (Case const &c : cases) {
    SCOPED_TRACE(c.pid);
    // Each row needs a connection of its own, so the fixture is run by hand. In the first round
    // there is nothing to close yet, and the last connection is left to the fixture's own
    // TearDown.
    TearDown();
    SetUp();
    vusb::MtpConfig cfg;
    cfg.usb = vusb::mtp_descriptors(c.vid, c.pid);
    plug(cfg);
    ASSERT_EQ(connect(), TARVO_ERROR_NONE);
    EXPECT_STREQ(get_playlist_extension(usbinfo_), c.extension);
  }
}

TEST_F(Connect, UsbInfoDumpEndsWithTheProbe) {
  vusb::MtpConfig cfg;
  // The packet size 64 and the interface string "MTP" both come back in the expected dump; the
  // string is what ends the probing at the first interface.
  cfg.usb = vusb::mtp_descriptors(0x1234, 0x5678, 64, "MTP");
  plug(cfg);
  raw_.devnum = vusb::device_of(*mtp_).devnum();
  ASSERT_EQ(connect(), TARVO_ERROR_NONE);
  CaptureStdout();
  dump_usbinfo(usbinfo_);
  std::string out = GetCapturedStdout();
  char expected[2048];
  // bcdUSB is printed in decimal, so USB 2.0 (0x0200) shows as 512. The ids are in hex. The names
  // are "(null)" because plug() leaves those pointers in the record null.
  snprintf(expected, sizeof(expected),
           "   bcdUSB: 512\n"
           "   bDeviceClass: 0\n"
           "   bDeviceSubClass: 0\n"
           "   bDeviceProtocol: 0\n"
           "   idVendor: 1234\n"
           "   idProduct: 5678\n"
           "   IN endpoint maxpacket: 64 bytes\n"
           "   OUT endpoint maxpacket: 64 bytes\n"
           "   Raw device info:\n"
           "      Bus location: %u\n"
           "      Device number: %u\n"
           "      Device entry info:\n"
           "         Vendor: (null)\n"
           "         Vendor id: 0x1234\n"
           "         Product: (null)\n"
           "         Device flags: 0x00000000\n"
           "Configuration 0, interface 0, altsetting 0:\n"
           "   Interface description contains the string \"MTP\"\n"
           "   Device recognized as MTP, no further probing.\n",
           raw_.bus_location, unsigned(raw_.devnum));
  EXPECT_EQ(out, expected);
}

// After the device went away and another enumeration freed its libusb record (as libusb 0.1
// does, open handles or not), the dump and the playlist extension read nothing of that record.
TEST_F(Connect, UsbInfoAfterTheDeviceLeftReadsNoFreedRecord) {
  vusb::MtpConfig cfg;
  cfg.usb = vusb::mtp_descriptors(0x041e, 0x4157, 64, "MTP");
  plug(cfg);
  ASSERT_EQ(connect(), TARVO_ERROR_NONE);
  // The device goes while the connection still holds its handle; the detection below then
  // enumerates again.
  vusb::unplug(vusb::device_of(*mtp_));
  TARVO_raw_device_t *found = nullptr;
  int n = 0;
  EXPECT_EQ(TARVO_Detect_Raw_Devices(&found, &n), TARVO_ERROR_NO_DEVICE_ATTACHED);
  // The vendor id must come from the connection's own copy of the raw device record, which
  // outlives the libusb one.
  EXPECT_STREQ(get_playlist_extension(usbinfo_), ".zpl");
  CaptureStdout();
  dump_usbinfo(usbinfo_);
  std::string const out = GetCapturedStdout();
  // The lines from the device descriptor and from the probing are left out, while the raw device
  // part checked last is still printed.
  EXPECT_EQ(out.find("bcdUSB"), std::string::npos) << out;
  EXPECT_EQ(out.find("Configuration 0"), std::string::npos) << out;
  EXPECT_NE(out.find("         Vendor id: 0x041e\n         Product: (null)\n"), std::string::npos)
      << out;
}

}  // namespace
