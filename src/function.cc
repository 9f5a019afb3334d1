// Built-in functions: recognising and dispatching calls, the text functions,
// the pattern operations shared with rules and search paths, and the
// control, meta and system functions.
#include "function.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "expand.h"
#include "file.h"
#include "hash.h"
#include "misc.h"
#include "variable.h"

// Expands calls of built-in functions such as $(subst a,b,text), and holds the pattern matching
// and substitution that go with them. handle_function recognises a name after the opening
// delimiter, finds the end of the call, splits the arguments and goes through
// expand_builtin_function to the handler named in the function table. Handlers append to the
// shared variable buffer at o and return the new end, so each output must continue from the
// pointer the previous one returned. Control functions receive unexpanded text and expand only
// what they need; the others receive expanded copies they may overwrite. hash_init_function_table
// must run before names can be recognised, and function_hooks must be set before eval or shell is
// used.
extern char **environ;

// Counts the characters of a string literal without its NUL. It relies on sizeof of an array, so a
// char pointer passed here would give the size of the pointer instead.
#define CSTRLEN(s) (sizeof(s) - 1)

char *starting_directory = nullptr;
function_upcalls function_hooks;
// Process id of the $(shell) command being waited for, 0 when there is none.
int shell_function_pid = 0;
// 0 while the $(shell) command is still running, -1 when it could not be run, any other value when
// it has finished. func_shell clears it and then waits for reap_children to change it.
int shell_function_completed = 0;

namespace {

// One end of the shell pipe: closed on every return path, or early by reset().
struct function_fd {
  // The descriptor owned by this object, or -1 once it is closed. Copying is deleted because two
  // owners would close the same number twice, and the second close could hit an unrelated file.
  int fd;
  explicit function_fd(int f) : fd(f) {}
  function_fd(const function_fd &) = delete;
  function_fd &operator=(const function_fd &) = delete;
  ~function_fd() { reset(); }
  // May be called repeatedly: the first call closes the descriptor and stores -1, so the
  // destructor that runs later does nothing.
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Runs a nested evaluation in a private variable buffer.
struct function_buffer_swap {
  // The outer buffer and its length, kept here while the nested evaluation writes elsewhere. Swaps
  // must end in the reverse order of their start, which scoping gives.
  char *buf;
  size_t len;
  function_buffer_swap() { install_variable_buffer(&buf, &len); }
  function_buffer_swap(const function_buffer_swap &) = delete;
  function_buffer_swap &operator=(const function_buffer_swap &) = delete;
  ~function_buffer_swap() { restore_variable_buffer(buf, len); }
};

// Removes the separator written after the last item of a list.
inline char *function_drop_last_space(char *o, int doneany) {
  // Every item is written with a space after it, so o stands just past that space and stepping
  // back one drops it. With doneany 0 the list wrote nothing, and stepping back would eat the last
  // character of whatever the caller had already put in the buffer.
  return doneany ? o - 1 : o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pattern operations.

int pattern_matches(const char *pattern, const char *percent, const char *str) {
  // Patterns up to 255 characters are copied on the stack; only longer ones need the heap. copy
  // stays null otherwise, which free accepts.
  char small[256];
  char *copy = nullptr;
  // Without a known '%' position the pattern has to be searched, and find_percent may rewrite the
  // text it is given, so it works on a copy. Callers that already know the position pass it and
  // avoid the copying.
  if (percent == nullptr) {
    size_t len = strlen(pattern) + 1;
    char *work = len <= sizeof small ? small : (copy = (char *)xmalloc(len));
    memcpy(work, pattern, len);
    percent = model_hooks.find_percent(work);
    // No '%' stands in the pattern, so only an equal string matches. The comparison uses the copy,
    // since that is the text as find_percent left it.
    if (percent == nullptr) {
      int eq = streq(work, str);
      free(copy);
      return eq;
    }
    pattern = work;
  }
  size_t prelen = (size_t)(percent - pattern);
  size_t sfxlen = strlen(percent + 1);
  size_t strlength = strlen(str);
  // The length test keeps prefix and suffix from sharing characters and the suffix pointer from
  // falling before the string. For the pattern "ab%ba" and the string "aba", 2 + 2 exceeds 3, so
  // there is no match although both ends agree. '%' may stand for nothing: "abba" matches.
  int result = strlength >= prelen + sfxlen && strneq(pattern, str, prelen) &&
               streq(percent + 1, str + (strlength - sfxlen));
  free(copy);
  return result;
}

// Copies text to the buffer with occurrences of subst replaced, going from one match to the next
// and copying the stretch between them unchanged, white space included. With by_word only matches
// that are whole words count: replacing "a" by "x" in "a ba a" gives "x ba x", and without it "x
// bx x". slen and rlen must be the lengths of subst and replace.
char *subst_expand(char *o, const char *text, const char *subst,
                   const char *replace, size_t slen, size_t rlen,
                   int by_word) {
  const char *t = text;
  if (slen == 0 && !by_word) {
    // The first occurrence of "" in any text is its end.
    o = variable_buffer_output(o, t, strlen(t));
    if (rlen > 0) o = variable_buffer_output(o, replace, rlen);
    return o;
  }
  do {
    const char *p;
    if (by_word && slen == 0) {
      // By word, the empty string matches the end of each word.
      p = end_of_token(next_token(t));
    } else {
      p = strstr(t, subst);
      if (p == nullptr) return variable_buffer_output(o, t, strlen(t));
    }
    if (p > t) o = variable_buffer_output(o, t, (size_t)(p - t));
    // A match inside a longer word is copied as it stands. The test against text keeps p[-1] from
    // reading before the start of the string.
    if (by_word && ((p > text && !ISBLANK(p[-1])) ||
                    (p[slen] != '\0' && !ISBLANK(p[slen]))))
      o = variable_buffer_output(o, subst, slen);
    else if (rlen > 0)
      o = variable_buffer_output(o, replace, rlen);
    // Continues behind the match, so neither the matched text nor its replacement is searched
    // again: "aa" replaced by "a" turns "aaaa" into "aa".
    t = p + slen;
  } while (*t != '\0');
  return o;
}

// Replaces each word that matches pattern and joins the results with single spaces. Both percent
// pointers point one past their '%', or are null when there is none. For "%.o" to "%.c" and the
// text "a.o b.h", the first word has prefix 0, suffix 2 and the one-character stem "a", giving
// "a.c", while "b.h" fails and is copied, so the result is "a.c b.h".
char *patsubst_expand_pat(char *o, const char *text, const char *pattern,
                          const char *replace, const char *pattern_percent,
                          const char *replace_percent) {
  size_t replace_pre, replace_post;
  if (replace_percent) {
    // The pointer is one past the '%', hence the 1 taken off to get the length of the text before
    // it. Only this '%' takes the stem; a later one in replace_post is copied literally.
    replace_pre = (size_t)(replace_percent - replace - 1);
    replace_post = strlen(replace_percent);
  } else {
    replace_pre = strlen(replace);
    replace_post = 0;
  }

  // A pattern without '%' is a plain whole-word replacement. This path copies the white space
  // between words unchanged, unlike the loop below, which writes one space.
  if (pattern_percent == nullptr)
    return subst_expand(o, text, pattern, replace, strlen(pattern), strlen(replace), 1);

  size_t pattern_pre = (size_t)(pattern_percent - pattern - 1);
  size_t pattern_post = strlen(pattern_percent);
  int doneany = 0;
  const char *t;
  size_t len;
  while ((t = find_next_token(&text, &len)) != nullptr) {
    // The length is tested first: it keeps the stem from having a negative length and the suffix
    // comparison from starting before the word.
    int fail = len < pattern_pre + pattern_post ||
               !strneq(t, pattern, pattern_pre) ||
               memcmp(t + len - pattern_post, pattern_percent, pattern_post) != 0;
    if (fail) {
      o = variable_buffer_output(o, t, len);
    } else {
      o = variable_buffer_output(o, replace, replace_pre);
      if (replace_percent) {
        o = variable_buffer_output(o, t + pattern_pre, len - pattern_pre - pattern_post);
        o = variable_buffer_output(o, replace_percent, replace_post);
      }
    }
    // A word replaced by nothing leaves no separator behind.
    if (fail || replace_pre > 0 || replace_percent != nullptr) {
      o = variable_buffer_output(o, " ", 1);
      doneany = 1;
    }
  }
  return function_drop_last_space(o, doneany);
}

// Finds the '%' in both strings for patsubst_expand_pat. The strings must be writable, because
// find_percent may shorten them, and their lengths are measured only afterwards, in the function
// called here.
char *patsubst_expand(char *o, const char *text, char *pattern, char *replace) {
  const char *pattern_percent = model_hooks.find_percent(pattern);
  const char *replace_percent = model_hooks.find_percent(replace);
  if (pattern_percent) ++pattern_percent;
  if (replace_percent) ++replace_percent;
  return patsubst_expand_pat(o, text, pattern, replace, pattern_percent,
                             replace_percent);
}

// Moves both ends inwards over white space. *endpp is the last character itself, not one past it.
// Text that is empty or all white space ends with *begpp greater than *endpp, which is what
// callers test for.
void strip_whitespace(const char **begpp, const char **endpp) {
  while (*begpp <= *endpp && ISSPACE(**begpp)) ++*begpp;
  while (*endpp >= *begpp && ISSPACE(**endpp)) --*endpp;
}

// Ends the program with msg unless s consists of digits with optional white space around them. An
// empty string is refused here, but one of white space alone passes, and function_number then
// reads it as 0. A sign is not a digit, so "-1" is refused.
void check_numeric(const char *s, const char *msg) {
  size_t n = strlen(s);
  if (n == 0) fatal(*expanding_var, "%s: '%s'", msg, s);
  const char *beg = s;
  const char *end = s + n - 1;
  strip_whitespace(&beg, &end);
  for (; beg <= end; ++beg)
    if (!ISDIGIT(*beg)) fatal(*expanding_var, "%s: '%s'", msg, s);
}

// The value of an argument that passed check_numeric. Values past the
// range of size_t stay at SIZE_MAX instead of wrapping: no text has that
// many words.
static size_t function_number(const char *s) {
  size_t v = 0;
  while (ISSPACE(*s)) ++s;
  for (; ISDIGIT(*s); ++s) {
    // Below this bound v * 10 + 9 still fits, so the next step cannot wrap whatever the digit is.
    // The bound is slightly strict: a few values just under SIZE_MAX are also reported as
    // SIZE_MAX.
    if (v > (SIZE_MAX - 9) / 10) return SIZE_MAX;
    v = v * 10 + (size_t)(*s - '0');
  }
  return v;
}

// ---------------------------------------------------------------------------
// Text functions.

static char *func_patsubst(char *o, char **argv, const char *funcname) {
  return patsubst_expand(o, argv[2], argv[0], argv[1]);
}

static char *func_subst(char *o, char **argv, const char *funcname) {
  return subst_expand(o, argv[2], argv[0], argv[1], strlen(argv[0]), strlen(argv[1]), 0);
}

// Pairs the words of the two lists by position and stops only when both are used up, so the longer
// list keeps its remaining words: "a b c" with "1 2" gives "a1 b2 c".
static char *func_join(char *o, char **argv, const char *funcname) {
  int doneany = 0;
  const char *list1 = argv[0];
  const char *list2 = argv[1];
  for (;;) {
    size_t len1, len2;
    const char *tp = find_next_token(&list1, &len1);
    const char *pp = find_next_token(&list2, &len2);
    if (tp == nullptr && pp == nullptr) break;
    if (tp) o = variable_buffer_output(o, tp, len1);
    if (pp) o = variable_buffer_output(o, pp, len2);
    o = variable_buffer_output(o, " ", 1);
    doneany = 1;
  }
  return function_drop_last_space(o, doneany);
}

// Splits on ISSPACE itself instead of calling find_next_token. Runs of white space become one
// space and those at the ends disappear.
static char *func_strip(char *o, char **argv, const char *funcname) {
  const char *p = argv[0];
  int doneany = 0;
  for (;;) {
    while (ISSPACE(*p)) ++p;
    const char *word = p;
    while (*p != '\0' && !ISSPACE(*p)) ++p;
    if (p == word) break;
    o = variable_buffer_output(o, word, (size_t)(p - word));
    o = variable_buffer_output(o, " ", 1);
    doneany = 1;
  }
  return function_drop_last_space(o, doneany);
}

// Writes the search text itself, not its surroundings, when it occurs anywhere in the second
// argument. An empty search text is found in every string and still writes nothing.
static char *func_findstring(char *o, char **argv, const char *funcname) {
  if (strstr(argv[1], argv[0]) != nullptr)
    o = variable_buffer_output(o, argv[0], strlen(argv[0]));
  return o;
}

// Sorts the words and drops duplicates. The words are cut out of argv[0] in place, so that
// argument must be a writable copy and is changed afterwards; the array holds pointers into it and
// must not outlive it.
static char *func_sort(char *o, char **argv, const char *funcname) {
  size_t count = 0;
  const char *it = argv[0];
  while (find_next_token(&it, nullptr)) ++count;
  if (count == 0) return o;

  char **words = (char **)xmalloc(xsize_mul(count, sizeof(char *)));
  char *t = argv[0];
  size_t n = 0;
  const char *cursor = t;
  char *p;
  size_t len;
  while ((p = find_next_token(&cursor, &len)) != nullptr) {
    // Steps over the separator before the NUL is stored there. Otherwise the next search would
    // start on that NUL and end the list after the first word. At the end of the text there is no
    // separator to step over.
    if (*cursor != '\0') ++cursor;
    p[len] = '\0';
    words[n++] = p;
  }
  qsort(words, n, sizeof(char *), alpha_compare);

  int doneany = 0;
  for (size_t i = 0; i < n; ++i) {
    // Equal words are neighbours after sorting, so comparing with the one before finds every
    // duplicate: "b a b" becomes "a b b" and then "a b".
    if (i > 0 && streq(words[i], words[i - 1])) continue;
    o = variable_buffer_output(o, words[i], strlen(words[i]));
    o = variable_buffer_output(o, " ", 1);
    doneany = 1;
  }
  free(words);
  return function_drop_last_space(o, doneany);
}

// Counts down through the words until the wanted one is reached. When the list is shorter, i is
// still positive after the loop and nothing is written, so $(word 5,a b) is empty and not an
// error.
static char *func_word(char *o, char **argv, const char *funcname) {
  check_numeric(argv[0], _("non-numeric first argument to `word' function"));
  size_t i = function_number(argv[0]);
  if (i == 0)
    fatal(*expanding_var, "%s",
          _("first argument to `word' function must be greater than 0"));
  const char *end_p = argv[1];
  const char *p;
  while ((p = find_next_token(&end_p, nullptr)) != nullptr)
    if (--i == 0) break;
  if (i == 0) o = variable_buffer_output(o, p, (size_t)(end_p - p));
  return o;
}

// Writes the words from position start to last, counted from 1. They are copied as one stretch of
// the original text, so the white space between them is kept. A last before start gives nothing,
// and a last beyond the list gives the words up to its end.
static char *func_wordlist(char *o, char **argv, const char *funcname) {
  check_numeric(argv[0], _("non-numeric first argument to `wordlist' function"));
  check_numeric(argv[1], _("non-numeric second argument to `wordlist' function"));
  size_t start = function_number(argv[0]);
  if (start < 1)
    fatal(*expanding_var, _("invalid first argument to `wordlist' function: `%d'"), 0);
  size_t last = function_number(argv[1]);
  if (last < start) return o;
  // Cannot overflow even when last was held at SIZE_MAX, because start is at least 1 here.
  size_t count = last - start + 1;

  const char *end_p = argv[2];
  const char *p;
  // Leaves p at word number start, or null when the list ends first. For 2,3 over "a b c d", start
  // goes 2, 1, 0 and p is "b".
  while ((p = find_next_token(&end_p, nullptr)) != nullptr && --start) {
  }
  if (p) {
    // Only moves end_p forward; p keeps the start. In the example above count is 2, so one more
    // word is passed and "b c" is written.
    while (--count && find_next_token(&end_p, nullptr) != nullptr) {
    }
    o = variable_buffer_output(o, p, (size_t)(end_p - p));
  }
  return o;
}

static char *func_words(char *o, char **argv, const char *funcname) {
  size_t count = 0;
  const char *it = argv[0];
  while (find_next_token(&it, nullptr)) ++count;
  // Large enough for the 20 digits of the largest 64-bit count and the NUL.
  char buf[24];
  int n = snprintf(buf, sizeof buf, "%zu", count);
  return variable_buffer_output(o, buf, (size_t)n);
}

static char *func_firstword(char *o, char **argv, const char *funcname) {
  const char *it = argv[0];
  size_t len;
  const char *p = find_next_token(&it, &len);
  if (p) o = variable_buffer_output(o, p, len);
  return o;
}

static char *func_lastword(char *o, char **argv, const char *funcname) {
  const char *it = argv[0];
  const char *last = nullptr;
  size_t lastlen = 0, len;
  const char *p;
  while ((p = find_next_token(&it, &len)) != nullptr) {
    last = p;
    lastlen = len;
  }
  if (last) o = variable_buffer_output(o, last, lastlen);
  return o;
}

// Index of the last '/' in the word (or of a '.' after it, when dots count),
// or -1.
static long last_separator(const char *word, size_t len, int dots) {
  // Searches backwards, so a '/' stops the search before a dot in a directory name is reached.
  // With dots, "src.d/foo" gives the index of the '/', not of the '.', and the callers look at the
  // character found to tell the two cases apart.
  long i = (long)len - 1;
  while (i >= 0 && word[i] != '/' && !(dots && word[i] == '.')) --i;
  return i;
}

// Serves both notdir and suffix and tells them apart by the first letter of the name in the table.
// suffix leaves out words without one, so its result may have fewer words than the list: "a.c b
// d.h" gives ".c .h".
static char *func_notdir_suffix(char *o, char **argv, const char *funcname) {
  const int is_suffix = funcname[0] == 's';
  const char *it = argv[0];
  const char *word;
  size_t len;
  int doneany = 0;
  while ((word = find_next_token(&it, &len)) != nullptr) {
    long i = last_separator(word, len, is_suffix);
    if (is_suffix) {
      if (i < 0 || word[i] != '.') continue;
      o = variable_buffer_output(o, word + i, (size_t)(len - i));
    } else {
      // Without a '/' i is -1, so this starts at word + 0 and copies the whole word. A word ending
      // in '/' adds an empty item, but its separator is still written.
      o = variable_buffer_output(o, word + i + 1, (size_t)(len - i - 1));
    }
    o = variable_buffer_output(o, " ", 1);
    doneany = 1;
  }
  return function_drop_last_space(o, doneany);
}

// Serves both basename and dir, told apart by the first letter. Both write one item for each word.
// For "src/a.c b", dir gives "src/ ./" and basename gives "src/a b".
static char *func_basename_dir(char *o, char **argv, const char *funcname) {
  const int is_basename = funcname[0] == 'b';
  const char *it = argv[0];
  const char *word;
  size_t len;
  int doneany = 0;
  while ((word = find_next_token(&it, &len)) != nullptr) {
    long i = last_separator(word, len, is_basename);
    if (!is_basename) {
      if (i >= 0)
        o = variable_buffer_output(o, word, (size_t)(i + 1));
      else
        o = variable_buffer_output(o, "./", 2);
    } else if (i >= 0 && word[i] == '.') {
      o = variable_buffer_output(o, word, (size_t)i);
    } else {
      o = variable_buffer_output(o, word, len);
    }
    o = variable_buffer_output(o, " ", 1);
    doneany = 1;
  }
  return function_drop_last_space(o, doneany);
}

// The fourth letter tells "addprefix" from "addsuffix", whose first three are the same. The fixed
// text is added as it stands, with any white space it contains.
static char *func_addsuffix_addprefix(char *o, char **argv, const char *funcname) {
  const size_t fixlen = strlen(argv[0]);
  const int is_addprefix = funcname[3] == 'p';
  const char *it = argv[1];
  const char *p;
  size_t len;
  int doneany = 0;
  while ((p = find_next_token(&it, &len)) != nullptr) {
    if (is_addprefix) o = variable_buffer_output(o, argv[0], fixlen);
    o = variable_buffer_output(o, p, len);
    if (!is_addprefix) o = variable_buffer_output(o, argv[0], fixlen);
    o = variable_buffer_output(o, " ", 1);
    doneany = 1;
  }
  return function_drop_last_space(o, doneany);
}

// filter and filter-out.

struct a_word {
  // The word after this one in the list, or null for the last.
  a_word *next;
  a_word *chain;  // an earlier word with the same text
  char *str;
  size_t length;
  // Nonzero once some pattern has matched the word. filter writes the words where it is set and
  // filter-out the others, in their original order and with duplicates kept.
  int matched;
};

struct a_pattern {
  char *str;
  // Position of the '%' within str, or null for a literal pattern.
  const char *percent;
  // Length after find_percent has handled the word, used for comparisons. orig_length is the
  // length before that and marks where save_c has to go back.
  size_t length;
  size_t orig_length;
  char save_c;
};

static unsigned long a_word_hash_1(const void *key) {
  const a_word *w = (const a_word *)key;
  return string_n_hash_1(w->str, w->length);
}

static unsigned long a_word_hash_2(const void *key) {
  const a_word *w = (const a_word *)key;
  return string_n_hash_2(w->str, w->length);
}

// Compares the lengths first, so memcmp reads only bytes both words have. The result serves
// equality in the hash table; it is not alphabetical order.
static int a_word_hash_cmp(const void *x, const void *y) {
  const a_word *a = (const a_word *)x;
  const a_word *b = (const a_word *)y;
  if (a->length != b->length) return a->length < b->length ? -1 : 1;
  return memcmp(a->str, b->str, a->length);
}

// Marks the words that match any pattern and then writes the marked ones for filter or the
// unmarked ones for filter-out. Patterns with '%' are tried against every word; literal ones go
// through a hash table or direct comparison. $(filter %.c x,a.c b.h x) gives "a.c x", and
// filter-out gives "b.h".
static char *func_filter_filterout(char *o, char **argv, const char *funcname) {
  const int is_filter = funcname[CSTRLEN("filter")] == '\0';

  size_t npats = 0, nwords = 0;
  const char *it = argv[0];
  while (find_next_token(&it, nullptr)) ++npats;
  it = argv[1];
  while (find_next_token(&it, nullptr)) ++nwords;
  if (nwords == 0) return o;

  // At least one element is requested, so an empty pattern list does not ask for zero bytes.
  // filter then writes nothing and filter-out writes every word.
  a_pattern *pats = (a_pattern *)xmalloc(xsize_mul(npats ? npats : 1, sizeof(a_pattern)));
  a_word *words = (a_word *)xmalloc(xsize_mul(nwords, sizeof(a_word)));

  size_t literals = 0;
  size_t n = 0;
  char *cursor = argv[0];
  char *p;
  size_t len;
  while ((p = find_next_token((const char **)&cursor, &len)) != nullptr) {
    a_pattern *pat = &pats[n++];
    if (*cursor != '\0') ++cursor;
    pat->str = p;
    pat->orig_length = len;
    // The character under the NUL is put back before returning, so that the pattern text is whole
    // again. The words of argv[1] are left cut apart.
    pat->save_c = p[len];
    p[len] = '\0';
    pat->percent = model_hooks.find_percent(p);
    if (pat->percent == nullptr) ++literals;
    // find_percent may have shortened the word.
    pat->length = strlen(p);
  }

  n = 0;
  cursor = argv[1];
  while ((p = find_next_token((const char **)&cursor, &len)) != nullptr) {
    a_word *w = &words[n];
    if (*cursor != '\0') ++cursor;
    p[len] = '\0';
    w->next = n + 1 < nwords ? &words[n + 1] : nullptr;
    w->chain = nullptr;
    w->str = p;
    w->length = len;
    w->matched = 0;
    ++n;
  }

  // Literal patterns are looked up in a table of the words once pairwise
  // comparison would cost more than building it.
  const int hashing = literals >= 2 && (literals >= 10 || literals * nwords >= 10);
  // Initialised, filled and freed only when hashing is set. Two literals and five words reach the
  // product of 10 and use it; two literals and four words give 8 and are compared directly.
  hash_table table;
  if (hashing) {
    hash_init(&table, nwords, a_word_hash_1, a_word_hash_2, a_word_hash_cmp);
    for (size_t i = 0; i < nwords; ++i) {
      // An equal word already in the table is returned and replaced by the new one. Chaining the
      // old one behind the new keeps all duplicates reachable, so a single lookup can mark every
      // copy.
      a_word *old = (a_word *)hash_insert(&table, &words[i]);
      if (old) words[i].chain = old;
    }
  }

  for (size_t k = 0; k < npats; ++k) {
    a_pattern *pat = &pats[k];
    if (pat->percent) {
      for (size_t i = 0; i < nwords; ++i)
        words[i].matched |= pattern_matches(pat->str, pat->percent, words[i].str);
    } else if (hashing) {
      a_word key;
      key.str = pat->str;
      key.length = pat->length;
      for (a_word *w = (a_word *)hash_find_item(&table, &key); w; w = w->chain)
        w->matched = 1;
    } else {
      for (size_t i = 0; i < nwords; ++i)
        words[i].matched |= words[i].length == pat->length &&
                            memcmp(words[i].str, pat->str, pat->length) == 0;
    }
  }

  int doneany = 0;
  for (size_t i = 0; i < nwords; ++i)
    if (is_filter ? words[i].matched : !words[i].matched) {
      o = variable_buffer_output(o, words[i].str, words[i].length);
      o = variable_buffer_output(o, " ", 1);
      doneany = 1;
    }

  for (size_t k = 0; k < npats; ++k)
    pats[k].str[pats[k].orig_length] = pats[k].save_c;
  // The items are elements of words, not separate allocations, so the table must leave them alone;
  // the array is released as a whole just after.
  if (hashing) hash_free(&table, 0);
  free(words);
  free(pats);
  return function_drop_last_space(o, doneany);
}

// ---------------------------------------------------------------------------
// Control functions.

// Trims *argp and, when something remains, expands it; null when the
// trimmed text is empty (a false condition that is never expanded).
static char *function_expand_condition(const char *arg) {
  const char *beg = arg;
  // For an empty argument this lies one before arg. strip_whitespace compares the pointers before
  // it reads, so nothing is read there, and the test below returns null.
  const char *end = arg + strlen(arg) - 1;
  strip_whitespace(&beg, &end);
  if (beg > end) return nullptr;
  return expand_argument(beg, end + 1);
}

// Expands only the branch that is chosen, so a $(shell) or $(error) in the other one has no
// effect. The condition is true when its expansion is not empty; text such as "0" or "false" is
// therefore true. argv[2] is the null terminator when no else part was written.
static char *func_if(char *o, char **argv, const char *funcname) {
  int result = 0;
  char *cond = function_expand_condition(argv[0]);
  if (cond) {
    result = cond[0] != '\0';
    free(cond);
  }
  char *branch = result ? argv[1] : argv[2];
  if (branch) {
    char *expansion = expand_argument(branch, nullptr);
    o = variable_buffer_output(o, expansion, strlen(expansion));
    free(expansion);
  }
  return o;
}

// Writes the first expansion that is not empty and leaves the arguments after it unexpanded.
// Nothing is written when all of them are empty.
static char *func_or(char *o, char **argv, const char *funcname) {
  for (; *argv; ++argv) {
    char *expansion = function_expand_condition(*argv);
    if (expansion == nullptr) continue;
    if (expansion[0] == '\0') {
      free(expansion);
      continue;
    }
    o = variable_buffer_output(o, expansion, strlen(expansion));
    free(expansion);
    break;
  }
  return o;
}

// Stops at the first empty argument, leaving later ones unexpanded and writing nothing. When none
// is empty the expansion of the last is the result: $(and a,b) gives "b".
static char *func_and(char *o, char **argv, const char *funcname) {
  for (; *argv; ++argv) {
    char *expansion = function_expand_condition(*argv);
    if (expansion == nullptr) return o;
    if (expansion[0] == '\0' || argv[1] != nullptr) {
      int empty = expansion[0] == '\0';
      free(expansion);
      if (empty) return o;
      continue;
    }
    o = variable_buffer_output(o, expansion, strlen(expansion));
    free(expansion);
  }
  return o;
}

// Expands the variable name and the list once and the body once for each word, with the variable
// set to that word. The variable lives in a scope of its own, so one of the same name outside has
// its value back afterwards. Results are joined by single spaces, and an empty result still leaves
// its separator.
static char *func_foreach(char *o, char **argv, const char *funcname) {
  char *varname = expand_argument(argv[0], nullptr);
  char *list = expand_argument(argv[1], nullptr);
  const char *body = argv[2];
  int doneany = 0;

  const size_t vlen = strlen(varname);
  push_new_variable_scope();
  define_variable(varname, vlen, "", origin_automatic, 0);
  const char *it = list;
  const char *p;
  size_t len;
  while ((p = find_next_token(&it, &len)) != nullptr) {
    // Looked up afresh: the body may have undefined the variable.
    variable *var = lookup_variable_in_set(varname, vlen, current_variable_set_list->set);
    if (var == nullptr) var = define_variable(varname, vlen, "", origin_automatic, 0);
    // The variable owns its value as a heap string, so the old one is released here and the new
    // one must come from the heap too.
    free(var->value);
    var->value = xstrndup(p, len);
    char *result = allocated_variable_expand(body);
    o = variable_buffer_output(o, result, strlen(result));
    o = variable_buffer_output(o, " ", 1);
    doneany = 1;
    free(result);
  }
  pop_variable_scope();
  free(varname);
  free(list);
  return function_drop_last_space(o, doneany);
}

// How many numbered argument variables the calls in progress define.
static size_t call_max_args = 0;

// func_call restores the count when it returns normally. Expansions left without returning skip
// that, and the count must go back to 0 before a new one starts.
void abandon_function_calls(void) { call_max_args = 0; }

// The recursion budget alone lets a function recurse deeper than any stack
// holds: runaway recursion through call stops at half the stack, with the
// message of a self-referencing variable, instead of crashing.
static void call_check_stack(const char *fname) {
  if (expand_stack_exceeded(4))
    fatal(*expanding_var, _("Recursive variable `%s' references itself (eventually)"),
          fname);
}

// Expands a user-defined variable with $(0), $(1) and so on set to the name and the arguments. It
// does so by building the reference "$(name)" and expanding that in a new scope holding the
// numbered variables. The name of a built-in function goes to its handler instead, and an
// undefined or empty variable gives nothing.
static char *func_call(char *o, char **argv, const char *funcname) {
  // No variable name holds white space at its ends; trim it for the user.
  char *fname = argv[0];
  while (ISSPACE(*fname)) ++fname;
  char *cp = fname + strlen(fname);
  while (cp > fname && ISSPACE(cp[-1])) --cp;
  *cp = '\0';
  if (*fname == '\0') return o;

  const function_table_entry *entry_p = lookup_function(fname);
  if (entry_p) {
    size_t i = 0;
    while (argv[i + 1]) ++i;
    return expand_builtin_function(o, i, argv + 1, entry_p);
  }

  size_t flen = strlen(fname);
  variable *v = lookup_variable(fname, flen);
  if (v == nullptr && opts.warn_undefined_variables_flag)
    error(reading_file, _("warning: undefined variable `%.*s'"), printf_precision(flen), fname);
  if (v == nullptr || v->value[0] == '\0') return o;

  call_check_stack(fname);
  // Room for "$(", the name, ")" and the NUL, which is flen + 4; the expansion below is given the
  // length without the NUL, flen + 3.
  char *body = (char *)xmalloc(flen + 4);
  body[0] = '$';
  body[1] = '(';
  memcpy(body + 2, fname, flen);
  body[flen + 2] = ')';
  body[flen + 3] = '\0';

  push_new_variable_scope();
  size_t i = 0;
  char num[24];
  for (; *argv; ++i, ++argv) {
    int n = snprintf(num, sizeof num, "%zu", i);
    define_variable(num, (size_t)n, i == 0 ? fname : *argv, origin_automatic, 0);
  }
  // Hide the higher-numbered arguments of enclosing calls.
  for (; i < call_max_args; ++i) {
    int n = snprintf(num, sizeof num, "%zu", i);
    define_variable(num, (size_t)n, "", origin_automatic, 0);
  }

  // The body may refer to itself. Only the outermost call of a variable
  // grants the budget; nested calls keep counting it down, so runaway
  // recursion ends with the self-reference error instead of exhausting
  // the stack.
  unsigned int saved_budget = v->recursion_budget;
  if (saved_budget == 0) v->recursion_budget = 32767;
  size_t saved_args = call_max_args;
  // i is now the larger of this call's count and the enclosing one. If an outer call defined 0 to
  // 3 and this one defines 0 and 1, then 2 and 3 were set empty and the count stays 4 for calls
  // nested deeper.
  call_max_args = i;
  o = variable_expand_string(o, body, flen + 3);
  call_max_args = saved_args;
  v->recursion_budget = saved_budget;
  pop_variable_scope();
  free(body);
  // variable_expand_string leaves o at the start of the expanded text, while a handler has to
  // return its end.
  return o + strlen(o);
}

// ---------------------------------------------------------------------------
// Meta functions.

static char *func_eval(char *o, char **argv, const char *funcname) {
  // Reading the text as rules and assignments expands variables too. The private buffer keeps that
  // from writing over the partly built expansion o points into; it is given back when the function
  // returns, and eval itself adds nothing.
  function_buffer_swap swap;
  function_hooks.eval_buffer(argv[0]);
  return o;
}

// Writes the value as it was defined, with its references unexpanded. An undefined variable gives
// nothing.
static char *func_value(char *o, char **argv, const char *funcname) {
  variable *v = lookup_variable(argv[0], strlen(argv[0]));
  if (v) o = variable_buffer_output(o, v->value, strlen(v->value));
  return o;
}

static char *func_origin(char *o, char **argv, const char *funcname) {
  variable *v = lookup_variable(argv[0], strlen(argv[0]));
  const char *name = "undefined";
  if (v) switch (v->origin) {
      case origin_default: name = "default"; break;
      case origin_environment: name = "environment"; break;
      case origin_file: name = "file"; break;
      case origin_env_override: name = "environment override"; break;
      case origin_command_line: name = "command line"; break;
      case origin_override: name = "override"; break;
      case origin_automatic: name = "automatic"; break;
      case origin_invalid: assert(!"invalid variable origin"); break;
    }
  return variable_buffer_output(o, name, strlen(name));
}

static char *func_flavor(char *o, char **argv, const char *funcname) {
  variable *v = lookup_variable(argv[0], strlen(argv[0]));
  const char *name = v == nullptr ? "undefined" : v->recursive ? "recursive" : "simple";
  return variable_buffer_output(o, name, strlen(name));
}

// Serves error, warning and info, chosen by the first letter of the name. error ends the program
// and does not return here; the other two print the message and expand to nothing.
static char *func_error(char *o, char **argv, const char *funcname) {
  // Reached through call the text may come in several pieces: put the
  // commas back between them.
  const char *msg = argv[0];
  char *joined = nullptr;
  if (argv[0] && argv[1]) {
    size_t len = 0;
    // One extra byte for each piece pays for the commas and the NUL: "a" and "b" need 4 bytes for
    // "a,b".
    for (char **a = argv; *a; ++a) len += strlen(*a) + 1;
    joined = (char *)xmalloc(len);
    char *p = joined;
    for (char **a = argv; *a; ++a) {
      if (a != argv) *p++ = ',';
      size_t l = strlen(*a);
      memcpy(p, *a, l);
      p += l;
    }
    *p = '\0';
    msg = joined;
  }
  switch (funcname[0]) {
    case 'e':
      fatal(reading_file, "%s", msg);
    case 'w':
      error(reading_file, "%s", msg);
      break;
    case 'i':
      // info goes to standard output without a file position. The flush keeps the line in order
      // with what commands started later print.
      printf("%s\n", msg);
      fflush(stdout);
      break;
    default:
      assert(!"func_error called for another function");
  }
  free(joined);
  return o;
}

// ---------------------------------------------------------------------------
// File-system and shell functions.

char *string_glob(char *line) {
  // One buffer is reused by all calls and grows as needed, so the returned text stands only until
  // the next call. It is not to be freed by the caller.
  static char *result = nullptr;
  static size_t length;
  nameseq *chain = PARSE_FILE_SEQ(&line, nameseq, '\0', nullptr,
                                  PARSE_NO_STRIP | PARSE_EXISTING_ONLY | PARSE_NO_CACHE);
  if (result == nullptr) {
    length = 100;
    result = (char *)xmalloc(length);
  }
  size_t idx = 0;
  while (chain != nullptr) {
    nameseq *next = chain->next;
    size_t len = strlen(chain->name);
    // The 1 is for the space after the name. The last space becomes the closing NUL, so no further
    // byte is needed. Growing by twice the needed size is enough because idx is at most the old
    // length.
    if (idx + len + 1 > length) {
      length = xsize_add(length, xsize_mul(len + 1, 2));
      result = (char *)xrealloc(result, length);
    }
    memcpy(&result[idx], chain->name, len);
    idx += len;
    result[idx++] = ' ';
    // The names were not cached: they are ours to release.
    free((char *)chain->name);
    free(chain);
    chain = next;
  }
  result[idx == 0 ? 0 : idx - 1] = '\0';
  return result;
}

static char *func_wildcard(char *o, char **argv, const char *funcname) {
  char *p = string_glob(argv[0]);
  return variable_buffer_output(o, p, strlen(p));
}

// Size of the path buffers, counting the NUL: words of 1024 characters or more are left out of the
// results.
#define FUNCTION_PATH_MAX 1024

static char *func_realpath(char *o, char **argv, const char *funcname) {
  const char *it = argv[0];
  const char *path;
  size_t len;
  int doneany = 0;
  char in[FUNCTION_PATH_MAX];
  while ((path = find_next_token(&it, &len)) != nullptr) {
    if (len >= FUNCTION_PATH_MAX) continue;
    memcpy(in, path, len);
    in[len] = '\0';
    // Let the C library size the result: it may exceed our own limit.
    char *out = realpath(in, nullptr);
    if (out) {
      o = variable_buffer_output(o, out, strlen(out));
      o = variable_buffer_output(o, " ", 1);
      doneany = 1;
      free(out);
    }
  }
  return function_drop_last_space(o, doneany);
}

// Makes name absolute and removes ".", ".." and repeated slashes by working on the text alone: the
// file need not exist and symbolic links are not followed. With "/w" as the starting directory,
// "a/../b//c" gives "/w/b/c". apath must have room for FUNCTION_PATH_MAX bytes. Returns null for
// an empty name, an unknown starting directory or a result that is too long.
char *abspath(const char *name, char *apath) {
  if (name[0] == '\0' || apath == nullptr) return nullptr;
  char *const limit = apath + FUNCTION_PATH_MAX;
  char *dest;
  if (name[0] != '/') {
    // Empty when the working directory could not be read at start.
    if (starting_directory == nullptr || starting_directory[0] == '\0') return nullptr;
    size_t n = strlen(starting_directory);
    if (n >= FUNCTION_PATH_MAX) return nullptr;
    memcpy(apath, starting_directory, n + 1);
    dest = apath + n;
    if (dest == apath) *dest++ = '/';
  } else {
    apath[0] = '/';
    dest = apath + 1;
  }

  const char *start = name;
  for (;;) {
    while (*start == '/') ++start;
    const char *end = start;
    while (*end != '\0' && *end != '/') ++end;
    size_t len = (size_t)(end - start);
    if (len == 0) break;
    if (len == 1 && start[0] == '.') {
      // Nothing to add.
    } else if (len == 2 && start[0] == '.' && start[1] == '.') {
      // Back up over the last component; the root stays.
      if (dest > apath + 1) {
        // Steps back first, because an earlier ".." may have left a '/' at the end. From "/w/",
        // after "a/..", a second ".." passes that slash, then the "w", and stops at the root.
        --dest;
        while (dest > apath + 1 && dest[-1] != '/') --dest;
      }
    } else {
      if (dest[-1] != '/') *dest++ = '/';
      // Keeps one byte free for the closing NUL. The '/' just written still fits, since dest was
      // below limit before it.
      if (dest + len >= limit) return nullptr;
      memcpy(dest, start, len);
      dest += len;
    }
    start = end;
  }
  // A ".." may leave a slash at the end, as in "/w/" from "a/..". It is removed unless it is the
  // root itself.
  if (dest > apath + 1 && dest[-1] == '/') --dest;
  *dest = '\0';
  return apath;
}

static char *func_abspath(char *o, char **argv, const char *funcname) {
  const char *it = argv[0];
  const char *path;
  size_t len;
  int doneany = 0;
  char in[FUNCTION_PATH_MAX];
  char out[FUNCTION_PATH_MAX];
  while ((path = find_next_token(&it, &len)) != nullptr) {
    if (len >= FUNCTION_PATH_MAX) continue;
    memcpy(in, path, len);
    in[len] = '\0';
    if (abspath(in, out)) {
      o = variable_buffer_output(o, out, strlen(out));
      o = variable_buffer_output(o, " ", 1);
      doneany = 1;
    }
  }
  return function_drop_last_space(o, doneany);
}

// Turns newlines into spaces in place, drops the ones at the end and the '\r' of each "\r\n", and
// stores the new length. "a\nb\n\n" becomes "a b": five characters are written, but keep is 3
// after the "b". Text behind a NUL byte is cut off. The buffer needs one byte beyond *length for
// the closing NUL.
void fold_newlines(char *buffer, size_t *length) {
  size_t dst = 0;
  size_t keep = 0;  // length up to the last character not from a newline
  for (size_t src = 0; src < *length && buffer[src] != '\0'; ++src) {
    if (buffer[src] == '\r' && src + 1 < *length && buffer[src + 1] == '\n') continue;
    if (buffer[src] == '\n') {
      buffer[dst++] = ' ';
    } else {
      buffer[dst++] = buffer[src];
      keep = dst;
    }
  }
  buffer[keep] = '\0';
  *length = keep;
}

// Runs a command and writes its standard output with newlines folded. The output is read to its
// end before the command is waited for; the other order would block for good once the command had
// filled the pipe. Failures to make the pipe or the process are reported and expand to nothing.
static char *func_shell(char *o, char **argv, const char *funcname) {
#ifdef TUND_FUZZ
  // Nothing a fuzz input says is ever run.
  return o;
#else
  char *batch_filename = nullptr;
  char **command_argv = function_hooks.construct_command_argv(argv[0], nullptr, nullptr, 0, &batch_filename);
  if (command_argv == nullptr) return o;
  // The command may change any rule file read so far.
  function_hooks.forget_read_mtimes();
  // No worker thread runs while the process is made, and nothing read
  // ahead outlives the command, which may change any file; nor do the
  // descriptors held ahead take the place of the pipe's.
  workers_quiesce();

  char *error_prefix;
  if (reading_file && reading_file->filenm) {
    size_t n = strlen(reading_file->filenm) + 32;
    error_prefix = (char *)xmalloc(n);
    snprintf(error_prefix, n, "%s:%lu: ", reading_file->filenm, reading_file->lineno);
  } else {
    error_prefix = xstrdup("");
  }

  int pipedes[2];
  // Close-on-exec keeps the ends out of every other process; the child
  // gets the write end as its standard output through dup2.
  if (pipe2(pipedes, O_CLOEXEC) < 0) {
    perror_with_name(error_prefix, "pipe");
    free(command_argv[0]);
    free(command_argv);
    free(error_prefix);
    return o;
  }
  function_fd read_end(pipedes[0]);
  function_fd write_end(pipedes[1]);

  // Text still held in the stdio buffers has to go out first, so that it appears before anything
  // the command prints.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = function_hooks.spawn(0, write_end.fd, command_argv, environ);
  free(command_argv[0]);
  free(command_argv);
  if (pid < 0) {
    perror_with_name(error_prefix, "fork");
    free(error_prefix);
    return o;
  }
  free(error_prefix);

  shell_function_pid = (int)pid;
  shell_function_completed = 0;
  // The command now holds the write end. While this process kept its own copy open, read would not
  // report the end of the output.
  write_end.reset();

  // Grow geometrically so that a command printing megabytes is read in
  // linear time.
  size_t maxlen = 200;
  size_t i = 0;
  char *buffer = (char *)xmalloc(maxlen + 1);
  for (;;) {
    // The buffer has one byte more than maxlen, for the closing NUL. The sizes go 200, 712, 1424
    // and then double.
    if (i == maxlen) {
      maxlen = xsize_add(maxlen, maxlen < 512 ? 512 : maxlen);
      buffer = (char *)xrealloc(buffer, xsize_add(maxlen, 1));
    }
    ssize_t cc;
    // A signal, such as one for another child that ended, may interrupt the read. Without the
    // retry the output would be cut short.
    do cc = read(read_end.fd, buffer + i, maxlen - i);
    while (cc < 0 && errno == EINTR);
    if (cc <= 0) break;
    i += (size_t)cc;
  }
  buffer[i] = '\0';
  read_end.reset();

  while (shell_function_completed == 0) function_hooks.reap_children(1, 0);
  shell_function_pid = 0;

  if (shell_function_completed == -1) {
    // The command did not run; what it printed explains why.
    fputs(buffer, stderr);
    fflush(stderr);
  } else {
    fold_newlines(buffer, &i);
    o = variable_buffer_output(o, buffer, i);
  }
  free(buffer);
  return o;
#endif
}

// ---------------------------------------------------------------------------
// The function table and dispatch.

#define FT_ENTRY(name, min, max, expand, func) \
  { name, (unsigned char)CSTRLEN(name), min, max, expand, func }

// Name, minimum and maximum number of arguments, whether they are expanded first, and the handler.
// A maximum of 0 means no limit. With a limit, the last argument takes the rest of the text with
// its commas, so $(info a,b) prints "a,b". Handlers shared by several names tell them apart by
// single letters, so a new name for one of them must differ in that place.
static const function_table_entry function_table_init[] = {
    FT_ENTRY("abspath", 0, 1, 1, func_abspath),
    FT_ENTRY("addprefix", 2, 2, 1, func_addsuffix_addprefix),
    FT_ENTRY("addsuffix", 2, 2, 1, func_addsuffix_addprefix),
    FT_ENTRY("basename", 0, 1, 1, func_basename_dir),
    FT_ENTRY("dir", 0, 1, 1, func_basename_dir),
    FT_ENTRY("notdir", 0, 1, 1, func_notdir_suffix),
    FT_ENTRY("subst", 3, 3, 1, func_subst),
    FT_ENTRY("suffix", 0, 1, 1, func_notdir_suffix),
    FT_ENTRY("filter", 2, 2, 1, func_filter_filterout),
    FT_ENTRY("filter-out", 2, 2, 1, func_filter_filterout),
    FT_ENTRY("findstring", 2, 2, 1, func_findstring),
    FT_ENTRY("firstword", 0, 1, 1, func_firstword),
    FT_ENTRY("flavor", 0, 1, 1, func_flavor),
    FT_ENTRY("join", 2, 2, 1, func_join),
    FT_ENTRY("lastword", 0, 1, 1, func_lastword),
    FT_ENTRY("patsubst", 3, 3, 1, func_patsubst),
    FT_ENTRY("realpath", 0, 1, 1, func_realpath),
    FT_ENTRY("shell", 0, 1, 1, func_shell),
    FT_ENTRY("sort", 0, 1, 1, func_sort),
    FT_ENTRY("strip", 0, 1, 1, func_strip),
    FT_ENTRY("wildcard", 0, 1, 1, func_wildcard),
    FT_ENTRY("word", 2, 2, 1, func_word),
    FT_ENTRY("wordlist", 3, 3, 1, func_wordlist),
    FT_ENTRY("words", 0, 1, 1, func_words),
    FT_ENTRY("origin", 0, 1, 1, func_origin),
    FT_ENTRY("foreach", 3, 3, 0, func_foreach),
    FT_ENTRY("call", 1, 0, 1, func_call),
    FT_ENTRY("info", 0, 1, 1, func_error),
    FT_ENTRY("error", 0, 1, 1, func_error),
    FT_ENTRY("warning", 0, 1, 1, func_error),
    FT_ENTRY("if", 2, 3, 0, func_if),
    FT_ENTRY("or", 1, 0, 0, func_or),
    FT_ENTRY("and", 1, 0, 0, func_and),
    FT_ENTRY("value", 0, 1, 1, func_value),
    FT_ENTRY("eval", 0, 1, 1, func_eval),
};

#define FUNCTION_TABLE_ENTRIES (sizeof function_table_init / sizeof function_table_init[0])
static_assert(FUNCTION_TABLE_ENTRIES == 35);

static hash_table function_table;

static unsigned long function_table_entry_hash_1(const void *key) {
  const function_table_entry *e = (const function_table_entry *)key;
  return string_n_hash_1(e->name, e->len);
}

static unsigned long function_table_entry_hash_2(const void *key) {
  const function_table_entry *e = (const function_table_entry *)key;
  return string_n_hash_2(e->name, e->len);
}

// The name in a lookup key points into the text being expanded and has no NUL at its end, so the
// length decides first and limits the comparison.
static int function_table_entry_hash_cmp(const void *x, const void *y) {
  const function_table_entry *a = (const function_table_entry *)x;
  const function_table_entry *b = (const function_table_entry *)y;
  if (a->len != b->len) return a->len < b->len ? -1 : 1;
  return strncmp(a->name, b->name, a->len);
}

// Must run before the first lookup; until then lookup_function recognises no name. The table
// refers to the static entries and does not own them.
void hash_init_function_table(void) {
  hash_init(&function_table, FUNCTION_TABLE_ENTRIES * 2, function_table_entry_hash_1,
            function_table_entry_hash_2, function_table_entry_hash_cmp);
  hash_load(&function_table, (void *)function_table_init, FUNCTION_TABLE_ENTRIES,
            sizeof(function_table_entry));
}

// Returns the entry when s starts with a function name followed by a blank or the end of the
// string, otherwise null. "subst a,b,c" is a call, while "subst)" is not and is left to be taken
// as a variable.
const function_table_entry *lookup_function(const char *s) {
  const char *e = s;
  while ((*e >= 'a' && *e <= 'z') || *e == '-') ++e;
  // The length is kept in an unsigned char. Without the limit, a run of 260 letters would be
  // looked up as one of length 4.
  if (e == s || e - s > UCHAR_MAX) return nullptr;
  if (*e != '\0' && !ISBLANK(*e)) return nullptr;
  if (function_table.size == 0) return nullptr;
  function_table_entry key;
  key.name = s;
  key.len = (unsigned char)(e - s);
  return (const function_table_entry *)hash_find_item(&function_table, &key);
}

char *expand_builtin_function(char *o, size_t argc, char **argv,
                              const function_table_entry *entry_p) {
  if (argc < entry_p->minimum_args)
    fatal(*expanding_var, _("insufficient number of arguments (%d) to function `%s'"),
          (int)argc, entry_p->name);
  // A call with no arguments at all (only reachable through call) gives
  // the handler one empty argument, as a written call always has.
  static char empty[1];
  char *noargs[2] = {empty, nullptr};
  if (argc == 0) {
    // Cleared for each use, since handlers may write into their arguments.
    empty[0] = '\0';
    argv = noargs;
  }
  return entry_p->func_ptr(o, argv, entry_p->name);
}

// Finds the next comma in [ptr, end) that is not inside a nested pair of the given delimiters, or
// null when the current argument is the last. In "$(f a,b),c" the comma before "c" is returned.
// Only the delimiters of the call itself count, so within parentheses a comma between braces still
// separates.
char *find_next_argument(char startparen, char endparen, const char *ptr,
                         const char *end) {
  long count = 0;
  for (; ptr < end; ++ptr) {
    if (*ptr == startparen) {
      ++count;
    } else if (*ptr == endparen) {
      if (--count < 0) return nullptr;
    } else if (*ptr == ',' && count == 0) {
      return (char *)ptr;
    }
  }
  return nullptr;
}

// Calls the function with arguments split in a private copy [beg, end),
// known as such for the time of the call. Out of line: the calls whose
// arguments lie in a copy already, as most of deep nesting does, keep a
// smaller frame.
[[gnu::noinline]] static char *function_call_in_copy(char *o, size_t argc, char **argv,
                                                     const function_table_entry *entry_p,
                                                     const char *beg, const char *end) {
  // Calls nest, so the range of the enclosing call is saved and put back. It must not stay set
  // after the return, because the copy is released then.
  expand_private_range saved = expand_private;
  expand_private = {beg, end};
  o = expand_builtin_function(o, argc, argv, entry_p);
  expand_private = saved;
  return o;
}

// *stringp points at the opening delimiter. Returns 0 and changes nothing when no function name
// follows, so the caller can try a variable reference. Otherwise it expands the call, leaves
// *stringp on the closing delimiter, sets *op to the end of the output and returns 1.
int handle_function(char **op, const char **stringp) {
  const char openparen = **stringp;
  const char closeparen = openparen == '(' ? ')' : '}';
  const function_table_entry *entry_p = lookup_function(*stringp + 1);
  if (entry_p == nullptr) return 0;

  const char *beg = next_token(*stringp + 1 + entry_p->len);
  // Find the end of the call, counting commas to size the argument array.
  long count = 0;
  // Commas in nested calls are counted too, so this is an upper bound used only to size the array.
  // The real number of arguments is found by the splitting below.
  unsigned long nargs = 1;
  const char *end = beg;
  for (; *end != '\0'; ++end) {
    if (*end == ',') {
      ++nargs;
    } else if (*end == openparen) {
      ++count;
    } else if (*end == closeparen && --count < 0) {
      break;
    }
  }
  if (count >= 0)
    fatal(*expanding_var, _("unterminated call to function `%s': missing `%c'"),
          entry_p->name, closeparen);
  *stringp = end;

  if (entry_p->maximum_args && nargs > entry_p->maximum_args)
    nargs = entry_p->maximum_args;
  // Up to 15 arguments and the closing null pointer fit on the stack; longer lists use the heap.
  char *small[16];
  char **argv = nargs + 1 <= 16 ? small : (char **)xmalloc(xsize_mul(nargs + 1, sizeof(char *)));
  char **argvp = argv;
  size_t argc = 0;
  char *abeg = nullptr;
  bool in_place = false;

  if (entry_p->expand_args) {
    // p may equal end: a comma right before the closing delimiter leaves one more, empty argument.
    // After the last argument p is end + 1 and the loop stops.
    for (const char *p = beg; p <= end; ++argvp) {
      const char *next;
      ++argc;
      // At the maximum the argument runs to the end without a search for commas, which keeps the
      // later ones as part of its text.
      if (argc == entry_p->maximum_args ||
          (next = find_next_argument(openparen, closeparen, p, end)) == nullptr)
        next = end;
      *argvp = expand_argument(p, next);
      p = next + 1;
    }
  } else {
    // The arguments are split with NULs: in place, for the time of the
    // call, when the text is a private copy already, else in a copy.
    size_t len = (size_t)(end - beg);
    // Text that already lies in a private copy may be changed for a while, which saves copying the
    // remaining text again at each level of nested control functions.
    in_place = expand_private_p(beg, end);
    if (in_place) {
      abeg = const_cast<char *>(beg);
    } else {
      abeg = (char *)xmalloc(len + 1);
      memcpy(abeg, beg, len);
      abeg[len] = '\0';
    }
    char *aend = abeg + len;
    for (char *p = abeg; p <= aend; ++argvp) {
      char *next;
      ++argc;
      if (argc == entry_p->maximum_args ||
          (next = find_next_argument(openparen, closeparen, p, aend)) == nullptr)
        next = aend;
      *argvp = p;
      // Each argument ends at a comma or at the closing delimiter.
      *next = '\0';
      p = next + 1;
    }
  }
  *argvp = nullptr;

  if (!entry_p->expand_args && !in_place)
    *op = function_call_in_copy(*op, argc, argv, entry_p, abeg, abeg + (end - beg));
  else
    *op = expand_builtin_function(*op, argc, argv, entry_p);

  // Each argument was expanded into its own heap string. Handlers may change the characters but
  // must leave the pointers in argv alone, since they are what is freed here.
  if (entry_p->expand_args)
    for (argvp = argv; *argvp; ++argvp) free(*argvp);
  if (in_place) {
    // Put back the commas and the closing delimiter.
    for (argvp = argv + 1; *argvp; ++argvp) (*argvp)[-1] = ',';
    // The last argument ended with a NUL at this place. An enclosing call may still have to read
    // the text, so it must be as it was before.
    abeg[end - beg] = closeparen;
  } else {
    free(abeg);
  }
  if (argv != small) free(argv);
  return 1;
}
