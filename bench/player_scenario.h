// The virtual players of the open and listing benchmarks, and the report of how their times
// scale with the number of objects.
#ifndef TARVO_BENCH_PLAYER_SCENARIO_H
#define TARVO_BENCH_PLAYER_SCENARIO_H

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarvo.h"
#include "vusb.h"

namespace tarvo::bench {

namespace vusb = tarvo::vusb;

constexpr uint32_t kPerFolder = 100;
constexpr uint32_t kProperties = 18;  // plus the core ones: about 20 per object

// A player whose tracks sit in folders of kPerFolder.
inline vusb::MtpConfig player(uint32_t objects) {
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

// Plugs the player into a fresh virtual bus with the traffic log off and detects it with extra
// device flags: the raw device list (free it), or null when no device was found.
inline TARVO_raw_device_t *plug_and_detect(vusb::MtpConfig cfg, uint32_t flags) {
  vusb::reset();
  TARVO_Init();
  vusb::plug_mtp(0, std::move(cfg));
  vusb::log().set_enabled(false);
  TARVO_raw_device_t *raw = nullptr;
  int n = 0;
  if (TARVO_Detect_Raw_Devices(&raw, &n) != TARVO_ERROR_NONE || n < 1) {
    free(raw);
    return nullptr;
  }
  raw[0].device_entry.device_flags |= flags;
  return raw;
}

// The device of a fresh virtual bus, detected with extra device flags and opened; null when that
// fails.
inline TARVO_mtpdevice_t *plug_and_open(vusb::MtpConfig cfg, uint32_t flags = 0) {
  TARVO_raw_device_t *raw = plug_and_detect(std::move(cfg), flags);
  TARVO_mtpdevice_t *device = raw != nullptr ? TARVO_Open_Raw_Device(raw) : nullptr;
  free(raw);
  return device;
}

// A device that holds nothing but folders: a binary tree in which folder h sits in folder h / 2.
inline vusb::MtpConfig folder_tree(uint32_t folders) {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  for (uint32_t h = 1; h <= folders; h++) {
    vusb::NewObject folder;
    folder.handle = h;
    folder.parent = h / 2;
    folder.format = vusb::fmt::ASSOCIATION;
    folder.name = "Folder " + std::to_string(h);
    cfg.objects.push_back(folder);
  }
  return cfg;
}

// Keeps the best real time of every benchmark and size (the argument after the name; 0 for a
// benchmark without one), and prints the time per object of each size with its ratio to the size
// ten times smaller: a linear cost shows ratios near 10.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  using Times = std::map<std::string, std::map<long, double>>;

  void ReportRuns(std::vector<Run> const &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (Run const &r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      for (char const *suffix : {"/repeats:", "/real_time"}) {
        size_t const tag = name.find(suffix);
        if (tag != std::string::npos) name.erase(tag);
      }
      size_t const slash = name.find('/');
      long const objects =
          slash == std::string::npos ? 0 : strtol(name.c_str() + slash + 1, nullptr, 10);
      double const seconds =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      // The best of the repetitions: other load on the machine only ever adds time.
      double &best = times_[name.substr(0, slash)][objects];
      if (best == 0 || seconds < best) best = seconds;
    }
  }

  // The table of the benchmarks that ran with sizes.
  void print_scaling() const {
    printf("\n%-28s %10s %16s %12s\n", "benchmark", "objects", "time/object", "x10 ratio");
    for (auto const &[name, by_size] : times_) {
      if (by_size.count(0) != 0) continue;
      double previous = 0;
      for (auto const &[objects, seconds] : by_size) {
        char ratio[32] = "";
        if (previous > 0) snprintf(ratio, sizeof(ratio), "%.2f", seconds / previous);
        printf("%-28s %10ld %13.3f us %12s\n", name.c_str(), objects, seconds / objects * 1e6,
               ratio);
        previous = seconds;
      }
    }
  }

  // Best seconds by benchmark name and size.
  Times const &best_times() const { return times_; }

 private:
  Times times_;
};

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_PLAYER_SCENARIO_H
