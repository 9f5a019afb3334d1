// The expansion engine: variable and substitution references into the one
// growable variable buffer.
#include "expand.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <vector>

#include "file.h"
#include "function.h"
#include "misc.h"
#include "variable.h"

char *variable_buffer;
static size_t variable_buffer_length;
const floc **expanding_var = &reading_file;

// Pieces up to this size (NUL included) are copied on the stack.
enum { EXPAND_ARGUMENT_STACK = 1000 };

static int in_variable_buffer_p(const char *p) {
  if (variable_buffer == nullptr) return 0;
  uintptr_t a = (uintptr_t)p;
  uintptr_t b = (uintptr_t)variable_buffer;
  return a >= b && a < b + variable_buffer_length;
}

size_t variable_buffer_grown_size(size_t cap, size_t len) {
  size_t wanted = xsize_add(len, 100);
  size_t grown = xsize_mul(cap, 2);
  return wanted > grown ? wanted : grown;
}

char *variable_buffer_output(char *ptr, const char *string, size_t length) {
  size_t offset = (size_t)(ptr - variable_buffer);
  size_t newlen = xsize_add(offset, length);

  if (xsize_add(newlen, 5) > variable_buffer_length) {
#ifdef TUND_FUZZ
    // A fuzz input that expands past this (text that doubles itself a few
    // dozen times) only takes the fuzzer's time and memory; it ends as
    // running out of memory would.
    if (newlen > ((size_t)1 << 20)) out_of_memory();
#endif
    // The bytes may themselves lie in the buffer (copying earlier output).
    ptrdiff_t source_offset = -1;
    if (in_variable_buffer_p(string)) source_offset = string - variable_buffer;
    variable_buffer_length = variable_buffer_grown_size(variable_buffer_length, newlen);
    variable_buffer = static_cast<char *>(xrealloc(variable_buffer, variable_buffer_length));
    ptr = variable_buffer + offset;
    if (source_offset >= 0) string = variable_buffer + source_offset;
  }

  memmove(ptr, string, length);
  return ptr + length;
}

char *initialize_variable_output(void) {
  if (variable_buffer == nullptr) {
    variable_buffer_length = 200;
    variable_buffer = static_cast<char *>(xmalloc(variable_buffer_length));
    variable_buffer[0] = '\0';
  }
  return variable_buffer;
}

// Writes the substitution reference $(name:pattern=replacement).
static char *expand_substitution_reference(char *o, const char *vname, size_t vlen,
                                           const char *pat, size_t patlen,
                                           const char *rep, size_t replen) {
  variable *v = lookup_variable(vname, vlen);
  if (v == nullptr && opts.warn_undefined_variables_flag)
    error(reading_file, _("warning: undefined variable `%.*s'"), printf_precision(vlen), vname);
  if (v == nullptr || v->value[0] == '\0') return o;

  char *value = v->recursive ? recursively_expand(v) : v->value;

  char *pattern = static_cast<char *>(xmalloc(patlen + 2));
  pattern[0] = '%';
  memcpy(pattern + 1, pat, patlen);
  pattern[patlen + 1] = '\0';
  char *replace = static_cast<char *>(xmalloc(replen + 2));
  replace[0] = '%';
  memcpy(replace + 1, rep, replen);
  replace[replen + 1] = '\0';

  char *ppercent = model_hooks.find_percent(pattern + 1);
  if (ppercent != nullptr) {
    char *rpercent = model_hooks.find_percent(replace + 1);
    o = patsubst_expand_pat(o, value, pattern + 1, replace + 1, ppercent + 1,
                            rpercent != nullptr ? rpercent + 1 : nullptr);
  } else {
    // a=b means %a=%b: the ending of each word is replaced.
    o = patsubst_expand_pat(o, value, pattern, replace, pattern + 1, replace + 1);
  }

  free(pattern);
  free(replace);
  if (value != v->value) free(value);
  return o;
}

// Writes the reference whose name part is [beg, end): a plain or a
// substitution reference.
static char *expand_name_part(char *o, const char *beg, const char *end) {
  const char *colon = lindex(beg, end, ':');
  if (colon != nullptr) {
    const char *equals = lindex(colon + 1, end, '=');
    if (equals != nullptr)
      return expand_substitution_reference(o, beg, (size_t)(colon - beg), colon + 1,
                                           (size_t)(equals - colon - 1), equals + 1,
                                           (size_t)(end - equals - 1));
  }
  return reference_variable(o, beg, (size_t)(end - beg));
}

// Stack in use when the outermost expansion in progress began, and how
// many expansions are in progress.
static uintptr_t expand_base_depth;
static unsigned int expand_nesting;

// Every nested reference and function argument is expanded by a nested
// call, so text nested too deeply, or a variable or $(eval) that keeps
// recursing, would never end. Past a share of the stack limit the run
// stops with an error instead: 1/2 of it for a self-referencing variable,
// 5/8 for anything else (so the former is the one reported). Depth is
// measured from the outermost expansion in progress, so whatever called it
// (the walk of a long chain of prerequisites) does not count.
int expand_stack_exceeded(unsigned int eighths) {
  static uintptr_t eighth;
  if (eighth == 0) {
    struct rlimit rl;
    uintptr_t limit = (uintptr_t)64 << 20;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < limit)
      limit = (uintptr_t)rl.rlim_cur;
    eighth = limit / 8 > 0 ? limit / 8 : 1;
  }
  return expand_nesting > 0 && stack_depth() - expand_base_depth > eighth * eighths;
}

TUND_NO_COVERAGE void expand_abandon(void) { expand_nesting = 0; }

// Out of line, so that the frame of each level of nesting stays small.
[[gnu::noinline, gnu::cold]] static char *expand_on_new_stack(char *line, const char *string,
                                                              long length) {
  char *result = nullptr;
  stack_call([&] { result = variable_expand_string(line, string, length); });
  return result;
}

char *variable_expand_string(char *line, const char *string, long length) {
  if (stack_short_p()) return expand_on_new_stack(line, string, length);
  if (expand_nesting == 0) {
    expand_base_depth = stack_depth();
    expand_private = {nullptr, nullptr};
  } else if (expand_stack_exceeded(5)) {
    fatal(*expanding_var, "%s", _("expansion nested too deeply"));
  }
  ++expand_nesting;
  if (line == nullptr) line = initialize_variable_output();
  char *o = line;
  size_t line_offset = (size_t)(line - variable_buffer);

  if (length == 0) {
    variable_buffer_output(o, "", 1);
    --expand_nesting;
    return variable_buffer + line_offset;
  }

  // Work on a private NUL-terminated copy when the text is a piece of a
  // longer one, or when it lies in the buffer that the output may move.
  char *abuf = nullptr;
  if ((length > 0 && string[length] != '\0') || in_variable_buffer_p(string)) {
    abuf = length > 0 ? xstrndup(string, (size_t)length) : xstrdup(string);
    string = abuf;
  }

  const char *p = string;
  for (;;) {
    const char *p1 = strchr(p, '$');
    if (p1 == nullptr) {
      o = variable_buffer_output(o, p, strlen(p));
      break;
    }
    o = variable_buffer_output(o, p, (size_t)(p1 - p));
    p = p1 + 1;

    char c = *p;
    if (c == '\0') break;  // A lone $ at the end is dropped.

    if (c == '$') {
      o = variable_buffer_output(o, p, 1);
    } else if (c == '(' || c == '{') {
      char openparen = c;
      char closeparen = c == '(' ? ')' : '}';

      const char *op = p;
      if (handle_function(&o, &op)) {
        p = op + 1;
        continue;
      }

      const char *beg = p + 1;
      const char *end = strchr(beg, closeparen);
      if (end == nullptr) fatal(*expanding_var, _("unterminated variable reference"));

      if (lindex(beg, end, '$') != nullptr) {
        // A computed name: find the delimiter that balances the opening
        // one and expand everything in between first.
        int count = 0;
        const char *q = beg;
        for (; *q != '\0'; ++q) {
          if (*q == openparen)
            ++count;
          else if (*q == closeparen && --count < 0)
            break;
        }
        if (*q == '\0') fatal(*expanding_var, _("unterminated variable reference"));
        char *name = expand_argument(beg, q);
        o = expand_name_part(o, name, name + strlen(name));
        free(name);
        end = q;
      } else {
        o = expand_name_part(o, beg, end);
      }
      p = end;
    } else {
      // A one-character name, blanks included.
      o = reference_variable(o, p, 1);
    }
    ++p;
  }

  free(abuf);
  variable_buffer_output(o, "", 1);
  --expand_nesting;
  return variable_buffer + line_offset;
}

char *variable_expand(const char *line) {
  return variable_expand_string(nullptr, line, -1);
}

char *variable_expand_for_file(const char *line, file *f) {
  if (f == nullptr) return variable_expand(line);

  variable_set_list *save = current_variable_set_list;
  const floc *reading_file_saved = reading_file;

  if (f->variables != nullptr) current_variable_set_list = f->variables;
  if (f->cmds != nullptr && f->cmds->location.filenm != nullptr)
    reading_file = &f->cmds->location;
  else
    reading_file = nullptr;

  char *result = variable_expand(line);

  current_variable_set_list = save;
  reading_file = reading_file_saved;
  return result;
}

char *allocated_variable_expand_for_file(const char *line, file *f) {
  char *obuf = variable_buffer;
  size_t olen = variable_buffer_length;
  variable_buffer = nullptr;

  char *value = variable_expand_for_file(line, f);

  variable_buffer = obuf;
  variable_buffer_length = olen;
  return value;
}

expand_private_range expand_private = {nullptr, nullptr};

// Expands a private copy of len bytes, known as such while it is expanded.
[[gnu::always_inline]] static inline char *expand_private_copy(char *copy, size_t len) {
  expand_private_range saved = expand_private;
  expand_private = {copy, copy + len};
  char *r = allocated_variable_expand(copy);
  expand_private = saved;
  return r;
}

char *expand_argument(const char *str, const char *end) {
  if (str == end) return xstrdup("");
  if (end == nullptr || *end == '\0') return allocated_variable_expand(str);
  if (expand_private_p(str, end)) {
    char *e = const_cast<char *>(end);
    char c = *e;
    *e = '\0';
    char *r = allocated_variable_expand(str);
    *e = c;
    return r;
  }

  size_t len = (size_t)(end - str);
  if (len + 1 <= EXPAND_ARGUMENT_STACK) {
    char buf[EXPAND_ARGUMENT_STACK];
    memcpy(buf, str, len);
    buf[len] = '\0';
    return expand_private_copy(buf, len);
  }
  char *tmp = xstrndup(str, len);
  char *r = expand_private_copy(tmp, len);
  free(tmp);
  return r;
}

char *recursively_expand_for_file(variable *v, file *f) {
  const floc **saved_varp = expanding_var;
  const floc *this_var = &v->location;
  const floc *reading_file_saved = reading_file;
  int set_reading = 0;

  if (v->location.filenm != nullptr) expanding_var = &this_var;
  if (reading_file == nullptr && v->location.filenm != nullptr) {
    reading_file = &v->location;
    set_reading = 1;
  }

  if (v->expanding) {
    if (v->recursion_budget == 0 || expand_stack_exceeded(4))
      fatal(*expanding_var, _("Recursive variable `%s' references itself (eventually)"),
            v->name);
    --v->recursion_budget;
  }

  variable_set_list *save = current_variable_set_list;
  if (f != nullptr && f->variables != nullptr) current_variable_set_list = f->variables;

  // An inner expansion of the same variable (through $(call)) leaves it
  // marked for the outer one, so an eval inside cannot release it early.
  unsigned int was_expanding = v->expanding;
  v->expanding = 1;
  char *value = v->append ? allocated_variable_append(v) : allocated_variable_expand(v->value);
  v->expanding = was_expanding;

  if (set_reading) reading_file = reading_file_saved;
  current_variable_set_list = save;
  expanding_var = saved_varp;
  return value;
}

char *reference_variable(char *o, const char *name, size_t length) {
  variable *v = lookup_variable(name, length);
  if (v == nullptr && opts.warn_undefined_variables_flag)
    error(reading_file, _("warning: undefined variable `%.*s'"), printf_precision(length),
          name);

  if (v == nullptr || (v->value[0] == '\0' && !v->append)) return o;

  if (!v->recursive) return variable_buffer_output(o, v->value, strlen(v->value));

  char *value = recursively_expand(v);
  o = variable_buffer_output(o, value, strlen(value));
  free(value);
  return o;
}

char *variable_append(const char *name, size_t length, const variable_set_list *set) {
  // The definitions that make up the value, innermost first: the one of
  // each scope outward, up to the first that does not append. Gathered in a
  // loop: a chain of targets each adding to the value may be as long as
  // any chain of prerequisites.
  struct piece {
    variable *v;
    unsigned int was_expanding;
  };
  std::vector<piece> parts;
  for (; set != nullptr; set = set->next) {
    variable *v = lookup_variable_in_set(name, length, set->set);
    if (v == nullptr) continue;
    parts.push_back({v, v->expanding});
    if (!v->append) break;
  }
  // The expansions below may redefine or undefine the variable of a piece
  // (through eval); marked as being expanded, its record and value stay
  // until that piece is written.
  for (const piece &p : parts) p.v->expanding = 1;

  char *buf = initialize_variable_output();
  for (size_t i = parts.size(); i-- > 0;) {
    variable *v = parts[i].v;
    if (buf > variable_buffer) buf = variable_buffer_output(buf, " ", 1);
    if (!v->recursive) {
      buf = variable_buffer_output(buf, v->value, strlen(v->value));
    } else {
      buf = variable_expand_string(buf, v->value, (long)strlen(v->value));
      buf += strlen(buf);
    }
    v->expanding = parts[i].was_expanding;
  }
  return buf;
}

char *allocated_variable_append(const variable *v) {
  char *obuf = variable_buffer;
  size_t olen = variable_buffer_length;
  variable_buffer = nullptr;

  char *val = variable_append(v->name, v->length, current_variable_set_list);
  variable_buffer_output(val, "", 1);
  val = variable_buffer;

  variable_buffer = obuf;
  variable_buffer_length = olen;
  return val;
}

void install_variable_buffer(char **bufp, size_t *lenp) {
  *bufp = variable_buffer;
  *lenp = variable_buffer_length;
  variable_buffer = nullptr;
  initialize_variable_output();
}

void restore_variable_buffer(char *buf, size_t len) {
  free(variable_buffer);
  variable_buffer = buf;
  variable_buffer_length = len;
}
