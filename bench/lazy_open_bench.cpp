// Fetching one file four folders deep from a phone of 22 000 files in about 2 000 folders: opened
// lazily and reached by walking the path with TARVO_Get_Folder_Contents, against an ordinary open
// that reads the whole device first. Devices that give a property list per folder, and devices
// that describe each object on its own. Reports the transactions the device answered and the
// time a device answering each in 10 ms would take, beside the measured time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "../tests/core/list_support.h"
#include "tarvo.h"
#include "vusb.h"

namespace {

namespace vusb = tarvo::vusb;
using tarvo::test::free_lists;

constexpr double kSecondsPerTransaction = 0.010;
// 10 top folders, 5 below each, 5 below those, 7 below those: 2 060 folders; 12 files in each of
// the 1 750 deepest and one in each folder above them: 21 310 files.
constexpr int kFanout[] = {10, 5, 5, 7};
constexpr int kFilesPerLeaf = 12;

vusb::MtpConfig phone() {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  uint32_t next = 1;
  struct Level {
    uint32_t handle;
    int depth;
  };
  std::vector<Level> pending = {{0, 0}};
  while (!pending.empty()) {
    Level const at = pending.back();
    pending.pop_back();
    if (at.depth == 4) {
      for (int i = 0; i < kFilesPerLeaf; i++) {
        vusb::NewObject f;
        f.handle = next++;
        f.parent = at.handle;
        f.format = vusb::fmt::MP3;
        f.name = "track " + std::to_string(i) + ".mp3";
        f.content = vusb::Content::synthetic(f.handle, 4000 + f.handle % 1000);
        cfg.objects.push_back(f);
      }
      continue;
    }
    if (at.depth > 0) {
      vusb::NewObject f;
      f.handle = next++;
      f.parent = at.handle;
      f.format = vusb::fmt::TEXT;
      f.name = "notes.txt";
      f.content = vusb::Content::synthetic(f.handle, 100);
      cfg.objects.push_back(f);
    }
    for (int i = 0; i < kFanout[at.depth]; i++) {
      vusb::NewObject d;
      d.handle = next++;
      d.parent = at.handle;
      d.format = vusb::fmt::ASSOCIATION;
      d.name = "folder " + std::to_string(i);
      cfg.objects.push_back(d);
      pending.push_back({d.handle, at.depth + 1});
    }
  }
  return cfg;
}

// The first folder of a list, or 0.
uint32_t first_folder(TARVO_folder_t *folders) {
  return folders != nullptr ? folders->folder_id : 0;
}

// Walks /folder 0/folder 0/folder 0/folder 0/ and fetches its first file into /dev/null. False
// when a step failed.
bool walk_and_fetch(TARVO_mtpdevice_t *device) {
  uint32_t const storage = device->storage != nullptr ? device->storage->id : 0;
  uint32_t parent = 0;
  TARVO_file_t *files = nullptr;
  TARVO_folder_t *folders = nullptr;
  for (int depth = 0; depth <= 4; depth++) {
    if (TARVO_Get_Folder_Contents(device, storage, parent, &files, &folders) != 0) return false;
    if (depth < 4) {
      parent = first_folder(folders);
      free_lists(files, folders);
      if (parent == 0) return false;
    }
  }
  uint32_t const id = files != nullptr ? files->item_id : 0;
  free_lists(files, folders);
  int const fd = open("/dev/null", O_WRONLY);
  bool const ok =
      id != 0 && TARVO_Get_File_To_File_Descriptor(device, id, fd, nullptr, nullptr) == 0;
  close(fd);
  return ok;
}

void BM_FetchOneDeepFile(benchmark::State &state, uint32_t flags, bool lazy) {
  TARVO_Init();
  size_t transactions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vusb::reset();
    vusb::MtpDevice &mtp = vusb::plug_mtp(0, phone());
    vusb::log().set_enabled(false);
    TARVO_raw_device_t *raw = nullptr;
    int n = 0;
    if (TARVO_Detect_Raw_Devices(&raw, &n) != TARVO_ERROR_NONE || n < 1) {
      free(raw);
      state.SkipWithError("no device");
      break;
    }
    raw[0].device_entry.device_flags |= flags;
    size_t const before = mtp.transactions().size();
    state.ResumeTiming();

    TARVO_mtpdevice_t *device =
        lazy ? TARVO_Open_Raw_Device_Lazy(&raw[0]) : TARVO_Open_Raw_Device(&raw[0]);
    bool const ok = device != nullptr && walk_and_fetch(device);

    state.PauseTiming();
    transactions = mtp.transactions().size() - before;
    if (device != nullptr) TARVO_Release_Device(device);
    free(raw);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("walk or fetch failed");
      break;
    }
  }
  state.counters["transactions"] = static_cast<double>(transactions);
  state.counters["modelled_s_at_10ms"] = static_cast<double>(transactions) * kSecondsPerTransaction;
  vusb::reset();
}

void BM_Lazy_PerFolderLists(benchmark::State &state) {
  BM_FetchOneDeepFile(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, true);
}
void BM_Ordinary_PerFolderLists(benchmark::State &state) {
  BM_FetchOneDeepFile(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, false);
}
void BM_Lazy_PerObject(benchmark::State &state) {
  BM_FetchOneDeepFile(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, true);
}
void BM_Ordinary_PerObject(benchmark::State &state) {
  BM_FetchOneDeepFile(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, false);
}

BENCHMARK(BM_Lazy_PerFolderLists)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ordinary_PerFolderLists)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lazy_PerObject)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ordinary_PerObject)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
