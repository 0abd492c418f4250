/*
 * Turns the library's transfer reports into a bar redrawn in place, and a signal into a cancelled
 * transfer. Each file runs from begin_file to end_file; in between, callback feeds update, which
 * scales the count and redraws. Both lines come from bar_line: the file's from done_ and size_,
 * the total's from the batch counters that end_file advances. In a batch the cursor position is
 * shared state too: draw leaves it on the file's line, end_file on the total's, and the next write
 * starts from there.
 */
#include "progress.h"

#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "catalog.h"

namespace tarvo {
namespace tools {

namespace {

// Nothing sets this back to 0, so after one signal every later callback cancels as well.
volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) {
  g_interrupted = 1;
}

// Monotonic, so setting the system clock does not distort rates or times left.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string clock_text(double seconds) {
  if (seconds < 0 || seconds > 359999) return "--:--";
  // Rounded before it is split, so that 3599.6 carries over to 1:00:00.
  unsigned const s = static_cast<unsigned>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    snprintf(buf, sizeof buf, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(buf, sizeof buf, "%u:%02u", s / 60, s % 60);
  }
  return buf;
}

// Cuts a UTF-8 text to at most n characters, marking the cut.
std::string fit(std::string const &s, size_t n) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xc0) != 0x80;
  if (chars <= n) return s + std::string(n - chars, ' ');
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char const c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) != 0x80) {
      // Stops where the nth character would begin, so the bytes of the last one kept stay
      // together: "abcdefg" cut to 5 gives "abcd~".
      if (kept + 1 == n) break;
      kept++;
    }
    out += s[i];
  }
  return out + "~";
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction sa;
  // Leaves sa_flags at 0, without SA_RESTART, so a signal can end a blocking call with EINTR.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() {
  return g_interrupted != 0;
}

Progress::Progress(FILE *out, bool enabled)
    : out_(out), drawing_(enabled && out != nullptr && isatty(fileno(out))) {}

Progress::~Progress() {
  finish();
}

void Progress::begin_batch(uint64_t files, uint64_t bytes) {
  batch_ = files > 1;
  batch_files_ = files;
  batch_bytes_ = bytes;
  files_done_ = bytes_done_ = 0;
  batch_started_ = now();
}

void Progress::begin_file(std::string const &name, uint64_t size) {
  name_ = printable(name);
  size_ = size;
  done_ = 0;
  file_started_ = now();
  // Without begin_batch the batch clock starts at the first file.
  if (batch_started_ == 0) batch_started_ = file_started_;
  last_draw_ = 0;
  draw(true);
}

void Progress::update(uint64_t done, uint64_t total) {
  // The library counts container headers into its totals; the file's own size is what people
  // know, so the share of the library's total is applied to it.
  if (total > 0 && done <= total) {
    // The last report gives exactly size_, free of rounding. Before that, 506 of 1012 for a file
    // of 1000 bytes gives 500; long double keeps the product from overflowing 64 bits.
    done_ = done == total ? size_
                          : static_cast<uint64_t>(static_cast<long double>(size_) * done / total);
  }
  draw(false);
}

void Progress::end_file(bool ok) {
  if (ok) done_ = size_;
  // A stopped file adds only the bytes that went, but still counts as a file handled.
  bytes_done_ += ok ? size_ : done_;
  files_done_++;
  if (!drawing_) return;
  int const width = columns();
  std::string line = bar_line(name_, done_, size_, file_started_, width);
  fprintf(out_, "\r\033[K%s%s\n", line.c_str(), ok ? "" : " (stopped)");
  drawn_ = false;
  if (batch_) {
    std::string const label =
        "total " + std::to_string(files_done_) + "/" + std::to_string(batch_files_) + " files";
    // No newline: the next file's line is drawn over this one, or finish completes it.
    fprintf(out_, "\033[K%s\r",
            bar_line(label, bytes_done_, batch_bytes_, batch_started_, width).c_str());
  }
  fflush(out_);
}

void Progress::clear_line() {
  if (!drawing_) return;
  fprintf(out_, "\r\033[K");
  fflush(out_);
}

void Progress::finish() {
  if (!drawing_ || !batch_) return;
  std::string const label =
      "total " + std::to_string(files_done_) + "/" + std::to_string(batch_files_) + " files";
  fprintf(out_, "\r\033[K%s\n",
          bar_line(label, bytes_done_, batch_bytes_, batch_started_, columns()).c_str());
  fflush(out_);
  // Makes a second call, such as the destructor's, do nothing.
  batch_ = false;
}

std::string Progress::bar_line(std::string const &label, uint64_t done, uint64_t size,
                               double started, int width) const {
  double const elapsed = now() - started;
  double const rate = elapsed > 0.001 ? static_cast<double>(done) / elapsed : 0;
  unsigned const percent =
      size > 0 ? static_cast<unsigned>(static_cast<long double>(done) * 100 / size) : 100;
  std::string const amounts =
      " " + std::to_string(percent) + "% " + human_size(done) + " / " + human_size(size);
  std::string tail =
      amounts + "  " + (rate > 0 ? human_size(static_cast<uint64_t>(rate)) : "0 B") + "/s  ";
  // Testing done >= size first keeps the unsigned size - done from wrapping.
  tail += done >= size ? clock_text(elapsed) + " done"
          : rate > 0   ? clock_text(static_cast<double>(size - done) / rate) + " left"
                       : "--:-- left";
  int const bar = 20;
  // Whole cells only: 47 percent fills 9 of 20.
  int const filled = static_cast<int>(percent) * bar / 100;
  std::string cells = "[" + std::string(filled, '#') + std::string(bar - filled, '-') + "]";
  // The line never wraps (a wrapped line is not drawn over): on a narrow terminal the rate and
  // time go first, then the bar; the label keeps at least a few characters.
  std::string const forms[] = {cells + tail, cells + amounts, amounts};
  for (std::string const &form : forms) {
    // The 1 is the space between label and form.
    int const room = width - static_cast<int>(form.size()) - 1;
    if (room >= 12) return fit(label, static_cast<size_t>(room)) + " " + form;
  }
  return fit(label, width > 1 ? static_cast<size_t>(width) : 1);
}

int Progress::columns() const {
  winsize ws;
  if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col - 1;
  return 79;
}

void Progress::draw(bool force) {
  if (!drawing_) return;
  double const t = now();
  // At most ten redraws a second, except that a completed file is shown at once.
  if (!force && t - last_draw_ < 0.1 && done_ < size_) return;
  last_draw_ = t;
  int const width = columns();
  std::string const file = bar_line(name_, done_, size_, file_started_, width);
  if (batch_) {
    std::string const label =
        "total " + std::to_string(files_done_) + "/" + std::to_string(batch_files_) + " files";
    std::string const total =
        bar_line(label, bytes_done_ + done_, batch_bytes_, batch_started_, width);
    // Ends by moving up again, so the next draw starts on the file's line.
    fprintf(out_, "\r\033[K%s\n\033[K%s\r\033[A", file.c_str(), total.c_str());
  } else {
    fprintf(out_, "\r\033[K%s", file.c_str());
  }
  drawn_ = true;
  fflush(out_);
}

int Progress::callback(uint64_t sent, uint64_t total, void const *data) {
  Progress *p = const_cast<Progress *>(static_cast<Progress const *>(data));
  if (p != nullptr) p->update(sent, total);
  return g_interrupted ? 1 : 0;
}

}  // namespace tools
}  // namespace tarvo
