/*
 * The records of the PTP layer (the session's PTPParams, datasets, property values and
 * descriptions, the transfer record), the transaction engine that runs one transaction through
 * the five phase functions a transport installs, and the codecs of datasets and property values.
 * The conventions of the layer are those written at the top of ptp.h.
 */
#ifndef TARVO_PTP_ENGINE_H
#define TARVO_PTP_ENGINE_H

#include <iconv.h>
#include <stdarg.h>
#include <stdint.h>
#include <time.h>

#include "ptp-codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records ---- */

typedef struct _PTPParams PTPParams;

/* One request or response. Operations zero all fields, then set Code, the parameters they use
   and Nparam. After a successful response phase Code, SessionID, Transaction_ID and the
   parameters hold the response (0 where the device sent fewer); after a failure the request. */
typedef struct _PTPContainer {
  uint16_t Code;
  uint32_t SessionID;
  uint32_t Transaction_ID;
  uint32_t Param1;
  uint32_t Param2;
  uint32_t Param3;
  uint32_t Param4;
  uint32_t Param5;
  uint8_t Nparam; /* request parameters sent (0-5); the response phase leaves it */
} PTPContainer;

/* The two functions of a data handler. params may be null: the transport's bulk loops call them
   without a session record, so a handler keeps what it needs in its priv state. */

/* Copies up to wantlen bytes of the source into data and stores how many through gotlen.
   Returns PTP_RC_OK or a failure code, which ends the phase. */
typedef uint16_t (*PTPDataGetFunc)(PTPParams *params, void *priv, unsigned long wantlen,
                                   unsigned char *data, unsigned long *gotlen);
/* Stores the sendlen bytes of data in the sink and stores how many through putlen. Returns
   PTP_RC_OK or a failure code, which ends the phase. */
typedef uint16_t (*PTPDataPutFunc)(PTPParams *params, void *priv, unsigned long sendlen,
                                   unsigned char *data, unsigned long *putlen);

/* A byte source (send data phase) or sink (receive data phase). priv is the handler's own state,
   passed to both functions (a C++ keyword forbids the name "private"). */
typedef struct _PTPDataHandler {
  PTPDataGetFunc getfunc;
  PTPDataPutFunc putfunc;
  void *priv;
} PTPDataHandler;

/* State of the memory handlers: a buffer, its valid or allocated size, the read/write position. */
typedef struct _PTPMemHandlerPrivate {
  unsigned char *data;
  unsigned long size;
  unsigned long curoff;
} PTPMemHandlerPrivate;

/* State of the descriptor handler; the descriptor is not owned. */
typedef struct _PTPFDHandlerPrivate {
  int fd;
} PTPFDHandlerPrivate;

/* Receives the progress of a transfer: bytes done of total, and the data the caller gave with it.
   A non-zero result asks to stop the transfer. */
typedef int (*PTPProgressFunc)(uint64_t done, uint64_t total, void const *data);

/*
 * The record of one transfer, passed with its transaction (ptp_transfer_transaction): the
 * transport counts every byte the transaction moves into it, reports the count through its
 * callback and notes what happened; the caller reads it afterwards. The caller zeroes it and sets
 * the fields up to expected_size; the transport fills in the rest.
 *
 * Progress runs against total: the request container counts, every chunk is reported once (the
 * count, at most total), and the last report says total of total; after that, and after a stop,
 * bytes are still counted but not reported. An outgoing data phase restarts the count (done 0)
 * against its own container, the data and its 12-byte header, so that the report of the request
 * comes against the caller's total and the data's against the data's.
 */
typedef struct _PTPTransfer {
  PTPProgressFunc callback; /* null: bytes are counted, nothing is reported */
  void const *callback_data;
  uint64_t total; /* the count at which the transfer is complete */
  /* The 64-bit size of the object an incoming data phase carries, 0 when unknown. Devices that
     write only the low 32 bits of a length of 4 GiB and more are believed this size. */
  uint64_t expected_size;

  uint64_t done;    /* bytes moved (since the data phase began, for an outgoing one) */
  int finished;     /* done reached total: reporting has ended */
  int stopped;      /* the callback asked to stop; it is not asked again */
  int request_sent; /* the request container went out whole */
  int data_sent;    /* an outgoing data phase's container went out whole */
} PTPTransfer;

/*
 * The five phases a transport installs. Each returns PTP_RC_OK or a failure code. transfer is
 * the running transaction's transfer record, or null when it has none (nothing is counted).
 * - sendreq: sends the request container (Code, SessionID, Transaction_ID, Nparam params).
 * - senddata: sends size bytes obtained through handler->getfunc as the data phase.
 * - getresp: reads the response. On a device OK it fills Code, SessionID, Transaction_ID and
 *   Param1..Param5 and returns OK; a non-OK device response code is returned as the result with
 *   the container left as it was, and so is a transport failure.
 * - getdata: reads the data phase and hands every byte to handler->putfunc.
 * - cancelreq: asks the device to abandon the transaction with the given id.
 */
typedef uint16_t (*PTPIOSendReq)(PTPParams *params, PTPContainer *req, PTPTransfer *transfer);
typedef uint16_t (*PTPIOSendData)(PTPParams *params, PTPContainer *ptp, unsigned long size,
                                  PTPDataHandler *handler, PTPTransfer *transfer);
typedef uint16_t (*PTPIOGetResp)(PTPParams *params, PTPContainer *resp, PTPTransfer *transfer);
typedef uint16_t (*PTPIOGetData)(PTPParams *params, PTPContainer *ptp, PTPDataHandler *handler,
                                 PTPTransfer *transfer);
typedef uint16_t (*PTPIOCancelReq)(PTPParams *params, uint32_t transactionid);
/* Reads one event into the container. */
typedef uint16_t (*PTPIOGetEvent)(PTPParams *params, PTPContainer *event);

/* Message receivers: the record's data, a printf-style format and its arguments. */
typedef void (*PTPErrorFunc)(void *data, const char *fmt, va_list args);
typedef void (*PTPDebugFunc)(void *data, const char *fmt, va_list args);

/* DeviceInfo dataset. Texts are malloc'ed UTF-8 or null; arrays malloc'ed. */
typedef struct _PTPDeviceInfo {
  uint16_t StandardVersion;
  uint32_t VendorExtensionID;
  uint16_t VendorExtensionVersion;
  char *VendorExtensionDesc;
  uint16_t FunctionalMode;
  uint32_t OperationsSupported_len;
  uint16_t *OperationsSupported;
  uint32_t EventsSupported_len;
  uint16_t *EventsSupported;
  uint32_t DevicePropertiesSupported_len;
  uint16_t *DevicePropertiesSupported;
  uint32_t CaptureFormats_len;
  uint16_t *CaptureFormats;
  uint32_t ImageFormats_len;
  uint16_t *ImageFormats;
  char *Manufacturer;
  char *Model;
  char *DeviceVersion;
  char *SerialNumber;
} PTPDeviceInfo;

typedef struct _PTPStorageIDs {
  uint32_t n;
  uint32_t *Storage;
} PTPStorageIDs;

typedef struct _PTPObjectHandles {
  uint32_t n;
  uint32_t *Handler;
} PTPObjectHandles;

typedef struct _PTPStorageInfo {
  uint16_t StorageType;
  uint16_t FilesystemType;
  uint16_t AccessCapability;
  uint64_t MaxCapability;
  uint64_t FreeSpaceInBytes;
  uint32_t FreeSpaceInImages;
  char *StorageDescription;
  char *VolumeLabel;
} PTPStorageInfo;

/* ObjectInfo dataset. The record owns Filename and Keywords (ptp_free_objectinfo). */
typedef struct _PTPObjectInfo {
  uint32_t StorageID;
  uint16_t ObjectFormat;
  uint16_t ProtectionStatus;
  uint32_t ObjectCompressedSize;
  uint16_t ThumbFormat;
  uint32_t ThumbCompressedSize;
  uint32_t ThumbPixWidth;
  uint32_t ThumbPixHeight;
  uint32_t ImagePixWidth;
  uint32_t ImagePixHeight;
  uint32_t ImageBitDepth;
  uint32_t ParentObject;
  uint16_t AssociationType;
  uint32_t AssociationDesc;
  uint32_t SequenceNumber;
  char *Filename;
  time_t CaptureDate;
  time_t ModificationDate;
  char *Keywords;
} PTPObjectInfo;

union _PTPPropertyValue;

/* The elements of an array value: their count, then the elements themselves (v points just past
   this header, into the same block), so one free() releases both. */
typedef struct _PTPPropertyArray {
  uint32_t count;
  union _PTPPropertyValue *v;
} PTPPropertyArray;

/* One property value. It does not know its type: every function that reads, writes or frees
   one is given the data type. An array value is a block of its elements, each in the member of
   the element type; an empty array may be null. The union is no wider than a pointer, which
   keeps a cached property element at 16 bytes. */
typedef union _PTPPropertyValue {
  char *str;
  uint8_t u8;
  int8_t i8;
  uint16_t u16;
  int16_t i16;
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  int64_t i64;
  PTPPropertyArray *a;
} PTPPropertyValue;

/* A new array block of count zeroed elements, from the PTP layer's allocator; null when out of
   memory or when count elements cannot be addressed. Freed with free(). */
PTPPropertyArray *ptp_new_array(uint32_t count);

/* The element count and the elements of an array value (0 and null for an empty one). */
static inline uint32_t ptp_array_count(const PTPPropertyValue *value) {
  return value->a != NULL ? value->a->count : 0;
}
static inline PTPPropertyValue *ptp_array_values(const PTPPropertyValue *value) {
  return value->a != NULL ? value->a->v : NULL;
}

typedef struct _PTPPropDescRangeForm {
  PTPPropertyValue MinimumValue;
  PTPPropertyValue MaximumValue;
  PTPPropertyValue StepSize;
} PTPPropDescRangeForm;

typedef struct _PTPPropDescEnumForm {
  uint16_t NumberOfValues;
  PTPPropertyValue *SupportedValue;
} PTPPropDescEnumForm;

typedef struct _PTPDevicePropDesc {
  uint16_t DevicePropertyCode;
  uint16_t DataType;
  uint8_t GetSet;
  PTPPropertyValue FactoryDefaultValue;
  PTPPropertyValue CurrentValue;
  uint8_t FormFlag; /* PTP_DPFF_* */
  union {
    PTPPropDescEnumForm Enum;
    PTPPropDescRangeForm Range;
  } FORM;
} PTPDevicePropDesc;

typedef struct _PTPObjectPropDesc {
  uint16_t ObjectPropertyCode;
  uint16_t DataType;
  uint8_t GetSet;
  PTPPropertyValue FactoryDefaultValue;
  uint32_t GroupCode;
  uint8_t FormFlag; /* PTP_OPFF_* */
  union {
    PTPPropDescEnumForm Enum;
    PTPPropDescRangeForm Range;
  } FORM;
} PTPObjectPropDesc;

/* One object property. Strings and arrays in propval are owned by the element. */
typedef struct _MTPProperties {
  uint16_t property;
  uint16_t datatype;
  uint32_t ObjectHandle;
  PTPPropertyValue propval;
} MTPProperties;

/* Camera vendor state kept in PTPParams (zero for media players). */
typedef struct _PTPCanon_Property {
  uint32_t size;
  uint32_t type;
  uint32_t proptype;
  unsigned char *data;
  PTPDevicePropDesc dpd;
} PTPCanon_Property;

typedef struct _PTPNIKONWifiProfile {
  char profile_name[17];
  uint8_t device_type;
  uint8_t icon_type;
  char essid[33];
  uint8_t id;
  uint8_t valid;
  uint8_t display_order;
  char creation_date[16];
  char lastusage_date[16];
  uint32_t ip_address;
  uint8_t subnet_mask;
  uint32_t gateway_address;
  uint8_t address_mode;
  uint8_t access_mode;
  uint8_t wifi_channel;
  uint8_t authentification;
  uint8_t encryption;
  unsigned char key[64];
  uint8_t key_nr;
} PTPNIKONWifiProfile;

/* The per-device PTP session record, zeroed at creation. */
struct _PTPParams {
  uint8_t byteorder; /* PTP_DL_LE or PTP_DL_BE */
  uint16_t maxpacketsize;

  PTPIOSendReq sendreq_func;
  PTPIOSendData senddata_func;
  PTPIOGetResp getresp_func;
  PTPIOGetData getdata_func;
  PTPIOGetEvent event_check; /* never installed */
  PTPIOGetEvent event_wait;  /* never installed */
  PTPIOCancelReq cancelreq_func;

  PTPErrorFunc error_func; /* may be null: messages then go to stderr */
  PTPDebugFunc debug_func; /* may be null: messages then go to stderr */
  void *data;              /* the transport's record, first argument of the two above */

  uint32_t transaction_id; /* id the next transaction carries */
  uint32_t session_id;
  /* Set when the device answered a transaction of the open session with Session Not Open: it
     has forgotten the session (devices that restart their function under the host do).
     OpenSession clears it. */
  uint8_t session_lost;

  /* The session's object property cache (null when there is none) and object cache
     (handles.Handler[i] is described by objectinfo[i]). This layer never writes them: the
     library core's object cache fills and empties them, and frees their texts, some of which
     live in a store of its own, before ptp_free_params sees the record. */
  MTPProperties *props;
  int nrofprops;
  PTPObjectHandles handles;
  PTPObjectInfo *objectinfo;

  PTPDeviceInfo deviceinfo;

  /* Camera vendor operations. */
  uint32_t *canon_flags;
  PTPCanon_Property *canon_props;
  int nrofcanon_props;
  uint8_t wifi_profiles_version;
  uint8_t wifi_profiles_number;
  PTPNIKONWifiProfile *wifi_profiles;

  /* Network transport slots; unused. */
  int cmdfd;
  int evtfd;
  uint8_t cameraguid[16];
  uint32_t eventpipeid;
  char *cameraname;

  iconv_t cd_locale_to_ucs2; /* UTF-8 -> UCS-2LE */
  iconv_t cd_ucs2_to_locale; /* UCS-2LE -> UTF-8 */

  /* The library core's private record of the device; set and freed by the core, never touched
     by this layer. */
  void *core_extension;
};

/* ---- transaction engine ---- */

/* Runs one transaction: request, at most one data phase (flags & PTP_DP_DATA_MASK: PTP_DP_NODATA,
   PTP_DP_SENDDATA with sendlen bytes from handler, 4 GiB and more included, PTP_DP_GETDATA into
   handler), response. The container gets the next transaction id and the session id; the id is
   spent even when a phase fails. Returns the response code, a transport code,
   PTP_ERROR_TRANSFER_CANCELLED (after a successful cancel request), or PTP_ERROR_BAD_PARAMETER
   (no record or container, unknown direction, response id mismatch). */
uint16_t ptp_transaction_new(PTPParams *params, PTPContainer *ptp, uint16_t flags, uint64_t sendlen,
                             PTPDataHandler *handler);
/* The same with a transfer record (see PTPTransfer) that every phase counts into and the caller
   reads afterwards; a repeated transaction (Device Busy) goes on counting into it. */
uint16_t ptp_transfer_transaction(PTPParams *params, PTPContainer *ptp, uint16_t flags,
                                  uint64_t sendlen, PTPDataHandler *handler, PTPTransfer *transfer);
/* Same with memory buffers. Send: the sendlen bytes at *data (the caller keeps them). Receive:
   *data becomes a new malloc'ed buffer (null when no bytes came) and *recvlen (if not null) its
   length, whatever the result; the caller frees it. PTP_ERROR_NO_MEMORY when the handler state
   cannot be allocated (nothing is sent then). */
uint16_t ptp_transaction(PTPParams *params, PTPContainer *ptp, uint16_t flags, unsigned int sendlen,
                         unsigned char **data, unsigned int *recvlen);

/* Memory handler functions over a PTPMemHandlerPrivate state (also used by the transport for its
   send handler). memory_getfunc hands out the bytes from curoff on; memory_putfunc appends at
   curoff, growing the buffer (PTP_ERROR_NO_MEMORY when it cannot grow, PTP_ERROR_DECODE past the
   longest dataset a container can carry; the bytes held stay valid). */
uint16_t memory_getfunc(PTPParams *params, void *priv, unsigned long wantlen, unsigned char *data,
                        unsigned long *gotlen);
uint16_t memory_putfunc(PTPParams *params, void *priv, unsigned long sendlen, unsigned char *data,
                        unsigned long *putlen);
/* Makes handler the pair above over state, which is set to the size bytes at data (a source) or
   to nothing (data null, size 0: a sink), from offset 0. The caller owns state. */
void init_memory_handler(PTPDataHandler *handler, PTPMemHandlerPrivate *state, unsigned char *data,
                         unsigned long size);

/* An empty growable memory sink. PTP_ERROR_NO_MEMORY when its state cannot be allocated. */
uint16_t ptp_init_recv_memory_handler(PTPDataHandler *handler);
/* Hands the received buffer (null if empty) and its length to the caller, frees the state. */
uint16_t ptp_exit_recv_memory_handler(PTPDataHandler *handler, unsigned char **data,
                                      unsigned long *size);
/* Source and sink on an open descriptor, used from its current position and never closed.
   Read or write failures give PTP_RC_GeneralError. PTP_ERROR_NO_MEMORY when the state cannot be
   allocated. */
uint16_t ptp_init_fd_handler(PTPDataHandler *handler, int fd);
uint16_t ptp_exit_fd_handler(PTPDataHandler *handler);

/* Messages through params->debug_func / error_func, or to stderr with a newline. */
void ptp_debug(PTPParams *params, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ptp_error(PTPParams *params, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* One message through func (a receiver of params->data, such as debug_func or error_func), or to
   stderr with a newline when func is null. The transport's channels use it too. */
void ptp_vmessage(PTPParams *params, PTPErrorFunc func, const char *format, va_list args);

/* Frees the Canon EOS property cache of the record and empties it. */
void ptp_free_canon_props(PTPParams *params);
/* Frees everything the record owns except the converters and a held response packet; frees
   neither the record nor clears its pointers. */
void ptp_free_params(PTPParams *params);

/* The code that messages show for ret. The library's own failures of memory and decoding read as
   PTP_ERROR_IO, the one code with a text for them, so what an application sees of them is one
   I/O error; every other code shows as it is. */
static inline uint16_t ptp_shown_code(uint16_t ret) {
  return ret == PTP_ERROR_DECODE || ret == PTP_ERROR_NO_MEMORY ? PTP_ERROR_IO : ret;
}

/* Result code texts: rows {code, text}, ending with a row {0, null}. */
struct ptp_error_text {
  uint16_t n;
  const char *txt;
};
extern const struct ptp_error_text ptp_errors[];

/* ---- primitive codecs (callers check bounds; the decoders below do) ---- */

uint16_t ptp_load16(PTPParams *params, const unsigned char *a);
uint32_t ptp_load32(PTPParams *params, const unsigned char *a);
uint64_t ptp_load64(PTPParams *params, const unsigned char *a);
void ptp_store16(PTPParams *params, unsigned char *a, uint16_t x);
void ptp_store32(PTPParams *params, unsigned char *a, uint32_t x);
void ptp_store64(PTPParams *params, unsigned char *a, uint64_t x);

/* Decodes the PTP string at data[*offset] of a len-byte buffer: *str becomes a malloc'ed UTF-8
   text (null for an empty field) and *offset moves past the field (1 + 2N bytes). Returns 1, or
   0 when the field does not fit in the buffer or memory runs out (*str null, *offset kept). Units
   that do not convert give a 7-bit rendering with '?' for every other unit. */
int ptp_decode_string(PTPParams *params, const unsigned char *data, unsigned int len,
                      unsigned int *offset, char **str);
/* Encodes a text (null counts as empty) as a PTP string field: a malloc'ed buffer whose length
   goes to *len. Texts that do not convert, or need more than 255 units, become the empty string
   01 00 00; exactly 255 units become the single byte 00. Null when memory runs out. */
unsigned char *ptp_encode_string(PTPParams *params, const char *str, unsigned int *len);
/* 1 when str travels whole as a PTP string (it converts and is shorter than 255 units), 0 when
   ptp_encode_string would send it empty. */
int ptp_string_encodes_whole(PTPParams *params, const char *str);

/* Decode an integer array (32-bit count, then the elements) at data[*offset]: *array becomes a
   malloc'ed array (a zero-byte allocation for count 0) and *count its length; *offset moves past
   the field. Returns 1, or 0 when the elements do not fit in the buffer or memory runs out
   (*array null, *count 0, *offset kept). */
int ptp_decode_u16_array(PTPParams *params, const unsigned char *data, unsigned int len,
                         unsigned int *offset, uint16_t **array, uint32_t *count);
int ptp_decode_u32_array(PTPParams *params, const unsigned char *data, unsigned int len,
                         unsigned int *offset, uint32_t **array, uint32_t *count);
/* The 32-bit array dataset (count, elements) as a malloc'ed buffer; null when out of memory. */
unsigned char *ptp_encode_u32_array(PTPParams *params, const uint32_t *array, uint32_t count,
                                    unsigned int *len);

/* Dataset decoders. Each fills the record only when the whole dataset decodes and returns 1;
   otherwise returns 0 and leaves the record as it was. */
int ptp_decode_deviceinfo(PTPParams *params, const unsigned char *data, unsigned int len,
                          PTPDeviceInfo *di);
int ptp_decode_storageinfo(PTPParams *params, const unsigned char *data, unsigned int len,
                           PTPStorageInfo *si);
/* Keywords are not on the wire: the record's Keywords stays as the caller set it. */
int ptp_decode_objectinfo(PTPParams *params, const unsigned char *data, unsigned int len,
                          PTPObjectInfo *oi);
/* The SendObjectInfo dataset of oi (oi->Filename must be set): 56 + 2F bytes where F is the
   filename field's unit count, when the record has no dates (CaptureDate, ModificationDate 0);
   a date it has travels as ptp_pack_PTPTIME writes it. Keywords are sent empty. Null when out of
   memory. */
unsigned char *ptp_encode_objectinfo(PTPParams *params, const PTPObjectInfo *oi, unsigned int *len);
/* A date-time text "YYYYMMDDThhmmss[.s][zone]" (15 to 39 characters): local time without a
   zone, UTC with "Z", UTC plus that offset with "+hhmm" or "-hhmm" ("+hh:mm", "+hh"); 0 when the
   text is null, shorter than 15 or 40 characters or longer. */
time_t ptp_unpack_PTPTIME(const char *str);
/* when as a local date-time text "YYYYMMDDThhmmss" into text (len bytes, 16 needed); 1, or 0
   when it does not fit or the time has no local time. */
int ptp_pack_PTPTIME(time_t when, char *text, size_t len);

/* ---- property values, descriptions and lists ---- */

/* Reads one value of the data type at data[*offset] of a total-byte buffer and moves *offset past
   it. Returns 1, or 0 when too few bytes remain, the type is not decodable or memory runs out.
   A failed array keeps the elements read so far (count = elements held, never more). 128-bit
   values are skipped and leave the value untouched. */
int ptp_unpack_DPV(PTPParams *params, const unsigned char *data, int *offset, int total,
                   PTPPropertyValue *value, uint16_t datatype);
/* Packs one value into a new malloc'ed buffer (*dpvptr): returns its length, or 0 and a null
   buffer for types that cannot be encoded or when memory runs out. */
uint32_t ptp_pack_DPV(PTPParams *params, PTPPropertyValue *value, unsigned char **dpvptr,
                      uint16_t datatype);

/* Description decoders: fill the record, which the caller releases with ptp_free_*propdesc
   whatever the outcome. Return 1 when the description decoded completely, 0 when it was released
   (or cut short, as an enumeration whose later values fail), -1 when memory for a value or its
   enumeration ran out (released). */
int ptp_decode_devicepropdesc(PTPParams *params, const unsigned char *data, unsigned int len,
                              PTPDevicePropDesc *dpd);
int ptp_decode_objectpropdesc(PTPParams *params, const unsigned char *data, unsigned int len,
                              PTPObjectPropDesc *opd);

/* Decodes an object property list into a new malloc'ed array sorted by ObjectHandle (*pprops,
   null for an empty list) and returns its element count. A list shorter than its count is kept
   with the elements read and announced through ptp_debug. Elements whose value did not decode
   hold a zeroed (or partly read) value that ptp_destroy_object_prop releases safely. When memory
   runs out: 0 and *pprops unchanged. */
int ptp_decode_proplist(PTPParams *params, const unsigned char *data, unsigned int len,
                        MTPProperties **pprops);
/* Encodes the first min(nrofprops, 127) elements as a property list: a malloc'ed buffer whose
   length goes to *len. Null (and *len 0) when out of memory or when one of those values cannot
   be encoded (a type without an encoding, such as the 128-bit ones). */
unsigned char *ptp_encode_proplist(PTPParams *params, MTPProperties *props, int nrofprops,
                                   unsigned int *len);
/* The value of an integer data type (INT8 to UINT64; signed ones as their bits, zero-extended)
   through *out, and 1; 0 for the other types, whose union member is no integer. */
int ptp_integer_value(PTPPropertyValue const *value, uint16_t datatype, uint64_t *out);
/* Order by ObjectHandle, for qsort. */
int _compare_func(const void *x, const void *y);

/* Free the strings and arrays a value or description holds (the records themselves stay). */
void ptp_free_devicepropvalue(uint16_t dt, PTPPropertyValue *dpd);
void ptp_free_devicepropdesc(PTPDevicePropDesc *dpd);
void ptp_free_objectpropdesc(PTPObjectPropDesc *opd);

/* The event container of the interrupt pipe, as Canon's CheckEvent and Nikon's event list hand
   events over. */
typedef struct _PTPUSBEventContainer {
  uint32_t length;
  uint16_t type;
  uint16_t code;
  uint32_t trans_id;
  uint32_t param1;
  uint32_t param2;
  uint32_t param3;
} PTPUSBEventContainer;

#ifdef __cplusplus
}
#endif

#endif /* TARVO_PTP_ENGINE_H */
