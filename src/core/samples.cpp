// Representative samples: album art, thumbnails or short clips attached to an object as its
// RepresentativeSample* properties. The sample bytes travel as one byte array that is moved as
// plain bytes, so a sample costs memory about its size in each direction.
#include <stdlib.h>
#include <string.h>

#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "records.h"
#include "errorstack.h"
#include "object-properties.h"
#include "lost-answers.h"
#include "device-link.h"

namespace {

// Three entry points report what sample a file type can take, write a sample to an object, and
// read one back into a caller's record. The first works from a format's property descriptions
// alone and builds a new record. The other two start from an object handle and pass through the
// same support check, which finds the object's format and demands the sample data property. The
// bytes move first and decide success; the describing properties follow, and their failure does
// not fail the call. Failures return -1 with an entry on the device's error stack, except for a
// null device, which has no stack.
bool is_image_type(TARVO_filetype_t t) {
  switch (t) {
    case TARVO_FILETYPE_JPEG:
    case TARVO_FILETYPE_JFIF:
    case TARVO_FILETYPE_TIFF:
    case TARVO_FILETYPE_BMP:
    case TARVO_FILETYPE_GIF:
    case TARVO_FILETYPE_PICT:
    case TARVO_FILETYPE_PNG:
      return true;
    default:
      return false;
  }
}

// An unsigned integer value of one of the unsigned integer data types; false for any other type.
bool integer_of(PTPPropertyValue const &v, uint16_t datatype, uint64_t *out) {
  // The unsigned scalar codes are even, such as UINT16 0x0004 and UINT32 0x0006, while the string
  // type 0xFFFF is odd and drops out here. Array codes such as 0x4006 are even too, so for them
  // the result of ptp_integer_value decides.
  bool const is_unsigned = (datatype & 1) == 0;  // INT8 0x0001, UINT8 0x0002, ...
  return is_unsigned && ptp_integer_value(&v, datatype, out) != 0;
}

// The description of one property of the format, or false when it could not be fetched.
struct Description {
  // Holds what the fetch allocated, so opd is meaningful only while fetched is true. Both readers
  // test that first.
  PTPObjectPropDesc opd;
  bool fetched = false;

  Description(PTPParams *params, uint16_t code, uint16_t format) {
    // Cleared before the fetch, so that opd has defined contents even when the device gives no
    // description.
    memset(&opd, 0, sizeof opd);
    fetched = ptp_mtp_getobjectpropdesc(params, code, format, &opd) == PTP_RC_OK;
  }
  ~Description() {
    // A failed fetch leaves nothing here to release.
    if (fetched) ptp_free_objectpropdesc(&opd);
  }
  // A copy would free the same description a second time when it goes out of scope.
  Description(Description const &) = delete;
  Description &operator=(Description const &) = delete;

  // The first value of an enumeration, as an object format.
  bool first_enumerated(uint64_t *out) const {
    // The order of the tests matters: FormFlag says which member of FORM is valid, and the count
    // must be above 0 before element 0 is read.
    return fetched && opd.FormFlag == PTP_OPFF_Enumeration && opd.FORM.Enum.NumberOfValues > 0 &&
           opd.FORM.Enum.SupportedValue != nullptr &&
           integer_of(opd.FORM.Enum.SupportedValue[0], opd.DataType, out);
  }
  // Succeeds only for a range form with an unsigned type. A property that enumerates its values
  // yields false, even though a largest value could be found among them.
  bool range_maximum(uint64_t *out) const {
    return fetched && opd.FormFlag == PTP_OPFF_Range &&
           integer_of(opd.FORM.Range.MaximumValue, opd.DataType, out);
  }
};

// With n == 0 the array is not touched, so codes may then be null.
bool lists(uint16_t const *codes, uint32_t n, uint16_t code) {
  for (uint32_t i = 0; i < n; ++i)
    if (codes[i] == code) return true;
  return false;
}

// What the caller gets when a description is missing or shaped otherwise: the field as the new
// record holds it.
void fill_format(PTPParams *params, uint16_t format, TARVO_filesampledata_t *s) {
  Description const d(params, PTP_OPC_RepresentativeSampleFormat, format);
  uint64_t v = 0;
  // Object formats are 16 bits wide. Without the bound, a value of 0x13801 would be cut to 0x3801
  // and taken for a JPEG.
  if (d.first_enumerated(&v) && v <= 0xFFFF)
    s->filetype = map_ptp_type_to_tarvo_type(static_cast<uint16_t>(v));
}

// Yields 0 when there is no usable range, and fetch failures leave no entry on the error stack.
uint32_t range_max(PTPParams *params, uint16_t code, uint16_t format) {
  Description const d(params, code, format);
  uint64_t v = 0;
  if (!d.range_maximum(&v)) return 0;
  // Wider values saturate. A plain cast would turn 0x100000000 into 0, which callers read as no
  // range at all.
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Finds the object and checks that its format carries sample data; entries name the caller.
// *supported receives the format's property codes (the caller frees it).
int check_sample_support(TARVO_mtpdevice_t *device, uint32_t id, char const *no_object,
                         char const *no_props, char const *no_data, uint16_t **supported,
                         uint32_t *nsupported) {
  PTPParams *params = params_of(device);
  *supported = nullptr;
  *nsupported = 0;
  // The handle is needed only to learn the object's format; support is then asked for that format,
  // not for the single object.
  PTPObjectInfo const *oi = find_object_info(device, id);
  if (oi == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, no_object);
    return -1;
  }
  uint16_t *codes = nullptr;
  uint32_t n = 0;
  uint16_t const ret = ptp_mtp_getobjectpropssupported(params, oi->ObjectFormat, &n, &codes);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, no_props);
    return -1;
  }
  // A refusal has to free the list here, because the outputs stay null and 0 on each -1 return and
  // the caller frees nothing.
  if (!lists(codes, n, PTP_OPC_RepresentativeSampleData)) {
    free(codes);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, no_data);
    return -1;
  }
  *supported = codes;
  *nsupported = n;
  return 0;
}

// A describing property as the device holds it now: the session's property cache may still
// hold the values from before the last sample was written. Properties the format does not
// have give the default without asking.
uint32_t current_value(TARVO_mtpdevice_t *device, uint32_t id, uint16_t code, uint16_t datatype,
                       uint16_t const *codes, uint32_t n) {
  if (!lists(codes, n, code)) return 0;
  PTPPropertyValue v;
  memset(&v, 0, sizeof v);
  uint16_t const ret = ptp_mtp_getobjectpropvalue(params_of(device), id, code, &v, datatype);
  if (ret != PTP_RC_OK) {
    // The entry on the stack is the only thing that tells a failed read from a property the format
    // lacks, since both give 0.
    add_ptp_error_to_errorstack(device, ret,
                                "TARVO_Get_Representative_Sample(): could not get a sample "
                                "property.");
    return 0;
  }
  // Reads the union member that matches the requested type. Anything but UINT16 is read as 32
  // bits, so callers must pass one of these two types.
  return datatype == PTP_DTC_UINT16 ? v.u16 : v.u32;
}

}  // namespace

extern "C" {

// Returns 0 in two cases: with a new record owned by the caller, or with *sample null when the
// format takes no recognised kind of sample. Callers must therefore test the pointer as well as
// the result.
int TARVO_Get_Representative_Sample_Format(TARVO_mtpdevice_t *device,
                                           TARVO_filetype_t const filetype,
                                           TARVO_filesampledata_t **sample) {
  if (device == nullptr) {
    // The output is cleared even on this path, so the caller is not left holding an old pointer.
    if (sample != nullptr) *sample = nullptr;
    return -1;
  }
  if (sample == nullptr) {
    add_error_to_errorstack(
        device, TARVO_ERROR_GENERAL,
        "TARVO_Get_Representative_Sample_Format(): Bad arguments, sample was NULL.");
    return -1;
  }
  PTPParams *params = params_of(device);
  *sample = nullptr;
  uint16_t const format = map_tarvo_type_to_ptp_type(filetype);
  uint16_t *codes = nullptr;
  uint32_t n = 0;
  uint16_t const ret = ptp_mtp_getobjectpropssupported(params, format, &n, &codes);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(
        device, ret, "TARVO_Get_Representative_Sample_Format(): could not get object properties.");
    return -1;
  }
  bool has_format = false, has_height = false, has_width = false, has_duration = false,
       has_data = false;
  for (uint32_t i = 0; i < n; ++i) {
    switch (codes[i]) {
      case PTP_OPC_RepresentativeSampleFormat:
        has_format = true;
        break;
      case PTP_OPC_RepresentativeSampleHeight:
        has_height = true;
        break;
      case PTP_OPC_RepresentativeSampleWidth:
        has_width = true;
        break;
      case PTP_OPC_RepresentativeSampleDuration:
        has_duration = true;
        break;
      case PTP_OPC_RepresentativeSampleData:
        has_data = true;
        break;
      default:
        break;
    }
  }
  // Only the flags are needed from here on, so the later returns have no list to release.
  free(codes);

  // The two kinds exclude each other. A format listing height, width and duration together matches
  // neither, and so does one with height but no width.
  bool const image = has_data && has_format && has_height && has_width && !has_duration;
  bool const clip = has_data && has_format && has_duration && !has_height && !has_width;
  if (!image && !clip) return 0;
  TARVO_filesampledata_t *s = TARVO_new_filesampledata_t();
  if (s == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_Representative_Sample_Format(): out of memory.");
    return -1;
  }
  // Nothing after the allocation can fail the call: a missing description only leaves a field at
  // its default or 0, so the record needs no clean-up path.
  fill_format(params, format, s);
  if (image) {
    s->width = range_max(params, PTP_OPC_RepresentativeSampleWidth, format);
    s->height = range_max(params, PTP_OPC_RepresentativeSampleHeight, format);
  } else {
    // A clip gets no width or height here; those keep the values of the new record.
    s->duration = range_max(params, PTP_OPC_RepresentativeSampleDuration, format);
  }
  *sample = s;
  return 0;
}

// The order is fixed: arguments, then support, then the bytes, then the describing properties.
// Nothing is written to the device until the first two have passed.
int TARVO_Send_Representative_Sample(TARVO_mtpdevice_t *device, uint32_t const id,
                                     TARVO_filesampledata_t *sampledata) {
  if (device == nullptr) return -1;
  if (sampledata == nullptr) {
    add_error_to_errorstack(
        device, TARVO_ERROR_GENERAL,
        "TARVO_Send_Representative_Sample(): Bad arguments, sampledata was NULL.");
    return -1;
  }
  PTPParams *params = params_of(device);
  // The byte array carries a 32-bit element count; a larger sample would go out cut short.
  if (sampledata->size > 0xFFFFFFFFu - 16 ||
      (sampledata->size != 0 && sampledata->data == nullptr)) {
    // A size of 0 passes with a null data pointer and goes out as an empty array. The largest size
    // accepted is 4294967279.
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_Representative_Sample(): the sample data is too large "
                            "or missing.");
    return -1;
  }
  uint16_t *codes = nullptr;
  uint32_t ncodes = 0;
  if (check_sample_support(device, id,
                           "TARVO_Send_Representative_Sample(): could not get object info.",
                           "TARVO_Send_Representative_Sample(): could not get object properties.",
                           "TARVO_Send_Representative_Sample(): object type doesn't support "
                           "RepresentativeSampleData.",
                           &codes, &ncodes) != 0)
    return -1;
  // Sending needs only the verdict of the check, not the list itself.
  free(codes);

  // Lossless, because the size was bounded above.
  uint32_t const count = static_cast<uint32_t>(sampledata->size);
  uint16_t const ret = ptp_mtp_setobjectpropvalue_bytes(
      params, id, PTP_OPC_RepresentativeSampleData,
      reinterpret_cast<unsigned char const *>(sampledata->data), count);
  if (ret != PTP_RC_OK) {
    // This entry stays on the stack even when the device turns out to hold the sample, so a return
    // of 0 can come with an error recorded.
    add_ptp_error_to_errorstack(device, ret,
                                "TARVO_Send_Representative_Sample(): could not send sample data.");
    // Only the answer went missing: the device is asked whether it holds the sample.
    if (!answer_lost(ret) ||
        settle_lost_object_bytes(
            device, "TARVO_Send_Representative_Sample()", id, PTP_OPC_RepresentativeSampleData,
            reinterpret_cast<unsigned char const *>(sampledata->data), count) != 0)
      return -1;
  }

  // The describing properties are best effort: the sample itself has arrived.
  if (is_image_type(sampledata->filetype)) {
    // Devices with this flag get the image bytes alone.
    if (!(device_flags_of(device) & DEVICE_FLAG_NO_SAMPLE_DIMENSIONS)) {
      set_object_u32(device, id, PTP_OPC_RepresentativeSampleHeight, sampledata->height);
      set_object_u32(device, id, PTP_OPC_RepresentativeSampleWidth, sampledata->width);
    }
  } else {
    // Every type outside the image list lands here, unknown ones included. The size written is the
    // count of bytes just sent.
    set_object_u32(device, id, PTP_OPC_RepresentativeSampleDuration, sampledata->duration);
    set_object_u32(device, id, PTP_OPC_RepresentativeSampleSize, count);
  }
  return 0;
}

// The record's data must be null or a malloc'd block, since it is freed and replaced. On success
// the caller owns the new block through the record.
int TARVO_Get_Representative_Sample(TARVO_mtpdevice_t *device, uint32_t const id,
                                    TARVO_filesampledata_t *sampledata) {
  if (device == nullptr) return -1;
  if (sampledata == nullptr) {
    add_error_to_errorstack(
        device, TARVO_ERROR_GENERAL,
        "TARVO_Get_Representative_Sample(): Bad arguments, sampledata was NULL.");
    return -1;
  }
  PTPParams *params = params_of(device);
  uint16_t *codes = nullptr;
  uint32_t ncodes = 0;
  // The list is kept here, unlike when sending, because each describing property is looked up in
  // it below.
  if (check_sample_support(device, id,
                           "TARVO_Get_Representative_Sample(): could not get object info.",
                           "TARVO_Get_Representative_Sample(): could not get object properties.",
                           "TARVO_Get_Representative_Sample(): object type doesn't support "
                           "RepresentativeSampleData.",
                           &codes, &ncodes) != 0)
    return -1;

  unsigned char *bytes = nullptr;
  uint32_t count = 0;
  uint16_t const ret = ptp_mtp_getobjectpropvalue_bytes(
      params, id, PTP_OPC_RepresentativeSampleData, &bytes, &count);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "TARVO_Get_Representative_Sample(): could not get sample data.");
    free(codes);
    return -1;
  }
  // The old block goes only once the new bytes have arrived, so a failed fetch leaves the record
  // as it was.
  free(sampledata->data);
  sampledata->data = reinterpret_cast<char *>(bytes);
  sampledata->size = count;

  uint16_t const u32 = PTP_DTC_UINT32;
  sampledata->width =
      current_value(device, id, PTP_OPC_RepresentativeSampleWidth, u32, codes, ncodes);
  sampledata->height =
      current_value(device, id, PTP_OPC_RepresentativeSampleHeight, u32, codes, ncodes);
  sampledata->duration =
      current_value(device, id, PTP_OPC_RepresentativeSampleDuration, u32, codes, ncodes);
  uint32_t const format =
      current_value(device, id, PTP_OPC_RepresentativeSampleFormat, PTP_DTC_UINT16, codes, ncodes);
  // Released only after the last lookup that uses it.
  free(codes);
  // A format of 0 means absent or unreadable, and is not passed to the mapping.
  sampledata->filetype = format != 0 ? map_ptp_type_to_tarvo_type(static_cast<uint16_t>(format))
                                     : TARVO_FILETYPE_UNKNOWN;
  return 0;
}

}  // extern "C"
