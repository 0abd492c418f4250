/*
 * Exits 0 only when the library lists exactly 199 supported devices.
 */
#include <tarvo.h>

int main(void) {
  TARVO_device_entry_t *devices;
  int n;
  TARVO_Init();
  TARVO_Get_Supported_Devices_List(&devices, &n);
  return n == 199 ? 0 : 1;
}
