// Round trips of opening a device and listing its files, tracks and folder tree, counted on the
// virtual device and charged 10 ms each as on a real one. Four devices: one that gives its whole
// property list (the fast path), one that refuses it but lists a folder's children (one list per
// folder), one that lists properties one object at a time only, and one whose property lists
// the library must not trust (an ObjectInfo per object and one read per property). Stores of
// 22 000 files in 2 000 folders, and of 1 000 and 100 000 files in folders of 100. After the runs
// it prints each store's transactions and modelled time with the bound each path is held to.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "player_scenario.h"
#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;

namespace {

constexpr uint64_t kLatencyNs = 10000000;  // 10 ms per transaction

// files tracks of about 20 properties, spread evenly over folders below the root.
vusb::MtpConfig store(uint32_t files, uint32_t folders) {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  cfg.transaction_latency_ns = kLatencyNs;
  for (uint32_t f = 0; f < folders; f++) {
    vusb::NewObject folder;
    folder.handle = f + 1;
    folder.format = vusb::fmt::ASSOCIATION;
    folder.name = "Folder " + std::to_string(f);
    cfg.objects.push_back(folder);
  }
  cfg.first_handle = folders + 1;
  for (uint32_t f = 0; f < folders; f++) {
    vusb::GeneratedSet set;
    set.count = files / folders + (f < files % folders ? 1 : 0);
    set.properties = tarvo::bench::kProperties;
    set.parent = f + 1;
    set.seed = f * 1000;
    vusb::generate_objects(cfg, set);
  }
  return cfg;
}

enum Device { kWholeList, kPerFolder, kObjectOnly, kUntrusted };

char const *const kDeviceNames[] = {"fast path (whole list)", "per-folder lists",
                                    "per-object lists only", "per-object walk"};

struct Figures {
  uint64_t transactions = 0;
  double modelled_s = 0;
};
// By device, files and folders.
std::vector<std::pair<std::pair<int, std::pair<uint32_t, uint32_t>>, Figures>> g_figures;

void destroy_all(TARVO_file_t *files, TARVO_track_t *tracks, TARVO_folder_t *tree) {
  while (files != nullptr) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  while (tracks != nullptr) {
    TARVO_track_t *next = tracks->next;
    TARVO_destroy_track_t(tracks);
    tracks = next;
  }
  TARVO_destroy_folder_t(tree);
}

void BM_OpenAndList(benchmark::State &state, Device kind) {
  uint32_t const files = static_cast<uint32_t>(state.range(0));
  uint32_t const folders = static_cast<uint32_t>(state.range(1));
  vusb::MtpConfig cfg = store(files, folders);
  uint32_t flags = 0;
  if (kind == kPerFolder) cfg.quirks.proplist_all_refused = true;
  if (kind == kObjectOnly) cfg.quirks.proplist_object_only = true;
  if (kind == kUntrusted) flags = DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST;
  TARVO_raw_device_t *raw = tarvo::bench::plug_and_detect(std::move(cfg), flags);
  if (raw == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  vusb::MtpDevice *dev = nullptr;
  for (vusb::Device *d : vusb::devices())
    if (d->mtp() != nullptr) dev = d->mtp();
  if (dev == nullptr) {
    free(raw);
    state.SkipWithError("no MTP function");
    return;
  }
  Figures fig;
  for (auto _ : state) {
    dev->reset_counters();
    TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(&raw[0]);
    if (device == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    TARVO_file_t *listed = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    fig.transactions = dev->transaction_count();
    fig.modelled_s = static_cast<double>(dev->virtual_time_ns()) / 1e9;
    state.PauseTiming();
    destroy_all(listed, tracks, tree);
    TARVO_Release_Device(device);
    state.ResumeTiming();
  }
  free(raw);
  state.counters["transactions"] = static_cast<double>(fig.transactions);
  state.counters["modelled_s_at_10ms"] = fig.modelled_s;
  g_figures.push_back({{kind, {files, folders}}, fig});
  vusb::reset();
}

void BM_WholeList(benchmark::State &state) {
  BM_OpenAndList(state, kWholeList);
}
void BM_PerFolderLists(benchmark::State &state) {
  BM_OpenAndList(state, kPerFolder);
}
void BM_ObjectListsOnly(benchmark::State &state) {
  BM_OpenAndList(state, kObjectOnly);
}
void BM_PerObjectWalk(benchmark::State &state) {
  BM_OpenAndList(state, kUntrusted);
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Args({22000, 2000})->Args({1000, 10})->Args({100000, 1000});
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_WholeList)->Apply(sizes);
BENCHMARK(BM_PerFolderLists)->Apply(sizes);
BENCHMARK(BM_ObjectListsOnly)->Apply(sizes);
BENCHMARK(BM_PerObjectWalk)->Apply(sizes);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\nOpen + file listing + track listing + folder tree, at 10 ms per transaction:\n");
  printf("%-24s %8s %8s %13s %12s %14s\n", "device", "files", "folders", "transactions", "modelled",
         "bound");
  for (auto const &[key, fig] : g_figures) {
    uint64_t const n = key.second.first + key.second.second;  // objects
    uint64_t const f = key.second.second + 1;                 // folders and the root
    char bound[32] = "";
    if (key.first == kPerFolder)
      snprintf(bound, sizeof(bound), "2F+30 = %llu", static_cast<unsigned long long>(2 * f + 30));
    if (key.first == kObjectOnly)
      snprintf(bound, sizeof(bound), "N+2F+20 = %llu",
               static_cast<unsigned long long>(n + 2 * f + 20));
    printf("%-24s %8u %8u %13llu %10.1f s %14s\n", kDeviceNames[key.first], key.second.first,
           key.second.second, static_cast<unsigned long long>(fig.transactions), fig.modelled_s,
           bound);
  }
  benchmark::Shutdown();
  return 0;
}
