// Object property lists, and the object cache's store built from one.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cache-store.h"
#include "ptp_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PTPParams params = ptpfuzz::make_params(PTP_DL_LE);
  ptpfuzz::Copy in(data, size);
  MTPProperties *props = nullptr;
  int const n = ptp_decode_proplist(&params, in.bytes, in.len, &props);
  if (props == nullptr) return 0;
  unsigned int len = 0;
  free(ptp_encode_proplist(&params, props, n, &len));

  // As the whole-device cache: look up and remove every object once.
  {
    tarvo::CacheStore store(&params);
    store.install(props, n, nullptr, nullptr, 0);
    for (int i = 0; i < n && params.props != nullptr; i++) {
      uint32_t const handle = params.props[i % params.nrofprops].ObjectHandle;
      store.property(handle, PTP_OPC_ObjectFileName);
      MTPProperties const *begin = nullptr, *end = nullptr;
      store.first_run(handle, &begin, &end);
      store.remove(handle);
    }
  }
  ptp_free_params(&params);
  return 0;
}
