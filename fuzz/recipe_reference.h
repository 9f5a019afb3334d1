// The words a POSIX shell makes of a simple command written with words,
// blanks, single quotes and backslashes only: the reference the recipe
// target compares the direct split with. recipe_reference_check compares
// this reference itself with /bin/sh over the seed lines.
#pragma once

#include <cstring>
#include <string>
#include <vector>

struct recipe_reference {
  bool plain;                      // no other shell syntax: the words are known
  bool reserved;                   // not plain only for its first word, a reserved word
  std::vector<std::string> words;  // when plain
  size_t rest;                     // offset of the newline that ends the command,
  bool has_rest;                   // or none
};

// Characters whose meaning to the shell goes beyond a literal character
// when not quoted (some only in certain places, all counted here).
inline bool recipe_special_p(unsigned char c) {
  return strchr("#;\"*?[]&|<>(){}$`^~!", c) != nullptr && c != '\0';
}

// Words that as the unquoted first word of a command make it more than a
// simple command, in the shells a /bin/sh may be.
inline bool recipe_reserved_p(const std::string &w) {
  static const char *const reserved[] = {"case", "do",   "done",  "elif",     "else",
                                         "esac", "fi",   "for",   "if",       "in",
                                         "then", "until", "while", "function", "select",
                                         "time", "coproc", "[[",   "]]",       nullptr};
  for (const char *const *r = reserved; *r != nullptr; ++r)
    if (w == *r) return true;
  return false;
}

// Splits text[0, len) as the shell would split the first command of it.
inline recipe_reference recipe_reference_split(const char *text, size_t len) {
  recipe_reference r;
  r.plain = true;
  r.reserved = false;
  r.has_rest = false;
  r.rest = 0;
  std::string cur;
  bool have_word = false;     // cur holds a word, maybe an empty quoted one
  bool first_quoted = false;  // the first word had quoting in it
  bool in_quote = false;
  bool first_has_equals = false;
  size_t i = 0;
  auto end_word = [&] {
    if (have_word) r.words.push_back(cur);
    cur.clear();
    have_word = false;
  };
  while (i < len) {
    unsigned char c = (unsigned char)text[i];
    if (in_quote) {
      if (c == '\'')
        in_quote = false;
      else
        cur += (char)c;
      ++i;
      continue;
    }
    if (c == '\'') {
      in_quote = true;
      have_word = true;
      if (r.words.empty()) first_quoted = true;
      ++i;
    } else if (c == '\\') {
      if (i + 1 == len) {
        // A backslash that ends the text stands for itself.
        cur += '\\';
        have_word = true;
        ++i;
      } else if (text[i + 1] == '\n') {
        i += 2;  // a continuation: the two characters go, the word goes on
      } else {
        cur += text[i + 1];
        have_word = true;
        if (r.words.empty()) first_quoted = true;
        i += 2;
      }
    } else if (c == ' ' || c == '\t') {
      end_word();
      ++i;
    } else if (c == '\n') {
      r.has_rest = true;
      r.rest = i;
      break;
    } else if (recipe_special_p(c)) {
      r.plain = false;
      return r;
    } else {
      if (c == '=' && r.words.empty()) first_has_equals = true;
      cur += (char)c;
      have_word = true;
      ++i;
    }
  }
  if (in_quote) {
    r.plain = false;
    return r;
  }
  end_word();
  // An assignment prefix or a reserved word is shell syntax.
  if (first_has_equals) r.plain = false;
  if (!r.words.empty() && !first_quoted && recipe_reserved_p(r.words[0]))
    r.plain = false, r.reserved = true;
  return r;
}
