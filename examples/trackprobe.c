/* trackprobe: tells whether an object ID is known on the first device. */
#include <errno.h>
#include <stdint.h>

#include "common.h"

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  unsigned long id;
  char *end = NULL;

  tool_banner();
  if (argc != 2) {
    fprintf(stderr, "trackprobe <trackid>\n");
    return 1;
  }
  errno = 0;
  id = strtoul(argv[1], &end, 10);
  /* An ID must be all digits and fit the 32 bits of an object handle. */
  if (*end != '\0' || errno == ERANGE || id > UINT32_MAX) {
    fprintf(stderr, "illegal value %s\n", argv[1]);
    return 1;
  }
  if (id == 0) {
    fprintf(stderr, "bad song id %u\n", (unsigned)id);
    return 1;
  }

  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    puts("No devices. Connect/replug device and try again.");
    return 0;
  }
  puts(TARVO_Track_Exists(device, (uint32_t)id) ? "Yes" : "No");
  return tool_finish(device);
}
