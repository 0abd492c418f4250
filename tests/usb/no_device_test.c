/* Device detection through the system libusb on a machine without USB devices: the library
   reports TARVO_ERROR_NO_DEVICE_ATTACHED with an empty result and prints nothing. The program
   links only the shared library, which links the system libusb; it refuses to run when a libusb
   of this build (the virtual device) was loaded in its place. */
#define _GNU_SOURCE
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvo.h"

static int foreign_libusb = 0;

static int system_libusb = 0;

static int check_object(struct dl_phdr_info *info, size_t size, void *data) {
  char const *build_dir = data;
  char resolved[4096];
  if (strstr(info->dlpi_name, "libusb") == NULL) return 0;
  if (realpath(info->dlpi_name, resolved) == NULL ||
      strncmp(resolved, build_dir, strlen(build_dir)) == 0) {
    fprintf(stderr, "libusb loaded from %s, not from the system\n", info->dlpi_name);
    foreign_libusb = 1;
  } else {
    system_libusb = 1;
  }
  return 0;
}

int main(void) {
  char build_dir[4096];
  TARVO_raw_device_t *devices = (TARVO_raw_device_t *)1;
  int numdevs = -1;
  TARVO_error_number_t result;

  if (realpath(TARVO_BUILD_DIR, build_dir) == NULL) return 1;
  dl_iterate_phdr(check_object, build_dir);
  if (foreign_libusb || !system_libusb) {
    fprintf(stderr, "the system libusb is not loaded\n");
    return 1;
  }

  TARVO_Init();
  result = TARVO_Detect_Raw_Devices(&devices, &numdevs);
  if (result == TARVO_ERROR_NONE) {
    /* A machine with real MTP devices attached cannot show the empty case. */
    printf("skipped: %d MTP device(s) attached to this machine\n", numdevs);
    free(devices);
    return 77;
  }
  if (result != TARVO_ERROR_NO_DEVICE_ATTACHED) {
    fprintf(stderr, "TARVO_Detect_Raw_Devices returned %d\n", (int)result);
    return 1;
  }
  if (devices != NULL || numdevs != 0) {
    fprintf(stderr, "expected a NULL array and a count of 0, got %p and %d\n", (void *)devices,
            numdevs);
    return 1;
  }
  return 0;
}
