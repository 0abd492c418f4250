// Public records, the file type map and library start.

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "growable.h"
#include "handle-map.h"
#include "records.h"
#include "growable.h"

using tarvo::Growable;

filemap_t *filemap = nullptr;

namespace {

char *copy_or_null(char const *s) {
  return s != nullptr ? tarvo::lib_strdup(s) : nullptr;
}

struct FiletypeRow {
  char const *description;
  TARVO_filetype_t id;
  uint16_t ptp_id;  // PTP object format code (wire value)
};

// The map in search order; every format code occurs once.
constexpr FiletypeRow kFiletypes[] = {
    {"MediaCard", TARVO_FILETYPE_MEDIACARD, 0xb211},
    {"RIFF WAVE file", TARVO_FILETYPE_WAV, 0x3008},
    {"ISO MPEG-1 Audio Layer 3", TARVO_FILETYPE_MP3, 0x3009},
    {"ISO MPEG-1 Audio Layer 2", TARVO_FILETYPE_MP2, 0xb983},
    {"Microsoft Windows Media Audio", TARVO_FILETYPE_WMA, 0xb901},
    {"Ogg container format", TARVO_FILETYPE_OGG, 0xb902},
    {"Free Lossless Audio Codec (FLAC)", TARVO_FILETYPE_FLAC, 0xb906},
    {"Advanced Audio Coding (AAC)/MPEG-2 Part 7/MPEG-4 Part 3", TARVO_FILETYPE_AAC, 0xb903},
    {"MPEG-4 Part 14 Container Format (Audio Empahsis)", TARVO_FILETYPE_M4A, 0xb215},
    {"MPEG-4 Part 14 Container Format (Audio+Video Empahsis)", TARVO_FILETYPE_MP4, 0xb982},
    {"Audible.com Audio Codec", TARVO_FILETYPE_AUDIBLE, 0xb904},
    {"Undefined audio file", TARVO_FILETYPE_UNDEF_AUDIO, 0xb900},
    {"Microsoft Windows Media Video", TARVO_FILETYPE_WMV, 0xb981},
    {"Audio Video Interleave", TARVO_FILETYPE_AVI, 0x300a},
    {"MPEG video stream", TARVO_FILETYPE_MPEG, 0x300b},
    {"Microsoft Advanced Systems Format", TARVO_FILETYPE_ASF, 0x300c},
    {"Apple Quicktime container format", TARVO_FILETYPE_QT, 0x300d},
    {"Undefined video file", TARVO_FILETYPE_UNDEF_VIDEO, 0xb980},
    {"JPEG file", TARVO_FILETYPE_JPEG, 0x3801},
    {"JP2 file", TARVO_FILETYPE_JP2, 0x380f},
    {"JPX file", TARVO_FILETYPE_JPX, 0x3810},
    {"JFIF file", TARVO_FILETYPE_JFIF, 0x3808},
    {"TIFF bitmap file", TARVO_FILETYPE_TIFF, 0x380d},
    {"BMP bitmap file", TARVO_FILETYPE_BMP, 0x3804},
    {"GIF bitmap file", TARVO_FILETYPE_GIF, 0x3807},
    {"PICT bitmap file", TARVO_FILETYPE_PICT, 0x380a},
    {"Portable Network Graphics", TARVO_FILETYPE_PNG, 0x380b},
    {"Microsoft Windows Image Format", TARVO_FILETYPE_WINDOWSIMAGEFORMAT, 0xb881},
    {"VCalendar version 1", TARVO_FILETYPE_VCALENDAR1, 0xbe02},
    {"VCalendar version 2", TARVO_FILETYPE_VCALENDAR2, 0xbe03},
    {"VCard version 2", TARVO_FILETYPE_VCARD2, 0xbb82},
    {"VCard version 3", TARVO_FILETYPE_VCARD3, 0xbb83},
    {"Undefined Windows executable file", TARVO_FILETYPE_WINEXEC, 0xbe80},
    {"Text file", TARVO_FILETYPE_TEXT, 0x3004},
    {"HTML file", TARVO_FILETYPE_HTML, 0x3005},
    {"XML file", TARVO_FILETYPE_XML, 0xba82},
    {"DOC file", TARVO_FILETYPE_DOC, 0xba83},
    {"XLS file", TARVO_FILETYPE_XLS, 0xba85},
    {"PPT file", TARVO_FILETYPE_PPT, 0xba86},
    {"MHT file", TARVO_FILETYPE_MHT, 0xba84},
    {"Firmware file", TARVO_FILETYPE_FIRMWARE, 0xb802},
    {"Undefined filetype", TARVO_FILETYPE_UNKNOWN, 0x3000},
};

template <typename T>
T *new_zeroed() {
  return static_cast<T *>(tarvo::lib_calloc(1, sizeof(T)));
}

}  // namespace

int register_filetype(char const *const description, TARVO_filetype_t const id,
                      uint16_t const ptp_id) {
  filemap_t **link = &filemap;
  for (filemap_t *entry = filemap; entry != nullptr; entry = entry->next) {
    if (entry->id == id) {
      char *copy = copy_or_null(description);
      if (description != nullptr && copy == nullptr) return 1;
      free(entry->description);
      entry->description = copy;
      entry->ptp_id = ptp_id;
      return 0;
    }
    link = &entry->next;
  }
  filemap_t *entry = new_zeroed<filemap_t>();
  if (entry == nullptr) return 1;
  entry->description = copy_or_null(description);
  if (description != nullptr && entry->description == nullptr) {
    free(entry);
    return 1;
  }
  entry->id = id;
  entry->ptp_id = ptp_id;
  *link = entry;
  return 0;
}

namespace {

// A caller's file type as a plain number: a value outside the enumeration is no type of the map,
// and reading it as the enumeration would be undefined.
int raw_filetype(TARVO_filetype_t const &intype) {
  int raw = 0;
  memcpy(&raw, &intype, sizeof raw < sizeof intype ? sizeof raw : sizeof intype);
  return raw;
}

filemap_t const *filemap_entry(TARVO_filetype_t const &intype) {
  int const raw = raw_filetype(intype);
  for (filemap_t const *entry = filemap; entry != nullptr; entry = entry->next) {
    if (static_cast<int>(entry->id) == raw) return entry;
  }
  return nullptr;
}

}  // namespace

uint16_t map_tarvo_type_to_ptp_type(TARVO_filetype_t intype) {
  filemap_t const *entry = filemap_entry(intype);
  return entry != nullptr ? entry->ptp_id : 0x3000;
}

TARVO_filetype_t map_ptp_type_to_tarvo_type(uint16_t intype) {
  for (filemap_t const *entry = filemap; entry != nullptr; entry = entry->next) {
    if (entry->ptp_id == intype) return entry->id;
  }
  return TARVO_FILETYPE_UNKNOWN;
}

extern "C" {

void TARVO_Init(void) {
  for (FiletypeRow const &row : kFiletypes) register_filetype(row.description, row.id, row.ptp_id);
}

char const *TARVO_Get_Version(void) {
  return TARVO_VERSION_STRING;
}

char const *TARVO_Get_Filetype_Description(TARVO_filetype_t intype) {
  filemap_t const *entry = filemap_entry(intype);
  return entry != nullptr ? entry->description : "Unknown filetype";
}

TARVO_file_t *TARVO_new_file_t(void) {
  TARVO_file_t *file = new_zeroed<TARVO_file_t>();
  if (file != nullptr) file->filetype = TARVO_FILETYPE_UNKNOWN;
  return file;
}

void TARVO_destroy_file_t(TARVO_file_t *file) {
  if (file == nullptr) return;
  free(file->filename);
  free(file);
}

TARVO_track_t *TARVO_new_track_t(void) {
  TARVO_track_t *track = new_zeroed<TARVO_track_t>();
  if (track != nullptr) track->filetype = TARVO_FILETYPE_UNKNOWN;
  return track;
}

void TARVO_destroy_track_t(TARVO_track_t *track) {
  if (track == nullptr) return;
  free(track->title);
  free(track->artist);
  free(track->composer);
  free(track->album);
  free(track->genre);
  free(track->date);
  free(track->filename);
  free(track);
}

TARVO_folder_t *TARVO_new_folder_t(void) {
  return new_zeroed<TARVO_folder_t>();
}

void TARVO_destroy_folder_t(TARVO_folder_t *folder) {
  if (folder != nullptr) forget_folder_tree(folder);
  // Iterative over siblings and children so that a deep or long tree cannot exhaust the stack;
  // it releases exactly the nodes that destroying subtree, then following siblings, would.
  while (folder != nullptr) {
    TARVO_folder_t *sibling = folder->sibling;
    if (folder->child != nullptr) {
      // Put the child chain (each child still holding its own subtree) ahead of the siblings.
      TARVO_folder_t *last = folder->child;
      while (last->sibling != nullptr) last = last->sibling;
      last->sibling = sibling;
      sibling = folder->child;
    }
    free(folder->name);
    free(folder);
    folder = sibling;
  }
}

TARVO_playlist_t *TARVO_new_playlist_t(void) {
  return new_zeroed<TARVO_playlist_t>();
}

void TARVO_destroy_playlist_t(TARVO_playlist_t *playlist) {
  if (playlist == nullptr) return;
  free(playlist->name);
  free(playlist->tracks);
  free(playlist);
}

TARVO_album_t *TARVO_new_album_t(void) {
  return new_zeroed<TARVO_album_t>();
}

void TARVO_destroy_album_t(TARVO_album_t *album) {
  if (album == nullptr) return;
  free(album->name);
  free(album->artist);
  free(album->composer);
  free(album->genre);
  free(album->tracks);
  free(album);
}

TARVO_filesampledata_t *TARVO_new_filesampledata_t(void) {
  TARVO_filesampledata_t *sample = new_zeroed<TARVO_filesampledata_t>();
  // Every operation that fills a sample sets its type; until then it reads as unknown.
  if (sample != nullptr) sample->filetype = TARVO_FILETYPE_UNKNOWN;
  return sample;
}

void TARVO_destroy_filesampledata_t(TARVO_filesampledata_t *sample) {
  if (sample == nullptr) return;
  free(sample->data);
  free(sample);
}

}  // extern "C"

namespace {

// Trees handed out by TARVO_Get_Folder_List, each with an index of its folder ids (made at the
// first search), so that looking up every folder of a tree of F folders costs about F, not F^2.
// A tree leaves the registry when its root is destroyed, and every tree does when any other
// node is (it may belong to any of them), so an index never points at a freed node.
struct TreeIndex {
  TARVO_folder_t *root = nullptr;
  bool built = false;
  tarvo::HandleMap ids;  // folder id -> place in nodes: the first node a search would find
  Growable<TARVO_folder_t *> nodes;
  TreeIndex *next = nullptr;
};

std::mutex trees_lock;
TreeIndex *trees = nullptr;

void register_tree(TARVO_folder_t *root) {
  void *mem = tarvo::lib_malloc(sizeof(TreeIndex));
  if (mem == nullptr) return;  // the tree is then searched node by node
  TreeIndex *t = new (mem) TreeIndex();
  t->root = root;
  std::lock_guard<std::mutex> guard(trees_lock);
  t->next = trees;
  trees = t;
}

void drop_tree(TreeIndex *t) {
  t->~TreeIndex();
  free(t);
}

// Indexes the nodes in the order TARVO_Find_Folder visits them.
bool build_index(TreeIndex *t) {
  Growable<TARVO_folder_t *> pending;
  TARVO_folder_t *chain = t->root;
  for (;;) {
    for (TARVO_folder_t *node = chain; node != nullptr; node = node->sibling) {
      if (!t->nodes.push_back(node) ||
          !t->ids.insert(node->folder_id, static_cast<uint32_t>(t->nodes.size() - 1)))
        return false;
      if (node->child != nullptr && !pending.push_back(node->child)) return false;
    }
    if (pending.empty()) return true;
    chain = pending.back();
    pending.pop_back();
  }
}

}  // namespace

int find_indexed_folder(TARVO_folder_t *root, uint32_t id, TARVO_folder_t **node) {
  std::lock_guard<std::mutex> guard(trees_lock);
  for (TreeIndex *t = trees; t != nullptr; t = t->next) {
    if (t->root != root) continue;
    if (!t->built) {
      t->built = build_index(t);
      if (!t->built) return 0;
    }
    // An id the tree did not have when it was listed, and a node whose id the caller changed
    // since, get the plain search: the caller may have changed ids in the tree.
    uint32_t const *at = t->ids.find(id);
    if (at == nullptr || t->nodes[*at]->folder_id != id) return 0;
    *node = t->nodes[*at];
    return 1;
  }
  return 0;
}

void forget_folder_tree(TARVO_folder_t *folder) {
  std::lock_guard<std::mutex> guard(trees_lock);
  bool const root = [&] {
    for (TreeIndex *t = trees; t != nullptr; t = t->next)
      if (t->root == folder) return true;
    return false;
  }();
  for (TreeIndex **link = &trees; *link != nullptr;) {
    TreeIndex *t = *link;
    if (!root || t->root == folder) {
      *link = t->next;
      drop_tree(t);
    } else {
      link = &t->next;
    }
  }
}

void register_folder_tree(TARVO_folder_t *root) {
  register_tree(root);
}
