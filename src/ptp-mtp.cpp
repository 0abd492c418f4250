// MTP extension operations: object properties, property lists and object references.

#include <stdlib.h>
#include <string.h>

#include "ptp-codec.h"
#include "ptp.h"

namespace tarvo {
// Carries out each MTP operation as a single PTP transaction and translates between the device's
// bytes and the caller's structures. A request container is built first; getters then receive a
// raw buffer, decode it and free it, while setters encode their data into a buffer that is freed
// once sent. Results reach the caller through output pointers, and the returned code tells whether
// they may be used. A list or array that cannot be decoded or encoded is reported as PTP_ERROR_IO,
// even if the device itself answered OK.
bool pack_value(PTPParams *params, PTPPropertyValue *value, uint16_t type, unsigned char **buf,
                uint32_t *len);
uint16_t send_value(PTPParams *params, PTPContainer *ptp, PTPPropertyValue *value, uint16_t type);
}  // namespace tarvo

namespace {

// The parameter count is given separately because a zero can be a real parameter: the property
// list request passes zeros and still counts five. nparam must therefore cover the last parameter
// meant to be sent.
PTPContainer request(uint16_t code, int nparam, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0,
                     uint32_t p4 = 0, uint32_t p5 = 0) {
  PTPContainer ptp;
  memset(&ptp, 0, sizeof(ptp));
  ptp.Code = code;
  ptp.Param1 = p1;
  ptp.Param2 = p2;
  ptp.Param3 = p3;
  ptp.Param4 = p4;
  ptp.Param5 = p5;
  ptp.Nparam = static_cast<uint8_t>(nparam);
  return ptp;
}

// Clears both outputs before the transaction, so callers can free the buffer on every path,
// including a failed one. The buffer is the caller's to free.
uint16_t receive(PTPParams *params, PTPContainer *ptp, unsigned char **data, unsigned int *len) {
  *data = nullptr;
  *len = 0;
  return ptp_transaction(params, ptp, PTP_DP_GETDATA, 0, data, len);
}

// Takes over buf and frees it whether or not the transaction succeeds, so callers must not touch
// it afterwards.
uint16_t send_buffer(PTPParams *params, PTPContainer *ptp, unsigned char *buf, unsigned int len) {
  // A null buffer means the encoding failed; nothing is sent to the device then.
  if (buf == nullptr) return PTP_ERROR_IO;
  uint16_t const ret = ptp_transaction(params, ptp, PTP_DP_SENDDATA, len, &buf, nullptr);
  free(buf);
  return ret;
}

}  // namespace

namespace tarvo {

// Reads all properties of the given handle into one list. When the device returns an error, *props
// and *nrofprops stay as they were.
uint16_t getobjectproplist(PTPParams *params, uint32_t handle, MTPProperties **props,
                           int *nrofprops, bool mark_stale) {
  // The caller is about to replace the session's property cache with this list.
  if (mark_stale) cache_sources_changed(params);
  // In MTP's order these are the handle, no format filter, all properties, no property group and
  // depth 0.
  PTPContainer ptp = request(PTP_OC_MTP_GetObjPropList, 5, handle, 0x00000000u, 0xFFFFFFFFu, 0, 0);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = receive(params, &ptp, &data, &len);
  if (ret == PTP_RC_OK) {
    // The decoder starts from the caller's own pointer, so a pointer that is unchanged afterwards
    // shows that no new list was delivered.
    MTPProperties *list = *props;
    int const count = ptp_decode_proplist(params, data, len, &list);
    // The data opens with a 32-bit element count, readable only if at least 4 bytes came. If it
    // says 3 but nothing was decoded and the pointer has not moved, the result is an error; if it
    // says 0, the list is truly empty and the call succeeds.
    if (list == *props && count == 0 && len >= 4 && ptp_load32(params, data) != 0) {
      // The list could not be allocated: that is no empty device.
      *nrofprops = 0;
      ret = PTP_ERROR_IO;
    } else {
      *props = list;
      *nrofprops = count;
    }
  }
  free(data);
  return ret;
}

}  // namespace tarvo

extern "C" {

// On success the decoded array is handed to the caller; on any failure *props and *propnum are
// left untouched.
uint16_t ptp_mtp_getobjectpropssupported(PTPParams *params, uint16_t ofc, uint32_t *propnum,
                                         uint16_t **props) {
  PTPContainer ptp = request(PTP_OC_MTP_GetObjectPropsSupported, 1, ofc);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = receive(params, &ptp, &data, &len);
  if (ret == PTP_RC_OK) {
    // An OK answer without data is taken as no properties. The decoder is bypassed because there
    // is not even a count to read.
    if (len == 0) {
      *props = nullptr;
      *propnum = 0;
    } else {
      unsigned int off = 0;
      uint16_t *codes = nullptr;
      uint32_t n = 0;
      // Decoding goes into locals first, so a malformed array never reaches the caller's
      // variables.
      if (ptp_decode_u16_array(params, data, len, &off, &codes, &n)) {
        *props = codes;
        *propnum = n;
      } else {
        ret = PTP_ERROR_IO;
      }
    }
  }
  free(data);
  return ret;
}

// Fills opd only when the device answers PTP_RC_OK. The description is asked for a property
// together with an object format.
uint16_t ptp_mtp_getobjectpropdesc(PTPParams *params, uint16_t opc, uint16_t ofc,
                                   PTPObjectPropDesc *opd) {
  PTPContainer ptp = request(PTP_OC_MTP_GetObjectPropDesc, 2, opc, ofc);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t const ret = receive(params, &ptp, &data, &len);
  if (ret == PTP_RC_OK) ptp_decode_objectpropdesc(params, data, len, opd);
  free(data);
  return ret;
}

// The data is read as datatype says, so the caller must know the property's type beforehand and
// pass the matching one.
uint16_t ptp_mtp_getobjectpropvalue(PTPParams *params, uint32_t oid, uint16_t opc,
                                    PTPPropertyValue *value, uint16_t datatype) {
  PTPContainer ptp = request(PTP_OC_MTP_GetObjectPropValue, 2, oid, opc);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t const ret = receive(params, &ptp, &data, &len);
  if (ret == PTP_RC_OK) {
    // The value is the whole data phase, so unpacking starts at its first byte.
    int offset = 0;
    ptp_unpack_DPV(params, data, &offset, static_cast<int>(len), value, datatype);
  }
  free(data);
  return ret;
}

// The counterpart of ptp_mtp_getobjectpropvalue: here datatype decides how the value is written,
// and it must match the member of value that the caller has set.
uint16_t ptp_mtp_setobjectpropvalue(PTPParams *params, uint32_t oid, uint16_t opc,
                                    PTPPropertyValue *value, uint16_t datatype) {
  PTPContainer ptp = request(PTP_OC_MTP_SetObjectPropValue, 2, oid, opc);
  return tarvo::send_value(params, &ptp, value, datatype);
}

// Always marks the session's cache sources as changed, and does so before the request, so the mark
// stands even if the request fails.
uint16_t ptp_mtp_getobjectproplist(PTPParams *params, uint32_t handle, MTPProperties **props,
                                   int *nrofprops) {
  return tarvo::getobjectproplist(params, handle, props, nrofprops, true);
}

// The operation takes no parameters, since in MTP each element of the list names its own object
// and property.
uint16_t ptp_mtp_setobjectproplist(PTPParams *params, MTPProperties *props, int nrofprops) {
  PTPContainer ptp = request(PTP_OC_MTP_SetObjPropList, 0);
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_proplist(params, props, nrofprops, &len);
  return send_buffer(params, &ptp, buf, len);
}

// store and parenthandle work both ways: they carry the requested place in and the values from the
// response out. The 64-bit size travels as two parameters, high half first: 0x180000000 is sent as
// 1 and 0x80000000.
uint16_t ptp_mtp_sendobjectproplist(PTPParams *params, uint32_t *store, uint32_t *parenthandle,
                                    uint32_t *handle, uint16_t objecttype, uint64_t objectsize,
                                    MTPProperties *props, int nrofprops) {
  PTPContainer ptp = request(PTP_OC_MTP_SendObjectPropList, 5, *store, *parenthandle, objecttype,
                             static_cast<uint32_t>(objectsize >> 32),
                             static_cast<uint32_t>(objectsize & 0xFFFFFFFFu));
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_proplist(params, props, nrofprops, &len);
  // The response parameters come back in the same container that carried the request and are
  // copied out whatever the result. The caller must check for PTP_RC_OK before using them, because
  // without a response they still hold request values, such as the object type in the third.
  uint16_t const ret = send_buffer(params, &ptp, buf, len);
  *store = ptp.Param1;
  *parenthandle = ptp.Param2;
  *handle = ptp.Param3;
  return ret;
}

// Works like ptp_mtp_getobjectpropssupported with 32-bit handles: no data means no references, and
// the outputs change only on success.
uint16_t ptp_mtp_getobjectreferences(PTPParams *params, uint32_t handle, uint32_t **ohArray,
                                     uint32_t *arraylen) {
  PTPContainer ptp = request(PTP_OC_MTP_GetObjectReferences, 1, handle);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = receive(params, &ptp, &data, &len);
  if (ret == PTP_RC_OK) {
    if (len == 0) {
      *ohArray = nullptr;
      *arraylen = 0;
    } else {
      unsigned int off = 0;
      uint32_t *refs = nullptr;
      uint32_t n = 0;
      if (ptp_decode_u32_array(params, data, len, &off, &refs, &n)) {
        *ohArray = refs;
        *arraylen = n;
      } else {
        ret = PTP_ERROR_IO;
      }
    }
  }
  // Runs on every path; receive has set the pointer to null if nothing arrived.
  free(data);
  return ret;
}

// MTP replaces an object's references as a whole, so the array must also contain those that are to
// stay. The array remains the caller's; only its encoded copy is freed.
uint16_t ptp_mtp_setobjectreferences(PTPParams *params, uint32_t handle, uint32_t *ohArray,
                                     uint32_t arraylen) {
  PTPContainer ptp = request(PTP_OC_MTP_SetObjectReferences, 1, handle);
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_u32_array(params, ohArray, arraylen, &len);
  return send_buffer(params, &ptp, buf, len);
}

}  // extern "C"
