// The object cache's store at 1 000, 10 000 and 100 000 objects of 20 properties each
// (20 000, 200 000 and 2 000 000 entries): lookups, removal and re-adding of an object. After
// the runs the cost at each size is printed relative to the smallest; a cost independent of the
// cache size keeps every ratio near 1. Decoding whole-device property lists, in handle order and
// not, is timed at the same sizes.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cache-store.h"
#include "ptp.h"

namespace {

constexpr int kProps = 20;

void put16(std::vector<unsigned char> &b, uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void put32(std::vector<unsigned char> &b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// One object's properties, for appending after a removal.
std::vector<MTPProperties> run_of(uint32_t handle) {
  std::vector<MTPProperties> run(kProps);
  for (int i = 0; i < kProps; i++) {
    run[i].ObjectHandle = handle;
    run[i].property = static_cast<uint16_t>(0xDC01 + i);
    run[i].datatype = PTP_DTC_UINT32;
    run[i].propval.u32 = handle + i;
  }
  return run;
}

// A store of objects handles 1..objects with kProps properties each, as a build installs it.
struct Cache {
  explicit Cache(uint32_t objects) : store(&params) {
    int const n = static_cast<int>(objects * kProps);
    auto *props = static_cast<MTPProperties *>(calloc(n, sizeof(MTPProperties)));
    auto *handles = static_cast<uint32_t *>(malloc(objects * sizeof(uint32_t)));
    auto *infos = static_cast<PTPObjectInfo *>(calloc(objects, sizeof(PTPObjectInfo)));
    for (uint32_t o = 0; o < objects; o++) {
      handles[o] = o + 1;
      std::vector<MTPProperties> const run = run_of(o + 1);
      memcpy(&props[o * kProps], run.data(), kProps * sizeof(MTPProperties));
    }
    store.install(props, n, handles, infos, objects);
    store.property(1, 0xDC01);  // builds the indexes
    store.position(1);
  }
  // The removed object comes back at the end, as a metadata update re-reads it.
  void add_again(uint32_t h) {
    PTPObjectInfo oi{};
    store.append(h, &oi);
    std::vector<MTPProperties> run = run_of(h);
    store.append_run(run.data(), run.size());
  }
  PTPParams params{};
  tarvo::CacheStore store;
};

uint32_t objects_of(const benchmark::State &state) {
  return static_cast<uint32_t>(state.range(0));
}

void BM_Find(benchmark::State &state) {
  Cache cache(objects_of(state));
  std::mt19937 rng(1);
  for (auto _ : state) {
    uint32_t const h = 1 + rng() % objects_of(state);
    benchmark::DoNotOptimize(cache.store.property(h, 0xDC01 + rng() % kProps));
  }
}

// The object that was added last is removed and added again: the update of one object's
// metadata.
void BM_RemoveAddLast(benchmark::State &state) {
  Cache cache(objects_of(state));
  uint32_t const h = objects_of(state);
  for (auto _ : state) {
    cache.store.remove(h);
    cache.add_again(h);
  }
}

// A random object is removed and added again at the end; the holes removals leave are closed
// every 1 000 removals, as the next listing would.
void BM_RemoveAddRandom(benchmark::State &state) {
  Cache cache(objects_of(state));
  std::mt19937 rng(2);
  uint32_t removed = 0;
  for (auto _ : state) {
    uint32_t const h = 1 + rng() % objects_of(state);
    cache.store.remove(h);
    cache.add_again(h);
    if (++removed % 1000 == 0) cache.store.close_holes();
  }
}

// The property cache's own share: objects of random place in props that are not among the
// objects (each is removed once, then its properties added again at the end).
void BM_RemoveAddRandomPropsOnly(benchmark::State &state) {
  Cache cache(objects_of(state));
  tarvo::CacheStore &store = cache.store;
  std::vector<uint32_t> all(objects_of(state));
  for (uint32_t i = 0; i < all.size(); i++) all[i] = i + 1;
  // Only the handles go: the properties stay, as for objects the walk could not describe.
  auto *props =
      static_cast<MTPProperties *>(malloc(cache.params.nrofprops * sizeof(MTPProperties)));
  memcpy(props, cache.params.props, cache.params.nrofprops * sizeof(MTPProperties));
  int const n = cache.params.nrofprops;
  memset(cache.params.props, 0, n * sizeof(MTPProperties));
  store.clear();
  store.install(props, n, nullptr, nullptr, 0);
  store.property(1, 0xDC01);
  std::vector<uint32_t> order = all;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  size_t next = 0;
  for (auto _ : state) {
    uint32_t const h = order[next++ % order.size()];
    store.remove(h);
    std::vector<MTPProperties> run = run_of(h);
    store.append_run(run.data(), run.size());
  }
}

// Decoding a whole-device property list of 20 properties per object. Devices send the objects
// in handle order as a rule, which the decoder recognises in one pass and leaves as it is; a
// list in another object order is sorted (stably, each object's elements staying together).
std::vector<unsigned char> whole_device_list(uint32_t objects, bool in_order) {
  std::vector<uint32_t> order(objects);
  for (uint32_t i = 0; i < objects; i++) order[i] = i + 1;
  if (!in_order) std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::vector<unsigned char> b;
  put32(b, objects * kProps);
  for (uint32_t h : order)
    for (int i = 0; i < kProps; i++) {
      put32(b, h);
      put16(b, static_cast<uint16_t>(0xDC01 + i));
      put16(b, PTP_DTC_UINT32);
      put32(b, h + i);
    }
  return b;
}

void decode_list(benchmark::State &state, bool in_order) {
  std::vector<unsigned char> const list =
      whole_device_list(static_cast<uint32_t>(objects_of(state)), in_order);
  PTPParams params{};
  params.byteorder = PTP_DL_LE;
  for (auto _ : state) {
    MTPProperties *props = nullptr;
    int const n =
        ptp_decode_proplist(&params, list.data(), static_cast<unsigned int>(list.size()), &props);
    benchmark::DoNotOptimize(props);
    ptp_destroy_object_prop_list(props, n);
  }
}

void BM_DecodeListInOrder(benchmark::State &state) {
  decode_list(state, true);
}
void BM_DecodeListShuffled(benchmark::State &state) {
  decode_list(state, false);
}

BENCHMARK(BM_Find)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_DecodeListInOrder)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_DecodeListShuffled)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RemoveAddLast)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RemoveAddRandom)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RemoveAddRandomPropsOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1000);

// Keeps the per-iteration times to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      std::string const name = r.benchmark_name();
      size_t const slash = name.find('/');
      times_[name.substr(0, slash)][std::stol(name.substr(slash + 1))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\ncost relative to 20 000 entries (1 000 objects):\n");
    for (const auto &[name, by_size] : times_) {
      double const base = by_size.begin()->second;
      printf("  %-28s", name.c_str());
      for (const auto &[objects, t] : by_size)
        printf("  %8ld entries: %5.2fx", objects * kProps, t / base);
      printf("\n");
    }
  }

 private:
  std::map<std::string, std::map<long, double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
