# SPDX-License-Identifier: MIT
"""Small sets of the method made to order, the stored run sets, and edited
copies of either."""
import glob
import json
import math
import os
import random
import shutil
import tempfile
import unittest

from zorreport.method import METHOD, RUNS, ROUNDS, WINDOW_MS, WINDOWED, LOCKS, expected, ordered

RESULTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "results")
FIRST = os.path.join(RESULTS, "2026-12-18T1758-vm15")   # two sets an hour apart on one machine
SECOND = os.path.join(RESULTS, "2026-12-18T1904-vm15")
OTHER_MACHINE = os.path.join(RESULTS, "2026-12-18T2107-vm16")
PINNED = os.path.join(RESULTS, "2026-12-18T2311-vm15-pinned")  # with the unpinned row and the yield floor
# With the program's benchmark list, rates over the span, same-run shares and the sides' order rotated by run.
WALL = os.path.join(RESULTS, "2026-12-19T0455-vm15-wall")

# A figure of each kind, near what a machine gives, by family (its first part).
BASE = {
    "uncontended": {"real_time": 5.0},
    "counter": {"window_rate": 50e6, "min_share": 0.5, "max_share": 1.5, "jain": 0.9},
    "lock": {"window_rate": 20e6, "min_share": 0.5, "max_share": 1.5, "jain": 0.9},
    "lock_unpinned": {"window_rate": 20e6, "min_share": 0.5, "max_share": 1.5, "jain": 0.9},
    "wait": {"p50_ns": 20.0, "p99_ns": 2000.0, "p999_ns": 20000.0, "max_ns": 1e6, "waited_share": 0.3,
             "acquisitions": 1e6},
    "hand_over": {"ns_per_hand_over": 1500.0},
    "hand_over/cache_line_floor": {"ns_per_transfer": 100.0},
    "hand_over/yield_floor": {"real_time": 600.0},
    "clock_read": {"real_time": 10.0},
}


def counters(family):
    return BASE.get(family) or BASE[family.split("/")[0]]


def name_of(family, args, threads, round_):
    """The benchmark's name as the program gives it."""
    parts = [family, *args]
    kind = family.split("/")[0]
    if kind in ("counter", "lock", "lock_unpinned", "wait"):
        parts.append(f"threads:{threads}")
    parts.append(f"round:{round_}")
    if kind in ("counter", "lock", "lock_unpinned", "wait") or family == "hand_over/cache_line_floor" or \
            (kind == "hand_over" and args):
        parts += ["iterations:1", "manual_time"]
    return "/".join(parts)


def noise(seed, spread):
    """A deterministic factor around 1: the same seed, the same set."""
    return math.exp(random.Random(seed).gauss(0, spread))


def method_set(directory, cpus=4, runs=RUNS, factor=None, spread=0.02, outside=0.05, seed=0):
    """A set of the method on a `cpus`-CPU machine: every benchmark of the
    fixed list in each run's order, each counter its base figure times
    factor(family, args, threads, counter) (1 where None) times a noise of
    the run and the round, the same for all sides of a round, and a
    little of its own. `outside` is the load beside it, in CPUs."""
    os.makedirs(directory)
    for k in range(1, runs + 1):
        benchmarks = []
        for family, args, threads, r in expected(cpus, k - 1):
            shared = noise(f"{seed}/{k}/{r}", 5 * spread)
            b = {"name": name_of(family, args, threads, r), "run_type": "iteration", "threads": 1,
                 "iterations": 1, "time_unit": "ns"}
            for counter, value in counters(family).items():
                f = factor(family, args, threads, counter) if factor else 1.0
                own = noise(f"{seed}/{k}/{r}/{family}/{args}/{threads}/{counter}", spread)
                b[counter] = value * f * (own if "share" in counter or counter == "jain" else shared * own)
            if "window_rate" in b:
                b["items_per_second"] = b["window_rate"]
            if family.split("/")[0] in WINDOWED:
                b["threads_at_close"] = threads
            benchmarks.append(b)
        context = {"method": METHOD, "usable_cpus": str(cpus), "side_order": str(k - 1), "rounds": str(ROUNDS),
                   "window_ms": str(WINDOW_MS), "lock_side_order": ",".join(ordered(list(LOCKS), k - 1)),
                   "library_build_type": "release"}
        with open(os.path.join(directory, f"run-{k}.json"), "w") as f:
            json.dump({"context": context, "benchmarks": benchmarks}, f)
    with open(os.path.join(directory, "benchmarks.txt"), "w") as f:
        f.writelines(name_of(*e) + "\n" for e in expected(cpus, 0))
    with open(os.path.join(directory, "machine.json"), "w") as f:
        json.dump({"cpu_model": "Test CPU", "cpu_vendor": "TestVendor", "cpu_family": "6", "cpu_model_number": "85",
                   "cpu_stepping": "7", "cpus": cpus, "usable_cpus": cpus, "kernel": "Linux 6.1", "vm": "no"}, f)
    with open(os.path.join(directory, "outside-load.txt"), "w") as f:
        f.write("# time other_cpus steal_cpus load1\n")
        f.writelines(f"00:00:{s:02} {outside:.3f} 0.000 {cpus + outside:.2f}\n" for s in range(10))
    return directory


def side(name, factor):
    """A factor for the benchmarks of one side: 'lock/zor' or 'uncontended/leave/zor'."""
    return lambda family, args, threads, counter: factor if family == name else 1.0


def rewrite_runs(directory, edit):
    """Each run of a set through edit(data, run_number), in place."""
    for path in glob.glob(os.path.join(directory, "run-*.json")):
        with open(path) as f:
            data = json.load(f)
        number = int(os.path.basename(path)[4:-5])
        data = edit(data, number) or data
        with open(path, "w") as f:
            json.dump(data, f)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def edited(self, source, edit=None, name="edited"):
        """A copy of a set whose runs' benchmarks went through edit(benchmarks, run_number)."""
        target = os.path.join(self.tmp, name)
        os.makedirs(target)
        for path in glob.glob(os.path.join(source, "*")):
            shutil.copy(path, target)
        if edit:
            rewrite_runs(target, lambda data, number: {**data, "benchmarks": edit(data["benchmarks"], number)})
        return target


def snapshot(directory):
    """Every file of a directory with its bytes."""
    out = {}
    for path in sorted(glob.glob(os.path.join(directory, "**"), recursive=True)):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[os.path.relpath(path, directory)] = f.read()
    return out


def renamed(old, new):
    def edit(benchmarks, _):
        for b in benchmarks:
            b["name"] = b["name"].replace(old, new)
        return benchmarks
    return edit


def dropped(prefix, only_run=None):
    def edit(benchmarks, number):
        if only_run is not None and number != only_run:
            return benchmarks
        return [b for b in benchmarks if not b["name"].startswith(prefix)]
    return edit
