#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The ordering table: every ordering that a function gives, the program
whose forbidden outcome rests on it alone, and, on each processor, the
weakened copies of the library on which the model check reaches that
outcome.

A copy is named by what it removes, parts joined by '+'. For each row the
table lists the smallest copies that reach its outcome: a copy of two parts
is listed only when neither part alone reaches it, so that each part alone
removes nothing there. A row that no copy reaches is given by the memory
model itself, with no instruction of its own, and the cell names the model.

usage: orderings.py --machine M --objdump OBJDUMP --library LIB
                    [--herd7 HERD7] --copy PARTS=LIB ... --docs PAGE
                    [--write | --check]
Without --write or --check it prints the processor's column. --check fails
when the page's column for the processor differs from what the copies give;
--write puts it there.
"""
import argparse
import concurrent.futures
import itertools
import os
import re
import sys
from dataclasses import dataclass

import barriers
import check
from disassembly import TranslationError, disassemble
import docblock
import herd
from herd_translate import PROCESSORS
import processors
import litmus
from translate import MACHINES
import weaken

LITMUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "litmus")

# What each ordering says, by the suffix of its program's name.
ORDERINGS = {
    "AfterStore": "earlier stores before its store",
    "AfterLoad": "earlier loads before its store",
    "ReadBeforeLoad": "its read before later loads",
    "ReadBeforeStore": "its read before later stores",
    "WriteBeforeStore": "its store before later stores",
    "WriteBeforeLoad": "its store before later loads",
}

# Every ordering that each function gives. The table's "On SPARC from"
# column is derived from the SPARC TSO cells.
ROWS = [
    ("ZOR_AtomicIncrement", ["AfterStore", "AfterLoad", "ReadBeforeLoad", "ReadBeforeStore", "WriteBeforeStore"]),
    ("ZOR_AtomicDecrement", ["AfterStore", "AfterLoad", "ReadBeforeLoad", "ReadBeforeStore", "WriteBeforeStore"]),
    ("ZOR_AtomicExchange", ["AfterStore", "AfterLoad", "ReadBeforeLoad", "ReadBeforeStore", "WriteBeforeStore",
                            "WriteBeforeLoad"]),
    ("ZOR_AtomicExchangeAdd", ["AfterStore", "AfterLoad", "ReadBeforeLoad", "ReadBeforeStore", "WriteBeforeStore"]),
    ("ZOR_AtomicCmpExchange", ["AfterStore", "AfterLoad", "ReadBeforeLoad", "ReadBeforeStore", "WriteBeforeStore"]),
    ("ZOR_EnterSpinLock", ["AfterStore", "AfterLoad", "ReadBeforeLoad", "ReadBeforeStore", "WriteBeforeStore",
                           "WriteBeforeLoad"]),
    ("ZOR_TryEnterSpinLock", ["AfterStore", "AfterLoad", "ReadBeforeLoad", "ReadBeforeStore", "WriteBeforeStore",
                              "WriteBeforeLoad"]),
    ("ZOR_LeaveSpinLock", ["AfterStore", "AfterLoad", "WriteBeforeStore"]),
]


@dataclass
class Row:
    function: str
    ordering: str

    @property
    def program(self):
        return f"{self.function.removeprefix('ZOR_')}+{self.ordering}"


def rows():
    return [Row(function, ordering) for function, orderings in ROWS for ordering in orderings]


# What each part of a copy's name removes, as the parts it is made of: a
# compare-and-swap made relaxed loses both halves that acquire and release
# each keep one of.
PARTS = {
    "cas.acq": {"the release half of the compare-and-swap"},
    "cas.rel": {"the acquire half of the compare-and-swap"},
    "cas.rlx": {"the release half of the compare-and-swap", "the acquire half of the compare-and-swap"},
    "swap.acq": {"the release half of the swap"},
    "swap.rel": {"the acquire half of the swap"},
    "swap.rlx": {"the release half of the swap", "the acquire half of the swap"},
    "-after": {"the fence after an update's or a free's store"},
    "-release": {"the release fence"},
    "-completion": {"the store-completion fence"},
    "-release.LS": {"#LoadStore of the release barrier"},
    "-release.SS": {"#StoreStore of the release barrier"},
    "-release.all": {"#LoadStore of the release barrier", "#StoreStore of the release barrier"},
    "-completion.SL": {"#StoreLoad of the store-completion barrier"},
    "-completion.SS": {"#StoreStore of the store-completion barrier"},
    "-completion.all": {"#StoreLoad of the store-completion barrier", "#StoreStore of the store-completion barrier"},
    "plain-swap": {"the atomicity of the swap and its locked instruction's fence"},
}

# The columns: each build's models, under the processor's name, from the
# table of processors. A build is its machine but for the portable
# sequences on x86-64 (generic).
COLUMNS = [(column, model, label) for column, part, _ in processors.parts()
           for model, label in part.get("columns", {}).items()]
# What gives a row that no copy reaches, where no instruction of the
# library's own does: the model, or on ARMv5 the kernel helper's contract.
MODEL_NAMES = {model: facts["name"] for model, facts in processors.MODELS.items() if "name" in facts}
GIVER = {key: row["orderings"]["giver"] for key, row in processors.ROWS.items()
         if "giver" in row.get("orderings", {})}
# The orderings that each model gives with no instruction at all.
MODEL_GIVES = {model: set(facts["gives"]) for model, facts in processors.MODELS.items() if "gives" in facts}
# Atomic instructions that order by themselves and have no weaker form
# that a copy could put in their place: a row that neither its model nor
# any weakened instruction gives rests on them.
ORDERING_ATOMICS = {"x86_64": (r"xchg$|xchgl$|lock$", "locked"), "i386": (r"xchg$|xchgl$|lock$", "locked"),
                    "s390x": (r"cs$", "serialises")}

# On the rows that say so, every ordering comes from an instruction of the
# library's own, which some copy must be seen to remove, but where a branch
# keeps it: no processor makes a store visible past a branch that it has not
# resolved (a control dependency), and no copy can take out the branch of a
# loop. Each of the functions here branches on the value that its read
# yielded; the row names the orderings that such a branch keeps.
EVERY_ROW_CAUGHT = {key for key, row in processors.ROWS.items() if row.get("orderings", {}).get("every_row_caught")}
UPDATES = {"ZOR_AtomicIncrement", "ZOR_AtomicDecrement", "ZOR_AtomicExchangeAdd", "ZOR_AtomicCmpExchange"}
KEPT_BY_A_BRANCH = {
    (key, ordering, function)
    for key, row in processors.ROWS.items() for ordering in row.get("orderings", {}).get("kept_by_a_branch", ())
    for function in UPDATES | {"ZOR_EnterSpinLock"}
}
BLOCK = "ordering table"


class Failure(Exception):
    pass


def check_programs(table):
    """Every row has its program, which calls the row's function alone, and
    every program of that naming has a row."""
    named = {row.program for row in table}
    for row in table:
        path = os.path.join(LITMUS, row.program + ".litmus")
        if not os.path.exists(path):
            raise Failure(f"{row.function}: {ORDERINGS[row.ordering]}: no program {path}")
        if litmus.read(path).calls() != [row.function]:
            raise Failure(f"{row.program}: must call {row.function} and no other function")
    suffixes = "|".join(ORDERINGS)
    for name in os.listdir(LITMUS):
        stem = name.removesuffix(".litmus")
        if re.fullmatch(rf"\w+\+({suffixes})", stem) and stem not in named:
            raise Failure(f"{name}: a program of the ordering table that no row names")


def parts_of(label):
    parts = set()
    for part in label.split("+"):
        if part not in PARTS:
            raise Failure(f"the copy '{label}': unknown part '{part}' (known: {', '.join(PARTS)})")
        parts |= PARTS[part]
    return frozenset(parts)


def shape(insns):
    """A function's instructions without their addresses, to tell which
    functions a copy changed."""
    return [(i.mnemonic, re.sub(r"\b[0-9a-f]+ <", "<", i.operands)) for i in insns]


def models_of(machine):
    """The memory models that the machine's back end runs it under."""
    return MACHINES[machine].models if machine in MACHINES else (PROCESSORS[machine].key,)


def reached(machine, objdump, copy, functions, changed, programs, herd7):
    """{(model, program name): True if the model reaches its outcome}, on
    the copy's functions as disassembled."""
    runnable = [p for p in programs if p.calls()[0] in changed]
    found = {}
    if not runnable:
        return found
    if machine not in MACHINES:
        processor = PROCESSORS[machine]()
        functions = processor.prepare(functions, objdump, copy)
        for program, verdict, _ in herd.run(processor, functions, runnable, herd7):
            found[(processor.key, program.name)] = verdict == "sometimes"
        return found
    spin_machine = MACHINES[machine]
    spin_machine.bind(objdump, copy)
    jobs = [(p, m) for p in runnable for m in spin_machine.models]
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        results = pool.map(lambda j: check.run(j[0], spin_machine, functions, model=j[1], expect="sometimes"), jobs)
        for (program, model), result in zip(jobs, results):
            if result.error:
                raise Failure(f"{copy}: {program.name} under {model}: {result.error}")
            found[(model, program.name)] = result.found
    return found


def column(machine, column_key, objdump, library, copies, herd7):
    """{model: {program name: cell}} for the build's models."""
    table = rows()
    models = models_of(machine)
    columns = {(m, model) for m, model, _ in COLUMNS}
    missing = [model for model in models if (column_key, model) not in columns]
    if missing:
        raise Failure(f"no column of the ordering table is for {column_key} under {', '.join(missing)}")
    programs = [litmus.read(os.path.join(LITMUS, row.program + ".litmus")) for row in table]
    entry = PROCESSORS[machine].entry if machine not in MACHINES else ""
    product = {name: shape(insns) for name, insns in disassemble(objdump, library, entry=entry).items()}
    # The library's own verdicts, which its programs' tests hold it to.
    given = {(model, p.name): p.expect.get(model) == "never" for p in programs for model in models}
    catches, idle = {}, []

    def one(copy):
        functions = disassemble(objdump, copy[1], entry=entry)
        changed = {name for name, insns in functions.items() if shape(insns) != product.get(name)}
        return changed, reached(machine, objdump, copy[1], functions, changed, programs, herd7)
    # herd7 runs one program at a time: the copies run side by side. SPIN's
    # runs spread over the processors within each copy.
    side_by_side = 1 if machine in MACHINES else len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(side_by_side) as pool:
        results = list(pool.map(one, copies))
    for (label, path), (changed, found) in zip(copies, results):
        # What the library itself lets through, no copy can be said to open.
        found = {key: hit for key, hit in found.items() if given[key]}
        if not any(found.values()):
            idle.append(f"`{label}`" + (" (the same instructions)" if not changed else ""))
        for (model, name), hit in found.items():
            if hit:
                catches.setdefault((model, name), []).append(label)
    weakened = Weakened(machine, objdump, library, programs, herd7)
    cells = {}
    for model in models:
        cells[model] = {}
        for row, program in zip(table, programs):
            labels = catches.get((model, row.program), [])
            smallest = [a for a in labels if not any(parts_of(b) < parts_of(a) for b in labels)]
            if not given[(model, row.program)]:
                cells[model][row.program] = "not given"
            elif smallest:
                cells[model][row.program] = ", ".join(f"`{a}`" for a in smallest)
            else:
                cells[model][row.program] = weakened.cell(row, program, model, column_key)
    return cells, idle


class Weakened:
    """The cells of rows that no source copy reaches: the model, where it
    gives the row's ordering by itself; else the smallest sets of the
    object's own ordering instructions, weakened in its bytes (barriers.py's
    copies), that reach the row's outcome; else what gives the row without
    them: ARMv5's kernel helper, a branch, or an atomic instruction that has
    no weaker form."""

    def __init__(self, machine, objdump, library, programs, herd7):
        self.machine = machine
        backend = barriers.Backend(machine, "spin" if machine in MACHINES else "herd7", objdump, herd7)
        self.table = barriers.Table(backend, library, programs, machine) if processors.rules(machine) in weaken.ISAS else None

    @staticmethod
    def label(site, form):
        return f"+{site.offset:#x} `{site.text}`" + ("" if form.into in ("nop", "nopr %r0", "nop.w") else
                                                    f" as `{form.into}`")

    def cell(self, row, program, model, column_key):
        # What the model gives by itself, no instruction can be needed for.
        if row.ordering in MODEL_GIVES.get(model, ()):
            return MODEL_NAMES[model]
        sites = [s for s in self.table.sites if s.function == row.function] if self.table else []
        redundant = lambda s, f: self.table.isa.redundant(s, f, model, self.table.product[s.function])
        # Every form that a rule of the model makes redundant is nothing to
        # try; the rest, each instruction at its weakest.
        weakest = [(s, max(s.forms, key=lambda f: len(f.parts))) for s in sites]
        weakest = [(s, f) for s, f in weakest if not (self.table.backend.kind == "spin" and redundant(s, f))]
        if weakest and self.table.reaches(weakest, program, model):
            forms = [(s, f) for s in sites for f in sorted(s.forms, key=lambda f: len(f.parts))]
            for size in range(1, len(weakest) + 1):
                found = []
                for group in itertools.combinations(forms, size):
                    if len({s for s, _ in group}) == size and not any(set(group) > set(g) for g in found) \
                            and self.table.may_reach({s for s, _ in group}, program, model) \
                            and self.table.reaches(list(group), program, model):
                        found.append(group)
                smallest = [g for g in found if not any(set(h) < set(g) for h in found)]
                if smallest:
                    return ", ".join(" and ".join(self.label(s, f) for s, f in g) for g in smallest)
            raise Failure(f"{row.program} under {model}: reached with every ordering instruction weakened, "
                          "by no smaller set")
        if column_key in GIVER:
            return GIVER[column_key]
        if (self.machine, row.ordering, row.function) in KEPT_BY_A_BRANCH:
            return "branch"
        atomic = ORDERING_ATOMICS.get(self.machine)
        if atomic:
            used = [i for i in self.table.product[row.function] if re.match(atomic[0], i.mnemonic) and "(" in i.operands
                    or re.match(atomic[0], i.mnemonic) and self.machine == "s390x"]
            if used:
                name = used[0].mnemonic if used[0].mnemonic != "lock" else used[0].operands.split()[0]
                return f"`{name}` ({atomic[1]})"
        raise Failure(f"{row.program}: no weakened copy reaches its outcome under {model}, and neither the "
                      "model nor an instruction of the function's own is known to give it")


def on_sparc(cell):
    """What gives a row on SPARC under TSO, from its cell: TSO itself, or
    the barriers whose weakened copies reach the row's outcome."""
    if cell in ("", "TSO"):
        return cell
    givers = []
    for label in re.findall(r"`([^`]+)`", cell):
        barrier = "release barrier" if "release" in label else "store-completion barrier" if "completion" in label else None
        if barrier is None:
            raise Failure(f"the SPARC TSO cell '{cell}' names no barrier that the column knows")
        givers.append(barrier)
    return ", ".join(dict.fromkeys(givers))


def render(cells, idle):
    """The table and the list of copies that reach nothing, in full."""
    headers = [header for _, _, header in COLUMNS]
    lines = ["| Function | Ordering | On SPARC from | Program | " + " | ".join(headers) + " |",
             "|---|---|---|---|" + "---|" * len(headers)]
    for row in rows():
        values = [cells.get((m, model), {}).get(row.program, "") for m, model, _ in COLUMNS]
        source = on_sparc(cells.get(("sparc", "tso"), {}).get(row.program, ""))
        lines.append(f"| `{row.function}` | {ORDERINGS[row.ordering]} | {source} | `{row.program}` | "
                     + " | ".join(values) + " |")
    lines.append("")
    lines.append("Copies that reach no row's outcome:")
    lines.append("")
    for machine in dict.fromkeys(m for m, _, _ in COLUMNS):
        lines.append(f"- {machine}: " + (", ".join(idle.get(machine, [])) or "none"))
    return "\n".join(lines)


def table_rows(page):
    """The page's rows as (program, "On SPARC from", {column: cell}), each
    cell under the column that its header names: a page written before a
    column was added reads as one without it."""
    if not docblock.has(page, BLOCK):
        return
    by_header = {header: (m, model) for m, model, header in COLUMNS}
    headers = []
    for line in docblock.body(page, BLOCK).splitlines():
        fields = [f.strip() for f in line.strip().strip("|").split("|")]
        if fields[:2] == ["Function", "Ordering"]:
            headers = [by_header.get(h) for h in fields[4:]]
        elif headers and len(fields) == 4 + len(headers) and fields[3].startswith("`"):
            yield fields[3].strip("`"), fields[2], {c: v for c, v in zip(headers, fields[4:]) if c}


def sources(page):
    """The "On SPARC from" column as the page has it, by program."""
    return {program: source for program, source, _ in table_rows(page)}


def parse(page):
    """The cells and idle copies that the page holds now."""
    if not docblock.has(page, BLOCK):
        return {}, {}
    block = docblock.body(page, BLOCK)
    cells, idle = {}, {}
    for program, _, values in table_rows(page):
        for key, value in values.items():
            cells.setdefault(key, {})[program] = value
    for line in block.splitlines():
        m = re.match(r"- (\w+): (.*)$", line)
        if m:
            idle[m.group(1)] = [] if m.group(2) == "none" else [c.strip() for c in m.group(2).split(", ")]
    return cells, idle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--machine", required=True)
    parser.add_argument("--column", help="the build's column, if not the machine's")
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--herd7")
    parser.add_argument("--copy", action="append", default=[], help="PARTS=LIBRARY")
    parser.add_argument("--docs", required=True)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    args = parser.parse_args()
    try:
        check_programs(rows())
        copies = [tuple(c.split("=", 1)) for c in args.copy]
        for label, _ in copies:
            parts_of(label)
        if args.machine not in MACHINES and not args.herd7:
            raise Failure("herd7 is needed for " + args.machine)
        key = args.column or args.machine
        mine, mine_idle = column(args.machine, key, args.objdump, args.library, copies, args.herd7)
    except (Failure, TranslationError, litmus.LitmusError) as e:
        sys.exit(f"orderings.py: {e}")
    with open(args.docs) as f:
        page = f.read()
    cells, idle = parse(page)
    ours = {(key, model): values for model, values in mine.items()}
    if args.check:
        differences = []
        for cell, values in ours.items():
            for program, value in values.items():
                shown = cells.get(cell, {}).get(program)
                if shown != value:
                    differences.append(f"{program} under {cell[1]}: the page says {shown!r}, the copies give {value!r}")
        if key == "sparc":
            shown = sources(page)
            for program, cell in ours[("sparc", "tso")].items():
                if shown.get(program) != on_sparc(cell):
                    differences.append(f"{program}: On SPARC from: the page says {shown.get(program)!r}, the TSO "
                                       f"cell gives {on_sparc(cell)!r}")
        # Every build reads the whole block back: a row or a line that the
        # page lost or gained shows in any column's check.
        if docblock.has(page, BLOCK):
            form = docblock.differences(page, BLOCK, render(cells, idle))
            if form:
                differences.append("the block is not the table that its own cells make:\n" + "\n".join(form))
        if sorted(idle.get(key, [])) != sorted(mine_idle):
            differences.append(f"copies that reach nothing: the page says {idle.get(key)}, "
                               f"the copies give {mine_idle}")
        if differences:
            print(f"{args.docs}: the {key} ordering table differs from the copies' results:")
            print("\n".join("    " + d for d in differences))
            print(f"(write it with: {' '.join(sys.argv).replace('--check', '--write')})")
            return 1
        print(f"{args.docs}: the {key} column of the ordering table is the copies' results")
        return 0
    cells.update(ours)
    idle[key] = mine_idle
    block = render(cells, idle)
    if args.write:
        docblock.write(args.docs, BLOCK, block, append=True)
        print(f"{args.docs}: wrote the {key} column")
    else:
        print(block)
    return 0


if __name__ == "__main__":
    sys.exit(main())
