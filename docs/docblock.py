# SPDX-License-Identifier: MIT
"""The generated blocks of the doc pages: each between the markers
"<!-- NAME: begin -->" and "<!-- NAME: end -->", written by the program
that makes it and checked against that program by the suite. Every tool
that writes a block marks, writes and checks it here.

    docblock.py --control NAME PAGE COPY -- COMMAND...

is the control of a block's check: COMMAND, with COPY in place of PAGE in
its arguments, must pass on a copy of PAGE, and fail on a copy without the
block's longest line, naming what that line holds.
"""
import difflib
import re
import subprocess
import sys


class BlockError(Exception):
    pass


def markers(name):
    return f"<!-- {name}: begin -->", f"<!-- {name}: end -->"


def _split(page, name):
    begin, end = markers(name)
    if page.count(begin) != 1 or page.count(end) != 1 or page.index(begin) > page.index(end):
        raise BlockError(f"the page needs one '{begin}' and, after it, one '{end}'")
    head, rest = page.split(begin)
    body, tail = rest.split(end)
    return head, body, tail


def has(page, name):
    return all(m in page for m in markers(name))


def body(page, name):
    """The block's text between its markers, without the blank lines at its ends."""
    return _split(page, name)[1].strip("\n")


def replace(page, name, text, append=False):
    """The page with TEXT as the block; with APPEND, a page without the
    block gets it at its end."""
    begin, end = markers(name)
    if append and not has(page, name):
        return page.rstrip("\n") + f"\n\n{begin}\n{text.strip(chr(10))}\n{end}\n"
    head, _, tail = _split(page, name)
    return f"{head}{begin}\n{text.strip(chr(10))}\n{end}{tail}"


def differences(page, name, text):
    """The lines in which the page's block differs from TEXT, as a diff
    (page first), or [] where they are the same."""
    old, new = body(page, name).splitlines(), text.strip("\n").splitlines()
    if old == new:
        return []
    return [line for line in difflib.unified_diff(old, new, "the page", "the program", lineterm="", n=0)
            if not line.startswith("@@")]


def read(path):
    with open(path) as f:
        return f.read()


def check(path, name, text):
    """A failure naming the block where the page differs from TEXT, else None."""
    try:
        diff = differences(read(path), name, text)
    except BlockError as e:
        return f"{path}: {e}"
    if not diff:
        return None
    return f"{path}: the {name} block differs from what its program writes:\n" + "\n".join(diff)


def write(path, name, text, append=False):
    """Writes TEXT as the block; True if the page changed."""
    page = read(path)
    changed = replace(page, name, text, append)
    if changed != page:
        with open(path, "w") as f:
            f.write(changed)
    return changed != page


def edit(page, name):
    """The page without the block's longest line, where a table row or an
    item is, and that line."""
    lines = body(page, name).splitlines()
    if not lines:
        raise BlockError(f"the block {name} is empty")
    longest = max(range(len(lines)), key=lambda i: len(lines[i]))
    removed = lines.pop(longest)
    return replace(page, name, "\n".join(lines)), removed


def named(output, line):
    """Whether the output names what the line holds: one of its `code`
    spans, the head of an item ("- head: ..."), or the line itself."""
    spans = re.findall(r"`([^`]+)`", line) + [line.strip()]
    if ": " in line:
        spans.append(line.split(": ", 1)[0].strip())
    return any(span in output for span in spans)


def control(name, page, copy, command):
    def run(text):
        with open(copy, "w") as f:
            f.write(text)
        args = [copy if a == page else a.replace("=" + page, "=" + copy) for a in command]
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return result.returncode, result.stdout

    text = read(page)
    status, output = run(text)
    if status != 0:
        return f"the check fails on an unedited copy of {page}:\n{output}"
    edited, removed = edit(text, name)
    status, output = run(edited)
    if status == 0:
        return f"the check passes on {copy}, without this line of the {name} block:\n{removed}\n{output}"
    if not named(output, removed):
        return f"the check fails on {copy} but does not name the {name} block's line taken out:\n{removed}\n{output}"
    return None


def main(argv):
    if len(argv) < 7 or argv[1] != "--control" or argv[5] != "--":
        print(__doc__)
        return 2
    name, page, copy, command = argv[2], argv[3], argv[4], argv[6:]
    try:
        failure = control(name, page, copy, command)
    except BlockError as e:
        failure = f"{page}: {e}"
    if failure:
        print(f"docblock.py: {failure}")
        return 1
    print(f"docblock.py: the check of the {name} block passes on {page} and catches it without a line")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
