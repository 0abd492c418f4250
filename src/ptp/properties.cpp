// Property values of every PTP data type, device and object property descriptions, and the MTP
// object property list.
//
//   value(int8..uint64)   := 1, 2, 4 or 8 bytes
//   value(int128)         := 16 bytes (skipped)
//   value(array of T)     := K:u32 value(T)[K]
//   value(str)            := string
//   DevicePropDesc        := code:u16 type:u16 getset:u8 factory:value current:value form
//   ObjectPropDesc        := code:u16 type:u16 getset:u8 factory:value group:u32 form
//   form                  := flag:u8 [ min:value max:value step:value     (flag 1)
//                                    | N:u16 value[N] ]                   (flag 2)
//   property list         := E:u32 element[E]
//   element               := handle:u32 property:u16 type:u16 value(type)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ptp-codec.h"
#include "ptp.h"
#include "diagnostics.h"

using tarvo::ptp_calloc;
using tarvo::Reader;
using tarvo::Writer;

namespace {

constexpr int kMaxPropsPerList = 127;

// Bytes of one element of an integer type; 0 for types that are not fixed-size integers.
unsigned int_width(uint16_t type) {
  switch (type) {
    case PTP_DTC_INT8:
    case PTP_DTC_UINT8:
      return 1;
    case PTP_DTC_INT16:
    case PTP_DTC_UINT16:
      return 2;
    case PTP_DTC_INT32:
    case PTP_DTC_UINT32:
      return 4;
    case PTP_DTC_INT64:
    case PTP_DTC_UINT64:
      return 8;
    default:
      return 0;
  }
}

bool is_array(uint16_t type) {
  return type >= PTP_DTC_AINT8 && type <= PTP_DTC_AUINT128;
}

// Types whose wire size the decoder knows.
bool decodable(uint16_t type) {
  if (int_width(type) != 0 || type == PTP_DTC_STR) return true;
  if (type == PTP_DTC_INT128 || type == PTP_DTC_UINT128) return true;
  return is_array(type) && int_width(type & ~PTP_DTC_ARRAY_MASK) != 0;
}

// Reads one integer of the given width into the member of that width.
bool read_int(Reader &r, unsigned width, PTPPropertyValue *v) {
  switch (width) {
    case 1:
      return r.u8(&v->u8);
    case 2:
      return r.u16(&v->u16);
    case 4:
      return r.u32(&v->u32);
    default:
      return r.u64(&v->u64);
  }
}

void write_int(Writer &w, unsigned width, const PTPPropertyValue *v) {
  switch (width) {
    case 1:
      w.u8(v->u8);
      break;
    case 2:
      w.u16(v->u16);
      break;
    case 4:
      w.u32(v->u32);
      break;
    default:
      w.u64(v->u64);
      break;
  }
}

// Reads one value with the reader; the reader is left where it was when the value fails. With
// texts, a text comes from that sink.
bool read_value(PTPParams *params, Reader &r, PTPPropertyValue *value, uint16_t type,
                PTPTextSink const *texts = nullptr) {
  Reader start = r;
  if (unsigned const width = int_width(type)) return read_int(r, width, value);
  if (type == PTP_DTC_INT128 || type == PTP_DTC_UINT128) return r.skip(16);
  if (type == PTP_DTC_STR) return r.string(&value->str, texts);
  if (is_array(type) && decodable(type)) {
    unsigned const width = int_width(type & ~PTP_DTC_ARRAY_MASK);
    uint32_t k = 0;
    if (!r.u32(&k)) return false;
    // Only the elements that are really there are allocated and counted.
    uint32_t const present =
        k < r.remaining() / width ? k : static_cast<uint32_t>(r.remaining() / width);
    value->a = nullptr;
    if (present > 0) {
      value->a = ptp_new_array(present);
      if (value->a == nullptr) {
        r = start;
        return false;
      }
      for (uint32_t i = 0; i < present; i++) read_int(r, width, &value->a->v[i]);
    }
    if (present < k) {
      r = start;
      return false;
    }
    return true;
  }
  return false;
}

// Whether a value that read_value refused was there whole: its bytes all present, so that only
// memory for it can have run out. The reader stands where the value begins.
bool value_was_whole(Reader r, uint16_t type) {
  if (type == PTP_DTC_STR) {
    uint8_t n = 0;
    return r.u8(&n) && n > 0 && r.has(2u * n);
  }
  if (is_array(type) && decodable(type)) {
    uint32_t k = 0;
    unsigned const width = int_width(type & ~PTP_DTC_ARRAY_MASK);
    return r.u32(&k) && k > 0 && k <= r.remaining() / width;
  }
  return false;
}

// Fills a description's value members; shared by device and object property descriptions.
struct FormFields {
  uint8_t *FormFlag;
  PTPPropDescRangeForm *Range;
  PTPPropDescEnumForm *Enum;
};

// Reads the form after its flag byte. Returns 1 when complete, 0 when the enumeration was cut
// short (values kept), -1 when the description must be released, -2 when memory ran out (also
// released).
int read_form(PTPParams *params, Reader &r, uint16_t type, FormFields f) {
  if (!r.u8(f.FormFlag)) {
    *f.FormFlag = PTP_DPFF_None;
    return 0;
  }
  if (*f.FormFlag == PTP_DPFF_Range) {
    bool const ok = read_value(params, r, &f.Range->MinimumValue, type) &&
                    read_value(params, r, &f.Range->MaximumValue, type) &&
                    read_value(params, r, &f.Range->StepSize, type);
    return ok ? 1 : -1;
  }
  if (*f.FormFlag == PTP_DPFF_Enumeration) {
    uint16_t n = 0;
    if (!r.u16(&n)) return -1;
    f.Enum->NumberOfValues = n;
    if (n == 0) return 1;
    // Only as many values as the bytes left could hold are allocated: a string takes at least
    // one byte, an array at least its count, an integer its width.
    size_t const smallest = type == PTP_DTC_STR                                 ? 1
                            : is_array(type)                                    ? 4
                            : type == PTP_DTC_INT128 || type == PTP_DTC_UINT128 ? 16
                                                                                : int_width(type);
    if (smallest == 0 || r.remaining() < smallest) return -1;
    uint16_t const room =
        r.remaining() / smallest < n ? static_cast<uint16_t>(r.remaining() / smallest) : n;
    f.Enum->SupportedValue =
        static_cast<PTPPropertyValue *>(ptp_calloc(room, sizeof(PTPPropertyValue)));
    if (f.Enum->SupportedValue == nullptr) {
      f.Enum->NumberOfValues = 0;
      return -2;
    }
    f.Enum->NumberOfValues = room;
    for (uint16_t i = 0; i < room; i++) {
      if (!read_value(params, r, &f.Enum->SupportedValue[i], type)) {
        if (value_was_whole(r, type)) {
          ptp_free_devicepropvalue(type, &f.Enum->SupportedValue[i]);
          f.Enum->NumberOfValues = i;
          return -2;
        }
        if (i == 0) return -1;
        // A failed array value may hold elements; it is not counted, so free it here.
        ptp_free_devicepropvalue(type, &f.Enum->SupportedValue[i]);
        f.Enum->NumberOfValues = i;
        return 0;
      }
    }
    return room == n ? 1 : 0;
  }
  return 1;
}

void free_range(uint16_t type, PTPPropDescRangeForm *range) {
  ptp_free_devicepropvalue(type, &range->MinimumValue);
  ptp_free_devicepropvalue(type, &range->MaximumValue);
  ptp_free_devicepropvalue(type, &range->StepSize);
}

void free_enum(uint16_t type, PTPPropDescEnumForm *e) {
  if (e->SupportedValue == nullptr) return;
  for (uint16_t i = 0; i < e->NumberOfValues; i++)
    ptp_free_devicepropvalue(type, &e->SupportedValue[i]);
  free(e->SupportedValue);
}

void release_devicepropdesc(PTPDevicePropDesc *dpd) {
  ptp_free_devicepropdesc(dpd);
  memset(&dpd->FactoryDefaultValue, 0, sizeof(dpd->FactoryDefaultValue));
  memset(&dpd->CurrentValue, 0, sizeof(dpd->CurrentValue));
  memset(&dpd->FORM, 0, sizeof(dpd->FORM));
  dpd->FormFlag = PTP_DPFF_None;
}

void release_objectpropdesc(PTPObjectPropDesc *opd) {
  ptp_free_objectpropdesc(opd);
  memset(&opd->FactoryDefaultValue, 0, sizeof(opd->FactoryDefaultValue));
  memset(&opd->FORM, 0, sizeof(opd->FORM));
  opd->FormFlag = PTP_OPFF_None;
}

}  // namespace

extern "C" {

int ptp_unpack_DPV(PTPParams *params, const unsigned char *data, int *offset, int total,
                   PTPPropertyValue *value, uint16_t datatype) {
  if (*offset < 0 || total < 0 || *offset > total) return 0;
  Reader r(params, data, static_cast<size_t>(total), static_cast<size_t>(*offset));
  if (!read_value(params, r, value, datatype)) return 0;
  *offset = static_cast<int>(r.pos());
  return 1;
}

uint32_t ptp_pack_DPV(PTPParams *params, PTPPropertyValue *value, unsigned char **dpvptr,
                      uint16_t datatype) {
  *dpvptr = nullptr;
  unsigned int len = 0;
  if (datatype == PTP_DTC_STR) {
    unsigned char *buf = ptp_encode_string(params, value->str, &len);
    if (buf == nullptr) return 0;
    *dpvptr = buf;
    return len;
  }
  Writer w(params, 16);
  if (unsigned const width = int_width(datatype)) {
    write_int(w, width, value);
  } else if (is_array(datatype) && int_width(datatype & ~PTP_DTC_ARRAY_MASK) != 0) {
    unsigned const width = int_width(datatype & ~PTP_DTC_ARRAY_MASK);
    uint32_t const count = ptp_array_count(value);
    w.u32(count);
    for (uint32_t i = 0; i < count; i++) write_int(w, width, &value->a->v[i]);
  } else {
    return 0;
  }
  *dpvptr = w.release(&len);
  return *dpvptr != nullptr ? len : 0;
}

int ptp_decode_devicepropdesc(PTPParams *params, const unsigned char *data, unsigned int len,
                              PTPDevicePropDesc *dpd) {
  memset(dpd, 0, sizeof(*dpd));
  Reader r(params, data, len);
  if (!r.u16(&dpd->DevicePropertyCode) || !r.u16(&dpd->DataType) || !r.u8(&dpd->GetSet)) return 0;
  uint16_t const type = dpd->DataType;
  if (!read_value(params, r, &dpd->FactoryDefaultValue, type)) {
    bool const oom = value_was_whole(r, type);
    release_devicepropdesc(dpd);
    return oom ? -1 : 0;
  }
  // A string property may omit its current value.
  if (type == PTP_DTC_STR && r.remaining() == 0) return 1;
  if (!read_value(params, r, &dpd->CurrentValue, type)) {
    bool const oom = value_was_whole(r, type);
    release_devicepropdesc(dpd);
    return oom ? -1 : 0;
  }
  int const form = read_form(params, r, type, {&dpd->FormFlag, &dpd->FORM.Range, &dpd->FORM.Enum});
  if (form < 0) release_devicepropdesc(dpd);
  return form == -2 ? -1 : form > 0;
}

int ptp_decode_objectpropdesc(PTPParams *params, const unsigned char *data, unsigned int len,
                              PTPObjectPropDesc *opd) {
  memset(opd, 0, sizeof(*opd));
  Reader r(params, data, len);
  if (!r.u16(&opd->ObjectPropertyCode) || !r.u16(&opd->DataType) || !r.u8(&opd->GetSet)) return 0;
  uint16_t const type = opd->DataType;
  if (!read_value(params, r, &opd->FactoryDefaultValue, type)) {
    bool const oom = value_was_whole(r, type);
    release_objectpropdesc(opd);
    return oom ? -1 : 0;
  }
  if (!r.u32(&opd->GroupCode)) return 0;
  int const form = read_form(params, r, type, {&opd->FormFlag, &opd->FORM.Range, &opd->FORM.Enum});
  if (form < 0) release_objectpropdesc(opd);
  return form == -2 ? -1 : form > 0;
}

}  // extern "C"

bool tarvo::objectpropdesc_has_value(PTPParams *params, const unsigned char *data,
                                     unsigned int len) {
  Reader r(params, data, len);
  uint16_t code = 0, type = 0;
  uint8_t getset = 0;
  if (!r.u16(&code) || !r.u16(&type) || !r.u8(&getset)) return false;
  // A value of a type that cannot be sized takes no bytes, as in a property list.
  if (!decodable(type)) return true;
  PTPPropertyValue value;
  memset(&value, 0, sizeof value);
  bool const whole = read_value(params, r, &value, type);
  ptp_free_devicepropvalue(type, &value);
  return whole;
}

extern "C" {

int ptp_integer_value(PTPPropertyValue const *value, uint16_t datatype, uint64_t *out) {
  switch (datatype) {
    case PTP_DTC_INT8:
    case PTP_DTC_UINT8:
      *out = value->u8;
      return 1;
    case PTP_DTC_INT16:
    case PTP_DTC_UINT16:
      *out = value->u16;
      return 1;
    case PTP_DTC_INT32:
    case PTP_DTC_UINT32:
      *out = value->u32;
      return 1;
    case PTP_DTC_INT64:
    case PTP_DTC_UINT64:
      *out = value->u64;
      return 1;
    default:
      return 0;
  }
}

int _compare_func(const void *x, const void *y) {
  uint32_t const a = static_cast<const MTPProperties *>(x)->ObjectHandle;
  uint32_t const b = static_cast<const MTPProperties *>(y)->ObjectHandle;
  // A plain comparison: the difference of two handles taken as signed is no consistent order
  // once handles lie 2^31 apart, and the sort would then split an object's run.
  return a < b ? -1 : (a > b ? 1 : 0);
}

MTPProperties *ptp_get_new_object_prop_entry(MTPProperties **props, int *nrofprops) {
  MTPProperties *array = *props;
  if (!tarvo::reserve_array(&array, static_cast<size_t>(*nrofprops) + 1, tarvo::ptp_realloc))
    return nullptr;
  MTPProperties *entry = &array[*nrofprops];
  memset(entry, 0, sizeof(*entry));
  entry->property = PTP_OPC_StorageID;
  entry->datatype = PTP_DTC_UNDEF;
  (*nrofprops)++;
  *props = array;
  return entry;
}

void ptp_destroy_object_prop(MTPProperties *prop) {
  if (prop == nullptr) return;
  if (prop->datatype == PTP_DTC_STR) {
    free(prop->propval.str);
    prop->propval.str = nullptr;
  } else if (prop->datatype >= PTP_DTC_AINT8 && prop->datatype <= PTP_DTC_AUINT128) {
    free(prop->propval.a);
    prop->propval.a = nullptr;
  }
}

void ptp_destroy_object_prop_list(MTPProperties *props, int nrofprops) {
  if (props == nullptr) return;
  for (int i = 0; i < nrofprops; i++) ptp_destroy_object_prop(&props[i]);
  free(props);
}

int ptp_decode_proplist(PTPParams *params, const unsigned char *data, unsigned int len,
                        MTPProperties **pprops) {
  return tarvo::decode_proplist(params, data, len, pprops);
}

}  // extern "C"

void tarvo::bring_objects_together(MTPProperties *props, size_t count) {
  // Devices send the elements of one object together and the objects in handle order, as a
  // rule: one pass finds that out and the list stays as it is. Otherwise a stable sort brings
  // each object's elements together, in the order the device sent them.
  bool in_order = true;
  for (size_t i = 1; i < count && in_order; i++)
    in_order = props[i - 1].ObjectHandle <= props[i].ObjectHandle;
  if (!in_order)
    std::stable_sort(props, props + count, [](MTPProperties const &a, MTPProperties const &b) {
      return a.ObjectHandle < b.ObjectHandle;
    });
}

void tarvo::drop_decoded(MTPProperties *props, size_t count, PTPTextSink const *texts) {
  if (props == nullptr) return;
  for (size_t i = 0; i < count; i++) {
    if (texts != nullptr && props[i].datatype == PTP_DTC_STR) continue;
    ptp_destroy_object_prop(&props[i]);
  }
  free(props);
}

int tarvo::decode_proplist(PTPParams *params, const unsigned char *data, unsigned int len,
                           MTPProperties **pprops) {
  Reader r(params, data, len);
  uint32_t announced = 0;
  if (!r.u32(&announced) || announced == 0) {
    *pprops = nullptr;
    return 0;
  }
  ptp_debug(params, "Unpacking MTP OPL, size %d (prop_count %d)", static_cast<int>(len),
            static_cast<int>(announced));
  // Every element takes at least its 8 header bytes, which bounds the allocation.
  size_t const fit = r.remaining() / 8;
  size_t const slots = announced < fit ? announced : fit;
  MTPProperties *props =
      static_cast<MTPProperties *>(ptp_calloc(slots > 0 ? slots : 1, sizeof(MTPProperties)));
  if (props == nullptr) return 0;

  uint32_t count = 0;
  for (; count < announced && count < slots; count++) {
    MTPProperties *prop = &props[count];
    if (!r.u32(&prop->ObjectHandle) || !r.u16(&prop->property) || !r.u16(&prop->datatype)) {
      memset(prop, 0, sizeof(*prop));
      break;
    }
    if (read_value(params, r, &prop->propval, prop->datatype)) continue;
    ptp_free_devicepropvalue(prop->datatype, &prop->propval);
    memset(&prop->propval, 0, sizeof(prop->propval));
    if (value_was_whole(r, prop->datatype)) {
      // Memory ran out for a value the device sent whole: that is no shorter list.
      ptp_destroy_object_prop_list(props, static_cast<int>(count));
      return 0;
    }
    // A value of a type this decoder cannot size takes no bytes and the list goes on; one that
    // ran out of bytes ends the list, since the next element's start is unknown.
    if (decodable(prop->datatype)) {
      memset(prop, 0, sizeof(*prop));
      break;
    }
  }
  if (count < announced) {
    ptp_debug(params, "short MTP Object Property List at property %d (of %d)",
              static_cast<int>(count), static_cast<int>(announced));
    ptp_debug(params, "device probably needs DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL");
    ptp_debug(params, "or even DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST");
  }
  tarvo::bring_objects_together(props, count);
  *pprops = props;
  return static_cast<int>(count);
}

namespace tarvo {

namespace {

// Bytes an element must have before its size is known: its header, then the length of a text or
// the count of an array.
size_t bytes_to_tell(PTPParams *params, const unsigned char *data, size_t n) {
  if (n < 8) return 8;
  uint16_t const type = ptp_load16(params, data + 6);
  if (type == PTP_DTC_STR) return 9;
  if (is_array(type) && decodable(type)) return 12;
  return 8;
}

// The element's size in all, from at least bytes_to_tell bytes of it. A value of a type that
// cannot be sized takes no bytes, as in decode_proplist.
uint64_t element_size(PTPParams *params, const unsigned char *data) {
  uint16_t const type = ptp_load16(params, data + 6);
  if (unsigned const width = int_width(type)) return 8 + width;
  if (type == PTP_DTC_INT128 || type == PTP_DTC_UINT128) return 8 + 16;
  if (type == PTP_DTC_STR) return 9 + 2u * static_cast<uint64_t>(data[8]);
  if (is_array(type) && decodable(type))
    return 12 + static_cast<uint64_t>(ptp_load32(params, data + 8)) *
                    int_width(type & ~PTP_DTC_ARRAY_MASK);
  return 8;
}

}  // namespace

ProplistSink::~ProplistSink() {
  drop_decoded(props_, count_, texts_);
  free(pending_);
}

bool ProplistSink::keep_pending(const unsigned char *data, size_t n) {
  if (n == 0) return true;
  if (!reserve_array(&pending_, pending_len_ + n, ptp_realloc)) return false;
  memcpy(pending_ + pending_len_, data, n);
  pending_len_ += n;
  return true;
}

bool ProplistSink::take(const unsigned char *data, size_t n) {
  MTPProperties prop;
  memset(&prop, 0, sizeof(prop));
  Reader r(params_, data, n);
  r.u32(&prop.ObjectHandle);
  r.u16(&prop.property);
  r.u16(&prop.datatype);
  if (!read_value(params_, r, &prop.propval, prop.datatype, texts_)) {
    ptp_free_devicepropvalue(prop.datatype, &prop.propval);
    memset(&prop.propval, 0, sizeof(prop.propval));
    // Out of memory for the value (its bytes are all there): the list ends, as decode_proplist
    // ends it.
    if (decodable(prop.datatype)) return false;
  }
  if (count_ == cap_) {
    // Room for the announced count, up to a bound, at once: the pages fill as the elements
    // come, while an array doubled step by step would leave its earlier sizes behind in the
    // heap. Past the bound, or when that much is not to be had, room doubles with the elements
    // that really came, up to the announced count.
    size_t cap = cap_ < 16 ? 16 : cap_ * 2;
    if (cap_ == 0 && announced_ > cap) cap = announced_ < kReserve ? announced_ : kReserve;
    if (cap > announced_) cap = announced_;
    void *grown = ptp_realloc(props_, cap * sizeof(MTPProperties));
    if (grown == nullptr && cap_ == 0 && cap > 16) {
      cap = announced_ < 16 ? announced_ : 16;
      grown = ptp_realloc(props_, cap * sizeof(MTPProperties));
    }
    if (grown == nullptr) {
      if (texts_ == nullptr || prop.datatype != PTP_DTC_STR) ptp_destroy_object_prop(&prop);
      failed_ = true;
      return false;
    }
    props_ = static_cast<MTPProperties *>(grown);
    cap_ = cap;
  }
  props_[count_++] = prop;
  return true;
}

bool ProplistSink::put(const unsigned char *data, size_t n) {
  if (failed_) return false;
  // A dataset in memory is never longer than a container with a known length can carry.
  if (n > kMaxListBytes - total_) {
    failed_ = true;
    return false;
  }
  total_ += n;
  size_t i = 0;
  while (!counted_ && i < n) {
    head_[head_len_++] = data[i++];
    if (head_len_ == 4) {
      announced_ = ptp_load32(params_, head_);
      counted_ = true;
    }
  }
  while (i < n && !ended_ && count_ < announced_) {
    if (pending_len_ > 0) {
      size_t const tell = bytes_to_tell(params_, pending_, pending_len_);
      uint64_t const need = pending_len_ < tell ? tell : element_size(params_, pending_);
      size_t const more =
          need - pending_len_ < n - i ? static_cast<size_t>(need - pending_len_) : n - i;
      if (!keep_pending(data + i, more)) {
        failed_ = true;
        return false;
      }
      i += more;
      if (pending_len_ < tell || pending_len_ < element_size(params_, pending_)) continue;
      ended_ = !take(pending_, pending_len_);
      pending_len_ = 0;
      if (failed_) return false;
      continue;
    }
    size_t const avail = n - i;
    size_t const tell = bytes_to_tell(params_, data + i, avail);
    if (avail < tell || avail < element_size(params_, data + i)) {
      if (!keep_pending(data + i, avail)) {
        failed_ = true;
        return false;
      }
      break;
    }
    size_t const size = static_cast<size_t>(element_size(params_, data + i));
    ended_ = !take(data + i, size);
    if (failed_) return false;
    i += size;
  }
  return true;
}

bool ProplistSink::finish(MTPProperties **pprops, int *count, bool *complete) {
  *pprops = nullptr;
  *count = 0;
  *complete = true;
  if (failed_) return false;
  if (!counted_ || announced_ == 0) return true;
  ptp_debug(params_, "Unpacking MTP OPL, size %d (prop_count %d)", static_cast<int>(total_),
            static_cast<int>(announced_));
  if (props_ == nullptr) {
    // No element came: an empty array, as decode_proplist allocates one.
    props_ = static_cast<MTPProperties *>(ptp_calloc(1, sizeof(MTPProperties)));
    if (props_ == nullptr) return false;
    cap_ = 1;
  }
  if (count_ < announced_) {
    ptp_debug(params_, "short MTP Object Property List at property %d (of %d)",
              static_cast<int>(count_), static_cast<int>(announced_));
    ptp_debug(params_, "device probably needs DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL");
    ptp_debug(params_, "or even DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST");
  }
  bring_objects_together(props_, count_);
  if (count_ > 0 && count_ < cap_) {
    void *exact = ptp_realloc(props_, count_ * sizeof(MTPProperties));
    if (exact != nullptr) props_ = static_cast<MTPProperties *>(exact);
  }
  *pprops = props_;
  *count = static_cast<int>(count_);
  *complete = count_ >= announced_;
  props_ = nullptr;
  count_ = cap_ = 0;
  return true;
}

}  // namespace tarvo

extern "C" {

unsigned char *ptp_encode_proplist(PTPParams *params, MTPProperties *props, int nrofprops,
                                   unsigned int *len) {
  int const n = nrofprops < 0 ? 0 : (nrofprops > kMaxPropsPerList ? kMaxPropsPerList : nrofprops);
  Writer w(params, 4 + 16 * static_cast<size_t>(n));
  w.u32(static_cast<uint32_t>(n));
  for (int i = 0; i < n; i++) {
    unsigned char *value = nullptr;
    uint32_t const size = ptp_pack_DPV(params, &props[i].propval, &value, props[i].datatype);
    if (size == 0) {
      // A type without an encoding, or no memory for the value: an element header without its
      // value would make the whole list unreadable, so nothing is encoded.
      free(value);
      if (len != nullptr) *len = 0;
      return nullptr;
    }
    w.u32(props[i].ObjectHandle);
    w.u16(props[i].property);
    w.u16(props[i].datatype);
    w.bytes(value, size);
    free(value);
  }
  return w.release(len);
}

// A cache holds about 25 elements per object: every byte of an element counts.
static_assert(sizeof(PTPPropertyValue) == 8 && sizeof(MTPProperties) == 16,
              "a property element is 16 bytes");

PTPPropertyArray *ptp_new_array(uint32_t count) {
  // The header takes the room of whole elements, so the elements stay aligned.
  uint32_t const head = static_cast<uint32_t>(
      (sizeof(PTPPropertyArray) + sizeof(PTPPropertyValue) - 1) / sizeof(PTPPropertyValue));
  if (count > UINT32_MAX - head) return nullptr;
  void *block = ptp_calloc(static_cast<size_t>(count) + head, sizeof(PTPPropertyValue));
  if (block == nullptr) return nullptr;
  PTPPropertyArray *array = static_cast<PTPPropertyArray *>(block);
  array->count = count;
  array->v = static_cast<PTPPropertyValue *>(block) + head;
  return array;
}

void ptp_free_devicepropvalue(uint16_t dt, PTPPropertyValue *dpd) {
  if (dt == PTP_DTC_STR) {
    free(dpd->str);
    dpd->str = nullptr;
  } else if (is_array(dt)) {
    free(dpd->a);
    dpd->a = nullptr;
  }
}

void ptp_free_devicepropdesc(PTPDevicePropDesc *dpd) {
  uint16_t const type = dpd->DataType;
  ptp_free_devicepropvalue(type, &dpd->FactoryDefaultValue);
  ptp_free_devicepropvalue(type, &dpd->CurrentValue);
  if (dpd->FormFlag == PTP_DPFF_Range) {
    free_range(type, &dpd->FORM.Range);
  } else if (dpd->FormFlag == PTP_DPFF_Enumeration) {
    free_enum(type, &dpd->FORM.Enum);
  }
}

void ptp_free_objectpropdesc(PTPObjectPropDesc *opd) {
  uint16_t const type = opd->DataType;
  ptp_free_devicepropvalue(type, &opd->FactoryDefaultValue);
  switch (opd->FormFlag) {
    case PTP_OPFF_Range:
      free_range(type, &opd->FORM.Range);
      break;
    case PTP_OPFF_Enumeration:
      free_enum(type, &opd->FORM.Enum);
      break;
    case PTP_OPFF_None:
    case PTP_OPFF_DateTime:
    case PTP_OPFF_FixedLengthArray:
    case PTP_OPFF_RegularExpression:
    case PTP_OPFF_ByteArray:
    case PTP_OPFF_LongString:
      break;
    default:
      diag_printf(DIAG_WARNING, stderr, "Unknown OPFF type %d\n", opd->FormFlag);
      break;
  }
}

}  // extern "C"
