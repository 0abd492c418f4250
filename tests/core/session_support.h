// Opening library devices on the virtual USB bus, with the case tables and device faults that
// the suites of device open, the object cache, storage, listings, fetching and folders share.
#ifndef TARVO_TESTS_SESSION_SUPPORT_H
#define TARVO_TESTS_SESSION_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "object-cache.h"
#include "ptp.h"
#include "tarvo.h"
#include "vusb.h"

namespace tarvo::test {

namespace vusb = tarvo::vusb;

using Errors = std::vector<std::pair<int, std::string>>;

inline Errors errors_of(TARVO_mtpdevice_t *device) {
  Errors out;
  for (TARVO_error_t *e = TARVO_Get_Errorstack(device); e != nullptr; e = e->next)
    out.emplace_back(e->errornumber, e->error_text != nullptr ? e->error_text : "");
  return out;
}

// The two entries of a failed PTP operation.
inline Errors ptp_error(uint16_t code, std::string const &text) {
  char head[300];
  snprintf(head, sizeof(head), "PTP Layer error %04x: %s", code, text.c_str());
  return {{TARVO_ERROR_PTP_LAYER, head},
          {TARVO_ERROR_PTP_LAYER, "(Look this up in ptp.h for an explanation.)"}};
}

inline Errors operator+(Errors a, Errors const &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline PTPParams *params_of(TARVO_mtpdevice_t *device) {
  return static_cast<PTPParams *>(device->params);
}

// Handles of the object cache in cache order.
inline std::vector<uint32_t> cached_handles(TARVO_mtpdevice_t *device) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < cached_object_count(device); i++)
    out.push_back(cached_handle(device, i));
  return out;
}

// A fresh virtual universe per test; devices opened through open() are released at the end.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vusb::reset();
    TARVO_Init();
  }
  void TearDown() override { restart(); }

  // Releases the devices opened so far and empties the virtual bus.
  void restart() {
    for (TARVO_mtpdevice_t *d : opened_) TARVO_Release_Device(d);
    opened_.clear();
    vusb::reset();
  }

  // A player with one storage and the given objects.
  static vusb::MtpConfig player(std::vector<vusb::NewObject> objects = {}) {
    vusb::MtpConfig cfg;
    cfg.objects = std::move(objects);
    return cfg;
  }

  // Plugs the device, detects it and opens it with extra device flags.
  TARVO_mtpdevice_t *open(vusb::MtpConfig cfg, uint32_t flags = 0) {
    mtp_ = &vusb::plug_mtp(0, std::move(cfg));
    return open_plugged(flags);
  }

  // The same, opened lazily (nothing of the object tree read but the storages' roots).
  TARVO_mtpdevice_t *open_lazy(vusb::MtpConfig cfg, uint32_t flags = 0) {
    mtp_ = &vusb::plug_mtp(0, std::move(cfg));
    return open_plugged(flags, true);
  }

  TARVO_mtpdevice_t *open_plugged(uint32_t flags = 0, bool lazy = false) {
    TARVO_raw_device_t *raw = nullptr;
    int n = 0;
    EXPECT_EQ(TARVO_Detect_Raw_Devices(&raw, &n), TARVO_ERROR_NONE);
    if (n < 1) {
      free(raw);
      return nullptr;
    }
    raw[n - 1].device_entry.device_flags |= flags;
    TARVO_mtpdevice_t *device =
        lazy ? TARVO_Open_Raw_Device_Lazy(&raw[n - 1]) : TARVO_Open_Raw_Device(&raw[n - 1]);
    free(raw);
    if (device != nullptr) opened_.push_back(device);
    return device;
  }

  // Releases one device opened through open() before the test ends.
  void release(TARVO_mtpdevice_t *device) {
    for (size_t i = 0; i < opened_.size(); i++)
      if (opened_[i] == device) opened_.erase(opened_.begin() + static_cast<long>(i));
    TARVO_Release_Device(device);
  }
  vusb::MtpDevice &mtp() { return *mtp_; }

  size_t count_of(uint16_t operation) const {
    size_t k = 0;
    for (vusb::Transaction const &t : mtp_->transactions()) k += t.code == operation;
    return k;
  }

 private:
  vusb::MtpDevice *mtp_ = nullptr;
  std::vector<TARVO_mtpdevice_t *> opened_;
};

// Fetches an object into an unlinked temporary file and returns its size, or -1 when the fetch
// failed.
inline long fetch_size(TARVO_mtpdevice_t *device, uint32_t id) {
  char path[] = "/tmp/tarvo-test-XXXXXX";
  int const fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  int const r = TARVO_Get_File_To_File_Descriptor(device, id, fd, nullptr, nullptr);
  long const size = lseek(fd, 0, SEEK_END);
  close(fd);
  return r == 0 ? size : -1;
}

// True when the file listing holds an object whose parent is the folder.
inline bool folder_holds_a_file(TARVO_mtpdevice_t *device, uint32_t folder) {
  bool found = false;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (files != nullptr) {
    TARVO_file_t *next = files->next;
    found = found || files->parent_id == folder;
    TARVO_destroy_file_t(files);
    files = next;
  }
  return found;
}

// A parameterized SessionTest over a table of cases.
template <typename Case>
class SessionCaseTest : public SessionTest, public ::testing::WithParamInterface<Case> {};

// Names each instance of a table by its case's name field.
struct CaseName {
  template <typename Info>
  std::string operator()(Info const &info) const {
    return info.param.name;
  }
};

// A fault that answers every request of the operation with code in place of its data phase or
// response.
inline vusb::Fault refuse_always(uint16_t operation, uint16_t code = vusb::rc::GENERAL_ERROR) {
  vusb::Fault f;
  f.operation = operation;
  f.code = code;
  f.times = 0;
  return f;
}

inline vusb::NewObject folder(uint32_t handle, std::string name, uint32_t parent = 0,
                              uint32_t storage = 0) {
  vusb::NewObject o;
  o.handle = handle;
  o.parent = parent;
  o.storage = storage;
  o.format = vusb::fmt::ASSOCIATION;
  o.name = std::move(name);
  return o;
}

inline vusb::NewObject file(uint32_t handle, std::string name, uint32_t parent = 0,
                            uint64_t size = 100, uint16_t format = vusb::fmt::MP3) {
  vusb::NewObject o;
  o.handle = handle;
  o.parent = parent;
  o.format = format;
  o.name = std::move(name);
  o.content = vusb::Content::synthetic(handle, size);
  return o;
}

}  // namespace tarvo::test

#endif  // TARVO_TESTS_SESSION_SUPPORT_H
