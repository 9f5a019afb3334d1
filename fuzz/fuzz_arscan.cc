// Archive bytes scanned for members.
#include <unistd.h>

#include "arscan.h"
#include "fuzz_common.h"

static long count_member(int desc, const char *mem, int truncated, long hdrpos,
                         long datapos, long size, long date, int uid, int gid,
                         int mode, const void *arg) {
  // Touch the name the scanner reports, so a bad one shows up here.
  volatile size_t n = strlen(mem);
  (void)n;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_init_once();
  static char name[64];
  static int fd = -1;
  if (fd < 0) fd = fuzz_scratch_file(name, sizeof name);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) abort();
  fuzz_guarded([] { ar_scan(name, count_member, nullptr); });
  return 0;
}
