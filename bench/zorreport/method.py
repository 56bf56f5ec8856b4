# SPDX-License-Identifier: MIT
"""The present method of a run set: which benchmarks the program runs, in
which order in each run, and how many runs make a set. A set of this
method is checked against this list, never against one that the set
carries itself, which could have lost the same benchmark as its runs.
The report's unit tests check that the program lists exactly this."""
import math

METHOD = "3"  # what the program's context says
RUNS = 12     # the common multiple of the design's 2, 6 and 4 rows
ROUNDS = 4    # passes over the list in each run
WINDOW_MS = 200

# The benchmarks whose figures are those of a window in which every thread runs.
WINDOWED = ("counter", "lock", "lock_unpinned", "wait")
LOCKS = ("zor", "pthread_spin", "std_mutex")
COUNTERS = ("zor_increment", "inline_cas_loop", "fetch_add")
UNCONTENDED = [
    ("increment", ("zor", "inline")),
    ("decrement", ("zor", "inline")),
    ("exchange", ("zor", "inline")),
    ("exchange_add", ("zor", "inline")),
    ("cmp_exchange", ("zor", "inline")),
    ("try_enter_held", ("zor", "inline")),
    ("leave", ("zor", "inline")),
    ("enter_leave", ("zor", "inline", "pthread_spin", "std_mutex")),
    ("try_enter_leave", ("zor", "pthread_spin", "std_mutex")),
]


def design_rows(n):
    """A Williams design for n sides: over its rows every side comes first
    equally often and follows each other side equally often. An even n
    needs n rows, an odd n 2n, its second half the first reversed."""
    base = [0] + [(j + 1) // 2 if j % 2 else n - j // 2 for j in range(1, n)]
    rows = [[(b + r) % n for b in base] for r in range(n)]
    return rows + [row[::-1] for row in rows] if n % 2 else rows


def ordered(sides, row):
    rows = design_rows(len(sides))
    return [sides[i] for i in rows[row % len(rows)]]


assert RUNS % math.lcm(*(len(design_rows(n)) for n in (2, 3, 4))) == 0


def runs_problem(n, trial=False):
    """What is wrong with a set of n runs, or None: a set has the method's
    count, or a multiple of it; a trial may have fewer."""
    if n >= 1 and (n % RUNS == 0 or (trial and n < RUNS)):
        return None
    return (f"a set has {RUNS} runs (or a multiple of {RUNS}), so that each side of a comparison comes first, and "
            f"follows each other side, equally often; {n} runs make a set only as a trial (--trial), fewer than "
            f"{RUNS}, whose verdicts do not stand")


def thread_counts(cpus):
    return sorted({1, 2, cpus, 2 * cpus})


def expected(cpus, row, rounds=ROUNDS):
    """The (family, args, threads, round) of every benchmark of a run in
    its order: each round passes over the whole list, the sides of each
    comparison in the row's order."""
    counts = thread_counts(cpus)
    several = [n for n in counts if n > 1]
    out = []
    for r in range(rounds):
        for op, sides in UNCONTENDED:
            out += [(f"uncontended/{op}/{s}", (), 1, r) for s in ordered(sides, row)]
        for prefix, sides, threads in [("counter", COUNTERS, counts), ("lock", LOCKS, counts),
                                       ("lock_unpinned", LOCKS, [cpus]), ("wait", LOCKS, several)]:
            out += [(f"{prefix}/{s}", (), n, r) for n in threads for s in ordered(sides, row)]
        out += [(f"hand_over/{s}", (f"busy:{b}",), 1, r) for b in (0, 1) for s in ordered(LOCKS, row)]
        out += [("hand_over/cache_line_floor", (), 1, r), ("hand_over/yield_floor", (), 1, r),
                ("clock_read", (), 1, r)]
    return out
