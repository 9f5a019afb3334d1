// The expansion engine: variable references into the variable buffer.
#pragma once

#include "misc.h"

struct file;
struct variable;
struct variable_set_list;

extern char *variable_buffer;
extern const floc **expanding_var;

// Appends length bytes of string at ptr (which stays valid relative to the
// buffer); returns the new output position. A buffer that cannot grow to
// hold them ends the run through out_of_memory.
char *variable_buffer_output(char *ptr, const char *string, size_t length);
// The capacity the buffer takes when it must grow from cap to hold len
// bytes: len and 100 more, or twice cap when that is larger; out_of_memory
// when that does not fit in size_t.
size_t variable_buffer_grown_size(size_t cap, size_t len);
char *initialize_variable_output(void);
// Expands length bytes (-1: to NUL) at line into the buffer at o (null: the
// start); NUL-terminates; returns the start of the expanded text.
char *variable_expand_string(char *line, const char *string, long length);
char *variable_expand(const char *line);
char *variable_expand_for_file(const char *line, file *f);
char *allocated_variable_expand_for_file(const char *line, file *f);
#define allocated_variable_expand(line) allocated_variable_expand_for_file(line, (file *)0)
// Heap copy of the expansion of [str, end) (end null: to NUL).
char *expand_argument(const char *str, const char *end);
// Heap string: v's value expanded with loop detection.
char *recursively_expand_for_file(variable *v, file *f);
#define recursively_expand(v) recursively_expand_for_file((v), (file *)0)
char *reference_variable(char *o, const char *name, size_t length);
char *variable_append(const char *name, size_t length,
                      const variable_set_list *set);
char *allocated_variable_append(const variable *v);
// 1 when the stack used since the outermost expansion in progress began
// exceeds eighths/8 of the stack limit (at most 64 MB); deep recursion
// stops with an error there.
int expand_stack_exceeded(unsigned int eighths);
// Forgets the expansions in progress, for a driver that goes on after a
// fatal error left them unfinished (the nesting of the next expansion then
// counts from that one).
void expand_abandon(void);
// The private copy of a piece of text that expansion scans now ([begin,
// end), its NUL at end), or nulls. A piece inside it may be ended with a
// NUL in place for the time it is expanded instead of being copied, so
// nested calls share one copy of the text. Whoever makes such a copy sets
// it while the copy is expanded and puts the one before back.
struct expand_private_range {
  const char *begin, *end;
};
extern expand_private_range expand_private;
inline bool expand_private_p(const char *beg, const char *end) {
  return beg >= expand_private.begin && end < expand_private.end;
}
void install_variable_buffer(char **bufp, size_t *lenp);
void restore_variable_buffer(char *buf, size_t len);
