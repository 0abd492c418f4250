// The progress callback the send and fetch suites hand to the library: it records every report
// and can ask to stop at a chosen one.
#ifndef TARVO_TESTS_PROGRESS_SUPPORT_H
#define TARVO_TESTS_PROGRESS_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

namespace tarvo::test {

using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

struct Progress {
  Reports reports;
  size_t cancel_at = SIZE_MAX;  // report index whose callback asks to stop
};

inline int on_progress(uint64_t done, uint64_t total, void const *data) {
  Progress *p = const_cast<Progress *>(static_cast<Progress const *>(data));
  p->reports.emplace_back(done, total);
  return p->reports.size() - 1 == p->cancel_at ? 1 : 0;
}

}  // namespace tarvo::test

#endif
