# Bash completion for tund: switches, their arguments, and the targets of
# the rule file in the current (or -C) directory, as `tund --targets' lists
# them.

# _tund_targets TUND PREFIX [SWITCH...]: prints, one a line, the targets of
# the rule files that TUND would read with the given switches (-C, -f, -I,
# assignments) whose names begin with PREFIX. Special targets and other names
# beginning with a dot are left out unless PREFIX begins with one.
_tund_targets() {
  local tund=$1 prefix=$2
  shift 2
  if [[ $prefix == .* ]]; then
    _tund_dot_targets "$tund" "$prefix" "$@"
    return
  fi
  # --targets reads the rule files, prints each target, a tab and its
  # comment, and stops: no recipe runs, not even that of a rule file that is
  # a target itself.
  "$tund" --targets "$@" </dev/null 2>/dev/null | TUND_COMPLETION_PREFIX=$prefix awk -F '\t' '
    BEGIN { prefix = ENVIRON["TUND_COMPLETION_PREFIX"]; plen = length(prefix) }   # -v would expand backslashes
    substr($1, 1, plen) == prefix { print $1 }'
}

# _tund_dot_targets TUND PREFIX [SWITCH...]: the same for a PREFIX that
# begins with a dot, from the data-base dump: --targets leaves out the names
# that begin with a dot.
_tund_dot_targets() {
  local tund=$1 prefix=$2
  shift 2
  # -p prints the data base when tund ends; -q runs no recipe of a goal, and
  # the goal is one that no rule builds, so tund stops right after reading
  # the rule files. Rule files that have a rule of their own (an included
  # file that some recipe generates) are brought up to date before that,
  # even under -q: the pattern-specific SHELL turns their recipes into
  # `true', so completing never changes a file. -r leaves the built-in rules
  # out of the dump.
  "$tund" -pqr --eval='%: SHELL := true' "$@" .tund-completion-no-such-goal \
    </dev/null 2>/dev/null | TUND_COMPLETION_PREFIX=$prefix awk '
    # The files section: one entry per file, each after an empty line: an
    # optional "# Not a target:" line, the rule line "name: prerequisites"
    # (or "name:: ..."), comment lines about the file, its target-specific
    # variables (ended by their hash-table statistics), and its recipe
    # (lines that all begin with the recipe prefix, never empty).
    state == "" { if ($0 == "# Files") state = "head"; next }
    state == "head" {
      if ($0 == "") next
      if ($0 == "# Not a target:") { nontarget = 1; next }
      if (substr($0, 1, 1) == "#") exit     # the statistics after the last file
      name = $0
      sub(/ .*/, "", name)
      candidate = !nontarget && substr(name, 1, plen) == prefix
      sub(/::?$/, "", name)
      candidate = candidate && (dotted || substr(name, 1, 1) != ".") &&
        name != ".tund-completion-no-such-goal"
      # A target with neither prerequisites nor a recipe (such as the empty
      # rules that compilers write for headers into dependency files) has
      # nothing to do; it is offered only when another entry of it has.
      if (candidate && index($0, " ")) emit()
      nontarget = 0
      state = "body"
      next
    }
    state == "body" {
      if ($0 == "") state = "head"
      else if (index($0, "#  recipe to execute") == 1) { if (candidate) emit(); state = "recipe" }
      else if ($0 ~ /^# [^ ]/) state = "vars"   # the origin line of a variable
      next
    }
    state == "recipe" { if ($0 == "") state = "head"; next }
    # A value may span lines of any form, empty ones included.
    state == "vars" { if ($0 == "# variable set hash-table stats:") state = "stats"; next }
    state == "stats" { state = "body"; next }
    function emit() { if (!(name in seen)) { seen[name] = 1; print name } candidate = 0 }
    BEGIN {
      prefix = ENVIRON["TUND_COMPLETION_PREFIX"]   # -v would expand backslashes
      plen = length(prefix)
      dotted = substr(prefix, 1, 1) == "."
    }'
}

_tund() {
  local cur prev words cword split=false i
  if declare -F _init_completion >/dev/null; then
    _init_completion -s -n : || return
  else
    # Without the bash-completion package: rejoin the words that the default
    # word breaks split at "=" and ":" (--file=x, NAME=value, a:b), and split
    # --option=value the way _init_completion -s does.
    local w
    words=() cword=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
      w=${COMP_WORDS[i]}
      if ((i > 1)) && [[ $w == [=:] || ${COMP_WORDS[i-1]} == [=:] ]]; then
        words[${#words[@]}-1]+=$w
      else
        words+=("$w")
      fi
      ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
    ((COMP_CWORD >= ${#COMP_WORDS[@]})) && { words+=(""); cword=$((${#words[@]} - 1)); }
    cur=${words[cword]}
    prev=${words[cword-1]}
    if [[ $cur == --*=* ]]; then
      prev=${cur%%=*}
      cur=${cur#*=}
      split=true
    fi
  fi

  case $prev in
    -C|--directory|-I|--include-dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    -f|--file|--tundfile|-o|--old-file|--assume-old|-W|--what-if|--new-file|--assume-new)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
    --compile-commands|--graph)
      # The file name is optional: only --graph=FILE gives one.
      $split && { compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur"); }
      return ;;
    --targets)
      $split && mapfile -t COMPREPLY < <(compgen -W "all" -- "$cur")
      return ;;
    --debug)
      $split && mapfile -t COMPREPLY < <(compgen -W "a b v i j m" -- "$cur")
      return ;;
    -j|--jobs|-l|--load-average|--max-load|--eval)
      $split && return ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    local opts="-b -m -B --always-tund -C --directory= -d --debug --debug=
      -e --environment-overrides --eval= -f --file= --tundfile= -h --help -i
      --ignore-errors -I --include-dir= -j --jobs --jobs= -k --keep-going -l
      --load-average --load-average= --max-load --max-load= -L
      --check-symlink-times -n --just-print --dry-run --recon -o --old-file=
      --assume-old= -p --print-data-base -q --question -r --no-builtin-rules
      -R --no-builtin-variables -s --silent --quiet -S --no-keep-going --stop
      -t --touch -v --version -w --print-directory --no-print-directory -W
      --what-if= --new-file= --assume-new= --warn-undefined-variables
      --compile-commands --compile-commands= --graph --graph= --targets
      --targets= --track-recipes
      -O --output-sync --output-sync= --progress --explain"
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi

  # The switches so far that decide which rule files are read, in order.
  local -a args=()
  local tund=${words[0]} arg
  [[ $tund == */* && -x ${tund/#\~\//$HOME/} ]] && tund=${tund/#\~\//$HOME/} || tund=tund
  for ((i = 1; i < cword; i++)); do
    arg=${words[i]/#\~\//$HOME/}
    case $arg in
      -C|--directory|-f|--file|--tundfile|-I|--include-dir)
        ((i + 1 < cword)) && args+=("$arg" "${words[i+1]/#\~\//$HOME/}")
        ((i++)) ;;
      -C?*|-f?*|-I?*|--directory=*|--file=*|--tundfile=*|--include-dir=*|--eval=*|-e|--environment-overrides|-R|--no-builtin-variables)
        args+=("$arg") ;;
      -*) ;;
      *=*) args+=("$arg") ;;
    esac
  done
  mapfile -t COMPREPLY < <(_tund_targets "$tund" "$cur" "${args[@]}")

  # With ":" among the word breaks, bash replaces only what follows the last
  # colon of the word.
  if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
    local colon=${cur%"${cur##*:}"}
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$colon"}; done
  fi
}

complete -F _tund tund
