// Playlists and representative samples at scale: writing and reading a 1 MiB sample (time, and
// the heap the read leaves held: the sample itself, not one value record per byte), and listing
// 1 000 playlists on a player of 100 000 objects (time, and the transactions it costs: one
// GetObjectReferences per playlist, nothing per other object).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "player_scenario.h"
#include "tarvo.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;

namespace {

using tarvo::bench::player;
using tarvo::bench::plug_and_open;

// Compared with the code of every logged transaction in BM_ListPlaylists to tell the reference
// reads from the other traffic.
constexpr uint16_t kGetObjectReferences = 0x9810;

// Builds a device with one album, handle 1, the object both sample benchmarks write to and read
// from. The format table is filled in explicitly so that the album's sample limit can be set to
// exactly the size under test.
vusb::MtpConfig album_player(uint32_t sample_bytes) {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  cfg.formats = vusb::default_formats();
  // Taken by reference: a copy would leave the limit in cfg unchanged.
  for (vusb::PropDesc &d : cfg.formats[vusb::fmt::ALBUM])
    if (d.code == vusb::prop::SAMPLE_DATA) d.max_length = sample_bytes;
  vusb::NewObject alb;
  alb.handle = 1;
  alb.format = vusb::fmt::ALBUM;
  alb.name = "Cover.alb";
  cfg.objects.push_back(alb);
  return cfg;
}

// The caller owns the result and frees it with TARVO_destroy_filesampledata_t. The bytes follow i
// * 31 cut to 8 bits, so byte 9 is 279 - 256 = 23; the 300 x 300 dimensions stay the same whatever
// n is.
TARVO_filesampledata_t *cover(uint32_t n) {
  TARVO_filesampledata_t *s = TARVO_new_filesampledata_t();
  s->filetype = TARVO_FILETYPE_JPEG;
  s->width = s->height = 300;
  s->size = n;
  s->data = static_cast<char *>(malloc(n));
  for (uint32_t i = 0; i < n; i++) s->data[i] = static_cast<char>(i * 31);
  return s;
}

void BM_SendSample(benchmark::State &state) {
  uint32_t const n = static_cast<uint32_t>(state.range(0));
  TARVO_mtpdevice_t *device = plug_and_open(album_player(n));
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  TARVO_filesampledata_t *s = cover(n);
  for (auto _ : state) {
    if (TARVO_Send_Representative_Sample(device, 1, s) != 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  TARVO_destroy_filesampledata_t(s);
  TARVO_Release_Device(device);
}

void BM_GetSample(benchmark::State &state) {
  uint32_t const n = static_cast<uint32_t>(state.range(0));
  TARVO_mtpdevice_t *device = plug_and_open(album_player(n));
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  TARVO_filesampledata_t *s = cover(n);
  // Stores the sample that the timed loop reads back; its size is checked against n on every read.
  TARVO_Send_Representative_Sample(device, 1, s);
  TARVO_destroy_filesampledata_t(s);
  TARVO_filesampledata_t *back = TARVO_new_filesampledata_t();
  double held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous result is freed before the baseline is taken, so the difference shows a whole
    // new sample. The null keeps a freed pointer from reaching the next read or the final destroy.
    free(back->data);
    back->data = nullptr;
    size_t const before = mallinfo2().uordblks;
    state.ResumeTiming();
    if (TARVO_Get_Representative_Sample(device, 1, back) != 0 || back->size != n) {
      state.SkipWithError("read failed");
      break;
    }
    state.PauseTiming();
    // Overwritten in each iteration, so the counter reports the last read.
    held = static_cast<double>(mallinfo2().uordblks - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  // Heap the read leaves held, per sample byte: about 1 (the sample), where one value record per
  // byte would be 16.
  state.counters["held_per_byte"] = held / n;
  TARVO_destroy_filesampledata_t(back);
  TARVO_Release_Device(device);
}

BENCHMARK(BM_SendSample)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetSample)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 000 playlists of 10 tracks each among 100 000 objects; the tracks take the handles from
// first_track on, in order.
void BM_ListPlaylists(benchmark::State &state) {
  uint32_t const objects = static_cast<uint32_t>(state.range(0));
  uint32_t const playlists = static_cast<uint32_t>(state.range(1));
  vusb::MtpConfig cfg = player(objects - playlists);
  // Repeats the rounding in player() and must stay in step with it, or the references miss the
  // tracks. For 100 000 objects with 1 000 playlists: 99 000 tracks, 990 folders, first track 991.
  uint32_t const folders =
      (objects - playlists + tarvo::bench::kPerFolder - 1) / tarvo::bench::kPerFolder;
  uint32_t const first_track = folders + 1;
  for (uint32_t p = 0; p < playlists; p++) {
    vusb::NewObject pl;
    pl.handle = 0;  // after the tracks
    pl.format = vusb::fmt::PLAYLIST;
    pl.name = "List " + std::to_string(p) + ".pla";
    pl.props.emplace_back(vusb::prop::NAME, vusb::Value::string("List " + std::to_string(p)));
    // With first_track 991, list 0 refers to 991 to 1000 and list 99 to 1981 to 1990; list 100
    // wraps back to 991. At least 1 000 tracks must therefore exist.
    for (uint32_t k = 0; k < 10; k++) pl.references.push_back(first_track + (p * 10 + k) % 1000);
    cfg.objects.push_back(pl);
  }
  TARVO_mtpdevice_t *device = plug_and_open(std::move(cfg));
  if (device == nullptr) {
    state.SkipWithError("no device");
    return;
  }
  vusb::MtpDevice *m = vusb::devices().back()->mtp();
  // Opening the device has already caused transactions; they are counted here and subtracted
  // later.
  size_t const before = m->transactions().size();
  size_t refs_before = 0;
  for (vusb::Transaction const &t : m->transactions())
    refs_before += t.code == kGetObjectReferences;
  uint32_t found = 0;
  for (auto _ : state) {
    TARVO_playlist_t *list = TARVO_Get_Playlist_List(device);
    state.PauseTiming();
    // Reset per iteration, so the counter holds the length of one listing and not the sum of them.
    found = 0;
    while (list != nullptr) {
      TARVO_playlist_t *n = list->next;
      found++;
      TARVO_destroy_playlist_t(list);
      list = n;
    }
    state.ResumeTiming();
  }
  // Copied before the device is released, so that closing it adds nothing to the counts.
  std::vector<vusb::Transaction> const all = m->transactions();
  size_t refs = 0;
  for (vusb::Transaction const &t : all) refs += t.code == kGetObjectReferences;
  double const runs = static_cast<double>(state.iterations());
  state.counters["playlists"] = found;
  state.counters["transactions_per_list"] = static_cast<double>(all.size() - before) / runs;
  state.counters["references_reads_per_list"] = static_cast<double>(refs - refs_before) / runs;
  // What the listing would cost on a real device at 10 ms per transaction.
  state.counters["device_ms_at_10ms"] = 10.0 * static_cast<double>(all.size() - before) / runs;
  TARVO_Release_Device(device);
}

BENCHMARK(BM_ListPlaylists)
    ->Args({100000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

// Defines main, so it has to stay outside the anonymous namespace.
BENCHMARK_MAIN();
