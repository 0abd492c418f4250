// The object cache at scale: deleting every file of devices of 1 000, 10 000 and 100 000 objects
// (the time per delete, each delete followed by an existence test, should not grow with the
// size, and the listing order of what is left must stay); fetching 2 000 files of 1-20 KB to new
// paths against fetching the same objects into one descriptor; and the memory an opened device
// keeps per object (retained heap after open and listings) and the peak over the open, at
// 100 000 objects of about 20 properties. After the runs it prints the figures.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "player_scenario.h"
#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TARVO_mtpdevice_t *plug_and_open(vusb::MtpConfig cfg, uint32_t flags = 0) {
  TARVO_raw_device_t *raw = tarvo::bench::plug_and_detect(std::move(cfg), flags);
  TARVO_mtpdevice_t *device = raw != nullptr ? TARVO_Open_Raw_Device(raw) : nullptr;
  free(raw);
  return device;
}

std::vector<uint32_t> file_ids(TARVO_mtpdevice_t *device) {
  std::vector<uint32_t> ids;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (files != nullptr) {
    ids.push_back(files->item_id);
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  return ids;
}

std::vector<std::pair<long, double>> g_delete_us;  // by objects
bool g_order_kept = true;

// Deletes every file in listing order, each followed by an existence test. Half way the listing
// of the rest is compared with the original order.
void BM_DeleteEveryFile(benchmark::State &state) {
  uint32_t const objects = static_cast<uint32_t>(state.range(0));
  double per_delete = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TARVO_mtpdevice_t *device = plug_and_open(tarvo::bench::player(objects));
    if (device == nullptr) {
      state.SkipWithError("no device");
      return;
    }
    std::vector<uint32_t> const ids = file_ids(device);
    size_t const half = ids.size() / 2;
    state.ResumeTiming();
    auto const start = now_s();
    for (size_t i = 0; i < half; i++) {
      TARVO_Delete_Object(device, ids[i]);
      benchmark::DoNotOptimize(TARVO_Track_Exists(device, ids[i]));
    }
    double elapsed = now_s() - start;
    state.PauseTiming();
    std::vector<uint32_t> const rest(ids.begin() + static_cast<long>(half), ids.end());
    if (file_ids(device) != rest) g_order_kept = false;
    state.ResumeTiming();
    auto const again = now_s();
    for (size_t i = half; i < ids.size(); i++) {
      TARVO_Delete_Object(device, ids[i]);
      benchmark::DoNotOptimize(TARVO_Track_Exists(device, ids[i]));
    }
    elapsed += now_s() - again;
    per_delete = elapsed / static_cast<double>(ids.size()) * 1e6;
    state.PauseTiming();
    TARVO_Release_Device(device);
    vusb::reset();
    state.ResumeTiming();
  }
  state.counters["us_per_delete"] = per_delete;
  g_delete_us.emplace_back(objects, per_delete);
}

BENCHMARK(BM_DeleteEveryFile)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr uint32_t kSmallFiles = 2000;
constexpr char kDir[] = "/tmp/tarvo-bench-small";

vusb::MtpConfig small_files() {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  for (uint32_t h = 1; h <= kSmallFiles; h++) {
    vusb::NewObject o;
    o.handle = h;
    o.format = vusb::fmt::UNDEFINED;
    o.name = "file" + std::to_string(h) + ".bin";
    o.content = vusb::Content::synthetic(h, 1024 + (h * 7919) % (19 * 1024));
    cfg.objects.push_back(o);
  }
  return cfg;
}

void empty_dir() {
  DIR *d = opendir(kDir);
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || e->d_name[1] == '.')) continue;
    unlink((std::string(kDir) + "/" + e->d_name).c_str());
  }
  closedir(d);
}

double g_fetch_paths_s = 0, g_fetch_descriptor_s = 0;

// The same 2 000 fetches into new files, or one after the other into one descriptor.
void BM_FetchSmallFiles(benchmark::State &state, bool to_paths) {
  TARVO_mtpdevice_t *device = plug_and_open(small_files());
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  mkdir(kDir, 0700);
  double best = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_dir();
    int const fd =
        to_paths ? -1
                 : open((std::string(kDir) + "/all").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    state.ResumeTiming();
    auto const start = now_s();
    for (uint32_t h = 1; h <= kSmallFiles; h++) {
      int const ret =
          to_paths ? TARVO_Get_File_To_File(device, h,
                                            (std::string(kDir) + "/f" + std::to_string(h)).c_str(),
                                            nullptr, nullptr)
                   : TARVO_Get_File_To_File_Descriptor(device, h, fd, nullptr, nullptr);
      if (ret != 0) state.SkipWithError("fetch failed");
    }
    double const s = now_s() - start;
    if (best == 0 || s < best) best = s;
    state.PauseTiming();
    if (fd >= 0) close(fd);
    state.ResumeTiming();
  }
  (to_paths ? g_fetch_paths_s : g_fetch_descriptor_s) = best;
  empty_dir();
  rmdir(kDir);
  TARVO_Release_Device(device);
  vusb::reset();
}

void BM_FetchSmallFilesToNewPaths(benchmark::State &state) {
  BM_FetchSmallFiles(state, true);
}
void BM_FetchSmallFilesIntoOneDescriptor(benchmark::State &state) {
  BM_FetchSmallFiles(state, false);
}

BENCHMARK(BM_FetchSmallFilesIntoOneDescriptor)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FetchSmallFilesToNewPaths)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<std::pair<long, double>> g_find_us;  // by folders

// TARVO_Find_Folder for every folder of a tree of folders (folder h in folder h / 2).
void BM_FindEveryFolder(benchmark::State &state) {
  uint32_t const folders = static_cast<uint32_t>(state.range(0));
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
  TARVO_mtpdevice_t *device = plug_and_open(std::move(cfg));
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  double per_find = 0;
  for (auto _ : state) {
    double const start = now_s();
    long found = 0;
    for (uint32_t h = 1; h <= folders; h++) found += TARVO_Find_Folder(tree, h) != nullptr;
    per_find = (now_s() - start) / folders * 1e6;
    if (found != folders) state.SkipWithError("a folder was not found");
  }
  state.counters["us_per_find"] = per_find;
  g_find_us.emplace_back(folders, per_find);
  TARVO_destroy_folder_t(tree);
  TARVO_Release_Device(device);
  vusb::reset();
}

BENCHMARK(BM_FindEveryFolder)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

long max_rss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double g_retained_per_object = 0, g_peak_rss_per_object = 0, g_data_per_object = 0;

// Open and listings of 100 000 objects through the whole-device list. Retained: the heap the
// open device holds once the listings are freed. Peak: the growth of the process's peak RSS
// over the open and listings (the device model is built before, so its memory is not counted).
void BM_MemoryAt100000(benchmark::State &state) {
  constexpr uint32_t kObjects = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    TARVO_raw_device_t *raw = tarvo::bench::plug_and_detect(tarvo::bench::player(kObjects), 0);
    vusb::MtpDevice *dev = nullptr;
    for (vusb::Device *d : vusb::devices())
      if (d->mtp() != nullptr) dev = d->mtp();
    malloc_trim(0);
    size_t const heap_before = heap_in_use();
    long const rss_before = max_rss_kib();
    state.ResumeTiming();
    TARVO_mtpdevice_t *device = raw != nullptr ? TARVO_Open_Raw_Device(raw) : nullptr;
    if (device == nullptr) {
      state.SkipWithError("no device");
      free(raw);
      return;
    }
    std::vector<uint32_t> const ids = file_ids(device);
    state.PauseTiming();
    size_t const heap_after = heap_in_use();
    long const rss_after = max_rss_kib();
    // The property data as the device sent it: the whole-device list's payload without the
    // element headers (handle, code, type), its texts counted as UTF-8.
    uint64_t list_bytes = 0, elements = 0;
    for (vusb::Transaction const &t : dev->transactions())
      if (t.code == 0x9805 && t.params.size() > 0 && t.params[0] == 0xFFFFFFFFu)
        list_bytes = t.data_in;
    elements = static_cast<uint64_t>(kObjects) * (tarvo::bench::kProperties + 6);
    double const payload =
        static_cast<double>(list_bytes) - 4.0 - 8.0 * static_cast<double>(elements);
    g_data_per_object = payload / kObjects / 2.0 + 0.0;  // UCS-2 texts: about half as UTF-8
    g_retained_per_object = static_cast<double>(heap_after - heap_before) / kObjects;
    g_peak_rss_per_object = static_cast<double>(rss_after - rss_before) * 1024.0 / kObjects;
    benchmark::DoNotOptimize(ids.size());
    TARVO_Release_Device(device);
    free(raw);
    vusb::reset();
    state.ResumeTiming();
  }
  state.counters["retained_B_per_object"] = g_retained_per_object;
  state.counters["peak_rss_B_per_object"] = g_peak_rss_per_object;
}

BENCHMARK(BM_MemoryAt100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\nDeleting every file (each delete followed by an existence test):\n");
  double lo = 0, hi = 0;
  for (auto const &[objects, us] : g_delete_us) {
    printf("  %7ld objects: %8.2f us per delete\n", objects, us);
    if (lo == 0 || us < lo) lo = us;
    if (us > hi) hi = us;
  }
  if (lo > 0) printf("  slowest / fastest: %.2f (goal: at most 1.5)\n", hi / lo);
  printf("  listing order of the rest kept: %s\n", g_order_kept ? "yes" : "NO");
  for (auto const &[folders, us] : g_find_us)
    printf("\nTARVO_Find_Folder for each of %ld folders: %.3f us per search", folders, us);
  if (!g_find_us.empty()) printf("\n");
  if (g_fetch_descriptor_s > 0)
    printf(
        "\n2 000 files of 1-20 KB: %.1f ms to new paths, %.1f ms into one descriptor: %.2fx "
        "(goal: at most 1.5x)\n",
        g_fetch_paths_s * 1e3, g_fetch_descriptor_s * 1e3, g_fetch_paths_s / g_fetch_descriptor_s);
  if (g_retained_per_object > 0)
    printf(
        "\n100 000 objects, whole-device list: %.0f B retained per object, %.0f B peak RSS "
        "growth per object, for about %.0f B of property data per object (%.1fx, %.1fx)\n",
        g_retained_per_object, g_peak_rss_per_object, g_data_per_object,
        g_retained_per_object / g_data_per_object, g_peak_rss_per_object / g_data_per_object);
  benchmark::Shutdown();
  return 0;
}
