# SPDX-License-Identifier: MIT
"""Figures over the runs of one set, and the verdicts of the rank test."""
import statistics

from . import ReportError

try:
    from scipy.stats import mannwhitneyu
except ImportError as e:  # the report cannot give a verdict without it
    raise SystemExit(f"the benchmark report needs SciPy (Debian's python3-scipy) for its rank test: {e}") from e

ALPHA = 0.05
# A difference that the test finds but that is smaller than this is on par:
# a few per cent is what a second run or another machine moves.
EFFECT = (0.95, 1.05)
LOCKS = ("zor", "pthread_spin", "std_mutex")
PEERS = ("pthread_spin", "std_mutex")
COUNTERS = ("zor_increment", "inline_cas_loop", "fetch_add")


class Figure:
    """One quantity over the runs: median [min, max]."""

    def __init__(self, values):
        if not values:
            raise ReportError("a figure with no runs")
        self.values = sorted(values)

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def low(self):
        return self.values[0]

    @property
    def high(self):
        return self.values[-1]

    def scaled(self, factor):
        return Figure([v * factor for v in self.values])


def rank_verdict(ours, theirs, ratio, higher_is_better=True, words=("faster", "slower")):
    """Better or worse only when a two-sided Mann-Whitney U test over the
    per-run figures of the two sides rejects equality at ALPHA and the
    median per-run ratio lies outside EFFECT; otherwise on par."""
    p = mannwhitneyu(ours, theirs, alternative="two-sided").pvalue
    if not p < ALPHA or EFFECT[0] <= ratio.median <= EFFECT[1]:  # NaN when every figure ties
        return "on par"
    return words[0] if (ratio.median > 1) == higher_is_better else words[1]


class Comparison:
    """Ours against theirs: both figures, the per-run ratio and the verdict."""

    def __init__(self, ours, theirs, higher_is_better=True, words=("faster", "slower")):
        self.ours, self.theirs = Figure(ours), Figure(theirs)
        self.ratio = Figure([a / b for a, b in zip(ours, theirs) if b])
        self.verdict = rank_verdict(ours, theirs, self.ratio, higher_is_better, words)


def role(n, cpus):
    """A thread count by what it means, so that machines with different CPU counts compare."""
    return {1: "1 thread", 2: "2 threads", cpus: "as many threads as CPUs",
            2 * cpus: "twice as many threads as CPUs"}.get(n, f"{n} threads")


class Aggregate:
    """Every figure of the report for one run set."""

    def __init__(self, runs):
        self.runs = runs
        self.counts = sorted({t for _, _, t in runs.instances(r"lock/zor")})
        if not self.counts:
            raise ReportError(f"set {runs.name}: no lock/zor benchmark, so no lock throughput table")
        self.cpus = self.counts[-1] // 2 if len(self.counts) > 2 else self.counts[-1]
        self.uncontended = self._uncontended()
        self.locks = self._locks("lock", self.counts)
        unpinned = sorted({t for _, _, t in runs.instances(r"lock_unpinned/zor")})
        self.unpinned = self._locks("lock_unpinned", unpinned)
        self.counters = self._counters()
        self.waits = self._waits()
        self.hand_over = self._hand_over()
        self.fairness = self._fairness()
        clock = runs.has("clock_read")
        self.clock = Figure(runs.values("clock_read", "real_time")) if clock else None

    def _uncontended(self):
        rows = []
        for family, _, _ in self.runs.instances(r"uncontended/.*/zor"):
            op = family.split("/")[1]
            ours = self.runs.values(family, "real_time")
            others = [o for o in ("inline", *PEERS) if self.runs.has(f"uncontended/{op}/{o}")]
            if not others:
                raise ReportError(f"set {self.runs.name}: {family} has nothing to be set against")
            for other in others:
                theirs = self.runs.values(f"uncontended/{op}/{other}", "real_time")
                rows.append((op, other, Comparison(ours, theirs, higher_is_better=False)))
        return rows

    def _locks(self, prefix, counts):
        rows = []
        for n in counts:
            rates = {lock: self.runs.values(f"{prefix}/{lock}", "items_per_second", threads=n) for lock in LOCKS}
            rows.append((n, {lock: Figure(v).scaled(1e-6) for lock, v in rates.items()},
                         {peer: Comparison(rates["zor"], rates[peer]) for peer in PEERS}))
        return rows

    def _counters(self):
        rows = []
        for n in self.counts:
            rates = {c: self.runs.values(f"counter/{c}", "items_per_second", threads=n) for c in COUNTERS}
            rows.append((n, {c: Figure(v).scaled(1e-6) for c, v in rates.items()},
                         {c: Comparison(rates["zor_increment"], rates[c]) for c in COUNTERS[1:]}))
        return rows

    def _waits(self):
        waits = {}
        for family, args, _ in self.runs.instances(r"wait/\w+"):
            lock, n = family.split("/")[1], int(args[0])
            waits[(lock, n)] = {k: Figure(self.runs.values(family, k, args))
                                for k in ("p50_ns", "p99_ns", "p999_ns", "max_ns", "waited_share")}
        if not waits:
            raise ReportError(f"set {self.runs.name}: no wait/ benchmark, so no wait table")
        return waits

    def wait_comparison(self, lock, peer, n, counter="p999_ns"):
        args = (str(n),)
        return Comparison(self.runs.values(f"wait/{lock}", counter, args),
                          self.runs.values(f"wait/{peer}", counter, args),
                          higher_is_better=False, words=("shorter", "longer"))

    def _hand_over(self):
        """Each lock's hand-over, idle and busy; the floor of a transfer and,
        where the set timed it, of one yield; and the idle hand-over over
        transfer plus yield, within each run."""
        self.transfer = Figure(self.runs.values("hand_over/cache_line_floor", "ns_per_transfer"))
        self.yield_floor = None
        if self.runs.has("hand_over/yield_floor"):  # sets made before it was timed lack it
            self.yield_floor = Figure(self.runs.values("hand_over/yield_floor", "real_time"))
            floors = [t + y for t, y in zip(self.runs.values("hand_over/cache_line_floor", "ns_per_transfer"),
                                            self.runs.values("hand_over/yield_floor", "real_time"))]
        rows = {}
        for lock in LOCKS:
            idle, busy = (self.runs.values(f"hand_over/{lock}", "ns_per_hand_over", (f"busy:{b}",)) for b in (0, 1))
            rows[lock] = {"idle": idle, "busy": busy,
                          "over_floor": Figure([h / f for h, f in zip(idle, floors)]) if self.yield_floor else None}
        return rows

    def hand_over_comparison(self, lock, peer, busy):
        side = "busy" if busy else "idle"
        return Comparison(self.hand_over[lock][side], self.hand_over[peer][side], higher_is_better=False)

    def _fairness(self):
        rows = []
        for family, args, _ in self.runs.instances(r"fairness/\w+"):
            rows.append((family.split("/")[1], int(args[0]),
                         Figure(self.runs.values(family, "min_share", args)),
                         Figure(self.runs.values(family, "max_share", args))))
        if not rows:
            raise ReportError(f"set {self.runs.name}: no fairness/ benchmark, so no fairness table")
        return rows

    @property
    def pinned(self):
        """Sets made before the threads were pinned have no unpinned row."""
        return bool(self.unpinned)

    def verdicts(self):
        """Every verdict of this set, by a name that other machines share.
        A set whose threads were not pinned says so in every contended name,
        but for its lock row at the CPU count, which the pinned sets also
        measure unpinned."""
        out = {}
        for op, other, c in self.uncontended:
            out[f"uncontended `{op}` against {other}"] = c
        tag = "" if self.pinned else " (threads unpinned)"
        for n, _, comps in self.unpinned:
            for peer, c in comps.items():
                out[f"unpinned lock throughput against {peer} at {role(n, self.cpus)}"] = c
        for n, _, comps in self.locks:
            for peer, c in comps.items():
                name = f"lock throughput against {peer} at {role(n, self.cpus)}"
                if not self.pinned and n == self.cpus:
                    name = "unpinned " + name
                out[name + ("" if self.pinned or n == self.cpus else tag)] = c
        for n, _, comps in self.counters:
            for other, c in comps.items():
                out[f"counter against {other} at {role(n, self.cpus)}{tag}"] = c
        for (lock, n) in self.waits:
            if lock == "zor":
                for peer in PEERS:
                    if (peer, n) in self.waits:
                        out[f"p99.9 wait against {peer} at {role(n, self.cpus)}{tag}"] = \
                            self.wait_comparison("zor", peer, n)
        for busy, where in ((0, "other CPUs idle"), (1, "other CPUs busy")):
            for peer in PEERS:
                out[f"hand-over against {peer}, {where}{tag}"] = self.hand_over_comparison("zor", peer, busy)
        return out
