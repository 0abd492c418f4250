// Everything the library prints goes through here, so that an application can take the lines
// instead of the program's standard output and standard error.

#include "diagnostics.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// The sink and what it was installed with. Lines are handed over under the lock, one at a
// time, so a handler needs no locking of its own; the lock is recursive so that a handler may
// install another one.
std::recursive_mutex g_mu;
std::atomic<DiagnosticSink> g_sink{nullptr};
void *g_handler = nullptr;
void *g_data = nullptr;

// The line a thread has begun and not ended yet (dumps print lines in parts). Grown with plain
// malloc: diagnostics are no allocations of the library's operations, and a line that cannot
// grow is handed over as it stands.
struct PendingLine {
  char *buf = nullptr;
  size_t len = 0;
  size_t cap = 0;
  int kind = DIAG_NOTE;
  FILE *stream = nullptr;
  ~PendingLine() { free(buf); }
};
thread_local PendingLine t_line;
// Set while this thread hands a line over: what the handler's own calls print goes to the
// streams, so that a handler that makes the library print cannot loop.
thread_local bool t_delivering = false;

bool routed(FILE *stream) {
  return (stream == stdout || stream == stderr) && !t_delivering &&
         g_sink.load(std::memory_order_acquire) != nullptr;
}

// Hands the pending line over (also an empty one: an empty line is a line) and empties it.
void deliver() {
  PendingLine &p = t_line;
  char empty = '\0';
  char *line = p.buf != nullptr ? p.buf : &empty;
  if (p.buf != nullptr) p.buf[p.len] = '\0';
  {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    DiagnosticSink const sink = g_sink.load(std::memory_order_acquire);
    t_delivering = true;
    if (sink != nullptr) {
      sink(p.kind, line, g_handler, g_data);
    } else {
      // The handler went away since the line began: the line goes where it was meant to.
      fprintf(p.stream, "%s\n", line);
    }
    t_delivering = false;
  }
  p.len = 0;
}

bool append(char const *s, size_t n) {
  PendingLine &p = t_line;
  if (p.len + n + 1 > p.cap) {
    size_t cap = p.cap != 0 ? p.cap : 256;
    while (cap < p.len + n + 1) cap *= 2;
    char *grown = static_cast<char *>(realloc(p.buf, cap));
    if (grown == nullptr) return false;
    p.buf = grown;
    p.cap = cap;
  }
  memcpy(p.buf + p.len, s, n);
  p.len += n;
  return true;
}

// Adds text to this thread's line, handing over every line a newline ends; with `ends` the
// message ends here and so does its last line.
void add_text(int kind, FILE *stream, char const *text, size_t n, bool ends) {
  PendingLine &p = t_line;
  if (p.len > 0 && (p.kind != kind || p.stream != stream)) deliver();
  p.kind = kind;
  p.stream = stream;
  while (n > 0) {
    char const *nl = static_cast<char const *>(memchr(text, '\n', n));
    size_t const take = nl != nullptr ? static_cast<size_t>(nl - text) : n;
    if (!append(text, take)) {
      // Out of memory: what fits in the line so far goes first, then the text in small pieces.
      if (p.len > 0) deliver();
      size_t const piece = take < 255 ? take : 255;
      char buf[256];
      memcpy(buf, text, piece);
      buf[piece] = '\0';
      std::lock_guard<std::recursive_mutex> lock(g_mu);
      if (DiagnosticSink const sink = g_sink.load(std::memory_order_acquire)) {
        t_delivering = true;
        sink(kind, buf, g_handler, g_data);
        t_delivering = false;
      }
      text += piece;
      n -= piece;
      continue;
    }
    text += take;
    n -= take;
    if (nl != nullptr) {
      deliver();
      ++text;
      --n;
    }
  }
  if (ends && p.len > 0) deliver();
}

void print(int kind, FILE *stream, bool ends, char const *format, va_list args) {
  if (!routed(stream)) {
    vfprintf(stream, format, args);
    return;
  }
  char small[512];
  va_list again;
  va_copy(again, args);
  int const n = vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  char *text = small;
  size_t len = static_cast<size_t>(n);
  if (len >= sizeof small) {
    char *big = static_cast<char *>(malloc(len + 1));
    if (big != nullptr) {
      vsnprintf(big, len + 1, format, again);
      text = big;
    } else {
      len = sizeof small - 1;
    }
  }
  va_end(again);
  add_text(kind, stream, text, len, ends);
  if (text != small) free(text);
}

}  // namespace

void diag_set_sink(DiagnosticSink sink, void *handler, void *data) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  // A line this thread began under the old handler is ended under it.
  if (t_line.len > 0 && g_sink.load(std::memory_order_acquire) != nullptr && !t_delivering) {
    deliver();
  }
  g_handler = handler;
  g_data = data;
  g_sink.store(sink, std::memory_order_release);
}

void diag_vprintf(int kind, FILE *stream, char const *format, va_list args) {
  print(kind, stream, true, format, args);
}

void diag_printf(int kind, FILE *stream, char const *format, ...) {
  va_list args;
  va_start(args, format);
  print(kind, stream, true, format, args);
  va_end(args);
}

void diag_printf_part(int kind, FILE *stream, char const *format, ...) {
  va_list args;
  va_start(args, format);
  print(kind, stream, false, format, args);
  va_end(args);
}

void diag_vprintf_part(int kind, FILE *stream, char const *format, va_list args) {
  print(kind, stream, false, format, args);
}

void diag_perror(char const *s) {
  int const saved = errno;
  if (!routed(stderr)) {
    errno = saved;
    perror(s);
    return;
  }
  if (s != nullptr && *s != '\0') {
    diag_printf(DIAG_WARNING, stderr, "%s: %s\n", s, strerror(saved));
  } else {
    diag_printf(DIAG_WARNING, stderr, "%s\n", strerror(saved));
  }
  errno = saved;
}
