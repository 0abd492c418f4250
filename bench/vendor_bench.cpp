// The Canon directory decoder at 1 000, 10 000 and 100 000 entries, each entry's storage known
// only through a chain of links that runs against the data order (the hardest case for the
// storage passes: every pass reaches one more object). After the runs the cost per entry at
// each size is printed relative to the smallest; a linear decoder keeps every ratio near 1.

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "ptp-vendor.h"
#include "ptp.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

void put32(std::vector<unsigned char> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

// n objects; object i (handle i + 1) links to object i - 1 through its first link, and the one
// storage entry at the end names the last object.
std::vector<unsigned char> reversed_chain(uint32_t n) {
  std::vector<unsigned char> d(static_cast<size_t>(n + 1) * 76, 0);
  for (uint32_t i = 0; i <= n; i++) {
    size_t const e = static_cast<size_t>(i) * 76;
    d[e + 2] = 0x01;
    d[e + 3] = 0x38;
    put32(d, e + 8, i < n ? i + 1 : 0x9999);
    put32(d, e + 20, i > 0 && i < n ? i : kNone);
    put32(d, e + 24, i < n ? kNone : n);
    put32(d, e + 28, i < n ? kNone : 0x00010001);
    memcpy(&d[e + 32], "IMG_0001.JPG", 12);
  }
  return d;
}

std::map<int64_t, double> per_entry;

void BM_CanonDirectory(benchmark::State &state) {
  uint32_t const n = static_cast<uint32_t>(state.range(0));
  std::vector<unsigned char> const data = reversed_chain(n);
  PTPParams params;
  memset(&params, 0, sizeof(params));
  params.byteorder = PTP_DL_LE;
  for (auto _ : state) {
    PTPObjectHandles handles{};
    PTPObjectInfo *oi = nullptr;
    uint32_t *flags = nullptr;
    if (!ptp_decode_canon_directory(&params, data.data(), static_cast<unsigned int>(data.size()),
                                    n + 1, &handles, &oi, &flags, nullptr) ||
        oi[0].StorageID != 0x00010001) {
      state.SkipWithError("directory did not decode");
      break;
    }
    for (uint32_t i = 0; i < handles.n; i++) ptp_free_objectinfo(&oi[i]);
    free(oi);
    free(flags);
    free(handles.Handler);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_CanonDirectory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.iterations > 0)
        per_entry[r.run_name.args.empty() ? 0 : std::stoll(r.run_name.args)] =
            r.GetAdjustedRealTime() / static_cast<double>(std::stoll(r.run_name.args));
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!per_entry.empty()) {
    double const base = per_entry.begin()->second;
    for (auto const &[n, cost] : per_entry)
      printf("cost per entry at %lld entries: %.2fx the cost at %lld\n", static_cast<long long>(n),
             cost / base, static_cast<long long>(per_entry.begin()->first));
  }
  benchmark::Shutdown();
  return 0;
}
