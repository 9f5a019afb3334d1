// Messages, allocation and the token scanners.
#include "misc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "main.h"

static void print_prefix(FILE *out, const floc *flocp, const char *marker) {
  if (flocp != nullptr && flocp->filenm != nullptr)
    fprintf(out, "%s:%lu: ", flocp->filenm, flocp->lineno);
  else if (tundlevel == 0)
    fprintf(out, "%s: ", program);
  else
    fprintf(out, "%s[%u]: ", program, tundlevel);
  if (marker) fputs(marker, out);
}

void message(int prefix, const char *fmt, ...) {
  log_working_directory(1);
  if (fmt != nullptr) {
    if (prefix) {
      if (tundlevel == 0)
        printf("%s: ", program);
      else
        printf("%s[%u]: ", program, tundlevel);
    }
    va_list args;
    va_start(args, fmt);
    vfprintf(stdout, fmt, args);
    va_end(args);
    putchar('\n');
  }
  fflush(stdout);
}

void error(const floc *flocp, const char *fmt, ...) {
  log_working_directory(1);
  print_prefix(stderr, flocp, nullptr);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  putc('\n', stderr);
  fflush(stderr);
}

void fatal(const floc *flocp, const char *fmt, ...) {
  log_working_directory(1);
  print_prefix(stderr, flocp, "*** ");
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputs(_(".  Stop.\n"), stderr);
  die(2);
}

void perror_with_name(const char *str, const char *name) {
  const char *err = strerror(errno);
  error(NILF, _("%s%s: %s"), str, name, err);
}

void pfatal_with_name(const char *name) {
  const char *err = strerror(errno);
  fatal(NILF, _("%s: %s"), name, err);
}

[[noreturn]] static void out_of_memory(void) { fatal(NILF, _("virtual memory exhausted")); }

// operator new failures end the run the same way.
static struct install_new_handler {
  install_new_handler() { std::set_new_handler(out_of_memory); }
} new_handler_installer;

void *xmalloc(size_t size) {
  void *result = malloc(size ? size : 1);
  if (result == nullptr) out_of_memory();
  return result;
}

void *xcalloc(size_t size) {
  void *result = calloc(size ? size : 1, 1);
  if (result == nullptr) out_of_memory();
  return result;
}

void *xrealloc(void *ptr, size_t size) {
  if (!size) size = 1;
  void *result = ptr ? realloc(ptr, size) : malloc(size);
  if (result == nullptr) out_of_memory();
  return result;
}

char *xstrdup(const char *s) {
  char *result = strdup(s);
  if (result == nullptr) out_of_memory();
  return result;
}

char *xstrndup(const char *s, size_t n) {
  char *result = static_cast<char *>(xmalloc(n + 1));
  size_t len = strnlen(s, n);
  memcpy(result, s, len);
  result[len] = '\0';
  return result;
}

const char *concat(unsigned int num, ...) {
  static unsigned int rlen = 0;
  static char *result = nullptr;
  unsigned int ri = 0;
  va_list args;
  va_start(args, num);
  while (num-- > 0) {
    const char *s = va_arg(args, const char *);
    unsigned int l = s ? (unsigned int)strlen(s) : 0;
    if (l == 0) continue;
    if (ri + l > rlen) {
      rlen = ((rlen ? rlen : 60) + l) * 2;
      result = static_cast<char *>(xrealloc(result, rlen));
    }
    memcpy(result + ri, s, l);
    ri += l;
  }
  va_end(args);
  if (ri >= rlen) {
    rlen = (rlen ? rlen : 60) * 2;
    result = static_cast<char *>(xrealloc(result, rlen));
  }
  result[ri] = '\0';
  return result;
}

char *lindex(const char *s, const char *limit, int c) {
  while (s < limit)
    if (*s++ == c) return const_cast<char *>(s - 1);
  return nullptr;
}

char *end_of_token(const char *s) {
  while (*s != '\0' && !ISBLANK(*s)) ++s;
  return const_cast<char *>(s);
}

char *next_token(const char *s) {
  while (ISBLANK(*s)) ++s;
  return const_cast<char *>(s);
}

char *find_next_token(const char **ptr, unsigned int *lengthptr) {
  const char *p = next_token(*ptr);
  if (*p == '\0') return nullptr;
  *ptr = end_of_token(p);
  if (lengthptr != nullptr) *lengthptr = (unsigned int)(*ptr - p);
  return const_cast<char *>(p);
}

void print_spaces(unsigned int n) {
  while (n-- > 0) putchar(' ');
}

int alpha_compare(const void *v1, const void *v2) {
  const char *s1 = *static_cast<const char *const *>(v1);
  const char *s2 = *static_cast<const char *const *>(v2);
  if (*s1 != *s2) return (unsigned char)*s1 - (unsigned char)*s2;
  return strcmp(s1, s2);
}

void user_access(void) {}
void tund_access(void) {}
void child_access(void) {}

void close_stdout(void) {
  int prev_fail = ferror(stdout);
  int fclose_fail = fclose(stdout);
  if (prev_fail || fclose_fail) {
    if (fclose_fail)
      error(NILF, _("write error: %s"), strerror(errno));
    else
      error(NILF, _("write error"));
    _exit(1);
  }
}
