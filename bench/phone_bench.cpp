// The phone extensions on a phone of 5 000 files in 200 folders beside a film of 5 GiB: the first
// byte at an offset of an object the cache knows (and of one a device opened lazily has not read),
// against the whole-object fetch a program without partial reads makes to reach it; and moves of
// a file and of a folder of 1 000 files, to another folder and to another storage, against the
// listing that a move by copy and delete would need afterwards. Reports the transactions the
// device answered and the time a device answering each in 10 ms would take, beside the measured
// time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../tests/core/list_support.h"
#include "tarvo.h"
#include "vusb.h"

namespace {

namespace vusb = tarvo::vusb;
using tarvo::test::destroy_chain;

constexpr double kSecondsPerTransaction = 0.010;
constexpr uint32_t kFilm = 1, kAlbums = 2, kCard = 0x00020001;
constexpr uint64_t kFilmSize = 5ull << 30;
constexpr int kFolders = 200, kFilesPerFolder = 25;

// The film in the root; Albums/ holding 200 folders of 25 tracks each (the first of them, handle
// 3, holds 1 000 more); a second storage. As phones do, it gives property lists per folder, not
// of the whole device.
vusb::MtpConfig phone() {
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  cfg.quirks.proplist_all_refused = true;
  vusb::Storage card;
  card.id = kCard;
  card.capacity = 64ull << 30;
  cfg.storages = {vusb::Storage(), card};
  cfg.storages[0].capacity = 64ull << 30;
  vusb::NewObject film;
  film.handle = kFilm;
  film.format = vusb::fmt::MP4;
  film.name = "film.mp4";
  film.content = vusb::Content::synthetic(1, kFilmSize);
  cfg.objects.push_back(film);
  vusb::NewObject albums;
  albums.handle = kAlbums;
  albums.format = vusb::fmt::ASSOCIATION;
  albums.name = "Albums";
  cfg.objects.push_back(albums);
  uint32_t next = 3;
  for (int f = 0; f < kFolders; f++) {
    vusb::NewObject d;
    d.handle = next++;
    d.parent = kAlbums;
    d.format = vusb::fmt::ASSOCIATION;
    d.name = "album " + std::to_string(f);
    cfg.objects.push_back(d);
    int const files = kFilesPerFolder + (f == 0 ? 1000 : 0);
    for (int i = 0; i < files; i++) {
      vusb::NewObject t;
      t.handle = next++;
      t.parent = d.handle;
      t.format = vusb::fmt::MP3;
      t.name = "track " + std::to_string(i) + ".mp3";
      t.content = vusb::Content::synthetic(t.handle, 4000);
      cfg.objects.push_back(t);
    }
  }
  return cfg;
}

uint32_t const kBigAlbum = 3;
uint32_t const kTrackInBigAlbum = 4;
uint32_t const kSecondAlbum = 3 + 1 + kFilesPerFolder + 1000;

struct Session {
  vusb::MtpDevice *mtp = nullptr;
  TARVO_mtpdevice_t *device = nullptr;
};

Session open_phone(bool lazy) {
  Session s;
  vusb::reset();
  s.mtp = &vusb::plug_mtp(0, phone());
  vusb::log().set_enabled(false);
  TARVO_raw_device_t *raw = nullptr;
  int n = 0;
  if (TARVO_Detect_Raw_Devices(&raw, &n) == TARVO_ERROR_NONE && n > 0)
    s.device = lazy ? TARVO_Open_Raw_Device_Lazy(&raw[0]) : TARVO_Open_Raw_Device(&raw[0]);
  free(raw);
  return s;
}

void report(benchmark::State &state, uint64_t transactions) {
  state.counters["transactions"] = static_cast<double>(transactions);
  state.counters["modelled_s_at_10ms"] = static_cast<double>(transactions) * kSecondsPerTransaction;
}

// The first byte at an offset: of the film (which every open reads), or of a track four folders
// down on a device opened lazily, whose ObjectInfo the first read asks for.
void BM_FirstByte(benchmark::State &state, uint32_t id, uint64_t offset, bool lazy) {
  TARVO_Init();
  uint64_t transactions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Session s = open_phone(lazy);
    if (s.device == nullptr) {
      state.SkipWithError("no device");
      break;
    }
    s.mtp->reset_counters();
    state.ResumeTiming();
    unsigned char byte = 0;
    unsigned int size = 0;
    int const r = TARVO_Get_Partial_Object_To_Buffer(s.device, id, offset, 1, &byte, &size);
    state.PauseTiming();
    transactions = s.mtp->transaction_count();
    TARVO_Release_Device(s.device);
    state.ResumeTiming();
    if (r != 0 || size != 1) {
      state.SkipWithError("the read failed");
      break;
    }
  }
  report(state, transactions);
  vusb::reset();
}

void BM_FirstByte_Film_Start(benchmark::State &state) {
  BM_FirstByte(state, kFilm, 0, false);
}
void BM_FirstByte_Film_Middle(benchmark::State &state) {
  BM_FirstByte(state, kFilm, kFilmSize / 2 + 12345, false);
}
void BM_FirstByte_Film_LastByte(benchmark::State &state) {
  BM_FirstByte(state, kFilm, kFilmSize - 1, false);
}
void BM_FirstByte_TrackNotRead_Lazy(benchmark::State &state) {
  BM_FirstByte(state, kTrackInBigAlbum, 3999, true);
}

// What the byte at 1 000 MiB costs without partial reads: the 1 000 MiB before it fetched, as a
// mount without partial reads fetches an object's prefix (one transaction, all those bytes).
void BM_FirstByte_ByWholeFetch(benchmark::State &state) {
  TARVO_Init();
  uint64_t transactions = 0;
  vusb::MtpConfig cfg;
  cfg.events_enabled = false;
  vusb::NewObject big;
  big.handle = 1;
  big.format = vusb::fmt::MP4;
  big.name = "prefix.mp4";
  big.content = vusb::Content::synthetic(1, 1000ull << 20);
  cfg.objects.push_back(big);
  for (auto _ : state) {
    state.PauseTiming();
    vusb::reset();
    vusb::MtpDevice &mtp = vusb::plug_mtp(0, cfg);
    vusb::log().set_enabled(false);
    TARVO_mtpdevice_t *device = TARVO_Get_First_Device();
    mtp.reset_counters();
    int const fd = open("/dev/null", O_WRONLY);
    state.ResumeTiming();
    int const r = TARVO_Get_File_To_File_Descriptor(device, 1, fd, nullptr, nullptr);
    state.PauseTiming();
    close(fd);
    transactions = mtp.transaction_count();
    TARVO_Release_Device(device);
    state.ResumeTiming();
    if (r != 0) {
      state.SkipWithError("the fetch failed");
      break;
    }
  }
  report(state, transactions);
  state.counters["bytes_moved"] = static_cast<double>(1000ull << 20);
  vusb::reset();
}

// A move, and the listing after it: it needs no transaction, where a move by copy and delete
// would have the cache read again.
void BM_Move(benchmark::State &state, uint32_t id, uint32_t storage, uint32_t parent) {
  TARVO_Init();
  uint64_t transactions = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Session s = open_phone(false);
    if (s.device == nullptr) {
      state.SkipWithError("no device");
      break;
    }
    s.mtp->reset_counters();
    state.ResumeTiming();
    int const r = TARVO_Move_Object(s.device, id, storage, parent);
    state.PauseTiming();
    transactions = s.mtp->transaction_count();
    s.mtp->reset_counters();
    destroy_chain(TARVO_Get_Filelisting_With_Callback(s.device, nullptr, nullptr),
                  TARVO_destroy_file_t);
    after = s.mtp->transaction_count();
    TARVO_Release_Device(s.device);
    state.ResumeTiming();
    if (r != 0) {
      state.SkipWithError("the move failed");
      break;
    }
  }
  report(state, transactions);
  state.counters["listing_after"] = static_cast<double>(after);
  vusb::reset();
}

void BM_Move_File_ToAFolder(benchmark::State &state) {
  BM_Move(state, kTrackInBigAlbum, 0, kSecondAlbum);
}
void BM_Move_FolderOf1025Files_ToAFolder(benchmark::State &state) {
  BM_Move(state, kBigAlbum, 0, kSecondAlbum);
}
void BM_Move_FolderOf1025Files_ToTheOtherStorage(benchmark::State &state) {
  BM_Move(state, kBigAlbum, kCard, 0);
}

// What the cache costs to read again after a change it cannot follow: the device read whole.
void BM_Relist(benchmark::State &state) {
  TARVO_Init();
  uint64_t transactions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vusb::reset();
    vusb::MtpConfig cfg = phone();
    vusb::MtpDevice &mtp = vusb::plug_mtp(0, cfg);
    vusb::log().set_enabled(false);
    mtp.reset_counters();
    state.ResumeTiming();
    TARVO_mtpdevice_t *device = TARVO_Get_First_Device();
    state.PauseTiming();
    transactions = mtp.transaction_count();
    if (device != nullptr) TARVO_Release_Device(device);
    state.ResumeTiming();
  }
  report(state, transactions);
  vusb::reset();
}

BENCHMARK(BM_FirstByte_Film_Start)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByte_Film_Middle)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByte_Film_LastByte)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByte_TrackNotRead_Lazy)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByte_ByWholeFetch)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Move_File_ToAFolder)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Move_FolderOf1025Files_ToAFolder)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Move_FolderOf1025Files_ToTheOtherStorage)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relist)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
