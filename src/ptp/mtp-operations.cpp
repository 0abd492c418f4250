// MTP extension operations: object properties, property lists and object references; and
// Android's operations beside them (reads at 64-bit offsets, edits in place).

#include <stdlib.h>
#include <string.h>

#include "ptp-codec.h"
#include "ptp.h"

using tarvo::decode_array_dataset;
using tarvo::make_request;
using tarvo::receive_and_decode;

namespace {

// Sends an encoded dataset; a null buffer is one that could not be encoded: no memory, or a value
// of a type without an encoding (failures_before as for decode_failure).
uint16_t send_buffer(PTPParams *params, PTPContainer *ptp, unsigned char *buf, unsigned int len,
                     unsigned long failures_before) {
  if (buf == nullptr)
    return tarvo::alloc_failures != failures_before ? PTP_ERROR_NO_MEMORY : PTP_ERROR_BAD_PARAMETER;
  uint16_t const ret = ptp_transaction(params, ptp, PTP_DP_SENDDATA, len, &buf, nullptr);
  free(buf);
  return ret;
}

// The sink of the whole-device list's data phase. It is also called without the record (the
// transport drains through it); the sink keeps its own.
uint16_t proplist_putfunc(PTPParams *, void *priv, unsigned long sendlen, unsigned char *data,
                          unsigned long *putlen) {
  *putlen = 0;
  unsigned long const failures = tarvo::alloc_failures;
  if (!static_cast<tarvo::ProplistSink *>(priv)->put(data, sendlen))
    return tarvo::decode_failure(failures);
  *putlen = sendlen;
  return PTP_RC_OK;
}

}  // namespace

namespace tarvo {

uint16_t getobjectproplist(PTPParams *params, uint32_t handle, MTPProperties **props,
                           int *nrofprops, bool *complete, uint32_t depth) {
  PTPContainer ptp =
      make_request(PTP_OC_MTP_GetObjPropList, 5, handle, 0x00000000u, 0xFFFFFFFFu, 0, depth);
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    MTPProperties *list = *props;
    int const count = decode_proplist(params, data, len, &list);
    if (list == *props && count == 0 && len >= 4 && ptp_load32(params, data) != 0) {
      // The list could not be allocated: that is no empty device.
      *nrofprops = 0;
      return false;
    }
    *props = list;
    *nrofprops = count;
    if (complete != nullptr)
      *complete = len < 4 || static_cast<uint32_t>(count) >= ptp_load32(params, data);
    return true;
  });
}

}  // namespace tarvo

extern "C" {

uint16_t ptp_mtp_getobjectpropssupported(PTPParams *params, uint16_t ofc, uint32_t *propnum,
                                         uint16_t **props) {
  PTPContainer ptp = make_request(PTP_OC_MTP_GetObjectPropsSupported, 1, ofc);
  // A data phase without even the count is no answer: taken as no properties, it would have a
  // new object announced without its name.
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return len >= 4 && decode_array_dataset(params, data, len, props, propnum);
  });
}

uint16_t ptp_mtp_getobjectpropdesc(PTPParams *params, uint16_t opc, uint16_t ofc,
                                   PTPObjectPropDesc *opd) {
  PTPContainer ptp = make_request(PTP_OC_MTP_GetObjectPropDesc, 2, opc, ofc);
  // The result stays the device's even when the description does not decode completely (a
  // device that leaves out its group or form). One that memory ran out for, or that does not
  // even hold the property's type and default value whole, is no answer.
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    int const decoded = ptp_decode_objectpropdesc(params, data, len, opd);
    return decoded > 0 || (decoded == 0 && tarvo::objectpropdesc_has_value(params, data, len));
  });
}

uint16_t ptp_mtp_getobjectpropvalue(PTPParams *params, uint32_t oid, uint16_t opc,
                                    PTPPropertyValue *value, uint16_t datatype) {
  PTPContainer ptp = make_request(PTP_OC_MTP_GetObjectPropValue, 2, oid, opc);
  // A value that does not decode (an empty or cut answer) is no value.
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    int offset = 0;
    memset(value, 0, sizeof *value);
    if (ptp_unpack_DPV(params, data, &offset, static_cast<int>(len), value, datatype)) return true;
    // An array cut short keeps the elements it had: they go with the value.
    ptp_free_devicepropvalue(datatype, value);
    memset(value, 0, sizeof *value);
    return false;
  });
}

uint16_t ptp_mtp_setobjectpropvalue(PTPParams *params, uint32_t oid, uint16_t opc,
                                    PTPPropertyValue *value, uint16_t datatype) {
  PTPContainer ptp = make_request(PTP_OC_MTP_SetObjectPropValue, 2, oid, opc);
  return tarvo::send_value(params, &ptp, value, datatype);
}

uint16_t ptp_mtp_getobjectpropvalue_bytes(PTPParams *params, uint32_t oid, uint16_t opc,
                                          unsigned char **data, uint32_t *count) {
  *data = nullptr;
  *count = 0;
  PTPContainer ptp = make_request(PTP_OC_MTP_GetObjectPropValue, 2, oid, opc);
  unsigned char *buf = nullptr;
  unsigned int len = 0;
  uint16_t const ret = ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, &buf, &len);
  if (ret != PTP_RC_OK) {
    free(buf);
    return ret;
  }
  // uint32 element count, then the elements; bytes after them are ignored.
  tarvo::Reader r(params, buf, len);
  uint32_t n = 0;
  if (!r.u32(&n) || !r.has(n)) {
    free(buf);
    return PTP_ERROR_DECODE;
  }
  if (n == 0) {
    free(buf);
    return PTP_RC_OK;
  }
  // The received buffer becomes the result: the bytes move to its front.
  memmove(buf, buf + 4, n);
  *data = buf;
  *count = n;
  return PTP_RC_OK;
}

uint16_t ptp_mtp_setobjectpropvalue_bytes(PTPParams *params, uint32_t oid, uint16_t opc,
                                          unsigned char const *data, uint32_t count) {
  if (count > 0xFFFFFFFFu - 4 || (count != 0 && data == nullptr)) return PTP_ERROR_BAD_PARAMETER;
  PTPContainer ptp = make_request(PTP_OC_MTP_SetObjectPropValue, 2, oid, opc);
  unsigned long const failures = tarvo::alloc_failures;
  tarvo::Writer w(params, static_cast<size_t>(count) + 4);
  w.u32(count);
  w.bytes(data, count);
  unsigned int len = 0;
  unsigned char *buf = w.release(&len);
  return send_buffer(params, &ptp, buf, len, failures);
}

uint16_t ptp_mtp_getobjectproplist(PTPParams *params, uint32_t handle, MTPProperties **props,
                                   int *nrofprops) {
  return tarvo::getobjectproplist(params, handle, props, nrofprops);
}

uint16_t ptp_mtp_getobjectproplist_checked(PTPParams *params, uint32_t handle,
                                           MTPProperties **props, int *nrofprops, int *complete) {
  bool whole = true;
  uint16_t const ret = tarvo::getobjectproplist(params, handle, props, nrofprops, &whole);
  if (complete != nullptr) *complete = whole ? 1 : 0;
  return ret;
}

uint16_t ptp_mtp_getobjectproplist_all(PTPParams *params, MTPProperties **props, int *nrofprops,
                                       int *complete, PTPTextSink const *texts) {
  PTPContainer ptp =
      make_request(PTP_OC_MTP_GetObjPropList, 5, 0xFFFFFFFFu, 0x00000000u, 0xFFFFFFFFu, 0, 0);
  // On a full device the list is tens of megabytes: it is decoded as it comes in, so its bytes
  // and its decoded elements are never held at once.
  tarvo::ProplistSink sink(params, texts);
  PTPDataHandler handler{nullptr, proplist_putfunc, &sink};
  uint16_t const ret = ptp_transaction_new(params, &ptp, PTP_DP_GETDATA, 0, &handler);
  if (ret != PTP_RC_OK) return ret;
  MTPProperties *list = nullptr;
  int count = 0;
  bool whole = true;
  if (!sink.finish(&list, &count, &whole)) {
    // The list could not be allocated: that is no empty device.
    *nrofprops = 0;
    return PTP_ERROR_NO_MEMORY;
  }
  *props = list;
  *nrofprops = count;
  if (complete != nullptr) *complete = whole ? 1 : 0;
  return PTP_RC_OK;
}

uint16_t ptp_mtp_getobjectproplist_children(PTPParams *params, uint32_t handle,
                                            MTPProperties **props, int *nrofprops, int *complete) {
  bool whole = true;
  uint16_t const ret = tarvo::getobjectproplist(params, handle, props, nrofprops, &whole, 1);
  if (complete != nullptr) *complete = whole ? 1 : 0;
  return ret;
}

uint16_t ptp_mtp_setobjectproplist(PTPParams *params, MTPProperties *props, int nrofprops) {
  PTPContainer ptp = make_request(PTP_OC_MTP_SetObjPropList, 0);
  unsigned long const failures = tarvo::alloc_failures;
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_proplist(params, props, nrofprops, &len);
  return send_buffer(params, &ptp, buf, len, failures);
}

uint16_t ptp_mtp_sendobjectproplist(PTPParams *params, uint32_t *store, uint32_t *parenthandle,
                                    uint32_t *handle, uint16_t objecttype, uint64_t objectsize,
                                    MTPProperties *props, int nrofprops) {
  PTPContainer ptp = make_request(PTP_OC_MTP_SendObjectPropList, 5, *store, *parenthandle,
                                  objecttype, static_cast<uint32_t>(objectsize >> 32),
                                  static_cast<uint32_t>(objectsize & 0xFFFFFFFFu));
  unsigned long const failures = tarvo::alloc_failures;
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_proplist(params, props, nrofprops, &len);
  uint16_t const ret = send_buffer(params, &ptp, buf, len, failures);
  *store = ptp.Param1;
  *parenthandle = ptp.Param2;
  *handle = ptp.Param3;
  return ret;
}

uint16_t ptp_mtp_getobjectreferences(PTPParams *params, uint32_t handle, uint32_t **ohArray,
                                     uint32_t *arraylen) {
  PTPContainer ptp = make_request(PTP_OC_MTP_GetObjectReferences, 1, handle);
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return decode_array_dataset(params, data, len, ohArray, arraylen);
  });
}

uint16_t ptp_mtp_setobjectreferences(PTPParams *params, uint32_t handle, uint32_t *ohArray,
                                     uint32_t arraylen) {
  PTPContainer ptp = make_request(PTP_OC_MTP_SetObjectReferences, 1, handle);
  unsigned long const failures = tarvo::alloc_failures;
  unsigned int len = 0;
  unsigned char *buf = ptp_encode_u32_array(params, ohArray, arraylen, &len);
  return send_buffer(params, &ptp, buf, len, failures);
}

// Android's operations carry a 64-bit offset or length as two parameters, low half first.

uint16_t ptp_android_getpartialobject64_to_handler(PTPParams *params, uint32_t handle,
                                                   uint64_t offset, uint32_t maxbytes,
                                                   PTPDataHandler *handler) {
  PTPContainer ptp = make_request(PTP_OC_ANDROID_GetPartialObject64, 4, handle,
                                  static_cast<uint32_t>(offset & 0xFFFFFFFFu),
                                  static_cast<uint32_t>(offset >> 32), maxbytes);
  return ptp_transaction_new(params, &ptp, PTP_DP_GETDATA, 0, handler);
}

uint16_t ptp_android_sendpartialobject(PTPParams *params, uint32_t handle, uint64_t offset,
                                       unsigned char const *data, uint32_t size) {
  if (size != 0 && data == nullptr) return PTP_ERROR_BAD_PARAMETER;
  PTPContainer ptp = make_request(PTP_OC_ANDROID_SendPartialObject, 4, handle,
                                  static_cast<uint32_t>(offset & 0xFFFFFFFFu),
                                  static_cast<uint32_t>(offset >> 32), size);
  // The memory handler only reads the bytes.
  unsigned char *bytes = const_cast<unsigned char *>(data);
  return ptp_transaction(params, &ptp, PTP_DP_SENDDATA, size, &bytes, nullptr);
}

uint16_t ptp_android_truncateobject(PTPParams *params, uint32_t handle, uint64_t length) {
  PTPContainer ptp = make_request(PTP_OC_ANDROID_TruncateObject, 3, handle,
                                  static_cast<uint32_t>(length & 0xFFFFFFFFu),
                                  static_cast<uint32_t>(length >> 32));
  return ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
}

uint16_t ptp_android_begineditobject(PTPParams *params, uint32_t handle) {
  PTPContainer ptp = make_request(PTP_OC_ANDROID_BeginEditObject, 1, handle);
  return ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
}

uint16_t ptp_android_endeditobject(PTPParams *params, uint32_t handle) {
  PTPContainer ptp = make_request(PTP_OC_ANDROID_EndEditObject, 1, handle);
  return ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
}

}  // extern "C"
