/*
 * Exercises the error stack directly on zero-initialised device structs, without opening a
 * session. Entries are added through the two internal functions, then read back by walking the
 * public linked list or by capturing what the dump prints to standard error. The stack owns its
 * entries and their texts, so a test that adds any must end by clearing them; the fixture does
 * this in its teardown, the free-standing tests by hand. The last tests cover null devices and the
 * two message callbacks handed to the PTP layer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errorstack.h"
#include "ptp.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A copy of one stack entry, which stays valid after the stack is cleared.
struct Entry {
  int number;
  std::string text;
};

// Copies the list from its head, oldest entry first. A null text becomes "(null)", because a
// `std::string` cannot be built from a null pointer.
std::vector<Entry> entries(TARVO_mtpdevice_t *device) {
  std::vector<Entry> out;
  for (TARVO_error_t *e = TARVO_Get_Errorstack(device); e != nullptr; e = e->next)
    out.push_back({e->errornumber, e->error_text != nullptr ? e->error_text : "(null)"});
  return out;
}

class ErrorStack : public testing::Test {
 protected:
  // Also runs after a failed assertion, so the entries are freed on early exits too.
  void TearDown() override { TARVO_Clear_Errorstack(&device_); }
  TARVO_mtpdevice_t device_{};
};

TEST_F(ErrorStack, KeepsEntriesOldestFirstAndDumpsThem) {
  add_error_to_errorstack(&device_, TARVO_ERROR_GENERAL, "first");
  add_ptp_error_to_errorstack(&device_, 0x2009, "second");
  add_error_to_errorstack(&device_, TARVO_ERROR_CONNECTING, "third");
  std::vector<Entry> got = entries(&device_);
  // Three calls give four entries, since a PTP error adds a second one with the hint about ptp.h.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].number, TARVO_ERROR_GENERAL);
  EXPECT_EQ(got[1].number, TARVO_ERROR_PTP_LAYER);
  EXPECT_EQ(got[1].text, "PTP Layer error 2009: second");
  EXPECT_EQ(got[2].number, TARVO_ERROR_PTP_LAYER);
  EXPECT_EQ(got[2].text, "(Look this up in ptp.h for an explanation.)");
  EXPECT_EQ(got[3].text, "third");

  // Takes the text from the fourth entry to reach the dump's "(unknown)" fallback. It is freed
  // first because the entry owns it, and set to null so that the later clear does not free it
  // again.
  free(device_.errorstack->next->next->next->error_text);
  device_.errorstack->next->next->next->error_text = nullptr;
  CaptureStderr();
  TARVO_Dump_Errorstack(&device_);
  EXPECT_EQ(GetCapturedStderr(),
            "Error 1: first\n"
            "Error 2: PTP Layer error 2009: second\n"
            "Error 2: (Look this up in ptp.h for an explanation.)\n"
            "Error 7: (unknown)\n");
  EXPECT_EQ(entries(&device_).size(), 4u) << "dumping does not clear";
}

TEST_F(ErrorStack, PtpCodesAreFourLowercaseDigitsAndLongTextsAreCut) {
  add_ptp_error_to_errorstack(&device_, 0x02ff, "io");
  add_ptp_error_to_errorstack(&device_, 0xa80b, std::string(600, 'x').c_str());
  std::vector<Entry> got = entries(&device_);
  // Two entries per PTP error, so the messages sit at even indexes and the hints at odd ones.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, "PTP Layer error 02ff: io");
  // The cut applies to the whole text, prefix included: 22 characters of prefix leave room for 233
  // of the 600 x's.
  EXPECT_EQ(got[2].text.size(), 255u);
  EXPECT_EQ(got[2].text.substr(0, 22), "PTP Layer error a80b: ");
}

// The library's own failures of memory and decoding show as the one I/O error code.
TEST_F(ErrorStack, FailuresOfTheLibraryShowAsIoErrors) {
  add_ptp_error_to_errorstack(&device_, PTP_ERROR_NO_MEMORY, "memory");
  add_ptp_error_to_errorstack(&device_, PTP_ERROR_DECODE, "dataset");
  add_ptp_error_to_errorstack(&device_, PTP_ERROR_DATA_MISSING, "data");
  std::vector<Entry> got = entries(&device_);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].text, "PTP Layer error 02ff: memory");
  EXPECT_EQ(got[2].text, "PTP Layer error 02ff: dataset");
  // Missing data is not folded into 02ff but keeps a code of its own.
  EXPECT_EQ(got[4].text, "PTP Layer error 02fe: data");
}

TEST_F(ErrorStack, EmptyStackDumpsNothingAndClearsTwice) {
  CaptureStderr();
  TARVO_Dump_Errorstack(&device_);
  EXPECT_EQ(GetCapturedStderr(), "");
  add_error_to_errorstack(&device_, TARVO_ERROR_GENERAL, "x");
  TARVO_Clear_Errorstack(&device_);
  // The second clear meets an empty stack and must not free anything again; teardown then clears a
  // third time.
  TARVO_Clear_Errorstack(&device_);
  EXPECT_EQ(TARVO_Get_Errorstack(&device_), nullptr);
}

TEST(ErrorStackAppend, StaysInOrderAcrossDevicesAndClears) {
  // Appending keeps a note of each stack's newest entry; interleaving devices and clearing one
  // must not mix them up.
  TARVO_mtpdevice_t a{};
  TARVO_mtpdevice_t b{};
  for (int i = 0; i < 1000; ++i) {
    add_error_to_errorstack(&a, TARVO_ERROR_GENERAL, ("a" + std::to_string(i)).c_str());
    add_error_to_errorstack(&b, TARVO_ERROR_GENERAL, ("b" + std::to_string(i)).c_str());
    // Runs after a500 was added, so a0 to a500 go and a501 to a999 remain: 499 entries, the first
    // of which is 501. The next append to `a` must start a new list and not link to a freed entry,
    // while `b` keeps all 1000.
    if (i == 500) TARVO_Clear_Errorstack(&a);
  }
  std::vector<Entry> got_a = entries(&a);
  std::vector<Entry> got_b = entries(&b);
  ASSERT_EQ(got_a.size(), 499u);
  ASSERT_EQ(got_b.size(), 1000u);
  for (size_t i = 0; i < got_a.size(); ++i) EXPECT_EQ(got_a[i].text, "a" + std::to_string(501 + i));
  for (size_t i = 0; i < got_b.size(); ++i) EXPECT_EQ(got_b[i].text, "b" + std::to_string(i));
  TARVO_Clear_Errorstack(&a);
  TARVO_Clear_Errorstack(&b);
  // Appending must still work after a final clear, when any note of the old newest entry is stale.
  add_error_to_errorstack(&a, TARVO_ERROR_GENERAL, "again");
  EXPECT_EQ(entries(&a).size(), 1u);
  TARVO_Clear_Errorstack(&a);
}

TEST(ErrorStackNullDevice, EveryOperationPanicsAndDoesNothingElse) {
  struct Case {
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*call)();
    char const *panic;
  } const cases[] = {
      {[] { add_error_to_errorstack(nullptr, TARVO_ERROR_GENERAL, "x"); },
       "TARVO PANIC: Trying to add error to a NULL device!\n"},
      {[] { add_ptp_error_to_errorstack(nullptr, 0x2002, "x"); },
       "TARVO PANIC: Trying to add PTP error to a NULL device!\n"},
      {[] { EXPECT_EQ(TARVO_Get_Errorstack(nullptr), nullptr); },
       "TARVO PANIC: Trying to get the error stack of a NULL device!\n"},
      {[] { TARVO_Clear_Errorstack(nullptr); },
       "TARVO PANIC: Trying to clear the error stack of a NULL device!\n"},
      {[] { TARVO_Dump_Errorstack(nullptr); },
       "TARVO PANIC: Trying to dump the error stack of a NULL device!\n"},
  };
  for (Case const &c : cases) {
    CaptureStderr();
    c.call();
    // An exact match, so a second line would fail too; the PTP variant panics once although it
    // normally adds two entries.
    EXPECT_EQ(GetCapturedStderr(), c.panic);
  }
}

// The callbacks take a `va_list`, which only a variadic function can build from ordinary
// arguments. Their first parameter is passed as null.
void call_error(void (*fn)(void *, char const *, va_list), char const *format, ...) {
  va_list args;
  va_start(args, format);
  fn(nullptr, format, args);
  va_end(args);
}

TEST(PtpMessageCallbacks, ErrorsGoToStderrAsFormattedDebugIsDropped) {
  CaptureStderr();
  call_error(TARVO_ptp_error, "PTP: %s %04x", "code", 0x2002);
  call_error(TARVO_ptp_debug, "hidden %d", 1);
  // No newline is added to the message, and the debug text leaves no trace.
  EXPECT_EQ(GetCapturedStderr(), "PTP: code 2002");
}

}  // namespace
