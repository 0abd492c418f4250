// Dataset codecs of the PTP layer: integers in device byte order, PTP strings, integer arrays,
// DeviceInfo, StorageInfo, ObjectInfo and date-time texts.
//
//   string       := N:u8 unit[N]:u16         N counts the terminating zero unit; N = 0 is empty
//   array16/32   := K:u32 elem[K]:u16/u32
//   DeviceInfo   := StandardVersion:u16 VendorExtensionID:u32 VendorExtensionVersion:u16
//                   VendorExtensionDesc:string FunctionalMode:u16 OperationsSupported:array16
//                   EventsSupported:array16 DevicePropertiesSupported:array16
//                   CaptureFormats:array16 ImageFormats:array16 Manufacturer:string
//                   Model:string DeviceVersion:string SerialNumber:string
//   StorageInfo  := StorageType:u16 FilesystemType:u16 AccessCapability:u16 MaxCapability:u64
//                   FreeSpaceInBytes:u64 FreeSpaceInImages:u32 StorageDescription:string
//                   VolumeLabel:string
//   ObjectInfo   := StorageID:u32 ObjectFormat:u16 ProtectionStatus:u16
//                   ObjectCompressedSize:u32 ThumbFormat:u16 ThumbCompressedSize:u32
//                   ThumbPixWidth:u32 ThumbPixHeight:u32 ImagePixWidth:u32 ImagePixHeight:u32
//                   ImageBitDepth:u32 ParentObject:u32 AssociationType:u16 AssociationDesc:u32
//                   SequenceNumber:u32 Filename:string CaptureDate:string
//                   ModificationDate:string Keywords:string
//   u64          := two u32 halves, the low half first on little-endian devices

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "ptp-codec.h"
#include "ptp.h"

using tarvo::ptp_malloc;
using tarvo::Reader;
using tarvo::Writer;

namespace {

constexpr unsigned kStringUnits = 256;      // work area of a string, in code units
constexpr size_t kStringUtf8Max = 765;      // 255 units of at most 3 UTF-8 bytes
constexpr unsigned kMaxEncodedUnits = 255;  // a field counts at most 255 units

bool converter_usable(iconv_t cd) {
  return cd != (iconv_t)0 && cd != (iconv_t)-1;
}

// Units of one string field, in device byte order, converted to UTF-8 in out[0..765].
void units_to_utf8(PTPParams *params, const unsigned char *units, unsigned n, char *out) {
  uint16_t work[kStringUnits];
  memcpy(work, units, 2 * n);
  work[n] = 0;
  bool converted = false;
  if (converter_usable(params->cd_ucs2_to_locale)) {
    char *in = reinterpret_cast<char *>(work);
    size_t inleft = 2 * n;
    char *dst = out;
    size_t outleft = kStringUtf8Max;
    iconv(params->cd_ucs2_to_locale, nullptr, nullptr, nullptr, nullptr);
    converted = iconv(params->cd_ucs2_to_locale, &in, &inleft, &dst, &outleft) != (size_t)-1;
    *dst = '\0';
  }
  if (!converted) {
    // The converter rejected a unit: a 7-bit rendering keeps the readable part of the name.
    for (unsigned i = 0; i < n; i++) {
      uint16_t const unit = ptp_load16(params, units + 2 * i);
      out[i] = unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    out[n] = '\0';
  }
  out[kStringUtf8Max] = '\0';
}

}  // namespace

extern "C" {

uint16_t ptp_load16(PTPParams *params, const unsigned char *a) {
  if (tarvo::little_endian(params)) return static_cast<uint16_t>(a[0] | (a[1] << 8));
  return static_cast<uint16_t>((a[0] << 8) | a[1]);
}

uint32_t ptp_load32(PTPParams *params, const unsigned char *a) {
  if (tarvo::little_endian(params))
    return a[0] | (a[1] << 8) | (a[2] << 16) | (static_cast<uint32_t>(a[3]) << 24);
  return (static_cast<uint32_t>(a[0]) << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
}

uint64_t ptp_load64(PTPParams *params, const unsigned char *a) {
  uint64_t const first = ptp_load32(params, a);
  uint64_t const second = ptp_load32(params, a + 4);
  return tarvo::little_endian(params) ? (second << 32) | first : (first << 32) | second;
}

void ptp_store16(PTPParams *params, unsigned char *a, uint16_t x) {
  if (tarvo::little_endian(params)) {
    a[0] = x & 0xff;
    a[1] = x >> 8;
  } else {
    a[0] = x >> 8;
    a[1] = x & 0xff;
  }
}

void ptp_store32(PTPParams *params, unsigned char *a, uint32_t x) {
  if (tarvo::little_endian(params)) {
    for (int i = 0; i < 4; i++) a[i] = (x >> (8 * i)) & 0xff;
  } else {
    for (int i = 0; i < 4; i++) a[i] = (x >> (24 - 8 * i)) & 0xff;
  }
}

void ptp_store64(PTPParams *params, unsigned char *a, uint64_t x) {
  uint32_t const low = static_cast<uint32_t>(x);
  uint32_t const high = static_cast<uint32_t>(x >> 32);
  if (tarvo::little_endian(params)) {
    ptp_store32(params, a, low);
    ptp_store32(params, a + 4, high);
  } else {
    ptp_store32(params, a, high);
    ptp_store32(params, a + 4, low);
  }
}

int ptp_decode_string(PTPParams *params, const unsigned char *data, unsigned int len,
                      unsigned int *offset, char **str) {
  return tarvo::decode_string(params, data, len, offset, str, nullptr) ? 1 : 0;
}

}  // extern "C"

bool tarvo::decode_string(PTPParams *params, const unsigned char *data, unsigned int len,
                          unsigned int *offset, char **str, PTPTextSink const *texts) {
  *str = nullptr;
  if (data == nullptr || *offset >= len) return false;
  unsigned const n = data[*offset];
  if (n == 0) {
    *offset += 1;
    return true;
  }
  if (2u * n > len - *offset - 1) return false;
  char out[kStringUtf8Max + 1];
  units_to_utf8(params, data + *offset + 1, n, out);
  char *text = texts != nullptr ? texts->keep(texts->owner, out) : tarvo::ptp_strdup(out);
  if (text == nullptr) return false;
  *str = text;
  *offset += 1 + 2 * n;
  return true;
}

extern "C" {

// Converts str into work (kStringUnits units, zero-terminated when it fits). Returns whether the
// whole text converted into fewer than kMaxEncodedUnits units; the number of units is in *units.
static bool encode_units(PTPParams *params, const char *str, uint16_t *work, unsigned *units) {
  memset(work, 0, sizeof(uint16_t) * kStringUnits);
  bool converted = false;
  if (converter_usable(params->cd_locale_to_ucs2)) {
    char *in = const_cast<char *>(str);
    size_t inleft = strlen(str);
    char *dst = reinterpret_cast<char *>(work);
    size_t outleft = 2 * kMaxEncodedUnits;
    iconv(params->cd_locale_to_ucs2, nullptr, nullptr, nullptr, nullptr);
    converted = iconv(params->cd_locale_to_ucs2, &in, &inleft, &dst, &outleft) != (size_t)-1;
  }
  if (!converted) work[0] = 0;
  unsigned n = 0;
  while (n < kMaxEncodedUnits && work[n] != 0) n++;
  *units = n;
  return converted && n < kMaxEncodedUnits;
}

unsigned char *ptp_encode_string(PTPParams *params, const char *str, unsigned int *len) {
  if (str == nullptr) str = "";
  uint16_t work[kStringUnits];
  unsigned n = 0;
  encode_units(params, str, work, &n);

  Writer w(params, 2 * n + 3);
  if (n >= kMaxEncodedUnits) {
    w.u8(0);
  } else {
    w.u8(static_cast<uint8_t>(n + 1));
    w.bytes(reinterpret_cast<const unsigned char *>(work), 2 * n);
    w.u16(0);
  }
  return w.release(len);
}

int ptp_string_encodes_whole(PTPParams *params, const char *str) {
  if (str == nullptr) return 1;
  uint16_t work[kStringUnits];
  unsigned n = 0;
  return encode_units(params, str, work, &n) ? 1 : 0;
}

static int decode_array(PTPParams *params, const unsigned char *data, unsigned int len,
                        unsigned int *offset, unsigned width, void **array, uint32_t *count) {
  *array = nullptr;
  *count = 0;
  Reader r(params, data, len, *offset);
  if (r.pos() != *offset) return 0;
  uint32_t k = 0;
  if (!r.u32(&k)) return 0;
  // The count must fit the bytes received before anything is allocated.
  if (k > r.remaining() / width) return 0;
  void *elements = ptp_malloc(k == 0 ? 1 : static_cast<size_t>(k) * (width == 2 ? 2 : 4));
  if (elements == nullptr) return 0;
  for (uint32_t i = 0; i < k; i++) {
    if (width == 2) {
      r.u16(static_cast<uint16_t *>(elements) + i);
    } else {
      r.u32(static_cast<uint32_t *>(elements) + i);
    }
  }
  *array = elements;
  *count = k;
  *offset = static_cast<unsigned int>(r.pos());
  return 1;
}

int ptp_decode_u16_array(PTPParams *params, const unsigned char *data, unsigned int len,
                         unsigned int *offset, uint16_t **array, uint32_t *count) {
  void *out = nullptr;
  int const ok = decode_array(params, data, len, offset, 2, &out, count);
  *array = static_cast<uint16_t *>(out);
  return ok;
}

int ptp_decode_u32_array(PTPParams *params, const unsigned char *data, unsigned int len,
                         unsigned int *offset, uint32_t **array, uint32_t *count) {
  void *out = nullptr;
  int const ok = decode_array(params, data, len, offset, 4, &out, count);
  *array = static_cast<uint32_t *>(out);
  return ok;
}

unsigned char *ptp_encode_u32_array(PTPParams *params, const uint32_t *array, uint32_t count,
                                    unsigned int *len) {
  Writer w(params, 4 + 4 * static_cast<size_t>(count));
  w.u32(count);
  for (uint32_t i = 0; i < count; i++) w.u32(array[i]);
  return w.release(len);
}

int ptp_decode_deviceinfo(PTPParams *params, const unsigned char *data, unsigned int len,
                          PTPDeviceInfo *di) {
  PTPDeviceInfo out;
  memset(&out, 0, sizeof(out));
  Reader r(params, data, len);
  bool const ok = r.u16(&out.StandardVersion) && r.u32(&out.VendorExtensionID) &&
                  r.u16(&out.VendorExtensionVersion) && r.string(&out.VendorExtensionDesc) &&
                  r.u16(&out.FunctionalMode) &&
                  r.u16_array(&out.OperationsSupported, &out.OperationsSupported_len) &&
                  r.u16_array(&out.EventsSupported, &out.EventsSupported_len) &&
                  r.u16_array(&out.DevicePropertiesSupported, &out.DevicePropertiesSupported_len) &&
                  r.u16_array(&out.CaptureFormats, &out.CaptureFormats_len) &&
                  r.u16_array(&out.ImageFormats, &out.ImageFormats_len) &&
                  r.string(&out.Manufacturer) && r.string(&out.Model) &&
                  r.string(&out.DeviceVersion) && r.string(&out.SerialNumber);
  if (!ok) {
    free(out.VendorExtensionDesc);
    free(out.OperationsSupported);
    free(out.EventsSupported);
    free(out.DevicePropertiesSupported);
    free(out.CaptureFormats);
    free(out.ImageFormats);
    free(out.Manufacturer);
    free(out.Model);
    free(out.DeviceVersion);
    return 0;
  }
  *di = out;
  return 1;
}

int ptp_decode_storageinfo(PTPParams *params, const unsigned char *data, unsigned int len,
                           PTPStorageInfo *si) {
  PTPStorageInfo out;
  memset(&out, 0, sizeof(out));
  Reader r(params, data, len);
  bool const ok = r.u16(&out.StorageType) && r.u16(&out.FilesystemType) &&
                  r.u16(&out.AccessCapability) && r.u64(&out.MaxCapability) &&
                  r.u64(&out.FreeSpaceInBytes) && r.u32(&out.FreeSpaceInImages) &&
                  r.string(&out.StorageDescription) && r.string(&out.VolumeLabel);
  if (!ok) {
    free(out.StorageDescription);
    return 0;
  }
  *si = out;
  return 1;
}

int ptp_decode_objectinfo(PTPParams *params, const unsigned char *data, unsigned int len,
                          PTPObjectInfo *oi) {
  PTPObjectInfo out;
  memset(&out, 0, sizeof(out));
  Reader r(params, data, len);
  char *capture = nullptr;
  char *modification = nullptr;
  bool const ok =
      r.u32(&out.StorageID) && r.u16(&out.ObjectFormat) && r.u16(&out.ProtectionStatus) &&
      r.u32(&out.ObjectCompressedSize) && r.u16(&out.ThumbFormat) &&
      r.u32(&out.ThumbCompressedSize) && r.u32(&out.ThumbPixWidth) && r.u32(&out.ThumbPixHeight) &&
      r.u32(&out.ImagePixWidth) && r.u32(&out.ImagePixHeight) && r.u32(&out.ImageBitDepth) &&
      r.u32(&out.ParentObject) && r.u16(&out.AssociationType) && r.u32(&out.AssociationDesc) &&
      r.u32(&out.SequenceNumber) && r.string(&out.Filename) && r.string(&capture) &&
      r.string(&modification);
  if (!ok) {
    free(out.Filename);
    free(capture);
    return 0;
  }
  out.CaptureDate = ptp_unpack_PTPTIME(capture);
  out.ModificationDate = ptp_unpack_PTPTIME(modification);
  free(capture);
  free(modification);
  out.Keywords = oi->Keywords;
  *oi = out;
  return 1;
}

unsigned char *ptp_encode_objectinfo(PTPParams *params, const PTPObjectInfo *oi,
                                     unsigned int *len) {
  unsigned int namelen = 0;
  unsigned char *name = ptp_encode_string(params, oi->Filename, &namelen);
  if (name == nullptr) return nullptr;
  Writer w(params, 52 + namelen + 3);
  w.u32(oi->StorageID);
  w.u16(oi->ObjectFormat);
  w.u16(oi->ProtectionStatus);
  w.u32(oi->ObjectCompressedSize);
  w.u16(oi->ThumbFormat);
  w.u32(oi->ThumbCompressedSize);
  w.u32(oi->ThumbPixWidth);
  w.u32(oi->ThumbPixHeight);
  w.u32(oi->ImagePixWidth);
  w.u32(oi->ImagePixHeight);
  w.u32(oi->ImageBitDepth);
  w.u32(oi->ParentObject);
  w.u16(oi->AssociationType);
  w.u32(oi->AssociationDesc);
  w.u32(oi->SequenceNumber);
  w.bytes(name, namelen);
  free(name);
  // The dates go where the record carries them (0: none, an empty string); keywords are sent
  // empty.
  for (time_t const when : {oi->CaptureDate, oi->ModificationDate}) {
    char text[32];
    unsigned int datelen = 0;
    unsigned char *date = when != 0 && ptp_pack_PTPTIME(when, text, sizeof text)
                              ? ptp_encode_string(params, text, &datelen)
                              : nullptr;
    if (date != nullptr) {
      w.bytes(date, datelen);
      free(date);
    } else {
      w.u8(0);
    }
  }
  w.u8(0);
  return w.release(len);
}

int ptp_pack_PTPTIME(time_t when, char *text, size_t len) {
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return 0;
  return strftime(text, len, "%Y%m%dT%H%M%S", &local) != 0;
}

time_t ptp_unpack_PTPTIME(const char *str) {
  if (str == nullptr) return 0;
  size_t const n = strlen(str);
  // Fifteen characters are a whole date and time: devices send the plain form (umtp-responder
  // does), which is no missing date.
  if (n >= 40 || n < 15) return 0;
  auto field = [str](int at, int width) {
    char buf[5];
    memcpy(buf, str + at, width);
    buf[width] = '\0';
    return atoi(buf);
  };
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(4, 2) - 1;
  tm.tm_mday = field(6, 2);
  tm.tm_hour = field(9, 2);
  tm.tm_min = field(11, 2);
  tm.tm_sec = field(13, 2);
  // After the seconds may come tenths, then the time zone: Z is UTC, +hhmm or -hhmm (also
  // +hh:mm or +hh) a time that far ahead of or behind UTC.
  char const *rest = str + 15;
  if (*rest == '.') rest++;
  while (*rest >= '0' && *rest <= '9') rest++;
  auto digits = [](char const *p) {
    return p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9';
  };
  if (*rest == 'Z') return timegm(&tm);
  if ((*rest == '+' || *rest == '-') && digits(rest + 1)) {
    long const hours = (rest[1] - '0') * 10 + (rest[2] - '0');
    char const *m = rest[3] == ':' ? rest + 4 : rest + 3;
    long const minutes = digits(m) ? (m[0] - '0') * 10 + (m[1] - '0') : 0;
    long const offset = (hours * 60 + minutes) * 60;
    time_t const utc = timegm(&tm);
    if (utc == static_cast<time_t>(-1)) return utc;
    return *rest == '+' ? utc - offset : utc + offset;
  }
  // Without a zone the text is local time: the C library decides whether summer time was in
  // force then, so a summer date is not taken an hour off.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // extern "C"
