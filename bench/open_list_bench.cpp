// Opening virtual players of 1 000, 10 000 and 100 000 objects with about 20 properties each,
// once through the whole-device property list and once by walking the folders. After the runs
// it prints the best time per object of three repetitions and the ratio of each size to the one
// ten times smaller: a linear cost shows ratios near 10.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "player_scenario.h"
#include "tarvo.h"

namespace {

using tarvo::bench::player;
using tarvo::bench::plug_and_detect;

void BM_Open(benchmark::State &state, uint32_t flags) {
  uint32_t const objects = static_cast<uint32_t>(state.range(0));
  TARVO_raw_device_t *raw = plug_and_detect(player(objects), flags);
  if (raw == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  for (auto _ : state) {
    TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(&raw[0]);
    if (device == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(device->default_music_folder);
    state.PauseTiming();
    TARVO_Release_Device(device);
    state.ResumeTiming();
  }
  free(raw);
  state.counters["objects"] = objects;
  tarvo::vusb::reset();
}

void BM_Open_FastPath(benchmark::State &state) {
  BM_Open(state, 0);
}
void BM_Open_FolderWalk(benchmark::State &state) {
  BM_Open(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
}

BENCHMARK(BM_Open_FastPath)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open_FolderWalk)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  tarvo::bench::ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_scaling();
  benchmark::Shutdown();
  return 0;
}
