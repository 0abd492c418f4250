// Camera vendor operations through the scripted transport: requests as sent, vendor datasets as
// decoded (and refused when they do not add up), the EOS property cache, the Nikon profile table
// and the rendering of camera property values.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ptp-vendor.h"
#include "ptp_script.h"

using tarvo::test::Bytes;
using tarvo::test::Script;
using tarvo::test::Wire;

namespace {

// ---- thin wrappers: one request, nothing or a caller's buffer in the data phase ----

struct Request {
  // Becomes the test's name suffix through the generator lambda, so it has to be unique within its
  // table and made of characters gtest accepts in a test name.
  const char *name;
  // A std::function lets one table hold both plain functions that take just the PTPParams and
  // lambdas that bind further arguments.
  std::function<uint16_t(PTPParams *)> call;
  uint16_t code;
  // Expected request parameters in order. There can be five at most, because the test copies
  // Param1 to Param5 into a fixed array and indexes it by this vector's size.
  std::vector<uint32_t> params;
  // When set, the row's call must pass kThree, because the test compares the send data phase with
  // those three bytes. Rows that leave it false get no check of their data.
  bool sends = false;
};

class VendorRequestTest : public ::testing::TestWithParam<Request> {};

// Runs each row against one scripted failure. Script::getresp returns a code other than OK
// directly, so the wrapper has to pass on exactly that code, and a wrapper that replaced it or
// sent a second request would be caught.
TEST_P(VendorRequestTest, SendsOneRequestAndReturnsTheResponse) {
  Request const &r = GetParam();
  Script s;
  // The answer has to be queued before the call. It also has to differ from the default OK,
  // otherwise a wrapper that ignored its response would still pass.
  s.next().response = PTP_RC_ParameterNotSupported;
  EXPECT_EQ(r.call(&s.params), PTP_RC_ParameterNotSupported);
  ASSERT_EQ(s.sent.size(), 1u);
  PTPContainer const &req = s.sent[0].request;
  EXPECT_EQ(req.Code, r.code);
  // An assertion that ends the test, so that parameters are compared only once their number is
  // known to be right.
  ASSERT_EQ(req.Nparam, r.params.size());
  uint32_t const sent[5] = {req.Param1, req.Param2, req.Param3, req.Param4, req.Param5};
  for (size_t i = 0; i < r.params.size(); i++) EXPECT_EQ(sent[i], r.params[i]) << i;
  if (r.sends) {
    EXPECT_EQ(s.sent[0].data, (Bytes{1, 2, 3}));
  }
}

// The payload of every row with sends set. The test spells out the same three bytes in its
// comparison, so the two have to change together.
unsigned char kThree[] = {1, 2, 3};

// Vendors reuse the same operation codes: 0x9008 appears here both for CanonStartShootingMode and
// for NikonDeleteWifiProfile. A row is therefore identified by the function it calls, not by its
// code. The vendor id in the params stays 0 for the whole table, so these wrappers must send
// without looking at it.
const Request kRequests[] = {
    {"EkSetSerial", [](PTPParams *p) { return ptp_ek_setserial(p, kThree, 3); }, 0x9004, {}, true},
    {"EkSendFileObject",
     [](PTPParams *p) { return ptp_ek_sendfileobject(p, kThree, 3); },
     0x9006,
     {},
     true},
    {"CanonSetObjectArchive",
     [](PTPParams *p) { return ptp_canon_setobjectarchive(p, 7, 1); },
     0x9002,
     {7, 1}},
    {"CanonKeepDeviceOn", ptp_canon_keepdeviceon, 0x9003, {}},
    {"CanonStartShootingMode", ptp_canon_startshootingmode, 0x9008, {}},
    {"CanonEndShootingMode", ptp_canon_endshootingmode, 0x9009, {}},
    {"CanonViewfinderOn", ptp_canon_viewfinderon, 0x900b, {}},
    {"CanonViewfinderOff", ptp_canon_viewfinderoff, 0x900c, {}},
    {"CanonResetAeAfAwb", [](PTPParams *p) { return ptp_canon_reset_aeafawb(p, 7); }, 0x900d, {7}},
    {"Canon9012", ptp_canon_9012, 0x9012, {}},
    {"CanonFocusLock", ptp_canon_focuslock, 0x9014, {}},
    {"CanonFocusUnlock", ptp_canon_focusunlock, 0x9015, {}},
    {"CanonCaptureInMemory", ptp_canon_initiatecaptureinmemory, 0x901a, {}},
    {"CanonGetTreeInfo",
     [](PTPParams *p) {
       // The output can be a throwaway local because the scripted response is a failure and the
       // test looks at nothing but the request.
       uint32_t out = 0;
       return ptp_canon_gettreeinfo(p, &out);
     },
     0x9028,
     {0xf}},
    {"EosGetStorageInfo",
     [](PTPParams *p) { return ptp_canon_eos_getstorageinfo(p, 0x10001); },
     0x9102,
     {0x10001}},
    {"EosCapture", ptp_canon_eos_capture, 0x910f, {}},
    {"EosSetDevicePropValueEx",
     [](PTPParams *p) { return ptp_canon_eos_setdevicepropvalueex(p, kThree, 3); },
     0x9110,
     {},
     true},
    {"EosSetRemoteMode",
     [](PTPParams *p) { return ptp_canon_eos_setremotemode(p, 1); },
     0x9114,
     {1}},
    {"EosSetEventMode", [](PTPParams *p) { return ptp_canon_eos_seteventmode(p, 1); }, 0x9115, {1}},
    {"EosTransferComplete",
     [](PTPParams *p) { return ptp_canon_eos_transfercomplete(p, 9); },
     0x9117,
     {9}},
    {"EosPcHddCapacity",
     [](PTPParams *p) { return ptp_canon_eos_pchddcapacity(p, 1, 2, 3); },
     0x911a,
     {1, 2, 3}},
    {"NikonDeleteWifiProfile",
     [](PTPParams *p) { return ptp_nikon_deletewifiprofile(p, 2); },
     0x9008,
     {2}},
    {"NikonCapture",
     [](PTPParams *p) { return ptp_nikon_capture(p, 0xffffffff); },
     0x90c0,
     {0xffffffff}},
    {"NikonSetControlMode",
     [](PTPParams *p) { return ptp_nikon_setcontrolmode(p, 1); },
     0x90c2,
     {1}},
    {"NikonDeviceReady", ptp_nikon_device_ready, 0x90c8, {}},
    {"NikonCaptureSdram", ptp_nikon_capture_sdram, 0x90cb, {}},
};

INSTANTIATE_TEST_SUITE_P(Vendor, VendorRequestTest, ::testing::ValuesIn(kRequests),
                         [](auto const &info) { return std::string(info.param.name); });

// Operations that hand the received bytes to the caller.
struct Receive {
  const char *name;
  // Uniform shape for functions that return a buffer. Those that report no size are wrapped in a
  // lambda that ignores the third argument.
  std::function<uint16_t(PTPParams *, unsigned char **, unsigned int *)> call;
  uint16_t code;
  std::vector<uint32_t> params;
};

class VendorReceiveTest : public ::testing::TestWithParam<Receive> {};

// Checks both halves of a receive operation: the delivered bytes arrive unchanged in a buffer the
// caller then owns, and the request carried the row's code and parameters.
TEST_P(VendorReceiveTest, HandsTheDataToTheCaller) {
  Receive const &r = GetParam();
  Script s;
  s.next().data = {9, 8, 7, 6};
  unsigned char *data = nullptr;
  unsigned int size = 0;
  EXPECT_EQ(r.call(&s.params, &data, &size), PTP_RC_OK);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + 4), (Bytes{9, 8, 7, 6}));
  // Functions without a size output leave the initial 0 in place, so the size is compared only
  // when one was reported.
  if (size != 0) EXPECT_EQ(size, 4u);
  // The buffer belongs to the caller and is released with plain free, so the wrappers have to hand
  // out memory that free accepts.
  free(data);
  PTPContainer const &req = s.sent[0].request;
  EXPECT_EQ(req.Code, r.code);
  ASSERT_EQ(req.Nparam, r.params.size());
  uint32_t const sent[5] = {req.Param1, req.Param2, req.Param3, req.Param4, req.Param5};
  for (size_t i = 0; i < r.params.size(); i++) EXPECT_EQ(sent[i], r.params[i]) << i;
}

const Receive kReceives[] = {
    {"EkGetSerial", ptp_ek_getserial, 0x9003, {}},
    {"Ek9007", ptp_ek_9007, 0x9007, {}},
    {"Ek900c", ptp_ek_900c, 0x900c, {}},
    {"CanonCustomizeData",
     [](PTPParams *p, unsigned char **d, unsigned int *n) {
       return ptp_canon_get_customize_data(p, 3, d, n);
     },
     0x9010,
     {3}},
    {"CanonPairingInfo",
     [](PTPParams *p, unsigned char **d, unsigned int *n) {
       return ptp_canon_getpairinginfo(p, 2, d, n);
     },
     0x9031,
     {2}},
    {"CanonMacAddress",
     [](PTPParams *p, unsigned char **d, unsigned int *) {
       return ptp_canon_get_mac_address(p, d);
     },
     0x9033,
     {}},
    {"EosPartialObject",
     [](PTPParams *p, unsigned char **d, unsigned int *) {
       // The last request parameter asks for 4 bytes, which matches the four bytes the test
       // scripts for every row.
       return ptp_canon_eos_getpartialobject(p, 5, 100, 4, d);
     },
     0x9107,
     {5, 100, 4}},
    {"NikonFileInfoInBlock",
     [](PTPParams *p, unsigned char **d, unsigned int *n) {
       return ptp_nikon_getfileinfoinblock(p, 1, 2, 3, d, n);
     },
     0x9011,
     {1, 2, 3}},
    {"NikonCurveDownload", ptp_nikon_curve_download, 0x90c5, {}},
    {"NikonPtpIpInfo", ptp_nikon_getptpipinfo, 0x90e0, {}},
};

INSTANTIATE_TEST_SUITE_P(Vendor, VendorReceiveTest, ::testing::ValuesIn(kReceives),
                         [](auto const &info) { return std::string(info.param.name); });

// Wrappers that return response parameters may write their outputs only after an OK response. All
// calls share one Script, so s.sent is indexed by transaction: 0 and 1 are the two info requests,
// 2 is the partial object, and the two later calls follow.
TEST(VendorOps, ResponseParametersOnlyOnOk) {
  Script s;
  // The reference points into the script's deque. Appending further answers keeps it valid, but
  // getresp pops the answer, so it must be filled in before the call and not used afterwards.
  tarvo::test::Answer &a = s.next();
  a.param[0] = 1234;
  a.param[1] = 5;
  uint32_t size = 77, rp2 = 77;
  EXPECT_EQ(ptp_canon_getpartialobjectinfo(&s.params, 9, 2, &size, &rp2), PTP_RC_OK);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(rp2, 5u);
  EXPECT_EQ(s.sent[0].request.Code, 0x9001);
  EXPECT_EQ(s.sent[0].request.Param1, 9u);
  s.next().response = PTP_RC_GeneralError;
  // 77 is a marker that no scripted answer contains, so finding it again after the failed call
  // shows that the output was not written.
  size = rp2 = 77;
  EXPECT_EQ(ptp_canon_getpartialobjectinfo(&s.params, 9, 2, &size, &rp2), PTP_RC_GeneralError);
  EXPECT_EQ(size, 77u);

  tarvo::test::Answer &b = s.next();
  // The count in readnum comes from the first response parameter, not from the length of the data.
  // Both are 2 here, as they would be for a consistent device.
  b.data = {1, 2};
  b.param[0] = 2;
  unsigned char *block = nullptr;
  uint32_t readnum = 0;
  EXPECT_EQ(ptp_canon_getpartialobject(&s.params, 3, 10, 2, 0, &block, &readnum), PTP_RC_OK);
  EXPECT_EQ(readnum, 2u);
  EXPECT_EQ(s.sent[2].request.Nparam, 4);
  EXPECT_EQ(s.sent[2].request.Param2, 10u);
  free(block);

  tarvo::test::Answer &c = s.next();
  c.param[0] = 11;
  c.param[1] = 22;
  uint32_t p1 = 0, p2 = 0;
  EXPECT_EQ(ptp_ek_9009(&s.params, &p1, &p2), PTP_RC_OK);
  EXPECT_EQ(p1, 11u);
  EXPECT_EQ(p2, 22u);

  s.next().param[0] = 0x2a;
  uint32_t id = 0;
  EXPECT_EQ(ptp_canon_get_objecthandle_by_name(&s.params, const_cast<char *>("IMG_0001.JPG"), &id),
            PTP_RC_OK);
  EXPECT_EQ(id, 0x2au);
  EXPECT_EQ(s.sent.back().request.Code, 0x9006);
  // The name travels in the data phase as a PTP string. Twelve characters give a count byte of 13
  // and 13 two-byte units, 27 bytes in all.
  EXPECT_EQ(s.sent.back().data, Wire().str("IMG_0001.JPG").b);
}

// ---- Kodak ----

TEST(VendorOps, EkSetTextLayout) {
  Script s;
  // Zeroed, so the title and lines that are not set below stay null. The encoder has to write
  // those as empty texts rather than follow the pointers.
  PTPEKTextParams text{};
  text.title = const_cast<char *>("Hi");
  text.line[1] = const_cast<char *>("abc");
  ASSERT_EQ(ptp_ek_settext(&s.params, &text), PTP_RC_OK);
  Wire w;
  // The fixed head takes 22 bytes: seven 16-bit and...
  w.u16(100).u16(1).u16(0).u16(1000).u32(0).u32(0).u16(6).u32(0);
  w.str("Hi").u16(0).u16(16);
  // An empty text in this dataset is a count of 1 followed by a lone terminating unit, 3 bytes.
  // Wire::str("") would write a single zero byte instead, so it cannot be used here.
  auto empty = [](Wire &x) { x.u8(1).u16(0); };
  for (int i = 0; i < 5; i++) {
    if (i == 1)
      w.str("abc");
    else
      empty(w);
    w.u16(0).u16(16).u16(1).u16(2).u16(6);
  }
  EXPECT_EQ(s.sent[0].request.Code, 0x9008);
  EXPECT_EQ(s.sent[0].data, w.b);
  // With all texts empty the dataset has 22 bytes of head, 3 + 4 for the title and 5 * 13 for the
  // lines, which is 94. Each character adds two bytes, and "Hi" and "abc" have five, giving 104.
  EXPECT_EQ(s.sent[0].data.size(), 94u + 2 * (2 + 3));

  // A text that cannot travel whole is refused before anything is sent.
  std::string const long_line(255, 'x');
  // 255 characters plus the terminator make 256 units, one more than the single count byte of a
  // PTP string can express.
  text.line[4] = const_cast<char *>(long_line.c_str());
  EXPECT_EQ(ptp_ek_settext(&s.params, &text), PTP_ERROR_BAD_PARAMETER);
  // Still the one request from the successful call, so the refusal came before the request phase.
  EXPECT_EQ(s.sent.size(), 1u);
}

TEST(VendorOps, EkSendFileObjectInfoIsSendObjectInfoWithItsCode) {
  Script s;
  tarvo::test::Answer &a = s.next();
  // The three response parameters are store, parent and new handle, in that order. The store and
  // parent repeat the values passed in, so only the handle check below shows a new value arriving.
  a.param[0] = 0x00010001;
  a.param[1] = 3;
  a.param[2] = 0x44;
  PTPObjectInfo oi{};
  oi.Filename = const_cast<char *>("a.jpg");
  uint32_t store = 0x00010001, parent = 3, handle = 0;
  EXPECT_EQ(ptp_ek_sendfileobjectinfo(&s.params, &store, &parent, &handle, &oi), PTP_RC_OK);
  EXPECT_EQ(handle, 0x44u);
  EXPECT_EQ(s.sent[0].request.Code, 0x9005);
  EXPECT_EQ(s.sent[0].request.Nparam, 2);
  // The dataset has 52 bytes of fixed fields and a count byte for each of its four strings, 56
  // together. "a.jpg" with its terminator adds six two-byte units, and the other three strings are
  // empty.
  EXPECT_EQ(s.sent[0].data.size(), 56u + 2 * 6);
}

// ---- Canon datasets ----

Bytes folder_entry(uint32_t handle, uint16_t format, uint8_t flags, uint32_t size, uint32_t time,
                   std::string const &name) {
  // One entry is 28 bytes: 4 + 2 + 1 + 4 + 4 for the numbers and 13 for the name.
  Wire w;
  w.u32(handle).u16(format).u8(flags).u32(size).u32(time);
  // The name field is padded with zeros, but a name of 13 characters fills it completely and
  // leaves no terminator in the data.
  Bytes n(13, 0);
  for (size_t i = 0; i < name.size() && i < 13; i++) n[i] = static_cast<uint8_t>(name[i]);
  return w.raw(n).b;
}

TEST(VendorOps, CanonFolderEntries) {
  Script s;
  tarvo::test::Answer &a = s.next();
  a.data = Wire()
               .raw(folder_entry(0x10, 0x3801, 1, 4096, 0x5f000000, "IMG_0001.JPG"))
               .raw(folder_entry(0x11, 0x3001, 0, 0, 7, "DCIM_FOLDERXX"))
               .b;
  // The number of entries arrives as a response parameter and not in the data, so the decoder has
  // to check it against the bytes received.
  a.param[0] = 2;
  PTPCANONFolderEntry *entries = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(ptp_canon_getobjectinfo(&s.params, 0x10001, 0, 0x20, 0, &entries, &n), PTP_RC_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(s.sent[0].request.Code, 0x9021);
  EXPECT_EQ(s.sent[0].request.Nparam, 4);
  EXPECT_EQ(entries[0].ObjectHandle, 0x10u);
  EXPECT_EQ(entries[0].ObjectFormatCode, 0x3801);
  EXPECT_EQ(entries[0].Flags, 1);
  EXPECT_EQ(entries[0].ObjectSize, 4096u);
  EXPECT_EQ(entries[0].Time, 0x5f000000u);
  EXPECT_STREQ(entries[0].Filename, "IMG_0001.JPG");
  // A name that fills all 13 bytes still ends.
  EXPECT_STREQ(entries[1].Filename, "DCIM_FOLDERX");
  // One free releases the whole result. The names need no release of their own.
  free(entries);

  // A count the data cannot hold fails and hands out nothing.
  tarvo::test::Answer &b = s.next();
  b.data = folder_entry(0x10, 0x3801, 1, 4096, 0, "A.JPG");
  // Two entries need 56 bytes and the data holds 28, so the count from the response contradicts
  // the data.
  b.param[0] = 2;
  entries = nullptr;
  // Preset to a value the call would not produce, to show that a failed decode leaves the count
  // unwritten.
  n = 99;
  EXPECT_EQ(ptp_canon_getobjectinfo(&s.params, 0, 0, 0, 0, &entries, &n), PTP_ERROR_DECODE);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(n, 99u);
}

Bytes directory_entry(uint16_t format, uint32_t handle, uint32_t parent, uint32_t link1,
                      uint32_t link2, uint32_t storage, std::string const &name, uint32_t flags = 0,
                      uint32_t size = 0) {
  // A directory entry is 76 bytes with fields at fixed offsets. Bytes not set below stay zero.
  Bytes e(76, 0);
  // Stores a value with its low byte first: put32(8, 0x30) sets byte 8 to 0x30 and bytes 9 to 11
  // to zero.
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) e[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  e[2] = static_cast<uint8_t>(format);
  e[3] = static_cast<uint8_t>(format >> 8);
  put32(8, handle);
  put32(12, parent);
  put32(20, link1);
  put32(24, link2);
  put32(28, storage);
  // The name field covers offsets 32 to 43 and the flags start at 44. "IMG_0001.JPG" fills all 12
  // bytes, so the decoder cannot count on finding a terminator.
  for (size_t i = 0; i < name.size() && i < 12; i++) e[32 + i] = static_cast<uint8_t>(name[i]);
  put32(44, flags);
  put32(48, size);
  // From here on the values are the same for every entry. The directory test expects them again as
  // the dates, the thumbnail size and the image dimensions.
  put32(52, 1000);
  put32(64, 300);
  put32(68, 640);
  put32(72, 480);
  return e;
}

TEST(VendorOps, CanonDirectoryFindsStoragesThroughTheLinks) {
  // Stands both for a link that leads nowhere and for a storage that is not known.
  constexpr uint32_t kNone = 0xFFFFFFFF;
  Script s;
  tarvo::test::Answer &a = s.next();
  // Storage entry -> DCIM (second link); DCIM -> 100CANON (first link); 100CANON -> IMG (second
  // link). LOST is linked from nothing and keeps the unknown storage.
  a.data = Wire()
               .raw(directory_entry(0x3801, 0x30, 0x20, kNone, kNone, kNone, "IMG_0001.JPG", 0x11,
                                    123456))
               .raw(directory_entry(0x3001, 0x20, 0x10, kNone, 0x30, kNone, "100CANON"))
               .raw(directory_entry(0x3001, 0x10, 0, 0x20, kNone, kNone, "DCIM"))
               .raw(directory_entry(0x3001, 0x99, 0, kNone, 0x10, 0x00010001, "CF"))
               .raw(directory_entry(0x3000, 0x40, 0, kNone, kNone, kNone, "LOST.DAT"))
               .b;
  // Five entries are announced but four come back: the storage entry CF passes on its storage id
  // and is left out of the results.
  a.param[0] = 5;
  PTPObjectHandles handles{};
  PTPObjectInfo *oi = nullptr;
  uint32_t *flags = nullptr;
  ASSERT_EQ(ptp_canon_get_directory(&s.params, &handles, &oi, &flags), PTP_RC_OK);
  ASSERT_EQ(handles.n, 4u);
  // The results keep the data order. Here that puts each child before its parent, so the storage
  // of 0x10 has to travel backwards through the data to 0x20 and then to 0x30.
  EXPECT_EQ(std::vector<uint32_t>(handles.Handler, handles.Handler + 4),
            (std::vector<uint32_t>{0x30, 0x20, 0x10, 0x40}));
  EXPECT_EQ(oi[0].StorageID, 0x00010001u);
  EXPECT_EQ(oi[1].StorageID, 0x00010001u);
  EXPECT_EQ(oi[2].StorageID, 0x00010001u);
  EXPECT_EQ(oi[3].StorageID, kNone);
  EXPECT_STREQ(oi[0].Filename, "IMG_0001.JPG");
  EXPECT_EQ(oi[0].ObjectFormat, 0x3801);
  EXPECT_EQ(oi[0].ParentObject, 0x20u);
  EXPECT_EQ(oi[0].ObjectCompressedSize, 123456u);
  EXPECT_EQ(oi[0].ThumbCompressedSize, 300u);
  EXPECT_EQ(oi[0].ImagePixWidth, 640u);
  EXPECT_EQ(oi[0].ImagePixHeight, 480u);
  EXPECT_EQ(oi[0].CaptureDate, 1000);
  EXPECT_EQ(oi[0].ModificationDate, 1000);
  EXPECT_EQ(flags[0], 0x11u);
  // Each object info owns memory such as its file name, so its contents are released before the
  // array that holds it. The handles, infos and flags are three separate blocks, all owned by the
  // caller.
  for (uint32_t i = 0; i < handles.n; i++) ptp_free_objectinfo(&oi[i]);
  free(oi);
  free(flags);
  free(handles.Handler);

  // A count the data cannot hold, or no memory for the results (the seven arrays and the name),
  // leaves the outputs alone.
  tarvo::test::Answer &b = s.next();
  b.data = directory_entry(0x3001, 0x10, 0, kNone, kNone, kNone, "DCIM");
  b.param[0] = 2;
  // Clears the pointer that was just freed. Without this the null check after the failed call
  // would look at the stale address.
  handles = PTPObjectHandles{};
  EXPECT_EQ(ptp_canon_get_directory(&s.params, &handles, &oi, &flags), PTP_ERROR_DECODE);
  EXPECT_EQ(handles.Handler, nullptr);
  tarvo::test::Answer &c = s.next();
  c.data = directory_entry(0x3001, 0x10, 0, kNone, kNone, kNone, "DCIM");
  c.param[0] = 1;
  EXPECT_EQ(ptp_canon_get_directory(&s.params, &handles, &oi, &flags), PTP_RC_OK);
  EXPECT_EQ(handles.n, 1u);
  ptp_free_objectinfo(&oi[0]);
  free(oi);
  free(flags);
  free(handles.Handler);
  Bytes const one = directory_entry(0x3001, 0x10, 0, kNone, kNone, kNone, "DCIM");
  // Calls the decoder directly and makes a different allocation fail in each round, one for each
  // block it needs. A new allocation in the decoder means a higher upper bound here.
  for (long nth = 1; nth <= 8; nth++) {
    handles = PTPObjectHandles{};
    // The decoder returns 0 both for bad data and for lack of memory, and this flag is what tells
    // the two apart.
    int nomem = 0;
    tarvo::alloc_failure_countdown = nth;
    EXPECT_EQ(
        ptp_decode_canon_directory(&s.params, one.data(), static_cast<unsigned int>(one.size()), 1,
                                   &handles, &oi, &flags, &nomem),
        0)
        << nth;
    EXPECT_EQ(nomem, 1);
    EXPECT_EQ(handles.Handler, nullptr);
  }
  // The countdown is global, so it is cleared before anything else allocates.
  tarvo::alloc_failure_countdown = 0;
}

// Storages pass along the links in data order, pass after pass: the first object that reaches
// another decides its storage, and a chain that runs against the data order still arrives.
TEST(VendorOps, CanonDirectoryPassesRunInDataOrder) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  Script s;
  tarvo::test::Answer &a = s.next();
  // Follow the links: S2 gives its storage to A, S1 gives its storage to C and F. A and C both
  // point to B, and A comes first in the data, so B gets 0x00020001. F gives its storage to E,
  // which comes before F, so E can hand it on to D only in a later pass.
  a.data = Wire()
               .raw(directory_entry(0x3001, 0x1, 0, 0x2, kNone, kNone, "A"))
               .raw(directory_entry(0x3000, 0x2, 0, kNone, kNone, kNone, "B"))
               .raw(directory_entry(0x3001, 0x3, 0, 0x2, kNone, kNone, "C"))
               .raw(directory_entry(0x3000, 0x4, 0, kNone, kNone, kNone, "D"))
               .raw(directory_entry(0x3001, 0x5, 0, kNone, 0x4, kNone, "E"))
               .raw(directory_entry(0x3001, 0x6, 0, 0x5, kNone, kNone, "F"))
               .raw(directory_entry(0x3001, 0x90, 0, kNone, 0x1, 0x00020001, "S2"))
               .raw(directory_entry(0x3001, 0x91, 0, kNone, 0x3, 0x00010001, "S1"))
               .raw(directory_entry(0x3001, 0x92, 0, kNone, 0x6, 0x00010001, "S1"))
               .b;
  // Nine entries are announced, and three of them are storage entries, which leaves the six
  // objects checked below.
  a.param[0] = 9;
  PTPObjectHandles handles{};
  PTPObjectInfo *oi = nullptr;
  uint32_t *flags = nullptr;
  ASSERT_EQ(ptp_canon_get_directory(&s.params, &handles, &oi, &flags), PTP_RC_OK);
  ASSERT_EQ(handles.n, 6u);
  std::vector<uint32_t> storages;
  for (uint32_t i = 0; i < handles.n; i++) storages.push_back(oi[i].StorageID);
  // B is reached from A (storage 2) before C (storage 1) in the first pass; D only in the third.
  EXPECT_EQ(storages, (std::vector<uint32_t>{0x00020001, 0x00020001, 0x00010001, 0x00010001,
                                             0x00010001, 0x00010001}));
  for (uint32_t i = 0; i < handles.n; i++) ptp_free_objectinfo(&oi[i]);
  free(oi);
  free(flags);
  free(handles.Handler);
}

// Three Canon decoders in turn: a counted list with strings, a counted list of property codes, and
// a single event. The first two carry their count in the data as a 32-bit number.
TEST(VendorOps, CanonTreeSizeChangesAndEvent) {
  Script s;
  s.next().data = Wire().u32(2).u32(0x10).str("DCIM").u32(0x11).str("").b;
  PTPCanon_directtransfer_entry *entries = nullptr;
  unsigned int cnt = 0;
  ASSERT_EQ(ptp_canon_gettreesize(&s.params, &entries, &cnt), PTP_RC_OK);
  ASSERT_EQ(cnt, 2u);
  EXPECT_EQ(entries[0].oid, 0x10u);
  EXPECT_STREQ(entries[0].str, "DCIM");
  // An empty string decodes to a null pointer, which is why only the first entry's string is freed
  // below.
  EXPECT_EQ(entries[1].str, nullptr);
  free(entries[0].str);
  free(entries);
  // Counts beyond the data, and strings cut short, are refused.
  for (Bytes const &bad : {Wire().u32(1000).u32(1).b, Wire().u32(1).u32(0x10).u8(5).u16('a').b}) {
    // The first case claims 1000 entries with four bytes behind the count. The second announces a
    // string of five units and supplies one.
    s.next().data = bad;
    entries = nullptr;
    // Shows that the count is left alone on failure, so a caller cannot pair it with entries it
    // did not receive.
    cnt = 7;
    EXPECT_EQ(ptp_canon_gettreesize(&s.params, &entries, &cnt), PTP_ERROR_DECODE);
    EXPECT_EQ(cnt, 7u);
  }

  s.next().data = Wire().u32(2).u16(0xd001).u16(0xd00c).b;
  uint16_t *props = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(ptp_canon_getchanges(&s.params, &props, &n), PTP_RC_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(props[1], 0xd00c);
  free(props);

  // Event records start with a 12-byte head: a 32-bit length that counts the whole record, two
  // 16-bit fields and a 32-bit one. A length of 24 therefore holds three parameters, and 16 holds
  // one even if more bytes follow. No data at all is a valid answer that means no event.
  struct {
    Bytes data;
    uint16_t result;
    int isevent;
    uint32_t p1, p3;
  } const events[] = {
      {Wire().u32(24).u16(4).u16(0x4002).u32(9).u32(1).u32(2).u32(3).b, PTP_RC_OK, 1, 1, 3},
      // Parameters only as far as the length says.
      {Wire().u32(16).u16(4).u16(0x4002).u32(9).u32(1).u32(2).b, PTP_RC_OK, 1, 1, 0},
      {{}, PTP_RC_OK, 0, 0, 0},
      // A length beyond the bytes, or less than a head.
      {Wire().u32(24).u16(4).u16(0x4002).u32(9).u32(1).b, PTP_ERROR_DECODE, 0, 0, 0},
      {Wire().u32(8).u16(4).u16(0x4002).b, PTP_ERROR_DECODE, 0, 0, 0},
  };
  for (auto const &e : events) {
    s.next().data = e.data;
    // Zeroed for each case, so that parameters the record does not carry read as 0.
    PTPUSBEventContainer ev{};
    // Starts at neither 0 nor 1, because the function has to write this flag in every case. On a
    // decode error it becomes 0, unlike the outputs of the list decoders, which stay untouched.
    int isevent = 5;
    EXPECT_EQ(ptp_canon_checkevent(&s.params, &ev, &isevent), e.result);
    EXPECT_EQ(isevent, e.isevent);
    EXPECT_EQ(ev.param1, e.p1);
    EXPECT_EQ(ev.param3, e.p3);
    if (e.isevent) EXPECT_EQ(ev.code, 0x4002);
  }
}

// ---- Canon EOS events and the property cache ----

Wire &eos_value(Wire &w, uint32_t code, Bytes const &value) {
  // A value record is its own size, the type 0xc189, the property code and the raw value. The size
  // includes the 12-byte head, so a two-byte value gives 14, and records need not end on a
  // multiple of four.
  return w.u32(static_cast<uint32_t>(12 + value.size())).u32(0xc189).u32(code).raw(value);
}

Wire &eos_enum(Wire &w, uint32_t code, std::vector<uint32_t> const &values) {
  // An enumeration record has a 20-byte head including the number of values. Each value takes four
  // bytes even for a 16-bit property, so two values give a size of 28.
  w.u32(static_cast<uint32_t>(20 + 4 * values.size())).u32(0xc18a).u32(code).u32(3);
  w.u32(static_cast<uint32_t>(values.size()));
  for (uint32_t v : values) w.u32(v);
  return w;
}

Wire &eos_end(Wire &w) {
  return w.u32(8).u32(0);
}

TEST(VendorOps, EosEventListStartingWithTheEndRecordIsEmpty) {
  Script s;
  Wire w;
  // Read as a record, these bytes would claim a size of 99 with only eight present and would fail
  // the whole list, so the OK below proves that reading stopped at the end record.
  eos_end(w).u32(99).u32(1234);  // nothing after the end record is read
  s.next().data = w.b;
  PTPCanon_changes_entry *entries = nullptr;
  // Not 0, so that the check below shows the count was really written.
  int n = -1;
  ASSERT_EQ(ptp_canon_eos_getevent(&s.params, &entries, &n), PTP_RC_OK);
  EXPECT_EQ(n, 0);
  free(entries);
  EXPECT_EQ(s.params.nrofcanon_props, 0);
}

TEST(VendorOps, EosEventsFillThePropertyCache) {
  Script s;
  Wire w;
  eos_value(w, 0xd101, {0x34, 0x12});            // UINT16 by its code
  eos_value(w, 0xd115, Wire().str("EOS 5D").b);  // STR by its code
  eos_enum(w, 0xd101, {0x10, 0x1234});           // its enumeration
  eos_enum(w, 0xd1ff, {1});                      // no value seen yet: skipped
  // An object record: 28 bytes of fixed fields, with the object id at offset 8, the format at 12
  // and the size at 20, then the name with its terminator. The eight name bytes bring it to 36.
  w.u32(36).u32(0xc186).u32(0x9001).u16(0x3801).u16(0).u32(0).u32(555).u32(0);
  w.raw({'I', 'M', 'G', '.', 'J', 'P', 'G', 0});  // object added
  w.u32(8).u32(0xc18f);                           // some other record
  eos_end(w);
  s.next().data = w.b;
  PTPCanon_changes_entry *entries = nullptr;
  int n = 0;
  ASSERT_EQ(ptp_canon_eos_getevent(&s.params, &entries, &n), PTP_RC_OK);
  // Every record before the end record gets an entry, including the skipped enumeration and the
  // unknown type. The entry index therefore matches the record's position in the data, and the
  // object is number 4.
  ASSERT_EQ(n, 6);
  EXPECT_EQ(entries[0].type, 0);
  EXPECT_EQ(entries[4].type, 1);
  EXPECT_EQ(entries[4].u.object.oid, 0x9001u);
  EXPECT_EQ(entries[4].u.object.oi.ObjectFormat, 0x3801);
  EXPECT_EQ(entries[4].u.object.oi.ObjectCompressedSize, 555u);
  EXPECT_STREQ(entries[4].u.object.oi.Filename, "IMG.JPG");
  // The file name is a block of its own that the caller has to free before the entries.
  free(entries[4].u.object.oi.Filename);
  free(entries);
  // The number in the message is the record's index counted from 0: two values, the first
  // enumeration, then this one.
  EXPECT_NE(std::find(s.debugs.begin(), s.debugs.end(),
                      "event 3: propdesc d1ff, default value not found."),
            s.debugs.end());

  // Only the two properties that reported a value are cached. The enumeration for 0xd1ff did not
  // create an entry.
  ASSERT_EQ(s.params.nrofcanon_props, 2);
  PTPDevicePropDesc dpd{};
  ASSERT_EQ(ptp_canon_eos_getdevicepropdesc(&s.params, 0xd101, &dpd), PTP_RC_OK);
  EXPECT_EQ(dpd.DataType, PTP_DTC_UINT16);
  EXPECT_EQ(dpd.CurrentValue.u16, 0x1234);
  // The first value seen for a property is also taken as its factory default.
  EXPECT_EQ(dpd.FactoryDefaultValue.u16, 0x1234);
  EXPECT_EQ(dpd.GetSet, 1);
  ASSERT_EQ(dpd.FormFlag, PTP_DPFF_Enumeration);
  ASSERT_EQ(dpd.FORM.Enum.NumberOfValues, 2);
  EXPECT_EQ(dpd.FORM.Enum.SupportedValue[1].u16, 0x1234);
  // The copy is the caller's: the cache keeps its own values.
  EXPECT_NE(dpd.FORM.Enum.SupportedValue, s.params.canon_props[0].dpd.FORM.Enum.SupportedValue);
  // Releases the copy's own array. If the descriptor shared memory with the cache, this call and
  // the cleanup in ~Script would free the same block twice.
  ptp_free_devicepropdesc(&dpd);
  ASSERT_EQ(ptp_canon_eos_getdevicepropdesc(&s.params, 0xd115, &dpd), PTP_RC_OK);
  EXPECT_EQ(dpd.DataType, PTP_DTC_STR);
  EXPECT_STREQ(dpd.CurrentValue.str, "EOS 5D");
  EXPECT_NE(dpd.CurrentValue.str, s.params.canon_props[1].dpd.CurrentValue.str);
  ptp_free_devicepropdesc(&dpd);
  EXPECT_EQ(ptp_canon_eos_getdevicepropdesc(&s.params, 0xd1ff, &dpd), PTP_RC_Undefined);

  // The same bytes again change nothing; new bytes replace the cached ones in the same entry,
  // whatever their length.
  unsigned char *const before = s.params.canon_props[0].data;
  Wire again;
  eos_value(again, 0xd101, {0x34, 0x12});
  s.next().data = again.b;
  ASSERT_EQ(ptp_canon_eos_getevent(&s.params, &entries, &n), PTP_RC_OK);
  free(entries);
  EXPECT_EQ(s.params.canon_props[0].data, before);
  Wire changed;
  eos_value(changed, 0xd101, {0x01, 0x00, 0xff, 0xff});
  s.next().data = changed.b;
  ASSERT_EQ(ptp_canon_eos_getevent(&s.params, &entries, &n), PTP_RC_OK);
  free(entries);
  ASSERT_EQ(s.params.nrofcanon_props, 2);
  // The cached size covers the whole record, the 12-byte head plus four value bytes. The property
  // is still a UINT16, so only the first two of those bytes count and the value is 1.
  EXPECT_EQ(s.params.canon_props[0].size, 16u);
  EXPECT_EQ(s.params.canon_props[0].dpd.CurrentValue.u16, 1);
  // The enumeration arrived in an earlier list. Replacing the value must not drop it, since the
  // camera sends the two in separate records.
  EXPECT_EQ(s.params.canon_props[0].dpd.FormFlag, PTP_DPFF_Enumeration);
}

TEST(VendorOps, MalformedEosEventListsChangeNothing) {
  Script s;
  Wire seed;
  // The cache starts with the value 5. Several bad lists below open with a valid change to 7, so a
  // decoder that applied records as it read them would be caught by the check for 5.
  eos_value(seed, 0xd101, {0x05, 0x00});
  s.next().data = seed.b;
  PTPCanon_changes_entry *entries = nullptr;
  int n = 0;
  ASSERT_EQ(ptp_canon_eos_getevent(&s.params, &entries, &n), PTP_RC_OK);
  free(entries);

  std::vector<Bytes> bad;
  {
    Wire w;  // a value change, then a record whose size is below its own head
    eos_value(w, 0xd101, {0x07, 0x00}).u32(4).u32(0xc189);
    bad.push_back(w.b);
  }
  {
    Wire w;  // a record that runs past the data
    eos_value(w, 0xd101, {0x07, 0x00}).u32(64).u32(0xc189).u32(0xd102);
    bad.push_back(w.b);
  }
  {
    Wire w;  // an enumeration with more values than its record holds
    // A size of 24 leaves room for one value after the 20-byte head, while the count says 1000.
    w.u32(24).u32(0xc18a).u32(0xd101).u32(3).u32(1000).u32(1);
    bad.push_back(w.b);
  }
  {
    Wire w;  // an object record too short for its fields
    // Sixteen bytes, where the fixed fields of an object record alone need 28.
    w.u32(16).u32(0xc186).u32(1).u32(2);
    bad.push_back(w.b);
  }
  bad.push_back({1, 2, 3});  // not even a head
  for (Bytes const &data : bad) {
    s.next().data = data;
    // An arbitrary address that is neither null nor a result. It is only compared, and must not be
    // dereferenced or freed.
    entries = reinterpret_cast<PTPCanon_changes_entry *>(&s);
    n = 42;
    EXPECT_EQ(ptp_canon_eos_getevent(&s.params, &entries, &n), PTP_ERROR_DECODE);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(entries, reinterpret_cast<PTPCanon_changes_entry *>(&s));
    ASSERT_EQ(s.params.nrofcanon_props, 1);
    EXPECT_EQ(s.params.canon_props[0].dpd.CurrentValue.u16, 5);
    EXPECT_EQ(s.params.canon_props[0].dpd.FormFlag, PTP_DPFF_None);
  }
}

TEST(VendorOps, EosPropertyWrite) {
  Script s;
  Wire w;
  eos_value(w, 0xd101, {0x05, 0x00});
  eos_value(w, 0xd115, Wire().str("x").b);
  s.next().data = w.b;
  PTPCanon_changes_entry *entries = nullptr;
  int n = 0;
  ASSERT_EQ(ptp_canon_eos_getevent(&s.params, &entries, &n), PTP_RC_OK);
  free(entries);
  // The number of requests before the writes, used at the end to count exactly how many writes
  // went out.
  size_t const sent = s.sent.size();

  PTPPropertyValue v{};
  v.u16 = 0x0102;
  ASSERT_EQ(ptp_canon_eos_setdevicepropvalue(&s.params, 0xd101, &v, PTP_DTC_UINT16), PTP_RC_OK);
  EXPECT_EQ(s.sent.back().request.Code, 0x9110);
  // The write record is its size, the property code and the value padded to four bytes. A 16-bit
  // value therefore still gives a size of 12, with two zero bytes at the end.
  EXPECT_EQ(s.sent.back().data, Wire().u32(12).u32(0xd101).u16(0x0102).u16(0).b);
  // The cache follows the write as soon as the device accepts it, without waiting for an event.
  EXPECT_EQ(s.params.canon_props[0].dpd.CurrentValue.u16, 0x0102);

  // A refused write leaves the cached value.
  s.next().response = PTP_RC_InvalidDevicePropValue;
  v.u16 = 0x0909;
  EXPECT_EQ(ptp_canon_eos_setdevicepropvalue(&s.params, 0xd101, &v, PTP_DTC_UINT16),
            PTP_RC_InvalidDevicePropValue);
  EXPECT_EQ(s.params.canon_props[0].dpd.CurrentValue.u16, 0x0102);

  // Unknown properties and texts are not written at all.
  size_t const before = s.sent.size();
  EXPECT_EQ(ptp_canon_eos_setdevicepropvalue(&s.params, 0xd1ff, &v, PTP_DTC_UINT16),
            PTP_RC_Undefined);
  v.str = const_cast<char *>("y");
  EXPECT_EQ(ptp_canon_eos_setdevicepropvalue(&s.params, 0xd115, &v, PTP_DTC_STR), PTP_RC_Undefined);
  EXPECT_EQ(s.sent.size(), before);
  // Two requests since the start: the accepted write and the one the device refused.
  EXPECT_EQ(before, sent + 2);
  EXPECT_STREQ(s.params.canon_props[1].dpd.CurrentValue.str, "x");
}

// ---- Nikon ----

TEST(VendorOps, NikonEvents) {
  Script s;
  // The event list is a 16-bit count followed by six bytes per event, a 16-bit code and one 32-bit
  // parameter.
  s.next().data = Wire().u16(2).u16(0x4002).u32(0x10).u16(0xc101).u32(7).b;
  PTPUSBEventContainer *events = nullptr;
  int cnt = 0;
  ASSERT_EQ(ptp_nikon_check_event(&s.params, &events, &cnt), PTP_RC_OK);
  ASSERT_EQ(cnt, 2);
  EXPECT_EQ(events[0].code, 0x4002);
  EXPECT_EQ(events[0].param1, 0x10u);
  EXPECT_EQ(events[1].code, 0xc101);
  EXPECT_EQ(events[1].param2, 0u);
  free(events);

  s.next().data = {};
  // Filled with a foreign address so that the null check shows the call itself cleared the pointer
  // for an empty list.
  events = reinterpret_cast<PTPUSBEventContainer *>(&s);
  cnt = 9;
  ASSERT_EQ(ptp_nikon_check_event(&s.params, &events, &cnt), PTP_RC_OK);
  EXPECT_EQ(cnt, 0);
  EXPECT_EQ(events, nullptr);

  // A count the data cannot hold gives no count without its events.
  for (Bytes const &bad : {Wire().u16(3).u16(0x4002).u32(1).b, Bytes{5}}) {
    // Three events need 18 bytes after the count and only six are there. The single byte of the
    // other case is too short even for the count.
    s.next().data = bad;
    cnt = 9;
    EXPECT_EQ(ptp_nikon_check_event(&s.params, &events, &cnt), PTP_ERROR_DECODE);
    EXPECT_EQ(cnt, 9);
  }
}

// One slot of a profile list as a camera sends it.
Wire &profile_slot(Wire &w, uint8_t id, uint8_t valid, std::string const &name,
                   std::string const &essid) {
  // Name and network name are plain bytes behind a 32-bit length, while the two dates are PTP
  // strings. A parser has to advance by the length on the wire even when it keeps fewer
  // characters.
  w.u8(id).u8(valid).u32(static_cast<uint32_t>(name.size()));
  for (char c : name) w.u8(static_cast<uint8_t>(c));
  w.u8(3).u8(1).u8(2);  // display order, device type, icon type
  w.str("20260101T101010").str("20261222T120000");
  w.u32(static_cast<uint32_t>(essid.size()));
  for (char c : essid) w.u8(static_cast<uint8_t>(c));
  return w.u8(0);
}

TEST(VendorOps, NikonProfileList) {
  Script s;
  Wire w;
  w.u8(1).u8(2);
  profile_slot(w, 1, 1, "Home", "nordlys");
  profile_slot(w, 2, 0, "A profile name longer than sixteen", "cafe");
  s.next().data = w.b;
  ASSERT_EQ(ptp_nikon_getwifiprofilelist(&s.params), PTP_RC_OK);
  EXPECT_EQ(s.sent[0].request.Code, 0x9006);
  EXPECT_EQ(s.params.wifi_profiles_version, 1);
  ASSERT_EQ(s.params.wifi_profiles_number, 2);
  PTPNIKONWifiProfile const &p = s.params.wifi_profiles[0];
  EXPECT_EQ(p.id, 1);
  EXPECT_EQ(p.valid, 1);
  EXPECT_STREQ(p.profile_name, "Home");
  EXPECT_EQ(p.display_order, 3);
  EXPECT_EQ(p.device_type, 1);
  EXPECT_EQ(p.icon_type, 2);
  EXPECT_STREQ(p.creation_date, "20260101T101010");
  EXPECT_STREQ(p.lastusage_date, "20261222T120000");
  EXPECT_STREQ(p.essid, "nordlys");
  // The table keeps at most 16 characters of the 34 sent and terminates them.
  EXPECT_STREQ(s.params.wifi_profiles[1].profile_name, "A profile name l");
  EXPECT_EQ(s.params.wifi_profiles[1].id, 2);

  // Lists cut short anywhere, and lists of one byte, leave the table as it was.
  std::vector<Bytes> bad = {{1}, {}};
  // The cuts fall after the first slot's id, inside its name, twice inside its creation date, and
  // one byte before the end of the list. The last one leaves the first slot complete, so the new
  // table may replace the old one only after every slot has been read.
  for (size_t cut : {size_t{3}, size_t{9}, size_t{20}, size_t{40}, w.b.size() - 1})
    bad.push_back(Bytes(w.b.begin(), w.b.begin() + cut));
  for (Bytes const &data : bad) {
    s.next().data = data;
    // This reader reports a short list as Undefined, not as the decode error that the event
    // decoders return.
    EXPECT_EQ(ptp_nikon_getwifiprofilelist(&s.params), PTP_RC_Undefined) << data.size();
    ASSERT_EQ(s.params.wifi_profiles_number, 2);
    EXPECT_STREQ(s.params.wifi_profiles[0].essid, "nordlys");
  }
}

TEST(VendorOps, NikonProfileWriteLayout) {
  Script s;
  // No table loaded yet: the list is read first; slot 7 is the first free one.
  Wire list;
  list.u8(1).u8(3);
  profile_slot(list, 5, 1, "Used", "a");
  profile_slot(list, 7, 0, "", "b");
  profile_slot(list, 9, 0, "", "c");
  // Answers the list request that the write triggers. The write itself is not scripted and gets
  // the default OK.
  s.next().data = list.b;

  PTPNIKONWifiProfile profile{};
  strcpy(profile.profile_name, "Office");
  profile.device_type = 1;
  profile.icon_type = 2;
  strcpy(profile.essid, "tarvo-net");
  profile.ip_address = 0x0a00a8c0;
  profile.subnet_mask = 24;
  profile.gateway_address = 0x0100a8c0;
  profile.address_mode = 1;
  profile.access_mode = 0;
  profile.wifi_channel = 11;
  profile.authentification = 2;
  profile.encryption = 2;
  for (int i = 0; i < 64; i++) profile.key[i] = static_cast<unsigned char>(i + 1);
  profile.key_nr = 1;
  ASSERT_EQ(ptp_nikon_writewifiprofile(&s.params, &profile), PTP_RC_OK);
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.sent[1].request.Code, 0x9007);
  EXPECT_EQ(s.sent[1].request.Nparam, 1);
  // The parameter is the slot's id from the list, 7, and not its index in the table, which is 1.
  EXPECT_EQ(s.sent[1].request.Param1, 7u);

  Wire w;
  // The length 17 counts the name field padded to 16 bytes plus the zero byte written after it.
  w.u8(100).u32(17);
  std::string name = "Office";
  name.resize(16, '\0');
  for (char c : name) w.u8(static_cast<uint8_t>(c));
  w.u8(0).u8(0).u8(1).u8(2);
  // A fixed date that does not come from the profile, whose creation date is left empty here.
  w.str("19990909T090909");
  // The address and gateway go out with their low byte first. The closing 33 is again a length,
  // for the 32-byte network name field and its zero byte.
  w.u32(0x0a00a8c0).u8(24).u32(0x0100a8c0).u8(1).u8(0).u8(11).u32(33);
  std::string essid = "tarvo-net";
  essid.resize(32, '\0');
  for (char c : essid) w.u8(static_cast<uint8_t>(c));
  w.u8(0).u8(2).u8(2).u32(64);
  for (int i = 0; i < 64; i++) w.u8(static_cast<uint8_t>(i + 1));
  w.u8(1);
  for (int i = 0; i < 16; i++) w.u8(0);
  w.u16(13);
  // Checks the expected bytes themselves, since the loop below reads the dataset at fixed offsets.
  ASSERT_EQ(w.b.size(), 196u);
  EXPECT_EQ(s.sent[1].data, w.b);

  // The key length follows the encryption: 5 for 1, 13 for 2, else 0.
  for (auto [encryption, keylen] : {std::pair{1, 5}, std::pair{0, 0}, std::pair{3, 0}}) {
    profile.encryption = static_cast<uint8_t>(encryption);
    ASSERT_EQ(ptp_nikon_writewifiprofile(&s.params, &profile), PTP_RC_OK);
    Bytes const &d = s.sent.back().data;
    // Bytes 194 and 195 are the last two of the 196 and hold the key length, low byte first. The
    // encryption is at 108. The table is already loaded, so each write adds a single request and
    // is the last one sent.
    EXPECT_EQ(d[194] | d[195] << 8, keylen);
    EXPECT_EQ(d[108], encryption);
  }

  // Every slot valid: Store Full, nothing sent.
  for (int i = 0; i < s.params.wifi_profiles_number; i++) s.params.wifi_profiles[i].valid = 1;
  size_t const before = s.sent.size();
  EXPECT_EQ(ptp_nikon_writewifiprofile(&s.params, &profile), PTP_RC_StoreFull);
  EXPECT_EQ(s.sent.size(), before);
}

TEST(VendorOps, NikonProfileWriteNeedsAReadableList) {
  Script s;
  s.next().response = PTP_RC_OperationNotSupported;
  PTPNIKONWifiProfile profile{};
  // A failure to read the list becomes the result of the write.
  EXPECT_EQ(ptp_nikon_writewifiprofile(&s.params, &profile), PTP_RC_OperationNotSupported);
  // Version 1 and a count of 0 form a valid list, but without a free slot the write ends as if the
  // store were full.
  s.next().data = {1, 0};  // a list without slots
  EXPECT_EQ(ptp_nikon_writewifiprofile(&s.params, &profile), PTP_RC_StoreFull);
  // Both requests are list reads. The failed first read left no table behind, so the second call
  // had to ask again.
  EXPECT_EQ(s.sent.size(), 2u);
}

// ---- property value rendering ----

struct RenderCase {
  const char *name;
  // Goes into the device's vendor extension id and selects which vendor rows apply: 6 is
  // Microsoft, 10 Nikon and 11 Canon in this table.
  uint32_t vendor;
  uint16_t dpc;
  uint16_t type;
  int64_t value;
  const char *text;  // for STR values
  // An empty text means that nothing is rendered and the function returns 0.
  const char *expected;
};

// Scaled rows divide the raw number, so 280 becomes f/2.8 and -700 becomes -0.7 stops. Others look
// the value up in a table, and a value without a row gives an empty result. A vendor code counts
// only for its own vendor: 0xd059 with value 3 is 12 mm on Nikon and nothing on Canon.
const RenderCase kRenders[] = {
    {"FNumber", 0, 0x5007, PTP_DTC_UINT16, 280, nullptr, "f/2.8"},
    {"Battery", 6, 0x5001, PTP_DTC_UINT8, 76, nullptr, "76%"},
    {"ExposureTime", 0, 0x500d, PTP_DTC_UINT32, 500, nullptr, "0.005 sec"},
    {"ExposureBias", 0, 0x5010, PTP_DTC_INT16, -700, nullptr, "-0.7 stops"},
    {"IsoFromText", 0, 0x500f, PTP_DTC_STR, 0, "400", "ISO 400"},
    // The first of two rows with the same value wins, on any device.
    {"SlowSync", 11, 0x500c, PTP_DTC_UINT16, 0x8011, nullptr, "Slow Sync"},
    {"WhiteBalance", 6, 0x5005, PTP_DTC_UINT16, 0x8010, nullptr, "Cloudy"},
    {"NikonCentreWeight", 10, 0xd059, PTP_DTC_UINT8, 3, nullptr, "12 mm"},
    {"NikonCodeOnCanon", 11, 0xd059, PTP_DTC_UINT8, 3, nullptr, ""},
    {"NikonLens", 10, 0xd0e0, PTP_DTC_UINT8, 118, nullptr, "AF Nikkor 50mm 1:1.8 D"},
    {"CanonContrast", 11, 0xd017, PTP_DTC_INT8, -2, nullptr, "Low 2"},
    {"CanonIso", 11, 0xd01c, PTP_DTC_UINT16, 72, nullptr, "100"},
    {"NoRow", 11, 0xd01c, PTP_DTC_UINT16, 73, nullptr, ""},
    {"FriendlyName", 6, 0xd402, PTP_DTC_STR, 0, "Player", "Player"},
    {"FriendlyNameOnCamera", 10, 0xd402, PTP_DTC_STR, 0, "Player", ""},
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, RendersTheCurrentValue) {
  RenderCase const &c = GetParam();
  Script s;
  s.params.deviceinfo.VendorExtensionID = c.vendor;
  PTPDevicePropDesc dpd{};
  dpd.DevicePropertyCode = c.dpc;
  dpd.DataType = c.type;
  // The members of the value share storage. Text rows set the pointer, and the others fill the
  // widest integer, which also supplies the narrower unsigned members.
  if (c.type == PTP_DTC_STR)
    dpd.CurrentValue.str = const_cast<char *>(c.text);
  else
    dpd.CurrentValue.i64 = c.value;
  if (c.type == PTP_DTC_INT8) dpd.CurrentValue.i8 = static_cast<int8_t>(c.value);
  if (c.type == PTP_DTC_INT16) dpd.CurrentValue.i16 = static_cast<int16_t>(c.value);
  char out[64];
  // A fill without zero bytes, so that a missing terminator cannot go unnoticed.
  memset(out, 0x55, sizeof(out));
  int const n = ptp_render_property_value(&s.params, c.dpc, &dpd, sizeof(out), out);
  std::string const expected = c.expected;
  // The returned length does not count the terminator.
  EXPECT_EQ(n, static_cast<int>(expected.size()));
  // With a result of 0 the buffer is not compared, since the function may have left it unwritten.
  if (n > 0) EXPECT_EQ(std::string(out), expected);
}

INSTANTIATE_TEST_SUITE_P(Values, RenderTest, ::testing::ValuesIn(kRenders),
                         [](auto const &info) { return std::string(info.param.name); });

TEST(VendorOps, RenderingStaysInsideTheBuffer) {
  Script s;
  s.params.deviceinfo.VendorExtensionID = 6;
  PTPDevicePropDesc dpd{};
  dpd.DataType = PTP_DTC_UINT16;
  dpd.CurrentValue.u16 = 0x8013;
  char out[8];
  memset(out, 0x55, sizeof(out));
  // "Red-eye Reduction + Slow Sync" cut to what fits.
  EXPECT_EQ(ptp_render_property_value(&s.params, 0x500c, &dpd, 4, out), 3);
  EXPECT_STREQ(out, "Red");
  // The limit of 4 includes the terminator, so the byte at index 4 is the first one beyond it and
  // must keep the fill.
  EXPECT_EQ(out[4], 0x55);

  // Secure time: the low bytes of the units; the last unit is the array's terminator.
  PTPPropertyValue units[4];
  // The first three units are 0x0161, 0x0162 and 0x0163. Their high byte has to be dropped to give
  // "abc", and the fourth unit is zero.
  for (int i = 0; i < 4; i++) units[i].u16 = static_cast<uint16_t>(i < 3 ? 0x0100 | ('a' + i) : 0);
  dpd.DataType = PTP_DTC_AUINT16;
  // Array and units live on the stack, so this descriptor must not be passed to
  // ptp_free_devicepropdesc.
  PTPPropertyArray array{4, units};
  dpd.CurrentValue.a = &array;
  memset(out, 0x55, sizeof(out));
  EXPECT_EQ(ptp_render_property_value(&s.params, 0xd101, &dpd, sizeof(out), out), 3);
  EXPECT_STREQ(out, "abc");
  memset(out, 0x55, sizeof(out));
  // With a limit of 3 the buffer receives two characters and the terminator, while the result is
  // still the full length of 3.
  EXPECT_EQ(ptp_render_property_value(&s.params, 0xd101, &dpd, 3, out), 3);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(out[3], 0x55);
  // An empty array is an empty text, not an unwritten buffer.
  array.count = 0;
  memset(out, 0x55, sizeof(out));
  EXPECT_EQ(ptp_render_property_value(&s.params, 0xd101, &dpd, sizeof(out), out), 0);
  EXPECT_EQ(out[0], '\0');
  // A value of another type is not taken for an array.
  dpd.DataType = PTP_DTC_UINT32;
  // Taken as part of a pointer, this value would lead to memory the test does not own, so the data
  // type has to be checked before the array is touched.
  dpd.CurrentValue.u32 = 0x41414141;
  EXPECT_EQ(ptp_render_property_value(&s.params, 0xd101, &dpd, sizeof(out), out), 0);
}

}  // namespace
