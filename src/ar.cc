// Archive members as targets: recognising archive(member) names, member
// dates, touching members and member wildcards.
#include "ar.h"

#include <fnmatch.h>

#include <cstdlib>
#include <cstring>

#include "arscan.h"
#include "dir.h"
#include "file.h"
#include "misc.h"
#include "strcache.h"

FILE_TIMESTAMP (*ar_f_mtime_hook)(file *f, int search) = nullptr;

int ar_name(const char *name) {
  const char *p = strchr(name, '(');
  if (p == nullptr || p == name) return 0;
  const char *end = p + strlen(p) - 1;
  if (*end != ')' || end == p + 1) return 0;
  if (p[1] == '(' && end[-1] == ')')
    fatal(NILF, _("attempt to use unsupported feature: `%s'"), name);
  return 1;
}

void ar_parse_name(const char *name, char **arname_p, char **memname_p) {
  char *copy = xstrdup(name);
  char *p = strchr(copy, '(');
  char *end = copy + strlen(copy) - 1;
  *p = '\0';
  *end = '\0';
  *arname_p = copy;
  *memname_p = p + 1;
}

static long ar_member_date_1(int desc, const char *mem, int truncated, long int hdrpos,
                             long int datapos, long int size, long int date, int uid, int gid,
                             int mode, const void *name) {
  return ar_name_equal(static_cast<const char *>(name), mem, truncated) ? date : 0;
}

time_t ar_member_date(const char *name) {
  char *arname, *memname;
  ar_parse_name(name, &arname, &memname);

  // Learn the archive's own time before the member's recipe changes it; an
  // archive that does not exist is not entered, since the rule search takes
  // records in the data base for files that exist or can be made.
  if (*arname != '\0') {
    file *arfile = lookup_file(arname);
    if (arfile == nullptr && file_exists_p(arname)) arfile = enter_file(strcache_add(arname));
    if (arfile != nullptr) (void)ar_f_mtime_hook(arfile, 0);
  }

  long val = ar_scan(arname, ar_member_date_1, memname);
  free(arname);
  return val > 0 ? (time_t)val : (time_t)-1;
}

time_t ar_member_date_signal_safe(const char *name) {
  // The names are split into copies on the stack: no allocation here.
  char arname[4096], memname[4096];
  const char *open = strchr(name, '(');
  size_t alen = open - name, mlen = strlen(open + 1) - 1;
  if (alen >= sizeof arname || mlen >= sizeof memname) return (time_t)-1;
  memcpy(arname, name, alen);
  arname[alen] = '\0';
  memcpy(memname, open + 1, mlen);
  memname[mlen] = '\0';
  long val = ar_scan_member_date(arname, memname);
  return val > 0 ? (time_t)val : (time_t)-1;
}

int ar_touch(const char *name) {
  char *arname, *memname;
  ar_parse_name(name, &arname, &memname);

  // Record the archive's time before touching changes it.
  (void)ar_f_mtime_hook(enter_file(strcache_add(arname)), 0);

  int val = 1;
  switch (ar_member_touch(arname, memname)) {
    case -1:
      error(NILF, _("touch: Archive `%s' does not exist"), arname);
      break;
    case -2:
      error(NILF, _("touch: `%s' is not a valid archive"), arname);
      break;
    case -3:
      perror_with_name("touch: ", arname);
      break;
    case 1:
      error(NILF, _("touch: Member `%s' does not exist in `%s'"), memname, arname);
      break;
    case 0:
      val = 0;
      break;
    default:
      error(NILF, _("touch: Bad return code from ar_member_touch on `%s'"), name);
      break;
  }
  free(arname);
  return val;
}

// State of one member-wildcard scan.
struct ar_glob_state {
  const char *arname;
  const char *pattern;
  unsigned int size;
  nameseq *chain;
  unsigned int n;
};

static long ar_glob_match(int desc, const char *mem, int truncated, long int hdrpos,
                          long int datapos, long int size, long int date, int uid, int gid,
                          int mode, const void *arg) {
  ar_glob_state *state = const_cast<ar_glob_state *>(static_cast<const ar_glob_state *>(arg));
  // The symbol table is reported with an empty name; it is no member.
  if (*mem == '\0') return 0;
  if (fnmatch(state->pattern, mem, FNM_PATHNAME | FNM_PERIOD) == 0) {
    nameseq *ns = static_cast<nameseq *>(xcalloc(state->size));
    ns->name = strcache_add(concat(4, state->arname, "(", mem, ")"));
    ns->next = state->chain;
    state->chain = ns;
    ++state->n;
  }
  return 0;
}

// 1 when the pattern holds an unquoted wildcard.
static int ar_glob_pattern_p(const char *pattern) {
  int opened = 0;
  for (const char *p = pattern; *p != '\0'; ++p) switch (*p) {
      case '?':
      case '*':
        return 1;
      case '\\':
        if (p[1] != '\0') ++p;
        break;
      case '[':
        opened = 1;
        break;
      case ']':
        if (opened) return 1;
        break;
    }
  return 0;
}

nameseq *ar_glob(const char *arname, const char *member_pattern, unsigned int size) {
  if (!ar_glob_pattern_p(member_pattern)) return nullptr;

  ar_glob_state state;
  state.arname = arname;
  state.pattern = member_pattern;
  state.size = size;
  state.chain = nullptr;
  state.n = 0;
  ar_scan(arname, ar_glob_match, &state);
  if (state.chain == nullptr) return nullptr;

  const char **names = static_cast<const char **>(xmalloc(state.n * sizeof(const char *)));
  unsigned int i = 0;
  for (nameseq *n = state.chain; n != nullptr; n = n->next) names[i++] = n->name;
  qsort(names, i, sizeof(const char *), alpha_compare);
  i = 0;
  for (nameseq *n = state.chain; n != nullptr; n = n->next) n->name = names[i++];
  free(names);
  return state.chain;
}
