// Checks the reference of the recipe target against /bin/sh itself, over
// the recipe seeds (files of this source tree, never fuzz inputs): every
// command the reference calls plain is given to the shell as the arguments
// of printf, and the words printf prints must be the reference's. Lines
// with any other shell syntax are not given to the shell at all.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "recipe_reference.h"

// The words the shell makes of text, as printf's arguments.
static bool shell_words(const std::string &text, std::vector<std::string> *words) {
  std::string script = "printf '%s\\0' " + text;
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
  close(out[0]);
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  words->clear();
  size_t start = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] == '\0') {
      words->push_back(got.substr(start, i - start));
      start = i + 1;
    }
  return start == got.size();
}

static std::string show(const std::vector<std::string> &words) {
  std::string s;
  for (const std::string &w : words) s += " [" + w + "]";
  return s;
}

int main(int argc, char **argv) {
  int failures = 0, compared = 0;
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) continue;
    text.erase(0, 1);  // the settings byte
    // Command by command, as the target walks a line.
    size_t p = 0;
    while (p <= text.size()) {
      while (p < text.size() && strchr("@+- \t", text[p]) != nullptr) ++p;
      std::string rest = text.substr(p);
      recipe_reference ref = recipe_reference_split(rest.data(), rest.size());
      std::string command = ref.has_rest ? rest.substr(0, ref.rest) : rest;
      if (ref.plain && !ref.words.empty()) {
        ++compared;
        std::vector<std::string> got;
        if (!shell_words(command, &got) || got != ref.words) {
          fprintf(stderr, "%s: [%s]\n  reference:%s\n  /bin/sh:  %s\n", argv[a], command.c_str(),
                  show(ref.words).c_str(), show(got).c_str());
          ++failures;
        }
      }
      if (!ref.has_rest) break;
      p += ref.rest + 1;
    }
  }
  printf("%d commands compared with /bin/sh, %d differ\n", compared, failures);
  return failures == 0 && compared > 0 ? 0 : 1;
}
