# SPDX-License-Identifier: MIT
"""Figures over the runs of one set, and the verdicts of the rank test."""
import statistics
from dataclasses import dataclass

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
FAIRNESS = ("jain", "min_share")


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


def differs(ours, theirs, ratio):
    """The one rule for two sides, or two sets, of per-run figures: +1 when
    ours is higher, -1 when lower, 0 when alike. Apart only when a two-sided
    Mann-Whitney U test rejects equality at ALPHA and the median ratio lies
    outside EFFECT."""
    p = mannwhitneyu(ours, theirs, alternative="two-sided").pvalue
    if not p < ALPHA or EFFECT[0] <= ratio <= EFFECT[1]:  # NaN when every figure ties
        return 0
    return 1 if ratio > 1 else -1


def rank_verdict(ours, theirs, ratio, higher_is_better=True, words=("faster", "slower")):
    """Better, worse or on par by differs(), over the median per-run ratio."""
    sign = differs(ours, theirs, ratio.median)
    if sign == 0:
        return "on par"
    return words[0] if (sign > 0) == higher_is_better else words[1]


class Comparison:
    """Ours against theirs: both figures, the per-run ratio and the verdict;
    for a rate, the fairness of each side's runs beside it."""

    def __init__(self, ours, theirs, higher_is_better=True, words=("faster", "slower"), fairness=None):
        self.ours, self.theirs = Figure(ours), Figure(theirs)
        self.ratio = Figure([a / b for a, b in zip(ours, theirs) if b])
        self.verdict = rank_verdict(ours, theirs, self.ratio, higher_is_better, words)
        self.fairness = fairness  # {"ours"|"theirs": {"jain"|"min_share": Figure}} or None


ROLES = {"1": "1 thread", "2": "2 threads", "cpus": "as many threads as CPUs",
         "2cpus": "twice as many threads as CPUs"}


def role(n, cpus):
    """A thread count by what it means, so that machines with different CPU counts compare."""
    return {1: "1", 2: "2", cpus: "cpus", 2 * cpus: "2cpus"}.get(n, f"n{n}")


def role_words(r):
    return ROLES.get(r, f"{r[1:]} threads")


@dataclass(frozen=True)
class Key:
    """What a verdict is about, the same on every set that measured it:
    the measure (uncontended, lock, lock_unpinned, counter, wait_p999,
    hand_over), what of it (an operation, a thread count by its role, idle
    or busy), the other side, and how the set measured it: whether its
    threads were pinned, and whether its rates are wall-clock or Google
    Benchmark's (the mean of the threads' times), which do not compare."""
    measure: str
    where: str
    against: str
    pinned: bool = True
    wall_clock: bool = True

    @property
    def id(self):
        tags = ("" if self.pinned else "+threads-unpinned") + ("" if self.wall_clock else "+gb-rate")
        return f"{self.measure}:{self.where}:{self.against}{tags}"


class Aggregate:
    """Every figure of the report for one run set."""

    def __init__(self, runs):
        self.runs = runs
        self.cpus = runs.cpus()
        self.counts = sorted({t for _, _, t in runs.instances(r"lock/zor")})
        if not self.counts:
            raise ReportError(f"set {runs.name}: no lock/zor benchmark, so no lock throughput table")
        expected = sorted({1, 2, self.cpus, 2 * self.cpus})
        if self.counts != expected:
            raise ReportError(f"set {runs.name}: lock/zor ran at {self.counts} threads, but the program runs it at "
                              f"{expected} on {self.cpus} CPUs (machine.json): a thread count is missing")
        self.wall_clock = self._wall_clock()
        self.uncontended = self._uncontended()
        self.locks = self._rates("lock", LOCKS, self.counts)
        unpinned = sorted({t for _, _, t in runs.instances(r"lock_unpinned/zor")})
        self.unpinned = self._rates("lock_unpinned", LOCKS, unpinned)
        self.counters = self._rates("counter", COUNTERS, self.counts)
        self.waits = self._waits()
        self.hand_over = self._hand_over()
        self.fairness = self._fairness()
        clock = runs.has("clock_read")
        self.clock = Figure(runs.values("clock_read", "real_time")) if clock else None

    def _wall_clock(self):
        """Whether the threaded rates are wall-clock: all of them or none."""
        threaded = [b for run in self.runs.runs for (family, _, _), b in run.items()
                    if family.split("/")[0] in ("lock", "lock_unpinned", "counter")]
        have = {"wall_rate" in b for b in threaded}
        if len(have) > 1:
            raise ReportError(f"set {self.runs.name}: some threaded benchmarks have a wall-clock rate and some not")
        return have == {True}

    @property
    def rate(self):
        return "wall_rate" if self.wall_clock else "items_per_second"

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

    def _rates(self, prefix, sides, counts):
        """(threads, rate of each side, comparison of the first against each
        other, fairness of each side) for each thread count."""
        rows = []
        for n in counts:
            rates = {s: self.runs.values(f"{prefix}/{s}", self.rate, threads=n) for s in sides}
            fair = None
            if self.wall_clock:
                fair = {s: {k: Figure(self.runs.values(f"{prefix}/{s}", k, threads=n)) for k in FAIRNESS}
                        for s in sides}
            comps = {s: Comparison(rates[sides[0]], rates[s],
                                   fairness=fair and {"ours": fair[sides[0]], "theirs": fair[s]})
                     for s in sides[1:]}
            rows.append((n, {s: Figure(v).scaled(1e-6) for s, v in rates.items()}, comps, fair))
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
        where the set timed it, of one yield; and the idle hand-over against
        transfer plus yield: the ratio of the medians, and the runs whose
        hand-over came in under the floor of the same run."""
        transfers = self.runs.values("hand_over/cache_line_floor", "ns_per_transfer")
        self.transfer = Figure(transfers)
        self.yield_floor = self.floor = None
        if self.runs.has("hand_over/yield_floor"):  # sets made before it was timed lack it
            yields = self.runs.values("hand_over/yield_floor", "real_time")
            self.yield_floor = Figure(yields)
            floors = [t + y for t, y in zip(transfers, yields)]
            self.floor = Figure(floors)
        rows = {}
        for lock in LOCKS:
            idle, busy = (self.runs.values(f"hand_over/{lock}", "ns_per_hand_over", (f"busy:{b}",)) for b in (0, 1))
            rows[lock] = {"idle": idle, "busy": busy}
            if self.floor:
                rows[lock]["over_floor"] = Figure(idle).median / self.floor.median
                rows[lock]["under_floor"] = sum(h < f for h, f in zip(idle, floors))
        return rows

    def hand_over_comparison(self, lock, peer, busy):
        side = "busy" if busy else "idle"
        return Comparison(self.hand_over[lock][side], self.hand_over[peer][side], higher_is_better=False)

    def _fairness(self):
        rows = []
        for family, args, _ in self.runs.instances(r"fairness/\w+"):
            rows.append((family.split("/")[1], int(args[0]),
                         Figure(self.runs.values(family, "min_share", args)),
                         Figure(self.runs.values(family, "max_share", args)),
                         Figure(self.runs.values(family, "jain", args))
                         if self.runs.has_counter(family, "jain", args) else None))
        if not rows:
            raise ReportError(f"set {self.runs.name}: no fairness/ benchmark, so no fairness table")
        return rows

    @property
    def pinned(self):
        """Sets made before the threads were pinned have no unpinned row."""
        return bool(self.unpinned)

    def verdicts(self):
        """Every verdict of this set by its Key, which other sets share when
        they measured the same thing the same way. A set whose threads were
        not pinned has its lock row at the CPU count keyed as the pinned
        sets' unpinned row, which measures the same."""
        out = {}
        for op, other, c in self.uncontended:
            out[Key("uncontended", op, other)] = c

        def key(measure, where, against, rate=False):
            return Key(measure, where, against, pinned=self.pinned, wall_clock=self.wall_clock or not rate)
        for n, _, comps, _ in self.unpinned:
            for peer, c in comps.items():
                out[Key("lock_unpinned", role(n, self.cpus), peer, wall_clock=self.wall_clock)] = c
        for n, _, comps, _ in self.locks:
            for peer, c in comps.items():
                if not self.pinned and n == self.cpus:
                    out[Key("lock_unpinned", "cpus", peer, wall_clock=self.wall_clock)] = c
                else:
                    out[key("lock", role(n, self.cpus), peer, rate=True)] = c
        for n, _, comps, _ in self.counters:
            for other, c in comps.items():
                out[key("counter", role(n, self.cpus), other, rate=True)] = c
        for (lock, n) in self.waits:
            if lock == "zor":
                for peer in PEERS:
                    if (peer, n) in self.waits:
                        out[key("wait_p999", role(n, self.cpus), peer)] = self.wait_comparison("zor", peer, n)
        for busy, where in ((0, "idle"), (1, "busy")):
            for peer in PEERS:
                out[key("hand_over", where, peer)] = self.hand_over_comparison("zor", peer, busy)
        return out
