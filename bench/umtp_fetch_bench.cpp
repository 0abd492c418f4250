// Small-file fetches against an independent device-side stack: umtp-responder (umtprd) behind
// the virtual bus's bridge, with the FunctionFS stand-in preloaded, as in the interop suite. Its
// store holds 2 000 files of 1-20 KB (fixed sizes and content) in five folders. In each round
// the benchmark fetches every file once into one descriptor and once to new paths in an empty
// directory on the build's file system, the order of the two alternating from round to round,
// so that both see the same device, cache and load; after each round a plain loop writes the
// same sizes without the library (into one descriptor, and as new files), the floor of what the
// file system costs. After the runs it prints the rate, the time
// per file, the ratio new paths / one descriptor (best times and median of the rounds) and the
// transactions per fetch, counted from the bus log in a pass outside the timed rounds, which
// also checks the fetched bytes.
//
// Without umtp-responder installed it says so and exits 0. TARVO_UMTP_ROUNDS sets the rounds
// (default 8); TARVO_UMTP_FETCH_DIR the directory in which the fetches get a directory of their
// own (default the build directory). Run it from a Release build:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_BENCH=ON
//   cmake --build build/release -j 6 --target umtp_fetch_bench
//   build/release/bench/umtp_fetch_bench

#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../tests/interop/umtp_peer.h"
#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;
using tarvo::test::pattern;
using tarvo::test::read_file;
using tarvo::test::UmtpPeer;

namespace {

constexpr uint32_t kFiles = 2000;
constexpr uint32_t kFolders = 5;
constexpr uint16_t kCommandBlock = 1;  // container type of a request

uint32_t file_size(uint32_t i) {
  return 1024 + (i * 7919) % (19 * 1024);
}

std::string file_name(uint32_t i) {
  char name[32];
  snprintf(name, sizeof name, "file%04u.bin", i);
  return name;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct File {
  uint32_t id, index;  // the device's id; the store's number (file%04u.bin)
  uint64_t size;
};

// The session shared by the rounds.
struct Session {
  UmtpPeer peer;
  TARVO_mtpdevice_t *device = nullptr;
  std::vector<File> files;
  uint64_t bytes = 0;
  std::string out;  // the directory the fetches write into
  std::string failure;
};

Session *g_session = nullptr;

struct Figures {
  std::vector<double> descriptor_s, new_paths_s;  // by round
  // The same sizes written by a plain loop without the library after each round: into one
  // descriptor, and as unnamed files linked into place (what the file system itself costs).
  std::vector<double> plain_descriptor_s, plain_new_s;
  double transactions[2] = {0, 0};  // per fetch: into one descriptor, to new paths
  size_t checked = 0;               // files byte-checked
  bool exact = false;
};
Figures g_fig;

bool build_store(std::string const &store) {
  for (uint32_t f = 0; f < kFolders; f++)
    if (mkdir((store + "/Folder " + std::to_string(f)).c_str(), 0755) != 0) return false;
  for (uint32_t i = 1; i <= kFiles; i++) {
    std::string const path = store + "/Folder " + std::to_string(i % kFolders) + "/" + file_name(i);
    if (!tarvo::test::write_file(path, pattern(file_size(i), i))) return false;
  }
  return true;
}

// Starts the responder on the store and opens it; the failure is in g_session->failure.
Session *session() {
  if (g_session != nullptr) return g_session;
  g_session = new Session;
  Session &s = *g_session;
  std::string why;
  if (!s.peer.make_store() || !build_store(s.peer.store())) {
    s.failure = "could not make the store";
    return g_session;
  }
  if (!s.peer.start(TARVO_FFS_STANDIN, 1800)) {
    s.failure = "umtp-responder did not start: " + s.peer.log();
    return g_session;
  }
  s.device = s.peer.open(&why);
  if (s.device == nullptr) {
    s.failure = why;
    return g_session;
  }
  vusb::log().set_enabled(false);
  TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(s.device, nullptr, nullptr);
  while (f != nullptr) {
    unsigned index = 0;
    if (f->filename != nullptr && sscanf(f->filename, "file%u.bin", &index) == 1)
      s.files.push_back({f->item_id, index, f->filesize});
    TARVO_file_t *next = f->next;
    TARVO_destroy_file_t(f);
    f = next;
  }
  std::sort(s.files.begin(), s.files.end(),
            [](File const &a, File const &b) { return a.index < b.index; });
  for (File const &file : s.files) s.bytes += file.size;
  if (s.files.size() != kFiles) s.failure = std::to_string(s.files.size()) + " files listed";
  char const *parent = getenv("TARVO_UMTP_FETCH_DIR");
  std::string tmpl =
      std::string(parent != nullptr ? parent : TARVO_BUILD_DIR) + "/umtp-fetch-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) s.failure = "no directory for the fetches";
  s.out = tmpl;
  return g_session;
}

void end_session() {
  if (g_session == nullptr) return;
  if (g_session->device != nullptr) TARVO_Release_Device(g_session->device);
  vusb::reset();  // an unplug: the responder leaves
  g_session->peer.remove();
  if (!g_session->out.empty()) tarvo::test::remove_tree(g_session->out);
  delete g_session;
  g_session = nullptr;
}

std::string descriptor_path(Session const &s) {
  return s.out + "/all";
}
std::string new_dir(Session const &s) {
  return s.out + "/new";
}

// A fresh descriptor file and an empty directory for the new paths (not timed).
bool prepare(Session const &s) {
  tarvo::test::remove_tree(new_dir(s));
  unlink(descriptor_path(s).c_str());
  return mkdir(new_dir(s).c_str(), 0700) == 0;
}

// Every file into one descriptor: the seconds, or -1 when a fetch failed.
double fetch_into_descriptor(Session const &s) {
  int const fd = open(descriptor_path(s).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  double const start = now_s();
  bool ok = true;
  for (File const &f : s.files)
    ok = TARVO_Get_File_To_File_Descriptor(s.device, f.id, fd, nullptr, nullptr) == 0 && ok;
  double const took = now_s() - start;
  close(fd);
  return ok ? took : -1;
}

// Every file to a new path in the empty directory: the seconds, or -1 when a fetch failed.
double fetch_to_new_paths(Session const &s) {
  std::vector<std::string> paths;
  paths.reserve(s.files.size());
  for (File const &f : s.files) paths.push_back(new_dir(s) + "/" + file_name(f.index));
  double const start = now_s();
  bool ok = true;
  for (size_t i = 0; i < s.files.size(); i++)
    ok = TARVO_Get_File_To_File(s.device, s.files[i].id, paths[i].c_str(), nullptr, nullptr) == 0 &&
         ok;
  double const took = now_s() - start;
  return ok ? took : -1;
}

// The plain loop: the sizes of the files written into one descriptor (new_files false) or each
// into an unnamed file linked at its path, as the library links; the seconds, or -1.
double plain_run(Session const &s, bool new_files) {
  static std::vector<char> const bytes(20 * 1024, 'x');
  std::string const dir = new_dir(s);
  int const dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY);
  int const one = new_files ? -1 : open(descriptor_path(s).c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<std::string> names;
  for (File const &f : s.files) names.push_back("p" + file_name(f.index));
  bool ok = dirfd >= 0 && (new_files || one >= 0);
  double const start = now_s();
  for (size_t i = 0; ok && i < s.files.size(); i++) {
    size_t const n = file_size(s.files[i].index);
    if (!new_files) {
      ok = write(one, bytes.data(), n) == static_cast<ssize_t>(n);
      continue;
    }
    int const fd = openat(dirfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    ok = fd >= 0 && write(fd, bytes.data(), n) == static_cast<ssize_t>(n);
    if (ok) {
      std::string const proc = "/proc/self/fd/" + std::to_string(fd);
      ok = linkat(fd, "", dirfd, names[i].c_str(), AT_EMPTY_PATH) == 0 ||
           (errno == ENOENT &&
            linkat(AT_FDCWD, proc.c_str(), dirfd, names[i].c_str(), AT_SYMLINK_FOLLOW) == 0);
    }
    if (fd >= 0) close(fd);
  }
  double const took = now_s() - start;
  if (dirfd >= 0) close(dirfd);
  if (one >= 0) close(one);
  return ok ? took : -1;
}

// Requests the host sent since the log was cleared.
size_t requests_logged() {
  size_t n = 0;
  for (vusb::LogEntry const &e : vusb::log().entries(vusb::Call::bulk_write))
    if (e.result >= 12 && e.data.size() >= 6 && (e.data[4] | e.data[5] << 8) == kCommandBlock) n++;
  return n;
}

// One pass of each kind with the bus log on: the transactions per fetch, and the bytes of every
// file in the descriptor and of every 20th file at its new path.
bool count_and_check(Session &s) {
  if (!prepare(s)) return false;
  vusb::log().set_prefix_limit(16);
  vusb::log().clear();
  vusb::log().set_enabled(true);
  bool ok = fetch_into_descriptor(s) >= 0;
  g_fig.transactions[0] = static_cast<double>(requests_logged()) / kFiles;
  vusb::log().clear();
  ok = fetch_to_new_paths(s) >= 0 && ok;
  g_fig.transactions[1] = static_cast<double>(requests_logged()) / kFiles;
  bool const dropped = vusb::log().dropped() != 0;
  vusb::log().set_enabled(false);
  vusb::log().clear();
  if (!ok || dropped) return false;
  std::string want;
  want.reserve(s.bytes);
  for (File const &f : s.files) want += pattern(file_size(f.index), f.index);
  bool exact = read_file(descriptor_path(s)) == want;
  for (size_t i = 0; i < s.files.size(); i += 20, g_fig.checked++) {
    File const &f = s.files[i];
    std::string const path = new_dir(s) + "/" + file_name(f.index);
    struct stat st;
    exact = exact && read_file(path) == pattern(file_size(f.index), f.index) &&
            stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
  }
  g_fig.exact = exact;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t const m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void BM_UmtpSmallFiles(benchmark::State &state) {
  Session *s = session();
  if (!s->failure.empty()) {
    state.SkipWithError(s->failure.c_str());
    return;
  }
  if (!count_and_check(*s)) {
    state.SkipWithError("the counting pass failed");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    if (!prepare(*s)) {
      state.SkipWithError("no directory for the fetches");
      break;
    }
    double t[2];  // into one descriptor, to new paths
    if (round % 2 == 0) {
      t[0] = fetch_into_descriptor(*s);
      t[1] = fetch_to_new_paths(*s);
    } else {
      t[1] = fetch_to_new_paths(*s);
      t[0] = fetch_into_descriptor(*s);
    }
    if (t[0] < 0 || t[1] < 0) {
      state.SkipWithError("a fetch failed");
      break;
    }
    state.SetIterationTime(t[0] + t[1]);
    g_fig.descriptor_s.push_back(t[0]);
    g_fig.new_paths_s.push_back(t[1]);
    round++;
    // Not part of the iteration's time.
    if (!prepare(*s)) continue;
    double const plain[2] = {plain_run(*s, false), plain_run(*s, true)};
    if (plain[0] >= 0 && plain[1] >= 0) {
      g_fig.plain_descriptor_s.push_back(plain[0]);
      g_fig.plain_new_s.push_back(plain[1]);
    }
  }
  prepare(*s);
  rmdir(new_dir(*s).c_str());
  std::vector<double> const &d = g_fig.descriptor_s, &n = g_fig.new_paths_s;
  if (d.empty() || d.size() != n.size()) return;
  double const best_d = *std::min_element(d.begin(), d.end());
  double const best_n = *std::min_element(n.begin(), n.end());
  std::vector<double> ratios;
  for (size_t i = 0; i < d.size(); i++) ratios.push_back(n[i] / d[i]);
  double const mb = static_cast<double>(s->bytes) / 1e6;
  state.counters["descriptor_MBps"] = mb / best_d;
  state.counters["new_paths_MBps"] = mb / best_n;
  state.counters["ratio_best"] = best_n / best_d;
  state.counters["ratio_median"] = median(ratios);
  state.counters["transactions_per_fetch"] = g_fig.transactions[1];
}

int rounds() {
  char const *env = getenv("TARVO_UMTP_ROUNDS");
  int const n = env != nullptr ? atoi(env) : 8;
  return n > 0 ? n : 8;
}

char const *file_system_of(std::string const &dir) {
  struct statfs sf;
  if (statfs(dir.c_str(), &sf) != 0) return "unknown file system";
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794c7630:
      return "overlayfs";
    default:
      return "another file system";
  }
}

void print_figures() {
  std::vector<double> const &d = g_fig.descriptor_s, &n = g_fig.new_paths_s;
  if (d.empty() || g_session == nullptr) return;
  Session const &s = *g_session;
  double const mb = static_cast<double>(s.bytes) / 1e6;
  double const best[2] = {*std::min_element(d.begin(), d.end()),
                          *std::min_element(n.begin(), n.end())};
  std::vector<double> ratios;
  for (size_t i = 0; i < d.size(); i++) ratios.push_back(n[i] / d[i]);
  printf(
      "\n%u files of 1-20 KB (%.1f MB in %u folders) from umtp-responder, %zu rounds, order "
      "alternating; fetched into %s (%s):\n",
      kFiles, mb, kFolders, d.size(), s.out.c_str(), file_system_of(s.out));
  char const *name[2] = {"into one descriptor", "to new paths       "};
  std::vector<double> const *runs[2] = {&d, &n};
  for (int k = 0; k < 2; k++) {
    double const med = median(*runs[k]);
    printf(
        "  %s: best %7.1f ms (%5.1f MB/s, %5.1f us per file), median %7.1f ms (%5.1f MB/s), "
        "%.2f transactions per fetch\n",
        name[k], best[k] * 1e3, mb / best[k], best[k] * 1e6 / kFiles, med * 1e3, mb / med,
        g_fig.transactions[k]);
  }
  printf("  rounds (ms, descriptor / new paths):");
  for (size_t i = 0; i < d.size(); i++) printf(" %.0f/%.0f", d[i] * 1e3, n[i] * 1e3);
  printf(
      "\n  new paths / one descriptor: %.2fx (best times), %.2fx (median of the rounds), "
      "%.2f-%.2fx (all rounds) (goal: at most 1.5x)\n",
      best[1] / best[0], median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  std::vector<double> const &pd = g_fig.plain_descriptor_s, &pn = g_fig.plain_new_s;
  if (!pd.empty()) {
    double const plain[2] = {*std::min_element(pd.begin(), pd.end()),
                             *std::min_element(pn.begin(), pn.end())};
    printf(
        "  plain loop after each round, same sizes, best: %.1f ms into one descriptor, %.1f ms "
        "as unnamed files linked into place: the files themselves cost %.1f us each; the "
        "fetches to new paths cost %.1f us per file over the descriptor; the fetch's floor at its "
        "own descriptor time: %.2fx\n",
        plain[0] * 1e3, plain[1] * 1e3, (plain[1] - plain[0]) * 1e6 / kFiles,
        (best[1] - best[0]) * 1e6 / kFiles, (best[0] + plain[1] - plain[0]) / best[0]);
  }
  printf("  bytes checked: the descriptor whole, %zu files at their new paths (mode 0600): %s\n",
         g_fig.checked, g_fig.exact ? "exact" : "DIFFERENT");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!tarvo::test::responder_installed()) {
    printf("umtp-responder is not installed (%s): nothing to measure\n", tarvo::test::kResponder);
    return 0;
  }
  benchmark::RegisterBenchmark("BM_UmtpSmallFiles", BM_UmtpSmallFiles)
      ->Iterations(rounds())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  print_figures();
  bool const failed = (g_session != nullptr && !g_session->failure.empty()) ||
                      (!g_fig.descriptor_s.empty() && !g_fig.exact);
  end_session();
  return failed ? 1 : 0;
}
