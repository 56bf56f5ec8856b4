# SPDX-License-Identifier: MIT
"""Putting the report between a document's markers."""
from . import ReportError

BEGIN, END = "<!-- benchmark report: begin -->", "<!-- benchmark report: end -->"


def splice(document, text):
    """The document with `text` between its markers, which must each be there once."""
    if document.count(BEGIN) != 1 or document.count(END) != 1 or document.index(BEGIN) > document.index(END):
        raise ReportError(f"the document needs one '{BEGIN}' and, after it, one '{END}'")
    head, rest = document.split(BEGIN)
    _, tail = rest.split(END)
    return f"{head}{BEGIN}\n{text.rstrip()}\n{END}{tail}"


def splice_file(path, text):
    with open(path) as f:
        document = f.read()
    with open(path, "w") as f:
        f.write(splice(document, text))
