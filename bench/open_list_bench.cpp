// Opening virtual players of 1 000, 10 000 and 100 000 objects with about 20 properties each,
// once through the whole-device property list and once by walking the folders. After the runs
// it prints the best time per object of three repetitions and the ratio of each size to the one
// ten times smaller: a linear cost shows ratios near 10.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;

namespace {

constexpr uint32_t kPerFolder = 100;
constexpr uint32_t kProperties = 18;  // plus the core ones: about 20 per object

// A player whose objects sit in folders of kPerFolder tracks.
vusb::MtpConfig player(uint32_t objects) {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  uint32_t const folders = (objects + kPerFolder - 1) / kPerFolder;
  for (uint32_t f = 0; f < folders; f++) {
    vusb::NewObject folder;
    folder.handle = f + 1;
    folder.format = vusb::fmt::ASSOCIATION;
    folder.name = "Album " + std::to_string(f);
    cfg.objects.push_back(folder);
  }
  cfg.first_handle = folders + 1;
  for (uint32_t f = 0; f < folders; f++) {
    vusb::GeneratedSet set;
    set.count = objects - f * kPerFolder < kPerFolder ? objects - f * kPerFolder : kPerFolder;
    set.properties = kProperties;
    set.parent = f + 1;
    set.seed = f * kPerFolder;
    vusb::generate_objects(cfg, set);
  }
  return cfg;
}

void BM_Open(benchmark::State &state, uint32_t flags) {
  uint32_t const objects = static_cast<uint32_t>(state.range(0));
  vusb::reset();
  TARVO_Init();
  vusb::plug_mtp(0, player(objects));
  TARVO_raw_device_t *raw = nullptr;
  int n = 0;
  if (TARVO_Detect_Raw_Devices(&raw, &n) != TARVO_ERROR_NONE || n < 1) {
    state.SkipWithError("no device");
    return;
  }
  raw[0].device_entry.device_flags |= flags;
  vusb::log().set_enabled(false);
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
  vusb::reset();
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

// Keeps the real time of every run, for the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (Run const &r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      size_t const tag = name.find("/repeats:");
      if (tag != std::string::npos) name.erase(tag);
      size_t const slash = name.find('/');
      if (slash == std::string::npos) continue;
      long const objects = strtol(name.c_str() + slash + 1, nullptr, 10);
      double const seconds =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      // The best of the repetitions: other load on the machine only ever adds time.
      double &best = times_[name.substr(0, slash)][objects];
      if (best == 0 || seconds < best) best = seconds;
    }
  }

  void Summary() const {
    printf("\n%-28s %10s %16s %14s\n", "benchmark", "objects", "time/object", "x10 ratio");
    for (auto const &[name, by_size] : times_) {
      double previous = 0;
      for (auto const &[objects, seconds] : by_size) {
        char ratio[32] = "";
        if (previous > 0) snprintf(ratio, sizeof(ratio), "%.2f", seconds / previous);
        printf("%-28s %10ld %13.3f us %14s\n", name.c_str(), objects, seconds / objects * 1e6,
               ratio);
        previous = seconds;
      }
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
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
