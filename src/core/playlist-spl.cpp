// Playlists of devices that keep them as .spl text files (format Undefined, named *.spl, the
// tracks as backslash paths from the storage root). Reading downloads the file into an unlinked
// temporary file, decodes its lines and resolves each track path through an index of
// (parent, name), so a playlist of L lines on a device of N objects costs about L + N. Writing
// builds the path of every track from the folder tree and uploads a new file.
//
// All messages of the conversions go to standard output; failures of the library calls they
// make are on the error stack as those calls leave them.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "growable.h"
#include "spl-text.h"
#include "ptp.h"
#include "errorstack.h"
#include "device-link.h"
#include "metadata.h"
#include "playlist-spl.h"
#include "util.h"
#include "diagnostics.h"

namespace {

using tarvo::Growable;

constexpr char kTempTemplate[] = "/tmp/mtp-spl2pl-XXXXXX";
constexpr size_t kReadChunk = 2048;

// One (parent, name) -> id entry of a lookup index.
struct NameEntry {
  uint32_t parent;
  char const *name;
  uint32_t id;
};

bool entry_less(NameEntry const &a, NameEntry const &b) {
  if (a.parent != b.parent) return a.parent < b.parent;
  return strcmp(a.name, b.name) < 0;
}

// Sorted by (parent, name), stable, so the first entry of equal keys is the one added first.
struct NameIndex {
  Growable<NameEntry> entries;

  bool add(uint32_t parent, char const *name, uint32_t id) {
    if (name == nullptr) return true;
    return entries.push_back(NameEntry{parent, name, id});
  }
  void seal() { std::stable_sort(entries.data(), entries.data() + entries.size(), entry_less); }
  // The id of the first entry with this parent and name, or 0.
  uint32_t find(uint32_t parent, char const *name) const {
    NameEntry const key{parent, name, 0};
    NameEntry const *b = entries.size() ? &entries[0] : nullptr;
    NameEntry const *e = b + entries.size();
    NameEntry const *it = std::lower_bound(b, e, key, entry_less);
    if (it == e || it->parent != parent || strcmp(it->name, name) != 0) return 0;
    return it->id;
  }
};

// The id of the folder with that parent and name, or 0 (the search then goes on from the top
// level, as the device's own path resolution does).
uint32_t find_folder_id(NameIndex const &folders, uint32_t parent, char const *name) {
  return folders.find(parent, name);
}

// Every folder of the tree in chain order: each sibling chain whole, then the subtrees.
bool index_folders(TARVO_folder_t *tree, NameIndex *index) {
  Growable<TARVO_folder_t *> pending;
  if (tree != nullptr && !pending.push_back(tree)) return false;
  while (!pending.empty()) {
    TARVO_folder_t *chain = pending.back();
    pending.pop_back();
    for (TARVO_folder_t *f = chain; f != nullptr; f = f->sibling) {
      if (!index->add(f->parent_id, f->name, f->folder_id)) return false;
      if (f->child != nullptr && !pending.push_back(f->child)) return false;
    }
  }
  index->seal();
  return true;
}

bool index_files(TARVO_file_t *files, NameIndex *index) {
  for (TARVO_file_t *f = files; f != nullptr; f = f->next)
    if (!index->add(f->parent_id, f->filename, f->item_id)) return false;
  index->seal();
  return true;
}

void free_files(TARVO_file_t *files) {
  while (files != nullptr) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
}

char const *base_name(char const *path) {
  char const *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// An unlinked temporary file open for reading and writing, or -1 (with the message).
int make_temp_file(char const *name) {
  char path[sizeof kTempTemplate];
  memcpy(path, kTempTemplate, sizeof path);
  int const fd = mkstemp(path);
  if (fd < 0) {
    diag_printf(DIAG_WARNING, stdout, "failed to make temp file for %s.spl -> %s, errno=%s\n",
                name != nullptr ? name : "", path, strerror(errno));
    return -1;
  }
  if (unlink(path) != 0)
    diag_printf(DIAG_WARNING, stdout, "failed to delete temp file for %s.spl -> %s, errno=%s\n",
                name != nullptr ? name : "", path, strerror(errno));
  return fd;
}

}  // namespace

// One line of a .spl file in memory.
typedef struct text_struct {
  char *text;
  struct text_struct *next;
} text_t;

namespace {

// Appends a node holding a copy of text and makes it the tail; false when out of memory.
bool append_text_t(text_t **head, text_t **tail, char const *text) {
  text_t *node = static_cast<text_t *>(tarvo::lib_malloc(sizeof(text_t)));
  if (node == nullptr) return false;
  node->text = tarvo::lib_strdup(text);
  node->next = nullptr;
  if (node->text == nullptr) {
    free(node);
    return false;
  }
  if (*tail != nullptr) {
    (*tail)->next = node;
  } else {
    *head = node;
  }
  *tail = node;
  return true;
}

void free_spl_text_t(text_t *head) {
  while (head != nullptr) {
    text_t *next = head->next;
    free(head->text);
    free(head);
    head = next;
  }
}

// Reads the file from its start into lines; false when memory ran out.
bool read_into_spl_text_t(int fd, text_t **head) {
  text_t *tail = nullptr;
  *head = nullptr;
  if (lseek(fd, 0, SEEK_SET) < 0) {
    diag_printf(DIAG_WARNING, stdout, "load_spl_fd read err %s\n", strerror(errno));
    return true;
  }
  void *mem = tarvo::lib_malloc(sizeof(tarvo::spl::Decoder));
  if (mem == nullptr) return false;
  tarvo::spl::Decoder *decoder = new (mem) tarvo::spl::Decoder();
  bool ok = true;
  unsigned char buf[kReadChunk];
  for (;;) {
    ssize_t const n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      diag_printf(DIAG_WARNING, stdout, "load_spl_fd read err %s\n", strerror(errno));
      break;
    }
    if (n == 0) break;
    ok = decoder->feed(
        buf, static_cast<size_t>(n),
        [&](char const *line) { return append_text_t(head, &tail, line); },
        [&]() {
          diag_printf(DIAG_WARNING, stdout,
                      "ERROR %s:%u:%s(): buffer overflow! .spl line too long @ %zuB\n",
                      base_name(__FILE__), static_cast<unsigned>(__LINE__), "read_into_spl_text_t",
                      tarvo::spl::kLineBufferBytes);
        });
    if (!ok) break;
  }
  decoder->~Decoder();
  free(mem);
  return ok;
}

// The object of one track line into *id, 0 when no file is found at its path. False when
// memory ran out.
bool resolve_track(NameIndex const &folders, NameIndex const &files, char const *line,
                   uint32_t *id_out) {
  *id_out = 0;
  size_t const len = strlen(line);
  char *copy = static_cast<char *>(tarvo::lib_malloc(len + 1));
  if (copy == nullptr) return false;
  memcpy(copy, line, len + 1);
  // Components are the non-empty texts between backslashes; the last one names the file.
  Growable<char *> parts;
  bool ok = true;
  for (char *p = copy; *p != '\0' && ok;) {
    while (*p == '\\') *p++ = '\0';
    if (*p == '\0') break;
    ok = parts.push_back(p);
    while (*p != '\0' && *p != '\\') ++p;
  }
  uint32_t id = 0;
  if (ok && !parts.empty()) {
    for (size_t i = 0; i + 1 < parts.size(); ++i) id = find_folder_id(folders, id, parts[i]);
    *id_out = files.find(id, parts.back());
  }
  free(copy);
  return ok;
}

// Resolves the track lines of the list into the playlist's tracks; lines that name no file are
// left out. False when memory ran out.
bool tracks_from_spl_text_t(TARVO_mtpdevice_t *device, text_t *lines, TARVO_playlist_t *pl) {
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  NameIndex folder_index;
  NameIndex file_index;
  Growable<uint32_t> tracks;
  bool ok = index_folders(tree, &folder_index) && index_files(files, &file_index);
  for (text_t *l = lines; l != nullptr && ok; l = l->next) {
    if (l->text[0] != '\\') continue;
    uint32_t id = 0;
    ok = resolve_track(folder_index, file_index, l->text, &id);
    if (ok && id != 0) ok = tracks.push_back(id);
  }
  if (ok && !tracks.empty()) {
    pl->tracks = static_cast<uint32_t *>(tarvo::lib_malloc(tracks.size() * sizeof(uint32_t)));
    ok = pl->tracks != nullptr;
    if (ok) {
      memcpy(pl->tracks, tracks.data(), tracks.size() * sizeof(uint32_t));
      pl->no_tracks = static_cast<uint32_t>(tracks.size());
    }
  }
  TARVO_destroy_folder_t(tree);
  free_files(files);
  return ok;
}

}  // namespace

int is_spl_playlist(PTPObjectInfo *oi) {
  if (oi->ObjectFormat != PTP_OFC_Undefined || oi->Filename == nullptr) return 0;
  size_t const len = strlen(oi->Filename);
  return len > 4 && strcmp(oi->Filename + len - 4, ".spl") == 0 ? 1 : 0;
}

void spl_to_playlist_t(TARVO_mtpdevice_t *device, PTPObjectInfo *oi, uint32_t const id,
                       TARVO_playlist_t *const pl) {
  size_t const len = oi->Filename != nullptr ? strlen(oi->Filename) : 0;
  pl->name = static_cast<char *>(tarvo::lib_malloc(len >= 4 ? len - 3 : 1));
  if (pl->name != nullptr) {
    size_t const n = len >= 4 ? len - 4 : 0;
    if (n > 0) memcpy(pl->name, oi->Filename, n);
    pl->name[n] = '\0';
  } else {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "spl_to_playlist_t(): out of memory.");
  }
  pl->playlist_id = id;
  pl->parent_id = oi->ParentObject;
  pl->storage_id = oi->StorageID;
  pl->tracks = nullptr;
  pl->no_tracks = 0;

  int const fd = make_temp_file(pl->name);
  if (fd < 0) return;
  if (TARVO_Get_File_To_File_Descriptor(device, id, fd, nullptr, nullptr) != 0) {
    close(fd);
    diag_printf(DIAG_NOTE, stdout, "FIXME closed\n");
    return;
  }
  text_t *lines = nullptr;
  bool ok = read_into_spl_text_t(fd, &lines);
  close(fd);
  if (ok) ok = tracks_from_spl_text_t(device, lines, pl);
  free_spl_text_t(lines);
  if (!ok)
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "spl_to_playlist_t(): out of memory.");
}

namespace {

struct IdEntry {
  uint32_t id;
  void *node;
};

bool id_less(IdEntry const &a, IdEntry const &b) {
  return a.id < b.id;
}

// Sorted by id, stable, so the first entry of an id is the one added first.
struct IdIndex {
  Growable<IdEntry> entries;
  void seal() { std::stable_sort(entries.data(), entries.data() + entries.size(), id_less); }
  void *find(uint32_t id) const {
    IdEntry const *b = entries.size() ? &entries[0] : nullptr;
    IdEntry const *e = b + entries.size();
    IdEntry const *it = std::lower_bound(b, e, IdEntry{id, nullptr}, id_less);
    return it != e && it->id == id ? it->node : nullptr;
  }
};

// The whole path of a file: a backslash, each folder from the top down with a backslash after
// it, then the file name. Null when the file or a folder on the way is unknown.
char *track_path(IdIndex const &files, IdIndex const &folders, uint32_t id) {
  TARVO_file_t const *f = static_cast<TARVO_file_t const *>(files.find(id));
  if (f == nullptr || f->filename == nullptr) return nullptr;
  Growable<char const *> names;
  if (!names.push_back(f->filename)) return nullptr;
  size_t len = 1 + strlen(f->filename);
  // A chain longer than the number of folders can only be a loop.
  size_t steps = folders.entries.size() + 1;
  for (uint32_t parent = f->parent_id; parent != 0; --steps) {
    TARVO_folder_t const *d = static_cast<TARVO_folder_t const *>(folders.find(parent));
    if (d == nullptr || d->name == nullptr || steps == 0) return nullptr;
    if (!names.push_back(d->name)) return nullptr;
    len += strlen(d->name) + 1;
    parent = d->parent_id;
  }
  char *path = static_cast<char *>(tarvo::lib_malloc(len + 1));
  if (path == nullptr) return nullptr;
  size_t at = 0;
  for (size_t k = names.size(); k-- > 0;) {
    path[at++] = '\\';
    size_t const n = strlen(names[k]);
    memcpy(path + at, names[k], n);
    at += n;
  }
  path[at] = '\0';
  return path;
}

// The line list of the file: header, one whole path per track found, trailer.
bool spl_text_t_from_tracks(TARVO_mtpdevice_t *device, TARVO_playlist_t const *pl, int version,
                            text_t **head) {
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  TARVO_file_t *list = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  IdIndex files, folders;
  bool ok = true;
  for (TARVO_file_t *f = list; f != nullptr && ok; f = f->next)
    ok = files.entries.push_back(IdEntry{f->item_id, f});
  Growable<TARVO_folder_t *> pending;
  if (ok && tree != nullptr) ok = pending.push_back(tree);
  while (ok && !pending.empty()) {
    TARVO_folder_t *chain = pending.back();
    pending.pop_back();
    for (TARVO_folder_t *d = chain; d != nullptr && ok; d = d->sibling) {
      ok = folders.entries.push_back(IdEntry{d->folder_id, d});
      if (ok && d->child != nullptr) ok = pending.push_back(d->child);
    }
  }
  files.seal();
  folders.seal();

  Growable<char *> paths;
  for (uint32_t i = 0; i < pl->no_tracks && ok; ++i) {
    char *path = track_path(files, folders, pl->tracks[i]);
    if (path == nullptr) {
      diag_printf(DIAG_WARNING, stdout, "failed to find filepath for track=%d\n",
                  static_cast<int>(pl->tracks[i]));
      continue;
    }
    ok = paths.push_back(path);
    if (!ok) free(path);
  }
  text_t *tail = nullptr;
  *head = nullptr;
  if (ok)
    ok = tarvo::spl::playlist_lines(version, paths.data(), paths.size(), [&](char const *line) {
      return append_text_t(head, &tail, line);
    });
  for (size_t k = 0; k < paths.size(); ++k) free(paths[k]);
  TARVO_destroy_folder_t(tree);
  free_files(list);
  return ok;
}

// Writes the byte order mark and every line with its line end. Write errors are reported and
// the writing goes on; false only when memory ran out.
bool write_from_spl_text_t(int fd, text_t const *lines) {
  if (!write_all(fd, tarvo::spl::kByteOrderMark, sizeof tarvo::spl::kByteOrderMark))
    diag_printf(DIAG_WARNING, stdout, "write spl file failed: %s\n", strerror(errno));
  for (text_t const *l = lines; l != nullptr; l = l->next) {
    Growable<unsigned char> units;
    if (!tarvo::spl::append_utf16le(l->text, &units)) return false;
    if (!write_all(fd, units.data(), units.size()))
      diag_printf(DIAG_WARNING, stdout, "write spl file failed: %s\n", strerror(errno));
    if (!write_all(fd, tarvo::spl::kLineEnd, sizeof tarvo::spl::kLineEnd))
      diag_printf(DIAG_WARNING, stdout, "write spl file failed: %s\n", strerror(errno));
  }
  return true;
}

}  // namespace

int playlist_t_to_spl(TARVO_mtpdevice_t *device, TARVO_playlist_t *const pl) {
  if (pl->name == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "playlist_t_to_spl(): the playlist has no name.");
    return -1;
  }
  int const version = (device_flags_of(device) & DEVICE_FLAG_SPL_PLAYLISTS_V2) ? 2 : 1;
  text_t *lines = nullptr;
  if (!spl_text_t_from_tracks(device, pl, version, &lines)) {
    free_spl_text_t(lines);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "playlist_t_to_spl(): out of memory.");
    return -1;
  }
  int const fd = make_temp_file(pl->name);
  if (fd < 0) {
    free_spl_text_t(lines);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "playlist_t_to_spl(): could not make a temporary file.");
    return -1;
  }
  bool const written = write_from_spl_text_t(fd, lines);
  free_spl_text_t(lines);
  off_t const size = lseek(fd, 0, SEEK_CUR);
  TARVO_file_t *file = TARVO_new_file_t();
  size_t const nlen = strlen(pl->name);
  char *filename = static_cast<char *>(tarvo::lib_malloc(nlen + 5));
  if (!written || size < 0 || file == nullptr || filename == nullptr) {
    free(filename);
    TARVO_destroy_file_t(file);
    close(fd);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "playlist_t_to_spl(): could not write the playlist file.");
    return -1;
  }
  memcpy(filename, pl->name, nlen);
  memcpy(filename + nlen, ".spl", 5);
  file->item_id = 0;
  file->parent_id = pl->parent_id;
  file->storage_id = pl->storage_id;
  file->filename = filename;
  file->filesize = static_cast<uint64_t>(size);
  file->filetype = TARVO_FILETYPE_UNKNOWN;
  file->next = nullptr;
  lseek(fd, 0, SEEK_SET);
  int const ret = TARVO_Send_File_From_File_Descriptor(device, fd, file, nullptr, nullptr);
  pl->playlist_id = file->item_id;
  TARVO_destroy_file_t(file);
  close(fd);
  return ret;
}

int update_spl_playlist(TARVO_mtpdevice_t *device, TARVO_playlist_t *const newlist) {
  TARVO_playlist_t *old = TARVO_Get_Playlist(device, newlist->playlist_id);
  if (old == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "update_spl_playlist(): could not read the playlist.");
    return -1;
  }
  bool changed = old->no_tracks != newlist->no_tracks;
  for (uint32_t i = 0; i < old->no_tracks && !changed; ++i)
    changed = old->tracks[i] != newlist->tracks[i];
  int ret = 0;
  if (changed) {
    // The new file goes up before the old one is deleted, so a refused upload loses nothing.
    uint32_t const old_id = old->playlist_id;
    ret = TARVO_Create_New_Playlist(device, newlist);
    if (ret != 0) {
      newlist->playlist_id = old_id;
    } else if (TARVO_Delete_Object(device, old_id) != 0) {
      // Two playlists would stand where there was one: the new one goes again.
      TARVO_Delete_Object(device, newlist->playlist_id);
      newlist->playlist_id = old_id;
      ret = -1;
    }
  } else if (newlist->name != nullptr &&
             (old->name == nullptr || strcmp(old->name, newlist->name) != 0)) {
    size_t const n = strlen(newlist->name);
    char *file = static_cast<char *>(tarvo::lib_malloc(n + 5));
    char *name = tarvo::lib_strdup(newlist->name);
    if (file == nullptr || name == nullptr) {
      free(file);
      free(name);
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "update_spl_playlist(): out of memory.");
      TARVO_destroy_playlist_t(old);
      return -1;
    }
    memcpy(file, newlist->name, n);
    memcpy(file + n, ".spl", 5);
    // Renamed as the file it is: the device may have no playlist format at all. The record
    // keeps the playlist's name, not the file name (a second update would otherwise rename the
    // file to *.spl.spl).
    char const *newname = file;
    ret = set_object_filename(device, newlist->playlist_id, PTP_OFC_Undefined, &newname);
    if (ret == 0) {
      free(newlist->name);
      newlist->name = name;
      name = nullptr;
    }
    free(name);
    free(file);
  }
  TARVO_destroy_playlist_t(old);
  return ret;
}
