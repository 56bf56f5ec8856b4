# SPDX-License-Identifier: MIT
"""Several run sets side by side: each verdict on each set, which of them
hold on every machine and at which load, which figures moved between two
sets, and how the sets of earlier methods read."""
from .aggregate import HEADLINE, Figure, word
from .render import table, sentence, how_made, load_words
from .stats import unpaired, holm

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


def _fair(c):
    """A rate's fairness, zor's and the other side's, or None."""
    if not c.fairness:
        return None
    return {side: (c.fairness[side]["min_share"].median, c.fairness[side]["jain"].median) for side in ("ours", "theirs")}


def cell(verdicts, key):
    """A set's verdict; a rate's at more than one thread with the
    least-served share and Jain's index of both sides' runs."""
    c = verdicts.get(key)
    if c is None:
        return NOT_MEASURED
    fair = _fair(c)
    if not fair or key.where == "1":
        return c.verdict
    (o_min, o_jain), (t_min, t_jain) = fair["ours"], fair["theirs"]
    return f"{c.verdict} (least-served {o_min:.2f} : {t_min:.2f}; Jain {o_jain:.2f} : {t_jain:.2f})"


def verdict_table(aggs, title=None, with_general=True):
    rows = verdict_rows(aggs)
    count = len(machines(aggs))
    per_set = [agg.verdicts() for agg in aggs]
    last = (lambda on_machine: [general(on_machine, count) or "-"]) if with_general else (lambda _: [])
    return table(title or ("**Verdicts on each set**, and the general one where every machine agrees; beside a "
                           "rate's verdict, the least-served share and Jain's index of zor's runs and of the other "
                           "side's, from the same windows:"),
                 ["Ratio of zor's figure to", *(f"`{a.runs.name}`" for a in aggs), *(["general"] * with_general)],
                 [["load while the set ran", *(load_words(a) for a in aggs), *(["-"] * with_general)]]
                 + [[sentence(key), *(cell(v, key) for v in per_set), *last(on_machine)] for key, _, on_machine in rows])


def _span(values, fmt="{:.2f}"):
    low, high = min(values), max(values)
    return fmt.format(low) if fmt.format(low) == fmt.format(high) else f"{fmt.format(low)}–{fmt.format(high)}"


def annotation(key, aggs):
    """What a contended verdict holds beside: the outside load of the sets
    that measured it, and for a rate the least-served shares of both sides."""
    measured = [a for a in aggs if key in a.verdicts()]
    if not key.contended or not measured:
        return ""
    parts = []
    loads = [sum(a.runs.outside_load()) for a in measured if a.runs.outside_load() is not None]
    if loads:
        parts.append(f"at an outside load of {_span(loads)} CPUs")
    fairs = [f for f in (_fair(a.verdicts()[key]) for a in measured) if f]
    if fairs and key.where != "1":
        parts.append(f"least-served share zor {_span([f['ours'][0] for f in fairs])}, {key.against} "
                     f"{_span([f['theirs'][0] for f in fairs])}")
    return f" ({'; '.join(parts)})" if parts else ""


def claims(aggs):
    """The prose: the general verdicts; those that machines measured alike
    but not all machines measured; those they do not agree on, with their
    machines; and, grouped, those of a machine alone. Each contended one
    with its load and a rate's with the fairness of its runs."""
    rows = verdict_rows(aggs)
    count = len(machines(aggs))
    general_lines, differ_lines, alone, partial = [], [], {}, {}
    for key, _, on_machine in rows:
        name = sentence(key) + annotation(key, aggs)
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
    alone_lines = []
    for machine, by_verdict in alone.items():
        sets = len(machines(aggs)[machine])
        alone_lines.append(f"- On {machine} alone ({sets} set{'s' * (sets > 1)}; a claim there waits for "
                           "another machine):")
        alone_lines += [f"  - {verdict}: " + "; ".join(names) + "." for verdict, names in by_verdict.items()]
    across = ([f"General, holding on all {count} machines:", "", *(general_lines or ["- none"]), "",
               "Alike on every machine that measured them, but not measured on all:", "",
               *([f"- {verdict} on {where}: " + "; ".join(names) + "." for (where, verdict), names in partial.items()]
                 or ["- none"]), "",
               "Not alike on the machines that measured them:", "", *(differ_lines or ["- none"]), ""]
              if count > 1 else ["No verdict is general: the sets of the method come from one machine.", ""])
    return (["Machines of the sets of the method:", "", *machine_list(aggs), "", *across,
             *(["Measured on one machine only:", "", *alone_lines, ""] if alone_lines else [])])


def machine_list(aggs):
    return [f"- {label}: " + ", ".join(f"`{a.runs.name}` ({'; '.join(how_made(a) + [load_words(a)])})"
                                       for a in sets)
            for label, sets in machines(aggs).items()]


# The figures that the sets' drift compares.
DRIFT = ("items_per_second", "window_rate", "wall_rate", "jain", "min_share", "max_share", "p50_ns", "p99_ns",
         "p999_ns", "max_ns", "waited_share", "ns_per_hand_over", "ns_per_transfer")


def drift(first, second):
    """The contended figures of two sets side by side, each by Welch's test
    of its runs' logarithms, Holm's correction over all of them and the
    same band as the verdicts: (moved, alike, unsettled, not compared),
    the first a list of lines, the others counts. A figure with a zero in
    a run has no logarithm and is not compared."""
    found = []
    for k in first.runs.instances(r"(lock|lock_unpinned|counter|wait|hand_over|fairness)/\w+"):
        family, args, threads = k
        if not second.runs.has(family, args, threads):
            continue
        for counter in DRIFT:
            if first.runs.has_counter(family, counter, args, threads) and \
                    second.runs.has_counter(family, counter, args, threads):
                a = first.runs.values(family, counter, args, threads)
                b = second.runs.values(family, counter, args, threads)
                found.append((k, counter, a, b))
    compared = [(k, counter, a, b) for k, counter, a, b in found if min(a + b) > 0]
    claims_ = [unpaired(a, b) for _, _, a, b in compared]
    moved, alike, unsettled = [], 0, 0
    for (k, counter, a, b), claim, (holds, _) in zip(compared, claims_, holm(claims_)):
        verdict = word(claim.side, holds, words=("up", "down"))
        if verdict == "on par":
            alike += 1
        elif verdict == "unsettled":
            unsettled += 1
        else:
            family, args, threads = k
            what = "/".join([family, *args]) + (f" at {threads} threads" if threads > 1 else "")
            moved.append(f"moved {verdict}: {what} {counter}: median {Figure(a).median:.4g} against "
                         f"{Figure(b).median:.4g}")
    return moved, alike, unsettled, len(found) - len(compared)


def repeated(first, second):
    """(verdicts alike, verdicts both sets measured) of two sets, an
    unsettled verdict being a verdict of its own."""
    a, b = first.verdicts(), second.verdicts()
    both = [k for k in a if k in b]
    return sum(a[k].verdict == b[k].verdict for k in both), len(both)


def headline(first, second):
    """The headline verdicts that both sets measured, each with its two verdicts."""
    a, b = first.verdicts(), second.verdicts()
    return [(k, a[k].verdict, b[k].verdict) for k in HEADLINE if k in a and k in b]


def drift_lines(aggs, title=True):
    """For each machine with more than one set: how many verdicts each
    later set repeats, whether the headline verdicts are settled in both,
    and which contended figures moved."""
    out = []
    for label, sets in machines(aggs).items():
        sets = sorted(sets, key=lambda a: a.runs.name)  # the stored names begin with the time
        for a, b in zip(sets, sets[1:]):
            moved, alike, unsettled, skipped = drift(a, b)
            same, both = repeated(a, b)
            line = (f"- {label}: `{b.runs.name}` ({load_words(b)}) against `{a.runs.name}` ({load_words(a)}): "
                    f"{same} of {both} verdicts that both measured repeated; of the contended figures "
                    f"{alike} alike, {len(moved)} moved, {unsettled} unsettled"
                    + (f", {skipped} with a zero not compared" if skipped else "") + ".")
            heads = headline(a, b)
            if heads:
                settled = all("unsettled" not in (x, y) for _, x, y in heads)
                line += (" Headline verdicts " + ("settled in both" if settled else "not all settled") + ": "
                         + "; ".join(f"{sentence(k)} {y} / {x}" for k, x, y in heads) + ".")
            out.append(line)
    if not out or not title:
        return out
    return ["**Repeatability**: a verdict repeats when the later set gives the same word, unsettled being a word "
            "of its own; a contended figure has moved between two sets of one machine when Welch's test over "
            "their runs, corrected by Holm over all the figures, puts its ratio outside the band, and is alike "
            "when it puts it inside:", "", *out, ""]


def earlier(aggs):
    """The sets made before the method, as the present rules read them:
    their verdicts by its tests, and how each pair of one machine repeats.
    They enter no claim."""
    if not aggs:
        return []
    lines = ["**Sets of earlier methods**, kept as they were stored. Their verdicts below are those of the "
             "present tests over their own runs; they enter no claim above, since their contended rates were "
             "taken over other times, their orders were not balanced, and their load counts the benchmark's own "
             "threads.", "", "Their machines:", "", *machine_list(aggs), ""]
    lines += verdict_table(aggs, "Their verdicts, by the present tests:", with_general=False)
    repeats = drift_lines(aggs, title=False)
    if repeats:
        lines += ["How each of them repeats the one before it on its machine:", "", *repeats, ""]
    return lines
