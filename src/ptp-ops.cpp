// Standard PTP operations: one container, one transaction, the data phase decoded or encoded
// with the dataset codecs. A dataset that does not decode fails the operation with PTP_ERROR_IO
// and leaves the caller's record untouched.

#include <stdlib.h>
#include <string.h>

#include "ptp-codec.h"
#include "ptp.h"

namespace {

PTPContainer request(uint16_t code, int nparam = 0, uint32_t p1 = 0, uint32_t p2 = 0,
                     uint32_t p3 = 0) {
  PTPContainer ptp;
  memset(&ptp, 0, sizeof(ptp));
  ptp.Code = code;
  ptp.Param1 = p1;
  ptp.Param2 = p2;
  ptp.Param3 = p3;
  ptp.Nparam = static_cast<uint8_t>(nparam);
  return ptp;
}

// Receives into memory; the buffer is freed here.
template <typename Decode>
uint16_t receive_and_decode(PTPParams *params, PTPContainer *ptp, Decode decode) {
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = ptp_transaction(params, ptp, PTP_DP_GETDATA, 0, &data, &len);
  if (ret == PTP_RC_OK && !decode(data, len)) ret = PTP_ERROR_IO;
  free(data);
  return ret;
}

uint16_t no_data(PTPParams *params, PTPContainer ptp) {
  return ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
}

uint16_t receive_object(PTPParams *params, PTPContainer ptp, unsigned char **object) {
  return ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, object, nullptr);
}

int code_listed(const uint16_t *codes, uint32_t count, uint16_t code) {
  if (codes == nullptr) return 0;
  for (uint32_t i = 0; i < count; i++) {
    if (codes[i] == code) return 1;
  }
  return 0;
}

}  // namespace

namespace tarvo {

// Packs a value to send. False when the type is encodable but memory ran out; types that cannot
// be encoded give an empty value, which is sent as such.
bool pack_value(PTPParams *params, PTPPropertyValue *value, uint16_t type, unsigned char **buf,
                uint32_t *len) {
  *len = ptp_pack_DPV(params, value, buf, type);
  if (*len > 0) return true;
  bool const encodable = type == PTP_DTC_STR || (type >= PTP_DTC_INT8 && type <= PTP_DTC_UINT64) ||
                         (type >= PTP_DTC_AINT8 && type <= PTP_DTC_AUINT64);
  return !encodable;
}

uint16_t send_value(PTPParams *params, PTPContainer *ptp, PTPPropertyValue *value, uint16_t type) {
  unsigned char *buf = nullptr;
  uint32_t len = 0;
  if (!pack_value(params, value, type, &buf, &len)) return PTP_ERROR_IO;
  uint16_t const ret = ptp_transaction(params, ptp, PTP_DP_SENDDATA, len, &buf, nullptr);
  free(buf);
  return ret;
}

}  // namespace tarvo

extern "C" {

uint16_t ptp_getdeviceinfo(PTPParams *params, PTPDeviceInfo *deviceinfo) {
  PTPContainer ptp = request(PTP_OC_GetDeviceInfo);
  PTPDataHandler handler;
  uint16_t ret = ptp_init_recv_memory_handler(&handler);
  if (ret != PTP_RC_OK) return ret;
  ret = ptp_transaction_new(params, &ptp, PTP_DP_GETDATA, 0, &handler);
  unsigned char *data = nullptr;
  unsigned long len = 0;
  ptp_exit_recv_memory_handler(&handler, &data, &len);
  if (ret == PTP_RC_OK &&
      !ptp_decode_deviceinfo(params, data, static_cast<unsigned int>(len), deviceinfo))
    ret = PTP_ERROR_IO;
  free(data);
  return ret;
}

uint16_t ptp_opensession(PTPParams *params, uint32_t session) {
  ptp_debug(params, "PTP: Opening session");
  params->session_id = 0;
  params->transaction_id = 0;
  params->split_header_data = 0;
  free(params->response_packet);
  params->response_packet = nullptr;
  params->response_packet_size = 0;
  uint16_t const ret = no_data(params, request(PTP_OC_OpenSession, 1, session));
  params->session_id = session;
  return ret;
}

uint16_t ptp_closesession(PTPParams *params) {
  ptp_debug(params, "PTP: Closing session");
  free(params->response_packet);
  params->response_packet = nullptr;
  params->response_packet_size = 0;
  return no_data(params, request(PTP_OC_CloseSession));
}

uint16_t ptp_resetdevice(PTPParams *params) {
  return no_data(params, request(PTP_OC_ResetDevice));
}

uint16_t ptp_getstorageids(PTPParams *params, PTPStorageIDs *storageids) {
  PTPContainer ptp = request(PTP_OC_GetStorageIDs);
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    if (len == 0) {
      // No dataset at all: no storages, as GetObjectHandles treats it.
      storageids->n = 0;
      storageids->Storage = nullptr;
      return true;
    }
    unsigned int off = 0;
    uint32_t *ids = nullptr;
    uint32_t n = 0;
    if (!ptp_decode_u32_array(params, data, len, &off, &ids, &n)) return false;
    storageids->n = n;
    storageids->Storage = ids;
    return true;
  });
}

uint16_t ptp_getstorageinfo(PTPParams *params, uint32_t storageid, PTPStorageInfo *storageinfo) {
  PTPContainer ptp = request(PTP_OC_GetStorageInfo, 1, storageid);
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return ptp_decode_storageinfo(params, data, len, storageinfo) != 0;
  });
}

uint16_t ptp_formatstore(PTPParams *params, uint32_t storageid) {
  return no_data(params, request(PTP_OC_FormatStore, 2, storageid, 0));
}

uint16_t ptp_getobjecthandles(PTPParams *params, uint32_t storage, uint32_t objectformatcode,
                              uint32_t associationOH, PTPObjectHandles *objecthandles) {
  tarvo::cache_sources_changed(params);
  PTPContainer ptp = request(PTP_OC_GetObjectHandles, 3, storage, objectformatcode, associationOH);
  bool undecodable = false;
  uint16_t const ret =
      receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
        if (len == 0) {
          objecthandles->n = 0;
          objecthandles->Handler = nullptr;
          return true;
        }
        unsigned int off = 0;
        uint32_t *handles = nullptr;
        uint32_t n = 0;
        if (!ptp_decode_u32_array(params, data, len, &off, &handles, &n)) {
          undecodable = true;
          return false;
        }
        objecthandles->n = n;
        objecthandles->Handler = handles;
        return true;
      });
  // Some devices refuse the all-objects query of an empty device; that is an empty list. A
  // dataset that did not decode is not such a refusal.
  if (ret != PTP_RC_OK && !undecodable && storage == 0xFFFFFFFFu && objectformatcode == 0 &&
      associationOH == 0) {
    objecthandles->n = 0;
    objecthandles->Handler = nullptr;
    return PTP_RC_OK;
  }
  return ret;
}

uint16_t ptp_getnumobjects(PTPParams *params, uint32_t storage, uint32_t objectformatcode,
                           uint32_t associationOH, uint32_t *numobs) {
  PTPContainer ptp = request(PTP_OC_GetNumObjects, 3, storage, objectformatcode, associationOH);
  uint16_t const ret = ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
  if (ret == PTP_RC_OK) *numobs = ptp.Param1;
  return ret;
}

uint16_t ptp_getobjectinfo(PTPParams *params, uint32_t handle, PTPObjectInfo *objectinfo) {
  PTPContainer ptp = request(PTP_OC_GetObjectInfo, 1, handle);
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return ptp_decode_objectinfo(params, data, len, objectinfo) != 0;
  });
}

uint16_t ptp_getobject(PTPParams *params, uint32_t handle, unsigned char **object) {
  return receive_object(params, request(PTP_OC_GetObject, 1, handle), object);
}

uint16_t ptp_getobject_to_handler(PTPParams *params, uint32_t handle, PTPDataHandler *handler) {
  PTPContainer ptp = request(PTP_OC_GetObject, 1, handle);
  return ptp_transaction_new(params, &ptp, PTP_DP_GETDATA, 0, handler);
}

uint16_t ptp_getobject_tofd(PTPParams *params, uint32_t handle, int fd) {
  PTPDataHandler handler;
  uint16_t ret = ptp_init_fd_handler(&handler, fd);
  if (ret != PTP_RC_OK) return ret;
  ret = ptp_getobject_to_handler(params, handle, &handler);
  ptp_exit_fd_handler(&handler);
  return ret;
}

uint16_t ptp_getpartialobject(PTPParams *params, uint32_t handle, uint32_t offset,
                              uint32_t maxbytes, unsigned char **object) {
  return receive_object(params, request(PTP_OC_GetPartialObject, 3, handle, offset, maxbytes),
                        object);
}

uint16_t ptp_getthumb(PTPParams *params, uint32_t handle, unsigned char **object) {
  return receive_object(params, request(PTP_OC_GetThumb, 1, handle), object);
}

uint16_t ptp_sendobjectinfo(PTPParams *params, uint32_t *store, uint32_t *parenthandle,
                            uint32_t *handle, PTPObjectInfo *objectinfo) {
  PTPContainer ptp = request(PTP_OC_SendObjectInfo, 2, *store, *parenthandle);
  unsigned int len = 0;
  unsigned char *oidata = ptp_encode_objectinfo(params, objectinfo, &len);
  uint16_t ret = PTP_ERROR_IO;
  if (oidata != nullptr) {
    ret = ptp_transaction(params, &ptp, PTP_DP_SENDDATA, len, &oidata, nullptr);
    free(oidata);
  }
  *store = ptp.Param1;
  *parenthandle = ptp.Param2;
  *handle = ptp.Param3;
  return ret;
}

uint16_t ptp_sendobject(PTPParams *params, unsigned char *object, uint32_t size) {
  PTPContainer ptp = request(PTP_OC_SendObject);
  return ptp_transaction(params, &ptp, PTP_DP_SENDDATA, size, &object, nullptr);
}

uint16_t ptp_sendobject_from_handler(PTPParams *params, PTPDataHandler *handler, uint32_t size) {
  PTPContainer ptp = request(PTP_OC_SendObject);
  return ptp_transaction_new(params, &ptp, PTP_DP_SENDDATA, size, handler);
}

uint16_t ptp_sendobject_fromfd(PTPParams *params, int fd, uint32_t size) {
  PTPDataHandler handler;
  uint16_t ret = ptp_init_fd_handler(&handler, fd);
  if (ret != PTP_RC_OK) return ret;
  ret = ptp_sendobject_from_handler(params, &handler, size);
  ptp_exit_fd_handler(&handler);
  return ret;
}

uint16_t ptp_initiatecapture(PTPParams *params, uint32_t storageid, uint32_t ofc) {
  return no_data(params, request(PTP_OC_InitiateCapture, 2, storageid, ofc));
}

uint16_t ptp_getdevicepropdesc(PTPParams *params, uint16_t propcode,
                               PTPDevicePropDesc *devicepropertydesc) {
  PTPContainer ptp = request(PTP_OC_GetDevicePropDesc, 1, propcode);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t const ret = ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, &data, &len);
  if (ret == PTP_RC_OK) ptp_decode_devicepropdesc(params, data, len, devicepropertydesc);
  free(data);
  return ret;
}

uint16_t ptp_getdevicepropvalue(PTPParams *params, uint16_t propcode, PTPPropertyValue *value,
                                uint16_t datatype) {
  PTPContainer ptp = request(PTP_OC_GetDevicePropValue, 1, propcode);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t const ret = ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, &data, &len);
  if (ret == PTP_RC_OK) {
    int offset = 0;
    ptp_unpack_DPV(params, data, &offset, static_cast<int>(len), value, datatype);
  }
  free(data);
  return ret;
}

uint16_t ptp_setdevicepropvalue(PTPParams *params, uint16_t propcode, PTPPropertyValue *value,
                                uint16_t datatype) {
  PTPContainer ptp = request(PTP_OC_SetDevicePropValue, 1, propcode);
  return tarvo::send_value(params, &ptp, value, datatype);
}

int ptp_operation_issupported(PTPParams *params, uint16_t operation) {
  return code_listed(params->deviceinfo.OperationsSupported,
                     params->deviceinfo.OperationsSupported_len, operation);
}

int ptp_event_issupported(PTPParams *params, uint16_t event) {
  return code_listed(params->deviceinfo.EventsSupported, params->deviceinfo.EventsSupported_len,
                     event);
}

int ptp_property_issupported(PTPParams *params, uint16_t property) {
  return code_listed(params->deviceinfo.DevicePropertiesSupported,
                     params->deviceinfo.DevicePropertiesSupported_len, property);
}

void ptp_free_objectinfo(PTPObjectInfo *oi) {
  if (oi == nullptr) return;
  free(oi->Filename);
  oi->Filename = nullptr;
  free(oi->Keywords);
  oi->Keywords = nullptr;
}

}  // extern "C"
