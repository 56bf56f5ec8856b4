# SPDX-License-Identifier: MIT
"""The report's tables and prose, in Markdown, from one set's aggregate."""
from . import ReportError
from .aggregate import ALPHA, EFFECT, LOCKS, PEERS, Figure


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


def tables(agg):
    runs = agg.runs
    lines = [f"Set `{runs.name}`: {len(runs.runs)} runs of `zor-bench` on {runs.label()}, each a process of its own. Every figure is the median over the runs, with the lowest and the "
             "highest run in brackets; a ratio is taken within each run. " + rule(), ""]
    if agg.clock:
        lines += [f"Wait times are read with the time-stamp counter, which costs {show(agg.clock, '{:.1f}'.format)} "
                  "ns a read; the figures include one read.", ""]
    lines += table("**Uncontended**, one thread, time per call, against the same operation written inline and, "
                   "for the lock, against its peers:",
                   ["Operation", "zor (ns)", "against", "its time (ns)", "zor/it"],
                   [[f"`{op}`", show(c.ours), other, show(c.theirs), ratio(c)] for op, other, c in agg.uncontended])
    header = ["Threads", *LOCKS, *(f"zor/{p}" for p in PEERS)]
    rows = [[str(n), *(show(rates[lock]) for lock in LOCKS), *(ratio(comps[p]) for p in PEERS)]
            for n, rates, comps in agg.locks]
    rows += [[f"{n}, unpinned", *(show(rates[lock]) for lock in LOCKS), *(ratio(comps[p]) for p in PEERS)]
             for n, rates, comps in agg.unpinned]
    lines += table("**Lock throughput**, million acquisitions per second (a few plain writes inside), each thread "
                   "pinned to one CPU, round-robin, unless the row says unpinned:"
                   if agg.unpinned else "**Lock throughput**, million acquisitions per second (a few plain writes "
                   "inside), threads placed by the scheduler:", header, rows)
    lines += table("**Shared counter**, million updates per second:",
                   ["Threads", "`ZOR_AtomicIncrement`", "inline CAS loop", "`fetch_add`", "zor/CAS loop",
                    "zor/fetch_add"],
                   [[str(n), *(show(r) for r in rates.values()), *(ratio(c) for c in comps.values())]
                    for n, rates, comps in agg.counters])
    lines += table("**Wait per acquisition**: the time from the call to enter until it returns, for every "
                   "acquisition of 200 ms of contention (histograms with four buckets to each power of two). "
                   "*Waited* is the share of acquisitions slower than the 99th percentile of the same lock "
                   "uncontended.",
                   ["Lock", "Threads", "p50 (µs)", "p99 (µs)", "p99.9 (µs)", "max (µs)", "waited"],
                   [[lock, str(n), *(show(f[k].scaled(1e-3)) for k in ("p50_ns", "p99_ns", "p999_ns", "max_ns")),
                     show(f["waited_share"].scaled(100), "{:.0f}".format) + " %"]
                    for (lock, n), f in sorted(agg.waits.items(), key=lambda kv: (LOCKS.index(kv[0][0]), kv[0][1]))])
    extra = [""] if agg.yield_floor else []
    rows = [[lock, show(Figure(h["idle"])), show(Figure(h["busy"]))]
            + ([show(h["over_floor"], "{:.1f}".format)] if agg.yield_floor else [])
            for lock, h in agg.hand_over.items()]
    rows.append(["cache-line transfer", show(agg.transfer), "", *extra])
    if agg.yield_floor:
        rows.append(["one `sched_yield`, nothing else to run", show(agg.yield_floor), "", ""])
    lines += table("**Hand-over**: two threads pass the lock in strict turns, time per hand-over, with the other "
                   "CPUs idle and with them busy spinning; beside it, one word bounced between two threads (the "
                   "cost of moving a cache line on this machine)"
                   + (" and one `sched_yield` alone. A yielding lock's hand-over costs at least both; the last "
                      "column is the idle hand-over over that floor, within each run:" if agg.yield_floor else ":"),
                   ["Lock", "idle (ns)", "other CPUs busy (ns)"]
                   + (["idle / (transfer + yield)"] if agg.yield_floor else []), rows)
    lines += table("**Fairness**: each thread's share of the acquisitions in 100 ms, against a fair share of 1:",
                   ["Lock", "Threads", "lowest share", "highest share"],
                   [[lock, str(n), show(lo, "{:.2f}".format), show(hi, "{:.2f}".format)]
                    for lock, n, lo, hi in agg.fairness])
    return lines


def prose(agg):
    """What this set's figures say, from the same figures."""
    def where(peer, verdict):
        return [str(n) for n, _, comps in agg.locks if comps[peer].verdict == verdict]

    out = ["What this set's figures say:", ""]
    for peer in PEERS:
        parts = [f"{v} at {', '.join(where(peer, v))} thread{'s' * (where(peer, v) != ['1'])}" for v in ("faster", "on par", "slower")
                 if where(peer, v)]
        out.append(f"- Against `{peer}`, zor's lock throughput is {'; '.join(parts)}.")
    for n in (agg.cpus, 2 * agg.cpus):
        if ("zor", n) in agg.waits and ("std_mutex", n) in agg.waits:
            c = agg.wait_comparison("zor", "std_mutex", n)
            word = {"on par": "on par with"}.get(c.verdict, c.verdict + " than")
            out.append(f"- At {n} threads a zor waiter's p99.9 wait is {show(c.ours.scaled(1e-3))} µs, {word} "
                       f"`std::mutex`'s {show(c.theirs.scaled(1e-3))} µs.")
    most = max(n for _, n, _, _ in agg.fairness)
    low = {lock: lo for lock, n, lo, _ in agg.fairness if n == most}
    if set(low) == set(LOCKS):
        out.append(f"- At {most} threads the least served thread got {low['zor'].median:.2f} of its fair share "
                   f"under zor (`std::mutex` {low['std_mutex'].median:.2f}, `pthread_spin` "
                   f"{low['pthread_spin'].median:.2f}).")
    slower = [str(n) for n, _, comps in agg.counters if comps["fetch_add"].verdict == "slower"]
    if slower:
        out.append(f"- The counter is slower than `fetch_add` at {', '.join(slower)} threads: every update is a "
                   "compare-and-swap loop, which under contention fails and retries where `lock xadd` cannot fail.")
    return out + [""]


def render(agg):
    return "\n".join(tables(agg) + prose(agg))
