# bash completion for tessora(1). Self-contained: works with or without the
# bash-completion package's helpers.

# mapfile, not $(…) word splitting: a file named "*" must not expand.
_tessora_words() {
  local words
  mapfile -t words < <(compgen -W "$1" -- "$2")
  COMPREPLY+=("${words[@]}")
}

_tessora_paths() {  # $1: -d for folders only, -f for files and folders
  local paths
  compopt -o filenames 2>/dev/null
  mapfile -t paths < <(compgen "$1" -- "$2")
  COMPREPLY+=("${paths[@]}")
}

_tessora() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="receive send text peers resume phone history relay pick quit help"
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      _tessora_words "--help -h --version -V --selftest" "$cur"
    elif [[ $cur == [./~]* ]]; then
      _tessora_paths -f "$cur"  # tessora FILE...: the window with these files
    else
      _tessora_words "$commands" "$cur"
    fi
    return 0
  fi

  local cmd=${COMP_WORDS[1]} options=""
  # Arguments of the word before: none to offer but folders.
  case $cmd:$prev in
    receive:--folder) _tessora_paths -d "$cur"; return 0 ;;
    receive:--port | receive:--relay | receive:--public | peers:--seconds | peers:--add | peers:--remove | \
      phone:--text | relay:--listen | relay:--public-url)
      return 0 ;;
  esac
  case $cmd in
    receive) options="--folder --port --accept --refuse --store-code --relay --public" ;;
    relay) options="--listen --public-url --behind-proxy" ;;
    peers) ((COMP_CWORD == 2)) && options="--seconds --add --remove" ;;
    send | text)
      if ((COMP_CWORD == 2)); then
        local IFS=$'\n'
        COMPREPLY=($(compgen -A hostname -- "$cur"))
      elif [[ $cmd == send ]]; then
        _tessora_paths -f "$cur"
      fi
      return 0 ;;
    phone)
      if ((COMP_CWORD == 2)) && [[ $cur == -* ]]; then
        options="--text --new-link"
      elif [[ ${COMP_WORDS[2]} != --* || COMP_CWORD -eq 2 ]]; then
        _tessora_paths -f "$cur"
        return 0
      fi ;;
  esac
  # Each option once; --accept and --refuse exclude each other.
  local word kept=""
  for word in $options; do
    local i seen=0
    for ((i = 2; i < COMP_CWORD; i++)); do
      [[ ${COMP_WORDS[i]} == "$word" ]] && seen=1
      [[ $word == --accept && ${COMP_WORDS[i]} == --refuse ]] && seen=1
      [[ $word == --refuse && ${COMP_WORDS[i]} == --accept ]] && seen=1
    done
    ((seen)) || kept+="$word "
  done
  _tessora_words "$kept" "$cur"
  return 0
}

complete -F _tessora tessora
