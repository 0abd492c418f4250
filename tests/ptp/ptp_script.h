// A scripted PTP transport: implements the five phase functions of PTPParams, records every
// container and data phase the engine sends, and answers each transaction with the next scripted
// Answer (data bytes, response code and parameters, failures). Unscripted transactions get an
// OK response without data.
#ifndef TARVO_TESTS_PTP_SCRIPT_H
#define TARVO_TESTS_PTP_SCRIPT_H

#include <iconv.h>
#include <stdarg.h>
#include <stdio.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ptp-codec.h"
#include "ptp.h"

namespace tarvo::test {

using Bytes = std::vector<uint8_t>;

struct Answer {
  uint16_t sendreq = PTP_RC_OK;    // result of the request phase
  uint16_t dataphase = PTP_RC_OK;  // result of the data phase (after delivering data)
  Bytes data;                      // bytes the device delivers in a receive data phase
  uint16_t response = PTP_RC_OK;   // the device's response code
  uint32_t param[5] = {0, 0, 0, 0, 0};
  int id_offset = 0;            // response transaction id minus the request's
  uint16_t cancel = PTP_RC_OK;  // result of a cancel request
};

struct Sent {
  PTPContainer request;
  Bytes data;  // bytes of a send data phase
  bool response_read = false;
};

// Little-endian dataset builder for tests.
struct Wire {
  Bytes b;
  Wire &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Wire &u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  Wire &u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  Wire &u64(uint64_t v) {
    return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
  }
  // A PTP string of ASCII text with its terminating unit (empty text: N = 0).
  Wire &str(const std::string &s) {
    if (s.empty()) return u8(0);
    u8(static_cast<uint8_t>(s.size() + 1));
    for (char c : s) u16(static_cast<uint8_t>(c));
    return u16(0);
  }
  Wire &raw(const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

// A DeviceInfo dataset: version 1.00, vendor extension 6 (Microsoft) with desc, operations
// GetDeviceInfo and GetObjPropList, the event ObjectAdded, MP3 as playback format, and the texts
// Maker, Model, 1.0 and SN1.
inline Bytes device_info(const std::string &desc) {
  return Wire()
      .u16(100)
      .u32(6)
      .u16(100)
      .str(desc)
      .u16(0)
      .u32(2)
      .u16(PTP_OC_GetDeviceInfo)
      .u16(PTP_OC_MTP_GetObjPropList)
      .u32(1)
      .u16(PTP_EC_ObjectAdded)
      .u32(0)
      .u32(0)
      .u32(1)
      .u16(PTP_OFC_MP3)
      .str("Maker")
      .str("Model")
      .str("1.0")
      .str("SN1")
      .b;
}

class Script {
 public:
  Script() {
    params.byteorder = PTP_DL_LE;
    params.sendreq_func = sendreq;
    params.senddata_func = senddata;
    params.getresp_func = getresp;
    params.getdata_func = getdata;
    params.cancelreq_func = cancelreq;
    params.debug_func = debug;
    params.error_func = error;
    params.data = this;
    params.cd_locale_to_ucs2 = iconv_open("UCS-2LE", "UTF-8");
    params.cd_ucs2_to_locale = iconv_open("UTF-8", "UCS-2LE");
  }
  ~Script() {
    ptp_free_params(&params);
    iconv_close(params.cd_locale_to_ucs2);
    iconv_close(params.cd_ucs2_to_locale);
    tarvo::alloc_failure_countdown = 0;
  }
  Script(const Script &) = delete;
  Script &operator=(const Script &) = delete;

  Answer &next() {
    answers.emplace_back();
    return answers.back();
  }

  PTPParams params{};
  std::deque<Answer> answers;
  std::vector<Sent> sent;
  std::vector<uint32_t> cancels;
  std::vector<std::string> debugs, errors;
  size_t chunk = 512;  // bytes per putfunc/getfunc call

 private:
  static Script *self(PTPParams *p) { return static_cast<Script *>(p->data); }
  Answer &current() {
    if (answers.empty()) answers.emplace_back();
    return answers.front();
  }
  void done() { answers.pop_front(); }

  static uint16_t sendreq(PTPParams *p, PTPContainer *req, PTPTransfer *) {
    Script *s = self(p);
    s->sent.push_back(Sent{*req, {}, false});
    uint16_t const r = s->current().sendreq;
    if (r != PTP_RC_OK) s->done();
    return r;
  }
  static uint16_t senddata(PTPParams *p, PTPContainer *, unsigned long size, PTPDataHandler *h,
                           PTPTransfer *) {
    Script *s = self(p);
    Bytes &out = s->sent.back().data;
    std::vector<unsigned char> buf(s->chunk);
    while (out.size() < size) {
      unsigned long got = 0;
      unsigned long want = size - out.size() < s->chunk ? size - out.size() : s->chunk;
      uint16_t r = h->getfunc(p, h->priv, want, buf.data(), &got);
      if (r != PTP_RC_OK) {
        s->done();
        return r;
      }
      if (got == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return s->after_data();
  }
  static uint16_t getdata(PTPParams *p, PTPContainer *, PTPDataHandler *h, PTPTransfer *) {
    Script *s = self(p);
    Bytes &in = s->current().data;
    for (size_t off = 0; off < in.size(); off += s->chunk) {
      unsigned long put = 0;
      size_t n = in.size() - off < s->chunk ? in.size() - off : s->chunk;
      uint16_t r = h->putfunc(p, h->priv, n, in.data() + off, &put);
      if (r != PTP_RC_OK) {
        s->done();
        return r;
      }
    }
    return s->after_data();
  }
  uint16_t after_data() {
    uint16_t const r = current().dataphase;
    if (r != PTP_RC_OK && r != PTP_ERROR_TRANSFER_CANCELLED) done();
    return r;
  }
  static uint16_t getresp(PTPParams *p, PTPContainer *resp, PTPTransfer *) {
    Script *s = self(p);
    Answer a = s->current();
    s->done();
    s->sent.back().response_read = true;
    if (a.response != PTP_RC_OK) return a.response;
    uint32_t const id = s->sent.back().request.Transaction_ID;
    resp->Code = a.response;
    resp->SessionID = p->session_id;
    resp->Transaction_ID = id + a.id_offset;
    resp->Param1 = a.param[0];
    resp->Param2 = a.param[1];
    resp->Param3 = a.param[2];
    resp->Param4 = a.param[3];
    resp->Param5 = a.param[4];
    return PTP_RC_OK;
  }
  static uint16_t cancelreq(PTPParams *p, uint32_t id) {
    Script *s = self(p);
    s->cancels.push_back(id);
    uint16_t const r = s->current().cancel;
    s->done();
    return r;
  }
  static std::string format(const char *fmt, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
    return buf;
  }
  static void debug(void *data, const char *fmt, va_list args) {
    static_cast<Script *>(data)->debugs.push_back(format(fmt, args));
  }
  static void error(void *data, const char *fmt, va_list args) {
    static_cast<Script *>(data)->errors.push_back(format(fmt, args));
  }
};

}  // namespace tarvo::test

#endif  // TARVO_TESTS_PTP_SCRIPT_H
