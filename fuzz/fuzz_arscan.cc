// Archive bytes scanned for members.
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
  fuzz_start();
  const char *name = fuzz_scratch_with(data, size);
  fuzz_guarded([name] { ar_scan(name, count_member, nullptr); });
  return 0;
}
