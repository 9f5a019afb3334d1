// Rule-file text evaluated as a rule file; every recipe is split into its
// lines, none is run.
#include "fuzz_common.h"

static void chop_one(const void *item) {
  const file *f = static_cast<const file *>(item);
  for (; f != nullptr; f = f->dc_next)
    if (f->cmds != nullptr) chop_commands(f->cmds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_start();
  char *text = fuzz_text(data, size);
  fuzz_guarded([&] { fuzz_read_rules([&] { eval_buffer(text); }); });
  fuzz_guarded([] { hash_map(&files, chop_one); });
  free(text);
  return 0;
}
