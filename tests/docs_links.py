#!/usr/bin/env python3
"""Every relative link in the README and the pages under docs/ leads somewhere: to a file of the
tree and, when it names a section (#anchor), to a heading of that page. Usage: docs_links.py ROOT
"""
import pathlib
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchor_of(heading):
    # Headings become anchors as the common Markdown renderers make them.
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(page):
    found = set()
    in_code = False
    for line in page.read_text().splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if not in_code and line.startswith("#"):
            found.add(anchor_of(line.lstrip("#")))
    return found


def broken_links(root):
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    for page in pages:
        for number, line in enumerate(page.read_text().splitlines(), 1):
            if line.startswith("    "):
                continue  # code
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue  # another site
                path, _, anchor = target.partition("#")
                destination = (page.parent / path).resolve() if path else page
                if not destination.exists():
                    yield f"{page.relative_to(root)}:{number}: no file {path}"
                elif anchor and destination.suffix == ".md" and anchor not in anchors(destination):
                    yield f"{page.relative_to(root)}:{number}: no section #{anchor} in {path or page.name}"


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    problems = list(broken_links(root))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
