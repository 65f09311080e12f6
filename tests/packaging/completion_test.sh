#!/usr/bin/env bash
# The shell completion for tessora, loaded the way the shell loads it and
# asked as a user's Tab would ask: it offers every command `tessora --help`
# names, for each command exactly the options the help gives it, folders
# only after --folder, and files where paths go.
# Usage: completion_test.sh bash|zsh|fish TESSORA SOURCE_DIR
set -euo pipefail
shell=$1 tessora=$2 src=$3
here=$(cd "$(dirname "$0")" && pwd)
completions=$src/packaging/completions
command -v "$shell" >/dev/null || { echo "SKIPPED: $shell is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "SKIPPED: python3 is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

env -i PATH="$PATH" HOME="$work/home" LC_ALL=C "$tessora" --help >"$work/help.txt" || fail "tessora --help"
python3 "$here/cli_words.py" help "$work/help.txt" >"$work/words"

# offer LINE -> what the completion offers for LINE (the cursor at its end),
# one a line, without the "./" or "/" a shell adds to paths.
offer() {
  case $shell in
    bash)
      # As bash-completion's loader does: source the file, then call the
      # function that `complete -p` names with the words of the line.
      bash --norc --noprofile -c '
        source "$1" || exit 3
        registered=$(complete -p tessora) || exit 3
        fn=$(sed -n "s/.*-F \([^ ]*\) .*/\1/p" <<<"$registered")
        read -ra COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$2 COMP_POINT=${#2}
        "$fn" tessora "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completions/tessora.bash" "$1"
      ;;
    zsh) timeout 60 zsh -f "$here/zsh_complete.zsh" "$completions" "$1" ;;
    # Found by name on the completion path, as fish autoloads it (for a
    # command that is on PATH).
    fish) PATH="$work/bin:$PATH" fish --no-config -c 'set -p fish_complete_path $argv[1]; complete -C $argv[2]' \
            "$completions" "$1" | cut -f1 ;;
  esac | sed -e 's|^\./||' -e 's|/$||' | sed '/^$/d' | sort -u
}

mkdir -p "$work/bin" "$work/cwd/somefolder"
ln -s "$(realpath "$tessora")" "$work/bin/tessora"
: >"$work/cwd/somefile"
cd "$work/cwd"

expect_all() {  # LINE WORD...: every WORD is offered
  local line=$1 got
  shift
  got=$(offer "$line") || fail "$shell: completing '$line' failed"
  for w in "$@"; do grep -qxF -- "$w" <<<"$got" || fail "$shell: '$line' does not offer $w (offers: $(echo $got))"; done
}
expect_none() {  # LINE WORD...: no WORD is offered
  local line=$1 got
  shift
  got=$(offer "$line") || fail "$shell: completing '$line' failed"
  for w in "$@"; do grep -qxF -- "$w" <<<"$got" && fail "$shell: '$line' offers $w (offers: $(echo $got))"; done
  return 0
}
expect_options() {  # LINE OPTION...: the long options offered are exactly these
  local line=$1 got want
  shift
  got=$(offer "$line" | grep -- '^--' || true)
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort -u)
  [ "$got" = "$want" ] || fail "$shell: '$line' offers options [$(echo $got)], the help gives [$(echo $want)]"
}

commands=$(awk '$1 != "-" { print $1 }' "$work/words")
[ "$(wc -w <<<"$commands")" -ge 5 ] || { cat "$work/help.txt"; fail "found too few commands in tessora --help"; }
# shellcheck disable=SC2086
expect_all "tessora " $commands
expect_all "tessora re" $(grep '^re' <<<"$commands")
# shellcheck disable=SC2046
expect_none "tessora re" $(grep -v '^re' <<<"$commands")
# shellcheck disable=SC2046
expect_options "tessora --" $(awk '$1 == "-" { $1 = ""; print }' "$work/words")
while read -r command options; do
  [ "$command" = "-" ] && continue
  # shellcheck disable=SC2086
  expect_options "tessora $command --" $options
done <"$work/words"

expect_all "tessora receive --folder " somefolder
expect_none "tessora receive --folder " somefile
expect_all "tessora send somehost " somefile somefolder
expect_all "tessora phone " somefile somefolder
expect_all "tessora ./" somefile somefolder
echo "ok: $shell completion"
