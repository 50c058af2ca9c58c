/* A C99 program that uses the installed header and library. */
#include <VantroDll.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  EI_SPECS specs;
  EI_ID ei;
  EiInitSpecs(&specs, (uint32_t)sizeof specs);
  ei = EiOpen(&specs, (uint32_t)sizeof specs);
  if (ei == NULL) return 1;
  EiSet(ei, "PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} was too short.",
        "%d\f%d", 2, 123);
  if (!EiErrIs(ei, "PComLibErr.ReplyTooShort") || !EiGroupIs(ei, "PComLibErr")) return 2;
  if (strcmp(EiGetMsg(ei), "The reply from the device at address 2 for command 123 was too short.") != 0) return 3;
  if (VerIsCompat(WsnGetApiVer(), WsnGetApiVer()) != 1) return 4;
  if (EiClose(ei) != 0 || EiClose(ei) != -1) return 5;
  printf("consumer ok\n");
  return 0;
}
