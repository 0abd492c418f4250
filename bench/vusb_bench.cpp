// The virtual device must not be what benchmarks of the library measure: bulk transfers at
// memory speed, and large scenarios built quickly.

#include <benchmark/benchmark.h>
#include <usb.h>

#include <cstring>
#include <vector>

#include "vusb.h"

namespace v = tarvo::vusb;

namespace {

// Times a virtual USB device through libusb 0.1 calls, with PTP containers built by hand instead
// of by the library's transport. A Player plugs one device into a freshly reset virtual setup,
// opens it and starts a session. The transfer benchmarks then write a command, move the data phase
// in chunks and read the response, in that order, taking the next transaction number each time. A
// memcpy run gives the speed to compare with, and two benchmarks time the building of large
// devices.
constexpr uint64_t kObject = 256ull << 20;

// Builds a command container, all fields little-endian: total length at 0, type 1 at 4, operation
// code at 6, transaction number at 8, then the parameters from 12. One parameter gives 12 + 4 = 16
// bytes.
std::vector<uint8_t> cmd(uint16_t code, uint32_t tid, std::vector<uint32_t> params) {
  std::vector<uint8_t> b(12 + 4 * params.size());
  auto put32 = [&b](size_t o, uint32_t x) {
    for (int i = 0; i < 4; i++) b[o + i] = uint8_t(x >> (8 * i));
  };
  put32(0, uint32_t(b.size()));
  b[4] = 1;
  b[6] = uint8_t(code);
  b[7] = uint8_t(code >> 8);
  put32(8, tid);
  for (size_t i = 0; i < params.size(); i++) put32(12 + 4 * i, params[i]);
  return b;
}

// The virtual setup is global, and both constructor and destructor reset it, so two Players must
// not be alive at once. The handle is closed before the reset takes the device away.
struct Player {
  usb_dev_handle *h = nullptr;
  uint32_t tid = 0;
  explicit Player(v::MtpConfig cfg) {
    v::reset();
    v::log().set_enabled(false);
    v::plug_mtp(1, std::move(cfg));
    // libusb 0.1 fills its bus and device lists only through these calls, in this order, so the
    // device must be plugged in first.
    usb_init();
    usb_find_busses();
    usb_find_devices();
    h = usb_open(usb_get_busses()->devices->next);
    // Transaction 0 opens session 1, so a benchmark's first command is number 1.
    transact(0x1002, {1});
  }
  ~Player() {
    usb_close(h);
    v::reset();
  }
  void write(const std::vector<uint8_t> &b) {
    usb_bulk_write(h, 0x02, reinterpret_cast<const char *>(b.data()), int(b.size()), 1000);
  }
  int read(std::vector<uint8_t> &buf, int n) {
    return usb_bulk_read(h, 0x81, reinterpret_cast<char *>(buf.data()), n, 1000);
  }
  void transact(uint16_t code, std::vector<uint32_t> params) {
    write(cmd(code, tid++, params));
    std::vector<uint8_t> buf(512);
    read(buf, 512);
  }
};

v::MtpConfig one_object(uint64_t size) {
  v::MtpConfig c;
  v::NewObject o;
  o.handle = 1;
  o.name = "big.bin";
  o.content = v::Content::synthetic(3, size);
  c.objects.push_back(o);
  c.keep_received_limit = 0;
  return c;
}

// GetObject of a synthetic object, read in chunks of the given size.
void BM_BulkIn(benchmark::State &state) {
  Player p(one_object(kObject));
  const int chunk = int(state.range(0));
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  for (auto _ : state) {
    p.write(cmd(0x1009, p.tid++, {1}));
    uint64_t got = 0;
    int r;
    // A read shorter than the chunk ends the data phase. With a 12-byte header before 256 MiB,
    // chunks of 16384 give 16384 full reads and a last one of 12 bytes.
    do {
      r = p.read(buf, chunk);
      got += uint64_t(r > 0 ? r : 0);
    } while (r == chunk);
    p.read(buf, 512);  // response
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kObject));
}
BENCHMARK(BM_BulkIn)->Arg(16384)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// SendObject of the same size from the host, written in chunks.
void BM_BulkOut(benchmark::State &state) {
  Player p(v::MtpConfig{});
  const int chunk = int(state.range(0));
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  v::synthetic_fill(5, 0, buf.data(), buf.size());
  std::vector<uint8_t> list = {1, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xdc, 0xff, 0xff, 2, 'x', 0, 0, 0};
  for (auto _ : state) {
    uint32_t t = p.tid++;
    std::vector<uint8_t> c = cmd(
        0x9808, t, {0x00010001, 0xffffffff, 0x3000, uint32_t(kObject >> 32), uint32_t(kObject)});
    p.write(c);
    std::vector<uint8_t> data(12 + list.size());
    std::memcpy(data.data() + 12, list.data(), list.size());
    uint32_t len = uint32_t(data.size());
    std::memcpy(data.data(), &len, 4);
    data[4] = 2;
    data[6] = 0x08;
    data[7] = 0x98;
    std::memcpy(data.data() + 8, &t, 4);
    p.write(data);
    std::vector<uint8_t> resp(512);
    p.read(resp, 512);
    t = p.tid++;
    p.write(cmd(0x100d, t, {}));
    // 256 MiB + 12 = 268435468 fits the 32-bit length field. The second header word holds type 2
    // in its low half and code 0x100d in its high half, which relies on a little-endian host.
    uint64_t total = kObject + 12;
    uint32_t hdr[3] = {uint32_t(total), 0x100d0002u, t};
    std::memcpy(buf.data(), hdr, 12);
    // Each chunk is sent from the start of the same buffer, so no time goes into generating
    // content; the header bytes simply recur as payload.
    for (uint64_t sent = 0; sent < total;) {
      int k = int(std::min<uint64_t>(uint64_t(chunk), total - sent));
      usb_bulk_write(p.h, 0x02, reinterpret_cast<const char *>(buf.data()), k, 1000);
      sent += uint64_t(k);
    }
    // A transfer that ends on a full packet needs an empty one to mark its end. Here 268435468 %
    // 512 is 12, so none is sent.
    if (total % 512 == 0) usb_bulk_write(p.h, 0x02, nullptr, 0, 1000);
    p.read(resp, 512);
    // Drop the object again so that storage space does not run out.
    p.transact(0x100b, {0xffffffff, 0});
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kObject));
}
BENCHMARK(BM_BulkOut)->Arg(16384)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The yardstick: a plain copy of the same bytes in the same chunks.
void BM_MemcpyBaseline(benchmark::State &state) {
  const size_t chunk = size_t(state.range(0));
  std::vector<uint8_t> src(chunk, 1), dst(chunk);
  for (auto _ : state) {
    // Both chunk sizes divide 256 MiB, so exactly kObject bytes are copied; one that does not
    // would overshoot.
    for (uint64_t done = 0; done < kObject; done += chunk) {
      std::memcpy(dst.data(), src.data(), chunk);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kObject));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(16384)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A device with N generated objects of 20 properties each, from the C++ API and from JSON.
void BM_GenerateObjects(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    v::reset();  // tearing the last one down is not part of building
    state.ResumeTiming();
    v::MtpConfig c;
    v::GeneratedSet g;
    g.count = uint32_t(state.range(0));
    g.properties = 20;
    v::generate_objects(c, g);
    v::plug_mtp(1, std::move(c));
  }
  v::reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GenerateObjects)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadGeneratedScenario(benchmark::State &state) {
  std::string json = R"({"devices": [{"generate": [{"count": )" + std::to_string(state.range(0)) +
                     R"(, "properties": 20}]}]})";
  for (auto _ : state) {
    state.PauseTiming();
    v::reset();
    state.ResumeTiming();
    v::load_scenario(json);
  }
  v::reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LoadGeneratedScenario)->Arg(100000)->Unit(benchmark::kMillisecond);

// The whole-device property list of N objects with 20 properties each.
void BM_WholeDevicePropList(benchmark::State &state) {
  v::MtpConfig c;
  v::GeneratedSet g;
  g.count = uint32_t(state.range(0));
  g.properties = 20;
  v::generate_objects(c, g);
  Player p(std::move(c));
  std::vector<uint8_t> buf(1 << 20);
  // Summed from the reads because the list's size is not known beforehand; the response read is
  // left out.
  uint64_t bytes = 0;
  for (auto _ : state) {
    p.write(cmd(0x9805, p.tid++, {0xffffffff, 0, 0xffffffff, 0, 0}));
    int r;
    do {
      r = p.read(buf, int(buf.size()));
      bytes += uint64_t(r > 0 ? r : 0);
    } while (r == int(buf.size()));
    p.read(buf, 512);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_WholeDevicePropList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
