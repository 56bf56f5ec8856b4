# SPDX-License-Identifier: MIT
"""The report's tables and prose, in Markdown, from one set's aggregate."""
from . import ReportError
from .aggregate import LOCKS, PEERS, COUNTERS, Figure, role_words
from .method import RUNS
from .runs import BUSY
from .stats import ALPHA, BAND


def number(x):
    if abs(x) >= 100:
        return f"{x:,.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def show(figure, fmt=number):
    return f"{fmt(figure.median)} [{fmt(figure.low)}, {fmt(figure.high)}]"


def bound(x):
    return f"{x:.2f}" if 0.01 <= x < 1000 else f"{x:.1g}"


def interval(c):
    if c.interval is None:
        return "no interval"
    return f"{bound(c.interval[0])}–{bound(c.interval[1])}"


def ratio(c):
    """A ratio, its interval and its verdict."""
    return f"{c.claim.ratio:.2f} ({interval(c)}) {c.verdict}"


MEASURES = {
    "uncontended": "uncontended `{where}` against {against}",
    "lock": "lock throughput against {against} at {role}",
    "lock_unpinned": "unpinned lock throughput against {against} at {role}",
    "counter": "counter against {against} at {role}",
    "wait_p999": "p99.9 wait against {against} at {role}",
    "hand_over": "hand-over against {against}, other CPUs {where}",
}
RATE_WORDS = {"window": "", "span": " (rate over the span to the last thread's finish)",
              "gb": " (Google Benchmark's rate)", None: ""}


def sentence(key):
    """A verdict's Key in words, for the tables and the prose."""
    text = MEASURES[key.measure].format(where=key.where, against=key.against, role=role_words(key.where))
    if not key.pinned:
        text += " (threads unpinned)"
    return text + RATE_WORDS[key.rate]


def table(title, header, rows):
    """A table with a row at least: an empty one is a fault of the run or of the report."""
    if not rows:
        raise ReportError(f"the table '{title}' came out empty")
    return [title, "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header),
            *("| " + " | ".join(r) + " |" for r in rows), ""]


def rule(agg):
    m = len(agg.comparisons)
    rounds = (", each run's the median over its rounds of the ratio within a round, whose sides ran side by side"
              if agg.runs.rounds() > 1 else "")
    return (f"A ratio is the geometric mean of the runs' ratios{rounds}. Its interval is that of a paired t test on the runs' "
            f"log ratios, at the confidence that Holm's step-down gives it among the set's {m} verdicts "
            f"(family-wise α = {ALPHA}: the claim with the smallest p-value at a confidence of 1 − α/{m}, the next "
            f"at 1 − α/{m - 1}, and so on until the first that fails). A ratio is faster or slower when its interval lies wholly outside "
            f"[{BAND[0]}, {BAND[1]}], on par when wholly inside, and unsettled otherwise.")


def order_line(agg):
    orders = agg.runs.side_orders()
    if not any(orders):
        return "Every run measured zor first, then its peers (the set was made before the order turned)."
    first = {}
    for k, order in enumerate(orders, 1):
        first.setdefault((order or "?").split(",")[0], []).append(str(k))
    firsts = "; ".join(f"{side} first in run{'s' * (len(ks) > 1)} {', '.join(ks)}" for side, ks in first.items())
    if agg.method:
        return ("The sides of each comparison run in the order of one row of a Williams design, run K taking row "
                "K − 1, so that over the set each side comes first, and follows each other side, equally often: "
                f"{firsts}.")
    return (f"The order of the sides turned from run to run, cyclically (run K rotated it by K − 1), so that each "
            f"side always followed the same one: {firsts}.")


def load_line(agg):
    runs = agg.runs
    load = runs.outside_load()
    if load is None:
        if not runs.load:
            return "The set recorded no load."
        return (f"The one-minute load average ran from {min(runs.load):.1f} to {max(runs.load):.1f} while the runs "
                "lasted, the benchmark's own threads counted (the set was made before the load outside it was "
                "recorded).")
    other, steal = load
    text = (f"While the runs lasted, other work took {other:.2f} CPUs on average (at most {max(runs.outside):.2f} "
            f"in a second) and the hypervisor's steal {steal:.2f}: ")
    if runs.busy():
        return text + (f"**a busy set** ({BUSY} CPUs or more), whose contended figures measure the neighbours "
                       "as well as the locks.")
    return text + "a quiet set."


def load_words(agg):
    runs = agg.runs
    load = runs.outside_load()
    if load is not None:
        return f"outside load {sum(load):.2f} CPUs" + (", busy" if runs.busy() else "")
    if runs.load:
        return f"load average {min(runs.load):.1f} to {max(runs.load):.1f}, own threads counted"
    return "no load recorded"


def build_line(agg):
    types = sorted({c.get("library_build_type", "not recorded") for c in agg.runs.contexts})
    return (f"Google Benchmark's library: {', '.join(types)} build. The timed loops are the program's own, "
            "inline from the library's header and built with the program's flags; the library's build "
            "changes what runs between the loops (the timer, the start and stop of the threads).")


def how_made(agg):
    """What a set lacks of the present method, in words."""
    runs = agg.runs
    if agg.method:
        return []
    return [text for missing, text in [
        (not agg.pinned, "threads not pinned"),
        (agg.rate == "gb", "Google Benchmark's rates"),
        (agg.rate == "span", "rates over the span to the last thread's finish"),
        (runs.listed is None, "no benchmark list kept"),
        (not any(runs.side_orders()), "zor first in every run"),
        (any(runs.side_orders()), "the order turned cyclically"),
        (len(runs.runs) != RUNS, f"{len(runs.runs)} runs"),
        (True, "p99.9 at bucket edges 19 % apart"),
    ] if missing]


def header(agg):
    runs = agg.runs
    passes = (f" passing {runs.rounds()} times over the list" if runs.rounds() > 1 else "")
    lines = [f"Set `{runs.name}`: {len(runs.runs)} run{'s' * (len(runs.runs) > 1)} of `zor-bench` on {runs.label()}, "
             f"each a process of its own{passes}. Every figure is the median over the runs, with the lowest and the "
             "highest run in brackets" + ("; a run's figure is the median over its rounds. " if passes else ". ")
             + rule(agg), ""]
    if not agg.method:
        lines += [f"**A set of an earlier method** ({'; '.join(how_made(agg))}): the present rules read its "
                  "figures, but its contended rates and order are not the method's.", ""]
    elif len(runs.runs) < RUNS:
        lines += [f"**A trial set**: {len(runs.runs)} run{'s' * (len(runs.runs) > 1)}, fewer than the method's "
                  f"{RUNS}, so that its sides did not take every place of the order: no verdict of it stands.", ""]
    lines += [order_line(agg) + " " + load_line(agg) + " " + build_line(agg), ""]
    return lines


def rate_rows(rows, sides, label=str):
    """The rows of a rate table: each side's rate, zor's ratio to each
    other side, and the fairness of each side's runs."""
    out = []
    for n, rates, comps, fair in rows:
        cells = [label(n), *(show(rates[s]) for s in sides), *(ratio(comps[s]) for s in sides[1:])]
        if fair is not None:
            cells += [" / ".join(f"{fair[s][k].median:.2f}" for s in sides) for k in ("min_share", "jain")]
        out.append(cells)
    return out


def rate_text(agg):
    if agg.rate == "window":
        return ("all threads' acquisitions in a window of fixed length that opens once every thread is in its loop "
                "and closes while all still are; beside them the medians of the least-served thread's share of the "
                "same acquisitions (against a fair share of 1) and of Jain's index of the shares")
    if agg.rate == "span":
        return ("all threads' acquisitions over the wall time from the first thread's first to the last thread's "
                "last, a span whose tail has fewer threads contending; beside them the least-served share and "
                "Jain's index counted when the first thread finished")
    return ("Google Benchmark's rate, the acquisitions over the mean of the threads' times (the set was made before "
            "the rates were the program's own)")


def tables(agg):
    runs = agg.runs
    lines = header(agg)
    if agg.clock:
        lines += [f"Wait times are read with the time-stamp counter, which costs {show(agg.clock, '{:.1f}'.format)} "
                  "ns a read; the figures include one read.", ""]
    lines += table("**Uncontended**, one thread, time per call, against the same operation written inline and, "
                   "for the lock, against its peers:",
                   ["Operation", "zor (ns)", "against", "its time (ns)", "zor/it (interval) verdict"],
                   [[f"`{op}`", show(c.ours), other, show(c.theirs), ratio(c)] for op, other, c in agg.uncontended])
    fair = ["least-served share (" + " / ".join(LOCKS) + ")", "Jain's index (" + " / ".join(LOCKS) + ")"]
    has_fairness = agg.rate != "gb"
    header_row = ["Threads", *LOCKS, *(f"zor/{p}" for p in PEERS)] + (fair if has_fairness else [])
    rows = rate_rows(agg.locks, LOCKS) + rate_rows(agg.unpinned, LOCKS, lambda n: f"{n}, unpinned")
    lines += table("**Lock throughput**, million acquisitions per second (a few plain writes inside), "
                   + ("each thread pinned to one CPU, round-robin, unless the row says unpinned"
                      if agg.pinned else "threads placed by the scheduler") + f": {rate_text(agg)}.", header_row, rows)
    header_row = ["Threads", "`ZOR_AtomicIncrement`", "inline CAS loop", "`fetch_add`", "zor/CAS loop", "zor/fetch_add"]
    if has_fairness:
        header_row += ["least-served share (" + " / ".join(COUNTERS) + ")",
                       "Jain's index (" + " / ".join(COUNTERS) + ")"]
    lines += table("**Shared counter**, million updates per second, measured as the lock throughput:",
                   header_row, rate_rows(agg.counters, COUNTERS))
    edges = ("interpolated within histogram buckets 4.4 % wide" if agg.method else
             "the upper edges of histogram buckets 19 % apart, so that two of them are equal or 19 % apart and the "
             "band of 5 % cannot apply")
    lines += table("**Wait per acquisition**: the time from the call to enter until it returns, for every "
                   "acquisition " + ("of the window" if agg.method else "of 200 ms of contention")
                   + f"; the percentiles are {edges}. *Waited* is the share of acquisitions slower than the 99th "
                   "percentile of the same lock uncontended.",
                   ["Lock", "Threads", "p50 (µs)", "p99 (µs)", "p99.9 (µs)", "max (µs)", "waited"],
                   [[lock, str(n), *(show(f[k].scaled(1e-3)) for k in ("p50_ns", "p99_ns", "p999_ns", "max_ns")),
                     show(f["waited_share"].scaled(100), "{:.0f}".format) + " %"]
                    for (lock, n), f in sorted(agg.waits.items(), key=lambda kv: (LOCKS.index(kv[0][0]), kv[0][1]))])
    lines += table("**p99.9 wait**, zor's against its peers':",
                   ["Threads", *(f"zor/{p}" for p in PEERS)],
                   [[str(n), *(ratio(agg.wait_comparison(p, n)) for p in PEERS)]
                    for n in sorted({n for _, n in agg.wait_comparisons})])
    runs_count = len(runs.runs)
    with_floor = agg.yield_floor is not None
    rows = []
    for lock, h in agg.hand_over.items():
        cells = [lock, show(Figure(h["idle"])), show(Figure(h["busy"]))]
        cells += [ratio(agg.hand_over_comparisons[(lock, w)]) for w in ("idle", "busy")] if lock != "zor" else ["", ""]
        if with_floor:
            cells += ["transfer + yield" if lock == "zor" else "transfer", f"{h['over_floor']:.1f}",
                      f"{h['under_floor']} of {runs_count}"]
        rows.append(cells)
    blank = ["", "", ""] if with_floor else []
    rows.append(["cache-line transfer", show(agg.transfer), "", "", "", *blank])
    if with_floor:
        rows.append(["one `sched_yield`, nothing else to run", show(agg.yield_floor), "", "", "", *blank])
    lines += table("**Hand-over**: two threads pass the lock in strict turns, time per hand-over, with the other "
                   "CPUs idle and with them busy spinning; beside it, one word bounced between two threads (the "
                   "cost of moving a cache line on this machine)"
                   + (" and one `sched_yield` alone. Each lock's floor is what its waiter does: a zor waiter "
                      "yields, so its floor is a transfer and a yield; a `pthread_spin` waiter spins and a "
                      "`std::mutex` waiter sleeps, never yielding, so theirs is the transfer alone (the mutex's "
                      "sleep and wake-up are not timed). The floor is no bound: the columns give the median idle "
                      "hand-over over the median of its floor, and the runs whose idle hand-over came in under the "
                      "floor of the same run:" if with_floor else ":"),
                   ["Lock", "idle (ns)", "other CPUs busy (ns)", "zor/it, idle", "zor/it, busy"]
                   + (["floor", "idle / floor, medians", "runs under it"] if with_floor else []), rows)
    with_jain = all(j is not None for *_, j in agg.fairness)
    source = ("in the lock-throughput windows above, the same acquisitions as the rates" if agg.method
              else "in 100 ms of contention, a run of its own")
    lines += table(f"**Fairness**: each thread's share of the acquisitions {source}, against a fair share of 1"
                   + (", and Jain's index of the shares, (Σx)² / (n Σx²): 1 when all are equal, 1/n when one thread "
                      "has them all; one thread starved of thirty still scores 0.97, so the least-served share "
                      "comes first" if with_jain else "") + ":",
                   ["Lock", "Threads", "least-served share", "highest share"] + (["Jain's index"] if with_jain else []),
                   [[lock, str(n), show(lo, "{:.2f}".format), show(hi, "{:.2f}".format)]
                    + ([show(j, "{:.2f}".format)] if with_jain else [])
                    for lock, n, lo, hi, j in agg.fairness])
    lines += table(f"**Every verdict of the set**, with the confidence of its interval:",
                   ["Ratio of zor's figure to", "ratio (interval)", "verdict", "confidence"],
                   [[sentence(k), f"{c.claim.ratio:.2f} ({interval(c)})", c.verdict,
                     f"{100 * (1 - c.level):.3g} %" if c.level else "-"] for k, c in agg.comparisons.items()])
    return lines


def fairness_words(fair, lock):
    return f"{lock} least-served share {fair[lock]['min_share'].median:.2f}, Jain's index {fair[lock]['jain'].median:.2f}"


def prose(agg):
    """What this set's figures say, from the same figures: every rate's
    verdict beside the fairness of the same runs, and the load at which the
    contended verdicts hold."""
    out = [f"What this set's figures say ({load_words(agg)} while the contended figures were measured):", ""]
    for (n, _, comps, fair), unpinned in [(r, "") for r in agg.locks] + [(r, " unpinned") for r in agg.unpinned]:
        verdicts = ", ".join(f"{comps[p].verdict} against `{p}` ({comps[p].claim.ratio:.2f})" for p in PEERS)
        line = f"- At {n} thread{'s' * (n > 1)}{unpinned}, zor's lock throughput is {verdicts}"
        if fair is not None and n > 1:
            line += "; " + ", ".join(fairness_words(fair, lock) for lock in LOCKS)
        out.append(line + ".")
    for n in (agg.cpus, 2 * agg.cpus):
        if ("std_mutex", n) in agg.wait_comparisons:
            c = agg.wait_comparison("std_mutex", n)
            out.append(f"- At {n} threads a zor waiter's p99.9 wait is {show(c.ours.scaled(1e-3))} µs, "
                       f"{c.verdict} against `std::mutex`'s {show(c.theirs.scaled(1e-3))} µs.")
    most = max(n for _, n, *_ in agg.fairness)
    low = {lock: lo for lock, n, lo, *_ in agg.fairness if n == most}
    if set(low) == set(LOCKS):
        out.append(f"- At {most} threads the least-served thread got {low['zor'].median:.2f} of its fair share under "
                   f"zor (`std::mutex` {low['std_mutex'].median:.2f}, `pthread_spin` "
                   f"{low['pthread_spin'].median:.2f}).")
    slower = [str(n) for n, _, comps, _ in agg.counters if comps["fetch_add"].verdict == "slower"]
    if slower:
        out.append(f"- The counter is slower than `fetch_add` at {', '.join(slower)} threads: every update is a "
                   "compare-and-swap loop, which under contention fails and retries where `lock xadd` cannot fail.")
    return out + [""]


def render(agg):
    return "\n".join(tables(agg) + prose(agg))
