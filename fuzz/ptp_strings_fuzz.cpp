// PTP strings and integer arrays: decode from every offset, re-encode what decoded.
#include <stdint.h>
#include <stdlib.h>

#include "ptp_fuzz_common.h"

// Uses bit 0 of the first byte as the byte order, then tries the string, 16-bit array and 32-bit
// array decoders at each start offset below 64 within the remaining bytes. Decoded strings and
// 32-bit arrays are encoded again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  PTPParams params = ptpfuzz::make_params(data[0] & 1 ? PTP_DL_LE : PTP_DL_BE);
  ptpfuzz::Copy in(data + 1, size - 1);
  for (unsigned int start = 0; start < in.len && start < 64; start++) {
    unsigned int off = start;
    char *text = nullptr;
    if (ptp_decode_string(&params, in.bytes, in.len, &off, &text)) {
      unsigned int len = 0;
      free(ptp_encode_string(&params, text, &len));
      free(text);
    }
    // The decoders take the offset by pointer, so each attempt sets it back to the same start.
    off = start;
    uint16_t *a16 = nullptr;
    uint32_t n = 0;
    if (ptp_decode_u16_array(&params, in.bytes, in.len, &off, &a16, &n)) free(a16);
    off = start;
    uint32_t *a32 = nullptr;
    if (ptp_decode_u32_array(&params, in.bytes, in.len, &off, &a32, &n)) {
      unsigned int len = 0;
      free(ptp_encode_u32_array(&params, a32, n, &len));
      free(a32);
    }
  }
  return 0;
}
