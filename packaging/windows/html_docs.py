#!/usr/bin/env python3
"""Turns the documentation's Markdown pages into HTML pages that a Windows user opens with a
double click: one .html per .md, README.md becoming index.html, links between the pages
pointing at the .html files.

    html_docs.py OUTPUT_DIR PAGE.md...
"""
import html
import pathlib
import re
import sys

import markdown

STYLE = """
body { font-family: "Segoe UI", Arial, sans-serif; max-width: 60em; margin: 2em auto; padding: 0 1em;
       line-height: 1.45; color: #1b1b1b; }
code, pre { font-family: Consolas, "Courier New", monospace; background: #f3f3f3; }
pre { padding: 0.6em; overflow-x: auto; }
table { border-collapse: collapse; }
th, td { border: 1px solid #c8c8c8; padding: 0.25em 0.6em; vertical-align: top; text-align: left; }
nav { margin-bottom: 1.5em; font-size: 0.9em; }
"""

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title} - Zantrel SDK</title>
<style>{style}</style>
</head>
<body>
<nav><a href="index.html">Zantrel SDK documentation</a> | <a href="windows.html">Getting started on Windows</a></nav>
{body}
</body>
</html>
"""

# A link to another page of the set, with or without an anchor: page.md#part -> page.html#part.
PAGE_LINK = re.compile(r'href="(?![a-z]+:)([^"#/]+)\.md(#[^"]*)?"')


def html_name(md_name):
    return "index.html" if md_name == "README.md" else md_name[:-3] + ".html"


def heading_id(text, separator):
    """A heading's anchor as the pages' links write it: lower case, punctuation but hyphens
    dropped, each space a hyphen ("`--json`" gives "--json")."""
    return re.sub(r"[^\w\- ]", "", text.strip().lower()).replace(" ", separator)


def convert(source):
    text = source.read_text(encoding="utf-8")
    body = markdown.markdown(text, extensions=["tables", "fenced_code", "toc"],
                             extension_configs={"toc": {"slugify": heading_id}}, output_format="html5")
    body = PAGE_LINK.sub(lambda m: f'href="{html_name(m.group(1) + ".md")}{m.group(2) or ""}"', body)
    heading = re.search(r"^#\s+(.*)$", text, re.MULTILINE)
    title = html.escape(re.sub(r"[`*]", "", heading.group(1)).strip() if heading else source.stem)
    return PAGE.format(title=title, style=STYLE.strip(), body=body)


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name in sys.argv[2:]:
        source = pathlib.Path(name)
        (out / html_name(source.name)).write_text(convert(source), encoding="utf-8", newline="\r\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
