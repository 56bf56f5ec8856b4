# SPDX-License-Identifier: MIT
"""A generated block of a doc page, between its begin and end markers."""


def splice(page, begin, end, block):
    """The page with the block (markers included) in place of the one
    between the markers, or after the page's end where it has none."""
    if begin in page:
        return page[:page.index(begin)] + block + page[page.index(end) + len(end):]
    return page.rstrip("\n") + "\n\n" + block + "\n"
