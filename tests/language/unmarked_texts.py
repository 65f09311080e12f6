#!/usr/bin/env python3
# Fails on a Chinese string literal in the sources the catalogue covers
# (po/SOURCES) that is neither marked for translation (tr, trn; textIn,
# textInN in the language a browser asks for) nor as a
# text of Tessora's own kept as it stands (N_, wireText, wireTextN) nor as data
# (verbatim): xgettext lists every literal once with all marks and once with
# none, and every Chinese one must be among the marked. The window's QML the
# same way, with its one mark (qsTr).
# Usage: unmarked_texts.py XGETTEXT SOURCE_DIR SOURCE_LIST [QML_SOURCE_LIST]
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import po_read  # noqa: E402

xgettext, source_dir, source_list = sys.argv[1:4]
qml_list = sys.argv[4] if len(sys.argv) > 4 else None
CJK = re.compile("[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]")
languages = [("C++", source_list, ["-k", "-ktr", "-ktrn:1,2", "-kN_", "-kwireText", "-kwireTextN:1,2", "-ktextIn:2", "-ktextInN:2,3", "-kverbatim"])]
if qml_list:
    languages.append(("JavaScript", qml_list, ["-k", "--keyword=qsTr:1,1t", "--keyword=qsTr:1,2,3t"]))


def places(common, extra):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "texts.pot")
        subprocess.run(common + [out] + extra, check=True, stderr=subprocess.DEVNULL)
        found = set()
        if not os.path.exists(out):
            return found
        for e in po_read.read(out):
            for text in (e.get("msgid", ""), e.get("msgid_plural", "")):
                if CJK.search(text):
                    found |= {(text, r) for r in e["refs"]}
            # A plural's second text may stand on a later line than its mark.
            if CJK.search(e.get("msgid_plural", "")):
                found |= {(e["msgid_plural"], r.split(":")[0] + ":*") for r in e["refs"]}
        return found


every, marked = set(), set()
for language, files, marks in languages:
    common = [xgettext, "--language=" + language, "--from-code=UTF-8", "-D", source_dir, "-f", files, "-o"]
    found = places(common, ["--extract-all"])
    if len(found) < 100:
        print(f"FAIL: only {len(found)} Chinese literals found in the {language} sources: is {files} right?")
        sys.exit(1)
    every |= found
    marked |= places(common, marks)
unmarked = sorted((r, t) for t, r in every - marked if (t, r.split(":")[0] + ":*") not in marked)
for r, t in unmarked:
    print(f"{r}: unmarked text: {t!r}")
if unmarked:
    print(f"FAIL: {len(unmarked)} Chinese texts are neither translated nor marked as kept")
    sys.exit(1)
print(f"ok: unmarked-texts ({len(every)} Chinese literals, all marked)")
