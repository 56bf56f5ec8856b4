#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the polling loop of polling-test (poll_flag) from a SPARC V8+
build's disassembly. Under TSO a load is an acquire as it stands, so that
ZOR_AtomicRead must be a plain ld, with no membar, that the loop performs
again on every pass; and the compiler must keep the load of what the setter
wrote before the flag after the loop. A plain read, which the compiler
performs once before the loop, fails the check: the control.

usage: check-poll-loop.py OBJDUMP PROGRAM [--expect-failure=TEXT]
"""
import re
import sys

from disassembly import disassemble


def target(insn):
    found = re.search(r"\b([0-9a-f]+) <", insn.operands)
    return int(found.group(1), 16) if found else None


def check(body):
    failures = []
    if any(x.mnemonic == "membar" for x in body):
        failures.append("a membar in the polling function: an acquire load needs none under TSO")
    loops = []
    for i, insn in enumerate(body):
        to = target(insn) if insn.mnemonic.startswith("b") else None
        if to is not None and to <= insn.address:
            loops.append((insn, [x for x in body[: i + 2] if x.address >= to]))
    if not loops:
        return failures + ["no loop in the polling function"]
    reading = [(branch, covered) for branch, covered in loops if any(x.mnemonic == "ld" for x in covered)]
    if not reading:
        return failures + ["the polling loop does not read the word on each pass: "
                           + "; ".join(" ".join(x.text for x in covered) for _, covered in loops)]
    branch, covered = reading[-1]
    after = [x for x in body if x.address > covered[-1].address and x.mnemonic == "ld"]
    if not after:
        failures.append("no load of the data after the polling loop: it was moved above it")
    return failures


def main():
    objdump, program = sys.argv[1:3]
    expect = next((a.split("=", 1)[1] for a in sys.argv[3:] if a.startswith("--expect-failure=")), None)
    # C++ (polling-test.cpp) mangles the name of the static function.
    functions = disassemble(objdump, program, names=["poll_flag", "_ZL9poll_flagPv"])
    body = functions.get("poll_flag") or functions.get("_ZL9poll_flagPv")
    if not body:
        print(f"FAIL: no poll_flag in {program}")
        return 1
    print("\n".join(f"    {x!r}" for x in body))
    failures = check(body)
    for failure in failures:
        print(f"poll_flag: {failure}")
    if expect is not None:
        if any(expect in f for f in failures):
            print(f"as expected, the check fails: {expect}")
            return 0
        print(f"FAIL: expected a failure with '{expect}'")
        return 1
    if failures:
        print("FAIL")
        return 1
    print("the polling loop reads the word with a plain ld on every pass, with no membar, and the data after it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
