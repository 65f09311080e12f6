# Reads the entries of a gettext .po or .pot file: msgid, msgid_plural,
# msgstr forms, flags and source references. Enough of the format for the
# files xgettext, msgmerge and translators write.
import re

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def _unquote(s):
    s = s.strip()
    assert s.startswith('"') and s.endswith('"'), s
    body, out, i = s[1:-1], [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            out.append(_ESCAPES.get(body[i + 1], body[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read(path):
    entries, cur, field = [], None, None

    def finish():
        if cur is not None and "msgid" in cur:
            entries.append(cur)

    def fresh():
        return {"refs": [], "flags": set(), "msgstr": {}, "obsolete": False}

    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line.strip():
                finish()
                cur, field = None, None
                continue
            if cur is None:
                cur = fresh()
            if line.startswith("#~"):
                cur["obsolete"] = True
                continue
            if line.startswith("#:"):
                cur["refs"] += line[2:].split()
                continue
            if line.startswith("#,"):
                cur["flags"] |= {x.strip() for x in line[2:].split(",")}
                continue
            if line.startswith("#"):
                continue
            m = re.match(r"^(msgid|msgid_plural|msgstr|msgstr\[(\d+)\]|msgctxt)\s+(\".*\")$", line)
            if m:
                if m.group(1) == "msgid" and "msgid" in cur:
                    finish()
                    cur = fresh()
                key = m.group(1)
                if key.startswith("msgstr"):
                    field = ("msgstr", int(m.group(2) or 0))
                    cur["msgstr"][field[1]] = _unquote(m.group(3))
                else:
                    field = (key, None)
                    cur[key] = _unquote(m.group(3))
                continue
            if line.startswith('"') and field:
                if field[0] == "msgstr":
                    cur["msgstr"][field[1]] += _unquote(line)
                else:
                    cur[field[0]] += _unquote(line)
    finish()
    return [e for e in entries if not e["obsolete"]]
