# Bash completion for vorlu: commands, their options, and .vrl files.
# Load it with `source docs/vorlu.bash`, or copy it to
# /usr/share/bash-completion/completions/vorlu.
_vorlu() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="launch compile check disasm fmt lsp node help"
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[1]} prev=${COMP_WORDS[COMP_CWORD-1]}
  case $command in
    help)
      [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      return ;;
    check)
      if [[ $prev == --format ]]; then
        COMPREPLY=($(compgen -W "text json" -- "$cur"))
        return
      fi
      [[ $cur == -* ]] && { COMPREPLY=($(compgen -W "--format --deny-warnings" -- "$cur")); return; } ;;
    fmt)
      [[ $cur == -* ]] && { COMPREPLY=($(compgen -W "--check" -- "$cur")); return; } ;;
    lsp)
      [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W "--stdio" -- "$cur"))
      return ;;
    launch)
      [[ $prev == --cluster ]] && return
      [[ $cur == -* ]] && { COMPREPLY=($(compgen -W "--cluster" -- "$cur")); return; } ;;
    node)
      [[ $prev == --cluster || $prev == --name ]] && return
      COMPREPLY=($(compgen -W "--cluster --name" -- "$cur"))
      return ;;
    compile|disasm) ;;
    *) return ;;
  esac
  COMPREPLY=($(compgen -f -X '!*.vrl' -- "$cur") $(compgen -d -- "$cur"))
}
complete -o filenames -F _vorlu vorlu
