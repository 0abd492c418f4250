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

#include <algorithm>
#include <initializer_list>

#include "growable.h"
#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "object-properties.h"
#include "lost-answers.h"
#include "storage.h"
#include "device-link.h"
#include "metadata.h"
#include "playlists.h"
#include "playlist-spl.h"
#include "unicode.h"
#include "diagnostics.h"

namespace {

// Either bit is enough. Listing, single lookup, creation and update of playlists all ask this
// question to choose their route, so the answers stay consistent; album code never asks it.
bool has_spl_flag(TARVO_mtpdevice_t *device) {
  return (device_flags_of(device) &
          (DEVICE_FLAG_SPL_PLAYLISTS_V1 | DEVICE_FLAG_SPL_PLAYLISTS_V2)) != 0;
}

// Null stays null instead of becoming an empty string, so a missing text can still be told from an
// empty one. The copy belongs to the caller.
char *copy_or_null(char const *s) {
  return s != nullptr ? tarvo::lib_strdup(s) : nullptr;
}

// The object's references into *tracks / *no_tracks; on failure both stay empty and the PTP
// error goes to the stack with the caller's text.
void read_references(TARVO_mtpdevice_t *device, uint32_t handle, uint32_t **tracks,
                     uint32_t *no_tracks, char const *failure) {
  // Both start out empty so that the free() on the failure path is valid even if the call never
  // wrote to them.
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
  // An empty answer is reduced to a null pointer with count 0, the same pair the failure path
  // gives. Callers can therefore treat a null tracks pointer and a zero count as one state; the
  // error stack tells the two cases apart.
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
  uint32_t const handle = cached_handle(device, i);
  PTPObjectInfo const oi = *cached_info(device, i);
  bool const spl = has_spl_flag(device) && is_spl_playlist(cached_info(device, i));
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
  uint32_t const handle = cached_handle(device, i);
  PTPObjectInfo const oi = *cached_info(device, i);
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

// In UTF-8 the bytes after the first one of a character have the form 10xxxxxx. For example 0xA9 &
// 0xC0 is 0x80, a continuation, while 'A' (0x41) gives 0x40 and starts a character.
bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// A PTP string holds at most 254 UTF-16 units besides its terminator; a longer text would
// travel as an empty one.
constexpr size_t kMaxUnits = 254;

// The UTF-16 units of the character that starts with byte c.
size_t units_of_lead(unsigned char c) {
  // Lead bytes of the form 11110xxx start four-byte characters. Those lie above U+FFFF and need a
  // surrogate pair, hence 2 units; shorter characters take 1.
  return (c & 0xF8) == 0xF0 ? 2 : 1;
}

// The length of the longest prefix of s (len bytes) that ends on a character boundary and
// takes at most max_bytes bytes and max_units UTF-16 units.
size_t fit_prefix(char const *s, size_t len, size_t max_bytes, size_t max_units) {
  // Both totals cover accepted characters alone, so bytes sits on a character boundary whenever
  // the loop stops.
  size_t bytes = 0, units = 0;
  while (bytes < len) {
    // The end of the next character is found first, by stepping over its lead byte and then its
    // continuation bytes. The len test keeps a text that breaks off inside a character from being
    // read past its end.
    size_t end = bytes + 1;
    while (end < len && is_continuation(static_cast<unsigned char>(s[end]))) ++end;
    size_t const u = units_of_lead(static_cast<unsigned char>(s[bytes]));
    // The character is weighed against both limits before it is counted, so it goes in whole or
    // not at all. With "aé" (3 bytes) and max_bytes 2, 'a' is taken, 'é' would end at 3, and the
    // result is 1.
    if (end > max_bytes || units + u > max_units) break;
    bytes = end;
    units += u;
  }
  return bytes;
}

// Continuation bytes add nothing, so the sum is over lead bytes: "é" (two bytes) counts 1, a
// four-byte character counts 2. It must agree with the counting in fit_prefix(), since
// make_filename() subtracts one from the other's limit.
size_t units_in(char const *s) {
  size_t units = 0;
  for (; *s != '\0'; ++s) {
    unsigned char const c = static_cast<unsigned char>(*s);
    if (!is_continuation(c)) units += units_of_lead(c);
  }
  return units;
}

// The first n bytes of s plus an optional tail, in a new buffer that the caller frees. n must not
// exceed the length of s; callers get it from fit_prefix(), which keeps to that and avoids
// splitting a character.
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
  // The comparison is strict, so a name that is nothing but the suffix does not count as having
  // one: ".alb" becomes ".alb.alb" rather than a file name without a stem.
  if (len > slen && strcmp(name + len - slen, suffix) == 0)
    return copy_prefix(name, fit_prefix(name, len, limit, kMaxUnits), nullptr);
  size_t const sunits = units_in(suffix);
  // The suffix gets its space first and the name is cut to the rest. With ".alb" that leaves 251
  // bytes and 250 units, so a name of 300 ASCII letters keeps 250 of them and the file name is 254
  // long. The guards keep the unsigned subtraction from wrapping when the suffix is longer than
  // the limit.
  size_t const room = slen < limit ? limit - slen : 0;
  size_t const room_units = sunits < kMaxUnits ? kMaxUnits - sunits : 0;
  return copy_prefix(name, fit_prefix(name, len, room, room_units), suffix);
}

// A copy of a text cut to what a PTP string holds; null for null. *oom is set when a present
// text could not be copied.
char *fit_text(char const *s, bool *oom) {
  // An absent text is no error: it returns before *oom can be touched, and the senders later leave
  // that property out.
  if (s == nullptr) return nullptr;
  size_t const len = strlen(s);
  // The byte limit is the text's own length, so the unit limit alone decides. A text of 300 'é' is
  // cut to 254 characters, which is 508 bytes.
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
    // Absent texts are skipped, and so is a null filename, which update_abstract_list() passes
    // because it sends no file name. One text that cannot be converted is enough to refuse the
    // whole list before anything reaches the device.
    for (char const *x :
         {static_cast<char const *>(name), static_cast<char const *>(artist),
          static_cast<char const *>(composer), static_cast<char const *>(genre), filename})
      if (x != nullptr && !ptp_string_encodes_whole(params, x)) return false;
    return true;
  }
  // The copies are freed on whichever return the owning function takes. Pointers taken from a
  // Texts must therefore not outlive it; the property lists hold their own duplicates.
  ~Texts() {
    free(name);
    free(artist);
    free(composer);
    free(genre);
  }
  // A copied Texts would hold the same four pointers and free them a second time.
  Texts(Texts const &) = delete;
  Texts &operator=(Texts const &) = delete;
};

// Takes the announced but unfinished object off the device again. When that fails too, the
// entry names the handle that remains.
void discard_announced(TARVO_mtpdevice_t *device, uint32_t *newid) {
  uint32_t const handle = *newid;
  *newid = 0;
  if (handle == 0) return;
  uint16_t const ret = ptp_deleteobject(params_of(device), handle, 0);
  if (ret == PTP_RC_OK) forget_deleted_object(device, handle);
  if (ret != PTP_RC_OK) {
    char text[128];
    snprintf(text, sizeof text,
             "create_new_abstract_list(): could not delete the incomplete object %u.", handle);
    add_ptp_error_to_errorstack(device, ret, text);
  }
}

char const kCreator[] = "create_new_abstract_list()";
char const kUpdater[] = "update_abstract_list()";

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

// A plain search of the format list in the device info held in memory, so no request goes out. An
// empty list means nothing is supported.
bool format_supported(PTPParams *params, uint16_t format) {
  for (uint32_t i = 0; i < params->deviceinfo.ImageFormats_len; ++i)
    if (params->deviceinfo.ImageFormats[i] == format) return true;
  return false;
}

// ---- the properties of a list ----

// What a list's property is written from.
enum class Source { kName, kArtist, kComposer, kGenre, kStamp, kFileName, kZero16, kZero8 };

// One property a list is written with: where its value comes from, and the entry a refused
// write leaves when the properties are set one at a time, at the creation and at an update
// (null: not written that way). The properties without either go only into the property list
// that announces a new list.
struct ListProperty {
  uint16_t code;
  Source source;
  char const *refused_at_creation;
  char const *refused_at_update;
};

constexpr ListProperty kListProperties[] = {
    {PTP_OPC_ProtectionStatus, Source::kZero16, nullptr, nullptr},
    {PTP_OPC_ObjectFileName, Source::kFileName, nullptr, nullptr},
    {PTP_OPC_DateModified, Source::kStamp,
     "create_new_abstract_list(): could not set date modified.",
     "update_abstract_list(): could not set modification date."},
    {PTP_OPC_Name, Source::kName, "create_new_abstract_list(): could not set entity name.",
     "update_abstract_list(): could not set title."},
    {PTP_OPC_Artist, Source::kArtist, "create_new_abstract_list(): could not set entity artist.",
     "update_abstract_list(): could not set artist name."},
    {PTP_OPC_AlbumArtist, Source::kArtist,
     "create_new_abstract_list(): could not set entity album artist.",
     "update_abstract_list(): could not set album artist name."},
    {PTP_OPC_Genre, Source::kGenre, "create_new_abstract_list(): could not set entity genre.",
     "update_abstract_list(): could not set genre."},
    {PTP_OPC_Composer, Source::kComposer,
     "create_new_abstract_list(): could not set entity composer.",
     "update_abstract_list(): could not set composer name."},
    {PTP_OPC_NonConsumable, Source::kZero8, nullptr, nullptr},
};

ListProperty const *list_property(uint16_t code) {
  for (ListProperty const &p : kListProperties)
    if (p.code == code) return &p;
  return nullptr;
}

// How a list is written: by the announcing property list of a new list, by the property list
// of an update, or one property at a time (after the announcement, or for an update).
enum class Way { kAnnounce, kUpdateList, kCreateOneByOne, kUpdateOneByOne };

bool written(ListProperty const &p, Way way) {
  switch (way) {
    case Way::kAnnounce:
      return true;
    case Way::kCreateOneByOne:
      return p.refused_at_creation != nullptr;
    default:
      return p.refused_at_update != nullptr;
  }
}

// The values a list is written with. The texts are cut to what a PTP string holds.
struct ListValues {
  Texts const &texts;
  char const *filename;  // the announcement's (reduced to 7 bits on devices that want that)
  char *stamp = nullptr;
  explicit ListValues(Texts const &t, char const *file = nullptr) : texts(t), filename(file) {}
  ~ListValues() { free(stamp); }
  ListValues(ListValues const &) = delete;
  ListValues &operator=(ListValues const &) = delete;

  // The text of a text property, null when there is none to write.
  char const *text(Source s) const {
    switch (s) {
      case Source::kName:
        return texts.name;
      case Source::kArtist:
        return texts.artist;
      case Source::kComposer:
        return texts.composer;
      case Source::kGenre:
        return texts.genre;
      case Source::kStamp:
        return stamp;
      case Source::kFileName:
        return filename;
      default:
        return nullptr;
    }
  }
};

// The codes of the format's supported properties that are settable and that the way of writing
// writes, in the device's order. A refused question about the supported properties, or about
// any of their descriptions, ends the call with an entry: without them the list would be written
// without its name or other texts. 0, or -1.
int settable_codes(TARVO_mtpdevice_t *device, char const *who, uint16_t format, Way way,
                   tarvo::Growable<uint16_t> *out) {
  uint32_t n = 0;
  uint16_t const *codes = nullptr;
  PropDescHolder holder;
  uint16_t ret = session_objectpropssupported(device, format, &n, &codes, &holder);
  char text[200];
  if (ret != PTP_RC_OK) {
    snprintf(text, sizeof text, "%s: could not retrieve supported object properties.", who);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
    return -1;
  }
  // Copied: the session's answers hold only until its next question.
  tarvo::Growable<uint16_t> supported;
  for (uint32_t k = 0; k < n; ++k) {
    ListProperty const *p = list_property(codes[k]);
    if (p != nullptr && written(*p, way) && !supported.push_back(codes[k])) {
      snprintf(text, sizeof text, "%s: out of memory.", who);
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, text);
      return -1;
    }
  }
  // Set one at a time, an update's properties are not described first: the device refuses a
  // write it does not take.
  if (way == Way::kUpdateOneByOne) {
    for (size_t k = 0; k < supported.size(); ++k) {
      if (!out->push_back(supported[k])) {
        snprintf(text, sizeof text, "%s: out of memory.", who);
        add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, text);
        return -1;
      }
    }
    return 0;
  }
  for (size_t k = 0; k < supported.size(); ++k) {
    PTPObjectPropDesc const *opd = nullptr;
    ret = session_objectpropdesc(device, supported[k], format, &opd, &holder);
    if (ret != PTP_RC_OK) {
      snprintf(text, sizeof text, "%s: could not get property description.", who);
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
      return -1;
    }
    if (opd->GetSet && !out->push_back(supported[k])) {
      snprintf(text, sizeof text, "%s: out of memory.", who);
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, text);
      return -1;
    }
  }
  return 0;
}

// Appends an entry of the object (0 for a new one) to the property list: a copy of a text, or an
// integer 0. False when memory ran out.
bool add_entry(MTPProperties **props, int *n, uint32_t handle, uint16_t code, uint16_t datatype,
               char const *text) {
  MTPProperties *p = ptp_get_new_object_prop_entry(props, n);
  if (p == nullptr) return false;
  p->property = code;
  p->datatype = datatype;
  p->ObjectHandle = handle;
  if (text == nullptr) return true;
  p->propval.str = tarvo::lib_strdup(text);
  return p->propval.str != nullptr;
}

// The property list of the codes with the values. False (with an entry) when memory ran out.
bool build_list(TARVO_mtpdevice_t *device, char const *who, tarvo::Growable<uint16_t> const &codes,
                ListValues const &values, uint32_t handle, MTPProperties **props, int *nprops) {
  bool ok = true;
  for (size_t k = 0; k < codes.size() && ok; ++k) {
    Source const source = list_property(codes[k])->source;
    if (source == Source::kZero16 || source == Source::kZero8) {
      ok = add_entry(props, nprops, handle, codes[k],
                     source == Source::kZero16 ? PTP_DTC_UINT16 : PTP_DTC_UINT8, nullptr);
      continue;
    }
    char const *text = values.text(source);
    if (text != nullptr) ok = add_entry(props, nprops, handle, codes[k], PTP_DTC_STR, text);
  }
  if (ok) return true;
  ptp_destroy_object_prop_list(*props, *nprops);
  *props = nullptr;
  *nprops = 0;
  char text[160];
  snprintf(text, sizeof text, "%s: out of memory.", who);
  add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, text);
  return false;
}

// Writes the values one property at a time. A refusal leaves the row's entry; a new list stops at
// the first, an update writes the rest all the same. A property without a value is left alone;
// an update still reports it with the row's entry, as a refused write of nothing (the device
// keeps what it had), without failing. 0 when every write was taken, else -1.
int set_one_by_one(TARVO_mtpdevice_t *device, uint32_t handle,
                   tarvo::Growable<uint16_t> const &codes, ListValues const &values, Way way) {
  bool const creating = way == Way::kCreateOneByOne;
  int result = 0;
  for (size_t k = 0; k < codes.size(); ++k) {
    ListProperty const *p = list_property(codes[k]);
    char const *refused = creating ? p->refused_at_creation : p->refused_at_update;
    char const *text = values.text(p->source);
    if (text == nullptr) {
      if (!creating) add_error_to_errorstack(device, TARVO_ERROR_GENERAL, refused);
      continue;
    }
    if (set_object_string(device, handle, p->code, text) == 0) continue;
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, refused);
    result = -1;
    if (creating) break;
  }
  return result;
}

// A modification stamp for the values unless the device takes none; false when memory ran out.
bool stamp_if_wanted(TARVO_mtpdevice_t *device, char const *who, ListValues *values) {
  if (device_flags_of(device) & DEVICE_FLAG_NO_DATE_MODIFIED) return true;
  values->stamp = get_iso8601_stamp();
  if (values->stamp != nullptr) return true;
  char text[160];
  snprintf(text, sizeof text, "%s: out of memory.", who);
  add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, text);
  return false;
}

// SendObjectPropList path: the object is announced with every settable property in one go.
// Returns 0 when the object exists on the device with its (blank) data.
int create_by_proplist(TARVO_mtpdevice_t *device, Texts const &t, uint32_t storage,
                       uint32_t parenthandle, uint16_t objectformat, char const *filename,
                       uint32_t *newid) {
  PTPParams *params = params_of(device);
  *newid = 0;
  tarvo::Growable<uint16_t> codes;
  if (settable_codes(device, kCreator, objectformat, Way::kAnnounce, &codes) != 0) return -1;
  char *announced_name = tarvo::lib_strdup(filename);
  if (announced_name != nullptr && (device_flags_of(device) & DEVICE_FLAG_ASCII_FILENAMES))
    strip_7bit_from_utf8(announced_name);
  ListValues values(t, announced_name);
  MTPProperties *props = nullptr;
  int nprops = 0;
  bool const built = announced_name != nullptr && stamp_if_wanted(device, kCreator, &values) &&
                     build_list(device, kCreator, codes, values, 0, &props, &nprops);
  if (announced_name == nullptr)
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "create_new_abstract_list(): out of memory.");
  if (!built) {
    free(announced_name);
    return -1;
  }

  uint32_t store = storage;
  uint32_t parent = parenthandle;
  uint32_t handle = 0;
  uint16_t ret =
      ptp_mtp_sendobjectproplist(params, &store, &parent, &handle, objectformat, 0, props, nprops);
  ptp_destroy_object_prop_list(props, nprops);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "create_new_abstract_list(): Could not send object property list.");
    if (ret == PTP_RC_AccessDenied) add_ptp_error_to_errorstack(device, ret, "ACCESS DENIED.");
    bool const named = std::find(codes.data(), codes.data() + codes.size(),
                                 uint16_t{PTP_OPC_ObjectFileName}) != codes.data() + codes.size();
    if (answer_lost(ret))
      settle_lost_announcement(device, kCreator, storage, parenthandle,
                               named ? announced_name : nullptr, objectformat, 0);
    free(announced_name);
    return -1;
  }
  free(announced_name);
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

// SendObjectInfo path: the object is announced by its info, gets one byte of data, and then
// its properties one by one. What the device says of its properties is asked first, so that a
// refusal there leaves nothing on the device.
int create_by_objectinfo(TARVO_mtpdevice_t *device, Texts const &t, uint32_t storage,
                         uint32_t parenthandle, uint16_t objectformat, char *filename,
                         uint32_t *newid) {
  PTPParams *params = params_of(device);
  tarvo::Growable<uint16_t> codes;
  if (settable_codes(device, kCreator, objectformat, Way::kCreateOneByOne, &codes) != 0) return -1;
  ListValues values(t);
  if (!stamp_if_wanted(device, kCreator, &values)) return -1;

  PTPObjectInfo info;
  memset(&info, 0, sizeof info);
  info.ObjectFormat = objectformat;
  info.ObjectCompressedSize = 1;
  if (device_flags_of(device) & DEVICE_FLAG_ASCII_FILENAMES) strip_7bit_from_utf8(filename);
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
  if (set_one_by_one(device, *newid, codes, values, Way::kCreateOneByOne) != 0) {
    discard_announced(device, newid);
    return -1;
  }
  return 0;
}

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
    diag_printf(DIAG_NOTE, stdout, "Unsupported abstract list type: %04x\n", objectformat);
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
    ret = create_by_proplist(device, t, store, parenthandle, objectformat, filename, newid);
  } else if (ptp_operation_issupported(params, PTP_OC_SendObjectInfo)) {
    ret = create_by_objectinfo(device, t, store, parenthandle, objectformat, filename, newid);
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
  bool const by_list = device_writes_proplists(device) != 0;
  if (!by_list && !ptp_operation_issupported(params, PTP_OC_MTP_SetObjectPropValue)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "update_abstract_list(): Your device doesn't seem to support any known "
                            "way of setting metadata.");
    return -1;
  }
  Way const way = by_list ? Way::kUpdateList : Way::kUpdateOneByOne;
  tarvo::Growable<uint16_t> codes;
  if (settable_codes(device, kUpdater, objectformat, way, &codes) != 0) return -1;
  ListValues values(t);
  if (!stamp_if_wanted(device, kUpdater, &values)) return -1;

  if (by_list) {
    MTPProperties *props = nullptr;
    int nprops = 0;
    if (!build_list(device, kUpdater, codes, values, objecthandle, &props, &nprops)) return -1;
    if (nprops > 0) {
      uint16_t const ret = ptp_mtp_setobjectproplist(params, props, nprops);
      ptp_destroy_object_prop_list(props, nprops);
      if (ret != PTP_RC_OK) {
        add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                                "update_abstract_list(): could not set object property list.");
        return -1;
      }
    }
  } else if (set_one_by_one(device, objecthandle, codes, values, way) != 0) {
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
  Record *head = nullptr;
  Record **tail = &head;
  for (uint32_t i = 0; i < cached_object_count(device); ++i) {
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
  // The index is signed so that a negative value can mean "not found". That gives null without an
  // error entry from this function.
  long const i = find_object_index(device, plid);
  if (i < 0) return nullptr;
  // The ID may belong to an object that exists but is no playlist; playlist_at() returns null for
  // it, just as for an unknown ID.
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
  if (metadata->parent_id == 0) {
    read_default_folders(device);
    metadata->parent_id = device->default_playlist_folder;
  }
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
  // The whole record is handed over, and the object reference machinery is not used for these
  // devices.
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
  // Album tracks come from object references rather than paths, so the lighter preparation is
  // enough here on all devices.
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
  if (metadata->parent_id == 0) {
    read_default_folders(device);
    metadata->parent_id = device->default_album_folder;
  }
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
  // The object is found by album_id alone. The record's parent and storage are not passed, so
  // changing them does not move the album.
  return update_abstract_list(device, metadata->name, metadata->artist, metadata->composer,
                              metadata->genre, metadata->album_id, PTP_OFC_MTP_AbstractAudioAlbum,
                              metadata->tracks, metadata->no_tracks);
}

}  // extern "C"
