# SPDX-License-Identifier: MIT
"""Several run sets side by side: each verdict on each set, which of them
hold on every machine, and which figures moved between two sets."""
from .aggregate import Figure, differs
from .render import table, sentence

NOT_MEASURED = "not measured"


def machines(aggs):
    """The sets of each machine, in the order they come."""
    out = {}
    for agg in aggs:
        out.setdefault(agg.runs.label(), []).append(agg)
    return out


def verdict_rows(aggs):
    """(key, verdict on each set, on each machine) for every verdict that
    some set has. A machine's verdict is its sets' when they agree, else
    'unsettled'."""
    per_set = [agg.verdicts() for agg in aggs]
    keys = list(dict.fromkeys(k for v in per_set for k in v))
    by_machine = machines(aggs)
    rows = []
    for name in keys:
        on_set = [v[name].verdict if name in v else NOT_MEASURED for v in per_set]
        on_machine = {}
        for label, sets in by_machine.items():
            seen = {on_set[aggs.index(a)] for a in sets} - {NOT_MEASURED}
            if seen:
                on_machine[label] = seen.pop() if len(seen) == 1 else "unsettled"
        rows.append((name, on_set, on_machine))
    return rows


def general(on_machine, machine_count):
    """A verdict is general only when every machine of the stored sets
    measured it and all of them agree."""
    values = set(on_machine.values())
    if len(on_machine) == machine_count and machine_count > 1 and len(values) == 1 and "unsettled" not in values:
        return values.pop()
    return None


def cell(verdicts, key):
    """A set's verdict; a rate's with the fairness of both sides' runs."""
    c = verdicts.get(key)
    if c is None:
        return NOT_MEASURED
    if not c.fairness or key.where == "1":
        return c.verdict
    o, t = c.fairness["ours"]["jain"].median, c.fairness["theirs"]["jain"].median
    return f"{c.verdict} (Jain {o:.2f} : {t:.2f})"


def verdict_table(aggs):
    rows = verdict_rows(aggs)
    count = len(machines(aggs))
    per_set = [agg.verdicts() for agg in aggs]
    return table("**Verdicts on each set**, and the general one where every machine agrees; beside a rate's "
                 "verdict, Jain's index of zor's runs and of the other side's, from the same runs:",
                 ["Ratio of zor's figure to", *(f"`{a.runs.name}`" for a in aggs), "general"],
                 [[sentence(key), *(cell(v, key) for v in per_set), general(on_machine, count) or "-"]
                  for key, _, on_machine in rows])


def how_made(agg):
    """What a set lacks of the present method, as the machine list says it."""
    lacks = [text for missing, text in [(not agg.pinned, "threads not pinned"),
                                        (not agg.wall_clock, "Google Benchmark's rates"),
                                        (agg.runs.listed is None, "no benchmark list kept"),
                                        (not any(agg.runs.side_orders()), "zor first in every run")] if missing]
    return f" ({'; '.join(lacks)})" if lacks else ""


def claims(aggs):
    """The prose: the general verdicts; those that machines measured but do
    not agree on, with their machines; and, grouped, those of a machine
    alone, where its sets agree."""
    rows = verdict_rows(aggs)
    count = len(machines(aggs))
    general_lines, differ_lines, alone, partial = [], [], {}, {}
    for key, _, on_machine in rows:
        name = sentence(key)
        g = general(on_machine, count)
        values = set(on_machine.values())
        if g:
            general_lines.append(f"- {name}: {g}.")
        elif len(on_machine) > 1 and len(values) == 1 and "unsettled" not in values:
            partial.setdefault((" and ".join(on_machine), values.pop()), []).append(name)
        elif len(on_machine) > 1:
            differ_lines.append(f"- {name}: " + "; ".join(f"{v} on {m}" for m, v in on_machine.items()) + ".")
        else:
            (machine, verdict), = on_machine.items()
            alone.setdefault(machine, {}).setdefault(verdict, []).append(name)
    machine_list = [f"- {label}: " + ", ".join(f"`{a.runs.name}`" + how_made(a) for a in sets)
                    for label, sets in machines(aggs).items()]
    alone_lines = []
    for machine, by_verdict in alone.items():
        sets = len(machines(aggs)[machine])
        alone_lines.append(f"- On {machine} alone ({sets} set{'s' * (sets > 1)}; a claim there waits for "
                           "another machine):")
        alone_lines += [f"  - {verdict}: " + "; ".join(names) + "." for verdict, names in by_verdict.items()]
    return (["Machines of the stored sets:", "", *machine_list, "",
             f"General, holding on all {count} machines:", "", *(general_lines or ["- none"]), "",
             "Alike on every machine that measured them, but not measured on all:", "",
             *([f"- {verdict} on {where}: " + "; ".join(names) + "." for (where, verdict), names in partial.items()]
               or ["- none"]), "",
             "Not alike on the machines that measured them:", "", *(differ_lines or ["- none"]), "",
             *(["Measured on one machine only:", "", *alone_lines, ""] if alone_lines else [])])


def drift(first, second):
    """The contended figures that differ between two sets by the same rule
    as the verdicts, over the runs of each set and the ratio of their
    medians."""
    keys = ("items_per_second", "wall_rate", "jain", "min_share", "p50_ns", "p99_ns", "p999_ns", "max_ns",
            "waited_share", "ns_per_hand_over", "ns_per_transfer", "max_share")
    moved, total = [], 0
    for k in first.runs.instances(r"(lock|lock_unpinned|counter|wait|hand_over|fairness)/\w+"):
        family, args, threads = k
        if not second.runs.has(family, args, threads):
            continue
        for counter in keys:
            if not (first.runs.has_counter(family, counter, args, threads)
                    and second.runs.has_counter(family, counter, args, threads)):
                continue
            a = first.runs.values(family, counter, args, threads)
            b = second.runs.values(family, counter, args, threads)
            total += 1
            ma, mb = Figure(a).median, Figure(b).median
            if mb and differs(a, b, ma / mb):
                what = "/".join([family, *args]) + (f" at {threads} threads" if threads > 1 else "")
                moved.append(f"moved: {what} {counter}: median {ma:.4g} against {mb:.4g}")
    return moved, total


def repeated(first, second):
    """(verdicts alike, verdicts both sets measured) of two sets."""
    a, b = first.verdicts(), second.verdicts()
    both = [k for k in a if k in b]
    return sum(a[k].verdict == b[k].verdict for k in both), len(both)


def drift_lines(aggs):
    """For each machine with more than one set: how many verdicts and
    contended figures each later set repeats."""
    out = []
    for label, sets in machines(aggs).items():
        sets = sorted(sets, key=lambda a: a.runs.name)  # the stored names begin with the time
        for a, b in zip(sets, sets[1:]):
            moved, total = drift(a, b)
            alike, both = repeated(a, b)
            load = ""
            if a.runs.load and b.runs.load:
                load = " (one-minute load " + " and ".join(f"{min(s.runs.load):.1f} to {max(s.runs.load):.1f}"
                                                         for s in (b, a)) + ")"
            out.append(f"- {label}: `{b.runs.name}` against `{a.runs.name}`{load}: {alike} of {both} verdicts "
                       f"that both measured repeated; {total - len(moved)} of {total} contended figures alike, "
                       f"{len(moved)} moved.")
    if not out:
        return []
    return ["**Repeatability**: a verdict repeats when the later set gives the same word; a contended figure "
            "has moved between two sets of one machine when the rank test over their runs and the effect "
            "threshold say so, as for a verdict:", "", *out, ""]
