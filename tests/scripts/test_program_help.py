#!/usr/bin/env python3
"""Each program's --help, run as an installed copy (bin/ beside share/ovimetra/<folder>/), speaks
the interface language of its settings throughout and writes nothing.

Usage: test_program_help.py SOURCE-DIR SERVER MONITOR REPORTS
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

CYRILLIC = re.compile("[\u0400-\u04ff]")
# binary, folder, settings file, its English language file, Russian and English captions
PROGRAMS = [
    (1, "server", "config_srv.ini", "Eng_srv.ini"),
    (2, "monitor", "config_mnt.ini", "Eng_mnt.ini"),
    (3, "reports", "config_rpt.ini", "Eng_rpt.ini"),
]
CAPTIONS = {"rus": ("Использование:", "Настройки:", "Языки и справка:"),
            "eng": ("Usage:", "Settings:", "Languages and help:")}

failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*")) if path.exists() else []


def main():
    source = pathlib.Path(sys.argv[1])
    # Beside the build, so that the binaries may be linked rather than copied.
    root = pathlib.Path(tempfile.mkdtemp(prefix="program-help-", dir=pathlib.Path(sys.argv[2]).resolve().parent)).resolve()
    try:
        for index, folder, settings, english in PROGRAMS:
            binary = pathlib.Path(sys.argv[index + 1])
            site = root / folder
            bindir, share = site / "usr/bin", site / "usr/share/ovimetra" / folder
            bindir.mkdir(parents=True)
            shutil.copytree(source / folder / "Languages", share / "Languages")
            installed = bindir / binary.name
            try:
                os.link(binary, installed)
            except OSError:
                shutil.copy2(binary, installed)
            config, home = site / "config", site / "home"
            home.mkdir()
            env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_CONFIG_HOME": str(config),
                   "QT_QPA_PLATFORM": "offscreen", "LANG": "C.UTF-8"}
            for name in ("TSAN_OPTIONS", "ASAN_OPTIONS", "LD_LIBRARY_PATH"):
                if name in os.environ:
                    env[name] = os.environ[name]
            settings_dir = config / "ovimetra" / folder
            settings_file = settings_dir / settings

            def run(args=("--help",)):
                r = subprocess.run([str(installed), *args], capture_output=True, env=env, timeout=120)
                return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

            def speaks(language, out, case):
                usage, settings_caption, data_caption = CAPTIONS[language]
                lines = out.splitlines()
                expect(lines and lines[0].startswith(usage), f"{folder} {case}: starts with {usage!r}: {out!r}")
                expect(f"{settings_caption} {settings_file}" in lines, f"{folder} {case}: names {settings_file}: {out!r}")
                expect(f"{data_caption} {share}/" in lines, f"{folder} {case}: names {share}/: {out!r}")
                if language == "eng":
                    expect(not CYRILLIC.search(out), f"{folder} {case}: English throughout: {out!r}")

            # No settings yet: the built-in Russian texts; neither a settings folder nor anything
            # else is made.
            code, out, err = run()
            expect(code == 0, f"{folder} without settings: exit {code}, {err!r}")
            speaks("rus", out, "without settings")
            expect(not config.exists(), f"{folder}: --help made {tree(config)}")
            expect(tree(home) == [], f"{folder}: --help made {tree(home)} in the home")

            # English chosen: every line English; the settings stay as they were.
            settings_dir.mkdir(parents=True)
            body = f"[LANGUAGE]\r\nLANG={english}\r\n".encode("cp1251")
            settings_file.write_bytes(body)
            code, out, err = run()
            expect(code == 0, f"{folder} in English: exit {code}, {err!r}")
            speaks("eng", out, "in English")
            expect(settings_file.read_bytes() == body, f"{folder}: --help changed its settings")
            expect(tree(settings_dir) == [settings], f"{folder}: --help made {tree(settings_dir)}")
            expect(tree(home) == [], f"{folder}: --help made {tree(home)} in the home")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAILED:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
