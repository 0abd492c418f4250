// What the send and fetch suites and the send benchmark hand to the library: a progress callback
// that records every report and can ask to stop at a chosen one, and a pipe fed with synthetic
// bytes as the source of a send; and the seed of the cancel soaks.
#ifndef TARVO_TESTS_TRANSFER_SUPPORT_H
#define TARVO_TESTS_TRANSFER_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "vusb.h"

namespace tarvo::test {

using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

// The seed of a soak's random choices: TARVO_SOAK_SEED when it is set, else a new one each run,
// so that runs cover other cases. A failing soak names its seed; TARVO_SOAK_SEED repeats it.
inline uint64_t soak_seed() {
  char const *env = getenv("TARVO_SOAK_SEED");
  if (env != nullptr && *env != '\0') return strtoull(env, nullptr, 0);
  std::random_device device;
  return static_cast<uint64_t>(device()) << 32 | device();
}

struct Progress {
  Reports reports;
  size_t cancel_at = SIZE_MAX;  // report index whose callback asks to stop
};

inline int on_progress(uint64_t done, uint64_t total, void const *data) {
  Progress *p = const_cast<Progress *>(static_cast<Progress const *>(data));
  p->reports.emplace_back(done, total);
  return p->reports.size() - 1 == p->cancel_at ? 1 : 0;
}

// Writes `size` synthetic bytes of `seed` into a pipe and closes it; the read end is the source.
class FeedThread {
 public:
  FeedThread(uint64_t seed, uint64_t size) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    thread_ = std::thread([this, seed, size] { run(seed, size); });
  }
  ~FeedThread() {
    close(read_fd_);  // a writer still blocked gets EPIPE
    if (thread_.joinable()) thread_.join();
  }
  int fd() const { return read_fd_; }

 private:
  void run(uint64_t seed, uint64_t size) {
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t off = 0; off < size;) {
      size_t const n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
      vusb::synthetic_fill(seed, off, buf.data(), n);
      for (size_t done = 0; done < n;) {
        ssize_t const w = write(write_fd_, buf.data() + done, n - done);
        if (w <= 0) {
          close(write_fd_);
          return;
        }
        done += static_cast<size_t>(w);
      }
      off += n;
    }
    close(write_fd_);
  }
  int read_fd_ = -1, write_fd_ = -1;
  std::thread thread_;
};

}  // namespace tarvo::test

#endif
