// Build-time constants.
#include "version.h"

// Turns build macros into linkable pointers; remote_description starts out null, so test it before
// dereferencing.
const char *version_string = TUND_VERSION;
const char *tund_host = TUND_HOST;
const char *remote_description = nullptr;
const char *localedir = TUND_LOCALEDIR;
const char *include_dir_default = TUND_INCLUDEDIR;
