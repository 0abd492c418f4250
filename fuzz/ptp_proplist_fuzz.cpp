// Object property lists, and the property cache built from one.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
  params.props = props;
  params.nrofprops = n;
  for (int i = 0; i < n && params.props != nullptr; i++) {
    uint32_t const handle = params.props[i % params.nrofprops].ObjectHandle;
    ptp_find_object_prop_in_cache(&params, handle, PTP_OPC_ObjectFileName);
    ptp_find_object_in_cache(&params, handle);
    ptp_remove_object_from_cache(&params, handle);
  }
  ptp_free_params(&params);
  return 0;
}
