// Build-time constants.
#pragma once

extern const char *version_string;
extern const char *tund_host;
extern const char *remote_description;
// Locale directory and first default include directory, fixed at build time.
extern const char *localedir;
extern const char *include_dir_default;
