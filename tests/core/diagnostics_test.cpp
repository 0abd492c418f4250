// The diagnostic lines of the library through the public API: with a handler installed every
// line reaches it with its kind and nothing reaches standard output or standard error; without
// one the same texts reach the same streams. Also the version and the texts of PTP codes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "session_support.h"

namespace tarvo::test {
namespace {

using Lines = std::vector<std::pair<TARVO_diagnostic_kind_t, std::string>>;

// `data` must point to a `Lines` that outlives the handler's installation. Each line is copied
// into a `std::string`, so nothing here depends on how long the library keeps its text.
void collect(TARVO_diagnostic_kind_t kind, char const *line, void *data) {
  static_cast<Lines *>(data)->emplace_back(kind, line);
}

// What a step printed on both streams, and the lines a handler got while it ran again.
struct Outcome {
  // Filled by the first run, with no handler installed.
  std::string out, err;
  Lines lines;
  // Filled by the second run, with the handler installed; text here means that a line got past the
  // handler.
  std::string handled_out, handled_err;
};

// Calls `step` twice, first bare and then with `collect` installed, and captures both streams
// separately for each call. The step must therefore be repeatable: whatever it changes or
// allocates has to leave the second call with the same things to print, or the two halves of the
// outcome cannot be compared.
template <typename Step>
Outcome run_both_ways(Step step) {
  Outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  step();
  // Standard output may be buffered when it is redirected, so its text is pushed out before the
  // capture is read.
  fflush(stdout);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  TARVO_Set_Diagnostic_Handler(collect, &o.lines);
  step();
  // The handler holds a pointer into the local `o`, so it has to be removed before the function
  // returns.
  TARVO_Set_Diagnostic_Handler(nullptr, nullptr);
  fflush(stdout);
  o.handled_out = testing::internal::GetCapturedStdout();
  o.handled_err = testing::internal::GetCapturedStderr();
  return o;
}

// Puts back the newline that handler lines come without, so that the result can be compared
// directly with captured stream text.
std::string joined(Lines const &lines) {
  std::string s;
  for (auto const &l : lines) s += l.second + "\n";
  return s;
}

class Diagnostics : public SessionTest {};

// None of the three calls needs a device or changes anything, so both runs print the same three
// lines in call order. The texts differ only in the newline: the stream has it, the handler's line
// does not.
TEST_F(Diagnostics, NullDeviceLinesArePanicsOnStandardError) {
  Outcome const o = run_both_ways([] {
    EXPECT_EQ(TARVO_Get_Errorstack(nullptr), nullptr);
    TARVO_Clear_Errorstack(nullptr);
    TARVO_Dump_Errorstack(nullptr);
  });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "TARVO PANIC: Trying to get the error stack of a NULL device!\n"
            "TARVO PANIC: Trying to clear the error stack of a NULL device!\n"
            "TARVO PANIC: Trying to dump the error stack of a NULL device!\n");
  EXPECT_EQ(o.handled_out, "");
  EXPECT_EQ(o.handled_err, "");
  EXPECT_EQ(o.lines, (Lines{{TARVO_DIAGNOSTIC_PANIC,
                             "TARVO PANIC: Trying to get the error stack of a NULL device!"},
                            {TARVO_DIAGNOSTIC_PANIC,
                             "TARVO PANIC: Trying to clear the error stack of a NULL device!"},
                            {TARVO_DIAGNOSTIC_PANIC,
                             "TARVO PANIC: Trying to dump the error stack of a NULL device!"}}));
}

// Detection alone prints these lines, so the device is plugged in but never opened. The IDs appear
// in hex without a prefix: 0x1234 is printed as VID=1234.
TEST_F(Diagnostics, UnknownDeviceLinesAreNotes) {
  vusb::MtpConfig cfg;
  cfg.usb = vusb::mtp_descriptors(0x1234, 0x5678, 512, "MTP");
  vusb::plug_mtp(0, cfg);
  Outcome const o = run_both_ways([] {
    // Declared inside the step so that each run starts from null and zero and frees its own array.
    TARVO_raw_device_t *raw = nullptr;
    int n = 0;
    EXPECT_EQ(TARVO_Detect_Raw_Devices(&raw, &n), TARVO_ERROR_NONE);
    EXPECT_EQ(n, 1);
    free(raw);
  });
  EXPECT_EQ(o.err,
            "Device 0 (VID=1234 and PID=5678) is UNKNOWN.\n"
            "Please report this VID/PID and the device model to the tarvo development team\n");
  EXPECT_EQ(o.handled_err, "");
  EXPECT_EQ(o.lines,
            (Lines{{TARVO_DIAGNOSTIC_NOTE, "Device 0 (VID=1234 and PID=5678) is UNKNOWN."},
                   {TARVO_DIAGNOSTIC_NOTE,
                    "Please report this VID/PID and the device model to the tarvo development "
                    "team"}}));
}

// The warning has to come with each call, not once per process: the second run must yield the same
// two lines as the first.
TEST_F(Diagnostics, DeprecationLinesAreWarningsOnStandardOutput) {
  TARVO_mtpdevice_t *device = open(player({file(0x10, "a.txt")}));
  ASSERT_NE(device, nullptr);
  Outcome const o = run_both_ways([device] {
    TARVO_file_t *files = TARVO_Get_Filelisting(device);
    while (files != nullptr) {
      // Read before the node is destroyed, because the link is gone with it.
      TARVO_file_t *next = files->next;
      TARVO_destroy_file_t(files);
      files = next;
    }
  });
  EXPECT_EQ(o.out,
            "WARNING: TARVO_Get_Filelisting() is deprecated.\n"
            "WARNING: please update your code to use TARVO_Get_Filelisting_With_Callback()\n");
  EXPECT_EQ(o.handled_out, "");
  // Fatal on a mismatch, since the next check indexes the first line.
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0].first, TARVO_DIAGNOSTIC_WARNING);
  EXPECT_EQ(joined(o.lines), o.out);
}

TEST_F(Diagnostics, TheErrorStackDumpIsADump) {
  TARVO_mtpdevice_t *device = open(player());
  ASSERT_NE(device, nullptr);
  // Drops anything left by opening, so that the dump shows only what the failed delete below adds.
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Delete_Object(device, 0x4242), -1);
  // The dump leaves the stack as it was, which is why the second run can print the same entries
  // and the final comparison with `o.err` holds.
  Outcome const o = run_both_ways([device] { TARVO_Dump_Errorstack(device); });
  EXPECT_NE(o.err, "");
  EXPECT_EQ(o.handled_err, "");
  ASSERT_FALSE(o.lines.empty());
  for (auto const &l : o.lines) EXPECT_EQ(l.first, TARVO_DIAGNOSTIC_DUMP);
  EXPECT_EQ(joined(o.lines), o.err);
}

// A message the library prints without a newline (here the PTP layer's complaint about a
// response with the wrong transaction id) reaches the handler as a line of its own.
TEST_F(Diagnostics, PtpLayerMessagesAreWarnings) {
  TARVO_mtpdevice_t *device = open(player({file(0x10, "a.txt")}));
  ASSERT_NE(device, nullptr);
  Lines lines;
  testing::internal::CaptureStderr();
  TARVO_Set_Diagnostic_Handler(collect, &lines);
  // Set only after the open, so that the session starts normally and the storage request is the
  // one that meets the bad response. It is reset before the handler goes, so that teardown runs
  // against a well-behaved device.
  mtp().quirks().wrong_response_transaction_id = 1;
  EXPECT_EQ(TARVO_Get_Storage(device, 0), -1);
  mtp().quirks().wrong_response_transaction_id = 0;
  TARVO_Set_Diagnostic_Handler(nullptr, nullptr);
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  ASSERT_FALSE(lines.empty());
  for (auto const &l : lines) {
    // The line is streamed into the failure message because the loop does not otherwise show which
    // one had the wrong kind.
    EXPECT_EQ(l.first, TARVO_DIAGNOSTIC_WARNING) << l.second;
    EXPECT_EQ(l.second.find('\n'), std::string::npos);
  }
}

// Checks both directions after removal: the panic is back on standard error, and the list that was
// registered earlier receives nothing.
TEST_F(Diagnostics, RemovingTheHandlerRestoresTheStreams) {
  Lines lines;
  TARVO_Set_Diagnostic_Handler(collect, &lines);
  TARVO_Set_Diagnostic_Handler(nullptr, nullptr);
  testing::internal::CaptureStderr();
  TARVO_Clear_Errorstack(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TARVO PANIC: Trying to clear the error stack of a NULL device!\n");
  EXPECT_TRUE(lines.empty());
}

TEST(Version, HeaderAndLibraryAgree) {
  char buf[32];
  // Builds the text from the three numeric macros, so a number changed without the string, or the
  // reverse, fails here.
  snprintf(buf, sizeof buf, "%d.%d.%d", TARVO_VERSION_MAJOR, TARVO_VERSION_MINOR,
           TARVO_VERSION_MICRO);
  EXPECT_STREQ(buf, TARVO_VERSION_STRING);
  EXPECT_STREQ(TARVO_Get_Version(), TARVO_VERSION_STRING);
  // A literal on purpose outside the macros: a version bump has to change this line too.
  EXPECT_STREQ(TARVO_VERSION_STRING, "0.3.5");
}

TEST(PtpErrorText, NamesTheCodesOfTheErrorStack) {
  // A null `text` marks a code for which the lookup must return null instead of a placeholder
  // text.
  struct {
    uint16_t code;
    char const *text;
  } const cases[] = {
      {0x2001, "PTP: OK!"},        {0x2009, "PTP: Invalid Object Handle"},
      {0x200c, "PTP: Store Full"}, {0x2019, "PTP: Device Busy"},
      {0x02ff, "PTP: I/O error"},  {0xa809, "MTP: Object Too Large"},
      {0x0000, nullptr},           {0x1234, nullptr},
  };
  for (auto const &c : cases) {
    char const *got = TARVO_Get_PTP_Error_Text(c.code);
    if (c.text == nullptr) {
      EXPECT_EQ(got, nullptr) << std::hex << c.code;
    } else {
      // Fatal, so that a missing text is reported by its hex code and not passed on to the string
      // comparison.
      ASSERT_NE(got, nullptr) << std::hex << c.code;
      EXPECT_STREQ(got, c.text);
    }
  }
}

}  // namespace
}  // namespace tarvo::test
