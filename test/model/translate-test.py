#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the translator on small hand-made functions whose results are
known: condition codes and carries, annulled and ordinary delay slots,
register windows, and the x86 flags, run through SPIN's simulator. The
library's own code uses only some of these forms; a compiler may emit the
others at any time.

usage: translate-test.py
"""
import os
import re
import subprocess
import sys
import tempfile

import check
from check import generate
from disassembly import Insn, TranslationError
from litmus import LitmusError, parse, read
from translate import MACHINES


def sparc(*lines):
    """Instructions at 0, 4, 8, ...: 'mnemonic operands', branch targets as
    plain hexadecimal addresses."""
    return [Insn(4 * i, *(line.split(None, 1) + [""])[:2]) for i, line in enumerate(lines)]


def x86(*lines):
    return [Insn(0x10 * i, *(line.split(None, 1) + [""])[:2]) for i, line in enumerate(lines)]


def z(*lines):
    return [Insn(4 * i, *(line.split(None, 1) + [""])[:2]) for i, line in enumerate(lines)]


def target(address):
    return f"{address:x} <ZOR_Case+0x{address:x}>"


ANNULLED = lambda branch: sparc(  # noqa: E731
    "mov 1, %o1", "cmp %o0, 0", f"{branch} %icc, {target(0x14)}", "add %o1, 10, %o1",
    "add %o1, 100, %o1", "retl", "mov %o1, %o0")

# machine, what, instructions, arguments, expected result
CASES = [
    ("sparc", "subc after cmp %g0: 1 for zero", sparc("cmp %g0, %o0", "retl", "subc %g0, -1, %o0"), [0], 1),
    ("sparc", "subc after cmp %g0: 0 for non-zero", sparc("cmp %g0, %o0", "retl", "subc %g0, -1, %o0"), [5], 0),
    ("sparc", "subc after cmp %g0: 0 for a negative", sparc("cmp %g0, %o0", "retl", "subc %g0, -1, %o0"), [-1], 0),
    ("sparc", "be,a taken runs its delay slot", ANNULLED("be,a"), [0], 11),
    ("sparc", "be,a not taken annuls its delay slot", ANNULLED("be,a"), [5], 101),
    ("sparc", "be not taken still runs its delay slot", ANNULLED("be"), [5], 111),
    ("sparc", "bne,pn taken", ANNULLED("bne,pn"), [5], 11),
    ("sparc", "ba,a never runs its delay slot",
     sparc("mov 1, %o1", f"ba,a {target(0xc)}", "mov 7, %o1", "retl", "mov %o1, %o0"), [0], 1),
    ("sparc", "bl is signed",
     sparc("mov 0, %o2", "cmp %o0, %o1", f"bl %icc, {target(0x14)}", "nop", "mov 1, %o2", "retl", "mov %o2, %o0"),
     [-2, 3], 0),
    ("sparc", "bgu is unsigned",
     sparc("mov 0, %o2", "cmp %o0, %o1", f"bgu %icc, {target(0x14)}", "nop", "mov 1, %o2", "retl", "mov %o2, %o0"),
     [-2, 3], 0),
    ("sparc", "addcc carries into addx",
     sparc("addcc %o0, %o1, %o2", "retl", "addx %g0, 0, %o0"), [-1, 1], 1),
    ("sparc", "save and ret/restore: the callee's ins are the caller's outs",
     sparc("save %sp, -96, %sp", "add %i0, 5, %i0", "ret", "restore"), [2], 7),
    ("sparc", "return runs its delay slot in the caller's window",
     sparc("save %sp, -96, %sp", "add %i0, 5, %i1", "return %i7 + 8", "add %o1, 1, %o0"), [2], 8),
    ("sparc", "%g0 reads 0 whatever is written to it",
     sparc("mov 9, %g0", "retl", "add %g0, %o0, %o0"), [4], 4),
    ("x86_64", "test, sete and movzbl: 1 for zero",
     x86("test %edi,%edi", "sete %al", "movzbl %al,%eax", "ret"), [0], 1),
    ("x86_64", "test, sete and movzbl: 0 for non-zero",
     x86("mov $0x7,%eax", "test %edi,%edi", "sete %al", "movzbl %al,%eax", "ret"), [3], 0),
    ("sparc", "bl not taken", sparc("mov 0, %o2", "cmp %o0, %o1", f"bl %icc, {target(0x14)}", "nop", "mov 1, %o2",
                                    "retl", "mov %o2, %o0"), [3, -2], 1),
    ("x86_64", "jl is signed",
     x86("mov $0x0,%eax", "cmp %esi,%edi", "jl 40 <ZOR_Case+0x40>", "mov $0x1,%eax", "ret"), [-2, 3], 0),
    ("x86_64", "ja is unsigned",
     x86("mov $0x0,%eax", "cmp %esi,%edi", "ja 40 <ZOR_Case+0x40>", "mov $0x1,%eax", "ret"), [-2, 3], 0),
    ("x86_64", "push and pop restore a register",
     x86("push %rbx", "mov $0x5,%ebx", "mov %ebx,%eax", "pop %rbx", "add %ebx,%eax", "ret"), [0], 5 + 77777),
    ("x86_64", "cmpl with memory reads the word (Clang's waiting loop)",
     x86("movl $0x4,(%rdi)", "mov $0x0,%eax", "cmpl $0x4,(%rdi)", "jne 60 <ZOR_Case+0x60>", "mov $0x1,%eax",
         "cs nopw 0x0(%rax,%rax,1)", "ret"), [0], 1),
    ("x86_64", "lea adds base and scaled index",
     x86("lea 0x3(%rdi,%rsi,4),%eax", "ret"), [1, 2], 12),
    ("sparc", "swap [%o0], %g0 stores 0 and drops the old value",
     sparc("mov 7, %o1", "st %o1, [ %o0 ]", "swap [ %o0 ], %g0", "retl", "ld [ %o0 ], %o0"), [0], 0),
    ("sparc", "swap returns the old value",
     sparc("mov 7, %o1", "st %o1, [ %o0 ]", "mov 3, %o1", "swap [ %o0 ], %o1", "retl", "mov %o1, %o0"), [0], 7),
    ("i386", "arguments on the stack, past a pushed register",
     x86("push %ebx", "mov 0x8(%esp),%eax", "mov 0xc(%esp),%ecx", "add %ecx,%eax", "pop %ebx", "ret"), [2, 5], 7),
    ("i386", "the PIC thunk and sched_yield@plt through %ebx at the GOT",
     x86("push %ebx", "call 1f0 <__x86.get_pc_thunk.bx>", f"add ${0x3ff0 - 0x15:#x},%ebx",
         "call 100 <sched_yield@plt>", "mov $0x1,%eax", "pop %ebx", "ret"), [0], 1),
    ("sparc64", "sra by 0 keeps a negative word", sparc("sub %g0, %o0, %o1", "retl", "sra %o1, 0, %o0"), [5], -5),
    ("sparc64", "srl by 0 keeps a word", sparc("add %o0, 3, %o1", "retl", "srl %o1, 0, %o0"), [4], 7),
    ("sparc64", "the inline read's window: return, then sra in the caller's",
     sparc("st %o1, [ %o0 ]", "save %sp, -176, %sp", "ld [ %i0 ], %i0", "return %i7 + 8", "sra %o0, 0, %o0"),
     [0, -3], -3),
    ("s390x", "lpr, ahi and srl: 1 for zero", z("lpr %r2,%r2", "ahi %r2,-1", "srl %r2,31", "br %r14"), [0], 1),
    ("s390x", "lpr, ahi and srl: 0 for a negative", z("lpr %r2,%r2", "ahi %r2,-1", "srl %r2,31", "br %r14"), [-3], 0),
    ("s390x", "cs stores when equal, and jne is not taken",
     z("lhi %r1,0", "lhi %r3,9", "cs %r1,%r3,0(%r2)", "jne 14 <ZOR_Case+0x14>", "l %r2,0(%r2)", "br %r14"), [0], 9),
    ("s390x", "cs that differs loads the word, and jne is taken",
     z("lhi %r1,4", "lhi %r3,9", "cs %r1,%r3,0(%r2)", "jne 14 <ZOR_Case+0x14>", "l %r2,0(%r2)", "br %r14",
       "lr %r2,%r1", "br %r14"), [0], 0),
    ("s390x", "stmg, lay and lmg keep the caller's %r10",
     z("stmg %r10,%r15,80(%r15)", "lay %r15,-160(%r15)", "lhi %r10,5", "lmg %r10,%r15,240(%r15)", "lr %r2,%r10",
       "br %r14"), [0], 77777),
    ("s390x", "ltr sets the condition code from the value",
     z("lhi %r3,1", "ltr %r2,%r2", "je 10 <ZOR_Case+0x10>", "lhi %r3,0", "lr %r2,%r3", "br %r14"), [0], 1),
]

# Programs of which SPIN must give the verdict: litmus text, the functions it
# calls, the verdict.
SB_THROUGH = "P0: x = 1; ZOR_Case(); r0 = y\nP1: y = 1; ZOR_Case(); r1 = x\nexists: P0:r0=0 /\\ P1:r1=0"
VERDICTS = [
    ("s390x", "BCR 14,0 serializes", SB_THROUGH, z("bnor %r0", "br %r14"), "never"),
    ("s390x", "BCR 15,0 serializes", SB_THROUGH, z("br %r0", "br %r14"), "never"),
    ("s390x", "a nop does not", SB_THROUGH, z("nopr %r7", "br %r14"), "sometimes"),
]

# Runs that the check must stop with an error: a call of sched_yield@plt
# without %ebx at the GOT, a frame left unbalanced.
BROKEN = [
    ("i386", "%ebx not set to the GOT", x86("call 100 <sched_yield@plt>", "ret"), "without %ebx at the GOT"),
    ("i386", "a push without its pop", x86("push %ebx", "ret"), "frame unbalanced"),
    ("s390x", "a frame not restored", z("lay %r15,-160(%r15)", "br %r14"), "frame unbalanced"),
]

# Programs whose outcome SPIN must reach: litmus text, and the functions it
# calls.
YIELD_SPARC = sparc("cmp %o0, 0", "call 100 <sched_yield@plt>", "nop", f"be {target(0x1c)}", "mov 0, %o0",
                    "retl", "nop", "retl", "mov 1, %o0")
YIELD_X86 = x86("test %edi,%edi", "call 100 <sched_yield@plt>", "mov $0x0,%eax", "je 50 <ZOR_Case+0x50>", "ret",
                "mov $0x1,%eax", "ret")
REACHED = [
    ("sparc", "sched_yield may change the condition codes",
     "P0: r0 = ZOR_Case(5)\nexists: P0:r0=1", YIELD_SPARC),
    ("x86_64", "sched_yield may change the flags", "P0: r0 = ZOR_Case(5)\nexists: P0:r0=1", YIELD_X86),
    # P1's cas fails, whatever x holds; it reads x while P0's swap still
    # holds the word with its store buffered, as a plain load would.
    ("sparc", "a failing cas does not wait for another thread's hold",
     "P0: r0 = swap(x, 1); r2 = y\nP1: y = 1; fence; r1 = ZOR_Case(x, 5, 9)\nexists: P0:r2=0 /\\ P1:r1=0",
     sparc("cas [ %o0 ], %o1, %o2", "retl", "mov %o2, %o0")),
    ("sparc", "a word may start with r", "P0: ready = 1; r0 = ready\nexists: P0:r0=1", sparc("retl", "nop")),
]

# Forms that must stop the translation rather than be guessed at.
REFUSED = [
    ("sparc", "an unknown instruction", sparc("ldstub [ %o0 ], %o1", "retl", "nop"), "does not know"),
    ("sparc", "an offset from the word", sparc("ld [ %o0 + 4 ], %o1", "retl", "nop"), "only the word itself"),
    ("sparc", "a call other than sched_yield", sparc("call 100 <malloc@plt>", "nop", "retl", "nop"), "only sched_yield"),
    ("sparc", "a branch on %xcc", sparc(f"bne %xcc, {target(0)}", "nop", "retl", "nop"), "%xcc"),
    ("sparc64", "a shift that is not a word's extension", sparc("sra %o0, 1, %o0", "retl", "nop"),
     "only the extension of a word"),
    ("sparc64", "a 64-bit load of the word", sparc("ldx [ %o0 ], %o1", "retl", "nop"), "does not know"),
    ("x86_64", "a stack-relative access", x86("mov 0x8(%rsp),%eax", "ret"), "only the word itself"),
    ("x86_64", "xadd", x86("lock xadd %eax,(%rdi)", "ret"), "unknown locked instruction"),
    ("i386", "a thunk that the object does not hold", x86("call 1f0 <__x86.get_pc_thunk.cx>", "ret"),
     "does not hold as expected"),
    ("s390x", "an offset from the word", z("l %r1,4(%r2)", "br %r14"), "only the word itself"),
    ("s390x", "a branch to a register", z("br %r1"), "only BCR 14,0, BCR 15,0 and br %r14"),
]


def program(arguments, expected, work):
    path = os.path.join(work, "case.litmus")
    with open(path, "w") as f:
        f.write(f"P0: r0 = ZOR_Case({', '.join(map(str, arguments))})\nexists: P0:r0!={expected}\n")
    return read(path)


def main():
    failures = 0
    # What bind() reads from a 32-bit object: its thunk and its GOT.
    MACHINES["i386"].thunks, MACHINES["i386"].got = {"bx"}, 0x3ff0
    with tempfile.TemporaryDirectory(prefix="zor-translate-test-") as work:
        for machine, what, body, arguments, expected in CASES:
            model = MACHINES[machine].models[0]
            promela = generate(program(arguments, expected, work), MACHINES[machine], {"ZOR_Case": body}, model)
            with open(os.path.join(work, "case.pml"), "w") as f:
                f.write(promela)
            run = subprocess.run(["spin", "-n1", "case.pml"], cwd=work, capture_output=True, text=True)
            outcome = re.search(r"outcome: P0:r0=(-?\d+)", run.stdout)
            got = int(outcome.group(1)) if outcome else None
            ok = got == expected and "assertion violated" not in run.stdout + run.stderr
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {machine:7} {what}: expected {expected}, got {got}")
            if not ok:
                print(run.stdout[-2000:], run.stderr[-2000:])
        for machine, what, text, body in REACHED:
            try:
                result = check.run(parse(text, "case.litmus"), MACHINES[machine], {"ZOR_Case": body},
                                   model=MACHINES[machine].models[0], expect="sometimes")
                ok, shown = result.found and not result.error, result.error or result.verdict()
            except LitmusError as e:
                ok, shown = False, str(e)
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {machine:7} {what}: {shown}")
        for machine, what, text, body, verdict in VERDICTS:
            result = check.run(parse(text, "case.litmus"), MACHINES[machine], {"ZOR_Case": body},
                               model=MACHINES[machine].models[0], expect=verdict)
            ok = not result.error and result.verdict() == verdict
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {machine:7} {what}: {result.error or result.verdict()}")
        for machine, what, body, message in BROKEN:
            result = check.run(program([0], 0, work), MACHINES[machine], {"ZOR_Case": body},
                               model=MACHINES[machine].models[0], expect="never")
            ok = bool(result.error) and message in result.error
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {machine:7} stops on {what}: {result.error}")
        for machine, what, body, message in REFUSED:
            try:
                generate(program([0], 0, work), MACHINES[machine], {"ZOR_Case": body}, "tso")
                error = None
            except TranslationError as e:
                error = str(e)
            ok = error is not None and message in error
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {machine:7} refuses {what}: {error}")
    print(f"{len(CASES) + len(REACHED) + len(VERDICTS) + len(BROKEN) + len(REFUSED) - failures} passed,"
          f" {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
