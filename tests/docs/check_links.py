#!/usr/bin/env python3
"""Checks the links between the README and the pages in docs/: every relative link names a
file that exists, and every #anchor a heading of that page.

    check_links.py <repository root>

Anchors are made from headings the usual Markdown way: lower case, punctuation other than
"-" and "_" dropped, spaces become "-".  Exit code 1 lists the broken links.
"""

import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def anchors(path):
    result = set()
    in_code = False
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.startswith("```"):
                in_code = not in_code
                continue
            match = None if in_code else HEADING.match(line)
            if match:
                text = match.group(1).lower()
                text = re.sub(r"[^\w\- ]", "", text)
                result.add(text.replace(" ", "-"))
    return result


def links(path):
    in_code = False
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if line.startswith("```"):
                in_code = not in_code
                continue
            if not in_code:
                for target in LINK.findall(line):
                    yield number, target


def main():
    root = sys.argv[1]
    pages = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    pages += [os.path.join(docs, name) for name in sorted(os.listdir(docs)) if name.endswith(".md")]
    broken = []
    for page in pages:
        for number, target in links(page):
            if re.match(r"^[a-z]+:", target):
                continue  # not a link into the repository
            name, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(page), name)) if name else page
            where = "%s:%d: %s" % (os.path.relpath(page, root), number, target)
            if not os.path.exists(linked):
                broken.append(where + " (no such file)")
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                broken.append(where + " (no such heading)")
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
