// Round trips of opening a device and listing its files, tracks and folder tree, counted on the
// virtual device and charged 10 ms each as on a real one. Four devices: one that gives its whole
// property list (the fast path), one that refuses it but lists a folder's children (one list per
// folder), one that lists properties one object at a time only, and one whose property lists
// the library must not trust (an ObjectInfo per object and one read per property). Stores of
// 22 000 files in 2 000 folders, and of 1 000 and 100 000 files in folders of 100. After the runs
// it prints each store's transactions and modelled time with the bound each path is held to.
//
// Then whole jobs on a store shaped as the interop benchmark's (bench/umtp_jobs_bench.cpp): a
// tree of 200 folders with 10 files each below Tree, a readme and a large file at the top; on a
// device that answers a folder's list with the folder alone (as umtp-responder does, the
// per-folder-empty-list switch) and on one whose folder lists work: listing everything, one
// file at the top and three folders deep, renaming 200 files of a folder, deleting the tree,
// and sending 2 000 files, each job's transactions from open to release beside its bound.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "player_scenario.h"
#include "paths.h"
#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;

namespace {

using tarvo::bench::find_by_names;

// Handed to every store as transaction_latency_ns; the device adds it up in its own virtual time,
// so the modelled seconds are read from the device and not from the benchmark's clock.
constexpr uint64_t kLatencyNs = 10000000;  // 10 ms per transaction

// files tracks of about 20 properties, spread evenly over folders below the root.
vusb::MtpConfig store(uint32_t files, uint32_t folders) {
  // Handles 1 to folders belong to the folders and the generated files start right after them, so
  // a folder's handle is its index plus one. With 10 folders the first file gets handle 11.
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
    // The first files % folders folders take one file more, so the counts add up to files exactly:
    // 7 files over 3 folders give 3, 2 and 2. With no folders the loop does not run, so nothing is
    // divided by zero.
    set.count = files / folders + (f < files % folders ? 1 : 0);
    set.properties = tarvo::bench::kProperties;
    set.parent = f + 1;
    // A different seed for each folder.
    set.seed = f * 1000;
    vusb::generate_objects(cfg, set);
  }
  return cfg;
}

// The values index kDeviceNames and are stored as the device in g_figures, so a new kind needs its
// name at the same position.
enum Device { kWholeList, kPerFolder, kObjectOnly, kUntrusted };

char const *const kDeviceNames[] = {"fast path (whole list)", "per-folder lists",
                                    "per-object lists only", "per-object walk"};

struct Figures {
  uint64_t transactions = 0;
  double modelled_s = 0;
};
// By device, files and folders.
std::vector<std::pair<std::pair<int, std::pair<uint32_t, uint32_t>>, Figures>> g_figures;

// Frees what the three listings returned. Each next pointer is read before its node is destroyed,
// as the node cannot be read afterwards. A null file or track list skips its loop, which lets
// callers without tracks pass nullptr.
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

// Shared body of the four device benchmarks: builds the store, bends it to the kind, plugs it in,
// then counts one open and three listings. The first three kinds differ in the device's
// configuration, the last in a flag given to the library, while its device stays as capable as the
// first.
void BM_OpenAndList(benchmark::State &state, Device kind) {
  uint32_t const files = static_cast<uint32_t>(state.range(0));
  uint32_t const folders = static_cast<uint32_t>(state.range(1));
  vusb::MtpConfig cfg = store(files, folders);
  uint32_t flags = 0;
  if (kind == kPerFolder) cfg.quirks.proplist_all_refused = true;
  if (kind == kObjectOnly) cfg.quirks.proplist_object_only = true;
  if (kind == kUntrusted) flags = DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST;
  // The quirks have to be set before this call, since cfg is moved into the device here.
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
    // Drops whatever detection has cost, so the count starts at the open.
    dev->reset_counters();
    TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(&raw[0]);
    if (device == nullptr) {
      state.SkipWithError("open failed");
      // Leaves the loop instead of returning, so that raw is still freed and the bus reset below.
      break;
    }
    TARVO_file_t *listed = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    // Both figures are taken before the release, so closing the device is not part of them. The
    // jobs below differ: they count the release too.
    fig.transactions = dev->transaction_count();
    fig.modelled_s = static_cast<double>(dev->virtual_time_ns()) / 1e9;
    state.PauseTiming();
    destroy_all(listed, tracks, tree);
    TARVO_Release_Device(device);
    state.ResumeTiming();
  }
  // Freed after the loop because every iteration opens from the same raw device.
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

// Arguments are files, then folders, as BM_OpenAndList reads them. The fixed single iteration also
// keeps the table to one row per size: left to find its own count, the benchmark library may call
// the function several times, and each call appends to g_figures.
void sizes(benchmark::internal::Benchmark *b) {
  b->Args({22000, 2000})->Args({1000, 10})->Args({100000, 1000});
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_WholeList)->Apply(sizes);
BENCHMARK(BM_PerFolderLists)->Apply(sizes);
BENCHMARK(BM_ObjectListsOnly)->Apply(sizes);
BENCHMARK(BM_PerObjectWalk)->Apply(sizes);

// ---- jobs ----

constexpr uint32_t kTreeFiles = 2000;

// The values index kJobDeviceNames, and tree_store turns kFolderAlone into the quirk that ignores
// a property list's depth.
enum JobDevice { kFolderAlone, kFolderLists };
char const *const kJobDeviceNames[] = {"folder's list: itself", "folder's list: children"};

// The interop benchmark's store; with many, a folder Many of that many files at the top too.
vusb::MtpConfig tree_store(JobDevice kind, uint32_t many = 0) {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  // As umtp-responder: files and folders are its playback formats, the whole-device list is
  // refused.
  cfg.playback_formats = {vusb::fmt::UNDEFINED, vusb::fmt::ASSOCIATION};
  cfg.quirks.proplist_all_refused = true;
  cfg.quirks.proplist_all_refused_code = vusb::rc::INVALID_OBJECT_HANDLE;
  cfg.quirks.proplist_depth_ignored = kind == kFolderAlone;
  // Handles are given out in the order of the add calls: the readme gets 1, big.bin 2 and Tree 3.
  // A parent must therefore be added before its children, which need the handle add returns.
  uint32_t next = 1;
  auto add = [&](uint32_t parent, std::string name, bool folder, uint64_t size) {
    vusb::NewObject o;
    o.handle = next++;
    o.parent = parent;
    o.name = std::move(name);
    o.format = folder ? vusb::fmt::ASSOCIATION : vusb::fmt::UNDEFINED;
    // Seeded with the file's own handle, so files differ in content; folders get none.
    if (!folder) o.content = vusb::Content::synthetic(o.handle, size);
    cfg.objects.push_back(o);
    return o.handle;
  };
  add(0, "readme.txt", false, 210);
  add(0, "big.bin", false, 200u << 20);
  uint32_t const tree = add(0, "Tree", true, 0);
  // Runs on across all folders, which keeps file names unique in the whole tree and fixes where
  // each one lies. Every A folder takes 500 numbers: 10 of its own, then 70 for each B with its
  // six C folders. A1 thus starts at 500, its B0 at 510 and its B3 at 720, the path BM_JobOneFile
  // looks up.
  uint32_t file = 0;
  auto files = [&](uint32_t parent) {
    for (int k = 0; k < 10; k++, file++) {
      char name[32];
      snprintf(name, sizeof name, "file%04u.bin", file);
      // Sizes spread from 1024 to 20479 bytes: file 0 has 1024, file 1 has 8943 and file 3 has
      // 1024 + 23757 % 19456 = 5325.
      add(parent, name, false, 1024 + (file * 7919) % (19 * 1024));
    }
  };
  // Makes 4 A, 28 B and 168 C folders, 200 in all with 10 files each, hence kTreeFiles. Tree
  // itself holds folders only. Changing a loop count here breaks the expected count and the bound
  // in BM_JobListAll.
  for (int a = 0; a < 4; a++) {
    uint32_t const pa = add(tree, "A" + std::to_string(a), true, 0);
    files(pa);
    for (int b = 0; b < 7; b++) {
      uint32_t const pb = add(pa, "B" + std::to_string(b), true, 0);
      files(pb);
      for (int c = 0; c < 6; c++) files(add(pb, "C" + std::to_string(c), true, 0));
    }
  }
  // Added last, so the handles of the objects above are the same with or without it.
  if (many > 0) {
    uint32_t const folder = add(0, "Many", true, 0);
    for (uint32_t k = 0; k < many; k++)
      add(folder, "many" + std::to_string(k) + ".bin", false, 100);
  }
  return cfg;
}

// One row of the job table. A bound of -1 means none was set and prints as blank, as for the
// sends.
struct JobFigure {
  std::string job;
  int device;
  uint64_t transactions = 0;
  uint64_t names = 0;  // ObjectFileName requests
  long bound = -1;
  std::string bound_text;
  bool ok = false;
};
std::vector<JobFigure> g_jobs;

// Runs body on a freshly plugged device of cfg (opened lazily or not) and keeps its figure.
void run_job(benchmark::State &state, char const *job, int device, vusb::MtpConfig cfg, bool lazy,
             std::function<bool(TARVO_mtpdevice_t *)> body,
             std::function<void(JobFigure *)> bound) {
  for (auto _ : state) {
    state.PauseTiming();
    // cfg is copied, not moved, because another iteration would plug the same store again.
    TARVO_raw_device_t *raw = tarvo::bench::plug_and_detect(cfg, 0);
    vusb::MtpDevice *mtp = nullptr;
    for (vusb::Device *d : vusb::devices())
      if (d->mtp() != nullptr) mtp = d->mtp();
    if (raw == nullptr || mtp == nullptr) {
      free(raw);
      state.SkipWithError("no device");
      return;
    }
    // Counting starts after detection, with the open that follows.
    mtp->reset_counters();
    state.ResumeTiming();
    TARVO_mtpdevice_t *dev =
        lazy ? TARVO_Open_Raw_Device_Lazy(&raw[0]) : TARVO_Open_Raw_Device(&raw[0]);
    JobFigure fig;
    fig.job = job;
    fig.device = device;
    // A failed open leaves ok false without running body, which may therefore rely on a device
    // that is not null.
    fig.ok = dev != nullptr && body(dev);
    // Released before the log is read, so that the transactions of closing count towards the job.
    if (dev != nullptr) TARVO_Release_Device(dev);
    state.PauseTiming();
    fig.transactions = mtp->transaction_count();
    // Picks out the reads of one property (0x9803) whose second parameter is the file name
    // property (0xdc07). The size test must come before params[1]; each match adds 1.
    for (vusb::Transaction const &t : mtp->transactions())
      fig.names +=
          t.code == 0x9803 && !t.params.empty() && t.params.size() > 1 && t.params[1] == 0xdc07;
    free(raw);
    // The log and the count belong to the plugged device, so they are read before the bus is
    // cleared.
    vusb::reset();
    state.ResumeTiming();
    // Called after names is filled in, since the bound of BM_JobOneFile is computed from it.
    bound(&fig);
    state.counters["transactions"] = static_cast<double>(fig.transactions);
    if (!fig.ok) state.SkipWithError("the job failed");
    // A failed job is kept as well and shows as FAILED in the table.
    g_jobs.push_back(fig);
  }
}

void BM_JobListAll(benchmark::State &state) {
  JobDevice const kind = static_cast<JobDevice>(state.range(0));
  run_job(
      state, "listing everything", kind, tree_store(kind), false,
      [](TARVO_mtpdevice_t *d) {
        TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(d, nullptr, nullptr);
        TARVO_folder_t *tree = TARVO_Get_Folder_List(d);
        uint32_t n = 0;
        for (TARVO_file_t *i = f; i != nullptr; i = i->next) n++;
        destroy_all(f, nullptr, tree);
        // The 2000 files of the tree plus readme.txt and big.bin; the list must not hold folders,
        // or the job fails.
        return n == kTreeFiles + 2;
      },
      [](JobFigure *f) {
        // 2203 objects (2002 files, 200 folders and Tree), 202 folder lists with the root's, and
        // 12 more: 2417.
        f->bound = (kTreeFiles + 2 + 201) + (201 + 1) + 12;
        f->bound_text = "objects + folders + 12";
      });
}

void BM_JobOneFile(benchmark::State &state) {
  JobDevice const kind = static_cast<JobDevice>(state.range(0));
  bool const deep = state.range(1) != 0;
  // The deep path depends on the numbering in tree_store, where B3 of A1 holds file0720 to
  // file0729.
  std::string const path = deep ? "/Tree/A1/B3/file0720.bin" : "/readme.txt";
  run_job(
      state, deep ? "one file, 3 folders deep" : "one file at the top", kind, tree_store(kind),
      true,
      [path](TARVO_mtpdevice_t *d) {
        // An id of 0 means the path was not found; meta then stays null and the download is not
        // tried.
        uint32_t const id = find_by_names(d, path);
        TARVO_file_t *meta = id != 0 ? TARVO_Get_Filemetadata(d, id) : nullptr;
        // The bytes are thrown away, so no disk writes enter the time.
        int const fd = open("/dev/null", O_WRONLY);
        bool const ok =
            meta != nullptr && TARVO_Get_File_To_File_Descriptor(d, id, fd, nullptr, nullptr) == 0;
        close(fd);
        TARVO_destroy_file_t(meta);
        return ok;
      },
      [](JobFigure *f) {
        // Grows with the name reads the lookup made: with 5 of them the bound is 15.
        f->bound = 8 + static_cast<long>(f->names) + 2;
        f->bound_text = "8 + names + 2";
      });
}

// 200 files of one folder renamed, in one session.
void BM_JobRenames(benchmark::State &state) {
  JobDevice const kind = static_cast<JobDevice>(state.range(0));
  constexpr uint32_t kN = 200;
  run_job(
      state, "renaming 200 files", kind, tree_store(kind, kN), true,
      [](TARVO_mtpdevice_t *d) {
        uint32_t const many = find_by_names(d, "/Many");
        TARVO_file_t *files = nullptr;
        TARVO_folder_t *folders = nullptr;
        // Lists the folder once to learn the ids, so that the renames below need no lookup by
        // name.
        if (many == 0 || TARVO_Get_Folder_Contents(d, 0, many, &files, &folders) != 0) return false;
        bool ok = true;
        uint32_t n = 0;
        // Stops at the first rename that fails. The count is checked afterwards too, so a listing
        // that came back short fails the job even when each rename worked.
        for (TARVO_file_t *f = files; f != nullptr && ok; f = f->next, n++)
          ok = TARVO_Set_Object_Filename(d, f->item_id, ("renamed " + std::to_string(n)).c_str()) ==
               0;
        destroy_all(files, nullptr, folders);
        return ok && n == kN;
      },
      [](JobFigure *f) {
        f->bound = kN + 8;
        f->bound_text = "N + 8 (the folder's listing included)";
      });
}

void BM_JobDeleteTree(benchmark::State &state) {
  JobDevice const kind = static_cast<JobDevice>(state.range(0));
  run_job(
      state, "deleting the tree", kind, tree_store(kind), true,
      [](TARVO_mtpdevice_t *d) {
        uint32_t const tree = find_by_names(d, "/Tree");
        // One call on the folder's id is the whole job; the bound of 3 leaves no room for deleting
        // the 2200 objects below it one by one.
        return tree != 0 && TARVO_Delete_Object(d, tree) == 0;
      },
      [](JobFigure *f) {
        f->bound = 3;
        f->bound_text = "3 (the delete and its check: 2; the session and the lookup besides)";
      });
}

void BM_JobSends(benchmark::State &state) {
  JobDevice const kind = static_cast<JobDevice>(state.range(0));
  vusb::MtpConfig cfg = tree_store(kind);
  cfg.keep_received_limit = 0;
  run_job(
      state, "sending 2 000 files", kind, std::move(cfg), true,
      [](TARVO_mtpdevice_t *d) {
        char name[] = "Up";
        uint32_t const up = TARVO_Create_Folder(d, name, 0, d->storage->id);
        // A writable array, because mkstemp replaces the X characters in place.
        char path[] = "/tmp/tarvo-round-trips-XXXXXX";
        int const fd = mkstemp(path);
        if (up == 0 || fd < 0) return false;
        // The name goes at once while the open descriptor keeps the data, so the file disappears
        // when fd is closed, also after a failed send.
        unlink(path);
        // 20480 bytes, just above the largest size below (20479), so every send finds enough to
        // read in the one file. Raising the size formula means enlarging this too.
        std::string const bytes(20 * 1024, 'x');
        bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        for (uint32_t i = 0; i < kTreeFiles && ok; i++) {
          uint64_t const size = 1024 + (i * 7919) % (19 * 1024);
          // Each send starts from the beginning again, as the one before has moved the shared
          // offset.
          lseek(fd, 0, SEEK_SET);
          TARVO_file_t *f = TARVO_new_file_t();
          // A heap copy, since the temporary string ends with this statement while the record is
          // used by the send.
          f->filename = strdup(("s" + std::to_string(i) + ".bin").c_str());
          f->filesize = size;
          f->filetype = TARVO_FILETYPE_UNKNOWN;
          f->parent_id = up;
          f->storage_id = d->storage->id;
          ok = TARVO_Send_File_From_File_Descriptor(d, fd, f, nullptr, nullptr) == 0;
          TARVO_destroy_file_t(f);
        }
        close(fd);
        return ok;
      },
      [](JobFigure *) {});
}

// One iteration for each job and device, as run_job appends a row to g_jobs per iteration.
void once(benchmark::internal::Benchmark *b) {
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_JobListAll)->Arg(kFolderAlone)->Arg(kFolderLists)->Apply(once);
// The second argument picks the path: 0 for the readme at the top, 1 for the file three folders
// deep.
BENCHMARK(BM_JobOneFile)
    ->Args({kFolderAlone, 0})
    ->Args({kFolderAlone, 1})
    ->Args({kFolderLists, 0})
    ->Args({kFolderLists, 1})
    ->Apply(once);
BENCHMARK(BM_JobRenames)->Arg(kFolderAlone)->Arg(kFolderLists)->Apply(once);
BENCHMARK(BM_JobDeleteTree)->Arg(kFolderAlone)->Arg(kFolderLists)->Apply(once);
BENCHMARK(BM_JobSends)->Arg(kFolderAlone)->Arg(kFolderLists)->Apply(once);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Fills g_figures and g_jobs, so the tables have to be printed after it; benchmarks filtered out
  // on the command line have no row.
  benchmark::RunSpecifiedBenchmarks();
  printf("\nOpen + file listing + track listing + folder tree, at 10 ms per transaction:\n");
  printf("%-24s %8s %8s %13s %12s %14s\n", "device", "files", "folders", "transactions", "modelled",
         "bound");
  for (auto const &[key, fig] : g_figures) {
    // For 22 000 files in 2 000 folders n is 24000 and f is 2001, which gives bounds of 4032 for
    // per-folder lists and 28022 for per-object lists.
    uint64_t const n = key.second.first + key.second.second;  // objects
    uint64_t const f = key.second.second + 1;                 // folders and the root
    // Stays empty for the whole list and the per-object walk, whose rows print no bound.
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
  printf("\nJobs from open to release on the interop benchmark's store (transactions):\n");
  printf("%-26s %-26s %13s %7s %7s  %s\n", "job", "device", "transactions", "names", "bound", "");
  for (JobFigure const &j : g_jobs) {
    char bound[32] = "";
    if (j.bound >= 0) snprintf(bound, sizeof bound, "%ld", j.bound);
    std::string per;
    // Matched by the text BM_JobSends passes to run_job, so the two must change together.
    if (j.job == "sending 2 000 files") {
      char text[64];
      // The job's whole count is divided, with the open, the folder's creation and the release in
      // it: 5000 transactions would print as 2.50.
      snprintf(text, sizeof text, "%.2f per file",
               static_cast<double>(j.transactions) / kTreeFiles);
      per = text;
    }
    printf("%-26s %-26s %13llu %7llu %7s  %s%s%s\n", j.job.c_str(), kJobDeviceNames[j.device],
           static_cast<unsigned long long>(j.transactions),
           static_cast<unsigned long long>(j.names), bound, j.bound_text.c_str(), per.c_str(),
           j.ok ? "" : " FAILED");
  }
  benchmark::Shutdown();
  return 0;
}
