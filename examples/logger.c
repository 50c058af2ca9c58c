/* Logs the hub's data and one register as CSV lines, one every INTERVAL ms,
 * COUNT times; when the hub goes away it is opened again.
 *   logger [COUNT [INTERVAL_MS [ADDRESS]]]      (defaults 10, 1000, 0x0010) */
#define _POSIX_C_SOURCE 200809L
#include <VantroDll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static void now(char *buf, size_t size) {
  struct timespec t;
  struct tm tm;
  clock_gettime(CLOCK_REALTIME, &t);
  gmtime_r(&t.tv_sec, &tm);
  snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, t.tv_nsec / 1000000L);
}

int main(int argc, char **argv) {
  long count = argc > 1 ? strtol(argv[1], NULL, 0) : 10;
  long interval = argc > 2 ? strtol(argv[2], NULL, 0) : 1000;
  unsigned long addr = argc > 3 ? strtoul(argv[3], NULL, 0) : 0x10;
  static uint8_t data[65535];
  EI_ID ei = EiOpen(NULL, 0);
  HUB_ID hub = NULL;
  long i;
  int failures = 0;

  if (ei == NULL || addr > 0xFFFF) return 2;
  printf("time,data_length,register,error\n");
  for (i = 0; i < count; ++i) {
    char stamp[40];
    int32_t len = -1, value = -1;
    if (i > 0) sleep_ms(interval);
    if (hub == NULL) hub = HubOpen(NULL, 0, ei);
    if (hub != NULL) {
      len = HubGetData(hub, data, sizeof data, ei);
      if (len >= 0) value = HubReadReg(hub, (uint16_t)addr, ei);
      /* A port that failed is gone: open again next time. (The record keeps
       * its last error after a success, so look only after a failure.) */
      if ((len < 0 || value < 0) &&
          (EiErrIs(ei, "PComLibErr.FailedFtRead") || EiErrIs(ei, "PComLibErr.FailedFtWrite"))) {
        HubClose(hub, NULL);
        hub = NULL;
      }
    }
    now(stamp, sizeof stamp);
    if (len >= 0 && value >= 0) {
      printf("%s,%d,%d,\n", stamp, (int)len, (int)value);
    } else {
      /* The identifier alone: EiGetId's text goes on with the template. */
      const char *id = EiGetId(ei);
      printf("%s,,,%.*s\n", stamp, (int)strcspn(id, ":"), id);
      ++failures;
    }
    fflush(stdout);
  }
  if (hub != NULL) HubClose(hub, ei);
  EiClose(ei);
  return failures > 0;
}
