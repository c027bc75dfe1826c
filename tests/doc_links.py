# SPDX-License-Identifier: MIT
"""The README and the pages in docs/: every relative link leads to a file
that is there, and every #anchor to a heading of its page as GitHub names
it; the README stays a first page, at most 20,000 bytes. A link to a manual
page's source (packaging/NAME.1.in) leads nowhere in the installed copy, where
the page is a manual page: its paragraph names it (`man NAME` or NAME(1)).

Usage: doc_links.py SOURCE_DIR
"""
import pathlib
import re
import sys

from checks import Check

README_LIMIT = 20000

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^()\s]*)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")
MAN_SOURCE = re.compile(r"(?:\.\./)*packaging/([\w-]+)(?:\.sr)?\.1\.in")


def prose(text):
    """The page without its fenced and indented code, and with its code
    spans blanked, so that a link or heading shown as code is not taken for
    one. A link's text may run over lines."""
    kept = []
    fenced = indented = False
    previous_blank = True
    for line in text.split("\n"):
        blank = not line.strip()
        if FENCE.match(line):
            fenced = not fenced
            line = ""
        elif fenced:
            line = ""
        else:
            indented = (indented or previous_blank) and (blank or line.startswith("    "))
            if indented:
                line = ""
        previous_blank = blank
        kept.append(line)
    return re.sub(r"`[^`]*`", lambda m: re.sub(r"[^\n]", " ", m.group(0)), "\n".join(kept))


def anchors(text):
    """The IDs GitHub gives the page's headings: the heading's text in lower
    case, without punctuation, each space a hyphen, and -1, -2... after a
    repeated one."""
    seen = {}
    ids = set()
    fenced = False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            continue
        m = None if fenced else HEADING.match(line)
        if not m:
            continue
        title = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", m.group(2))
        title = title.replace("`", "").replace("*", "")
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        ids.add(slug if n == 0 else f"{slug}-{n}")
    return ids


def man_page_links(text):
    """Each link to a manual page's source, with the page's name and the words
    of its paragraph (code spans included, as `man NAME` is one)."""
    lines, kept = text.split("\n"), prose(text).split("\n")  # line for line
    start = 0
    for end in range(len(lines) + 1):
        if end < len(lines) and lines[end].strip():
            continue
        words = " ".join(" ".join(lines[start:end]).split())
        for target in LINK.findall("\n".join(kept[start:end])):
            if m := MAN_SOURCE.fullmatch(target):
                yield target, m.group(1), words
        start = end + 1


def main():
    source = pathlib.Path(sys.argv[1]).resolve()
    check = Check()
    pages = [source / "README.md"] + sorted((source / "docs").glob("*.md"))
    check.equal("the README and docs/ are there", all(p.is_file() for p in pages) and len(pages) > 1, True)
    size = (source / "README.md").stat().st_size
    check.equal(f"README.md ({size} bytes) is at most {README_LIMIT} bytes", size <= README_LIMIT, True)

    ids = {}
    links = 0
    for page in pages:
        text = page.read_text(encoding="utf-8")
        for target, name, words in man_page_links(text):
            check.equal(f"{page.relative_to(source)}: {target} stands beside the manual page's name",
                        f"man {name}" in words or f"{name}(1)" in words, True)
        for target in LINK.findall(prose(text)):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue  # another site's address
            links += 1
            path, _, anchor = target.partition("#")
            where = (page.parent / path).resolve() if path else page
            name = f"{page.relative_to(source)}: {target}"
            if not check.equal(f"{name} leads to a file that is there", where.exists(), True):
                continue
            if anchor:
                if where not in ids:
                    ids[where] = anchors(where.read_text(encoding="utf-8")) if where.suffix == ".md" else set()
                check.equal(f"{name} names a heading of {where.name}", anchor in ids[where], True)
    check.equal("links were found", links > 0, True)
    check.finish()


if __name__ == "__main__":
    main()
