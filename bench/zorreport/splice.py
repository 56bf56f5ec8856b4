# SPDX-License-Identifier: MIT
"""Putting the report between a document's markers, as every generated
block of the pages is put (docs/docblock.py)."""
import os
import sys

from . import ReportError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs"))
import docblock  # noqa: E402

BLOCK = "benchmark report"
BEGIN, END = docblock.markers(BLOCK)


def splice(document, text):
    """The document with `text` between its markers, which must each be there once."""
    try:
        return docblock.replace(document, BLOCK, text)
    except docblock.BlockError as e:
        raise ReportError(f"the document: {e}")


def splice_file(path, text):
    with open(path) as f:
        document = f.read()
    with open(path, "w") as f:
        f.write(splice(document, text))


def check_file(path, text):
    """A failure where the document's report differs from `text`, else None."""
    try:
        return docblock.check(path, BLOCK, text)
    except OSError as e:
        return f"{path}: {e}"
