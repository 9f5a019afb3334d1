# Bash completion for tund: switches, their arguments, and the targets of
# the rule file in the current (or -C) directory, read from the data-base
# dump of a run that executes no recipe (-p -q -r with no goal to build).

_tund_targets() {
  local dir=$1; shift
  local -a cmd=(tund -pqr)
  [[ -n $dir ]] && cmd+=(-C "$dir")
  cmd+=("$@" .tund-completion-nonexistent-goal)
  # The files section lists each target as "name: prerequisites"; entries
  # that are only prerequisites are preceded by "# Not a target:".
  "${cmd[@]}" 2>/dev/null | awk '
    /^# Files/ { infiles = 1; next }
    /^# (VPATH|Finished)/ { infiles = 0 }
    !infiles { next }
    /^# Not a target:/ { skip = 1; next }
    /^[^#%\t ][^=\t]*:/ {
      if (!skip) {
        n = split(substr($0, 1, index($0, ":") - 1), names, " ")
        for (i = 1; i <= n; i++)
          if (names[i] !~ /^\./ && names[i] != ".tund-completion-nonexistent-goal") print names[i]
      }
      skip = 0
      next
    }
    /^$/ { skip = 0 }'
}

_tund() {
  local cur prev words cword
  _init_completion -s 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }

  case $prev in
    -C|--directory|-I|--include-dir)
      COMPREPLY=($(compgen -d -- "$cur")); return ;;
    -f|--file|--tundfile|-o|--old-file|--assume-old|-W|--what-if|--new-file|--assume-new)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -j|--jobs|-l|--load-average|--max-load)
      return ;;
  esac

  if [[ $cur == -* ]]; then
    local opts="-b -m -B --always-tund -C --directory -d --debug -e
      --environment-overrides --eval -f --file --tundfile -h --help -i
      --ignore-errors -I --include-dir -j --jobs -k --keep-going -l
      --load-average --max-load -L --check-symlink-times -n --just-print
      --dry-run --recon -o --old-file --assume-old -p --print-data-base -q
      --question -r --no-builtin-rules -R --no-builtin-variables -s --silent
      --quiet -S --no-keep-going --stop -t --touch -v --version -w
      --print-directory --no-print-directory -W --what-if --new-file
      --assume-new --warn-undefined-variables"
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi

  # The directory and rule files named so far decide which targets exist.
  local i dir=""
  local -a extra=()
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -C|--directory) dir=${words[i+1]} ;;
      -f|--file|--tundfile) extra+=(-f "${words[i+1]}") ;;
      --directory=*) dir=${words[i]#*=} ;;
      --file=*|--tundfile=*) extra+=(-f "${words[i]#*=}") ;;
    esac
  done
  COMPREPLY=($(compgen -W "$(_tund_targets "$dir" "${extra[@]}")" -- "$cur"))
}

complete -F _tund tund
