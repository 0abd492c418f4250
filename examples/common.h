/*
 * The frame the example tools share: a banner first, then the library is started and the first
 * device opened; every reported library failure is followed by the device's error stack, which
 * is printed and cleared; a run that reached a device releases it and ends with "OK.".
 */
#ifndef TARVO_EXAMPLES_COMMON_H
#define TARVO_EXAMPLES_COMMON_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tarvo.h"

#define TARVO_TOOLS_VERSION "0.3.5"

/* Written before anything else, arguments included. */
static inline void tool_banner(void) {
  printf("tarvo version: " TARVO_TOOLS_VERSION "\n\n");
}

/* Reads an object ID argument: it must be all digits and fit the 32 bits of an object handle.
   Returns 0 with the ID, or -1 after printing "illegal value ARG". */
static inline int tool_read_id(char const *arg, uint32_t *id) {
  char *end = NULL;
  unsigned long v;
  errno = 0;
  v = strtoul(arg, &end, 10);
  if (*end != '\0' || errno == ERANGE || v > UINT32_MAX) {
    fprintf(stderr, "illegal value %s\n", arg);
    return -1;
  }
  *id = (uint32_t)v;
  return 0;
}

/* Starts the library and opens the first device; NULL, after saying so, when there is none. */
static inline TARVO_mtpdevice_t *tool_open_first(void) {
  TARVO_mtpdevice_t *device;
  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) puts("No devices. Connect/replug device and try again.");
  return device;
}

/* Prints and empties the device's error stack after a reported failure. */
static inline void tool_dump_errors(TARVO_mtpdevice_t *device) {
  TARVO_Dump_Errorstack(device);
  TARVO_Clear_Errorstack(device);
}

/* Releases the device and ends the run. */
static inline int tool_finish(TARVO_mtpdevice_t *device) {
  TARVO_Release_Device(device);
  printf("OK.\n");
  return 0;
}

/* Names the platform's printf would print for a null string argument. */
static inline char const *tool_text(char const *s) {
  return s != NULL ? s : "(null)";
}

#endif /* TARVO_EXAMPLES_COMMON_H */
