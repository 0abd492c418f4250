// Every exported function that talks to the device, against a device whose every answer fails
// (refused, a stalled pipe, no answer, a garbled response, short or malformed data): a call whose
// transactions failed leaves at least one entry on the device's error stack, and a call that
// returns its failure value always does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "list_support.h"
#include "session_support.h"

namespace tarvo::test {
namespace {

namespace fmt = vusb::fmt;
namespace prop = vusb::prop;

// Ids of the scenario.
constexpr uint32_t kMusic = 1, kTrackA = 2, kTrackB = 3, kLists = 4, kPlaylist = 5, kAlbum = 6,
                   kEmpty = 7;

// A player with a music folder of two tracks, a playlist, an album, an empty folder and the
// usual device properties.
vusb::MtpConfig scenario(bool plain = false) {
  // The handle is kTrackA, so the calls in the table can name this track by constant. Its title
  // "A" and artist "X" differ from the "T" and "Y" that track_record supplies, which gives a
  // metadata update something to change.
  vusb::NewObject a = file(kTrackA, "a.mp3", kMusic, 3000);
  a.props = {{prop::NAME, vusb::Value::string("A")}, {prop::ARTIST, vusb::Value::string("X")}};
  vusb::NewObject pl;
  pl.handle = kPlaylist;
  pl.parent = kLists;
  pl.format = fmt::PLAYLIST;
  pl.name = "Mix.pla";
  pl.props = {{prop::NAME, vusb::Value::string("Mix")}};
  // The members are handles of other objects in this configuration, so removing or renumbering a
  // track means changing this list and the album's as well.
  pl.references = {kTrackA, kTrackB};
  vusb::NewObject al;
  al.handle = kAlbum;
  al.parent = kMusic;
  al.format = fmt::ALBUM;
  al.name = "Best.alb";
  al.props = {{prop::NAME, vusb::Value::string("Best")}};
  al.references = {kTrackA};
  vusb::MtpConfig cfg;
  // kLists holds the playlist, so moving or copying that folder involves a folder with content.
  // kEmpty has to stay without children, because the table uses it as the folder to delete, as the
  // folder to test for emptiness and as the destination of moves and copies.
  cfg.objects = {folder(kMusic, "Music"),     a,  file(kTrackB, "b.mp3", kMusic, 500),
                 folder(kLists, "Playlists"), pl, al,
                 folder(kEmpty, "Empty")};
  // This assignment has to come before the loop below, which edits the partner entry inside the
  // copied list. Made afterwards, it would overwrite the partner's name.
  cfg.device_props = vusb::default_device_props();
  // GetObjPropList, SetObjPropList, SendObjectPropList.
  if (plain) cfg.quirks.unsupported_operations = {0x9805, 0x9806, 0x9808};
  // A partner, so that no answer means a failure.
  for (vusb::DeviceProp &p : cfg.device_props)
    if (p.desc.code == prop::SYNCHRONIZATION_PARTNER) p.current = vusb::Value::string("Host");
  return cfg;
}

// A local file of 100 bytes that the sends read, and a path that the fetches write.
struct LocalFiles {
  std::string source, target;
  // mkdtemp rewrites the X characters in place, so the template has to be a writable array rather
  // than a pointer to a literal. A setup error aborts the whole program, since the sends and
  // fetches could not be judged without these files.
  LocalFiles() {
    char dir[] = "/tmp/tarvo-faults-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    source = std::string(dir) + "/source";
    target = std::string(dir) + "/target";
    FILE *f = fopen(source.c_str(), "wb");
    if (f == nullptr) abort();
    // The file holds the byte values 0 to 99. Its length has to agree with the filesize of 100
    // that file_record and track_record announce.
    for (int i = 0; i < 100; i++) fputc(i, f);
    fclose(f);
  }
  // Both files go before the directory, because rmdir removes only an empty one. If no fetch ever
  // created the target, its unlink fails and the result is ignored.
  ~LocalFiles() {
    unlink(source.c_str());
    unlink(target.c_str());
    // The directory is recovered from the source path by cutting at the last slash, so
    // "/tmp/tarvo-faults-abc123/source" gives "/tmp/tarvo-faults-abc123".
    rmdir(source.substr(0, source.rfind('/')).c_str());
  }
};

// The static is built on the first use and shared by all later cases in the process. Its
// destructor removes the directory at normal program exit, so cases must leave the source file
// unchanged.
LocalFiles &local() {
  static LocalFiles files;
  return files;
}

// Each call opens a new descriptor positioned at the start, so one send cannot leave the next at
// end of file. The caller has to close it.
int source_fd() {
  return ::open(local().source.c_str(), O_RDONLY);
}

// The record only borrows the name, and the cast merely satisfies the C struct's field type. It
// must not go to a function that frees its strings. Zeroing first leaves the remaining pointers
// null and the ids zero, and a null name is fine for callers that fill it in later.
TARVO_file_t file_record(char const *name) {
  TARVO_file_t f;
  memset(&f, 0, sizeof f);
  f.filename = const_cast<char *>(name);
  f.filesize = 100;
  f.filetype = TARVO_FILETYPE_MP3;
  return f;
}

// As with file_record, the strings are borrowed, here including two literals. The default id of
// zero suits the sends, where the object does not exist yet, while updates and renames pass the
// handle of an existing track.
TARVO_track_t track_record(char const *name, uint32_t id = 0) {
  TARVO_track_t t;
  memset(&t, 0, sizeof t);
  t.item_id = id;
  t.filename = const_cast<char *>(name);
  t.filesize = 100;
  t.filetype = TARVO_FILETYPE_MP3;
  t.title = const_cast<char *>("T");
  t.artist = const_cast<char *>("Y");
  return t;
}

// Fetches into a new descriptor; true when the fetch failed.
bool fetch_fails(TARVO_mtpdevice_t *d, bool track) {
  // The same target path serves every fetch, so O_TRUNC drops what an earlier case wrote and
  // O_CREAT covers the first use.
  int const fd = ::open(local().target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int const r = track ? TARVO_Get_Track_To_File_Descriptor(d, kTrackA, fd, nullptr, nullptr)
                      : TARVO_Get_File_To_File_Descriptor(d, kTrackA, fd, nullptr, nullptr);
  // The descriptor belongs to this function, so it is closed whether or not the fetch worked. Only
  // the return value is judged, and the bytes written are not compared.
  close(fd);
  return r == -1;
}

// Covers four exported sends, chosen by record type and by whether the library gets a path or an
// open descriptor. In the path case fd stays -1, which is why the close at the end is guarded.
bool send_fails(TARVO_mtpdevice_t *d, bool track, bool by_path) {
  int const fd = by_path ? -1 : source_fd();
  int r;
  if (track) {
    TARVO_track_t t = track_record("new.mp3");
    r = by_path ? TARVO_Send_Track_From_File(d, local().source.c_str(), &t, nullptr, nullptr)
                : TARVO_Send_Track_From_File_Descriptor(d, fd, &t, nullptr, nullptr);
  } else {
    TARVO_file_t f = file_record("new.mp3");
    r = by_path ? TARVO_Send_File_From_File(d, local().source.c_str(), &f, nullptr, nullptr)
                : TARVO_Send_File_From_File_Descriptor(d, fd, &f, nullptr, nullptr);
  }
  if (fd >= 0) close(fd);
  return r == -1;
}

// Renames through a record whose name field the call replaces on success.
template <typename Record>
bool rename_fails(TARVO_mtpdevice_t *d, Record record, char *Record::*name,
                  int (*set)(TARVO_mtpdevice_t *, Record *, char const *)) {
  // The old name must be on the heap: on success the call swaps in another string, on failure the
  // old one stays, and the single free below handles whichever is left. The record is taken by
  // value, so the caller's copy keeps its own pointer.
  record.*name = strdup("old");
  int const r = set(d, &record, "renamed");
  free(record.*name);
  return r == -1;
}

// Reads 100 bytes of a track into a buffer of the library's; true when the read failed.
bool partial_read_fails(TARVO_mtpdevice_t *d) {
  // Starting from null keeps the free below valid when the read fails without setting the pointer.
  // The request covers bytes 10 to 109 of the track.
  unsigned char *data = nullptr;
  unsigned int size = 0;
  int const r = TARVO_Get_Partial_Object(d, kTrackA, 10, 100, &data, &size);
  free(data);
  return r == -1;
}

// Name and track array are allocated separately with strdup and malloc because the callers pass
// the album to TARVO_destroy_album_t. no_tracks has to match the length of the array.
TARVO_album_t *new_album() {
  TARVO_album_t *al = TARVO_new_album_t();
  al->name = strdup("New");
  al->tracks = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
  al->tracks[0] = kTrackB;
  al->no_tracks = 1;
  return al;
}

// The data is 16 zero bytes, not a real picture; only the type, size and dimensions describe it as
// one. size must equal the allocated length, since it is the length the send is told.
TARVO_filesampledata_t *jpeg_sample() {
  TARVO_filesampledata_t *s = TARVO_new_filesampledata_t();
  s->filetype = TARVO_FILETYPE_JPEG;
  s->size = 16;
  s->data = static_cast<char *>(calloc(1, 16));
  s->width = 10;
  s->height = 10;
  return s;
}

// One call. `fails` runs it and says whether it returned its failure value. A call that may
// give a partial result (a list without some of its parts) need not fail, but must still say
// on the error stack that something failed.
struct Call {
  // Forms the first half of the test name, so it may hold only letters, digits and underscores and
  // has to be unique in the table. The Lazy_ and Plain_ prefixes keep variants of one call apart.
  char const *name;
  // Runs many times per case, on success as well as failure, so it has to release whatever the
  // call hands back and keep no state between runs.
  std::function<bool(TARVO_mtpdevice_t *)> fails;
  // Lifts only the demand that the call return its failure value when all its transactions fail.
  // The demand for an entry on the error stack remains.
  bool partial = false;
  bool lazy = false;   // on a device opened lazily (nothing read but the storages' roots)
  // When false, the test ends after the run in which every answer fails.
  bool each = true;    // also fail each of its transactions alone
  bool plain = false;  // on a device without object property lists
};

// The trailing booleans are positional and follow the order of the fields: partial, lazy, each,
// plain. For example "true, false, true, true" means partial, not lazy, each transaction failed
// alone, and no property lists. Inserting a field in Call shifts their meaning.
Call const kCalls[] = {
    {"Get_Storage", [](auto d) { return TARVO_Get_Storage(d, 0) == -1; }},
    {"Format_Storage", [](auto d) { return TARVO_Format_Storage(d, d->storage) == -1; }},
    {"Get_File_To_File_Descriptor", [](auto d) { return fetch_fails(d, false); }},
    {"Get_Track_To_File_Descriptor", [](auto d) { return fetch_fails(d, true); }},
    {"Get_File_To_File",
     [](auto d) {
       return TARVO_Get_File_To_File(d, kTrackA, local().target.c_str(), nullptr, nullptr) == -1;
     }},
    {"Get_Track_To_File",
     [](auto d) {
       return TARVO_Get_Track_To_File(d, kTrackA, local().target.c_str(), nullptr, nullptr) == -1;
     }},
    {"Delete_Object", [](auto d) { return TARVO_Delete_Object(d, kTrackB) == -1; }},
    {"Delete_Object_Folder", [](auto d) { return TARVO_Delete_Object(d, kEmpty) == -1; }},
    {"Create_Folder",
     [](auto d) {
       char name[] = "New";
       // A successful call returns the new folder's id, so the failure value here is zero rather
       // than -1.
       return TARVO_Create_Folder(d, name, kMusic, 0) == 0;
     }},
    {"Folder_Is_Empty", [](auto d) { return TARVO_Folder_Is_Empty(d, kEmpty) == -1; }},
    {"Send_File_From_File_Descriptor", [](auto d) { return send_fails(d, false, false); }},
    {"Send_File_From_File", [](auto d) { return send_fails(d, false, true); }},
    {"Send_Track_From_File_Descriptor", [](auto d) { return send_fails(d, true, false); }},
    {"Send_Track_From_File", [](auto d) { return send_fails(d, true, true); }},
    {"Update_Track_Metadata",
     [](auto d) {
       TARVO_track_t t = track_record("a.mp3", kTrackA);
       return TARVO_Update_Track_Metadata(d, &t) == -1;
     }},
    {"Set_Object_Filename",
     [](auto d) { return TARVO_Set_Object_Filename(d, kTrackA, "renamed") == -1; }},
    {"Set_File_Name",
     [](auto d) {
       // The name is left null because rename_fails puts its own heap copy there before the call.
       TARVO_file_t f = file_record(nullptr);
       f.item_id = kTrackA;
       return rename_fails(d, f, &TARVO_file_t::filename, TARVO_Set_File_Name);
     }},
    {"Set_Track_Name",
     [](auto d) {
       return rename_fails(d, track_record(nullptr, kTrackA), &TARVO_track_t::filename,
                           TARVO_Set_Track_Name);
     }},
    {"Set_Folder_Name",
     [](auto d) {
       TARVO_folder_t f;
       memset(&f, 0, sizeof f);
       f.folder_id = kEmpty;
       return rename_fails(d, f, &TARVO_folder_t::name, TARVO_Set_Folder_Name);
     }},
    {"Set_Album_Name",
     [](auto d) {
       TARVO_album_t a;
       memset(&a, 0, sizeof a);
       a.album_id = kAlbum;
       return rename_fails(d, a, &TARVO_album_t::name, TARVO_Set_Album_Name);
     }},
    {"Set_Playlist_Name",
     [](auto d) {
       TARVO_playlist_t p;
       memset(&p, 0, sizeof p);
       p.playlist_id = kPlaylist;
       return rename_fails(d, p, &TARVO_playlist_t::name, TARVO_Set_Playlist_Name);
     }},
    {"Get_Friendlyname",
     [](auto d) {
       char *name = TARVO_Get_Friendlyname(d);
       free(name);
       return name == nullptr;
     }},
    {"Set_Friendlyname", [](auto d) { return TARVO_Set_Friendlyname(d, "New") == -1; }},
    {"Get_Syncpartner",
     [](auto d) {
       char *name = TARVO_Get_Syncpartner(d);
       free(name);
       return name == nullptr;
     }},
    {"Set_Syncpartner", [](auto d) { return TARVO_Set_Syncpartner(d, "New") == -1; }},
    {"Get_Batterylevel",
     [](auto d) {
       uint8_t max = 0, now = 0;
       return TARVO_Get_Batterylevel(d, &max, &now) == -1;
     }},
    {"Get_Secure_Time",
     [](auto d) {
       char *text = nullptr;
       int const r = TARVO_Get_Secure_Time(d, &text);
       free(text);
       return r == -1;
     }},
    {"Get_Device_Certificate",
     [](auto d) {
       char *text = nullptr;
       int const r = TARVO_Get_Device_Certificate(d, &text);
       free(text);
       return r == -1;
     }},
    {"Reset_Device", [](auto d) { return TARVO_Reset_Device(d) == -1; }},
    {"Dump_Device_Info",
     [](auto d) {
       ::testing::internal::CaptureStdout();
       TARVO_Dump_Device_Info(d);
       ::testing::internal::GetCapturedStdout();
       // The dump has no result to judge, so this reports no failure and the entry is marked
       // partial to avoid the "reported success" check. Failing single transactions is switched
       // off too: that loop checks the error stack only after a reported failure, so it would
       // prove nothing here.
       return false;
     },
     true, false, false},
    {"Get_Playlist_List",
     [](auto d) { return destroy_chain(TARVO_Get_Playlist_List(d), TARVO_destroy_playlist_t); },
     true},
    {"Get_Playlist",
     [](auto d) {
       TARVO_playlist_t *pl = TARVO_Get_Playlist(d, kPlaylist);
       TARVO_destroy_playlist_t(pl);
       return pl == nullptr;
     },
     true},
    {"Create_New_Playlist",
     [](auto d) {
       TARVO_playlist_t *pl = new_playlist("New", {kTrackB});
       int const r = TARVO_Create_New_Playlist(d, pl);
       TARVO_destroy_playlist_t(pl);
       return r == -1;
     }},
    {"Update_Playlist",
     [](auto d) {
       TARVO_playlist_t *pl = new_playlist("New", {kTrackB});
       // Setting the id turns the new record into a replacement for the existing playlist, which
       // changes its name from "Mix" to "New" and its members from both tracks to kTrackB alone.
       pl->playlist_id = kPlaylist;
       int const r = TARVO_Update_Playlist(d, pl);
       TARVO_destroy_playlist_t(pl);
       return r == -1;
     }},
    {"Get_Album_List",
     [](auto d) { return destroy_chain(TARVO_Get_Album_List(d), TARVO_destroy_album_t); }, true},
    {"Get_Album",
     [](auto d) {
       TARVO_album_t *al = TARVO_Get_Album(d, kAlbum);
       TARVO_destroy_album_t(al);
       return al == nullptr;
     },
     true},
    {"Create_New_Album",
     [](auto d) {
       TARVO_album_t *al = new_album();
       int const r = TARVO_Create_New_Album(d, al);
       TARVO_destroy_album_t(al);
       return r == -1;
     }},
    {"Update_Album",
     [](auto d) {
       TARVO_album_t *al = new_album();
       // The id selects the existing album, so the update changes both its name, from "Best" to
       // "New", and its track, from kTrackA to kTrackB.
       al->album_id = kAlbum;
       int const r = TARVO_Update_Album(d, al);
       TARVO_destroy_album_t(al);
       return r == -1;
     }},
    {"Get_Representative_Sample_Format",
     [](auto d) {
       TARVO_filesampledata_t *s = nullptr;
       int const r = TARVO_Get_Representative_Sample_Format(d, TARVO_FILETYPE_MP3, &s);
       TARVO_destroy_filesampledata_t(s);
       return r == -1;
     }},
    {"Send_Representative_Sample",
     [](auto d) {
       TARVO_filesampledata_t *s = jpeg_sample();
       int const r = TARVO_Send_Representative_Sample(d, kAlbum, s);
       TARVO_destroy_filesampledata_t(s);
       return r == -1;
     }},
    {"Get_Representative_Sample",
     [](auto d) {
       TARVO_filesampledata_t *s = TARVO_new_filesampledata_t();
       int const r = TARVO_Get_Representative_Sample(d, kAlbum, s);
       TARVO_destroy_filesampledata_t(s);
       return r == -1;
     }},
    // The phone extensions.
    {"Get_Partial_Object", [](auto d) { return partial_read_fails(d); }},
    {"Get_Partial_Object_To_Buffer",
     [](auto d) {
       // The caller owns this buffer, so nothing is freed. Its size has to cover the requested
       // length of 100.
       unsigned char buf[100];
       unsigned int size = 0;
       return TARVO_Get_Partial_Object_To_Buffer(d, kTrackA, 10, 100, buf, &size) == -1;
     }},
    {"Edit_Object",
     [](auto d) {
       unsigned char const bytes[4] = {1, 2, 3, 4};
       // All four steps run even after one fails, so the edit that was begun is also ended. For
       // that reason each call stands to the left of "|| failed": with the operands swapped, an
       // earlier failure would short-circuit and skip the call.
       bool failed = TARVO_Begin_Edit_Object(d, kTrackA) == -1;
       // Four bytes at offset 2999 cover positions 2999 to 3002, so the write straddles the end of
       // a 3000-byte track and extends it. The truncation then cuts it to 100.
       failed = TARVO_Send_Partial_Object(d, kTrackA, 2999, bytes, 4) == -1 || failed;
       failed = TARVO_Truncate_Object(d, kTrackA, 100) == -1 || failed;
       return TARVO_End_Edit_Object(d, kTrackA) == -1 || failed;
     }},
    {"Send_Empty_File",
     [](auto d) {
       TARVO_file_t f = file_record("empty.mp3");
       // Overrides the 100 that file_record sets, so the record agrees with a file that has no
       // content.
       f.filesize = 0;
       return TARVO_Send_Empty_File(d, &f) == -1;
     }},
    {"Move_Object", [](auto d) { return TARVO_Move_Object(d, kTrackB, 0, kEmpty) == -1; }},
    {"Move_Folder", [](auto d) { return TARVO_Move_Object(d, kLists, 0, kEmpty) == -1; }},
    {"Copy_Object",
     [](auto d) {
       uint32_t copy = 0;
       return TARVO_Copy_Object(d, kTrackB, 0, kEmpty, &copy) == -1;
     }},
    {"Copy_Folder",
     [](auto d) {
       uint32_t copy = 0;
       return TARVO_Copy_Object(d, kLists, 0, kEmpty, &copy) == -1;
     }},
    {"Set_Object_Modified",
     [](auto d) { return TARVO_Set_Object_Modified(d, kTrackA, 1600000000) == -1; }},
    {"Lazy_Get_Partial_Object", [](auto d) { return partial_read_fails(d); }, false, true},
    {"Lazy_Get_Object_Times",
     [](auto d) {
       time_t modified = 0;
       return TARVO_Get_Object_Times(d, kTrackA, &modified, nullptr) == -1;
     },
     false, true},
    {"Lazy_Move_Object", [](auto d) { return TARVO_Move_Object(d, kTrackB, 0, kEmpty) == -1; },
     false, true},
    // On a device opened lazily, these read what they need from the device.
    {"Lazy_Get_Folder_Contents",
     [](auto d) {
       TARVO_file_t *files = nullptr;
       TARVO_folder_t *folders = nullptr;
       // The return code decides here, not the lists, so the result of destroy_chain below is
       // dropped. Both lists are released whatever the code says.
       int const r = TARVO_Get_Folder_Contents(d, 0, kMusic, &files, &folders);
       destroy_chain(files, TARVO_destroy_file_t);
       TARVO_destroy_folder_t(folders);
       return r == -1;
     },
     false, true},
    {"Lazy_Get_Filemetadata",
     [](auto d) {
       TARVO_file_t *f = TARVO_Get_Filemetadata(d, kTrackA);
       TARVO_destroy_file_t(f);
       return f == nullptr;
     },
     false, true},
    {"Lazy_Get_Trackmetadata",
     [](auto d) {
       TARVO_track_t *t = TARVO_Get_Trackmetadata(d, kTrackA);
       TARVO_destroy_track_t(t);
       return t == nullptr;
     },
     false, true},
    {"Lazy_Get_Filelisting",
     [](auto d) {
       // The listing has no return code, so the verdict comes from destroy_chain, which releases
       // the list as well.
       return destroy_chain(TARVO_Get_Filelisting_With_Callback(d, nullptr, nullptr),
                            TARVO_destroy_file_t);
     },
     true, true},
    {"Lazy_Get_Tracklisting",
     [](auto d) {
       return destroy_chain(TARVO_Get_Tracklisting_With_Callback(d, nullptr, nullptr),
                            TARVO_destroy_track_t);
     },
     true, true},
    {"Lazy_Get_Folder_List",
     [](auto d) {
       TARVO_folder_t *tree = TARVO_Get_Folder_List(d);
       TARVO_destroy_folder_t(tree);
       return tree == nullptr;
     },
     true, true},
    // Without property lists, track metadata is read and written one property at a time.
    {"Plain_Get_Trackmetadata",
     [](auto d) {
       TARVO_track_t *t = TARVO_Get_Trackmetadata(d, kTrackA);
       TARVO_destroy_track_t(t);
       return t == nullptr;
     },
     true, false, true, true},
    {"Plain_Get_Tracklisting",
     [](auto d) {
       return destroy_chain(TARVO_Get_Tracklisting_With_Callback(d, nullptr, nullptr),
                            TARVO_destroy_track_t);
     },
     true, false, true, true},
    {"Plain_Update_Track_Metadata",
     [](auto d) {
       TARVO_track_t t = track_record("a.mp3", kTrackA);
       return TARVO_Update_Track_Metadata(d, &t) == -1;
     },
     false, false, true, true},
    {"Plain_Set_Track_Name",
     [](auto d) {
       return rename_fails(d, track_record(nullptr, kTrackA), &TARVO_track_t::filename,
                           TARVO_Set_Track_Name);
     },
     false, false, true, true},
    {"Plain_Send_Track_From_File_Descriptor", [](auto d) { return send_fails(d, true, false); },
     false, false, true, true},
    {"Plain_Create_New_Playlist",
     [](auto d) {
       TARVO_playlist_t *pl = new_playlist("New", {kTrackB});
       int const r = TARVO_Create_New_Playlist(d, pl);
       TARVO_destroy_playlist_t(pl);
       return r == -1;
     },
     false, false, true, true},
};

// How every answer of the device fails. `every` faults reach every transaction; the others only
// those with a data phase from the device.
struct Kind {
  // Forms the second half of the test name, under the same limits on characters and uniqueness as
  // the call's name.
  char const *name;
  vusb::Fault fault;
  bool every;
};

// A times of zero sets no limit, so the fault hits every answer it applies to. The single-failure
// runs copy the result and set times to one. The payload is filled in whatever the action.
vusb::Fault always(vusb::Fault::Action action) {
  vusb::Fault f;
  f.action = action;
  f.times = 0;
  f.payload = {1, 2, 3};
  return f;
}

// The last two kinds need data coming from the device. A call without such a transaction can
// succeed under them, so the test cannot demand an entry just because something was sent.
Kind const kKinds[] = {
    {"refused", always(vusb::Fault::kRefuse), true},
    {"stalled", always(vusb::Fault::kStall), true},
    {"timed_out", always(vusb::Fault::kTimeout), true},
    {"garbled_response", always(vusb::Fault::kRawResponse), true},
    {"short_data", always(vusb::Fault::kShortData), false},
    {"malformed_data", always(vusb::Fault::kMalformed), false},
};

class DeviceFaultsTest : public SessionTest,
                         public ::testing::WithParamInterface<std::tuple<Call, Kind>> {};

// Pairs every call with every kind, so a new row in either table adds a whole set of cases. The
// names join both halves: Get_Storage with refused becomes Get_Storage_refused.
INSTANTIATE_TEST_SUITE_P(Sweep, DeviceFaultsTest,
                         ::testing::Combine(::testing::ValuesIn(kCalls),
                                            ::testing::ValuesIn(kKinds)),
                         [](auto const &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Works in two stages: first the call runs with the fault on every answer, then a clean run counts
// its transactions and each is failed alone. Both stages go through the run lambda, which reports
// the outcome through its two pointers.
TEST_P(DeviceFaultsTest, FailuresLeaveAnEntry) {
  Call const &call = std::get<0>(GetParam());
  Kind const &kind = std::get<1>(GetParam());
  // Runs the call on a fresh device with the fault; the transactions it sent, or -1 when the
  // device did not open.
  // With again, the call runs once more after the fault, as the next call of the session.
  auto run = [&](vusb::Fault const &f, bool *failed, bool *reported, bool again = false) -> long {
    // Each run needs a fresh device, because many calls change it: a track deleted or moved in one
    // run would be missing in the next.
    restart();
    TARVO_mtpdevice_t *device =
        call.lazy ? open_lazy(scenario(call.plain)) : open(scenario(call.plain));
    if (device == nullptr) return -1;
    // Drops anything that opening left on the stack, so an entry found later comes from the call
    // itself. The transaction count and the fault also start only after opening, which keeps the
    // opening traffic out of both.
    TARVO_Clear_Errorstack(device);
    size_t const before = mtp().transactions().size();
    mtp().add_fault(f);
    *failed = call.fails(device);
    // The fault is lifted before the stack is read and before any repeat, so the second call meets
    // a device that answers normally again.
    mtp().clear_faults();
    *reported = TARVO_Get_Errorstack(device) != nullptr;
    // Taken before the optional repeat, so the count covers the first call only.
    long const sent = static_cast<long>(mtp().transactions().size() - before);
    // A first call that failed silently is not repeated, because the second outcome would
    // overwrite the flags and hide it. In the other cases the flags finally describe the second
    // call.
    if (again && (!*failed || *reported)) {
      TARVO_Clear_Errorstack(device);
      *failed = call.fails(device);
      *reported = TARVO_Get_Errorstack(device) != nullptr;
    }
    return sent;
  };
  bool failed = false, reported = false;

  // Every answer fails.
  long const sent = run(kind.fault, &failed, &reported);
  ASSERT_GE(sent, 0);
  if (failed) EXPECT_TRUE(reported) << "failed without an entry";
  // A call that sent nothing had no transaction to fail, so no entry can be demanded of it. It may
  // have answered from what was read at opening.
  if (kind.every && sent > 0) {
    EXPECT_TRUE(reported) << "its transactions failed, and nothing says so";
    if (!call.partial) EXPECT_TRUE(failed) << "reported success";
  }

  // One answer fails, each of the call's transactions in turn; the call that follows it in the
  // session says so too when it fails.
  if (!call.each) return;
  vusb::Fault none;
  none.operation = 0xffff;  // matches nothing
  // Only the number of transactions matters from this run. It sets how many single-failure runs
  // follow.
  long const clean = run(none, &failed, &reported);
  ASSERT_GE(clean, 0);
  // If the clean call sends three transactions, n takes 0, 1 and 2, and each round lets n answers
  // pass before failing one. A call that sends none skips the loop.
  for (long n = 0; n < clean; n++) {
    SCOPED_TRACE("transaction " + std::to_string(n));
    // Works on a copy, since the parameter is constant and its unlimited fault has to become a
    // single one.
    vusb::Fault once = kind.fault;
    once.skip = static_cast<uint32_t>(n);
    once.times = 1;
    // Only a failed opening stops the test here. The count is not compared with the clean run,
    // because a failure can change how many transactions follow.
    ASSERT_GE(run(once, &failed, &reported, true), 0);
    // Success is accepted without an entry, since a call may get by despite one failed answer.
    // Only a failure that leaves the stack empty counts against it.
    if (failed) EXPECT_TRUE(reported) << "failed without an entry";
  }
}

}  // namespace
}  // namespace tarvo::test
