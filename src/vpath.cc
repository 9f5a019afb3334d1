// Search paths: the lists of vpath directives, VPATH and GPATH, and the
// search of a name through them.
#include "vpath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dir.h"
#include "expand.h"
#include "file.h"
#include "function.h"
#include "misc.h"
#include "strcache.h"

// One search list.
struct vpath {
  vpath *next;
  const char *pattern;       // cached, quoting removed
  const char *percent;       // the % inside pattern, or null
  size_t pattern_length;
  const char **searchpath;   // cached directory names, null-terminated
  size_t max_length;         // longest name in searchpath
};

// vpath directives: newest first while reading, directive order afterwards.
static vpath *vpaths;
// The list from VPATH, pattern "%".
static vpath *general_vpath;
// The list from GPATH, pattern "%".
static vpath *gpaths;

#define VPATH_IS_SEP(c) ((c) == ':' || ISBLANK(c))

static void vpath_free(vpath *v) {
  free(v->searchpath);
  free(v);
}

TUND_NO_COVERAGE void vpath_clear_lists(void) {
  vpath **lists[] = {&vpaths, &general_vpath, &gpaths};
  for (vpath **list : lists)
    while (*list != nullptr) {
      vpath *next = (*list)->next;
      vpath_free(*list);
      *list = next;
    }
}

void construct_vpath_list(char *pattern, char *dirpath) {
  const char *percent = nullptr;
  if (pattern != nullptr) percent = model_hooks.find_percent(pattern);

  if (dirpath == nullptr) {
    vpath *last = nullptr;
    for (vpath *path = vpaths, *next; path != nullptr; path = next) {
      next = path->next;
      int same = pattern == nullptr;
      if (!same) {
        int offsets_agree = (percent == nullptr && path->percent == nullptr) ||
                            (percent != nullptr && path->percent != nullptr &&
                             percent - pattern == path->percent - path->pattern);
        same = offsets_agree && streq(pattern, path->pattern);
      }
      if (same) {
        if (last == nullptr)
          vpaths = next;
        else
          last->next = next;
        vpath_free(path);
      } else {
        last = path;
      }
    }
    return;
  }
  if (pattern == nullptr) return;

  // Each element is preceded by at least one separator, except the first;
  // one more slot holds the terminating null.
  size_t maxelem = 2;
  for (const char *p = dirpath; *p != '\0'; ++p)
    if (VPATH_IS_SEP(*p)) ++maxelem;

  const char **searchpath =
      static_cast<const char **>(xmalloc(xsize_mul(maxelem, sizeof(const char *))));
  size_t elem = 0;
  size_t max_length = 0;
  char *p = dirpath;
  while (VPATH_IS_SEP(*p)) ++p;
  while (*p != '\0') {
    char *v = p;
    while (*p != '\0' && !VPATH_IS_SEP(*p)) ++p;
    size_t len = (size_t)(p - v);
    if (len > 1 && p[-1] == '/') --len;
    if (len > 1 || *v != '.') {
      searchpath[elem++] = dir_name(strcache_add_len(v, len));
      if (len > max_length) max_length = len;
    }
    while (VPATH_IS_SEP(*p)) ++p;
  }

  if (elem == 0) {
    free(searchpath);
    return;
  }
  searchpath[elem++] = nullptr;
  searchpath = static_cast<const char **>(xrealloc(searchpath, elem * sizeof(const char *)));

  vpath *path = static_cast<vpath *>(xmalloc(sizeof(vpath)));
  path->pattern = strcache_add(pattern);
  path->percent = percent == nullptr ? nullptr : path->pattern + (percent - pattern);
  path->pattern_length = strlen(pattern);
  path->searchpath = searchpath;
  path->max_length = max_length;
  path->next = vpaths;
  vpaths = path;
}

// The entry built from the expansion of text (VPATH or GPATH), or null.
static vpath *vpath_from_variable(const char *text) {
  int save = opts.warn_undefined_variables_flag;
  opts.warn_undefined_variables_flag = 0;
  char *expanded = xstrdup(variable_expand(text));
  opts.warn_undefined_variables_flag = save;

  vpath *result = nullptr;
  if (*expanded != '\0') {
    vpath *saved = vpaths;
    vpaths = nullptr;
    char pattern[] = "%";
    construct_vpath_list(pattern, expanded);
    result = vpaths;
    vpaths = saved;
  }
  free(expanded);
  return result;
}

void build_vpath_lists(void) {
  vpath *reversed = nullptr;
  while (vpaths != nullptr) {
    vpath *next = vpaths->next;
    vpaths->next = reversed;
    reversed = vpaths;
    vpaths = next;
  }
  vpaths = reversed;

  general_vpath = vpath_from_variable("$(strip $(VPATH))");
  gpaths = vpath_from_variable("$(strip $(GPATH))");
}

int gpath_search(const char *fname, size_t len) {
  if (gpaths == nullptr || len > gpaths->max_length) return 0;
  for (const char **gp = gpaths->searchpath; *gp != nullptr; ++gp)
    if (strneq(*gp, fname, len) && (*gp)[len] == '\0') return 1;
  return 0;
}

static const char *selective_vpath_search(vpath *path, const char *fname,
                                          FILE_TIMESTAMP *mtime_ptr,
                                          unsigned int *path_index) {
  // A name that is a target itself only takes candidates that are targets;
  // other names also take candidates merely mentioned in the rule files.
  file *f = lookup_file(fname);
  int not_target = f == nullptr || !f->is_target;

  const char *slash = strrchr(fname, '/');
  size_t name_dplen = slash != nullptr ? (size_t)(slash - fname) : 0;
  const char *filename = name_dplen > 0 ? slash + 1 : fname;
  size_t flen = strlen(filename);

  // Candidate names are built on the stack when short; a long name (it
  // comes from the rule files) gets the heap.
  char small[1024];
  size_t size = xsize_add(xsize_add(path->max_length, name_dplen), xsize_add(flen, 3));
  char *name = size <= sizeof small ? small : static_cast<char *>(xmalloc(size));
  const char *result = nullptr;
  for (unsigned int i = 0; path->searchpath[i] != nullptr; ++i) {
    const char *dir = path->searchpath[i];
    size_t vlen = strlen(dir);
    char *p = name;
    memcpy(p, dir, vlen);
    p += vlen;
    if (name_dplen > 0) {
      *p++ = '/';
      memcpy(p, fname, name_dplen);
      p += name_dplen;
    }
    if (p != name && p[-1] != '/') *p++ = '/';
    char *file_start = p;
    memcpy(p, filename, flen + 1);

    int exists = 0;
    int stored_time = 0;
    file *cf = lookup_file(name);
    if (cf != nullptr) {
      exists = not_target || cf->is_target;
      if (exists && mtime_ptr != nullptr && (cf->mtime == OLD_MTIME || cf->mtime == NEW_MTIME)) {
        *mtime_ptr = cf->mtime;
        stored_time = 1;
      }
    }

    if (!exists) {
      // The candidate's directory is everything before its last slash; a
      // slash at the very start is the root itself.
      char save = file_start[-1];
      char save0 = file_start[0];
      if (file_start - 1 == name) {
        file_start[0] = '\0';
      } else {
        file_start[-1] = '\0';
      }
      exists = dir_file_exists_p(name, filename);
      file_start[-1] = save;
      file_start[0] = save0;
      if (!exists) continue;

      // The cache may be older than the disk: confirm.
      struct stat st;
      if (tund_stat(name, &st) != 0) continue;
      if (mtime_ptr != nullptr) {
        *mtime_ptr = file_timestamp_cons(name, st.st_mtim.tv_sec, (int)st.st_mtim.tv_nsec);
        stored_time = 1;
      }
    }

    if (mtime_ptr != nullptr && !stored_time) *mtime_ptr = UNKNOWN_MTIME;
    if (path_index != nullptr) *path_index = i;
    result = strcache_add_len(name, (size_t)(file_start - name) + flen);
    break;
  }
  if (name != small) free(name);
  return result;
}

const char *vpath_search(const char *fname, FILE_TIMESTAMP *mtime_ptr,
                         unsigned int *vpath_index, unsigned int *path_index) {
  if (fname[0] == '\0' || fname[0] == '/') return nullptr;
  if (vpaths == nullptr && general_vpath == nullptr) return nullptr;

  if (vpath_index != nullptr) {
    *vpath_index = 0;
    if (path_index != nullptr) *path_index = 0;
  }

  for (vpath *v = vpaths; v != nullptr; v = v->next) {
    if (pattern_matches(v->pattern, v->percent, fname)) {
      const char *found = selective_vpath_search(v, fname, mtime_ptr, path_index);
      if (found != nullptr) return found;
    }
    if (vpath_index != nullptr) ++*vpath_index;
  }

  if (general_vpath != nullptr &&
      pattern_matches(general_vpath->pattern, general_vpath->percent, fname)) {
    const char *found = selective_vpath_search(general_vpath, fname, mtime_ptr, path_index);
    if (found != nullptr) return found;
  }
  return nullptr;
}

static void print_searchpath(const char **searchpath) {
  for (unsigned int i = 0; searchpath[i] != nullptr; ++i)
    printf("%s%c", searchpath[i], searchpath[i + 1] == nullptr ? '\n' : ':');
}

void print_vpath_data_base(void) {
  unsigned int nvpaths = 0;
  puts(_("\n# VPATH Search Paths\n"));
  for (vpath *v = vpaths; v != nullptr; v = v->next) {
    ++nvpaths;
    printf("vpath %s ", v->pattern);
    print_searchpath(v->searchpath);
  }
  if (vpaths == nullptr)
    puts(_("# No `vpath' search paths."));
  else
    printf(_("\n# %u `vpath' search paths.\n"), nvpaths);

  if (general_vpath == nullptr) {
    puts(_("\n# No general (`VPATH' variable) search path."));
  } else {
    fputs(_("\n# General (`VPATH' variable) search path:\n# "), stdout);
    print_searchpath(general_vpath->searchpath);
  }
}
