// The bridge device against a small responder of our own on the far side of the socket: it
// describes itself, merges OUT transfers by USB rules, answers a few PTP operations, and
// stalls or closes on request.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <thread>

#include "vusb.h"
#include "vusb_wire.h"

namespace v = tarvo::vusb;
namespace vt = tarvo::test;  // the wire helpers of vusb_wire.h

namespace {

// The device side: one connection, frames of tag, uint32 length, bytes.
class Responder {
 public:
  // Read once an OUT transfer is complete and recorded: serve() then leaves its loop and closes
  // the connection instead of answering. Atomic because the test thread sets it while the serving
  // thread runs.
  std::atomic<bool> close_on_next_command{false};

  std::vector<std::vector<uint8_t>> out_transfers() {  // merged OUT transfers
    std::lock_guard<std::mutex> g(mu_);
    return out_;
  }
  size_t setups() {  // control requests seen
    std::lock_guard<std::mutex> g(mu_);
    return setups_;
  }

  Responder() {
    // The process id and counter keep the paths of parallel test runs and of several responders in
    // one process apart.
    path_ = "/tmp/tarvo-vusb-bridge-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter_++) + ".sock";
    ::unlink(path_.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    // Started last, when the socket already listens: a client can connect as soon as the
    // constructor returns, even before serve() reaches accept().
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    // serve() notices this within one 50 ms poll timeout. The join has to come before the
    // listening socket is closed, since the thread may still be polling it.
    stop_ = true;
    thread_.join();
    ::close(listen_);
    ::unlink(path_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
  int listen_ = -1, fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Bytes of the OUT transfer still in progress. Only the serving thread touches it, so it needs
  // no lock.
  std::vector<uint8_t> open_;
  // Guards out_ and setups_, which the serving thread writes and the test thread reads.
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> out_;
  size_t setups_ = 0;

  // A stream socket may deliver a frame in pieces, so this loops until n bytes are in; false means
  // the peer closed or the read failed.
  bool read_all(uint8_t *p, size_t n) {
    while (n) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  // Header and body go out in one send; an empty body still makes a five-byte frame, which is how
  // zero-length packets and stalls travel.
  void frame(char tag, const std::vector<uint8_t> &b) {
    std::vector<uint8_t> f = {uint8_t(tag)};
    vt::Enc e;
    e.u32(uint32_t(b.size()));
    f.insert(f.end(), e.b.begin(), e.b.end());
    f.insert(f.end(), b.begin(), b.end());
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  // An IN transfer as a device controller sends it: a zero-length packet after a multiple.
  void in(const std::vector<uint8_t> &b) {
    frame('I', b);
    // A 12-byte response is one frame; a 512-byte container is followed by an empty one.
    if (b.size() % 512 == 0) frame('I', {});
  }

  void serve() {
    struct pollfd p = {listen_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    fd_ = ::accept(listen_, nullptr, nullptr);
    while (!stop_) {
      struct pollfd q = {fd_, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      uint8_t h[5];
      if (!read_all(h, 5)) break;
      uint32_t len = vt::le32(h + 1);
      std::vector<uint8_t> body(len);
      if (len && !read_all(body.data(), len)) break;
      if (h[0] == 'C') {
        {
          std::lock_guard<std::mutex> g(mu_);
          setups_++;
        }
        control(body);
      } else if (h[0] == 'O') {
        open_.insert(open_.end(), body.begin(), body.end());
        // A 512-byte frame leaves the transfer open and the empty frame after it closes it, giving
        // one 512-byte entry; a 12-byte command closes at once.
        if (len % 512 != 0 || len == 0) {  // a short or zero-length packet ends the transfer
          {
            std::lock_guard<std::mutex> g(mu_);
            out_.push_back(open_);
          }
          std::vector<uint8_t> t;
          // Leaves open_ empty for the next transfer before this one is acted on.
          t.swap(open_);
          if (close_on_next_command) break;
          command(t);
        }
      }
    }
    ::close(fd_);
  }

  // Takes the 8-byte setup packet and answers with a 'c' frame of data or an 's' frame, which the
  // host sees as -EPIPE.
  void control(const std::vector<uint8_t> &s) {
    uint8_t rt = s[0], rq = s[1];
    uint16_t value = vt::le16(&s[2]), length = vt::le16(&s[6]);
    std::vector<uint8_t> r;
    if (rt == 0x80 && rq == 6) {
      // For a descriptor request the high byte of value is the descriptor type and the low byte
      // its index.
      uint8_t type = uint8_t(value >> 8), idx = uint8_t(value);
      if (type == 1) {
        r = vt::hexbytes("12 01 0002 00 00 00 40 3412 7856 0001 01 02 00 01");
      } else if (type == 2 && idx == 0) {
        // The total length 0x27 is 39: 9 for the configuration, 9 for the interface and 7 for each
        // of three endpoints. It must change with the descriptors.
        r = vt::hexbytes(
            "09 02 2700 01 01 00 c0 32  09 04 00 00 03 06 01 01 03"
            "07 05 81 02 0002 00  07 05 02 02 0002 00  07 05 83 03 4000 06");
      } else if (type == 3 && idx == 0) {
        r = vt::hexbytes("04 03 0904");
      } else if (type == 3 && idx <= 3) {
        const char *t = idx == 1 ? "Far" : idx == 2 ? "Bridged Player" : "MTP";
        // Two header bytes plus two per UTF-16 character, so "MTP" gives 8.
        r.push_back(uint8_t(2 + 2 * std::strlen(t)));
        r.push_back(3);
        for (const char *c = t; *c; c++) r.insert(r.end(), {uint8_t(*c), 0});
      } else {
        frame('s', {});
        return;
      }
      // A host may ask for just the start of a descriptor, so never send more than it requested.
      r.resize(std::min<size_t>(r.size(), length));
      frame('c', r);
    } else if (rt == 0xa1 && rq == 0x67) {
      frame('c', vt::hexbytes("0400 0120"));
    } else {
      frame('s', {});
    }
  }

  void command(const std::vector<uint8_t> &t) {
    vt::Container c = vt::parse(t);
    // Anything but a command gets no answer. The test's block of 512 ones has type 0x0101 and
    // stops here.
    if (c.type != 1) return;
    auto respond = [&](uint16_t code) { in(vt::Enc().u32(12).u16(3).u16(code).u32(c.tid).b); };
    if (c.code == 0x1001) {
      // A data phase of exactly one packet: 500 bytes of payload.
      std::vector<uint8_t> payload(500, 0xab);
      // The 12-byte header plus 500 makes exactly 512, so in() adds the zero-length packet.
      in(vt::data_container(0x1001, c.tid, payload));
      respond(0x2001);
    } else if (c.code == 0x1002) {
      respond(0x2001);
      // 16 bytes are the 12-byte header and one parameter; the test reads them from endpoint 0x83.
      frame('E', vt::Enc().u32(16).u16(4).u16(0x4004).u32(0).u32(0x00010001).b);
    } else if (c.code == 0x1004) {
      in(vt::data_container(0x1004, c.tid, vt::Enc().arr32({0x00010001}).b));
      respond(0x2001);
    } else {
      respond(0x2005);
    }
  }
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { v::reset(); }
  void TearDown() override { v::reset(); }
};

}  // namespace

TEST_F(Bridge, DescribesItselfAndCarriesTransactions) {
  Responder r;
  v::Device &dev = v::plug_bridge(1, r.path());
  EXPECT_EQ(dev.descriptors().vendor_id, 0x1234);
  EXPECT_EQ(dev.descriptors().product, "Bridged Player");
  ASSERT_EQ(dev.descriptors().configs.size(), 1u);
  ASSERT_EQ(dev.descriptors().configs[0].interfaces[0].endpoints.size(), 3u);
  EXPECT_EQ(dev.descriptors().configs[0].interfaces[0].name, "MTP");

  vt::Raw raw(0x1234, 0x5678);
  ASSERT_NE(raw.h, nullptr);
  struct usb_device *d = usb_device(raw.h);
  EXPECT_EQ(d->descriptor.iProduct, 2);
  EXPECT_EQ(d->config[0].interface[0].altsetting[0].iInterface, 3);
  char text[64];
  ASSERT_GT(usb_get_string_simple(raw.h, 3, text, sizeof text), 0);
  EXPECT_STREQ(text, "MTP");

  // GetDeviceInfo: 512 bytes in one packet, then the responder's zero-length packet. On the
  // high-speed link model each of the four calls takes one packet, in microframes of its own;
  // the time the responder takes is its own and not counted.
  dev.set_link(v::LinkSpeed::kHighSpeed);
  ASSERT_EQ(raw.write(vt::command(0x1001, 0)), 12);
  int n;
  std::vector<uint8_t> data = raw.read(512, &n);
  EXPECT_EQ(n, 512);
  EXPECT_EQ(vt::le32(data.data()), 512u);
  raw.read(0, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(vt::parse(raw.read(512, &n)).code, 0x2001);
  EXPECT_EQ(dev.virtual_time_ns(), 3 * 125000u + 125000 + 125000 / 13);
  dev.set_link(v::LinkSpeed::kOff);
  raw.tid = 0;
  EXPECT_EQ(raw.run(0x1002, {1}).code, 0x2001);
  char ev[24];
  EXPECT_EQ(usb_bulk_read(raw.h, 0x83, ev, 24, 1000), 16);
  EXPECT_EQ(raw.run(0x1004).data, vt::Enc().arr32({0x00010001}).b);
  EXPECT_EQ(raw.run(0x9999).code, 0x2005);

  // A data phase from the host in two writes is one transfer on the far side.
  std::vector<uint8_t> big(512, 1);
  raw.write(big);
  raw.write({});
  char st[8];
  EXPECT_EQ(usb_control_msg(raw.h, 0xa1, 0x67, 0, 0, st, sizeof st, 1000), 4);
  EXPECT_EQ(usb_control_msg(raw.h, 0x40, 0x77, 0, 0, nullptr, 0, 1000), -EPIPE);
  // Halts belong to the bus: no frame goes out for them.
  size_t before = r.setups();
  dev.halt(0x81);
  EXPECT_EQ(raw.read(512, &n).size(), 0u);
  EXPECT_EQ(n, -EPIPE);
  EXPECT_EQ(usb_clear_halt(raw.h, 0x81), 0);
  EXPECT_EQ(r.setups(), before);
  bool found = false;
  for (auto &t : r.out_transfers()) found = found || t.size() == 512;
  EXPECT_TRUE(found);
}

TEST_F(Bridge, ClosingTheSocketUnplugsTheDevice) {
  Responder r;
  v::Device &dev = v::plug_bridge(1, r.path(), 0, 200);
  vt::Raw raw(0x1234, 0x5678);
  ASSERT_NE(raw.h, nullptr);
  r.close_on_next_command = true;
  raw.write(vt::command(0x1001, 0));
  int n;
  // The write's result is left unchecked; the loss of the device must show at this read, and then
  // in enumeration.
  raw.read(512, &n);
  EXPECT_EQ(n, -ENODEV);
  EXPECT_FALSE(dev.plugged());
  EXPECT_EQ(vt::find_device(0x1234, 0x5678), nullptr);
}

TEST_F(Bridge, UnreachableResponderIsRefused) {
  EXPECT_THROW(v::plug_bridge(1, "/tmp/tarvo-vusb-no-such-socket"), std::runtime_error);
  EXPECT_THROW(v::load_scenario(R"({"devices": [{"kind": "bridge", "socket": ""}]})"),
               std::runtime_error);
}
