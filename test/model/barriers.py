#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The barrier table: every ordering instruction of every function of the
built object, each weakened in the object's own bytes (weaken.py), and what
the model check makes of the copy.

For each weaker form of each instruction, a copy of the object is written
with that one instruction's bytes replaced, disassembled again, and the
programs that call the function are run on it under each of the build's
models (only those whose verdict there is 'never'). Under each model the
form is:

- needed, when a program then reaches its outcome: the cell names the
  first in the table's order;
- redundant, when the model itself gives what it removed: the cell names
  the rule (the instruction set's table states each, weaken.py);
- covered, when it reaches nothing alone, but with a neighbour (another
  ordering instruction of the function, weakened too) a program reaches
  its outcome that the neighbour alone does not: the cell names the
  neighbour and the program.

Anything else fails: an ordering instruction that no program needs, no
neighbour covers and no rule of the model makes redundant is one whose
order nothing proves.

usage: barriers.py --machine M --objdump OBJDUMP --library LIB [--herd7 HERD7]
                   [--column KEY] --docs PAGE [--write | --check] [--leave-out PROGRAM ...]
Without --write or --check it prints the build's table. --check fails when
the page's table for the build differs; --write puts it there.
"""
import argparse
import concurrent.futures
import itertools
import os
import re
import sys
import tempfile
import threading

import check
from disassembly import TranslationError, disassemble
import docblock
import herd
from herd_translate import PROCESSORS
import litmus
import processors
from translate import MACHINES
import weaken

LITMUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "litmus")

# The builds, in the page's order (the table of processors'): key, the
# machine whose translation runs, the back end, and the heading of the table.
BUILDS = [(key, row["key"], "spin" if part.get("spin") and not key.endswith("-herd7") else "herd7", heading)
          for _, part, row in processors.parts() for key, heading in part.get("barrier_tables", {}).items()]
MODEL_HEADINGS = {model: facts["heading"] for model, facts in processors.MODELS.items() if "heading" in facts}

class Failure(Exception):
    pass


class Unproven(Failure):
    def __init__(self, lines):
        super().__init__("ordering instructions that nothing proves:\n    " + "\n    ".join(lines))
        self.lines = lines


def block_name(key):
    return f"barrier table {key}"


class Backend:
    """One build's model check, run on a copy of the object."""

    def __init__(self, machine, kind, objdump, herd7):
        self.machine, self.kind, self.objdump, self.herd7 = machine, kind, objdump, herd7
        if kind == "spin":
            self.spin = MACHINES[machine]
            self.models = list(self.spin.models)
        else:
            if not herd7:
                raise Failure(f"herd7 is needed for {machine}")
            self.models = [PROCESSORS[machine].key]
        self.headings = {m: (MODEL_HEADINGS[m] if kind == "spin" else f"`{os.path.basename(PROCESSORS[machine].cat)}`")
                         for m in self.models}

    def functions(self, path):
        return disassemble(self.objdump, path, entry=PROCESSORS[self.machine].entry if self.kind == "herd7" else "")

    def load(self, path):
        """What the copy at `path` runs on: its functions as translated."""
        functions = self.functions(path)
        if self.kind == "spin":
            self.spin.bind(self.objdump, path)
            return functions
        return PROCESSORS[self.machine]().prepare(functions, self.objdump, path)

    def reaches(self, functions, program, model):
        """Whether the model reaches the program's outcome on the functions."""
        if self.kind == "spin":
            result = check.run(program, self.spin, functions, model=model, expect="sometimes")
            if result.error:
                raise Failure(f"{program.name} under {model}: {result.error}")
            return result.found
        (_, verdict, _), = herd.run(PROCESSORS[self.machine](), functions, [program], self.herd7)
        return verdict == "sometimes"


def shape(insns):
    return [(i.mnemonic, re.sub(r"\b[0-9a-f]+ <", "<", i.operands)) for i in insns]


class Table:
    def __init__(self, backend, library, programs, isa_key):
        self.backend, self.library = backend, library
        self.product = backend.functions(library)
        self.sites = weaken.sites(isa_key, self.product, library)
        self.isa = weaken.isa_of(isa_key)
        self.programs = programs
        self.copies, self.outcomes = {}, {}
        self.lock = threading.Lock()
        self.work = tempfile.mkdtemp(prefix="zor-barriers-")

    def programs_of(self, function, model):
        """The programs that call the function and give 'never' under the
        model, in the table's order: the function's own first, then the
        others."""
        short = function.removeprefix("ZOR_")
        chosen = [p for p in self.programs
                  if function in p.calls() and not p.progress and p.expect.get(model) == "never"]
        return sorted(chosen, key=lambda p: (not p.name.startswith(short + "+"), len(p.threads), p.name))

    def copy(self, changes):
        """The functions of the copy with every (site, form) of `changes`
        applied, all in one function; each copy is written and read once."""
        key = frozenset((site.address, form.new) for site, form in changes)
        with self.lock:
            if key not in self.copies:
                self.copies[key] = concurrent.futures.Future()
                mine = True
            else:
                mine = False
        if not mine:
            return key, self.copies[key].result()
        try:
            function = changes[0][0].function
            descriptor, path = tempfile.mkstemp(suffix=".so", dir=self.work)
            with os.fdopen(descriptor, "wb") as f:
                f.write(weaken.weakened(self.library, changes))
            functions = self.backend.functions(path)
            changed = {name for name, insns in functions.items() if shape(insns) != shape(self.product[name])}
            if changed != {function}:
                raise Failure(f"weakening {function} changed {sorted(changed) or 'nothing'} in the disassembly")
            # Each weakened instruction reads back as its form says.
            following = {a.address: b.address for a, b in zip(self.product[function], self.product[function][1:])}
            for site, form in changes:
                shown = "; ".join(re.sub(r"\s*[;@]\s.*$", "", i.text) for i in functions[function]
                                  if site.address <= i.address < following[site.address])
                if shown.split() != form.into.split():
                    raise Failure(f"{site.where()} {site.text} weakened reads '{shown}', not '{form.into}'")
            loaded = self.backend.load(path)
            os.remove(path)
            self.copies[key].set_result(loaded)
            return key, loaded
        except BaseException as e:
            self.copies[key].set_exception(e)
            raise

    def reaches(self, changes, program, model):
        key, functions = self.copy(changes)
        if (key, program.name, model) not in self.outcomes:
            self.outcomes[(key, program.name, model)] = self.backend.reaches(functions, program, model)
        return self.outcomes[(key, program.name, model)]

    def may_reach(self, sites, program, model):
        """Whether a copy that weakens only these instructions may reach the
        program's outcome under the model. A weaker form only takes orderings
        away, so every such copy's executions are among those of the copy
        with each of them at a form that removes all that its forms remove:
        a program that copy does not reach, none of them does. Where a site
        has no such form, every copy is tried."""
        bound = self.combined([(s, f) for s in sites for f in s.forms])
        return not bound or self.reaches(bound, program, model)

    def first(self, changes, model, unless=None):
        """The first program of the function that the copy reaches under
        the model (and, with `unless`, that copy does not)."""
        function = changes[0][0].function
        # Bounded by the whole function's instructions at their weakest, and
        # by these instructions' (each run once: runs are kept by copy).
        everywhere = [s for s in self.sites if s.function == function]
        sites = {s for s, _ in changes}
        for program in self.programs_of(function, model):
            if not (self.may_reach(everywhere, program, model) and self.may_reach(sites, program, model)):
                continue
            if self.reaches(changes, program, model) and not (unless and self.reaches(unless, program, model)):
                return program.name
        return None

    def combined(self, changes):
        """The changes with each site's forms merged into the one form that
        removes all their parts, or None where the site has no such form."""
        parts = {}
        for site, form in changes:
            parts[site] = parts.get(site, frozenset()) | form.parts
        merged = []
        for site, removed in parts.items():
            # The form that removes just these parts, else the smallest that
            # removes them all: a fence left with an empty side orders no
            # more than the nop.
            form = min((f for f in site.forms if f.parts >= removed), key=lambda f: len(f.parts), default=None)
            if form is None:
                return None
            merged.append((site, form))
        return sorted(merged, key=lambda sf: sf[0].offset)

    def neighbourhoods(self, site, form, size):
        """Sets of `size` other weaker forms of the function's ordering
        instructions, nearest first: each a form of another instruction, or
        of this one removing other parts; and how the cell names them."""
        near = []
        for other in self.sites:
            if other.function != site.function:
                continue
            for o in sorted(other.forms, key=lambda f: len(f.parts)):
                if other is site and (o.parts & form.parts or len(site.forms) == 1):
                    continue
                said = "its " + " and ".join(sorted(o.parts)) if other is site else f"+{other.offset:#x} as `{o.into}`"
                near.append((abs(other.offset - site.offset), other.offset, other, o, said))
        near.sort(key=lambda n: n[:2])
        for group in itertools.combinations(near, size):
            if len({n[2] for n in group}) < size:
                continue
            alone = self.combined([(n[2], n[3]) for n in group])
            both = self.combined([(site, form)] + [(n[2], n[3]) for n in group])
            if alone and both:
                yield alone, both, " and ".join(n[4] for n in group)

    def classify(self, jobs, most=3):
        """{(site, form): {model: cell}}, trying neighbourhoods of up to
        `most` neighbours."""
        forms = [(site, form) for site in self.sites for form in site.forms]

        def single(sf):
            site, form = sf
            cells = {}
            for model in self.backend.models:
                rule = self.isa.redundant(site, form, model, self.product[site.function])
                # SPIN's models perform every load at its place in program
                # order and keep TSO's buffer in order: what such a rule
                # removes is no step of the model at all, and nothing to run.
                if rule and self.backend.kind == "spin":
                    cells[model] = f"redundant: {rule}"
                    continue
                name = self.first([sf], model)
                cells[model] = (f"needed: `{name}`" if name else f"redundant: {rule}" if rule else None)
            return cells

        def covered(sfm):
            # The nearest neighbour that covers it, else the nearest pair, or
            # three.
            site, form, model = sfm
            for size in range(1, most + 1):
                for alone, both, said in self.neighbourhoods(site, form, size):
                    name = self.first(both, model, unless=alone)
                    if name:
                        return f"with {said}, `{name}`"
            return None

        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            cells = dict(zip(forms, pool.map(single, forms)))
            open_ = [(site, form, model) for (site, form), c in cells.items() for model, cell in c.items()
                     if cell is None]
            coverings = dict(zip(open_, pool.map(covered, open_)))
        unproven = []
        for (site, form, model), covering in coverings.items():
            if covering:
                cells[(site, form)][model] = "covered: " + covering
            else:
                unproven.append(f"{site.where()} {site.text} as {form.into} under {model}: no program needs it, "
                                "no neighbour covers it and no rule of the model makes it redundant")
        if unproven:
            raise Unproven(unproven)
        return cells


def render(key, backend, sites, cells):
    heading, models = next(h for k, _, _, h in BUILDS if k == key), backend.models
    lines = [f"**{heading}**", "",
             "| Function | Instruction | Weakened to | " + " | ".join(backend.headings[m] for m in models) + " |",
             "|---|---|---|" + "---|" * len(models)]
    for site in sites:
        for form in site.forms:
            text = site.text.replace("|", "\\|")
            values = [cells[(site, form)][m].replace("|", "\\|") for m in models]
            lines.append(f"| `{site.function}` | +{site.offset:#x} `{text}` | `{form.into.replace('|', chr(92) + '|')}` | "
                         + " | ".join(values) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, choices=[k for k, _, _, _ in BUILDS])
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--herd7")
    parser.add_argument("--docs", required=True)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--leave-out", action="append", default=[], metavar="PROGRAM",
                        help="run without this program (a control: what it alone proves goes unproven)")
    parser.add_argument("--site", metavar="FUNCTION+OFFSET",
                        help="only this ordering instruction, with no other as its neighbour (a control's)")
    parser.add_argument("--neighbours", type=int, default=3, metavar="N",
                        help="try covering sets of up to N neighbours (a control may try fewer)")
    parser.add_argument("--expect-unproven", metavar="TEXT",
                        help="a control: pass only if the search fails, naming TEXT among what nothing proves")
    parser.add_argument("--expect-difference", metavar="TEXT",
                        help="a control of --check: pass only if the page differs in a line holding TEXT")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    args = parser.parse_args()
    key = args.build
    _, machine, kind, _ = next(b for b in BUILDS if b[0] == key)
    try:
        backend = Backend(machine, kind, args.objdump, args.herd7)
        programs = [litmus.read(os.path.join(LITMUS, name)) for name in sorted(os.listdir(LITMUS))
                    if name.endswith(".litmus")]
        unknown = set(args.leave_out) - {p.name for p in programs}
        if unknown:
            raise Failure(f"no program {', '.join(sorted(unknown))}")
        programs = [p for p in programs if p.name not in args.leave_out]
        table = Table(backend, args.library, programs, machine)
        if args.site:
            table.sites = [site for site in table.sites if site.where() == args.site]
            if not table.sites:
                raise Failure(f"no ordering instruction at {args.site}")
        cells = table.classify(args.jobs, args.neighbours)
    except Unproven as e:
        print(f"barriers.py: {e}")
        if args.expect_unproven:
            found = any(args.expect_unproven in line for line in e.lines)
            print(f"barriers.py: {'as expected' if found else 'but not'}: {args.expect_unproven}")
            return 0 if found else 1
        return 1
    except (Failure, TranslationError, litmus.LitmusError) as e:
        print(f"barriers.py: {e}")
        return 1
    if args.expect_unproven:
        print(f"barriers.py: every ordering instruction is proven, but the control expected: {args.expect_unproven}")
        return 1
    block = render(key, backend, table.sites, cells)
    with open(args.docs) as f:
        page = f.read()
    if args.check or args.expect_difference:
        shown = docblock.body(page, block_name(key)) if docblock.has(page, block_name(key)) else ""
        ours, theirs = block.splitlines(), shown.splitlines()
        differing = [line for line in theirs if line not in ours]
        if shown != block:
            print(f"{args.docs}: the {key} barrier table differs from what the weakened copies give:")
            for line in ours:
                if line not in theirs:
                    print("    the copies give: " + line)
            for line in differing:
                print("    the page says:   " + line)
            if args.expect_difference:
                found = any(args.expect_difference in line for line in differing)
                print(f"barriers.py: {'as expected' if found else 'but not'}: {args.expect_difference}")
                return 0 if found else 1
            print(f"(write it with: {' '.join(sys.argv).replace('--check', '--write')})")
            return 1
        print(f"{args.docs}: the {key} barrier table is the weakened copies' results")
        return 1 if args.expect_difference else 0
    if args.write:
        docblock.write(args.docs, block_name(key), block, append=True)
        print(f"{args.docs}: wrote the {key} barrier table")
    else:
        print(block)
    return 0


if __name__ == "__main__":
    sys.exit(main())
