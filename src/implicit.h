// The implicit rule search.
#pragma once

#include <cstddef>

struct file;

// 1 when a pattern rule was found and attached to file.
int try_implicit_rule(file *f, unsigned int depth);
int pattern_search(file *f, int archive, unsigned int depth,
                   unsigned int recursions);
// Word splitter for second expansion: start of next word or null.
const char *get_next_word(const char *buffer, size_t *length);
