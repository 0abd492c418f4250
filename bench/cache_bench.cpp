// The object cache at scale: deleting every file of devices of 1 000, 10 000 and 100 000 objects
// (the time per delete, each delete followed by an existence test, should not grow with the
// size, and the listing order of what is left must stay); fetching 2 000 files of 1-20 KB to new
// paths against fetching the same objects into one descriptor, on the disk and on tmpfs (also
// modelled on a device that spends 10 ms on each transaction, next to the wall clock), beside
// a plain loop that writes the same sizes without the library (into one descriptor, into new
// files, into unnamed files linked into place: what the file system itself costs); and the memory
// an opened device keeps per object (retained heap after open and listings) and the peak over the
// open, at 1 000, 10 000 and 100 000 objects of about 20 properties. After the runs it prints
// the figures.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "player_scenario.h"
#include "tarvo.h"
#include "vusb.h"

// The library's own heap, told apart from the device model's in the same process: while a
// measurement runs, every block that code of libtarvo allocates (malloc, calloc or realloc
// called from inside the library) is counted, with the allocator's own overhead, until it is
// freed. Builds with AddressSanitizer
// keep their own allocator and count nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_BENCH_NO_HEAP_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVO_BENCH_NO_HEAP_COUNT 1
#endif

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace heap_count {

uintptr_t g_lib_begin = 0, g_lib_end = 0;  // the library's mapping
bool g_on = false;
size_t g_live = 0, g_peak = 0;
bool g_overflow = false;

// Counted blocks: open addressing by address, deletion by backward shift.
constexpr size_t kSlots = size_t{1} << 21;
struct Slot {
  uintptr_t p;
  size_t n;
};
Slot g_slots[kSlots];
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

size_t home(uintptr_t p) {
  return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 40) & (kSlots - 1);
}

void lock() {
  while (g_lock.test_and_set(std::memory_order_acquire)) {
  }
}
void unlock() {
  g_lock.clear(std::memory_order_release);
}

// A block counts with what the allocator holds for it: its usable size and its size word.
void add(void *ptr) {
  size_t const n = malloc_usable_size(ptr) + sizeof(size_t);
  uintptr_t const p = reinterpret_cast<uintptr_t>(ptr);
  size_t i = home(p), probes = 0;
  while (g_slots[i].p != 0) {
    if (++probes == kSlots / 2) {
      g_overflow = true;
      return;
    }
    i = (i + 1) & (kSlots - 1);
  }
  g_slots[i] = Slot{p, n};
  g_live += n;
  if (g_live > g_peak) g_peak = g_live;
}

void remove(void *ptr) {
  uintptr_t const p = reinterpret_cast<uintptr_t>(ptr);
  size_t i = home(p);
  while (g_slots[i].p != p) {
    if (g_slots[i].p == 0) return;
    i = (i + 1) & (kSlots - 1);
  }
  g_live -= g_slots[i].n;
  g_slots[i].p = 0;
  for (size_t j = (i + 1) & (kSlots - 1); g_slots[j].p != 0; j = (j + 1) & (kSlots - 1)) {
    size_t const h = home(g_slots[j].p);
    // The entry at j may move into the hole at i when its home is not between i and j.
    bool const stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    g_slots[i] = g_slots[j];
    g_slots[j].p = 0;
    i = j;
  }
}

bool from_library(void *caller) {
  uintptr_t const c = reinterpret_cast<uintptr_t>(caller);
  return c >= g_lib_begin && c < g_lib_end;
}

// Finds the library's mapping and starts counting from zero.
bool start() {
#ifdef TARVO_BENCH_NO_HEAP_COUNT
  return false;
#else
  if (g_lib_end == 0) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&TARVO_Init), &info) == 0) return false;
    struct Range {
      uintptr_t base, begin, end;
    } range{reinterpret_cast<uintptr_t>(info.dli_fbase), 0, 0};
    dl_iterate_phdr(
        [](struct dl_phdr_info *pi, size_t, void *data) {
          Range *r = static_cast<Range *>(data);
          if (pi->dlpi_addr != r->base) return 0;
          for (int k = 0; k < pi->dlpi_phnum; k++) {
            if (pi->dlpi_phdr[k].p_type != PT_LOAD) continue;
            uintptr_t const b = pi->dlpi_addr + pi->dlpi_phdr[k].p_vaddr;
            uintptr_t const e = b + pi->dlpi_phdr[k].p_memsz;
            if (r->begin == 0 || b < r->begin) r->begin = b;
            if (e > r->end) r->end = e;
          }
          return 1;
        },
        &range);
    if (range.end == 0) return false;
    g_lib_begin = range.begin;
    g_lib_end = range.end;
    memset(g_slots, 0, sizeof g_slots);  // its pages resident before anything is measured
  }
  lock();
  for (Slot &s : g_slots) s.p = 0;
  g_live = g_peak = 0;
  g_overflow = false;
  g_on = true;
  unlock();
  return true;
#endif
}

void stop() {
  g_on = false;
}

}  // namespace heap_count

#ifndef TARVO_BENCH_NO_HEAP_COUNT
extern "C" {

void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (heap_count::g_on && p != nullptr && heap_count::from_library(__builtin_return_address(0))) {
    heap_count::lock();
    heap_count::add(p);
    heap_count::unlock();
  }
  return p;
}

void *calloc(size_t count, size_t n) {
  void *p = __libc_calloc(count, n);
  if (heap_count::g_on && p != nullptr && heap_count::from_library(__builtin_return_address(0))) {
    heap_count::lock();
    heap_count::add(p);
    heap_count::unlock();
  }
  return p;
}

void *realloc(void *old, size_t n) {
  bool const counted = heap_count::g_on && heap_count::from_library(__builtin_return_address(0));
  if (old != nullptr && heap_count::g_live != 0) {
    heap_count::lock();
    heap_count::remove(old);
    heap_count::unlock();
  }
  void *p = __libc_realloc(old, n);
  if (counted && p != nullptr) {
    heap_count::lock();
    heap_count::add(p);
    heap_count::unlock();
  }
  return p;
}

void free(void *p) {
  if (p != nullptr && heap_count::g_live != 0) {
    heap_count::lock();
    heap_count::remove(p);
    heap_count::unlock();
  }
  __libc_free(p);
}

}  // extern "C"
#endif

namespace vusb = tarvo::vusb;

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using tarvo::bench::plug_and_open;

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

std::map<long, std::vector<double>> g_delete_us;  // by objects, every run
bool g_order_kept = true;

// Deletes every file of a fresh device in listing order, each followed by an existence test,
// and gives the seconds the deletes took (negative when no device opened) and their number.
// Half way the listing of the rest is compared with the original order.
double delete_every_file(uint32_t objects, size_t *deletes) {
  TARVO_mtpdevice_t *device = plug_and_open(tarvo::bench::player(objects));
  if (device == nullptr) return -1;
  std::vector<uint32_t> const ids = file_ids(device);
  size_t const half = ids.size() / 2;
  auto const start = now_s();
  for (size_t i = 0; i < half; i++) {
    TARVO_Delete_Object(device, ids[i]);
    benchmark::DoNotOptimize(TARVO_Track_Exists(device, ids[i]));
  }
  double elapsed = now_s() - start;
  std::vector<uint32_t> const rest(ids.begin() + static_cast<long>(half), ids.end());
  if (file_ids(device) != rest) g_order_kept = false;
  auto const again = now_s();
  for (size_t i = half; i < ids.size(); i++) {
    TARVO_Delete_Object(device, ids[i]);
    benchmark::DoNotOptimize(TARVO_Track_Exists(device, ids[i]));
  }
  elapsed += now_s() - again;
  TARVO_Release_Device(device);
  vusb::reset();
  *deletes = ids.size();
  return elapsed;
}

// Each run opens a fresh device; the report gives the best and the median run of each size,
// since a machine shared with other work disturbs single runs of a few milliseconds. The sizes
// run in turns, one run of each per round, so that a stretch of seconds in which the machine
// runs slower falls on every size alike rather than on all the runs of one. The first runs of a
// process are slower still (fresh heap pages, a processor that has not clocked up yet), so every
// size first runs unmeasured for half a second. An iteration is one round; its time is the
// deletes' of all sizes.
constexpr uint32_t kDeleteSizes[] = {1000, 10000, 100000};

void BM_DeleteEveryFile(benchmark::State &state) {
  size_t deletes = 0;
  for (uint32_t objects : kDeleteSizes) {
    for (double const warm = now_s(); now_s() - warm < 0.5;) {
      if (delete_every_file(objects, &deletes) < 0) {
        state.SkipWithError("no device");
        return;
      }
    }
  }
  for (auto _ : state) {
    double round = 0;
    for (uint32_t objects : kDeleteSizes) {
      double const seconds = delete_every_file(objects, &deletes);
      if (seconds < 0) {
        state.SkipWithError("no device");
        return;
      }
      round += seconds;
      g_delete_us[objects].push_back(seconds / static_cast<double>(deletes) * 1e6);
    }
    state.SetIterationTime(round);
  }
  for (uint32_t objects : kDeleteSizes) {
    std::vector<double> runs = g_delete_us[objects];
    std::sort(runs.begin(), runs.end());
    if (!runs.empty())
      state.counters["us_per_delete_" + std::to_string(objects)] = runs[runs.size() / 2];
  }
}

BENCHMARK(BM_DeleteEveryFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

constexpr uint32_t kSmallFiles = 2000;
// Each file system's cases write into one directory: /tmp (on this machine the disk's ext4) and
// /dev/shm (tmpfs).
char const *const kSmallDirs[] = {"/tmp/tarvo-bench-small", "/dev/shm/tarvo-bench-small"};

uint32_t small_size(uint32_t h) {
  return 1024 + (h * 7919) % (19 * 1024);
}

vusb::MtpConfig small_files() {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  for (uint32_t h = 1; h <= kSmallFiles; h++) {
    vusb::NewObject o;
    o.handle = h;
    o.format = vusb::fmt::UNDEFINED;
    o.name = "file" + std::to_string(h) + ".bin";
    o.content = vusb::Content::synthetic(h, small_size(h));
    cfg.objects.push_back(o);
  }
  return cfg;
}

void empty_dir(char const *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || e->d_name[1] == '.')) continue;
    unlink((std::string(dir) + "/" + e->d_name).c_str());
  }
  closedir(d);
}

// The fetches, and the floor of the same files written by a plain loop without the library.
enum SmallCase {
  kFetchIntoDescriptor,
  kFetchToNewPaths,
  kWriteIntoDescriptor,  // plain: one write per file into one descriptor
  kCreateFiles,          // plain: open (create), write, close per file
  kCreateUnnamed,        // plain: unnamed file in the directory, write, link, close per file
  kSmallCases
};
double g_small_s[2][kSmallCases];       // best of the runs, by file system
double g_transactions_per_fetch[2][2];  // by file system: into one descriptor, to new paths
// Device time of one run of 2 000 fetches on a device that spends 10 ms on each transaction:
// the virtual device's clock (counted, never slept), by file system and fetch case.
constexpr uint64_t kModelledLatencyNs = 10000000;
double g_device_s[2][2];

// One run of a plain case: 2 000 writes of the fetch's sizes.
bool plain_run(SmallCase which, std::string const &dir, int one_fd) {
  static std::vector<char> const bytes(20 * 1024, 'x');
  int const dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY);
  bool ok = dirfd >= 0;
  for (uint32_t h = 1; ok && h <= kSmallFiles; h++) {
    size_t const n = small_size(h);
    if (which == kWriteIntoDescriptor) {
      ok = write(one_fd, bytes.data(), n) == static_cast<ssize_t>(n);
      continue;
    }
    std::string const name = "f" + std::to_string(h);
    int const fd = which == kCreateFiles
                       ? openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)
                       : openat(dirfd, ".", O_RDWR | O_TMPFILE, 0600);
    ok = fd >= 0 && write(fd, bytes.data(), n) == static_cast<ssize_t>(n);
    if (ok && which == kCreateUnnamed) {
      // Linked as the library links: by descriptor where allowed, else through /proc.
      std::string const proc = "/proc/self/fd/" + std::to_string(fd);
      ok = linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0 ||
           (errno == ENOENT &&
            linkat(AT_FDCWD, proc.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0);
    }
    if (fd >= 0) close(fd);
  }
  if (dirfd >= 0) close(dirfd);
  return ok;
}

void BM_SmallFiles(benchmark::State &state, SmallCase which) {
  int const fs = static_cast<int>(state.range(0));
  std::string const dir = kSmallDirs[fs];
  bool const fetch = which == kFetchIntoDescriptor || which == kFetchToNewPaths;
  bool const one_descriptor = which == kFetchIntoDescriptor || which == kWriteIntoDescriptor;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    state.SkipWithError("no directory for the files");
    return;
  }
  TARVO_mtpdevice_t *device = fetch ? plug_and_open(small_files()) : nullptr;
  if (fetch && device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  vusb::MtpDevice *dev = nullptr;
  for (vusb::Device *d : vusb::devices())
    if (fetch && d->mtp() != nullptr) dev = d->mtp();
  if (dev != nullptr) {
    dev->set_transaction_latency(kModelledLatencyNs);
    dev->reset_counters();
  }
  double best = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_dir(dir.c_str());
    int const fd =
        one_descriptor ? open((dir + "/all").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
    state.ResumeTiming();
    auto const start = now_s();
    bool ok = true;
    if (fetch) {
      for (uint32_t h = 1; h <= kSmallFiles; h++) {
        int const ret =
            one_descriptor
                ? TARVO_Get_File_To_File_Descriptor(device, h, fd, nullptr, nullptr)
                : TARVO_Get_File_To_File(device, h, (dir + "/f" + std::to_string(h)).c_str(),
                                         nullptr, nullptr);
        ok = ok && ret == 0;
      }
    } else {
      ok = plain_run(which, dir, fd);
    }
    double const s = now_s() - start;
    if (!ok) state.SkipWithError(fetch ? "fetch failed" : "a plain write failed");
    if (best == 0 || s < best) best = s;
    state.PauseTiming();
    if (fd >= 0) close(fd);
    state.ResumeTiming();
  }
  g_small_s[fs][which] = best;
  if (dev != nullptr && state.iterations() > 0) {
    g_transactions_per_fetch[fs][which == kFetchToNewPaths] =
        static_cast<double>(dev->transaction_count()) /
        static_cast<double>(state.iterations() * kSmallFiles);
    double const device_s =
        static_cast<double>(dev->virtual_time_ns()) / 1e9 / static_cast<double>(state.iterations());
    g_device_s[fs][which == kFetchToNewPaths] = device_s;
    // Modelled, not measured: the best wall-clock run plus the device time of 10 ms per
    // transaction.
    state.counters["modelled_s_at_10ms"] = best + device_s;
  }
  empty_dir(dir.c_str());
  rmdir(dir.c_str());
  if (device != nullptr) TARVO_Release_Device(device);
  vusb::reset();
}

void BM_FetchSmallFilesIntoOneDescriptor(benchmark::State &state) {
  BM_SmallFiles(state, kFetchIntoDescriptor);
}
void BM_FetchSmallFilesToNewPaths(benchmark::State &state) {
  BM_SmallFiles(state, kFetchToNewPaths);
}
void BM_PlainWriteSmallFilesIntoOneDescriptor(benchmark::State &state) {
  BM_SmallFiles(state, kWriteIntoDescriptor);
}
void BM_PlainCreateSmallFiles(benchmark::State &state) {
  BM_SmallFiles(state, kCreateFiles);
}
void BM_PlainCreateUnnamedSmallFiles(benchmark::State &state) {
  BM_SmallFiles(state, kCreateUnnamed);
}

// Argument 0: /tmp, 1: /dev/shm.
void small_file_systems(benchmark::internal::Benchmark *b) {
  b->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FetchSmallFilesIntoOneDescriptor)->Apply(small_file_systems);
BENCHMARK(BM_FetchSmallFilesToNewPaths)->Apply(small_file_systems);
BENCHMARK(BM_PlainWriteSmallFilesIntoOneDescriptor)->Apply(small_file_systems);
BENCHMARK(BM_PlainCreateSmallFiles)->Apply(small_file_systems);
BENCHMARK(BM_PlainCreateUnnamedSmallFiles)->Apply(small_file_systems);

char const *file_system_of(char const *dir) {
  struct statfs sf;
  if (statfs(dir, &sf) != 0) return "?";
  if (sf.f_type == 0xEF53) return "ext4";
  if (sf.f_type == 0x01021994) return "tmpfs";
  if (sf.f_type == 0x58465342) return "xfs";
  if (sf.f_type == 0x9123683E) return "btrfs";
  return "other";
}

std::vector<std::pair<long, double>> g_find_us;  // by folders

// TARVO_Find_Folder for every folder of a tree of folders (folder h in folder h / 2).
void BM_FindEveryFolder(benchmark::State &state) {
  uint32_t const folders = static_cast<uint32_t>(state.range(0));
  TARVO_mtpdevice_t *device = plug_and_open(tarvo::bench::folder_tree(folders));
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

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status in KiB, -1 when unreadable.
long status_kib(char const *field) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  size_t const n = strlen(field);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, field, n) == 0) kib = strtol(line + n, nullptr, 10);
  fclose(f);
  return kib;
}

// Starts the resident set's high-water mark anew at the current size, so each size's peak is
// its own and not what an earlier benchmark left.
bool reset_peak_rss() {
  int const fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool const ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

// The property data the device holds: integers at their width (128-bit ones 16 bytes), texts
// as UTF-8 without terminator, for the core properties (storage, format, protection, size,
// name, parent, persistent id) and every other property of each object.
uint64_t property_data(vusb::MtpDevice const &dev) {
  auto width = [](uint16_t type) -> uint64_t {
    switch (type) {
      case vusb::dt::INT8:
      case vusb::dt::UINT8:
        return 1;
      case vusb::dt::INT16:
      case vusb::dt::UINT16:
        return 2;
      case vusb::dt::INT32:
      case vusb::dt::UINT32:
        return 4;
      case vusb::dt::INT64:
      case vusb::dt::UINT64:
        return 8;
      default:
        return 16;
    }
  };
  uint64_t bytes = 0;
  for (uint32_t h : dev.handles()) {
    vusb::Object const *o = dev.object(h);
    bytes += 4 + 2 + 2 + 8 + o->name_utf8().size() + 4 + 16;
    for (auto const &[code, value] : o->props)
      bytes += value.type == vusb::dt::STR ? value.text().size() : width(value.type);
  }
  return bytes;
}

// How the cache is built: the whole-device list, one list per folder, or the folder walk with
// one ObjectInfo per object.
constexpr uint32_t kBuildFlags[] = {0, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL,
                                    DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST};
constexpr char const *kBuildNames[] = {"whole-device list", "per-folder lists", "folder walk"};

struct MemoryFigures {
  long objects;
  int build;
  double retained, peak, data;    // bytes per object
  double lib_retained, lib_peak;  // the library's own heap, bytes per object; -1 not counted
};
std::vector<MemoryFigures> g_memory;

// Open and file listing through the whole-device list. Retained: the heap the open
// device holds once the listings are freed. Peak: how far the resident set rose above its size
// before the open (the device model is built before; its answer to the list is counted, as it
// lives in the same process).
void BM_Memory(benchmark::State &state) {
  uint32_t const objects = static_cast<uint32_t>(state.range(0));
  int const build = static_cast<int>(state.range(1));
  MemoryFigures fig{objects, build, 0, 0, 0, -1, -1};
  for (auto _ : state) {
    state.PauseTiming();
    TARVO_raw_device_t *raw =
        tarvo::bench::plug_and_detect(tarvo::bench::player(objects), kBuildFlags[build]);
    vusb::MtpDevice *dev = nullptr;
    for (vusb::Device *d : vusb::devices())
      if (d->mtp() != nullptr) dev = d->mtp();
    if (raw == nullptr || dev == nullptr) {
      state.SkipWithError("no device");
      free(raw);
      return;
    }
    fig.data = static_cast<double>(property_data(*dev)) / objects;
    malloc_trim(0);
    bool const counting = heap_count::start();
    size_t const heap_before = heap_in_use();
    long const rss_before = status_kib("VmRSS:");
    bool const fresh_peak = reset_peak_rss();
    long const maxrss_before = max_rss_kib();
    state.ResumeTiming();
    TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(raw);
    if (device == nullptr) {
      state.SkipWithError("no device");
      free(raw);
      return;
    }
    std::vector<uint32_t> const ids = file_ids(device);
    state.PauseTiming();
    heap_count::stop();
    size_t const heap_after = heap_in_use();
    if (counting && !heap_count::g_overflow) {
      fig.lib_retained = static_cast<double>(heap_count::g_live) / objects;
      fig.lib_peak = static_cast<double>(heap_count::g_peak) / objects;
    }
    long const peak_kib =
        fresh_peak ? status_kib("VmHWM:") - rss_before : max_rss_kib() - maxrss_before;
    fig.retained = static_cast<double>(heap_after - heap_before) / objects;
    fig.peak = static_cast<double>(peak_kib) * 1024.0 / objects;
    benchmark::DoNotOptimize(ids.size());
    TARVO_Release_Device(device);
    free(raw);
    vusb::reset();
    state.ResumeTiming();
  }
  state.counters["retained_B_per_object"] = fig.retained;
  state.counters["peak_rss_B_per_object"] = fig.peak;
  state.counters["data_B_per_object"] = fig.data;
  if (fig.lib_peak >= 0) state.counters["library_heap_peak_B_per_object"] = fig.lib_peak;
  g_memory.push_back(fig);
}

BENCHMARK(BM_Memory)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\nDeleting every file (each delete followed by an existence test), us per delete:\n");
  double lo[2] = {0, 0}, hi[2] = {0, 0};  // best, median
  for (auto &[objects, runs] : g_delete_us) {
    if (runs.empty()) continue;
    std::vector<double> sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    double const figure[2] = {sorted.front(), sorted[sorted.size() / 2]};
    printf("  %7ld objects: best %6.2f, median %6.2f, runs", objects, figure[0], figure[1]);
    for (double us : runs) printf(" %.2f", us);
    printf("\n");
    for (int k = 0; k < 2; k++) {
      if (lo[k] == 0 || figure[k] < lo[k]) lo[k] = figure[k];
      if (figure[k] > hi[k]) hi[k] = figure[k];
    }
  }
  if (lo[0] > 0)
    printf("  slowest / fastest size: %.2f (best runs), %.2f (medians) (goal: at most 1.5)\n",
           hi[0] / lo[0], hi[1] / lo[1]);
  printf("  listing order of the rest kept: %s\n", g_order_kept ? "yes" : "NO");
  for (auto const &[folders, us] : g_find_us)
    printf("\nTARVO_Find_Folder for each of %ld folders: %.3f us per search", folders, us);
  if (!g_find_us.empty()) printf("\n");
  for (int fs = 0; fs < 2; fs++) {
    double const *t = g_small_s[fs];
    if (t[kFetchIntoDescriptor] <= 0 || t[kFetchToNewPaths] <= 0) continue;
    char const *dir = fs == 0 ? "/tmp" : "/dev/shm";
    printf(
        "\n2 000 files of 1-20 KB in %s (%s): %.1f ms to new paths, %.1f ms into one "
        "descriptor: %.2fx (goal: at most 1.5x); transactions per fetch %.2f and %.2f\n",
        dir, file_system_of(dir), t[kFetchToNewPaths] * 1e3, t[kFetchIntoDescriptor] * 1e3,
        t[kFetchToNewPaths] / t[kFetchIntoDescriptor], g_transactions_per_fetch[fs][1],
        g_transactions_per_fetch[fs][0]);
    double const *dev_s = g_device_s[fs];
    if (dev_s[0] > 0 && dev_s[1] > 0)
      printf(
          "  modelled on a device that spends 10 ms on each transaction (wall clock above plus "
          "the virtual device's clock, not measured): %.2f s to new paths, %.2f s into one "
          "descriptor: %.3fx\n",
          t[kFetchToNewPaths] + dev_s[1], t[kFetchIntoDescriptor] + dev_s[0],
          (t[kFetchToNewPaths] + dev_s[1]) / (t[kFetchIntoDescriptor] + dev_s[0]));
    if (t[kWriteIntoDescriptor] <= 0 || t[kCreateFiles] <= 0 || t[kCreateUnnamed] <= 0) continue;
    printf(
        "  plain loop, same sizes: %.1f ms into one descriptor, %.1f ms creating each file "
        "(%.2fx), %.1f ms as unnamed files linked into place (%.2fx)\n",
        t[kWriteIntoDescriptor] * 1e3, t[kCreateFiles] * 1e3,
        t[kCreateFiles] / t[kWriteIntoDescriptor], t[kCreateUnnamed] * 1e3,
        t[kCreateUnnamed] / t[kWriteIntoDescriptor]);
    printf(
        "  files cost the fetch %.1f ms over one descriptor; the plain loop's files cost %.1f ms "
        "(created) and %.1f ms (unnamed, linked); the fetch's floor at its own descriptor time: "
        "%.2fx (created), %.2fx (unnamed, linked)\n",
        (t[kFetchToNewPaths] - t[kFetchIntoDescriptor]) * 1e3,
        (t[kCreateFiles] - t[kWriteIntoDescriptor]) * 1e3,
        (t[kCreateUnnamed] - t[kWriteIntoDescriptor]) * 1e3,
        (t[kFetchIntoDescriptor] + t[kCreateFiles] - t[kWriteIntoDescriptor]) /
            t[kFetchIntoDescriptor],
        (t[kFetchIntoDescriptor] + t[kCreateUnnamed] - t[kWriteIntoDescriptor]) /
            t[kFetchIntoDescriptor]);
  }
  if (!g_memory.empty())
    printf(
        "\nMemory after open and file listing, bytes per object (goals on the whole-device "
        "list: retained at most 4x, peak at most 6x the property data):\n");
  for (MemoryFigures const &m : g_memory) {
    printf(
        "  %7ld objects, %s: %4.0f property data; heap: %5.0f retained (%.1fx); resident set: "
        "%5.0f peak growth (%.1fx, the device model's answers included)\n",
        m.objects, kBuildNames[m.build], m.data, m.retained, m.retained / m.data, m.peak,
        m.peak / m.data);
    if (m.lib_peak >= 0)
      printf(
          "                   the library's own heap: %5.0f retained (%.1fx), %5.0f at its peak "
          "(%.1fx)\n",
          m.lib_retained, m.lib_retained / m.data, m.lib_peak, m.lib_peak / m.data);
  }
  benchmark::Shutdown();
  return 0;
}
