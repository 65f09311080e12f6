#!/usr/bin/env zsh
# What zsh's completion system offers for a command line: an interactive zsh
# on a pseudo-terminal, with compinit and the completion folder given, is
# sent the line and a Tab; every candidate that reaches compadd is printed,
# one a line.
# Usage: zsh_complete.zsh FPATH_DIR 'tessora receive --'
emulate -L zsh
zmodload zsh/zpty || exit 77

dir=$1 line=$2
zpty z zsh -f -i
zpty -w z "fpath=(${(q)dir} \$fpath)"
zpty -w z 'autoload -U compinit && compinit -u -D'
zpty -w z "PROMPT= RPROMPT= PS2="
# A marker after the run (spelt so that the echoed definition does not show it), then the end.
zpty -w z 'zle-mark-end() { print -r -- "<<EN""D>>"; exit }'
zpty -w z 'comppostfuncs=(zle-mark-end)'
zpty -w z "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' insert-tab false"
# Each candidate as compadd is asked to add it (after its -P/-p prefixes).
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __hits; builtin compadd -A __hits "$@"
  local h; for h in $__hits; do print -r -- "<<HI""T>>$h"; done
  builtin compadd "$@"
}'
# Last, since no line runs after it: Enter never runs the line; Tab completes it.
zpty -w z "bindkey '^M' undefined-key; bindkey '^J' undefined-key; bindkey '^I' complete-word"
zpty -n -w z "$line"$'\t'

# Reads until the end marker (the caller bounds the time).
out=""
zpty -r -m z out '*<<END>>*' || { print -u2 "no completion run ended"; exit 1 }
zpty -d z
# The first candidate shares its line with the echoed command line.
print -r -- ${(F)${(M)${(f)out//$'\r'/}:#*<<HIT>>*}##*<<HIT>>}
