// tarvo-fs: an MTP device as a mounted folder (FUSE 3).
//
// The device's storages are the top-level folders (on a device with one storage its top is the
// root itself). On a device that reads parts of objects, reads fetch what they ask for (a window
// that grows while they follow each other) and parts read here and there are kept in a local
// cache of blocks (RangeCache); elsewhere reads fetch an object once into a local cache bounded
// by size (least recently used out) and are served from there as its bytes arrive. A small
// object is fetched at once into memory. The kernel keeps names and attributes for a while
// (kCacheSeconds), and is told when the mount itself changes what it showed, or the device says
// it changed (tell_kernel, watch_events). On a device that edits objects, new files and changes
// in place go straight to the object in batches; elsewhere, and for a file written from its
// start (a replacement), writes go to a local temporary file that is sent when the file is
// closed (a device takes no object without its size); a failed send makes the close fail. A
// thread of its own writes the temporary file behind the writer (WriteBehind). Moves across
// folders use the device's move or copy where it has one (else EXDEV: mv copies and deletes).
// A device is used by one thread at a time: one lock orders every call into the library, while
// the tree of names has a lock of its own, so listing and stat are never held up by a long
// fetch.

#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "catalog.h"
#include "tarvo.h"

namespace {

using tarvo::tools::Catalog;
using tarvo::tools::Node;
using tarvo::tools::Place;

char const kProgram[] = "tarvo-fs";

// Objects up to this size are fetched whole into memory when opened; larger ones stream into a
// local file in a thread of their own, read as their bytes arrive.
constexpr uint64_t kSmallObject = 1u << 20;
// How long the kernel keeps names, attributes and the absence of names without asking. The
// mount's own changes are told to it (tell_kernel), or go through it.
constexpr double kCacheSeconds = 10;
constexpr double kAbsentSeconds = 1;

// Fetched objects, kept as local files until the cache is over its size; files in use stay.
class ObjectCache {
 public:
  struct Entry {
    uint32_t id = 0;
    std::string path;    // the local file, empty for an object held in memory
    std::string memory;  // a small object's bytes
    uint64_t size = 0;
    int pins = 0;
    bool ready = false;
    bool failed = false;
  };

  void configure(std::string const &dir, uint64_t limit) {
    dir_ = dir;
    limit_ = limit;
  }

  // Returns the entry of id, pinned, perhaps still being fetched (see wait_for). When the caller
  // is to fetch it, *fetch_fd is a descriptor to write the object to (then call filled()); it
  // is -1 otherwise. Returns null (errno set) when no local file could be made.
  std::shared_ptr<Entry> acquire(uint32_t id, uint64_t size, int *fetch_fd) {
    std::lock_guard<std::mutex> lock(mu_);
    *fetch_fd = -1;
    auto it = index_.find(id);
    if (it != index_.end() && (*it->second)->failed) {
      drop(it->second);
      it = index_.end();
    }
    if (it != index_.end()) {
      // Ready, or someone else is fetching it: read along rather than fetching twice.
      std::shared_ptr<Entry> e = *it->second;
      e->pins++;
      lru_.splice(lru_.begin(), lru_, it->second);
      return e;
    }
    std::string const path = dir_ + "/obj-" + std::to_string(id) + "-" + std::to_string(serial_++);
    // Made here, under the lock, so that everyone who finds the entry finds its file.
    int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    *fetch_fd = fd;
    auto e = std::make_shared<Entry>();
    e->id = id;
    e->size = size;
    e->pins = 1;
    e->path = path;
    lru_.push_front(e);
    index_[id] = lru_.begin();
    used_ += size;
    return e;
  }

  // The entry of a small object held in memory, pinned; fetch(bytes) fills it when it is not held
  // yet (the caller holds the device). Null when the fetch failed.
  template <typename Fetch>
  std::shared_ptr<Entry> acquire_small(uint32_t id, uint64_t size, Fetch fetch, bool *fetched) {
    *fetched = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = index_.find(id);
      if (it != index_.end() && (*it->second)->ready && (*it->second)->path.empty()) {
        std::shared_ptr<Entry> e = *it->second;
        e->pins++;
        lru_.splice(lru_.begin(), lru_, it->second);
        return e;
      }
    }
    *fetched = true;
    auto e = std::make_shared<Entry>();
    e->id = id;
    e->size = size;
    if (!fetch(&e->memory)) return nullptr;
    e->size = e->memory.size();
    e->ready = true;
    e->pins = 1;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(id);
    if (it != index_.end()) drop(it->second);
    lru_.push_front(e);
    index_[id] = lru_.begin();
    used_ += e->size;
    trim();
    return e;
  }

  // Waits until the bytes of e before end are in its file (fd reads it). Returns false when
  // the fetch failed.
  bool wait_for(std::shared_ptr<Entry> const &e, uint64_t end, int fd) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] {
      struct stat st;
      return e->ready || e->failed ||
             (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= end);
    });
    return !e->failed;
  }

  // More of a fetch has arrived.
  void progressed() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  // Fetches under way (in threads of their own); the device goes only after they end.
  void fetch_started() {
    std::lock_guard<std::mutex> lock(mu_);
    fetching_++;
  }
  void fetch_ended() {
    std::lock_guard<std::mutex> lock(mu_);
    fetching_--;
    cv_.notify_all();
  }
  void wait_for_fetches() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return fetching_ == 0; });
  }

  void filled(std::shared_ptr<Entry> const &e, bool ok) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ok) {
      e->ready = true;
    } else {
      e->failed = true;
      unlink(e->path.c_str());
    }
    cv_.notify_all();
    trim();
  }

  void release(std::shared_ptr<Entry> const &e) {
    std::lock_guard<std::mutex> lock(mu_);
    e->pins--;
    trim();
  }

  // The object changed or went: its copy is no longer served.
  void forget(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    std::shared_ptr<Entry> e = *it->second;
    if (e->ready || e->failed) {
      drop(it->second);
    } else {
      index_.erase(it);  // the fetch under way finishes into a file nobody finds again
    }
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto const &e : lru_)
      if (!e->path.empty()) unlink(e->path.c_str());
    lru_.clear();
    index_.clear();
    used_ = 0;
  }

 private:
  void drop(std::list<std::shared_ptr<Entry>>::iterator it) {
    std::shared_ptr<Entry> e = *it;
    // An open file keeps reading its descriptor after the name is gone.
    if (!e->path.empty()) unlink(e->path.c_str());
    used_ -= e->size;
    auto ix = index_.find(e->id);
    if (ix != index_.end() && ix->second == it) index_.erase(ix);
    lru_.erase(it);
  }

  void trim() {
    auto it = lru_.end();
    while (used_ > limit_ && it != lru_.begin()) {
      --it;
      if ((*it)->pins == 0 && ((*it)->ready || (*it)->failed)) {
        auto victim = it++;
        drop(victim);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Entry>> lru_;
  std::map<uint32_t, std::list<std::shared_ptr<Entry>>::iterator> index_;
  std::string dir_;
  uint64_t limit_ = 0, used_ = 0, serial_ = 0;
  int fetching_ = 0;
};

// Writes size bytes of buf at off of fd. Returns 0, or the errno value of the failure.
int store_all(int fd, char const *buf, size_t size, off_t off) {
  while (size > 0) {
    ssize_t const n = pwrite(fd, buf, size, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    buf += n;
    size -= static_cast<size_t>(n);
    off += n;
  }
  return 0;
}

// Ranges of objects read with partial reads, kept as local files of one block each (least
// recently used out), so that the cache holds at most its size however many objects are open
// and however large they are. Blocks are whole kBlock bytes, or the end of an object.
class RangeCache {
 public:
  static constexpr uint64_t kBlock = 1u << 20;

  void configure(std::string const &dir, uint64_t limit) {
    dir_ = dir;
    limit_ = limit;
  }

  // Copies bytes [off, off + size) of object id into buf when every block of them is held.
  bool read(uint32_t id, uint64_t off, size_t size, char *buf) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t const end = off + size;
    for (uint64_t b = off / kBlock; b * kBlock < end; b++) {
      if (index_.count(Key(id, b)) == 0) return false;
    }
    for (uint64_t b = off / kBlock; b * kBlock < end; b++) {
      uint64_t const from = std::max(off, b * kBlock), to = std::min(end, (b + 1) * kBlock);
      int const fd = open(path(Key(id, b)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      ssize_t const n = pread(fd, buf + (from - off), to - from, static_cast<off_t>(from % kBlock));
      close(fd);
      if (n != static_cast<ssize_t>(to - from)) return false;
      touch(Key(id, b));
    }
    return true;
  }

  // Keeps the blocks wholly inside bytes [off, off + size) of object id (of object_size bytes),
  // which begin at a block.
  void keep(uint32_t id, uint64_t object_size, uint64_t off, char const *data, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    for (uint64_t at = off; at < off + size && limit_ >= kBlock; at += kBlock) {
      uint64_t const len = std::min<uint64_t>(kBlock, object_size - at);
      if (at + len > off + size) break;  // a part of a block only
      Key const k(id, at / kBlock);
      if (index_.count(k) != 0) continue;
      while (used_ + kBlock > limit_ && !lru_.empty()) drop(lru_.back());
      std::string const file = path(k);
      int const fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return;
      bool const ok = store_all(fd, data + (at - off), len, 0) == 0;
      close(fd);
      if (!ok) {
        unlink(file.c_str());
        return;
      }
      lru_.push_front(k);
      index_[k] = lru_.begin();
      used_ += kBlock;
    }
  }

  // The object changed or went: its blocks are no longer served.
  void forget(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.lower_bound(Key(id, 0));
    while (it != index_.end() && it->first.first == id) {
      Key const k = (it++)->first;
      drop(k);
    }
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    while (!lru_.empty()) drop(lru_.back());
  }

 private:
  using Key = std::pair<uint32_t, uint64_t>;  // object, block

  std::string path(Key const &k) const {
    return dir_ + "/range-" + std::to_string(k.first) + "-" + std::to_string(k.second);
  }

  void touch(Key const &k) { lru_.splice(lru_.begin(), lru_, index_[k]); }

  void drop(Key const k) {
    unlink(path(k).c_str());
    lru_.erase(index_[k]);
    index_.erase(k);
    used_ -= kBlock;
  }

  std::mutex mu_;
  std::list<Key> lru_;
  std::map<Key, std::list<Key>::iterator> index_;
  std::string dir_;
  uint64_t limit_ = 0, used_ = 0;
};

// Stores what is written into the local files behind the writers: a write is copied into one
// of a few buffers and answered at once, while one thread writes the buffers out in order. The
// writer's next read then overlaps the store, which would otherwise sit between its writes.
// Whatever looks at a local file (size, reads, truncation, the send, the close) settles it
// first. A store that fails is kept as the file's error: later writes and the close report it,
// and nothing of that file is sent.
class WriteBehind {
 public:
  struct File {
    int fd = -1;
    int queued = 0;  // writes of this file not yet stored
    int error = 0;   // the first store that failed (an errno value)
  };

  void start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return;
    for (int i = 0; i < kBuffers; i++) free_.push_back(std::unique_ptr<char[]>(new char[kSize]));
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    free_.clear();
  }

  // Returns size, or -errno when this write or an earlier one of the file could not be stored.
  int write(File *f, char const *buf, size_t size, off_t off) {
    std::unique_lock<std::mutex> lock(mu_);
    if (f->error != 0) return -f->error;
    if (size > kSize || !thread_.joinable()) {
      // Too large for a buffer: what is queued of the file goes first, then this, from here.
      done_.wait(lock, [&] { return f->queued == 0; });
      lock.unlock();
      int const err = store(f->fd, buf, size, off);
      lock.lock();
      if (err != 0 && f->error == 0) f->error = err;
      return err != 0 ? -err : static_cast<int>(size);
    }
    done_.wait(lock, [&] { return !free_.empty(); });
    Job job{f, std::move(free_.back()), size, off};
    free_.pop_back();
    f->queued++;  // counted from here, so that settling waits for it
    lock.unlock();
    memcpy(job.buf.get(), buf, size);  // the store of the previous write goes on meanwhile
    lock.lock();
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return static_cast<int>(size);
  }

  // Waits until every write of the file is stored; returns 0 or -errno of the first failure.
  int settle(File *f) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return f->queued == 0; });
    return -f->error;
  }

 private:
  static constexpr int kBuffers = 8;
  static constexpr size_t kSize = 1 << 20;  // the largest request the kernel sends

  struct Job {
    File *file;
    std::unique_ptr<char[]> buf;
    size_t size;
    off_t off;
  };

  static int store(int fd, char const *buf, size_t size, off_t off) {
    return store_all(fd, buf, size, off);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything is stored
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      bool const skip = job.file->error != 0;
      lock.unlock();
      int const err = skip ? 0 : store(job.file->fd, job.buf.get(), job.size, job.off);
      lock.lock();
      if (err != 0 && job.file->error == 0) job.file->error = err;
      job.file->queued--;
      free_.push_back(std::move(job.buf));
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Job> jobs_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::thread thread_;
  bool stop_ = false;
};

// Bytes fetched for a reader: a buffer that keeps its memory from one fetch to the next (a new
// one of several MiB for every fetch would cost its page faults each time) and is not cleared
// before it is filled.
class Bytes {
 public:
  char *data() { return data_.get(); }
  char const *data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Room for n bytes (what was there is of no meaning afterwards); size() becomes n.
  void prepare(size_t n) {
    if (n > capacity_) {
      data_.reset(new char[n]);
      capacity_ = n;
    }
    size_ = n;
  }
  void shrink_to(size_t n) { size_ = std::min(size_, n); }
  void swap(Bytes &other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// A file opened through the mount.
struct Handle {
  bool writing = false;
  bool dirty = false;
  int fd = -1;
  std::shared_ptr<ObjectCache::Entry> entry;  // reading
  std::string temp;                           // writing: the local file sent at close
  std::string path;                           // writing: the mount path, for pending stat
  std::string name;
  uint32_t storage = 0, parent = 0;
  uint32_t replaces = 0;    // the object a rewritten file takes the place of
  bool sent = false;        // writing: an object was sent for it (the kernel is told at release)
  uint64_t size = 0;        // reading: the object's size
  WriteBehind::File spool;  // writing: the local file's stores under way (spool.fd is fd)

  std::mutex mu;  // reads with partial reads and streamed writes of this file, one at a time
  // Reading with partial reads: nothing is fetched at open; each read that the cache cannot
  // serve fetches a window from its offset, which grows while the reads follow each other.
  bool ranged = false;
  uint32_t id = 0;
  uint64_t next = 0;    // where the last read ended
  uint64_t window = 0;  // what the next fetch asks for
  Bytes chunk;
  uint64_t chunk_off = 0;  // the last bytes fetched, at this offset
  // A run of sequential reads has the window after the chunk fetched ahead, in a thread of its
  // own, while the reads are served from the chunk.
  std::condition_variable ahead_done;
  std::thread ahead_thread;
  bool ahead_busy = false;
  // The one fetch of the handle under way (ahead_busy) fills ahead; no reader looks at it then.
  Bytes ahead;
  uint64_t ahead_off = 0, ahead_len = 0;

  // Writing straight to the object (on devices that edit objects in place): no local file.
  std::atomic<bool> streaming{false};
  uint64_t sent_length = 0;  // how long the object is with what was sent of it
  uint32_t object = 0;       // the object written
  bool fresh = false;        // made for this file: a failed write takes it away again
  bool editing = false;      // an edit of the object is open on the device
  bool changed = false;      // the object changed since the open (the kernel is told at release)
  int error = 0;             // the first failed write (an errno value); the file stays failed
  std::vector<char> batch;   // writes not yet sent, from batch_off on
  uint64_t batch_off = 0;
  std::atomic<uint64_t> length{0};  // the object's length with what is written (stat reads it)
  bool set_time = false;            // a modification time to give the object once it is written
  time_t mtime = 0;
};

// A folder's entries as the mount shows them (entries_of), as computed for the tree of one
// generation, with an index by name.
struct Entries {
  uint64_t generation = 0;
  std::vector<std::pair<std::string, Place>> list;
  std::map<std::string, size_t> by_name;
};

struct Fs {
  std::recursive_mutex dev_mu;  // every library call; taken before tree_mu when both are needed
  std::mutex tree_mu;           // the catalog and the pending files
  TARVO_mtpdevice_t *device = nullptr;
  std::unique_ptr<Catalog> catalog;
  ObjectCache cache;
  RangeCache ranges;
  WriteBehind stores;
  // What the device offers beyond a media player (TARVO_Device_Offers), read at the start.
  bool partial_reads = false, large_partial_reads = false, edits = false, moves = false,
       copies = false, set_modified = false;
  std::vector<uint16_t> filetypes;   // the file types the device lists
  std::map<uint32_t, time_t> times;  // objects' modification times (under tree_mu), 0: none
  std::thread events;                // takes the device's events (watch_events)
  std::atomic<bool> stop_events{false};
  std::atomic<fuse *> mount{nullptr};  // for the notices to the kernel (tell_kernel)
  std::string cache_dir;
  time_t mounted = 0;
  uid_t uid = 0;  // the owner every file and folder shows
  gid_t gid = 0;
  bool gone = false;  // the device stopped answering: everything is EIO from then on
  std::atomic<bool> unmounting{false};
  std::map<std::string, Handle *> pending;  // files being written, by mount path
  // The local names shown so far (under tree_mu), by object ID and by storage ID.
  tarvo::tools::GivenNames names, storage_names;
  // Folders' entries as shown (entries_of), for the tree of this generation.
  uint64_t generation = 1;
  std::map<std::tuple<int, uint32_t, uint32_t>, Entries> entries;
  int scratch = -1;  // the descriptor in memory small objects are fetched through
};

Fs g_fs;

// ---- names ----

// A folder's entries as the mount shows them: names made safe for a local file system, and
// distinct (objects whose names meet carry their ID, see distinct_local_names). A name once
// shown stays the object's for the mount's life, unless the object is renamed: a duplicate does
// not take the plain name when the object that had it goes. Called with the tree lock held.
std::vector<std::pair<std::string, Place>> compute_entries(Catalog const &c, Place const &p) {
  std::vector<std::pair<std::string, Place>> out;
  std::vector<tarvo::tools::NameRequest> requests;
  for (uint32_t k : c.known_children(p)) {
    tarvo::tools::NameRequest r;
    Place cp;
    if (p.kind == Place::kTop) {
      cp = Place{Place::kStorage, k, 0};
      r.device_name = c.storage_name(k);
      r.folder = true;
    } else {
      Node const *n = c.node(k);
      if (n == nullptr) continue;
      cp = Place{Place::kObject, n->storage, k};
      r.device_name = n->name;
      r.folder = n->folder;
    }
    r.id = k;
    requests.push_back(r);
    out.emplace_back(std::string(), cp);
  }
  // Storages and objects are numbered apart: each has its own memory.
  tarvo::tools::GivenNames *given = p.kind == Place::kTop ? &g_fs.storage_names : &g_fs.names;
  std::vector<std::string> const names = tarvo::tools::distinct_local_names(requests, given);
  for (size_t i = 0; i < out.size(); i++) out[i].first = names[i];
  return out;
}

// The tree changed (its objects, their names, the names shown): what was computed of its
// folders is computed again when next asked. Called with the tree lock held.
void tree_changed() {
  g_fs.generation++;
}

// A folder's entries (compute_entries), kept until the tree changes: path lookups and listings
// ask for them again and again. Called with the tree lock held.
Entries const &entries_of(Catalog const &c, Place const &p) {
  Entries &e = g_fs.entries[std::make_tuple(static_cast<int>(p.kind), p.storage, p.id)];
  if (e.generation != g_fs.generation) {
    e.list = compute_entries(c, p);
    e.by_name.clear();
    for (size_t i = 0; i < e.list.size(); i++) e.by_name.emplace(e.list[i].first, i);
    e.generation = g_fs.generation;
  }
  return e;
}

std::vector<std::pair<std::string, Place>> const &entries(Catalog const &c, Place const &p) {
  return entries_of(c, p).list;
}

Place top(Catalog const &c) {
  if (c.single_storage()) return Place{Place::kStorage, c.storages()[0]->id, 0};
  return Place{Place::kTop, 0, 0};
}

// Resolves a mount path with what the tree knows; kind kNone when it leads nowhere. When a
// folder on the way has not been read yet, *needs is set to it (and kNone returned).
Place lookup(Catalog const &c, char const *path, Place *needs = nullptr) {
  Place here = top(c);
  std::string const p = path;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) {
      std::string const part = p.substr(i, j - i);
      if (here.kind == Place::kObject && !c.node(here.id)->folder) return Place{};
      if (!c.loaded(here)) {
        if (needs != nullptr) *needs = here;
        return Place{};
      }
      Entries const &e = entries_of(c, here);
      auto const found = e.by_name.find(part);
      if (found == e.by_name.end()) return Place{};
      here = e.list[found->second].second;
    }
    i = j + 1;
  }
  return here;
}

bool is_dir(Catalog const &c, Place const &p) {
  return p.kind == Place::kTop || p.kind == Place::kStorage ||
         (p.kind == Place::kObject && c.node(p.id)->folder);
}

int device_error(std::string const &what);

// Tells the kernel that what it keeps of a mount path (attributes, pages) is out of date. The
// kernel keeps names and attributes for kCacheSeconds; what the mount changes through the kernel
// (create, unlink, rename, mkdir, rmdir) it follows itself, and the rest is told here: a file
// sent at its close. Changes the device reports on its own (its events) come in the same way:
// the cached bytes of the object are forgotten (ObjectCache::forget) and its path is told here;
// names the kernel holds then last until kCacheSeconds have passed. Not to be called from an
// operation the kernel holds the path's locks for (lookup, readdir, setattr, unlink, rename and
// the like): release, which the kernel does not wait for, is where the mount calls it.
void tell_kernel(std::string const &path) {
  // A path the kernel has forgotten needs no notice (-ENOENT).
  fuse *const f = g_fs.mount.load();
  if (f != nullptr) fuse_invalidate_path(f, path.c_str());
}

// Keeps the modification time the device gives object id (asked of the library, which holds
// it with the object). Called with the device and the tree lock held.
void learn_time(uint32_t id) {
  time_t modified = 0;
  if (TARVO_Get_Object_Times(g_fs.device, id, &modified, nullptr) != 0) {
    TARVO_Clear_Errorstack(g_fs.device);
    modified = 0;
  }
  g_fs.times[id] = modified;
}

// Reads from the device the folders that a path passes through (and, with children, the
// contents of the folder it names), so that lookups under the tree lock find them. Returns 0,
// or -EIO when the device could not list one of them.
int prepare(char const *path, bool children = false) {
  for (int round = 0; round < 4096; round++) {
    Place needs;
    {
      std::lock_guard<std::mutex> lock(g_fs.tree_mu);
      Place const p = lookup(*g_fs.catalog, path, &needs);
      if (needs.kind == Place::kNone) {
        if (!children || p.kind == Place::kNone || !is_dir(*g_fs.catalog, p) ||
            g_fs.catalog->loaded(p)) {
          return 0;
        }
        needs = p;
      }
    }
    std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
    if (g_fs.gone) return -EIO;
    bool ok;
    {
      std::lock_guard<std::mutex> lock(g_fs.tree_mu);
      ok = g_fs.catalog->load_children(needs);
      if (ok && needs.kind != Place::kTop) {
        for (uint32_t k : g_fs.catalog->known_children(needs)) learn_time(k);
      }
      tree_changed();
    }
    if (!ok)
      return device_error(std::string("could not read a folder on the way to '") + path + "'");
  }
  return -EIO;
}

bool split(char const *path, std::string *parent, std::string *name) {
  std::string p = path;
  size_t const slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  *parent = slash == 0 ? "/" : p.substr(0, slash);
  *name = p.substr(slash + 1);
  return !name->empty();
}

// An error from the device: EIO, or ENOSPC when it said the storage is full. The stack is
// shown on standard error (the mount's log) and cleared.
int device_error(std::string const &what) {
  int err = EIO;
  for (TARVO_error_t const *e = TARVO_Get_Errorstack(g_fs.device); e != nullptr; e = e->next) {
    if (e->errornumber == TARVO_ERROR_STORAGE_FULL ||
        (e->error_text != nullptr && strstr(e->error_text, "PTP Layer error 200c") != nullptr)) {
      err = ENOSPC;
    }
    if (e->errornumber == TARVO_ERROR_USB_LAYER ||
        e->errornumber == TARVO_ERROR_NO_DEVICE_ATTACHED) {
      g_fs.gone = true;
    }
  }
  tarvo::tools::report_failure(kProgram, g_fs.device, what);
  return -err;
}

// ---- operations ----

void fill_dir_stat(struct stat *st) {
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
}

// What a stat shows of every file and folder.
void fill_common_stat(struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_uid = g_fs.uid;
  st->st_gid = g_fs.gid;
  st->st_mtime = st->st_atime = st->st_ctime = g_fs.mounted;
  st->st_blksize = 1 << 20;  // programs that copy use the block size for their buffers
}

// The stat of a place the tree knows. Called with the tree lock held.
void fill_place_stat(Place const &p, struct stat *st) {
  fill_common_stat(st);
  if (is_dir(*g_fs.catalog, p)) {
    fill_dir_stat(st);
    auto t = p.kind == Place::kObject ? g_fs.times.find(p.id) : g_fs.times.end();
    if (t != g_fs.times.end() && t->second != 0) st->st_mtime = st->st_ctime = t->second;
    return;
  }
  Node const *n = g_fs.catalog->node(p.id);
  st->st_mode = S_IFREG | 0644;
  auto t = g_fs.times.find(p.id);
  if (t != g_fs.times.end() && t->second != 0) st->st_mtime = st->st_ctime = t->second;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(n->size);
  st->st_blocks = static_cast<blkcnt_t>((n->size + 511) / 512);
}

int fs_getattr(char const *path, struct stat *st, fuse_file_info *fi) {
  fill_common_stat(st);
  {
    // Most paths lie in folders read already (a listing asks for every entry it gives).
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    Place needs;
    Place const p = lookup(*g_fs.catalog, path, &needs);
    if (needs.kind == Place::kNone && p.kind != Place::kNone && g_fs.pending.count(path) == 0) {
      fill_place_stat(p, st);
      return 0;
    }
  }
  if (int const err = prepare(path)) return err;
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  auto pend = g_fs.pending.find(path);
  if (pend != g_fs.pending.end()) {
    struct stat local;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    Handle *h = pend->second;
    if (h->streaming) {
      st->st_size = static_cast<off_t>(h->length);
      auto t = g_fs.times.find(h->object);
      if (h->set_time) {
        st->st_mtime = h->mtime;
      } else if (t != g_fs.times.end() && t->second != 0) {
        st->st_mtime = t->second;
      }
      return 0;
    }
    g_fs.stores.settle(&h->spool);
    if (fstat(h->fd, &local) == 0) st->st_size = local.st_size;
    if (h->set_time) st->st_mtime = h->mtime;
    return 0;
  }
  Place const p = lookup(*g_fs.catalog, path);
  if (p.kind == Place::kNone) return -ENOENT;
  fill_place_stat(p, st);
  return 0;
}

// One entry of a folder as readdir gives it.
struct DirEntry {
  std::string name;
  bool has_stat = false;
  struct stat st;
};

int fs_readdir(char const *path, void *buf, fuse_fill_dir_t fill, off_t offset, fuse_file_info *,
               fuse_readdir_flags flags) {
  if (int const err = prepare(path, true)) return err;
  std::vector<DirEntry> list;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    Place const p = lookup(*g_fs.catalog, path);
    if (p.kind == Place::kNone) return -ENOENT;
    if (!is_dir(*g_fs.catalog, p)) return -ENOTDIR;
    list.push_back(DirEntry{".", false, {}});
    list.push_back(DirEntry{"..", false, {}});
    for (auto const &e : entries(*g_fs.catalog, p)) {
      list.push_back(DirEntry{e.first, true, {}});
      fill_place_stat(e.second, &list.back().st);
    }
    std::string const dir = path;
    for (auto const &pend : g_fs.pending) {
      std::string parent, name;
      if (split(pend.first.c_str(), &parent, &name) && parent == dir &&
          lookup(*g_fs.catalog, pend.first.c_str()).kind == Place::kNone) {
        list.push_back(DirEntry{name, false, {}});
      }
    }
  }
  // The entries come with their attributes where the kernel asks for them (readdirplus), and
  // with offsets, so that libfuse hands the kernel the entries themselves: a listing then needs
  // no lookup or stat per entry. The filler may ask for attributes itself, which takes the
  // tree's lock: it is not held here.
  bool const plus = (flags & FUSE_READDIR_PLUS) != 0;
  for (size_t i = offset > 0 ? static_cast<size_t>(offset) : 0; i < list.size(); i++) {
    DirEntry const &e = list[i];
    bool const with_stat = plus && e.has_stat;
    if (fill(buf, e.name.c_str(), with_stat ? &e.st : nullptr, static_cast<off_t>(i + 1),
             with_stat ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)) != 0)
      break;
  }
  return 0;
}

// Tells the readers of a fetch about every MiB that arrived; an unmount cancels the fetch.
int fetch_progress(uint64_t const sent, uint64_t const total, void const *data) {
  if (g_fs.unmounting) return 1;
  uint64_t *told = static_cast<uint64_t *>(const_cast<void *>(data));
  if (sent >= *told + (1u << 20) || sent == total) {
    *told = sent;
    g_fs.cache.progressed();
  }
  return 0;
}

// Fetches an object into its cache file through fd (closed here), in a thread of its own, so
// that the opener reads along as the bytes arrive.
void fetch_into(std::shared_ptr<ObjectCache::Entry> e, int fd) {
  bool ok;
  {
    std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
    uint64_t told = 0;
    ok = !g_fs.gone &&
         TARVO_Get_File_To_File_Descriptor(g_fs.device, e->id, fd, fetch_progress, &told) == 0;
    if (!ok) device_error("could not read object " + std::to_string(e->id));
  }
  if (close(fd) != 0) ok = false;
  g_fs.cache.filled(e, ok);
  g_fs.cache.fetch_ended();
}

// A new local file for writing, in the cache directory.
int temp_file(std::string *path) {
  std::string t = g_fs.cache_dir + "/write-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0) *path = buf.data();
  return fd;
}

int open_for_writing(char const *path, Place const &parent, std::string const &name,
                     uint32_t replaces, bool keep_contents, fuse_file_info *fi) {
  std::unique_ptr<Handle> h(new Handle);
  h->writing = true;
  h->fd = temp_file(&h->temp);
  if (h->fd < 0) return -errno;
  h->spool.fd = h->fd;
  h->path = path;
  h->name = name;
  h->storage = parent.storage;
  h->parent = parent.kind == Place::kObject ? parent.id : 0;
  h->replaces = replaces;
  if (keep_contents && replaces != 0) {
    // Changing a file in place: start from its present contents.
    std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
    if (g_fs.gone ||
        TARVO_Get_File_To_File_Descriptor(g_fs.device, replaces, h->fd, nullptr, nullptr) != 0) {
      int const err = device_error("could not read object " + std::to_string(replaces));
      close(h->fd);
      unlink(h->temp.c_str());
      return err;
    }
  } else {
    h->dirty = true;  // a new or emptied file exists once it is closed
  }
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  g_fs.pending[path] = h.get();
  // What is written goes from the writer's buffer straight to us instead of through the
  // kernel's cache of the file as well: a copy of a large file costs one pass over its bytes
  // less. A write-only descriptor cannot be mapped shared, so it loses nothing by that.
  fi->direct_io = (fi->flags & O_ACCMODE) == O_WRONLY;
  fi->fh = reinterpret_cast<uint64_t>(h.release());
  return 0;
}

// The largest window a run of sequential reads grows to: 64 transactions a GiB, which cost a
// device of 10-50 ms a transaction 1-6 % of what the bytes take over USB 2.0; a reader holds two
// windows (the one it reads and the one fetched ahead).
constexpr uint64_t kMaxWindow = 16u << 20;

// Whether a read of object id (of size bytes) can be served with partial reads.
bool reads_in_parts(uint64_t size) {
  return g_fs.partial_reads && (size <= 0xffffffffu || g_fs.large_partial_reads);
}

// Fetches bytes [start, start + len) of object id into *out, with as many partial reads as the
// device needs (one unless it caps its answers), stopping once the bytes before need have come.
// Returns 0 or -EIO (reported, unless quiet: a fetch ahead that no reader may need).
int fetch_part(uint32_t id, uint64_t start, uint64_t len, uint64_t need, bool quiet, Bytes *out) {
  out->prepare(static_cast<size_t>(len));
  uint64_t got = 0;
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  while (got < need) {
    if (g_fs.gone) return -EIO;
    unsigned int n = 0;
    uint32_t const ask = static_cast<uint32_t>(std::min<uint64_t>(len - got, 0xffffffffu));
    if (TARVO_Get_Partial_Object_To_Buffer(g_fs.device, id, start + got, ask,
                                           reinterpret_cast<unsigned char *>(out->data() + got),
                                           &n) != 0 ||
        n == 0 || n > ask) {
      out->clear();
      if (quiet) {
        TARVO_Clear_Errorstack(g_fs.device);
        return -EIO;
      }
      return device_error("could not read object " + std::to_string(id) + " at byte " +
                          std::to_string(start + got));
    }
    got += n;
  }
  out->shrink_to(static_cast<size_t>(got));
  return 0;
}

// New files and edits of existing ones go straight to the object on devices that edit objects
// in place: writes are batched into transfers of up to kBatch bytes (the kernel hands over at
// most 1 MiB at a time), sent as a run of writes breaks off or the batch fills, and the edit is
// closed when the file is closed. A new object whose bytes cannot all be written is deleted
// again; an existing one stays as the device holds it (the writer asked for it to change in
// place), and the message says so.
constexpr size_t kBatch = 4u << 20;

// Deletes object id and takes it out of the tree and the caches. Returns 0, or -errno with
// failure reported (the object stays). Called with the device held.
int delete_shown(uint32_t id, std::string const &failure) {
  g_fs.cache.forget(id);
  g_fs.ranges.forget(id);
  if (TARVO_Delete_Object(g_fs.device, id) != 0) return device_error(failure);
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  g_fs.catalog->remove(id);
  g_fs.names.erase(id);
  tree_changed();
  return 0;
}

// A failed write of a streamed file: reported, the edit closed, a new object taken away again.
// Called with the handle's lock and the device held. Returns -errno.
int fail_stream(Handle *h, std::string const &what) {
  int const err =
      device_error(what + (h->fresh ? "; the file is not kept"
                                    : "; it stays as the device holds it, in part changed"));
  h->batch.clear();
  if (h->editing && TARVO_End_Edit_Object(g_fs.device, h->object) != 0) {
    device_error("could not close the edit of '" + h->name + "'");
  }
  h->editing = false;
  g_fs.cache.forget(h->object);
  g_fs.ranges.forget(h->object);
  if (h->fresh) delete_shown(h->object, "could not delete what was written of '" + h->name + "'");
  h->error = -err;
  return err;
}

// Opens the edit of a streamed file's object when none is open. Called as fail_stream is.
int begin_edit(Handle *h) {
  if (h->editing) return 0;
  if (g_fs.gone) return -EIO;
  if (TARVO_Begin_Edit_Object(g_fs.device, h->object) != 0) {
    return fail_stream(h, "could not open '" + h->name + "' for writing");
  }
  h->editing = true;
  h->changed = true;
  g_fs.cache.forget(h->object);
  g_fs.ranges.forget(h->object);
  return 0;
}

int temp_file(std::string *path);

// A new file whose object the device takes no more of in place (devices that edit objects up to
// a size of their own): what the object holds is read back into a local file, with what is
// batched, the object goes, and the file is sent whole when it is closed, as on devices that
// do not edit objects. Called with the handle's lock and the device held. Returns 0, or -1
// when that could not be done (the caller reports the write that failed).
int write_whole_instead(Handle *h) {
  if (!h->fresh || (h->sent_length > 0 && !g_fs.partial_reads)) return -1;
  std::string temp;
  int const fd = temp_file(&temp);
  if (fd < 0) return -1;
  bool ok = true;
  Bytes part;
  for (uint64_t at = 0; ok && at < h->sent_length; at += kMaxWindow) {
    uint64_t const len = std::min(kMaxWindow, h->sent_length - at);
    ok = fetch_part(h->object, at, len, len, true, &part) == 0 &&
         store_all(fd, part.data(), part.size(), static_cast<off_t>(at)) == 0;
  }
  ok = ok && store_all(fd, h->batch.data(), h->batch.size(), static_cast<off_t>(h->batch_off)) == 0;
  if (!ok) {
    close(fd);
    unlink(temp.c_str());
    return -1;
  }
  tarvo::tools::report_failure(
      kProgram, g_fs.device,
      "the device takes no more of '" + h->name + "' in place; it goes whole when it is closed");
  if (h->editing && TARVO_End_Edit_Object(g_fs.device, h->object) != 0) {
    TARVO_Clear_Errorstack(g_fs.device);
  }
  h->editing = false;
  delete_shown(h->object, "could not delete what was written of '" + h->name + "'");
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  h->batch.clear();
  h->batch.shrink_to_fit();
  h->fd = fd;
  h->spool.fd = fd;
  h->temp = temp;
  h->dirty = true;
  h->replaces = 0;
  h->fresh = false;
  h->object = 0;
  h->streaming = false;
  return 0;
}

// Sends what is batched. Called with the handle's lock held.
int send_batch(Handle *h) {
  if (h->batch.empty()) return 0;
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  if (int const err = begin_edit(h)) return err;
  if (TARVO_Send_Partial_Object(g_fs.device, h->object, h->batch_off,
                                reinterpret_cast<unsigned char const *>(h->batch.data()),
                                static_cast<unsigned int>(h->batch.size())) != 0) {
    if (write_whole_instead(h) == 0) return 0;
    return fail_stream(h, "could not write " + std::to_string(h->batch.size()) + " bytes of '" +
                              h->name + "' at byte " + std::to_string(h->batch_off));
  }
  h->sent_length = std::max<uint64_t>(h->sent_length, h->batch_off + h->batch.size());
  h->batch.clear();
  return 0;
}

int write_streamed(Handle *h, char const *buf, size_t size, off_t off) {
  std::lock_guard<std::mutex> lock(h->mu);
  if (h->error != 0) return -h->error;
  if (off < 0) return -EINVAL;
  uint64_t const at = static_cast<uint64_t>(off);
  if (!h->batch.empty() &&
      (at != h->batch_off + h->batch.size() || h->batch.size() + size > kBatch)) {
    if (int const err = send_batch(h)) return err;
    if (!h->streaming) return g_fs.stores.write(&h->spool, buf, size, off);
  }
  if (size > kBatch) {
    // More than a batch at once (not from the kernel, whose writes are smaller): sent as it is.
    std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
    if (int const err = begin_edit(h)) return err;
    for (size_t done = 0; done < size; done += kBatch) {
      size_t const n = std::min(kBatch, size - done);
      if (TARVO_Send_Partial_Object(g_fs.device, h->object, at + done,
                                    reinterpret_cast<unsigned char const *>(buf + done),
                                    static_cast<unsigned int>(n)) != 0) {
        return fail_stream(
            h, "could not write '" + h->name + "' at byte " + std::to_string(at + done));
      }
    }
  } else {
    if (h->batch.empty()) {
      h->batch.reserve(kBatch);
      h->batch_off = at;
    }
    h->batch.insert(h->batch.end(), buf, buf + size);
    if (h->batch.size() == kBatch) {
      if (int const err = send_batch(h)) return err;
      if (!h->streaming) return static_cast<int>(size);
    }
  }
  if (at + size > h->length) h->length = at + size;
  return static_cast<int>(size);
}

int truncate_streamed(Handle *h, off_t size) {
  std::lock_guard<std::mutex> lock(h->mu);
  if (h->error != 0) return -h->error;
  if (size < 0) return -EINVAL;
  if (int const err = send_batch(h)) return err;
  if (!h->streaming) {
    if (int const err = g_fs.stores.settle(&h->spool)) return err;
    return ftruncate(h->fd, size) == 0 ? 0 : -errno;
  }
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  if (int const err = begin_edit(h)) return err;
  if (TARVO_Truncate_Object(g_fs.device, h->object, static_cast<uint64_t>(size)) != 0) {
    return fail_stream(h,
                       "could not make '" + h->name + "' " + std::to_string(size) + " bytes long");
  }
  h->length = static_cast<uint64_t>(size);
  h->sent_length = static_cast<uint64_t>(size);
  return 0;
}

// A read of a file being written straight to its object: what is batched goes first.
int read_streamed(Handle *h, char *buf, size_t size, off_t off) {
  std::lock_guard<std::mutex> lock(h->mu);
  if (h->error != 0) return -h->error;
  if (off < 0) return -EINVAL;
  if (int const err = send_batch(h)) return err;
  if (!h->streaming) {
    if (int const err = g_fs.stores.settle(&h->spool)) return err;
    ssize_t const n = pread(h->fd, buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
  }
  uint64_t const at = static_cast<uint64_t>(off);
  if (at >= h->length || size == 0) return 0;
  if (!g_fs.partial_reads) return -EIO;
  uint32_t const ask = static_cast<uint32_t>(std::min<uint64_t>(size, h->length - at));
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  unsigned int n = 0;
  if (g_fs.gone ||
      TARVO_Get_Partial_Object_To_Buffer(g_fs.device, h->object, at, ask,
                                         reinterpret_cast<unsigned char *>(buf), &n) != 0) {
    return device_error("could not read '" + h->name + "' at byte " + std::to_string(at));
  }
  return static_cast<int>(std::min<unsigned int>(n, ask));
}

// Closes the edit of a streamed file (at its close) and shows the object as the device now
// holds it, with the time it was given.
int finish_streamed(Handle *h) {
  std::lock_guard<std::mutex> lock(h->mu);
  if (h->error != 0) return -h->error;
  if (int const err = send_batch(h)) return err;
  if (!h->streaming) return 0;  // sent whole at the close (fs_flush)
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  if (h->editing) {
    h->editing = false;
    if (TARVO_End_Edit_Object(g_fs.device, h->object) != 0) {
      return fail_stream(h, "could not finish writing '" + h->name + "'");
    }
  }
  bool set_time;
  time_t mtime;
  {
    std::lock_guard<std::mutex> tree(g_fs.tree_mu);
    set_time = h->set_time;
    mtime = h->mtime;
    h->set_time = false;
  }
  if (set_time && g_fs.set_modified) {
    if (TARVO_Set_Object_Modified(g_fs.device, h->object, mtime) != 0) {
      device_error("could not set the time of '" + h->name + "'");
    }
  }
  TARVO_file_t *meta = TARVO_Get_Filemetadata(g_fs.device, h->object);
  std::lock_guard<std::mutex> tree(g_fs.tree_mu);
  if (meta != nullptr) {
    Node const *known = g_fs.catalog->node(h->object);
    if (known != nullptr) {
      Node n = *known;
      n.size = meta->filesize;
      g_fs.catalog->add(n);
    }
    TARVO_destroy_file_t(meta);
  } else {
    TARVO_Clear_Errorstack(g_fs.device);
  }
  learn_time(h->object);
  tree_changed();
  return 0;
}

// The type a new file called name is made with: the one its extension says where the device
// lists it, else Undefined (devices refuse objects of formats they do not list).
TARVO_filetype_t sendable_type(std::string const &name) {
  TARVO_filetype_t const type = tarvo::tools::filetype_of_name(name);
  bool const listed = std::find(g_fs.filetypes.begin(), g_fs.filetypes.end(),
                                static_cast<uint16_t>(type)) != g_fs.filetypes.end();
  return listed ? type : TARVO_FILETYPE_UNKNOWN;
}

// Makes an empty file called name (the last part of the mount path) in folder parent (0: the
// top) of storage and shows it. Returns its object ID, or 0 (error stack filled). Called with
// the device held.
uint32_t make_empty(std::string const &path, uint32_t storage, uint32_t parent,
                    std::string const &name) {
  TARVO_file_t *f = TARVO_new_file_t();
  if (f == nullptr) return 0;
  f->filename = strdup(name.c_str());
  f->filesize = 0;
  f->filetype = sendable_type(name);
  f->storage_id = storage;
  // The top of a storage is asked for by the root's own handle (parent 0 would let the
  // library choose a folder).
  f->parent_id = parent == 0 ? 0xffffffffu : parent;
  int const rc = f->filename != nullptr ? TARVO_Send_Empty_File(g_fs.device, f) : -1;
  uint32_t const id = rc == 0 ? f->item_id : 0;
  TARVO_destroy_file_t(f);
  if (id == 0) return 0;
  Node n;
  n.id = id;
  n.parent = parent;
  n.storage = storage;
  n.name = name;
  n.type = sendable_type(name);
  TARVO_file_t *meta = TARVO_Get_Filemetadata(g_fs.device, id);
  if (meta != nullptr) {
    if (meta->filename != nullptr) n.name = meta->filename;
    TARVO_destroy_file_t(meta);
  } else {
    TARVO_Clear_Errorstack(g_fs.device);
  }
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  g_fs.catalog->add(n);
  std::string folder, local;
  if (split(path.c_str(), &folder, &local)) g_fs.names[id] = tarvo::tools::GivenName{n.name, local};
  learn_time(id);
  tree_changed();
  return id;
}

// Opens a file for writing straight to object id (0: a new, empty object called name is made
// in parent first).
int open_streamed(char const *path, Place const &parent, std::string const &name, uint32_t id,
                  uint64_t length, fuse_file_info *fi) {
  std::unique_ptr<Handle> h(new Handle);
  h->writing = true;
  h->streaming = true;
  h->path = path;
  h->name = name;
  h->storage = parent.storage;
  h->parent = parent.kind == Place::kObject ? parent.id : 0;
  h->object = id;
  h->length = length;
  if (id == 0) {
    std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
    if (g_fs.gone) return -EIO;
    h->object = make_empty(path, h->storage, h->parent, name);
    if (h->object == 0) return device_error("could not make '" + name + "'");
    h->fresh = true;
  }
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  g_fs.pending[path] = h.get();
  fi->direct_io = (fi->flags & O_ACCMODE) == O_WRONLY;
  fi->fh = reinterpret_cast<uint64_t>(h.release());
  return 0;
}

// Fetches a small object whole into bytes, through one descriptor in memory that every small
// fetch shares (the caller holds the device). False with the reason reported.
bool fetch_small(uint32_t id, std::string *bytes) {
  if (g_fs.scratch < 0) g_fs.scratch = memfd_create("tarvo-fs-small", MFD_CLOEXEC);
  // The descriptor keeps its pages from one fetch to the next: the object is what the fetch
  // wrote from the start, up to where it ended.
  bool ok = g_fs.scratch >= 0 && lseek(g_fs.scratch, 0, SEEK_SET) == 0 &&
            TARVO_Get_File_To_File_Descriptor(g_fs.device, id, g_fs.scratch, nullptr, nullptr) == 0;
  if (!ok) {
    device_error("could not read object " + std::to_string(id));
    return false;
  }
  off_t const end = lseek(g_fs.scratch, 0, SEEK_CUR);
  ok = end >= 0;
  if (ok) bytes->resize(static_cast<size_t>(end));
  for (size_t done = 0; ok && done < bytes->size();) {
    ssize_t const n =
        pread(g_fs.scratch, &(*bytes)[done], bytes->size() - done, static_cast<off_t>(done));
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (!ok) fprintf(stderr, "%s: could not keep object %u: %s\n", kProgram, id, strerror(errno));
  return ok;
}

// Opens a small object for reading: fetched at once into memory (no thread, no local file), or
// served from there when it was read before.
int open_small(uint32_t id, uint64_t size, fuse_file_info *fi) {
  bool fetched = false;
  std::shared_ptr<ObjectCache::Entry> e;
  {
    std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
    if (g_fs.gone) return -EIO;
    e = g_fs.cache.acquire_small(
        id, size, [id](std::string *bytes) { return fetch_small(id, bytes); }, &fetched);
  }
  if (e == nullptr) return -EIO;
  Handle *h = new Handle;
  h->entry = e;
  h->size = e->size;
  fi->fh = reinterpret_cast<uint64_t>(h);
  // As for large objects: the kernel's pages are kept only when they are of this very copy.
  fi->keep_cache = !fetched;
  fi->noflush = 1;  // nothing to do when a reader closes it
  return 0;
}

int fs_create(char const *path, mode_t, fuse_file_info *fi) {
  std::string parent_path, name;
  if (!split(path, &parent_path, &name)) return -EINVAL;
  if (int const err = prepare(parent_path.c_str(), true)) return err;
  Place parent;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    if (g_fs.pending.count(path) != 0) return -EBUSY;
    parent = lookup(*g_fs.catalog, parent_path.c_str());
    if (parent.kind == Place::kNone) return -ENOENT;
    if (parent.kind == Place::kTop) return -EACCES;
    if (!is_dir(*g_fs.catalog, parent)) return -ENOTDIR;
    if (lookup(*g_fs.catalog, path).kind != Place::kNone) return -EEXIST;
  }
  if (g_fs.gone) return -EIO;
  if (g_fs.edits) return open_streamed(path, parent, name, 0, 0, fi);
  return open_for_writing(path, parent, name, 0, false, fi);
}

int fs_open(char const *path, fuse_file_info *fi) {
  Place p;
  uint64_t size = 0;
  std::string parent_path, name;
  Place parent;
  if (int const err = prepare(path)) return err;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    if (g_fs.pending.count(path) != 0) return -EBUSY;
    p = lookup(*g_fs.catalog, path);
    if (p.kind == Place::kNone) return -ENOENT;
    if (is_dir(*g_fs.catalog, p)) return -EISDIR;
    size = g_fs.catalog->node(p.id)->size;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
      split(path, &parent_path, &name);
      parent = lookup(*g_fs.catalog, parent_path.c_str());
      name = g_fs.catalog->node(p.id)->name;
    }
  }
  if (g_fs.gone) return -EIO;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    // A file written from its start (cp over it, a redirection) is replaced whole, the old
    // object going only once the new one is complete; one opened to be changed is changed in
    // place where the device can.
    bool const keep = (fi->flags & O_TRUNC) == 0;
    if (keep && g_fs.edits) return open_streamed(path, parent, name, p.id, size, fi);
    return open_for_writing(path, parent, name, p.id, keep, fi);
  }
  if (size <= kSmallObject) return open_small(p.id, size, fi);
  if (reads_in_parts(size)) {
    Handle *h = new Handle;
    h->ranged = true;
    h->id = p.id;
    h->size = size;
    fi->fh = reinterpret_cast<uint64_t>(h);
    // The pages the kernel has are of this object as it is: a rewrite is another object, and an
    // edit in place tells the kernel (tell_kernel).
    fi->keep_cache = 1;
    fi->noflush = 1;
    return 0;
  }
  int fetch_fd = -1;
  std::shared_ptr<ObjectCache::Entry> e = g_fs.cache.acquire(p.id, size, &fetch_fd);
  if (e == nullptr) return -errno;
  bool const fetch = fetch_fd >= 0;
  int fd = open(e->path.c_str(), O_RDONLY | O_CLOEXEC);
  int const open_error = errno;
  if (fetch) {
    g_fs.cache.fetch_started();
    std::thread(fetch_into, e, fetch_fd).detach();
  }
  if (fd < 0) {
    g_fs.cache.release(e);
    return -open_error;
  }
  Handle *h = new Handle;
  h->fd = fd;
  h->entry = e;
  h->size = size;
  fi->fh = reinterpret_cast<uint64_t>(h);
  // The kernel keeps the pages it has of the file only when they are of this very copy: a
  // file rewritten through the mount is a new object, and its old pages must go.
  fi->keep_cache = !fetch;
  fi->noflush = 1;  // nothing to do when a reader closes it
  return 0;
}

// Starts the fetch of the window after the chunk, once a run of sequential reads has grown the
// window to its largest. Called with the handle's lock held.
void fetch_ahead(Handle *h) {
  uint64_t const next = h->chunk_off + h->chunk.size();
  if (h->window < kMaxWindow || h->ahead_busy || next >= h->size || g_fs.unmounting) return;
  if (!h->ahead.empty() && h->ahead_off == next) return;
  if (h->ahead_thread.joinable()) h->ahead_thread.join();  // done: it is no longer busy
  h->ahead.clear();
  h->ahead_busy = true;
  h->ahead_off = next;
  h->ahead_len = std::min(h->window, h->size - next);
  g_fs.cache.fetch_started();
  h->ahead_thread = std::thread([h, next, len = h->ahead_len] {
    int const err = fetch_part(h->id, next, len, len, true, &h->ahead);
    {
      std::lock_guard<std::mutex> lock(h->mu);
      h->ahead_len = err == 0 ? h->ahead.size() : 0;
      h->ahead_busy = false;
      h->ahead_done.notify_all();
    }
    g_fs.cache.fetch_ended();
  });
}

// Waits for the fetch ahead of a handle that is going, and ends its thread.
void end_fetch_ahead(Handle *h) {
  {
    std::unique_lock<std::mutex> lock(h->mu);
    h->ahead_done.wait(lock, [h] { return !h->ahead_busy; });
  }
  if (h->ahead_thread.joinable()) h->ahead_thread.join();
}

// A read of an object opened for partial reads: from the bytes last fetched (or fetched ahead),
// the range cache, or one fetch from the device of the block the read starts in on, as long as
// the window. The window doubles when a fetch starts near where the last one was. The kernel sends
// the reads of one run on several threads at once: one fetch at a time goes on for a handle
// (in the slot of the fetch ahead), and the reads it covers wait for it.
int read_ranged(Handle *h, char *buf, size_t size, off_t off) {
  std::unique_lock<std::mutex> lock(h->mu);
  if (off < 0) return -EINVAL;
  if (static_cast<uint64_t>(off) >= h->size) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, h->size - static_cast<uint64_t>(off)));
  int const whole = static_cast<int>(size);
  for (;;) {
    uint64_t const at = static_cast<uint64_t>(off);
    uint64_t const chunk_end = h->chunk_off + h->chunk.size();
    if (at >= h->chunk_off && at < chunk_end) {
      // A read may begin in the chunk and end in what comes after it.
      size_t const n = static_cast<size_t>(std::min<uint64_t>(size, chunk_end - at));
      memcpy(buf, h->chunk.data() + (at - h->chunk_off), n);
      buf += n;
      off += static_cast<off_t>(n);
      size -= n;
    }
    if (size == 0) {
      fetch_ahead(h);
      return whole;
    }
    if (h->ahead_busy) {
      h->ahead_done.wait(lock, [h] { return !h->ahead_busy; });
      continue;
    }
    if (at >= h->ahead_off && at < h->ahead_off + h->ahead_len) {
      h->chunk.swap(h->ahead);
      h->chunk_off = h->ahead_off;
      h->ahead.clear();
      h->ahead_len = 0;
      continue;
    }
    if (g_fs.ranges.read(h->id, at, size, buf)) return whole;
    uint64_t const start = at / RangeCache::kBlock * RangeCache::kBlock;
    // Near the last fetch: the kernel's reads of one run come on several threads, and one
    // from a little further on may come first.
    bool const follows =
        !h->chunk.empty() && start + kMaxWindow >= h->chunk_off && start <= chunk_end + kMaxWindow;
    h->window = follows ? std::min(std::max(h->window * 2, RangeCache::kBlock), kMaxWindow)
                        : RangeCache::kBlock;
    uint64_t len = std::max<uint64_t>(at + size - start, h->window);
    len = (len + RangeCache::kBlock - 1) / RangeCache::kBlock * RangeCache::kBlock;
    len = std::min(len, h->size - start);
    h->ahead_busy = true;
    h->ahead_off = start;
    h->ahead_len = len;
    h->ahead.clear();
    lock.unlock();
    // The device is asked without the handle's lock, which the other reads of the run wait on.
    int const err = fetch_part(h->id, start, len, at + size - start, false, &h->ahead);
    lock.lock();
    h->ahead_busy = false;
    h->ahead_done.notify_all();
    if (err != 0) {
      h->ahead_len = 0;
      return err;
    }
    h->ahead_len = h->ahead.size();
    // A run of sequential reads is the kernel's to keep (its pages of the file); what is read
    // here and there is kept here, where a later open finds it.
    if (h->window <= RangeCache::kBlock)
      g_fs.ranges.keep(h->id, h->size, start, h->ahead.data(), h->ahead.size());
  }
}

int fs_read(char const *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  Handle *h = reinterpret_cast<Handle *>(fi->fh);
  if (h->ranged) return read_ranged(h, buf, size, off);
  if (h->streaming) return read_streamed(h, buf, size, off);
  if (h->entry && h->fd < 0) {
    // A small object, in memory.
    std::string const &bytes = h->entry->memory;
    if (off < 0) return -EINVAL;
    if (static_cast<uint64_t>(off) >= bytes.size()) return 0;
    size_t const n = std::min(size, bytes.size() - static_cast<size_t>(off));
    memcpy(buf, bytes.data() + off, n);
    return static_cast<int>(n);
  }
  if (h->writing) {
    if (int const err = g_fs.stores.settle(&h->spool)) return err;
  } else {
    uint64_t const end = static_cast<uint64_t>(off) + size;
    if (!g_fs.cache.wait_for(h->entry, end < h->size ? end : h->size, h->fd)) return -EIO;
  }
  ssize_t const n = pread(h->fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(char const *, char const *buf, size_t size, off_t off, fuse_file_info *fi) {
  Handle *h = reinterpret_cast<Handle *>(fi->fh);
  if (!h->writing) return -EBADF;
  if (h->streaming) return write_streamed(h, buf, size, off);
  int const n = g_fs.stores.write(&h->spool, buf, size, off);
  if (n < 0) return n;
  h->dirty = true;
  return n;
}

// Cuts or lengthens a file that is not open, in place.
int truncate_object(char const *path, off_t size) {
  if (size < 0) return -EINVAL;
  if (int const err = prepare(path)) return err;
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  Place p;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    p = lookup(*g_fs.catalog, path);
    if (p.kind == Place::kNone) return -ENOENT;
    if (is_dir(*g_fs.catalog, p)) return -EISDIR;
    name = g_fs.catalog->node(p.id)->name;
  }
  Handle h;
  h.object = p.id;
  h.name = name;
  h.path = path;
  if (int const err = truncate_streamed(&h, size)) return err;
  return finish_streamed(&h);
}

int fs_truncate(char const *path, off_t size, fuse_file_info *fi) {
  Handle *h = fi != nullptr ? reinterpret_cast<Handle *>(fi->fh) : nullptr;
  if (h == nullptr) {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    auto it = g_fs.pending.find(path);
    if (it != g_fs.pending.end()) h = it->second;
  }
  if (h != nullptr && h->streaming) return truncate_streamed(h, size);
  if (h == nullptr && g_fs.edits) return truncate_object(path, size);
  if (h == nullptr || !h->writing) return -EACCES;  // objects change only through a rewrite
  if (int const err = g_fs.stores.settle(&h->spool)) return err;
  if (ftruncate(h->fd, size) != 0) return -errno;
  h->dirty = true;
  return 0;
}

// Sends a written file. Runs at close (flush), so that a failed send fails the close.
int fs_flush(char const *, fuse_file_info *fi) {
  Handle *h = reinterpret_cast<Handle *>(fi->fh);
  if (!h->writing) return 0;
  if (h->streaming) {
    int const err = finish_streamed(h);
    if (err != 0 || h->streaming) return err;
  }
  // A file whose bytes could not all be kept locally is not sent.
  if (int const err = g_fs.stores.settle(&h->spool)) return err;
  if (!h->dirty) return 0;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return -errno;
  if (lseek(h->fd, 0, SEEK_SET) != 0) return -errno;
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  if (g_fs.gone) return -EIO;
  uint32_t const old = h->replaces;
  time_t mtime = 0;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    if (h->set_time) mtime = h->mtime;
  }
  if (st.st_size == 0) {
    if (old == 0) {
      if (mtime != 0) TARVO_Set_Send_Modified(g_fs.device, mtime);
      uint32_t const id = make_empty(h->path, h->storage, h->parent, h->name);
      if (mtime != 0) TARVO_Set_Send_Modified(g_fs.device, 0);
      if (id == 0) return device_error("could not make the empty file '" + h->name + "'");
      h->dirty = false;
      h->replaces = id;
      h->sent = true;
      return 0;
    }
    if (g_fs.edits) {
      // Emptied: cut in place, as the device holds no empty object in place of another.
      Handle cut;
      cut.object = old;
      cut.name = h->name;
      int err = truncate_streamed(&cut, 0);
      if (err == 0) err = finish_streamed(&cut);
      if (err == 0) h->dirty = false;
      h->changed = h->sent = err == 0;
      return err;
    }
    // Devices that neither edit objects nor hold empty ones in place of another.
    fprintf(stderr, "%s: '%s' is empty; the device keeps no empty file in place of one\n", kProgram,
            h->name.c_str());
    return -EINVAL;
  }
  // A time given to the file while it was written is the one it is sent with.
  if (mtime != 0) TARVO_Set_Send_Modified(g_fs.device, mtime);
  Node old_node;
  if (old != 0) {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    Node const *known = g_fs.catalog->node(old);
    if (known != nullptr) old_node = *known;
    old_node.id = old;
  }
  Node n;
  // A rewritten file is a replacement: the old object goes only once the new one is whole.
  bool const sent = tarvo::tools::send_file(g_fs.device, h->fd, static_cast<uint64_t>(st.st_size),
                                            h->name, h->storage, h->parent, false,
                                            old != 0 ? &old_node : nullptr, nullptr, nullptr, &n);
  if (mtime != 0) TARVO_Set_Send_Modified(g_fs.device, 0);
  bool const old_gone =
      old != 0 && (sent || (n.id != 0 && TARVO_Track_Exists(g_fs.device, old) == 0));
  if (old_gone) {
    g_fs.cache.forget(old);
    g_fs.ranges.forget(old);
  }
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    if (old_gone) {
      g_fs.catalog->remove(old);
      g_fs.names.erase(old);
      tree_changed();
    }
    // Data that reached the device without all of its metadata or its name stays listed. It
    // shows under the name it was written as, which the kernel holds, also where the device keeps
    // another (one that takes ASCII names only).
    if (n.id != 0) {
      g_fs.catalog->add(n);
      learn_time(n.id);
      std::string parent, local;
      if (split(h->path.c_str(), &parent, &local))
        g_fs.names[n.id] = tarvo::tools::GivenName{n.name, local};
      tree_changed();
    }
  }
  if (n.id != 0) {
    h->dirty = false;
    // Writes after this close (through a duplicated descriptor) replace what was just sent.
    h->replaces = n.id;
    h->sent = true;
  }
  if (!sent) return device_error("could not send '" + h->name + "'");
  return 0;
}

int fs_release(char const *, fuse_file_info *fi) {
  Handle *h = reinterpret_cast<Handle *>(fi->fh);
  if (h->writing) {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    auto it = g_fs.pending.find(h->path);
    if (it != g_fs.pending.end() && it->second == h) g_fs.pending.erase(it);
  }
  if (h->streaming) {
    if (h->editing || !h->batch.empty()) finish_streamed(h);
  }
  if (h->streaming) {
    if (h->changed) tell_kernel(h->path);
    delete h;
    return 0;
  }
  if (h->writing) g_fs.stores.settle(&h->spool);  // nothing may store into it once closed
  if (h->fd >= 0) close(h->fd);
  if (h->writing) unlink(h->temp.c_str());
  if (h->sent) tell_kernel(h->path);
  if (h->entry) g_fs.cache.release(h->entry);
  if (h->ranged) end_fetch_ahead(h);
  delete h;
  return 0;
}

int fs_mkdir(char const *path, mode_t) {
  std::string parent_path, name;
  if (!split(path, &parent_path, &name)) return -EINVAL;
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  if (int const err = prepare(parent_path.c_str(), true)) return err;
  Place parent;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    parent = lookup(*g_fs.catalog, parent_path.c_str());
    if (parent.kind == Place::kNone) return -ENOENT;
    if (parent.kind == Place::kTop) return -EACCES;
    if (!is_dir(*g_fs.catalog, parent)) return -ENOTDIR;
    if (lookup(*g_fs.catalog, path).kind != Place::kNone) return -EEXIST;
  }
  if (g_fs.gone) return -EIO;
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  uint32_t const parent_id = parent.kind == Place::kObject ? parent.id : 0;
  uint32_t const id = TARVO_Create_Folder(g_fs.device, buf.data(), parent_id, parent.storage);
  if (id == 0) return device_error("could not make folder '" + name + "'");
  Node n;
  n.id = id;
  n.parent = parent_id;
  n.storage = parent.storage;
  n.name = buf.data();
  n.folder = true;
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  g_fs.catalog->add(n);
  tree_changed();
  return 0;
}

int remove_object(char const *path, bool dir) {
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  if (int const err = prepare(path, true)) return err;
  Place p;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    p = lookup(*g_fs.catalog, path);
    if (p.kind == Place::kNone) return -ENOENT;
    if (p.kind != Place::kObject) return -EACCES;
    bool const folder = g_fs.catalog->node(p.id)->folder;
    if (dir && !folder) return -ENOTDIR;
    if (!dir && folder) return -EISDIR;
    if (folder && !g_fs.catalog->known_children(p).empty()) return -ENOTEMPTY;
  }
  if (g_fs.gone) return -EIO;
  return delete_shown(p.id, std::string("could not delete '") + path + "'");
}

int fs_unlink(char const *path) {
  return remove_object(path, false);
}
int fs_rmdir(char const *path) {
  return remove_object(path, true);
}

// A name no object of the folder bears, for an object that makes way: ".tarvo-XXXXXXXX".
std::string free_name(Place const &folder) {
  static uint32_t counter = 0;
  uint32_t const seed = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid());
  for (;;) {
    char name[32];
    snprintf(name, sizeof name, ".tarvo-%08x", (seed + ++counter * 0x9e3779b9u) * 2246822519u);
    bool taken = false;
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    for (uint32_t k : g_fs.catalog->known_children(folder)) {
      Node const *n = g_fs.catalog->node(k);
      taken = taken || (n != nullptr && strcasecmp(n->name.c_str(), name) == 0);
    }
    if (!taken) return name;
  }
}

// Renames object id onto the name of target, which it replaces. On a device whose objects are
// files by name, renaming onto a name in use overwrites that file, and deleting the replaced
// object afterwards would delete the renamed data: so the replaced object first makes way under
// a free name, and goes only once the rename is done. A failure leaves both objects.
int rename_over(uint32_t id, uint32_t target, char const *from, char const *to,
                std::string const &to_name) {
  Place folder;
  std::string aside;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    Node const *t = g_fs.catalog->node(target);
    folder = t->parent == 0 ? Place{Place::kStorage, t->storage, 0}
                            : Place{Place::kObject, t->storage, t->parent};
  }
  aside = free_name(folder);
  if (!tarvo::tools::rename_object(g_fs.device, target, aside)) {
    return device_error(std::string("could not move the replaced '") + to + "' aside");
  }
  auto named = [](uint32_t object, std::string const &name) {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    g_fs.catalog->rename(object, name);
    g_fs.names[object] = tarvo::tools::GivenName{name, name};
    tree_changed();
  };
  named(target, aside);
  if (!tarvo::tools::rename_object(g_fs.device, id, to_name)) {
    int const err = device_error(std::string("could not rename '") + from + "'");
    if (tarvo::tools::rename_object(g_fs.device, target, to_name)) {
      named(target, to_name);
    } else {
      device_error(std::string("the replaced '") + to + "' stays as '" + aside + "'");
    }
    return err;
  }
  named(id, to_name);
  return delete_shown(target, std::string("could not delete the replaced '") + to +
                                  "'; it stays as '" + aside + "'");
}

// Copies file id (described by original) into folder dest through the host: fetched into a local
// file and sent again, a track with the metadata it has. Stores the copy's ID in *copy. Called
// with the device held. Returns 0, or -errno with nothing of the copy left.
int copy_through_host(uint32_t id, Node const &original, Place const &dest, char const *from,
                      uint32_t *copy) {
  std::string temp;
  int const fd = temp_file(&temp);
  if (fd < 0) return -errno;
  unlink(temp.c_str());  // the descriptor keeps it while it is needed
  struct stat st;
  if (TARVO_Get_File_To_File_Descriptor(g_fs.device, id, fd, nullptr, nullptr) != 0) {
    close(fd);
    return device_error(std::string("could not read '") + from + "' to copy it");
  }
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != original.size ||
      lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    fprintf(stderr, "%s: could not keep '%s' locally to copy it\n", kProgram, from);
    return -EIO;
  }
  uint32_t const parent = dest.kind == Place::kObject ? dest.id : 0xffffffffu;
  TARVO_track_t *t =
      TARVO_FILETYPE_IS_TRACK(original.type) ? TARVO_Get_Trackmetadata(g_fs.device, id) : nullptr;
  int rc;
  if (t != nullptr) {
    free(t->filename);
    t->filename = strdup(original.name.c_str());
    t->filesize = original.size;
    t->storage_id = dest.storage;
    t->parent_id = parent;
    t->item_id = 0;
    rc = t->filename != nullptr
             ? TARVO_Send_Track_From_File_Descriptor(g_fs.device, fd, t, nullptr, nullptr)
             : -1;
    *copy = t->item_id;
    TARVO_destroy_track_t(t);
  } else {
    TARVO_Clear_Errorstack(g_fs.device);  // a track the library could not describe goes as a file
    TARVO_file_t *f = TARVO_new_file_t();
    if (f == nullptr) {
      close(fd);
      return -ENOMEM;
    }
    f->filename = strdup(original.name.c_str());
    f->filesize = original.size;
    f->filetype = original.type;
    f->storage_id = dest.storage;
    f->parent_id = parent;
    rc = f->filename != nullptr
             ? TARVO_Send_File_From_File_Descriptor(g_fs.device, fd, f, nullptr, nullptr)
             : -1;
    *copy = f->item_id;
    TARVO_destroy_file_t(f);
  }
  close(fd);
  if (rc == 0 && *copy != 0) return 0;
  int const err = device_error(std::string("could not copy '") + from + "' through the host");
  if (*copy != 0 && TARVO_Delete_Object(g_fs.device, *copy) != 0)
    device_error(std::string("could not delete what was copied of '") + from + "'");
  *copy = 0;
  return err;
}

// Puts object id, by the device's own move, or else its copy (on the device, or through the
// host) followed by the delete of the original, into folder dest. Returns 0 with the object's ID
// (the copy's) in *moved, or -errno with the original where it was.
int move_on_device(uint32_t id, Place const &dest, char const *from, uint32_t *moved) {
  uint32_t const parent = dest.kind == Place::kObject ? dest.id : 0;
  *moved = 0;
  if (g_fs.moves) {
    if (TARVO_Move_Object(g_fs.device, id, dest.storage, parent) != 0) {
      return device_error(std::string("could not move '") + from + "'");
    }
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    g_fs.catalog->move(id, dest.storage, parent);
    tree_changed();
    *moved = id;
    return 0;
  }
  // A copy the device makes keeps every property of the object; the original goes only once the
  // copy is there whole.
  Node original;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    original = *g_fs.catalog->node(id);
  }
  uint32_t copy = 0;
  if (!g_fs.copies) {
    if (int const err = copy_through_host(id, original, dest, from, &copy)) return err;
  } else if (TARVO_Copy_Object(g_fs.device, id, dest.storage, parent, &copy) != 0 || copy == 0) {
    return device_error(std::string("could not copy '") + from + "'");
  }
  TARVO_file_t *meta = TARVO_Get_Filemetadata(g_fs.device, copy);
  bool const whole = meta != nullptr && meta->filesize == original.size;
  Node n = original;
  n.id = copy;
  n.storage = dest.storage;
  n.parent = parent;
  if (meta != nullptr && meta->filename != nullptr) n.name = meta->filename;
  TARVO_destroy_file_t(meta);
  if (!whole) {
    int const err = device_error(std::string("the copy of '") + from + "' is not whole");
    if (TARVO_Delete_Object(g_fs.device, copy) != 0)
      device_error("could not delete the copy of object " + std::to_string(id));
    return err;
  }
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    g_fs.catalog->add(n);
    learn_time(copy);
    tree_changed();
  }
  *moved = copy;
  return delete_shown(id, std::string("copied '") + from + "', but could not delete it there");
}

// A rename into another folder or storage: the object moves there (MoveObject, or a copy on the
// device or through the host, checked whole, and then the delete of the original) and then takes
// its new name; an object of that name makes way under a free name first and goes only once the
// move is done. A folder on a device without MoveObject answers EXDEV, on which mv copies what is
// in it file by file and deletes the originals only once they are copied.
int move_across(uint32_t id, Place const &dest, Place const &target, char const *from,
                char const *to, std::string const &to_name) {
  bool folder;
  std::string old_name;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    Node const *n = g_fs.catalog->node(id);
    folder = n->folder;
    old_name = n->name;
  }
  if (!g_fs.moves && folder) return -EXDEV;
  auto named = [](uint32_t object, std::string const &name) {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    g_fs.catalog->rename(object, name);
    g_fs.names[object] = tarvo::tools::GivenName{name, name};
    tree_changed();
  };
  std::string aside;
  if (target.kind == Place::kObject) {
    aside = free_name(dest);
    if (!tarvo::tools::rename_object(g_fs.device, target.id, aside)) {
      return device_error(std::string("could not move the replaced '") + to + "' aside");
    }
    named(target.id, aside);
  }
  auto put_back = [&] {
    if (aside.empty()) return;
    if (tarvo::tools::rename_object(g_fs.device, target.id, to_name)) {
      named(target.id, to_name);
    } else {
      device_error(std::string("the replaced '") + to + "' stays as '" + aside + "'");
    }
  };
  uint32_t moved = 0;
  if (int const err = move_on_device(id, dest, from, &moved)) {
    if (moved == 0) put_back();
    return err;
  }
  if (old_name != to_name) {
    if (!tarvo::tools::rename_object(g_fs.device, moved, to_name)) {
      int const err = device_error(std::string("moved '") + from + "', but it keeps its name");
      put_back();
      return err;
    }
  }
  named(moved, to_name);
  if (aside.empty()) return 0;
  return delete_shown(target.id, std::string("could not delete the replaced '") + to +
                                     "'; it stays as '" + aside + "'");
}

int fs_rename(char const *from, char const *to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  std::string from_parent, from_name, to_parent, to_name;
  if (!split(from, &from_parent, &from_name) || !split(to, &to_parent, &to_name)) return -EINVAL;
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  for (std::string const &p : {from_parent, to_parent, std::string(to)}) {
    if (int const err = prepare(p.c_str(), true)) return err;
  }
  Place p, target, dest;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    p = lookup(*g_fs.catalog, from);
    if (p.kind == Place::kNone) return -ENOENT;
    if (p.kind != Place::kObject) return -EACCES;
    if (lookup(*g_fs.catalog, to_parent.c_str()).kind == Place::kNone) return -ENOENT;
    dest = lookup(*g_fs.catalog, to_parent.c_str());
    if (dest.kind == Place::kTop) return -EACCES;
    if (!is_dir(*g_fs.catalog, dest)) return -ENOTDIR;
    target = lookup(*g_fs.catalog, to);
    if (target.kind == Place::kObject) {
      bool const folder = g_fs.catalog->node(p.id)->folder;
      bool const target_folder = g_fs.catalog->node(target.id)->folder;
      if (target.id == p.id) return 0;
      if (folder && !target_folder) return -ENOTDIR;
      if (!folder && target_folder) return -EISDIR;
      if (target_folder && !g_fs.catalog->known_children(target).empty()) return -ENOTEMPTY;
    }
  }
  if (g_fs.gone) return -EIO;
  if (from_parent != to_parent) return move_across(p.id, dest, target, from, to, to_name);
  if (target.kind == Place::kObject) return rename_over(p.id, target.id, from, to, to_name);
  if (!tarvo::tools::rename_object(g_fs.device, p.id, to_name)) {
    return device_error(std::string("could not rename '") + from + "'");
  }
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  g_fs.catalog->rename(p.id, to_name);
  tree_changed();
  // It shows as named, also when the device kept the name it had (a duplicate's).
  g_fs.names[p.id] = tarvo::tools::GivenName{to_name, to_name};
  return 0;
}

int fs_statfs(char const *path, struct statvfs *sv) {
  memset(sv, 0, sizeof *sv);
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  if (g_fs.gone) return -EIO;
  if (int const err = prepare(path)) return err;
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  bool const refreshed = g_fs.catalog->refresh_storages();
  tree_changed();
  if (!refreshed) {
    // The old storage list is gone with the failed read; the tree has nothing to show.
    return device_error("could not read the storages");
  }
  Place const p = lookup(*g_fs.catalog, path);
  uint64_t capacity = 0, free_bytes = 0, free_objects = 0;
  for (TARVO_devicestorage_t const *s : g_fs.catalog->storages()) {
    if (p.kind != Place::kNone && p.kind != Place::kTop && s->id != p.storage) continue;
    capacity += s->MaxCapacity;
    free_bytes += s->FreeSpaceInBytes;
    free_objects += s->FreeSpaceInObjects;
  }
  sv->f_bsize = sv->f_frsize = 4096;
  sv->f_blocks = capacity / 4096;
  sv->f_bfree = sv->f_bavail = free_bytes / 4096;
  sv->f_files = free_objects;
  sv->f_ffree = sv->f_favail = free_objects;
  sv->f_namemax = 255;
  return 0;
}

int fs_chmod(char const *path, mode_t, fuse_file_info *) {
  if (int const err = prepare(path)) return err;
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  if (g_fs.pending.count(path) == 0 && lookup(*g_fs.catalog, path).kind == Place::kNone) {
    return -ENOENT;
  }
  return 0;  // devices keep no modes
}

int fs_chown(char const *path, uid_t, gid_t, fuse_file_info *fi) {
  return fs_chmod(path, 0, fi);
}

// Sets a file's modification time where the device takes one (touch, cp -p); elsewhere the time
// is left as the device keeps it. A file being written gets it once it is written.
int fs_utimens(char const *path, timespec const *tv, fuse_file_info *fi) {
  if (int const err = fs_chmod(path, 0, fi)) return err;
  if (tv != nullptr && tv[1].tv_nsec == UTIME_OMIT) return 0;
  time_t const mtime = tv == nullptr || tv[1].tv_nsec == UTIME_NOW ? time(nullptr) : tv[1].tv_sec;
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  Place p;
  {
    std::lock_guard<std::mutex> lock(g_fs.tree_mu);
    auto pend = g_fs.pending.find(path);
    if (pend != g_fs.pending.end()) {
      pend->second->set_time = true;
      pend->second->mtime = mtime;
      return 0;
    }
    p = lookup(*g_fs.catalog, path);
  }
  if (p.kind != Place::kObject || !g_fs.set_modified) return 0;
  if (g_fs.gone) return -EIO;
  if (TARVO_Set_Object_Modified(g_fs.device, p.id, mtime) != 0) {
    return device_error(std::string("could not set the time of '") + path + "'");
  }
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  learn_time(p.id);
  return 0;
}

// ---- the device's events ----

// The mount path of the top of storage, or of folder parent in it; empty when the kernel was
// never shown it. Called with the tree lock held.
std::string folder_path(uint32_t storage, uint32_t parent);

// The mount path of object id as shown; empty when it, or a folder above it, was never shown.
// Called with the tree lock held.
std::string mount_path(uint32_t id) {
  Node const *n = g_fs.catalog->node(id);
  auto given = g_fs.names.find(id);
  if (n == nullptr || given == g_fs.names.end()) return std::string();
  std::string const folder = folder_path(n->storage, n->parent);
  if (folder.empty()) return folder;
  return (folder == "/" ? "" : folder) + "/" + given->second.local;
}

std::string folder_path(uint32_t storage, uint32_t parent) {
  static thread_local int depth = 0;
  if (parent != 0) {
    if (depth > 256) return std::string();  // a device whose folders go round in a circle
    depth++;
    std::string const p = mount_path(parent);
    depth--;
    return p;
  }
  if (g_fs.catalog->single_storage()) return "/";
  auto given = g_fs.storage_names.find(storage);
  return given == g_fs.storage_names.end() ? std::string() : "/" + given->second.local;
}

// Keeps the tree in step with one event of the device (the library has already brought its own
// records up to date) and adds the mount paths whose names or attributes changed to *told.
// Called with the device held.
void follow_event(TARVO_event_t const &ev, std::vector<std::string> *told) {
  std::lock_guard<std::mutex> lock(g_fs.tree_mu);
  auto tell = [told](std::string const &path) {
    if (!path.empty()) told->push_back(path);
  };
  auto tell_object = [&tell](uint32_t id) {
    Node const *n = g_fs.catalog->node(id);
    if (n == nullptr) return;
    tell(mount_path(id));
    tell(folder_path(n->storage, n->parent));
  };
  uint32_t const id = ev.param1;
  switch (ev.code) {
    case TARVO_EVENT_OBJECT_ADDED:
    case TARVO_EVENT_OBJECT_INFO_CHANGED:
    case TARVO_EVENT_OBJECT_PROP_CHANGED:
      tell_object(id);
      if (ev.code != TARVO_EVENT_OBJECT_ADDED) {
        g_fs.cache.forget(id);
        g_fs.ranges.forget(id);
      }
      if (!g_fs.catalog->moved(id)) {
        // The device would not describe it: it is no longer shown.
        TARVO_Clear_Errorstack(g_fs.device);
        tree_changed();
        return;
      }
      learn_time(id);
      tree_changed();
      tell_object(id);
      return;
    case TARVO_EVENT_OBJECT_REMOVED:
      tell_object(id);
      g_fs.cache.forget(id);
      g_fs.ranges.forget(id);
      g_fs.catalog->remove(id);
      tree_changed();
      return;
    case TARVO_EVENT_STORE_ADDED:
    case TARVO_EVENT_STORE_REMOVED:
    case TARVO_EVENT_STORAGE_INFO_CHANGED:
      if (!g_fs.catalog->refresh_storages()) TARVO_Clear_Errorstack(g_fs.device);
      tree_changed();
      tell("/");
      return;
    case TARVO_EVENT_UNREPORTED_STATUS:
      // The device lost track of what changed: every folder is read again when next asked for.
      g_fs.catalog->forget_objects();
      g_fs.cache.clear();
      g_fs.ranges.clear();
      tree_changed();
      tell("/");
      return;
    default:
      return;
  }
}

// How often the mount looks for the device's events: a change made on the device shows in the
// mount within this time.
constexpr int kEventPollMs = 200;

// Takes the device's events while the mount lasts, so that files added, changed or removed on
// the device itself show without a remount. Ends when the device has no events to give.
void watch_events() {
  std::mutex mu;
  std::condition_variable never;
  while (!g_fs.stop_events) {
    std::vector<std::string> told;
    {
      std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
      if (g_fs.gone) return;
      for (int i = 0; i < 256; i++) {
        TARVO_event_t ev;
        int const rc = TARVO_Read_Event(g_fs.device, 0, &ev);
        if (rc < 0) {
          TARVO_Clear_Errorstack(g_fs.device);
          return;
        }
        if (rc == 1) break;
        follow_event(ev, &told);
      }
    }
    // Told without a lock held: the kernel may wait for requests of the files concerned.
    for (std::string const &path : told) tell_kernel(path);
    std::unique_lock<std::mutex> lock(mu);
    never.wait_for(lock, std::chrono::milliseconds(kEventPollMs),
                   [] { return g_fs.stop_events.load(); });
  }
}

void *fs_init(fuse_conn_info *conn, fuse_config *cfg) {
  // O_TRUNC arrives with open, so a rewrite is a replacement rather than a truncate.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Large requests: a copy of a big file costs a few thousand round trips through the
  // kernel, not hundreds of thousands.
  conn->max_write = 1u << 20;
  conn->max_readahead = 1u << 20;
  cfg->use_ino = 0;
  // The kernel keeps what it was told for a while instead of asking again for every name of a
  // path and every stat: a listing of thousands of files then costs one request per folder.
  cfg->entry_timeout = cfg->attr_timeout = kCacheSeconds;
  // A name that is not there is asked for again soon: it may come on the device itself (which
  // the events tell, but the kernel's memory of absent names cannot be told).
  cfg->negative_timeout = kAbsentSeconds;
  // Started here, in the process that serves the mount (it may have gone into the background).
  g_fs.stores.start();
  g_fs.mount = fuse_get_context()->fuse;
  g_fs.events = std::thread(watch_events);
  return nullptr;
}

void fs_destroy(void *) {
  g_fs.mount = nullptr;
  g_fs.stop_events = true;
  if (g_fs.events.joinable()) g_fs.events.join();
  g_fs.stores.stop();
  g_fs.unmounting = true;
  g_fs.cache.wait_for_fetches();
  std::lock_guard<std::recursive_mutex> dev(g_fs.dev_mu);
  g_fs.catalog.reset();
  if (g_fs.device != nullptr) TARVO_Release_Device(g_fs.device);
  g_fs.device = nullptr;
  g_fs.cache.clear();
  g_fs.ranges.clear();
  if (g_fs.scratch >= 0) close(g_fs.scratch);
  g_fs.scratch = -1;
  rmdir(g_fs.cache_dir.c_str());
}

// ---- command line ----

struct Args {
  char *device = nullptr;
  char *serial = nullptr;
  char *cache_dir = nullptr;
  unsigned long cache_mib = 512;
  int help = 0;
  int verbose = 0;
};

fuse_opt const kOptions[] = {
    {"--device=%s", offsetof(Args, device), 0},
    {"--serial=%s", offsetof(Args, serial), 0},
    {"--cache-dir=%s", offsetof(Args, cache_dir), 0},
    {"--cache-size=%lu", offsetof(Args, cache_mib), 0},
    {"-h", offsetof(Args, help), 1},
    {"--help", offsetof(Args, help), 1},
    {"-v", offsetof(Args, verbose), 1},
    {"--verbose", offsetof(Args, verbose), 1},
    FUSE_OPT_END,
};

void usage() {
  printf(
      "usage: tarvo-fs [--device=BUS:DEV | --serial=S] [--cache-size=MiB] [--cache-dir=DIR]\n"
      "                [-v] [FUSE options] MOUNTPOINT\n"
      "\n"
      "Mounts an MTP device: storages are the top-level folders (on a device with one\n"
      "storage its top is the mount itself). What is read is kept in a local cache (512\n"
      "MiB unless --cache-size says otherwise, least recently used out); files written\n"
      "go to the device as they are written where it edits objects, else when they are\n"
      "closed. Unmount with: fusermount3 -u MOUNTPOINT\n"
      "-v shows the library's diagnostics on standard error.\n"
      "\n"
      "FUSE options: -f (stay in the foreground), -s (one thread), -o OPTION, -d (debug)\n");
}

}  // namespace

int main(int argc, char **argv) {
  tarvo::tools::route_library_diagnostics(false);
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  Args a;
  if (fuse_opt_parse(&args, &a, kOptions, nullptr) != 0) return tarvo::tools::kUsage;
  tarvo::tools::route_library_diagnostics(a.verbose != 0);
  if (a.help) {
    usage();
    fuse_opt_free_args(&args);
    return tarvo::tools::kDone;
  }
  TARVO_Init();
  tarvo::tools::DeviceChoice choice;
  if (a.device != nullptr) choice.busdev = a.device;
  if (a.serial != nullptr) choice.serial = a.serial;
  std::string why;
  tarvo::tools::Status status = tarvo::tools::kDone;
  g_fs.device = tarvo::tools::open_device(choice, &why, &status);
  if (g_fs.device == nullptr) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    fuse_opt_free_args(&args);
    return status;
  }
  g_fs.partial_reads = TARVO_Device_Offers(g_fs.device, TARVO_OFFERS_PARTIAL_READS) == 1;
  g_fs.large_partial_reads =
      TARVO_Device_Offers(g_fs.device, TARVO_OFFERS_LARGE_PARTIAL_READS) == 1;
  g_fs.edits = TARVO_Device_Offers(g_fs.device, TARVO_OFFERS_EDITS) == 1;
  g_fs.moves = TARVO_Device_Offers(g_fs.device, TARVO_OFFERS_MOVES) == 1;
  g_fs.copies = TARVO_Device_Offers(g_fs.device, TARVO_OFFERS_COPIES) == 1;
  g_fs.set_modified = TARVO_Device_Offers(g_fs.device, TARVO_OFFERS_SET_MODIFIED) == 1;
  uint16_t *types = nullptr;
  uint16_t ntypes = 0;
  if (TARVO_Get_Supported_Filetypes(g_fs.device, &types, &ntypes) == 0 && types != nullptr)
    g_fs.filetypes.assign(types, types + ntypes);
  free(types);
  g_fs.catalog.reset(new Catalog(g_fs.device, kProgram));
  if (!g_fs.catalog->load()) {
    tarvo::tools::report_failure(kProgram, g_fs.device, "could not read the device's contents");
    g_fs.catalog.reset();
    TARVO_Release_Device(g_fs.device);
    fuse_opt_free_args(&args);
    return tarvo::tools::kFailed;
  }
  std::string base = a.cache_dir != nullptr ? a.cache_dir : "";
  if (base.empty()) {
    char const *tmp = getenv("TMPDIR");
    base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  std::string tmpl = base + "/tarvo-fs-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    fprintf(stderr, "%s: cannot make a cache directory in %s: %s\n", kProgram, base.c_str(),
            strerror(errno));
    g_fs.catalog.reset();
    TARVO_Release_Device(g_fs.device);
    fuse_opt_free_args(&args);
    return tarvo::tools::kFailed;
  }
  g_fs.cache_dir = buf.data();
  g_fs.cache.configure(g_fs.cache_dir, static_cast<uint64_t>(a.cache_mib) << 20);
  g_fs.ranges.configure(g_fs.cache_dir, static_cast<uint64_t>(a.cache_mib) << 20);
  g_fs.mounted = time(nullptr);
  g_fs.uid = getuid();
  g_fs.gid = getgid();
  free(a.device);
  free(a.serial);
  free(a.cache_dir);

  fuse_operations ops;
  memset(&ops, 0, sizeof ops);
  ops.init = fs_init;
  ops.destroy = fs_destroy;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.truncate = fs_truncate;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.rename = fs_rename;
  ops.statfs = fs_statfs;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.utimens = fs_utimens;
  // Without an explicit bound this libfuse complains about its own default.
  fuse_opt_add_arg(&args, "-omax_idle_threads=10");
  int const rc = fuse_main(args.argc, args.argv, &ops, nullptr);
  fuse_opt_free_args(&args);
  if (g_fs.device != nullptr) {
    // fuse_main ended before the file system started (bad options, no mount point).
    g_fs.catalog.reset();
    TARVO_Release_Device(g_fs.device);
    rmdir(g_fs.cache_dir.c_str());
    return tarvo::tools::kUsage;
  }
  return rc == 0 ? tarvo::tools::kDone : tarvo::tools::kFailed;
}
