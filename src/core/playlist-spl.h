/*
 * Playlists of devices that keep them as .spl text files (playlist-spl.cpp).
 */
#ifndef TARVO_CORE_PLAYLIST_SPL_H
#define TARVO_CORE_PLAYLIST_SPL_H

#include <stdint.h>

#include "ptp.h"
#include "tarvo.h"

/* 1 when the object is a .spl playlist file (format Undefined, a name longer than 4 characters
   ending exactly in ".spl"), else 0. */
int is_spl_playlist(PTPObjectInfo *oi);
/* Fills pl (a new record) from the .spl object id: name without the ending, ids, and the
   tracks whose paths resolve to files of the device, in file order. */
void spl_to_playlist_t(TARVO_mtpdevice_t *device, PTPObjectInfo *oi, uint32_t const id,
                       TARVO_playlist_t *const pl);
/* Writes pl as a new .spl file into its parent folder and storage; pl->playlist_id becomes the
   new object. 0 on success, -1 on failure. */
int playlist_t_to_spl(TARVO_mtpdevice_t *device, TARVO_playlist_t *const pl);
/* Brings the .spl object newlist->playlist_id to newlist's tracks and name: a changed track
   list writes a new file (new id), a changed name renames it. 0 on success, -1 on failure. */
int update_spl_playlist(TARVO_mtpdevice_t *device, TARVO_playlist_t *const newlist);

#endif /* TARVO_CORE_PLAYLIST_SPL_H */
