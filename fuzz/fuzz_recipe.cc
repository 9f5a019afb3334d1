// Recipe lines turned into argument vectors, as the job code does before it
// runs them (nothing is run). A line the direct split takes must give the
// words the shell would give; any other line must reach the shell whole.
// The first byte chooses the settings: bit 0 .ONESHELL, bit 1 no rest
// position wanted (as for $(shell)), bit 2 ".SHELLFLAGS = -ec", bit 3 a
// SHELL other than /bin/sh, bit 4 an IFS of blanks, bit 5 an IFS with
// another character.
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "recipe_reference.h"

static void recipe_fail(const char *what, const char *line, char **argv,
                        const recipe_reference &want) {
  fprintf(stderr, "recipe: %s\nline: [%s]\ngot:", what, line);
  for (char **a = argv; a != nullptr && *a != nullptr; ++a) fprintf(stderr, " [%s]", *a);
  fprintf(stderr, "\nshell words:");
  for (const std::string &w : want.words) fprintf(stderr, " [%s]", w.c_str());
  fprintf(stderr, "\n");
  abort();
}

// The block the words live in: the first word's (the vector owns it).
static char *argv_owner(char **argv) {
  char *lowest = argv[0];
  for (char **a = argv; *a != nullptr; ++a)
    if (*a < lowest) lowest = *a;
  return lowest;
}

static bool same_words(char **argv, const std::vector<std::string> &want) {
  size_t n = 0;
  for (; argv != nullptr && argv[n] != nullptr; ++n)
    if (n >= want.size() || want[n] != argv[n]) return false;
  return n == want.size();
}

// Where the text for the shell ends: the first newline that does not
// directly follow a backslash, when a rest position is wanted.
static size_t shell_text_end(const char *line, bool restp) {
  size_t n = strlen(line);
  if (!restp) return n;
  for (size_t i = 0; i < n; ++i) {
    if (line[i] == '\\' && line[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (line[i] == '\n') return i;
  }
  return n;
}

// The vector that runs text[0, len) through the shell: the shell's words,
// the flags' words, then the command as one word.
static std::vector<std::string> shell_vector(const char *shell, const char *flags,
                                             const char *text, size_t len) {
  std::vector<std::string> want;
  for (const char *s : {shell, flags}) {
    const char *p = s;
    while (*p != '\0') {
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == '\0') break;
      const char *b = p;
      while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
      want.emplace_back(b, p);
    }
  }
  want.emplace_back(text, len);
  return want;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_start();
  if (size == 0 || memchr(data, '\0', size) != nullptr) return 0;
  unsigned int mode = data[0];
  char *line = fuzz_text(data + 1, size - 1);
  one_shell = (mode & 1) != 0;
  bool restp_wanted = (mode & 2) == 0;
  const char *flags = (mode & 4) ? "-ec" : "-c";
  const char *shell = (mode & 8) ? "/bin/zsh -f" : "/bin/sh";
  const char *ifs = (mode & 32) ? " :" : (mode & 16) ? " \t\n" : nullptr;
  bool direct_allowed = !(mode & 8) && !(mode & 32);

  // One command after the other, as a job runs the commands of a line.
  char *p = line;
  while (p != nullptr) {
    while (*p == '@' || *p == '+' || *p == '-' || *p == ' ' || *p == '\t') ++p;
    const std::string before = p;  // .ONESHELL may rewrite the line in place
    recipe_reference ref = recipe_reference_split(before.data(), before.size());
    size_t text_len = shell_text_end(before.c_str(), restp_wanted);
    char *end = nullptr;
    char **argv = construct_command_argv_internal(p, restp_wanted ? &end : nullptr, shell, flags,
                                                  ifs, 0, nullptr);
    size_t rest = end != nullptr ? (size_t)(end - p) : before.size();
    if (argv != nullptr && argv[0] != argv_owner(argv))
      recipe_fail("the first word does not own the words", before.c_str(), argv, ref);
    std::vector<std::string> shell_words = shell_vector(shell, flags, before.c_str(), text_len);
    bool is_shell_vector = same_words(argv, shell_words);
    bool one_shell_vector = one_shell && argv != nullptr && argv[1] != nullptr &&
                            argv[2] != nullptr && argv[3] == nullptr &&
                            strcmp(argv[0], shell) == 0 && strcmp(argv[1], flags) == 0;
    if (one_shell_vector) {
      // The whole text went to the shell as one script.
      if (end != nullptr) recipe_fail("one-shell script with a rest", before.c_str(), argv, ref);
    } else if (one_shell && !direct_allowed && argv != nullptr) {
      recipe_fail("not the one-shell vector", before.c_str(), argv, ref);
    } else if (is_shell_vector) {
      if (restp_wanted && rest != text_len)
        recipe_fail("shell text ends elsewhere", before.c_str(), argv, ref);
    } else if (!direct_allowed) {
      if (argv != nullptr || text_len != 0)
        recipe_fail("not the shell vector", before.c_str(), argv, ref);
    } else if (ref.plain && (restp_wanted || !ref.has_rest)) {
      // Split directly: the shell's words, and the command ends where the
      // shell's does.
      if (!same_words(argv, ref.words))
        recipe_fail("words differ from the shell's", before.c_str(), argv, ref);
      if (restp_wanted && (end != nullptr) != ref.has_rest)
        recipe_fail("rest position differs from the shell's", before.c_str(), argv, ref);
      if (end != nullptr && rest != ref.rest)
        recipe_fail("rest position differs from the shell's", before.c_str(), argv, ref);
    } else if (!ref.plain && !ref.reserved && argv != nullptr) {
      recipe_fail("shell syntax split directly", before.c_str(), argv, ref);
    }
    if (argv != nullptr) {
      free(argv[0]);
      free(argv);
    }
    if (end == nullptr) break;
    *end = '\0';
    p = end + 1;
  }
  free(line);
  return 0;
}
