// Replacing an object with a new one made from a local file.
//
// Many devices keep their objects as files by name: a second object announced under a name the
// folder holds already is that same file, so sending the new data under the old name and then
// deleting the old object deletes the new data with it. A replacement therefore sends the new
// data under a name no object of the folder bears, deletes the old object only once the new one
// is whole on the device, and then gives the new one its name. Whatever fails, the device holds
// the old object or the new one whole, and an entry names where the new data is.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "growable.h"
#include "object-cache.h"
#include "ptp.h"
#include "records.h"
#include "errorstack.h"
#include "metadata.h"

namespace {

char const kFileWho[] = "TARVO_Replace_File_From_File_Descriptor()";
char const kTrackWho[] = "TARVO_Replace_Track_From_File_Descriptor()";

void failure(TARVO_mtpdevice_t *device, char const *who, TARVO_error_number_t number,
             char const *what) {
  char text[1024];
  snprintf(text, sizeof text, "%s: %s", who, what);
  add_error_to_errorstack(device, number, text);
}

bool ascii_case_equal(char const *a, char const *b) {
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    char ca = *a, cb = *b;
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return *a == *b;
}

// Whether an object of the folder bears the name (letter case aside: some devices fold it).
bool folder_holds_name(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t parent,
                       char const *name) {
  uint32_t const n = cached_object_count(device);
  for (uint32_t i = 0; i < n; i++) {
    PTPObjectInfo const *oi = cached_info(device, i);
    uint32_t const p = oi->ParentObject == 0xffffffffu ? 0 : oi->ParentObject;
    if (p == parent && oi->StorageID == storage && oi->Filename != nullptr &&
        ascii_case_equal(oi->Filename, name))
      return true;
  }
  return false;
}

// The extension of a name (".mp3"), kept on the temporary name for devices that tell a file's
// kind by it; none when it is long or holds anything but letters and digits.
void extension_of_name(char const *name, char *out, size_t size) {
  out[0] = '\0';
  char const *dot = strrchr(name, '.');
  if (dot == nullptr || dot == name) return;
  size_t const n = strlen(dot);
  if (n < 2 || n >= size) return;
  for (char const *c = dot + 1; *c != '\0'; c++) {
    bool const alnum =
        (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (!alnum) return;
  }
  memcpy(out, dot, n + 1);
}

// A name for the new data that no object of the folder bears: ".tarvo-XXXXXXXX.ext". The folder
// is read first where the cache may not hold all of it. False, with an entry, when the folder
// could not be read.
bool temporary_name(TARVO_mtpdevice_t *device, char const *who, uint32_t storage, uint32_t parent,
                    char const *name, uint32_t old_id, char *out, size_t size) {
  if (read_folder_once(device, storage, parent) != 0) {
    failure(device, who, TARVO_ERROR_GENERAL,
            "could not read the folder to find a free name; nothing was changed.");
    return false;
  }
  static std::atomic<uint32_t> counter{0};
  char ext[17];
  extension_of_name(name, ext, sizeof ext);
  uint32_t seed = static_cast<uint32_t>(time(nullptr)) * 2654435761u ^
                  static_cast<uint32_t>(getpid()) * 40503u ^ old_id;
  for (int attempt = 0; attempt < 64; attempt++) {
    uint32_t const tag = (seed + counter.fetch_add(1) * 0x9e3779b9u) * 2246822519u;
    snprintf(out, size, ".tarvo-%08x%s", tag, ext);
    if (!folder_holds_name(device, storage, parent, out)) return true;
  }
  failure(device, who, TARVO_ERROR_GENERAL,
          "found no free name in the folder; nothing was changed.");
  return false;
}

// The last entry of the error stack, to tell whether a call added one.
TARVO_error_t const *last_entry(TARVO_mtpdevice_t *device) {
  TARVO_error_t const *e = device->errorstack;
  while (e != nullptr && e->next != nullptr) e = e->next;
  return e;
}

// Takes into the caller's track record what it leaves empty from the old track, so that a
// replaced track keeps its tags unless the new file brings its own. False, with an entry, when
// the old track's metadata could not be read.
bool carry_over_metadata(TARVO_mtpdevice_t *device, uint32_t old_id, TARVO_track_t *track) {
  TARVO_error_t const *before = last_entry(device);
  TARVO_track_t *old = TARVO_Get_Trackmetadata(device, old_id);
  if (last_entry(device) != before) {
    TARVO_destroy_track_t(old);
    failure(device, kTrackWho, TARVO_ERROR_GENERAL,
            "could not read the old track's metadata; nothing was changed.");
    return false;
  }
  if (old == nullptr) return true;  // not a track: nothing to carry over
  char **const texts[][2] = {{&track->title, &old->title},       {&track->artist, &old->artist},
                             {&track->composer, &old->composer}, {&track->genre, &old->genre},
                             {&track->album, &old->album},       {&track->date, &old->date}};
  for (auto const &t : texts) {
    if (*t[0] != nullptr || *t[1] == nullptr) continue;
    *t[0] = *t[1];
    *t[1] = nullptr;
  }
  uint32_t *const u32s[][2] = {{&track->duration, &old->duration},
                               {&track->samplerate, &old->samplerate},
                               {&track->wavecodec, &old->wavecodec},
                               {&track->bitrate, &old->bitrate},
                               {&track->usecount, &old->usecount}};
  for (auto const &u : u32s)
    if (*u[0] == 0) *u[0] = *u[1];
  uint16_t *const u16s[][2] = {{&track->tracknumber, &old->tracknumber},
                               {&track->nochannels, &old->nochannels},
                               {&track->bitratetype, &old->bitratetype},
                               {&track->rating, &old->rating}};
  for (auto const &u : u16s)
    if (*u[0] == 0) *u[0] = *u[1];
  TARVO_destroy_track_t(old);
  return true;
}

// Where the replacement of the object old_id goes. False, with an entry, when there is no such
// object or it cannot be replaced.
bool old_object(TARVO_mtpdevice_t *device, char const *who, uint32_t old_id, uint32_t *storage,
                uint32_t *parent, char **name) {
  if (old_id == 0 || old_id == 0xffffffffu) {
    failure(device, who, TARVO_ERROR_GENERAL, "Bad object ID.");
    return false;
  }
  prepare_object_lookup(device);
  PTPObjectInfo const *oi = find_object_info(device, old_id);
  if (oi == nullptr || object_unread(oi)) {
    failure(device, who, TARVO_ERROR_GENERAL, "no such object on the device.");
    return false;
  }
  if (oi->ObjectFormat == PTP_OFC_Association) {
    failure(device, who, TARVO_ERROR_GENERAL, "a folder cannot be replaced by a file.");
    return false;
  }
  *storage = oi->StorageID;
  *parent = oi->ParentObject == 0xffffffffu ? 0 : oi->ParentObject;
  *name = oi->Filename != nullptr ? tarvo::lib_strdup(oi->Filename) : nullptr;
  if (oi->Filename != nullptr && *name == nullptr) {
    failure(device, who, TARVO_ERROR_MEMORY_ALLOCATION, "out of memory.");
    return false;
  }
  return true;
}

// The steps after the new data is whole on the device under its temporary name: the old object
// goes, the new one takes the name. 0, or -1 with an entry naming where the new data is.
int settle_replacement(TARVO_mtpdevice_t *device, char const *who, uint32_t old_id, uint32_t new_id,
                       char const *temp, char const *name, uint16_t ofc) {
  char what[640];
  // A device may answer the announcement with the old object's handle: then there is nothing
  // left to delete.
  if (new_id != old_id && TARVO_Delete_Object(device, old_id) != 0) {
    snprintf(what, sizeof what,
             "could not delete the old object 0x%08x; the new data is in object 0x%08x named "
             "\"%s\".",
             old_id, new_id, temp);
    failure(device, who, TARVO_ERROR_GENERAL, what);
    return -1;
  }
  char const *newname = name;
  if (set_object_filename(device, new_id, ofc, &newname) != 0) {
    snprintf(what, sizeof what,
             "the old object 0x%08x is deleted, but the new one could not be renamed; the new "
             "data is in object 0x%08x named \"%s\".",
             old_id, new_id, temp);
    failure(device, who, TARVO_ERROR_GENERAL, what);
    return -1;
  }
  return 0;
}

// Deletes the new object when it cannot stand in for the old one (its metadata was not
// written); an entry names it when it stays.
void take_back(TARVO_mtpdevice_t *device, char const *who, uint32_t new_id, char const *temp) {
  if (TARVO_Delete_Object(device, new_id) == 0) {
    failure(device, who, TARVO_ERROR_GENERAL,
            "the new track's metadata could not be written; it was deleted again and the old "
            "object is unchanged.");
    return;
  }
  char what[512];
  snprintf(what, sizeof what,
           "the new track's metadata could not be written, and it could not be deleted; it "
           "stays as object 0x%08x named \"%s\", the old object is unchanged.",
           new_id, temp);
  failure(device, who, TARVO_ERROR_GENERAL, what);
}

// The replacement of old_id by the data on fd, described by file (and, for a track, track,
// whose file name, placement and size are file's). filename NULL keeps the old object's name.
int replace_object(TARVO_mtpdevice_t *device, char const *who, uint32_t old_id, int fd,
                   TARVO_file_t *file, TARVO_track_t *track, TARVO_progressfunc_t callback,
                   void const *data) {
  file->item_id = 0;
  uint32_t storage = 0, parent = 0;
  char *old_name = nullptr;
  if (!old_object(device, who, old_id, &storage, &parent, &old_name)) return -1;
  char const *name = file->filename != nullptr ? file->filename : old_name;
  if (name == nullptr || name[0] == '\0') {
    free(old_name);
    failure(device, who, TARVO_ERROR_GENERAL, "the new object has no name.");
    return -1;
  }
  char temp[64];
  if (!temporary_name(device, who, storage, parent, name, old_id, temp, sizeof temp) ||
      (track != nullptr && !carry_over_metadata(device, old_id, track))) {
    free(old_name);
    return -1;
  }
  char *caller_name = file->filename;
  file->filename = temp;
  file->storage_id = storage;
  file->parent_id = parent == 0 ? 0xffffffffu : parent;
  int ret;
  if (track != nullptr) {
    track->filename = temp;
    track->storage_id = file->storage_id;
    track->parent_id = file->parent_id;
    track->filesize = file->filesize;
    track->filetype = file->filetype;
    ret = TARVO_Send_Track_From_File_Descriptor(device, fd, track, callback, data);
    track->filename = caller_name;
    file->item_id = track->item_id;
    file->storage_id = track->storage_id;
    file->parent_id = track->parent_id;
  } else {
    ret = TARVO_Send_File_From_File_Descriptor(device, fd, file, callback, data);
  }
  file->filename = caller_name;
  uint32_t const new_id = file->item_id;
  if (ret != 0 && new_id != 0 && track != nullptr) {
    take_back(device, who, new_id, temp);
    file->item_id = 0;
    track->item_id = 0;
  }
  if (ret != 0 || new_id == 0) {
    free(old_name);
    return -1;
  }
  // The device may keep the object under another format than the one asked for (many keep
  // every file as Undefined), and describes its name property for that one.
  PTPObjectInfo const *held = find_object_info(device, new_id);
  uint16_t const ofc = held != nullptr && !object_unread(held)
                           ? held->ObjectFormat
                           : map_tarvo_type_to_ptp_type(file->filetype);
  ret = settle_replacement(device, who, old_id, new_id, temp, name, ofc);
  free(old_name);
  return ret;
}

}  // namespace

extern "C" {

int TARVO_Replace_File_From_File_Descriptor(TARVO_mtpdevice_t *device, uint32_t old_id, int fd,
                                            TARVO_file_t *filedata, TARVO_progressfunc_t callback,
                                            void const *data) {
  if (device == nullptr) return -1;
  if (filedata == nullptr) {
    failure(device, kFileWho, TARVO_ERROR_GENERAL, "Bad arguments, filedata was NULL.");
    return -1;
  }
  return replace_object(device, kFileWho, old_id, fd, filedata, nullptr, callback, data);
}

int TARVO_Replace_Track_From_File_Descriptor(TARVO_mtpdevice_t *device, uint32_t old_id, int fd,
                                             TARVO_track_t *metadata, TARVO_progressfunc_t callback,
                                             void const *data) {
  if (device == nullptr) return -1;
  if (metadata == nullptr) {
    failure(device, kTrackWho, TARVO_ERROR_GENERAL, "Bad arguments, metadata was NULL.");
    return -1;
  }
  TARVO_file_t file;
  memset(&file, 0, sizeof file);
  file.filename = metadata->filename;
  file.filesize = metadata->filesize;
  file.filetype = metadata->filetype;
  int const ret = replace_object(device, kTrackWho, old_id, fd, &file, metadata, callback, data);
  metadata->item_id = file.item_id;
  metadata->storage_id = file.storage_id;
  metadata->parent_id = file.parent_id;
  return ret;
}

}  // extern "C"
