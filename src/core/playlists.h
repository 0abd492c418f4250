/*
 * Abstract list objects: playlists and albums (playlists.cpp).
 */
#ifndef TARVO_PLAYLISTS_H
#define TARVO_PLAYLISTS_H

#include <stdint.h>

#include "tarvo.h"

/* Creates an abstract list object (playlist, album) of the format with the texts (name
   required; artist, composer, genre may be null) and the references. storageid 0 picks a
   storage with room. On success *newid is the new object (added to the cache); on failure it is
   0 and nothing stays on the device, unless an entry names the handle that could not be taken
   away again. 0 on success, -1 on failure. */
int create_new_abstract_list(TARVO_mtpdevice_t *device, char const *const name,
                             char const *const artist, char const *const composer,
                             char const *const genre, uint32_t const parenthandle,
                             uint32_t const storageid, uint16_t const objectformat,
                             char const *const suffix, uint32_t *const newid,
                             uint32_t const *const tracks, uint32_t const no_tracks);
/* Rewrites the texts and replaces the references of an abstract list object; the cached copy is
   refreshed. 0 on success, -1 on failure. */
int update_abstract_list(TARVO_mtpdevice_t *device, char const *const name,
                         char const *const artist, char const *const composer,
                         char const *const genre, uint32_t const objecthandle,
                         uint16_t const objectformat, uint32_t const *const tracks,
                         uint32_t const no_tracks);

#endif /* TARVO_PLAYLISTS_H */
