#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks litmus.py's flat form, which the runs on hardware read
(test/ordering-test.cpp): programs written flat and read back as that
reader reads them come back as the programs they were; a file litmus.py
cannot read fails the writer, with its reason, and leaves no output.

usage: flat-test.py
"""
import contextlib
import io
import os
import tempfile
import unittest

from litmus import And, Atom, Call, Fence, Load, LitmusError, Not, Or, Store, Swap, flatten, main, parse

# Each program, as a file of litmus/ would hold it.
PROGRAMS = {
    "init, calls with and without a result, both fences, ~ and \\/": """
        init: l=1 x=5
        P0: d = 1; fence.ss; ZOR_LeaveSpinLock(l)
        P1: r0 = ZOR_AtomicCmpExchange(x, 7, -2); fence; r1 = d; y = r1 - 3
        exists: ~(P1:r0=5 /\\ x!=7) \\/ y=-3 \\/ (d=1 /\\ ~P1:r1=0)
        expect: tso=never pso=sometimes sc=sometimes
    """,
    "a bare swap with and without a result, a store of a register": """
        P0: swap(z, 1); r2 = swap(x, -4); y = r2
        P1: r0 = y; x = r0 + 2
        exists: P0:r2=0 /\\ P1:r0=-4 /\\ z=1
        expect: x86-tso=never zarch=never
    """,
    "a word that only init and the condition name, three threads": """
        init: w=3
        P0: r0 = ZOR_AtomicIncrement(c); r1 = ZOR_AtomicExchangeAdd(c, 10)
        P1: ZOR_AtomicDecrement(c)
        P2: r5 = c
        exists: w!=3 \\/ P0:r1!=1 \\/ P2:r5=11
        expect: aarch64=never
    """,
}


def read_flat(text):
    """The programs of a flat file, read field by field as the runs on
    hardware read them, as {path: its fields}."""
    programs, current = {}, None
    for line in text.splitlines():
        kind, *fields = line.split()
        if kind == "program":
            current = {"name": fields[0], "words": [], "init": {}, "expect": {}, "threads": [], "exists": None,
                       "progress": False}
            programs[line.split(None, 2)[2]] = current
        elif kind == "words":
            current["words"] = fields
        elif kind == "init":
            current["init"][current["words"][int(fields[0])]] = int(fields[1])
        elif kind == "expect":
            current["expect"][fields[0]] = fields[1]
        elif kind == "thread":
            current["threads"].append([])
        elif kind == "exists":
            tokens = iter(fields)
            current["exists"] = _condition(tokens, current["words"])
            assert next(tokens, None) is None, f"more after the condition: {line}"
        elif kind == "progress":
            current["progress"] = True
        elif kind != "end":
            current["threads"][-1].append(_statement(kind, fields, current["words"]))
    return programs


def _register(number):
    return None if int(number) < 0 else f"r{number}"


def _statement(kind, fields, words):
    if kind == "load":
        return Load(_register(fields[0]), words[int(fields[1])])
    if kind == "store" and len(fields) == 2:
        return Store(words[int(fields[0])], constant=int(fields[1]))
    if kind == "store":
        return Store(words[int(fields[0])], register=_register(fields[2]), addend=int(fields[1]))
    if kind in ("fence", "fence.ss"):
        return Fence("full" if kind == "fence" else "store-store")
    if kind == "swap":
        return Swap(_register(fields[0]), words[int(fields[1])], int(fields[2]))
    if kind == "call":
        pairs = zip(fields[2::2], fields[3::2])
        args = [words[int(v)] if t == "word" else int(v) for t, v in pairs]
        return Call(_register(fields[0]), fields[1], args)
    raise AssertionError(f"'{kind}' is not a statement")


def _condition(tokens, words):
    kind = next(tokens)
    if kind == "atom":
        thread, index, value, relation = (next(tokens) for _ in range(4))
        thread = None if int(thread) < 0 else int(thread)
        name = words[int(index)] if thread is None else f"r{index}"
        return Atom(thread, name, int(value), relation == "=")
    if kind == "not":
        return Not(_condition(tokens, words))
    operands = [_condition(tokens, words) for _ in range(int(next(tokens)))]
    return And(operands) if kind == "and" else Or(operands)


class RoundTrip(unittest.TestCase):
    def test_programs_come_back_as_they_were(self):
        for title, text in PROGRAMS.items():
            with self.subTest(title):
                program = parse(text, "/x/litmus/Case.litmus")
                back = read_flat(flatten(program))
                self.assertEqual(list(back), ["/x/litmus/Case.litmus"])
                got = back["/x/litmus/Case.litmus"]
                self.assertEqual(got["name"], "Case")
                self.assertFalse(got["progress"])
                self.assertEqual(got["threads"], program.threads)
                self.assertEqual(got["init"], program.init)
                self.assertEqual(got["expect"], program.expect)
                self.assertEqual(got["exists"], program.exists)

    def test_a_progress_check_is_only_its_name(self):
        program = parse("P0: loop { ZOR_EnterSpinLock(l); progress; ZOR_LeaveSpinLock(l) }\n"
                        "check: progress\nexpect: tso=never\n", "/x/litmus/Spin.litmus")
        back = read_flat(flatten(program))
        self.assertEqual(back["/x/litmus/Spin.litmus"]["progress"], True)
        self.assertEqual(back["/x/litmus/Spin.litmus"]["threads"], [])

    def test_a_loop_outside_a_progress_check_is_refused(self):
        program = parse("P0: loop { x = 1 }\nexists: x=1\n", "/x/litmus/Loop.litmus")
        with self.assertRaisesRegex(LitmusError, "a loop or a progress label outside a progress check"):
            flatten(program)


class Writer(unittest.TestCase):
    def run_writer(self, files):
        """Runs the writer on {name: text}; its status, its messages, the
        output file's text or None."""
        with tempfile.TemporaryDirectory() as top:
            os.mkdir(os.path.join(top, "litmus"))
            paths = []
            for name, text in files.items():
                paths.append(os.path.join(top, "litmus", name))
                with open(paths[-1], "w") as f:
                    f.write(text)
            output = os.path.join(top, "litmus.flat")
            errors = io.StringIO()
            with contextlib.redirect_stderr(errors):
                status = main(["--flat", output] + paths)
            if not os.path.exists(output):
                return status, errors.getvalue(), None
            with open(output) as f:
                return status, errors.getvalue(), f.read()

    def test_every_file_in_one_output(self):
        status, errors, text = self.run_writer({
            "B.litmus": "P0: x = 1\nexists: x=1\nexpect: tso=sometimes\n",
            "A.litmus": "P0: r0 = x\nexists: P0:r0=0\nexpect: tso=sometimes\n",
        })
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual([os.path.basename(path) for path in read_flat(text)], ["A.litmus", "B.litmus"])

    def test_a_file_it_cannot_read_stops_it_with_the_reason(self):
        status, errors, text = self.run_writer({
            "Good.litmus": "P0: x = 1\nexists: x=1\n",
            "Bad.litmus": "P0: x = 1\nP1: r0 = x; r1 == y\nexists: P1:r0=1\n",
        })
        self.assertEqual(status, 1)
        self.assertRegex(errors, r"^litmus.py: .*/litmus/Bad.litmus:2: cannot read the statement 'r1 == y'\n$")
        self.assertIsNone(text)


if __name__ == "__main__":
    unittest.main()
