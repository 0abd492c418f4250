/*
 * The standard PTP operations and the MTP extension operations the library uses: each builds one
 * request, runs one transaction through the engine and decodes or encodes its data phase. The
 * conventions of the layer are those written at the top of ptp.h.
 */
#ifndef TARVO_PTP_OPERATIONS_H
#define TARVO_PTP_OPERATIONS_H

#include "ptp-engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- standard operations ---- */

uint16_t ptp_getdeviceinfo(PTPParams *params, PTPDeviceInfo *deviceinfo);
/* Resets the ids, sends OpenSession with id session, then sets session_id whatever the result. */
uint16_t ptp_opensession(PTPParams *params, uint32_t session);
/* The same without resetting the transaction id: the request carries the next one, for a device
   that refused the id of an earlier OpenSession. */
uint16_t ptp_opensession_next_id(PTPParams *params, uint32_t session);
/* Frees a held response packet first. */
uint16_t ptp_closesession(PTPParams *params);
uint16_t ptp_resetdevice(PTPParams *params);
/* An OK answer without data gives n 0 and a null array. */
uint16_t ptp_getstorageids(PTPParams *params, PTPStorageIDs *storageids);
uint16_t ptp_getstorageinfo(PTPParams *params, uint32_t storageid, PTPStorageInfo *storageinfo);
uint16_t ptp_formatstore(PTPParams *params, uint32_t storageid);
/* An OK answer without data gives n 0 and a null array; a refused query for storage 0xFFFFFFFF,
   format 0, association 0 is turned into OK with that empty list (an answer that does not
   decode is not). */
uint16_t ptp_getobjecthandles(PTPParams *params, uint32_t storage, uint32_t objectformatcode,
                              uint32_t associationOH, PTPObjectHandles *objecthandles);
uint16_t ptp_getnumobjects(PTPParams *params, uint32_t storage, uint32_t objectformatcode,
                           uint32_t associationOH, uint32_t *numobs);
uint16_t ptp_getobjectinfo(PTPParams *params, uint32_t handle, PTPObjectInfo *objectinfo);
/* *object receives the received bytes (possibly partial or null) whatever the result; the
   caller frees it. */
uint16_t ptp_getobject(PTPParams *params, uint32_t handle, unsigned char **object);
/* transfer (may be null) is the fetch's transfer record. */
uint16_t ptp_getobject_to_handler(PTPParams *params, uint32_t handle, PTPDataHandler *handler,
                                  PTPTransfer *transfer);
uint16_t ptp_getobject_tofd(PTPParams *params, uint32_t handle, int fd);
uint16_t ptp_getpartialobject(PTPParams *params, uint32_t handle, uint32_t offset,
                              uint32_t maxbytes, unsigned char **object);
/* GetPartialObject into a handler: at most maxbytes of the object from offset. Every byte the
   device sends goes to the handler; whether that is more than asked is the handler's to judge. */
uint16_t ptp_getpartialobject_to_handler(PTPParams *params, uint32_t handle, uint32_t offset,
                                         uint32_t maxbytes, PTPDataHandler *handler);
uint16_t ptp_getthumb(PTPParams *params, uint32_t handle, unsigned char **object);
/* *store, *parenthandle and *handle always receive the container's Param1..3 afterwards: the
   device's answer on OK; after a failure the values sent and a handle of 0. */
uint16_t ptp_sendobjectinfo(PTPParams *params, uint32_t *store, uint32_t *parenthandle,
                            uint32_t *handle, PTPObjectInfo *objectinfo);
/* SendObject. transfer (may be null) is the send's transfer record. */
uint16_t ptp_sendobject(PTPParams *params, unsigned char *object, uint32_t size,
                        PTPTransfer *transfer);
/* The data phase carries size bytes, 4 GiB and more included. */
uint16_t ptp_sendobject_from_handler(PTPParams *params, PTPDataHandler *handler, uint64_t size,
                                     PTPTransfer *transfer);
uint16_t ptp_sendobject_fromfd(PTPParams *params, int fd, uint64_t size, PTPTransfer *transfer);
uint16_t ptp_initiatecapture(PTPParams *params, uint32_t storageid, uint32_t ofc);
/* MoveObject: the object (a folder with everything below it) goes into parent (0 the root) of
   storage. */
uint16_t ptp_moveobject(PTPParams *params, uint32_t handle, uint32_t storage, uint32_t parent);
/* CopyObject: a copy of the object goes into parent (0 the root) of storage; on OK *newhandle
   receives the response's first parameter, the copy's handle. */
uint16_t ptp_copyobject(PTPParams *params, uint32_t handle, uint32_t storage, uint32_t parent,
                        uint32_t *newhandle);
/* The description is decoded on OK; a failed decode shows only in it (its values released). */
uint16_t ptp_getdevicepropdesc(PTPParams *params, uint16_t propcode,
                               PTPDevicePropDesc *devicepropertydesc);
uint16_t ptp_getdevicepropvalue(PTPParams *params, uint16_t propcode, PTPPropertyValue *value,
                                uint16_t datatype);
uint16_t ptp_setdevicepropvalue(PTPParams *params, uint16_t propcode, PTPPropertyValue *value,
                                uint16_t datatype);

/* 1 when the cached DeviceInfo lists the code, else 0. */
int ptp_operation_issupported(PTPParams *params, uint16_t operation);
int ptp_event_issupported(PTPParams *params, uint16_t event);
int ptp_property_issupported(PTPParams *params, uint16_t property);

/* Frees Filename and Keywords and sets them to null; null oi is ignored. */
void ptp_free_objectinfo(PTPObjectInfo *oi);

/* ---- MTP operations ---- */

uint16_t ptp_mtp_getobjectpropssupported(PTPParams *params, uint16_t ofc, uint32_t *propnum,
                                         uint16_t **props);
uint16_t ptp_mtp_getobjectpropdesc(PTPParams *params, uint16_t opc, uint16_t ofc,
                                   PTPObjectPropDesc *opd);
uint16_t ptp_mtp_getobjectpropvalue(PTPParams *params, uint32_t oid, uint16_t opc,
                                    PTPPropertyValue *value, uint16_t datatype);
uint16_t ptp_mtp_setobjectpropvalue(PTPParams *params, uint32_t oid, uint16_t opc,
                                    PTPPropertyValue *value, uint16_t datatype);
/* Properties of one object, or of all objects for 0xFFFFFFFF. On OK *props is the list sorted by
   handle (null only with *nrofprops 0); a short list is kept as read (OK, debug messages). When
   the list cannot be allocated *nrofprops is 0 and *props stays as the caller set it. */
uint16_t ptp_mtp_getobjectproplist(PTPParams *params, uint32_t handle, MTPProperties **props,
                                   int *nrofprops);
/* As ptp_mtp_getobjectproplist; *complete (when not null) becomes 1 when the list held every
   element the device announced, 0 when it was cut short. */
uint16_t ptp_mtp_getobjectproplist_checked(PTPParams *params, uint32_t handle,
                                           MTPProperties **props, int *nrofprops, int *complete);
/* Where a decoder puts the texts of a list it decodes, in place of one heap copy each: keep
   gives a text equal to text that stays the owner's (the decoder never frees it, and neither
   may whoever releases the list's elements), or null when out of memory. */
typedef struct _PTPTextSink {
  char *(*keep)(void *owner, const char *text);
  void *owner;
} PTPTextSink;
/* As ptp_mtp_getobjectproplist_checked for every object of the device (handle 0xFFFFFFFF). The
   list is decoded as it arrives; with texts (may be null: heap texts), its texts come from that
   sink, so a list of tens of thousands of objects holds no heap text of its own. */
uint16_t ptp_mtp_getobjectproplist_all(PTPParams *params, MTPProperties **props, int *nrofprops,
                                       int *complete, PTPTextSink const *texts);
/* As ptp_mtp_getobjectproplist_checked, for the objects directly below handle (depth 1; handle 0
   is the root of every storage). Devices may add the object itself and may list in any order. */
uint16_t ptp_mtp_getobjectproplist_children(PTPParams *params, uint32_t handle,
                                            MTPProperties **props, int *nrofprops, int *complete);
/* Sends the first (at most 127) elements. */
uint16_t ptp_mtp_setobjectproplist(PTPParams *params, MTPProperties *props, int nrofprops);
/* *store, *parenthandle, *handle always receive the container's Param1..3 afterwards (after a
   failure the request's: storage, parent and the object format code). */
uint16_t ptp_mtp_sendobjectproplist(PTPParams *params, uint32_t *store, uint32_t *parenthandle,
                                    uint32_t *handle, uint16_t objecttype, uint64_t objectsize,
                                    MTPProperties *props, int nrofprops);
/* GetObjectPropValue / SetObjectPropValue of a byte-array (AUINT8) property, moved as plain bytes
   rather than one value record per element. On OK *data is a malloc'ed buffer of *count bytes
   (null when the array is empty). A data phase shorter than its element count fails with
   PTP_ERROR_DECODE. Sending more than 0xFFFFFFFB bytes is PTP_ERROR_BAD_PARAMETER. */
uint16_t ptp_mtp_getobjectpropvalue_bytes(PTPParams *params, uint32_t oid, uint16_t opc,
                                          unsigned char **data, uint32_t *count);
uint16_t ptp_mtp_setobjectpropvalue_bytes(PTPParams *params, uint32_t oid, uint16_t opc,
                                          unsigned char const *data, uint32_t count);
uint16_t ptp_mtp_getobjectreferences(PTPParams *params, uint32_t handle, uint32_t **ohArray,
                                     uint32_t *arraylen);
uint16_t ptp_mtp_setobjectreferences(PTPParams *params, uint32_t handle, uint32_t *ohArray,
                                     uint32_t arraylen);

/* ---- Android operations ---- */

/* GetPartialObject64 into a handler: at most maxbytes from a 64-bit offset (as for
   ptp_getpartialobject_to_handler, the handler judges what arrives). */
uint16_t ptp_android_getpartialobject64_to_handler(PTPParams *params, uint32_t handle,
                                                   uint64_t offset, uint32_t maxbytes,
                                                   PTPDataHandler *handler);
/* SendPartialObject: writes the size bytes at data over the object from a 64-bit offset (the
   object grows when they reach past its end); the caller keeps data. Inside an edit only. */
uint16_t ptp_android_sendpartialobject(PTPParams *params, uint32_t handle, uint64_t offset,
                                       unsigned char const *data, uint32_t size);
/* TruncateObject: the object's size becomes length (bytes past it go, a longer object reads
   zeros to it). Inside an edit only. */
uint16_t ptp_android_truncateobject(PTPParams *params, uint32_t handle, uint64_t length);
/* BeginEditObject and EndEditObject: open and close an edit of the object. */
uint16_t ptp_android_begineditobject(PTPParams *params, uint32_t handle);
uint16_t ptp_android_endeditobject(PTPParams *params, uint32_t handle);

/* ---- object property arrays ---- */

/* Appends a fresh element (property StorageID, datatype UNDEF, handle 0, value zeroed) to the
   array *props of *nrofprops elements. Null when the array cannot grow (array and count then
   unchanged). */
MTPProperties *ptp_get_new_object_prop_entry(MTPProperties **props, int *nrofprops);
/* Frees the element's string or array (not the element); null is ignored. */
void ptp_destroy_object_prop(MTPProperties *prop);
/* Destroys each element and frees the array. */
void ptp_destroy_object_prop_list(MTPProperties *props, int nrofprops);
/* DeleteObject. The session's caches are the library core's to keep in step. */
uint16_t ptp_deleteobject(PTPParams *params, uint32_t handle, uint16_t ofc);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_PTP_OPERATIONS_H */
