# bash completion for cofrix. The commands and each command's options come
# from the program itself (its usage and its -h), so they never drift.

_cofrix_options() {
  "${COMP_WORDS[0]}" "$@" -h 2>&1 | sed -n 's/^  -\([a-z][a-z0-9-]*\).*/--\1/p'
}

_cofrix() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local program=${COMP_WORDS[0]} command=${COMP_WORDS[1]:-}
  if ((COMP_CWORD == 1)); then
    local commands
    commands=$("$program" help 2>/dev/null | sed -n 's/^  cofrix \([a-z]*\).*/\1/p')
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return
  fi
  if [[ $command == touchid ]] && ((COMP_CWORD == 2)); then
    mapfile -t COMPREPLY < <(compgen -W "enable disable status verify" -- "$cur")
    return
  fi
  if [[ $command == trash ]] && ((COMP_CWORD == 2)) && [[ $cur != -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "list restore delete" -- "$cur")
    return
  fi
  case $prev in
    --config | -config | --vault | -vault | --mount-point | -mount-point | --pinentry | \
      -pinentry | --vim | -vim | --path | -path)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    local sub=()
    [[ ($command == touchid || $command == trash) && COMP_CWORD -gt 2 ]] && sub=("${COMP_WORDS[2]}")
    mapfile -t COMPREPLY < <(compgen -W "$(_cofrix_options "$command" "${sub[@]}") -h" -- "$cur")
    return
  fi
  case $command in
    encrypt | trash) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    unprotect | edit)
      # The program matches the word, backslashes taken out, and answers in
      # its form ("~/", relative); compgen -W would expand a leading "~".
      mapfile -t COMPREPLY < <("$program" __protected-paths -- "${cur//\\/}" 2>/dev/null)
      ;;
  esac
}

complete -o filenames -F _cofrix cofrix
