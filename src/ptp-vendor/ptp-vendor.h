/*
 * Camera vendor operations (Kodak, Canon, Canon EOS, Nikon) over the PTP layer. The conventions
 * of the PTP layer (ptp.h) hold here too.
 */
#ifndef TARVO_PTP_VENDOR_H
#define TARVO_PTP_VENDOR_H

#include "ptp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- camera vendor operations (Kodak, Canon, Canon EOS, Nikon) ----
 *
 * None of these is reached from the library's public interface; they serve code that talks to
 * cameras through a PTPParams. Operation codes are shared between vendors (0x9006 is a name
 * lookup to Canon, the profile list to Nikon and SendFileObject to Kodak): the caller picks the
 * member that fits the camera. Each runs one transaction unless its comment says otherwise and
 * returns its result code. Received buffers handed to the caller are malloc'ed (null when no
 * bytes came) and belong to the caller whatever the result. Vendor datasets are decoded with
 * the bounded reader: counts, entry sizes and string lengths are checked against the bytes
 * present before anything is allocated or copied, and a dataset that does not decode gives
 * PTP_ERROR_DECODE (Undefined for the Nikon profile list) with the caller's records unchanged.
 */

/* Kodak */
#define PTP_OC_EK_GetSerial 0x9003
#define PTP_OC_EK_SetSerial 0x9004
#define PTP_OC_EK_SendFileObjectInfo 0x9005
#define PTP_OC_EK_SendFileObject 0x9006
#define PTP_OC_EK_9007 0x9007
#define PTP_OC_EK_SetText 0x9008
#define PTP_OC_EK_9009 0x9009
#define PTP_OC_EK_900C 0x900C
/* Canon */
#define PTP_OC_CANON_GetPartialObjectInfo 0x9001
#define PTP_OC_CANON_SetObjectArchive 0x9002
#define PTP_OC_CANON_KeepDeviceOn 0x9003
#define PTP_OC_CANON_GetObjectHandleByName 0x9006
#define PTP_OC_CANON_InitiateReleaseControl 0x9008
#define PTP_OC_CANON_TerminateReleaseControl 0x9009
#define PTP_OC_CANON_ViewfinderOn 0x900B
#define PTP_OC_CANON_ViewfinderOff 0x900C
#define PTP_OC_CANON_DoAeAfAwb 0x900D
#define PTP_OC_CANON_GetCustomizeData 0x9010
#define PTP_OC_CANON_9012 0x9012
#define PTP_OC_CANON_CheckEvent 0x9013
#define PTP_OC_CANON_FocusLock 0x9014
#define PTP_OC_CANON_FocusUnlock 0x9015
#define PTP_OC_CANON_InitiateCaptureInMemory 0x901A
#define PTP_OC_CANON_GetPartialObject 0x901B
#define PTP_OC_CANON_GetViewfinderImage 0x901D
#define PTP_OC_CANON_GetChanges 0x9020
#define PTP_OC_CANON_GetObjectInfoEx 0x9021
#define PTP_OC_CANON_GetTreeInfo 0x9028
#define PTP_OC_CANON_GetTreeSize 0x9029
#define PTP_OC_CANON_GetDirectory 0x902D
#define PTP_OC_CANON_GetPairingInfo 0x9031
#define PTP_OC_CANON_GetMACAddress 0x9033
/* Canon EOS */
#define PTP_OC_CANON_EOS_GetStorageIDs 0x9101
#define PTP_OC_CANON_EOS_GetStorageInfo 0x9102
#define PTP_OC_CANON_EOS_GetPartialObject 0x9107
#define PTP_OC_CANON_EOS_RemoteRelease 0x910F
#define PTP_OC_CANON_EOS_SetDevicePropValueEx 0x9110
#define PTP_OC_CANON_EOS_SetRemoteMode 0x9114
#define PTP_OC_CANON_EOS_SetEventMode 0x9115
#define PTP_OC_CANON_EOS_GetEvent 0x9116
#define PTP_OC_CANON_EOS_TransferComplete 0x9117
#define PTP_OC_CANON_EOS_PCHDDCapacity 0x911A
/* Canon EOS event record types */
#define PTP_EC_CANON_EOS_PropValueChanged 0xc189
#define PTP_EC_CANON_EOS_PropDescChanged 0xc18a
#define PTP_EC_CANON_EOS_ObjectAddedEx 0xc186
/* Nikon */
#define PTP_OC_NIKON_GetProfileAllData 0x9006
#define PTP_OC_NIKON_SendProfileData 0x9007
#define PTP_OC_NIKON_DeleteProfile 0x9008
#define PTP_OC_NIKON_GetFileInfoInBlock 0x9011
#define PTP_OC_NIKON_Capture 0x90C0
#define PTP_OC_NIKON_SetControlMode 0x90C2
#define PTP_OC_NIKON_CurveDownload 0x90C5
#define PTP_OC_NIKON_CheckEvent 0x90C7
#define PTP_OC_NIKON_DeviceReady 0x90C8
#define PTP_OC_NIKON_CaptureInSDRAM 0x90CB
#define PTP_OC_NIKON_GetPTPIPInfo 0x90E0

/* One entry of a Canon GetObjectInfoEx folder listing. Filename holds the 13 bytes as sent, the
   last one always 0. */
typedef struct _PTPCANONFolderEntry {
  uint32_t ObjectHandle;
  uint16_t ObjectFormatCode;
  uint8_t Flags;
  uint32_t ObjectSize;
  uint32_t Time;
  char Filename[13];
} PTPCANONFolderEntry;

/* One entry of a Canon tree size listing; str is malloc'ed, null for an empty text. */
typedef struct _PTPCanon_directtransfer_entry {
  uint32_t oid;
  char *str;
} PTPCanon_directtransfer_entry;

/* One entry of a Canon EOS event list: type 1 for an added object (u.object filled: oid, and in
   oi ObjectFormat, ObjectCompressedSize and the malloc'ed Filename), 0 for anything else. */
typedef struct _PTPCanon_changes_entry {
  int type;
  union {
    struct {
      uint32_t oid;
      PTPObjectInfo oi;
    } object;
  } u;
} PTPCanon_changes_entry;

/* The texts of a Kodak SetText dataset (null counts as empty). */
typedef struct _PTPEKTextParams {
  char *title;
  char *line[5];
} PTPEKTextParams;

/* Kodak. */
/* As ptp_sendobjectinfo, with the Kodak operation code. */
uint16_t ptp_ek_sendfileobjectinfo(PTPParams *params, uint32_t *store, uint32_t *parenthandle,
                                   uint32_t *handle, PTPObjectInfo *objectinfo);
uint16_t ptp_ek_getserial(PTPParams *params, unsigned char **serial, unsigned int *size);
uint16_t ptp_ek_setserial(PTPParams *params, unsigned char *serial, unsigned int size);
uint16_t ptp_ek_9007(PTPParams *params, unsigned char **data, unsigned int *size);
/* *p1 and *p2 receive the response's parameters on OK. */
uint16_t ptp_ek_9009(PTPParams *params, uint32_t *p1, uint32_t *p2);
uint16_t ptp_ek_900c(PTPParams *params, unsigned char **data, unsigned int *size);
/* Sends the title and the five lines (22-byte head, then each text with its layout fields: 94
   bytes plus two per unit). A text that cannot travel whole (more than 254 units, or not
   convertible) gives PTP_ERROR_BAD_PARAMETER and nothing is sent; so does a lack of memory. */
uint16_t ptp_ek_settext(PTPParams *params, PTPEKTextParams *text);
uint16_t ptp_ek_sendfileobject(PTPParams *params, unsigned char *object, uint32_t size);
uint16_t ptp_ek_sendfileobject_from_handler(PTPParams *params, PTPDataHandler *handler,
                                            uint32_t size);

/* Canon. Outputs taken from the response are written only on OK. */
uint16_t ptp_canon_getpartialobjectinfo(PTPParams *params, uint32_t handle, uint32_t p2,
                                        uint32_t *size, uint32_t *rp2);
uint16_t ptp_canon_setobjectarchive(PTPParams *params, uint32_t oid, uint32_t flags);
uint16_t ptp_canon_keepdeviceon(PTPParams *params);
uint16_t ptp_canon_startshootingmode(PTPParams *params);
uint16_t ptp_canon_endshootingmode(PTPParams *params);
uint16_t ptp_canon_viewfinderon(PTPParams *params);
uint16_t ptp_canon_viewfinderoff(PTPParams *params);
uint16_t ptp_canon_reset_aeafawb(PTPParams *params, uint32_t flags);
uint16_t ptp_canon_get_customize_data(PTPParams *params, uint32_t themenr, unsigned char **data,
                                      unsigned int *size);
uint16_t ptp_canon_9012(PTPParams *params);
/* *isevent becomes 1 when the device sent an event container (then decoded into *event), 0
   otherwise. A container shorter than its 12-byte head or than its own length field gives
   PTP_ERROR_DECODE. */
uint16_t ptp_canon_checkevent(PTPParams *params, PTPUSBEventContainer *event, int *isevent);
uint16_t ptp_canon_focuslock(PTPParams *params);
uint16_t ptp_canon_focusunlock(PTPParams *params);
uint16_t ptp_canon_initiatecaptureinmemory(PTPParams *params);
uint16_t ptp_canon_getpartialobject(PTPParams *params, uint32_t handle, uint32_t offset,
                                    uint32_t size, uint32_t pos, unsigned char **block,
                                    uint32_t *readnum);
uint16_t ptp_canon_getviewfinderimage(PTPParams *params, unsigned char **image, uint32_t *size);
/* The 16-bit property codes that changed (*props malloc'ed, null for none). */
uint16_t ptp_canon_getchanges(PTPParams *params, uint16_t **props, uint32_t *propnum);
/* The folder entries (28 bytes each; the count is the response's first parameter). */
uint16_t ptp_canon_getobjectinfo(PTPParams *params, uint32_t store, uint32_t p2, uint32_t parent,
                                 uint32_t handle, PTPCANONFolderEntry **entries, uint32_t *entnum);
/* The handle of an object by its name; PTP_ERROR_BAD_PARAMETER for a name that cannot travel
   whole as a PTP string (nothing is sent). */
uint16_t ptp_canon_get_objecthandle_by_name(PTPParams *params, char *name, uint32_t *objectid);
/* *out receives the response's first parameter (0 when it carried none). */
uint16_t ptp_canon_gettreeinfo(PTPParams *params, uint32_t *out);
/* The tree size entries (*entries malloc'ed, null for none; free each str). */
uint16_t ptp_canon_gettreesize(PTPParams *params, PTPCanon_directtransfer_entry **entries,
                               unsigned int *cnt);
/* The directory (76-byte entries; the count is the response's first parameter): the object
   entries' handles, object infos (free with ptp_free_objectinfo each) and flags, with the
   StorageID of each object found through the storage entries and the links between entries
   (0xFFFFFFFF where none leads to it). General Error when the results cannot be allocated. */
uint16_t ptp_canon_get_directory(PTPParams *params, PTPObjectHandles *handles,
                                 PTPObjectInfo **oinfos, uint32_t **flags);
uint16_t ptp_canon_getpairinginfo(PTPParams *params, uint32_t nr, unsigned char **data,
                                  unsigned int *size);
uint16_t ptp_canon_get_mac_address(PTPParams *params, unsigned char **mac);

/* Canon EOS. */
uint16_t ptp_canon_eos_getstorageids(PTPParams *params, PTPStorageIDs *storageids);
/* The data is received and not examined. */
uint16_t ptp_canon_eos_getstorageinfo(PTPParams *params, uint32_t p1);
uint16_t ptp_canon_eos_getpartialobject(PTPParams *params, uint32_t oid, uint32_t offset,
                                        uint32_t xsize, unsigned char **data);
uint16_t ptp_canon_eos_capture(PTPParams *params);
uint16_t ptp_canon_eos_setdevicepropvalueex(PTPParams *params, unsigned char *data,
                                            unsigned int size);
/* Writes a cached property (12 bytes: size, code, value). Undefined without a transaction for a
   property not in the cache or a STR value. On OK the cached description's CurrentValue
   becomes the value. */
uint16_t ptp_canon_eos_setdevicepropvalue(PTPParams *params, uint16_t propcode,
                                          PTPPropertyValue *value, uint16_t datatype);
uint16_t ptp_canon_eos_setremotemode(PTPParams *params, uint32_t p1);
uint16_t ptp_canon_eos_seteventmode(PTPParams *params, uint32_t p1);
/* The event records up to the end record (size 8, type 0) or the end of the data. Property
   value and description records update the EOS property cache (params->canon_props); the
   caller gets one entry per record (*entries malloc'ed with one spare entry; free the Filename
   of type 1 entries). A record whose size is below 8 or runs past the data, an object record
   shorter than its fields, or a description whose values run past its record, is a malformed
   list: PTP_ERROR_DECODE, and neither the cache nor the outputs change. */
uint16_t ptp_canon_eos_getevent(PTPParams *params, PTPCanon_changes_entry **entries,
                                int *nrofentries);
uint16_t ptp_canon_eos_transfercomplete(PTPParams *params, uint32_t oid);
uint16_t ptp_canon_eos_pchddcapacity(PTPParams *params, uint32_t p1, uint32_t p2, uint32_t p3);
/* The cached description of an EOS property (no transaction): a deep copy the caller releases
   with ptp_free_devicepropdesc. Undefined when the property is not cached. */
uint16_t ptp_canon_eos_getdevicepropdesc(PTPParams *params, uint16_t propcode,
                                         PTPDevicePropDesc *dpd);

/* Nikon. */
/* Reads the profile table into params (version, number of slots, slots). Undefined for data of
   one byte or less and for a list cut short; the table then stays as it was. */
uint16_t ptp_nikon_getwifiprofilelist(PTPParams *params);
/* Writes the profile into the first free slot (the table is read first when none is loaded).
   Store Full without a transaction when no slot is free. */
uint16_t ptp_nikon_writewifiprofile(PTPParams *params, PTPNIKONWifiProfile *profile);
uint16_t ptp_nikon_deletewifiprofile(PTPParams *params, uint32_t profilenr);
uint16_t ptp_nikon_getfileinfoinblock(PTPParams *params, uint32_t p1, uint32_t p2, uint32_t p3,
                                      unsigned char **data, unsigned int *size);
uint16_t ptp_nikon_capture(PTPParams *params, uint32_t x);
uint16_t ptp_nikon_setcontrolmode(PTPParams *params, uint32_t mode);
uint16_t ptp_nikon_curve_download(PTPParams *params, unsigned char **data, unsigned int *size);
/* The events (*events malloc'ed, code and param1 set; null and 0 for none). */
uint16_t ptp_nikon_check_event(PTPParams *params, PTPUSBEventContainer **events, int *evtcnt);
uint16_t ptp_nikon_device_ready(PTPParams *params);
uint16_t ptp_nikon_capture_sdram(PTPParams *params);
uint16_t ptp_nikon_getptpipinfo(PTPParams *params, unsigned char **data, unsigned int *size);
/* The GUID written with a Wi-Fi profile: this system has none, so 16 zero bytes. */
void ptp_nikon_getptpipguid(unsigned char *guid);

/* Vendor dataset decoders (the operations above use them; exposed for the fuzz targets). Each
   returns 1 and fills its outputs when the dataset decodes, else 0 with the outputs (and the
   cache or profile table) unchanged. */
int ptp_decode_canon_folderentries(PTPParams *params, const unsigned char *data, unsigned int len,
                                   uint32_t count, PTPCANONFolderEntry **entries);
/* 0 also when the results cannot be allocated (*nomem, when not null, then becomes 1). */
int ptp_decode_canon_directory(PTPParams *params, const unsigned char *data, unsigned int len,
                               uint32_t count, PTPObjectHandles *handles, PTPObjectInfo **oinfos,
                               uint32_t **flags, int *nomem);
int ptp_decode_canon_treesize(PTPParams *params, const unsigned char *data, unsigned int len,
                              PTPCanon_directtransfer_entry **entries, unsigned int *cnt);
int ptp_decode_canon_event(PTPParams *params, const unsigned char *data, unsigned int len,
                           PTPUSBEventContainer *event);
int ptp_decode_canon_eos_events(PTPParams *params, const unsigned char *data, unsigned int len,
                                PTPCanon_changes_entry **entries, int *nrofentries);
int ptp_decode_nikon_events(PTPParams *params, const unsigned char *data, unsigned int len,
                            PTPUSBEventContainer **events, int *evtcnt);
int ptp_decode_nikon_wifiprofiles(PTPParams *params, const unsigned char *data, unsigned int len);
/* The 196-byte SendProfileData dataset of a profile written to a slot (buf has 196 bytes). */
void ptp_encode_nikon_wifiprofile(PTPParams *params, const PTPNIKONWifiProfile *profile,
                                  unsigned char *buf);

/* Renders a camera property value as display text into out (at most length bytes, NUL
   included). Returns the number of characters written, 0 when no rendering applies. */
int ptp_render_property_value(PTPParams *params, uint16_t dpc, PTPDevicePropDesc *dpd, int length,
                              char *out);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_PTP_VENDOR_H */
