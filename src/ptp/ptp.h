/*
 * The PTP protocol layer: PTP/MTP transactions, datasets, property values, standard and MTP
 * operations, the session's object property cache and the code-name tables. It knows nothing
 * about USB; it reaches the device only through the five phase functions in PTPParams.
 *
 * Conventions
 * - Every function that talks to a device returns a uint16_t result code: the device's response
 *   code (PTP_RC_OK is success) or one of the internal PTP_ERROR_* codes, which no device sends.
 * - Output records are supplied by the caller and written only when the result is PTP_RC_OK,
 *   unless the function's comment says otherwise. Texts and arrays put into them are malloc'ed
 *   and belong to the caller afterwards (free(), or the ptp_free_* function named).
 * - Device data is untrusted. Every decoder reads through a bounded reader: a dataset that is
 *   shorter than its own counts and lengths claim is never read past its end, and no count is
 *   trusted for an allocation before the bytes it claims are there. Operations whose dataset
 *   (DeviceInfo, StorageInfo, ObjectInfo, handle, storage, reference and code lists) does not
 *   decode return PTP_ERROR_DECODE and leave their outputs untouched. Property values and
 *   descriptions are the exception: their operations return the response code, and what did
 *   not decode shows only in the value or description (see each function).
 * - Allocation failures end in a non-OK code (PTP_ERROR_NO_MEMORY where no other code is named)
 *   with every record consistent: no count is ever larger than its array.
 * - PTP_ERROR_IO, PTP_ERROR_DATA_MISSING, PTP_ERROR_RESPONSE_MISSING and a response of another
 *   transaction (PTP_ERROR_BAD_PARAMETER) are failures of the exchange with the device; the other
 *   internal codes are the library's own and say nothing about what reached the device.
 * - Multi-byte fields follow params->byteorder: PTP_DL_LE (0x0F) is little-endian, anything else
 *   big-endian.
 * - One PTPParams is used by one thread at a time.
 *
 * The records keep plain C layout; the header is included by the C++ sources of the library.
 */
#ifndef TARVO_PTP_H
#define TARVO_PTP_H

#include <iconv.h>
#include <stdarg.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- byte order ---- */

#define PTP_DL_BE 0xF0
#define PTP_DL_LE 0x0F

/* ---- data phase direction: the low 8 bits of the flags of ptp_transaction(_new) ---- */

#define PTP_DP_NODATA 0x0000
#define PTP_DP_SENDDATA 0x0001
#define PTP_DP_GETDATA 0x0002
#define PTP_DP_DATA_MASK 0x00ff

/* ---- container types (wire values) ---- */

#define PTP_USB_CONTAINER_UNDEFINED 0x0000
#define PTP_USB_CONTAINER_COMMAND 0x0001
#define PTP_USB_CONTAINER_DATA 0x0002
#define PTP_USB_CONTAINER_RESPONSE 0x0003
#define PTP_USB_CONTAINER_EVENT 0x0004

/* ---- vendor extension ids of DeviceInfo ---- */

#define PTP_VENDOR_EASTMAN_KODAK 0x00000001
#define PTP_VENDOR_SEIKO_EPSON 0x00000002
#define PTP_VENDOR_AGILENT 0x00000003
#define PTP_VENDOR_POLAROID 0x00000004
#define PTP_VENDOR_AGFA_GEVAERT 0x00000005
#define PTP_VENDOR_MICROSOFT 0x00000006
#define PTP_VENDOR_EQUINOX 0x00000007
#define PTP_VENDOR_VIEWQUEST 0x00000008
#define PTP_VENDOR_STMICROELECTRONICS 0x00000009
#define PTP_VENDOR_NIKON 0x0000000A
#define PTP_VENDOR_CANON 0x0000000B

/* ---- operation codes (wire values) ---- */

#define PTP_OC_Undefined 0x1000
#define PTP_OC_GetDeviceInfo 0x1001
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
#define PTP_OC_SendObjectInfo 0x100C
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
#define PTP_OC_MTP_GetObjPropList 0x9805
#define PTP_OC_MTP_SetObjPropList 0x9806
#define PTP_OC_MTP_GetInterdependendPropdesc 0x9807
#define PTP_OC_MTP_SendObjectPropList 0x9808
#define PTP_OC_MTP_GetObjectReferences 0x9810
#define PTP_OC_MTP_SetObjectReferences 0x9811
#define PTP_OC_MTP_UpdateDeviceFirmware 0x9812
#define PTP_OC_MTP_Skip 0x9820
/* Android's operations (vendor extension "android.com", beside MTP's): reads at 64-bit offsets,
   and edits of an object in place between BeginEditObject and EndEditObject. */
#define PTP_OC_ANDROID_GetPartialObject64 0x95C1
#define PTP_OC_ANDROID_SendPartialObject 0x95C2
#define PTP_OC_ANDROID_TruncateObject 0x95C3
#define PTP_OC_ANDROID_BeginEditObject 0x95C4
#define PTP_OC_ANDROID_EndEditObject 0x95C5

/* ---- response codes (wire values) ---- */

#define PTP_RC_Undefined 0x2000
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
#define PTP_RC_PartialDeletion 0x2012
#define PTP_RC_StoreNotAvailable 0x2013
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
#define PTP_RC_TransactionCanceled 0x201F
#define PTP_RC_SpecificationOfDestinationUnsupported 0x2020
/* Kodak */
#define PTP_RC_EK_FilenameRequired 0xA001
#define PTP_RC_EK_FilenameConflicts 0xA002
#define PTP_RC_EK_FilenameInvalid 0xA003
/* MTP */
#define PTP_RC_MTP_Undefined 0xA800
#define PTP_RC_MTP_Invalid_ObjectPropCode 0xA801
#define PTP_RC_MTP_Invalid_ObjectProp_Format 0xA802
#define PTP_RC_MTP_Invalid_ObjectProp_Value 0xA803
#define PTP_RC_MTP_Invalid_ObjectReference 0xA804
#define PTP_RC_MTP_Invalid_Dataset 0xA806
#define PTP_RC_MTP_Specification_By_Group_Unsupported 0xA807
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
#define PTP_EC_StoreFull 0x400A
#define PTP_EC_DeviceReset 0x400B
#define PTP_EC_StorageInfoChanged 0x400C
#define PTP_EC_CaptureComplete 0x400D
#define PTP_EC_UnreportedStatus 0x400E

/* ---- object format codes (wire values) ---- */

#define PTP_OFC_Undefined 0x3000
#define PTP_OFC_Defined 0x3800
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
#define PTP_ST_FixedROM 0x0001
#define PTP_ST_RemovableROM 0x0002
#define PTP_ST_FixedRAM 0x0003
#define PTP_ST_RemovableRAM 0x0004

#define PTP_FST_Undefined 0x0000
#define PTP_FST_GenericFlat 0x0001
#define PTP_FST_GenericHierarchical 0x0002
#define PTP_FST_DCF 0x0003

#define PTP_AC_ReadWrite 0x0000
#define PTP_AC_ReadOnly 0x0001
#define PTP_AC_ReadOnly_with_Object_Deletion 0x0002

/* ---- data type codes (wire values) ---- */

#define PTP_DTC_UNDEF 0x0000
#define PTP_DTC_INT8 0x0001
#define PTP_DTC_UINT8 0x0002
#define PTP_DTC_INT16 0x0003
#define PTP_DTC_UINT16 0x0004
#define PTP_DTC_INT32 0x0005
#define PTP_DTC_UINT32 0x0006
#define PTP_DTC_INT64 0x0007
#define PTP_DTC_UINT64 0x0008
#define PTP_DTC_INT128 0x0009
#define PTP_DTC_UINT128 0x000A
#define PTP_DTC_ARRAY_MASK 0x4000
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
#define PTP_DTC_STR 0xFFFF

/* ---- property description forms and get/set ---- */

#define PTP_DPFF_None 0x00
#define PTP_DPFF_Range 0x01
#define PTP_DPFF_Enumeration 0x02

#define PTP_OPFF_None 0x00
#define PTP_OPFF_Range 0x01
#define PTP_OPFF_Enumeration 0x02
#define PTP_OPFF_DateTime 0x03
#define PTP_OPFF_FixedLengthArray 0x04
#define PTP_OPFF_RegularExpression 0x05
#define PTP_OPFF_ByteArray 0x06
#define PTP_OPFF_LongString 0xFF

#define PTP_DPGS_Get 0x00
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
#define PTP_OPC_FramesPerThousandSeconds 0xDE9D
#define PTP_OPC_KeyFrameDistance 0xDE9E
#define PTP_OPC_BufferSize 0xDE9F
#define PTP_OPC_EncodingQuality 0xDEA0
#define PTP_OPC_EncodingProfile 0xDEA1
#define PTP_OPC_BuyFlag 0xD901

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

/* ---- code names for diagnostics ---- */

/* Write the name of the code into txt (at most spaceleft bytes, NUL included); return the length
   of the complete text as snprintf does. */
int ptp_render_opcode(PTPParams *params, uint16_t opcode, int spaceleft, char *txt);
int ptp_render_ofc(PTPParams *params, uint16_t ofc, int spaceleft, char *txt);
int ptp_render_mtp_propname(uint16_t propid, int spaceleft, char *txt);
/* A constant text, or null when no table knows the code. */
const char *ptp_get_property_description(PTPParams *params, uint16_t dpc);
/* Reports the text of every ptp_errors row of the code through ptp_error. */
void ptp_perror(PTPParams *params, uint16_t error);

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
/* Frees the EOS property cache and empties it. */
void ptp_free_canon_props(PTPParams *params);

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

#endif /* TARVO_PTP_H */
