// Property values of every data type, device and object property descriptions.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ptp_fuzz_common.h"

// Takes a data type from the first two bytes and decodes the rest three ways: as a value of that
// type, as a device property description and as an object property description. A value that
// unpacks is packed again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  PTPParams params = ptpfuzz::make_params(PTP_DL_LE);
  // Low byte first: 0x06 0x00 gives type 0x0006.
  uint16_t const type = static_cast<uint16_t>(data[0] | (data[1] << 8));
  ptpfuzz::Copy in(data + 2, size - 2);

  PTPPropertyValue value;
  memset(&value, 0, sizeof(value));
  int pos = 0;
  if (ptp_unpack_DPV(&params, in.bytes, &pos, static_cast<int>(in.len), &value, type)) {
    unsigned char *packed = nullptr;
    ptp_pack_DPV(&params, &value, &packed, type);
    free(packed);
  }
  // Runs after a failed unpack too, which the zeroed value allows for.
  ptp_free_devicepropvalue(type, &value);

  PTPDevicePropDesc dpd;
  ptp_decode_devicepropdesc(&params, in.bytes, in.len, &dpd);
  ptp_free_devicepropdesc(&dpd);

  PTPObjectPropDesc opd;
  ptp_decode_objectpropdesc(&params, in.bytes, in.len, &opd);
  if (opd.FormFlag > PTP_OPFF_ByteArray && opd.FormFlag != PTP_OPFF_LongString)
    opd.FormFlag = PTP_OPFF_None;  // unknown forms print a message and hold nothing
  ptp_free_objectpropdesc(&opd);
  return 0;
}
