#!/usr/bin/env python3
"""Writes the manual page of one program from doc/orderloader.8.md.

The page source is a small Markdown: `# SECTION`, `## Subsection`, paragraphs, `- ` bullets,
four-space code blocks, `: term` definition lists (the body follows on the next lines), tables
(each row a definition: the first cell is the term) and inline `code`, *emphasis* and **bold**.
Lines between `[only orderloader]` (or `[only orderloader-basic]`) and `[end]` belong to that
page alone; `{program}` is the program's name; lines starting with `%` are notes for whoever
edits the source. `@readme ## Heading` takes that README section as it stands (up to the next
heading of its level), so the configuration keys and the log lines have one text for both.

usage: md2man.py PROGRAM SOURCE README VERSION OUTPUT
"""

import re
import sys


class SourceError(Exception):
    pass


def escape(text):
    """Roff for plain text: backslashes and a leading control character lose their power."""
    text = text.replace("\\", "\\e")
    for plain, roff in (("\u2026", "..."), ("\u2013", "\\(en"), ("\u2014", "\\(em"),
                        ("\u2192", "\\(->"), ("\u00a0", "\\ ")):
        text = text.replace(plain, roff)
    return text


def inline(text):
    """Inline Markdown to roff fonts. Code is set bold, with real minus signs so that options
    and patterns can be copied from the rendered page."""
    out = []
    for i, part in enumerate(re.split(r"(`[^`]*`)", text)):
        if i % 2:
            out.append("\\fB\\%" + escape(part[1:-1]).replace("-", "\\-") + "\\fR")
            continue
        part = escape(part)
        part = re.sub(r"\*\*(.+?)\*\*", r"\\fB\1\\fR", part)
        part = re.sub(r"(?<![\w*])\*(?!\s)(.+?)(?<!\s)\*(?![\w*])", r"\\fI\1\\fR", part)
        out.append(part)
    line = "".join(out)
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def split_row(line):
    """The cells of a table row; a | inside `code` stays in its cell."""
    cells, cell, in_code = [], "", False
    for ch in line.strip().strip("|"):
        if ch == "`":
            in_code = not in_code
        if ch == "|" and not in_code:
            cells.append(cell.strip())
            cell = ""
        else:
            cell += ch
    cells.append(cell.strip())
    return cells


def readme_section(readme, heading, where):
    level = len(heading) - len(heading.lstrip("#"))
    lines = readme.splitlines()
    try:
        start = lines.index(heading) + 1
    except ValueError:
        raise SourceError(f"{where}: README.md has no line '{heading}'") from None
    end = start
    while end < len(lines):
        m = re.match(r"(#+) ", lines[end])
        if m and len(m.group(1)) <= level:
            break
        end += 1
    # Its subsections become subsections of the page, whatever their level in the README.
    return ["## " + l.lstrip("#").strip() if re.match(r"#+ ", l) else l for l in lines[start:end]]


def select(program, source, readme):
    """The source lines of one page, README sections pulled in."""
    lines, keep, block = [], True, None
    for number, line in enumerate(source.splitlines(), 1):
        where = f"orderloader.8.md:{number}"
        m = re.fullmatch(r"\[only ([\w-]+)\]", line.strip())
        if m:
            if block:
                raise SourceError(f"{where}: [only] inside the [only] of line {block}")
            if m.group(1) not in ("orderloader", "orderloader-basic"):
                raise SourceError(f"{where}: no program '{m.group(1)}'")
            block, keep = number, m.group(1) == program
            continue
        if line.strip() == "[end]":
            if not block:
                raise SourceError(f"{where}: [end] without [only]")
            block, keep = None, True
            continue
        if not keep or line.startswith("%"):
            continue
        if line.startswith("@readme "):
            lines.extend(readme_section(readme, line[len("@readme "):].strip(), where))
            continue
        lines.append(line.replace("{program}", program))
    if block:
        raise SourceError(f"orderloader.8.md:{block}: [only] without [end]")
    return lines


def render(lines):
    out, para = [], []
    section = None

    def flush():
        if para:
            text = inline(" ".join(para))
            if section == "NAME":
                # whatis and apropos find the page by "name \- summary".
                text = text.replace(" - ", " \\- ", 1)
            out.append(".PP")
            out.append(text)
            para.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            flush()
        elif line.startswith("# "):
            flush()
            section = line[2:].strip().upper()
            out.append('.SH "' + section + '"')
        elif line.startswith("## ") or line.startswith("### "):
            flush()
            out.append('.SS "' + line.split(" ", 1)[1].strip() + '"')
        elif line.startswith("    ") or line.startswith("```"):
            flush()
            fenced = line.startswith("```")
            if fenced:
                i += 1
            code = []
            while i < len(lines) and (
                    (fenced and not lines[i].startswith("```")) or
                    (not fenced and (lines[i].startswith("    ") or not lines[i].strip()))):
                code.append(lines[i][0 if fenced else 4:])
                i += 1
            if not fenced:
                i -= 1
            while code and not code[-1].strip():
                code.pop()
            out.append(".PP")
            out.append(".RS 4")
            out.append(".nf")
            out.extend("\\&" + escape(c).replace("-", "\\-") for c in code)
            out.append(".fi")
            out.append(".RE")
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(split_row(lines[i]))
                i += 1
            i -= 1
            # The header row and the |---| line below it are the README's column names.
            if len(rows) >= 2 and all(re.fullmatch(r":?-+:?", c) for c in rows[1]):
                rows = rows[2:]
            for row in rows:
                out.append(".TP")
                out.append(inline(row[0]))
                out.append(inline(" ".join(row[1:])))
        elif line.startswith("- "):
            flush()
            item = [line[2:].strip()]
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                item.append(lines[i].strip())
            out.append(".IP \\(bu 2")
            out.append(inline(" ".join(item)))
        elif line.startswith(": "):
            flush()
            out.append(".TP")
            out.append(inline(line[2:].strip()))
            body = []
            while i + 1 < len(lines) and lines[i + 1].strip() and not lines[i + 1].startswith(
                    (": ", "#", "|", "- ")):
                i += 1
                body.append(lines[i].strip())
            out.append(inline(" ".join(body)))
        else:
            para.append(line.strip())
        i += 1
    flush()
    return out


def main(argv):
    if len(argv) != 6:
        sys.stderr.write(__doc__.split("\n\n")[-1])
        return 64
    program, source_path, readme_path, version, output = argv[1:]
    with open(source_path, encoding="utf-8") as f:
        source = f.read()
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    try:
        lines = select(program, source, readme)
    except SourceError as e:
        sys.stderr.write(f"md2man: {e}\n")
        return 1
    # No date: the page of a given version is the same whenever it is built.
    page = [f'.TH "{program.upper()}" 8 "" "orderloader {version}" "System administration"']
    page += render(lines)
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
