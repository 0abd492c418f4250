// DeviceInfo, StorageInfo and ObjectInfo datasets, and date-time texts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ptp_fuzz_common.h"

// Runs the same input through three dataset decoders in turn and then through the date-time
// parser. Each result struct is zeroed before decoding, and its contents are released only when
// the decoder reports success. Decoded device information moves into the shared parameters, so
// ptp_free_params releases it there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PTPParams params = ptpfuzz::make_params(PTP_DL_LE);
  ptpfuzz::Copy in(data, size);

  PTPDeviceInfo di;
  memset(&di, 0, sizeof(di));
  if (ptp_decode_deviceinfo(&params, in.bytes, in.len, &di)) {
    params.deviceinfo = di;
    ptp_operation_issupported(&params, PTP_OC_MTP_GetObjPropList);
    ptp_free_params(&params);
  }

  PTPStorageInfo si;
  memset(&si, 0, sizeof(si));
  if (ptp_decode_storageinfo(&params, in.bytes, in.len, &si)) {
    free(si.StorageDescription);
    free(si.VolumeLabel);
  }

  PTPObjectInfo oi;
  memset(&oi, 0, sizeof(oi));
  if (ptp_decode_objectinfo(&params, in.bytes, in.len, &oi)) {
    if (oi.Filename != nullptr) {
      unsigned int len = 0;
      free(ptp_encode_objectinfo(&params, &oi, &len));
    }
    ptp_free_objectinfo(&oi);
  }

  // The parser gets no length, so the copy has one extra byte for a terminator.
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  ptp_unpack_PTPTIME(text);
  free(text);
  return 0;
}
