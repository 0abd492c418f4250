/*
 * File and track records made from the cache and the device (listing.cpp).
 */
#ifndef TARVO_LISTING_H
#define TARVO_LISTING_H

#include <stdint.h>

#include "ptp.h"
#include "tarvo.h"

/* Fills the metadata fields of a track whose item_id and filetype are set: from the property
   cache, else from the device (one property list, or one read per supported property on devices
   whose lists cannot be trusted). Failed queries leave entries on the error stack. */
void get_track_metadata(TARVO_mtpdevice_t *device, TARVO_track_t *track);
/* Copies one property into its track field; properties without a field, and values whose type
   does not suit the field, are ignored. */
void pick_property_to_track_metadata(TARVO_mtpdevice_t *device, MTPProperties const *prop,
                                     TARVO_track_t *track);
/* A new file record of the cached object at pos, as the file listing makes it (OGG rule, sizes
   beyond the ObjectInfo), or NULL when out of memory. */
TARVO_file_t *listed_file_record(TARVO_mtpdevice_t *device, uint32_t pos);

#endif /* TARVO_LISTING_H */
