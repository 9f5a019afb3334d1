// The built-in suffix list, suffix rules, pattern rules and variables.
// Rules name their tools only through variables, so a rule file changes a
// tool by assigning the variable.
#include "default.h"

#include <cstdlib>
#include <cstring>

#include "file.h"
#include "misc.h"
#include "rule.h"
#include "strcache.h"
#include "variable.h"

// Known suffixes, in the order suffix rules are converted.
static const char default_suffixes[] =
    ".out .a .ln .o .c .cc .C .cpp .p .f .F .m .r .y .l .ym .yl .s .S .mod "
    ".sym .def .h .info .dvi .tex .w .ch .web .sh .elc .el";

// Pairs of target name and recipe text, ended by a null target.
static const char *const default_suffix_rules[] = {
    ".o", "$(LINK.o) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".s", "$(LINK.s) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".S", "$(LINK.S) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".c", "$(LINK.c) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".cc", "$(LINK.cc) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".C", "$(LINK.C) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".cpp", "$(LINK.cpp) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".f", "$(LINK.f) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".m", "$(LINK.m) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".p", "$(LINK.p) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".F", "$(LINK.F) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".r", "$(LINK.r) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".mod", "$(COMPILE.mod) -o $@ -e $@ $^",

    ".def.sym", "$(COMPILE.def) -o $@ $<",

    ".sh", "cat $< >$@ \n chmod a+x $@",

    ".s.o", "$(COMPILE.s) -o $@ $<",
    ".S.o", "$(COMPILE.S) -o $@ $<",
    ".c.o", "$(COMPILE.c) $(OUTPUT_OPTION) $<",
    ".cc.o", "$(COMPILE.cc) $(OUTPUT_OPTION) $<",
    ".C.o", "$(COMPILE.C) $(OUTPUT_OPTION) $<",
    ".cpp.o", "$(COMPILE.cpp) $(OUTPUT_OPTION) $<",
    ".f.o", "$(COMPILE.f) $(OUTPUT_OPTION) $<",
    ".m.o", "$(COMPILE.m) $(OUTPUT_OPTION) $<",
    ".p.o", "$(COMPILE.p) $(OUTPUT_OPTION) $<",
    ".F.o", "$(COMPILE.F) $(OUTPUT_OPTION) $<",
    ".r.o", "$(COMPILE.r) $(OUTPUT_OPTION) $<",
    ".mod.o", "$(COMPILE.mod) -o $@ $<",

    ".c.ln", "$(LINT.c) -C$* $<",
    ".y.ln", "$(YACC.y) $< \n $(LINT.c) -C$* y.tab.c \n $(RM) y.tab.c",
    ".l.ln", "@$(RM) $*.c\n $(LEX.l) $< > $*.c\n$(LINT.c) -i $*.c -o $@\n $(RM) $*.c",

    ".y.c", "$(YACC.y) $< \n mv -f y.tab.c $@",
    ".l.c", "@$(RM) $@ \n $(LEX.l) $< > $@",
    ".ym.m", "$(YACC.m) $< \n mv -f y.tab.c $@",
    ".lm.m", "@$(RM) $@ \n $(LEX.m) $< > $@",

    ".F.f", "$(PREPROCESS.F) $(OUTPUT_OPTION) $<",
    ".r.f", "$(PREPROCESS.r) $(OUTPUT_OPTION) $<",

    ".l.r", "$(LEX.l) $< > $@ \n mv -f lex.yy.r $@",

    ".S.s", "$(PREPROCESS.S) $< > $@",

    ".tex.dvi", "$(TEX) $<",

    ".w.c", "$(CTANGLE) $< - $@",
    ".web.p", "$(TANGLE) $<",
    ".w.tex", "$(CWEAVE) $< - $@",
    ".web.tex", "$(WEAVE) $<",

    nullptr, nullptr};

static pspec default_pattern_rules[] = {
    {"(%)", "%", "$(AR) $(ARFLAGS) $@ $<"},
    // Copying makes an .out file of a program, as old systems expect.
    {"%.out", "%", "@rm -f $@ \n cp $< $@"},
    // Literate sources with change files.
    {"%.c", "%.w %.ch", "$(CTANGLE) $^ $@"},
    {"%.tex", "%.w %.ch", "$(CWEAVE) $^ $@"},
    {nullptr, nullptr, nullptr}};

// Version-control checkouts: terminal, so their sources are never built.
static pspec default_terminal_rules[] = {
    {"%", "%,v", "$(CHECKOUT,v)"},
    {"%", "RCS/%,v", "$(CHECKOUT,v)"},
    {"%", "RCS/%", "$(CHECKOUT,v)"},
    {"%", "s.%", "$(GET) $(GFLAGS) $(SCCS_OUTPUT_OPTION) $<"},
    {"%", "SCCS/s.%", "$(GET) $(GFLAGS) $(SCCS_OUTPUT_OPTION) $<"},
    {nullptr, nullptr, nullptr}};

// Pairs of name and value, all recursive, ended by a null name.
static const char *const default_variables[] = {
    "AR", "ar",
    "ARFLAGS", "rv",
    "AS", "as",
    "CC", "cc",
    "CXX", "g++",
    "OBJC", "cc",

    // The leading + runs the checkout even under -n; it happens only when
    // the file is missing.
    "CHECKOUT,v", "+$(if $(wildcard $@),,$(CO) $(COFLAGS) $< $@)",

    "CO", "co",
    "COFLAGS", "",

    "CPP", "$(CC) -E",
    "FC", "f77",
    "F77", "$(FC)",
    "F77FLAGS", "$(FFLAGS)",
    "GET", "get",
    "LD", "ld",
    "LEX", "lex",
    "LINT", "lint",
    "M2C", "m2c",
    "PC", "pc",
    "YACC", "yacc",
    "TEX", "tex",
    "WEAVE", "weave",
    "CWEAVE", "cweave",
    "TANGLE", "tangle",
    "CTANGLE", "ctangle",

    "RM", "rm -f",

    "LINK.o", "$(CC) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.c", "$(CC) $(CFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "LINK.c", "$(CC) $(CFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.m", "$(OBJC) $(OBJCFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "LINK.m", "$(OBJC) $(OBJCFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.cc", "$(CXX) $(CXXFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "COMPILE.C", "$(COMPILE.cc)",
    "COMPILE.cpp", "$(COMPILE.cc)",
    "LINK.cc", "$(CXX) $(CXXFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "LINK.C", "$(LINK.cc)",
    "LINK.cpp", "$(LINK.cc)",
    "YACC.y", "$(YACC) $(YFLAGS)",
    "LEX.l", "$(LEX) $(LFLAGS) -t",
    "YACC.m", "$(YACC) $(YFLAGS)",
    "LEX.m", "$(LEX) $(LFLAGS) -t",
    "COMPILE.f", "$(FC) $(FFLAGS) $(TARGET_ARCH) -c",
    "LINK.f", "$(FC) $(FFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.F", "$(FC) $(FFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "LINK.F", "$(FC) $(FFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.r", "$(FC) $(FFLAGS) $(RFLAGS) $(TARGET_ARCH) -c",
    "LINK.r", "$(FC) $(FFLAGS) $(RFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.def", "$(M2C) $(M2FLAGS) $(DEFFLAGS) $(TARGET_ARCH)",
    "COMPILE.mod", "$(M2C) $(M2FLAGS) $(MODFLAGS) $(TARGET_ARCH)",
    "COMPILE.p", "$(PC) $(PFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "LINK.p", "$(PC) $(PFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "LINK.s", "$(CC) $(ASFLAGS) $(LDFLAGS) $(TARGET_MACH)",
    "COMPILE.s", "$(AS) $(ASFLAGS) $(TARGET_MACH)",
    "LINK.S", "$(CC) $(ASFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_MACH)",
    "COMPILE.S", "$(CC) $(ASFLAGS) $(CPPFLAGS) $(TARGET_MACH) -c",
    "PREPROCESS.S", "$(CC) -E $(CPPFLAGS)",
    "PREPROCESS.F", "$(FC) $(FFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -F",
    "PREPROCESS.r", "$(FC) $(FFLAGS) $(RFLAGS) $(TARGET_ARCH) -F",
    "LINT.c", "$(LINT) $(LINTFLAGS) $(CPPFLAGS) $(TARGET_ARCH)",

    "OUTPUT_OPTION", "-o $@",
    "SCCS_OUTPUT_OPTION", "-G$@",

    ".LIBPATTERNS", "lib%.so lib%.a",

    nullptr, nullptr};

void set_default_suffixes(void) {
  suffix_file = enter_file(strcache_add(".SUFFIXES"));

  if (opts.no_builtin_rules_flag) {
    define_variable_cname("SUFFIXES", "", origin_default, 0);
    return;
  }

  // The parser may write into its text; the names it returns are cached.
  char *text = xstrdup(default_suffixes);
  char *p = text;
  suffix_file->deps =
      enter_prereqs(PARSE_FILE_SEQ(&p, dep, '\0', nullptr, PARSE_NO_GLOB), nullptr);
  free(text);
  define_variable_cname("SUFFIXES", default_suffixes, origin_default, 0);
}

void install_default_suffix_rules(void) {
  if (opts.no_builtin_rules_flag) return;

  // The records live here, so one replaced by a rule file is not lost.
  static commands suffix_rule_cmds[sizeof default_suffix_rules / sizeof *default_suffix_rules / 2];
  commands *c = suffix_rule_cmds;
  for (const char *const *s = default_suffix_rules; *s != nullptr; s += 2, ++c) {
    file *f = enter_file(strcache_add(s[0]));
    // A recipe given before the built-ins are installed is kept.
    if (f->cmds != nullptr) continue;
    if (c->text == nullptr) {
      c->location.filenm = nullptr;
      c->location.lineno = 0;
      // The record's text is writable by contract, so it gets its own copy.
      c->text = xstrdup(s[1]);
      c->lines = nullptr;
    }
    f->cmds = c;
  }
}

void install_default_implicit_rules(void) {
  if (opts.no_builtin_rules_flag) return;

  for (pspec *p = default_pattern_rules; p->target != nullptr; ++p)
    install_pattern_rule(p, 0);
  for (pspec *p = default_terminal_rules; p->target != nullptr; ++p)
    install_pattern_rule(p, 1);
}

void define_default_variables(void) {
  if (opts.no_builtin_variables_flag) return;

  for (const char *const *s = default_variables; *s != nullptr; s += 2)
    define_variable_in_set(s[0], strlen(s[0]), s[1], origin_default,
                           1, nullptr, NILF);
}
