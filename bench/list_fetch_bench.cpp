// Opening and listing virtual players of 1 000, 10 000 and 100 000 objects with about 20
// properties each (file listing, track listing, folder tree and an existence test of every
// object), once with the whole-device property list and once by walking the folders with one
// property list per object; building the folder tree of as many folders; and fetching 1 GiB through
// the virtual device next to a plain read/write copy of the same bytes. After the runs it prints
// the best time per object of the repetitions with the ratio of each size to the one ten times
// smaller (a linear cost shows ratios near 10), and the fetch's cost against the plain copy.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "player_scenario.h"
#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;

namespace {

using tarvo::bench::player;
using tarvo::bench::plug_and_detect;

using tarvo::bench::plug_and_open;

// Everything an application does first: file and track listings, the folder tree, and an
// existence test of every file.
void list_everything(TARVO_mtpdevice_t *device, benchmark::State &state) {
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  TARVO_folder_t *folders = TARVO_Get_Folder_List(device);
  long known = 0;
  for (TARVO_file_t *f = files; f != nullptr; f = f->next)
    known += TARVO_Track_Exists(device, f->item_id) != 0;
  benchmark::DoNotOptimize(known);
  state.PauseTiming();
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
  TARVO_destroy_folder_t(folders);
  state.ResumeTiming();
}

// With open: the device is opened and listed in every iteration. Without: opened once, and
// only the listings are timed.
void BM_OpenAndList(benchmark::State &state, uint32_t flags, bool with_open) {
  uint32_t const objects = static_cast<uint32_t>(state.range(0));
  TARVO_raw_device_t *raw = plug_and_detect(player(objects), flags);
  if (raw == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  TARVO_mtpdevice_t *kept = with_open ? nullptr : TARVO_Open_Raw_Device(raw);
  for (auto _ : state) {
    TARVO_mtpdevice_t *device = with_open ? TARVO_Open_Raw_Device(raw) : kept;
    if (device == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    list_everything(device, state);
    if (with_open) {
      state.PauseTiming();
      TARVO_Release_Device(device);
      state.ResumeTiming();
    }
  }
  if (kept != nullptr) TARVO_Release_Device(kept);
  free(raw);
  vusb::reset();
}

void BM_OpenAndList_FastPath(benchmark::State &state) {
  BM_OpenAndList(state, 0, true);
}
void BM_OpenAndList_FolderWalk(benchmark::State &state) {
  BM_OpenAndList(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, true);
}
void BM_List_FastPath(benchmark::State &state) {
  BM_OpenAndList(state, 0, false);
}
void BM_List_FolderWalk(benchmark::State &state) {
  BM_OpenAndList(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, false);
}

BENCHMARK(BM_OpenAndList_FastPath)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndList_FolderWalk)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_FastPath)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_FolderWalk)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// The folder tree alone, of a device that holds nothing but folders: a binary tree in which
// folder h sits in folder h / 2.
void BM_FolderTree(benchmark::State &state) {
  uint32_t const folders = static_cast<uint32_t>(state.range(0));
  TARVO_mtpdevice_t *device = plug_and_open(tarvo::bench::folder_tree(folders));
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  for (auto _ : state) {
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    benchmark::DoNotOptimize(tree);
    state.PauseTiming();
    TARVO_destroy_folder_t(tree);
    state.ResumeTiming();
  }
  TARVO_Release_Device(device);
  vusb::reset();
}

BENCHMARK(BM_FolderTree)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

constexpr uint64_t kFetchSize = 1ull << 30;
constexpr uint64_t kSeed = 42;
constexpr char kSource[] = "/tmp/tarvo-bench-source";
constexpr char kTarget[] = "/tmp/tarvo-bench-target";

int open_target() {
  return open(kTarget, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

void BM_Fetch1GiB(benchmark::State &state) {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  vusb::NewObject movie;
  movie.handle = 1;
  movie.format = vusb::fmt::AVI;
  movie.name = "movie.avi";
  movie.content = vusb::Content::synthetic(kSeed, kFetchSize);
  cfg.objects.push_back(movie);
  TARVO_mtpdevice_t *device = plug_and_open(std::move(cfg));
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  for (auto _ : state) {
    int const fd = open_target();
    if (TARVO_Get_File_To_File_Descriptor(device, 1, fd, nullptr, nullptr) != 0)
      state.SkipWithError("fetch failed");
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFetchSize));
  TARVO_Release_Device(device);
  unlink(kTarget);
  vusb::reset();
}

// The same bytes from a file in the page cache, copied with read and write in the chunk size
// the transport uses.
void BM_PlainCopy1GiB(benchmark::State &state) {
  int src = open(kSource, O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<char> buf(16384);
  for (uint64_t off = 0; off < kFetchSize; off += buf.size()) {
    vusb::synthetic_fill(kSeed, off, buf.data(), buf.size());
    if (write(src, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      state.SkipWithError("cannot write the source");
      close(src);
      return;
    }
  }
  for (auto _ : state) {
    int const fd = open_target();
    lseek(src, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(src, buf.data(), buf.size())) > 0) {
      if (write(fd, buf.data(), static_cast<size_t>(n)) != n) state.SkipWithError("short write");
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFetchSize));
  close(src);
  unlink(kSource);
  unlink(kTarget);
}

// A 5 GiB object from a device that writes only the low 32 bits of its length in the data
// header: read by its 64-bit ObjectSize, whole and byte-exact (digested through a pipe).
void BM_FetchWrapped5GiB(benchmark::State &state) {
  constexpr uint64_t kSize = 5ull << 30;
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  cfg.quirks.wrapped_length = true;
  vusb::NewObject movie;
  movie.handle = 1;
  movie.format = vusb::fmt::AVI;
  movie.name = "movie.avi";
  movie.content = vusb::Content::synthetic(kSeed, kSize);
  cfg.objects.push_back(movie);
  TARVO_mtpdevice_t *device = plug_and_open(std::move(cfg));
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  uint64_t const want = vusb::digest_synthetic(kSeed, kSize);
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    vusb::Digest got;
    std::thread reader([&] {
      std::vector<char> buf(1 << 20);
      ssize_t n;
      while ((n = read(fds[0], buf.data(), buf.size())) > 0) got.update(buf.data(), size_t(n));
      close(fds[0]);
    });
    int const r = TARVO_Get_File_To_File_Descriptor(device, 1, fds[1], nullptr, nullptr);
    close(fds[1]);
    reader.join();
    if (r != 0 || got.size() != kSize || got.value() != want)
      state.SkipWithError("the object did not arrive whole and byte-exact");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  TARVO_Release_Device(device);
  vusb::reset();
}

BENCHMARK(BM_Fetch1GiB)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchWrapped5GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy1GiB)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fetch against the plain copy, after the scaling table.
void print_summary(tarvo::bench::ScalingReporter const &reporter) {
  reporter.print_scaling();
  tarvo::bench::ScalingReporter::Times const &times = reporter.best_times();
  auto const fetch = times.find("BM_Fetch1GiB");
  auto const copy = times.find("BM_PlainCopy1GiB");
  if (fetch != times.end() && copy != times.end()) {
    double const f = fetch->second.at(0), c = copy->second.at(0);
    double const mib = static_cast<double>(kFetchSize) / (1 << 20);
    printf("\n1 GiB fetch %.0f MiB/s, plain copy %.0f MiB/s: the fetch takes %.2fx the copy\n",
           mib / f, mib / c, f / c);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  tarvo::bench::ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
