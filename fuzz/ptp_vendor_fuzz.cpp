// The camera vendor dataset decoders, one family: the first input byte picks the decoder (low
// three bits) and the byte order (bit 7); the folder and directory listings take their entry
// count from the next two bytes. Whatever decodes is used the way a caller would: EOS events go
// through the property cache twice (unchanged and replaced values), cached descriptions are
// copied and rendered, profiles are encoded again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ptp-vendor.h"
#include "ptp_fuzz_common.h"

namespace {

void use_eos_cache(PTPParams *params) {
  for (int i = 0; i < params->nrofcanon_props; i++) {
    PTPDevicePropDesc dpd;
    memset(&dpd, 0, sizeof(dpd));
    uint16_t const code = static_cast<uint16_t>(params->canon_props[i].proptype);
    if (ptp_canon_eos_getdevicepropdesc(params, code, &dpd) == PTP_RC_OK) {
      char out[32];
      ptp_render_property_value(params, code, &dpd, sizeof(out), out);
      ptp_free_devicepropdesc(&dpd);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t const pick = data[0];
  PTPParams params = ptpfuzz::make_params((pick & 0x80) ? PTP_DL_BE : PTP_DL_LE);
  uint32_t count = 0;
  size_t skip = 1;
  if ((pick & 7) <= 1 && size >= 3) {
    count = data[1] | static_cast<uint32_t>(data[2]) << 8;
    skip = 3;
  }
  ptpfuzz::Copy in(data + skip, size - skip);

  switch (pick & 7) {
    case 0: {
      PTPCANONFolderEntry *entries = nullptr;
      if (ptp_decode_canon_folderentries(&params, in.bytes, in.len, count, &entries)) free(entries);
      break;
    }
    case 1: {
      PTPObjectHandles handles;
      memset(&handles, 0, sizeof(handles));
      PTPObjectInfo *oi = nullptr;
      uint32_t *flags = nullptr;
      if (ptp_decode_canon_directory(&params, in.bytes, in.len, count, &handles, &oi, &flags,
                                     nullptr)) {
        for (uint32_t i = 0; i < handles.n; i++) ptp_free_objectinfo(&oi[i]);
        free(oi);
        free(flags);
        free(handles.Handler);
      }
      break;
    }
    case 2: {
      PTPCanon_directtransfer_entry *entries = nullptr;
      unsigned int n = 0;
      if (ptp_decode_canon_treesize(&params, in.bytes, in.len, &entries, &n)) {
        for (unsigned int i = 0; i < n; i++) free(entries[i].str);
        free(entries);
      }
      break;
    }
    case 3: {
      PTPUSBEventContainer event;
      ptp_decode_canon_event(&params, in.bytes, in.len, &event);
      break;
    }
    case 4: {
      params.deviceinfo.VendorExtensionID = PTP_VENDOR_CANON;
      for (int round = 0; round < 2; round++) {
        PTPCanon_changes_entry *entries = nullptr;
        int n = 0;
        if (ptp_decode_canon_eos_events(&params, in.bytes, in.len, &entries, &n)) {
          for (int i = 0; i < n; i++)
            if (entries[i].type == 1) free(entries[i].u.object.oi.Filename);
          free(entries);
        }
      }
      use_eos_cache(&params);
      ptp_free_canon_props(&params);
      break;
    }
    case 5: {
      PTPUSBEventContainer *events = nullptr;
      int n = 0;
      if (ptp_decode_nikon_events(&params, in.bytes, in.len, &events, &n)) free(events);
      break;
    }
    default: {
      if (ptp_decode_nikon_wifiprofiles(&params, in.bytes, in.len)) {
        unsigned char buf[196];
        for (int i = 0; i < params.wifi_profiles_number; i++)
          ptp_encode_nikon_wifiprofile(&params, &params.wifi_profiles[i], buf);
      }
      free(params.wifi_profiles);
      break;
    }
  }
  return 0;
}
