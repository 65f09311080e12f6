#!/usr/bin/env bash
# tessora(1) as `man` shows it: it renders without a warning, has the
# sections a reader looks for, names exactly the commands and options that
# `tessora --help` names (in its synopsis, each explained below it), the
# program's version, its exit statuses and the three default ports.
# Usage: man_page_test.sh TESSORA MAN_PAGE SOURCE_DIR
set -euo pipefail
tessora=$1 page=$2 src=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in man col python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
if [ ! -s "$page" ]; then
  command -v scdoc >/dev/null || { echo "SKIPPED: scdoc is not installed, so the build made no man page"; exit 77; }
  fail "no man page at $page"
fi

# A home of its own: the program tidies its settings folder when it starts.
run() { env -i PATH="$PATH" HOME="$work/home" LC_ALL=C "$tessora" "$@"; }
run --help >"$work/help.txt" || fail "tessora --help"
version=$(run --version) || fail "tessora --version"

# Wide enough that no usage wraps.
MANWIDTH=400 man --warnings -l "$page" 2>"$work/warnings" | col -b >"$work/man.txt"
[ -s "$work/warnings" ] && { cat "$work/warnings"; fail "man reports problems"; }
[ -s "$work/man.txt" ] || fail "the man page renders empty"

python3 "$here/cli_words.py" help "$work/help.txt" >"$work/help.words"
python3 "$here/cli_words.py" man "$work/man.txt" >"$work/man.words"
[ "$(wc -l <"$work/help.words")" -ge 5 ] || { cat "$work/help.txt"; fail "found too few commands in tessora --help"; }
diff -u "$work/help.words" "$work/man.words" >"$work/diff" ||
  { cat "$work/diff"; fail "the man page's synopsis and tessora --help name different commands or options"; }

python3 - "$work/man.txt" "$work/help.words" "$version" "$src" <<'PY' || exit 1
import re, sys
man_path, words_path, version, src = sys.argv[1:5]
sys.path.insert(0, src + "/tests/packaging")
import cli_words

text = open(man_path, encoding="utf-8").read()
parts = cli_words.sections(text)
problems = []
for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "PORTS", "FILES",
                "ENVIRONMENT", "EXIT STATUS", "SEE ALSO"):
    if heading not in parts:
        problems.append(f"no section {heading}")

# Every command and option has an entry of its own (a line that starts with it).
entries = [l.strip() for h in ("COMMANDS", "OPTIONS") for l in parts.get(h, [])]
for line in open(words_path, encoding="utf-8"):
    command, *options = line.split()
    if command != "-" and not any(l.split()[0] == command for l in entries if l):
        problems.append(f"no entry for the command {command}")
    for option in options:
        if not any(re.match(r"(-\w, )?" + re.escape(option) + r"(\s|=|$|,)", l) or
                   re.match(r"\S+ " + re.escape(option) + r"(\s|$)", l) for l in entries):
            problems.append(f"no entry for {option}" + ("" if command == "-" else f" of {command}"))

# The footer carries the version the program prints.
number = version.split()[-1]
footer = [l for l in text.splitlines() if l.strip()][-1]
if not re.match(r"Tessora " + re.escape(number) + r"\s", footer):
    problems.append(f"the footer does not carry the version {number}: {footer!r}")

# The exit statuses: 0, 1, 2 and every status the program names.
statuses = {"0", "1", "2"}
for header in ("app/cli.h", "app/headless_app.h"):
    statuses |= set(re.findall(r"constexpr int \w+Status = (\d+);", open(f"{src}/{header}").read()))
listed = {l.strip() for l in parts.get("EXIT STATUS", []) if re.fullmatch(r"\s*\d+\s*", l)}
if listed != statuses:
    problems.append(f"EXIT STATUS lists {sorted(listed)}, the program has {sorted(statuses)}")

# The ports, from the settings' default.
p = int(re.search(r"defaultPort = (\d+);", open(f"{src}/persist/settings_store.h").read()).group(1))
ports = "\n".join(parts.get("PORTS", []))
for n, proto in ((p, "TCP"), (p + 1, "UDP"), (p - 1, "TCP")):
    if not re.search(proto + r" .*\(" + str(n) + r"\)", ports):
        problems.append(f"PORTS does not name {proto} {n}")
for command in ("sudo ufw allow Tessora", "firewall-cmd --add-service=tessora"):
    if command not in ports:
        problems.append(f"PORTS does not say {command!r}")

if problems:
    print("\n".join("FAIL: " + p for p in problems))
    sys.exit(1)
PY
echo "ok: man page"
