#!/usr/bin/python3
"""Every relative link of the README and the pages in docs/ resolves: the file exists, and an
anchor names a heading of the page it points to.

    check_links.py SOURCE_DIR
"""
import re
import sys
from pathlib import Path

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```|~~~)")


def prose_lines(text: str):
    """The lines outside fenced code, where a link is a link."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced:
            yield number, line


def slug(heading: str) -> str:
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors_of(page: Path) -> set:
    return {slug(line.lstrip("#")) for _, line in prose_lines(page.read_text())
            if line.startswith("#")}


def broken_links(page: Path, root: Path):
    for number, line in prose_lines(page.read_text()):
        for target in LINK.findall(line):
            if re.match(r"[a-z]+:", target):
                continue  # a web address or mail, not ours to check
            path, _, anchor = target.partition("#")
            resolved = (page.parent / path).resolve() if path else page
            where = f"{page.relative_to(root)}:{number}: {target}"
            if not resolved.exists():
                yield f"{where}: no such file"
            elif anchor and resolved.suffix == ".md" and anchor not in anchors_of(resolved):
                yield f"{where}: no heading '{anchor}' in {resolved.name}"


def main() -> int:
    root = Path(sys.argv[1]).resolve()
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    problems = [p for page in pages for p in broken_links(page, root)]
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} broken link(s)")
        return 1
    print(f"every link of {len(pages)} pages resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
