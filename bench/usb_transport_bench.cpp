// Throughput of the PTP-over-USB transport against the virtual device, and the 5 GiB round trip:
// an object of synthetic content is read with every byte checked, and one is sent and checked by
// the device's digest. A plain chunked copy of the same bytes is the yardstick.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libusb-glue.h"
#include "vusb.h"

namespace {

namespace vusb = tarvo::vusb;

constexpr uint64_t kSeed = 4242;
constexpr uint64_t kBeyond32Bits = (5ull << 30) + 4321;

// A connected virtual player with one synthetic object of `size` bytes (none when 0).
class Player {
 public:
  explicit Player(uint64_t size) {
    vusb::reset();
    vusb::MtpConfig cfg;
    cfg.storages.resize(1);
    cfg.storages[0].capacity = 16ull << 30;
    if (size != 0) {
      vusb::NewObject object;
      object.name = "object.bin";
      object.content = vusb::Content::synthetic(kSeed, size);
      cfg.objects.push_back(object);
    }
    mtp_ = &vusb::plug_mtp(vusb::add_bus(), cfg);
    vusb::log().set_enabled(false);
    vusb::Device &dev = vusb::device_of(*mtp_);
    TARVO_raw_device_t raw{};
    raw.device_entry.vendor_id = dev.descriptors().vendor_id;
    raw.device_entry.product_id = dev.descriptors().product_id;
    raw.bus_location = dev.bus();
    raw.devnum = dev.devnum();
    params_.byteorder = PTP_DL_LE;
    params_.debug_func = [](void *, char const *, va_list) {};
    ok_ = configure_usb_device(&raw, &params_, &usb_) == TARVO_ERROR_NONE;
  }
  ~Player() {
    if (usb_ != nullptr) {
      close_device(usb_, &params_);
      free(usb_);
    }
    vusb::reset();
  }
  bool ok() const { return ok_; }
  PTPParams *params() { return &params_; }
  vusb::MtpDevice &mtp() { return *mtp_; }
  uint32_t object() const { return mtp_->find("object.bin")->handle; }

 private:
  vusb::MtpDevice *mtp_ = nullptr;
  PTPParams params_{};
  PTP_USB *usb_ = nullptr;
  bool ok_ = false;
};

// A sink that checks every byte against the synthetic content, or only counts.
struct Sink {
  explicit Sink(bool v) : verify(v) {}
  bool verify;
  uint64_t offset = 0, mismatches = 0;
  std::vector<uint8_t> expected;
  PTPDataHandler handler{nullptr, &Sink::put, this};

  static uint16_t put(PTPParams *, void *priv, unsigned long n, unsigned char *data,
                      unsigned long *putlen) {
    Sink *s = static_cast<Sink *>(priv);
    if (s->verify) {
      if (s->expected.size() < n) s->expected.resize(n);
      vusb::synthetic_fill(kSeed, s->offset, s->expected.data(), n);
      if (memcmp(s->expected.data(), data, n) != 0) ++s->mismatches;
    } else {
      benchmark::DoNotOptimize(data[0]);
    }
    s->offset += n;
    *putlen = n;
    return PTP_RC_OK;
  }
};

struct Source {
  explicit Source(uint64_t n) : size(n) {}
  uint64_t size, offset = 0;
  PTPDataHandler handler{&Source::get, nullptr, this};

  static uint16_t get(PTPParams *, void *priv, unsigned long want, unsigned char *data,
                      unsigned long *gotlen) {
    Source *s = static_cast<Source *>(priv);
    uint64_t n = want < s->size - s->offset ? want : s->size - s->offset;
    vusb::synthetic_fill(kSeed, s->offset, data, size_t(n));
    s->offset += n;
    *gotlen = n;
    return PTP_RC_OK;
  }
};

// GetObject of the whole object into a sink.
void BM_ObjectIn(benchmark::State &state) {
  uint64_t const size = uint64_t(state.range(0));
  bool const verify = state.range(1) != 0;
  Player player(size);
  if (!player.ok()) return state.SkipWithError("no connection");
  for (auto _ : state) {
    Sink sink(verify);
    // Counted as the library's fetch counts, without a callback.
    PTPTransfer transfer{};
    transfer.total = size + 16;
    if (ptp_getobject_to_handler(player.params(), player.object(), &sink.handler, &transfer) !=
        PTP_RC_OK)
      return state.SkipWithError("GetObject failed");
    if (sink.offset != size || sink.mismatches != 0)
      return state.SkipWithError("the object came in changed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// SendObjectPropList with the 64-bit size, then SendObject through the three phases (the
// engine's byte count is 32 bits wide); the device's digest checks every byte.
void BM_ObjectOut(benchmark::State &state) {
  uint64_t const size = uint64_t(state.range(0));
  Player player(0);
  if (!player.ok()) return state.SkipWithError("no connection");
  PTPParams *params = player.params();
  for (auto _ : state) {
    uint32_t store = 0, parent = 0, handle = 0;
    if (ptp_mtp_sendobjectproplist(params, &store, &parent, &handle, PTP_OFC_Undefined, size,
                                   nullptr, 0) != PTP_RC_OK)
      return state.SkipWithError("SendObjectPropList failed");
    PTPContainer req{};
    req.Code = PTP_OC_SendObject;
    req.SessionID = params->session_id;
    req.Transaction_ID = params->transaction_id++;
    Source source(size);
    PTPTransfer transfer{};
    transfer.total = size + 24;
    if (ptp_usb_sendreq(params, &req, &transfer) != PTP_RC_OK ||
        ptp_usb_senddata(params, &req, size, &source.handler, &transfer) != PTP_RC_OK ||
        ptp_usb_getresp(params, &req, &transfer) != PTP_RC_OK)
      return state.SkipWithError("SendObject failed");
    state.PauseTiming();
    vusb::Object const *object = player.mtp().object(handle);
    bool const whole = object != nullptr && object->complete && object->size == size &&
                       object->content.digest == vusb::digest_synthetic(kSeed, size);
    if (!whole) return state.SkipWithError("the object landed changed");
    ptp_deleteobject(params, handle, 0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// The yardstick: the same bytes copied in the transport's chunk size from one buffer to another.
void BM_PlainCopy(benchmark::State &state) {
  uint64_t const size = uint64_t(state.range(0));
  std::vector<uint8_t> from(16384), to(16384);
  vusb::synthetic_fill(kSeed, 0, from.data(), from.size());
  for (auto _ : state) {
    for (uint64_t done = 0; done < size; done += from.size()) {
      memcpy(to.data(), from.data(), from.size());
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

BENCHMARK(BM_PlainCopy)->Arg(256 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectIn)->Args({256 << 20, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectOut)->Arg(256 << 20)->Unit(benchmark::kMillisecond);
// The round trip beyond 32 bits, every byte checked.
BENCHMARK(BM_ObjectIn)
    ->Args({int64_t(kBeyond32Bits), 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectOut)->Arg(int64_t(kBeyond32Bits))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
