/*
 * The PTP and MTP codes as they travel on the wire (container types, vendor extensions,
 * operations, responses, events, object formats, data types, property codes), and the internal
 * result codes of the PTP layer, which no device sends.
 */
#ifndef TARVO_PTP_CODES_H
#define TARVO_PTP_CODES_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- byte order ---- */

#define PTP_DL_BE 0xF0
/* Any byteorder other than this one counts as big-endian in little_endian(), so a params whose
   byteorder is still 0 is read and written big-endian, not rejected. The order has to be set
   before the first multi-byte field is decoded. */
#define PTP_DL_LE 0x0F

/* ---- data phase direction: the low 8 bits of the flags of ptp_transaction(_new) ---- */

#define PTP_DP_NODATA 0x0000
/* The directions are seen from the host: SENDDATA goes to the device, GETDATA comes from it. They
   are alternative values of one field, so compare the masked field as a whole instead of testing
   bits. */
#define PTP_DP_SENDDATA 0x0001
/* The direction receive_and_decode passes to ptp_transaction. The buffer this fills is freed by
   that helper once decode has run, so a decoder must copy whatever it wants to keep. */
#define PTP_DP_GETDATA 0x0002
/* Strips the other flag bits before the direction is compared: flags 0x0102 & 0x00ff give 0x0002,
   which is PTP_DP_GETDATA, while the unmasked value would match no direction. */
#define PTP_DP_DATA_MASK 0x00ff

/* ---- container types (wire values) ---- */

#define PTP_USB_CONTAINER_UNDEFINED 0x0000
#define PTP_USB_CONTAINER_COMMAND 0x0001
/* On USB a container starts with a 12-byte header, and its 32-bit length field counts that header
   too. This is why ProplistSink caps a list at 0xFFFFFFFF - 12 = 0xFFFFFFF3 bytes. */
#define PTP_USB_CONTAINER_DATA 0x0002
/* Ends a transaction, with or without a data phase before it. Its code is one of the PTP_RC_
   values, and its parameters carry small results such as the ones send_object_info hands back. */
#define PTP_USB_CONTAINER_RESPONSE 0x0003
/* Not a step of a transaction: events come on the interrupt endpoint whenever the device has
   something to report, so one can arrive between a command and its response. */
#define PTP_USB_CONTAINER_EVENT 0x0004

/* ---- vendor extension ids of DeviceInfo ---- */

#define PTP_VENDOR_EASTMAN_KODAK 0x00000001
/* These ids are plain numbers, not bit flags. The id a device reports selects how its vendor-range
   codes are to be read, because two vendors may give the same number different meanings. */
#define PTP_VENDOR_SEIKO_EPSON 0x00000002
#define PTP_VENDOR_AGILENT 0x00000003
#define PTP_VENDOR_POLAROID 0x00000004
#define PTP_VENDOR_AGFA_GEVAERT 0x00000005
/* The id under which the 0x91xx and 0x98xx operations below, and the MTP responses, events,
   formats and properties, have the meanings given here. */
#define PTP_VENDOR_MICROSOFT 0x00000006
#define PTP_VENDOR_EQUINOX 0x00000007
#define PTP_VENDOR_VIEWQUEST 0x00000008
#define PTP_VENDOR_STMICROELECTRONICS 0x00000009
#define PTP_VENDOR_NIKON 0x0000000A
/* Hexadecimal 0x0B is 11, the number by which the comment on the object formats refers to this
   extension. */
#define PTP_VENDOR_CANON 0x0000000B

/* ---- operation codes (wire values) ---- */

#define PTP_OC_Undefined 0x1000
/* Can be asked before a session is open, which lets a caller learn the supported operations and
   the vendor extension first. */
#define PTP_OC_GetDeviceInfo 0x1001
/* Object handles are only dependable within the session this opens, so handles kept from an
   earlier session must be fetched again. */
#define PTP_OC_OpenSession 0x1002
#define PTP_OC_CloseSession 0x1003
#define PTP_OC_GetStorageIDs 0x1004
#define PTP_OC_GetStorageInfo 0x1005
#define PTP_OC_GetNumObjects 0x1006
#define PTP_OC_GetObjectHandles 0x1007
#define PTP_OC_GetObjectInfo 0x1008
#define PTP_OC_GetObject 0x1009
#define PTP_OC_GetThumb 0x100A
#define PTP_OC_DeleteObject 0x100B
/* Announces an object and must come right before its PTP_OC_SendObject. send_object_info sends
   this code, or a vendor's form of it, and the response names the store, parent and handle the
   device chose. */
#define PTP_OC_SendObjectInfo 0x100C
/* Carries only the object's bytes. The device ties them to the announcement before it, so another
   operation slipped in between can make it answer PTP_RC_NoValidObjectInfo. */
#define PTP_OC_SendObject 0x100D
#define PTP_OC_InitiateCapture 0x100E
#define PTP_OC_FormatStore 0x100F
#define PTP_OC_ResetDevice 0x1010
#define PTP_OC_SelfTest 0x1011
#define PTP_OC_SetObjectProtection 0x1012
#define PTP_OC_PowerDown 0x1013
#define PTP_OC_GetDevicePropDesc 0x1014
#define PTP_OC_GetDevicePropValue 0x1015
#define PTP_OC_SetDevicePropValue 0x1016
#define PTP_OC_ResetDevicePropValue 0x1017
#define PTP_OC_TerminateOpenCapture 0x1018
#define PTP_OC_MoveObject 0x1019
#define PTP_OC_CopyObject 0x101A
/* The offset is a single 32-bit parameter, so no read can start beyond 0xFFFFFFFF, just under 4
   GiB. PTP_OC_ANDROID_GetPartialObject64 exists for larger objects. */
#define PTP_OC_GetPartialObject 0x101B
#define PTP_OC_InitiateOpenCapture 0x101C

/* MTP operation codes (vendor extension PTP_VENDOR_MICROSOFT). */
#define PTP_OC_MTP_GetSecureTimeChallenge 0x9101
#define PTP_OC_MTP_GetSecureTimeResponse 0x9102
#define PTP_OC_MTP_SetLicenseResponse 0x9103
#define PTP_OC_MTP_GetSyncList 0x9104
#define PTP_OC_MTP_SendMeterChallengeQuery 0x9105
#define PTP_OC_MTP_GetMeterChallenge 0x9106
#define PTP_OC_MTP_SetMeterResponse 0x9107
#define PTP_OC_MTP_CleanDataStore 0x9108
#define PTP_OC_MTP_GetLicenseState 0x9109
#define PTP_OC_MTP_SendWMDRMPDCommand 0x910A
#define PTP_OC_MTP_SendWMDRMPDRequest 0x910B
#define PTP_OC_MTP_GetObjectPropsSupported 0x9801
#define PTP_OC_MTP_GetObjectPropDesc 0x9802
#define PTP_OC_MTP_GetObjectPropValue 0x9803
#define PTP_OC_MTP_SetObjectPropValue 0x9804
/* The operation behind getobjectproplist. One answer can hold properties of many objects, which is
   why ProplistSink decodes it element by element instead of holding the whole dataset. */
#define PTP_OC_MTP_GetObjPropList 0x9805
#define PTP_OC_MTP_SetObjPropList 0x9806
#define PTP_OC_MTP_GetInterdependendPropdesc 0x9807
/* Another way to announce an object, with a property list in place of an ObjectInfo dataset;
   PTP_OC_SendObject still has to follow. */
#define PTP_OC_MTP_SendObjectPropList 0x9808
/* The numbers are not contiguous: 0x9809 to 0x980F have no name here, so a range test from 0x9801
   to 0x9811 would accept codes this list does not define. */
#define PTP_OC_MTP_GetObjectReferences 0x9810
/* Replaces the object's whole reference list. To add one reference, read the current list, append
   to it and send all of it back. */
#define PTP_OC_MTP_SetObjectReferences 0x9811
#define PTP_OC_MTP_UpdateDeviceFirmware 0x9812
#define PTP_OC_MTP_Skip 0x9820
/* Android's operations (vendor extension "android.com", beside MTP's): reads at 64-bit offsets,
   and edits of an object in place between BeginEditObject and EndEditObject. */
#define PTP_OC_ANDROID_GetPartialObject64 0x95C1
#define PTP_OC_ANDROID_SendPartialObject 0x95C2
#define PTP_OC_ANDROID_TruncateObject 0x95C3
/* The numbers do not follow the call order: 0x95C4 goes first, then any 0x95C2 and 0x95C3, and
   0x95C5 last. */
#define PTP_OC_ANDROID_BeginEditObject 0x95C4
#define PTP_OC_ANDROID_EndEditObject 0x95C5

/* ---- response codes (wire values) ---- */

#define PTP_RC_Undefined 0x2000
/* Success is 0x2001, not zero, so results must be compared with this name and never tested as true
   or false. receive_and_decode runs its decoder only on this value and passes any other result
   through unchanged. */
#define PTP_RC_OK 0x2001
#define PTP_RC_GeneralError 0x2002
#define PTP_RC_SessionNotOpen 0x2003
#define PTP_RC_InvalidTransactionID 0x2004
#define PTP_RC_OperationNotSupported 0x2005
#define PTP_RC_ParameterNotSupported 0x2006
#define PTP_RC_IncompleteTransfer 0x2007
#define PTP_RC_InvalidStorageId 0x2008
#define PTP_RC_InvalidObjectHandle 0x2009
#define PTP_RC_DevicePropNotSupported 0x200A
#define PTP_RC_InvalidObjectFormatCode 0x200B
#define PTP_RC_StoreFull 0x200C
#define PTP_RC_ObjectWriteProtected 0x200D
#define PTP_RC_StoreReadOnly 0x200E
#define PTP_RC_AccessDenied 0x200F
#define PTP_RC_NoThumbnailPresent 0x2010
#define PTP_RC_SelfTestFailed 0x2011
/* A failure that has still changed the device: some of the objects are gone, so a cached listing
   is stale after it. */
#define PTP_RC_PartialDeletion 0x2012
#define PTP_RC_StoreNotAvailable 0x2013
/* Answers a request that filtered by object format. The same request without the format filter may
   still work, with the filtering done by the caller. */
#define PTP_RC_SpecificationByFormatUnsupported 0x2014
#define PTP_RC_NoValidObjectInfo 0x2015
#define PTP_RC_InvalidCodeFormat 0x2016
#define PTP_RC_UnknownVendorCode 0x2017
#define PTP_RC_CaptureAlreadyTerminated 0x2018
#define PTP_RC_DeviceBusy 0x2019
#define PTP_RC_InvalidParentObject 0x201A
#define PTP_RC_InvalidDevicePropFormat 0x201B
#define PTP_RC_InvalidDevicePropValue 0x201C
#define PTP_RC_InvalidParameter 0x201D
#define PTP_RC_SessionAlreadyOpened 0x201E
/* The device's own report of a cancelled transaction. PTP_ERROR_TRANSFER_CANCELLED is the
   library's result for a stop asked for by the progress callback; the two are different values. */
#define PTP_RC_TransactionCanceled 0x201F
#define PTP_RC_SpecificationOfDestinationUnsupported 0x2020
/* Kodak */
#define PTP_RC_EK_FilenameRequired 0xA001
/* Vendor codes keep the class of their kind and set the top bit: 0xA002 & 0x7000 is 0x2000, the
   response class. In the same way 0x9805 is an operation, 0xC801 an event and 0xB901 a format. */
#define PTP_RC_EK_FilenameConflicts 0xA002
#define PTP_RC_EK_FilenameInvalid 0xA003
/* MTP */
#define PTP_RC_MTP_Undefined 0xA800
#define PTP_RC_MTP_Invalid_ObjectPropCode 0xA801
#define PTP_RC_MTP_Invalid_ObjectProp_Format 0xA802
#define PTP_RC_MTP_Invalid_ObjectProp_Value 0xA803
#define PTP_RC_MTP_Invalid_ObjectReference 0xA804
/* 0xA805 is left out of the sequence, so the value of a name cannot be found by counting from its
   neighbours. */
#define PTP_RC_MTP_Invalid_Dataset 0xA806
#define PTP_RC_MTP_Specification_By_Group_Unsupported 0xA807
/* Concerns the depth of a property list request, such as depth 1 of getobjectproplist. It says
   nothing about depth 0, which asks for the object alone. */
#define PTP_RC_MTP_Specification_By_Depth_Unsupported 0xA808
#define PTP_RC_MTP_Object_Too_Large 0xA809
#define PTP_RC_MTP_ObjectProp_Not_Supported 0xA80A

/* ---- internal result codes: never sent by a device ---- */

/* The transport failed to move bytes. */
#define PTP_ERROR_IO 0x02FF
/* A data phase was expected but the device sent another kind of container. */
#define PTP_ERROR_DATA_MISSING 0x02FE
/* A response was expected but the device sent another kind of container. */
#define PTP_ERROR_RESPONSE_MISSING 0x02FD
/* No record or container, an unknown data direction, or a response with the wrong id. */
#define PTP_ERROR_BAD_PARAMETER 0x02FC
/* The progress callback stopped a transfer and the cancel request succeeded. */
#define PTP_ERROR_TRANSFER_CANCELLED 0x02FB
/* Between transport and engine only: the progress callback asked to stop once the data phase had
   moved every byte. The transaction has run to its end, so nothing is cancelled: the engine
   reads the response and reports PTP_ERROR_TRANSFER_CANCELLED. */
#define PTP_ERROR_CANCELLED_AFTER_DATA 0x02FA
/* A dataset the device sent did not decode: shorter than its counts and lengths claim, or longer
   than a dataset can be. */
#define PTP_ERROR_DECODE 0x02F9
/* Memory ran out in the library: before the transaction (nothing was sent), during it (the data
   phase was abandoned), or while the answer was decoded. */
#define PTP_ERROR_NO_MEMORY 0x02F8

/* ---- event codes (wire values) ---- */

#define PTP_EC_Undefined 0x4000
#define PTP_EC_CancelTransaction 0x4001
#define PTP_EC_ObjectAdded 0x4002
#define PTP_EC_ObjectRemoved 0x4003
#define PTP_EC_StoreAdded 0x4004
#define PTP_EC_StoreRemoved 0x4005
#define PTP_EC_DevicePropChanged 0x4006
#define PTP_EC_ObjectInfoChanged 0x4007
#define PTP_EC_DeviceInfoChanged 0x4008
#define PTP_EC_RequestObjectTransfer 0x4009
/* Not interchangeable with PTP_RC_StoreFull (0x200C): this one arrives as an event, unasked, while
   the response code is the outcome of one operation. */
#define PTP_EC_StoreFull 0x400A
#define PTP_EC_DeviceReset 0x400B
#define PTP_EC_StorageInfoChanged 0x400C
#define PTP_EC_CaptureComplete 0x400D
#define PTP_EC_UnreportedStatus 0x400E
#define PTP_EC_MTP_ObjectPropChanged 0xC801
#define PTP_EC_MTP_ObjectPropDescChanged 0xC802
#define PTP_EC_MTP_ObjectReferencesChanged 0xC803

/* ---- object format codes (wire values) ---- */

#define PTP_OFC_Undefined 0x3000
/* Base of the image formats, placed here out of numeric order. Bit 0x0800 tells the two groups
   apart: 0x3801 & 0xF800 is 0x3800, while 0x3009 & 0xF800 is 0x3000. */
#define PTP_OFC_Defined 0x3800
/* Marks an object that groups others, such as a folder. Which kind of group it is comes from the
   separate PTP_AT_ value. */
#define PTP_OFC_Association 0x3001
#define PTP_OFC_Script 0x3002
#define PTP_OFC_Executable 0x3003
#define PTP_OFC_Text 0x3004
#define PTP_OFC_HTML 0x3005
#define PTP_OFC_DPOF 0x3006
#define PTP_OFC_AIFF 0x3007
#define PTP_OFC_WAV 0x3008
#define PTP_OFC_MP3 0x3009
#define PTP_OFC_AVI 0x300A
#define PTP_OFC_MPEG 0x300B
#define PTP_OFC_ASF 0x300C
#define PTP_OFC_QT 0x300D
#define PTP_OFC_EXIF_JPEG 0x3801
#define PTP_OFC_TIFF_EP 0x3802
#define PTP_OFC_FlashPix 0x3803
#define PTP_OFC_BMP 0x3804
#define PTP_OFC_CIFF 0x3805
/* A distinct wire value, not an alias of PTP_OFC_Undefined (0x3000); the number in the name keeps
   the two apart. */
#define PTP_OFC_Undefined_0x3806 0x3806
#define PTP_OFC_GIF 0x3807
#define PTP_OFC_JFIF 0x3808
#define PTP_OFC_PCD 0x3809
#define PTP_OFC_PICT 0x380A
#define PTP_OFC_PNG 0x380B
#define PTP_OFC_Undefined_0x380C 0x380C
#define PTP_OFC_TIFF 0x380D
#define PTP_OFC_TIFF_IT 0x380E
#define PTP_OFC_JP2 0x380F
#define PTP_OFC_JPX 0x3810
#define PTP_OFC_DNG 0x3811
/* Kodak (vendor extension 1) and Canon (vendor extension 11) */
#define PTP_OFC_EK_M3U 0xB002
#define PTP_OFC_CANON_CRW 0xB101
/* MTP (vendor extension 6) */
#define PTP_OFC_MTP_MediaCard 0xB211
#define PTP_OFC_MTP_MediaCardGroup 0xB212
#define PTP_OFC_MTP_Encounter 0xB213
#define PTP_OFC_MTP_EncounterBox 0xB214
#define PTP_OFC_MTP_M4A 0xB215
#define PTP_OFC_MTP_Firmware 0xB802
#define PTP_OFC_MTP_WindowsImageFormat 0xB881
/* From here on the MTP formats come in blocks of 0x80, each opened by its Undefined code, so a
   mask gives the family of a format without its own case: 0xB906 & 0xFF80 is 0xB900, audio, and
   0xB982 & 0xFF80 is 0xB980, video. */
#define PTP_OFC_MTP_UndefinedAudio 0xB900
#define PTP_OFC_MTP_WMA 0xB901
#define PTP_OFC_MTP_OGG 0xB902
#define PTP_OFC_MTP_AAC 0xB903
#define PTP_OFC_MTP_AudibleCodec 0xB904
#define PTP_OFC_MTP_FLAC 0xB906
#define PTP_OFC_MTP_UndefinedVideo 0xB980
#define PTP_OFC_MTP_WMV 0xB981
#define PTP_OFC_MTP_MP4 0xB982
#define PTP_OFC_MTP_MP2 0xB983
#define PTP_OFC_MTP_3GP 0xB984
#define PTP_OFC_MTP_UndefinedCollection 0xBA00
/* The members of an abstract album or playlist are held as object references, read with
   PTP_OC_MTP_GetObjectReferences, not as file content. */
#define PTP_OFC_MTP_AbstractMultimediaAlbum 0xBA01
#define PTP_OFC_MTP_AbstractImageAlbum 0xBA02
#define PTP_OFC_MTP_AbstractAudioAlbum 0xBA03
#define PTP_OFC_MTP_AbstractVideoAlbum 0xBA04
#define PTP_OFC_MTP_AbstractAudioVideoPlaylist 0xBA05
#define PTP_OFC_MTP_AbstractContactGroup 0xBA06
#define PTP_OFC_MTP_AbstractMessageFolder 0xBA07
#define PTP_OFC_MTP_AbstractChapteredProduction 0xBA08
#define PTP_OFC_MTP_AbstractAudioPlaylist 0xBA09
#define PTP_OFC_MTP_AbstractVideoPlaylist 0xBA0A
#define PTP_OFC_MTP_AbstractMediacast 0xBA0B
/* From here to PTP_OFC_MTP_PLSPlaylist the object is a playlist file whose entries are in its
   bytes, unlike the abstract playlists above. */
#define PTP_OFC_MTP_WPLPlaylist 0xBA10
#define PTP_OFC_MTP_M3UPlaylist 0xBA11
#define PTP_OFC_MTP_MPLPlaylist 0xBA12
#define PTP_OFC_MTP_ASXPlaylist 0xBA13
#define PTP_OFC_MTP_PLSPlaylist 0xBA14
#define PTP_OFC_MTP_UndefinedDocument 0xBA80
#define PTP_OFC_MTP_AbstractDocument 0xBA81
#define PTP_OFC_MTP_XMLDocument 0xBA82
#define PTP_OFC_MTP_MSWordDocument 0xBA83
#define PTP_OFC_MTP_MHTCompiledHTMLDocument 0xBA84
#define PTP_OFC_MTP_MSExcelSpreadsheetXLS 0xBA85
#define PTP_OFC_MTP_MSPowerpointPresentationPPT 0xBA86
#define PTP_OFC_MTP_UndefinedMessage 0xBB00
#define PTP_OFC_MTP_AbstractMessage 0xBB01
#define PTP_OFC_MTP_UndefinedContact 0xBB80
#define PTP_OFC_MTP_AbstractContact 0xBB81
#define PTP_OFC_MTP_vCard2 0xBB82
#define PTP_OFC_MTP_vCard3 0xBB83
#define PTP_OFC_MTP_UndefinedCalendarItem 0xBE00
#define PTP_OFC_MTP_AbstractCalendarItem 0xBE01
#define PTP_OFC_MTP_vCalendar1 0xBE02
#define PTP_OFC_MTP_vCalendar2 0xBE03
#define PTP_OFC_MTP_UndefinedWindowsExecutable 0xBE80

/* ---- association types, storage types, file system types, access capabilities ---- */

#define PTP_AT_Undefined 0x0000
#define PTP_AT_GenericFolder 0x0001
#define PTP_AT_Album 0x0002
#define PTP_AT_TimeSequence 0x0003
#define PTP_AT_HorizontalPanoramic 0x0004
#define PTP_AT_VerticalPanoramic 0x0005
#define PTP_AT_2DPanoramic 0x0006
#define PTP_AT_AncillaryData 0x0007

#define PTP_ST_Undefined 0x0000
/* Two facts in one value: the odd codes are fixed and the even ones removable, while 1 and 2 are
   read-only memory and 3 and 4 are writable. */
#define PTP_ST_FixedROM 0x0001
#define PTP_ST_RemovableROM 0x0002
#define PTP_ST_FixedRAM 0x0003
#define PTP_ST_RemovableRAM 0x0004

#define PTP_FST_Undefined 0x0000
#define PTP_FST_GenericFlat 0x0001
#define PTP_FST_GenericHierarchical 0x0002
#define PTP_FST_DCF 0x0003

/* Zero means full access here, whereas in the groups above it means undefined. A zeroed storage
   record therefore looks writable. */
#define PTP_AC_ReadWrite 0x0000
#define PTP_AC_ReadOnly 0x0001
/* Writing is refused but deleting is allowed, so a test for "not ReadWrite" is too coarse to
   decide whether an object may be deleted. */
#define PTP_AC_ReadOnly_with_Object_Deletion 0x0002

/* ---- data type codes (wire values) ---- */

#define PTP_DTC_UNDEF 0x0000
/* Codes 1 to 10 pair a signed type (odd) with its unsigned one (even), and the width doubles from
   pair to pair: 1 << ((code - 1) / 2) bytes. UINT32 is 6, so 1 << 2 = 4 bytes; INT128 is 9, so 1
   << 4 = 16. */
#define PTP_DTC_INT8 0x0001
#define PTP_DTC_UINT8 0x0002
#define PTP_DTC_INT16 0x0003
#define PTP_DTC_UINT16 0x0004
#define PTP_DTC_INT32 0x0005
#define PTP_DTC_UINT32 0x0006
#define PTP_DTC_INT64 0x0007
#define PTP_DTC_UINT64 0x0008
/* Reader and Writer stop at 64 bits, so a 16-byte value cannot be moved with a single integer
   call. */
#define PTP_DTC_INT128 0x0009
#define PTP_DTC_UINT128 0x000A
/* Added to an element type to mean an array of it; clearing the bit gives the element back: 0x4006
   & ~0x4000 is 0x0006, UINT32. Check for PTP_DTC_STR first, since 0xFFFF has this bit set as well. */
#define PTP_DTC_ARRAY_MASK 0x4000
/* The parentheses matter: == binds tighter than |, so without them type == PTP_DTC_AINT8 would
   compare with the mask alone and then OR in the element type. */
#define PTP_DTC_AINT8 (PTP_DTC_ARRAY_MASK | PTP_DTC_INT8)
#define PTP_DTC_AUINT8 (PTP_DTC_ARRAY_MASK | PTP_DTC_UINT8)
#define PTP_DTC_AINT16 (PTP_DTC_ARRAY_MASK | PTP_DTC_INT16)
#define PTP_DTC_AUINT16 (PTP_DTC_ARRAY_MASK | PTP_DTC_UINT16)
#define PTP_DTC_AINT32 (PTP_DTC_ARRAY_MASK | PTP_DTC_INT32)
#define PTP_DTC_AUINT32 (PTP_DTC_ARRAY_MASK | PTP_DTC_UINT32)
#define PTP_DTC_AINT64 (PTP_DTC_ARRAY_MASK | PTP_DTC_INT64)
#define PTP_DTC_AUINT64 (PTP_DTC_ARRAY_MASK | PTP_DTC_UINT64)
#define PTP_DTC_AINT128 (PTP_DTC_ARRAY_MASK | PTP_DTC_INT128)
#define PTP_DTC_AUINT128 (PTP_DTC_ARRAY_MASK | PTP_DTC_UINT128)
/* Stands outside the number scheme above: neither the width rule nor the array bit applies. A
   string carries its own length on the wire, which is why Reader::string takes no size. */
#define PTP_DTC_STR 0xFFFF

/* ---- property description forms and get/set ---- */

#define PTP_DPFF_None 0x00
/* The form says what follows the fixed part of a description: nothing, a range or a list of
   values. It must be read before the rest can be interpreted. */
#define PTP_DPFF_Range 0x01
#define PTP_DPFF_Enumeration 0x02

#define PTP_OPFF_None 0x00
#define PTP_OPFF_Range 0x01
#define PTP_OPFF_Enumeration 0x02
/* Forms 0 to 2 have the same values as the device property forms, but from 3 on they exist for
   object properties only, so the two sets must not share one switch. */
#define PTP_OPFF_DateTime 0x03
#define PTP_OPFF_FixedLengthArray 0x04
#define PTP_OPFF_RegularExpression 0x05
#define PTP_OPFF_ByteArray 0x06
#define PTP_OPFF_LongString 0xFF

#define PTP_DPGS_Get 0x00
/* This value permits setting; PTP_DPGS_Get means read-only. The byte is part of the head that
   objectpropdesc_has_value requires, so a description cut off before it counts as saying nothing. */
#define PTP_DPGS_GetSet 0x01

/* ---- device property codes (wire values) ---- */

#define PTP_DPC_Undefined 0x5000
#define PTP_DPC_BatteryLevel 0x5001
#define PTP_DPC_FunctionalMode 0x5002
#define PTP_DPC_ImageSize 0x5003
#define PTP_DPC_CompressionSetting 0x5004
#define PTP_DPC_WhiteBalance 0x5005
#define PTP_DPC_RGBGain 0x5006
#define PTP_DPC_FNumber 0x5007
#define PTP_DPC_FocalLength 0x5008
#define PTP_DPC_FocusDistance 0x5009
#define PTP_DPC_FocusMode 0x500A
#define PTP_DPC_ExposureMeteringMode 0x500B
#define PTP_DPC_FlashMode 0x500C
#define PTP_DPC_ExposureTime 0x500D
#define PTP_DPC_ExposureProgramMode 0x500E
#define PTP_DPC_ExposureIndex 0x500F
#define PTP_DPC_ExposureBiasCompensation 0x5010
#define PTP_DPC_DateTime 0x5011
#define PTP_DPC_CaptureDelay 0x5012
#define PTP_DPC_StillCaptureMode 0x5013
#define PTP_DPC_Contrast 0x5014
#define PTP_DPC_Sharpness 0x5015
#define PTP_DPC_DigitalZoom 0x5016
#define PTP_DPC_EffectMode 0x5017
#define PTP_DPC_BurstNumber 0x5018
#define PTP_DPC_BurstInterval 0x5019
#define PTP_DPC_TimelapseNumber 0x501A
#define PTP_DPC_TimelapseInterval 0x501B
#define PTP_DPC_FocusMeteringMode 0x501C
#define PTP_DPC_UploadURL 0x501D
#define PTP_DPC_Artist 0x501E
#define PTP_DPC_CopyrightInfo 0x501F
/* MTP */
#define PTP_DPC_MTP_SecureTime 0xD101
/* The MTP device properties have bit 0x0800 clear and the object properties below have it set:
   0xD102 & 0x0800 is 0, 0xDC02 & 0x0800 is 0x0800. Both share the 0xD000 range, so the prefix 0xD
   alone does not tell them apart. */
#define PTP_DPC_MTP_DeviceCertificate 0xD102
#define PTP_DPC_MTP_RevocationInfo 0xD103
#define PTP_DPC_MTP_PlaysForSureID 0xD131
#define PTP_DPC_MTP_SynchronizationPartner 0xD401
#define PTP_DPC_MTP_DeviceFriendlyName 0xD402
#define PTP_DPC_MTP_VolumeLevel 0xD403
#define PTP_DPC_MTP_DeviceIcon 0xD405
#define PTP_DPC_MTP_PlaybackRate 0xD410
#define PTP_DPC_MTP_PlaybackObject 0xD411
#define PTP_DPC_MTP_PlaybackContainerIndex 0xD412
#define PTP_DPC_MTP_PlaybackPosition 0xD413

/* ---- MTP object property codes (wire values) ---- */

#define PTP_OPC_StorageID 0xDC01
#define PTP_OPC_ObjectFormat 0xDC02
#define PTP_OPC_ProtectionStatus 0xDC03
/* MTP carries this size in 64 bits, while the ObjectInfo dataset has only a 32-bit size field. For
   objects of 4 GiB and more this property is the one to read. */
#define PTP_OPC_ObjectSize 0xDC04
#define PTP_OPC_AssociationType 0xDC05
#define PTP_OPC_AssociationDesc 0xDC06
#define PTP_OPC_ObjectFileName 0xDC07
#define PTP_OPC_DateCreated 0xDC08
#define PTP_OPC_DateModified 0xDC09
#define PTP_OPC_Keywords 0xDC0A
#define PTP_OPC_ParentObject 0xDC0B
#define PTP_OPC_AllowedFolderContents 0xDC0C
#define PTP_OPC_Hidden 0xDC0D
#define PTP_OPC_SystemObject 0xDC0E
/* Identifies an object across sessions, which its handle does not. */
#define PTP_OPC_PersistantUniqueObjectIdentifier 0xDC41
#define PTP_OPC_SyncID 0xDC42
#define PTP_OPC_PropertyBag 0xDC43
#define PTP_OPC_Name 0xDC44
#define PTP_OPC_CreatedBy 0xDC45
#define PTP_OPC_Artist 0xDC46
#define PTP_OPC_DateAuthored 0xDC47
#define PTP_OPC_Description 0xDC48
#define PTP_OPC_URLReference 0xDC49
#define PTP_OPC_LanguageLocale 0xDC4A
#define PTP_OPC_CopyrightInformation 0xDC4B
#define PTP_OPC_Source 0xDC4C
#define PTP_OPC_OriginLocation 0xDC4D
#define PTP_OPC_DateAdded 0xDC4E
#define PTP_OPC_NonConsumable 0xDC4F
#define PTP_OPC_CorruptOrUnplayable 0xDC50
#define PTP_OPC_ProducerSerialNumber 0xDC51
#define PTP_OPC_RepresentativeSampleFormat 0xDC81
#define PTP_OPC_RepresentativeSampleSize 0xDC82
#define PTP_OPC_RepresentativeSampleHeight 0xDC83
#define PTP_OPC_RepresentativeSampleWidth 0xDC84
#define PTP_OPC_RepresentativeSampleDuration 0xDC85
#define PTP_OPC_RepresentativeSampleData 0xDC86
#define PTP_OPC_Width 0xDC87
#define PTP_OPC_Height 0xDC88
#define PTP_OPC_Duration 0xDC89
#define PTP_OPC_Rating 0xDC8A
#define PTP_OPC_Track 0xDC8B
#define PTP_OPC_Genre 0xDC8C
#define PTP_OPC_Credits 0xDC8D
#define PTP_OPC_Lyrics 0xDC8E
#define PTP_OPC_SubscriptionContentID 0xDC8F
#define PTP_OPC_ProducedBy 0xDC90
#define PTP_OPC_UseCount 0xDC91
#define PTP_OPC_SkipCount 0xDC92
#define PTP_OPC_LastAccessed 0xDC93
#define PTP_OPC_ParentalRating 0xDC94
#define PTP_OPC_MetaGenre 0xDC95
#define PTP_OPC_Composer 0xDC96
#define PTP_OPC_EffectiveRating 0xDC97
#define PTP_OPC_Subtitle 0xDC98
#define PTP_OPC_OriginalReleaseDate 0xDC99
#define PTP_OPC_AlbumName 0xDC9A
#define PTP_OPC_AlbumArtist 0xDC9B
#define PTP_OPC_Mood 0xDC9C
#define PTP_OPC_DRMStatus 0xDC9D
#define PTP_OPC_SubDescription 0xDC9E
#define PTP_OPC_IsCropped 0xDCD1
#define PTP_OPC_IsColorCorrected 0xDCD2
#define PTP_OPC_ImageBitDepth 0xDCD3
/* Differs from the device property PTP_DPC_FNumber (0x5007) in prefix and letter case. This one
   describes a stored object, the other a setting of the device; ExposureTime, ExposureIndex and
   Artist also occur in both sets. */
#define PTP_OPC_Fnumber 0xDCD4
#define PTP_OPC_ExposureTime 0xDCD5
#define PTP_OPC_ExposureIndex 0xDCD6
#define PTP_OPC_DisplayName 0xDCE0
#define PTP_OPC_BodyText 0xDCE1
#define PTP_OPC_Subject 0xDCE2
#define PTP_OPC_Priority 0xDCE3
#define PTP_OPC_MediaGUID 0xDD72
#define PTP_OPC_TotalBitRate 0xDE91
#define PTP_OPC_BitRateType 0xDE92
#define PTP_OPC_SampleRate 0xDE93
#define PTP_OPC_NumberOfChannels 0xDE94
#define PTP_OPC_AudioBitDepth 0xDE95
#define PTP_OPC_ScanDepth 0xDE97
#define PTP_OPC_AudioWAVECodec 0xDE99
#define PTP_OPC_AudioBitRate 0xDE9A
#define PTP_OPC_VideoFourCCCodec 0xDE9B
#define PTP_OPC_VideoBitRate 0xDE9C
/* Scaling by 1000 keeps fractional frame rates in an integer: 25 frames per second is 25000 and
   29.97 is 29970. */
#define PTP_OPC_FramesPerThousandSeconds 0xDE9D
#define PTP_OPC_KeyFrameDistance 0xDE9E
#define PTP_OPC_BufferSize 0xDE9F
#define PTP_OPC_EncodingQuality 0xDEA0
#define PTP_OPC_EncodingProfile 0xDEA1
/* Listed last although 0xD901 is below the rest, so the list is not sorted and cannot be searched
   by halves. Bit 0x0800 is set, which still makes it an object property. */
#define PTP_OPC_BuyFlag 0xD901

#ifdef __cplusplus
}
#endif

#endif /* TARVO_PTP_CODES_H */
