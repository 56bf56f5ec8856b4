#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Model-checks litmus programs against the library as built: each program's
calls are replaced by the called function's own instructions, translated
from the object's disassembly, and SPIN explores every interleaving of the
threads and every order in which their store buffers drain.

usage: check.py --machine sparc|x86_64 --objdump OBJDUMP --library LIB
                --model tso|pso|x86-tso [--model ...]
                --expect none|counterexample LITMUS...

With --expect none, every program must be free of its forbidden outcome (and
of deadlock, or of a cycle without progress); with --expect counterexample,
SPIN must find one for every program, and its trail is printed.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from disassembly import disassemble  # noqa: E402
from translate import MACHINES, POISON, Site, TranslationError, c_string, translate_call  # noqa: E402

# Each thread's store buffer holds at most this many stores. A store into a
# full buffer fails the check rather than waiting, so the bound can never
# hide an outcome: a program that needs more says so.
BUFFER_DEPTH = 4
MODELS = {"tso": "TSO", "pso": "PSO", "x86-tso": "X86_TSO"}
MACHINE_MODELS = {"sparc": ("tso", "pso"), "x86_64": ("x86-tso",)}
SEARCH_DEPTH = 2_000_000


class Litmus:
    """A litmus program: threads of statements and a forbidden outcome."""

    def __init__(self, path):
        self.path, self.name = path, os.path.basename(path).removesuffix(".litmus")
        self.threads, self.init, self.exists, self.progress = [], {}, None, False
        self.words = []
        for number, line in enumerate(open(path), 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            key, _, rest = line.partition(":")
            rest = rest.strip()
            if re.fullmatch(r"P\d+", key):
                if int(key[1:]) != len(self.threads):
                    raise SystemExit(f"{path}:{number}: threads must be P0, P1, ... in order")
                self.threads.append(self.parse_block(rest, path, number))
            elif key == "init":
                for item in rest.split():
                    word, value = item.split("=")
                    self.init[self.word(word)] = int(value)
            elif key == "exists":
                self.exists = rest
            elif key == "check" and rest == "progress":
                self.progress = True
            else:
                raise SystemExit(f"{path}:{number}: cannot read '{line}'")
        if (self.exists is None) == (not self.progress):
            raise SystemExit(f"{path}: needs either an 'exists' clause or 'check: progress'")

    def word(self, name):
        if name not in self.words:
            self.words.append(name)
        return self.words.index(name)

    def parse_block(self, text, path, number):
        statements, rest = [], text.strip()
        while rest:
            loop = re.match(r"loop\s*\{(.*?)\}\s*;?\s*", rest)
            if loop:
                statements.append(("loop", self.parse_block(loop.group(1), path, number)))
                rest = rest[loop.end():]
                continue
            statement, _, rest = rest.partition(";")
            statements.append(self.parse_statement(statement.strip(), path, number))
            rest = rest.strip()
        return statements

    def parse_statement(self, text, path, number):
        call = re.fullmatch(r"(?:(r\d+)\s*=\s*)?(ZOR_\w+)\((.*)\)", text)
        if call:
            args = [a.strip() for a in call.group(3).split(",") if a.strip()]
            values = [("const", int(a)) if re.fullmatch(r"-?\d+", a) else ("word", self.word(a)) for a in args]
            return ("call", call.group(1), call.group(2), values)
        if text == "progress":
            return ("progress",)
        load = re.fullmatch(r"(r\d+)\s*=\s*([a-z]\w*)", text)
        if load:
            return ("load", load.group(1), self.word(load.group(2)))
        store = re.fullmatch(r"([a-z]\w*)\s*=\s*(?:(-?\d+)|(r\d+)(?:\s*\+\s*(-?\d+))?)", text)
        if store and not store.group(1).startswith("r"):
            return ("store", self.word(store.group(1)), store.group(2), store.group(3), store.group(4))
        raise SystemExit(f"{path}:{number}: cannot read the statement '{text}'")

    def condition(self):
        """The exists clause as a Promela expression."""
        text = self.exists
        text = re.sub(r"P(\d+):(r\d+)", r"P\1_\2", text)
        text = re.sub(r"\b([a-z]\w*)\b", lambda m: f"mem[{self.words.index(m.group(1))}]"
                      if m.group(1) in self.words else m.group(1), text)
        text = text.replace("/\\", "&&").replace("\\/", "||").replace("!=", "#NE#").replace("~", "!")
        text = re.sub(r"(?<![<>=!])=(?!=)", "==", text).replace("#NE#", "!=")
        return text

    def registers(self):
        found = set()
        for t, block in enumerate(self.threads):
            found |= {f"P{t}_{r}" for r in re.findall(r"r\d+", repr(block))}
        return sorted(found)


def generate(litmus, machine, functions, model):
    """The Promela model of one litmus program under one memory model."""
    nt = len(litmus.threads)
    out = [f"/* {litmus.name} under {model}, generated from the library's disassembly */",
           f"#define {MODELS[model]}", f"#define NT {nt}", f"#define NW {max(1, len(litmus.words))}",
           f"#define BD {BUFFER_DEPTH}", f"#define POISON {POISON}",
           f'#include "{os.path.join(HERE, "memory-models.pml")}"', "",
           "byte finished;"]
    out += [f"int {r};" for r in litmus.registers()]
    counter = [0]

    def emit(t, block, site_registers, indent="    "):
        lines = []
        for statement in block:
            kind = statement[0]
            if kind == "loop":
                lines.append(f"{indent}do :: true ->")
                lines += emit(t, statement[1], site_registers, indent + "    ")
                lines.append(f"{indent}od;")
            elif kind == "progress":
                counter[0] += 1
                lines.append(f"{indent}progress_{counter[0]}: skip;")
            elif kind == "load":
                _, r, w = statement
                text = c_string(f"P{t}: {r} = {litmus.words[w]}")
                lines.append(f'{indent}atomic {{ mm_load({t}, {w}, P{t}_{r}); printf("{text}  -- reads %d\\n", P{t}_{r}) }};')
            elif kind == "store":
                _, w, constant, r, addend = statement
                value = constant if constant is not None else f"P{t}_{r}" + (f" + {addend}" if addend else "")
                text = c_string(f"P{t}: {litmus.words[w]} = {value.replace(f'P{t}_', '')}")
                lines.append(f'{indent}atomic {{ mm_store({t}, {w}, {value}); printf("{text}  -- buffers %d\\n", {value}) }};')
            elif kind == "call":
                _, result, function, values = statement
                if function not in functions:
                    raise SystemExit(f"{litmus.path}: {function} is not in the library")
                counter[0] += 1
                site = Site(t, f"P{t}_c{counter[0]}", function)
                body = translate_call(machine, functions[function], site)
                args = [str(v) for _, v in values]
                shown = ", ".join(litmus.words[v] if k == "word" else str(v) for k, v in values)
                setup = [f"{site.reg(r)} = {a}" for r, a in zip(machine.arguments, args)]
                result_register = site.reg(machine.result)
                site_registers |= site.registers
                say = f'printf("P{t}: calls {function}({shown})\\n")'
                lines.append(f"{indent}atomic {{ {'; '.join(setup + [say])} }};")
                lines += [indent + line for line in body]
                if result:
                    r = result_register
                    lines.append(f'{indent}atomic {{ P{t}_{result} = {r}; printf("P{t}: {result} = %d\\n", {r}) }};')
        return lines

    for t, block in enumerate(litmus.threads):
        site_registers = set()
        code = emit(t, block, site_registers)
        declarations = [f"    int {r} = POISON;" for r in sorted(site_registers) if r != "rsp"]
        declarations += ["    int tmp, tA, tB, tR;"] + [f"    bit {f};" for f in machine.flags]
        if "rsp" in site_registers:
            declarations += ["    int rsp = 64;", "    int stack[8];"]
        out += ["", f"proctype P{t}() {{"] + declarations + code + ["    finished++", "}"]

    for t in range(nt):
        out += ["", f"proctype D{t}() {{", "end:", "    do"]
        for i in range(BUFFER_DEPTH if model == "pso" else 1):
            conditions = [f"buf[{t}].n > {i}"]
            # Under PSO an entry may pass earlier ones to other words, unless
            # a membar #StoreStore stands between them.
            conditions += [f"!buf[{t}].sep[{k}]" for k in range(1, i + 1)]
            conditions += [f"buf[{t}].addr[{j}] != buf[{t}].addr[{i}]" for j in range(i)]
            if model != "x86-tso":
                conditions.append(f"mm_may_hold({t}, buf[{t}].addr[{i}])")
            say = f'printf("P{t} buffer: {{%d}} = %d reaches memory\\n", buf[{t}].addr[{i}], buf[{t}].val[{i}])'
            out.append(f"    :: atomic {{ ({' && '.join(conditions)}) -> {say}; mm_drain({t}, {i}) }}")
        out += ["    od", "}"]

    out += ["", "init {", "    atomic {"]
    out += [f"        mem[{w}] = {v};" for w, v in litmus.init.items()]
    out += [f"        run P{t}(); run D{t}();" for t in range(nt)]
    out.append("    }")
    if not litmus.progress:
        empty = " && ".join(f"buf[{t}].n == 0" for t in range(nt))
        shown = " ".join(f"{r.replace('_', ':')}=%d" for r in litmus.registers())
        shown += " " + " ".join(f"{w}=%d" for w in litmus.words)
        values = ", ".join(litmus.registers() + [f"mem[{i}]" for i in range(len(litmus.words))])
        out.append(f"    (finished == NT && {empty}) -> printf(\"outcome: {shown.strip()}\\n\", {values});")
        out.append(f"    assert(!({litmus.condition()}))")
    out.append("}")
    return "\n".join(out) + "\n"


class Result:
    def __init__(self, litmus, model):
        self.litmus, self.model = litmus, model
        self.found, self.kind, self.states, self.depth, self.seconds = False, "", 0, 0, 0.0
        self.trail, self.error = [], None


def run(litmus, machine, functions, model, keep):
    result = Result(litmus, model)
    work = tempfile.mkdtemp(prefix=f"zor-model-{litmus.name}-{model}-", dir=keep)
    start = time.monotonic()
    try:
        try:
            promela = generate(litmus, machine, functions, model)
        except TranslationError as e:
            result.error = f"cannot translate: {e}"
            return result
        with open(os.path.join(work, "model.pml"), "w") as f:
            f.write(promela)
        step = subprocess.run(["spin", "-a", "model.pml"], cwd=work, capture_output=True, text=True)
        if step.returncode != 0:
            result.error = f"spin -a failed:\n{step.stdout}{step.stderr}"
            return result
        mode = ["-DNP"] if litmus.progress else ["-DSAFETY", "-DREACH"]
        step = subprocess.run(["cc", "-O0", "-fwrapv", "-w", *mode, "-DMEMLIM=4096", "-o", "pan", "pan.c"],
                              cwd=work, capture_output=True, text=True)
        if step.returncode != 0:
            result.error = f"compiling the verifier failed:\n{step.stderr}"
            return result
        flags = ["-l", "-f"] if litmus.progress else []
        step = subprocess.run(["./pan", f"-m{SEARCH_DEPTH}", *flags], cwd=work, capture_output=True, text=True)
        text = step.stdout + step.stderr
        result.seconds = time.monotonic() - start
        stored = re.search(r"([0-9.e+]+) states, stored", text)
        depth = re.search(r"depth reached (\d+)", text)
        result.states = int(float(stored.group(1))) if stored else 0
        result.depth = int(depth.group(1)) if depth else 0
        if "max search depth too small" in text:
            result.error = "the search depth bound was reached: the result would be incomplete"
            return result
        errors = re.search(r"errors: (\d+)", text)
        if not errors:
            result.error = f"cannot read the verifier's output:\n{text}"
            return result
        if int(errors.group(1)) == 0:
            return result
        if re.search(r"^pan:1: assertion violated \(buf\[", text, re.M):
            result.error = "a store buffer filled up: raise the buffer depth bound"
            return result
        result.found = True
        first = re.search(r"^pan:1: (.*)$", text, re.M)
        first = first.group(1) if first else ""
        result.kind = ("a cycle without progress" if "non-progress cycle" in first else
                       "the forbidden outcome" if "assertion violated" in first else
                       "an invalid end state (deadlock)" if "invalid end state" in first else first)
        if not litmus.progress:
            # Search again for the shortest trail, which is the one to read.
            subprocess.run(["./pan", f"-m{SEARCH_DEPTH}", "-i"], cwd=work, capture_output=True, text=True)
        replay = subprocess.run(["spin", "-t", "-T", "model.pml"], cwd=work, capture_output=True, text=True)
        names = litmus.words
        for line in replay.stdout.splitlines():
            if re.match(r"\s*(P\d+[: ]|outcome:|<<<<<START OF CYCLE)", line):
                result.trail.append(re.sub(r"\{(\d+)\}", lambda m: names[int(m.group(1))]
                                           if int(m.group(1)) < len(names) else m.group(0), line.strip()))
        return result
    finally:
        if keep is None:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--model", action="append", required=True, choices=sorted(MODELS))
    parser.add_argument("--expect", required=True, choices=("none", "counterexample"))
    parser.add_argument("--jobs", type=int, default=min(4, len(os.sched_getaffinity(0))))
    parser.add_argument("--keep", help="keep the generated models in this directory")
    parser.add_argument("litmus", nargs="+")
    args = parser.parse_args()
    for model in args.model:
        if model not in MACHINE_MODELS[args.machine]:
            parser.error(f"{model} is not a memory model of {args.machine}")

    machine = MACHINES[args.machine]
    functions = disassemble(args.objdump, args.library)
    programs = [Litmus(path) for path in args.litmus]
    print(f"library: {args.library} ({args.machine})")
    print(f"bounds: store buffer of {BUFFER_DEPTH} stores per thread, and a store into a full buffer fails the"
          " check instead of hiding an outcome; no loop is unrolled or cut: SPIN matches states, so the retry"
          f" and waiting loops are explored for any number of passes; search depth {SEARCH_DEPTH}")
    jobs = [(p, m) for p in programs for m in args.model]
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda job: run(job[0], machine, functions, job[1], args.keep), jobs))

    failures = 0
    print(f"{'program':26} {'model':8} {'result':44} {'states':>9} {'depth':>7} {'seconds':>8}")
    for r in results:
        if r.error:
            verdict = "ERROR"
        elif r.found:
            verdict = f"counterexample: {r.kind}"
        else:
            verdict = "no counterexample" + (" (no cycle without progress)" if r.litmus.progress else "")
        print(f"{r.litmus.name:26} {r.model:8} {verdict:44} {r.states:9} {r.depth:7} {r.seconds:8.2f}")
        if r.error or r.found != (args.expect == "counterexample"):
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
        wanted = "a counterexample" if args.expect == "counterexample" else "no counterexample"
        print(f"FAIL: {failures} of {len(results)} runs did not give {wanted}")
        return 1
    print("every run gave", "a counterexample" if args.expect == "counterexample" else "no counterexample")
    return 0


if __name__ == "__main__":
    sys.exit(main())
