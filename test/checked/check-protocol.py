#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Searches every interleaving of a Promela model of the checked build's
first call with SPIN, and exits 0 if the verdict is the one expected: that
it holds, or (a control, with the protocol broken by --define) that a
counterexample is found, which is printed one step a line.

usage: check-protocol.py MODEL --expect holds|counterexample [--define NAME]...
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SEARCH_DEPTH = 1000000


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True)


def trail(work, defines):
    """The counterexample, one line a step: the process, the model's line
    and what it did."""
    replay = run(["spin", "-t", "-p", *defines, "model.pml"], work)
    steps = []
    for line in replay.stdout.splitlines():
        step = re.search(r"proc\s+\d+ \((\w+):\d+\) model\.pml:(\d+) \(state \d+\)\s+\[(.*)\]$", line)
        if not step:
            continue
        said = re.fullmatch(r"printf\('(.*)'\)", step.group(3))
        if said and said.group(1) not in ("MISUSE: ", "\\\\n"):
            steps.append(f"{step.group(1):>10} line {step.group(2):>3}: stopped: {said.group(1)}")
        elif not said and not re.fullmatch(r"\(1\)|goto :?\w+|else|skip|D_STEP\d*", step.group(3)):
            steps.append(f"{step.group(1):>10} line {step.group(2):>3}: {step.group(3)}")
    return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model")
    parser.add_argument("--expect", choices=["holds", "counterexample"], required=True)
    parser.add_argument("--define", action="append", default=[])
    args = parser.parse_args()
    defines = [f"-D{name}" for name in args.define]
    name = os.path.basename(args.model) + "".join(" " + d for d in defines)
    work = tempfile.mkdtemp(prefix="zor-protocol-")
    try:
        shutil.copy(args.model, os.path.join(work, "model.pml"))
        step = run(["spin", "-a", *defines, "model.pml"], work)
        if step.returncode != 0:
            print(f"{name}: spin -a failed:\n{step.stdout}{step.stderr}")
            return 1
        # Exhaustive: states kept whole (compressed, never hashed away).
        step = run(["cc", "-O2", "-w", "-DSAFETY", "-DCOLLAPSE", "-DMEMLIM=12288", "-o", "pan", "pan.c"], work)
        if step.returncode != 0:
            print(f"{name}: compiling the verifier failed:\n{step.stderr}")
            return 1
        # The parent's threads stop at the fork, where the child's copy goes
        # on: the end states that they leave are not deadlocks, so only the
        # assertions are searched for.
        step = run(["./pan", f"-m{SEARCH_DEPTH}", "-E"], work)
        text = step.stdout + step.stderr
        errors = re.search(r"errors: (\d+)", text)
        stored = re.search(r"([0-9.e+]+) states, stored", text)
        if "max search depth too small" in text or "out of memory" in text or not errors or not stored:
            print(f"{name}: the search did not finish:\n{text}")
            return 1
        states = int(float(stored.group(1)))
        if int(errors.group(1)) == 0:
            verdict = f"{name}: holds over every interleaving ({states} states)"
            print(verdict)
            return 0 if args.expect == "holds" else 1
        steps = trail(work, defines)
        stopped = [s for s in steps if ": stopped: " in s]
        first = re.search(r"^pan:1: (.*)$", text, re.M)
        print(f"{name}: counterexample after {states} states: {first.group(1) if first else '?'}")
        print("\n".join(steps))
        if args.expect == "counterexample" and stopped:
            print(f"{name}: the correct program is stopped, as this control must show: {stopped[0].strip()}")
            return 0
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
