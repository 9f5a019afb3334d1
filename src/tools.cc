// Inspection tools: the compilation database, the dependency graph and the
// target list.
//
// The database and the graph come from a walk of the goals by the update
// engine with -n in force (and -B for the database), so the implicit rule
// search, second expansion and the out-of-date decisions are those of a real
// build. tools_take_job stands in for starting a recipe: under --graph and
// --targets=all, and for the rule files under every mode, the file counts as
// remade and nothing runs; under --compile-commands the recipe lines are
// expanded as -n expands them and tools_recipe_command looks at each command
// before it would be echoed, keeping the compiler invocations. The target
// list needs no walk: the reader notes the targets of each rule, and the
// comment block above a rule comes from an index of the rule file's text
// made before the text is evaluated.
#include "tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands.h"
#include "expand.h"
#include "file.h"
#include "function.h"
#include "job.h"
#include "main.h"
#include "misc.h"
#include "read.h"
#include "retund.h"
#include "strcache.h"
#include "variable.h"

tools_kind tools_mode = tools_none;
int tools_recording_targets = 0;

namespace {

// One explicit target, in the order the rule files first name it.
struct noted_target {
  const char *name;     // cached
  const char *comment;  // cached, or null
  bool builds;          // some rule of it has prerequisites or a recipe
};

std::vector<noted_target> noted_targets;
std::unordered_map<const char *, size_t> noted_index;  // name -> noted_targets
// Per rule file: the line that follows each comment block -> its text.
std::unordered_map<const char *, std::map<unsigned long, const char *>> comment_index;
// Files whose recipe the walk would have run.
std::unordered_set<const file *> remade_files;
// The JSON objects of the compile commands, in build order.
std::vector<std::string> compile_entries;

const char *last_item(const string_list *sl) { return sl->items[sl->count - 1]; }

// Names that begin with a dot and hold no slash are the special targets,
// suffixes and suffix rules, not goals (as for the default goal).
bool dot_name_p(const char *name) { return name[0] == '.' && strchr(name, '/') == nullptr; }

file *first_entry(file *f) { return f->double_colon != nullptr ? f->double_colon : f; }

}  // namespace

// ---------------------------------------------------------------------------
// Modes.

void tools_install_hooks(void) {
  read_rule_text_hook = tools_record_rule_text;
  read_target_hook = tools_record_target;
  commands_take_job_hook = tools_take_job;
  job_recipe_command_hook = tools_recipe_command;
}

void tools_setup(void) {
  const char *given[3];
  int n = 0;
  if (opts.compile_commands_files != nullptr) given[n++] = "compile-commands";
  if (opts.graph_files != nullptr) given[n++] = "graph";
  if (opts.targets_flags != nullptr) given[n++] = "targets";
  if (n == 0) return;
  if (n > 1)
    fatal(NILF, _("the `--%s' and `--%s' options cannot be given together"), given[0], given[1]);

  if (opts.targets_flags != nullptr) {
    const char *arg = last_item(opts.targets_flags);
    if (*arg == '\0') {
      tools_mode = tools_targets;
    } else if (streq(arg, "all")) {
      tools_mode = tools_all_targets;
    } else {
      error(NILF, _("the `--targets' option takes `all' or no argument"));
      print_usage(1);
      die(2);
    }
    tools_recording_targets = 1;
  } else {
    tools_mode = opts.compile_commands_files != nullptr ? tools_compile_commands : tools_graph;
  }

  tools_install_hooks();

  // What is written to standard output is the output alone.
  opts.inhibit_print_directory_flag = 1;
  if (tools_mode == tools_targets) return;
  opts.just_print_flag = 1;
  opts.silent_flag = 1;
  opts.keep_going_flag = 1;
  opts.question_flag = 0;
  opts.touch_flag = 0;
  if (tools_mode == tools_compile_commands) opts.always_tund_set = 1;
}

void tools_after_reading(void) {
  if (tools_mode != tools_targets) return;
  char *text = tools_targets_text(0, nullptr);
  fputs(text, stdout);
  free(text);
  fflush(stdout);
  die(0);
}

int tools_finish(int status) {
  std::string text;
  const char *name = "-";
  switch (tools_mode) {
    case tools_none:
    case tools_targets:
      return status;
    case tools_all_targets: {
      char *t = tools_targets_text(1, goals);
      text = t;
      free(t);
      break;
    }
    case tools_graph: {
      char *t = tools_graph_text(goals);
      text = t;
      free(t);
      name = last_item(opts.graph_files);
      break;
    }
    case tools_compile_commands:
      text = "[\n";
      for (size_t i = 0; i < compile_entries.size(); ++i) {
        text += compile_entries[i];
        text += i + 1 < compile_entries.size() ? ",\n" : "\n";
      }
      text += "]\n";
      name = last_item(opts.compile_commands_files);
      break;
  }
  if (tools_write_output(name, text.data(), text.size()) != 0) status = 2;
  return status;
}

void tools_reset(void) {
  noted_targets.clear();
  noted_index.clear();
  comment_index.clear();
  remade_files.clear();
  compile_entries.clear();
}

// ---------------------------------------------------------------------------
// Recipes.

int tools_take_job(file *f) {
  if (tools_mode == tools_none) return 0;
  if (tools_mode == tools_compile_commands && !rebuilding_tundfiles) return 0;
  if (tools_mode != tools_compile_commands) remade_files.insert(f);
  // As a recipe all of whose commands are done without a process.
  set_command_state(f, cs_running);
  f->update_status = 0;
  notice_finished_file(f);
  return 1;
}

namespace {

// Whether the current line of c was marked with `+' (by itself, not only
// for running $(TUND)): such lines run as under -n.
bool plus_marked_p(const child *c, int flags) {
  if (!(flags & COMMANDS_RECURSE)) return false;
  const commands *cmds = c->file->cmds;
  unsigned int idx = c->line_index > 0 ? c->line_index - 1 : 0;
  if (!(cmds->line_flags[idx] & COMMANDS_TUND)) return true;
  for (const char *p = cmds->lines[idx];; ++p) {
    if (*p == '+') return true;
    if (*p != '@' && *p != '-' && !ISBLANK(*p)) return false;
  }
}

}  // namespace

void tools_recipe_command(child *c, const char *text, int flags, char ***argvp) {
  if (tools_mode != tools_compile_commands) return;
  char **argv = *argvp;
  if (argv == nullptr) return;

  // A line the shell must run comes as SHELL, its flags and the text as the
  // last word; one split directly comes as its words.
  size_t n = 0;
  while (argv[n] != nullptr) ++n;
  char **words = argv;
  char **own = nullptr;
  if (streq(argv[n - 1], text)) words = own = tools_shell_words(text);
  const char *dir = starting_directory != nullptr ? starting_directory : "";
  char *entry = tools_compile_entry(dir, words, c->file);
  if (entry != nullptr) {
    compile_entries.emplace_back(entry);
    free(entry);
  }
  free(own);

  if (plus_marked_p(c, flags)) return;
  // The vector owns its words' buffer through its first element.
  free(argv[0]);
  free(argv);
  *argvp = nullptr;
}

// ---------------------------------------------------------------------------
// Shell words.

namespace {

// Copies a $( ... ) or ${ ... } at p (p[0] == '$') into out as written;
// returns the position after it.
const char *copy_substitution(const char *p, std::string &out) {
  char open = p[1], close = open == '(' ? ')' : '}';
  out += *p++;
  long depth = 0;
  while (*p != '\0') {
    if (*p == '\\' && p[1] != '\0') {
      out += *p++;
    } else if (*p == open) {
      ++depth;
    } else if (*p == close && --depth == 0) {
      out += *p++;
      break;
    }
    out += *p++;
  }
  return p;
}

}  // namespace

char **tools_shell_words(const char *text) {
  std::vector<std::string> words;
  std::string w;
  bool in_word = false;
  bool skip_next_word = false;  // the target of a redirection
  const char *p = text;

  auto end_word = [&]() {
    if (in_word) {
      if (skip_next_word)
        skip_next_word = false;
      else
        words.push_back(w);
    }
    w.clear();
    in_word = false;
  };

  while (*p != '\0') {
    char ch = *p;
    if (ISBLANK(ch)) {
      end_word();
      ++p;
      continue;
    }
    if (ch == '\n' || ch == ';' || ch == '&' || ch == '|' || ch == '(' || ch == ')') break;
    if (ch == '#' && !in_word) break;
    if (ch == '<' || ch == '>') {
      // A redirection: a descriptor number written just before it goes
      // with it, and so does the word it names.
      bool digits = in_word && !w.empty();
      for (char d : w) digits = digits && ISDIGIT(d);
      if (in_word && !digits) end_word();
      w.clear();
      in_word = false;
      ++p;
      while (*p == '<' || *p == '>' || *p == '&' || *p == '|' || *p == '-') ++p;
      skip_next_word = true;
      continue;
    }
    if (ch == '\\' && p[1] == '\n') {
      // A continued line: nothing, not even a word break.
      p += 2;
      continue;
    }
    in_word = true;
    if (ch == '\\') {
      if (p[1] != '\0') {
        w += p[1];
        p += 2;
      } else {
        w += *p++;
      }
    } else if (ch == '\'') {
      const char *q = strchr(p + 1, '\'');
      if (q == nullptr) q = p + strlen(p);
      w.append(p + 1, (size_t)(q - p - 1));
      p = *q != '\0' ? q + 1 : q;
    } else if (ch == '"') {
      ++p;
      while (*p != '\0' && *p != '"') {
        if (*p == '\\' && (p[1] == '$' || p[1] == '`' || p[1] == '"' || p[1] == '\\')) {
          w += p[1];
          p += 2;
        } else if (*p == '\\' && p[1] == '\n') {
          p += 2;
        } else if (*p == '$' && (p[1] == '(' || p[1] == '{')) {
          p = copy_substitution(p, w);
        } else {
          w += *p++;
        }
      }
      if (*p == '"') ++p;
    } else if (ch == '$' && (p[1] == '(' || p[1] == '{')) {
      p = copy_substitution(p, w);
    } else if (ch == '`') {
      const char *q = p + 1;
      while (*q != '\0' && *q != '`') q += q[0] == '\\' && q[1] != '\0' ? 2 : 1;
      if (*q == '`') ++q;
      w.append(p, (size_t)(q - p));
      p = q;
    } else {
      w += *p++;
    }
  }
  end_word();

  size_t bytes = 0;
  for (const std::string &s : words) bytes = xsize_add(bytes, s.size() + 1);
  size_t vec = xsize_mul(words.size() + 1, sizeof(char *));
  char **argv = static_cast<char **>(xmalloc(xsize_add(vec, bytes)));
  char *out = reinterpret_cast<char *>(argv) + vec;
  for (size_t i = 0; i < words.size(); ++i) {
    argv[i] = out;
    memcpy(out, words[i].c_str(), words[i].size() + 1);
    out += words[i].size() + 1;
  }
  argv[words.size()] = nullptr;
  return argv;
}

// ---------------------------------------------------------------------------
// Compile commands.

namespace {

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// NAME=value, as the shell reads an assignment before a command.
bool assignment_word_p(const char *w) {
  if (!(isalpha((unsigned char)w[0]) || w[0] == '_')) return false;
  const char *p = w + 1;
  while (isalnum((unsigned char)*p) || *p == '_') ++p;
  return *p == '=';
}

bool wrapper_word_p(const char *w) {
  const char *b = base_name(w);
  return streq(b, "ccache") || streq(b, "distcc");
}

// The index of the program word of words: after assignments and wrappers.
size_t program_index(const char *const *words) {
  size_t i = 0;
  while (words[i] != nullptr && (assignment_word_p(words[i]) || wrapper_word_p(words[i]))) ++i;
  return i;
}

// A compiler's name: one of the known ones, after an optional target prefix
// that ends in "-" (x86_64-linux-gnu-gcc) and before an optional version
// suffix of "-" and digits and dots (gcc-12, clang++-15.0).
bool compiler_name_p(const char *base) {
  static const char *const names[] = {"cc", "gcc", "clang", "c++", "g++", "clang++", "as"};
  size_t blen = strlen(base);
  for (const char *name : names) {
    size_t nlen = strlen(name);
    for (size_t pos = 0; pos + nlen <= blen; ++pos) {
      if (pos > 0 && base[pos - 1] != '-') continue;
      if (memcmp(base + pos, name, nlen) != 0) continue;
      const char *rest = base + pos + nlen;
      if (*rest == '\0') return true;
      if (rest[0] != '-' || !ISDIGIT(rest[1])) continue;
      const char *q = rest + 1;
      while (ISDIGIT(*q) || *q == '.') ++q;
      if (*q == '\0') return true;
    }
  }
  return false;
}

// The program word of the value of a compiler variable, or "".
std::string variable_program(const char *ref, file *f) {
  int save = opts.warn_undefined_variables_flag;
  opts.warn_undefined_variables_flag = 0;
  char *value = allocated_variable_expand_for_file(ref, f);
  opts.warn_undefined_variables_flag = save;
  char **words = tools_shell_words(value);
  free(value);
  const char *w = words[program_index(words)];
  std::string program = w != nullptr ? w : "";
  free(words);
  return program;
}

bool compiler_p(const char *word, file *f) {
  for (const char *ref : {"$(CC)", "$(CXX)", "$(AS)"}) {
    std::string program = variable_program(ref, f);
    if (!program.empty() && program == word) return true;
  }
  return compiler_name_p(base_name(word));
}

bool source_name_p(const char *w) {
  static const char *const suffixes[] = {".c",  ".cc", ".cp", ".cxx", ".cpp", ".CPP",
                                         ".c++", ".C", ".i",  ".ii",  ".m",   ".mm",
                                         ".M",  ".s",  ".S",  ".sx"};
  size_t len = strlen(w);
  for (const char *s : suffixes) {
    size_t sl = strlen(s);
    if (len > sl && streq(w + len - sl, s) && w[len - sl - 1] != '/') return true;
  }
  return false;
}

// Options whose argument is the next word.
bool option_with_argument_p(const char *w) {
  static const char *const options[] = {"-o",        "-x",          "-MF",         "-MT",
                                        "-MQ",       "-include",    "-imacros",    "-isystem",
                                        "-iquote",   "-idirafter",  "-I",          "-L",
                                        "-D",        "-U",          "-Xlinker",    "-Xassembler",
                                        "-Xpreprocessor"};
  for (const char *o : options)
    if (streq(w, o)) return true;
  return false;
}

// The length of the well-formed UTF-8 sequence at p, or 0.
size_t utf8_length(const unsigned char *p) {
  unsigned char ch = p[0];
  if (ch < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (ch >= 0xc2 && ch <= 0xdf) {
    n = 1;
  } else if (ch >= 0xe0 && ch <= 0xef) {
    n = 2;
    if (ch == 0xe0) lo = 0xa0;
    if (ch == 0xed) hi = 0x9f;
  } else if (ch >= 0xf0 && ch <= 0xf4) {
    n = 3;
    if (ch == 0xf0) lo = 0x90;
    if (ch == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k <= n; ++k)
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  return n + 1;
}

}  // namespace

char *tools_json_string(const char *s) {
  std::string out = "\"";
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (*p != '\0') {
    unsigned char ch = *p;
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += (char)ch;
      ++p;
      continue;
    }
    if (ch < 0x80) {
      if (ch < 0x20) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", ch);
        out += esc;
      } else {
        out += (char)ch;
      }
      ++p;
      continue;
    }
    // A well-formed UTF-8 sequence is copied; any other byte stands for the
    // character of its value, so that the text is always valid JSON.
    size_t n = utf8_length(p);
    if (n > 0) {
      out.append(reinterpret_cast<const char *>(p), n);
      p += n;
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
      ++p;
    }
  }
  out += '"';
  return xstrdup(out.c_str());
}

char *tools_compile_entry(const char *directory, const char *const *words, file *f) {
  size_t first = program_index(words);
  if (words[first] == nullptr || !compiler_p(words[first], f)) return nullptr;

  const char *source = nullptr;
  const char *output = nullptr;
  for (size_t i = first + 1; words[i] != nullptr; ++i) {
    const char *w = words[i];
    if (streq(w, "-o") && words[i + 1] != nullptr) {
      output = words[++i];
    } else if (strneq(w, "-o", 2) && w[2] != '\0') {
      output = w + 2;
    } else if (option_with_argument_p(w)) {
      if (words[i + 1] != nullptr) ++i;
    } else if (w[0] != '-' && source_name_p(w)) {
      source = w;
    }
  }
  if (source == nullptr) return nullptr;

  std::string out = "  {\n    \"directory\": ";
  auto add = [&out](const char *s) {
    char *j = tools_json_string(s);
    out += j;
    free(j);
  };
  add(directory);
  out += ",\n    \"file\": ";
  add(source);
  out += ",\n    \"arguments\": [";
  for (size_t i = first; words[i] != nullptr; ++i) {
    if (i > first) out += ", ";
    add(words[i]);
  }
  out += "]";
  if (output != nullptr) {
    out += ",\n    \"output\": ";
    add(output);
  }
  out += "\n  }";
  return xstrdup(out.c_str());
}

// ---------------------------------------------------------------------------
// The graph.

namespace {

// The files reached from goals through prerequisites, each once (the first
// entry of a double-colon chain standing for it), in the order a depth-first
// walk first reaches them.
std::vector<file *> reached_files(const dep *goals) {
  std::vector<file *> order, stack;
  std::unordered_set<file *> seen;
  std::vector<file *> children;
  for (const dep *g = goals; g != nullptr; g = g->next) children.push_back(g->file);
  for (size_t i = children.size(); i-- > 0;) stack.push_back(first_entry(follow_merged(children[i])));
  while (!stack.empty()) {
    file *f = stack.back();
    stack.pop_back();
    if (!seen.insert(f).second) continue;
    order.push_back(f);
    children.clear();
    for (file *e = f; e != nullptr; e = e->dc_next)
      for (dep *d = e->deps; d != nullptr; d = d->next)
        if (d->file != nullptr) children.push_back(first_entry(follow_merged(d->file)));
    for (size_t i = children.size(); i-- > 0;)
      if (seen.count(children[i]) == 0) stack.push_back(children[i]);
  }
  return order;
}

bool utf8_p(const char *s) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (*p != '\0') {
    size_t n = utf8_length(p);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

bool missing_p(file *f) {
  if (f->phony) return false;
  // The time before the walk; a file never timed by it (a member of a
  // missing archive has no time of its own) is asked for it now, as the
  // walk left it unchanged.
  FILE_TIMESTAMP t = f->initial_mtime != UNKNOWN_MTIME ? f->initial_mtime : f_mtime(f, 0);
  return t == NONEXISTENT_MTIME;
}

}  // namespace

char *tools_dot_id(const char *s) {
  std::string out = "\"";
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += *p;
    } else if (*p == '\n') {
      out += "\\n";
    } else if ((unsigned char)*p < 0x20) {
      out += '?';
    } else {
      out += *p;
    }
  }
  out += '"';
  return xstrdup(out.c_str());
}

char *tools_graph_text(const dep *goals) {
  std::vector<file *> nodes = reached_files(goals);
  std::string out =
      "// The files reached from the goals, as the update engine found them.\n"
      "// Boxes are files, ellipses phony targets; rounded: intermediate,\n"
      "// dashed: missing, filled: out of date (its recipe would run).\n"
      "// An edge goes from a target to a prerequisite; dashed: order-only.\n"
      "digraph \"tund\" {\n";
  bool latin1 = false;
  for (file *f : nodes) latin1 = latin1 || !utf8_p(f->name);
  if (latin1) out += "  charset=\"latin1\";\n";
  out += "  node [shape=box];\n";

  auto id = [](const file *f) {
    char *q = tools_dot_id(f->name);
    std::string s = q;
    free(q);
    return s;
  };
  for (file *f : nodes) {
    std::string style;
    auto add_style = [&style](const char *s) {
      if (!style.empty()) style += ',';
      style += s;
    };
    if (f->intermediate && !f->phony) add_style("rounded");
    if (missing_p(f)) add_style("dashed");
    bool stale = false;
    for (file *e = f; e != nullptr && !stale; e = e->dc_next) stale = remade_files.count(e) != 0;
    if (stale) add_style("filled");
    out += "  " + id(f);
    std::string attrs;
    if (f->phony) attrs = "shape=ellipse";
    if (!style.empty()) {
      if (!attrs.empty()) attrs += ", ";
      attrs += "style=\"" + style + "\"";
      if (stale) attrs += ", fillcolor=\"#ffd27f\"";
    }
    if (!attrs.empty()) out += " [" + attrs + "]";
    out += ";\n";
  }
  for (file *f : nodes) {
    // One edge per prerequisite: a name given twice is one edge, normal
    // when it is normal anywhere.
    std::vector<std::pair<file *, bool>> edges;
    std::unordered_map<file *, size_t> at;
    for (file *e = f; e != nullptr; e = e->dc_next)
      for (dep *d = e->deps; d != nullptr; d = d->next) {
        if (d->file == nullptr) continue;
        file *to = first_entry(follow_merged(d->file));
        auto it = at.find(to);
        if (it == at.end()) {
          at.emplace(to, edges.size());
          edges.emplace_back(to, d->order_only != 0);
        } else if (!d->order_only) {
          edges[it->second].second = false;
        }
      }
    for (const auto &e : edges) {
      out += "  " + id(f) + " -> " + id(e.first);
      if (e.second) out += " [style=dashed]";
      out += ";\n";
    }
  }
  out += "}\n";
  return xstrdup(out.c_str());
}

// ---------------------------------------------------------------------------
// Targets and their comments.

namespace {

// The text of a comment line (from its #): without the #, one blank after
// it and the blanks at its end; null when nothing but #s and blanks is left.
const char *comment_text(const char *hash, const char *end) {
  const char *b = hash + 1;
  if (b < end && ISBLANK(*b)) ++b;
  while (end > b && ISSPACE(end[-1])) --end;
  bool has_text = false;
  for (const char *q = b; q < end && !has_text; ++q) has_text = *q != '#' && !ISBLANK(*q);
  return has_text ? strcache_add_len(b, (size_t)(end - b)) : nullptr;
}

}  // namespace

void tools_record_rule_text(const line_source *ebuf) {
  if (!tools_recording_targets || ebuf->location.filenm == nullptr) return;
  std::map<unsigned long, const char *> &index = comment_index[ebuf->location.filenm];
  index.clear();

  const char *p = ebuf->start;
  const char *end = ebuf->start + ebuf->size;
  unsigned long lineno = ebuf->location.lineno;
  const char *block = nullptr;  // first text of the comment block above
  bool in_block = false;
  while (p < end) {
    // One logical line: physical lines joined by an escaped newline. Its
    // first physical line decides what it is.
    unsigned long start_line = lineno;
    const char *first = p, *first_end = nullptr;
    bool continued = false;
    while (1) {
      const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
      const char *stop = eol != nullptr ? eol : end;
      const char *nul = static_cast<const char *>(memchr(p, '\0', (size_t)(stop - p)));
      const char *text_end = nul != nullptr ? nul : stop;
      if (text_end > p && text_end[-1] == '\r' && nul == nullptr) --text_end;
      if (first_end == nullptr) first_end = text_end;
      ++lineno;
      p = eol != nullptr ? eol + 1 : end;
      size_t k = 0;
      while (text_end - k > first && text_end[-(long)k - 1] == '\\') ++k;
      if (eol == nullptr || k % 2 == 0) break;
      // The backslash that continues the first line is not its text.
      if (!continued) --first_end;
      continued = true;
    }

    const char *q = first;
    while (q < first_end && ISBLANK(*q)) ++q;
    if (q == first_end || first[0] == cmd_prefix) {
      // A blank line or a recipe line ends a block.
      in_block = false;
      block = nullptr;
    } else if (*q == '#') {
      if (block == nullptr) block = comment_text(q, first_end);
      in_block = true;
    } else {
      if (in_block && block != nullptr) index[start_line] = block;
      in_block = false;
      block = nullptr;
    }
  }
}

const char *tools_comment_above(const char *filenm, unsigned long lineno) {
  if (filenm == nullptr) return nullptr;
  auto it = comment_index.find(filenm);
  if (it == comment_index.end()) return nullptr;
  auto c = it->second.find(lineno);
  return c != it->second.end() ? c->second : nullptr;
}

void tools_record_target(const file *f, const floc *flocp) {
  if (!tools_recording_targets) return;
  const char *comment = flocp != nullptr ? tools_comment_above(flocp->filenm, flocp->lineno) : nullptr;
  bool builds = f->deps != nullptr || f->cmds != nullptr;
  auto it = noted_index.find(f->name);
  if (it == noted_index.end()) {
    noted_index.emplace(f->name, noted_targets.size());
    noted_targets.push_back({f->name, comment, builds});
    return;
  }
  noted_target &t = noted_targets[it->second];
  if (t.comment == nullptr) t.comment = comment;
  t.builds = t.builds || builds;
}

char *tools_targets_text(int all, const dep *goals) {
  std::string out;
  std::unordered_set<const char *> listed;
  for (const noted_target &t : noted_targets) {
    if (dot_name_p(t.name) || !t.builds) continue;
    listed.insert(t.name);
    out += t.name;
    if (t.comment != nullptr) {
      out += '\t';
      out += t.comment;
    }
    out += '\n';
  }
  if (all) {
    // The files that the search gave a recipe (.DEFAULT's is no rule's).
    for (file *f : reached_files(goals)) {
      if (f->cmds == nullptr || (default_file != nullptr && f->cmds == default_file->cmds)) continue;
      if (dot_name_p(f->name) || !listed.insert(f->name).second) continue;
      out += f->name;
      out += '\n';
    }
  }
  return xstrdup(out.c_str());
}

// ---------------------------------------------------------------------------
// Output.

namespace {

int write_all(int fd, const char *text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    text += n;
    len -= (size_t)n;
  }
  return 0;
}

}  // namespace

int tools_write_output(const char *name, const char *text, unsigned long len) {
  if (streq(name, "-")) {
    if (fwrite(text, 1, len, stdout) != len || fflush(stdout) != 0) {
      perror_with_name(_("write error: "), _("standard output"));
      return -1;
    }
    return 0;
  }

  // A symbolic link (to a database kept in a build directory, say) stays:
  // the file it names is replaced.
  std::string target = name;
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = realpath(name, nullptr);
    if (real != nullptr) {
      target = real;
      free(real);
    }
  }
  // The new file gets the old one's permissions, or those of a new file.
  mode_t mode;
  if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  std::string tmp = target + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    perror_with_name("", name);
    return -1;
  }
  int ok = fchmod(fd, mode) == 0 && write_all(fd, text, len) == 0 && fsync(fd) == 0;
  int saved_errno = errno;
  if (close(fd) != 0 && ok) {
    ok = 0;
    saved_errno = errno;
  }
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    ok = 0;
    saved_errno = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved_errno;
    perror_with_name("", name);
    return -1;
  }
  return 0;
}
