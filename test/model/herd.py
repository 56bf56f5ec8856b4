#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the litmus programs on the library's own instructions under herd7,
the simulator of the processors' axiomatic memory models: each call becomes
every path through the called function's instructions, translated from the
object's disassembly by herd_translate.py, in runs that take at most one
branch back in each call (the program's own bound, below, or --unroll N),
and herd7's states are read back in the program's terms.

usage: herd.py --machine M --objdump OBJDUMP --library LIB [--inline OBJECT] --herd7 HERD7
               [--reachable] [--cat MODEL] [--herd7-options OPTIONS]
               [--unroll N] [--keep DIR] LITMUS...
Without --reachable each program must give the verdict that its 'expect'
line names for the processor's model (programs that name none, and
progress checks, are listed and skipped); with it, every
program given must be reachable (a weakened copy's control), and the
outcome found is printed. --cat and --herd7-options run another model, or
herd7 with other options, than the processor's own (the controls of the x86
model).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

from disassembly import TranslationError, disassemble, inline_functions
from herd_translate import PROCESSORS, herd_text, translate
import litmus
from results import Results


def outcomes(output):
    """herd7's results: test name -> (verdict, [state as {location: value}])."""
    results, states, reading = {}, [], False
    for line in output.splitlines():
        if line.startswith("States "):
            states, reading = [], True
        elif reading and ";" in line:
            states.append(dict(item.strip().split("=", 1) for item in line.split(";") if "=" in item))
        elif line.startswith(("Ok", "No")):
            reading = False
        m = re.match(r"Observation (\S+) (Never|Sometimes|Always)", line)
        if m:
            results[m.group(1)] = ("never" if m.group(2) == "Never" else "sometimes", states)
    return results


def litmus_outcome(program, threads, processor, state):
    """A herd7 state in the program's terms, or None if a thread did not
    return from every call."""
    if any(state.get(f"{t.number}:{processor.herd_register(t.mark)}") != "1" for t in threads):
        return None
    registers = {}
    for t in threads:
        for name, (kind, physical) in t.registers.items():
            value = state.get(f"{t.number}:{processor.herd_register(physical)}")
            if value is not None:
                registers[(t.number, name)] = int(value) if kind == "reg" else int(int(value) == 0)
    memory = {w: int(state.get(f"[{w}]", state.get(w, program.init.get(w, 0)))) for w in program.words}
    return registers, memory


def describe(registers, memory, program):
    shown = [f"P{t}:{r}={v}" for (t, r), v in sorted(registers.items())]
    shown += [f"{a.name}={memory[a.name]}" for a in litmus.atoms(program.exists) if a.thread is None]
    return " ".join(dict.fromkeys(shown))


# How many branches back a call may take: one, so that each loop may run a
# second pass (the retry of an exclusive pair or of a compare-and-swap, a
# look at the lock that finds it held, then the swap after it).
UNROLL = 1
# Programs in which two or three threads go through such loops at once take
# herd7 minutes each under that bound (ME2+SpinLock and NoLostUpdate+ExchangeAdd
# on ARMv5 and aarch64, SB+EnterSpinLock on ARMv5, ME3+SpinLock and
# Atomics+NoLostUpdate on x86-64), beyond the test's time: they take none,
# which leaves every path that returns running forward only, each function's
# first pass among them. In SB+EnterSpinLock no other thread writes a
# thread's lock, so its enter cannot wait. The programs named after the
# paths (a waiting enter, a losing try-enter, a failing compare-exchange)
# take the bound.
NO_BACKWARD_BRANCH = ("ME2+SpinLock", "ME3+SpinLock", "Atomics+NoLostUpdate", "NoLostUpdate+IncrementDecrement",
                      "NoLostUpdate+ExchangeAdd", "SB+EnterSpinLock")


def unrolling(program):
    return 0 if program.name in NO_BACKWARD_BRANCH else UNROLL


def load(processor, objdump, library, inline=None):
    """The library's functions as the processor's translation takes them,
    and the header's inline ones from their own object, if given."""
    functions = processor.prepare(disassemble(objdump, library, entry=processor.entry), objdump, library)
    if inline:
        functions.update(processor.prepare(inline_functions(objdump, inline, processor.entry), objdump, inline))
    return functions


def run_missing(command, texts, missing, found):
    """Runs herd7 on the programs named MISSING, keeping their results."""
    if missing:
        with tempfile.TemporaryDirectory() as work:
            files = []
            for name in missing:
                files.append(os.path.join(work, name + ".litmus"))
                with open(files[-1], "w") as f:
                    f.write(texts[name])
            # The translation unrolls the loops itself: herd7 takes no branch back.
            result = subprocess.run(command[1:] + files, capture_output=True, text=True)
        if result.returncode != 0:
            raise TranslationError(f"herd7 failed:\n{result.stderr}{result.stdout}")
        ran = outcomes(result.stdout)
        for name in missing:
            if name not in ran:
                raise TranslationError(f"herd7 gave no verdict on {name}:\n{result.stderr}")
            Results.put(command, texts[name], list(ran[name]))
            found[name] = ran[name]


def run(processor, functions, programs, herd7, keep=None, unroll=None):
    """Each program's verdict under the processor's model, over the runs in
    which no call takes more branches back than the program's bound (or
    `unroll`), and an outcome that shows it: [(program, verdict, witness
    or None)]."""
    translated = []
    for program in programs:
        try:
            translated.append((program, translate(program, processor, functions,
                                                  unrolling(program) if unroll is None else unroll)))
        except TranslationError as e:
            raise TranslationError(f"{program.name}: {e}") from None
    if not translated:
        return []
    command = [herd7, "-model", processor.cat, "-speedcheck", "false", "-unroll", "0", *processor.options]
    texts = {program.name: herd_text(program, threads, processor) for program, threads in translated}
    if keep:
        for name, text in texts.items():
            with open(os.path.join(keep, name + ".litmus"), "w") as f:
                f.write(text)
    # This file reads herd7's output: it is part of every result's key.
    command = [__file__] + command
    with Results.held(command, texts.values()):
        found = {name: Results.get(command, text) for name, text in texts.items()}
        run_missing(command, texts, [name for name, stored in found.items() if stored is None], found)
    verdicts = []
    for program, threads in translated:
        verdict, states = found[program.name]
        completed = [o for o in (litmus_outcome(program, threads, processor, s) for s in states) if o]
        if not completed:
            raise TranslationError(f"{program.name}: no run returns from every call within the bound on "
                                   "branches back; the translation is wrong")
        witnesses = [o for o in completed if litmus.evaluate(program.exists, *o)]
        if bool(witnesses) != (verdict == "sometimes"):
            raise TranslationError(f"{program.name}: herd7 says {verdict}, its states say otherwise")
        verdicts.append((program, verdict, describe(*witnesses[0], program) if witnesses else None))
    return verdicts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--machine", required=True, choices=sorted(PROCESSORS))
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--inline", metavar="OBJECT", help="the header's inline functions, built (inline-access.c)")
    parser.add_argument("--herd7", required=True)
    parser.add_argument("--reachable", action="store_true")
    parser.add_argument("--keep", metavar="DIR", help="keep the generated models in this directory")
    parser.add_argument("--cat", help="another model than the processor's own")
    parser.add_argument("--herd7-options", help="herd7's options instead of the processor's own")
    parser.add_argument("--unroll", type=int, help="how many branches back each call may take, in every program")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    processor = PROCESSORS[args.machine]()
    if args.cat:
        processor.cat = args.cat
    if args.herd7_options is not None:
        processor.options = tuple(args.herd7_options.split())
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    try:
        functions = load(processor, args.objdump, args.library, args.inline)
    except TranslationError as e:
        sys.exit(f"herd.py: {e}")
    programs, skipped = [], []
    for path in args.programs:
        program = litmus.read(path)
        if not args.reachable and processor.key not in program.expect:
            skipped.append((program.name, f"its expect line names no {processor.key} verdict"))
        elif program.progress:
            skipped.append((program.name, "a progress check needs loops, which herd7 does not run"))
        else:
            programs.append(program)
    if not programs:
        sys.exit("herd.py: no program to run")
    try:
        verdicts = run(processor, functions, programs, args.herd7, args.keep, args.unroll)
    except TranslationError as e:
        sys.exit(f"herd.py: {e}")
    failures = 0
    for program, verdict, witness in verdicts:
        wanted = "sometimes" if args.reachable else program.expect[processor.key]
        shown = f", e.g. {witness}" if witness else ""
        status = "ok" if verdict == wanted else "FAILED"
        failures += verdict != wanted
        print(f"{status}: {program.name}: {verdict} under {os.path.basename(processor.cat)} (expected {wanted}){shown}")
    for name, why in skipped:
        print(f"skipped: {name}: {why}")
    if failures:
        sys.exit(f"herd.py: {failures} of {len(verdicts)} programs gave another verdict")


if __name__ == "__main__":
    main()
