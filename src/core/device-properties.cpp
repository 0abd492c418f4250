// Device-level facts and settings: the identity texts of the DeviceInfo, friendly name and
// synchronisation partner, battery level, the DRM texts, the playable file types, reset, and the
// human-readable dump of everything the library knows about a device.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "diagnostics.h"
#include "growable.h"
#include "lazy-facts.h"
#include "libusb-glue.h"
#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "records.h"
#include "errorstack.h"
#include "lost-answers.h"
#include "device-properties.h"
#include "device-link.h"
#include "unicode.h"

namespace {

// The dump is printed in parts of lines; a handler of diagnostic lines gets them whole.
__attribute__((format(printf, 1, 2))) void dump_printf(char const *format, ...) {
  va_list args;
  va_start(args, format);
  // One line is often built by several calls: dump_object_formats starts it with the property
  // name, print_propdesc appends the type and form, and the newline comes last.
  diag_vprintf_part(DIAG_DUMP, stdout, format, args);
  va_end(args);
}

// A copy of a DeviceInfo text; null when the device gave none.
char *copy_identity(TARVO_mtpdevice_t *device, char const *text, char const *who) {
  // A text the device left out is no failure, so null comes back without an entry; a failed copy
  // also gives null but leaves one. Only the error stack tells the two apart.
  if (text == nullptr) return nullptr;
  char *copy = tarvo::lib_strdup(text);
  if (copy == nullptr) {
    char msg[128];
    snprintf(msg, sizeof(msg), "%s(): out of memory.", who);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, msg);
  }
  return copy;
}

// GetDevicePropValue of one property as the given type. A value that does not decode (no data,
// too few bytes for the type) fails with PTP_ERROR_DECODE: a device that answers OK without a
// usable value must not have a zero or an empty text handed out as if it had said so. *value is
// zeroed first and holds a decoded value only on OK.
uint16_t read_device_property(PTPParams *params, uint16_t code, uint16_t type,
                              PTPPropertyValue *value) {
  memset(value, 0, sizeof(*value));
  PTPContainer ptp;
  memset(&ptp, 0, sizeof(ptp));
  ptp.Code = PTP_OC_GetDevicePropValue;
  // The property code travels as the single request parameter, so Nparam must stay 1 beside it.
  ptp.Param1 = code;
  ptp.Nparam = 1;
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, &data, &len);
  // Noted after the transaction, so that only an allocation that fails while unpacking moves the
  // count. If it reads 3 here and 4 after a failed unpack, the result is PTP_ERROR_NO_MEMORY; if
  // it still reads 3, the data itself was unusable and the result is PTP_ERROR_DECODE.
  unsigned long const failures = tarvo::alloc_failures;
  if (ret == PTP_RC_OK) {
    int offset = 0;
    if (!ptp_unpack_DPV(params, data, &offset, static_cast<int>(len), value, type)) {
      // A half-decoded value may already own memory, so it is freed first and zeroed after; the
      // other order would lose the pointers, and without the zeroing the caller would see freed
      // ones.
      ptp_free_devicepropvalue(type, value);
      memset(value, 0, sizeof(*value));
      ret = tarvo::alloc_failures != failures ? PTP_ERROR_NO_MEMORY : PTP_ERROR_DECODE;
    }
  }
  // Runs on success and failure alike; data starts as null, so there is nothing to free when no
  // data phase arrived.
  free(data);
  return ret;
}

// Returns a new string for the caller to free, or null. An unsupported property gives null without
// an entry, whereas a failed read adds one that starts from the failure text.
char *get_text_property(TARVO_mtpdevice_t *device, uint16_t code, char const *failure) {
  PTPParams *params = params_of(device);
  if (!ptp_property_issupported(params, code)) return nullptr;
  PTPPropertyValue value;
  uint16_t const ret = read_device_property(params, code, PTP_DTC_STR, &value);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, failure);
    return nullptr;
  }
  char *out = nullptr;
  // A successful read can still leave no string; that gives null without an error entry.
  if (value.str != nullptr) {
    out = tarvo::lib_strdup(value.str);
    if (out == nullptr)
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, "Out of memory.");
  }
  free(value.str);
  return out;
}

// Returns 0 once the device accepted the text and -1 when it is unsupported, cannot be sent or was
// refused. If only the answer was lost, the result is whatever settle_lost_device_value decides.
// An unsupported property adds no entry here.
int set_text_property(TARVO_mtpdevice_t *device, uint16_t code, char const *text,
                      char const *failure, char const *unsendable) {
  PTPParams *params = params_of(device);
  if (!ptp_property_issupported(params, code)) return -1;
  // A text that cannot travel whole (a character outside 16 bits, 255 units or more) would be
  // sent as the empty string and wipe the setting.
  if (text == nullptr || !ptp_string_encodes_whole(params, text)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, unsendable);
    return -1;
  }
  PTPPropertyValue value;
  memset(&value, 0, sizeof(value));
  // The union member is not const, hence the cast. The value only borrows the caller's text, so it
  // must not be passed to ptp_free_devicepropvalue here.
  value.str = const_cast<char *>(text);
  uint16_t const ret = ptp_setdevicepropvalue(params, code, &value, PTP_DTC_STR);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, failure);
    // Only the answer went missing: the device is asked which value it holds now.
    if (!answer_lost(ret)) return -1;
    char who[64];
    // Takes the part of the failure text before its first colon as the name for further entries. A
    // text without a colon, such as "Error setting friendlyname.", is taken whole, and snprintf
    // cuts anything beyond 63 characters.
    snprintf(who, sizeof who, "%.*s", static_cast<int>(strcspn(failure, ":")), failure);
    return settle_lost_device_value(device, who, code, PTP_DTC_STR, &value);
  }
  return 0;
}

// ---- the device dump ----

// One value of a description's form; for array types the first element (or zero), so that a
// rendering never reads the union of an array as if it were a number.
PTPPropertyValue scalar_of(PTPPropertyValue const &v, bool array) {
  if (!array) return v;
  PTPPropertyValue out;
  memset(&out, 0, sizeof(out));
  // The count is checked before the pointer is followed, so an empty array yields the zeroed
  // value. An array of 5 and 9 yields 5.
  if (ptp_array_count(&v) > 0) out = v.a->v[0];
  return out;
}

// The number of a value of an integer base type. Unsigned 32-bit values keep their magnitude:
// printed as signed, a maximum of 4294967295 would read as -1.
long long as_number(PTPPropertyValue const &v, uint16_t base) {
  // Only the 8, 16 and 32-bit integer types get here, because print_propdesc returns early for the
  // others; the default therefore stands for UINT32. The same 32 set bits give -1 as INT32 and
  // 4294967295 as UINT32.
  switch (base) {
    case PTP_DTC_INT8:
      return v.i8;
    case PTP_DTC_UINT8:
      return v.u8;
    case PTP_DTC_INT16:
      return v.i16;
    case PTP_DTC_UINT16:
      return v.u16;
    case PTP_DTC_INT32:
      return v.i32;
    default:
      return v.u32;
  }
}

void print_range(PTPObjectPropDesc const *opd, uint16_t base, bool array) {
  // The form's values have the property's own type, so those of an array property are arrays
  // themselves. Each one passes through scalar_of before as_number may read it as a number.
  PTPPropDescRangeForm const &r = opd->FORM.Range;
  dump_printf(" range: MIN %lld, MAX %lld, STEP %lld",
              as_number(scalar_of(r.MinimumValue, array), base),
              as_number(scalar_of(r.MaximumValue, array), base),
              as_number(scalar_of(r.StepSize, array), base));
}

void print_enumeration(PTPObjectPropDesc const *opd, uint16_t base, bool array) {
  PTPPropDescEnumForm const &e = opd->FORM.Enum;
  // A missing list counts as empty whatever NumberOfValues says; the heading is still printed,
  // with no values after it.
  uint16_t const n = e.SupportedValue != nullptr ? e.NumberOfValues : 0;
  // Both conditions are needed: the codes are read from the u32 member, so this property described
  // with another type is listed as plain numbers below.
  if (base == PTP_DTC_UINT32 && opd->ObjectPropertyCode == PTP_OPC_VideoFourCCCodec) {
    dump_printf(" enumeration of u32 casted FOURCC: ");
    for (uint16_t i = 0; i < n; i++) {
      uint32_t const v = scalar_of(e.SupportedValue[i], array).u32;
      // Zero holds no characters, and its bytes would end the string at once, so it is printed as
      // a word.
      if (v == 0) {
        dump_printf("ANY, ");
        continue;
      }
      char fourcc[6];
      // The highest byte is the first character: 0x44495658 gives 0x44, 0x49, 0x56 and 0x58, which
      // is DIVX. Shifting the number keeps this independent of the host's byte order.
      fourcc[0] = static_cast<char>((v >> 24) & 0xff);
      fourcc[1] = static_cast<char>((v >> 16) & 0xff);
      fourcc[2] = static_cast<char>((v >> 8) & 0xff);
      fourcc[3] = static_cast<char>(v & 0xff);
      fourcc[4] = '\n';
      fourcc[5] = '\0';
      dump_printf("\"%s\", ", fourcc);
    }
    return;
  }
  dump_printf(" enumeration: ");
  for (uint16_t i = 0; i < n; i++)
    dump_printf("%lld, ", as_number(scalar_of(e.SupportedValue[i], array), base));
}

// Appends the data type and form to a line that dump_object_formats has begun, and never ends that
// line, since the access mode still follows. A string is settled first, then the array bit is
// split off, then the base type decides whether the form can be printed at all.
void print_propdesc(PTPObjectPropDesc const *opd) {
  // Must come before the array test: the string type code is 0xFFFF, which has the array bit set
  // too, so a string would otherwise be announced as an array.
  if (opd->DataType == PTP_DTC_STR) {
    dump_printf(" STRING data type");
    switch (opd->FormFlag) {
      case PTP_OPFF_DateTime:
        dump_printf(" DATETIME FORM");
        break;
      case PTP_OPFF_RegularExpression:
        dump_printf(" REGULAR EXPRESSION FORM");
        break;
      case PTP_OPFF_LongString:
        dump_printf(" LONG STRING FORM");
        break;
      default:
        break;
    }
    return;
  }
  bool const array = (opd->DataType & PTP_DTC_ARRAY_MASK) != 0;
  if (array) dump_printf(" array of");
  // Clearing the array bit leaves the element type: 0x4004, an array of UINT16, becomes 0x0004, so
  // arrays and single values share the switch below.
  uint16_t const base = opd->DataType & ~PTP_DTC_ARRAY_MASK;
  // Set by each case that breaks out of the switch, while the other cases return, so it is not
  // null where it is printed below. A new case that breaks must set it, and as_number must know
  // its type.
  char const *any = nullptr;
  switch (base) {
    case PTP_DTC_UNDEF:
      dump_printf(" UNDEFINED data type");
      return;
    case PTP_DTC_INT8:
      dump_printf(" INT8 data type");
      any = " ANY 8BIT VALUE form";
      break;
    case PTP_DTC_UINT8:
      dump_printf(" UINT8 data type");
      any = " ANY 8BIT VALUE form";
      break;
    case PTP_DTC_INT16:
      dump_printf(" INT16 data type");
      any = " ANY 16BIT VALUE form";
      break;
    case PTP_DTC_UINT16:
      dump_printf(" UINT16 data type");
      any = " ANY 16BIT VALUE form";
      break;
    case PTP_DTC_INT32:
      dump_printf(" INT32 data type");
      any = " ANY 32BIT VALUE form";
      break;
    case PTP_DTC_UINT32:
      dump_printf(" UINT32 data type");
      any = " ANY 32BIT VALUE form";
      break;
    // The 64 and 128-bit types stop at their name without a form, because as_number reads no
    // member wider than 32 bits.
    case PTP_DTC_INT64:
      dump_printf(" INT64 data type");
      return;
    case PTP_DTC_UINT64:
      dump_printf(" UINT64 data type");
      return;
    case PTP_DTC_INT128:
      dump_printf(" INT128 data type");
      return;
    case PTP_DTC_UINT128:
      dump_printf(" UINT128 data type");
      return;
    default:
      dump_printf(" UNKNOWN data type");
      return;
  }
  switch (opd->FormFlag) {
    case PTP_OPFF_Range:
      print_range(opd, base, array);
      break;
    case PTP_OPFF_Enumeration:
      print_enumeration(opd, base, array);
      break;
    // Only 8-bit elements can be called a byte array; with a wider base this flag falls through to
    // the general text for that width.
    case PTP_OPFF_ByteArray:
      if (base == PTP_DTC_INT8 || base == PTP_DTC_UINT8) {
        dump_printf(" byte array: ");
        break;
      }
      dump_printf("%s", any);
      break;
    default:
      dump_printf("%s", any);
      break;
  }
}

char const *text_or_null(char const *s) {
  // Passing a null pointer to %s is undefined in printf, and a device may leave out any of these
  // texts.
  return s != nullptr ? s : "(null)";
}

// Asks the device for the properties of each format and then for the description of each property,
// so the number of requests grows with formats times properties. A format whose list cannot be
// read gets an error entry and is passed over; the rest are still dumped.
void dump_object_formats(TARVO_mtpdevice_t *device, PTPParams *params) {
  PTPDeviceInfo const *di = &params->deviceinfo;
  dump_printf("Playable File (Object) Types and Object Properties Supported:\n");
  for (uint32_t i = 0; i < di->ImageFormats_len && di->ImageFormats != nullptr; i++) {
    uint16_t const format = di->ImageFormats[i];
    // Used for the format name and then again for each property name, so each text has to be
    // printed before the next one is rendered.
    char txt[256];
    ptp_render_ofc(params, format, sizeof(txt), txt);
    dump_printf("   %04x: %s\n", format, txt);

    uint32_t propcount = 0;
    uint16_t *props = nullptr;
    uint16_t const ret = ptp_mtp_getobjectpropssupported(params, format, &propcount, &props);
    if (ret != PTP_RC_OK) {
      add_ptp_error_to_errorstack(
          device, ret, "TARVO_Dump_Device_Info(): error on query for object properties.");
      continue;
    }
    for (uint32_t j = 0; j < propcount && props != nullptr; j++) {
      ptp_render_mtp_propname(props[j], sizeof(txt), txt);
      dump_printf("      %04x: %s", props[j], txt);
      PTPObjectPropDesc opd;
      memset(&opd, 0, sizeof(opd));
      if (ptp_mtp_getobjectpropdesc(params, props[j], format, &opd) != PTP_RC_OK) {
        add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                                "TARVO_Dump_Device_Info(): could not get property description.");
        // The rest of this format is left out; the started line still ends, so the next
        // format's line is not glued to it.
        dump_printf("\n");
        // Leaves only the inner loop, so the property list is still freed below and the next
        // format follows.
        break;
      }
      print_propdesc(&opd);
      dump_printf(opd.GetSet ? " GET/SET" : " READ ONLY");
      dump_printf("\n");
      // Only after printing, since print_propdesc reads the lists that the description owns.
      ptp_free_objectpropdesc(&opd);
    }
    free(props);
  }
}

char const *storage_type_name(uint16_t type) {
  // Codes outside the list get a general text; nothing is lost, since dump_storages prints the
  // number beside the name. The two functions that follow work the same way.
  switch (type) {
    case PTP_ST_Undefined:
      return "(undefined)";
    case PTP_ST_FixedROM:
      return "fixed ROM storage";
    case PTP_ST_RemovableROM:
      return "removable ROM storage";
    case PTP_ST_FixedRAM:
      return "fixed RAM storage";
    case PTP_ST_RemovableRAM:
      return "removable RAM storage";
    default:
      return "UNKNOWN storage";
  }
}

char const *filesystem_type_name(uint16_t type) {
  switch (type) {
    case PTP_FST_Undefined:
      return "(undefined)";
    case PTP_FST_GenericFlat:
      return "generic flat filesystem";
    case PTP_FST_GenericHierarchical:
      return "generic hierarchical";
    case PTP_FST_DCF:
      return "DCF";
    default:
      return "UNKNONWN filesystem type";
  }
}

char const *access_name(uint16_t access) {
  switch (access) {
    case PTP_AC_ReadWrite:
      return "read/write";
    case PTP_AC_ReadOnly:
      return "read only";
    case PTP_AC_ReadOnly_with_Object_Deletion:
      return "read only + object deletion";
    default:
      return "UNKNOWN access capability";
  }
}

void dump_storages(TARVO_mtpdevice_t *device) {
  dump_printf("Storage Devices:\n");
  // Walks the list held in the device record and sends no request, so capacity and free space are
  // as old as the last time that list was filled.
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next) {
    dump_printf("   StorageID: 0x%08x\n", s->id);
    dump_printf("      StorageType: 0x%04x %s\n", s->StorageType,
                storage_type_name(s->StorageType));
    dump_printf("      FilesystemType: 0x%04x %s\n", s->FilesystemType,
                filesystem_type_name(s->FilesystemType));
    dump_printf("      AccessCapability: 0x%04x %s\n", s->AccessCapability,
                access_name(s->AccessCapability));
    // The cast makes the argument match %llu on platforms where the 64-bit type is unsigned long.
    dump_printf("      MaxCapacity: %llu\n", static_cast<unsigned long long>(s->MaxCapacity));
    dump_printf("      FreeSpaceInBytes: %llu\n",
                static_cast<unsigned long long>(s->FreeSpaceInBytes));
    dump_printf("      FreeSpaceInObjects: %llu\n",
                static_cast<unsigned long long>(s->FreeSpaceInObjects));
    dump_printf("      StorageDescription: %s\n", text_or_null(s->StorageDescription));
    dump_printf("      VolumeIdentifier: %s\n", text_or_null(s->VolumeIdentifier));
  }
}

// Whether the device is an open one; a missing argument beside it fails with an entry.
bool usable_device(TARVO_mtpdevice_t *device) {
  // Has to be asked before arguments_given, which writes its entry to the device's own error
  // stack. A null device has no stack, so callers just return their failure value.
  return device != nullptr && device->params != nullptr;
}

bool arguments_given(TARVO_mtpdevice_t *device, bool given, char const *who) {
  // The caller does the null tests and passes the outcome, so one function serves any number of
  // arguments; the entry names the function but not which argument was missing.
  if (given) return true;
  char msg[160];
  snprintf(msg, sizeof(msg), "%s(): an argument needed is NULL.", who);
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL, msg);
  return false;
}

}  // namespace

// Reads a property that holds text as an array of 16-bit units, and hands out a UTF-8 string that
// the caller frees. The steps are: read the array, copy it into a terminated buffer, free the
// array, convert the buffer. Returns 0 on success and -1 otherwise; an unsupported property adds
// no entry.
int get_device_unicode_property(TARVO_mtpdevice_t *device, char **unicstring, uint16_t property) {
  if (!usable_device(device) ||
      !arguments_given(device, unicstring != nullptr, "get_device_unicode_property"))
    return -1;
  PTPParams *params = params_of(device);
  if (!ptp_property_issupported(params, property)) return -1;
  PTPPropertyValue value;
  uint16_t const ret = read_device_property(params, property, PTP_DTC_AUINT16, &value);
  if (ret != PTP_RC_OK) {
    *unicstring = nullptr;
    add_ptp_error_to_errorstack(device, ret,
                                "get_device_unicode_property(): failed to get unicode property.");
    return -1;
  }
  uint32_t const count = ptp_array_count(&value);
  // One unit more than the array holds leaves room for the terminator: 4 units need a buffer of 5.
  // The count is widened before the addition, so where size_t is 64 bits the largest count does
  // not wrap to 0.
  uint16_t *units =
      static_cast<uint16_t *>(tarvo::lib_calloc(static_cast<size_t>(count) + 1, sizeof(uint16_t)));
  if (units == nullptr) {
    ptp_free_devicepropvalue(PTP_DTC_AUINT16, &value);
    *unicstring = nullptr;
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "get_device_unicode_property(): out of memory.");
    return -1;
  }
  // Each element is a whole PTPPropertyValue, not a bare 16-bit number, so the units are picked
  // out one by one. With a count of 0 the array pointer is never followed.
  for (uint32_t i = 0; i < count; i++) units[i] = value.a->v[i].u16;
  // The converter is given no length, so this zero is what marks the end of the text.
  units[count] = 0;
  ptp_free_devicepropvalue(PTP_DTC_AUINT16, &value);
  char *text = utf16_to_utf8(params->cd_ucs2_to_locale, units);
  free(units);
  if (text == nullptr) {
    *unicstring = nullptr;
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "get_device_unicode_property(): out of memory.");
    return -1;
  }
  *unicstring = text;
  return 0;
}

extern "C" {

// This and the next three getters copy texts from the device information kept since the device was
// opened, so they send no request. The caller frees the copy.
char *TARVO_Get_Manufacturername(TARVO_mtpdevice_t *device) {
  if (!usable_device(device)) return nullptr;
  return copy_identity(device, params_of(device)->deviceinfo.Manufacturer,
                       "TARVO_Get_Manufacturername");
}

char *TARVO_Get_Modelname(TARVO_mtpdevice_t *device) {
  if (!usable_device(device)) return nullptr;
  return copy_identity(device, params_of(device)->deviceinfo.Model, "TARVO_Get_Modelname");
}

char *TARVO_Get_Serialnumber(TARVO_mtpdevice_t *device) {
  if (!usable_device(device)) return nullptr;
  return copy_identity(device, params_of(device)->deviceinfo.SerialNumber,
                       "TARVO_Get_Serialnumber");
}

char *TARVO_Get_Deviceversion(TARVO_mtpdevice_t *device) {
  if (!usable_device(device)) return nullptr;
  return copy_identity(device, params_of(device)->deviceinfo.DeviceVersion,
                       "TARVO_Get_Deviceversion");
}

char *TARVO_Get_Friendlyname(TARVO_mtpdevice_t *device) {
  if (!usable_device(device)) return nullptr;
  // Unlike the identity texts, the name is read from the device on every call, so a change made on
  // the device shows up here.
  return get_text_property(device, PTP_DPC_MTP_DeviceFriendlyName, "Error getting friendlyname.");
}

int TARVO_Set_Friendlyname(TARVO_mtpdevice_t *device, char const *const friendlyname) {
  if (!usable_device(device)) return -1;
  return set_text_property(device, PTP_DPC_MTP_DeviceFriendlyName, friendlyname,
                           "Error setting friendlyname.",
                           "TARVO_Set_Friendlyname(): the name cannot be sent to the device.");
}

char *TARVO_Get_Syncpartner(TARVO_mtpdevice_t *device) {
  if (!usable_device(device)) return nullptr;
  return get_text_property(device, PTP_DPC_MTP_SynchronizationPartner,
                           "Error getting syncpartner.");
}

int TARVO_Set_Syncpartner(TARVO_mtpdevice_t *device, char const *const syncpartner) {
  if (!usable_device(device)) return -1;
  return set_text_property(device, PTP_DPC_MTP_SynchronizationPartner, syncpartner,
                           "Error setting syncpartner.",
                           "TARVO_Set_Syncpartner(): the name cannot be sent to the device.");
}

// Both outputs are cleared before the first check, so every failure leaves 0 in each of them that
// was given. The maximum is filled in only after the current level has been read.
int TARVO_Get_Batterylevel(TARVO_mtpdevice_t *device, uint8_t *const maximum_level,
                           uint8_t *const current_level) {
  if (maximum_level != nullptr) *maximum_level = 0;
  if (current_level != nullptr) *current_level = 0;
  if (!usable_device(device) ||
      !arguments_given(device, maximum_level != nullptr && current_level != nullptr,
                       "TARVO_Get_Batterylevel"))
    return -1;
  PTPParams *params = params_of(device);
  if (!ptp_property_issupported(params, PTP_DPC_BatteryLevel)) return -1;
  PTPPropertyValue value;
  // The level is asked for as UINT8, and data too short for that type fails as a decode error, so
  // a charge of 0 is reported only when the device sent it.
  uint16_t const ret = read_device_property(params, PTP_DPC_BatteryLevel, PTP_DTC_UINT8, &value);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "TARVO_Get_Batterylevel(): could not get device property value.");
    return -1;
  }
  *maximum_level = battery_maximum(device);
  *current_level = value.u8;
  return 0;
}

int TARVO_Get_Secure_Time(TARVO_mtpdevice_t *device, char **const sectime) {
  return get_device_unicode_property(device, sectime, PTP_DPC_MTP_SecureTime);
}

int TARVO_Get_Device_Certificate(TARVO_mtpdevice_t *device, char **const devcert) {
  return get_device_unicode_property(device, devcert, PTP_DPC_MTP_DeviceCertificate);
}

// Translates the formats in the device information into library file types, leaving out those that
// have none. On success the caller owns the array, even when the count is 0.
int TARVO_Get_Supported_Filetypes(TARVO_mtpdevice_t *device, uint16_t **const filetypes,
                                  uint16_t *const length) {
  if (filetypes != nullptr) *filetypes = nullptr;
  if (length != nullptr) *length = 0;
  if (!usable_device(device) || !arguments_given(device, filetypes != nullptr && length != nullptr,
                                                 "TARVO_Get_Supported_Filetypes"))
    return -1;
  PTPParams *params = params_of(device);
  PTPDeviceInfo const *di = &params->deviceinfo;
  // The length is trusted only together with the list; without one, the loop below has nothing to
  // read.
  uint32_t const formats = di->ImageFormats != nullptr ? di->ImageFormats_len : 0;
  // Devices with this flag take Ogg files under the undefined format, so their own list does not
  // show Ogg; it is added at the end.
  bool const ogg = (device_flags_of(device) & DEVICE_FLAG_SEND_OGG_AS_UNDEFINED) != 0;
  // One element more than needed, so that an empty answer is still an array to free.
  size_t const room = static_cast<size_t>(formats) + (ogg ? 1 : 0) + 1;
  // With 3 formats and the Ogg flag, room is 3 + 1 + 1 = 5, of which at most 4 are filled, so the
  // writes below need no check of their own.
  uint16_t *types = static_cast<uint16_t *>(tarvo::lib_malloc(room * sizeof(uint16_t)));
  if (types == nullptr) {
    *filetypes = nullptr;
    *length = 0;
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_Supported_Filetypes(): out of memory.");
    return -1;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < formats; i++) {
    TARVO_filetype_t const type = map_ptp_type_to_tarvo_type(di->ImageFormats[i]);
    // Only known types advance n, so the result has no gaps and keeps the device's order.
    if (type != TARVO_FILETYPE_UNKNOWN) types[n++] = static_cast<uint16_t>(type);
  }
  if (ogg) types[n++] = TARVO_FILETYPE_OGG;
  *filetypes = types;
  // A device listing more than 65535 formats is cut to what the count can say.
  *length = n > 0xffff ? 0xffff : static_cast<uint16_t>(n);
  return 0;
}

int TARVO_Reset_Device(TARVO_mtpdevice_t *device) {
  if (!usable_device(device)) return -1;
  PTPParams *params = params_of(device);
  // Asked first, so that a device without the operation gets a clear entry instead of a failed
  // request.
  if (!ptp_operation_issupported(params, PTP_OC_ResetDevice)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Reset_Device(): device does not support resetting.");
    return -1;
  }
  uint16_t const ret = ptp_resetdevice(params);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, "Error resetting.");
    return -1;
  }
  return 0;
}

// Prints from the general to the particular: USB details, identity, operations, events,
// properties, formats, storages and default folders. It is not a pure printout: several steps ask
// the device, and those that fail may add entries to its error stack.
void TARVO_Dump_Device_Info(TARVO_mtpdevice_t *device) {
  if (!usable_device(device)) return;
  PTPParams *params = params_of(device);
  PTP_USB *ptp_usb = static_cast<PTP_USB *>(device->usbinfo);
  PTPDeviceInfo const *di = &params->deviceinfo;

  dump_printf("USB low-level info:\n");
  dump_usbinfo(ptp_usb);

  dump_printf("Device info:\n");
  dump_printf("   Manufacturer: %s\n", text_or_null(di->Manufacturer));
  dump_printf("   Model: %s\n", text_or_null(di->Model));
  dump_printf("   Device version: %s\n", text_or_null(di->DeviceVersion));
  dump_printf("   Serial number: %s\n", text_or_null(di->SerialNumber));
  dump_printf("   Vendor extension ID: 0x%08x\n", di->VendorExtensionID);
  dump_printf("   Vendor extension description: %s\n", text_or_null(di->VendorExtensionDesc));
  // After a lazy open the width is still 0, so this call may query the device and then keeps the
  // result in the device record.
  dump_printf("   Detected object size: %d bits\n", object_size_bits(device));

  dump_printf("Supported operations:\n");
  for (uint32_t i = 0; i < di->OperationsSupported_len && di->OperationsSupported != nullptr; i++) {
    char txt[256];
    ptp_render_opcode(params, di->OperationsSupported[i], sizeof(txt), txt);
    dump_printf("   %04x: %s\n", di->OperationsSupported[i], txt);
  }

  dump_printf("Events supported:\n");
  // Tests the length and the pointer together, so the loop in the other branch can index the list
  // without checking again.
  if (di->EventsSupported_len == 0 || di->EventsSupported == nullptr) {
    dump_printf("   None.\n");
  } else {
    for (uint32_t i = 0; i < di->EventsSupported_len; i++)
      dump_printf("   0x%04x\n", di->EventsSupported[i]);
  }

  dump_printf("Device Properties Supported:\n");
  for (uint32_t i = 0;
       i < di->DevicePropertiesSupported_len && di->DevicePropertiesSupported != nullptr; i++) {
    uint16_t const code = di->DevicePropertiesSupported[i];
    char const *name = ptp_get_property_description(params, code);
    // A code the library has no description for is still listed by its number, so vendor
    // properties stay visible.
    if (name != nullptr)
      dump_printf("   0x%04x: %s\n", code, name);
    else
      dump_printf("   0x%04x: Unknown property\n", code);
  }

  if (ptp_operation_issupported(params, PTP_OC_MTP_GetObjectPropsSupported))
    dump_object_formats(device, params);

  if (device->storage != nullptr && ptp_operation_issupported(params, PTP_OC_GetStorageInfo))
    dump_storages(device);

  // Has to come before the lines below: opening the device leaves all eight folder fields at 0.
  read_default_folders(device);
  dump_printf("Special directories:\n");
  dump_printf("   Default music folder: 0x%08x\n", device->default_music_folder);
  dump_printf("   Default playlist folder: 0x%08x\n", device->default_playlist_folder);
  dump_printf("   Default picture folder: 0x%08x\n", device->default_picture_folder);
  dump_printf("   Default video folder: 0x%08x\n", device->default_video_folder);
  dump_printf("   Default organizer folder: 0x%08x\n", device->default_organizer_folder);
  dump_printf("   Default zencast folder: 0x%08x\n", device->default_zencast_folder);
  dump_printf("   Default album folder: 0x%08x\n", device->default_album_folder);
  dump_printf("   Default text folder: 0x%08x\n", device->default_text_folder);
  // Pushes out what stdout still buffers, so the dump is complete when the function returns, even
  // if the output goes to a pipe or file.
  fflush(stdout);
}

}  // extern "C"
