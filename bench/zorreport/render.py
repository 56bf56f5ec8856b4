# SPDX-License-Identifier: MIT
"""The report's tables and prose, in Markdown, from one set's aggregate."""
from . import ReportError
from .aggregate import ALPHA, EFFECT, LOCKS, PEERS, COUNTERS, Figure, role_words


def number(x):
    if abs(x) >= 100:
        return f"{x:,.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def show(figure, fmt=number):
    return f"{fmt(figure.median)} [{fmt(figure.low)}, {fmt(figure.high)}]"


def ratio(c):
    return f"{show(c.ratio, '{:.2f}'.format)} {c.verdict}"


MEASURES = {
    "uncontended": "uncontended `{where}` against {against}",
    "lock": "lock throughput against {against} at {role}",
    "lock_unpinned": "unpinned lock throughput against {against} at {role}",
    "counter": "counter against {against} at {role}",
    "wait_p999": "p99.9 wait against {against} at {role}",
    "hand_over": "hand-over against {against}, other CPUs {where}",
}


def sentence(key):
    """A verdict's Key in words, for the tables and the prose."""
    text = MEASURES[key.measure].format(where=key.where, against=key.against, role=role_words(key.where))
    if not key.pinned:
        text += " (threads unpinned)"
    if not key.wall_clock:
        text += " (Google Benchmark's rate)"
    return text


def table(title, header, rows):
    """A table with a row at least: an empty one is a fault of the run or of the report."""
    if not rows:
        raise ReportError(f"the table '{title}' came out empty")
    return [title, "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header),
            *("| " + " | ".join(r) + " |" for r in rows), ""]


def rule():
    return (f"A ratio is faster or slower when a two-sided Mann-Whitney U test over the per-run figures of the "
            f"two sides rejects equality at α = {ALPHA} and the median ratio lies outside "
            f"[{EFFECT[0]}, {EFFECT[1]}]; otherwise it is on par.")


def order_line(agg):
    orders = agg.runs.side_orders()
    if not any(orders):
        return "Every run measured zor first, then its peers (the set was made before the order rotated)."
    first = {}
    for k, order in enumerate(orders, 1):
        first.setdefault((order or "?").split(",")[0], []).append(str(k))
    return ("The order of the sides turns from run to run (run K rotates it by K − 1, as its context records): "
            + "; ".join(f"{side} first in run{'s' * (len(ks) > 1)} {', '.join(ks)}" for side, ks in first.items())
            + ".")


def build_line(agg):
    types = sorted({c.get("library_build_type", "not recorded") for c in agg.runs.contexts})
    return (f"Google Benchmark's library: {', '.join(types)} build. The timed loops are the program's own, "
            "inline from the library's header and built with the program's flags; the library's build "
            "changes what runs between the loops (the timer, the start and stop of the threads).")


def rate_rows(rows, sides, label=str):
    """The rows of a rate table: each side's rate, zor's ratio to each
    other side, and the fairness of each side's runs."""
    out = []
    for n, rates, comps, fair in rows:
        cells = [label(n), *(show(rates[s]) for s in sides), *(ratio(comps[s]) for s in sides[1:])]
        if fair is not None:
            cells += [" / ".join(f"{fair[s][k].median:.2f}" for s in sides) for k in ("jain", "min_share")]
        out.append(cells)
    return out


def tables(agg):
    runs = agg.runs
    lines = [f"Set `{runs.name}`: {len(runs.runs)} runs of `zor-bench` on {runs.label()}, each a process of its own. Every figure is the median over the runs, with the lowest and the "
             "highest run in brackets; a ratio is taken within each run. " + rule(), "",
             order_line(agg) + " " + build_line(agg), ""]
    if agg.clock:
        lines += [f"Wait times are read with the time-stamp counter, which costs {show(agg.clock, '{:.1f}'.format)} "
                  "ns a read; the figures include one read.", ""]
    lines += table("**Uncontended**, one thread, time per call, against the same operation written inline and, "
                   "for the lock, against its peers:",
                   ["Operation", "zor (ns)", "against", "its time (ns)", "zor/it"],
                   [[f"`{op}`", show(c.ours), other, show(c.theirs), ratio(c)] for op, other, c in agg.uncontended])
    fair = ["Jain's index (" + " / ".join(LOCKS) + ")", "least-served share (" + " / ".join(LOCKS) + ")"]
    rate = ("all threads' acquisitions over the wall time from the first thread's first to the last thread's "
            "last; beside them the medians of Jain's index and of the least-served thread's share of the "
            "acquisitions, both of the same runs, counted when the first thread finished" if agg.wall_clock
            else "Google Benchmark's rate, the acquisitions over the mean of the threads' times (the set was "
            "made before the rates were wall-clock)")
    header = ["Threads", *LOCKS, *(f"zor/{p}" for p in PEERS)] + (fair if agg.wall_clock else [])
    rows = rate_rows(agg.locks, LOCKS) + rate_rows(agg.unpinned, LOCKS, lambda n: f"{n}, unpinned")
    lines += table("**Lock throughput**, million acquisitions per second (a few plain writes inside), "
                   + ("each thread pinned to one CPU, round-robin, unless the row says unpinned"
                      if agg.unpinned else "threads placed by the scheduler") + f": {rate}.", header, rows)
    header = ["Threads", "`ZOR_AtomicIncrement`", "inline CAS loop", "`fetch_add`", "zor/CAS loop", "zor/fetch_add"]
    if agg.wall_clock:
        header += ["Jain's index (" + " / ".join(COUNTERS) + ")", "least-served share (" + " / ".join(COUNTERS) + ")"]
    lines += table("**Shared counter**, million updates per second, measured as the lock throughput:",
                   header, rate_rows(agg.counters, COUNTERS))
    lines += table("**Wait per acquisition**: the time from the call to enter until it returns, for every "
                   "acquisition of 200 ms of contention (histograms with four buckets to each power of two). "
                   "*Waited* is the share of acquisitions slower than the 99th percentile of the same lock "
                   "uncontended.",
                   ["Lock", "Threads", "p50 (µs)", "p99 (µs)", "p99.9 (µs)", "max (µs)", "waited"],
                   [[lock, str(n), *(show(f[k].scaled(1e-3)) for k in ("p50_ns", "p99_ns", "p999_ns", "max_ns")),
                     show(f["waited_share"].scaled(100), "{:.0f}".format) + " %"]
                    for (lock, n), f in sorted(agg.waits.items(), key=lambda kv: (LOCKS.index(kv[0][0]), kv[0][1]))])
    runs_count = len(runs.runs)
    extra = ["", ""] if agg.floor else []
    rows = [[lock, show(Figure(h["idle"])), show(Figure(h["busy"]))]
            + ([f"{h['over_floor']:.1f}", f"{h['under_floor']} of {runs_count}"] if agg.floor else [])
            for lock, h in agg.hand_over.items()]
    rows.append(["cache-line transfer", show(agg.transfer), "", *extra])
    if agg.floor:
        rows.append(["one `sched_yield`, nothing else to run", show(agg.yield_floor), "", *extra])
    lines += table("**Hand-over**: two threads pass the lock in strict turns, time per hand-over, with the other "
                   "CPUs idle and with them busy spinning; beside it, one word bounced between two threads (the "
                   "cost of moving a cache line on this machine)"
                   + (" and one `sched_yield` alone. A yielding lock's hand-over is expected to cost about both, "
                      "but it is no bound: the columns give the median idle hand-over over the median of their "
                      "sum, and the runs whose idle hand-over came in under the sum of the same run:"
                      if agg.floor else ":"),
                   ["Lock", "idle (ns)", "other CPUs busy (ns)"]
                   + (["idle / (transfer + yield), medians", "runs under it"] if agg.floor else []), rows)
    with_jain = all(j is not None for *_, j in agg.fairness)
    lines += table("**Fairness**: each thread's share of the acquisitions in 100 ms, against a fair share of 1"
                   + (", and Jain's index of the shares (1 when all are equal, 1/n when one thread has them all)"
                      if with_jain else "") + ":",
                   ["Lock", "Threads", "lowest share", "highest share"] + (["Jain's index"] if with_jain else []),
                   [[lock, str(n), show(lo, "{:.2f}".format), show(hi, "{:.2f}".format)]
                    + ([show(j, "{:.2f}".format)] if with_jain else [])
                    for lock, n, lo, hi, j in agg.fairness])
    return lines


def prose(agg):
    """What this set's figures say, from the same figures: every rate's
    verdict beside the fairness of the same runs."""
    out = ["What this set's figures say:", ""]
    for (n, _, comps, fair), unpinned in [(r, "") for r in agg.locks] + [(r, " unpinned") for r in agg.unpinned]:
        verdicts = ", ".join(f"{comps[p].verdict} than `{p}` ({comps[p].ratio.median:.2f})"
                             .replace("on par than", "on par with") for p in PEERS)
        line = f"- At {n} thread{'s' * (n > 1)}{unpinned}, zor's lock throughput is {verdicts}"
        if fair is not None and n > 1:
            line += ("; " + ", ".join(f"{lock} Jain's index {fair[lock]['jain'].median:.2f}, least-served share "
                                      f"{fair[lock]['min_share'].median:.2f}" for lock in LOCKS))
        out.append(line + ".")
    for n in (agg.cpus, 2 * agg.cpus):
        if ("zor", n) in agg.waits and ("std_mutex", n) in agg.waits:
            c = agg.wait_comparison("zor", "std_mutex", n)
            word = {"on par": "on par with"}.get(c.verdict, c.verdict + " than")
            out.append(f"- At {n} threads a zor waiter's p99.9 wait is {show(c.ours.scaled(1e-3))} µs, {word} "
                       f"`std::mutex`'s {show(c.theirs.scaled(1e-3))} µs.")
    most = max(n for _, n, *_ in agg.fairness)
    low = {lock: lo for lock, n, lo, *_ in agg.fairness if n == most}
    if set(low) == set(LOCKS):
        out.append(f"- In the fairness run at {most} threads the least served thread got {low['zor'].median:.2f} "
                   f"of its fair share under zor (`std::mutex` {low['std_mutex'].median:.2f}, `pthread_spin` "
                   f"{low['pthread_spin'].median:.2f}).")
    slower = [str(n) for n, _, comps, _ in agg.counters if comps["fetch_add"].verdict == "slower"]
    if slower:
        out.append(f"- The counter is slower than `fetch_add` at {', '.join(slower)} threads: every update is a "
                   "compare-and-swap loop, which under contention fails and retries where `lock xadd` cannot fail.")
    return out + [""]


def render(agg):
    return "\n".join(tables(agg) + prose(agg))
