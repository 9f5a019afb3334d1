// A rule file read from disk: NUL bytes, CR LF and very long lines.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_init_once();
  const char *name = fuzz_scratch_with(data, size);
  fuzz_guarded([name] { eval_tundfile(name, 0); });
  // Each read appends the file to the list of rule files; start afresh so
  // the list does not grow with every input.
  define_variable_global("TUNDFILE_LIST", 13, "", origin_file, 0, NILF);
  return 0;
}
