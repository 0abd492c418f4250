// What a USB 2.0 link would make of the library's transfers. Fetches and sends through the public
// API run against the virtual device with its link model on (vusb/README.md: high speed, 13
// packets of 512 bytes per 125 us microframe, at most 53.248 MB/s of payload; full speed, 19
// packets of 64 bytes per 1 ms frame, at most 1.216 MB/s; 100 us per bulk call and a wait for
// the next frame) and 10 ms of device time per transaction: 1 GiB, 200 MiB, and 2 000 files of
// 1-20 KB, each way, at both speeds; and against umtp-responder behind the bridge at high speed
// (its own time is its own: only the link is modelled).
//
// For each it reports the data phase's bytes over its modelled time from its first byte to its
// last, as MB/s and as the fraction of the link's limit; the bulk calls per MiB (the virtual
// device's log counts them); and the whole operation's modelled time with its transactions'
// share beside it (their 10 ms each are not in the data phase). For the small files, their time
// split into their transactions', their bytes' at the link's limit, and what their bulk calls
// add beyond that. Goals: at least 90 % of the link for
// 1 GiB and 200 MiB both ways at both speeds, at most 2 bulk calls per MiB, small files bound by
// their transactions. Run it from a Release build:
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_BENCH=ON
//   cmake --build build/rel -j 8 --target link_bench
//   build/rel/bench/link_bench
// Nothing sleeps: the time is the device's virtual clock, the run takes seconds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "../tests/core/transfer_support.h"
#include "../tests/interop/umtp_peer.h"
#include "player_scenario.h"
#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;
using tarvo::test::FeedThread;

namespace {

constexpr uint64_t kLatencyNs = 10000000;  // per transaction
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSeed = 77;
constexpr uint32_t kSmallFiles = 2000;
constexpr uint16_t kGetObject = 0x1009, kSendObject = 0x100d;

struct Speed {
  char const *name;
  vusb::LinkSpeed link;
  uint16_t packet;
  double limit_mbps;  // payload the link carries at most, 1e6 bytes per second
};
Speed const kHigh = {"high", vusb::LinkSpeed::kHighSpeed, 512, 13 * 512 / 125e-6 / 1e6};
Speed const kFull = {"full", vusb::LinkSpeed::kFullSpeed, 64, 19 * 64 / 1e-3 / 1e6};

uint32_t small_size(uint32_t i) {
  return 1024 + (i * 7919) % (19 * 1024);
}

// What one run measured.
struct Figure {
  std::string what, speed;
  uint64_t bytes = 0;
  double data_s = 0;   // the data phase from first to last byte (large objects)
  double calls = 0;    // bulk calls of the whole operation
  double whole_s = 0;  // the operation's modelled time
  uint64_t transactions = 0;
  double limit_mbps = 0;
  bool small = false;  // many files: the data phases are not summed
  bool ok = false;
};
std::vector<Figure> g_figures;

// A request container among the log's writes: its length field is the write's length.
bool is_request(vusb::LogEntry const &e, uint16_t code) {
  if (e.call != vusb::Call::bulk_write || e.data.size() < 8 || e.result < 12 || e.result > 32)
    return false;
  uint32_t const length = e.data[0] | e.data[1] << 8 | e.data[2] << 16 | uint32_t(e.data[3]) << 24;
  return length == uint32_t(e.result) && e.data[4] == 1 && e.data[5] == 0 &&
         (e.data[6] | e.data[7] << 8) == code;
}

// The data phase of the last transaction of operation `code` in the log: for a send, its writes
// after the request up to the response's read; for a fetch, its reads after the request but the
// last one, which is the response. From the start of its first packet to the end of the last.
bool data_phase(std::vector<vusb::LogEntry> const &log, uint16_t code, bool sends, double *s) {
  size_t request = log.size();
  for (size_t i = 0; i < log.size(); i++)
    if (is_request(log[i], code)) request = i;
  if (request == log.size()) return false;
  std::vector<vusb::LogEntry const *> phase;
  for (size_t i = request + 1; i < log.size(); i++) {
    vusb::LogEntry const &e = log[i];
    if (e.call != vusb::Call::bulk_read && e.call != vusb::Call::bulk_write) continue;
    if (e.call == vusb::Call::bulk_write && e.result >= 12 && e.result <= 32 && !sends) break;
    if (sends && e.call == vusb::Call::bulk_read) break;
    if (e.data_size > 0) phase.push_back(&e);
  }
  if (!sends && !phase.empty()) phase.pop_back();  // the response
  if (phase.empty()) return false;
  *s = static_cast<double>(phase.back()->end_ns - phase.front()->start_ns) / 1e9;
  return true;
}

// The virtual player: 10 ms per transaction, the link model at `speed`, nothing in the log yet.
TARVO_mtpdevice_t *open_player(vusb::MtpConfig cfg, Speed const &speed, vusb::MtpDevice **mtp) {
  cfg.events_enabled = false;
  cfg.transaction_latency_ns = kLatencyNs;
  cfg.usb = vusb::mtp_descriptors(0x0b20, 0xddee, speed.packet);
  cfg.storages.resize(1);
  cfg.storages[0].capacity = 64ull << 30;
  TARVO_mtpdevice_t *device = tarvo::bench::plug_and_open(std::move(cfg));
  *mtp = nullptr;
  for (vusb::Device *d : vusb::devices())
    if (d->mtp() != nullptr) *mtp = d->mtp();
  if (device == nullptr || *mtp == nullptr) return nullptr;
  vusb::device_of(**mtp).set_link(speed.link);
  return device;
}

// The log as the runs need it: every call, a prefix long enough for headers, room for the calls
// of the smallest transfer sizes.
void start_log() {
  vusb::Log log = vusb::log();
  log.set_prefix_limit(16);
  log.set_entry_limit(4u << 20);
  log.set_enabled(true);
  log.clear();
}

double bulk_calls() {
  return static_cast<double>(vusb::log().count(vusb::Call::bulk_read) +
                             vusb::log().count(vusb::Call::bulk_write));
}

// Counters of the device around one operation.
struct Clock {
  vusb::Device &dev;
  vusb::MtpDevice *mtp;
  uint64_t t0, tx0;
  Clock(vusb::Device &d, vusb::MtpDevice *m)
      : dev(d), mtp(m), t0(d.virtual_time_ns()), tx0(m != nullptr ? m->transaction_count() : 0) {}
  void end(Figure *f) const {
    f->whole_s = static_cast<double>(dev.virtual_time_ns() - t0) / 1e9;
    f->calls = bulk_calls();
    f->transactions = mtp != nullptr ? mtp->transaction_count() - tx0
                                     : vusb::request_containers(vusb::log().entries());
  }
};

void report(benchmark::State &state, Figure const &f) {
  if (f.data_s > 0) {
    double const mbps = static_cast<double>(f.bytes) / 1e6 / f.data_s;
    state.counters["link_MBps"] = mbps;
    state.counters["of_limit"] = mbps / f.limit_mbps;
    state.counters["calls_per_MiB"] = f.calls / (static_cast<double>(f.bytes) / kMiB);
  }
  state.counters["modelled_s"] = f.whole_s;
  state.counters["transactions"] = static_cast<double>(f.transactions);
  g_figures.push_back(f);
}

Figure figure(std::string what, Speed const &speed, uint64_t bytes, bool small = false) {
  Figure f;
  f.what = std::move(what);
  f.speed = speed.name;
  f.bytes = bytes;
  f.limit_mbps = speed.limit_mbps;
  f.small = small;
  return f;
}

// Ends a run: its figure, or the failure, and a fresh universe.
void finish(benchmark::State &state, Figure const &f, TARVO_mtpdevice_t *device,
            char const *failure) {
  if (!f.ok) state.SkipWithError(failure);
  report(state, f);
  TARVO_Release_Device(device);
  vusb::reset();
}

TARVO_file_t file_record(char const *name, uint64_t size) {
  TARVO_file_t file;
  memset(&file, 0, sizeof file);
  file.filename = const_cast<char *>(name);
  file.filesize = size;
  file.filetype = TARVO_FILETYPE_UNKNOWN;
  return file;
}

// A fetch of one object of `size` bytes into /dev/null.
void BM_Fetch(benchmark::State &state, Speed speed, uint64_t size) {
  vusb::MtpConfig cfg;
  vusb::NewObject object;
  object.name = "object.bin";
  object.content = vusb::Content::synthetic(kSeed, size);
  cfg.objects.push_back(object);
  vusb::MtpDevice *mtp = nullptr;
  TARVO_mtpdevice_t *device = open_player(std::move(cfg), speed, &mtp);
  if (device == nullptr) return state.SkipWithError("no device");
  uint32_t const id = mtp->find("object.bin")->handle;
  int const sink = open("/dev/null", O_WRONLY);
  Figure f = figure("fetch " + std::to_string(size / kMiB) + " MiB", speed, size);
  for (auto _ : state) {
    start_log();
    Clock clock(vusb::device_of(*mtp), mtp);
    f.ok = TARVO_Get_File_To_File_Descriptor(device, id, sink, nullptr, nullptr) == 0;
    clock.end(&f);
    f.ok = data_phase(vusb::log().entries(), kGetObject, false, &f.data_s) && f.ok;
  }
  close(sink);
  finish(state, f, device, "the fetch failed");
}

// A send of `size` synthetic bytes from a pipe; the device's digest checks them.
void BM_Send(benchmark::State &state, Speed speed, uint64_t size) {
  signal(SIGPIPE, SIG_IGN);
  vusb::MtpDevice *mtp = nullptr;
  TARVO_mtpdevice_t *device = open_player(vusb::MtpConfig(), speed, &mtp);
  if (device == nullptr) return state.SkipWithError("no device");
  Figure f = figure("send " + std::to_string(size / kMiB) + " MiB", speed, size);
  for (auto _ : state) {
    TARVO_file_t file = file_record("object.bin", size);
    FeedThread feed(kSeed, size);
    start_log();
    Clock clock(vusb::device_of(*mtp), mtp);
    f.ok = TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &file, nullptr, nullptr) == 0;
    clock.end(&f);
    f.ok = data_phase(vusb::log().entries(), kSendObject, true, &f.data_s) && f.ok;
    vusb::Object const *o = mtp->object(file.item_id);
    f.ok = f.ok && o != nullptr && o->complete &&
           o->content.digest == vusb::digest_synthetic(kSeed, size);
  }
  finish(state, f, device, "the send failed");
}

// 2 000 files of 1-20 KB fetched one after the other into one descriptor.
void BM_FetchSmallFiles(benchmark::State &state, Speed speed) {
  vusb::MtpConfig cfg;
  uint64_t bytes = 0;
  for (uint32_t i = 1; i <= kSmallFiles; i++) {
    vusb::NewObject object;
    object.handle = i;
    object.name = "file" + std::to_string(i) + ".bin";
    object.content = vusb::Content::synthetic(i, small_size(i));
    bytes += small_size(i);
    cfg.objects.push_back(object);
  }
  vusb::MtpDevice *mtp = nullptr;
  TARVO_mtpdevice_t *device = open_player(std::move(cfg), speed, &mtp);
  if (device == nullptr) return state.SkipWithError("no device");
  int const sink = open("/dev/null", O_WRONLY);
  Figure f = figure("fetch 2000 files", speed, bytes, true);
  for (auto _ : state) {
    start_log();
    Clock clock(vusb::device_of(*mtp), mtp);
    f.ok = true;
    for (uint32_t i = 1; i <= kSmallFiles; i++)
      f.ok = TARVO_Get_File_To_File_Descriptor(device, i, sink, nullptr, nullptr) == 0 && f.ok;
    clock.end(&f);
  }
  close(sink);
  finish(state, f, device, "a fetch failed");
}

// 2 000 files of 1-20 KB sent one after the other from one local file.
void BM_SendSmallFiles(benchmark::State &state, Speed speed) {
  char path[] = "/tmp/tarvo-link-bench-XXXXXX";
  int const src = mkstemp(path);
  if (src < 0) return state.SkipWithError("no source file");
  unlink(path);
  std::vector<uint8_t> bytes(20 * 1024);
  vusb::synthetic_fill(kSeed, 0, bytes.data(), bytes.size());
  if (write(src, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return state.SkipWithError("no source file");
  vusb::MtpDevice *mtp = nullptr;
  TARVO_mtpdevice_t *device = open_player(vusb::MtpConfig(), speed, &mtp);
  if (device == nullptr) return state.SkipWithError("no device");
  Figure f = figure("send 2000 files", speed, 0, true);
  for (auto _ : state) {
    start_log();
    Clock clock(vusb::device_of(*mtp), mtp);
    f.ok = true;
    f.bytes = 0;
    for (uint32_t i = 1; i <= kSmallFiles; i++) {
      std::string const name = "file" + std::to_string(i) + ".bin";
      TARVO_file_t file = file_record(name.c_str(), small_size(i));
      lseek(src, 0, SEEK_SET);
      f.ok =
          TARVO_Send_File_From_File_Descriptor(device, src, &file, nullptr, nullptr) == 0 && f.ok;
      f.bytes += small_size(i);
    }
    clock.end(&f);
  }
  close(src);
  finish(state, f, device, "a send failed");
}

// umtp-responder behind the bridge at high speed: one object each way.
void BM_Bridge(benchmark::State &state, uint64_t size, bool sends) {
  signal(SIGPIPE, SIG_IGN);
  tarvo::test::UmtpPeer peer;
  std::string const bytes = tarvo::test::pattern(static_cast<size_t>(size), 5);
  if (!peer.make_store() ||
      (!sends && !tarvo::test::write_file(peer.store() + "/object.bin", bytes)))
    return state.SkipWithError("could not make the store");
  if (!peer.start(TARVO_FFS_STANDIN, 600)) return state.SkipWithError("no responder");
  std::string why;
  TARVO_mtpdevice_t *device = peer.open(&why);
  if (device == nullptr) return state.SkipWithError(why.c_str());
  vusb::Device *bridge = vusb::devices().back();
  bridge->set_link(kHigh.link);
  uint32_t id = 0;
  if (!sends) {
    TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    for (TARVO_file_t *f = files; f != nullptr;) {
      if (f->filename != nullptr && strcmp(f->filename, "object.bin") == 0) id = f->item_id;
      TARVO_file_t *next = f->next;
      TARVO_destroy_file_t(f);
      f = next;
    }
  }
  std::string const local = peer.store() + "/../local.bin";
  if (sends && !tarvo::test::write_file(local, bytes)) return state.SkipWithError("no local file");
  Figure f = figure(
      std::string(sends ? "bridge send " : "bridge fetch ") + std::to_string(size / kMiB) + " MiB",
      kHigh, size);
  for (auto _ : state) {
    start_log();
    Clock clock(*bridge, nullptr);
    if (sends) {
      TARVO_file_t *meta = TARVO_new_file_t();
      meta->filename = strdup("sent.bin");
      meta->filesize = size;
      meta->filetype = TARVO_FILETYPE_UNKNOWN;
      f.ok = TARVO_Send_File_From_File(device, local.c_str(), meta, nullptr, nullptr) == 0;
      TARVO_destroy_file_t(meta);
    } else {
      int const sink = open("/dev/null", O_WRONLY);
      f.ok = id != 0 && TARVO_Get_File_To_File_Descriptor(device, id, sink, nullptr, nullptr) == 0;
      close(sink);
    }
    clock.end(&f);
    f.ok = data_phase(vusb::log().entries(), sends ? kSendObject : kGetObject, sends, &f.data_s) &&
           f.ok;
  }
  vusb::log().set_enabled(false);
  if (sends) f.ok = f.ok && tarvo::test::read_file(peer.store() + "/sent.bin") == bytes;
  unlink(local.c_str());
  finish(state, f, device, "the transfer failed");
}

void print_figures() {
  if (g_figures.empty()) return;
  printf(
      "\nThe link model (high speed at most %.3f MB/s, full speed %.3f MB/s of payload; 100 us "
      "per bulk call), 10 ms per transaction on the virtual device (none modelled on the "
      "bridge):\n",
      kHigh.limit_mbps, kFull.limit_mbps);
  printf("%-22s %-5s %9s %10s %9s %10s %12s %12s %14s\n", "", "speed", "MB", "link MB/s",
         "of limit", "calls/MiB", "data phase", "whole", "transactions");
  bool goals = true;
  for (Figure const &f : g_figures) {
    double const mb = static_cast<double>(f.bytes) / 1e6;
    double const tx_s = static_cast<double>(f.transactions) * kLatencyNs / 1e9;
    if (f.small) {
      // Small files: the time the link needs for their bytes at its limit, what the bulk calls
      // add to that (their fixed cost and the waits for the next frame), and the transactions.
      double const payload_s = mb / f.limit_mbps;
      double const calls_s = f.whole_s - tx_s - payload_s;
      printf("%-22s %-5s %9.1f %31s %12s %10.2f s %6llu (%.1f s)\n", f.what.c_str(),
             f.speed.c_str(), mb,
             (std::to_string(f.calls / kSmallFiles).substr(0, 4) + " calls/file").c_str(), "",
             f.whole_s, static_cast<unsigned long long>(f.transactions), tx_s);
      printf(
          "%-22s       per file: transactions %.2f ms, bytes at the link's limit %.2f ms, "
          "bulk calls beyond that %.2f ms%s\n",
          "", tx_s * 1e3 / kSmallFiles, payload_s * 1e3 / kSmallFiles, calls_s * 1e3 / kSmallFiles,
          calls_s < tx_s ? "" : "  BOUND BY BULK CALLS");
      goals = goals && f.ok && calls_s < tx_s;
      continue;
    }
    double const mbps = mb / f.data_s;
    double const of = mbps / f.limit_mbps;
    double const per_mib = f.calls / (static_cast<double>(f.bytes) / kMiB);
    printf("%-22s %-5s %9.1f %10.2f %8.1f %% %10.3f %10.3f s %10.3f s %6llu (%.2f s)%s\n",
           f.what.c_str(), f.speed.c_str(), mb, mbps, of * 100, per_mib, f.data_s, f.whole_s,
           static_cast<unsigned long long>(f.transactions), tx_s,
           of >= 0.9 && per_mib <= 2 ? "" : "  BELOW THE GOAL");
    goals = goals && f.ok && of >= 0.9 && per_mib <= 2;
  }
  printf(
      "goals (at least 90 %% of the link and at most 2 bulk calls per MiB for large objects; "
      "small files: their bulk calls add less than their transactions cost): %s\n",
      goals ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (Speed const &speed : {kHigh, kFull}) {
    std::string const s = speed.name;
    for (uint64_t size : {1ull << 30, 200ull << 20}) {
      std::string const mib = std::to_string(size / kMiB) + "MiB";
      benchmark::RegisterBenchmark(("BM_Fetch/" + s + "/" + mib).c_str(), BM_Fetch, speed, size)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Send/" + s + "/" + mib).c_str(), BM_Send, speed, size)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("BM_FetchSmallFiles/" + s).c_str(), BM_FetchSmallFiles, speed)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_SendSmallFiles/" + s).c_str(), BM_SendSmallFiles, speed)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  if (tarvo::test::responder_installed()) {
    for (uint64_t size : {1ull << 30, 200ull << 20})
      for (bool sends : {false, true})
        benchmark::RegisterBenchmark((std::string("BM_Bridge/") + (sends ? "send/" : "fetch/") +
                                      std::to_string(size / kMiB) + "MiB")
                                         .c_str(),
                                     BM_Bridge, size, sends)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
  } else {
    printf("umtp-responder is not installed (%s): no bridge runs\n", tarvo::test::kResponder);
  }
  benchmark::RunSpecifiedBenchmarks();
  print_figures();
  benchmark::Shutdown();
  return 0;
}
