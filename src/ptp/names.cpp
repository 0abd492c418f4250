// Code names for human-readable device dumps: operation, object format, object property and
// device property codes, and the texts of result codes. The vendor-specific half of each code
// space (bit 15 set) means different things to different vendors, so it is read according to the
// vendor extension the device declares in its DeviceInfo. Nothing here talks to the device.
//
// Every table is a list of {code, text} rows searched from the first; the first row with an equal
// code wins. The device property tables end with a row whose text is null.

#include <stddef.h>
#include <stdio.h>

#include "ptp.h"

namespace {

// One row of a lookup table that find_name scans from the front. Rows need not be sorted by code:
// ptp_opcode_mtp_trans lists 0x95C1 before 0x9101, and that costs nothing because no search here
// is binary. The texts are string literals, so a pointer taken from a row stays valid for the
// whole run of the program and must not be freed.
struct CodeName {
  // Compared as a whole 16-bit number, vendor bit included. No mask is applied before the
  // comparison, so a row must carry bit 15 itself if the code it names has it.
  uint16_t code;  // wire value
  // Null is reserved as the end mark that find_name stops at. A real row must therefore have a
  // text, or that row and the rows behind it can no longer be found.
  const char *text;
};

// Standard operations.
constexpr CodeName ptp_opcode_trans[] = {
    {0x1000, "Undefined"},
    {0x1001, "get device info"},
    {0x1002, "Open session"},
    {0x1003, "Close session"},
    {0x1004, "Get storage IDs"},
    {0x1005, "Get storage info"},
    {0x1006, "Get number of objects"},
    {0x1007, "Get object handles"},
    {0x1008, "Get object info"},
    {0x1009, "Get object"},
    {0x100A, "Get thumbnail"},
    {0x100B, "Delete object"},
    {0x100C, "Send object info"},
    {0x100D, "Send object"},
    {0x100E, "Initiate capture"},
    {0x100F, "Format storage"},
    {0x1010, "Reset device"},
    {0x1011, "Self test device"},
    {0x1012, "Set object protection"},
    {0x1013, "Power down device"},
    {0x1014, "Get device property description"},
    {0x1015, "Get device property value"},
    {0x1016, "Set device property value"},
    {0x1017, "Reset device property value"},
    {0x1018, "Terminate open capture"},
    {0x1019, "Move object"},
    {0x101A, "Copy object"},
    {0x101B, "Get partial object"},
    {0x101C, "Initiate open capture"},
};

// Operations of the MTP extension (vendor extension Microsoft).
constexpr CodeName ptp_opcode_mtp_trans[] = {
    {0x9801, "Get object properties supported"},
    {0x9802, "Get object property description"},
    {0x9803, "Get object property value"},
    {0x9804, "Set object property value"},
    {0x9805, "Get object property list"},
    {0x9806, "Set object property list"},
    {0x9807, "Get interdependent property description"},
    {0x9808, "Send object property list"},
    {0x9810, "Get object references"},
    {0x9811, "Set object references"},
    {0x9812, "Update device firmware"},
    {0x9820, "Skip to next position in playlist"},
    // Android's operations, which phones list beside MTP's.
    {0x95C1, "Get partial object (64-bit offset)"},
    {0x95C2, "Send partial object"},
    {0x95C3, "Truncate object"},
    {0x95C4, "Begin edit object"},
    {0x95C5, "End edit object"},
    {0x9101, "Get secure time challenge"},
    {0x9102, "Get secure time response"},
    {0x9103, "Set license response"},
    {0x9104, "Get sync list"},
    {0x9105, "Send meter challenge query"},
    {0x9106, "Get meter challenge"},
    {0x9107, "Get meter response"},
    {0x9108, "Clean data store"},
    {0x9109, "Get license state"},
    {0x910A, "Send WMDRM-PD Command"},
    {0x910B, "Send WMDRM-PD Request"},
    {0x9201, "Report Added/Deleted Items"},
    {0x9202, "Report Acquired Items"},
    {0x9203, "Get transferable playlist types"},
    {0x9212, "Send WMDRM-PD Application Request"},
    {0x9213, "Get WMDRM-PD Application Response"},
    {0x9214, "Enable trusted file operations"},
    {0x9215, "Disable trusted file operations"},
    {0x9216, "End trusted application session"},
    {0x9170, "Open Media Session"},
    {0x9171, "Close Media Session"},
    {0x9172, "Get Next Data Block"},
    {0x9173, "Set Current Time Position"},
    {0x9180, "Send Registration Request"},
    {0x9181, "Get Registration Response"},
    {0x9182, "Get Proximity Challenge"},
    {0x9183, "Send Proximity Response"},
    {0x9184, "Send WMDRM-ND License Request"},
    {0x9185, "Get WMDRM-ND License Response"},
    {0x9122, "Process WFC Object"},
};

// Standard object formats.
constexpr CodeName ptp_ofc_trans[] = {
    {0x3000, "Undefined Type"},
    {0x3800, "Defined Type"},
    {0x3001, "Association/Directory"},
    {0x3002, "Script"},
    {0x3003, "Executable"},
    {0x3004, "Text"},
    {0x3005, "HTML"},
    {0x3006, "DPOF"},
    {0x3007, "AIFF"},
    {0x3008, "MS Wave"},
    {0x3009, "MP3"},
    {0x300A, "MS AVI"},
    {0x300B, "MPEG"},
    {0x300C, "ASF"},
    {0x300D, "Apple Quicktime"},
    {0x3801, "JPEG"},
    {0x3802, "TIFF EP"},
    {0x3803, "FlashPix"},
    {0x3804, "BMP"},
    {0x3805, "CIFF"},
    {0x3807, "GIF"},
    {0x3808, "JFIF"},
    {0x3809, "PCD"},
    {0x380A, "PICT"},
    {0x380B, "PNG"},
    {0x380D, "TIFF"},
    {0x380E, "TIFF_IT"},
    {0x380F, "JP2"},
    {0x3810, "JPX"},
    {0x3811, "DNG"},
};

// Object formats of the MTP extension.
constexpr CodeName ptp_ofc_mtp_trans[] = {
    {0xB211, "Media Card"},
    {0xB212, "Media Card Group"},
    {0xB213, "Encounter"},
    {0xB214, "Encounter Box"},
    {0xB215, "M4A"},
    {0xB802, "Firmware"},
    {0xB881, "Windows Image Format"},
    {0xB900, "Undefined Audio"},
    {0xB901, "WMA"},
    {0xB902, "OGG"},
    {0xB903, "AAC"},
    {0xB904, "Audible.com Codec"},
    {0xB906, "FLAC"},
    {0xB980, "Undefined Video"},
    {0xB981, "WMV"},
    {0xB982, "MP4"},
    {0xB983, "MP2"},
    {0xB984, "3GP"},
    {0xBA00, "Undefined Collection"},
    {0xBA01, "Abstract Multimedia Album"},
    {0xBA02, "Abstract Image Album"},
    {0xBA03, "Abstract Audio Album"},
    {0xBA04, "Abstract Video Album"},
    {0xBA05, "Abstract Audio Video Playlist"},
    {0xBA06, "Abstract Contact Group"},
    {0xBA07, "Abstract Message Folder"},
    {0xBA08, "Abstract Chaptered Production"},
    {0xBA09, "Abstract Audio Playlist"},
    {0xBA0A, "Abstract Video Playlist"},
    {0xBA0B, "Abstract Mediacast"},
    {0xBA10, "WPL Playlist"},
    {0xBA11, "M3U Playlist"},
    {0xBA12, "MPL Playlist"},
    {0xBA13, "ASX Playlist"},
    {0xBA14, "PLS Playlist"},
    {0xBA80, "Undefined Document"},
    {0xBA81, "Abstract Document"},
    {0xBA82, "XMLDocument"},
    {0xBA83, "Microsoft Word Document"},
    {0xBA84, "MHT Compiled HTML Document"},
    {0xBA85, "Microsoft Excel Spreadsheet (.xls)"},
    {0xBA86, "Microsoft Powerpoint (.ppt)"},
    {0xBB00, "Undefined Message"},
    {0xBB01, "Abstract Message"},
    {0xBB80, "Undefined Contact"},
    {0xBB81, "Abstract Contact"},
    {0xBB82, "vCard2"},
    {0xBB83, "vCard3"},
    {0xBE00, "Undefined Calendar Item"},
    {0xBE01, "Abstract Calendar Item"},
    {0xBE02, "vCalendar1"},
    {0xBE03, "vCalendar2"},
    {0xBE80, "Undefined Windows Executable"},
    {0xBE81, "Media Cast"},
    {0xBE82, "Section"},
};

// The one vendor format Kodak and Canon devices are known to use each.
constexpr CodeName ptp_ofc_ek_trans[] = {
    {0xB002, "M3U"},
};
// This table and the one above have no closing null row and need none, because find_name takes the
// row count from the array type. They are kept apart because the declared vendor picks the table:
// 0xB101 is "CRW" under PTP_VENDOR_CANON, while under the other vendors ptp_render_ofc prints it
// as a number.
constexpr CodeName ptp_ofc_canon_trans[] = {
    {0xB101, "CRW"},
};

// MTP object properties; their codes mean the same whatever the vendor extension.
constexpr CodeName ptp_opc_trans[] = {
    {0xDC01, "StorageID"},
    {0xDC02, "ObjectFormat"},
    {0xDC03, "ProtectionStatus"},
    {0xDC04, "ObjectSize"},
    {0xDC05, "AssociationType"},
    {0xDC06, "AssociationDesc"},
    {0xDC07, "ObjectFileName"},
    {0xDC08, "DateCreated"},
    {0xDC09, "DateModified"},
    {0xDC0A, "Keywords"},
    {0xDC0B, "ParentObject"},
    {0xDC0C, "AllowedFolderContents"},
    {0xDC0D, "Hidden"},
    {0xDC0E, "SystemObject"},
    {0xDC41, "PersistantUniqueObjectIdentifier"},
    {0xDC42, "SyncID"},
    {0xDC43, "PropertyBag"},
    {0xDC44, "Name"},
    {0xDC45, "CreatedBy"},
    {0xDC46, "Artist"},
    {0xDC47, "DateAuthored"},
    {0xDC48, "Description"},
    {0xDC49, "URLReference"},
    {0xDC4A, "LanguageLocale"},
    {0xDC4B, "CopyrightInformation"},
    {0xDC4C, "Source"},
    {0xDC4D, "OriginLocation"},
    {0xDC4E, "DateAdded"},
    {0xDC4F, "NonConsumable"},
    {0xDC50, "CorruptOrUnplayable"},
    {0xDC51, "ProducerSerialNumber"},
    {0xDC81, "RepresentativeSampleFormat"},
    {0xDC82, "RepresentativeSampleSize"},
    {0xDC83, "RepresentativeSampleHeight"},
    {0xDC84, "RepresentativeSampleWidth"},
    {0xDC85, "RepresentativeSampleDuration"},
    {0xDC86, "RepresentativeSampleData"},
    {0xDC87, "Width"},
    {0xDC88, "Height"},
    {0xDC89, "Duration"},
    {0xDC8A, "Rating"},
    {0xDC8B, "Track"},
    {0xDC8C, "Genre"},
    {0xDC8D, "Credits"},
    {0xDC8E, "Lyrics"},
    {0xDC8F, "SubscriptionContentID"},
    {0xDC90, "ProducedBy"},
    {0xDC91, "UseCount"},
    {0xDC92, "SkipCount"},
    {0xDC93, "LastAccessed"},
    {0xDC94, "ParentalRating"},
    {0xDC95, "MetaGenre"},
    {0xDC96, "Composer"},
    {0xDC97, "EffectiveRating"},
    {0xDC98, "Subtitle"},
    {0xDC99, "OriginalReleaseDate"},
    {0xDC9A, "AlbumName"},
    {0xDC9B, "AlbumArtist"},
    {0xDC9C, "Mood"},
    {0xDC9D, "DRMStatus"},
    {0xDC9E, "SubDescription"},
    {0xDCD1, "IsCropped"},
    {0xDCD2, "IsColorCorrected"},
    {0xDCD3, "ImageBitDepth"},
    {0xDCD4, "Fnumber"},
    {0xDCD5, "ExposureTime"},
    {0xDCD6, "ExposureIndex"},
    {0xDCE0, "DisplayName"},
    {0xDCE1, "BodyText"},
    {0xDCE2, "Subject"},
    {0xDCE3, "Priority"},
    {0xDD00, "GivenName"},
    {0xDD01, "MiddleNames"},
    {0xDD02, "FamilyName"},
    {0xDD03, "Prefix"},
    {0xDD04, "Suffix"},
    {0xDD05, "PhoneticGivenName"},
    {0xDD06, "PhoneticFamilyName"},
    {0xDD07, "EmailPrimary"},
    {0xDD08, "EmailPersonal1"},
    {0xDD09, "EmailPersonal2"},
    {0xDD0A, "EmailBusiness1"},
    {0xDD0B, "EmailBusiness2"},
    {0xDD0C, "EmailOthers"},
    {0xDD0D, "PhoneNumberPrimary"},
    {0xDD0E, "PhoneNumberPersonal"},
    {0xDD0F, "PhoneNumberPersonal2"},
    {0xDD10, "PhoneNumberBusiness"},
    {0xDD11, "PhoneNumberBusiness2"},
    {0xDD12, "PhoneNumberMobile"},
    {0xDD13, "PhoneNumberMobile2"},
    {0xDD14, "FaxNumberPrimary"},
    {0xDD15, "FaxNumberPersonal"},
    {0xDD16, "FaxNumberBusiness"},
    {0xDD17, "PagerNumber"},
    {0xDD18, "PhoneNumberOthers"},
    {0xDD19, "PrimaryWebAddress"},
    {0xDD1A, "PersonalWebAddress"},
    {0xDD1B, "BusinessWebAddress"},
    {0xDD1C, "InstantMessengerAddress"},
    {0xDD1D, "InstantMessengerAddress2"},
    {0xDD1E, "InstantMessengerAddress3"},
    {0xDD1F, "PostalAddressPersonalFull"},
    {0xDD20, "PostalAddressPersonalFullLine1"},
    {0xDD21, "PostalAddressPersonalFullLine2"},
    {0xDD22, "PostalAddressPersonalFullCity"},
    {0xDD23, "PostalAddressPersonalFullRegion"},
    {0xDD24, "PostalAddressPersonalFullPostalCode"},
    {0xDD25, "PostalAddressPersonalFullCountry"},
    {0xDD26, "PostalAddressBusinessFull"},
    {0xDD27, "PostalAddressBusinessLine1"},
    {0xDD28, "PostalAddressBusinessLine2"},
    {0xDD29, "PostalAddressBusinessCity"},
    {0xDD2A, "PostalAddressBusinessRegion"},
    {0xDD2B, "PostalAddressBusinessPostalCode"},
    {0xDD2C, "PostalAddressBusinessCountry"},
    {0xDD2D, "PostalAddressOtherFull"},
    {0xDD2E, "PostalAddressOtherLine1"},
    {0xDD2F, "PostalAddressOtherLine2"},
    {0xDD30, "PostalAddressOtherCity"},
    {0xDD31, "PostalAddressOtherRegion"},
    {0xDD32, "PostalAddressOtherPostalCode"},
    {0xDD33, "PostalAddressOtherCountry"},
    {0xDD34, "OrganizationName"},
    {0xDD35, "PhoneticOrganizationName"},
    {0xDD36, "Role"},
    {0xDD37, "Birthdate"},
    {0xDD40, "MessageTo"},
    {0xDD41, "MessageCC"},
    {0xDD42, "MessageBCC"},
    {0xDD43, "MessageRead"},
    {0xDD44, "MessageReceivedTime"},
    {0xDD45, "MessageSender"},
    {0xDD50, "ActivityBeginTime"},
    {0xDD51, "ActivityEndTime"},
    {0xDD52, "ActivityLocation"},
    {0xDD54, "ActivityRequiredAttendees"},
    {0xDD55, "ActivityOptionalAttendees"},
    {0xDD56, "ActivityResources"},
    {0xDD57, "ActivityAccepted"},
    {0xDD5D, "Owner"},
    {0xDD5E, "Editor"},
    {0xDD5F, "Webmaster"},
    {0xDD60, "URLSource"},
    {0xDD61, "URLDestination"},
    {0xDD62, "TimeBookmark"},
    {0xDD63, "ObjectBookmark"},
    {0xDD64, "ByteBookmark"},
    {0xDD70, "LastBuildDate"},
    {0xDD71, "TimetoLive"},
    {0xDD72, "MediaGUID"},
    {0xDE91, "TotalBitRate"},
    {0xDE92, "BitRateType"},
    {0xDE93, "SampleRate"},
    {0xDE94, "NumberOfChannels"},
    {0xDE95, "AudioBitDepth"},
    {0xDE97, "ScanDepth"},
    {0xDE99, "AudioWAVECodec"},
    {0xDE9A, "AudioBitRate"},
    {0xDE9B, "VideoFourCCCodec"},
    {0xDE9C, "VideoBitRate"},
    {0xDE9D, "FramesPerThousandSeconds"},
    {0xDE9E, "KeyFrameDistance"},
    {0xDE9F, "BufferSize"},
    {0xDEA0, "EncodingQuality"},
    {0xDEA1, "EncodingProfile"},
    {0xD901, "BuyFlag"},
};

// Standard device properties.
constexpr CodeName ptp_device_properties[] = {
    {0x5000, "Undefined PTP Property"},
    {0x5001, "Battery Level"},
    {0x5002, "Functional Mode"},
    {0x5003, "Image Size"},
    {0x5004, "Compression Setting"},
    {0x5005, "White Balance"},
    {0x5006, "RGB Gain"},
    {0x5007, "F-Number"},
    {0x5008, "Focal Length"},
    {0x5009, "Focus Distance"},
    {0x500A, "Focus Mode"},
    {0x500B, "Exposure Metering Mode"},
    {0x500C, "Flash Mode"},
    {0x500D, "Exposure Time"},
    {0x500E, "Exposure Program Mode"},
    {0x500F, "Exposure Index (film speed ISO)"},
    {0x5010, "Exposure Bias Compensation"},
    {0x5011, "Date & Time"},
    {0x5012, "Pre-Capture Delay"},
    {0x5013, "Still Capture Mode"},
    {0x5014, "Contrast"},
    {0x5015, "Sharpness"},
    {0x5016, "Digital Zoom"},
    {0x5017, "Effect Mode"},
    {0x5018, "Burst Number"},
    {0x5019, "Burst Interval"},
    {0x501A, "Timelapse Number"},
    {0x501B, "Timelapse Interval"},
    {0x501C, "Focus Metering Mode"},
    {0x501D, "Upload URL"},
    {0x501E, "Artist"},
    {0x501F, "Copyright Info"},
    {0, nullptr},
};

// Kodak device properties.
constexpr CodeName ptp_device_properties_EK[] = {
    {0xD001, "Color Temperature"},
    {0xD002, "Date Time Stamp Format"},
    {0xD003, "Beep Mode"},
    {0xD004, "Video Out"},
    {0xD005, "Power Saving"},
    {0xD006, "UI Language"},
    {0, nullptr},
};

// Canon device properties.
constexpr CodeName ptp_device_properties_Canon[] = {
    {0xD001, "Beep Mode"},
    {0xD002, "Battery Type"},
    {0xD003, "Battery Mode"},
    {0xD004, "UILockType"},
    {0xD005, "Camera Mode"},
    {0xD006, "Image Quality"},
    {0xD007, "Full View File Format"},
    {0xD008, "Image Size"},
    {0xD009, "Self Time"},
    {0xD00A, "Flash Mode"},
    {0xD00B, "Beep"},
    {0xD00C, "Shooting Mode"},
    {0xD00D, "Image Mode"},
    {0xD00E, "Drive Mode"},
    {0xD00F, "Zoom"},
    {0xD010, "Metering Mode"},
    {0xD011, "AF Distance"},
    {0xD012, "Focusing Point"},
    {0xD013, "White Balance"},
    {0xD014, "Slow Shutter Setting"},
    {0xD015, "AF Mode"},
    {0xD016, "Image Stabilization"},
    {0xD017, "Contrast"},
    {0xD018, "Color Gain"},
    {0xD019, "Sharpness"},
    {0xD01A, "Sensitivity"},
    {0xD01B, "Parameter Set"},
    {0xD01C, "ISO Speed"},
    {0xD01D, "Aperture"},
    {0xD01E, "Shutter Speed"},
    {0xD01F, "Exposure Compensation"},
    {0xD020, "Flash Compensation"},
    {0xD021, "AEB Exposure Compensation"},
    {0xD023, "Av Open"},
    {0xD024, "Av Max"},
    {0xD025, "Focal Length"},
    {0xD026, "Focal Length Tele"},
    {0xD027, "Focal Length Wide"},
    {0xD028, "Focal Length Denominator"},
    {0xD029, "Capture Transfer Mode"},
    {0xD02A, "Zoom"},
    {0xD02B, "Name Prefix"},
    {0xD02C, "Size Quality Mode"},
    {0xD02D, "Supported Thumb Size"},
    {0xD02E, "Size of Output Data from Camera"},
    {0xD02F, "Size of Input Data to Camera"},
    {0xD030, "Remote API Version"},
    {0xD031, "Firmware Version"},
    {0xD032, "Camera Model"},
    {0xD033, "Camera Owner"},
    {0xD034, "UNIX Time"},
    {0xD035, "Camera Body ID"},
    {0xD036, "Camera Output"},
    {0xD037, "Disp Av"},
    {0xD038, "Av Open Apex"},
    {0xD039, "Digital Zoom Magnification"},
    {0xD03A, "Ml Spot Position"},
    {0xD03B, "Disp Av Max"},
    {0xD03C, "Av Max Apex"},
    {0xD03D, "EZoom Start Position"},
    {0xD03E, "Focal Length Tele"},
    {0xD03F, "EZoom Size of Tele"},
    {0xD040, "Photo Effect"},
    {0xD041, "Assist Light"},
    {0xD042, "Flash Quantity Count"},
    {0xD043, "Rotation Angle"},
    {0xD044, "Rotation Scene"},
    {0xD045, "Event Emulate Mode"},
    {0xD046, "DPOF Version"},
    {0xD047, "Type of Slideshow"},
    {0xD048, "Average Filesizes"},
    {0xD049, "Model ID"},
    {0, nullptr},
};

// Nikon device properties.
constexpr CodeName ptp_device_properties_Nikon[] = {
    {0xD010, "Shooting Bank"},
    {0xD011, "Shooting Bank Name A"},
    {0xD012, "Shooting Bank Name B"},
    {0xD013, "Shooting Bank Name C"},
    {0xD014, "Shooting Bank Name D"},
    {0xD016, "Raw Compression"},
    {0xD017, "Auto White Balance Bias"},
    {0xD018, "Tungsten White Balance Bias"},
    {0xD019, "Fluorescent White Balance Bias"},
    {0xD01A, "Daylight White Balance Bias"},
    {0xD01B, "Flash White Balance Bias"},
    {0xD01C, "Cloudy White Balance Bias"},
    {0xD01D, "Shady White Balance Bias"},
    {0xD01E, "White Balance Colour Temperature"},
    {0xD02A, "Sharpening"},
    {0xD02B, "Tone Compensation"},
    {0xD02C, "Color Model"},
    {0xD02D, "Hue Adjustment"},
    {0xD02E, "Lens Focal Length (Non CPU)"},
    {0xD02F, "Lens Max. Aperture (Non CPU)"},
    {0xD040, "PTP_DPC_NIKON_CSMMenuBankSelect"},
    {0xD041, "PTP_DPC_NIKON_MenuBankNameA"},
    {0xD042, "PTP_DPC_NIKON_MenuBankNameB"},
    {0xD043, "PTP_DPC_NIKON_MenuBankNameC"},
    {0xD044, "PTP_DPC_NIKON_MenuBankNameD"},
    {0xD048, "PTP_DPC_NIKON_A1AFCModePriority"},
    {0xD049, "PTP_DPC_NIKON_A2AFSModePriority"},
    {0xD04A, "PTP_DPC_NIKON_A3GroupDynamicAF"},
    {0xD04B, "PTP_DPC_NIKON_A4AFActivation"},
    {0xD04C, "PTP_DPC_NIKON_A5FocusAreaIllumManualFocus"},
    {0xD04D, "PTP_DPC_NIKON_FocusAreaIllumContinuous"},
    {0xD04E, "PTP_DPC_NIKON_FocusAreaIllumWhenSelected"},
    {0xD04F, "Focus Area Wrap"},
    {0xD050, "Vertical AF On"},
    {0xD054, "Auto ISO"},
    {0xD055, "ISO Step"},
    {0xD056, "Exposure Step"},
    {0xD057, "Exposure Compensation (EV)"},
    {0xD058, "Exposure Compensation"},
    {0xD059, "Centre Weight Area"},
    {0xD05E, "Exposure Lock"},
    {0xD05F, "Focus Lock"},
    {0xD062, "Auto Meter Off Time"},
    {0xD063, "Self Timer Delay"},
    {0xD064, "LCD Off Time"},
    {0xD068, "Shooting Speed"},
    {0xD069, "Maximum Shots"},
    {0xD06A, "PTP_DPC_NIKON_D3ExpDelayMode"},
    {0xD06B, "Long Exposure Noise Reduction"},
    {0xD06C, "File Number Sequencing"},
    {0xD06D, "PTP_DPC_NIKON_D6ControlPanelFinderRearControl"},
    {0xD06E, "PTP_DPC_NIKON_ControlPanelFinderViewfinder"},
    {0xD06F, "PTP_DPC_NIKON_D7Illumination"},
    {0xD074, "Flash Sync. Speed"},
    {0xD075, "Flash Shutter Speed"},
    {0xD076, "Flash Mode"},
    {0xD077, "Modeling Flash"},
    {0xD078, "Bracket Set"},
    {0xD079, "Manual Mode Bracketing"},
    {0xD07A, "Bracket Order"},
    {0xD07B, "Auto Bracket Selection"},
    {0xD07C, "NIKON Auto Bracketing Set"},
    {0xD080, "Center Button Shooting Mode"},
    {0xD081, "Center Button Playback Mode"},
    {0xD082, "Multiselector"},
    {0xD083, "Photo Info. Playback"},
    {0xD084, "Assign Func. Button"},
    {0xD085, "Customise Command Dials"},
    {0xD086, "Reverse Command Dial"},
    {0xD087, "Aperture Setting"},
    {0xD088, "Menus and Playback"},
    {0xD089, "Buttons and Dials"},
    {0xD08A, "No CF Card Release"},
    {0xD090, "Image Comment String"},
    {0xD091, "Image Comment Attach"},
    {0xD092, "Image Rotation"},
    {0xD0C0, "Exposure Bracketing"},
    {0xD0C1, "Exposure Bracketing Distance"},
    {0xD0C2, "Exposure Bracketing Number"},
    {0xD0C4, "NIKON White Balance Bracket Step"},
    {0xD0E0, "Lens ID"},
    {0xD0E3, "Min. Focal Length"},
    {0xD0E4, "Max. Focal Length"},
    {0xD0E5, "Max. Aperture at Min. Focal Length"},
    {0xD0E6, "Max. Aperture at Max. Focal Length"},
    {0xD100, "Nikon Exposure Time"},
    {0xD101, "AC Power"},
    {0xD103, "Maximum Shots"},
    {0xD104, "NIKON AF-L Locked"},
    {0xD105, "Auto Exposure Lock"},
    {0xD106, "Auto Focus Lock"},
    {0xD107, "AF LCD Top Mode 2"},
    {0xD108, "Active AF Sensor"},
    {0xD10A, "Exposure Meter"},
    {0xD10E, "Camera Orientation"},
    {0xD111, "Exposure Aperture Lock"},
    {0xD126, "Flash Exposure Compensation"},
    {0xD140, "Optimize Image"},
    {0xD142, "Saturation"},
    {0xD160, "AF Beep Mode"},
    {0xD161, "Autofocus Mode"},
    {0xD163, "AF Assist Lamp"},
    {0xD164, "Auto ISO P/A/DVP Setting"},
    {0xD165, "Image Review"},
    {0xD166, "AF Area Illumination"},
    {0xD167, "Flash Mode"},
    {0xD168, "Flash Commander Mode"},
    {0xD169, "Flash Sign"},
    {0xD16B, "Remote Timeout"},
    {0xD16C, "Viewfinder Grid Display"},
    {0xD16D, "Flash Mode Manual Power"},
    {0xD16E, "Flash Mode Commander Power"},
    {0xD180, "CSM Menu"},
    {0xD190, "Bracketing Frames and Steps"},
    {0xD1B0, "Low Light"},
    {0xD1C0, "Flash Open"},
    {0xD1C1, "Flash Charged"},
    {0, nullptr},
};

// Device properties of the MTP extension.
constexpr CodeName ptp_device_properties_MTP[] = {
    {0xD101, "Secure Time"},
    {0xD102, "Device Certificate"},
    {0xD401, "Synchronization Partner"},
    {0xD402, "Friendly Device Name"},
    {0xD403, "Volume Level"},
    {0xD405, "Device Icon"},
    {0xD410, "Playback Rate"},
    {0xD411, "Playback Object"},
    {0xD412, "Playback Container Index"},
    {0xD413, "Playback Position"},
    {0xD103, "Revocation Info"},
    {0xD131, "PlaysForSure ID"},
    {0, nullptr},
};

// Standard events.
constexpr CodeName ptp_event_trans[] = {
    {0x4000, "Undefined"},
    {0x4001, "Cancel transaction"},
    {0x4002, "Object added"},
    {0x4003, "Object removed"},
    {0x4004, "Store added"},
    {0x4005, "Store removed"},
    {0x4006, "Device property changed"},
    {0x4007, "Object info changed"},
    {0x4008, "Device info changed"},
    {0x4009, "Request object transfer"},
    {0x400A, "Store full"},
    {0x400B, "Device reset"},
    {0x400C, "Storage info changed"},
    {0x400D, "Capture complete"},
    {0x400E, "Unreported status"},
};

// Events of the MTP extension.
constexpr CodeName ptp_event_mtp_trans[] = {
    {0xC801, "Object property changed"},
    {0xC802, "Object property description changed"},
    {0xC803, "Object references changed"},
};

// The text of the first row with the code, or null. A null text ends the table early.
template <size_t N>
const char *find_name(const CodeName (&table)[N], uint16_t code) {
  // N is deduced from the array reference, so the scan ends at the last row even in a table
  // without an end mark. It also means that only true arrays can be passed: a plain pointer to
  // rows would not compile, as its length is unknown.
  for (const CodeName &row : table) {
    // The end mark carries code 0, and stopping here makes a search for code 0 end as "not found"
    // in the tables that have the mark. New rows must go in front of the mark, since those behind
    // it are not reached.
    if (row.text == nullptr) break;
    // Codes identify a row, texts do not: in ptp_device_properties_Canon both 0xD00F and 0xD02A
    // give "Zoom". A caller cannot get back from the text to the code.
    if (row.code == code) return row.text;
  }
  // Not found is an ordinary result. The ptp_render_ functions turn it into a text with the
  // hexadecimal code, while ptp_get_property_description and ptp_get_event_name hand the null on
  // to their own callers.
  return nullptr;
}

// A record without DeviceInfo knows no vendor: only the standard halves are named then.
uint32_t vendor_extension(const PTPParams *params) {
  // The id is read afresh on each call, so the name given for a vendor code follows whatever
  // DeviceInfo the record holds at that moment. The 0 for a null record leads to the branches
  // without a vendor table only as long as no PTP_VENDOR_ constant is 0.
  return params != nullptr ? params->deviceinfo.VendorExtensionID : 0;
}

// Decides which half of a code space applies before any table is chosen, for operations, object
// formats and events. The two property lookups do not ask it: one has a single table for all
// vendors, the other simply tries the standard table first.
bool is_vendor_code(uint16_t code) {
  // For 0x9801 the mask leaves 0x8000, so it is a vendor code; for 0x1001 it leaves 0, so it is a
  // standard one. The code is widened to int before the mask, and being unsigned it brings no sign
  // bits along.
  return (code & 0x8000) != 0;
}

// snprintf takes its size as size_t; a negative spaceleft must mean "no room", not "unbounded".
size_t room(int spaceleft) {
  // A size of 0 makes snprintf write nothing at all, not even the terminating null, yet it still
  // returns the full length. So 5 stays 5 and leaves space for four characters and the terminator,
  // while 0 and -3 both become 0 and txt is left untouched.
  return spaceleft > 0 ? static_cast<size_t>(spaceleft) : 0;
}

}  // namespace

// Writes the operation's name into txt, cut to spaceleft bytes including the terminator, and
// returns the length of the uncut text. For 0x1002 with spaceleft 5, txt becomes "Open" and the
// result is 12, the length of "Open session". A caller that advances its buffer by the result must
// first check it against the space it had; a result of spaceleft or more means the text was cut.
int ptp_render_opcode(PTPParams *params, uint16_t opcode, int spaceleft, char *txt) {
  const char *name = nullptr;
  // Standard operations are resolved without looking at the vendor, so they get their names even
  // when params is null.
  if (!is_vendor_code(opcode)) {
    // A code in the standard half that has no row, such as 0x101D, leaves name null and ends up in
    // the numeric form below. The vendor table is not tried for it.
    name = find_name(ptp_opcode_trans, opcode);
  } else if (vendor_extension(params) == PTP_VENDOR_MICROSOFT) {
    // This is the only vendor table for operations. With PTP_VENDOR_MICROSOFT declared, 0x9801
    // gives "Get object properties supported"; with any other extension the same code stays
    // unnamed, because another vendor may use that number for something else.
    name = find_name(ptp_opcode_mtp_trans, opcode);
  }
  // The name goes in as an argument and not as the format string, so a percent sign in a table
  // text would be printed as it stands.
  if (name != nullptr) return snprintf(txt, room(spaceleft), "%s", name);
  // The code is padded with zeros to four lower-case hex digits, so 0x9801 becomes "Unknown
  // (9801)", 14 characters. The cast is there because %x expects an unsigned int, whereas a
  // uint16_t passed to a variadic function would arrive as int.
  return snprintf(txt, room(spaceleft), "Unknown (%04x)", static_cast<unsigned>(opcode));
}

// Names an object format with the same buffer and return rules as ptp_render_opcode. It differs in
// the vendor half, where three extensions have a table of their own instead of one.
int ptp_render_ofc(PTPParams *params, uint16_t ofc, int spaceleft, char *txt) {
  const char *name = nullptr;
  if (!is_vendor_code(ofc)) {
    // Both standard ranges, 0x3000 and up and 0x3800 and up, lie below bit 15 and share this one
    // table, so 0x3801 gives "JPEG" whatever the vendor.
    name = find_name(ptp_ofc_trans, ofc);
  } else {
    // The declared vendor alone decides which table is searched, and there is no second try in
    // another one. The code 0xB002 is "M3U" under PTP_VENDOR_EASTMAN_KODAK but is not found under
    // PTP_VENDOR_MICROSOFT, whose playlist formats have other numbers, such as 0xBA11.
    switch (vendor_extension(params)) {
      case PTP_VENDOR_MICROSOFT:
        name = find_name(ptp_ofc_mtp_trans, ofc);
        break;
      case PTP_VENDOR_EASTMAN_KODAK:
        name = find_name(ptp_ofc_ek_trans, ofc);
        break;
      case PTP_VENDOR_CANON:
        name = find_name(ptp_ofc_canon_trans, ofc);
        break;
      // Vendors without a format table, PTP_VENDOR_NIKON among them, and a null params come here.
      // The name stays null, so the code is still shown as a number and is not dropped from the
      // dump.
      default:
        break;
    }
  }
  if (name != nullptr) return snprintf(txt, room(spaceleft), "%s", name);
  // There is no space before the bracket here, unlike the text for operations: 0xB002 under
  // PTP_VENDOR_CANON gives "Unknown(b002)", 13 characters. Code that compares or measures these
  // texts cannot treat the two alike.
  return snprintf(txt, room(spaceleft), "Unknown(%04x)", static_cast<unsigned>(ofc));
}

// Takes no params because a single table serves all vendors. Every code in that table has bit 15
// set, so a vendor test as in ptp_render_ofc would only turn names away. The buffer and return
// rules are those of the other ptp_render_ functions.
int ptp_render_mtp_propname(uint16_t propid, int spaceleft, char *txt) {
  // For example 0xDC44 gives "Name". An object format code passed by mistake, such as 0x3801,
  // matches no row here and comes out as a number.
  const char *name = find_name(ptp_opc_trans, propid);
  if (name != nullptr) return snprintf(txt, room(spaceleft), "%s", name);
  // This fallback starts with a small letter: 0xDC00, which has no row, gives "unknown(dc00)".
  return snprintf(txt, room(spaceleft), "unknown(%04x)", static_cast<unsigned>(propid));
}

// Returns the table's own text instead of filling a buffer, so the caller has nothing to free. The
// result is null when the property has no name for this vendor, and the caller must test for that
// before printing it.
const char *ptp_get_property_description(PTPParams *params, uint16_t dpc) {
  // Tried first for any code, without a test of bit 15. That hides no vendor property, because the
  // rows here run from 0x5000 to 0x501F and the vendor tables hold only codes from 0xD001 up. A
  // row added to the standard table with a code in the vendor range would win over every vendor's
  // own meaning.
  const char *name = find_name(ptp_device_properties, dpc);
  if (name != nullptr) return name;
  // The same number has different meanings here: 0xD101 is "Secure Time" under
  // PTP_VENDOR_MICROSOFT and "AC Power" under PTP_VENDOR_NIKON, and 0xD001 is "Color Temperature"
  // for one vendor and "Beep Mode" for another. An unlisted standard code such as 0x5020 also gets
  // this far, but none of the vendor tables holds it, so the result is null.
  switch (vendor_extension(params)) {
    case PTP_VENDOR_MICROSOFT:
      return find_name(ptp_device_properties_MTP, dpc);
    case PTP_VENDOR_EASTMAN_KODAK:
      return find_name(ptp_device_properties_EK, dpc);
    case PTP_VENDOR_CANON:
      return find_name(ptp_device_properties_Canon, dpc);
    case PTP_VENDOR_NIKON:
      // Some rows of this table hold an identifier instead of a phrase, for instance
      // "PTP_DPC_NIKON_MenuBankNameA" for 0xD041. Callers should be ready for both styles and for
      // texts of quite different length.
      return find_name(ptp_device_properties_Nikon, dpc);
    default:
      // An unlisted vendor or a null params ends here. No text with the number is made up, so a
      // caller that wants one must format dpc itself.
      return nullptr;
  }
}

// Looks up the text of a result code and passes it to ptp_error. A code without a row produces no
// message at all, so a caller that needs a trace of unknown codes must report the number itself.
void ptp_perror(PTPParams *params, uint16_t error) {
  // The rows are compared with the value ptp_shown_code returns, not with error itself. Converting
  // once before the loop keeps the comparison the same for all rows.
  uint16_t const shown = ptp_shown_code(error);
  // This walks a bare pointer and does not use an array length, so the row with a null txt is the
  // only thing that ends it. ptp_errors must keep that closing row, or the loop would read past
  // the table.
  for (const ptp_error_text *row = ptp_errors; row->txt != nullptr; ++row) {
    // The text is an argument to "%s", so percent signs in it are not taken as format directives.
    // The loop runs on to the closing row after a match, so each row with the code is reported.
    if (row->n == shown) ptp_error(params, "%s", row->txt);
  }
}

// Follows the pattern of ptp_get_property_description: the result points to a table text that
// lives as long as the program, or is null when the event has no name.
const char *ptp_get_event_name(PTPParams *params, uint16_t code) {
  // The standard half is settled here for good, found or not, and without touching params. So
  // 0x4002 gives "Object added" even with a null params, and 0x400F, which has no row, gives null.
  if (!is_vendor_code(code)) return find_name(ptp_event_trans, code);
  // Events have one vendor table only. With PTP_VENDOR_MICROSOFT declared, 0xC801 gives "Object
  // property changed"; a vendor code missing from the table gives null from find_name.
  if (vendor_extension(params) == PTP_VENDOR_MICROSOFT) return find_name(ptp_event_mtp_trans, code);
  // Reached by vendor events of all other extensions and by those asked about with a null params.
  // The caller gets null, not a name borrowed from another vendor's numbering.
  return nullptr;
}
