// Round trips of whole jobs against an independent device-side stack: umtp-responder (umtprd)
// behind the virtual bus's bridge, as in the interop suite, each job against a fresh responder on
// a fresh store. The store: Tree with 4 folders of 7 folders of 6 folders (200 folders below
// Tree), 10 files of 1-20 KB in each (2 000 files), a readme at the top and a 200 MiB file (on
// the disk a sparse one). The jobs, through the library, the tarvo command and a mount of
// tarvo-fs: listing everything, one file cold at the top and three folders deep, renaming 200
// files, deleting the tree, sending the tree's 2 000 files and fetching them. Every command from
// open to release is counted at the device (the commands file of the virtual bus); the bounds
// the jobs are held to are printed beside them.
//
// Without umtp-responder installed it says so and exits 0. Run it from a Release build:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_BENCH=ON
//   cmake --build build/release -j 6 --target umtp_jobs_bench
//   build/release/bench/umtp_jobs_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../tests/interop/umtp_peer.h"
#include "paths.h"
#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;
using tarvo::test::UmtpPeer;

namespace {

using tarvo::bench::find_by_names;

constexpr uint32_t kFiles = 2000;
constexpr uint32_t kRenames = 200;
constexpr char const *kDeepFile = "/Tree/A1/B3/file0720.bin";

uint32_t file_size(uint32_t i) {
  return 1024 + (i * 7919) % (19 * 1024);
}

// The folders below Tree in the order their files are numbered (10 each), as paths below the
// store's top.
std::vector<std::string> tree_folders() {
  std::vector<std::string> out;
  for (int a = 0; a < 4; a++) {
    std::string const pa = "Tree/A" + std::to_string(a);
    out.push_back(pa);
    for (int b = 0; b < 7; b++) {
      std::string const pb = pa + "/B" + std::to_string(b);
      out.push_back(pb);
      for (int c = 0; c < 6; c++) out.push_back(pb + "/C" + std::to_string(c));
    }
  }
  return out;
}

std::string file_name(uint32_t i) {
  char name[32];
  snprintf(name, sizeof name, "file%04u.bin", i);
  return name;
}

// The path of file i below the store's top, "/" first.
std::string file_path(uint32_t i) {
  static std::vector<std::string> const folders = tree_folders();
  return "/" + folders[i / 10] + "/" + file_name(i);
}

// The tree with its files below dir (the store, or a local copy to send).
bool make_tree(std::string const &dir) {
  if (mkdir((dir + "/Tree").c_str(), 0755) != 0) return false;
  std::vector<std::string> const folders = tree_folders();
  for (std::string const &f : folders)
    if (mkdir((dir + "/" + f).c_str(), 0755) != 0) return false;
  for (uint32_t i = 0; i < kFiles; i++)
    if (!tarvo::test::write_file(dir + file_path(i), tarvo::test::pattern(file_size(i), i)))
      return false;
  return true;
}

bool make_store(std::string const &store) {
  if (!make_tree(store)) return false;
  if (!tarvo::test::write_file(store + "/readme.txt", std::string(210, 'r'))) return false;
  int const fd = ::open((store + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool const ok = fd >= 0 && ftruncate(fd, 200ll << 20) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// What a job sent, by operation code.
struct Count {
  std::map<std::string, size_t> by_code;
  size_t total = 0;
  size_t of(char const *code) const {
    auto it = by_code.find(code);
    return it == by_code.end() ? 0 : it->second;
  }
};

Count read_commands(std::string const &file) {
  Count c;
  std::string const text = tarvo::test::read_file(file);
  for (size_t i = 0; i + 4 <= text.size(); i += 5) {
    c.by_code[text.substr(i, 4)]++;
    c.total++;
  }
  return c;
}

// One job's figures, for the table.
struct Row {
  std::string job, way;
  Count count;
  long bound = -1;  // -1: none
  std::string bound_text;
  bool ok = false;
};
std::vector<Row> g_rows;

// A fresh responder on a fresh store, and the paths a job uses.
class Run {
 public:
  bool start(std::string *why) {
    if (!peer_.make_store() || !make_store(peer_.store())) {
      *why = "could not make the store";
      return false;
    }
    if (!peer_.start(TARVO_FFS_STANDIN, 600)) {
      *why = "umtp-responder did not start: " + peer_.log();
      return false;
    }
    commands_ = peer_.dir() + "/commands";
    scenario_ = peer_.dir() + "/bridge.json";
    return tarvo::test::write_file(
        scenario_, R"({"log": {"enabled": false, "commands_file": ")" + commands_ +
                       R"("}, "devices": [{"kind": "bridge", "socket": ")" + peer_.socket() +
                       R"(", "wait_ms": 3000}]})");
  }
  ~Run() {
    vusb::reset();
    peer_.remove();
  }

  // The responder opened in this process, its commands counted from here on.
  TARVO_mtpdevice_t *open(bool lazy) {
    std::string why;
    TARVO_raw_device_t *raw = peer_.detect(&why);
    if (raw == nullptr) return nullptr;
    vusb::log().set_enabled(false);
    vusb::log().set_commands_file(commands_);
    TARVO_mtpdevice_t *device =
        lazy ? TARVO_Open_Raw_Device_Lazy(&raw[0]) : TARVO_Open_Raw_Device(&raw[0]);
    free(raw);
    return device;
  }
  Count release(TARVO_mtpdevice_t *device) {
    if (device != nullptr) TARVO_Release_Device(device);
    vusb::log().set_commands_file("");
    vusb::reset();
    return read_commands(commands_);
  }

  // Runs a program under the bridge scenario (argv without the wrapper); its exit status.
  int tool(std::vector<std::string> argv, std::string const &in = "/dev/null") {
    std::vector<std::string> all = {"/bin/sh", TARVO_VUSB_RUN, scenario_, "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return spawn_wait(all, in);
  }
  // Starts tarvo-fs on a mount point of the run and waits until it is mounted.
  bool mount() {
    mnt_ = peer_.dir() + "/mnt";
    mkdir(mnt_.c_str(), 0700);
    std::vector<std::string> all = {"/bin/sh", TARVO_VUSB_RUN, scenario_, "--",
                                    TARVO_FS,  "-f",           mnt_};
    fs_pid_ = spawn(all, "/dev/null");
    for (int i = 0; i < 3000; i++) {
      std::string const mounts = tarvo::test::read_file("/proc/self/mounts");
      if (mounts.find(" " + mnt_ + " fuse") != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  void unmount() {
    spawn_wait({"/bin/fusermount3", "-u", mnt_}, "/dev/null");
    int status = 0;
    if (fs_pid_ > 0) waitpid(fs_pid_, &status, 0);
    fs_pid_ = -1;
  }
  int sh(std::string const &script) { return spawn_wait({"/bin/sh", "-c", script}, "/dev/null"); }
  Count counted() { return read_commands(commands_); }
  std::string const &dir() const { return peer_.dir(); }
  std::string const &mnt() const { return mnt_; }
  void stop_responder() { peer_.stop(2000); }

 private:
  static pid_t spawn(std::vector<std::string> argv, std::string const &in) {
    std::vector<char *> c;
    for (std::string &a : argv) c.push_back(&a[0]);
    c.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, c[0], &fa, nullptr, c.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static int spawn_wait(std::vector<std::string> argv, std::string const &in) {
    pid_t const pid = spawn(std::move(argv), in);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  UmtpPeer peer_;
  std::string commands_, scenario_, mnt_;
  pid_t fs_pid_ = -1;
};

// ---- the jobs through the library ----

bool library_list(TARVO_mtpdevice_t *device) {
  TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  uint32_t n = 0;
  while (f != nullptr) {
    TARVO_file_t *next = f->next;
    TARVO_destroy_file_t(f);
    f = next;
    n++;
  }
  TARVO_destroy_folder_t(TARVO_Get_Folder_List(device));
  return n == kFiles + 2;
}

bool library_one_file(TARVO_mtpdevice_t *device, std::string const &path) {
  uint32_t const id = find_by_names(device, path);
  TARVO_file_t *meta = id != 0 ? TARVO_Get_Filemetadata(device, id) : nullptr;
  int const fd = ::open("/dev/null", O_WRONLY);
  bool const ok =
      meta != nullptr && TARVO_Get_File_To_File_Descriptor(device, id, fd, nullptr, nullptr) == 0;
  close(fd);
  TARVO_destroy_file_t(meta);
  return ok;
}

bool library_renames(TARVO_mtpdevice_t *device) {
  for (uint32_t i = 0; i < kRenames; i++) {
    uint32_t const id = find_by_names(device, file_path(i));
    std::string const name = "ren" + file_name(i).substr(4);
    if (id == 0 || TARVO_Set_Object_Filename(device, id, name.c_str()) != 0) return false;
  }
  return true;
}

bool library_delete_tree(TARVO_mtpdevice_t *device) {
  uint32_t const id = find_by_names(device, "/Tree");
  return id != 0 && TARVO_Delete_Object(device, id) == 0;
}

// The tree's folders made and its files sent, each into the folder it belongs in.
bool library_sends(TARVO_mtpdevice_t *device, std::string const &local) {
  std::map<std::string, uint32_t> made = {{"", 0}};
  uint32_t const storage = device->storage->id;
  std::vector<std::string> folders = tree_folders();
  for (std::string &f : folders) f.replace(0, 4, "Up");
  folders.insert(folders.begin(), "Up");
  for (std::string const &f : folders) {
    size_t const slash = f.rfind('/');
    std::string const parent = slash == std::string::npos ? "" : f.substr(0, slash);
    std::vector<char> name(f.begin() + (slash == std::string::npos ? 0 : slash + 1), f.end());
    name.push_back('\0');
    uint32_t const id = TARVO_Create_Folder(device, name.data(), made[parent], storage);
    if (id == 0) return false;
    made[f] = id;
  }
  for (uint32_t i = 0; i < kFiles; i++) {
    std::string const path = file_path(i);
    std::string const folder = "Up" + path.substr(5, path.rfind('/') - 5);
    TARVO_file_t *f = TARVO_new_file_t();
    f->filename = strdup(file_name(i).c_str());
    f->filesize = file_size(i);
    f->filetype = TARVO_FILETYPE_FIRMWARE;  // as the tools send .bin files
    f->parent_id = made[folder];
    f->storage_id = storage;
    bool const ok =
        TARVO_Send_File_From_File(device, (local + path).c_str(), f, nullptr, nullptr) == 0;
    TARVO_destroy_file_t(f);
    if (!ok) return false;
  }
  return true;
}

// ---- running and counting ----

// The bounds the jobs are held to, from what the job asked.
long names_of(Count const &c) {
  return static_cast<long>(c.of("9803"));
}

void record(benchmark::State &state, Row row) {
  state.counters["commands"] = static_cast<double>(row.count.total);
  if (!row.ok) state.SkipWithError("the job failed");
  g_rows.push_back(std::move(row));
}

// A job on a fresh responder: body does it and says whether it succeeded, and counts what was
// sent into the row.
void job_on_fresh_responder(benchmark::State &state, char const *job, char const *way,
                            std::function<bool(Run &, Row *)> body,
                            std::function<void(Row *)> bound) {
  for (auto _ : state) {
    Run run;
    std::string why;
    if (!run.start(&why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    Row row;
    row.job = job;
    row.way = way;
    row.ok = body(run, &row);
    bound(&row);
    record(state, std::move(row));
  }
}

// A job of the library.
void library_job(benchmark::State &state, char const *job, bool lazy,
                 std::function<bool(TARVO_mtpdevice_t *, Run &)> body,
                 std::function<void(Row *)> bound) {
  job_on_fresh_responder(
      state, job, "library",
      [&](Run &run, Row *row) {
        TARVO_mtpdevice_t *device = run.open(lazy);
        bool const ok = device != nullptr && body(device, run);
        row->count = run.release(device);
        return ok;
      },
      bound);
}

// A job of the programs: body runs them and says whether they succeeded.
void tool_job(benchmark::State &state, char const *job, char const *way,
              std::function<bool(Run &)> body, std::function<void(Row *)> bound) {
  job_on_fresh_responder(
      state, job, way,
      [&](Run &run, Row *row) {
        bool const ok = body(run);
        run.stop_responder();
        row->count = run.counted();
        return ok;
      },
      bound);
}

std::string quoted(std::string const &s) {
  return "'" + s + "'";
}

// Objects: 2 000 files, the readme, the large file, 201 folders; a handle list for each folder
// and the top.
constexpr long kObjects = kFiles + 2 + 201;
constexpr long kFolderLists = 201 + 1;

void listing_bound(Row *r) {
  r->bound = kObjects + kFolderLists + 12;
  r->bound_text = "objects + folders + 12";
}
void one_file_bound(Row *r) {
  r->bound = 8 + names_of(r->count) + 2;
  r->bound_text = "8 + names + 2";
}
void rename_bound(Row *r) {
  r->bound = kRenames + 8;
  r->bound_text = "N + 8";
}
// The deletes and their checks alone (the lookup of the path and the session aside).
void delete_bound(Row *r) {
  r->bound = 3;
  r->bound_text =
      "3; deletes and checks: " + std::to_string(r->count.of("100b") + r->count.of("1008"));
}
void no_bound(Row *) {}

void BM_ListAll(benchmark::State &state) {
  int const way = static_cast<int>(state.range(0));
  if (way == 0) {
    library_job(
        state, "listing everything", false,
        [](TARVO_mtpdevice_t *d, Run &) { return library_list(d); }, listing_bound);
  } else if (way == 1) {
    tool_job(
        state, "listing everything", "tarvo ls -R /",
        [](Run &r) {
          return r.tool({TARVO_CLI, "ls", "-R", "/"}) == 0;
        },
        listing_bound);
  } else {
    tool_job(
        state, "listing everything", "mount: ls -lR",
        [](Run &r) {
          if (!r.mount()) return false;
          bool const ok = r.sh("ls -lR " + quoted(r.mnt()) + " > /dev/null") == 0;
          r.unmount();
          return ok;
        },
        listing_bound);
  }
}

void BM_OneFile(benchmark::State &state) {
  bool const deep = state.range(0) != 0;
  std::string const path = deep ? kDeepFile : "/readme.txt";
  char const *job = deep ? "one file, 3 folders deep" : "one file at the top";
  if (state.range(1) == 0) {
    library_job(
        state, job, true, [path](TARVO_mtpdevice_t *d, Run &) { return library_one_file(d, path); },
        one_file_bound);
  } else {
    tool_job(
        state, job, "tarvo get",
        [path](Run &r) {
          return r.tool({TARVO_CLI, "-q", "get", path, r.dir() + "/got"}) == 0;
        },
        one_file_bound);
  }
}

void BM_Renames(benchmark::State &state) {
  int const way = static_cast<int>(state.range(0));
  char const *job = "renaming 200 files";
  if (way == 0) {
    library_job(
        state, job, true, [](TARVO_mtpdevice_t *d, Run &) { return library_renames(d); },
        rename_bound);
    return;
  }
  char const *ways[] = {"", "tarvo mv (one session)", "tarvo batch", "mount: mv each"};
  tool_job(
      state, job, ways[way],
      [way](Run &r) {
        if (way == 3 && !r.mount()) return false;
        std::vector<std::string> argv = {TARVO_CLI, "mv"};
        std::string lines, script;
        for (uint32_t i = 0; i < kRenames; i++) {
          std::string const to = "ren" + file_name(i).substr(4);
          argv.push_back(file_path(i));
          argv.push_back(to);
          lines += "mv " + quoted(file_path(i)) + " " + quoted(to) + "\n";
          std::string const path = file_path(i);
          script += "mv " + quoted(r.mnt() + path) + " " +
                    quoted(r.mnt() + path.substr(0, path.rfind('/') + 1) + to) + " && ";
        }
        if (way == 1) return r.tool(argv) == 0;
        if (way == 2) {
          std::string const file = r.dir() + "/renames.txt";
          tarvo::test::write_file(file, lines);
          return r.tool({TARVO_CLI, "batch", file}) == 0;
        }
        bool const ok = r.sh(script + "true") == 0;
        r.unmount();
        return ok;
      },
      rename_bound);
}

void BM_DeleteTree(benchmark::State &state) {
  if (state.range(0) == 0) {
    library_job(
        state, "deleting the tree", true,
        [](TARVO_mtpdevice_t *d, Run &) { return library_delete_tree(d); }, delete_bound);
  } else {
    tool_job(
        state, "deleting the tree", "tarvo rm -r",
        [](Run &r) {
          return r.tool({TARVO_CLI, "rm", "-r", "/Tree"}) == 0;
        },
        delete_bound);
  }
}

void BM_Sends(benchmark::State &state) {
  int const way = static_cast<int>(state.range(0));
  char const *job = "sending 2 000 files";
  auto local = [](Run &r) {
    std::string const dir = r.dir() + "/local";
    mkdir(dir.c_str(), 0755);
    make_tree(dir);
    rename((dir + "/Tree").c_str(), (dir + "/Up").c_str());
    return dir;
  };
  if (way == 0) {
    library_job(
        state, job, true,
        [local](TARVO_mtpdevice_t *d, Run &r) {
          std::string const dir = local(r);
          rename((dir + "/Up").c_str(), (dir + "/Tree").c_str());
          return library_sends(d, dir);
        },
        no_bound);
  } else if (way == 1) {
    tool_job(
        state, job, "tarvo put -r",
        [local](Run &r) {
          return r.tool({TARVO_CLI, "-q", "put", "-r", local(r) + "/Up", "/"}) == 0;
        },
        no_bound);
  } else {
    tool_job(
        state, job, "mount: cp -r",
        [local](Run &r) {
          std::string const from = local(r) + "/Up";
          if (!r.mount()) return false;
          bool const ok = r.sh("cp -r " + quoted(from) + " " + quoted(r.mnt() + "/")) == 0;
          r.unmount();
          return ok;
        },
        no_bound);
  }
}

// The tree's 2 000 small files copied out: the command against a copy out of the mount, the
// mount's start and end timed as the command's open and release are.
void BM_Fetches(benchmark::State &state) {
  char const *job = "fetching 2 000 files";
  if (state.range(0) == 0) {
    tool_job(
        state, job, "tarvo get -r",
        [](Run &r) {
          return r.tool({TARVO_CLI, "-q", "get", "-r", "/Tree", r.dir() + "/got"}) == 0;
        },
        no_bound);
  } else {
    tool_job(
        state, job, "mount: cp -r",
        [](Run &r) {
          if (!r.mount()) return false;
          bool const ok =
              r.sh("cp -r " + quoted(r.mnt() + "/Tree") + " " + quoted(r.dir() + "/got")) == 0;
          r.unmount();
          return ok;
        },
        no_bound);
  }
}

void print_rows() {
  printf(
      "\nCommands from open to release, counted at umtp-responder (a fresh one for each job):\n");
  printf("%-26s %-24s %9s %9s  %s\n", "job", "way", "commands", "bound", "");
  for (Row const &r : g_rows) {
    char bound[64] = "";
    if (r.bound >= 0) snprintf(bound, sizeof bound, "%ld", r.bound);
    std::string per;
    if (r.job == "sending 2 000 files")
      per = "per file " + std::to_string(static_cast<double>(r.count.total) / kFiles).substr(0, 4);
    printf("%-26s %-24s %9zu %9s  %s%s%s\n", r.job.c_str(), r.way.c_str(), r.count.total, bound,
           r.bound_text.c_str(), r.ok ? "" : " FAILED", per.empty() ? "" : ("  " + per).c_str());
    std::string codes;
    for (auto const &[code, n] : r.count.by_code) codes += " " + code + ":" + std::to_string(n);
    printf("%52s by operation:%s\n", "", codes.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!tarvo::test::responder_installed()) {
    printf("umtp-responder is not installed (%s): nothing to measure\n", tarvo::test::kResponder);
    return 0;
  }
  auto once = [](benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  benchmark::RegisterBenchmark("BM_ListAll", BM_ListAll)->Arg(0)->Arg(1)->Arg(2)->Apply(once);
  benchmark::RegisterBenchmark("BM_OneFile", BM_OneFile)
      ->Args({0, 0})
      ->Args({0, 1})
      ->Args({1, 0})
      ->Args({1, 1})
      ->Apply(once);
  benchmark::RegisterBenchmark("BM_Renames", BM_Renames)
      ->Arg(0)
      ->Arg(1)
      ->Arg(2)
      ->Arg(3)
      ->Apply(once);
  benchmark::RegisterBenchmark("BM_DeleteTree", BM_DeleteTree)->Arg(0)->Arg(1)->Apply(once);
  benchmark::RegisterBenchmark("BM_Sends", BM_Sends)->Arg(0)->Arg(1)->Arg(2)->Apply(once);
  benchmark::RegisterBenchmark("BM_Fetches", BM_Fetches)->Arg(0)->Arg(1)->Apply(once);
  benchmark::RunSpecifiedBenchmarks();
  print_rows();
  bool failed = false;
  for (Row const &r : g_rows) failed = failed || !r.ok;
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
