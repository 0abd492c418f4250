/*
 * The session's property descriptions, fitting values to them, and writing track metadata and
 * names (metadata.cpp).
 */
#ifndef TARVO_METADATA_H
#define TARVO_METADATA_H

#include <stdint.h>

#include "growable.h"
#include "ptp.h"
#include "tarvo.h"

/* Answers of the device that the session does not keep (a device without a record for them,
   or no memory to keep one more) are held for the caller instead: one holder in the frame of
   the call that asks, freed with it. */
struct PropDescHolder {
  uint16_t *codes;
  PTPObjectPropDesc desc;
  bool desc_held;
  PropDescHolder();
  ~PropDescHolder();
  PropDescHolder(PropDescHolder const &) = delete;
  PropDescHolder &operator=(PropDescHolder const &) = delete;
};

/* The properties the device supports for a format, and one property's description for a
   format, as the device answered the first successful question of the session; later questions
   are answered from memory until the release. The results point into the session's memory, or
   into holder when the session could not keep them, and stay valid until the next question
   through the same holder (the caller frees nothing). Refusals are passed on and not kept. */
uint16_t session_objectpropssupported(TARVO_mtpdevice_t *device, uint16_t ofc, uint32_t *propnum,
                                      uint16_t const **props, struct PropDescHolder *holder);
uint16_t session_objectpropdesc(TARVO_mtpdevice_t *device, uint16_t opc, uint16_t ofc,
                                PTPObjectPropDesc const **desc, struct PropDescHolder *holder);
/* Frees what an extension record keeps of them; NULL is ignored. */
void free_propdesc_cache(struct PropDescCache *cache);

/* Fit a value to a property description: a range clamps to its ends and steps down to the
   minimum plus a multiple of its step (a step of 0 only clamps); an enumeration gives the value
   when listed, else the last listed value below it, else the first listed (an empty one gives the
   value). */
uint16_t adjust_u16(uint16_t val, PTPObjectPropDesc const *opd);
uint32_t adjust_u32(uint32_t val, PTPObjectPropDesc const *opd);
/* The current local time as "YYYYMMDDThhmmss.0+hhmm", a new malloc'ed text (NULL when out of
   memory). */
char *get_iso8601_stamp(void);
/* What a track's metadata needs before any of it is written: the format's supported
   properties (into *codes, in the device's order) and the description of every one the update
   may write. 0, or -1 with the entry (TARVO_Update_Track_Metadata's) when the device did not
   give one. */
int prepare_track_update(TARVO_mtpdevice_t *device, uint16_t ofc, tarvo::Growable<uint16_t> *codes);
/* 1 when the device writes properties with SetObjectPropList, 0 when one at a time (or not). */
int device_writes_proplists(TARVO_mtpdevice_t *device);
/* Writes *newname_ptr as the object's ObjectFileName (reduced to 7 bits on devices that take
   only ASCII names; the caller's text stays) and refreshes the object in the cache. 0, or -1
   with the reason on the error stack. */
int set_object_filename(TARVO_mtpdevice_t *device, uint32_t object_id, uint16_t ptp_type,
                        char const **newname_ptr);

#endif /* TARVO_METADATA_H */
