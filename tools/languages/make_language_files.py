#!/usr/bin/env python3
"""Writes a program's language files (code page 1251, CRLF) into its Languages folder.

Usage: make_language_files.py server|monitor|reports ...

server:  Rus_srv.ini holds the built-in texts of server/core/texts.cpp, Eng_srv.ini the English
         texts of tools/languages/eng_srv.txt; both go into server/Languages.
monitor: Rus_mnt.ini holds the built-in texts of monitor/texts.cpp, Eng_mnt.ini the English
         texts of tools/languages/eng_mnt.txt; both go into monitor/Languages.
reports: Rus_rpt.ini holds the built-in texts of reports/app/texts.cpp, Eng_rpt.ini the English
         texts of tools/languages/eng_rpt.txt; both go into reports/Languages.
er07 is left out: the program always shows that message in its built-in wording.
Run again after a built-in text changes; the tests compare the files with the built-ins.
"""
import argparse
import pathlib
import re

root = pathlib.Path(__file__).resolve().parents[2]

# program: (built-in texts, number of texts, English texts, output folder, file suffix)
PROGRAMS = {
    "server": ("server/core/texts.cpp", 303, "tools/languages/eng_srv.txt", "server/Languages", "srv"),
    "monitor": ("monitor/texts.cpp", 77, "tools/languages/eng_mnt.txt", "monitor/Languages", "mnt"),
    "reports": ("reports/app/texts.cpp", 91, "tools/languages/eng_rpt.txt", "reports/Languages", "rpt"),
}


def make(program):
    texts_cpp, count, english_txt, folder, suffix = PROGRAMS[program]
    src = (root / texts_cpp).read_text(encoding="utf-8")
    builtin = re.findall(r'\{"(\w+)", "((?:[^"\\]|\\.)*)"\}', src)
    assert len(builtin) == count, len(builtin)
    keys = [k for k, _ in builtin]

    english = {}
    for line in (root / english_txt).read_text(encoding="utf-8").splitlines():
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
        out = root / folder / name
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(("\r\n".join(lines) + "\r\n").encode("cp1251"))

    write("Rus_%s.ini" % suffix, "Русский", {k: v.replace('\\"', '"') for k, v in builtin})
    missing = [k for k in keys if k != "er07" and k not in english]
    assert not missing, missing
    write("Eng_%s.ini" % suffix, "English", english)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Writes a program's language files.")
    parser.add_argument("program", nargs="+", choices=sorted(PROGRAMS))
    for program in parser.parse_args().program:
        make(program)
