// Sending to the virtual device: 1 000 small tracks with metadata (counting the transactions in
// the device's log: the first track of a format, and each one after it), 1 GiB next to a plain
// read/write copy of the same bytes in the same run (file to file, and file into the digest that
// the device computes, which is the work the send's receiver does), and 5 GiB on both ways of
// announcing an object, with every byte checked by the device's digest. After the runs it prints
// the figures, with the time a device that spends 10 ms on each transaction would take.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarvo.h"
#include "../tests/core/transfer_support.h"
#include "player_scenario.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;
using tarvo::test::FeedThread;

namespace {

constexpr uint16_t kSendObjectPropList = 0x9808;
constexpr uint64_t kSeed = 42;
constexpr char kSource[] = "/tmp/tarvo-send-bench-source";
constexpr char kTarget[] = "/tmp/tarvo-send-bench-target";

struct Figures {
  size_t first = 0;  // transactions of the first track
  size_t later = 0;  // transactions of each later track (the most of any)
  size_t total = 0;
  std::map<uint16_t, size_t> later_ops;  // operations of the last track
  double send_1gib = 0, copy_1gib = 0;   // best seconds
  std::map<std::string, bool> verified;  // 5 GiB runs
};
Figures figures;

// A player with a Music folder, opened on a fresh bus; null when that fails.
TARVO_mtpdevice_t *open_player(vusb::MtpConfig cfg, vusb::MtpDevice **mtp) {
  cfg.events_enabled = false;
  vusb::NewObject music;
  music.handle = 1;
  music.format = vusb::fmt::ASSOCIATION;
  music.name = "Music";
  cfg.objects.push_back(music);
  TARVO_raw_device_t *raw = tarvo::bench::plug_and_detect(std::move(cfg), 0);
  if (raw == nullptr) return nullptr;
  for (vusb::Device *d : vusb::devices())
    if (d->mtp() != nullptr) *mtp = d->mtp();
  TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(&raw[0]);
  free(raw);
  return device;
}

// The source file of size synthetic bytes; kept between repetitions, removed at the end.
bool write_source(uint64_t size) {
  struct stat st;
  if (stat(kSource, &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return true;
  int const fd = open(kSource, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  for (uint64_t off = 0; off < size; off += buf.size()) {
    size_t const n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    vusb::synthetic_fill(kSeed, off, buf.data(), n);
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// The source file of size synthetic bytes open for reading, or -1 with the benchmark skipped.
int open_source(benchmark::State &state, uint64_t size) {
  int const fd = write_source(size) ? open(kSource, O_RDONLY) : -1;
  if (fd < 0) state.SkipWithError("cannot write the source");
  return fd;
}

void BM_Send1000TracksWithMetadata(benchmark::State &state) {
  constexpr int kTracks = 1000;
  constexpr uint64_t kSize = 4096;
  int const src = open_source(state, kSize);
  if (src < 0) return;
  for (auto _ : state) {
    state.PauseTiming();
    vusb::MtpDevice *mtp = nullptr;
    TARVO_mtpdevice_t *device = open_player(vusb::MtpConfig(), &mtp);
    if (device == nullptr) {
      state.SkipWithError("no device");
      break;
    }
    size_t const before = mtp->transactions().size();
    size_t previous = before;
    state.ResumeTiming();
    for (int i = 0; i < kTracks; i++) {
      std::string const name = "track " + std::to_string(i) + ".mp3";
      TARVO_track_t t;
      memset(&t, 0, sizeof t);
      t.filename = const_cast<char *>(name.c_str());
      t.filesize = kSize;
      t.filetype = TARVO_FILETYPE_MP3;
      t.title = const_cast<char *>("A Title");
      t.artist = const_cast<char *>("An Artist");
      t.album = const_cast<char *>("An Album");
      t.genre = const_cast<char *>("Ambient");
      t.tracknumber = static_cast<uint16_t>(i % 20 + 1);
      t.duration = 241000;
      lseek(src, 0, SEEK_SET);
      if (TARVO_Send_Track_From_File_Descriptor(device, src, &t, nullptr, nullptr) != 0) {
        state.SkipWithError("send failed");
        break;
      }
      state.PauseTiming();
      std::vector<vusb::Transaction> const log = mtp->transactions();
      size_t const now = log.size();
      if (i == 0) {
        figures.first = now - previous;
      } else {
        figures.later = std::max(figures.later, now - previous);
        if (i == kTracks - 1) {
          figures.later_ops.clear();
          for (size_t k = previous; k < now; k++) figures.later_ops[log[k].code]++;
        }
      }
      previous = now;
      state.ResumeTiming();
    }
    state.PauseTiming();
    figures.total = previous - before;
    TARVO_Release_Device(device);
    vusb::reset();
    state.ResumeTiming();
  }
  close(src);
  state.counters["tx_first"] = static_cast<double>(figures.first);
  state.counters["tx_each_later"] = static_cast<double>(figures.later);
  state.counters["tx_total"] = static_cast<double>(figures.total);
}

BENCHMARK(BM_Send1000TracksWithMetadata)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr uint64_t kBig = 1ull << 30;

void BM_Send1GiB(benchmark::State &state) {
  if (!write_source(kBig)) {
    state.SkipWithError("cannot write the source");
    return;
  }
  vusb::MtpDevice *mtp = nullptr;
  TARVO_mtpdevice_t *device = open_player(vusb::MtpConfig(), &mtp);
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  uint64_t const want = vusb::digest_synthetic(kSeed, kBig);
  for (auto _ : state) {
    int const fd = open(kSource, O_RDONLY);
    TARVO_file_t f;
    memset(&f, 0, sizeof f);
    f.filename = const_cast<char *>("movie.bin");
    f.filesize = kBig;
    f.filetype = TARVO_FILETYPE_UNKNOWN;
    if (TARVO_Send_File_From_File_Descriptor(device, fd, &f, nullptr, nullptr) != 0)
      state.SkipWithError("send failed");
    close(fd);
    state.PauseTiming();
    vusb::Object const *o = mtp->object(f.item_id);
    if (o == nullptr || o->content.digest != want) state.SkipWithError("bytes differ");
    TARVO_Delete_Object(device, f.item_id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  TARVO_Release_Device(device);
  vusb::reset();
}

// The same bytes from the same file in the page cache, copied with read and write.
void BM_PlainCopy1GiB(benchmark::State &state) {
  int const src = open_source(state, kBig);
  if (src < 0) return;
  std::vector<char> buf(16384);
  for (auto _ : state) {
    int const fd = open(kTarget, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    lseek(src, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(src, buf.data(), buf.size())) > 0) {
      if (write(fd, buf.data(), static_cast<size_t>(n)) != n) state.SkipWithError("short write");
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  close(src);
}

// The bytes from the same file into the digest the device keeps, with nothing between.
void BM_PlainReadDigest1GiB(benchmark::State &state) {
  int const src = open_source(state, kBig);
  if (src < 0) return;
  std::vector<char> buf(16384);
  for (auto _ : state) {
    lseek(src, 0, SEEK_SET);
    vusb::Digest digest;
    ssize_t n;
    while ((n = read(src, buf.data(), buf.size())) > 0)
      digest.update(buf.data(), static_cast<size_t>(n));
    benchmark::DoNotOptimize(digest.value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  close(src);
}

BENCHMARK(BM_Send1GiB)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy1GiB)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadDigest1GiB)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 5 GiB from a pipe fed with synthetic bytes, announced both ways; the device's digest of what
// it received must equal the digest of the bytes fed.
void BM_Send5GiB(benchmark::State &state, bool by_proplist) {
  constexpr uint64_t kHuge = 5ull << 30;
  signal(SIGPIPE, SIG_IGN);
  vusb::MtpConfig cfg;
  if (!by_proplist) cfg.quirks.unsupported_operations.push_back(kSendObjectPropList);
  vusb::MtpDevice *mtp = nullptr;
  TARVO_mtpdevice_t *device = open_player(std::move(cfg), &mtp);
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  bool ok = true;
  for (auto _ : state) {
    TARVO_file_t f;
    memset(&f, 0, sizeof f);
    f.filename = const_cast<char *>("huge.bin");
    f.filesize = kHuge;
    f.filetype = TARVO_FILETYPE_UNKNOWN;
    {
      FeedThread feed(kSeed, kHuge);
      ok = TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr) == 0;
    }
    state.PauseTiming();
    vusb::Object const *o = mtp->object(f.item_id);
    ok = ok && o != nullptr && o->complete && o->size == kHuge &&
         o->content.digest == vusb::digest_synthetic(kSeed, kHuge);
    if (!ok) state.SkipWithError("the device did not get every byte");
    TARVO_Delete_Object(device, f.item_id);
    state.ResumeTiming();
  }
  figures.verified[by_proplist ? "property list" : "ObjectInfo"] = ok;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHuge));
  TARVO_Release_Device(device);
  vusb::reset();
}

BENCHMARK_CAPTURE(BM_Send5GiB, PropList, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Send5GiB, ObjectInfo, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps the best real time of each benchmark's repetitions.
class BestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const &runs) override {
    for (Run const &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      double const s = r.GetAdjustedRealTime() /
                       benchmark::GetTimeUnitMultiplier(r.time_unit);  // seconds per iteration
      std::string const name = r.benchmark_name();
      std::string const base = name.substr(0, name.find('/'));
      auto it = best.find(base);
      if (it == best.end() || s < it->second) best[base] = s;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

void print_summary(BestReporter const &reporter) {
  printf(
      "\n1000 tracks with metadata: %zu transactions in all; the first track %zu, each later "
      "one at most %zu (%.0f ms each on a 10 ms-per-transaction device)\n",
      figures.total, figures.first, figures.later, figures.later * 10.0);
  printf("  operations of the last track:");
  for (auto const &op : figures.later_ops) printf(" 0x%04x x%zu", op.first, op.second);
  printf("\n");
  auto const send = reporter.best.find("BM_Send1GiB");
  auto const copy = reporter.best.find("BM_PlainCopy1GiB");
  if (send != reporter.best.end() && copy != reporter.best.end()) {
    double const mib = static_cast<double>(kBig) / (1 << 20);
    printf("1 GiB send %.0f MiB/s, plain copy %.0f MiB/s: the send takes %.2fx the copy\n",
           mib / send->second, mib / copy->second, send->second / copy->second);
  }
  auto const read = reporter.best.find("BM_PlainReadDigest1GiB");
  if (send != reporter.best.end() && read != reporter.best.end()) {
    double const mib = static_cast<double>(kBig) / (1 << 20);
    printf("1 GiB plain read into the device's digest %.0f MiB/s: the send takes %.2fx that\n",
           mib / read->second, send->second / read->second);
  }
  for (auto const &v : figures.verified)
    printf("5 GiB by %s: %s\n", v.first.c_str(),
           v.second ? "every byte arrived (digest checked)" : "FAILED");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  unlink(kSource);
  unlink(kTarget);
  benchmark::Shutdown();
  return 0;
}
