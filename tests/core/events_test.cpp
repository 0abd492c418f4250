// The device's events through the public API: TARVO_Read_Event hands them out and keeps the
// object cache in step with each, at the cost of one transaction per object that needs reading
// and none for what the library read itself; after any series of events the listings equal a
// fresh open's without reading the device again; the queue's bound, a device that loses events,
// and hostile event containers leave a cache that reads the device again rather than one that
// disagrees with it.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "list_support.h"
#include "ptp.h"
#include "session_support.h"
#include "tarvo.h"
#include "vusb.h"

namespace {

using namespace tarvo::test;

constexpr uint32_t kInternal = 0x00010001, kCard = 0x00020001;

// Music with an artist folder of two songs, a text file, an empty folder.
vusb::MtpConfig device_with_music() {
  vusb::MtpConfig cfg;
  cfg.objects = {folder(1, "Music"),
                 folder(2, "Artist", 1),
                 file(3, "a.mp3", 2),
                 file(4, "b.mp3", 2),
                 file(5, "notes.txt", 0, 10, vusb::fmt::TEXT),
                 folder(6, "Empty")};
  cfg.objects[2].props = {{vusb::prop::ARTIST, vusb::Value::string("Band")}};
  cfg.event_queue_limit = 0;
  return cfg;
}

// The same device, whose interrupt pipe holds `limit` events and does what `overflow` says with
// more.
vusb::MtpConfig device_with_small_queue(uint32_t limit, vusb::MtpConfig::EventOverflow overflow) {
  vusb::MtpConfig cfg = device_with_music();
  cfg.event_queue_limit = limit;
  cfg.event_overflow = overflow;
  return cfg;
}

std::string text(char const *s) {
  return s != nullptr ? s : "(null)";
}

void tree_lines(TARVO_folder_t const *f, std::vector<std::string> *out) {
  for (; f != nullptr; f = f->sibling) {
    out->push_back("folder " + std::to_string(f->folder_id) + " in " +
                   std::to_string(f->parent_id) + " on " + std::to_string(f->storage_id) + " " +
                   text(f->name));
    tree_lines(f->child, out);
  }
}

// What a program sees of an ordinarily opened device: its storages, files and folders, sorted
// (an object an event added or changed comes last in the cache, not where a fresh open lists it).
// The free space is left out unless asked for: the device raises no event when the library's
// own sends and deletes change it.
std::vector<std::string> view(TARVO_mtpdevice_t *device, bool free_space = false) {
  std::vector<std::string> out;
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next)
    out.push_back("storage " + std::to_string(s->id) + " " + text(s->StorageDescription) +
                  (free_space ? " free " + std::to_string(s->FreeSpaceInBytes) : ""));
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  for (TARVO_file_t *f = files; f != nullptr; f = f->next)
    out.push_back("file " + std::to_string(f->item_id) + " in " + std::to_string(f->parent_id) +
                  " on " + std::to_string(f->storage_id) + " size " + std::to_string(f->filesize) +
                  " " + text(f->filename));
  destroy_chain(files, TARVO_destroy_file_t);
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  tree_lines(tree, &out);
  TARVO_destroy_folder_t(tree);
  std::sort(out.begin(), out.end());
  return out;
}

// The artists of the tracks, by object: what a property change shows.
std::vector<std::string> artists(TARVO_mtpdevice_t *device) {
  std::vector<std::string> out;
  TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  for (TARVO_track_t *t = tracks; t != nullptr; t = t->next)
    out.push_back(std::to_string(t->item_id) + " " + text(t->artist));
  destroy_chain(tracks, TARVO_destroy_track_t);
  std::sort(out.begin(), out.end());
  return out;
}

// What a program sees of a device opened lazily: every folder's contents as
// TARVO_Get_Folder_Contents gives them, walked from the storages' roots.
std::vector<std::string> lazy_view(TARVO_mtpdevice_t *device) {
  std::vector<std::string> out;
  struct Place {
    uint32_t storage, folder;
  };
  std::vector<Place> todo;
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next) {
    out.push_back("storage " + std::to_string(s->id) + " " + text(s->StorageDescription));
    todo.push_back({s->id, 0});
  }
  while (!todo.empty()) {
    Place const p = todo.back();
    todo.pop_back();
    TARVO_file_t *files = nullptr;
    TARVO_folder_t *folders = nullptr;
    if (TARVO_Get_Folder_Contents(device, p.storage, p.folder, &files, &folders) != 0) {
      out.push_back("failed " + std::to_string(p.folder));
      continue;
    }
    for (TARVO_file_t *f = files; f != nullptr; f = f->next)
      out.push_back("file " + std::to_string(f->item_id) + " in " + std::to_string(p.folder) +
                    " size " + std::to_string(f->filesize) + " " + text(f->filename));
    for (TARVO_folder_t *f = folders; f != nullptr; f = f->sibling) {
      out.push_back("folder " + std::to_string(f->folder_id) + " in " + std::to_string(p.folder) +
                    " " + text(f->name));
      todo.push_back({p.storage, f->folder_id});
    }
    free_lists(files, folders);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Got {
  uint16_t code;
  uint32_t param1;
  bool operator==(Got const &o) const { return code == o.code && param1 == o.param1; }
};
std::ostream &operator<<(std::ostream &os, Got const &g) {
  return os << std::hex << "0x" << g.code << std::dec << " " << g.param1;
}

// Every event the device has for the host now, as TARVO_Read_Event hands them out.
std::vector<Got> read_events(TARVO_mtpdevice_t *device) {
  std::vector<Got> out;
  TARVO_event_t e;
  for (int r; (r = TARVO_Read_Event(device, 0, &e)) == 0;) out.push_back({e.code, e.param1});
  return out;
}

// Sends a few bytes under a name into a folder; the new object, or 0.
uint32_t send_text(TARVO_mtpdevice_t *device, char const *name, uint32_t parent,
                   char const *bytes) {
  char path[] = "/tmp/tarvo-events-XXXXXX";
  int const fd = mkstemp(path);
  if (fd < 0) return 0;
  unlink(path);
  size_t const n = strlen(bytes);
  uint32_t id = 0;
  if (write(fd, bytes, n) == static_cast<ssize_t>(n) && lseek(fd, 0, SEEK_SET) == 0) {
    TARVO_file_t *f = TARVO_new_file_t();
    f->filename = strdup(name);
    f->filesize = n;
    f->filetype = TARVO_FILETYPE_TEXT;
    f->parent_id = parent;
    if (TARVO_Send_File_From_File_Descriptor(device, fd, f, nullptr, nullptr) == 0) id = f->item_id;
    TARVO_destroy_file_t(f);
  }
  close(fd);
  return id;
}

// The ways a device can describe its objects, the cache built from each.
struct Kind {
  char const *name;
  uint32_t flags;
};
Kind const kKinds[] = {{"whole_device_list", 0},
                       {"per_folder_lists", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL},
                       {"no_lists", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST}};

class EventsTest : public SessionCaseTest<Kind> {
 protected:
  uint64_t transactions() { return mtp().transaction_count(); }
  // Opens the device the kind's way, and has the library take its events from now on.
  TARVO_mtpdevice_t *watch(vusb::MtpConfig cfg) {
    TARVO_mtpdevice_t *device = open(std::move(cfg), GetParam().flags);
    TARVO_event_t e;
    if (device != nullptr) EXPECT_EQ(TARVO_Read_Event(device, 0, &e), 1);
    return device;
  }
  // Releases the device and opens it afresh.
  TARVO_mtpdevice_t *reopen(TARVO_mtpdevice_t *device) {
    release(device);
    TARVO_mtpdevice_t *fresh = open_plugged(GetParam().flags);
    EXPECT_NE(fresh, nullptr);
    return fresh;
  }
  // What a fresh open of the device (after the release of this one) sees.
  std::vector<std::string> fresh_view(TARVO_mtpdevice_t *device, bool free_space = false) {
    TARVO_mtpdevice_t *fresh = reopen(device);
    return fresh != nullptr ? view(fresh, free_space) : std::vector<std::string>{"no open"};
  }
};

// Each kind of event costs what it says: one transaction for an object to read, none for an
// object gone, and the storage list for a storage; the cache then answers as a fresh open.
TEST_P(EventsTest, EachEventCostsTheObjectsItNames) {
  TARVO_mtpdevice_t *device = watch(device_with_music());
  ASSERT_NE(device, nullptr);
  std::vector<std::string> const before = view(device, true);

  // Each step changes the device and says which events it raises; then what reading them costs.
  struct Step {
    char const *what;
    std::function<std::vector<Got>()> change;
    uint64_t cost;
  };
  uint32_t added = 0;
  vusb::MtpDevice &m = mtp();
  std::vector<Step> const steps = {
      {"an added file",
       [&] {
         added = m.add_object(file(0, "c.mp3", 2));
         return std::vector<Got>{{TARVO_EVENT_OBJECT_ADDED, added}};
       },
       1},
      {"a renamed file",
       [&] {
         m.set_object_prop(3, vusb::prop::OBJECT_FILE_NAME, vusb::Value::string("z.mp3"));
         return std::vector<Got>{{TARVO_EVENT_OBJECT_INFO_CHANGED, 3}};
       },
       1},
      {"a changed property",
       [&] {
         m.set_object_prop(3, vusb::prop::ARTIST, vusb::Value::string("Other"));
         return std::vector<Got>{{TARVO_EVENT_OBJECT_PROP_CHANGED, 3}};
       },
       1},
      {"a removed folder",
       [&] {
         m.remove_object(2);
         return std::vector<Got>{{TARVO_EVENT_OBJECT_REMOVED, 3},
                                 {TARVO_EVENT_OBJECT_REMOVED, 4},
                                 {TARVO_EVENT_OBJECT_REMOVED, added},
                                 {TARVO_EVENT_OBJECT_REMOVED, 2}};
       },
       0},
      {"an added card",
       [&] {
         vusb::Storage card;
         card.id = kCard;
         card.description = "Card";
         m.add_storage(card);
         return std::vector<Got>{{TARVO_EVENT_STORE_ADDED, kCard}};
       },
       // the storage IDs, the two storages' infos, the card's (empty) root
       4},
      {"less room",
       [&] {
         m.set_free_space(kInternal, 5000);
         return std::vector<Got>{{TARVO_EVENT_STORAGE_INFO_CHANGED, kInternal}};
       },
       3},
      {"a removed card",
       [&] {
         m.remove_storage(kCard);
         return std::vector<Got>{{TARVO_EVENT_STORE_REMOVED, kCard}};
       },
       2},
  };
  for (Step const &s : steps) {
    SCOPED_TRACE(s.what);
    std::vector<Got> const want = s.change();
    uint64_t const at = transactions();
    EXPECT_EQ(read_events(device), want);
    EXPECT_EQ(transactions() - at, s.cost);
  }
  EXPECT_EQ(errors_of(device), Errors{});

  uint64_t const at = transactions();
  std::vector<std::string> const seen = view(device, true);
  EXPECT_EQ(transactions(), at) << "the listings read the device again";
  EXPECT_NE(seen, before);
  std::vector<std::string> const artists_seen = artists(device);
  TARVO_mtpdevice_t *fresh = reopen(device);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(seen, view(fresh, true));
  EXPECT_EQ(artists_seen, artists(fresh));
}

// What the library changes itself comes back as events the device raises for it; the objects
// the library read back are not read again for them.
TEST_P(EventsTest, OwnChangesAreNotReadTwice) {
  TARVO_mtpdevice_t *device = watch(device_with_music());
  ASSERT_NE(device, nullptr);
  uint32_t const sent = send_text(device, "sent.txt", 1, "hello");
  ASSERT_NE(sent, 0u);
  char name[] = "New";
  uint32_t const made = TARVO_Create_Folder(device, name, 1, 0);
  ASSERT_NE(made, 0u);
  ASSERT_EQ(TARVO_Set_Object_Filename(device, 3, "renamed.mp3"), 0);
  ASSERT_EQ(TARVO_Delete_Object(device, 4), 0);
  uint64_t const at = transactions();
  EXPECT_EQ(read_events(device), (std::vector<Got>{{TARVO_EVENT_OBJECT_ADDED, sent},
                                                   {TARVO_EVENT_OBJECT_ADDED, made},
                                                   {TARVO_EVENT_OBJECT_INFO_CHANGED, 3},
                                                   {TARVO_EVENT_OBJECT_REMOVED, 4}}));
  EXPECT_EQ(transactions(), at);
  std::vector<std::string> const seen = view(device);
  EXPECT_EQ(transactions(), at);
  EXPECT_EQ(errors_of(device), Errors{});
  EXPECT_EQ(seen, fresh_view(device));
}

// A random series of changes on both sides, with the events read at random moments, leaves the
// listings as a fresh open's, and reading them costs nothing.
TEST_P(EventsTest, AnySeriesOfEventsEqualsAFreshOpen) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    vusb::MtpConfig cfg = device_with_music();
    vusb::Storage internal;
    vusb::Storage card;
    card.id = kCard;
    card.description = "Card";
    cfg.storages = {internal, card};
    TARVO_mtpdevice_t *device = watch(cfg);
    ASSERT_NE(device, nullptr);
    for (int step = 0; step < 60; step++) {
      std::vector<uint32_t> handles = mtp().handles();
      std::vector<uint32_t> folders = {0};
      for (uint32_t h : handles)
        if (mtp().object(h)->format == vusb::fmt::ASSOCIATION) folders.push_back(h);
      uint32_t const any = handles.empty() ? 0 : handles[rng() % handles.size()];
      uint32_t const into = folders[rng() % folders.size()];
      std::string const name = "n" + std::to_string(step);
      switch (rng() % 9) {
        case 0:
        case 1: {
          vusb::NewObject o = rng() % 3 == 0 ? folder(0, name, into) : file(0, name + ".mp3", into);
          if (into == 0) o.storage = rng() % 2 ? kCard : kInternal;
          mtp().add_object(o);
          break;
        }
        case 2:
          if (any != 0) mtp().remove_object(any);
          break;
        case 3:
          if (any != 0)
            mtp().set_object_prop(any, vusb::prop::OBJECT_FILE_NAME, vusb::Value::string(name));
          break;
        case 4:
          if (any != 0) mtp().set_object_prop(any, vusb::prop::ARTIST, vusb::Value::string(name));
          break;
        case 5:
          send_text(device, (name + ".txt").c_str(), into, "bytes");
          TARVO_Clear_Errorstack(device);
          break;
        case 6:
          if (any != 0) TARVO_Delete_Object(device, any);
          TARVO_Clear_Errorstack(device);
          break;
        case 7:
          mtp().set_free_space(rng() % 2 ? kCard : kInternal, rng() % 100000);
          break;
        default:
          read_events(device);
          break;
      }
    }
    read_events(device);
    EXPECT_EQ(errors_of(device), Errors{});
    uint64_t const at = transactions();
    std::vector<std::string> const seen = view(device);
    EXPECT_EQ(transactions(), at) << "the listings read the device again";
    EXPECT_EQ(seen, fresh_view(device));
    restart();
  }
}

// Events that arrive while the application is busy with its own changes wait in the library's
// queue; more than it holds are lost, the cache reads the device again at the next listing, and
// the next event says how many were lost.
TEST_P(EventsTest, AQueueOverflowIsReportedAndHealed) {
  TARVO_mtpdevice_t *device = watch(device_with_music());
  ASSERT_NE(device, nullptr);
  for (int i = 0; i < 1100; i++) mtp().add_object(file(0, "f" + std::to_string(i) + ".mp3", 1));
  // The library's own change takes what the device holds: 1024 fit.
  ASSERT_EQ(TARVO_Delete_Object(device, 5), 0);
  TARVO_event_t e;
  ASSERT_EQ(TARVO_Read_Event(device, 0, &e), 0);
  EXPECT_EQ(e.code, TARVO_EVENT_UNREPORTED_STATUS);
  EXPECT_EQ(e.param1, 1025u);
  // What the device still holds comes next, and costs nothing: the cache reads everything anyway.
  uint64_t at = transactions();
  EXPECT_EQ(read_events(device).size(), 1100u + 1 - 1025);
  EXPECT_EQ(transactions(), at);
  EXPECT_EQ(errors_of(device), Errors{});
  at = transactions();
  std::vector<std::string> const seen = view(device);
  EXPECT_GT(transactions(), at) << "the cache did not read the device again";
  EXPECT_EQ(seen, fresh_view(device));
}

// A device that drops events itself and says so (Unreported Status): the cache reads it again.
TEST_P(EventsTest, ADeviceThatLostEventsIsReadAgain) {
  TARVO_mtpdevice_t *device = watch(device_with_small_queue(4, vusb::MtpConfig::kUnreportedStatus));
  ASSERT_NE(device, nullptr);
  for (int i = 0; i < 10; i++) mtp().add_object(file(0, "f" + std::to_string(i) + ".mp3", 1));
  std::vector<Got> const got = read_events(device);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back(), (Got{TARVO_EVENT_UNREPORTED_STATUS, 0}));
  std::vector<std::string> const seen = view(device);
  EXPECT_EQ(seen, fresh_view(device));
}

// A folder the device announces without what was put into it (umtp-responder does, when a
// folder and its files appear at once) is read with what is in it.
TEST_P(EventsTest, ANewFoldersContentsAreRead) {
  TARVO_mtpdevice_t *device = watch(device_with_small_queue(1, vusb::MtpConfig::kDropNewest));
  ASSERT_NE(device, nullptr);
  uint32_t const made = mtp().add_object(folder(0, "Camera", 0));
  mtp().add_object(file(0, "photo.jpg", made, 100, vusb::fmt::JPEG));  // its event is lost
  uint64_t const at = transactions();
  EXPECT_EQ(read_events(device), (std::vector<Got>{{TARVO_EVENT_OBJECT_ADDED, made}}));
  // The folder, its handles and the photo (one list of the folder's objects where the device
  // gives them).
  EXPECT_EQ(transactions() - at, 3u);
  std::vector<std::string> const seen = view(device);
  EXPECT_EQ(transactions() - at, 3u);
  EXPECT_EQ(seen, fresh_view(device));
}

INSTANTIATE_TEST_SUITE_P(Devices, EventsTest, ::testing::ValuesIn(kKinds), CaseName());

class LazyEventsTest : public SessionCaseTest<Kind> {};

// On a device opened lazily an event costs no transaction when the folder of its object has not
// been read; the object comes with the folder. In a folder read before it is read when that
// folder is asked for again.
TEST_P(LazyEventsTest, AddedObjectsComeWithTheirFolder) {
  TARVO_mtpdevice_t *device = open_lazy(device_with_music(), GetParam().flags);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(read_roots(device));
  TARVO_event_t e;
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), 1);
  uint32_t const deep = mtp().add_object(file(0, "deep.mp3", 2));
  uint32_t const top = mtp().add_object(file(0, "top.mp3", 0));
  uint64_t at = mtp().transaction_count();
  EXPECT_EQ(read_events(device),
            (std::vector<Got>{{TARVO_EVENT_OBJECT_ADDED, deep}, {TARVO_EVENT_OBJECT_ADDED, top}}));
  EXPECT_EQ(mtp().transaction_count(), at);
  // The root, read before, reads the one object it may lack.
  at = mtp().transaction_count();
  TARVO_file_t *files = nullptr;
  TARVO_folder_t *folders = nullptr;
  ASSERT_EQ(TARVO_Get_Folder_Contents(device, kInternal, 0, &files, &folders), 0);
  bool found = false;
  for (TARVO_file_t *f = files; f != nullptr; f = f->next) found = found || f->item_id == top;
  free_lists(files, folders);
  EXPECT_TRUE(found);
  EXPECT_LE(mtp().transaction_count() - at, 2u);
  mtp().remove_object(5);
  mtp().set_object_prop(1, vusb::prop::OBJECT_FILE_NAME, vusb::Value::string("Songs"));
  read_events(device);
  EXPECT_EQ(errors_of(device), Errors{});
  std::vector<std::string> const seen = lazy_view(device);
  release(device);
  TARVO_mtpdevice_t *fresh = open_plugged(GetParam().flags, true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(seen, lazy_view(fresh));
}

INSTANTIATE_TEST_SUITE_P(Devices, LazyEventsTest, ::testing::ValuesIn(kKinds), CaseName());

class EventInputTest : public SessionTest {};

struct BrokenCase {
  char const *name;
  vusb::EventFaults::Form form;
};

class BrokenContainerTest : public SessionCaseTest<BrokenCase> {};

// A container that is no event (short, long, of another type) is dropped with an entry; it may
// have been a change, so it counts as lost: the cache reads the device again.
TEST_P(BrokenContainerTest, IsDroppedAndTheCacheReadsAgain) {
  vusb::MtpConfig cfg = device_with_music();
  cfg.event_faults.form = GetParam().form;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_event_t e;
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), 1);
  mtp().add_object(file(0, "c.mp3", 2));
  mtp().remove_object(5);
  ASSERT_EQ(TARVO_Read_Event(device, 0, &e), 0);
  EXPECT_EQ(e.code, TARVO_EVENT_UNREPORTED_STATUS);
  EXPECT_EQ(e.param1, 2u);
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), 1);
  Errors const errors = errors_of(device);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].second.find("2 transfers on its event pipe that are no event containers"),
            std::string::npos)
      << errors[0].second;
  TARVO_Clear_Errorstack(device);
  std::vector<std::string> const seen = view(device);
  release(device);
  TARVO_mtpdevice_t *fresh = open_plugged();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(seen, view(fresh));
}

INSTANTIATE_TEST_SUITE_P(Forms, BrokenContainerTest,
                         ::testing::Values(BrokenCase{"Short", vusb::EventFaults::kShort},
                                           BrokenCase{"Long", vusb::EventFaults::kLong},
                                           BrokenCase{"WrongType", vusb::EventFaults::kWrongType}),
                         CaseName());

// Events naming objects the device does not have: a removal or change is nothing to the cache
// (no transaction, no entry); an addition is asked for once and leaves an entry, and no ghost.
TEST_F(EventInputTest, UnknownHandlesAreAbsorbed) {
  TARVO_mtpdevice_t *device = open(device_with_music());
  ASSERT_NE(device, nullptr);
  std::vector<std::string> const before = view(device);
  TARVO_event_t e;
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), 1);
  for (uint16_t code : {TARVO_EVENT_OBJECT_REMOVED, TARVO_EVENT_OBJECT_INFO_CHANGED,
                        TARVO_EVENT_OBJECT_PROP_CHANGED, TARVO_EVENT_OBJECT_ADDED})
    mtp().queue_event(code, {999});
  uint64_t const at = mtp().transaction_count();
  EXPECT_EQ(read_events(device), (std::vector<Got>{{TARVO_EVENT_OBJECT_REMOVED, 999},
                                                   {TARVO_EVENT_OBJECT_INFO_CHANGED, 999},
                                                   {TARVO_EVENT_OBJECT_PROP_CHANGED, 999},
                                                   {TARVO_EVENT_OBJECT_ADDED, 999}}));
  EXPECT_EQ(mtp().transaction_count() - at, 1u);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "TARVO_Read_Event(): the device does not describe object 999, which it "
                     "announced."}}));
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Get_Filemetadata(device, 999), nullptr);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(view(device), before);
}

// An event storm of thousands of objects that do not exist: one transaction each at most, the
// cache as it was.
TEST_F(EventInputTest, AStormCostsOneTransactionPerObjectAtMost) {
  vusb::MtpConfig cfg = device_with_music();
  cfg.event_faults.storm = 3000;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  std::vector<std::string> const before = view(device);
  uint64_t const at = mtp().transaction_count();
  size_t const got = read_events(device).size();
  EXPECT_EQ(got, 3000u);
  EXPECT_LE(mtp().transaction_count() - at, 3000u);
  EXPECT_EQ(errors_of(device).size(), 3000u);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(view(device), before);
}

// An ObjectAdded followed by the object's removal costs nothing.
TEST_F(EventInputTest, AnObjectGoneAgainIsNotRead) {
  TARVO_mtpdevice_t *device = open(device_with_music());
  ASSERT_NE(device, nullptr);
  TARVO_event_t e;
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), 1);
  uint32_t const h = mtp().add_object(file(0, "brief.mp3", 1));
  mtp().remove_object(h);
  uint64_t const at = mtp().transaction_count();
  EXPECT_EQ(read_events(device).size(), 2u);
  EXPECT_EQ(mtp().transaction_count(), at);
  EXPECT_EQ(errors_of(device), Errors{});
}

// Failures: a device without an event pipe, one that went away, one whose pipe halted.
TEST_F(EventInputTest, AFailedReadIsAFailure) {
  vusb::MtpConfig cfg = device_with_music();
  cfg.usb.configs[0].interfaces[0].endpoints.pop_back();  // the interrupt endpoint
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_event_t e;
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), -1);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL, "TARVO_Read_Event(): the device has no event pipe."}}));
  restart();

  device = open(device_with_music());
  ASSERT_NE(device, nullptr);
  vusb::device_of(mtp()).halt(0x83);
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), -1);
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), 1);
  vusb::unplug(vusb::device_of(mtp()));
  EXPECT_EQ(TARVO_Read_Event(device, 0, &e), -1);
  EXPECT_EQ(
      errors_of(device),
      (Errors{
          {TARVO_ERROR_USB_LAYER, "TARVO_Read_Event(): could not read the device's event pipe."},
          {TARVO_ERROR_USB_LAYER, "TARVO_Read_Event(): could not read the device's event pipe."}}));
}

TEST(EventNames, NameEveryEventCode) {
  EXPECT_STREQ(TARVO_Get_Event_Name(TARVO_EVENT_OBJECT_ADDED), "Object added");
  EXPECT_STREQ(TARVO_Get_Event_Name(TARVO_EVENT_UNREPORTED_STATUS), "Unreported status");
  EXPECT_STREQ(TARVO_Get_Event_Name(TARVO_EVENT_OBJECT_PROP_CHANGED), "Object property changed");
  EXPECT_EQ(TARVO_Get_Event_Name(0x1234), nullptr);
}

}  // namespace
