// Reading parts of objects, and editing objects in place.
//
// A part is read with GetPartialObject64 where the device lists it (any offset), else with
// GetPartialObject (offsets below 4 GiB), in one transaction: the object's size, where the cache
// knows it, keeps a read from asking past the end, and the bytes go straight into the caller's
// buffer. A device that sends more than was asked is refused on the spot, so not one byte lands
// past the buffer.
//
// Edits are Android's operations: BeginEditObject, then SendPartialObject and TruncateObject in
// any number, then EndEditObject. The device changes the object as the operations arrive; a
// failure in the middle leaves it as the device holds it, and the library says what that is (the
// object is read back once). The cache takes the object's size and dates from the device when the
// edit ends.
#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "object-cache.h"
#include "phone-extensions.h"
#include "ptp.h"
#include "tarvo-internal.h"

namespace {

// Where the bytes of a partial read go: a buffer of the caller's (fixed), or one of the sink's
// own that grows as bytes arrive, up to the count asked for. Bytes beyond that count are refused,
// which ends the data phase; surplus says so.
struct PartSink {
  unsigned char *data;
  unsigned long used;
  unsigned long capacity;
  unsigned long limit;
  bool grows;
  bool surplus;
};

// Buffers of their own start at most this large and double up to the count asked for.
constexpr unsigned long kFirstCapacity = 1ul << 20;

uint16_t part_putfunc(PTPParams *, void *priv, unsigned long n, unsigned char *bytes,
                      unsigned long *put) {
  PartSink *sink = static_cast<PartSink *>(priv);
  *put = 0;
  if (n > sink->limit - sink->used) {
    sink->surplus = true;
    return PTP_ERROR_DECODE;
  }
  if (n > sink->capacity - sink->used) {
    // Only a sink of its own gets here: a caller's buffer holds the whole count.
    unsigned long want = sink->capacity == 0 ? kFirstCapacity : sink->capacity * 2;
    if (want < sink->used + n) want = sink->used + n;
    if (want > sink->limit) want = sink->limit;
    void *grown = tarvo::lib_realloc(sink->data, want);
    if (grown == nullptr) return PTP_ERROR_NO_MEMORY;
    sink->data = static_cast<unsigned char *>(grown);
    sink->capacity = want;
  }
  if (n > 0) memcpy(sink->data + sink->used, bytes, n);
  sink->used += n;
  *put = n;
  return PTP_RC_OK;
}

// Reads at most maxbytes of the object from offset into sink. 0, or -1 with the reason on the
// error stack.
int read_part(TARVO_mtpdevice_t *device, char const *who, uint32_t id, uint64_t offset,
              uint32_t maxbytes, PartSink *sink) {
  bool const wide = offers_operation(device, PTP_OC_ANDROID_GetPartialObject64);
  if (!wide && !offers_operation(device, PTP_OC_GetPartialObject)) {
    extension_failure(device, TARVO_ERROR_GENERAL, who, "the device offers no partial reads.");
    return -1;
  }
  if (!wide && offset > 0xFFFFFFFFu) {
    extension_failure(device, TARVO_ERROR_GENERAL, who,
                      "the device reads no part at offsets of 4 GiB and more.");
    return -1;
  }
  PTPObjectInfo *oi = object_with_data(device, who, id);
  if (oi == nullptr) return -1;
  uint64_t size = 0;
  bool const known = cached_object_size(device, id, oi, &size) != 0;
  if (known && offset >= size) {
    extension_failure(device, TARVO_ERROR_GENERAL, who,
                      "offset %llu lies past the end of object 0x%08x (%llu bytes).",
                      static_cast<unsigned long long>(offset), id,
                      static_cast<unsigned long long>(size));
    return -1;
  }
  uint32_t ask = maxbytes;
  if (known && size - offset < ask) ask = static_cast<uint32_t>(size - offset);
  if (ask == 0) return 0;
  sink->limit = ask;
  if (!sink->grows) sink->capacity = ask;

  PTPDataHandler handler = {nullptr, part_putfunc, sink};
  PTPParams *params = params_of(device);
  uint16_t const ret =
      wide ? ptp_android_getpartialobject64_to_handler(params, id, offset, ask, &handler)
           : ptp_getpartialobject_to_handler(params, id, static_cast<uint32_t>(offset), ask,
                                             &handler);
  if (sink->surplus) {
    extension_failure(device, TARVO_ERROR_GENERAL, who,
                      "the device sent more than the %u bytes asked for.", ask);
    return -1;
  }
  if (ret != PTP_RC_OK) {
    extension_ptp_failure(device, ret, who, "could not read part of object 0x%08x.", id);
    return -1;
  }
  if (sink->used == 0) {
    // Nothing at all is no part: past the end of an object of unknown size, or a device that
    // sent nothing of what it holds.
    extension_failure(device, TARVO_ERROR_GENERAL, who,
                      "the device sent no byte of object 0x%08x at offset %llu.", id,
                      static_cast<unsigned long long>(offset));
    return -1;
  }
  return 0;
}

char const kEditBegin[] = "TARVO_Begin_Edit_Object";
char const kEditSend[] = "TARVO_Send_Partial_Object";
char const kEditTruncate[] = "TARVO_Truncate_Object";
char const kEditEnd[] = "TARVO_End_Edit_Object";

// Whether an edit call can go to the device: the device offers edits, and id may be an object
// (0 and 0xFFFFFFFF never are). False with an entry.
bool edit_possible(TARVO_mtpdevice_t *device, char const *who, uint32_t id) {
  if (TARVO_Device_Offers(device, TARVO_OFFERS_EDITS) != 1) {
    extension_failure(device, TARVO_ERROR_GENERAL, who, "the device offers no edits in place.");
    return false;
  }
  if (id == 0 || id == 0xFFFFFFFFu) {
    extension_failure(device, TARVO_ERROR_GENERAL, who, "no object 0x%08x is known.", id);
    return false;
  }
  return true;
}

// After an edit step failed, or the edit ended: reads the object back, so that the cache holds
// what the device holds, and says what that is when the step failed.
void settle_edit(TARVO_mtpdevice_t *device, char const *who, uint32_t id, bool failed) {
  uint16_t const ret = reread_object(device, id, true);
  if (ret == PTP_RC_InvalidObjectHandle) {
    forget_deleted_object(device, id);
    extension_failure(device, TARVO_ERROR_GENERAL, who, "the device no longer has object 0x%08x.",
                      id);
    return;
  }
  if (ret != PTP_RC_OK) {
    // What the cache held of it is old: the listings ask the device for it again.
    forget_object_info(device, id);
    extension_ptp_failure(device, ret, who,
                          "could not read object 0x%08x back; the listings ask for it again.", id);
    return;
  }
  if (!failed) return;
  long const pos = cached_object_index(device, id);
  uint64_t size = 0;
  if (pos < 0 || cached_object_size(device, id, cached_info(device, uint32_t(pos)), &size) == 0) {
    extension_failure(device, TARVO_ERROR_GENERAL, who,
                      "object 0x%08x is as the device holds it now.", id);
    return;
  }
  extension_failure(device, TARVO_ERROR_GENERAL, who,
                    "object 0x%08x is as the device holds it now: %llu bytes.", id,
                    static_cast<unsigned long long>(size));
}

}  // namespace

int TARVO_Get_Partial_Object(TARVO_mtpdevice_t *device, uint32_t id, uint64_t offset,
                             uint32_t maxbytes, unsigned char **data, unsigned int *size) {
  if (device == nullptr) return -1;
  char const who[] = "TARVO_Get_Partial_Object";
  if (data == nullptr || size == nullptr) {
    extension_failure(device, TARVO_ERROR_GENERAL, who, "Bad arguments, data or size was NULL.");
    return -1;
  }
  *data = nullptr;
  *size = 0;
  PartSink sink = {nullptr, 0, 0, 0, true, false};
  if (read_part(device, who, id, offset, maxbytes, &sink) != 0) {
    free(sink.data);
    return -1;
  }
  *data = sink.data;
  *size = static_cast<unsigned int>(sink.used);
  return 0;
}

int TARVO_Get_Partial_Object_To_Buffer(TARVO_mtpdevice_t *device, uint32_t id, uint64_t offset,
                                       uint32_t maxbytes, unsigned char *buf, unsigned int *size) {
  if (device == nullptr) return -1;
  char const who[] = "TARVO_Get_Partial_Object_To_Buffer";
  if ((buf == nullptr && maxbytes > 0) || size == nullptr) {
    extension_failure(device, TARVO_ERROR_GENERAL, who, "Bad arguments, buf or size was NULL.");
    return -1;
  }
  *size = 0;
  PartSink sink = {buf, 0, maxbytes, maxbytes, false, false};
  if (read_part(device, who, id, offset, maxbytes, &sink) != 0) return -1;
  *size = static_cast<unsigned int>(sink.used);
  return 0;
}

int TARVO_Begin_Edit_Object(TARVO_mtpdevice_t *device, uint32_t id) {
  if (device == nullptr) return -1;
  if (!edit_possible(device, kEditBegin, id)) return -1;
  if (object_with_data(device, kEditBegin, id) == nullptr) return -1;
  uint16_t const ret = ptp_android_begineditobject(params_of(device), id);
  if (ret != PTP_RC_OK) {
    extension_ptp_failure(device, ret, kEditBegin, "could not begin an edit of object 0x%08x.", id);
    return -1;
  }
  return 0;
}

int TARVO_Send_Partial_Object(TARVO_mtpdevice_t *device, uint32_t id, uint64_t offset,
                              unsigned char const *data, unsigned int size) {
  if (device == nullptr) return -1;
  if (data == nullptr && size > 0) {
    extension_failure(device, TARVO_ERROR_GENERAL, kEditSend, "Bad arguments, data was NULL.");
    return -1;
  }
  if (!edit_possible(device, kEditSend, id)) return -1;
  if (size == 0) return 0;
  if (offset > UINT64_MAX - size) {
    extension_failure(device, TARVO_ERROR_GENERAL, kEditSend, "the bytes would end past 2^64.");
    return -1;
  }
  uint16_t const ret = ptp_android_sendpartialobject(params_of(device), id, offset, data, size);
  if (ret == PTP_RC_OK) return 0;
  extension_ptp_failure(device, ret, kEditSend, "could not write %u bytes at offset %llu.", size,
                        static_cast<unsigned long long>(offset));
  settle_edit(device, kEditSend, id, true);
  return -1;
}

int TARVO_Truncate_Object(TARVO_mtpdevice_t *device, uint32_t id, uint64_t length) {
  if (device == nullptr) return -1;
  if (!edit_possible(device, kEditTruncate, id)) return -1;
  uint16_t const ret = ptp_android_truncateobject(params_of(device), id, length);
  if (ret == PTP_RC_OK) return 0;
  extension_ptp_failure(device, ret, kEditTruncate, "could not make object 0x%08x %llu bytes long.",
                        id, static_cast<unsigned long long>(length));
  settle_edit(device, kEditTruncate, id, true);
  return -1;
}

int TARVO_End_Edit_Object(TARVO_mtpdevice_t *device, uint32_t id) {
  if (device == nullptr) return -1;
  if (!edit_possible(device, kEditEnd, id)) return -1;
  uint16_t const ret = ptp_android_endeditobject(params_of(device), id);
  if (ret != PTP_RC_OK)
    extension_ptp_failure(device, ret, kEditEnd, "could not end the edit of object 0x%08x.", id);
  // The cache takes the object as the device holds it now, whether the edit ended or not.
  settle_edit(device, kEditEnd, id, ret != PTP_RC_OK);
  return ret == PTP_RC_OK ? 0 : -1;
}
