// Device events: 1 000 objects appear on a device of 10 000 while the application holds it open
// (a phone that takes pictures), each with its ObjectAdded event; the application reads the events
// with TARVO_Read_Event and then lists the files. An event storm of 5 000 ObjectAdded events for
// objects that do not exist. Devices that give the whole-device property list, a property list per
// folder, or no property lists, opened ordinarily and lazily (the new objects in a folder read at
// the open, so that each is read when the folder is asked for again). Reports the transactions
// the device answered for the events and for the listing after them, and the time a device
// answering each in 10 ms would take.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "../tests/core/list_support.h"
#include "player_scenario.h"
#include "tarvo.h"
#include "vusb.h"

namespace {

namespace vusb = tarvo::vusb;
using tarvo::bench::plug_and_detect;
using tarvo::test::destroy_chain;
using tarvo::test::free_lists;

constexpr double kSecondsPerTransaction = 0.010;
constexpr uint32_t kObjects = 10000;
constexpr uint32_t kAdded = 1000;
constexpr uint32_t kStorm = 5000;

// A folder DCIM at the root with the device's files in 100 folders below it.
vusb::MtpConfig phone(uint32_t storm) {
  vusb::MtpConfig cfg;
  cfg.event_queue_limit = 0;
  cfg.event_faults.storm = storm;
  vusb::NewObject dcim;
  dcim.handle = 1;
  dcim.format = vusb::fmt::ASSOCIATION;
  dcim.name = "DCIM";
  cfg.objects.push_back(dcim);
  for (uint32_t i = 0; i < 100; i++) {
    vusb::NewObject d;
    d.handle = 2 + i;
    d.parent = 1;
    d.format = vusb::fmt::ASSOCIATION;
    d.name = "folder " + std::to_string(i);
    cfg.objects.push_back(d);
  }
  for (uint32_t i = 0; i < kObjects; i++) {
    vusb::NewObject f;
    f.handle = 200 + i;
    f.parent = 2 + i % 100;
    f.format = vusb::fmt::JPEG;
    f.name = "IMG_" + std::to_string(i) + ".jpg";
    f.content = vusb::Content::synthetic(f.handle, 2000000);
    cfg.objects.push_back(f);
  }
  return cfg;
}

// Reads every event the device has; the number handed out.
uint32_t read_all_events(TARVO_mtpdevice_t *device) {
  uint32_t n = 0;
  TARVO_event_t e;
  while (TARVO_Read_Event(device, 0, &e) == 0) n++;
  return n;
}

void BM_Events(benchmark::State &state, uint32_t flags, bool lazy, bool storm) {
  uint64_t event_transactions = 0, listing_transactions = 0;
  uint32_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TARVO_raw_device_t *raw = plug_and_detect(phone(storm ? kStorm : 0), flags);
    TARVO_mtpdevice_t *device = nullptr;
    if (raw != nullptr)
      device = lazy ? TARVO_Open_Raw_Device_Lazy(raw) : TARVO_Open_Raw_Device(raw);
    free(raw);
    if (device == nullptr) {
      state.SkipWithError("no device");
      break;
    }
    vusb::MtpDevice *mtp = nullptr;
    for (vusb::Device *d : vusb::devices())
      if (d->mtp() != nullptr) mtp = d->mtp();
    uint32_t const storage = device->storage != nullptr ? device->storage->id : 0;
    TARVO_file_t *files = nullptr;
    TARVO_folder_t *folders = nullptr;
    if (lazy) {
      // The folder the pictures go to, read before they come.
      TARVO_Get_Folder_Contents(device, storage, 2, &files, &folders);
      free_lists(files, folders);
    }
    TARVO_event_t e;
    if (!storm) {
      TARVO_Read_Event(device, 0, &e);
      for (uint32_t i = 0; i < kAdded; i++) {
        vusb::NewObject f;
        f.parent = 2;
        f.format = vusb::fmt::JPEG;
        f.name = "NEW_" + std::to_string(i) + ".jpg";
        f.content = vusb::Content::synthetic(i, 3000000);
        mtp->add_object(f);
      }
    }
    uint64_t const before = mtp->transaction_count();
    state.ResumeTiming();

    events = read_all_events(device);

    state.PauseTiming();
    uint64_t const after = mtp->transaction_count();
    event_transactions = after - before;
    if (lazy) {
      TARVO_Get_Folder_Contents(device, storage, 2, &files, &folders);
      free_lists(files, folders);
    } else {
      destroy_chain(TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr),
                    TARVO_destroy_file_t);
    }
    listing_transactions = mtp->transaction_count() - after;
    TARVO_Clear_Errorstack(device);
    TARVO_Release_Device(device);
    state.ResumeTiming();
  }
  state.counters["events"] = events;
  state.counters["transactions"] = static_cast<double>(event_transactions);
  state.counters["listing_transactions"] = static_cast<double>(listing_transactions);
  state.counters["modelled_s_at_10ms"] =
      static_cast<double>(event_transactions + listing_transactions) * kSecondsPerTransaction;
  vusb::reset();
}

void BM_Added_WholeList(benchmark::State &state) {
  BM_Events(state, 0, false, false);
}
void BM_Added_PerFolderLists(benchmark::State &state) {
  BM_Events(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, false, false);
}
void BM_Added_PerObject(benchmark::State &state) {
  BM_Events(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, false, false);
}
void BM_Added_Lazy_PerFolderLists(benchmark::State &state) {
  BM_Events(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, true, false);
}
void BM_Storm_WholeList(benchmark::State &state) {
  BM_Events(state, 0, false, true);
}
void BM_Storm_PerObject(benchmark::State &state) {
  BM_Events(state, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, false, true);
}

BENCHMARK(BM_Added_WholeList)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Added_PerFolderLists)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Added_PerObject)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Added_Lazy_PerFolderLists)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Storm_WholeList)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Storm_PerObject)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
