/*
 * The code-name tables of the PTP layer, for diagnostics: operation, format, property and error
 * names as texts.
 */
#ifndef TARVO_PTP_NAMES_H
#define TARVO_PTP_NAMES_H

#include "ptp-engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- code names for diagnostics ---- */

/* Write the name of the code into txt (at most spaceleft bytes, NUL included); return the length
   of the complete text as snprintf does. */
int ptp_render_opcode(PTPParams *params, uint16_t opcode, int spaceleft, char *txt);
int ptp_render_ofc(PTPParams *params, uint16_t ofc, int spaceleft, char *txt);
int ptp_render_mtp_propname(uint16_t propid, int spaceleft, char *txt);
/* A constant text, or null when no table knows the code. */
const char *ptp_get_property_description(PTPParams *params, uint16_t dpc);
/* The name of an event code ("Object added"), or null when no table knows it; the vendor half
   is named for MTP devices. */
const char *ptp_get_event_name(PTPParams *params, uint16_t code);
/* Reports the text of every ptp_errors row of the code through ptp_error. */
void ptp_perror(PTPParams *params, uint16_t error);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_PTP_NAMES_H */
