// Playlists and albums: abstract objects whose content is their properties and their ordered
// object references. Listing reads them from the object cache (one GetObjectReferences per
// playlist or album, nothing for any other object); creation and update share the abstract-list
// machinery, parameterised by format, texts and references. Devices that keep playlists as .spl
// files hand over to the SPL conversions at the points marked below.
//
// A creation never leaves a half-made object behind: once the device has announced a handle,
// any later refusal (blank data, a property, the references) deletes that object again and the
// caller's new ID stays 0. A playlist that exists without its tracks would be silently wrong.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "growable.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "unicode.h"

namespace {

bool has_spl_flag(TARVO_mtpdevice_t *device) {
  return (device_flags_of(device) &
          (DEVICE_FLAG_SPL_PLAYLISTS_V1 | DEVICE_FLAG_SPL_PLAYLISTS_V2)) != 0;
}

char *copy_or_null(char const *s) {
  return s != nullptr ? tarvo::lib_strdup(s) : nullptr;
}

// The object's references into *tracks / *no_tracks; on failure both stay empty and the PTP
// error goes to the stack with the caller's text.
void read_references(TARVO_mtpdevice_t *device, uint32_t handle, uint32_t **tracks,
                     uint32_t *no_tracks, char const *failure) {
  uint32_t *refs = nullptr;
  uint32_t n = 0;
  uint16_t const ret = ptp_mtp_getobjectreferences(params_of(device), handle, &refs, &n);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, failure);
    free(refs);
    *tracks = nullptr;
    *no_tracks = 0;
    return;
  }
  if (n == 0) {
    free(refs);
    refs = nullptr;
  }
  *tracks = refs;
  *no_tracks = n;
}

// A playlist record of the cached object at index i, or null when it is no playlist (or memory
// ran out, which leaves an entry).
TARVO_playlist_t *playlist_at(TARVO_mtpdevice_t *device, uint32_t i, char const *refs_failure,
                              char const *oom) {
  PTPParams *params = params_of(device);
  uint32_t const handle = params->handles.Handler[i];
  PTPObjectInfo const oi = params->objectinfo[i];
  bool const spl = has_spl_flag(device) && is_spl_playlist(&params->objectinfo[i]);
  if (!spl && oi.ObjectFormat != PTP_OFC_MTP_AbstractAudioVideoPlaylist) return nullptr;
  TARVO_playlist_t *pl = TARVO_new_playlist_t();
  if (pl == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, oom);
    return nullptr;
  }
  if (spl) {
    // The conversion works on its own copy of the info: it talks to the device.
    PTPObjectInfo copy = oi;
    spl_to_playlist_t(device, &copy, handle, pl);
    return pl;
  }
  pl->name = get_string_from_object(device, handle, PTP_OPC_Name);
  if (pl->name == nullptr) {
    // Re-looked up: reading the name may have asked the device, never changed the cache.
    PTPObjectInfo const *now = find_object_info(device, handle);
    if (now != nullptr) pl->name = copy_or_null(now->Filename);
  }
  pl->playlist_id = handle;
  pl->parent_id = oi.ParentObject;
  pl->storage_id = oi.StorageID;
  read_references(device, handle, &pl->tracks, &pl->no_tracks, refs_failure);
  return pl;
}

TARVO_album_t *album_at(TARVO_mtpdevice_t *device, uint32_t i, char const *refs_failure,
                        char const *oom) {
  PTPParams *params = params_of(device);
  uint32_t const handle = params->handles.Handler[i];
  PTPObjectInfo const oi = params->objectinfo[i];
  if (oi.ObjectFormat != PTP_OFC_MTP_AbstractAudioAlbum) return nullptr;
  TARVO_album_t *alb = TARVO_new_album_t();
  if (alb == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, oom);
    return nullptr;
  }
  alb->album_id = handle;
  alb->parent_id = oi.ParentObject;
  alb->storage_id = oi.StorageID;
  alb->name = get_string_from_object(device, handle, PTP_OPC_Name);
  alb->artist = get_string_from_object(device, handle, PTP_OPC_AlbumArtist);
  if (alb->artist == nullptr) alb->artist = get_string_from_object(device, handle, PTP_OPC_Artist);
  alb->composer = get_string_from_object(device, handle, PTP_OPC_Composer);
  alb->genre = get_string_from_object(device, handle, PTP_OPC_Genre);
  read_references(device, handle, &alb->tracks, &alb->no_tracks, refs_failure);
  return alb;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// A PTP string holds at most 254 UTF-16 units besides its terminator; a longer text would
// travel as an empty one.
constexpr size_t kMaxUnits = 254;

// The UTF-16 units of the character that starts with byte c.
size_t units_of_lead(unsigned char c) {
  return (c & 0xF8) == 0xF0 ? 2 : 1;
}

// The length of the longest prefix of s (len bytes) that ends on a character boundary and
// takes at most max_bytes bytes and max_units UTF-16 units.
size_t fit_prefix(char const *s, size_t len, size_t max_bytes, size_t max_units) {
  size_t bytes = 0, units = 0;
  while (bytes < len) {
    size_t end = bytes + 1;
    while (end < len && is_continuation(static_cast<unsigned char>(s[end]))) ++end;
    size_t const u = units_of_lead(static_cast<unsigned char>(s[bytes]));
    if (end > max_bytes || units + u > max_units) break;
    bytes = end;
    units += u;
  }
  return bytes;
}

size_t units_in(char const *s) {
  size_t units = 0;
  for (; *s != '\0'; ++s) {
    unsigned char const c = static_cast<unsigned char>(*s);
    if (!is_continuation(c)) units += units_of_lead(c);
  }
  return units;
}

char *copy_prefix(char const *s, size_t n, char const *tail) {
  size_t const tlen = tail != nullptr ? strlen(tail) : 0;
  char *out = static_cast<char *>(tarvo::lib_malloc(n + tlen + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, s, n);
  if (tlen != 0) memcpy(out + n, tail, tlen);
  out[n + tlen] = '\0';
  return out;
}

// The object's file name: at most 255 bytes (and what a PTP string holds), ending in the suffix
// unless the name already does, never cut inside a character.
char *make_filename(char const *name, char const *suffix) {
  size_t const len = strlen(name);
  size_t const slen = strlen(suffix);
  size_t const limit = 255;
  if (len > slen && strcmp(name + len - slen, suffix) == 0)
    return copy_prefix(name, fit_prefix(name, len, limit, kMaxUnits), nullptr);
  size_t const sunits = units_in(suffix);
  size_t const room = slen < limit ? limit - slen : 0;
  size_t const room_units = sunits < kMaxUnits ? kMaxUnits - sunits : 0;
  return copy_prefix(name, fit_prefix(name, len, room, room_units), suffix);
}

// A copy of a text cut to what a PTP string holds; null for null. *oom is set when a present
// text could not be copied.
char *fit_text(char const *s, bool *oom) {
  if (s == nullptr) return nullptr;
  size_t const len = strlen(s);
  char *out = copy_prefix(s, fit_prefix(s, len, len, kMaxUnits), nullptr);
  if (out == nullptr) *oom = true;
  return out;
}

// The texts of a list as they are sent.
struct Texts {
  char *name = nullptr, *artist = nullptr, *composer = nullptr, *genre = nullptr;
  bool oom = false;
  Texts(char const *n, char const *a, char const *c, char const *g)
      : name(fit_text(n, &oom)),
        artist(fit_text(a, &oom)),
        composer(fit_text(c, &oom)),
        genre(fit_text(g, &oom)) {}
  // Whether every present text converts whole into a PTP string.
  bool travel(PTPParams *params, char const *filename) const {
    for (char const *x :
         {static_cast<char const *>(name), static_cast<char const *>(artist),
          static_cast<char const *>(composer), static_cast<char const *>(genre), filename})
      if (x != nullptr && !ptp_string_encodes_whole(params, x)) return false;
    return true;
  }
  ~Texts() {
    free(name);
    free(artist);
    free(composer);
    free(genre);
  }
  Texts(Texts const &) = delete;
  Texts &operator=(Texts const &) = delete;
};

// Appends a text entry (a copy) to the property list; false when memory ran out.
bool add_string_prop(MTPProperties **props, int *n, uint16_t code, uint32_t handle,
                     char const *text) {
  MTPProperties *p = ptp_get_new_object_prop_entry(props, n);
  if (p == nullptr) return false;
  p->property = code;
  p->datatype = PTP_DTC_STR;
  p->ObjectHandle = handle;
  if (text != nullptr) {
    p->propval.str = tarvo::lib_strdup(text);
    if (p->propval.str == nullptr) return false;
  }
  return true;
}

bool add_integer_prop(MTPProperties **props, int *n, uint16_t code, uint16_t datatype) {
  MTPProperties *p = ptp_get_new_object_prop_entry(props, n);
  if (p == nullptr) return false;
  p->property = code;
  p->datatype = datatype;
  p->ObjectHandle = 0;
  return true;
}

// Takes the announced but unfinished object off the device again. When that fails too, the
// entry names the handle that remains.
void discard_announced(TARVO_mtpdevice_t *device, uint32_t *newid) {
  uint32_t const handle = *newid;
  *newid = 0;
  if (handle == 0) return;
  uint16_t const ret = ptp_deleteobject(params_of(device), handle, 0);
  if (ret != PTP_RC_OK) {
    char text[128];
    snprintf(text, sizeof text,
             "create_new_abstract_list(): could not delete the incomplete object %u.", handle);
    add_ptp_error_to_errorstack(device, ret, text);
  }
}

char const kCreator[] = "create_new_abstract_list()";

// After a failed SendObject of a new list's blank data (sent: its transfer record): true when
// only the answer went missing and the device holds the data all the same (the creation then goes
// on), false with the failure on the error stack otherwise (*newid 0 when the device has no such
// object any more).
bool blank_data_arrived(TARVO_mtpdevice_t *device, uint16_t ret, uint32_t *newid, uint64_t size,
                        PTPTransfer const &sent) {
  add_ptp_error_to_errorstack(device, ret,
                              "create_new_abstract_list(): Could not send blank object data.");
  if (!answer_lost(ret) || !sent.data_sent) return false;
  int const held = settle_lost_data(device, kCreator, *newid, size);
  if (held < 0) *newid = 0;
  return held == 1;
}

bool format_supported(PTPParams *params, uint16_t format) {
  for (uint32_t i = 0; i < params->deviceinfo.ImageFormats_len; ++i)
    if (params->deviceinfo.ImageFormats[i] == format) return true;
  return false;
}

// SendObjectPropList path: the object is announced with every settable property in one go.
// Returns 0 when the object exists on the device with its (blank) data.
int create_by_proplist(TARVO_mtpdevice_t *device, char const *name, char const *artist,
                       char const *composer, char const *genre, uint32_t storage,
                       uint32_t parenthandle, uint16_t objectformat, char const *filename,
                       uint32_t *newid) {
  PTPParams *params = params_of(device);
  uint32_t const flags = device_flags_of(device);
  *newid = 0;
  uint16_t *codes = nullptr;
  uint32_t ncodes = 0;
  uint16_t ret = ptp_mtp_getobjectpropssupported(params, objectformat, &ncodes, &codes);
  if (ret != PTP_RC_OK) {
    codes = nullptr;
    ncodes = 0;
  }
  MTPProperties *props = nullptr;
  int nprops = 0;
  bool oom = false;
  for (uint32_t k = 0; k < ncodes && !oom; ++k) {
    PTPObjectPropDesc opd;
    memset(&opd, 0, sizeof opd);
    if (ptp_mtp_getobjectpropdesc(params, codes[k], objectformat, &opd) != PTP_RC_OK) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "create_new_abstract_list(): could not get property description.");
      continue;
    }
    if (opd.GetSet) {
      switch (codes[k]) {
        case PTP_OPC_ProtectionStatus:
          oom = !add_integer_prop(&props, &nprops, codes[k], PTP_DTC_UINT16);
          break;
        case PTP_OPC_ObjectFileName: {
          MTPProperties *p = ptp_get_new_object_prop_entry(&props, &nprops);
          oom = p == nullptr;
          if (p == nullptr) break;
          p->property = codes[k];
          p->datatype = PTP_DTC_STR;
          p->propval.str = tarvo::lib_strdup(filename);
          oom = p->propval.str == nullptr;
          if (!oom && (flags & DEVICE_FLAG_ASCII_FILENAMES)) strip_7bit_from_utf8(p->propval.str);
          break;
        }
        case PTP_OPC_DateModified:
          if (!(flags & DEVICE_FLAG_NO_DATE_MODIFIED)) {
            char *stamp = get_iso8601_stamp();
            oom = stamp == nullptr || !add_string_prop(&props, &nprops, codes[k], 0, stamp);
            free(stamp);
          }
          break;
        case PTP_OPC_Name:
          if (name != nullptr) oom = !add_string_prop(&props, &nprops, codes[k], 0, name);
          break;
        case PTP_OPC_Artist:
        case PTP_OPC_AlbumArtist:
          if (artist != nullptr) oom = !add_string_prop(&props, &nprops, codes[k], 0, artist);
          break;
        case PTP_OPC_Genre:
          if (genre != nullptr) oom = !add_string_prop(&props, &nprops, codes[k], 0, genre);
          break;
        case PTP_OPC_Composer:
          if (composer != nullptr) oom = !add_string_prop(&props, &nprops, codes[k], 0, composer);
          break;
        case PTP_OPC_NonConsumable:
          oom = !add_integer_prop(&props, &nprops, codes[k], PTP_DTC_UINT8);
          break;
        default:
          break;
      }
    }
    ptp_free_objectpropdesc(&opd);
  }
  free(codes);
  if (oom) {
    ptp_destroy_object_prop_list(props, nprops);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "create_new_abstract_list(): out of memory.");
    return -1;
  }

  uint32_t store = storage;
  uint32_t parent = parenthandle;
  uint32_t handle = 0;
  ret =
      ptp_mtp_sendobjectproplist(params, &store, &parent, &handle, objectformat, 0, props, nprops);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "create_new_abstract_list(): Could not send object property list.");
    if (ret == PTP_RC_AccessDenied) add_ptp_error_to_errorstack(device, ret, "ACCESS DENIED.");
    if (answer_lost(ret)) {
      char const *sent_name = nullptr;
      for (int i = 0; i < nprops; i++)
        if (props[i].property == PTP_OPC_ObjectFileName) sent_name = props[i].propval.str;
      settle_lost_announcement(device, kCreator, storage, parenthandle, sent_name, objectformat, 0);
    }
    ptp_destroy_object_prop_list(props, nprops);
    return -1;
  }
  ptp_destroy_object_prop_list(props, nprops);
  *newid = handle;

  unsigned char none = 0;
  PTPTransfer sent;
  memset(&sent, 0, sizeof sent);
  ret = ptp_sendobject(params, &none, 0, &sent);
  if (ret != PTP_RC_OK && !blank_data_arrived(device, ret, newid, 0, sent)) {
    discard_announced(device, newid);
    return -1;
  }
  return 0;
}

struct StringProp {
  uint16_t code;
  char const *value;
  char const *failure;
};

// SendObjectInfo path: the object is announced by its info, gets one byte of data, and then
// its properties one by one.
int create_by_objectinfo(TARVO_mtpdevice_t *device, char const *name, char const *artist,
                         char const *composer, char const *genre, uint32_t storage,
                         uint32_t parenthandle, uint16_t objectformat, char *filename,
                         uint32_t *newid) {
  PTPParams *params = params_of(device);
  uint32_t const flags = device_flags_of(device);
  PTPObjectInfo info;
  memset(&info, 0, sizeof info);
  info.ObjectFormat = objectformat;
  info.ObjectCompressedSize = 1;
  if (flags & DEVICE_FLAG_ASCII_FILENAMES) strip_7bit_from_utf8(filename);
  info.Filename = filename;

  uint32_t store = storage;
  uint32_t parent = parenthandle;
  uint32_t handle = 0;
  uint16_t ret = ptp_sendobjectinfo(params, &store, &parent, &handle, &info);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(
        device, ret,
        "create_new_abstract_list(): Could not send object info (the playlist itself).");
    if (ret == PTP_RC_AccessDenied) add_ptp_error_to_errorstack(device, ret, "ACCESS DENIED.");
    if (answer_lost(ret))
      settle_lost_announcement(device, kCreator, storage, parenthandle, filename, objectformat, 1);
    return -1;
  }
  *newid = handle;

  unsigned char blank = 0;
  PTPTransfer sent;
  memset(&sent, 0, sizeof sent);
  ret = ptp_sendobject(params, &blank, 1, &sent);
  if (ret != PTP_RC_OK && !blank_data_arrived(device, ret, newid, 1, sent)) {
    discard_announced(device, newid);
    return -1;
  }

  uint16_t *codes = nullptr;
  uint32_t ncodes = 0;
  if (ptp_mtp_getobjectpropssupported(params, objectformat, &ncodes, &codes) != PTP_RC_OK) {
    codes = nullptr;
    ncodes = 0;
  }
  char *stamp = nullptr;
  int result = 0;
  for (uint32_t k = 0; k < ncodes && result == 0; ++k) {
    PTPObjectPropDesc opd;
    memset(&opd, 0, sizeof opd);
    if (ptp_mtp_getobjectpropdesc(params, codes[k], objectformat, &opd) != PTP_RC_OK) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "create_new_abstract_list(): could not get property description.");
      continue;
    }
    bool const settable = opd.GetSet != 0;
    ptp_free_objectpropdesc(&opd);
    if (!settable) continue;
    StringProp p = {codes[k], nullptr, nullptr};
    switch (codes[k]) {
      case PTP_OPC_DateModified:
        if (flags & DEVICE_FLAG_NO_DATE_MODIFIED) continue;
        free(stamp);
        stamp = get_iso8601_stamp();
        p = {codes[k], stamp, "create_new_abstract_list(): could not set date modified."};
        break;
      case PTP_OPC_Name:
        p = {codes[k], name, "create_new_abstract_list(): could not set entity name."};
        break;
      case PTP_OPC_Artist:
        p = {codes[k], artist, "create_new_abstract_list(): could not set entity artist."};
        break;
      case PTP_OPC_Genre:
        p = {codes[k], genre, "create_new_abstract_list(): could not set entity genre."};
        break;
      case PTP_OPC_Composer:
        p = {codes[k], composer, "create_new_abstract_list(): could not set entity composer."};
        break;
      case PTP_OPC_AlbumArtist:
        p = {codes[k], artist, "create_new_abstract_list(): could not set entity album artist."};
        break;
      default:
        continue;
    }
    if (p.value == nullptr) continue;
    if (set_object_string(device, *newid, p.code, p.value) != 0) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL, p.failure);
      result = -1;
    }
  }
  free(stamp);
  free(codes);
  if (result != 0) discard_announced(device, newid);
  return result;
}

struct UpdateProp {
  uint16_t code;
  char const *value;
  char const *failure;
};

}  // namespace

int create_new_abstract_list(TARVO_mtpdevice_t *device, char const *const name,
                             char const *const artist, char const *const composer,
                             char const *const genre, uint32_t const parenthandle,
                             uint32_t const storageid, uint16_t const objectformat,
                             char const *const suffix, uint32_t *const newid,
                             uint32_t const *const tracks, uint32_t const no_tracks) {
  PTPParams *params = params_of(device);
  // A failed creation never leaves an ID behind, whatever the record held before.
  *newid = 0;
  if (name == nullptr) {
    // Without a name there is no file name to announce the object under.
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "create_new_abstract_list(): the list has no name.");
    return -1;
  }
  if (!format_supported(params, objectformat)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "create_new_abstract_list(): player does not support this abstract "
                            "type.");
    printf("Unsupported abstract list type: %04x\n", objectformat);
    return -1;
  }

  char *filename = make_filename(name, suffix);
  if (filename == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "create_new_abstract_list(): out of memory.");
    return -1;
  }

  // Texts longer than a PTP string holds are cut at a character boundary; sent whole they would
  // arrive empty.
  Texts const t(name, artist, composer, genre);
  if (t.oom) {
    free(filename);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "create_new_abstract_list(): out of memory.");
    return -1;
  }
  if (!t.travel(params, filename)) {
    free(filename);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "create_new_abstract_list(): a text of the list cannot be sent to the "
                            "device.");
    return -1;
  }
  // Chosen once everything that can be refused without asking the device has been checked.
  uint32_t const store = storageid != 0 ? storageid : get_writeable_storageid(device, 512);
  int ret = 0;
  if (ptp_operation_issupported(params, PTP_OC_MTP_SendObjectPropList)) {
    ret = create_by_proplist(device, t.name, t.artist, t.composer, t.genre, store, parenthandle,
                             objectformat, filename, newid);
  } else if (ptp_operation_issupported(params, PTP_OC_SendObjectInfo)) {
    ret = create_by_objectinfo(device, t.name, t.artist, t.composer, t.genre, store, parenthandle,
                               objectformat, filename, newid);
  } else {
    // Nothing was announced: references would go to whatever ID the caller's record held.
    *newid = 0;
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "create_new_abstract_list(): the device cannot create objects.");
    ret = -1;
  }
  free(filename);
  if (ret != 0) return -1;

  if (no_tracks != 0) {
    uint16_t const r =
        ptp_mtp_setobjectreferences(params, *newid, const_cast<uint32_t *>(tracks), no_tracks);
    if (r != PTP_RC_OK) {
      add_ptp_error_to_errorstack(
          device, r, "create_new_abstract_list(): could not add tracks as object references.");
      discard_announced(device, newid);
      return -1;
    }
  }
  add_object_to_cache(device, *newid);
  return 0;
}

int update_abstract_list(TARVO_mtpdevice_t *device, char const *const given_name,
                         char const *const given_artist, char const *const given_composer,
                         char const *const given_genre, uint32_t const objecthandle,
                         uint16_t const objectformat, uint32_t const *const tracks,
                         uint32_t const no_tracks) {
  PTPParams *params = params_of(device);
  uint32_t const flags = device_flags_of(device);
  if (given_name == nullptr) {
    // The Name entry would go out empty and wipe the name the device holds.
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "update_abstract_list(): the list has no name.");
    return -1;
  }
  Texts const t(given_name, given_artist, given_composer, given_genre);
  if (t.oom) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "update_abstract_list(): out of memory.");
    return -1;
  }
  if (!t.travel(params, nullptr)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "update_abstract_list(): a text of the list cannot be sent to the "
                            "device.");
    return -1;
  }
  char const *const name = t.name;
  char const *const artist = t.artist;
  char const *const composer = t.composer;
  char const *const genre = t.genre;
  uint16_t *codes = nullptr;
  uint32_t ncodes = 0;
  if (ptp_mtp_getobjectpropssupported(params, objectformat, &ncodes, &codes) != PTP_RC_OK) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "update_abstract_list(): could not retrieve supported object "
                            "properties.");
    return -1;
  }

  if (ptp_operation_issupported(params, PTP_OC_MTP_SetObjPropList) &&
      !(flags & DEVICE_FLAG_NO_SETOBJPROPLIST)) {
    MTPProperties *props = nullptr;
    int nprops = 0;
    bool oom = false;
    for (uint32_t k = 0; k < ncodes && !oom; ++k) {
      PTPObjectPropDesc opd;
      memset(&opd, 0, sizeof opd);
      if (ptp_mtp_getobjectpropdesc(params, codes[k], objectformat, &opd) != PTP_RC_OK) {
        add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                                "update_abstract_list(): could not get property description.");
        continue;
      }
      bool const settable = opd.GetSet != 0;
      ptp_free_objectpropdesc(&opd);
      if (!settable) continue;
      switch (codes[k]) {
        case PTP_OPC_DateModified:
          if (!(flags & DEVICE_FLAG_NO_DATE_MODIFIED)) {
            char *stamp = get_iso8601_stamp();
            oom = stamp == nullptr ||
                  !add_string_prop(&props, &nprops, codes[k], objecthandle, stamp);
            free(stamp);
          }
          break;
        case PTP_OPC_Name:
          oom = !add_string_prop(&props, &nprops, codes[k], objecthandle, name);
          break;
        case PTP_OPC_Artist:
        case PTP_OPC_AlbumArtist:
          if (artist != nullptr)
            oom = !add_string_prop(&props, &nprops, codes[k], objecthandle, artist);
          break;
        case PTP_OPC_Genre:
          if (genre != nullptr)
            oom = !add_string_prop(&props, &nprops, codes[k], objecthandle, genre);
          break;
        case PTP_OPC_Composer:
          if (composer != nullptr)
            oom = !add_string_prop(&props, &nprops, codes[k], objecthandle, composer);
          break;
        default:
          break;
      }
    }
    free(codes);
    if (oom) {
      ptp_destroy_object_prop_list(props, nprops);
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "update_abstract_list(): out of memory.");
      return -1;
    }
    if (nprops > 0) {
      uint16_t const ret = ptp_mtp_setobjectproplist(params, props, nprops);
      ptp_destroy_object_prop_list(props, nprops);
      if (ret != PTP_RC_OK) {
        add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                                "update_abstract_list(): could not set object property list.");
        return -1;
      }
    }
  } else if (ptp_operation_issupported(params, PTP_OC_MTP_SetObjectPropValue)) {
    for (uint32_t k = 0; k < ncodes; ++k) {
      UpdateProp p = {codes[k], nullptr, nullptr};
      char *stamp = nullptr;
      switch (codes[k]) {
        case PTP_OPC_DateModified:
          if (flags & DEVICE_FLAG_NO_DATE_MODIFIED) continue;
          stamp = get_iso8601_stamp();
          p = {codes[k], stamp, "update_abstract_list(): could not set modification date."};
          break;
        case PTP_OPC_Name:
          p = {codes[k], name, "update_abstract_list(): could not set title."};
          break;
        case PTP_OPC_Artist:
          p = {codes[k], artist, "update_abstract_list(): could not set artist name."};
          break;
        case PTP_OPC_Composer:
          p = {codes[k], composer, "update_abstract_list(): could not set composer name."};
          break;
        case PTP_OPC_Genre:
          p = {codes[k], genre, "update_abstract_list(): could not set genre."};
          break;
        case PTP_OPC_AlbumArtist:
          p = {codes[k], artist, "update_abstract_list(): could not set album artist name."};
          break;
        default:
          continue;
      }
      if (set_object_string(device, objecthandle, p.code, p.value) != 0)
        add_error_to_errorstack(device, TARVO_ERROR_GENERAL, p.failure);
      free(stamp);
    }
    free(codes);
  } else {
    free(codes);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "update_abstract_list(): Your device doesn't seem to support any known "
                            "way of setting metadata.");
    return -1;
  }

  uint16_t const ret =
      ptp_mtp_setobjectreferences(params, objecthandle, const_cast<uint32_t *>(tracks), no_tracks);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "update_abstract_list(): could not add tracks as object "
                                "references.");
    return -1;
  }
  update_metadata_cache(device, objecthandle);
  return 0;
}

namespace {

// The records of every cached object that record_at makes one of, in cache order.
template <typename Record>
Record *list_records(TARVO_mtpdevice_t *device,
                     Record *(*record_at)(TARVO_mtpdevice_t *, uint32_t, char const *,
                                          char const *),
                     char const *refs_failure, char const *out_of_memory) {
  if (device == nullptr) return nullptr;
  ensure_object_cache(device);
  PTPParams *params = params_of(device);
  Record *head = nullptr;
  Record **tail = &head;
  for (uint32_t i = 0; i < params->handles.n; ++i) {
    Record *record = record_at(device, i, refs_failure, out_of_memory);
    if (record == nullptr) continue;
    *tail = record;
    tail = &record->next;
  }
  return head;
}

}  // namespace

extern "C" {

TARVO_playlist_t *TARVO_Get_Playlist_List(TARVO_mtpdevice_t *device) {
  return list_records(device, playlist_at,
                      "TARVO_Get_Playlist_List(): could not get object references.",
                      "TARVO_Get_Playlist_List(): out of memory.");
}

TARVO_playlist_t *TARVO_Get_Playlist(TARVO_mtpdevice_t *device, uint32_t const plid) {
  if (device == nullptr) return nullptr;
  // A .spl playlist names its tracks by path, which only the whole device resolves.
  if (has_spl_flag(device))
    ensure_object_cache(device);
  else
    prepare_object_lookup(device);
  long const i = find_object_index(device, plid);
  if (i < 0) return nullptr;
  return playlist_at(device, static_cast<uint32_t>(i),
                     "TARVO_Get_Playlist(): Could not get object references.",
                     "TARVO_Get_Playlist(): out of memory.");
}

int TARVO_Create_New_Playlist(TARVO_mtpdevice_t *device, TARVO_playlist_t *const metadata) {
  if (device == nullptr) return -1;
  if (metadata == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Create_New_Playlist(): Bad arguments, metadata was NULL.");
    return -1;
  }
  if (metadata->parent_id == 0) metadata->parent_id = device->default_playlist_folder;
  if (has_spl_flag(device)) return playlist_t_to_spl(device, metadata);
  return create_new_abstract_list(
      device, metadata->name, nullptr, nullptr, nullptr, metadata->parent_id, metadata->storage_id,
      PTP_OFC_MTP_AbstractAudioVideoPlaylist, device_playlist_extension(device),
      &metadata->playlist_id, metadata->tracks, metadata->no_tracks);
}

int TARVO_Update_Playlist(TARVO_mtpdevice_t *device, TARVO_playlist_t *const metadata) {
  if (device == nullptr) return -1;
  if (metadata == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Update_Playlist(): Bad arguments, metadata was NULL.");
    return -1;
  }
  if (has_spl_flag(device)) return update_spl_playlist(device, metadata);
  return update_abstract_list(device, metadata->name, nullptr, nullptr, nullptr,
                              metadata->playlist_id, PTP_OFC_MTP_AbstractAudioVideoPlaylist,
                              metadata->tracks, metadata->no_tracks);
}

TARVO_album_t *TARVO_Get_Album_List(TARVO_mtpdevice_t *device) {
  return list_records(device, album_at, "TARVO_Get_Album_List(): Could not get object references.",
                      "TARVO_Get_Album_List(): out of memory.");
}

TARVO_album_t *TARVO_Get_Album(TARVO_mtpdevice_t *device, uint32_t const albid) {
  if (device == nullptr) return nullptr;
  prepare_object_lookup(device);
  long const i = find_object_index(device, albid);
  if (i < 0) return nullptr;
  return album_at(device, static_cast<uint32_t>(i),
                  "TARVO_Get_Album: Could not get object references.",
                  "TARVO_Get_Album(): out of memory.");
}

int TARVO_Create_New_Album(TARVO_mtpdevice_t *device, TARVO_album_t *const metadata) {
  if (device == nullptr) return -1;
  if (metadata == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Create_New_Album(): Bad arguments, metadata was NULL.");
    return -1;
  }
  if (metadata->parent_id == 0) metadata->parent_id = device->default_album_folder;
  return create_new_abstract_list(device, metadata->name, metadata->artist, metadata->composer,
                                  metadata->genre, metadata->parent_id, metadata->storage_id,
                                  PTP_OFC_MTP_AbstractAudioAlbum, ".alb", &metadata->album_id,
                                  metadata->tracks, metadata->no_tracks);
}

int TARVO_Update_Album(TARVO_mtpdevice_t *device, TARVO_album_t *const metadata) {
  if (device == nullptr) return -1;
  if (metadata == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Update_Album(): Bad arguments, metadata was NULL.");
    return -1;
  }
  return update_abstract_list(device, metadata->name, metadata->artist, metadata->composer,
                              metadata->genre, metadata->album_id, PTP_OFC_MTP_AbstractAudioAlbum,
                              metadata->tracks, metadata->no_tracks);
}

}  // extern "C"
