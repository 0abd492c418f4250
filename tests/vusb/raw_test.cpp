// The raw responder: a recorded session replays through the library with the same results, each
// op of the script does what it says at the libusb level, a script that describes the device
// gives its ids, and a script that runs out leaves the library with a failure, not a hang.

#include <gtest/gtest.h>
#include <usb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvo.h"
#include "vusb.h"

namespace v = tarvo::vusb;

namespace {

// The virtual bus is global state, so it is emptied before and after each test. The helpers below
// take the first device they find, which makes a bus without root hubs part of the setup.
class Raw : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_Init();
    v::reset();
    // Has to follow reset(), and a test that resets halfway repeats the pair. With root hubs
    // present, open_only_device() could open a hub instead of the device under test.
    v::set_root_hubs(false);
  }
  void TearDown() override { v::reset(); }
};

// ---- replay of a recorded session ----

v::MtpConfig player(uint16_t max_packet) {
  v::MtpConfig cfg;
  cfg.usb = v::mtp_descriptors(0x0b20, 0xddee, max_packet);
  v::NewObject music;
  // Set by hand because the song names its parent by this number.
  music.handle = 1;
  music.format = v::fmt::ASSOCIATION;
  music.name = "Music";
  cfg.objects.push_back(music);
  v::NewObject song;
  song.parent = 1;
  song.format = v::fmt::MP3;
  song.name = "song.mp3";
  song.content = v::Content::synthetic(7, 1536);  // a packet multiple at both packet sizes
  song.props = {{v::prop::NAME, v::Value::string("Song")}};
  cfg.objects.push_back(song);
  v::NewObject text;
  text.format = v::fmt::TEXT;
  text.name = "notes.txt";
  text.content = v::Content::inline_text("some notes");
  cfg.objects.push_back(text);
  return cfg;
}

// What a user sees of a session: the files (id, name, size), the folders, the bytes of song.mp3
// and the error stack.
struct Seen {
  std::vector<std::string> files, folders, errors;
  std::vector<uint8_t> fetched;
  // Stays -2 when use_device() gives up before the fetch, so "never got that far" cannot be
  // mistaken for success, which is 0.
  int fetch_result = -2;
  bool operator==(const Seen &o) const {
    return files == o.files && folders == o.folders && errors == o.errors && fetched == o.fetched &&
           fetch_result == o.fetch_result;
  }
};

// Pre-order: a folder is written before its children, and those before its next sibling. Comparing
// two of these lists therefore compares the order of the folders too. A null tree adds nothing.
void walk(const TARVO_folder_t *f, std::vector<std::string> *out) {
  for (; f != nullptr; f = f->sibling) {
    out->push_back(std::to_string(f->folder_id) + " " + f->name);
    walk(f->child, out);
  }
}

// Makes the same library calls in the same order on each run. A replay hands out its answers in
// recorded order, so the recording and the replay both have to go through here. If no device is
// found or it does not open, the result keeps its empty defaults.
Seen use_device() {
  Seen s;
  TARVO_raw_device_t *raw = nullptr;
  int n = 0;
  if (TARVO_Detect_Raw_Devices(&raw, &n) != TARVO_ERROR_NONE || n < 1) return s;
  TARVO_mtpdevice_t *dev = TARVO_Open_Raw_Device(&raw[0]);
  // Freed before the null check, so a failed open releases the list as well.
  free(raw);
  if (dev == nullptr) return s;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(dev, nullptr, nullptr);
  // The device picks the song's handle, so the id is looked up by file name during the listing. It
  // stays 0 if the song is not listed, and the fetch then asks for object 0.
  uint32_t song = 0;
  while (files != nullptr) {
    if (std::string(files->filename) == "song.mp3") song = files->item_id;
    s.files.push_back(std::to_string(files->item_id) + " " + files->filename + " " +
                      std::to_string(files->filesize));
    // The link is read first because destroying the node frees it.
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  TARVO_folder_t *tree = TARVO_Get_Folder_List(dev);
  walk(tree, &s.folders);
  TARVO_destroy_folder_t(tree);
  FILE *tmp = std::tmpfile();
  s.fetch_result = TARVO_Get_File_To_File_Descriptor(dev, song, fileno(tmp), nullptr, nullptr);
  // The library wrote through the descriptor, which shares its position with the stream. Without
  // the rewind the loop would start at the end and read nothing.
  std::rewind(tmp);
  // c is an int so that a 0xff byte in the song is not taken for EOF.
  for (int c; (c = std::fgetc(tmp)) != EOF;) s.fetched.push_back(uint8_t(c));
  std::fclose(tmp);
  // The texts are copied while the device is still open, as the stack belongs to it.
  for (TARVO_error_t *e = TARVO_Get_Errorstack(dev); e != nullptr; e = e->next)
    s.errors.push_back(e->error_text);
  TARVO_Release_Device(dev);
  return s;
}

// One session to record and replay. tune edits the configuration before the device is plugged in,
// and null leaves it alone; being a plain function pointer, it takes only lambdas without
// captures. The name becomes part of the test name, so it is limited to letters, digits and
// underscores.
struct ReplayCase {
  const char *name;
  uint16_t max_packet;
  void (*tune)(v::MtpConfig &);
  bool describes = false;
};

std::vector<uint8_t> control_chunk(const std::vector<uint8_t> &bytes) {
  // Op 0x9, a 16-bit length with the low byte first, then the bytes: an 18-byte descriptor starts
  // 09 12 00.
  std::vector<uint8_t> c{0x9, uint8_t(bytes.size()), uint8_t(bytes.size() >> 8)};
  c.insert(c.end(), bytes.begin(), bytes.end());
  return c;
}

// The device and configuration descriptors of the only device as two control chunks.
std::vector<uint8_t> descriptor_chunks() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  std::vector<uint8_t> out;
  for (struct usb_bus *b = usb_get_busses(); b != nullptr; b = b->next) {
    if (b->devices == nullptr) continue;
    usb_dev_handle *h = usb_open(b->devices);
    std::vector<uint8_t> d(255);
    // The argument is evaluated before the resize, so the read fills the full buffer, which is
    // then cut to the count returned. A negative result becomes 0 and gives an empty chunk.
    d.resize(size_t(std::max(0, usb_get_descriptor(h, USB_DT_DEVICE, 0, d.data(), 18))));
    out = control_chunk(d);
    // Grown again because the buffer was just cut to the device descriptor's size, while the next
    // read may write up to 255 bytes.
    d.resize(255);
    d.resize(size_t(std::max(0, usb_get_descriptor(h, USB_DT_CONFIG, 0, d.data(), 255))));
    const std::vector<uint8_t> c = control_chunk(d);
    out.insert(out.end(), c.begin(), c.end());
    usb_close(h);
  }
  return out;
}

class Replay : public Raw, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(Replay, GivesTheLibraryWhatTheModelGaveIt) {
  const ReplayCase &c = GetParam();
  v::MtpConfig cfg = player(c.max_packet);
  if (c.tune) c.tune(cfg);
  v::plug_mtp(1, cfg);
  v::RawScript script{{}, c.describes};
  // Done before the log is cleared, so that these extra descriptor reads stay out of the
  // recording.
  if (c.describes) script.bytes = descriptor_chunks();
  v::log().clear();
  // Raised before the session runs, because the replay needs whole transfers. 1 << 20 is 1048576,
  // far above the 1536 bytes of the song.
  v::log().set_prefix_limit(1 << 20);
  const Seen model = use_device();
  // These checks on the model stop an empty session from matching an equally empty replay. Two
  // files are expected, since Music counts as a folder.
  ASSERT_EQ(model.files.size(), 2u);
  ASSERT_EQ(model.fetch_result, 0);
  ASSERT_EQ(model.fetched.size(), 1536u);
  const std::vector<uint8_t> answers = v::raw_script(v::log().entries(), c.describes);
  // The descriptors go in front because a describing script is read for them at plug time, before
  // the session's answers are needed.
  script.bytes.insert(script.bytes.end(), answers.begin(), answers.end());

  // Takes the model away, so the second run can get its answers only from the script. The script
  // holds its own copy of the bytes.
  v::reset();
  v::set_root_hubs(false);
  v::plug_raw(1, cfg.usb, script);
  const Seen replayed = use_device();
  EXPECT_EQ(replayed.files, model.files);
  EXPECT_EQ(replayed.folders, model.folders);
  EXPECT_EQ(replayed.fetch_result, 0);
  EXPECT_EQ(replayed.fetched, model.fetched);
  EXPECT_EQ(replayed.errors, model.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, Replay,
    ::testing::Values(
        ReplayCase{"whole_device_list", 512, nullptr}, ReplayCase{"small_packets", 64, nullptr},
        ReplayCase{"folder_walk", 512,
                   [](v::MtpConfig &c) { c.quirks.proplist_all_refused = true; }},
        ReplayCase{"no_zero_length_packet", 512,
                   [](v::MtpConfig &c) { c.quirks.no_zero_length_packet = true; }},
        ReplayCase{"response_glued_to_data", 512,
                   [](v::MtpConfig &c) { c.quirks.glue_response_to_data = true; }},
        // Every control request of the session (configuration, strings) comes from the script.
        ReplayCase{"described_by_the_script", 512, nullptr, true},
        ReplayCase{"found_by_its_interface_name", 512,
                   [](v::MtpConfig &c) { c.usb = v::mtp_descriptors(0x1d6b, 0x0fff); }, true}),
    [](const ::testing::TestParamInfo<ReplayCase> &i) { return std::string(i.param.name); });

// ---- the ops at the libusb level ----

std::vector<uint8_t> chunk(uint8_t op, std::vector<uint8_t> bytes = {}) {
  std::vector<uint8_t> c{op};
  // Only these ops carry a length and bytes: chunk(0x0, {0xaa, 0xbb}) gives 00 02 00 aa bb, while
  // chunk(0x5) is the single byte 05. Bytes passed with another op are dropped.
  if (op <= 3 || op == 7 || op == 9) {
    c.push_back(uint8_t(bytes.size()));
    c.push_back(uint8_t(bytes.size() >> 8));
    c.insert(c.end(), bytes.begin(), bytes.end());
  }
  return c;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Call it after plugging: libusb lists only what its two find calls have seen. Returns null if
// each bus is empty.
usb_dev_handle *open_only_device() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  for (struct usb_bus *b = usb_get_busses(); b != nullptr; b = b->next)
    if (b->devices != nullptr) return usb_open(b->devices);
  return nullptr;
}

// Endpoint 0x83 is read as interrupt, the others as bulk. The 10 ms timeout keeps reads of an
// empty pipe short. got is cut to the bytes received, or emptied on failure, and the raw libusb
// result is returned.
int read_in(usb_dev_handle *h, std::vector<uint8_t> *got, int ep = 0x81, int len = 512) {
  got->assign(size_t(len), 0);
  int r = ep == 0x83 ? usb_interrupt_read(h, ep, reinterpret_cast<char *>(got->data()), len, 10)
                     : usb_bulk_read(h, ep, reinterpret_cast<char *>(got->data()), len, 10);
  got->resize(r > 0 ? size_t(r) : 0);
  return r;
}

TEST_F(Raw, EachPipeTakesItsOwnChunksInOrder) {
  const std::vector<uint8_t> container{16, 0, 0, 0, 3, 0, 1, 0x20, 0, 0, 0, 0, 9, 9, 9, 9};
  // Chunks for the bulk, interrupt and control pipes are mixed on purpose. The reads below go pipe
  // by pipe, so they pass only if a chunk for one pipe does not hold up another.
  const v::RawScript script{
      cat({chunk(0x7, {1, 2, 3}), chunk(0x0, {0xaa, 0xbb}), chunk(0x9, {5, 6, 7}),
           chunk(0x3, container), chunk(0x5), chunk(0x4), chunk(0x8), chunk(0xa), chunk(0xf),
           chunk(0x1, std::vector<uint8_t>(64, 1)), chunk(0x1, {2}), chunk(0x6)}),
      false};
  v::plug_raw(1, v::mtp_descriptors(0x1234, 0x5678, 64), script);
  usb_dev_handle *h = open_only_device();
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> got;

  EXPECT_EQ(read_in(h, &got), 2);
  EXPECT_EQ(got, (std::vector<uint8_t>{0xaa, 0xbb}));
  // A command with transaction id 0x01020304: the stamped response carries it.
  const uint8_t cmd[12] = {12, 0, 0, 0, 1, 0, 1, 0x10, 4, 3, 2, 1};
  // Sent before the read because the response takes its id from this command. In the script, bytes
  // 8 to 11 of the container are zero.
  EXPECT_EQ(usb_bulk_write(h, 0x02, reinterpret_cast<const char *>(cmd), 12, 10), 12);
  EXPECT_EQ(read_in(h, &got), 16);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.begin() + 12),
            (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(read_in(h, &got), -ETIMEDOUT);
  EXPECT_EQ(read_in(h, &got), -EPIPE);
  // The stall before this leaves the endpoint halted, so it is cleared before bulk reading goes
  // on.
  EXPECT_EQ(usb_clear_halt(h, 0x81), 0);
  // Without its zero-length packet a packet multiple runs into the next transfer.
  EXPECT_EQ(read_in(h, &got), 65);

  EXPECT_EQ(read_in(h, &got, 0x83, 64), 3);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_in(h, &got, 0x83, 64), -ETIMEDOUT);
  EXPECT_EQ(read_in(h, &got, 0x83, 64), -ETIMEDOUT);  // nothing left

  char reply[8] = {};
  EXPECT_EQ(usb_control_msg(h, 0xa1, 0x67, 0, 0, reply, 8, 10), 3);
  EXPECT_EQ(reply[0], 5);
  EXPECT_LT(usb_control_msg(h, 0xa1, 0x67, 0, 0, reply, 8, 10), 0);  // stalls
  EXPECT_LT(usb_control_msg(h, 0xa1, 0x67, 0, 0, reply, 8, 10), 0);  // nothing left

  // Kept for last: the closing 0x6 chunk takes the device away once bulk reads reach it, and the
  // interrupt and control checks above still need the device.
  EXPECT_EQ(read_in(h, &got), -ENODEV);
  usb_close(h);
}

TEST_F(Raw, AScriptThatDescribesTheDeviceGivesItsIdsAndStrings) {
  // Device descriptor of 0x0b20:0xddee with a product string at index 2; one configuration
  // with the usual still-image interface.
  const std::vector<uint8_t> device{18,   1,    0,    2, 0, 0, 0, 64, 0x20,
                                    0x0b, 0xee, 0xdd, 0, 1, 0, 2, 0,  1};
  // The total length of 39 is 9 for the configuration, 9 for the interface and 3 times 7 for the
  // endpoints.
  const std::vector<uint8_t> config{9, 2,    39, 0, 1, 1, 0, 0xc0, 50,   9, 4,  0, 0,
                                    3, 6,    1,  1, 0, 7, 5, 0x81, 2,    0, 2,  0, 7,
                                    5, 0x02, 2,  0, 2, 0, 7, 5,    0x83, 3, 64, 0, 4};
  // Chunks stand in the order they are asked for. Plugging takes the two descriptors;
  // usb_get_string_simple then asks for the language table (0x0409) before the string itself,
  // whose length 8 is 2 + 3 * 2.
  const v::RawScript script{cat({chunk(0x9, device), chunk(0x9, config), chunk(0x9, {4, 3, 9, 4}),
                                 chunk(0x9, {8, 3, 'Z', 0, 'e', 0, 'n', 0})}),
                            true};
  v::Device &d = v::plug_raw(1, {}, script);
  EXPECT_EQ(d.descriptors().vendor_id, 0x0b20);
  EXPECT_EQ(d.descriptors().product_id, 0xddee);
  ASSERT_EQ(d.descriptors().configs.size(), 1u);
  ASSERT_EQ(d.descriptors().configs[0].interfaces.size(), 1u);
  EXPECT_EQ(d.descriptors().configs[0].interfaces[0].endpoints.size(), 3u);
  usb_dev_handle *h = open_only_device();
  ASSERT_NE(h, nullptr);
  char text[32] = {};
  EXPECT_EQ(usb_get_string_simple(h, 2, text, sizeof text), 3);
  EXPECT_STREQ(text, "Zen");
  EXPECT_LT(usb_get_string_simple(h, 1, text, sizeof text), 0);  // the script has run out
  usb_close(h);
}

TEST_F(Raw, AScenarioPlugsOne) {
  // The hex script is one bulk chunk: op 00, length 02 00, bytes 01 02.
  v::load_scenario(R"({"root_hubs": false, "devices": [{"kind": "raw", "script": "0002000102",
                       "usb": {"vendor_id": "0x1234", "product_id": "0x5678"}}]})");
  ASSERT_EQ(v::devices().size(), 1u);
  EXPECT_EQ(v::devices()[0]->descriptors().vendor_id, 0x1234);
  usb_dev_handle *h = open_only_device();
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> got;
  EXPECT_EQ(read_in(h, &got), 2);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2}));
  usb_close(h);
}

TEST_F(Raw, AScriptThatRunsOutIsAFailureNotAHang) {
  // The script answers GetDeviceInfo, then nothing: open fails and says why on the way.
  v::MtpConfig cfg = player(512);
  v::plug_mtp(1, cfg);
  v::log().set_prefix_limit(1 << 20);
  // Only the traffic matters here; the result is dropped.
  use_device();
  std::vector<uint8_t> script = v::raw_script(v::log().entries());
  // An empty script, one cut after 40 bytes whether or not a chunk ends there, and one cut at half
  // its length.
  for (const size_t keep : {size_t(0), size_t(40), script.size() / 2}) {
    SCOPED_TRACE(keep);
    v::reset();
    v::set_root_hubs(false);
    v::plug_raw(
        1, v::mtp_descriptors(0x0b20, 0xddee),
        v::RawScript{std::vector<uint8_t>(script.begin(), script.begin() + long(keep)), false});
    const Seen s = use_device();
    // Holds both when open fails, leaving -2, and when the fetch itself fails. Reaching this line
    // shows that the library returned.
    EXPECT_NE(s.fetch_result, 0);
  }
}

}  // namespace
