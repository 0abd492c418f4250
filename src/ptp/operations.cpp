// Standard PTP operations: one container, one transaction, the data phase decoded or encoded
// with the dataset codecs. A dataset that does not decode fails the operation with
// PTP_ERROR_DECODE and leaves the caller's record untouched.

#include <stdlib.h>
#include <string.h>

#include "ptp-codec.h"
#include "ptp.h"

using tarvo::decode_array_dataset;
using tarvo::make_request;
using tarvo::receive_and_decode;
using tarvo::send_object_info;

namespace {

// The container comes by value, so response parameters land in this copy and are lost. An
// operation whose answer sits in a response parameter, as in ptp_getnumobjects and ptp_copyobject,
// has to keep a container of its own and call ptp_transaction_new itself.
uint16_t no_data(PTPParams *params, PTPContainer ptp) {
  return ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
}

// Hands back the buffer through object but no byte count: the last argument, null here, is where
// ptp_transaction could report one. As in no_data, the response parameters are dropped with the
// copied container.
uint16_t receive_object(PTPParams *params, PTPContainer ptp, unsigned char **object) {
  return ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, object, nullptr);
}

// The shape shared by the u16 and u32 array decoders, so that array_dataset can serve both. A
// return of 0 means failure; the unsigned int pointer is the read offset, started at 0.
template <typename T>
using ArrayDecoder = int (*)(PTPParams *, const unsigned char *, unsigned int, unsigned int *, T **,
                             uint32_t *);

// An empty dataset counts as an empty array and succeeds with a null pointer and count 0. A caller
// for whom no data is an error must test len first, as ptp_getobjecthandles does.
template <typename T>
bool array_dataset(PTPParams *params, const unsigned char *data, unsigned int len, T **array,
                   uint32_t *count, ArrayDecoder<T> decode) {
  if (len == 0) {
    *array = nullptr;
    *count = 0;
    return true;
  }
  // The decoder writes to locals, and they are copied out only after it succeeds. A failed decode
  // therefore leaves the caller's array and count as they were.
  unsigned int off = 0;
  T *elements = nullptr;
  uint32_t n = 0;
  if (!decode(params, data, len, &off, &elements, &n)) return false;
  *array = elements;
  *count = n;
  return true;
}

int code_listed(const uint16_t *codes, uint32_t count, uint16_t code) {
  // A list that was never filled answers "not supported" instead of being read through a null
  // pointer.
  if (codes == nullptr) return 0;
  for (uint32_t i = 0; i < count; i++) {
    if (codes[i] == code) return 1;
  }
  return 0;
}

}  // namespace

namespace tarvo {

// The element type of the array argument picks between this overload and the 32-bit one, so a
// caller never names a decoder.
bool decode_array_dataset(PTPParams *params, const unsigned char *data, unsigned int len,
                          uint16_t **array, uint32_t *count) {
  return array_dataset(params, data, len, array, count, ptp_decode_u16_array);
}

bool decode_array_dataset(PTPParams *params, const unsigned char *data, unsigned int len,
                          uint32_t **array, uint32_t *count) {
  return array_dataset(params, data, len, array, count, ptp_decode_u32_array);
}

// Returns false only when a type that has an encoding produced no bytes, which send_value reports
// as lack of memory. Length 0 is never a real encoding here: a 16-bit integer packs to 2 bytes and
// an array without elements still packs its 4-byte count. A type without an encoding, such as
// PTP_DTC_INT128, returns true with a null buffer and length 0.
bool pack_value(PTPParams *params, PTPPropertyValue *value, uint16_t type, unsigned char **buf,
                uint32_t *len) {
  *len = ptp_pack_DPV(params, value, buf, type);
  if (*len > 0) return true;
  bool const encodable = type == PTP_DTC_STR || (type >= PTP_DTC_INT8 && type <= PTP_DTC_UINT64) ||
                         (type >= PTP_DTC_AINT8 && type <= PTP_DTC_AUINT64);
  return !encodable;
}

// store and parenthandle go both ways: they are sent as request parameters and then overwritten
// from the container. The copying back happens whatever the result, so a caller should look at the
// return code before using the three values.
uint16_t send_object_info(PTPParams *params, uint16_t code, uint32_t *store, uint32_t *parenthandle,
                          uint32_t *handle, PTPObjectInfo *objectinfo) {
  PTPContainer ptp = make_request(code, 2, *store, *parenthandle);
  unsigned int len = 0;
  unsigned char *oidata = ptp_encode_objectinfo(params, objectinfo, &len);
  // This result stands only when the encoder returned null; then no transaction runs and the
  // container still holds the store and parent of the request.
  uint16_t ret = PTP_ERROR_NO_MEMORY;
  if (oidata != nullptr) {
    ret = ptp_transaction(params, &ptp, PTP_DP_SENDDATA, len, &oidata, nullptr);
    free(oidata);
  }
  *store = ptp.Param1;
  *parenthandle = ptp.Param2;
  *handle = ptp.Param3;
  return ret;
}

// Nothing is sent when packing fails. The container belongs to the caller, who can read the
// response parameters from it afterwards.
uint16_t send_value(PTPParams *params, PTPContainer *ptp, PTPPropertyValue *value, uint16_t type) {
  unsigned char *buf = nullptr;
  uint32_t len = 0;
  if (!pack_value(params, value, type, &buf, &len)) return PTP_ERROR_NO_MEMORY;
  uint16_t const ret = ptp_transaction(params, ptp, PTP_DP_SENDDATA, len, &buf, nullptr);
  // The packed bytes are released whether or not the transaction succeeded; for a type without an
  // encoding buf is null and free does nothing.
  free(buf);
  return ret;
}

}  // namespace tarvo

extern "C" {

uint16_t ptp_getdeviceinfo(PTPParams *params, PTPDeviceInfo *deviceinfo) {
  PTPContainer ptp = make_request(PTP_OC_GetDeviceInfo);
  PTPDataHandler handler;
  uint16_t ret = ptp_init_recv_memory_handler(&handler);
  if (ret != PTP_RC_OK) return ret;
  ret = ptp_transaction_new(params, &ptp, PTP_DP_GETDATA, 0, &handler);
  unsigned char *data = nullptr;
  unsigned long len = 0;
  // Runs after a failed transaction too, because the handler hands over its buffer here and data
  // must be freed on either path.
  ptp_exit_recv_memory_handler(&handler, &data, &len);
  // Taken before decoding, since decode_failure needs the earlier count as its baseline when it
  // chooses the error to return.
  unsigned long const failures = tarvo::alloc_failures;
  if (ret == PTP_RC_OK &&
      !ptp_decode_deviceinfo(params, data, static_cast<unsigned int>(len), deviceinfo))
    ret = tarvo::decode_failure(failures);
  free(data);
  return ret;
}

// Restarts transaction numbering before opening. ptp_opensession_next_id does the same work but
// carries on from the current number.
uint16_t ptp_opensession(PTPParams *params, uint32_t session) {
  params->transaction_id = 0;
  return ptp_opensession_next_id(params, session);
}

uint16_t ptp_opensession_next_id(PTPParams *params, uint32_t session) {
  ptp_debug(params, "PTP: Opening session");
  // OpenSession is sent outside any session, so the request has to carry session id 0. The new id
  // is stored only after the transaction; setting it earlier would put it into the request itself.
  params->session_id = 0;
  params->session_lost = 0;
  uint16_t const ret = no_data(params, make_request(PTP_OC_OpenSession, 1, session));
  params->session_id = session;
  return ret;
}

uint16_t ptp_closesession(PTPParams *params) {
  ptp_debug(params, "PTP: Closing session");
  return no_data(params, make_request(PTP_OC_CloseSession));
}

uint16_t ptp_resetdevice(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_ResetDevice));
}

uint16_t ptp_getstorageids(PTPParams *params, PTPStorageIDs *storageids) {
  PTPContainer ptp = make_request(PTP_OC_GetStorageIDs);
  // No dataset at all is no storages, as GetObjectHandles treats it.
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return decode_array_dataset(params, data, len, &storageids->Storage, &storageids->n);
  });
}

uint16_t ptp_getstorageinfo(PTPParams *params, uint32_t storageid, PTPStorageInfo *storageinfo) {
  PTPContainer ptp = make_request(PTP_OC_GetStorageInfo, 1, storageid);
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return ptp_decode_storageinfo(params, data, len, storageinfo) != 0;
  });
}

uint16_t ptp_formatstore(PTPParams *params, uint32_t storageid) {
  // The second parameter is the filesystem format; 0 leaves it unspecified.
  return no_data(params, make_request(PTP_OC_FormatStore, 2, storageid, 0));
}

uint16_t ptp_getobjecthandles(PTPParams *params, uint32_t storage, uint32_t objectformatcode,
                              uint32_t associationOH, PTPObjectHandles *objecthandles) {
  PTPContainer ptp =
      make_request(PTP_OC_GetObjectHandles, 3, storage, objectformatcode, associationOH);
  // Set inside the decoder and read after it, to tell a bad dataset from a refusal; it stays false
  // if the decoder never runs. A 3-byte answer sets it and keeps its error even for the
  // all-objects query, while 4 bytes holding count 0 decode to an empty list. The length test
  // comes first because decode_array_dataset accepts length 0 as empty.
  bool undecodable = false;
  uint16_t const ret =
      receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
        // A handle list is at least its count: a data phase too short for one is no empty
        // folder, and a folder taken for empty may be deleted with what it holds.
        undecodable = len < 4 || !decode_array_dataset(params, data, len, &objecthandles->Handler,
                                                       &objecthandles->n);
        return !undecodable;
      });
  // Some devices refuse the all-objects query of an empty device; that is an empty list. A
  // dataset that did not decode is not such a refusal.
  if (ret != PTP_RC_OK && !undecodable && storage == 0xFFFFFFFFu && objectformatcode == 0 &&
      associationOH == 0) {
    objecthandles->n = 0;
    objecthandles->Handler = nullptr;
    return PTP_RC_OK;
  }
  // A narrower query keeps its error: a refusal for storage 0x00010001, or for one folder, is not
  // turned into an empty list.
  return ret;
}

uint16_t ptp_getnumobjects(PTPParams *params, uint32_t storage, uint32_t objectformatcode,
                           uint32_t associationOH, uint32_t *numobs) {
  PTPContainer ptp =
      make_request(PTP_OC_GetNumObjects, 3, storage, objectformatcode, associationOH);
  uint16_t const ret = ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
  // The count arrives in the first response parameter, not in a data phase. On failure numobs is
  // left alone.
  if (ret == PTP_RC_OK) *numobs = ptp.Param1;
  return ret;
}

uint16_t ptp_getobjectinfo(PTPParams *params, uint32_t handle, PTPObjectInfo *objectinfo) {
  PTPContainer ptp = make_request(PTP_OC_GetObjectInfo, 1, handle);
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return ptp_decode_objectinfo(params, data, len, objectinfo) != 0;
  });
}

uint16_t ptp_getobject(PTPParams *params, uint32_t handle, unsigned char **object) {
  return receive_object(params, make_request(PTP_OC_GetObject, 1, handle), object);
}

// The data goes to the handler instead of a buffer. The handler stays the caller's to close, and
// transfer may be null, as ptp_getobject_tofd passes it.
uint16_t ptp_getobject_to_handler(PTPParams *params, uint32_t handle, PTPDataHandler *handler,
                                  PTPTransfer *transfer) {
  PTPContainer ptp = make_request(PTP_OC_GetObject, 1, handle);
  return ptp_transfer_transaction(params, &ptp, PTP_DP_GETDATA, 0, handler, transfer);
}

uint16_t ptp_getobject_tofd(PTPParams *params, uint32_t handle, int fd) {
  PTPDataHandler handler;
  uint16_t ret = ptp_init_fd_handler(&handler, fd);
  if (ret != PTP_RC_OK) return ret;
  ret = ptp_getobject_to_handler(params, handle, &handler, nullptr);
  // Every successful init is paired with this exit, even when the transfer failed; a failed init
  // returns earlier without it.
  ptp_exit_fd_handler(&handler);
  return ret;
}

// The offset is 32 bits wide, so the last start that can be asked for is 0xFFFFFFFF, one byte
// below 4 GiB.
uint16_t ptp_getpartialobject(PTPParams *params, uint32_t handle, uint32_t offset,
                              uint32_t maxbytes, unsigned char **object) {
  return receive_object(params, make_request(PTP_OC_GetPartialObject, 3, handle, offset, maxbytes),
                        object);
}

uint16_t ptp_getpartialobject_to_handler(PTPParams *params, uint32_t handle, uint32_t offset,
                                         uint32_t maxbytes, PTPDataHandler *handler) {
  PTPContainer ptp = make_request(PTP_OC_GetPartialObject, 3, handle, offset, maxbytes);
  return ptp_transaction_new(params, &ptp, PTP_DP_GETDATA, 0, handler);
}

uint16_t ptp_getthumb(PTPParams *params, uint32_t handle, unsigned char **object) {
  return receive_object(params, make_request(PTP_OC_GetThumb, 1, handle), object);
}

// Has to come before ptp_sendobject or its variants: it announces the object whose bytes the next
// SendObject carries, and the device answers with the handle it reserved.
uint16_t ptp_sendobjectinfo(PTPParams *params, uint32_t *store, uint32_t *parenthandle,
                            uint32_t *handle, PTPObjectInfo *objectinfo) {
  return send_object_info(params, PTP_OC_SendObjectInfo, store, parenthandle, handle, objectinfo);
}

uint16_t ptp_sendobject(PTPParams *params, unsigned char *object, uint32_t size,
                        PTPTransfer *transfer) {
  // The handler works on this local state and on the caller's bytes, so both must last until the
  // send returns.
  PTPMemHandlerPrivate state;
  PTPDataHandler handler;
  init_memory_handler(&handler, &state, object, size);
  return ptp_sendobject_from_handler(params, &handler, size, transfer);
}

uint16_t ptp_sendobject_from_handler(PTPParams *params, PTPDataHandler *handler, uint64_t size,
                                     PTPTransfer *transfer) {
  // The request has no parameters: the device matches the bytes to the SendObjectInfo before it.
  // size is given as the length of the data phase.
  PTPContainer ptp = make_request(PTP_OC_SendObject);
  return ptp_transfer_transaction(params, &ptp, PTP_DP_SENDDATA, size, handler, transfer);
}

uint16_t ptp_sendobject_fromfd(PTPParams *params, int fd, uint64_t size, PTPTransfer *transfer) {
  PTPDataHandler handler;
  uint16_t ret = ptp_init_fd_handler(&handler, fd);
  if (ret != PTP_RC_OK) return ret;
  ret = ptp_sendobject_from_handler(params, &handler, size, transfer);
  ptp_exit_fd_handler(&handler);
  return ret;
}

// Success means that the device accepted the capture, not that it is finished; completion is
// signalled by events. Zero for storageid or ofc leaves that choice to the device.
uint16_t ptp_initiatecapture(PTPParams *params, uint32_t storageid, uint32_t ofc) {
  return no_data(params, make_request(PTP_OC_InitiateCapture, 2, storageid, ofc));
}

uint16_t ptp_moveobject(PTPParams *params, uint32_t handle, uint32_t storage, uint32_t parent) {
  return no_data(params, make_request(PTP_OC_MoveObject, 3, handle, storage, parent));
}

uint16_t ptp_copyobject(PTPParams *params, uint32_t handle, uint32_t storage, uint32_t parent,
                        uint32_t *newhandle) {
  PTPContainer ptp = make_request(PTP_OC_CopyObject, 3, handle, storage, parent);
  uint16_t const ret = ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
  // The device returns the copy's handle in the first response parameter, which is meaningful only
  // on success.
  if (ret == PTP_RC_OK) *newhandle = ptp.Param1;
  return ret;
}

uint16_t ptp_getdevicepropdesc(PTPParams *params, uint16_t propcode,
                               PTPDevicePropDesc *devicepropertydesc) {
  PTPContainer ptp = make_request(PTP_OC_GetDevicePropDesc, 1, propcode);
  // The result stays the device's even when the description does not decode completely; a
  // description that memory ran out for is no answer.
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    // The decoder returns 1 when complete, 0 when cut short and -1 when out of memory. An
    // enumeration that announces 5 16-bit values but has 6 bytes left keeps 3 and returns 0, which
    // is accepted here.
    return ptp_decode_devicepropdesc(params, data, len, devicepropertydesc) >= 0;
  });
}

uint16_t ptp_getdevicepropvalue(PTPParams *params, uint16_t propcode, PTPPropertyValue *value,
                                uint16_t datatype) {
  PTPContainer ptp = make_request(PTP_OC_GetDevicePropValue, 1, propcode);
  // A value that does not decode (an empty or cut answer) is no value: taking it for 0 or an
  // empty text would hand out something the device never said.
  return receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    int offset = 0;
    // Cleared first so that the release below finds null, not a stray pointer, if unpacking stops
    // before setting one. Whatever value held is overwritten without being freed, so it must not
    // own a text or array on entry.
    memset(value, 0, sizeof *value);
    if (ptp_unpack_DPV(params, data, &offset, static_cast<int>(len), value, datatype)) return true;
    // An array cut short keeps the elements it had: they go with the value.
    ptp_free_devicepropvalue(datatype, value);
    memset(value, 0, sizeof *value);
    return false;
  });
}

uint16_t ptp_setdevicepropvalue(PTPParams *params, uint16_t propcode, PTPPropertyValue *value,
                                uint16_t datatype) {
  // datatype selects which member of value is packed, so it must match the member the caller
  // filled.
  PTPContainer ptp = make_request(PTP_OC_SetDevicePropValue, 1, propcode);
  return tarvo::send_value(params, &ptp, value, datatype);
}

// Answers from the lists in params->deviceinfo without asking the device, so that record must have
// been filled beforehand. The event and property checks work the same way.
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

// Releases the two texts but not the record itself. Clearing the pointers makes a second call
// harmless.
void ptp_free_objectinfo(PTPObjectInfo *oi) {
  if (oi == nullptr) return;
  free(oi->Filename);
  oi->Filename = nullptr;
  free(oi->Keywords);
  oi->Keywords = nullptr;
}

// Handle 0xFFFFFFFF addresses all objects, and ofc can then limit the deletion to one format.
uint16_t ptp_deleteobject(PTPParams *params, uint32_t handle, uint16_t ofc) {
  return no_data(params, make_request(PTP_OC_DeleteObject, 2, handle, ofc));
}

}  // extern "C"
