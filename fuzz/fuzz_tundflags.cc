// A TUNDFLAGS value decoded as the environment's switches.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_start();
  char *text = fuzz_text(data, size);
  if (strlen(text) == size) {
    fuzz_guarded([&] {
      define_variable_global("TUNDFLAGS", 9, text, origin_environment, 0, NILF);
      decode_env_switches("TUNDFLAGS", 9);
    });
  }
  free(text);
  return 0;
}
