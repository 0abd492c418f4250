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
//   build/release/bench/tools_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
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

// Each pair in the same run, the command first.
BENCHMARK(BM_TarvoGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MountCopyOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarvoPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MountCopyIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SinkCopyIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarvoLsLR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MountLsLR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TarvoGetR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MountCpR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
