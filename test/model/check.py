#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Model-checks litmus programs against the library as built: each program's
calls are replaced by the called function's own instructions, translated
from the object's disassembly, and SPIN explores every interleaving of the
threads and every order in which their store buffers drain.

usage: check.py --machine M --objdump OBJDUMP --library LIB [--inline OBJECT] [--model MODEL ...]
                [--expect never|sometimes] [--keep DIR] LITMUS...

Each program runs under each of the machine's models that its 'expect' line
names (or those given with --model), and its verdict there must be the one
the line gives. 'never': SPIN finds neither the program's own outcome nor a
deadlock (for 'check: progress', no cycle without progress). 'sometimes':
SPIN finds a run that ends in the program's own 'exists' outcome (or such a
cycle), and its trail is printed. --expect gives one verdict for every
program instead, for a broken copy of the library whose verdicts are not the
programs' own.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from disassembly import Insn, TranslationError, disassemble, inline_functions
from litmus import Call, Fence, Load, LitmusError, Loop, Progress, Store, Swap, evaluate, read, render
from results import Results
from translate import MACHINES, POISON, Site, c_string, translate_call

MEMORY_MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory-models.pml")
# Each thread's store buffer holds at most this many stores. A store into a
# full buffer fails the check rather than waiting, so the bound can never
# hide an outcome: a program that needs more says so.
BUFFER_DEPTH = 4
SEARCH_DEPTH = 2_000_000


def define(model):
    """The macro that selects a model's rules in memory-models.pml."""
    return model.upper().replace("-", "_")


def condition(program):
    """The exists clause as a Promela expression."""
    def atom(a):
        left = f"mem[{program.words.index(a.name)}]" if a.thread is None else f"P{a.thread}_{a.name}"
        return f"({left} {'==' if a.equal else '!='} {a.value})"
    return render(program.exists, atom, " && ", " || ", "!")


def register_names(program):
    return [f"P{t}_{r}" for t, r in program.registers()]


def generate(litmus, machine, functions, model, memory_model=MEMORY_MODELS):
    """The Promela model of one litmus program under one memory model."""
    nt = len(litmus.threads)
    registers = register_names(litmus)
    out = [f"/* {litmus.name} under {model}, generated from the library's disassembly */",
           f"#define {define(model)}", f"#define NT {nt}", f"#define NW {max(1, len(litmus.words))}",
           f"#define BD {BUFFER_DEPTH}", f"#define POISON {POISON}",
           f'#include "{memory_model}"', "",
           "byte finished;"]
    out += [f"int {r};" for r in registers]
    counter = [0]

    def word(name):
        return litmus.words.index(name)

    def instruction(t, text, site_registers):
        """One instruction of the processor's, written in a litmus program."""
        counter[0] += 1
        site = Site(t, f"P{t}_i{counter[0]}", text)
        step = machine.step(site, Insn(0, *(text.split(None, 1) + [""])[:2]), lambda target: target)
        site_registers |= site.registers
        shown = c_string(f"P{t}: {text}") + (f"  -- {step.say}" if step.say else "")
        printf = f'printf("{shown}\\n"{"".join(", " + a for a in step.args)})'
        return f"atomic {{ {'; '.join(step.statements + [printf])} }};"

    def emit(t, block, site_registers, indent="    "):
        lines = []
        for statement in block:
            if isinstance(statement, Loop):
                lines.append(f"{indent}do :: true ->")
                lines += emit(t, statement.body, site_registers, indent + "    ")
                lines.append(f"{indent}od;")
            elif isinstance(statement, Progress):
                counter[0] += 1
                lines.append(f"{indent}progress_{counter[0]}: skip;")
            elif isinstance(statement, Load):
                r, w = f"P{t}_{statement.register}", word(statement.word)
                text = c_string(f"P{t}: {statement.register} = {statement.word}")
                lines.append(f'{indent}atomic {{ mm_load({t}, {w}, {r}); printf("{text}  -- reads %d\\n", {r}) }};')
            elif isinstance(statement, Store):
                w = word(statement.word)
                if statement.register is None:
                    value, shown = str(statement.constant), str(statement.constant)
                else:
                    value = f"P{t}_{statement.register}" + (f" + {statement.addend}" if statement.addend else "")
                    shown = statement.register + (f" + {statement.addend}" if statement.addend else "")
                text = c_string(f"P{t}: {statement.word} = {shown}")
                lines.append(f'{indent}atomic {{ mm_store({t}, {w}, {value}); printf("{text}  -- buffers %d\\n", {value}) }};')
            elif isinstance(statement, Fence):
                # The processor's own barrier instruction, through its rules.
                if machine.fences[statement.kind] is not None:
                    lines.append(indent + instruction(t, machine.fences[statement.kind], site_registers))
            elif isinstance(statement, Swap):
                # The processor's own swap, its address and value in registers.
                text, address, value = machine.swap_statement
                setup = f"{address} = {word(statement.word)}; {value} = {statement.value}"
                lines.append(f"{indent}atomic {{ {setup} }};")
                lines.append(indent + instruction(t, text, site_registers))
                if statement.result:
                    lines.append(f"{indent}P{t}_{statement.result} = {value};")
            elif isinstance(statement, Call):
                function = statement.function
                if function not in functions:
                    raise SystemExit(f"{litmus.path}: {function} is not in the library")
                counter[0] += 1
                site = Site(t, f"P{t}_c{counter[0]}", function)
                body = translate_call(machine, functions[function], site)
                args = [str(word(a)) if isinstance(a, str) else str(a) for a in statement.args]
                shown = ", ".join(str(a) for a in statement.args)
                setup = machine.call_setup(site, args)
                result_register = site.reg(machine.result)
                site_registers |= site.registers
                say = f'printf("P{t}: calls {function}({shown})\\n")'
                lines.append(f"{indent}atomic {{ {'; '.join(setup + [say])} }};")
                lines += [indent + line for line in body]
                if statement.result:
                    r, result = result_register, statement.result
                    lines.append(f'{indent}atomic {{ P{t}_{result} = {r}; printf("P{t}: {result} = %d\\n", {r}) }};')
        return lines

    for t, block in enumerate(litmus.threads):
        site_registers = set()
        code = emit(t, block, site_registers)
        declarations = [f"    int {r} = POISON;" for r in sorted(site_registers) if r != "rsp"]
        declarations += ["    int tmp, tA, tB, tR;"] + [f"    bit {f};" for f in machine.flags]
        if "rsp" in site_registers:
            declarations += ["    int rsp = 64;", "    int stack[8];"]
        declarations += machine.frame_declarations(site_registers)
        out += ["", f"proctype P{t}() {{"] + declarations + code + ["    finished++", "}"]

    for t in range(nt):
        out += ["", f"proctype D{t}() {{", "end:", "    do"]
        # Which entry may leave is the memory model's rule.
        for i in range(BUFFER_DEPTH):
            say = f'printf("P{t} buffer: {{%d}} = %d reaches memory\\n", buf[{t}].addr[{i}], buf[{t}].val[{i}])'
            out.append(f"    :: atomic {{ mm_may_drain({t}, {i}) -> {say}; mm_drain({t}, {i}) }}")
        out += ["    od", "}"]

    out += ["", "init {", "    atomic {"]
    out += [f"        mem[{word(w)}] = {v};" for w, v in litmus.init.items()]
    out += [f"        run P{t}(); run D{t}();" for t in range(nt)]
    out.append("    }")
    if not litmus.progress:
        empty = " && ".join(f"buf[{t}].n == 0" for t in range(nt))
        shown = " ".join(f"{r.replace('_', ':')}=%d" for r in registers)
        shown += " " + " ".join(f"{w}=%d" for w in litmus.words)
        values = ", ".join(registers + [f"mem[{i}]" for i in range(len(litmus.words))])
        out.append(f"    (finished == NT && {empty}) -> printf(\"outcome: {shown.strip()}\\n\", {values});")
        out.append(f"    assert(!({condition(litmus)}))")
    out.append("}")
    return "\n".join(out) + "\n"


class Result:
    # What a run finds, which a kept result gives back.
    KEPT = ("found", "kind", "states", "depth", "seconds", "trail", "error")

    def __init__(self, litmus, model, expect):
        self.litmus, self.model, self.expect = litmus, model, expect
        self.found, self.kind, self.states, self.depth, self.seconds = False, "", 0, 0, 0.0
        self.trail, self.error = [], None

    def verdict(self):
        return "sometimes" if self.found else "never"


def own_outcome(litmus, trail):
    """Whether the trail ends in the program's own 'exists' outcome."""
    line = next((x for x in trail if x.startswith("outcome:")), None)
    if line is None:
        return False
    registers, memory = {}, {}
    for item in line.split()[1:]:
        name, _, value = item.partition("=")
        thread, _, register = name.partition(":")
        if register:
            registers[(int(thread[1:]), register)] = int(value)
        else:
            memory[name] = int(value)
    return evaluate(litmus.exists, registers, memory)


def verify(result, work, promela, litmus, expect, start):
    """SPIN's search of the program in WORK, into RESULT."""
    with open(os.path.join(work, "model.pml"), "w") as f:
        f.write(promela)
    step = subprocess.run(["spin", "-a", "model.pml"], cwd=work, capture_output=True, text=True)
    if step.returncode != 0:
        result.error = f"spin -a failed:\n{step.stdout}{step.stderr}"
        return
    mode = ["-DNP"] if litmus.progress else ["-DSAFETY", "-DREACH"]
    step = subprocess.run(["cc", "-O0", "-fwrapv", "-w", *mode, "-DMEMLIM=4096", "-o", "pan", "pan.c"],
                          cwd=work, capture_output=True, text=True)
    if step.returncode != 0:
        result.error = f"compiling the verifier failed:\n{step.stderr}"
        return
    flags = ["-l", "-f"] if litmus.progress else []
    # A program meant to reach its outcome is searched for that outcome
    # alone: a deadlock found first would prove nothing about it.
    if expect == "sometimes" and not litmus.progress:
        flags.append("-E")
    step = subprocess.run(["./pan", f"-m{SEARCH_DEPTH}", *flags], cwd=work, capture_output=True, text=True)
    text = step.stdout + step.stderr
    result.seconds = time.monotonic() - start
    stored = re.search(r"([0-9.e+]+) states, stored", text)
    depth = re.search(r"depth reached (\d+)", text)
    result.states = int(float(stored.group(1))) if stored else 0
    result.depth = int(depth.group(1)) if depth else 0
    if "max search depth too small" in text:
        result.error = "the search depth bound was reached: the result would be incomplete"
        return
    errors = re.search(r"errors: (\d+)", text)
    if not errors:
        result.error = f"cannot read the verifier's output:\n{text}"
        return
    if int(errors.group(1)) == 0:
        return
    if re.search(r"^pan:1: assertion violated \(buf\[", text, re.M):
        result.error = "a store buffer filled up: raise the buffer depth bound"
        return
    if re.search(r"^pan:1: assertion violated \(+ebx ?==", text, re.M):
        result.error = "a call of sched_yield@plt without %ebx at the GOT"
        return
    if re.search(r"^pan:1: assertion violated \(+(esp|r14) ?==", text, re.M):
        result.error = "a return with the frame unbalanced"
        return
    result.found = True
    first = re.search(r"^pan:1: (.*)$", text, re.M)
    first = first.group(1) if first else ""
    result.kind = ("a cycle without progress" if "non-progress cycle" in first else
                   "its outcome" if "assertion violated" in first else
                   "an invalid end state (deadlock)" if "invalid end state" in first else first)
    if not litmus.progress:
        # Search again for the shortest trail, which is the one to read.
        subprocess.run(["./pan", f"-m{SEARCH_DEPTH}", "-i", *flags], cwd=work, capture_output=True, text=True)
    replay = subprocess.run(["spin", "-t", "-T", "model.pml"], cwd=work, capture_output=True, text=True)
    names = litmus.words
    for line in replay.stdout.splitlines():
        if re.match(r"\s*(P\d+[: ]|outcome:|<<<<<START OF CYCLE)", line):
            result.trail.append(re.sub(r"\{(\d+)\}", lambda m: names[int(m.group(1))]
                                       if int(m.group(1)) < len(names) else m.group(0), line.strip()))
    if expect == "sometimes" and not litmus.progress and not own_outcome(litmus, result.trail):
        result.error = "the trail does not end in the program's own outcome"
    return


def run(litmus, machine, functions, *, model, expect, memory_model=MEMORY_MODELS, keep=None):
    """SPIN's verdict on one program under one model, searched for the
    outcome where `expect` is 'sometimes'; with `keep`, the model and the
    verifier stay in a directory of their own under it."""
    result = Result(litmus, model, expect)
    work = tempfile.mkdtemp(prefix=f"zor-model-{litmus.name}-{model}-", dir=keep)
    start = time.monotonic()
    try:
        try:
            promela = generate(litmus, machine, functions, model, memory_model)
        except TranslationError as e:
            result.error = f"cannot translate: {e}"
            return result
        # This file runs SPIN and reads its output: part of every result's key.
        command = [__file__, memory_model, "spin", expect, "progress" if litmus.progress else "safety"]
        if keep is not None:
            verify(result, work, promela, litmus, expect, start)
            return result
        with Results.held(command, [promela]):
            stored = Results.get(command, promela)
            if stored is None:
                verify(result, work, promela, litmus, expect, start)
                stored = {field: getattr(result, field) for field in Result.KEPT}
                Results.put(command, promela, stored)
        for field, value in stored.items():
            setattr(result, field, value)
        return result
    finally:
        if keep is None:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--inline", metavar="OBJECT", help="the header's inline functions, built (inline-access.c)")
    parser.add_argument("--model", action="append",
                        choices=sorted({m for machine in MACHINES.values() for m in machine.models}))
    parser.add_argument("--expect", choices=("never", "sometimes"))
    parser.add_argument("--memory-model", default=MEMORY_MODELS,
                        help="the memory models' rules (a changed copy, to see which programs catch the change)")
    parser.add_argument("--jobs", type=int, default=min(4, len(os.sched_getaffinity(0))))
    parser.add_argument("--keep", metavar="DIR", help="keep the generated models in this directory")
    parser.add_argument("litmus", nargs="+")
    args = parser.parse_args()
    machine = MACHINES[args.machine]
    models = args.model or list(machine.models)
    for model in models:
        if model not in machine.models:
            parser.error(f"{model} is not a memory model of {args.machine}")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)

    functions = disassemble(args.objdump, args.library)
    if args.inline:
        functions.update(inline_functions(args.objdump, args.inline))
    machine.bind(args.objdump, args.library)
    try:
        programs = [read(path) for path in args.litmus]
    except LitmusError as e:
        parser.error(str(e))
    jobs = []
    for p in programs:
        named = [m for m in models if args.expect or m in p.expect]
        if not named:
            parser.error(f"{p.path}: its 'expect' line names none of {', '.join(models)}")
        jobs += [(p, m, args.expect or p.expect[m]) for m in named]
    print(f"library: {args.library} ({args.machine})")
    print(f"bounds: store buffer of {BUFFER_DEPTH} stores per thread, and a store into a full buffer fails the"
          " check instead of hiding an outcome; no loop is unrolled or cut: SPIN matches states, so the retry"
          f" and waiting loops are explored for any number of passes; search depth {SEARCH_DEPTH}")
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda j: run(j[0], machine, functions, model=j[1], expect=j[2],
                                              memory_model=args.memory_model, keep=args.keep), jobs))

    failures = 0
    print(f"{'program':26} {'model':8} {'expected':9} {'result':44} {'states':>9} {'depth':>7} {'seconds':>8}")
    for r in results:
        if r.error:
            shown = "ERROR"
        elif r.found:
            shown = f"sometimes: {r.kind}"
        else:
            shown = "never" + (" (no cycle without progress)" if r.litmus.progress else "")
        print(f"{r.litmus.name:26} {r.model:8} {r.expect:9} {shown:44} {r.states:9} {r.depth:7} {r.seconds:8.2f}")
        if r.error or r.verdict() != r.expect:
            failures += 1
    for r in results:
        if r.error:
            print(f"\n{r.litmus.name} under {r.model}: {r.error}")
        if r.found:
            print(f"\n{r.litmus.name} under {r.model}: {r.kind}; the trail, one event a line:")
            for line in r.trail:
                print("    " + line)
    print(f"\n{len(results)} runs in {time.monotonic() - started:.1f} s")
    if failures:
        print(f"FAIL: {failures} of {len(results)} runs did not give the expected verdict")
        return 1
    print("every run gave the expected verdict")
    return 0


if __name__ == "__main__":
    sys.exit(main())
