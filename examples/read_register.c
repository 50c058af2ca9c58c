/* Opens the hub, prints its version and one register, closes it.
 *   read_register [ADDRESS]      (decimal or 0x hex; default 0x0010) */
#include <VantroDll.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  unsigned long addr = argc > 1 ? strtoul(argv[1], NULL, 0) : 0x10;
  char version[256];
  EI_ID ei = EiOpen(NULL, 0);
  HUB_ID hub;
  int32_t value;

  if (ei == NULL || addr > 0xFFFF) return 2;
  hub = HubOpen(NULL, 0, ei);
  if (hub == NULL) {
    fprintf(stderr, "open: %s\n  %s\n", EiGetId(ei), EiGetMsg(ei));
    EiClose(ei);
    return 1;
  }
  if (HubGetVer(hub, version, sizeof version, ei) == 0) printf("hub version: %s\n", version);
  value = HubReadReg(hub, (uint16_t)addr, ei);
  if (value < 0) fprintf(stderr, "read: %s\n  %s\n", EiGetId(ei), EiGetMsg(ei));
  else printf("register 0x%04lx = %d\n", addr, (int)value);
  HubClose(hub, ei);
  EiClose(ei);
  return value < 0;
}
