// Camera vendor operations (Kodak, Canon, Canon EOS, Nikon), their datasets, the EOS property
// cache and the Nikon Wi-Fi profile table, and the display rendering of camera property values.
//
// Layouts (device byte order; "string" is a PTP string field):
//   Canon folder entry (28 bytes):  u32 handle, u16 format, u8 flags, u32 size, u32 time,
//                                   13 bytes file name
//   Canon directory entry (76):     @2 u16 format, @8 u32 handle, @12 u32 parent, @20 u32 link1,
//                                   @24 u32 link2, @28 u32 storage id (0xFFFFFFFF: an object),
//                                   @32 12-byte name, @44 u32 flags, @48 u32 size, @52 u32 time,
//                                   @64 u32 thumb size, @68 u32 width, @72 u32 height
//   Canon tree size:                u32 K, K x (u32 oid, string)
//   Canon event:                    u32 length, u16 type, u16 code, u32 transaction id,
//                                   then up to three u32 parameters as the length says
//   EOS events:                     records of u32 size, u32 type, payload; size 8 type 0 ends
//     0xc186 object added:          @8 u32 handle, @12 u16 format, @20 u32 size, @28 name\0
//     0xc189 property value:        @8 u32 code, @12 value bytes
//     0xc18a property description:  @8 u32 code, @12 u32 form, @16 u32 K, @20 K x 4-byte slot
//   Nikon events:                   u16 K, K x (u16 code, u32 parameter)
//   Nikon profile list:             u8 version, u8 slots, then per slot: u8 id, u8 valid,
//                                   u32 n, n name bytes, u8 display order, u8 device type,
//                                   u8 icon type, string creation date, string last-use date,
//                                   u32 m, m ESSID bytes, one more byte

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ptp-codec.h"
#include "ptp-vendor.h"
#include "ptp.h"

using tarvo::make_request;
using tarvo::ptp_calloc;
using tarvo::ptp_malloc;
using tarvo::ptp_realloc;
using tarvo::ptp_strdup;
using tarvo::Reader;
using tarvo::send_object_info;

namespace {

constexpr uint32_t kNoStorage = 0xFFFFFFFF;

uint16_t no_data(PTPParams *params, PTPContainer ptp) {
  return ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
}

uint16_t receive(PTPParams *params, PTPContainer ptp, unsigned char **data, unsigned int *size) {
  return ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, data, size);
}

uint16_t send_bytes(PTPParams *params, PTPContainer ptp, unsigned char *data, unsigned int size) {
  return ptp_transaction(params, &ptp, PTP_DP_SENDDATA, size, &data, nullptr);
}

// A copy of at most max bytes at the reader's position, ending at the first zero byte; the
// reader does not move. Null when out of memory.
char *bounded_text(Reader &r, size_t max) {
  size_t const room = r.remaining() < max ? r.remaining() : max;
  const unsigned char *p = r.here();
  size_t n = 0;
  while (n < room && p[n] != 0) n++;
  char *out = static_cast<char *>(ptp_malloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

// Copies a decoded text into a fixed field of size bytes, always terminated.
void copy_field(char *field, size_t size, const char *text) {
  memset(field, 0, size);
  if (text != nullptr) strncpy(field, text, size - 1);
}

// A binary min-heap of n values in h.
void heap_push(uint32_t *h, uint32_t *n, uint32_t v) {
  uint32_t i = (*n)++;
  while (i > 0 && h[(i - 1) / 2] > v) {
    h[i] = h[(i - 1) / 2];
    i = (i - 1) / 2;
  }
  h[i] = v;
}

uint32_t heap_pop(uint32_t *h, uint32_t *n) {
  uint32_t const top = h[0];
  uint32_t const last = h[--(*n)];
  uint32_t i = 0;
  for (;;) {
    uint32_t c = 2 * i + 1;
    if (c >= *n) break;
    if (c + 1 < *n && h[c + 1] < h[c]) c++;
    if (h[c] >= last) break;
    h[i] = h[c];
    i = c;
  }
  if (*n > 0) h[i] = last;
  return top;
}

void debug_dump(PTPParams *params, const unsigned char *data, size_t n) {
  for (size_t i = 0; i < n; i++) ptp_debug(params, "    %d: %02x", static_cast<int>(i), data[i]);
}

// ---- the EOS property cache ----

PTPCanon_Property *find_canon_prop(PTPParams *params, uint32_t code) {
  for (int i = 0; i < params->nrofcanon_props; i++)
    if (params->canon_props[i].proptype == code) return &params->canon_props[i];
  return nullptr;
}

uint16_t eos_type_of(uint32_t code, uint16_t current) {
  switch (code) {
    case 0xd101:
    case 0xd102:
    case 0xd103:
      return PTP_DTC_UINT16;
    case 0xd104:
    case 0xd107:
    case 0xd109:
    case 0xd110:
      return PTP_DTC_UINT8;
    case 0xd113:
      return PTP_DTC_UINT32;
    case 0xd115:
      return PTP_DTC_STR;
    default:
      return current;
  }
}

// Decodes one value of the EOS value bytes by the description's type into *v; a value that is
// too short, or of another type, leaves *v alone. True when a value was set.
bool eos_value(PTPParams *params, const unsigned char *bytes, size_t n, uint16_t type,
               PTPPropertyValue *v) {
  Reader r(params, bytes, n);
  switch (type) {
    case PTP_DTC_UINT8:
      return r.u8(&v->u8);
    case PTP_DTC_UINT16:
      return r.u16(&v->u16);
    case PTP_DTC_UINT32:
      return r.u32(&v->u32);
    case PTP_DTC_STR: {
      char *text = nullptr;
      if (!r.string(&text)) return false;
      free(v->str);
      v->str = text;
      return true;
    }
    default:
      return false;
  }
}

// Checks the framing of an EOS event list before anything is changed. *records receives the
// number of records before the end (end record or end of data).
bool eos_events_well_formed(PTPParams *params, const unsigned char *data, unsigned int len,
                            uint32_t *records) {
  Reader r(params, data, len);
  uint32_t count = 0;
  while (r.remaining() > 0) {
    Reader head(params, r.here(), r.remaining());
    uint32_t size = 0, type = 0;
    if (!head.u32(&size) || !head.u32(&type)) return false;
    if (size == 8 && type == 0) break;
    if (size < 8 || size > r.remaining()) return false;
    if (type == PTP_EC_CANON_EOS_ObjectAddedEx && size < 28) return false;
    if (type == PTP_EC_CANON_EOS_PropDescChanged) {
      uint32_t code = 0, form = 0, k = 0;
      if (size < 20 || !head.u32(&code) || !head.u32(&form) || !head.u32(&k)) return false;
      if (form == 3 && k > (size - 20) / 4) return false;
    }
    r.skip(size);
    count++;
  }
  *records = count;
  return true;
}

// Applies one property value record: false when memory ran out.
bool eos_property_value(PTPParams *params, int i, const unsigned char *rec, uint32_t size) {
  Reader r(params, rec, size, 8);
  uint32_t code = 0;
  r.u32(&code);
  const unsigned char *bytes = rec + 12;
  size_t const n = size - 12;
  ptp_debug(params, "event %d: EOS prop %04x info record, datasize %d", i, code, size - 4);
  PTPCanon_Property *p = find_canon_prop(params, code);
  if (p != nullptr) {
    // The cached size always matches the cached bytes, so the comparison stays inside both.
    if (p->size == size && (n == 0 || memcmp(p->data, bytes, n) == 0)) return true;
    unsigned char *copy = static_cast<unsigned char *>(ptp_malloc(n > 0 ? n : 1));
    if (copy == nullptr) return false;
    if (n > 0) memcpy(copy, bytes, n);
    free(p->data);
    p->data = copy;
    p->size = size;
  } else {
    unsigned char *copy = static_cast<unsigned char *>(ptp_malloc(n > 0 ? n : 1));
    if (copy == nullptr) return false;
    if (n > 0) memcpy(copy, bytes, n);
    PTPCanon_Property *grown = static_cast<PTPCanon_Property *>(ptp_realloc(
        params->canon_props, (static_cast<size_t>(params->nrofcanon_props) + 1) * sizeof(*grown)));
    if (grown == nullptr) {
      free(copy);
      return false;
    }
    params->canon_props = grown;
    p = &grown[params->nrofcanon_props++];
    memset(p, 0, sizeof(*p));
    p->size = size;
    p->type = PTP_EC_CANON_EOS_PropValueChanged;
    p->proptype = code;
    p->data = copy;
    p->dpd.DevicePropertyCode = static_cast<uint16_t>(code);
    p->dpd.GetSet = 1;
    p->dpd.FormFlag = PTP_DPFF_None;
  }
  uint16_t const type = eos_type_of(code, p->dpd.DataType);
  if (type != p->dpd.DataType) {
    // A description of another type would free its values as the wrong type.
    ptp_free_devicepropdesc(&p->dpd);
    memset(&p->dpd.FactoryDefaultValue, 0, sizeof(p->dpd.FactoryDefaultValue));
    memset(&p->dpd.CurrentValue, 0, sizeof(p->dpd.CurrentValue));
    memset(&p->dpd.FORM, 0, sizeof(p->dpd.FORM));
    p->dpd.FormFlag = PTP_DPFF_None;
    p->dpd.DataType = type;
  }
  if (eos_type_of(code, 0xFFFE) == 0xFFFE) {
    ptp_debug(params, "event %d: Unknown EOS property %04x, datasize is %d", i, code,
              static_cast<int>(n));
    debug_dump(params, bytes, n);
  }
  eos_value(params, bytes, n, type, &p->dpd.FactoryDefaultValue);
  if (eos_value(params, bytes, n, type, &p->dpd.CurrentValue)) {
    if (type == PTP_DTC_STR)
      ptp_debug(params, "event %d: currentvalue of %x is %s", i, code,
                p->dpd.CurrentValue.str != nullptr ? p->dpd.CurrentValue.str : "");
    else if (type == PTP_DTC_UINT8)
      ptp_debug(params, "event %d: currentvalue of %x is %x", i, code, p->dpd.CurrentValue.u8);
    else if (type == PTP_DTC_UINT16)
      ptp_debug(params, "event %d: currentvalue of %x is %x", i, code, p->dpd.CurrentValue.u16);
    else
      ptp_debug(params, "event %d: currentvalue of %x is %x", i, code, p->dpd.CurrentValue.u32);
  }
  return true;
}

// Applies one property description record: false when memory ran out.
bool eos_property_desc(PTPParams *params, int i, const unsigned char *rec, uint32_t size) {
  Reader r(params, rec, size, 8);
  uint32_t code = 0, form = 0, k = 0;
  r.u32(&code);
  r.u32(&form);
  r.u32(&k);
  ptp_debug(params, "event %d: EOS prop %04x desc record, datasize %d", i, code, size - 20);
  PTPCanon_Property *p = find_canon_prop(params, code);
  if (p == nullptr) {
    ptp_debug(params, "event %d: propdesc %x, default value not found.", i, code);
    return true;
  }
  if (form != 3) {
    ptp_debug(params, "event %d: propxtype is %x for %04x, unhandled.", i, form, code);
    debug_dump(params, rec + 8, size - 8);
    return true;
  }
  if (k == 0) return true;
  // The count field of a description holds at most 65535 values.
  uint16_t const n = k > 0xffff ? 0xffff : static_cast<uint16_t>(k);
  PTPPropertyValue *values =
      static_cast<PTPPropertyValue *>(ptp_calloc(n, sizeof(PTPPropertyValue)));
  if (values == nullptr) return false;
  uint16_t const type = p->dpd.DataType;
  for (uint16_t j = 0; j < n; j++) {
    Reader slot(params, rec + 20 + 4 * static_cast<size_t>(j), 4);
    uint32_t raw = 0;
    Reader(params, rec + 20 + 4 * static_cast<size_t>(j), 4).u32(&raw);
    if (type == PTP_DTC_UINT8) {
      slot.u8(&values[j].u8);
      ptp_debug(params, "event %d: suppvalue[%d] of %x is %x", i, j, code, values[j].u8);
    } else if (type == PTP_DTC_UINT16) {
      slot.u16(&values[j].u16);
      ptp_debug(params, "event %d: suppval[%d] of %x is %x.", i, j, code, values[j].u16);
    } else {
      ptp_debug(params, "event %d: data type 0x%04x of %x unhandled, fill in (val=%x).", i, type,
                code, raw);
    }
  }
  if (p->dpd.FormFlag == PTP_DPFF_Enumeration && p->dpd.FORM.Enum.SupportedValue != nullptr) {
    for (uint16_t j = 0; j < p->dpd.FORM.Enum.NumberOfValues; j++)
      ptp_free_devicepropvalue(type, &p->dpd.FORM.Enum.SupportedValue[j]);
    free(p->dpd.FORM.Enum.SupportedValue);
  } else if (p->dpd.FormFlag == PTP_DPFF_Range) {
    ptp_free_devicepropvalue(type, &p->dpd.FORM.Range.MinimumValue);
    ptp_free_devicepropvalue(type, &p->dpd.FORM.Range.MaximumValue);
    ptp_free_devicepropvalue(type, &p->dpd.FORM.Range.StepSize);
  }
  memset(&p->dpd.FORM, 0, sizeof(p->dpd.FORM));
  p->dpd.FormFlag = PTP_DPFF_Enumeration;
  p->dpd.FORM.Enum.NumberOfValues = n;
  p->dpd.FORM.Enum.SupportedValue = values;
  return true;
}

// A deep copy of one value (texts copied); false when out of memory.
bool copy_value(uint16_t type, const PTPPropertyValue &from, PTPPropertyValue *to) {
  *to = from;
  if (type == PTP_DTC_STR && from.str != nullptr) {
    to->str = ptp_strdup(from.str);
    return to->str != nullptr;
  }
  if ((type & PTP_DTC_ARRAY_MASK) != 0 && type != PTP_DTC_STR) {
    to->a = nullptr;
    uint32_t const count = ptp_array_count(&from);
    if (count == 0) return true;
    to->a = ptp_new_array(count);
    if (to->a == nullptr) return false;
    memcpy(to->a->v, from.a->v, count * sizeof(PTPPropertyValue));
  }
  return true;
}

// ---- the Nikon profile list ----

// Reads one slot at *pos; 0 when the list is cut short here, 1 when read.
int read_profile(PTPParams *params, const unsigned char *data, size_t len, size_t *pos,
                 PTPNIKONWifiProfile *slot) {
  size_t const p = *pos;
  if (p + 6 >= len) return 0;
  Reader r(params, data, len, p);
  r.u8(&slot->id);
  r.u8(&slot->valid);
  uint32_t n = 0;
  r.u32(&n);
  uint64_t const e = static_cast<uint64_t>(p) + 6 + n;
  if (e + 4 >= len) return 0;
  {
    size_t const take = n < 16 ? n : 16;
    memset(slot->profile_name, 0, sizeof(slot->profile_name));
    memcpy(slot->profile_name, r.here(), take);
  }
  r.skip(n);
  r.u8(&slot->display_order);
  r.u8(&slot->device_type);
  r.u8(&slot->icon_type);
  char *text = nullptr;
  if (!r.string(&text)) return 0;
  copy_field(slot->creation_date, sizeof(slot->creation_date), text);
  free(text);
  if (r.remaining() < 2) return 0;
  text = nullptr;
  if (!r.string(&text)) return 0;
  copy_field(slot->lastusage_date, sizeof(slot->lastusage_date), text);
  free(text);
  if (r.remaining() < 6) return 0;
  uint32_t m = 0;
  r.u32(&m);
  if (m >= r.remaining()) return 0;
  size_t const take = m < 32 ? m : 32;
  memset(slot->essid, 0, sizeof(slot->essid));
  memcpy(slot->essid, r.here(), take);
  *pos = r.pos() + m + 1;
  return 1;
}

// ---- property value rendering ----

struct NumberRow {
  uint16_t dpc;
  uint32_t vendor;  // 0: any (standard codes match on every device)
  double coef;
  double bias;
  const char *format;
};

constexpr NumberRow kNumberRows[] = {
    {0x500f, 0, 1.0, 0.0, "ISO %.0f"},
    {0x5001, 0, 1.0, 0.0, "%.0f%%"},
    {0x5007, 0, 0.01, 0.0, "f/%.2g"},
    {0x5008, 0, 0.01, 0.0, "%.0f mm"},
    {0x500d, 0, 0.00001, 0.0, "%.2g sec"},
    {0x5010, 0, 0.001, 0.0, "%.1f stops"},
    {0xd10a, PTP_VENDOR_NIKON, 0.08333, 0.0, "%.1f stops"},
    {0xd126, PTP_VENDOR_NIKON, 0.16666, 0.0, "%.1f stops"},
    {0xd059, PTP_VENDOR_NIKON, 2.0, 6.0, "%.0f mm"},
    {0xd0e3, PTP_VENDOR_NIKON, 0.01, 0.0, "%.0f mm"},
    {0xd0e4, PTP_VENDOR_NIKON, 0.01, 0.0, "%.0f mm"},
    {0xd0e5, PTP_VENDOR_NIKON, 0.01, 0.0, "f/%.2g"},
    {0xd0e6, PTP_VENDOR_NIKON, 0.01, 0.0, "f/%.2g"},
};

struct TextRow {
  uint16_t dpc;
  uint32_t vendor;
  int64_t value;
  const char *text;
};

constexpr uint32_t N = PTP_VENDOR_NIKON;
constexpr uint32_t C = PTP_VENDOR_CANON;

constexpr TextRow kTextRows[] = {
    {0x5004, 0, 0, "JPEG Basic"},
    {0x5004, 0, 1, "JPEG Norm"},
    {0x5004, 0, 2, "JPEG Fine"},
    {0x5004, 0, 4, "RAW"},
    {0x5004, 0, 5, "RAW + JPEG Basic"},
    {0x5005, 0, 1, "Manual"},
    {0x5005, 0, 2, "Automatic"},
    {0x5005, 0, 3, "One-push Automatic"},
    {0x5005, 0, 4, "Daylight"},
    {0x5005, 0, 5, "Fluorescent"},
    {0x5005, 0, 6, "Incandescent"},
    {0x5005, 0, 7, "Flash"},
    {0x5005, 0, 0x8010, "Cloudy"},
    {0x5005, 0, 0x8011, "Shade"},
    {0x5005, 0, 0x8012, "Color Temperature"},
    {0x5005, 0, 0x8013, "Preset"},
    {0x500c, 0, 0x8010, "Default"},
    {0x500c, 0, 4, "Red-eye Reduction"},
    {0x500c, 0, 0x8013, "Red-eye Reduction + Slow Sync"},
    {0x500c, 0, 0x8011, "Slow Sync"},
    {0x501c, 0, 2, "Dynamic Area"},
    {0x501c, 0, 0x8010, "Single Area"},
    {0x501c, 0, 0x8011, "Closest Subject"},
    {0x501c, 0, 0x8012, "Group Dynamic"},
    {0x500a, 0, 1, "Manual Focus"},
    {0x500a, 0, 0x8010, "AF-S"},
    {0x500a, 0, 0x8011, "AF-C"},
    {0xd054, N, 0, "Off"},
    {0xd054, N, 1, "On"},
    {0xd058, N, 0, "Off"},
    {0xd058, N, 1, "On"},
    {0xd05e, N, 0, "Off"},
    {0xd05e, N, 1, "On"},
    {0xd05f, N, 0, "AE/AF Lock"},
    {0xd05f, N, 1, "AF Lock only"},
    {0xd05f, N, 2, "AE Lock only"},
    {0xd05f, N, 3, "AF Lock Hold"},
    {0xd05f, N, 4, "AF On"},
    {0xd05f, N, 5, "Flash Lock"},
    {0x500b, 0, 2, "Center Weighted"},
    {0x500b, 0, 3, "Matrix"},
    {0x500b, 0, 4, "Spot"},
    {0x500e, 0, 1, "M"},
    {0x500e, 0, 3, "A"},
    {0x500e, 0, 4, "S"},
    {0x500e, 0, 2, "P"},
    {0x500e, 0, 0x8010, "Auto"},
    {0x500e, 0, 0x8011, "Portrait"},
    {0x500e, 0, 0x8012, "Landscape"},
    {0x500e, 0, 0x8013, "Macro"},
    {0x500e, 0, 0x8014, "Sports"},
    {0x500e, 0, 0x8016, "Night Landscape"},
    {0x500e, 0, 0x8015, "Night Portrait"},
    {0x5013, 0, 1, "Single Shot"},
    {0x5013, 0, 2, "Power Wind"},
    {0x5013, 0, 0x8010, "Continuous Low Speed"},
    {0x5013, 0, 0x8011, "Timer"},
    {0x5013, 0, 0x8013, "Remote"},
    {0x5013, 0, 0x8014, "Timer + Remote"},
    {0xd161, N, 0, "Off"},
    {0xd161, N, 1, "On"},
    {0xd163, N, 0, "On"},
    {0xd163, N, 1, "Off"},
    {0xd165, N, 0, "On"},
    {0xd165, N, 1, "Off"},
    {0xd16c, N, 0, "Off"},
    {0xd16c, N, 1, "On"},
    {0xd166, N, 0, "Auto"},
    {0xd166, N, 1, "Off"},
    {0xd166, N, 2, "On"},
    {0xd02c, N, 0, "sRGB"},
    {0xd02c, N, 1, "AdobeRGB"},
    {0xd02c, N, 2, "sRGB"},
    {0xd167, N, 0, "iTTL"},
    {0xd167, N, 1, "Manual"},
    {0xd167, N, 2, "Commander"},
    {0xd16d, N, 0, "Full"},
    {0xd16d, N, 1, "1/2"},
    {0xd16d, N, 2, "1/4"},
    {0xd16d, N, 3, "1/8"},
    {0xd16d, N, 4, "1/16"},
    {0xd169, N, 0, "On"},
    {0xd169, N, 1, "Off"},
    {0xd16b, N, 0, "1 min"},
    {0xd16b, N, 1, "5 mins"},
    {0xd16b, N, 2, "10 mins"},
    {0xd16b, N, 3, "15 mins"},
    {0xd1c0, N, 0, "No"},
    {0xd1c0, N, 1, "Yes"},
    {0xd1c1, N, 0, "No"},
    {0xd1c1, N, 1, "Yes"},
    {0xd06b, N, 0, "Off"},
    {0xd06b, N, 1, "On"},
    {0xd06c, N, 0, "Off"},
    {0xd06c, N, 1, "On"},
    {0xd086, N, 0, "Off"},
    {0xd086, N, 1, "On"},
    {0xd08a, N, 0, "On"},
    {0xd08a, N, 1, "Off"},
    {0xd092, N, 0, "On"},
    {0xd092, N, 1, "Off"},
    {0xd0c0, N, 0, "Off"},
    {0xd0c0, N, 1, "On"},
    {0xd108, N, 0, "Centre"},
    {0xd108, N, 1, "Top"},
    {0xd108, N, 2, "Bottom"},
    {0xd108, N, 3, "Left"},
    {0xd108, N, 4, "Right"},
    {0xd140, N, 0, "Normal"},
    {0xd140, N, 1, "Vivid"},
    {0xd140, N, 2, "Sharper"},
    {0xd140, N, 3, "Softer"},
    {0xd140, N, 4, "Direct Print"},
    {0xd140, N, 5, "Portrait"},
    {0xd140, N, 6, "Landscape"},
    {0xd140, N, 7, "Custom"},
    {0xd02a, N, 0, "Auto"},
    {0xd02a, N, 1, "Normal"},
    {0xd02a, N, 2, "Low"},
    {0xd02a, N, 3, "Medium Low"},
    {0xd02a, N, 4, "Medium high"},
    {0xd02a, N, 5, "High"},
    {0xd02a, N, 6, "None"},
    {0xd02b, N, 0, "Auto"},
    {0xd02b, N, 1, "Normal"},
    {0xd02b, N, 2, "Low contrast"},
    {0xd02b, N, 3, "Medium Low"},
    {0xd02b, N, 4, "Medium High"},
    {0xd02b, N, 5, "High control"},
    {0xd02b, N, 6, "Custom"},
    {0xd142, N, 0, "Normal"},
    {0xd142, N, 1, "Moderate"},
    {0xd142, N, 2, "Enhanced"},
    {0xd0e0, N, 0, "Unknown"},
    {0xd0e0, N, 38, "Sigma 70-300mm 1:4-5.6 D APO Macro"},
    {0xd0e0, N, 83, "AF Nikkor 80-200mm 1:2.8 D ED"},
    {0xd0e0, N, 118, "AF Nikkor 50mm 1:1.8 D"},
    {0xd0e0, N, 127, "AF-S Nikkor 18-70mm 1:3.5-4.5G ED DX"},
    {0xd0e0, N, 139, "AF-S Nikkor 18-200mm 1:3.5-5.6 GED DX VR"},
    {0xd0e0, N, 147, "AF-S Nikkor 24-70mm 1:2.8G ED DX"},
    {0xd0e0, N, 154, "AF-S Nikkor 18-55mm 1:3.5-F5.6G DX VR"},
    {0xd064, N, 0, "10 seconds"},
    {0xd064, N, 1, "20 seconds"},
    {0xd064, N, 2, "1 minute"},
    {0xd064, N, 3, "5 minutes"},
    {0xd064, N, 4, "10 minutes"},
    {0xd064, N, 5, "5 seconds"},
    {0xd1b0, N, 0, "No"},
    {0xd1b0, N, 1, "Yes"},
    {0xd180, N, 0, "No"},
    {0xd180, N, 1, "Yes"},
    {0xd160, N, 0, "On"},
    {0xd160, N, 1, "Off"},
    {0xd10e, N, 0, "0'"},
    {0xd10e, N, 1, "270'"},
    {0xd10e, N, 2, "90'"},
    {0xd10e, N, 3, "180'"},
    {0xd041, C, 0, "Off"},
    {0xd041, C, 1, "On"},
    {0xd044, C, 0, "On"},
    {0xd044, C, 1, "Off"},
    {0xd001, C, 0, "On"},
    {0xd001, C, 1, "Off"},
    {0xd00b, C, 0, "Off"},
    {0xd00b, C, 1, "On"},
    {0xd043, C, 0, "0'"},
    {0xd043, C, 3, "270'"},
    {0xd043, C, 1, "90'"},
    {0xd002, C, 0, "Unknown"},
    {0xd002, C, 1, "AC"},
    {0xd002, C, 2, "Lithium Ion"},
    {0xd002, C, 3, "Nickel hydride"},
    {0xd002, C, 4, "Nickel cadmium"},
    {0xd002, C, 5, "Alkalium manganese"},
    {0xd003, C, 0, "Undefined"},
    {0xd003, C, 1, "Normal"},
    {0xd003, C, 2, "Warning Level 1"},
    {0xd003, C, 3, "Emergency"},
    {0xd003, C, 4, "Warning Level 0"},
    {0xd006, C, 0, "Undefined"},
    {0xd006, C, 1, "Economy"},
    {0xd006, C, 2, "Normal"},
    {0xd006, C, 3, "Fine"},
    {0xd006, C, 4, "Lossless"},
    {0xd006, C, 5, "SuperFine"},
    {0xd007, C, 0, "Undefined"},
    {0xd007, C, 1, "JPEG"},
    {0xd007, C, 2, "CRW"},
    {0xd008, C, 0, "Large"},
    {0xd008, C, 1, "Medium 1"},
    {0xd008, C, 2, "Small"},
    {0xd008, C, 3, "Medium 2"},
    {0xd008, C, 7, "Medium 3"},
    {0xd009, C, 0, "Not used"},
    {0xd009, C, 100, "10 seconds"},
    {0xd009, C, 20, "2 seconds"},
    {0xd00a, C, 0, "Off"},
    {0xd00a, C, 1, "Auto"},
    {0xd00a, C, 2, "On"},
    {0xd00a, C, 3, "Red Eye Suppression"},
    {0xd00a, C, 4, "Low Speed Synchronization"},
    {0xd00a, C, 5, "Auto + Red Eye Suppression"},
    {0xd00a, C, 6, "On + Red Eye Suppression"},
    {0xd00c, C, 0, "Auto"},
    {0xd00c, C, 1, "P"},
    {0xd00c, C, 2, "Tv"},
    {0xd00c, C, 3, "Av"},
    {0xd00c, C, 4, "M"},
    {0xd00c, C, 5, "A_DEP"},
    {0xd00c, C, 6, "M_DEP"},
    {0xd00c, C, 7, "Bulb"},
    {0xd00d, C, 0, "Auto"},
    {0xd00d, C, 1, "Manual"},
    {0xd00d, C, 2, "Distant View"},
    {0xd00d, C, 3, "High-Speed Shutter"},
    {0xd00d, C, 4, "Low-Speed Shutter"},
    {0xd00d, C, 5, "Night View"},
    {0xd00d, C, 6, "Grayscale"},
    {0xd00d, C, 7, "Sepia"},
    {0xd00d, C, 8, "Portrait"},
    {0xd00d, C, 9, "Sports"},
    {0xd00d, C, 10, "Macro"},
    {0xd00d, C, 11, "Monochrome"},
    {0xd00d, C, 12, "Pan Focus"},
    {0xd00d, C, 13, "Neutral"},
    {0xd00d, C, 14, "Soft"},
    {0xd00e, C, 0, "Single-Frame Shooting"},
    {0xd00e, C, 1, "Continuous Shooting"},
    {0xd00e, C, 2, "Timer (Single) Shooting"},
    {0xd00e, C, 4, "Continuous Low-speed Shooting"},
    {0xd00e, C, 5, "Continuous High-speed Shooting"},
    {0xd00f, C, 0, "Off"},
    {0xd00f, C, 1, "2x"},
    {0xd00f, C, 2, "4x"},
    {0xd00f, C, 3, "Smooth"},
    {0xd010, C, 0, "Center-weighted Metering"},
    {0xd010, C, 1, "Spot Metering"},
    {0xd010, C, 2, "Average Metering"},
    {0xd010, C, 3, "Evaluative Metering"},
    {0xd010, C, 4, "Partial Metering"},
    {0xd010, C, 5, "Center-weighted Average Metering"},
    {0xd010, C, 6, "Spot Metering Interlocked with AF Frame"},
    {0xd010, C, 7, "Multi-Spot Metering"},
    {0xd011, C, 0, "Manual"},
    {0xd011, C, 1, "Auto"},
    {0xd011, C, 2, "Unknown"},
    {0xd011, C, 3, "Zone Focus (Close-up)"},
    {0xd011, C, 4, "Zone Focus (Very Close)"},
    {0xd011, C, 5, "Zone Focus (Close)"},
    {0xd011, C, 6, "Zone Focus (Medium)"},
    {0xd011, C, 7, "Zone Focus (Far)"},
    {0xd012, C, 0, "Invalid"},
    {0xd012, C, 4096, "Focusing Point on Center Only, Manual"},
    {0xd012, C, 4097, "Focusing Point on Center Only, Auto"},
    // Kept in two literals for the same reason as two PTP error texts (grep "Points (No").
    {0xd012, C, 12288,
     "Multiple Focusing Points (No Speci"
     "fication), Manual"},
    {0xd012, C, 12289, "Multiple Focusing Points, Auto"},
    {0xd012, C, 12290, "Multiple Focusing Points (Right)"},
    {0xd012, C, 12291, "Multiple Focusing Points (Center)"},
    {0xd012, C, 12292, "Multiple Focusing Points (Left)"},
    {0xd013, C, 0, "Auto"},
    {0xd013, C, 1, "Daylight"},
    {0xd013, C, 2, "Cloudy"},
    {0xd013, C, 3, "Tungsten"},
    {0xd013, C, 4, "Fluorescent"},
    {0xd013, C, 6, "Preset"},
    {0xd013, C, 7, "Fluorescent H"},
    {0xd013, C, 9, "Color Temperature"},
    {0xd013, C, 10, "Custom Whitebalance PC-1"},
    {0xd013, C, 11, "Custom Whitebalance PC-2"},
    {0xd013, C, 12, "Custom Whitebalance PC-3"},
    {0xd013, C, 13, "Missing Number"},
    {0xd013, C, 14, "Fluorescent H"},
    {0xd014, C, 0, "Off"},
    {0xd014, C, 1, "Night View"},
    {0xd014, C, 2, "On"},
    {0xd014, C, 3, "Low-speed shutter function not available"},
    {0xd015, C, 0, "Single Shot"},
    {0xd015, C, 1, "AI Servo"},
    {0xd015, C, 2, "AI Focus"},
    {0xd015, C, 3, "Manual"},
    {0xd015, C, 4, "Continuous"},
    {0xd016, C, 0, "Off"},
    {0xd016, C, 1, "On"},
    {0xd017, C, -2, "Low 2"},
    {0xd017, C, -1, "Low"},
    {0xd017, C, 0, "Standard"},
    {0xd017, C, 1, "High"},
    {0xd017, C, 2, "High 2"},
    {0xd018, C, -2, "Low 2"},
    {0xd018, C, -1, "Low"},
    {0xd018, C, 0, "Standard"},
    {0xd018, C, 1, "High"},
    {0xd018, C, 2, "High 2"},
    {0xd019, C, -2, "Low 2"},
    {0xd019, C, -1, "Low"},
    {0xd019, C, 0, "Standard"},
    {0xd019, C, 1, "High"},
    {0xd019, C, 2, "High 2"},
    {0xd01a, C, 0, "Standard"},
    {0xd01a, C, 1, "Upper 1"},
    {0xd01a, C, 2, "Upper 2"},
    {0xd01b, C, 8, "Standard Development Parameters"},
    {0xd01b, C, 16, "Development Parameters 1"},
    {0xd01b, C, 32, "Development Parameters 2"},
    {0xd01b, C, 64, "Development Parameters 3"},
    {0xd01c, C, 0, "Auto"},
    {0xd01c, C, 40, "6"},
    {0xd01c, C, 48, "12"},
    {0xd01c, C, 56, "25"},
    {0xd01c, C, 64, "50"},
    {0xd01c, C, 67, "64"},
    {0xd01c, C, 72, "100"},
    {0xd01c, C, 80, "200"},
    {0xd01c, C, 88, "400"},
    {0xd01c, C, 96, "800"},
    {0xd01c, C, 104, "1600"},
    {0xd01c, C, 112, "3200"},
    {0xd01c, C, 120, "6400"},
    {0xd036, C, 0, "Undefined"},
    {0xd036, C, 1, "LCD"},
    {0xd036, C, 2, "Video OUT"},
    {0xd036, C, 3, "Off"},
    {0xd03a, C, 0, "MlSpotPosCenter"},
    {0xd03a, C, 1, "MlSpotPosAfLink"},
    {0xd040, C, 0, "Off"},
    {0xd040, C, 1, "Vivid"},
    {0xd040, C, 2, "Neutral"},
    {0xd040, C, 3, "Soft"},
    {0xd040, C, 4, "Sepia"},
    {0xd040, C, 5, "Monochrome"},
};

bool row_matches(uint16_t row_dpc, uint32_t row_vendor, uint16_t dpc, uint32_t vendor) {
  if (row_dpc != dpc) return false;
  return (dpc >= 0x5000 && dpc <= 0x5fff) || row_vendor == vendor;
}

int64_t value_to_num(const PTPDevicePropDesc *dpd) {
  const PTPPropertyValue &v = dpd->CurrentValue;
  switch (dpd->DataType) {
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
    case PTP_DTC_UINT32:
      return v.u32;
    case PTP_DTC_STR:
      return v.str != nullptr ? strtoll(v.str, nullptr, 10) : 0;
    default:
      return 0;
  }
}

// snprintf's count of a text written into length bytes: what really landed.
int written(int would, int length) {
  if (would < 0) return 0;
  return would < length ? would : length - 1;
}

}  // namespace

extern "C" {

// ---- Kodak ----

uint16_t ptp_ek_sendfileobjectinfo(PTPParams *params, uint32_t *store, uint32_t *parenthandle,
                                   uint32_t *handle, PTPObjectInfo *objectinfo) {
  return send_object_info(params, PTP_OC_EK_SendFileObjectInfo, store, parenthandle, handle,
                          objectinfo);
}

uint16_t ptp_ek_getserial(PTPParams *params, unsigned char **serial, unsigned int *size) {
  return receive(params, make_request(PTP_OC_EK_GetSerial), serial, size);
}

uint16_t ptp_ek_setserial(PTPParams *params, unsigned char *serial, unsigned int size) {
  return send_bytes(params, make_request(PTP_OC_EK_SetSerial), serial, size);
}

uint16_t ptp_ek_9007(PTPParams *params, unsigned char **data, unsigned int *size) {
  return receive(params, make_request(PTP_OC_EK_9007), data, size);
}

uint16_t ptp_ek_9009(PTPParams *params, uint32_t *p1, uint32_t *p2) {
  PTPContainer ptp = make_request(PTP_OC_EK_9009);
  uint16_t const ret = ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
  if (ret == PTP_RC_OK) {
    *p1 = ptp.Param1;
    *p2 = ptp.Param2;
  }
  return ret;
}

uint16_t ptp_ek_900c(PTPParams *params, unsigned char **data, unsigned int *size) {
  return receive(params, make_request(PTP_OC_EK_900C), data, size);
}

uint16_t ptp_ek_settext(PTPParams *params, PTPEKTextParams *text) {
  if (text == nullptr) return PTP_ERROR_BAD_PARAMETER;
  const char *texts[6] = {text->title,   text->line[0], text->line[1],
                          text->line[2], text->line[3], text->line[4]};
  // A text of more than 254 units would go out empty (or as a bare count byte) and shift the
  // layout the camera expects.
  for (const char *t : texts)
    if (t != nullptr && !ptp_string_encodes_whole(params, t)) return PTP_ERROR_BAD_PARAMETER;
  tarvo::Writer w(params, 256);
  w.u16(100);
  w.u16(1);
  w.u16(0);
  w.u16(1000);
  w.u32(0);
  w.u32(0);
  w.u16(6);
  w.u32(0);
  for (int i = 0; i < 6; i++) {
    unsigned int n = 0;
    unsigned char *field = ptp_encode_string(params, texts[i] != nullptr ? texts[i] : "", &n);
    if (field == nullptr) return PTP_ERROR_BAD_PARAMETER;
    w.bytes(field, n);
    free(field);
    w.u16(0);
    w.u16(16);
    if (i > 0) {
      w.u16(1);
      w.u16(2);
      w.u16(6);
    }
  }
  unsigned int len = 0;
  unsigned char *data = w.release(&len);
  if (data == nullptr) return PTP_ERROR_BAD_PARAMETER;
  uint16_t const ret = send_bytes(params, make_request(PTP_OC_EK_SetText), data, len);
  free(data);
  return ret;
}

uint16_t ptp_ek_sendfileobject(PTPParams *params, unsigned char *object, uint32_t size) {
  return send_bytes(params, make_request(PTP_OC_EK_SendFileObject), object, size);
}

uint16_t ptp_ek_sendfileobject_from_handler(PTPParams *params, PTPDataHandler *handler,
                                            uint32_t size) {
  PTPContainer ptp = make_request(PTP_OC_EK_SendFileObject);
  return ptp_transaction_new(params, &ptp, PTP_DP_SENDDATA, size, handler);
}

// ---- Canon ----

uint16_t ptp_canon_getpartialobjectinfo(PTPParams *params, uint32_t handle, uint32_t p2,
                                        uint32_t *size, uint32_t *rp2) {
  PTPContainer ptp = make_request(PTP_OC_CANON_GetPartialObjectInfo, 2, handle, p2);
  uint16_t const ret = ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
  if (ret == PTP_RC_OK) {
    *size = ptp.Param1;
    *rp2 = ptp.Param2;
  }
  return ret;
}

uint16_t ptp_canon_setobjectarchive(PTPParams *params, uint32_t oid, uint32_t flags) {
  return no_data(params, make_request(PTP_OC_CANON_SetObjectArchive, 2, oid, flags));
}

uint16_t ptp_canon_keepdeviceon(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_KeepDeviceOn));
}

uint16_t ptp_canon_startshootingmode(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_InitiateReleaseControl));
}

uint16_t ptp_canon_endshootingmode(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_TerminateReleaseControl));
}

uint16_t ptp_canon_viewfinderon(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_ViewfinderOn));
}

uint16_t ptp_canon_viewfinderoff(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_ViewfinderOff));
}

uint16_t ptp_canon_reset_aeafawb(PTPParams *params, uint32_t flags) {
  return no_data(params, make_request(PTP_OC_CANON_DoAeAfAwb, 1, flags));
}

uint16_t ptp_canon_get_customize_data(PTPParams *params, uint32_t themenr, unsigned char **data,
                                      unsigned int *size) {
  return receive(params, make_request(PTP_OC_CANON_GetCustomizeData, 1, themenr), data, size);
}

uint16_t ptp_canon_9012(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_9012));
}

uint16_t ptp_canon_checkevent(PTPParams *params, PTPUSBEventContainer *event, int *isevent) {
  *isevent = 0;
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = receive(params, make_request(PTP_OC_CANON_CheckEvent), &data, &len);
  if (ret == PTP_RC_OK && data != nullptr && len > 0) {
    if (ptp_decode_canon_event(params, data, len, event))
      *isevent = 1;
    else
      ret = PTP_ERROR_DECODE;
  }
  free(data);
  return ret;
}

uint16_t ptp_canon_focuslock(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_FocusLock));
}

uint16_t ptp_canon_focusunlock(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_FocusUnlock));
}

uint16_t ptp_canon_initiatecaptureinmemory(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_InitiateCaptureInMemory));
}

uint16_t ptp_canon_getpartialobject(PTPParams *params, uint32_t handle, uint32_t offset,
                                    uint32_t size, uint32_t pos, unsigned char **block,
                                    uint32_t *readnum) {
  PTPContainer ptp = make_request(PTP_OC_CANON_GetPartialObject, 4, handle, offset, size, pos);
  uint16_t const ret = ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, block, nullptr);
  if (ret == PTP_RC_OK) *readnum = ptp.Param1;
  return ret;
}

uint16_t ptp_canon_getviewfinderimage(PTPParams *params, unsigned char **image, uint32_t *size) {
  PTPContainer ptp = make_request(PTP_OC_CANON_GetViewfinderImage);
  uint16_t const ret = ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, image, nullptr);
  if (ret == PTP_RC_OK) *size = ptp.Param1;
  return ret;
}

uint16_t ptp_canon_getchanges(PTPParams *params, uint16_t **props, uint32_t *propnum) {
  PTPContainer ptp = make_request(PTP_OC_CANON_GetChanges);
  return tarvo::receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return tarvo::decode_array_dataset(params, data, len, props, propnum);
  });
}

uint16_t ptp_canon_getobjectinfo(PTPParams *params, uint32_t store, uint32_t p2, uint32_t parent,
                                 uint32_t handle, PTPCANONFolderEntry **entries, uint32_t *entnum) {
  PTPContainer ptp = make_request(PTP_OC_CANON_GetObjectInfoEx, 4, store, p2, parent, handle);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, &data, &len);
  unsigned long const failures = tarvo::alloc_failures;
  if (ret == PTP_RC_OK) {
    PTPCANONFolderEntry *found = nullptr;
    if (ptp_decode_canon_folderentries(params, data, len, ptp.Param1, &found)) {
      *entries = found;
      *entnum = ptp.Param1;
    } else {
      ret = tarvo::decode_failure(failures);
    }
  }
  free(data);
  return ret;
}

uint16_t ptp_canon_get_objecthandle_by_name(PTPParams *params, char *name, uint32_t *objectid) {
  if (name == nullptr || !ptp_string_encodes_whole(params, name)) return PTP_ERROR_BAD_PARAMETER;
  unsigned int len = 0;
  unsigned char *field = ptp_encode_string(params, name, &len);
  if (field == nullptr) return PTP_ERROR_NO_MEMORY;
  PTPContainer ptp = make_request(PTP_OC_CANON_GetObjectHandleByName);
  uint16_t const ret = ptp_transaction(params, &ptp, PTP_DP_SENDDATA, len, &field, nullptr);
  free(field);
  if (ret == PTP_RC_OK) *objectid = ptp.Param1;
  return ret;
}

uint16_t ptp_canon_gettreeinfo(PTPParams *params, uint32_t *out) {
  PTPContainer ptp = make_request(PTP_OC_CANON_GetTreeInfo, 1, 0xf);
  uint16_t const ret = ptp_transaction_new(params, &ptp, PTP_DP_NODATA, 0, nullptr);
  if (ret == PTP_RC_OK) *out = ptp.Param1;
  return ret;
}

uint16_t ptp_canon_gettreesize(PTPParams *params, PTPCanon_directtransfer_entry **entries,
                               unsigned int *cnt) {
  PTPContainer ptp = make_request(PTP_OC_CANON_GetTreeSize);
  return tarvo::receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return ptp_decode_canon_treesize(params, data, len, entries, cnt) != 0;
  });
}

uint16_t ptp_canon_get_directory(PTPParams *params, PTPObjectHandles *handles,
                                 PTPObjectInfo **oinfos, uint32_t **flags) {
  PTPContainer ptp = make_request(PTP_OC_CANON_GetDirectory);
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = ptp_transaction(params, &ptp, PTP_DP_GETDATA, 0, &data, &len);
  if (ret == PTP_RC_OK) {
    int nomem = 0;
    if (!ptp_decode_canon_directory(params, data, len, ptp.Param1, handles, oinfos, flags, &nomem))
      ret = nomem ? PTP_RC_GeneralError : PTP_ERROR_DECODE;
  }
  free(data);
  return ret;
}

uint16_t ptp_canon_getpairinginfo(PTPParams *params, uint32_t nr, unsigned char **data,
                                  unsigned int *size) {
  return receive(params, make_request(PTP_OC_CANON_GetPairingInfo, 1, nr), data, size);
}

uint16_t ptp_canon_get_mac_address(PTPParams *params, unsigned char **mac) {
  return receive(params, make_request(PTP_OC_CANON_GetMACAddress), mac, nullptr);
}

// ---- Canon EOS ----

uint16_t ptp_canon_eos_getstorageids(PTPParams *params, PTPStorageIDs *storageids) {
  PTPContainer ptp = make_request(PTP_OC_CANON_EOS_GetStorageIDs);
  return tarvo::receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return tarvo::decode_array_dataset(params, data, len, &storageids->Storage, &storageids->n);
  });
}

uint16_t ptp_canon_eos_getstorageinfo(PTPParams *params, uint32_t p1) {
  unsigned char *data = nullptr;
  uint16_t const ret =
      receive(params, make_request(PTP_OC_CANON_EOS_GetStorageInfo, 1, p1), &data, nullptr);
  free(data);
  return ret;
}

uint16_t ptp_canon_eos_getpartialobject(PTPParams *params, uint32_t oid, uint32_t offset,
                                        uint32_t xsize, unsigned char **data) {
  return receive(params, make_request(PTP_OC_CANON_EOS_GetPartialObject, 3, oid, offset, xsize),
                 data, nullptr);
}

uint16_t ptp_canon_eos_capture(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_CANON_EOS_RemoteRelease));
}

uint16_t ptp_canon_eos_setdevicepropvalueex(PTPParams *params, unsigned char *data,
                                            unsigned int size) {
  return send_bytes(params, make_request(PTP_OC_CANON_EOS_SetDevicePropValueEx), data, size);
}

uint16_t ptp_canon_eos_setdevicepropvalue(PTPParams *params, uint16_t propcode,
                                          PTPPropertyValue *value, uint16_t datatype) {
  PTPCanon_Property *p = find_canon_prop(params, propcode);
  if (p == nullptr || datatype == PTP_DTC_STR) return PTP_RC_Undefined;
  unsigned char buf[12];
  memset(buf, 0, sizeof(buf));
  ptp_store32(params, buf, 12);
  ptp_store32(params, buf + 4, propcode);
  switch (datatype) {
    case PTP_DTC_UINT8:
      buf[8] = value->u8;
      break;
    case PTP_DTC_UINT16:
      ptp_store16(params, buf + 8, value->u16);
      break;
    case PTP_DTC_UINT32:
      ptp_store32(params, buf + 8, value->u32);
      break;
    default:
      break;
  }
  uint16_t const ret =
      send_bytes(params, make_request(PTP_OC_CANON_EOS_SetDevicePropValueEx), buf, sizeof(buf));
  // Only a write the camera took changes the cached value, and only a plain value: a text or
  // array in the cache would end up owned twice.
  uint16_t const cached = p->dpd.DataType;
  if (ret == PTP_RC_OK && (datatype & PTP_DTC_ARRAY_MASK) == 0 && cached != PTP_DTC_STR &&
      (cached & PTP_DTC_ARRAY_MASK) == 0)
    p->dpd.CurrentValue = *value;
  return ret;
}

uint16_t ptp_canon_eos_setremotemode(PTPParams *params, uint32_t p1) {
  return no_data(params, make_request(PTP_OC_CANON_EOS_SetRemoteMode, 1, p1));
}

uint16_t ptp_canon_eos_seteventmode(PTPParams *params, uint32_t p1) {
  return no_data(params, make_request(PTP_OC_CANON_EOS_SetEventMode, 1, p1));
}

uint16_t ptp_canon_eos_getevent(PTPParams *params, PTPCanon_changes_entry **entries,
                                int *nrofentries) {
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = receive(params, make_request(PTP_OC_CANON_EOS_GetEvent), &data, &len);
  unsigned long const failures = tarvo::alloc_failures;
  if (ret == PTP_RC_OK && !ptp_decode_canon_eos_events(params, data, len, entries, nrofentries))
    ret = tarvo::decode_failure(failures);
  free(data);
  return ret;
}

uint16_t ptp_canon_eos_transfercomplete(PTPParams *params, uint32_t oid) {
  return no_data(params, make_request(PTP_OC_CANON_EOS_TransferComplete, 1, oid));
}

uint16_t ptp_canon_eos_pchddcapacity(PTPParams *params, uint32_t p1, uint32_t p2, uint32_t p3) {
  return no_data(params, make_request(PTP_OC_CANON_EOS_PCHDDCapacity, 3, p1, p2, p3));
}

uint16_t ptp_canon_eos_getdevicepropdesc(PTPParams *params, uint16_t propcode,
                                         PTPDevicePropDesc *dpd) {
  PTPCanon_Property const *p = find_canon_prop(params, propcode);
  if (p == nullptr) return PTP_RC_Undefined;
  PTPDevicePropDesc copy = p->dpd;
  uint16_t const type = copy.DataType;
  memset(&copy.FORM, 0, sizeof(copy.FORM));
  copy.FormFlag = PTP_DPFF_None;
  bool ok = copy_value(type, p->dpd.FactoryDefaultValue, &copy.FactoryDefaultValue);
  if (!ok) copy.FactoryDefaultValue.str = nullptr;
  if (ok) ok = copy_value(type, p->dpd.CurrentValue, &copy.CurrentValue);
  if (!ok) memset(&copy.CurrentValue, 0, sizeof(copy.CurrentValue));
  if (ok && p->dpd.FormFlag == PTP_DPFF_Enumeration) {
    uint16_t const n =
        p->dpd.FORM.Enum.SupportedValue != nullptr ? p->dpd.FORM.Enum.NumberOfValues : 0;
    copy.FormFlag = PTP_DPFF_Enumeration;
    if (n > 0) {
      copy.FORM.Enum.SupportedValue =
          static_cast<PTPPropertyValue *>(ptp_calloc(n, sizeof(PTPPropertyValue)));
      ok = copy.FORM.Enum.SupportedValue != nullptr;
      for (uint16_t i = 0; ok && i < n; i++) {
        ok =
            copy_value(type, p->dpd.FORM.Enum.SupportedValue[i], &copy.FORM.Enum.SupportedValue[i]);
        copy.FORM.Enum.NumberOfValues = static_cast<uint16_t>(ok ? i + 1 : i);
      }
    }
  }
  if (!ok) {
    ptp_free_devicepropdesc(&copy);
    return PTP_ERROR_NO_MEMORY;
  }
  *dpd = copy;
  return PTP_RC_OK;
}

// ---- Nikon ----

uint16_t ptp_nikon_getwifiprofilelist(PTPParams *params) {
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = receive(params, make_request(PTP_OC_NIKON_GetProfileAllData), &data, &len);
  if (ret == PTP_RC_OK && !ptp_decode_nikon_wifiprofiles(params, data, len)) ret = PTP_RC_Undefined;
  free(data);
  return ret;
}

uint16_t ptp_nikon_writewifiprofile(PTPParams *params, PTPNIKONWifiProfile *profile) {
  if (params->wifi_profiles == nullptr) {
    uint16_t const ret = ptp_nikon_getwifiprofilelist(params);
    if (ret != PTP_RC_OK) return ret;
  }
  PTPNIKONWifiProfile const *slot = nullptr;
  for (int i = 0; params->wifi_profiles != nullptr && i < params->wifi_profiles_number; i++) {
    if (params->wifi_profiles[i].valid == 0) {
      slot = &params->wifi_profiles[i];
      break;
    }
  }
  if (slot == nullptr) return PTP_RC_StoreFull;
  unsigned char buf[196];
  ptp_encode_nikon_wifiprofile(params, profile, buf);
  return send_bytes(params, make_request(PTP_OC_NIKON_SendProfileData, 1, slot->id), buf,
                    sizeof(buf));
}

uint16_t ptp_nikon_deletewifiprofile(PTPParams *params, uint32_t profilenr) {
  return no_data(params, make_request(PTP_OC_NIKON_DeleteProfile, 1, profilenr));
}

uint16_t ptp_nikon_getfileinfoinblock(PTPParams *params, uint32_t p1, uint32_t p2, uint32_t p3,
                                      unsigned char **data, unsigned int *size) {
  return receive(params, make_request(PTP_OC_NIKON_GetFileInfoInBlock, 3, p1, p2, p3), data, size);
}

uint16_t ptp_nikon_capture(PTPParams *params, uint32_t x) {
  return no_data(params, make_request(PTP_OC_NIKON_Capture, 1, x));
}

uint16_t ptp_nikon_setcontrolmode(PTPParams *params, uint32_t mode) {
  return no_data(params, make_request(PTP_OC_NIKON_SetControlMode, 1, mode));
}

uint16_t ptp_nikon_curve_download(PTPParams *params, unsigned char **data, unsigned int *size) {
  return receive(params, make_request(PTP_OC_NIKON_CurveDownload), data, size);
}

uint16_t ptp_nikon_check_event(PTPParams *params, PTPUSBEventContainer **events, int *evtcnt) {
  PTPContainer ptp = make_request(PTP_OC_NIKON_CheckEvent);
  return tarvo::receive_and_decode(params, &ptp, [&](const unsigned char *data, unsigned int len) {
    return ptp_decode_nikon_events(params, data, len, events, evtcnt) != 0;
  });
}

uint16_t ptp_nikon_device_ready(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_NIKON_DeviceReady));
}

uint16_t ptp_nikon_capture_sdram(PTPParams *params) {
  return no_data(params, make_request(PTP_OC_NIKON_CaptureInSDRAM));
}

uint16_t ptp_nikon_getptpipinfo(PTPParams *params, unsigned char **data, unsigned int *size) {
  return receive(params, make_request(PTP_OC_NIKON_GetPTPIPInfo), data, size);
}

void ptp_nikon_getptpipguid(unsigned char *guid) {
  memset(guid, 0, 16);
}

// ---- decoders ----

int ptp_decode_canon_folderentries(PTPParams *params, const unsigned char *data, unsigned int len,
                                   uint32_t count, PTPCANONFolderEntry **entries) {
  if (static_cast<uint64_t>(count) * 28 > len) return 0;
  PTPCANONFolderEntry *out = nullptr;
  if (count > 0) {
    out = static_cast<PTPCANONFolderEntry *>(ptp_calloc(count, sizeof(PTPCANONFolderEntry)));
    if (out == nullptr) return 0;
  }
  Reader r(params, data, len);
  for (uint32_t i = 0; i < count; i++) {
    PTPCANONFolderEntry &e = out[i];
    r.u32(&e.ObjectHandle);
    r.u16(&e.ObjectFormatCode);
    r.u8(&e.Flags);
    r.u32(&e.ObjectSize);
    r.u32(&e.Time);
    memcpy(e.Filename, r.here(), sizeof(e.Filename));
    // Names are 8.3 with their terminator; a camera that fills all 13 bytes must not leave a
    // text without an end.
    e.Filename[sizeof(e.Filename) - 1] = '\0';
    r.skip(sizeof(e.Filename));
  }
  *entries = out;
  return 1;
}

int ptp_decode_canon_directory(PTPParams *params, const unsigned char *data, unsigned int len,
                               uint32_t count, PTPObjectHandles *handles, PTPObjectInfo **oinfos,
                               uint32_t **flags, int *nomem) {
  if (nomem != nullptr) *nomem = 0;
  constexpr size_t kEntry = 76;
  if (static_cast<uint64_t>(count) * kEntry > len) return 0;
  auto u32_at = [&](uint32_t entry, size_t off) {
    uint32_t v = 0;
    Reader(params, data, len, entry * kEntry + off).u32(&v);
    return v;
  };
  uint32_t objects = 0;
  for (uint32_t i = 0; i < count; i++) objects += u32_at(i, 28) == kNoStorage;

  size_t const m = objects > 0 ? objects : 1;
  uint32_t *hs = static_cast<uint32_t *>(ptp_malloc(m * sizeof(uint32_t)));
  PTPObjectInfo *ois = static_cast<PTPObjectInfo *>(ptp_calloc(m, sizeof(PTPObjectInfo)));
  uint32_t *fl = static_cast<uint32_t *>(ptp_malloc(m * sizeof(uint32_t)));
  // Per object: the data entry it came from, for the links; and a handle index sorted by
  // handle (first entry first among equal handles), so that links resolve in log time.
  uint32_t *from = static_cast<uint32_t *>(ptp_malloc(m * sizeof(uint32_t)));
  uint64_t *index = static_cast<uint64_t *>(ptp_malloc(m * sizeof(uint64_t)));
  // The objects to visit in this pass and in the next one, as min-heaps of object indices.
  uint32_t *cur = static_cast<uint32_t *>(ptp_malloc(m * sizeof(uint32_t)));
  uint32_t *next = static_cast<uint32_t *>(ptp_malloc(m * sizeof(uint32_t)));
  auto give_up = [&]() {
    if (ois != nullptr)
      for (uint32_t i = 0; i < objects; i++) free(ois[i].Filename);
    free(hs);
    free(ois);
    free(fl);
    free(from);
    free(index);
    free(cur);
    free(next);
    if (nomem != nullptr) *nomem = 1;
    return 0;
  };
  if (hs == nullptr || ois == nullptr || fl == nullptr || from == nullptr || index == nullptr ||
      cur == nullptr || next == nullptr)
    return give_up();

  uint32_t k = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (u32_at(i, 28) != kNoStorage) continue;
    uint16_t format = 0;
    Reader(params, data, len, i * kEntry + 2).u16(&format);
    hs[k] = u32_at(i, 8);
    fl[k] = u32_at(i, 44);
    from[k] = i;
    PTPObjectInfo &oi = ois[k];
    oi.StorageID = kNoStorage;
    oi.ObjectFormat = format;
    oi.ParentObject = u32_at(i, 12);
    oi.ObjectCompressedSize = u32_at(i, 48);
    oi.ThumbCompressedSize = u32_at(i, 64);
    oi.ImagePixWidth = u32_at(i, 68);
    oi.ImagePixHeight = u32_at(i, 72);
    oi.CaptureDate = oi.ModificationDate = static_cast<time_t>(u32_at(i, 52));
    Reader name(params, data, len, i * kEntry + 32);
    oi.Filename = bounded_text(name, 12);
    if (oi.Filename == nullptr) {
      k++;
      return give_up();
    }
    index[k] = (static_cast<uint64_t>(hs[k]) << 32) | k;
    k++;
  }
  qsort(index, objects, sizeof(uint64_t), [](const void *a, const void *b) {
    uint64_t const x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  });
  // The first object (in data order) with that handle, or -1.
  auto find = [&](uint32_t handle) -> long {
    size_t lo = 0, hi = objects;
    while (lo < hi) {
      size_t const mid = lo + (hi - lo) / 2;
      if ((index[mid] >> 32) < handle)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < objects && (index[lo] >> 32) == handle)
      return static_cast<long>(index[lo] & 0xffffffff);
    return -1;
  };
  for (uint32_t i = 0; i < count; i++) {
    uint32_t const storage = u32_at(i, 28);
    if (storage == kNoStorage) continue;
    long const o = find(u32_at(i, 24));
    if (o >= 0) ois[o].StorageID = storage;
  }
  // Passes over the objects in data order: a known object gives its StorageID to the objects
  // its links name where theirs is still unknown, until a pass changes nothing. An object gives
  // only once, in the first pass that finds it known (both its links are known afterwards), so
  // each pass visits just the objects that became known since: those after the giver in data
  // order still in this pass, the others in the next. Same result as whole passes, without
  // their quadratic cost on a long chain that runs against the data order.
  uint32_t ncur = 0, nnext = 0;
  for (uint32_t j = 0; j < objects; j++)
    if (ois[j].StorageID != kNoStorage) heap_push(cur, &ncur, j);
  while (ncur > 0) {
    while (ncur > 0) {
      uint32_t const j = heap_pop(cur, &ncur);
      static constexpr size_t kLinks[] = {20, 24};
      for (size_t link : kLinks) {
        long const o = find(u32_at(from[j], link));
        if (o < 0 || ois[o].StorageID != kNoStorage) continue;
        ois[o].StorageID = ois[j].StorageID;
        if (static_cast<uint32_t>(o) > j)
          heap_push(cur, &ncur, static_cast<uint32_t>(o));
        else
          heap_push(next, &nnext, static_cast<uint32_t>(o));
      }
    }
    uint32_t *const t = cur;
    cur = next;
    next = t;
    ncur = nnext;
    nnext = 0;
  }
  free(cur);
  free(next);
  free(from);
  free(index);
  handles->n = objects;
  handles->Handler = hs;
  *oinfos = ois;
  *flags = fl;
  return 1;
}

int ptp_decode_canon_treesize(PTPParams *params, const unsigned char *data, unsigned int len,
                              PTPCanon_directtransfer_entry **entries, unsigned int *cnt) {
  Reader r(params, data, len);
  uint32_t k = 0;
  if (!r.u32(&k)) return 0;
  // Each entry takes at least its id and a string count byte.
  if (k > r.remaining() / 5) return 0;
  PTPCanon_directtransfer_entry *out = nullptr;
  if (k > 0) {
    out = static_cast<PTPCanon_directtransfer_entry *>(
        ptp_calloc(k, sizeof(PTPCanon_directtransfer_entry)));
    if (out == nullptr) return 0;
  }
  for (uint32_t i = 0; i < k; i++) {
    if (!r.u32(&out[i].oid) || !r.string(&out[i].str)) {
      for (uint32_t j = 0; j < i; j++) free(out[j].str);
      free(out);
      return 0;
    }
  }
  *entries = out;
  *cnt = k;
  return 1;
}

int ptp_decode_canon_event(PTPParams *params, const unsigned char *data, unsigned int len,
                           PTPUSBEventContainer *event) {
  Reader r(params, data, len);
  PTPUSBEventContainer e;
  memset(&e, 0, sizeof(e));
  if (!r.u32(&e.length) || !r.u16(&e.type) || !r.u16(&e.code) || !r.u32(&e.trans_id)) return 0;
  // A container that claims more than it carries did not arrive whole.
  if (e.length > len) return 0;
  if (e.length >= 16) r.u32(&e.param1);
  if (e.length >= 20) r.u32(&e.param2);
  if (e.length >= 24) r.u32(&e.param3);
  *event = e;
  return 1;
}

int ptp_decode_canon_eos_events(PTPParams *params, const unsigned char *data, unsigned int len,
                                PTPCanon_changes_entry **entries, int *nrofentries) {
  uint32_t records = 0;
  if (!eos_events_well_formed(params, data, len, &records)) return 0;
  if (records > 0x7ffffffe) return 0;
  PTPCanon_changes_entry *out = static_cast<PTPCanon_changes_entry *>(
      ptp_calloc(static_cast<size_t>(records) + 1, sizeof(PTPCanon_changes_entry)));
  if (out == nullptr) return 0;
  Reader r(params, data, len);
  for (uint32_t i = 0; i < records; i++) {
    const unsigned char *rec = r.here();
    Reader head(params, rec, r.remaining());
    uint32_t size = 0, type = 0;
    head.u32(&size);
    head.u32(&type);
    int const n = static_cast<int>(i);
    bool ok = true;
    if (type == PTP_EC_CANON_EOS_ObjectAddedEx) {
      PTPCanon_changes_entry &e = out[i];
      e.type = 1;
      Reader f(params, rec, size, 8);
      f.u32(&e.u.object.oid);
      f.u16(&e.u.object.oi.ObjectFormat);
      f.skip(6);
      f.u32(&e.u.object.oi.ObjectCompressedSize);
      f.skip(4);
      e.u.object.oi.Filename = bounded_text(f, size - 28);
      ok = e.u.object.oi.Filename != nullptr;
      if (ok)
        ptp_debug(params, "event %d: objectinfo oid %08lx, ofc %04x, size %d, filename %s", n,
                  static_cast<unsigned long>(e.u.object.oid), e.u.object.oi.ObjectFormat,
                  static_cast<int>(e.u.object.oi.ObjectCompressedSize), e.u.object.oi.Filename);
    } else if (type == PTP_EC_CANON_EOS_PropValueChanged && size >= 12) {
      ok = eos_property_value(params, n, rec, size);
    } else if (type == PTP_EC_CANON_EOS_PropDescChanged) {
      ok = eos_property_desc(params, n, rec, size);
    } else {
      ptp_debug(params, "event %d: unknown EOS property type %04x", n, type);
    }
    if (!ok) {
      // Out of memory: the records applied so far stay in the cache; the list is not handed out.
      for (uint32_t j = 0; j <= i; j++)
        if (out[j].type == 1) free(out[j].u.object.oi.Filename);
      free(out);
      return 0;
    }
    r.skip(size);
  }
  *entries = out;
  *nrofentries = static_cast<int>(records);
  return 1;
}

int ptp_decode_nikon_events(PTPParams *params, const unsigned char *data, unsigned int len,
                            PTPUSBEventContainer **events, int *evtcnt) {
  if (len == 0) {
    *events = nullptr;
    *evtcnt = 0;
    return 1;
  }
  Reader r(params, data, len);
  uint16_t k = 0;
  if (!r.u16(&k) || r.remaining() / 6 < k) return 0;
  PTPUSBEventContainer *out = nullptr;
  if (k > 0) {
    out = static_cast<PTPUSBEventContainer *>(ptp_calloc(k, sizeof(PTPUSBEventContainer)));
    if (out == nullptr) return 0;
  }
  for (uint16_t i = 0; i < k; i++) {
    r.u16(&out[i].code);
    r.u32(&out[i].param1);
  }
  *events = out;
  *evtcnt = k;
  return 1;
}

int ptp_decode_nikon_wifiprofiles(PTPParams *params, const unsigned char *data, unsigned int len) {
  if (data == nullptr || len <= 1) return 0;
  uint8_t const version = data[0];
  uint8_t const number = data[1];
  PTPNIKONWifiProfile *slots = nullptr;
  if (number > 0) {
    slots = static_cast<PTPNIKONWifiProfile *>(ptp_calloc(number, sizeof(PTPNIKONWifiProfile)));
    if (slots == nullptr) return 0;
  }
  size_t pos = 2;
  for (int i = 0; i < number && pos < len; i++) {
    if (!read_profile(params, data, len, &pos, &slots[i])) {
      free(slots);
      return 0;
    }
  }
  free(params->wifi_profiles);
  params->wifi_profiles = slots;
  params->wifi_profiles_version = version;
  params->wifi_profiles_number = number;
  return 1;
}

void ptp_encode_nikon_wifiprofile(PTPParams *params, const PTPNIKONWifiProfile *profile,
                                  unsigned char *buf) {
  memset(buf, 0, 196);
  buf[0] = 100;
  ptp_store32(params, buf + 1, 17);
  memcpy(buf + 5, profile->profile_name, 16);
  buf[23] = profile->device_type;
  buf[24] = profile->icon_type;
  // The creation date as a PTP string of 16 units (15 characters and the terminator).
  static const char kDate[] = "19990909T090909";
  buf[25] = 16;
  for (int i = 0; i < 15; i++) ptp_store16(params, buf + 26 + 2 * i, kDate[i]);
  memcpy(buf + 58, &profile->ip_address, 4);
  buf[62] = profile->subnet_mask;
  memcpy(buf + 63, &profile->gateway_address, 4);
  buf[67] = profile->address_mode;
  buf[68] = profile->access_mode;
  buf[69] = profile->wifi_channel;
  ptp_store32(params, buf + 70, 33);
  memcpy(buf + 74, profile->essid, 32);
  buf[107] = profile->authentification;
  buf[108] = profile->encryption;
  ptp_store32(params, buf + 109, 64);
  memcpy(buf + 113, profile->key, 64);
  buf[177] = profile->key_nr;
  ptp_nikon_getptpipguid(buf + 178);
  uint16_t const keylen = profile->encryption == 1 ? 5 : profile->encryption == 2 ? 13 : 0;
  ptp_store16(params, buf + 194, keylen);
}

// ---- value rendering ----

int ptp_render_property_value(PTPParams *params, uint16_t dpc, PTPDevicePropDesc *dpd, int length,
                              char *out) {
  if (dpd == nullptr || out == nullptr || length <= 0) return 0;
  uint32_t const vendor = params->deviceinfo.VendorExtensionID;
  int64_t const num = value_to_num(dpd);
  for (NumberRow const &row : kNumberRows) {
    if (!row_matches(row.dpc, row.vendor, dpc, vendor)) continue;
    double const v = static_cast<double>(num) * row.coef + row.bias;
    return written(snprintf(out, static_cast<size_t>(length), row.format, v), length);
  }
  for (TextRow const &row : kTextRows) {
    if (!row_matches(row.dpc, row.vendor, dpc, vendor) || row.value != num) continue;
    return written(snprintf(out, static_cast<size_t>(length), "%s", row.text), length);
  }
  if (vendor != PTP_VENDOR_MICROSOFT) return 0;
  if (dpc == PTP_DPC_MTP_SecureTime || dpc == PTP_DPC_MTP_DeviceCertificate) {
    // Only an array of 16-bit units can be shown this way.
    if (dpd->DataType != PTP_DTC_AUINT16 && dpd->DataType != PTP_DTC_AINT16) return 0;
    uint32_t const count = ptp_array_count(&dpd->CurrentValue);
    if (count == 0) {
      out[0] = '\0';
      return 0;
    }
    uint32_t const room = static_cast<uint32_t>(length);
    uint32_t const n = count < room ? count : room;
    for (uint32_t i = 0; i < n; i++)
      out[i] = static_cast<char>(dpd->CurrentValue.a->v[i].u16 & 0xff);
    if (count < room) {
      // The array carries its own terminating unit in its last element.
      out[count - 1] = '\0';
      return static_cast<int>(count - 1);
    }
    out[length - 1] = '\0';
    return length;
  }
  if (dpc == PTP_DPC_MTP_SynchronizationPartner || dpc == PTP_DPC_MTP_DeviceFriendlyName) {
    if (dpd->DataType != PTP_DTC_STR) return 0;
    return written(snprintf(out, static_cast<size_t>(length), "%s",
                            dpd->CurrentValue.str != nullptr ? dpd->CurrentValue.str : ""),
                   length);
  }
  return 0;
}

}  // extern "C"
