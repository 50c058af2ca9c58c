/* Tells errors apart with EiErrIs (one error) and EiGroupIs (a layer's or
 * the hub's errors), and shows what each kind means to a program. */
#include <VantroDll.h>
#include <stdio.h>

static void explain(const char *what, EI_ID ei) {
  if (EiErrIs(ei, "PComLibErr.CouldNotFindDev"))
    printf("%s: no hub found: is it plugged in, and may you open its port?\n", what);
  else if (EiErrIs(ei, "PComLibErr.ReceiveTimeout"))
    printf("%s: the hub did not answer in time; try again\n", what);
  else if (EiErrIs(ei, "HubLibErr.InvalidStructSize"))
    printf("%s: refused by the library before anything was sent: %s\n", what, EiGetMsg(ei));
  else if (EiGroupIs(ei, "EePromLibErr"))
    printf("%s: refused by the hub's EEPROM layer: %s\n", what, EiGetMsg(ei));
  else if (EiGroupIs(ei, "HubHostInterfaceErr"))
    printf("%s: the hub's host interface refused it: %s\n", what, EiGetMsg(ei));
  else
    printf("%s: %s: %s\n", what, EiGetId(ei), EiGetMsg(ei));
}

int main(void) {
  static const uint8_t config[4] = {1, 2, 3, 4};
  EI_ID ei = EiOpen(NULL, 0);
  HUB_ID hub;

  if (ei == NULL) return 2;
  hub = HubOpen(NULL, 0, ei);
  if (hub == NULL) {
    explain("open", ei);
    EiClose(ei);
    return 1;
  }
  /* Four configuration bytes where the hub takes at most three. */
  if (HubSetConfig(hub, config, sizeof config, ei) != 0) explain("config", ei);
  /* Fails when the hub's EEPROM holds no specifications. */
  if (HubCal(hub, 5, ei) != 0) explain("cal", ei);
  else printf("cal: ok\n");
  HubClose(hub, ei);
  EiClose(ei);
  return 0;
}
