#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the polling loop of polling-test (poll_flag) from a SPARC build's
disassembly, V8+ or 64-bit. Under TSO a load is an acquire as it stands, so
that ZOR_AtomicRead must be a plain ld, with no membar, that the loop
performs again on every pass; and the compiler must keep the load of what the setter
wrote before the flag after the loop. A plain read, which the compiler
performs once before the loop, fails the check: the control.

With --write, it reads the setter (publish) too: under TSO a store is a
release as it stands, so that ZOR_AtomicWrite must be a plain st of the
flag's 1, with no membar, and the compiler must keep the store of the data
(42) above it.

usage: check-poll-loop.py OBJDUMP PROGRAM [--write] [--expect-failure=TEXT]
"""
import re
import sys

from disassembly import disassemble, split_operands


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


def stored_constants(body):
    """Each store with the constant that a mov last put in its register, in
    order: (instruction, value or None)."""
    known, stores = {}, []
    for insn in body:
        operands = split_operands(insn.operands)
        if insn.mnemonic.startswith("st") or insn.mnemonic in ("swap", "cas", "casa"):
            stores.append((insn, known.get(operands[0]) if operands else None))
        elif insn.mnemonic == "call":
            known.clear()
        elif insn.mnemonic == "mov" and len(operands) == 2 and re.fullmatch(r"-?(0x[0-9a-f]+|[0-9]+)", operands[0]):
            known[operands[1]] = int(operands[0], 0)
        elif operands and operands[-1].startswith("%"):
            known.pop(operands[-1], None)
    return stores


def check_publish(body):
    failures = []
    if any(x.mnemonic == "membar" for x in body):
        failures.append("a membar in the publishing function: a release store needs none under TSO")
    stores = stored_constants(body)
    flag = [x for x, value in stores if value == 1]
    data = [x for x, value in stores if value == 42]
    if len(flag) != 1 or len(data) != 1:
        return failures + ["not one store of the data's 42 and one of the flag's 1: "
                           + "; ".join(x.text for x, _ in stores)]
    if flag[0].mnemonic != "st":
        failures.append(f"the flag is written by {flag[0].text}, not a plain st")
    if data[0].address > flag[0].address:
        failures.append("the data is stored after the flag: the compiler moved it below the write")
    return failures


def main():
    objdump, program = sys.argv[1:3]
    expect = next((a.split("=", 1)[1] for a in sys.argv[3:] if a.startswith("--expect-failure=")), None)
    # C++ (polling-test.cpp) mangles the names of the static functions.
    checks = [("poll_flag", "_ZL9poll_flagPv", check)]
    if "--write" in sys.argv[3:]:
        checks.append(("publish", "_ZL7publishv", check_publish))
    functions = disassemble(objdump, program, names=[n for name, mangled, _ in checks for n in (name, mangled)])
    failures = []
    for name, mangled, check_function in checks:
        body = functions.get(name) or functions.get(mangled)
        if not body:
            print(f"FAIL: no {name} in {program}")
            return 1
        print(f"{name}:")
        print("\n".join(f"    {x!r}" for x in body))
        for failure in check_function(body):
            print(f"{name}: {failure}")
            failures.append(failure)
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
    if "--write" in sys.argv[3:]:
        print("the flag is written with a plain st, with no membar, after the data")
    return 0


if __name__ == "__main__":
    sys.exit(main())
