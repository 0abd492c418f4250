// The one bounded reader and writer for PTP wire formats, the allocation functions of the PTP
// layer, and what its sources share: the request, receive and array-dataset helpers of the
// operations.
//
// Reader: a cursor over received bytes. Every get fails (returns false, cursor unchanged) instead
// of reading past the end, so a decoder checks once per field and never touches bytes the device
// did not send. Writer: an append-only malloc'ed buffer that remembers an allocation failure;
// the encoder checks ok() once at the end and hands the buffer over with release().
#ifndef TARVO_PTP_CODEC_H
#define TARVO_PTP_CODEC_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "ptp.h"

namespace tarvo {

// Allocation of the PTP layer, through the library's hook (growable.h).
inline void *ptp_malloc(size_t n) {
  return lib_malloc(n);
}
inline void *ptp_calloc(size_t count, size_t n) {
  return lib_calloc(count, n);
}
inline void *ptp_realloc(void *p, size_t n) {
  return lib_realloc(p, n);
}
char *ptp_strdup(const char *s);

// Integers in the device byte order of params (PTP_DL_LE: little-endian, else big-endian).
inline bool little_endian(const PTPParams *params) {
  return params->byteorder == PTP_DL_LE;
}

// ptp_decode_string; with texts, the text comes from that sink.
bool decode_string(PTPParams *params, const unsigned char *data, unsigned int len,
                   unsigned int *offset, char **str, PTPTextSink const *texts);

class Reader {
 public:
  Reader(PTPParams *params, const unsigned char *data, size_t len, size_t pos = 0)
      : params_(params),
        data_(data),
        len_(data != nullptr ? len : 0),
        pos_(pos > len_ ? len_ : pos) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return len_ - pos_; }
  bool has(size_t n) const { return n <= remaining(); }
  const unsigned char *here() const { return data_ + pos_; }

  bool skip(size_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }
  bool u8(uint8_t *v) {
    if (!has(1)) return false;
    *v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t *v) {
    if (!has(2)) return false;
    *v = ptp_load16(params_, data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t *v) {
    if (!has(4)) return false;
    *v = ptp_load32(params_, data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t *v) {
    if (!has(8)) return false;
    *v = ptp_load64(params_, data_ + pos_);
    pos_ += 8;
    return true;
  }
  // A PTP string field; *out is a malloc'ed text (with texts, one of that sink's) or null for
  // an empty field.
  bool string(char **out, PTPTextSink const *texts = nullptr) {
    unsigned int off = static_cast<unsigned int>(pos_);
    if (!decode_string(params_, data_, static_cast<unsigned int>(len_), &off, out, texts))
      return false;
    pos_ = off;
    return true;
  }
  // A 32-bit count and that many 16- or 32-bit elements; *array is malloc'ed.
  bool u16_array(uint16_t **array, uint32_t *count) {
    unsigned int off = static_cast<unsigned int>(pos_);
    if (!ptp_decode_u16_array(params_, data_, static_cast<unsigned int>(len_), &off, array, count))
      return false;
    pos_ = off;
    return true;
  }
  bool u32_array(uint32_t **array, uint32_t *count) {
    unsigned int off = static_cast<unsigned int>(pos_);
    if (!ptp_decode_u32_array(params_, data_, static_cast<unsigned int>(len_), &off, array, count))
      return false;
    pos_ = off;
    return true;
  }

 private:
  PTPParams *params_;
  const unsigned char *data_;
  size_t len_;
  size_t pos_;
};

class Writer {
 public:
  explicit Writer(PTPParams *params, size_t reserve = 64) : params_(params) { grow(reserve); }
  ~Writer() { free(buf_); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  bool ok() const { return ok_; }
  size_t size() const { return len_; }

  void u8(uint8_t v) {
    if (unsigned char *p = room(1)) *p = v;
  }
  void u16(uint16_t v) {
    if (unsigned char *p = room(2)) ptp_store16(params_, p, v);
  }
  void u32(uint32_t v) {
    if (unsigned char *p = room(4)) ptp_store32(params_, p, v);
  }
  void u64(uint64_t v) {
    if (unsigned char *p = room(8)) ptp_store64(params_, p, v);
  }
  void bytes(const unsigned char *src, size_t n) {
    if (n == 0) return;
    if (unsigned char *p = room(n)) memcpy(p, src, n);
  }
  // The bytes written so far are at [0, size()); valid until the next write.
  unsigned char *data() { return buf_; }

  // Hands the buffer to the caller (malloc'ed, at least one byte allocated); null after an
  // allocation failure.
  unsigned char *release(unsigned int *len) {
    if (!ok_) {
      if (len != nullptr) *len = 0;
      return nullptr;
    }
    unsigned char *out = buf_;
    buf_ = nullptr;
    if (len != nullptr) *len = static_cast<unsigned int>(len_);
    len_ = cap_ = 0;
    return out;
  }

 private:
  unsigned char *room(size_t n) {
    if (!ok_) return nullptr;
    if (n > cap_ - len_ && !grow(len_ + n)) return nullptr;
    unsigned char *p = buf_ + len_;
    len_ += n;
    return p;
  }
  bool grow(size_t need) {
    if (need <= cap_ && buf_ != nullptr) return true;
    size_t cap = cap_ * 2 > need ? cap_ * 2 : need;
    if (cap == 0) cap = 1;
    void *p = ptp_realloc(buf_, cap);
    if (p == nullptr) {
      ok_ = false;
      return false;
    }
    buf_ = static_cast<unsigned char *>(p);
    cap_ = cap;
    return true;
  }

  PTPParams *params_;
  unsigned char *buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  bool ok_ = true;
};

// Internal links between the PTP layer's sources.

// GetObjectPropList. *complete (when not null) tells whether the list held every element the
// device announced. depth 0 lists the object itself, 1 also the objects directly below it.
uint16_t getobjectproplist(PTPParams *params, uint32_t handle, MTPProperties **props,
                           int *nrofprops, bool *complete = nullptr, uint32_t depth = 0);
// A property list decoded as it arrives (the sink of a receive data phase), element by element:
// what finish gives is what decode_proplist gives for all the bytes put, while only the element
// being read is held beside the decoded ones, never the whole dataset.
class ProplistSink {
 public:
  // With texts, the list's texts come from that sink, and the sink keeps them also when the
  // list is dropped.
  ProplistSink(PTPParams *params, PTPTextSink const *texts) : params_(params), texts_(texts) {}
  ~ProplistSink();
  ProplistSink(ProplistSink const &) = delete;
  ProplistSink &operator=(ProplistSink const &) = delete;

  // The next bytes of the dataset. False when memory ran out or the dataset grew longer than a
  // container can carry; the sink then takes nothing more.
  bool put(const unsigned char *data, size_t n);
  // The list (null when there is none), its count and whether it held every element it
  // announced; the sink gives the list up. False when memory ran out.
  bool finish(MTPProperties **pprops, int *count, bool *complete);

 private:
  bool keep_pending(const unsigned char *data, size_t n);
  // Decodes one element from exactly its bytes; false when it ends the list.
  bool take(const unsigned char *data, size_t n);

  static constexpr uint64_t kMaxListBytes = 0xFFFFFFFFull - 12;
  static constexpr size_t kReserve = size_t{1} << 22;  // elements reserved before any came
  PTPParams *params_;
  PTPTextSink const *texts_;
  unsigned char head_[4] = {0, 0, 0, 0};
  size_t head_len_ = 0;
  bool counted_ = false;
  uint32_t announced_ = 0;
  unsigned char *pending_ = nullptr;  // the bytes of the element being read
  size_t pending_len_ = 0;
  MTPProperties *props_ = nullptr;
  size_t count_ = 0;
  size_t cap_ = 0;
  bool ended_ = false;   // an element ended the list: later bytes are not read
  bool failed_ = false;  // out of memory or too long
  uint64_t total_ = 0;
};

// Whether an object property description holds its head (code, type, GetSet) and a default
// value whole (of a type that can be sized): what a description must have to say anything of
// the property.
bool objectpropdesc_has_value(PTPParams *params, const unsigned char *data, unsigned int len);
// ptp_decode_proplist.
int decode_proplist(PTPParams *params, const unsigned char *data, unsigned int len,
                    MTPProperties **pprops);
// Destroys a decoded list whose texts came from texts (not freed: they are the sink's), or
// from the heap (texts null).
void drop_decoded(MTPProperties *props, size_t count, PTPTextSink const *texts);
// Brings each object's elements of a decoded list together, in the order the device sent them.
void bring_objects_together(MTPProperties *props, size_t count);

// The request container of an operation with nparam parameters.
inline PTPContainer make_request(uint16_t code, int nparam = 0, uint32_t p1 = 0, uint32_t p2 = 0,
                                 uint32_t p3 = 0, uint32_t p4 = 0, uint32_t p5 = 0) {
  PTPContainer ptp;
  memset(&ptp, 0, sizeof(ptp));
  ptp.Code = code;
  ptp.Param1 = p1;
  ptp.Param2 = p2;
  ptp.Param3 = p3;
  ptp.Param4 = p4;
  ptp.Param5 = p5;
  ptp.Nparam = static_cast<uint8_t>(nparam);
  return ptp;
}

// The code of a decoder that failed: PTP_ERROR_NO_MEMORY when an allocation failed since
// alloc_failures was failures_before, else PTP_ERROR_DECODE.
inline uint16_t decode_failure(unsigned long failures_before) {
  return alloc_failures != failures_before ? PTP_ERROR_NO_MEMORY : PTP_ERROR_DECODE;
}

// Runs the operation with its data phase received into memory; unless the transaction failed,
// decode(data, len) takes the bytes, and its false fails the operation with PTP_ERROR_DECODE, or
// with PTP_ERROR_NO_MEMORY when an allocation failed while it decoded. The buffer is freed here.
template <typename Decode>
uint16_t receive_and_decode(PTPParams *params, PTPContainer *ptp, Decode decode) {
  unsigned char *data = nullptr;
  unsigned int len = 0;
  uint16_t ret = ptp_transaction(params, ptp, PTP_DP_GETDATA, 0, &data, &len);
  unsigned long const failures = alloc_failures;
  if (ret == PTP_RC_OK && !decode(data, len)) ret = decode_failure(failures);
  free(data);
  return ret;
}

// A dataset that is one array of 16- or 32-bit elements; no data at all is an empty array (null,
// count 0). False when the array does not decode; the outputs are set only on success.
bool decode_array_dataset(PTPParams *params, const unsigned char *data, unsigned int len,
                          uint16_t **array, uint32_t *count);
bool decode_array_dataset(PTPParams *params, const unsigned char *data, unsigned int len,
                          uint32_t **array, uint32_t *count);

// Packs a value to send. False when the type is encodable but memory ran out; types that cannot
// be encoded give an empty value, which is sent as such.
bool pack_value(PTPParams *params, PTPPropertyValue *value, uint16_t type, unsigned char **buf,
                uint32_t *len);
// Sends the packed value as the data phase of the request; PTP_ERROR_NO_MEMORY when it cannot be
// packed.
uint16_t send_value(PTPParams *params, PTPContainer *ptp, PTPPropertyValue *value, uint16_t type);

// Sends objectinfo as the data phase of an announcement (code: SendObjectInfo or a vendor's form
// of it) into *parenthandle of *store; the response's parameters come back in *store,
// *parenthandle and *handle. PTP_ERROR_NO_MEMORY when it cannot be encoded.
uint16_t send_object_info(PTPParams *params, uint16_t code, uint32_t *store, uint32_t *parenthandle,
                          uint32_t *handle, PTPObjectInfo *objectinfo);

}  // namespace tarvo

#endif  // TARVO_PTP_CODEC_H
