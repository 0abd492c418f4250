// The MTP device model through raw libusb 0.1 calls: containers, datasets and packetisation
// checked byte for byte against our own encoder, sessions, operations, quirks and faults.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "vusb.h"
#include "vusb_wire.h"

namespace v = tarvo::vusb;
namespace vt = tarvo::test;  // the wire helpers of vusb_wire.h

namespace {

// Operations the base device offers. expected_device_info() encodes this same array, so the order
// here is the order expected on the wire. 0x100f is left out on purpose of
// SessionRulesAndResponseCodes, which expects 0x2005 for it.
constexpr uint16_t kOps[] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009,
                             0x100b, 0x100c, 0x100d, 0x101b, 0x9801, 0x9802, 0x9803, 0x9804,
                             0x9805, 0x9806, 0x9808, 0x9810, 0x9811, 0x1014, 0x1015, 0x1016};
// Just past what 32 bits can hold: the low 32 bits of this value are 1000, which is what a wrapped
// size field shows, and a wrapped container length is 1012.
constexpr uint64_t kHuge = (4ull << 30) + 1000;

// Builds the device that the tests share. Folder 1 holds file 2 and the empty folder 6; objects 3,
// 4, 5 and 7 lie at the root. Many tests spell out these handles, sizes and content seeds as
// literals, so a change here means changing those expectations too.
v::MtpConfig base_config() {
  v::MtpConfig c;
  c.operations.assign(std::begin(kOps), std::end(kOps));
  c.events = {0x4002, 0x4003};
  c.playback_formats = {0x3000, 0x3001, 0x3009, 0xba05};
  c.manufacturer = "Acme";
  c.model = "Player 1";
  c.device_version = "2.0";
  c.serial = "SN42";
  c.device_props = v::default_device_props("Acme Player", 4, 3);
  v::Storage s;
  s.capacity = 16ull << 30;
  s.description = "Internal";
  s.volume = "vol";
  c.storages.push_back(s);
  v::Storage card;
  card.id = 0x00020001;
  card.access = 1;
  card.description = "Card";
  c.storages.push_back(card);
  // The returned pointer points into c.objects and lasts only until the next push_back may move
  // the vector. Both uses below finish with their pointer before obj is called again.
  auto obj = [&c](uint32_t h, uint32_t parent, uint16_t f, std::string name, v::Content content) {
    v::NewObject o;
    o.handle = h;
    o.parent = parent;
    o.format = f;
    o.name = std::move(name);
    o.content = std::move(content);
    c.objects.push_back(o);
    return &c.objects.back();
  };
  obj(1, 0, v::fmt::ASSOCIATION, "Music", {});
  v::NewObject *t = obj(2, 1, v::fmt::MP3, "song.mp3", v::Content::synthetic(7, 3000));
  t->props = {{v::prop::NAME, v::Value::string("Song")},
              {v::prop::ARTIST, v::Value::string("Band")},
              {v::prop::TRACK, v::Value::integer(v::dt::UINT16, 4)}};
  // With the 12-byte container header, 500 bytes make 512, one full USB packet, and the 501 bytes
  // of the next object make 513, one packet and a single byte. The data phase tests rest on these
  // two sizes.
  obj(3, 0, v::fmt::UNDEFINED, "five-hundred.bin", v::Content::synthetic(1, 500));
  obj(4, 0, v::fmt::UNDEFINED, "five-hundred-one.bin", v::Content::synthetic(2, 501));
  obj(5, 0, v::fmt::UNDEFINED, "huge.bin", v::Content::synthetic(9, kHuge));
  obj(6, 1, v::fmt::ASSOCIATION, "Empty", {});
  v::NewObject *pl = obj(7, 0, v::fmt::PLAYLIST, "Mix.pla", {});
  // The playlist refers to the song. This is the list that 0x9810 returns and that shrinks when a
  // referenced object is deleted.
  pl->references = {2};
  return c;
}

class Mtp : public ::testing::Test {
 protected:
  // The simulated bus is state outside the fixture, so it is cleared before and after each test,
  // and no device or log setup is carried over by way of the fixture.
  void SetUp() override { v::reset(); }
  void TearDown() override { v::reset(); }
  // Takes the configuration by value, so a test can plug cfg, change it and plug it again after
  // v::reset(). A call without argument builds a fresh base_config(), which equals cfg as long as
  // the test has not altered it.
  v::MtpDevice &plug(v::MtpConfig c = base_config()) { return v::plug_mtp(1, std::move(c)); }
  // Opens session 1 with transaction id 0; the tests that write containers by hand then go on from
  // id 1. A failed ASSERT_EQ returns from this function only, so the calling test records the
  // failure and still runs on.
  static void open(vt::Raw &r) {
    r.tid = 0;
    ASSERT_EQ(r.run(0x1002, {1}).code, 0x2001);
  }
  v::MtpConfig cfg = base_config();
};

// The PTP DeviceInfo dataset written out field by field: versions and vendor extension, functional
// mode, then the arrays of operations, events, device properties, capture formats (empty) and
// playback formats, then four strings. The values are literals that mirror base_config(), so it
// fits only devices that keep those settings.
std::vector<uint8_t> expected_device_info(const v::MtpConfig &c) {
  vt::Enc e;
  e.u16(100).u32(6).u16(100).str("microsoft.com: 1.0;").u16(0);
  e.arr16(std::vector<uint16_t>(std::begin(kOps), std::end(kOps)));
  e.arr16({0x4002, 0x4003});
  e.arr16({0x5001, 0xd402, 0xd401, 0xd101, 0xd102});
  e.arr16({});
  e.arr16({0x3000, 0x3001, 0x3009, 0xba05});
  e.str("Acme").str("Player 1").str("2.0").str("SN42");
  return e.b;
}

}  // namespace

TEST_F(Mtp, GetDeviceInfoContainersByteForByte) {
  plug();
  vt::Raw raw;
  // GetDeviceInfo is allowed without a session, hence transaction id 0 and no open(). The command
  // has no parameters and is just the 12-byte header.
  ASSERT_EQ(raw.write(vt::command(0x1001, 0)), 12);
  int r;
  std::vector<uint8_t> data = raw.read(512, &r);
  std::vector<uint8_t> want = vt::data_container(0x1001, 0, expected_device_info(cfg));
  // Below 512 bytes the container ends in a short packet, so one read takes the whole data phase
  // and the next read gets the response. A longer dataset would need more reads above.
  ASSERT_LT(want.size(), 512u);
  EXPECT_EQ(data, want);
  std::vector<uint8_t> resp = raw.read(512, &r);
  // Little-endian fields: length 12, type 3 (response), code 0x2001 (OK), transaction id 0.
  EXPECT_EQ(resp, vt::hexbytes("0c000000 0300 0120 00000000"));
}

// The requests run in a fixed order, because each result depends on whether the session is open at
// that point, and the transaction log is checked by index at the end.
TEST_F(Mtp, SessionRulesAndResponseCodes) {
  v::MtpDevice &m = plug();
  vt::Raw raw;
  EXPECT_EQ(raw.run(0x1004).code, 0x2003);  // Session Not Open
  EXPECT_EQ(raw.run(0x1002, {0}).code, 0x201d);
  EXPECT_EQ(raw.run(0x1002, {1}).code, 0x2001);
  // A second OpenSession is refused and its first parameter names the session already open: 1, not
  // the requested 2.
  vt::Raw::Result again = raw.run(0x1002, {2});
  EXPECT_EQ(again.code, 0x201e);
  EXPECT_EQ(again.response.param(0), 1u);
  EXPECT_TRUE(m.session_open());
  EXPECT_EQ(raw.run(0x1005, {0x00090001}).code, 0x2008);        // Invalid Storage ID
  EXPECT_EQ(raw.run(0x1008, {999}).code, 0x2009);               // Invalid Object Handle
  // Object 2 is the MP3 file, so it cannot serve as a parent and the answer is 0x201a instead of
  // an empty list.
  EXPECT_EQ(raw.run(0x1007, {0xffffffff, 0, 2}).code, 0x201a);  // parent is not a folder
  EXPECT_EQ(raw.run(0x100f, {0x00010001}).code, 0x2005);        // FormatStore not offered
  EXPECT_EQ(raw.run(0x1003).code, 0x2001);
  EXPECT_FALSE(m.session_open());
  EXPECT_EQ(raw.run(0x1004).code, 0x2003);
  // Refused requests are logged as well: index 0 is the GetStorageIDs before the session, index 1
  // the OpenSession with id 0, and index 2 the first one that succeeded.
  auto tx = m.transactions();
  ASSERT_GE(tx.size(), 3u);
  EXPECT_EQ(tx[2].code, 0x1002);
  EXPECT_EQ(tx[2].params, std::vector<uint32_t>{1});
  EXPECT_EQ(tx[2].response, 0x2001);
}

// Objects of 0 bytes, whatever holds their content, read as nothing, have the digest of
// nothing and travel as an empty data phase; sending one makes an empty object.
TEST_F(Mtp, EmptyObjectsOfEveryContentKind) {
  char tmpl[] = "/tmp/tarvo-vusb-empty-XXXXXX";
  int const fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  v::MtpConfig c = base_config();
  std::vector<v::Content> kinds = {v::Content(), v::Content::inline_bytes({}),
                                   v::Content::file(tmpl), v::Content::synthetic(3, 0)};
  for (size_t i = 0; i < kinds.size(); i++) {
    v::NewObject o;
    o.handle = uint32_t(40 + i);
    o.name = "empty" + std::to_string(i);
    o.content = kinds[i];
    c.objects.push_back(o);
  }
  v::MtpDevice &m = plug(c);
  vt::Raw raw;
  open(raw);
  for (uint32_t h = 40; h < 40 + kinds.size(); h++) {
    SCOPED_TRACE(h);
    const v::Object *o = m.object(h);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->read(0, 100).empty());
    EXPECT_TRUE(o->read(5, 0).empty());
    EXPECT_EQ(o->digest(), v::digest_bytes(nullptr, 0));
    vt::Raw::Result got = raw.run(0x1009, {h}, nullptr, true);
    EXPECT_EQ(got.code, 0x2001);
    EXPECT_TRUE(got.data.empty());
    got = raw.run(0x101b, {h, 0, 100}, nullptr, true);  // GetPartialObject
    EXPECT_EQ(got.code, 0x2001);
    EXPECT_TRUE(got.data.empty());
  }
  vt::Enc oi;
  oi.u32(0).u16(0x3000).u16(0).u32(0).u16(0).u32(0).u32(0).u32(0).u32(0).u32(0);
  oi.u32(0).u32(0).u16(0).u32(0).u32(0).str("none.bin").u8(0).u8(0).u8(0);
  vt::Raw::Result a = raw.run(0x100c, {0x00010001, 0xffffffff}, &oi.b);
  ASSERT_EQ(a.code, 0x2001);
  // A zero-length packet without a buffer in front of the data container changes nothing.
  uint32_t const t = raw.tid++;
  ASSERT_EQ(raw.write(vt::command(0x100d, t)), 12);
  EXPECT_EQ(usb_bulk_write(raw.h, raw.out, nullptr, 0, 1000), 0);
  ASSERT_EQ(raw.write(vt::data_container(0x100d, t, {})), 12);
  int r;
  EXPECT_EQ(vt::parse(raw.read(512, &r)).code, 0x2001);
  const v::Object *sent = m.object(a.response.param(2));
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(sent->complete);
  EXPECT_EQ(sent->size, 0u);
  EXPECT_TRUE(sent->read(0, 10).empty());
  EXPECT_EQ(sent->digest(), v::digest_bytes(nullptr, 0));
  unlink(tmpl);
}

TEST_F(Mtp, StorageAndObjectDatasets) {
  plug();
  vt::Raw raw;
  open(raw);
  vt::Raw::Result ids = raw.run(0x1004);
  EXPECT_EQ(ids.data, vt::Enc().arr32({0x00010001, 0x00020001}).b);
  vt::Raw::Result si = raw.run(0x1005, {0x00010001});
  // Folders and the playlist take no space. The sum is 4 GiB + 5001 bytes, so of 17179869184 bytes
  // the device reports 12884896887 as free.
  uint64_t used = 3000 + 500 + 501 + kHuge;
  vt::Enc want;
  // StorageInfo: storage type 3, filesystem type 2, access 0 (read and write), capacity, free
  // bytes, and 0xffffffff for a free object count that is not given.
  want.u16(3).u16(2).u16(0).u64(16ull << 30).u64((16ull << 30) - used).u32(0xffffffff);
  want.str("Internal").str("vol");
  EXPECT_EQ(si.data, want.b);
  vt::Raw::Result oi = raw.run(0x1008, {2});
  vt::Enc o;
  // ObjectInfo of the song: storage, format, protection, size, then thumbnail and image fields
  // that are zero here. The next statement goes on with the parent handle 1, the association
  // fields, the file name and the empty date and keyword strings.
  o.u32(0x00010001).u16(0x3009).u16(0).u32(3000).u16(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
  o.u32(1).u16(0).u32(0).u32(0).str("song.mp3").str("").str("").str("");
  EXPECT_EQ(oi.data, o.b);
  // A size of 4 GiB or more does not fit the dataset's 32 bits.
  EXPECT_EQ(vt::le32(raw.run(0x1008, {5}).data.data() + 8), 0xffffffffu);
  // The third parameter selects the parent. 0xffffffff means the root only, so 2 and 6 inside
  // folder 1 are absent; a handle means the direct children of that folder; 0 puts no limit on the
  // parent, which is why the folder filter two lines down finds both 1 and 6.
  EXPECT_EQ(raw.run(0x1007, {0xffffffff, 0, 0xffffffff}).data, vt::Enc().arr32({1, 3, 4, 5, 7}).b);
  EXPECT_EQ(raw.run(0x1007, {0xffffffff, 0, 1}).data, vt::Enc().arr32({2, 6}).b);
  EXPECT_EQ(raw.run(0x1007, {0xffffffff, 0x3001, 0}).data, vt::Enc().arr32({1, 6}).b);
  // A storage without objects answers with an array of count 0, not with an error code.
  EXPECT_EQ(raw.run(0x1007, {0x00020001, 0, 0}).data, vt::Enc().arr32({}).b);
  EXPECT_EQ(raw.run(0x9810, {7}).data, vt::Enc().arr32({2}).b);
}

// Data phases device to host: a 500-byte payload fills one 512-byte packet exactly, so a
// zero-length packet (or a quirk's substitute) must follow; 501 bytes end with a short packet.
struct PhaseCase {
  const char *name;
  uint32_t object;  // 3: 500 bytes, 4: 501 bytes
  int quirk;        // 0 none, 1 no ZLP, 2 pad byte
  // Both vectors need the same length, since the test indexes results with the position in reads.
  // A result is a byte count or a negative error; a last result of 12 marks a case in which the
  // response arrived and the collected bytes can be compared.
  std::vector<int> reads, results;
};

class DataPhase : public Mtp, public ::testing::WithParamInterface<PhaseCase> {};

// In the plain 500-byte case the 0-byte read takes the zero-length packet. Without that packet the
// same read meets the 12-byte response, overflows and loses it, so the next read times out. With
// the pad quirk a 1-byte read takes the padding, while 501 bytes end in a short packet anyway and
// get none: a read of 2 returns 1.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DataPhase,
    ::testing::Values(PhaseCase{"in_500_zlp", 3, 0, {512, 0, 512}, {512, 0, 12}},
                      PhaseCase{"in_501", 4, 0, {512, 512, 512}, {512, 1, 12}},
                      PhaseCase{"in_500_no_zlp", 3, 1, {512, 512}, {512, 12}},
                      PhaseCase{"in_500_no_zlp_zero_read_eats_response",
                                3,
                                1,
                                {512, 0, 512},
                                {512, -EOVERFLOW, -ETIMEDOUT}},
                      PhaseCase{"in_500_pad_byte", 3, 2, {512, 1, 512}, {512, 1, 12}},
                      PhaseCase{
                          "in_501_pad_quirk_needs_no_pad", 4, 2, {512, 2, 512}, {512, 1, 12}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_P(DataPhase, DeviceToHost) {
  const PhaseCase &c = GetParam();
  // The case number switches on at most one of the two quirks; 0 leaves both off.
  cfg.quirks.no_zero_length_packet = c.quirk == 1;
  cfg.quirks.no_zero_length_packet_pad_byte = c.quirk == 2;
  plug(cfg);
  vt::Raw raw;
  open(raw);
  // The 12-byte header and one parameter make 16. Transaction id 5 is chosen freely, and the data
  // and response containers compared below have to repeat it.
  ASSERT_EQ(raw.write(vt::command(0x1009, 5, {c.object})), 16);
  std::vector<uint8_t> all;
  for (size_t i = 0; i < c.reads.size(); i++) {
    int r;
    std::vector<uint8_t> b = raw.read(c.reads[i], &r);
    EXPECT_EQ(r, c.results[i]) << "read " << i;
    all.insert(all.end(), b.begin(), b.end());
  }
  size_t size = c.object == 3 ? 500 : 501;
  // The case whose response was swallowed ends with a timeout, so there is no complete byte stream
  // to compare and only the read results count.
  if (c.results.back() == 12) {
    std::vector<uint8_t> content(size);
    // Seeds 1 and 2 are those base_config() gives to objects 3 and 4.
    v::synthetic_fill(c.object == 3 ? 1 : 2, 0, content.data(), size);
    std::vector<uint8_t> want = vt::data_container(0x1009, 5, content);
    // The padding byte follows the container without being counted in its length field, so it is
    // appended after data_container() has written the length.
    if (c.quirk == 2 && c.object == 3) want.push_back(0);  // the padding byte
    // The response as raw bytes: length 12, type 3, code 0x2001 and transaction id 5, each least
    // significant byte first.
    want.insert(want.end(), {12, 0, 0, 0, 3, 0, 1, 0x20, 5, 0, 0, 0});
    EXPECT_EQ(all, want);
  }
}

// The chunked reads of a PTP host: one packet first, then 15872 and 512 bytes in turn while
// 16384 or more remain, then exactly the rest; and one byte more than the rest when a padding
// device's rest is a multiple of 64.
TEST_F(Mtp, ChunkedHostReadsNeverOverflow) {
  v::NewObject o;
  o.handle = 30;
  o.name = "forty-thousand.bin";
  o.content = v::Content::synthetic(4, 40000);
  cfg.objects.push_back(o);
  // push_back stored a copy, so the same variable can be refilled for the second object.
  o.handle = 31;
  o.name = "one-k.bin";
  // 1012 bytes and the header make 1024, exactly two packets. After the first 512 bytes the rest
  // is 512, a multiple of 64, which is the case where the host asks for one byte more.
  o.content = v::Content::synthetic(4, 1012);
  cfg.objects.push_back(o);
  cfg.quirks.no_zero_length_packet_pad_byte = true;
  plug(cfg);
  vt::Raw raw;
  open(raw);
  raw.write(vt::command(0x1009, raw.tid++, {30}));
  int r;
  // 40000 bytes and the header are 40012. After 512, 15872, 512 and 15872 bytes, 7244 remain,
  // which is below 16384 and so is read in one piece. The data ends in a packet of 76 bytes, so no
  // padding byte follows it even with the quirk on.
  for (int n : {512, 15872, 512, 15872, 7244}) {
    raw.read(n, &r);
    EXPECT_EQ(r, n);
  }
  EXPECT_EQ(vt::parse(raw.read(512, &r)).code, 0x2001);
  raw.write(vt::command(0x1009, raw.tid++, {31}));
  raw.read(512, &r);
  EXPECT_EQ(r, 512);
  raw.read(513, &r);
  EXPECT_EQ(r, 513);  // the rest and the padding byte
  EXPECT_EQ(vt::parse(raw.read(512, &r)).code, 0x2001);
}

TEST_F(Mtp, HostToDeviceDataPhasesNeedTheirTransferEnd) {
  v::MtpDevice &m = plug();
  vt::Raw raw;
  open(raw);
  // With the header, 500 bytes fill one packet and need an empty write to end the transfer; 501
  // bytes leave one byte, whose short packet ends it.
  for (size_t size : {size_t(500), size_t(501)}) {
    vt::Enc oi;
    oi.u32(0).u16(0x3000).u16(0).u32(uint32_t(size)).u16(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    oi.u32(0).u32(0).u16(0).u32(0).u32(0).str("up.bin").u8(0).u8(0).u8(0);
    // SendObjectInfo announces the object and its size. The following SendObject carries no handle
    // of its own, so the two have to come in this order.
    vt::Raw::Result a = raw.run(0x100c, {0x00010001, 0xffffffff}, &oi.b);
    ASSERT_EQ(a.code, 0x2001);
    // The response parameters are storage, parent and new handle, in that order; the handle is the
    // third.
    uint32_t h = a.response.param(2);
    std::vector<uint8_t> content(size);
    v::synthetic_fill(5, 0, content.data(), size);
    // The command and its data container have to carry the same transaction id, so it is taken
    // once and kept.
    uint32_t t = raw.tid++;
    ASSERT_EQ(raw.write(vt::command(0x100d, t)), 12);
    std::vector<uint8_t> dc = vt::data_container(0x100d, t, content);
    ASSERT_EQ(raw.write(std::vector<uint8_t>(dc.begin(), dc.begin() + 512)), 512);
    int r;
    // Probes the device between the last full packet and the end of the transfer. If it answered
    // here, it would be taking the byte count for the end, and the write below would arrive too
    // late to matter.
    raw.read(512, &r);
    EXPECT_EQ(r, -ETIMEDOUT) << "the device waits for the end of the transfer";
    std::vector<uint8_t> rest(dc.begin() + 512, dc.end());
    ASSERT_EQ(raw.write(rest), int(rest.size()));  // 0 bytes: the zero-length packet
    std::vector<uint8_t> resp = raw.read(512, &r);
    EXPECT_EQ(vt::parse(resp).code, 0x2001);
    const v::Object *o = m.object(h);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->complete);
    EXPECT_EQ(o->read(0, size), content);
  }
}

// Covers two ways in which devices place container borders differently from the usual pattern: the
// header in a transfer of its own, and the response in the same transfer as the data.
TEST_F(Mtp, HeaderSentAloneAndGluedResponse) {
  cfg.quirks.split_header = true;
  plug(cfg);
  {
    vt::Raw raw;
    raw.write(vt::command(0x1001, 0));
    int r;
    std::vector<uint8_t> h = raw.read(512, &r);
    ASSERT_EQ(r, 12);
    std::vector<uint8_t> info = expected_device_info(cfg);
    // The length field counts the header and the payload that follows, though only 12 bytes came
    // in this read. A host cannot take the size of the first read for the size of the container.
    EXPECT_EQ(vt::le32(h.data()), 12 + info.size());
    EXPECT_EQ(raw.read(512, &r), info);
    EXPECT_EQ(vt::parse(raw.read(512, &r)).code, 0x2001);
  }
  // The inner scope has ended the life of the first Raw before the bus is cleared; the second half
  // plugs a new device and opens a new connection.
  v::reset();
  cfg.quirks.split_header = false;
  cfg.quirks.glue_response_to_data = true;
  plug(cfg);
  vt::Raw raw;
  open(raw);
  raw.write(vt::command(0x1004, 1));
  int r;
  // The data container is 12 + 4 + 2 * 4 = 24 bytes and the response 12, so one read returns 36
  // bytes. The length in the first header is what tells a host where the response begins.
  std::vector<uint8_t> both = raw.read(512, &r);
  vt::Enc want;
  want.u32(24).u16(2).u16(0x1004).u32(1).arr32({0x00010001, 0x00020001});
  want.u32(12).u16(3).u16(0x2001).u32(1);
  EXPECT_EQ(both, want.b);
}

TEST_F(Mtp, CancelRequestAbandonsTheTransfer) {
  v::MtpDevice &m = plug();
  vt::Raw raw;
  open(raw);
  raw.write(vt::command(0x1009, 1, {5}));
  int r;
  raw.read(16384, &r);
  ASSERT_EQ(r, 16384);
  // The payload of the Still Image class Cancel Request (0x64): code 0x4001 and the id of the
  // transaction to drop, 6 bytes in total.
  std::vector<uint8_t> cancel = vt::Enc().u16(0x4001).u32(1).b;
  EXPECT_EQ(
      usb_control_msg(raw.h, 0x21, 0x64, 0, 0, reinterpret_cast<char *>(cancel.data()), 6, 1000),
      6);
  char st[16];
  // Get Device Status (0x67) returns 4 bytes when it has no parameters: a 16-bit length and, at
  // offset 2, the code. 0x2001 says that the device is ready again.
  ASSERT_EQ(usb_control_msg(raw.h, 0xa1, 0x67, 0, 0, st, sizeof st, 1000), 4);
  EXPECT_EQ(vt::le16(reinterpret_cast<uint8_t *>(st) + 2), 0x2001);
  raw.read(512, &r);
  EXPECT_EQ(r, -ETIMEDOUT);  // nothing of the cancelled transfer is left
  // The cancelled command was written by hand with id 1 and did not go through run(), so the
  // counter is moved on before the next request.
  raw.tid = 2;
  EXPECT_EQ(raw.run(0x1004).code, 0x2001);
  EXPECT_EQ(m.transactions().back().code, 0x1004);
}

// A device that takes in the host's data late: a Cancel Request in SendObject's data phase leaves
// the last bytes out of the object, and the device takes them, with what follows in the same
// transfer, for commands. A command glued to them by a transfer left open is lost; after a
// zero-length packet that ends the transfer, the next command is answered.
TEST_F(Mtp, CancelledDataTakenForCommands) {
  cfg.quirks.cancel_takes_rest_as_commands = 10000;
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended);
    v::reset();
    v::MtpDevice &m = plug(cfg);
    vt::Raw raw;
    open(raw);
    vt::Enc oi;
    oi.u32(0).u16(0x3000).u16(0).u32(100000).u16(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    oi.u32(0).u32(0).u16(0).u32(0).u32(0).str("up.bin").u8(0).u8(0).u8(0);
    vt::Raw::Result a = raw.run(0x100c, {0x00010001, 0xffffffff}, &oi.b);
    ASSERT_EQ(a.code, 0x2001);
    uint32_t h = a.response.param(2);
    std::vector<uint8_t> content(100000);
    v::synthetic_fill(5, 0, content.data(), content.size());
    uint32_t t = raw.tid++;
    ASSERT_EQ(raw.write(vt::command(0x100d, t)), 12);
    std::vector<uint8_t> dc = vt::data_container(0x100d, t, content);
    // 12 + 40948 bytes: a multiple of the packet size, so the transfer goes on.
    ASSERT_EQ(raw.write(std::vector<uint8_t>(dc.begin(), dc.begin() + 40960)), 40960);
    std::vector<uint8_t> cancel = vt::Enc().u16(0x4001).u32(t).b;
    ASSERT_EQ(
        usb_control_msg(raw.h, 0x21, 0x64, 0, 0, reinterpret_cast<char *>(cancel.data()), 6, 1000),
        6);
    const v::Object *o = m.object(h);
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(o->complete);
    EXPECT_EQ(o->size, 40948u - 10000u);
    int r;
    raw.read(512, &r);
    EXPECT_EQ(r, -ETIMEDOUT);  // nothing answered while the transfer is open
    if (ended) raw.write({});
    uint32_t const next = raw.tid;
    raw.write(vt::command(0x1003, raw.tid++));  // CloseSession
    // The 10000 bytes taken for commands, the command glued to them when the transfer was left
    // open: one 8192-byte read and the rest, each answered Operation Not Supported with the id
    // its bytes 8-11 hold.
    for (size_t at : {size_t(0), size_t(8192)}) {
      vt::Container c = vt::parse(raw.read(512, &r));
      EXPECT_EQ(c.code, 0x2005) << at;
      EXPECT_EQ(c.tid, vt::le32(dc.data() + 40960 - 10000 + at + 8)) << at;
    }
    vt::Container own = vt::parse(raw.read(512, &r));
    if (ended) {
      EXPECT_EQ(own.code, 0x2001);
      EXPECT_EQ(own.tid, next);
    } else {
      EXPECT_EQ(r, -ETIMEDOUT);  // the command went into what was taken for commands
    }
  }
}

// What the cancel quirks do on the wire, after a Cancel Request 16 KiB into the 4 GiB object's
// data phase.
TEST_F(Mtp, CancelQuirksOnTheWire) {
  struct Case {
    const char *name;
    // The lambdas in the table capture nothing, which lets them convert to this plain function
    // pointer.
    void (*set)(v::Quirks &);
    int busy;           // Device Busy answers to Get Device Status
    bool halted;        // status reports the IN endpoint halted
    uint64_t leftover;  // bytes still readable on the IN pipe
  } const cases[] = {
      {"StallsIn", [](v::Quirks &q) { q.cancel_stalls_in = true; }, 0, true, 0},
      {"SendsQueued", [](v::Quirks &q) { q.cancel_sends_queued = 10000; }, 0, false, 10000},
      {"Busy", [](v::Quirks &q) { q.cancel_status_busy = 2; }, 2, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty bus and a fresh configuration, so a quirk set by one case
    // cannot show up in the next.
    v::reset();
    v::MtpConfig conf = base_config();
    c.set(conf.quirks);
    plug(conf);
    vt::Raw raw;
    open(raw);
    raw.write(vt::command(0x1009, 1, {5}));
    int r;
    raw.read(16384, &r);
    ASSERT_EQ(r, 16384);
    std::vector<uint8_t> cancel = vt::Enc().u16(0x4001).u32(1).b;
    ASSERT_EQ(
        usb_control_msg(raw.h, 0x21, 0x64, 0, 0, reinterpret_cast<char *>(cancel.data()), 6, 1000),
        6);
    char st[16];
    // The model gives the configured number of busy answers and then its real status. For a value
    // of 2, two polls return 0x2019 and the third, made after this loop, is the one examined
    // below.
    for (int i = 0; i < c.busy; i++) {
      ASSERT_EQ(usb_control_msg(raw.h, 0xa1, 0x67, 0, 0, st, sizeof st, 1000), 4);
      EXPECT_EQ(vt::le16(reinterpret_cast<uint8_t *>(st) + 2), 0x2019);
    }
    int const n = usb_control_msg(raw.h, 0xa1, 0x67, 0, 0, st, sizeof st, 1000);
    // A halted endpoint makes the status 8 bytes long: length, code 0x201f, and a 32-bit parameter
    // with the endpoint address 0x81. Reads fail with -EPIPE until the halt is cleared, and only
    // then does the status go back to the 4-byte OK form.
    if (c.halted) {
      ASSERT_EQ(n, 8);
      EXPECT_EQ(vt::le16(reinterpret_cast<uint8_t *>(st) + 2), 0x201f);
      EXPECT_EQ(uint8_t(st[4]), 0x81);
      raw.read(512, &r);
      EXPECT_EQ(r, -EPIPE);
      ASSERT_EQ(usb_clear_halt(raw.h, 0x81), 0);
      ASSERT_EQ(usb_control_msg(raw.h, 0xa1, 0x67, 0, 0, st, sizeof st, 1000), 4);
    } else {
      ASSERT_EQ(n, 4);
    }
    EXPECT_EQ(vt::le16(reinterpret_cast<uint8_t *>(st) + 2), 0x2001);
    uint64_t left = 0;
    // Drains the IN pipe until a read brings nothing. A response sent after the leftover data
    // would add its 12 bytes to the sum, so the exact comparison below also proves that none came.
    for (;;) {
      raw.read(16384, &r);
      if (r <= 0) break;
      left += uint64_t(r);
    }
    EXPECT_EQ(r, -ETIMEDOUT);
    EXPECT_EQ(left, c.leftover);  // and no response after it
    raw.tid = 2;
    EXPECT_EQ(raw.run(0x1004).code, 0x2001);
  }
}

// A device that lets the write in progress (8192 bytes a write) go on after a Cancel Request:
// read first, the rest of that write comes, with no transfer end and no response after it, and
// the status is OK; asked for its status before, it gives the connection up.
TEST_F(Mtp, CancelFinishesTheWriteInProgress) {
  struct Case {
    const char *name;
    int read;         // bytes of the data phase read before the cancel
    bool read_first;  // the rest is read before the status is asked
    uint64_t leftover;
  } const cases[] = {{"InTheWrite", 15872, true, 512},
                     {"OnAWriteBoundary", 16384, true, 8192},
                     {"StatusFirst", 15872, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    v::reset();
    v::MtpConfig conf = base_config();
    conf.quirks.cancel_finishes_write = 8192;
    plug(conf);
    vt::Raw raw;
    open(raw);
    raw.write(vt::command(0x1009, 1, {5}));
    int r;
    raw.read(c.read, &r);
    ASSERT_EQ(r, c.read);
    std::vector<uint8_t> cancel = vt::Enc().u16(0x4001).u32(1).b;
    ASSERT_EQ(
        usb_control_msg(raw.h, 0x21, 0x64, 0, 0, reinterpret_cast<char *>(cancel.data()), 6, 1000),
        6);
    uint64_t left = 0;
    while (c.read_first) {
      raw.read(512, &r);
      if (r <= 0) break;
      left += uint64_t(r);
    }
    EXPECT_EQ(left, c.leftover);
    char st[16];
    int const n = usb_control_msg(raw.h, 0xa1, 0x67, 0, 0, st, sizeof st, 1000);
    raw.tid = 2;
    if (!c.read_first) {
      EXPECT_EQ(n, -EPIPE);
      EXPECT_EQ(raw.run(0x1004).code, 0);  // silent
      continue;
    }
    ASSERT_EQ(n, 4);
    EXPECT_EQ(vt::le16(reinterpret_cast<uint8_t *>(st) + 2), 0x2001);
    EXPECT_EQ(raw.run(0x1004).code, 0x2001);
  }
}

TEST_F(Mtp, LateCancelLeavesAStuckDeviceSilent) {
  cfg.quirks.stuck_after_late_cancel = true;
  plug(cfg);
  vt::Raw raw;
  open(raw);
  // A cancel while a data phase is under way is a plain cancel.
  raw.write(vt::command(0x1009, 1, {5}));
  int r;
  raw.read(16384, &r);
  std::vector<uint8_t> cancel = vt::Enc().u16(0x4001).u32(1).b;
  // Points into the vector's own storage. The vector is not resized afterwards, so the same six
  // bytes, still naming transaction 1, serve for both cancels.
  char *cbuf = reinterpret_cast<char *>(cancel.data());
  ASSERT_EQ(usb_control_msg(raw.h, 0x21, 0x64, 0, 0, cbuf, 6, 1000), 6);
  raw.tid = 2;
  // This complete transaction shows that the first cancel left the device working, and it puts the
  // next cancel after a response instead of inside a data phase.
  ASSERT_EQ(raw.run(0x1004).code, 0x2001);
  // One after the response went out leaves the device silent.
  ASSERT_EQ(usb_control_msg(raw.h, 0x21, 0x64, 0, 0, cbuf, 6, 1000), 6);
  // A code of 0 stands for no response at all; a refusal would have shown a code of its own.
  EXPECT_EQ(raw.run(0x1004).code, 0);
}

TEST_F(Mtp, WrappedLengthsOfHugeObjects) {
  cfg.quirks.wrapped_length = true;
  plug(cfg);
  vt::Raw raw;
  open(raw);
  vt::Raw::Result info = raw.run(0x1008, {5});
  ASSERT_EQ(info.code, 0x2001);
  // With the quirk the field holds the low 32 bits, 1000, where StorageAndObjectDatasets finds
  // 0xffffffff for the same object.
  EXPECT_EQ(vt::le32(info.data.data() + 8), uint32_t(kHuge));  // ObjectCompressedSize
  raw.write(vt::command(0x1009, raw.tid++, {5}));
  int r;
  std::vector<uint8_t> first = raw.read(512, &r);
  ASSERT_EQ(r, 512);
  // The container length wraps after the header is added: 4 GiB + 1012 becomes 1012. A host that
  // believed it would stop reading long before the end.
  EXPECT_EQ(vt::le32(first.data()), uint32_t(kHuge + 12));
}

TEST_F(Mtp, HugeObjectsBothWaysThroughOpenEndedContainers) {
  v::MtpDevice &m = plug();
  vt::Raw raw;
  open(raw);
  // More than 8 GiB cross the bus from here on, so the log is switched off before the first large
  // transfer.
  v::log().set_enabled(false);
  ASSERT_EQ(raw.write(vt::command(0x1009, 1, {5})), 16);
  // A multiple of the 512-byte packet, so every full read ends on a packet border and a read
  // shorter than this can only be the end of the transfer.
  const int chunk = 1 << 20;
  std::vector<uint8_t> buf(chunk);
  int r = usb_bulk_read(raw.h, 0x81, reinterpret_cast<char *>(buf.data()), chunk, 1000);
  ASSERT_EQ(r, chunk);
  // 0xffffffff marks a length that the field cannot express. The host has to find the end by the
  // short read instead.
  EXPECT_EQ(vt::le32(buf.data()), 0xffffffffu);
  v::Digest d;
  // The first chunk starts with the 12-byte header, which is not content, so both the digest and
  // the total skip it.
  d.update(buf.data() + 12, size_t(r) - 12);
  uint64_t total = uint64_t(r) - 12;
  // Stops at the first short read. The container is 4 GiB + 1012 bytes: 4096 full chunks and a
  // last one of 1012, after which the response can be read on its own.
  while (r == chunk) {
    r = usb_bulk_read(raw.h, 0x81, reinterpret_cast<char *>(buf.data()), chunk, 1000);
    ASSERT_GE(r, 0);
    d.update(buf.data(), size_t(r));
    total += uint64_t(r);
  }
  EXPECT_EQ(total, kHuge);
  EXPECT_EQ(d.value(), v::digest_synthetic(9, kHuge));
  EXPECT_EQ(vt::parse(raw.read(512, &r)).code, 0x2001);

  // Upload: the size travels in SendObjectPropList, the data in a container of 0xffffffff.
  vt::Enc pl;
  // One element: object handle 0, as the object does not exist yet, property 0xdc07 (file name),
  // type 0xffff (string), and the value.
  pl.u32(1).u32(0).u16(0xdc07).u16(0xffff).str("big.bin");
  vt::Raw::Result a = raw.run(
      0x9808, {0x00010001, 0xffffffff, 0x3000, uint32_t(kHuge >> 32), uint32_t(kHuge)}, &pl.b);
  ASSERT_EQ(a.code, 0x2001);
  uint32_t h = a.response.param(2);
  uint32_t t = raw.tid++;
  raw.write(vt::command(0x100d, t));
  vt::Enc hdr;
  hdr.u32(0xffffffff).u16(2).u16(0x100d).u32(t);
  std::vector<uint8_t> out(chunk);
  // The header shares the first chunk with the content, so that chunk carries 1048576 - 12 =
  // 1048564 content bytes and the following ones continue from that offset.
  std::memcpy(out.data(), hdr.b.data(), 12);
  uint64_t sent = 0;
  size_t first = chunk - 12;
  v::synthetic_fill(11, 0, out.data() + 12, first);
  ASSERT_EQ(usb_bulk_write(raw.h, 0x02, reinterpret_cast<char *>(out.data()), chunk, 1000), chunk);
  sent = first;
  while (sent < kHuge) {
    // The last piece is cut to what remains. Its length is not a multiple of 512, so its last
    // packet is short and ends the transfer.
    size_t k = size_t(std::min<uint64_t>(chunk, kHuge - sent));
    v::synthetic_fill(11, sent, out.data(), k);
    ASSERT_EQ(usb_bulk_write(raw.h, 0x02, reinterpret_cast<char *>(out.data()), int(k), 1000),
              int(k));
    sent += k;
  }
  // Sends an empty packet if the container fills its last packet. For the present size 1012 % 512
  // is 500, so the condition is false; it matters if kHuge is changed.
  if ((kHuge + 12) % 512 == 0) usb_bulk_write(raw.h, 0x02, nullptr, 0, 1000);
  EXPECT_EQ(vt::parse(raw.read(512, &r)).code, 0x2001);
  const v::Object *o = m.object(h);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->size, kHuge);
  // The content is compared by digest: the upload used seed 11, unlike the download's 9, so a
  // mix-up of the two objects would be noticed.
  EXPECT_EQ(o->digest(), v::digest_synthetic(11, kHuge));
  EXPECT_EQ(o->content.prefix.size(), 4096u);  // too large to keep; digest and prefix only
}

TEST_F(Mtp, WholeDevicePropertyListAndItsQuirks) {
  plug();
  vt::Raw raw;
  open(raw);
  // GetObjectPropList takes handle, format, property, group and depth. Handle 0xffffffff selects
  // every object and property 0xffffffff every property; n and b from this answer are compared
  // again at the end of the test.
  vt::Raw::Result all = raw.run(0x9805, {0xffffffff, 0, 0xffffffff, 0, 0});
  ASSERT_EQ(all.code, 0x2001);
  const std::vector<uint8_t> &b = all.data;
  uint32_t n = vt::le32(b.data());
  // Decode with a bounded reader of our own and index the elements.
  std::map<std::pair<uint32_t, uint16_t>, std::vector<uint8_t>> el;
  size_t p = 4;
  uint32_t last = 0;
  for (uint32_t i = 0; i < n; i++) {
    ASSERT_LE(p + 8, b.size());
    uint32_t h = vt::le32(&b[p]);
    uint16_t code = vt::le16(&b[p + 4]), type = vt::le16(&b[p + 6]);
    // Handles may repeat but not go down, as the list is in handle order with one element per
    // property.
    EXPECT_GE(h, last);
    last = h;
    p += 8;
    // A string is a count byte and that many 16-bit units; the other types are unsigned integers
    // of fixed width. A type outside this table gives 0 and stops the test, because the position
    // of the next element would be unknown.
    size_t len = type == 0xffff   ? 1 + 2 * b[p]
                 : type == 0x0004 ? 2
                 : type == 0x0006 ? 4
                 : type == 0x0008 ? 8
                 : type == 0x000a ? 16
                                  : 0;
    ASSERT_GT(len, 0u) << std::hex << type;
    ASSERT_LE(p + len, b.size());
    el[{h, code}].assign(b.begin() + long(p), b.begin() + long(p + len));
    p += len;
  }
  EXPECT_EQ(p, b.size());
  // operator[] yields an empty vector for a missing element, which then fails the comparison, but
  // it also inserts that key. The checks for presence below therefore use el.count().
  auto at = [&el](uint32_t h, uint16_t code) { return el[std::make_pair(h, code)]; };
  EXPECT_EQ(at(2, 0xdc07), vt::Enc().str("song.mp3").b);
  EXPECT_EQ(at(2, 0xdc44), vt::Enc().str("Song").b);
  EXPECT_EQ(at(2, 0xdc8b), vt::Enc().u16(4).b);
  EXPECT_EQ(at(2, 0xdc0b), vt::Enc().u32(1).b);
  EXPECT_EQ(at(5, 0xdc04), vt::Enc().u64(kHuge).b);
  EXPECT_EQ(el.count(std::make_pair(3u, uint16_t(0xdc46))),
            0u);  // a property the object does not have
  for (uint32_t h : {1u, 2u, 3u, 4u, 5u, 6u, 7u})
    EXPECT_EQ(el.count(std::make_pair(h, uint16_t(0xdc01))), 1u) << h;
  // One object, one property.
  vt::Raw::Result one = raw.run(0x9805, {2, 0, 0xdc46, 0, 0});
  EXPECT_EQ(one.data, vt::Enc().u32(1).u32(2).u16(0xdc46).u16(0xffff).str("Band").b);
  // Selections the model does not serve: a depth other than none or all below every object,
  // and a selection by group.
  EXPECT_EQ(raw.run(0x9805, {0xffffffff, 0, 0xffffffff, 0, 1}).code, 0xa808);
  // With property 0 the group parameter is what selects, and that is refused with 0xa807; the
  // unsupported depth above has its own code, 0xa808.
  EXPECT_EQ(raw.run(0x9805, {2, 0, 0, 0, 0}).code, 0xa807);
  v::reset();

  cfg.quirks.proplist_all_refused = true;
  plug(cfg);
  vt::Raw r2;
  open(r2);
  EXPECT_EQ(r2.run(0x9805, {0xffffffff, 0, 0xffffffff, 0, 0}).code, 0xa808);
  // The quirk refuses only the request for the whole device; a single object's list still works,
  // which gives a host a way to fall back.
  EXPECT_EQ(r2.run(0x9805, {2, 0, 0xffffffff, 0, 0}).code, 0x2001);
  v::reset();

  // cfg keeps its changes across v::reset(), so the refusing quirk has to be switched off before
  // the next one is tried alone.
  cfg.quirks.proplist_all_refused = false;
  cfg.quirks.proplist_all_short = true;
  plug(cfg);
  vt::Raw r3;
  open(r3);
  vt::Raw::Result s = r3.run(0x9805, {0xffffffff, 0, 0xffffffff, 0, 0});
  // The short answer still announces the full element count but holds fewer bytes, so a reader
  // that trusts the count would run past the end of the data.
  EXPECT_EQ(vt::le32(s.data.data()), n);
  EXPECT_LT(s.data.size(), b.size());
}

// The handles a property list answer names, in the order it names them (integer and text
// values only, as the model sends for these objects).
std::vector<uint32_t> handles_listed(const std::vector<uint8_t> &b) {
  std::vector<uint32_t> out;
  if (b.size() < 4) return out;
  uint32_t n = vt::le32(b.data());
  size_t p = 4;
  for (uint32_t i = 0; i < n && p + 8 <= b.size(); i++) {
    uint32_t h = vt::le32(&b[p]);
    uint16_t type = vt::le16(&b[p + 6]);
    // Skips handle, property code and type. The width then follows from the type: 0x0006 gives (6
    // - 1) / 2 = 2 and so 1 << 2 = 4 bytes, 0x000a gives 16.
    p += 8;
    // Integer types 0x0001..0x000a: 1, 2, 4, 8 or 16 bytes, signed and unsigned in pairs.
    p += type == 0xffff ? 1 + 2 * size_t(b[p]) : size_t(1) << ((type - 1) / 2);
    // Only neighbouring repeats are merged. If an object's elements were split up in the list, its
    // handle would appear twice and the callers' comparisons would fail.
    if (out.empty() || out.back() != h) out.push_back(h);
  }
  return out;
}

// A list of many objects is written as the host reads it: it holds the same elements as the
// objects' own lists one after another, whatever size the host's reads have.
TEST_F(Mtp, LongPropertyListsEqualTheObjectsListsInOrder) {
  // Handles 100 to 699, varied so that elements differ in length: every third object lies in
  // folder 1, odd ones have an artist name of 1 to 39 letters, and the sizes run from 0 to 4193
  // bytes. Element borders thus fall at many different places within the packets.
  for (uint32_t i = 0; i < 600; i++) {
    v::NewObject o;
    o.handle = 100 + i;
    o.parent = i % 3 == 0 ? 1 : 0;
    o.format = i % 2 ? v::fmt::MP3 : v::fmt::UNDEFINED;
    o.name = "file-" + std::to_string(i) + (i % 2 ? ".mp3" : ".bin");
    if (i % 2) o.props = {{v::prop::ARTIST, v::Value::string(std::string(i % 40, 'a'))}};
    o.content = v::Content::synthetic(i, i * 7);
    cfg.objects.push_back(o);
  }
  plug(cfg);
  vt::Raw raw;
  open(raw);
  // Holds four bytes free for the element count, which is known only after the single lists have
  // been added up.
  std::vector<uint8_t> joined(4, 0);
  uint32_t count = 0;
  for (uint32_t h : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
    vt::Raw::Result one = raw.run(0x9805, {h, 0, 0xffffffff, 0, 0});
    ASSERT_EQ(one.code, 0x2001);
    count += vt::le32(one.data.data());
    // Each answer starts with its own count; dropping those 4 bytes leaves the bare elements to be
    // joined. Both loops go up in handle order, as the whole list does.
    joined.insert(joined.end(), one.data.begin() + 4, one.data.end());
  }
  for (uint32_t i = 0; i < 600; i++) {
    vt::Raw::Result one = raw.run(0x9805, {100 + i, 0, 0xffffffff, 0, 0});
    ASSERT_EQ(one.code, 0x2001);
    count += vt::le32(one.data.data());
    joined.insert(joined.end(), one.data.begin() + 4, one.data.end());
  }
  // Puts the sum of the counts into the reserved bytes, least significant first.
  for (int k = 0; k < 4; k++) joined[size_t(k)] = uint8_t(count >> (8 * k));
  EXPECT_EQ(raw.run(0x9805, {0xffffffff, 0, 0xffffffff, 0, 0}).data, joined);
  // Read in pieces of three packets, and one property of every object.
  ASSERT_GE(raw.write(vt::command(0x9805, raw.tid++, {0xffffffff, 0, 0xffffffff, 0, 0})), 0);
  std::vector<uint8_t> pieces = raw.transfer(nullptr, 1536);
  // transfer() returns the container with its header, while joined holds the payload only, hence
  // the 12 bytes of difference here and the offset in the next comparison.
  ASSERT_EQ(pieces.size(), joined.size() + 12);
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), pieces.begin() + 12));
  EXPECT_EQ(vt::parse(raw.transfer()).code, 0x2001);
  vt::Raw::Result names = raw.run(0x9805, {0xffffffff, 0, 0xdc07, 0, 0});
  ASSERT_EQ(names.code, 0x2001);
  // Seven base objects and 600 added ones, each with exactly one file name.
  EXPECT_EQ(vt::le32(names.data.data()), 607u);
  EXPECT_EQ(handles_listed(names.data).size(), 607u);
}

TEST_F(Mtp, PropertyListsPerFolderAndPerObjectOnly) {
  cfg.quirks.proplist_all_refused = true;
  cfg.quirks.proplist_children_refused = {6};
  plug(cfg);
  vt::Raw raw;
  open(raw);
  // Depth 1 lists the objects directly below a folder (with the folder itself), or below the
  // roots for handle 0.
  vt::Raw::Result music = raw.run(0x9805, {1, 0, 0xffffffff, 0, 1});
  ASSERT_EQ(music.code, 0x2001);
  EXPECT_EQ(handles_listed(music.data), (std::vector<uint32_t>{1, 2, 6}));
  vt::Raw::Result root = raw.run(0x9805, {0, 0, 0xffffffff, 0, 1});
  ASSERT_EQ(root.code, 0x2001);
  EXPECT_EQ(handles_listed(root.data), (std::vector<uint32_t>{1, 3, 4, 5, 7}));
  EXPECT_EQ(raw.run(0x9805, {6, 0, 0xffffffff, 0, 1}).code, 0x2002);
  EXPECT_EQ(raw.run(0x9805, {6, 0, 0xffffffff, 0, 0}).code, 0x2001);
  v::reset();

  cfg.quirks = v::Quirks();
  cfg.quirks.proplist_object_only = true;
  plug(cfg);
  vt::Raw r2;
  open(r2);
  EXPECT_EQ(r2.run(0x9805, {0xffffffff, 0, 0xffffffff, 0, 0}).code, 0xa808);
  EXPECT_EQ(r2.run(0x9805, {1, 0, 0xffffffff, 0, 1}).code, 0xa808);
  EXPECT_EQ(r2.run(0x9805, {0, 0, 0xffffffff, 0, 1}).code, 0xa808);
  vt::Raw::Result one = r2.run(0x9805, {2, 0, 0xffffffff, 0, 0});
  ASSERT_EQ(one.code, 0x2001);
  EXPECT_EQ(handles_listed(one.data), (std::vector<uint32_t>{2}));
  v::reset();

  // A device that takes every list of a folder for the folder's own: its children never come.
  cfg.quirks = v::Quirks();
  cfg.quirks.proplist_depth_ignored = true;
  plug(cfg);
  vt::Raw r3;
  open(r3);
  vt::Raw::Result folder = r3.run(0x9805, {1, 0, 0xffffffff, 0, 1});
  ASSERT_EQ(folder.code, 0x2001);
  EXPECT_EQ(handles_listed(folder.data), (std::vector<uint32_t>{1}));
  vt::Raw::Result top = r3.run(0x9805, {0, 0, 0xffffffff, 0, 1});
  ASSERT_EQ(top.code, 0x2001);
  EXPECT_EQ(vt::le32(top.data.data()), 0u);
  EXPECT_EQ(r3.run(0x9805, {99, 0, 0xffffffff, 0, 1}).code, 0x2009);
  EXPECT_EQ(handles_listed(r3.run(0x9805, {0xffffffff, 0, 0xffffffff, 0, 0}).data).size(), 7u);
}

TEST_F(Mtp, TransactionsAreCountedAndChargedVirtualTime) {
  cfg.transaction_latency_ns = 10000000;
  v::MtpDevice &dev = plug(cfg);
  // Drops what plugging the device may have logged, so the log can be compared with the device's
  // own counter.
  v::log().clear();
  vt::Raw raw;
  open(raw);
  raw.run(0x1001, {});
  raw.run(0x1004, {});
  raw.run(0x9999, {});  // refused, still a round trip
  // OpenSession counts too: four transactions at 10 ms each make 40 ms of virtual time.
  EXPECT_EQ(dev.transaction_count(), 4u);
  EXPECT_EQ(dev.virtual_time_ns(), 40000000u);
  EXPECT_EQ(v::request_containers(v::log().entries()), 4u);
  // The new latency applies to later transactions only: the 40 ms already charged stay, and one
  // more request at 5 ms makes 45 ms.
  dev.set_transaction_latency(5000000);
  raw.run(0x1001, {});
  EXPECT_EQ(dev.virtual_time_ns(), 45000000u);
  dev.reset_counters();
  EXPECT_EQ(dev.transaction_count(), 0u);
  EXPECT_EQ(dev.virtual_time_ns(), 0u);
  raw.run(0x1001, {});
  EXPECT_EQ(dev.transaction_count(), 1u);
}

// With the link model on, a transaction costs its bulk calls on the same clock: the latency
// comes once the command has arrived, before the answer goes out.
TEST_F(Mtp, TheLinkModelChargesBulkCallsAroundTheLatency) {
  cfg.transaction_latency_ns = 10000000;
  v::MtpDevice &dev = plug(cfg);
  vt::Raw raw;
  open(raw);
  v::device_of(dev).set_link(v::LinkSpeed::kHighSpeed);
  dev.reset_counters();
  v::log().clear();
  ASSERT_EQ(raw.run(0x1001, {}).code, 0x2001);
  std::vector<v::LogEntry> const e = v::log().entries();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0].call, v::Call::bulk_write);
  EXPECT_EQ(e[0].start_ns, 125000u);  // 100 us, then the next microframe
  EXPECT_GE(e[1].start_ns, e[0].end_ns + 10000000);
  for (size_t i = 1; i < e.size(); i++) EXPECT_GT(e[i].start_ns, e[i - 1].end_ns) << i;
  EXPECT_EQ(dev.virtual_time_ns(), v::device_of(dev).virtual_time_ns());
  EXPECT_EQ(dev.virtual_time_ns(), e.back().end_ns);
  EXPECT_GT(dev.virtual_time_ns(), 10000000u);
}

// The commands file takes the operation code of every request container, the log on or off,
// and nothing of data phases or responses; it stops when set to nothing.
TEST_F(Mtp, CommandsFileListsTheRequestsSent) {
  plug(cfg);
  char tmpl[] = "/tmp/tarvo-commands-XXXXXX";
  int const fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  v::log().set_enabled(false);
  ASSERT_TRUE(v::log().set_commands_file(tmpl));
  vt::Raw raw;
  open(raw);
  std::vector<uint8_t> name = vt::Enc().str("renamed.mp3").b;
  raw.run(0x9804, {2, 0xdc07}, &name);
  raw.run(0x1008, {2});
  ASSERT_TRUE(v::log().set_commands_file(""));
  raw.run(0x1001, {});
  FILE *f = fopen(tmpl, "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[64];
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  fclose(f);
  unlink(tmpl);
  EXPECT_EQ(text, "1002\n9804\n1008\n");
  EXPECT_FALSE(v::log().set_commands_file("/nonexistent-dir/commands"));
}

TEST_F(Mtp, PropertyDescriptionsByteForByte) {
  plug();
  vt::Raw raw;
  open(raw);
  // Fields in order: property, data type, writable flag, default value, group, form. Form 1 is a
  // range with minimum 0, maximum 100 and step 1; form 2, in the next check, is a list of two
  // allowed values; form 0, for the size, sets no limits.
  EXPECT_EQ(raw.run(0x9802, {0xdc8a, 0x3009}).data,
            vt::Enc().u16(0xdc8a).u16(4).u8(1).u16(0).u32(0).u8(1).u16(0).u16(100).u16(1).b);
  EXPECT_EQ(raw.run(0x9802, {0xdc03, 0x3009}).data,
            vt::Enc().u16(0xdc03).u16(4).u8(1).u16(0).u32(0).u8(2).u16(2).u16(0).u16(1).b);
  EXPECT_EQ(raw.run(0x9802, {0xdc04, 0x3009}).data,
            vt::Enc().u16(0xdc04).u16(8).u8(0).u64(0).u32(0).u8(0).b);
  // Two different refusals: 0x1234 is a format the device does not know, while 0x3001 is known but
  // its objects have no such property.
  EXPECT_EQ(raw.run(0x9802, {0xdc8a, 0x1234}).code, 0x200b);
  EXPECT_EQ(raw.run(0x9802, {0xdc8a, 0x3001}).code, 0xa801);
  // BatteryLevel with a range whose maximum is 4, current level 3.
  EXPECT_EQ(raw.run(0x1014, {0x5001}).data,
            vt::Enc().u16(0x5001).u16(2).u8(0).u8(4).u8(3).u8(1).u8(0).u8(4).u8(1).b);
  EXPECT_EQ(raw.run(0x1015, {0xd402}).data, vt::Enc().str("Acme Player").b);
  EXPECT_EQ(raw.run(0x1014, {0x5555}).code, 0x200a);
  vt::Raw::Result props = raw.run(0x9801, {0x3001});
  ASSERT_EQ(props.code, 0x2001);
  EXPECT_GE(vt::le32(props.data.data()), 11u);
}

TEST_F(Mtp, WritesValidateAgainstDescriptions) {
  v::MtpDevice &m = plug();
  vt::Raw raw;
  open(raw);
  // The description allows 0 to 100, so 50 is stored and 150 is refused as a bad value (0xa803). A
  // single byte for a 16-bit property is refused by its size instead (0xa802), and the read-only
  // object size with 0x200f.
  std::vector<uint8_t> v50 = vt::Enc().u16(50).b, v150 = vt::Enc().u16(150).b;
  EXPECT_EQ(raw.run(0x9804, {2, 0xdc8a}, &v50).code, 0x2001);
  EXPECT_EQ(raw.run(0x9804, {2, 0xdc8a}, &v150).code, 0xa803);
  std::vector<uint8_t> odd = vt::Enc().u8(1).b;
  EXPECT_EQ(raw.run(0x9804, {2, 0xdc8a}, &odd).code, 0xa802);
  std::vector<uint8_t> size = vt::Enc().u64(1).b;
  EXPECT_EQ(raw.run(0x9804, {2, 0xdc04}, &size).code, 0x200f);
  std::vector<uint8_t> name = vt::Enc().str("renamed.mp3").b;
  EXPECT_EQ(raw.run(0x9804, {2, 0xdc07}, &name).code, 0x2001);
  EXPECT_EQ(m.object(2)->name_utf8(), "renamed.mp3");
  // Still 50: the refused writes that came later did not touch the stored value.
  EXPECT_EQ(m.object(2)->property(0xdc8a)->u, 50u);
  // SetObjectPropList stops at the first bad element and names it.
  vt::Enc list;
  // Two elements for object 2: a valid artist, then a track number of 101, one above the maximum.
  list.u32(2).u32(2).u16(0xdc46).u16(0xffff).str("New Band").u32(2).u16(0xdc8a).u16(4).u16(101);
  vt::Raw::Result r = raw.run(0x9806, {}, &list.b);
  EXPECT_EQ(r.code, 0xa803);
  // The parameter is the zero-based index of the refused element. The one before it stays applied,
  // as the artist check shows: the list is not undone as a whole.
  EXPECT_EQ(r.response.param(0), 1u);
  EXPECT_EQ(m.object(2)->text(0xdc46), "New Band");
  std::vector<uint8_t> friendly = vt::Enc().str("Renamed").b;
  EXPECT_EQ(raw.run(0x1016, {0xd402}, &friendly).code, 0x2001);
  EXPECT_EQ(m.device_prop(0xd402)->current.text(), "Renamed");
  std::vector<uint8_t> level = vt::Enc().u8(2).b;
  EXPECT_EQ(raw.run(0x1016, {0x5001}, &level).code, 0x200f);
}

TEST_F(Mtp, CreateDeleteReferencesAndStorageRules) {
  v::MtpDevice &m = plug();
  vt::Raw raw;
  open(raw);
  vt::Enc folder;
  folder.u32(0).u16(0x3001).u16(0).u32(0).u16(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
  // Association type 1 marks a generic folder. The same dataset is sent again below with other
  // targets, so only the storage and parent parameters decide those results.
  folder.u32(0).u16(1).u32(0).u32(0).str("New").u8(0).u8(0).u8(0);
  vt::Raw::Result f = raw.run(0x100c, {0x00010001, 1}, &folder.b);
  ASSERT_EQ(f.code, 0x2001);
  uint32_t fh = f.response.param(2);
  EXPECT_EQ(f.response.param(1), 1u);
  char ev[24];
  // The event arrives on the interrupt endpoint 0x83 as a container of type 4 with the new handle
  // as its one parameter: 12 + 4 = 16 bytes. It carries the transaction id of the request that
  // created the folder.
  ASSERT_EQ(usb_interrupt_read(raw.h, 0x83, ev, sizeof ev, 1000), 16);  // ObjectAdded
  EXPECT_EQ(std::vector<uint8_t>(ev, ev + 16),
            vt::Enc().u32(16).u16(4).u16(0x4002).u32(f.response.tid).u32(fh).b);
  EXPECT_EQ(m.object(fh)->parent, 1u);
  EXPECT_EQ(raw.run(0x100c, {0x00020001, 0xffffffff}, &folder.b).code, 0x200e);  // read-only card
  EXPECT_EQ(raw.run(0x100c, {0x00070001, 0xffffffff}, &folder.b).code, 0x2008);
  EXPECT_EQ(raw.run(0x100c, {0x00010001, 2}, &folder.b).code, 0x201a);
  std::vector<uint8_t> short_list = vt::Enc().u16(1).b;  // an element count cut short
  EXPECT_EQ(raw.run(0x9808, {0x00010001, 0xffffffff, 0x3000, 0, 8}, &short_list).code, 0xa806);
  std::vector<uint8_t> empty_list = vt::Enc().u32(0).b;
  // The size parameters are high 8 and low 0, which is 8 * 4 GiB = 32 GiB on a storage of 16 GiB.
  EXPECT_EQ(raw.run(0x9808, {0x00010001, 0xffffffff, 0x3000, 8, 0}, &empty_list).code,
            0x200c);  // 32 GiB: Store Full
  std::vector<uint8_t> none;
  // The folder made above needs no SendObject and the refused creations left nothing pending, so
  // there is no object for this data.
  EXPECT_EQ(raw.run(0x100d, {}, &none).code, 0x2015);  // SendObject without an object info
  std::vector<uint8_t> refs = vt::Enc().arr32({2, 3}).b, bad = vt::Enc().arr32({2, 77}).b;
  EXPECT_EQ(raw.run(0x9811, {7}, &refs).code, 0x2001);
  // Handle 77 does not exist. The whole list is refused and the earlier {2, 3} stays in place.
  EXPECT_EQ(raw.run(0x9811, {7}, &bad).code, 0xa804);
  EXPECT_EQ(m.object(7)->references, (std::vector<uint32_t>{2, 3}));
  // Deleting a folder takes its contents and drops references to them.
  EXPECT_EQ(raw.run(0x100b, {1, 0}).code, 0x2001);
  // The new folder fh was created inside folder 1 and goes with it, along with the song and the
  // inner folder.
  for (uint32_t h : {1u, 2u, 6u, fh}) EXPECT_EQ(m.object(h), nullptr) << h;
  EXPECT_EQ(m.object(7)->references, (std::vector<uint32_t>{3}));
  EXPECT_EQ(raw.run(0x100b, {1, 0}).code, 0x2009);
}

// ---- Android's partial reads and edits ----

std::vector<uint8_t> synthetic(uint64_t seed, uint64_t off, size_t n) {
  std::vector<uint8_t> b(n);
  v::synthetic_fill(seed, off, b.data(), n);
  return b;
}

// GetPartialObject64 reads at a 64-bit offset, low half first; a read from the end gives no byte,
// one from past it is refused. Its response gives the count sent.
TEST_F(Mtp, PartialReadsAtOffsetsOfFourGigabytesAndMore) {
  cfg.operations.clear();
  plug(cfg);
  vt::Raw raw;
  open(raw);
  uint64_t const at = kHuge - 10;
  vt::Raw::Result r = raw.run(0x95c1, {5, uint32_t(at), uint32_t(at >> 32), 100}, nullptr, true);
  EXPECT_EQ(r.code, 0x2001);
  EXPECT_EQ(r.data, synthetic(9, at, 10));
  EXPECT_EQ(r.response.param(0), 10u);
  r = raw.run(0x95c1, {5, uint32_t(kHuge), uint32_t(kHuge >> 32), 1}, nullptr, true);
  EXPECT_EQ(r.code, 0x2001);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(raw.run(0x95c1, {5, uint32_t(kHuge + 1), uint32_t(kHuge >> 32), 1}).code, 0x201d);
  EXPECT_EQ(raw.run(0x95c1, {1, 0, 0, 1}).code, 0x2009);  // a folder has no data
}

// Devices that cap each partial read, and devices that send more than asked.
TEST_F(Mtp, PartialReadQuirks) {
  struct Case {
    uint32_t limit, longer_by;
    size_t sent;
  } const cases[] = {{0, 0, 100}, {64, 0, 64}, {0, 3, 103}, {64, 3, 67}};
  for (Case const &c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.longer_by));
    v::reset();
    v::MtpConfig conf = base_config();
    conf.operations.clear();
    conf.quirks.partial_read_limit = c.limit;
    conf.quirks.partial_reads_longer_by = c.longer_by;
    plug(conf);
    vt::Raw raw;
    open(raw);
    for (uint16_t op : {uint16_t(0x101b), uint16_t(0x95c1)}) {
      std::vector<uint32_t> params = op == 0x101b ? std::vector<uint32_t>{2, 1000, 100}
                                                  : std::vector<uint32_t>{2, 1000, 0, 100};
      vt::Raw::Result r = raw.run(op, params, nullptr, true);
      EXPECT_EQ(r.code, 0x2001);
      EXPECT_EQ(r.data, synthetic(7, 1000, c.sent)) << op;
    }
  }
}

// An edit changes the object in place between BeginEditObject and EndEditObject: writes past the
// end make it longer (a gap reads as zeros), TruncateObject cuts it, and the end raises
// ObjectInfoChanged. Outside an edit the operations are refused.
TEST_F(Mtp, EditsChangeTheObjectInPlace) {
  cfg.operations.clear();
  v::MtpDevice &m = plug(cfg);
  vt::Raw raw;
  open(raw);
  std::vector<uint8_t> want = synthetic(7, 0, 3000);
  std::vector<uint8_t> const patch = {1, 2, 3, 4, 5};
  EXPECT_EQ(raw.run(0x95c2, {2, 0, 0, 5}, &patch).code, 0x2002);  // no edit open
  EXPECT_EQ(raw.run(0x95c4, {1}).code, 0x2002);                   // a folder
  EXPECT_EQ(raw.run(0x95c4, {99}).code, 0x2009);
  ASSERT_EQ(raw.run(0x95c4, {2}).code, 0x2001);
  vt::Raw::Result r = raw.run(0x95c2, {2, 10, 0, 5}, &patch);
  EXPECT_EQ(r.code, 0x2001);
  EXPECT_EQ(r.response.param(0), 5u);
  std::copy(patch.begin(), patch.end(), want.begin() + 10);
  EXPECT_EQ(raw.run(0x95c2, {2, 3010, 0, 5}, &patch).code, 0x2001);
  want.resize(3010, 0);
  want.insert(want.end(), patch.begin(), patch.end());
  EXPECT_EQ(raw.run(0x95c2, {2, 0, 0, 6}, &patch).code, 0x2007);  // the count is not the data's
  EXPECT_EQ(m.object(2)->read(0, 4000), want);
  EXPECT_EQ(raw.run(0x95c3, {2, 2000, 0}).code, 0x2001);
  want.resize(2000);
  EXPECT_EQ(m.object(2)->size, 2000u);
  char ev[24];
  while (usb_interrupt_read(raw.h, 0x83, ev, sizeof ev, 1) > 0) {
  }
  ASSERT_EQ(raw.run(0x95c5, {2}).code, 0x2001);
  ASSERT_EQ(usb_interrupt_read(raw.h, 0x83, ev, sizeof ev, 1000), 16);
  EXPECT_EQ(vt::le16(reinterpret_cast<uint8_t *>(ev) + 6), 0x4007);
  EXPECT_EQ(raw.run(0x95c5, {2}).code, 0x2002);
  EXPECT_EQ(raw.run(0x95c3, {2, 0, 0}).code, 0x2002);
  EXPECT_EQ(m.object(2)->read(0, 4000), want);
  EXPECT_EQ(raw.run(0x1009, {2}, nullptr, true).data, want);
  // The object's size as the device reports it.
  EXPECT_EQ(vt::le32(raw.run(0x1008, {2}, nullptr, true).data.data() + 8), 2000u);
}

TEST_F(Mtp, MoveThatLeavesTheObjectWhereItWas) {
  cfg.operations.clear();
  cfg.quirks.move_leaves_object = true;
  v::MtpDevice &m = plug(cfg);
  vt::Raw raw;
  open(raw);
  EXPECT_EQ(raw.run(0x1019, {3, 0x00010001, 1}).code, 0x2001);
  EXPECT_EQ(m.object(3)->parent, 0u);
  m.quirks().move_leaves_object = false;
  EXPECT_EQ(raw.run(0x1019, {3, 0x00010001, 1}).code, 0x2001);
  EXPECT_EQ(m.object(3)->parent, 1u);
}

// Devices that delete folders only once they are empty, and ones that empty a folder and keep it.
TEST_F(Mtp, FolderDeletesOfOtherDevices) {
  cfg.quirks.refuses_full_folder_delete = true;
  v::MtpDevice &refusing = plug(cfg);
  vt::Raw raw;
  open(raw);
  EXPECT_EQ(raw.run(0x100b, {1, 0}).code, 0x200f);
  for (uint32_t h : {1u, 2u, 6u}) EXPECT_NE(refusing.object(h), nullptr) << h;
  EXPECT_EQ(raw.run(0x100b, {6, 0}).code, 0x2001);  // empty
  EXPECT_EQ(raw.run(0x100b, {2, 0}).code, 0x2001);
  EXPECT_EQ(raw.run(0x100b, {1, 0}).code, 0x2001);  // emptied
  EXPECT_EQ(refusing.object(1), nullptr);
  v::reset();

  cfg.quirks = v::Quirks();
  cfg.quirks.folder_delete_keeps_folder = true;
  v::MtpDevice &keeping = plug(cfg);
  vt::Raw r2;
  open(r2);
  EXPECT_EQ(r2.run(0x100b, {1, 0}).code, 0x2001);
  EXPECT_NE(keeping.object(1), nullptr);
  for (uint32_t h : {2u, 6u}) EXPECT_EQ(keeping.object(h), nullptr) << h;
  EXPECT_EQ(r2.run(0x1007, {0xffffffff, 0, 1}).data, vt::Enc().u32(0).b);
}

// ---- faults ----

struct FaultCase {
  const char *name;
  v::Fault fault;
  uint16_t op;        // run twice
  // Response codes are positive and read errors negative, so one int holds either, and the test
  // picks its check by the sign.
  int first, second;  // response codes, or negative read errors
};

// By default a fault fires once. A times value of 0 keeps it firing, as the refuse_always case
// shows by expecting the refusal in both runs; code is the response code of a refusal.
v::Fault make(v::Fault::Action a, uint16_t op, uint16_t code = 0x2002, uint32_t times = 1) {
  v::Fault f;
  f.action = a;
  f.operation = op;
  f.code = code;
  f.times = times;
  return f;
}

class Faults : public Mtp, public ::testing::WithParamInterface<FaultCase> {};

INSTANTIATE_TEST_SUITE_P(
    Switches, Faults,
    ::testing::Values(
        FaultCase{"refuse_once", make(v::Fault::kRefuse, 0x1004, 0x2004), 0x1004, 0x2004, 0x2001},
        FaultCase{"refuse_always", make(v::Fault::kRefuse, 0x1004, 0x2002, 0), 0x1004, 0x2002,
                  0x2002},
        FaultCase{"busy", make(v::Fault::kBusy, 0x1004), 0x1004, 0x2019, 0x2001},
        FaultCase{"timeout", make(v::Fault::kTimeout, 0x1004), 0x1004, -ETIMEDOUT, 0x2001},
        FaultCase{"stall", make(v::Fault::kStall, 0x1004), 0x1004, -EPIPE, 0x2001},
        FaultCase{"other_operation_untouched", make(v::Fault::kRefuse, 0x1005), 0x1004, 0x2001,
                  0x2001}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_P(Faults, FireAsConfigured) {
  const FaultCase &c = GetParam();
  cfg.faults.push_back(c.fault);
  // The USB side of the same device, needed to look at the halt state of the endpoint.
  v::Device &dev = v::device_of(plug(cfg));
  vt::Raw raw;
  open(raw);
  for (int want : {c.first, c.second}) {
    vt::Raw::Result r = raw.run(c.op);
    if (want < 0) {
      EXPECT_EQ(r.error, want);
      // A stall leaves the IN endpoint halted. Without clearing it the second run would end in
      // -EPIPE again, though the fault itself has fired its one time.
      if (want == -EPIPE) {
        EXPECT_TRUE(dev.halted(0x81));
        EXPECT_EQ(usb_clear_halt(raw.h, 0x81), 0);
      }
    } else {
      EXPECT_EQ(r.code, want);
    }
  }
}

TEST_F(Mtp, DataFaultsAndHeaderQuirks) {
  v::Fault s = make(v::Fault::kShortData, 0x1004);
  s.short_by = 4;
  v::Fault mal = make(v::Fault::kMalformed, 0x1001);
  mal.payload = {1, 2, 3};
  v::Fault lng = make(v::Fault::kLongData, 0x1005);
  lng.bytes = 1;
  v::Fault raw_data = make(v::Fault::kRawData, 0x1008);
  raw_data.payload = {0x20, 0, 0, 0, 2};
  v::Fault raw_resp = make(v::Fault::kRawResponse, 0x1003);
  raw_resp.payload = {0x08, 0, 0, 0, 3, 0, 1, 0x20};
  // Each fault is tied to a different operation, so the five requests below meet one fault each
  // and their order does not mix them. The two quirks act on containers throughout.
  cfg.faults = {s, mal, lng, raw_data, raw_resp};
  cfg.quirks.foreign_data_code = 0x2019;
  cfg.quirks.wrong_response_transaction_id = 1;
  plug(cfg);
  vt::Raw raw;
  raw.write(vt::command(0x1001, 0));
  int r;
  // Length 15 is the header plus the 3 payload bytes, and the code field holds 0x2019 from the
  // quirk instead of the operation 0x1001. The response that follows carries transaction id 1
  // although the request had 0.
  EXPECT_EQ(raw.read(512, &r), vt::hexbytes("0f000000 0200 1920 00000000 010203"));
  EXPECT_EQ(raw.read(512, &r), vt::hexbytes("0c000000 0300 0120 01000000"));
  raw.write(vt::command(0x1002, 0, {1}));
  raw.read(512, &r);
  raw.write(vt::command(0x1004, 1));
  std::vector<uint8_t> d = raw.read(512, &r);
  EXPECT_EQ(vt::le32(d.data()), 24u);  // announces two storage ids ...
  // Two ids need 12 + 4 + 2 * 4 = 24 bytes, and short_by takes 4 off the data but not off the
  // length field.
  EXPECT_EQ(d.size(), 20u);            // ... and carries four bytes less
  raw.read(512, &r);
  raw.write(vt::command(0x1005, 2, {0x00010001}));
  d = raw.read(512, &r);
  EXPECT_EQ(d.size(), vt::le32(d.data()) + 1);  // one byte more than announced
  raw.read(512, &r);
  raw.write(vt::command(0x1008, 3, {2}));
  // The raw payload replaces the whole container, header included: a length field of 32 and one
  // byte more, five bytes in all.
  EXPECT_EQ(raw.read(512, &r), vt::hexbytes("2000000002"));
  raw.read(512, &r);
  raw.write(vt::command(0x1003, 4));
  // A response of 8 bytes stops after the code, without a transaction id. Its length field agrees
  // with that, so only the size tells it apart from a normal one.
  EXPECT_EQ(raw.read(512, &r), vt::hexbytes("08000000 0300 0120"));
}

TEST_F(Mtp, DisconnectFaultAndDeviceQuirks) {
  v::Fault f = make(v::Fault::kDisconnect, 0x1009);
  f.bytes = 1000;
  cfg.faults = {f};
  cfg.quirks.unsupported_operations = {0x9805};
  // An empty list does not switch the operations off: 0x1008, 0x1009 and 0x9804 are still served
  // below. Only the operation named in the quirk is refused.
  cfg.operations.clear();
  cfg.quirks.ascii_names_only = true;
  cfg.quirks.ogg_as_undefined = true;
  v::NewObject ogg;
  ogg.handle = 20;
  ogg.format = v::fmt::OGG;
  ogg.name = "tune.ogg";
  cfg.objects.push_back(ogg);
  v::MtpDevice &m = plug(cfg);
  vt::Raw raw;
  open(raw);
  EXPECT_EQ(raw.run(0x9805, {2, 0, 0xffffffff, 0, 0}).code, 0x2005);
  vt::Raw::Result info = raw.run(0x1001);
  // The count sits behind 8 bytes of versions and extension id, a string of 1 + 2 * 20 bytes (19
  // characters and the terminator) and 2 bytes of functional mode, at offset 51. The entries start
  // 4 bytes later.
  uint32_t nops = vt::le32(info.data.data() + 8 + 1 + 2 * 20 + 2);
  for (uint32_t i = 0; i < nops; i++)
    EXPECT_NE(vt::le16(info.data.data() + 8 + 1 + 40 + 2 + 4 + 2 * i), 0x9805);
  // The format is changed only in what the host is told; the model's own object keeps OGG, as the
  // next check shows.
  EXPECT_EQ(vt::le16(raw.run(0x1008, {20}).data.data() + 4), 0x3000);
  EXPECT_EQ(m.object(20)->format, v::fmt::OGG);
  std::vector<uint8_t> name = vt::Enc().u8(2).u16(0xe9).u16(0).b;  // "é"
  EXPECT_EQ(raw.run(0x9804, {2, 0xdc07}, &name).code, 0xa803);
  raw.write(vt::command(0x1009, raw.tid++, {2}));
  int r;
  // The fault is set to 1000 bytes into a 3012-byte container, so the first packet still arrives
  // and the device disappears during the second read.
  raw.read(512, &r);
  EXPECT_EQ(r, 512);
  raw.read(16384, &r);
  EXPECT_EQ(r, -ENODEV);
  EXPECT_FALSE(v::device_of(m).plugged());
}

TEST_F(Mtp, ProbeAndReleaseQuirksSilenceTheDevice) {
  cfg.usb.os.present = true;
  cfg.quirks.needs_os_descriptor_probe = true;
  cfg.quirks.hangs_after_interface_release = true;
  plug(cfg);
  vt::Raw raw;
  EXPECT_EQ(raw.run(0x1001).error, -ETIMEDOUT);
  unsigned char b[1024];
  // The two steps of the Microsoft OS descriptor probe: the string descriptor at index 0xee, then
  // the vendor request with index 4 for the compatible id. The device answered nothing before them
  // and responds right after.
  usb_get_descriptor(raw.h, 3, 0xee, b, sizeof b);
  usb_control_msg(raw.h, 0xc0, 0xfe, 0, 4, reinterpret_cast<char *>(b), 1024, 1000);
  EXPECT_EQ(raw.run(0x1001).code, 0x2001);
  // The interface is claimed so that it can be released: it is the release that silences the
  // device, and the earlier probe does not help any more.
  ASSERT_EQ(usb_claim_interface(raw.h, 0), 0);
  ASSERT_EQ(usb_release_interface(raw.h, 0), 0);
  EXPECT_EQ(raw.run(0x1001).error, -ETIMEDOUT);
}

// A configuration set while configured is a light reset: with the quirk on, the function
// restarts N transactions later and has no session, GetDeviceInfo included, until OpenSession.
// A set from the unconfigured state, or with the quirk off, changes nothing.
TEST_F(Mtp, LightResetRestartsTheFunctionLater) {
  cfg.quirks.session_lost_after_reconfiguration = 2;
  v::MtpDevice &m = plug(cfg);
  vt::Raw raw;
  unsigned char value = 0xff;
  ASSERT_EQ(usb_control_msg(raw.h, 0x80, 8, 0, 0, reinterpret_cast<char *>(&value), 1, 1000), 1);
  EXPECT_EQ(value, 1);  // configured at plug-in, as the kernel does
  ASSERT_EQ(usb_set_configuration(raw.h, 1), 0);
  open(raw);
  EXPECT_EQ(raw.run(0x1001).code, 0x2001);
  EXPECT_EQ(raw.run(0x1004).code, 0x2003);  // the third transaction meets the restart
  EXPECT_FALSE(m.session_open());
  EXPECT_EQ(raw.run(0x1001).code, 0x2003);
  EXPECT_EQ(raw.run(0x1002, {1}).code, 0x2001);
  EXPECT_EQ(raw.run(0x1001).code, 0x2001);
  EXPECT_EQ(raw.run(0x1004).code, 0x2001);
  // Unconfiguring disables the function as well; configuring it from there is no light reset.
  ASSERT_EQ(usb_set_configuration(raw.h, 0), 0);
  ASSERT_EQ(usb_control_msg(raw.h, 0x80, 8, 0, 0, reinterpret_cast<char *>(&value), 1, 1000), 1);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(raw.run(0x1004).code, 0x2001);
  EXPECT_EQ(raw.run(0x1004).code, 0x2001);
  EXPECT_EQ(raw.run(0x1004).code, 0x2003);
  ASSERT_EQ(usb_set_configuration(raw.h, 1), 0);
  open(raw);
  for (int i = 0; i < 5; i++) EXPECT_EQ(raw.run(0x1004).code, 0x2001) << i;
  EXPECT_TRUE(m.session_open());
  // The answer to GET_CONFIGURATION can be a stall.
  m.quirks().get_configuration_stalls = true;
  EXPECT_EQ(usb_control_msg(raw.h, 0x80, 8, 0, 0, reinterpret_cast<char *>(&value), 1, 1000),
            -EPIPE);
}

TEST_F(Mtp, BusResetClosesTheSession) {
  v::MtpDevice &m = plug();
  vt::Raw raw;
  open(raw);
  // The reset ends the session on the device but the connection stays usable, so the next request
  // gets Session Not Open instead of a read error.
  EXPECT_EQ(usb_reset(raw.h), 0);
  EXPECT_FALSE(m.session_open());
  EXPECT_EQ(raw.run(0x1004).code, 0x2003);
}

// Handles far apart and handles that count up from 1 are listed, found and deleted alike, and
// the lists go in handle order, also for a handle that arrived before the ones below it; folders
// of either kind take their contents with them.
TEST_F(Mtp, ObjectsKeepHandleOrderWhateverTheirHandles) {
  v::MtpConfig c = base_config();
  c.objects.clear();
  c.playback_formats.clear();
  // The highest handle comes first and 3000 second, ahead of 1 to 2500, so the order of arrival
  // differs from handle order. Both are folders and so exist before the children that name them as
  // parent.
  std::vector<uint32_t> order = {0x80000000u, 3000};
  for (uint32_t h = 1; h <= 2500; h++) order.push_back(h);
  std::map<uint32_t, uint32_t> const parent_of = {
      {2400, 0x80000000u}, {2450, 0x80000000u}, {2499, 3000}};
  for (uint32_t h : order) {
    v::NewObject o;
    o.handle = h;
    o.name = "o" + std::to_string(h);
    if (h == 3000 || h == 0x80000000u) {
      o.format = v::fmt::ASSOCIATION;
    } else {
      o.format = v::fmt::UNDEFINED;
      o.content = v::Content::synthetic(h, 10);
    }
    auto p = parent_of.find(h);
    if (p != parent_of.end()) o.parent = p->second;
    c.objects.push_back(o);
  }
  v::MtpDevice &m = plug(c);
  vt::Raw raw;
  open(raw);
  // Skips the two folders at the front and adds them at the end, which gives ascending order.
  // 0x80000000 belongs last because handles compare as unsigned numbers.
  std::vector<uint32_t> want(order.begin() + 2, order.end());
  want.push_back(3000);
  want.push_back(0x80000000u);
  EXPECT_EQ(raw.run(0x1007, {0xffffffff, 0, 0}).data, vt::Enc().arr32(want).b);
  for (uint32_t h : {1u, 2500u, 3000u, 0x80000000u}) {
    vt::Raw::Result oi = raw.run(0x1008, {h});
    ASSERT_EQ(oi.code, 0x2001) << h;
    EXPECT_EQ(m.object(h)->name_utf8(), "o" + std::to_string(h));
  }
  // 2501 falls in the gap between the counted handles and 3000, where a lookup must not settle for
  // a neighbour.
  EXPECT_EQ(raw.run(0x1008, {2501}).code, 0x2009);
  EXPECT_EQ(raw.run(0x1007, {0xffffffff, 0, 0x80000000u}).data, vt::Enc().arr32({2400, 2450}).b);
  EXPECT_EQ(raw.run(0x1007, {0xffffffff, 0, 3000}).data, vt::Enc().arr32({2499}).b);
  // Takes handles from both ends and the middle, folders and files in turn. The second delete of
  // each must fail, which shows that the first one removed it from the lookup.
  for (uint32_t h : {3000u, 1u, 0x80000000u, 1200u}) {
    EXPECT_EQ(raw.run(0x100b, {h, 0}).code, 0x2001) << h;
    EXPECT_EQ(raw.run(0x100b, {h, 0}).code, 0x2009) << h;
    // Walks the list as it was before this deletion, so that children of a deleted folder are
    // checked before they are dropped from it below.
    for (uint32_t gone : want)
      if (gone == h || (parent_of.count(gone) != 0 && parent_of.at(gone) == h))
        EXPECT_EQ(m.object(gone), nullptr) << gone;
    want.erase(std::remove_if(want.begin(), want.end(),
                              [&](uint32_t k) {
                                return k == h || (parent_of.count(k) != 0 && parent_of.at(k) == h);
                              }),
               want.end());
  }
  // A new object gets the handle after the highest one the device ever had.
  vt::Enc folder;
  folder.u32(0).u16(0x3001).u16(0).u32(0).u16(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
  folder.u32(0).u16(1).u32(0).u32(0).str("New").u8(0).u8(0).u8(0);
  vt::Raw::Result f = raw.run(0x100c, {0x00010001, 0xffffffff}, &folder.b);
  ASSERT_EQ(f.code, 0x2001);
  // 0x80000000 has been deleted by now and still counts as the highest handle, so its number is
  // not given out again.
  EXPECT_EQ(f.response.param(2), 0x80000001u);
  want.push_back(0x80000001u);
  EXPECT_EQ(raw.run(0x1007, {0xffffffff, 0, 0}).data, vt::Enc().arr32(want).b);
  // The model's own view agrees with the list sent over the wire, in content and in order.
  EXPECT_EQ(m.handles(), want);
}
