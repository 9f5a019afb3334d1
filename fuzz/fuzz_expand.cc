// Text expanded with a few variables and every function available.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_start([] {
    define_variable_global("x", 1, "a b c", origin_file, 0, NILF);
    // The 1 makes r recursive, so y can be defined after it: $(r) gives "a b c %.c d.c".
    define_variable_global("r", 1, "$(x) $(y)", origin_file, 1, NILF);
    define_variable_global("y", 1, "%.c d.c", origin_file, 0, NILF);
    // Written for $(call): $(call f,a,b) gives "a-b".
    define_variable_global("f", 1, "$(1)-$(2)", origin_file, 1, NILF);
  });
  char *text = fuzz_text(data, size);
  fuzz_guarded([&] {
    fuzz_read_rules([&] {
      char *result = allocated_variable_expand(text);
      free(result);
    });
  });
  // Freed outside the guard, so a fatal error during expansion still releases the input.
  free(text);
  return 0;
}
