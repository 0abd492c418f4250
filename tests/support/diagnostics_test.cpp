// The one way out for what the library prints: lines and kinds for an installed handler, the
// very same bytes on the streams without one, and prints to other streams left alone.

#include "diagnostics.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util.h"

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// Collects what the sink receives; installed for the life of the object.
class Collector {
 public:
  // The object's own address is handed over as the sink data, so it must stay at one place in
  // memory while it is installed.
  Collector() { diag_set_sink(receive, nullptr, this); }
  // Clears the sink instead of restoring an earlier one, so collectors cannot be nested: the end
  // of the inner one would leave the outer one without lines.
  ~Collector() { diag_set_sink(nullptr, nullptr, nullptr); }
  // Returns a copy made under the lock, so the result stays valid after the collector is gone.
  Lines lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  // Static because the sink takes a plain function; `data` carries the collector back in. The lock
  // is needed because prints may come from several threads at once, and the line is copied into a
  // string of its own.
  static void receive(int kind, char const *line, void *, void *data) {
    Collector *c = static_cast<Collector *>(data);
    std::lock_guard<std::mutex> g(c->mu_);
    c->lines_.emplace_back(kind, line);
  }
  std::mutex mu_;
  Lines lines_;
};

// One print: part or whole message, its kind and stream, and its text.
struct Print {
  // True sends the text through diag_printf_part, which may leave the line open for the next
  // print; false sends it through diag_printf, which ends the line even without a newline.
  bool part;
  int kind;
  bool to_stderr;
  std::string text;
};

// One sequence of prints and the lines a handler should get from it, without their newlines. The
// name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
struct LineCase {
  char const *name;
  std::vector<Print> prints;
  Lines lines;
};

void PrintTo(LineCase const &c, std::ostream *os) {
  *os << c.name;
}

// Replays the prints in order. The text goes in as an argument of "%s", so a percent sign in a
// case would be printed and not read as a format.
void run(std::vector<Print> const &prints) {
  for (Print const &p : prints) {
    FILE *stream = p.to_stderr ? stderr : stdout;
    if (p.part) {
      diag_printf_part(p.kind, stream, "%s", p.text.c_str());
    } else {
      diag_printf(p.kind, stream, "%s", p.text.c_str());
    }
  }
}

class LineAssembly : public testing::TestWithParam<LineCase> {};

TEST_P(LineAssembly, HandsOverWholeLinesAndPrintsTheSameBytesWithoutAHandler) {
  LineCase const &c = GetParam();
  Lines got;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // The inner scope removes the handler before the second pass, which must run without one; the
    // lines are therefore copied out while the collector still exists.
    Collector collector;
    run(c.prints);
    got = collector.lines();
  }
  // Reading a capture also ends it, which has to happen before the same stream is captured again
  // below.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got, c.lines);

  // Without a handler every print reaches its stream as it was printed.
  std::string out, err;
  // Expected bytes are joined per stream, so the order between the two streams is not checked. For
  // another_kind_ends_a_part, stdout expects "      dc04: Object Size READ ONLY\n" unbroken, and
  // stderr "PTP: I/O error" with no newline added.
  for (Print const &p : c.prints) (p.to_stderr ? err : out) += p.text;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run(c.prints);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
}

INSTANTIATE_TEST_SUITE_P(
    Prints, LineAssembly,
    testing::Values(
        LineCase{"one_line",
                 {{false, DIAG_NOTE, false, "Orphan folder\n"}},
                 {{DIAG_NOTE, "Orphan folder"}}},
        // A message printed without a newline at its end is a line of its own.
        LineCase{"message_without_newline",
                 {{false, DIAG_PANIC, true, "TARVO PANIC: one"},
                  {false, DIAG_PANIC, true, "TARVO PANIC: two\n"}},
                 {{DIAG_PANIC, "TARVO PANIC: one"}, {DIAG_PANIC, "TARVO PANIC: two"}}},
        LineCase{"several_lines_in_one_message",
                 {{false, DIAG_PANIC, true, "first\n  second\n"}},
                 {{DIAG_PANIC, "first"}, {DIAG_PANIC, "  second"}}},
        LineCase{"an_empty_line_is_a_line",
                 {{false, DIAG_DUMP, false, "a\n\nb\n"}},
                 {{DIAG_DUMP, "a"}, {DIAG_DUMP, ""}, {DIAG_DUMP, "b"}}},
        LineCase{"parts_make_one_line",
                 {{true, DIAG_DUMP, false, "      dc01:"},
                  {true, DIAG_DUMP, false, " UINT32 data type"},
                  {true, DIAG_DUMP, false, " READ ONLY"},
                  {true, DIAG_DUMP, false, "\n"}},
                 {{DIAG_DUMP, "      dc01: UINT32 data type READ ONLY"}}},
        // A line begun in parts and never ended runs on into the next print, as on a stream.
        LineCase{"an_unended_part_runs_on",
                 {{true, DIAG_DUMP, false, "      dc04: Object Size"},
                  {true, DIAG_DUMP, false, "   3009: MP3\n"}},
                 {{DIAG_DUMP, "      dc04: Object Size   3009: MP3"}}},
        // ... but a print of another kind or stream ends it first.
        LineCase{"another_kind_ends_a_part",
                 {{true, DIAG_DUMP, false, "      dc04: Object Size"},
                  {false, DIAG_WARNING, true, "PTP: I/O error"},
                  {true, DIAG_DUMP, false, " READ ONLY\n"}},
                 {{DIAG_DUMP, "      dc04: Object Size"},
                  {DIAG_WARNING, "PTP: I/O error"},
                  {DIAG_DUMP, " READ ONLY"}}},
        LineCase{"a_part_then_a_message_ends_the_line",
                 {{true, DIAG_WARNING, true, "PTP: Sequence number mismatch"},
                  {false, DIAG_WARNING, true, "\n"}},
                 {{DIAG_WARNING, "PTP: Sequence number mismatch"}}},
        LineCase{"a_long_line_stays_whole",
                 {{false, DIAG_DUMP, false, std::string(3000, 'x') + "\n"}},
                 {{DIAG_DUMP, std::string(3000, 'x')}}}),
    [](testing::TestParamInfo<LineCase> const &i) { return std::string(i.param.name); });

TEST(DiagnosticLines, PrintsToOtherStreamsGoThereEvenWithAHandler) {
  unsigned char bytes[] = {0x4d, 0x54, 0x50};
  // Writes through both the hex dump and a plain message, so both routes are checked on a stream
  // that is neither stdout nor stderr.
  auto write = [&bytes](FILE *f) {
    data_dump_ascii(f, bytes, 3, 16);
    diag_printf(DIAG_NOTE, f, "note\n");
  };
  auto to_memory = [&write] {
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    write(f);
    // Closing the stream completes the text and its length, so both are read only afterwards; the
    // buffer then belongs to the caller and is freed below.
    fclose(f);
    std::string out(text, len);
    free(text);
    return out;
  };
  std::string const plain = to_memory();
  Lines got;
  std::string handled;
  {
    Collector collector;
    handled = to_memory();
    got = collector.lines();
  }
  EXPECT_EQ(handled, plain);
  // Guards against two equal but wrong results: one tab, six characters of offset and seven of hex
  // make the 14 compared.
  EXPECT_EQ(plain.substr(0, 14), "\t0000: 4d54 50");
  EXPECT_TRUE(got.empty());
}

TEST(DiagnosticLines, HexDumpsToStandardOutputReachTheHandlerAsLines) {
  unsigned char bytes[20];
  // Fills the buffer with the letters A to T, so the text column is readable. At 16 bytes a row,
  // the 20 bytes give two lines, of 16 and 4.
  for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
  testing::internal::CaptureStdout();
  data_dump_ascii(stdout, bytes, sizeof bytes, 16);
  fflush(stdout);
  std::string const plain = testing::internal::GetCapturedStdout();
  Lines got;
  testing::internal::CaptureStdout();
  {
    Collector collector;
    data_dump_ascii(stdout, bytes, sizeof bytes, 16);
    got = collector.lines();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Lines::value_type(DIAG_DUMP,
                                      "\t0000: 4142 4344 4546 4748 494a 4b4c 4d4e 4f50\t"
                                      "ABCDEFGHIJKLMNOP"));
  // Putting the newlines back must give exactly the bytes printed without a handler, which also
  // checks the shorter second row.
  EXPECT_EQ(got[0].second + "\n" + got[1].second + "\n", plain);
}

TEST(DiagnosticLines, PerrorKeepsItsTextAndBecomesAWarning) {
  Lines got;
  testing::internal::CaptureStderr();
  {
    Collector collector;
    // Set directly before the call, because the capture and collector setup may change errno.
    errno = ENOENT;
    diag_perror("usb_claim_interface()");
    got = collector.lines();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got, (Lines{{DIAG_WARNING, "usb_claim_interface(): No such file or directory"}}));
  testing::internal::CaptureStderr();
  errno = ENOENT;
  diag_perror("usb_claim_interface()");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "usb_claim_interface(): No such file or directory\n");
}

// Each thread's parts make its own lines, however the threads run.
TEST(DiagnosticLines, LinesOfThreadsDoNotMix) {
  Lines got;
  {
    Collector collector;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread prints every line in three parts, leaving two gaps where another thread can
      // cut in.
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) {
          diag_printf_part(DIAG_DUMP, stdout, "thread %d", t);
          diag_printf_part(DIAG_DUMP, stdout, " line %d", i);
          diag_printf_part(DIAG_DUMP, stdout, " end\n");
        }
      });
    }
    for (std::thread &th : threads) th.join();
    got = collector.lines();
  }
  ASSERT_EQ(got.size(), 800u);
  // Holds the next line number expected from each thread. Threads may interleave line by line, but
  // the lines of one thread must arrive in order.
  std::vector<int> next(4, 0);
  for (auto const &[kind, line] : got) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d end", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, 4);
    EXPECT_EQ(i, next[t]++) << line;
  }
}

// What the handler's own library calls print goes to the streams: no loop, no lost line.
TEST(DiagnosticLines, PrintsFromInsideTheHandlerGoToTheStreams) {
  struct Nested {
    static void receive(int, char const *line, void *, void *data) {
      static_cast<std::vector<std::string> *>(data)->push_back(line);
      diag_printf(DIAG_NOTE, stderr, "printed by the handler\n");
    }
  };
  std::vector<std::string> got;
  testing::internal::CaptureStderr();
  // The vector is the sink data, so it must outlive the installation; the sink is cleared before
  // the results are checked.
  diag_set_sink(Nested::receive, nullptr, &got);
  diag_printf(DIAG_NOTE, stdout, "to the handler\n");
  diag_set_sink(nullptr, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "printed by the handler\n");
  // A single entry shows that the nested print did not come back to the handler as a second line.
  EXPECT_EQ(got, std::vector<std::string>{"to the handler"});
}

}  // namespace
