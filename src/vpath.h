// Search paths: vpath directives, VPATH and GPATH.
#pragma once

#include "file.h"

void construct_vpath_list(char *pattern, char *dirpath);
void build_vpath_lists(void);
// Releases every search list (the vpath directives, VPATH's and GPATH's),
// for a driver that starts over.
void vpath_clear_lists(void);
// Cached found name, or null.
const char *vpath_search(const char *file, FILE_TIMESTAMP *mtime_ptr,
                         unsigned int *vpath_index, unsigned int *path_index);
int gpath_search(const char *file, size_t len);
void print_vpath_data_base(void);
