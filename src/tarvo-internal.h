/*
 * Internal functions and records of the library core, shared between its source files.
 * Nothing here is exported.
 */
#ifndef TARVO_INTERNAL_H
#define TARVO_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>

#include "ptp.h"
#include "tarvo.h"

/* One entry of the process-wide file type map. */
typedef struct filemap_struct {
  char *description;
  TARVO_filetype_t id;
  uint16_t ptp_id;
  struct filemap_struct *next;
} filemap_t;

/* Head of the file type map: empty until TARVO_Init, never freed. */
extern filemap_t *filemap;

/* Adds a file type, or replaces the entry of the same type in place. 0 on success, 1 when out
   of memory (the map is then unchanged). */
int register_filetype(char const *const description, TARVO_filetype_t const id,
                      uint16_t const ptp_id);
/* The PTP object format of a file type, 0x3000 (Undefined) when it has none. */
uint16_t map_tarvo_type_to_ptp_type(TARVO_filetype_t intype);
/* The file type of a PTP object format, TARVO_FILETYPE_UNKNOWN when it has none. */
TARVO_filetype_t map_ptp_type_to_tarvo_type(uint16_t intype);

/* Appends one entry to the device's error stack. */
void add_error_to_errorstack(TARVO_mtpdevice_t *device, TARVO_error_number_t errornumber,
                             char const *const error_text);
/* Appends the two entries of a failed PTP operation: "PTP Layer error %04x: <text>" (cut to 255
   characters) and "(Look this up in ptp.h for an explanation.)". */
void add_ptp_error_to_errorstack(TARVO_mtpdevice_t *device, uint16_t ptp_error,
                                 char const *const error_text);

/* Message callbacks installed into the PTP layer at device open: debug output is discarded,
   error output goes to standard error exactly as formatted. */
void TARVO_ptp_debug(void *data, char const *format, va_list args);
void TARVO_ptp_error(void *data, char const *format, va_list args);

/* ---- object and metadata cache ---- */

/* ---- storage ---- */

/* ---- device open and release ---- */

/* ---- listings, fetching, folders ---- */

/* Fills the metadata fields of a track whose item_id and filetype are set: from the property
   cache, else from the device (one property list, or one read per supported property on devices
   whose lists cannot be trusted). Failed queries leave entries on the error stack. */
void get_track_metadata(TARVO_mtpdevice_t *device, TARVO_track_t *track);
/* Copies one property into its track field; properties without a field, and values whose type
   does not suit the field, are ignored. */
void pick_property_to_track_metadata(TARVO_mtpdevice_t *device, MTPProperties *prop,
                                     TARVO_track_t *track);

#endif /* TARVO_INTERNAL_H */
