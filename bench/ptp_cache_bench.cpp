// The session property cache at 1 000, 10 000 and 100 000 objects of 20 properties each
// (20 000, 200 000 and 2 000 000 entries): lookups, removal and re-adding of an object. A small
// in-process transport answers GetObjectInfo and GetObjectPropList. After the runs the cost at
// each size is printed relative to the smallest; a cost independent of the cache size keeps
// every ratio near 1. Decoding whole-device property lists, in handle order and not, is timed
// at the same sizes.

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ptp.h"

namespace {

constexpr int kProps = 20;

void put16(std::vector<unsigned char> &b, uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void put32(std::vector<unsigned char> &b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// Answers every transaction with OK; GetObjectInfo and GetObjectPropList with a dataset.
struct Device {
  std::vector<unsigned char> pending;
  uint32_t tid = 0;

  static Device *of(PTPParams *p) { return static_cast<Device *>(p->data); }
  static uint16_t sendreq(PTPParams *p, PTPContainer *req, PTPTransfer *) {
    Device *d = of(p);
    d->tid = req->Transaction_ID;
    d->pending.clear();
    if (req->Code == PTP_OC_GetObjectInfo) {
      put32(d->pending, 0x00010001);
      put16(d->pending, PTP_OFC_MP3);
      d->pending.resize(52, 0);
      for (int i = 0; i < 3; i++) d->pending.push_back(0);
    } else if (req->Code == PTP_OC_MTP_GetObjPropList) {
      put32(d->pending, kProps);
      for (int i = 0; i < kProps; i++) {
        put32(d->pending, req->Param1);
        put16(d->pending, static_cast<uint16_t>(0xDC01 + i));
        put16(d->pending, PTP_DTC_UINT32);
        put32(d->pending, req->Param1 + i);
      }
    }
    return PTP_RC_OK;
  }
  static uint16_t senddata(PTPParams *, PTPContainer *, unsigned long, PTPDataHandler *,
                           PTPTransfer *) {
    return PTP_RC_OK;
  }
  static uint16_t getdata(PTPParams *p, PTPContainer *, PTPDataHandler *h, PTPTransfer *) {
    Device *d = of(p);
    unsigned long put = 0;
    return h->putfunc(p, h->priv, d->pending.size(), d->pending.data(), &put);
  }
  static uint16_t getresp(PTPParams *p, PTPContainer *resp, PTPTransfer *) {
    resp->Code = PTP_RC_OK;
    resp->Transaction_ID = of(p)->tid;
    return PTP_RC_OK;
  }
  static uint16_t cancelreq(PTPParams *, uint32_t) { return PTP_RC_OK; }
};

void quiet(void *, const char *, va_list) {}

struct Cache {
  explicit Cache(uint32_t objects) {
    memset(&params, 0, sizeof(params));
    params.byteorder = PTP_DL_LE;
    params.sendreq_func = Device::sendreq;
    params.senddata_func = Device::senddata;
    params.getdata_func = Device::getdata;
    params.getresp_func = Device::getresp;
    params.cancelreq_func = Device::cancelreq;
    params.debug_func = quiet;
    params.error_func = quiet;
    params.data = &device;
    params.cd_locale_to_ucs2 = iconv_open("UCS-2LE", "UTF-8");
    params.cd_ucs2_to_locale = iconv_open("UTF-8", "UCS-2LE");
    params.nrofprops = static_cast<int>(objects * kProps);
    params.props = static_cast<MTPProperties *>(calloc(params.nrofprops, sizeof(MTPProperties)));
    params.handles.n = objects;
    params.handles.Handler = static_cast<uint32_t *>(malloc(objects * sizeof(uint32_t)));
    params.objectinfo = static_cast<PTPObjectInfo *>(calloc(objects, sizeof(PTPObjectInfo)));
    for (uint32_t o = 0; o < objects; o++) {
      params.handles.Handler[o] = o + 1;
      for (int i = 0; i < kProps; i++) {
        MTPProperties &e = params.props[o * kProps + i];
        e.ObjectHandle = o + 1;
        e.property = static_cast<uint16_t>(0xDC01 + i);
        e.datatype = PTP_DTC_UINT32;
        e.propval.u32 = o + i;
      }
    }
    ptp_find_object_prop_in_cache(&params, 1, 0xDC01);  // builds the index
  }
  ~Cache() {
    ptp_free_params(&params);
    iconv_close(params.cd_locale_to_ucs2);
    iconv_close(params.cd_ucs2_to_locale);
  }
  Device device;
  PTPParams params;
};

uint32_t objects_of(const benchmark::State &state) {
  return static_cast<uint32_t>(state.range(0));
}

void BM_Find(benchmark::State &state) {
  Cache cache(objects_of(state));
  std::mt19937 rng(1);
  for (auto _ : state) {
    uint32_t const h = 1 + rng() % objects_of(state);
    benchmark::DoNotOptimize(
        ptp_find_object_prop_in_cache(&cache.params, h, 0xDC01 + rng() % kProps));
  }
}

// The object that was added last is removed and added again: the update of one object's
// metadata.
void BM_RemoveAddLast(benchmark::State &state) {
  Cache cache(objects_of(state));
  uint32_t const h = objects_of(state);
  for (auto _ : state) {
    ptp_remove_object_from_cache(&cache.params, h);
    ptp_add_object_to_cache(&cache.params, h);
  }
}

// A random object is removed and added again at the end.
void BM_RemoveAddRandom(benchmark::State &state) {
  Cache cache(objects_of(state));
  std::mt19937 rng(2);
  for (auto _ : state) {
    uint32_t const h = 1 + rng() % objects_of(state);
    ptp_remove_object_from_cache(&cache.params, h);
    ptp_add_object_to_cache(&cache.params, h);
  }
}

// The property cache's own share: objects of random place in props that are not in the object
// list (each is removed once, then added again at the end). The rest of BM_RemoveAddRandom is
// the order-keeping move of the object list's tail (handle and ObjectInfo, about 100 bytes per
// object behind the removed one), which keeps listings in their order.
void BM_RemoveAddRandomPropsOnly(benchmark::State &state) {
  Cache cache(objects_of(state));
  for (uint32_t i = 0; i < cache.params.handles.n; i++)
    ptp_free_objectinfo(&cache.params.objectinfo[i]);
  free(cache.params.handles.Handler);
  free(cache.params.objectinfo);
  cache.params.handles = PTPObjectHandles{0, nullptr};
  cache.params.objectinfo = nullptr;
  ptp_find_object_prop_in_cache(&cache.params, 1, 0xDC01);  // the index notices, rebuilds here
  std::vector<uint32_t> order(objects_of(state));
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  size_t next = 0;
  for (auto _ : state) {
    uint32_t const h = order[next++ % order.size()];
    ptp_remove_object_from_cache(&cache.params, h);
    ptp_add_object_to_cache(&cache.params, h);
  }
}

// Decoding a whole-device property list of 20 properties per object. Devices send the objects
// in handle order as a rule, which the decoder recognises in one pass and leaves as it is; a
// list in another object order is sorted (stably, each object's elements staying together).
std::vector<unsigned char> whole_device_list(uint32_t objects, bool in_order) {
  std::vector<uint32_t> order(objects);
  for (uint32_t i = 0; i < objects; i++) order[i] = i + 1;
  if (!in_order) std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::vector<unsigned char> b;
  put32(b, objects * kProps);
  for (uint32_t h : order)
    for (int i = 0; i < kProps; i++) {
      put32(b, h);
      put16(b, static_cast<uint16_t>(0xDC01 + i));
      put16(b, PTP_DTC_UINT32);
      put32(b, h + i);
    }
  return b;
}

void decode_list(benchmark::State &state, bool in_order) {
  std::vector<unsigned char> const list =
      whole_device_list(static_cast<uint32_t>(objects_of(state)), in_order);
  PTPParams params{};
  params.byteorder = PTP_DL_LE;
  for (auto _ : state) {
    MTPProperties *props = nullptr;
    int const n =
        ptp_decode_proplist(&params, list.data(), static_cast<unsigned int>(list.size()), &props);
    benchmark::DoNotOptimize(props);
    ptp_destroy_object_prop_list(props, n);
  }
}

void BM_DecodeListInOrder(benchmark::State &state) {
  decode_list(state, true);
}
void BM_DecodeListShuffled(benchmark::State &state) {
  decode_list(state, false);
}

BENCHMARK(BM_Find)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_DecodeListInOrder)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_DecodeListShuffled)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RemoveAddLast)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RemoveAddRandom)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RemoveAddRandomPropsOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1000);

// Keeps the per-iteration times to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      std::string const name = r.benchmark_name();
      size_t const slash = name.find('/');
      times_[name.substr(0, slash)][std::stol(name.substr(slash + 1))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\ncost relative to 20 000 entries (1 000 objects):\n");
    for (const auto &[name, by_size] : times_) {
      double const base = by_size.begin()->second;
      printf("  %-28s", name.c_str());
      for (const auto &[objects, t] : by_size)
        printf("  %8ld entries: %5.2fx", objects * kProps, t / base);
      printf("\n");
    }
  }

 private:
  std::map<std::string, std::map<long, double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
