/* trackprobe: tells whether an object ID is known on the first device. */
#include "common.h"

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  uint32_t id;

  tool_banner();
  if (argc != 2) {
    fprintf(stderr, "trackprobe <trackid>\n");
    return 1;
  }
  if (tool_read_id(argv[1], &id) != 0) return 1;
  if (id == 0) {
    fprintf(stderr, "bad song id %u\n", (unsigned)id);
    return 1;
  }

  device = tool_open_first();
  if (device == NULL) return 0;
  puts(TARVO_Track_Exists(device, id) ? "Yes" : "No");
  return tool_finish(device);
}
