// The programs for people on 1 GiB: copying out of and into a mounted tarvo-fs against
// `tarvo get` and `tarvo put` of the same object, in the same run, all against the virtual
// device. The goal: the mount within 1.3x of the command. Each copy through the mount gets a
// fresh mount (a cold cache, so the fetch is counted); mounting itself is not timed. The
// command's runs count the transactions they send (per run, from the device's commands file):
// the reference for the mount's.
//
// Then the mount's own cost on many small files: `ls -lR` and `cp -r` of a tree of 2 000 files
// of 1-20 KB in 200 folders (the interop benchmark's store) out of a fresh mount, against
// `tarvo ls -lR /` and `tarvo get -r` of the same tree, with the same device traffic. Here the
// mount's start and end are timed too, as the command's open and release are. The goal: the
// mount within 1.2x of the command.
// A copy into a mount must hand every byte to the file system before the close can send the
// file (the size comes first), so BM_SinkCopyIn copies the same file into fuse-sink, a mount
// that takes writes as tarvo-fs does and keeps nothing: the floor of that first part.
//
// On a device that reads parts of objects and edits them in place (the virtual device offers
// both), a cp out is a run of partial reads and a cp in a run of partial writes: the goals are
// cp out within 1.1x of `tarvo get`, a new file cp'd in within 1.3x of `tarvo put`, a read of
// one byte anywhere in the object one transaction, and a streamed write's memory a few MiB
// whatever the file's size (the cases below the pairs count and measure these).
//
//   build/release/bench/tools_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr uint64_t kSize = 1ull << 30;

std::string slurp(std::string const &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "r");
  char buf[4096];
  size_t n;
  while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  if (f != nullptr) fclose(f);
  return s;
}

// The interop benchmark's tree as scenario objects: Tree with 4 folders of 7 of 6, 10 files in
// each of the 200.
std::string small_tree_objects() {
  std::string out;
  uint32_t file = 0;
  auto files = [&](std::string *into) {
    for (int k = 0; k < 10; k++, file++) {
      char one[160];
      snprintf(one, sizeof one, R"(%s{"name": "file%04u.bin", "format": "undefined", "size": %u})",
               into->empty() ? "" : ",", file, 1024 + (file * 7919) % (19 * 1024));
      *into += one;
    }
  };
  auto folder = [](std::string const &name, std::string const &children) {
    return R"({"name": ")" + name + R"(", "format": "folder", "children": [)" + children + "]}";
  };
  std::string as;
  for (int a = 0; a < 4; a++) {
    std::string in_a;
    files(&in_a);
    for (int b = 0; b < 7; b++) {
      std::string in_b;
      files(&in_b);
      for (int c = 0; c < 6; c++) {
        std::string in_c;
        files(&in_c);
        in_b += "," + folder("C" + std::to_string(c), in_c);
      }
      in_a += "," + folder("B" + std::to_string(b), in_b);
    }
    as += (a > 0 ? "," : "") + folder("A" + std::to_string(a), in_a);
  }
  return folder("Tree", as);
}

struct World {
  std::string dir, scenario, mnt, src, small, counted, commands;
  World() {
    char tmpl[] = "/tmp/tarvo-tools-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    scenario = dir + "/player.json";
    mnt = dir + "/mnt";
    src = dir + "/local.txt";
    mkdir(mnt.c_str(), 0700);
    FILE *f = fopen(scenario.c_str(), "w");
    fprintf(f,
            R"({"log": {"enabled": false}, "devices": [{"storages": [{"id": "0x00010001",
               "description": "Internal", "capacity": 68719476736}],
               "keep_received_limit": 0, "objects": [
               {"handle": 1, "name": "big.bin", "format": "undefined", "size": %llu}]}]})",
            static_cast<unsigned long long>(kSize));
    fclose(f);
    // The same device, every request it is sent noted in a file.
    commands = dir + "/commands";
    counted = dir + "/counted.json";
    std::string const text = slurp(scenario);
    FILE *c = fopen(counted.c_str(), "w");
    fprintf(c, R"({"log": {"enabled": false, "commands_file": "%s"}, %s)", commands.c_str(),
            text.substr(text.find("\"devices\"")).c_str());
    fclose(c);
    small = dir + "/small.json";
    FILE *s2 = fopen(small.c_str(), "w");
    fprintf(s2,
            R"({"log": {"enabled": false}, "devices": [{"storages": [{"id": "0x00010001",
               "description": "Internal", "capacity": 68719476736}],
               "quirks": {"proplist_all_refused": true}, "objects": [%s]}]})",
            small_tree_objects().c_str());
    fclose(s2);
    // The file to send: its bytes come from the page cache for both ways of sending.
    std::vector<char> block(1 << 20, 'x');
    FILE *s = fopen(src.c_str(), "w");
    for (uint64_t i = 0; i < kSize; i += block.size()) fwrite(block.data(), 1, block.size(), s);
    fclose(s);
  }
  ~World() {
    std::string const cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

World &world() {
  static World w;
  return w;
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char *> c;
  for (std::string &a : argv) c.push_back(&a[0]);
  c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, c[0], &actions, nullptr, c.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int run(std::vector<std::string> argv) {
  pid_t pid = spawn(std::move(argv));
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> under_vusb(std::string const &program, std::vector<std::string> args,
                                    std::string const &scenario = world().scenario) {
  std::vector<std::string> argv = {"/bin/sh", TARVO_VUSB_RUN, scenario, "--", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool mounted() {
  return slurp("/proc/self/mounts").find(" " + world().mnt + " fuse") != std::string::npos;
}

pid_t mount_fs(std::string const &scenario = world().scenario) {
  pid_t pid = spawn(under_vusb(TARVO_FS, {"-f", world().mnt}, scenario));
  for (int i = 0; i < 3000 && !mounted(); i++) usleep(10000);
  return pid;
}

pid_t mount_sink() {
  pid_t pid = spawn({FUSE_SINK, "-f", world().mnt});
  for (int i = 0; i < 3000 && !mounted(); i++) usleep(10000);
  return pid;
}

// A copy into a mount that did not come up would time a local copy instead.
bool check_mounted(benchmark::State &state) {
  if (mounted()) return true;
  state.SkipWithError("the mount did not come up");
  return false;
}

void unmount_fs(pid_t pid) {
  run({"/bin/fusermount3", "-u", world().mnt});
  waitpid(pid, nullptr, 0);
}

void report(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The transactions per run the counted device was sent (its commands file, one line each),
// emptied for the next benchmark.
void report_transactions(benchmark::State &state) {
  std::string const sent = slurp(world().commands);
  size_t const lines = static_cast<size_t>(std::count(sent.begin(), sent.end(), '\n'));
  state.counters["transactions"] =
      static_cast<double>(lines) /
      static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  unlink(world().commands.c_str());
}

void BM_TarvoGet(benchmark::State &state) {
  std::string const dest = world().dir + "/got.bin";
  for (auto _ : state) {
    if (run(under_vusb(TARVO_CLI, {"-q", "get", "id:1", dest}, world().counted)) != 0)
      state.SkipWithError("get");
    state.PauseTiming();
    unlink(dest.c_str());
    state.ResumeTiming();
  }
  report(state);
  report_transactions(state);
}

void BM_MountCopyOut(benchmark::State &state) {
  std::string const dest = world().dir + "/copied.bin";
  for (auto _ : state) {
    state.PauseTiming();
    pid_t fs = mount_fs();
    state.ResumeTiming();
    if (!check_mounted(state)) break;
    if (run({"/bin/cp", world().mnt + "/big.bin", dest}) != 0) state.SkipWithError("cp out");
    state.PauseTiming();
    unmount_fs(fs);
    unlink(dest.c_str());
    state.ResumeTiming();
  }
  report(state);
}

void BM_TarvoPut(benchmark::State &state) {
  for (auto _ : state) {
    if (run(under_vusb(TARVO_CLI, {"-q", "put", world().src, "/"}, world().counted)) != 0)
      state.SkipWithError("put");
  }
  report(state);
  report_transactions(state);
}

// cp of the source into a fresh mount made by mount, the mount's start and end left out.
void copy_in(benchmark::State &state, pid_t (*mount)()) {
  for (auto _ : state) {
    state.PauseTiming();
    pid_t fs = mount();
    state.ResumeTiming();
    if (!check_mounted(state)) break;
    if (run({"/bin/cp", world().src, world().mnt + "/"}) != 0) state.SkipWithError("cp in");
    state.PauseTiming();
    unmount_fs(fs);
    state.ResumeTiming();
  }
  report(state);
}

void BM_MountCopyIn(benchmark::State &state) {
  copy_in(state, [] { return mount_fs(); });
}

void BM_SinkCopyIn(benchmark::State &state) {
  copy_in(state, mount_sink);
}

// ---- many small files ----

void BM_TarvoLsLR(benchmark::State &state) {
  for (auto _ : state)
    if (run(under_vusb(TARVO_CLI, {"ls", "-lR", "/"}, world().small)) != 0)
      state.SkipWithError("ls");
}

void BM_MountLsLR(benchmark::State &state) {
  for (auto _ : state) {
    pid_t fs = mount_fs(world().small);
    if (!check_mounted(state)) break;
    if (run({"/bin/ls", "-lR", world().mnt}) != 0) state.SkipWithError("ls -lR");
    unmount_fs(fs);
  }
}

void BM_TarvoGetR(benchmark::State &state) {
  std::string const dest = world().dir + "/got";
  for (auto _ : state) {
    mkdir(dest.c_str(), 0700);
    if (run(under_vusb(TARVO_CLI, {"-q", "get", "-r", "/Tree", dest}, world().small)) != 0)
      state.SkipWithError("get -r");
    state.PauseTiming();
    run({"/bin/rm", "-rf", dest});
    state.ResumeTiming();
  }
}

void BM_MountCpR(benchmark::State &state) {
  std::string const dest = world().dir + "/copied";
  for (auto _ : state) {
    pid_t fs = mount_fs(world().small);
    if (!check_mounted(state)) break;
    if (run({"/bin/cp", "-r", world().mnt + "/Tree", dest}) != 0) state.SkipWithError("cp -r");
    unmount_fs(fs);
    state.PauseTiming();
    run({"/bin/rm", "-rf", dest});
    state.ResumeTiming();
  }
}

// ---- the mount on a device that reads parts and edits in place ----
// Random reads: the first byte at 0, 50 and 99 % of the 1 GiB object through a fresh mount
// (mounting not timed), with the transactions each cost (the virtual device's log of commands).
// Then the transactions of a cp out and a cp in, and the memory of the mount while it streams a
// new file of 256 MiB and of 1 GiB in (the largest resident size of the tarvo-fs process).

struct Logged {
  std::string scenario, commands;
};

// The 1 GiB object's device with a log of the commands it was sent.
Logged const &logged() {
  static Logged l = [] {
    Logged out;
    out.scenario = world().dir + "/logged.json";
    out.commands = world().dir + "/commands";
    FILE *f = fopen(out.scenario.c_str(), "w");
    fprintf(f,
            R"({"log": {"enabled": false, "commands_file": "%s"}, "devices": [{"storages": [
               {"id": "0x00010001", "description": "Internal", "capacity": 68719476736}],
               "keep_received_limit": 0, "objects": [
               {"handle": 1, "name": "big.bin", "format": "undefined", "size": %llu}]}]})",
            out.commands.c_str(), static_cast<unsigned long long>(kSize));
    fclose(f);
    return out;
  }();
  return l;
}

// The commands of the log from line from on: all of them, and the partial reads and writes.
struct Counted {
  size_t lines = 0, partial_reads = 0, partial_writes = 0;
};
Counted count_commands(size_t from) {
  std::string const all = slurp(logged().commands);
  Counted c;
  size_t line = 0;
  for (size_t at = 0; at < all.size(); line++) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string const code = all.substr(at, end - at);
    if (line >= from) {
      c.lines++;
      if (code == "101b" || code == "95c1") c.partial_reads++;
      if (code == "95c2") c.partial_writes++;
    }
    at = end + 1;
  }
  return c;
}
size_t commands_so_far() {
  return count_commands(0).lines;
}

// A fresh mount of the logged device with its top listed; returns the commands logged so far.
size_t mount_listed(pid_t *fs) {
  *fs = mount_fs(logged().scenario);
  run({"/bin/ls", "-l", world().mnt});
  return commands_so_far();
}

// Runs argv, timed, on a fresh mount of the logged device for each iteration (mounting,
// listing the top and unmounting not timed; then removes leftover); returns the commands the
// last run cost.
Counted timed_on_mount(benchmark::State &state, std::vector<std::string> const &argv,
                       std::string const &leftover = std::string()) {
  Counted c;
  for (auto _ : state) {
    state.PauseTiming();
    pid_t fs = 0;
    size_t const before = mount_listed(&fs);
    state.ResumeTiming();
    if (!check_mounted(state)) break;
    if (run(argv) != 0) state.SkipWithError(argv[0].c_str());
    state.PauseTiming();
    c = count_commands(before);
    unmount_fs(fs);
    if (!leftover.empty()) unlink(leftover.c_str());
    state.ResumeTiming();
  }
  state.counters["transactions"] = static_cast<double>(c.lines);
  state.counters["partial_reads"] = static_cast<double>(c.partial_reads);
  return c;
}

void BM_MountRandomFirstByte(benchmark::State &state) {
  uint64_t const at = kSize / 100 * static_cast<uint64_t>(state.range(0));
  timed_on_mount(state,
                 {"/bin/dd", "if=" + world().mnt + "/big.bin", "of=/dev/null", "bs=1", "count=1",
                  "skip=" + std::to_string(at), "iflag=skip_bytes", "status=none"});
}

void BM_MountCopyOutTransactions(benchmark::State &state) {
  std::string const dest = world().dir + "/copied.bin";
  timed_on_mount(state, {"/bin/cp", world().mnt + "/big.bin", dest}, dest);
  report(state);
}

// A device whose storage lives in a folder in memory (/dev/shm), so that objects are edited in
// place there: the device for the streamed copies in and the put they are held to.
struct Backed {
  std::string scenario, folder;
  ~Backed() {
    if (!folder.empty()) run({"/bin/rm", "-rf", folder});
  }
};
Backed const &backed() {
  static Backed b = [] {
    Backed out;
    char tmpl[] = "/dev/shm/tarvo-tools-bench-XXXXXX";
    char const *made = mkdtemp(tmpl);
    out.folder = made != nullptr ? made : world().dir + "/store";
    mkdir(out.folder.c_str(), 0700);
    out.scenario = world().dir + "/backed.json";
    FILE *f = fopen(out.scenario.c_str(), "w");
    fprintf(f,
            R"({"log": {"enabled": false, "commands_file": "%s"}, "devices": [{"storages": [
               {"id": "0x00010001", "description": "Internal", "capacity": 68719476736,
                "folder": "%s"}]}]})",
            logged().commands.c_str(), out.folder.c_str());
    fclose(f);
    return out;
  }();
  return b;
}

std::string stream_source(int64_t mib) {
  std::string const src = world().dir + "/stream-" + std::to_string(mib) + ".txt";
  std::vector<char> block(1 << 20, 's');
  FILE *f = fopen(src.c_str(), "w");
  for (int64_t i = 0; i < mib; i++) fwrite(block.data(), 1, block.size(), f);
  fclose(f);
  return src;
}

// Empties the backed storage between runs (the device is a new one in each process).
void empty_backed() {
  run({"/bin/sh", "-c", "rm -rf '" + backed().folder + "'/* '" + backed().folder + "'/.[!.]*"});
}

void BM_TarvoPutToFolderDevice(benchmark::State &state) {
  std::string const src = stream_source(state.range(0));
  for (auto _ : state) {
    if (run(under_vusb(TARVO_CLI, {"-q", "put", src, "/"}, backed().scenario)) != 0)
      state.SkipWithError("put");
    state.PauseTiming();
    empty_backed();
    state.ResumeTiming();
  }
  unlink(src.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (state.range(0) << 20)));
}

// cp of a new file of range(0) MiB into the mount, streamed to the object: its transactions,
// and the mount's largest resident size, which stays a few MiB above that of a mount that only
// lists, whatever the size.
void BM_MountStreamedCopyIn(benchmark::State &state) {
  uint64_t const size = static_cast<uint64_t>(state.range(0)) << 20;
  std::string const src = stream_source(state.range(0));
  // A mount that only lists, for the resident size of the mount itself.
  pid_t idle = mount_fs(backed().scenario);
  run({"/bin/ls", "-l", world().mnt});
  run({"/bin/fusermount3", "-u", world().mnt});
  struct rusage idle_usage = {};
  wait4(idle, nullptr, 0, &idle_usage);
  Counted c;
  long rss_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pid_t fs = mount_fs(backed().scenario);
    size_t const before = commands_so_far();
    state.ResumeTiming();
    if (!check_mounted(state)) break;
    if (run({"/bin/cp", src, world().mnt + "/"}) != 0) state.SkipWithError("cp in");
    state.PauseTiming();
    c = count_commands(before);
    run({"/bin/fusermount3", "-u", world().mnt});
    struct rusage usage = {};
    wait4(fs, nullptr, 0, &usage);
    rss_kib = usage.ru_maxrss;
    empty_backed();
    state.ResumeTiming();
  }
  unlink(src.c_str());
  state.counters["transactions"] = static_cast<double>(c.lines);
  state.counters["partial_writes"] = static_cast<double>(c.partial_writes);
  state.counters["rss_MiB"] = static_cast<double>(rss_kib) / 1024;
  state.counters["rss_over_idle_MiB"] = static_cast<double>(rss_kib - idle_usage.ru_maxrss) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Each pair in the same run, the command first.
BENCHMARK(BM_TarvoGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MountCopyOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarvoPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MountCopyIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SinkCopyIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MountRandomFirstByte)
    ->Arg(0)
    ->Arg(50)
    ->Arg(99)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_MountCopyOutTransactions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TarvoPutToFolderDevice)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_MountStreamedCopyIn)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_TarvoLsLR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MountLsLR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TarvoGetR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MountCpR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
