#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compiles every C and C++ example of the documents as a reader would copy
it: the ```c and ```cpp blocks of Markdown files, and the .EX/.EE blocks of
man pages (C). Each C block is compiled by every --cc compiler, each C++
block by every --cxx compiler, with every warning an error, and by every
--thread-safety compiler with -Wthread-safety too. A block that is a
fragment, not meant to compile alone, is marked by the line just before it:
"<!-- fragment -->" in Markdown, '.\\" fragment' in a man page. It is
listed as skipped.

usage: check-doc-examples.py WORK-DIR INCLUDE-DIR [-I DIR]... [--cc CC]... [--cxx CXX]...
                             [--thread-safety CXX]... [--expect-failures=FILE:LINE,...] FILE...

A block is named FILE:LINE, the line of its opening fence or .EX. With
--expect-failures (for a control document) it passes only if exactly the
blocks named fail.
"""
import argparse
import os
import re
import subprocess
import sys

FLAGS = {"c": ["-x", "c", "-std=c11"], "cpp": ["-x", "c++", "-std=c++17"]}
STRICT = ["-Wall", "-Wextra", "-pedantic", "-Werror", "-c", "-o", os.devnull]
# The few groff escapes that the examples use; any other stops the check
# rather than compile something the reader does not see.
GROFF = [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\e", "\\"), (r"\&", "")]


def markdown_blocks(path, lines):
    i = 0
    while i < len(lines):
        fence = re.match(r"^```(c|cpp|c\+\+)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        fragment = i > 0 and lines[i - 1].strip() == "<!-- fragment -->"
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            sys.exit(f"{path}:{start + 1}: the block is not closed")
        language = "c" if fence.group(1) == "c" else "cpp"
        yield f"{path}:{start + 1}", language, "".join(body), fragment
        i += 1


def unescape(path, number, line):
    text = line
    for escape, plain in GROFF:
        text = text.replace(escape, "\0" + plain.replace("\\", "\1"))
    if "\\" in text:
        sys.exit(f"{path}:{number}: a groff escape that the check does not know: {line.rstrip()}")
    return text.replace("\0", "").replace("\1", "\\")


def man_blocks(path, lines):
    i = 0
    while i < len(lines):
        if lines[i].rstrip() != ".EX":
            i += 1
            continue
        start = i
        fragment = i > 0 and lines[i - 1].strip() == '.\\" fragment'
        i += 1
        body = []
        while i < len(lines) and lines[i].rstrip() != ".EE":
            body.append(unescape(path, i + 1, lines[i]))
            i += 1
        if i == len(lines):
            sys.exit(f"{path}:{start + 1}: .EX without .EE")
        yield f"{path}:{start + 1}", "c", "".join(body), fragment
        i += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("include")
    parser.add_argument("files", nargs="+")
    parser.add_argument("-I", dest="includes", action="append", default=[])
    parser.add_argument("--cc", action="append", default=[])
    parser.add_argument("--cxx", action="append", default=[])
    parser.add_argument("--thread-safety", action="append", default=[])
    parser.add_argument("--expect-failures", default=None)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    compilers = {"c": [[cc] for cc in args.cc],
                 "cpp": [[cxx] for cxx in args.cxx] + [[cxx, "-Wthread-safety"] for cxx in args.thread_safety]}
    failed, compiled, skipped = set(), 0, []
    for path in args.files:
        with open(path) as f:
            lines = f.readlines()
        reader = man_blocks if re.search(r"\.[1-9]$", path) else markdown_blocks
        for name, language, code, fragment in reader(os.path.basename(path), lines):
            if fragment:
                skipped.append(name)
                continue
            source = os.path.join(args.work, re.sub(r"[^A-Za-z0-9]+", "-", name) + "." + language)
            with open(source, "w") as f:
                f.write(code)
            for compiler in compilers[language]:
                includes = [f"-I{d}" for d in [args.include] + args.includes]
                command = compiler + FLAGS[language] + STRICT + includes + [source]
                result = subprocess.run(command, capture_output=True, text=True)
                compiled += 1
                if result.returncode != 0:
                    failed.add(name)
                    print(f"FAIL: {name} ({language}) with {' '.join(compiler)}:")
                    print("    " + result.stderr.strip().replace("\n", "\n    "))
    for name in skipped:
        print(f"skipped, marked as a fragment: {name}")
    print(f"{compiled} compiles of the blocks, {len(failed)} blocks failed, {len(skipped)} fragments skipped")
    if args.expect_failures is not None:
        expected = set(filter(None, args.expect_failures.split(",")))
        if failed != expected:
            print(f"FAIL: expected exactly {sorted(expected)} to fail, and {sorted(failed)} did")
            return 1
        print(f"as expected, exactly these failed: {', '.join(sorted(failed))}")
        return 0
    if compiled == 0:
        print("FAIL: no block was compiled")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
