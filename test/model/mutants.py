#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the controls against the memory models: each mutant is a copy of
memory-models.pml with one rule weakened or strengthened, and some control
in controls/ must then give a verdict other than its own. A mutant that no
control catches fails the run, and so does one that breaks the model.

usage: mutants.py --machine M CONTROL...
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile

from check import MEMORY_MODELS, run
from litmus import read
from translate import MACHINES

# the models whose rules the mutant breaks, what it does, and its edits:
# (text, replacement).
MUTANTS = [
    (("tso", "pso", "x86-tso", "zarch"), "loads ignore the thread's own buffered stores",
     [("    scan = buf[t].n;\n    do\n    :: scan > 0 && !found", "    scan = 0;\n    do\n    :: scan > 0 && !found")]),
    (("tso", "pso"), "an atomic waits until the buffer is empty first",
     [("inline mm_swap(t, a, v, old) {\n", "inline mm_swap(t, a, v, old) {\n    buf[t].n == 0;\n"),
      ("inline mm_cas(t, a, expected, v, old) {\n", "inline mm_cas(t, a, expected, v, old) {\n    buf[t].n == 0;\n")]),
    (("x86-tso",), "a locked instruction does not wait for the buffer",
     [("inline mm_locked_xchg(t, a, v, old) {\n    buf[t].n == 0;\n", "inline mm_locked_xchg(t, a, v, old) {\n"),
      ("inline mm_locked_cmpxchg(t, a, expected, v, old) {\n    buf[t].n == 0;\n",
       "inline mm_locked_cmpxchg(t, a, expected, v, old) {\n")]),
    (("zarch",), "serialization (BCR 14,0 and 15,0, and CS) does not wait for the buffer",
     [("inline mm_serialize(t) {\n    buf[t].n == 0\n}", "inline mm_serialize(t) {\n    skip\n}")]),
    (("pso",), "PSO drains its buffer in order, as TSO",
     [("#define mm_in_order(t, i)   (mm_may_pass(t, i, 0) && mm_may_pass(t, i, 1) && mm_may_pass(t, i, 2))",
       "#define mm_in_order(t, i)   ((i) == 0)")]),
    (("tso", "pso"), "membar #StoreStore keeps only the next store behind the earlier ones",
     [("!buf[t].sep[(k) + 1]", "!buf[t].sep[i]")]),
    (("pso",), "membar #StoreStore does nothing under PSO",
     [("    :: buf[t].n > 0 -> buf[t].pending = 1", "    :: buf[t].n > 0 -> skip")]),
]


def mutate(text, edits):
    for old, new in edits:
        if text.count(old) != 1:
            raise SystemExit(f"the mutant's text is not in memory-models.pml exactly once:\n{old}")
        text = text.replace(old, new)
    return text


def check(name, machine, controls, original, jobs):
    """Runs every mutant of the machine's models on the controls; the number
    that no control caught or that broke the model."""
    failures = 0
    with tempfile.TemporaryDirectory(prefix="zor-mutants-") as work:
        mutants = [(what, edits) for models, what, edits in MUTANTS if set(models) & set(machine.models)]
        for number, (what, edits) in enumerate(mutants):
            path = os.path.join(work, f"mutant-{number}.pml")
            with open(path, "w") as f:
                f.write(mutate(original, edits))
            runs = [(p, m) for p in controls for m in machine.models if m in p.expect]
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                results = list(pool.map(lambda j: run(j[0], machine, {}, model=j[1], expect=j[0].expect[j[1]],
                                                      memory_model=path), runs))
            broken = [r for r in results if r.error]
            caught = [f"{r.litmus.name} under {r.model} ({r.verdict()}, expected {r.expect})"
                      for r in results if not r.error and r.verdict() != r.expect]
            if broken:
                failures += 1
                print(f"FAIL {name}: {what}: the mutant breaks the model:\n    {broken[0].litmus.name}: {broken[0].error}")
            elif not caught:
                failures += 1
                print(f"FAIL {name}: {what}: no control catches it ({len(results)} runs)")
            else:
                print(f"ok   {name}: {what}: caught by " + ", ".join(caught))
        print(f"{name}: {len(mutants) - failures} of {len(mutants)} mutants caught")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--machine", choices=sorted(MACHINES))
    which.add_argument("--every-model", action="store_true",
                       help="once for each set of models that a machine runs, on the first such machine")
    parser.add_argument("--jobs", type=int, default=min(4, len(os.sched_getaffinity(0))))
    parser.add_argument("controls", nargs="+")
    args = parser.parse_args()
    controls = [read(path) for path in args.controls]
    with open(MEMORY_MODELS) as f:
        original = f.read()
    if args.machine:
        machines = {args.machine: MACHINES[args.machine]}
    else:
        # The controls call no library: a machine's models, and the atomics
        # that its models give the controls' swaps, are all that a mutant
        # meets, and the machines of one set of models share them.
        machines = {}
        for name, machine in MACHINES.items():
            if not any(m.models == machine.models for m in machines.values()):
                machines[name] = machine
    failures = sum(check(name, machine, controls, original, args.jobs) for name, machine in machines.items())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
