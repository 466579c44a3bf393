#!/usr/bin/env python3
"""Writes the monitor's language files (code page 1251, CRLF) into monitor/Languages.

Rus_mnt.ini holds the built-in texts of monitor/texts.cpp; Eng_mnt.ini the English texts of
tools/languages/eng_mnt.txt. er07 is left out: the program always shows that message in its
built-in wording. Run again after a built-in text changes; the tests compare the files with
the built-ins.
"""
import pathlib
import re

root = pathlib.Path(__file__).resolve().parents[2]
src = (root / "monitor/texts.cpp").read_text(encoding="utf-8")
builtin = re.findall(r'\{"(\w+)", "((?:[^"\\]|\\.)*)"\}', src)
assert len(builtin) == 77, len(builtin)
keys = [k for k, _ in builtin]

english = {}
for line in (root / "tools/languages/eng_mnt.txt").read_text(encoding="utf-8").splitlines():
    if line.strip():
        k, v = line.split("=", 1)
        english[k] = v


def write(name, display, texts):
    lines = ["[LANGUAGE]", "LANG=" + display]
    for k in keys:
        if k == "er07":
            continue
        v = texts[k]
        # Blanks around a value are not read back unless the value is quoted.
        if v != v.strip():
            v = '"' + v + '"'
        lines.append(k + "=" + v)
    out = root / "monitor/Languages" / name
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(("\r\n".join(lines) + "\r\n").encode("cp1251"))


write("Rus_mnt.ini", "Русский", {k: v.replace('\\"', '"') for k, v in builtin})
missing = [k for k in keys if k != "er07" and k not in english]
assert not missing, missing
write("Eng_mnt.ini", "English", english)
