// A rule file read from disk: NUL bytes, CR LF and very long lines.
#include <unistd.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_init_once();
  static char name[64];
  static int fd = -1;
  if (fd < 0) fd = fuzz_scratch_file(name, sizeof name);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) abort();
  fuzz_guarded([] { eval_tundfile(name, 0); });
  // Each read appends the file to the list of rule files; start afresh so
  // the list does not grow with every input.
  define_variable_global("TUNDFILE_LIST", 13, "", origin_file, 0, NILF);
  return 0;
}
