#!/usr/bin/env python3
"""The commands and options of tessora as a text names them.

`tessora --help` and the man page's SYNOPSIS both write one usage a line,
"tessora COMMAND [--option ARG]...", several on a line joined by
"| tessora". Each usage gives its command (empty for the program itself:
"tessora --selftest", "tessora FILE...") and the long options in it.

Usage: cli_words.py help|man FILE  -> one line per command: COMMAND OPTION...
(the program itself as "-").
"""
import re
import sys

USAGE = re.compile(r"^\s*tessora(\s|$)")
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*")


def usages(lines):
    words = {}
    for line in lines:
        if not USAGE.match(line):
            continue
        for part in re.split(r"\|\s*(?=tessora(?:\s|$))", line.strip()):
            tokens = part.split()
            command = tokens[1] if len(tokens) > 1 and re.fullmatch(r"[a-z]+", tokens[1]) else ""
            words.setdefault(command, set()).update(OPTION.findall(part))
    return words


def help_words(text):
    # Usages are indented by two spaces, their explanations by more.
    return usages(l for l in text.splitlines() if re.match(r"^  tessora(\s|$)", l))


def sections(text):
    """A rendered man page's sections: heading -> lines."""
    out, current = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.strip() == line.strip().upper() and line.strip():
            current = line.strip()
            out[current] = []
        elif current:
            out[current].append(line)
    return out


def man_words(text):
    return usages(sections(text).get("SYNOPSIS", []))


def main():
    kind, path = sys.argv[1], sys.argv[2]
    text = open(path, encoding="utf-8").read()
    words = help_words(text) if kind == "help" else man_words(text)
    for command in sorted(words):
        print(" ".join([command or "-"] + sorted(words[command])))


if __name__ == "__main__":
    main()
