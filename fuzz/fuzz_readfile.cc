// A rule file read from disk: NUL bytes, CR LF and very long lines.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_start();
  const char *name = fuzz_scratch_with(data, size);
  fuzz_guarded([name] { fuzz_read_rules([name] { eval_tundfile(name, 0); }); });
  return 0;
}
