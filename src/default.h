// Built-in suffixes, suffix rules, pattern rules and variables.
#pragma once

void set_default_suffixes(void);
void install_default_suffix_rules(void);
void install_default_implicit_rules(void);
void define_default_variables(void);
