#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks litmus.py's flat form against the reader that the runs on hardware
use (test/litmus-flat.h, in ordering-test): programs written flat, read by
that reader and written back by flat-echo, come back line for line; a line
the reader cannot take stops it, naming the line; a file litmus.py cannot
read fails the writer, with its reason, and leaves no output.

usage: flat-test.py FLAT-ECHO
"""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

from litmus import LitmusError, flatten, main, parse, read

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


ECHO = None  # flat-echo, from the command line


def echo(text):
    """What the C++ reader took from the flat text, written back: (status,
    output, errors)."""
    with tempfile.NamedTemporaryFile("w", suffix=".flat") as f:
        f.write(text)
        f.flush()
        result = subprocess.run([ECHO, f.name], capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


def unordered(text):
    """The flat text with each program's init and expect lines sorted: the
    reader keeps them by word and by model, whose order means nothing."""
    out, keyed = [], []
    for line in text.splitlines():
        if line.split(" ", 1)[0] in ("init", "expect"):
            keyed.append(line)
            continue
        out += sorted(keyed)
        keyed = []
        out.append(line)
    return out + sorted(keyed)


class RoundTrip(unittest.TestCase):
    def assertReadBack(self, program):
        text = flatten(program)
        status, output, errors = echo(text)
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual(unordered(output), unordered(text))

    def test_programs_come_back_as_they_were(self):
        for title, text in PROGRAMS.items():
            with self.subTest(title):
                self.assertReadBack(parse(text, "/x/litmus/Case.litmus"))

    def test_every_program_of_the_suite_comes_back(self):
        here = os.path.dirname(os.path.abspath(__file__))
        for directory in ("litmus", "controls"):
            for name in sorted(os.listdir(os.path.join(here, directory))):
                if name.endswith(".litmus"):
                    with self.subTest(name):
                        self.assertReadBack(read(os.path.join(here, directory, name)))

    def test_a_progress_check_is_only_its_name(self):
        program = parse("P0: loop { ZOR_EnterSpinLock(l); progress; ZOR_LeaveSpinLock(l) }\n"
                        "check: progress\nexpect: tso=never\n", "/x/litmus/Spin.litmus")
        self.assertEqual(flatten(program), "program Spin /x/litmus/Spin.litmus\nprogress\nend\n")
        self.assertReadBack(program)

    def test_a_line_the_reader_cannot_take_is_named(self):
        for text, message in [
            ("program A /a\nwords x\nthread\nload 0\nend\n", "line 4: the line ends too soon"),
            ("program A /a\nwords x\nload 0 0\n", "line 3: a statement before any 'thread'"),
            ("program A /a\nwords x\nthread\nstore 0 1\nexists atom -1 0 1 = junk\n", "line 5: 'junk' after the condition"),
            ("program A /a\nexists maybe 1\n", "line 2: 'maybe' in the condition"),
            ("words x\n", "line 1: no 'program' line before it"),
        ]:
            with self.subTest(text):
                status, _, errors = echo(text)
                self.assertEqual(status, 1)
                self.assertIn(message, errors)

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
        status, output, _ = echo(text)
        self.assertEqual(status, 0)
        self.assertEqual([os.path.basename(line.split()[2]) for line in output.splitlines() if line.startswith("program")],
                         ["A.litmus", "B.litmus"])

    def test_a_file_it_cannot_read_stops_it_with_the_reason(self):
        status, errors, text = self.run_writer({
            "Good.litmus": "P0: x = 1\nexists: x=1\n",
            "Bad.litmus": "P0: x = 1\nP1: r0 = x; r1 == y\nexists: P1:r0=1\n",
        })
        self.assertEqual(status, 1)
        self.assertRegex(errors, r"^litmus.py: .*/litmus/Bad.litmus:2: cannot read the statement 'r1 == y'\n$")
        self.assertIsNone(text)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ECHO = sys.argv.pop(1)
    unittest.main()
