# SPDX-License-Identifier: MIT
"""Figures over the runs of one set, and its verdicts: each the paired test
of the runs' ratios, all of them settled together by Holm's correction."""
import statistics
from dataclasses import dataclass

from . import ReportError
from .method import LOCKS, COUNTERS
from .stats import paired, holm

PEERS = ("pthread_spin", "std_mutex")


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


def word(side, holds, higher_is_better=True, words=("faster", "slower")):
    """A settled claim in words: above the band is the first word where
    higher is better, inside it on par; a claim that does not hold is
    unsettled."""
    if not holds:
        return "unsettled"
    if side == "inside":
        return "on par"
    return words[0] if (side == "above") == higher_is_better else words[1]


class Comparison:
    """Ours against theirs: both figures over the runs, the runs' ratios
    and the claim of their paired test; its verdict and interval once the
    set's claims are settled together. For a rate, the fairness of each
    side's runs stands beside it."""

    def __init__(self, ours, theirs, ratios, higher_is_better=True, words=("faster", "slower"), fairness=None):
        self.ours, self.theirs, self.ratios = Figure(ours), Figure(theirs), Figure(ratios)
        self.claim = paired(ratios)
        self.higher_is_better, self.words = higher_is_better, words
        self.fairness = fairness  # {"ours"|"theirs": {"min_share"|"jain"|"max_share": Figure}} or None
        self.settle(False, None)

    def settle(self, holds, level):
        self.level = level
        self.interval = self.claim.interval(level) if level else None
        self.verdict = word(self.claim.side, holds, self.higher_is_better, self.words)


def settle(comparisons):
    """Holm's correction over the claims of one family."""
    comparisons = list(comparisons)
    for c, (holds, level) in zip(comparisons, holm([c.claim for c in comparisons])):
        c.settle(holds, level)


ROLES = {"1": "1 thread", "2": "2 threads", "cpus": "as many threads as CPUs",
         "2cpus": "twice as many threads as CPUs"}


def role(n, cpus):
    """A thread count by what it means, so that machines with different CPU counts compare."""
    return {1: "1", 2: "2", cpus: "cpus", 2 * cpus: "2cpus"}.get(n, f"n{n}")


def role_words(r):
    return ROLES.get(r, f"{r[1:]} threads")


RATES = {"window": "window_rate", "span": "wall_rate", "gb": "items_per_second"}


@dataclass(frozen=True)
class Key:
    """What a verdict is about, the same on every set that measured it:
    the measure (uncontended, lock, lock_unpinned, counter, wait_p999,
    hand_over), what of it (an operation, a thread count by its role, idle
    or busy), the other side, and how the set measured it: whether its
    threads were pinned and, for a rate, over which time (a window in which
    every thread runs, the span to the last thread's finish, or Google
    Benchmark's mean of the threads' times), which do not compare."""
    measure: str
    where: str
    against: str
    pinned: bool = True
    rate: str = None

    @property
    def id(self):
        tags = ("" if self.pinned else "+threads-unpinned") + \
            {None: "", "window": "", "span": "+span-rate", "gb": "+gb-rate"}[self.rate]
        return f"{self.measure}:{self.where}:{self.against}{tags}"

    @property
    def contended(self):
        return self.measure != "uncontended"


# The verdicts that the benchmarks are read for first: the lock's own cost
# against the POSIX spin lock, and its throughput against both peers with
# every CPU taken.
HEADLINE = (Key("uncontended", "enter_leave", "pthread_spin"), Key("lock", "cpus", "pthread_spin", rate="window"),
            Key("lock", "cpus", "std_mutex", rate="window"))


class Aggregate:
    """Every figure of the report for one run set, and its verdicts."""

    def __init__(self, runs):
        self.runs = runs
        self.method = runs.method
        self.cpus = runs.cpus()
        self.counts = sorted({t for _, _, t in runs.instances(r"lock/zor")})
        if not self.counts:
            raise ReportError(f"set {runs.name}: no lock/zor benchmark, so no lock throughput table")
        expected = sorted({1, 2, self.cpus, 2 * self.cpus})
        if self.counts != expected:
            raise ReportError(f"set {runs.name}: lock/zor ran at {self.counts} threads, but the program runs it at "
                              f"{expected} on {self.cpus} CPUs (machine.json): a thread count is missing")
        self.rate = self._rate_kind()
        self.comparisons = {}
        unpinned = sorted({t for _, _, t in runs.instances(r"lock_unpinned/zor")})
        self.pinned = bool(unpinned)  # the sets made before the threads were pinned have no unpinned row
        self.uncontended = self._uncontended()
        self.unpinned = self._rates("lock_unpinned", LOCKS, unpinned)
        self.locks = self._rates("lock", LOCKS, self.counts)
        self.counters = self._rates("counter", COUNTERS, self.counts)
        self.waits, self.wait_comparisons = self._waits()
        self.hand_over = self._hand_over()
        self.fairness = self._fairness()
        self.clock = Figure(runs.values("clock_read", "real_time")) if runs.has("clock_read") else None
        settle(self.comparisons.values())

    def _rate_kind(self):
        """Over which time the threaded rates were taken: the same for all of them."""
        threaded = [b for run in self.runs.runs for (family, _, _), entries in run.items() for b in entries
                    if family.split("/")[0] in ("lock", "lock_unpinned", "counter")]
        kinds = {next((k for k, counter in RATES.items() if counter in b), None) for b in threaded}
        if len(kinds) > 1 or None in kinds:
            raise ReportError(f"set {self.runs.name}: its threaded benchmarks do not all have the same rate")
        return kinds.pop()

    @property
    def rate_counter(self):
        return RATES[self.rate]

    def _compare(self, key, ours, theirs, counter, higher_is_better=True, words=("faster", "slower"), fairness=None):
        """The comparison of two benchmarks, (family, args, threads) each, as one verdict of the set."""
        (family, args, threads), (other, other_args, other_threads) = ours, theirs
        c = Comparison(self.runs.values(family, counter, args, threads),
                       self.runs.values(other, counter, other_args, other_threads),
                       self.runs.ratios(ours, theirs, counter), higher_is_better, words, fairness)
        if key in self.comparisons:
            raise ReportError(f"set {self.runs.name}: two comparisons are {key.id}")
        self.comparisons[key] = c
        return c

    def _uncontended(self):
        rows = []
        for family, _, _ in self.runs.instances(r"uncontended/.*/zor"):
            op = family.split("/")[1]
            others = [o for o in ("inline", *PEERS) if self.runs.has(f"uncontended/{op}/{o}")]
            if not others:
                raise ReportError(f"set {self.runs.name}: {family} has nothing to be set against")
            for other in others:
                c = self._compare(Key("uncontended", op, other), (family, (), 1),
                                  (f"uncontended/{op}/{other}", (), 1), "real_time", higher_is_better=False)
                rows.append((op, other, c))
        return rows

    def _rate_key(self, prefix, n, against):
        where = role(n, self.cpus)
        if prefix == "lock_unpinned" or (prefix == "lock" and not self.pinned and n == self.cpus):
            return Key("lock_unpinned", where, against, rate=self.rate)  # the same measure, however named
        return Key(prefix, where, against, pinned=self.pinned, rate=self.rate)

    def _rates(self, prefix, sides, counts):
        """(threads, rate of each side, comparison of the first against each
        other, fairness of each side) for each thread count."""
        rows = []
        for n in counts:
            rates = {s: self.runs.values(f"{prefix}/{s}", self.rate_counter, threads=n) for s in sides}
            fair = None
            if self.rate != "gb":
                fair = {s: {k: Figure(self.runs.values(f"{prefix}/{s}", k, threads=n))
                            for k in ("min_share", "max_share", "jain")} for s in sides}
            comps = {s: self._compare(self._rate_key(prefix, n, s), (f"{prefix}/{sides[0]}", (), n),
                                      (f"{prefix}/{s}", (), n), self.rate_counter,
                                      fairness=fair and {"ours": fair[sides[0]], "theirs": fair[s]})
                     for s in sides[1:]}
            rows.append((n, {s: Figure(v).scaled(1e-6) for s, v in rates.items()}, comps, fair))
        return rows

    def _waits(self):
        waits, comps = {}, {}
        for family, _, n in self.runs.instances(r"wait/\w+"):
            waits[(family.split("/")[1], n)] = {k: Figure(self.runs.values(family, k, threads=n))
                                                for k in ("p50_ns", "p99_ns", "p999_ns", "max_ns", "waited_share")}
        if not waits:
            raise ReportError(f"set {self.runs.name}: no wait/ benchmark, so no wait table")
        for lock, n in waits:
            if lock != "zor":
                comps[(lock, n)] = self._compare(Key("wait_p999", role(n, self.cpus), lock, pinned=self.pinned),
                                                 ("wait/zor", (), n), (f"wait/{lock}", (), n), "p999_ns",
                                                 higher_is_better=False, words=("shorter", "longer"))
        return waits, comps

    def wait_comparison(self, peer, n):
        return self.wait_comparisons[(peer, n)]

    def _hand_over(self):
        """Each lock's hand-over, idle and busy, against its own floor: a
        cache-line transfer, and for zor, whose waiter yields, one yield
        besides (the other two never yield: a spinning waiter, a sleeping
        one). The ratio of the medians, and the runs whose idle hand-over
        came in under the floor of the same run. Sets made before the yield
        was timed have no floor."""
        transfers = self.runs.values("hand_over/cache_line_floor", "ns_per_transfer")
        self.transfer = Figure(transfers)
        self.yield_floor = None
        floors = None
        if self.runs.has("hand_over/yield_floor"):
            yields = self.runs.values("hand_over/yield_floor", "real_time")
            self.yield_floor = Figure(yields)
            floors = {"zor": [t + y for t, y in zip(transfers, yields)], "pthread_spin": transfers,
                      "std_mutex": transfers}
        rows = {}
        for lock in LOCKS:
            idle, busy = (self.runs.values(f"hand_over/{lock}", "ns_per_hand_over", (f"busy:{b}",)) for b in (0, 1))
            rows[lock] = {"idle": idle, "busy": busy}
            if floors:
                rows[lock]["floor"] = Figure(floors[lock])
                rows[lock]["over_floor"] = Figure(idle).median / Figure(floors[lock]).median
                rows[lock]["under_floor"] = sum(h < f for h, f in zip(idle, floors[lock]))
        self.hand_over_comparisons = {}
        for busy, where in ((0, "idle"), (1, "busy")):
            for peer in PEERS:
                self.hand_over_comparisons[(peer, where)] = self._compare(
                    Key("hand_over", where, peer, pinned=self.pinned), ("hand_over/zor", (f"busy:{busy}",), 1),
                    (f"hand_over/{peer}", (f"busy:{busy}",), 1), "ns_per_hand_over", higher_is_better=False)
        return rows

    def _fairness(self):
        """Each lock's shares at each thread count above one: for a set of
        the method, those of the lock-throughput windows, the same passes as
        the rate; for the sets before it, their separate fairness runs."""
        rows = []
        if self.method:
            for lock in LOCKS:
                for n in self.counts[1:]:
                    rows.append((lock, n, *(Figure(self.runs.values(f"lock/{lock}", k, threads=n))
                                            for k in ("min_share", "max_share", "jain"))))
        else:
            for family, _, n in self.runs.instances(r"fairness/\w+"):
                rows.append((family.split("/")[1], n, Figure(self.runs.values(family, "min_share", threads=n)),
                             Figure(self.runs.values(family, "max_share", threads=n)),
                             Figure(self.runs.values(family, "jain", threads=n))
                             if self.runs.has_counter(family, "jain", threads=n) else None))
        if not rows:
            raise ReportError(f"set {self.runs.name}: no fairness figures, so no fairness table")
        return rows

    def verdicts(self):
        """Every verdict of this set by its Key, which other sets share when
        they measured the same thing the same way."""
        return dict(self.comparisons)
