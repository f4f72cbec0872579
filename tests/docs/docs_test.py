#!/usr/bin/env python3
"""The facts the README and the manual pages both state agree, with each other and with what
states them for the machine: the package test's installed directories, the programs' --help,
the variables the sources read, the units shipped.

The manual pages take these facts from README.md (doc/md2man.py); this test renders both pages
and compares what they say about paths, owners, modes, exit statuses and environment variables
with the README and with those other sources, so that a fact changed in one place only fails.

usage: docs_test.py SOURCE_DIR ORDERLOADER ORDERLOADER_BASIC
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import expect, summary  # noqa: E402,F401
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc"))
from md2man import split_row  # noqa: E402  (the pages' own reading of a table row)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def plain(roff):
    """The text of a rendered page: requests dropped, fonts and escapes undone."""
    out = []
    for line in roff.splitlines():
        if line.startswith(".") and not line.startswith(".\\"):
            continue
        line = re.sub(r"\\f[BIRP]", "", line)
        line = line.replace("\\%", "").replace("\\&", "").replace("\\-", "-").replace("\\e", "\\")
        line = line.replace("\\(em", "-").replace("\\(en", "-").replace("\\(->", "->")
        out.append(line)
    return "\n".join(out)


def section(text, name):
    """A top-level section of a rendered page, as text."""
    m = re.search(r"^\.SH \"?" + re.escape(name) + r"\"?\n(.*?)(?=^\.SH |\Z)", text, re.S | re.M)
    return plain(m.group(1)) if m else ""


def readme_section(readme, heading):
    lines = readme.splitlines()
    if heading not in lines:
        return ""
    start = lines.index(heading) + 1
    level = len(heading) - len(heading.lstrip("#"))
    end = start
    while end < len(lines):
        m = re.match(r"(#+) ", lines[end])
        if m and len(m.group(1)) <= level:
            break
        end += 1
    return "\n".join(lines[start:end])


def table(text):
    """The rows of the Markdown tables in text, as lists of cells (a | in `code` stays)."""
    rows = []
    for line in text.splitlines():
        if not line.startswith("|") or re.fullmatch(r"\|[-| ]+\|", line):
            continue
        rows.append(split_row(line))
    return rows[1:] if rows else rows  # the header row


PATH = r"/(?:etc|var|usr|run)/[A-Za-z0-9_./{}<>-]*[A-Za-z0-9_/}>-]"


def main():
    src, ol, basic = sys.argv[1:4]
    readme = read(os.path.join(src, "README.md"))
    pages = {}
    with tempfile.TemporaryDirectory(prefix="ol-docs-") as tmp:
        for program in ("orderloader", "orderloader-basic"):
            out = os.path.join(tmp, program + ".8")
            p = subprocess.run([sys.executable, os.path.join(src, "doc/md2man.py"), program,
                                os.path.join(src, "doc/orderloader.8.md"),
                                os.path.join(src, "README.md"), "0", out],
                               capture_output=True, text=True)
            expect(p.returncode == 0, f"md2man {program}: {p.stderr}")
            pages[program] = read(out) if p.returncode == 0 else ""

    # Every path a page names is one the README names: a page cannot put a file where the
    # README does not (the moving list in the archive, say).
    readme_paths = set(re.findall(PATH, readme))
    for program, page in pages.items():
        text = plain(page).replace("{program}", program)
        for path in sorted(set(re.findall(PATH, text))):
            expect(path in readme_paths or path.rstrip("/") in readme_paths,
                   f"{program}(8) names {path}, which README.md does not")
        for name in ("FILES", "EXIT STATUS", "ENVIRONMENT", "SIGNALS", "EXAMPLES"):
            expect(section(page, name).strip() != "", f"{program}(8) has no {name} section")

    # The owners and modes of "What goes where" are those the package test finds installed.
    where = table(readme_section(readme, "### What goes where"))
    expect(len(where) >= 10, f"README.md's 'What goes where' has {len(where)} rows")
    stated = {}
    for cells in where:
        paths = re.findall(r"`(" + PATH + r")`", cells[0])
        m = re.match(r"([a-z][a-z-]*):([a-z][a-z-]*), (\d{3,4})\b", cells[1] if len(cells) > 1 else "")
        for path in paths:
            if m:
                stated[path] = (int(m.group(3), 8), f"{m.group(1)}:{m.group(2)}")
    package_test = read(os.path.join(src, "tests/packaging/package_test.sh"))
    installed = {}
    for m in re.finditer(r"^\s*want_dir (/\S+) (\d+) (\S+)$", package_test, re.M):
        # The first check of each is the fresh install's; later ones follow an operator's change.
        installed.setdefault(m.group(1), (int(m.group(2), 8), m.group(3)))
    expect(len(installed) >= 4, f"package test checks {len(installed)} directories")
    for path, fact in installed.items():
        expect(stated.get(path) == fact,
               f"{path}: README.md says {stated.get(path)}, the package test installs {fact}")
    for path, fact in stated.items():
        if path.startswith("/var/lib/orderloader") or path == "/etc/orderloader":
            if os.path.basename(path).startswith("."):
                continue  # the service's own files, made by the programs, not the package
            expect(path in installed, f"README.md states {path} {fact}; the package test checks"
                                      " no such directory")
    # Every unit shipped is listed, and no other.
    units = sorted(n for n in os.listdir(os.path.join(src, "packaging/systemd"))
                   if re.fullmatch(r"[\w-]+\.(service|timer)", n))
    listed = sorted(os.path.basename(p) for cells in where for p in re.findall(r"`(" + PATH + r")`", cells[0])
                    if p.startswith("/usr/lib/systemd/system/"))
    expect(units == listed, f"units shipped {units}, listed in README.md {listed}")

    # The exit statuses: the README's table, both pages and both programs' --help.
    statuses = [cells[0] for cells in table(readme_section(readme, "### Exit statuses"))]
    expect(len(statuses) >= 5 and all(s.isdigit() for s in statuses),
           f"README.md's exit statuses: {statuses}")
    for program, binary in (("orderloader", ol), ("orderloader-basic", basic)):
        page = section(pages[program], "EXIT STATUS")
        got = re.findall(r"^(\d+)$", page, re.M)
        expect(got == statuses, f"{program}(8) EXIT STATUS lists {got}, README.md {statuses}")
        usage = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
        said = usage[usage.find("Exit status:"):]
        helped = re.findall(r"\b(\d+) [a-z]", said)
        expect(helped == statuses, f"{program} --help lists exit statuses {helped}, "
                                   f"README.md {statuses}")

    # The environment: every variable the sources read is explained, and nothing else (the time
    # zone is read by the C library).
    env = {cells[0].strip("`") for cells in table(readme_section(readme, "### Environment"))}
    read_by_us = set()
    for root, _, files in os.walk(os.path.join(src, "src")):
        for name in files:
            if name.endswith((".cc", ".h")):
                read_by_us |= set(re.findall(r'getenv\("([A-Z_]+)"\)', read(os.path.join(root, name))))
    expect(read_by_us | {"TZ"} == env, f"README.md's environment {sorted(env)}, the sources read "
                                        f"{sorted(read_by_us)} (and the C library TZ)")
    for program, page in pages.items():
        text = section(page, "ENVIRONMENT")
        for name in env:
            expect(name in text, f"{program}(8) ENVIRONMENT lacks {name}")

    return summary()


if __name__ == "__main__":
    sys.exit(main())
