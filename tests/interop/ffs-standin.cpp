// A FunctionFS stand-in, preloaded into a device-side MTP responder (umtprd). The responder's
// endpoint files (TARVO_FFS_DIR/ep0 .. ep3) are not kernel files but endpoints of the virtual
// bus: their traffic travels over the bridge socket TARVO_FFS_SOCKET (framing in
// vusb/README.md), on which this library listens once the responder has described its function.
//
// ep0 carries the function's descriptors and strings (written once), the events (BIND, ENABLE,
// DISABLE, SETUP) and the data stages of class requests; ep1 is bulk IN, ep2 bulk OUT, ep3
// interrupt IN. The standard requests (descriptors, configuration) are answered here, as the
// kernel and the gadget configuration would; class requests reach the responder as SETUP
// events. A configuration set is the kernel's light reset, also for the configuration that is
// set: the function is disabled and enabled again (DISABLE and ENABLE events), and a bulk OUT
// read in progress ends with ESHUTDOWN.
//
// The responder's endpoint descriptors are real eventfds (so select works on them); reads and
// writes on them are served here. A bulk OUT read ends at a transfer's end (a short or
// zero-length packet) or when the buffer is full; a signal sent to the thread blocked in it
// ends it with EINTR, and what it had received is lost, as for a kernel endpoint file (the
// responder stops its reader so after a Cancel Request). A bulk IN write is one 'I' frame on a
// socket with a small send buffer, so the responder runs at most a few kilobytes ahead of the
// host; it waits while a class request of the host is unanswered (the host reads nothing during
// its control transfers), and a signal ends that wait with EINTR, nothing sent, as the kernel ends
// a write the host has not read (the responder frees its writer so when it does not take up a
// Cancel Request in time). Bulk OUT is not held back, so the host may run ahead of the responder
// by the socket's buffers.
// The SysV message queue of the responder's command channel is faked (one responder per test).
// TARVO_FFS_LIFETIME (seconds, default 300) bounds the responder's life. Set,
// TARVO_FFS_SLOW_START holds the responder's first bulk OUT read until the host's first command
// has come (a responder thread that starts late on a loaded machine), and
// TARVO_FFS_GET_CONFIGURATION_STALLS stalls GET_CONFIGURATION.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kEndpoints = 4;
constexpr size_t kPacket = 512;
constexpr int kAnswerMs = 1500;  // a class request the responder leaves unanswered stalls

struct Segment {
  Bytes bytes;
  bool ends = false;  // the transfer ends after these bytes
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::string dir, socket_path;
  int fds[kEndpoints] = {-1, -1, -1, -1};  // the responder's descriptors (eventfds)
  int bridge = -1;
  std::mutex send_mu;
  bool descriptors_written = false, strings_written = false, listening = false;
  Bytes hs_descriptors;
  std::vector<std::string> strings;  // the function's strings, index 1 first
  // ep0
  std::deque<Bytes> events;
  bool setup_pending = false, setup_in = false;
  uint8_t setup_request = 0;
  Bytes setup_data;  // data stage of a pending host-to-device request
  long setup_deadline = 0;
  // ep2
  std::deque<Segment> out;
  bool connected = false, gone = false;
  std::vector<struct Blocked *> blocked;  // threads in an endpoint read
  int configuration = 1;                  // the host configured the gadget at enumeration
  unsigned epoch = 0;  // counts reconfigurations: they end the bulk reads in progress
};

State &st() {
  static State *s = new State;
  return *s;
}

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool tracing() {
  static bool on = getenv("TARVO_FFS_TRACE") != nullptr;
  return on;
}

void trace(const char *format, ...) {
  if (!tracing()) return;
  va_list ap;
  va_start(ap, format);
  fprintf(stderr, "[ffs %ld t%ld] ", now_ms() % 100000, long(gettid()));
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  va_end(ap);
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

ssize_t real_read(int fd, void *b, size_t n) {
  static auto f = real<ssize_t (*)(int, void *, size_t)>("read");
  return f(fd, b, n);
}
ssize_t real_write(int fd, const void *b, size_t n) {
  static auto f = real<ssize_t (*)(int, const void *, size_t)>("write");
  return f(fd, b, n);
}

int endpoint_of(int fd) {
  if (fd < 0) return -1;
  for (int i = 0; i < kEndpoints; i++)
    if (st().fds[i] == fd) return i;
  return -1;
}

// Keeps an endpoint's eventfd readable while it has something to read. Called with mu held.
void signal_fd(int ep, bool readable) {
  int fd = st().fds[ep];
  if (fd < 0) return;
  uint64_t v = 1;
  if (readable) {
    real_write(fd, &v, sizeof v);
  } else {
    real_read(fd, &v, sizeof v);  // non-blocking: resets the counter
  }
}

bool send_frame(char tag, const void *data, size_t n) {
  State &s = st();
  std::lock_guard<std::mutex> g(s.send_mu);
  if (s.bridge < 0) return false;
  uint8_t h[5] = {uint8_t(tag), uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  auto all = [&](const void *p, size_t k) {
    const uint8_t *c = static_cast<const uint8_t *>(p);
    while (k > 0) {
      ssize_t r = ::send(s.bridge, c, k, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      c += r;
      k -= size_t(r);
    }
    return true;
  };
  return all(h, 5) && (n == 0 || all(data, n));
}

bool read_all(int fd, void *p, size_t n) {
  uint8_t *c = static_cast<uint8_t *>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

void put16(Bytes &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

std::string env_or(const char *name, const char *def) {
  const char *v = getenv(name);
  return v ? v : def;
}

Bytes string_descriptor(const std::string &utf8) {
  Bytes b = {0, 3};
  for (unsigned char c : utf8) put16(b, c < 0x80 ? c : '?');
  b[0] = uint8_t(b.size());
  return b;
}

// SET_CONFIGURATION: the gadget's composite driver first resets a configuration that is set
// (the function is disabled: its endpoints end the transfers in progress), then sets the new one
// (the function is enabled again), even when the value is the one already set.
void reconfigure(uint16_t value) {
  State &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  trace("set configuration %u (was %d)", unsigned(value), s.configuration);
  auto event = [&](uint8_t type) {
    Bytes ev(12, 0);
    ev[8] = type;
    s.events.push_back(ev);
  };
  if (s.configuration != 0) {
    event(3);  // FUNCTIONFS_DISABLE
    s.epoch++;
  }
  s.configuration = value;
  if (value != 0) event(2);  // FUNCTIONFS_ENABLE
  signal_fd(0, true);
  s.cv.notify_all();
}

// The standard requests, answered as the kernel would for a configured gadget.
void standard_request(const uint8_t *setup) {
  uint8_t type = setup[0], req = setup[1];
  uint16_t value = uint16_t(setup[2] | setup[3] << 8);
  uint16_t len = uint16_t(setup[6] | setup[7] << 8);
  trace("standard request %02x %02x value %u", type, req, unsigned(value));
  Bytes out;
  if ((type & 0x80) && req == 6) {
    uint8_t dtype = uint8_t(value >> 8), index = uint8_t(value);
    State &s = st();
    if (dtype == 1) {
      unsigned vid = unsigned(strtoul(env_or("TARVO_FFS_VENDOR", "0x1d6b").c_str(), nullptr, 0));
      unsigned pid = unsigned(strtoul(env_or("TARVO_FFS_PRODUCT", "0x0100").c_str(), nullptr, 0));
      out = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
      put16(out, uint16_t(vid));
      put16(out, uint16_t(pid));
      put16(out, 0x0100);
      out.insert(out.end(), {1, 2, 3, 1});
    } else if (dtype == 2 && index == 0) {
      std::lock_guard<std::mutex> g(s.mu);
      int interfaces = 0;
      for (size_t p = 0; p + 2 <= s.hs_descriptors.size() && s.hs_descriptors[p] >= 2;
           p += s.hs_descriptors[p])
        interfaces += s.hs_descriptors[p + 1] == 4;
      out = {9, 2, 0, 0, uint8_t(interfaces), 1, 0, 0xc0, 50};
      out.insert(out.end(), s.hs_descriptors.begin(), s.hs_descriptors.end());
      out[2] = uint8_t(out.size());
      out[3] = uint8_t(out.size() >> 8);
    } else if (dtype == 3) {
      if (index == 0) {
        out = {4, 3, 0x09, 0x04};
      } else if (index <= 3) {
        const char *names[] = {"TARVO_FFS_MANUFACTURER", "TARVO_FFS_PRODUCT_NAME",
                               "TARVO_FFS_SERIAL"};
        const char *defs[] = {"Viveris Technologies", "umtprd", "01234567"};
        out = string_descriptor(env_or(names[index - 1], defs[index - 1]));
      } else {
        std::lock_guard<std::mutex> g(s.mu);
        size_t i = size_t(index) - 4;
        if (i >= s.strings.size()) {
          send_frame('s', nullptr, 0);
          return;
        }
        out = string_descriptor(s.strings[i]);
      }
    } else {
      send_frame('s', nullptr, 0);
      return;
    }
  } else if ((type & 0x80) && req == 0) {
    out = {0, 0};
  } else if ((type & 0x80) && req == 8 && getenv("TARVO_FFS_GET_CONFIGURATION_STALLS") == nullptr) {
    std::lock_guard<std::mutex> g(st().mu);
    out = {uint8_t(st().configuration)};
  } else if (!(type & 0x80) && req == 9) {
    reconfigure(value);
  } else if (type & 0x80) {
    send_frame('s', nullptr, 0);
    return;
  }
  if (out.size() > len) out.resize(len);
  send_frame('c', out.data(), out.size());
}

// A class request: a SETUP event for the responder. Another one still pending is answered
// with a stall first (the host gave up on it).
void class_request(const uint8_t *setup, const uint8_t *data, size_t n) {
  State &s = st();
  trace("class request %02x %02x len %u", setup[0], setup[1], unsigned(setup[6] | setup[7] << 8));
  std::lock_guard<std::mutex> g(s.mu);
  if (s.setup_pending) send_frame('s', nullptr, 0);
  Bytes ev(setup, setup + 8);
  ev.push_back(4);  // FUNCTIONFS_SETUP
  ev.insert(ev.end(), {0, 0, 0});
  s.events.push_back(ev);
  s.setup_pending = true;
  s.setup_in = (setup[0] & 0x80) != 0;
  s.setup_request = setup[1];
  s.setup_data.assign(data, data + n);
  s.setup_deadline = now_ms() + kAnswerMs;
  signal_fd(0, true);
  s.cv.notify_all();
}

void bridge_thread() {
  State &s = st();
  for (;;) {
    uint8_t h[5];
    if (!read_all(s.bridge, h, 5)) break;
    uint32_t len =
        uint32_t(h[1]) | uint32_t(h[2]) << 8 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 24;
    if (len > (64u << 20)) break;
    Bytes body(len);
    if (len && !read_all(s.bridge, body.data(), len)) break;
    if (h[0] == 'O') {
      std::lock_guard<std::mutex> g(s.mu);
      Segment seg;
      seg.ends = len == 0 || len % kPacket != 0;
      seg.bytes = std::move(body);
      s.out.push_back(std::move(seg));
      signal_fd(2, true);
      s.cv.notify_all();
    } else if (h[0] == 'C' && len >= 8) {
      uint8_t type = body[0] & 0x60;
      if (type == 0x20)
        class_request(body.data(), body.data() + 8, len - 8);
      else if (type == 0)
        standard_request(body.data());
      else
        send_frame('s', nullptr, 0);
    } else {
      break;
    }
  }
  // The bus closed the socket: an unplug. The responder sees its endpoints fail.
  std::lock_guard<std::mutex> g(s.mu);
  s.gone = true;
  for (int i = 0; i < kEndpoints; i++) signal_fd(i, true);
  s.cv.notify_all();
}

// Answers a class request the responder never took up with a stall.
void watchdog_thread() {
  State &s = st();
  for (;;) {
    usleep(50000);
    std::lock_guard<std::mutex> g(s.mu);
    if (s.setup_pending && now_ms() > s.setup_deadline) {
      s.setup_pending = false;
      send_frame('s', nullptr, 0);
      s.cv.notify_all();
    }
  }
}

void listen_thread() {
  State &s = st();
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", s.socket_path.c_str());
  std::string tmp = s.socket_path + ".tmp";
  struct sockaddr_un t = a;
  snprintf(t.sun_path, sizeof t.sun_path, "%s", tmp.c_str());
  unlink(tmp.c_str());
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr *>(&t), sizeof t) != 0 || ::listen(l, 1) != 0)
    _exit(3);
  // The path appears only when the socket listens.
  if (rename(tmp.c_str(), s.socket_path.c_str()) != 0) _exit(3);
  int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) _exit(3);
  ::close(l);
  int small = 16384;
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.bridge = c;
    s.connected = true;
  }
  std::thread(watchdog_thread).detach();
  bridge_thread();
}

// The function's descriptor blob: the high-speed descriptors are kept for the configuration.
void take_descriptors(const uint8_t *b, size_t n) {
  State &s = st();
  auto u32 = [&](size_t o) -> uint32_t {
    return o + 4 <= n ? uint32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24)
                      : 0;
  };
  uint32_t magic = u32(0);
  size_t p = 8;
  uint32_t fs = 0, hs = 0;
  if (magic == 3) {  // v2: flags, then the counts it names
    uint32_t flags = u32(8);
    p = 12;
    if (flags & 8) p += 4;  // eventfd
    fs = (flags & 1) ? u32(p) : 0;
    if (flags & 1) p += 4;
    hs = (flags & 2) ? u32(p) : 0;
    if (flags & 2) p += 4;
    if (flags & 4) p += 4;   // super speed count
    if (flags & 16) p += 4;  // OS descriptors count
  } else {                   // v1: fs_count, hs_count
    fs = u32(8);
    hs = u32(12);
    p = 16;
  }
  // Skip the full-speed descriptors, keep the high-speed ones.
  for (uint32_t i = 0; i < fs && p < n && b[p] >= 2; i++) p += b[p];
  size_t start = p;
  for (uint32_t i = 0; i < hs && p < n && b[p] >= 2; i++) p += b[p];
  Bytes d(b + start, b + (p <= n ? p : n));
  // Interface strings move past the device's own three.
  for (size_t q = 0; q + 9 <= d.size() && d[q] >= 2; q += d[q])
    if (d[q + 1] == 4 && d[q + 8] != 0) d[q + 8] = uint8_t(d[q + 8] + 3);
  std::lock_guard<std::mutex> g(s.mu);
  s.hs_descriptors = d;
  s.descriptors_written = true;
}

void take_strings(const uint8_t *b, size_t n) {
  State &s = st();
  std::vector<std::string> out;
  if (n >= 16) {
    uint32_t count = uint32_t(b[8] | b[9] << 8 | b[10] << 16 | uint32_t(b[11]) << 24);
    size_t p = 18;  // the first language's strings
    for (uint32_t i = 0; i < count && p < n; i++) {
      size_t e = p;
      while (e < n && b[e]) e++;
      out.emplace_back(reinterpret_cast<const char *>(b + p), e - p);
      p = e + 1;
    }
  }
  std::lock_guard<std::mutex> g(s.mu);
  s.strings = out;
  s.strings_written = true;
  // The gadget binds and the host configures it.
  for (uint8_t type : {uint8_t(0), uint8_t(2)}) {
    Bytes ev(12, 0);
    ev[8] = type;
    s.events.push_back(ev);
  }
  signal_fd(0, true);
  s.cv.notify_all();
  if (!s.listening) {
    s.listening = true;
    std::thread(listen_thread).detach();
  }
}

ssize_t ep0_read(void *buf, size_t n) {
  State &s = st();
  trace("ep0 read %zu", n);
  std::unique_lock<std::mutex> g(s.mu);
  if (s.setup_pending && s.events.empty()) {
    if (s.setup_in) {
      // Reading for a device-to-host request stalls it.
      s.setup_pending = false;
      send_frame('s', nullptr, 0);
      s.cv.notify_all();
      errno = EL2HLT;
      return -1;
    }
    size_t k = s.setup_data.size() < n ? s.setup_data.size() : n;
    memcpy(buf, s.setup_data.data(), k);
    s.setup_pending = false;
    send_frame('c', nullptr, 0);
    s.cv.notify_all();
    return ssize_t(k);
  }
  s.cv.wait(g, [&] { return !s.events.empty() || s.gone; });
  if (s.events.empty()) {
    errno = ESHUTDOWN;
    return -1;
  }
  size_t k = 0;
  uint8_t *c = static_cast<uint8_t *>(buf);
  while (!s.events.empty() && k + 12 <= n) {
    memcpy(c + k, s.events.front().data(), 12);
    k += 12;
    s.events.pop_front();
    if (c[k - 4] == 4) break;  // one SETUP at a time: its data stage follows
  }
  if (s.events.empty()) signal_fd(0, false);
  trace("ep0 read -> event %d", k >= 12 ? int(c[8]) : -1);
  return ssize_t(k);
}

ssize_t ep0_write(const void *buf, size_t n) {
  State &s = st();
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  bool desc = false, strs = false;
  {
    std::lock_guard<std::mutex> g(s.mu);
    desc = !s.descriptors_written;
    strs = !desc && !s.strings_written;
    if (!desc && !strs) {
      trace("ep0 write %zu pending %d", n, int(s.setup_pending));
      if (!s.setup_pending) return ssize_t(n);
      s.setup_pending = false;
      if (s.setup_in)
        send_frame('c', b, n);
      else
        send_frame('s', nullptr, 0);  // writing for a host-to-device request stalls it
      s.cv.notify_all();
      return ssize_t(n);
    }
  }
  if (desc) take_descriptors(b, n);
  if (strs) take_strings(b, n);
  return ssize_t(n);
}

// A thread blocked in a read of an endpoint, for the time of the read (with mu held): a signal
// sent to it (pthread_kill) ends the read with EINTR, as it ends a read of a kernel endpoint
// file.
struct Blocked {
  explicit Blocked(State &s) : s_(s) { s_.blocked.push_back(this); }
  ~Blocked() { s_.blocked.erase(std::find(s_.blocked.begin(), s_.blocked.end(), this)); }
  State &s_;
  pthread_t thread = pthread_self();
  bool interrupted = false;
};

ssize_t out_read(void *buf, size_t n) {
  State &s = st();
  std::unique_lock<std::mutex> g(s.mu);
  static bool first = true;
  if (first && getenv("TARVO_FFS_SLOW_START") != nullptr) {
    // The responder's thread takes its first read only after the host's first command came,
    // as a thread that starts late on a loaded machine does.
    s.cv.wait_for(g, std::chrono::milliseconds(kAnswerMs),
                  [&] { return !s.out.empty() || s.gone; });
    trace("first read after the first command");
  }
  first = false;
  uint8_t *c = static_cast<uint8_t *>(buf);
  size_t k = 0;
  unsigned const epoch = s.epoch;
  Blocked blocked(s);
  for (;;) {
    s.cv.wait(g,
              [&] { return !s.out.empty() || s.gone || s.epoch != epoch || blocked.interrupted; });
    if (s.epoch != epoch) {
      trace("out read %zu -> ended by a reconfiguration", n);
      errno = ESHUTDOWN;
      return -1;
    }
    if (blocked.interrupted) {
      // As the kernel's: the read's request is taken back, and what it had received is lost.
      trace("out read %zu -> interrupted by a signal, %zu bytes lost", n, k);
      errno = EINTR;
      return -1;
    }
    if (s.out.empty()) {
      errno = ESHUTDOWN;
      return -1;
    }
    Segment &seg = s.out.front();
    size_t take = seg.bytes.size() < n - k ? seg.bytes.size() : n - k;
    memcpy(c + k, seg.bytes.data(), take);
    k += take;
    seg.bytes.erase(seg.bytes.begin(), seg.bytes.begin() + long(take));
    bool ended = seg.bytes.empty() && seg.ends;
    if (seg.bytes.empty()) s.out.pop_front();
    if (s.out.empty()) signal_fd(2, false);
    if (ended || k == n) {
      trace("out read %zu -> %zu", n, k);
      return ssize_t(k);
    }
  }
}

// A bulk IN write. While a control transfer of the host runs (a class request the responder has
// not answered yet) the host reads nothing from the bulk pipe, so the write waits for the answer,
// as a kernel endpoint's does on hardware; the bridge would take the data meanwhile. What the
// host sent and this library has not read yet may be such a request: it is read first. A signal
// sent to the thread while it waits ends the write with EINTR and nothing of it reaches the host,
// as the kernel takes back a request the host has not read from (the responder so frees a writer
// that does not take up a Cancel Request in time). Once its frame is on the way the write
// completes.
ssize_t in_write(const void *buf, size_t n) {
  State &s = st();
  trace("in write %zu", n);
  {
    std::unique_lock<std::mutex> g(s.mu);
    Blocked blocked(s);
    for (long until = now_ms() + kAnswerMs; now_ms() < until && !blocked.interrupted;) {
      g.unlock();
      struct pollfd p = {s.bridge, POLLIN, 0};
      bool const unread = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
      if (unread) usleep(200);
      g.lock();
      if (!unread) break;
    }
    if (s.setup_pending && !blocked.interrupted)
      trace("in write %zu waits for class request %02x", n, unsigned(s.setup_request));
    s.cv.wait_for(g, std::chrono::milliseconds(kAnswerMs),
                  [&] { return !s.setup_pending || s.gone || blocked.interrupted; });
    if (blocked.interrupted) {
      trace("in write %zu -> interrupted by a signal, nothing sent", n);
      errno = EINTR;
      return -1;
    }
  }
  if (!send_frame('I', buf, n)) {
    errno = ESHUTDOWN;
    return -1;
  }
  return ssize_t(n);
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  static auto f = real<int (*)(const char *, int, ...)>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  State &s = st();
  if (!s.dir.empty()) {
    std::string p = path;
    for (int i = 0; i < kEndpoints; i++) {
      if (p == s.dir + "/ep" + std::to_string(i)) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        std::lock_guard<std::mutex> g(s.mu);
        s.fds[i] = fd;
        if (i == 0 && !s.events.empty()) signal_fd(0, true);
        if (i == 2 && !s.out.empty()) signal_fd(2, true);
        return fd;
      }
    }
  }
  return f(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return open(path, flags | O_LARGEFILE, mode);
}

ssize_t read(int fd, void *buf, size_t n) {
  switch (endpoint_of(fd)) {
    case 0:
      return ep0_read(buf, n);
    case 2:
      return out_read(buf, n);
    case 1:
    case 3:
      errno = EINVAL;
      return -1;
    default:
      return real_read(fd, buf, n);
  }
}

ssize_t write(int fd, const void *buf, size_t n) {
  switch (endpoint_of(fd)) {
    case 0:
      return ep0_write(buf, n);
    case 1:
      return in_write(buf, n);
    case 3:
      trace("event write %zu", n);
      send_frame('E', buf, n);
      return ssize_t(n);
    case 2:
      errno = EINVAL;
      return -1;
    default:
      return real_write(fd, buf, n);
  }
}

int ioctl(int fd, unsigned long request, ...) {
  static auto f = real<int (*)(int, unsigned long, void *)>("ioctl");
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (endpoint_of(fd) >= 0) {
    trace("ioctl ep%d %lx", endpoint_of(fd), request);
    return 0;  // halts and FIFO flushes are the bus's own
  }
  return f(fd, request, arg);
}

int close(int fd) {
  static auto f = real<int (*)(int)>("close");
  int ep = endpoint_of(fd);
  if (ep >= 0) {
    std::lock_guard<std::mutex> g(st().mu);
    st().fds[ep] = -1;
  }
  return f(fd);
}

int pthread_kill(pthread_t thread, int sig) {
  static auto f = real<int (*)(pthread_t, int)>("pthread_kill");
  if (sig != 0) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    trace("signal %d to a thread, %zu threads in an endpoint call", sig, s.blocked.size());
    for (Blocked *b : s.blocked)
      if (pthread_equal(b->thread, thread)) b->interrupted = true;
    s.cv.notify_all();
  }
  return f(thread, sig);
}

// One responder per bridge: its command queue stays inside the process.
key_t ftok(const char *, int) {
  return 0x7a72;
}
int msgget(key_t, int) {
  return 4242;
}
int msgsnd(int, const void *, size_t, int) {
  return 0;
}
ssize_t msgrcv(int, void *, size_t, long, int) {
  for (;;) pause();
}
int msgctl(int, int, struct msqid_ds *) {
  return 0;
}

}  // extern "C"

namespace {

__attribute__((constructor)) void start() {
  State &s = st();
  const char *dir = getenv("TARVO_FFS_DIR");
  const char *sock = getenv("TARVO_FFS_SOCKET");
  if (dir == nullptr || sock == nullptr) return;
  s.dir = dir;
  s.socket_path = sock;
  // The responder never outlives its test.
  alarm(unsigned(strtoul(env_or("TARVO_FFS_LIFETIME", "300").c_str(), nullptr, 10)));
  signal(SIGALRM, SIG_DFL);
}

}  // namespace
