/* Lists the USB devices through whatever libusb 0.1 the dynamic linker provides. Built against
 * the system libusb; run under tarvo-vusb-run it must see the virtual bus. */
#include <stdio.h>
#include <usb.h>

int main(void) {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  int n = 0;
  for (struct usb_bus *b = usb_get_busses(); b; b = b->next)
    for (struct usb_device *d = b->devices; d; d = d->next) {
      char product[256] = "";
      usb_dev_handle *h = usb_open(d);
      if (h && d->descriptor.iProduct)
        usb_get_string_simple(h, d->descriptor.iProduct, product, sizeof product);
      if (h) usb_close(h);
      printf("%03u/%03u %04x:%04x class %u %s\n", (unsigned)b->location, (unsigned)d->devnum,
             d->descriptor.idVendor, d->descriptor.idProduct, d->descriptor.bDeviceClass, product);
      n++;
    }
  printf("%d devices\n", n);
  return n > 0 ? 0 : 1;
}
