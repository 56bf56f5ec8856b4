# SPDX-License-Identifier: MIT
"""The report's parts over the stored run sets: names, the rank test, the
tables and their faults, the comparison of sets, the splice and the store."""
import io
import json
import os
import re
import unittest
from contextlib import redirect_stdout, redirect_stderr

from zorreport import ReportError
from zorreport.runs import RunSet, key
from zorreport.aggregate import Aggregate, Comparison, rank_verdict, Figure, Key
from zorreport.render import render, table, sentence
from zorreport.splice import splice, BEGIN, END
from zorreport.results import store
from zorreport import compare
import report

from .fixtures import FIRST, SECOND, OTHER_MACHINE, PINNED, WALL, TempDirTest, renamed, dropped, snapshot


class Names(unittest.TestCase):
    def test_family_and_arguments_without_the_options(self):
        for name, expected in [
            ("hand_over/zor/busy:0/iterations:3/manual_time", ("hand_over/zor", ("busy:0",))),
            ("hand_over/zor/busy:0/iterations:5/manual_time", ("hand_over/zor", ("busy:0",))),
            ("lock/pthread_spin/real_time/threads:15", ("lock/pthread_spin", ())),
            ("wait/std_mutex/30/iterations:1/real_time", ("wait/std_mutex", ("30",))),
            ("uncontended/try_enter_held/zor", ("uncontended/try_enter_held/zor", ())),
            ("hand_over/cache_line_floor/iterations:3/manual_time", ("hand_over/cache_line_floor", ())),
            ("clock_read/min_time:0.001", ("clock_read", ())),
        ]:
            with self.subTest(name=name):
                self.assertEqual(key(name), expected)


class RankTest(unittest.TestCase):
    base = [100.0, 101, 99, 102, 98, 100.5, 99.5]

    def verdict(self, factor, higher_is_better=True, theirs=None):
        ours = [v * factor for v in self.base]
        return Comparison(ours, theirs or self.base, higher_is_better).verdict

    def test_verdicts(self):
        shuffled = [101.0, 99, 100, 98, 102, 99.5, 100.5]
        for factor, higher, theirs, expected in [
            (1.10, True, None, "faster"),      # every run apart and 10 % up
            (0.90, True, None, "slower"),
            (1.10, False, None, "slower"),     # a time: higher is worse
            (1.03, True, None, "on par"),      # apart, but inside the effect threshold
            (1.00, True, shuffled, "on par"),  # the same runs in another order
        ]:
            with self.subTest(factor=factor, higher=higher):
                self.assertEqual(self.verdict(factor, higher, theirs), expected)

    def test_one_run_a_side_decides_nothing(self):
        self.assertEqual(rank_verdict([200.0], [100.0], Figure([2.0])), "on par")

    def test_a_large_ratio_of_overlapping_runs_is_on_par(self):
        # Medians 2x apart, but the runs interleave: the rank test does not reject.
        ours, theirs = [1, 2, 3, 40, 50, 60, 70], [1.5, 2.5, 3.5, 4, 20, 30, 80]
        self.assertEqual(Comparison(ours, theirs).verdict, "on par")


class OneSet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agg = Aggregate(RunSet(OTHER_MACHINE))

    def test_every_verdict_follows_the_rule(self):
        # Runs wholly apart with a ratio outside the threshold must not be on
        # par (7 runs against 7 give p < 0.001); a ratio inside it must be.
        for name, c in self.agg.verdicts().items():
            with self.subTest(name=name):
                apart = c.ours.low > c.theirs.high or c.ours.high < c.theirs.low
                if 0.95 <= c.ratio.median <= 1.05:
                    self.assertEqual(c.verdict, "on par")
                elif apart:
                    self.assertNotEqual(c.verdict, "on par")

    def test_verdicts_read_off_the_runs_by_hand(self):
        v = {k.id: c.verdict for k, c in self.agg.verdicts().items()}
        for name, expected in [
            ("lock_unpinned:cpus:std_mutex+gb-rate", "on par"),
            ("lock:2cpus:std_mutex+threads-unpinned+gb-rate", "faster"),
            ("lock:2:pthread_spin+threads-unpinned+gb-rate", "faster"),
            ("lock_unpinned:cpus:pthread_spin+gb-rate", "faster"),
            ("lock:2cpus:pthread_spin+threads-unpinned+gb-rate", "faster"),
            ("wait_p999:cpus:std_mutex+threads-unpinned", "shorter"),
            ("wait_p999:2cpus:std_mutex+threads-unpinned", "shorter"),
            ("uncontended:enter_leave:std_mutex", "faster"),
        ]:
            with self.subTest(name=name):
                self.assertEqual(v[name], expected)

    def test_sentences_are_rendered_from_the_keys(self):
        for key, expected in [
            (Key("lock", "2cpus", "std_mutex"), "lock throughput against std_mutex at twice as many threads as CPUs"),
            (Key("lock", "1", "std_mutex", wall_clock=False),
             "lock throughput against std_mutex at 1 thread (Google Benchmark's rate)"),
            (Key("hand_over", "busy", "pthread_spin", pinned=False),
             "hand-over against pthread_spin, other CPUs busy (threads unpinned)"),
            (Key("uncontended", "leave", "inline"), "uncontended `leave` against inline"),
            (Key("counter", "n7", "fetch_add"), "counter against fetch_add at 7 threads"),
        ]:
            with self.subTest(key=key.id):
                self.assertEqual(sentence(key), expected)

    def test_thread_counts_and_cells(self):
        self.assertEqual([n for n, *_ in self.agg.locks], [1, 2, 16, 32])
        text = render(self.agg)
        self.assertNotIn("| - |", text)
        for line in text.splitlines():
            if line.startswith("| zor |"):
                self.assertNotRegex(line, r"\|\s*\|")


class Faults(TempDirTest):
    def test_an_iteration_count_in_a_name_changes_nothing(self):
        edited = self.edited(FIRST, renamed("/iterations:3/", "/iterations:5/"))
        expected = render(Aggregate(RunSet(FIRST)))
        self.assertEqual(render(Aggregate(RunSet(edited))).replace("`edited`", f"`{os.path.basename(FIRST)}`"),
                         expected)

    def test_a_renamed_family_is_an_error(self):
        edited = self.edited(FIRST, renamed("hand_over/zor/", "handover/zor/"))
        with self.assertRaisesRegex(ReportError, "no ns_per_hand_over for hand_over/zor/busy:0"):
            Aggregate(RunSet(edited))

    def test_a_figure_missing_from_one_run_is_an_error(self):
        edited = self.edited(FIRST, dropped("wait/std_mutex/30/", only_run=3))
        with self.assertRaisesRegex(ReportError, "wait/std_mutex/30 is missing from run 3$"):
            Aggregate(RunSet(edited))

    def test_the_rows_of_a_pinned_set(self):
        text = render(Aggregate(RunSet(PINNED)))
        self.assertRegex(text, r"\n\| 15, unpinned \| [0-9]")
        self.assertRegex(text, r"\n\| one `sched_yield`, nothing else to run \| [0-9]")
        self.assertNotIn("unpinned |", render(Aggregate(RunSet(FIRST))))
        for prefix in ("hand_over/yield_floor", "lock_unpinned/std_mutex"):
            with self.subTest(prefix=prefix), self.assertRaisesRegex(ReportError, "is missing from run 2"):
                Aggregate(RunSet(self.edited(PINNED, dropped(prefix, only_run=2), name=prefix.split("/")[0])))

    def test_empty_tables_are_errors(self):
        for prefix, message in [("lock/", "no lock throughput table"), ("wait/", "no wait table"),
                                ("fairness/", "no fairness table")]:
            with self.subTest(prefix=prefix):
                with self.assertRaisesRegex(ReportError, message):
                    Aggregate(RunSet(self.edited(FIRST, dropped(prefix), name=prefix[:-1])))
        with self.assertRaisesRegex(ReportError, "came out empty"):
            table("title", ["a"], [])

    def test_empty_input_is_an_error(self):
        with self.assertRaisesRegex(ReportError, "no runs"):
            RunSet(self.tmp)
        with self.assertRaisesRegex(ReportError, "holds no benchmarks"):
            RunSet(self.edited(FIRST, lambda benchmarks, _: []))

    def test_the_command_exits_non_zero(self):
        broken = self.edited(FIRST, renamed("lock/", "lck/"))
        for args in ([broken], [self.tmp + "/none", "--program", "/bin/false", "--runs", "1"]):
            with self.subTest(args=args), redirect_stdout(io.StringIO()), redirect_stderr(io.StringIO()) as err:
                self.assertEqual(report.main(args), 1)
                self.assertIn("report.py:", err.getvalue())
        with redirect_stdout(io.StringIO()):
            self.assertEqual(report.main([self.edited(WALL, name="whole")]), 0)
            self.assertEqual(report.main([self.edited(WALL, name="beside"), "--also", FIRST]), 0)


class Sets(TempDirTest):
    def test_general_only_when_every_machine_agrees(self):
        for on_machine, count, expected in [
            ({"A": "faster", "B": "faster"}, 2, "faster"),
            ({"A": "faster", "B": "on par"}, 2, None),
            ({"A": "faster"}, 2, None),                      # B did not measure it
            ({"A": "faster"}, 1, None),                      # one machine is not enough
            ({"A": "unsettled", "B": "unsettled"}, 2, None),
        ]:
            with self.subTest(on_machine=on_machine, count=count):
                self.assertEqual(compare.general(on_machine, count), expected)

    def test_a_machine_whose_sets_disagree_is_unsettled(self):
        aggs = [Aggregate(RunSet(d)) for d in (FIRST, SECOND, OTHER_MACHINE)]
        rows = {name: (on_set, on_machine) for name, on_set, on_machine in compare.verdict_rows(aggs)}
        for name, (on_set, on_machine) in rows.items():
            first, second, other = on_set
            label = aggs[0].runs.label()
            with self.subTest(name=name):
                self.assertEqual(on_machine[label], first if first == second else "unsettled")
                self.assertEqual(on_machine[aggs[2].runs.label()], other)

    def test_the_prose_states_each_verdict_once(self):
        aggs = [Aggregate(RunSet(d)) for d in (FIRST, SECOND, OTHER_MACHINE)]
        prose = "\n".join(compare.claims(aggs))
        for key, _, _ in compare.verdict_rows(aggs):
            with self.subTest(name=key.id):
                self.assertEqual(len(re.findall(re.escape(sentence(key)) + r"[:;.]", prose)), 1)

    def test_drift_finds_the_figure_that_moved(self):
        def doubled(benchmarks, _):
            for b in benchmarks:
                if b["name"] == "wait/zor/15/iterations:1/real_time":
                    b["p99_ns"] *= 2
            return benchmarks
        agg = Aggregate(RunSet(FIRST))
        self.assertEqual(compare.drift(agg, agg)[0], [])
        moved, total = compare.drift(agg, Aggregate(RunSet(self.edited(FIRST, doubled))))
        self.assertEqual([m.split(":")[0] for m in moved], ["moved"])
        self.assertIn("wait/zor/15 p99_ns", moved[0])
        self.assertGreater(total, 50)


class Documents(TempDirTest):
    def test_splice(self):
        doc = f"head\n{BEGIN}\nold\n{END}\ntail\n"
        self.assertEqual(splice(doc, "new\n"), f"head\n{BEGIN}\nnew\n{END}\ntail\n")
        for broken in ("no markers", f"{END}\n{BEGIN}", f"{BEGIN}{END}{BEGIN}{END}", f"{BEGIN}{BEGIN}{END}"):
            with self.subTest(doc=broken), self.assertRaises(ReportError):
                splice(broken, "new")

    def test_store_keeps_a_stored_set(self):
        results = os.path.join(self.tmp, "results")
        target = store(FIRST, "a", results)
        self.assertEqual(sorted(os.listdir(target)), ["machine.json"] + [f"run-{k}.json" for k in range(1, 8)])
        with self.assertRaisesRegex(ReportError, "already exists"):
            store(FIRST, "a", results)
        os.makedirs(os.path.join(results, "taken"))
        with self.assertRaisesRegex(ReportError, "already exists"):
            store(FIRST, "taken", results)
        self.assertEqual(os.listdir(os.path.join(results, "taken")), [])
        bare = self.edited(FIRST, name="bare")
        os.remove(os.path.join(bare, "machine.json"))
        with self.assertRaisesRegex(ReportError, "no machine.json"):
            store(bare, "b", results)


def raw_runs(directory):
    """The stored runs as the program wrote them, read without the report's code."""
    runs = []
    for k in range(1, 8):
        with open(os.path.join(directory, f"run-{k}.json")) as f:
            runs.append(json.load(f))
    return runs


def edit_list(directory, keep):
    path = os.path.join(directory, "benchmarks.txt")
    with open(path) as f:
        lines = [line for line in f if keep(line.strip())]
    with open(path, "w") as f:
        f.writelines(lines)


def edit_machine(directory, edit):
    path = os.path.join(directory, "machine.json")
    with open(path) as f:
        machine = json.load(f)
    edit(machine)
    with open(path, "w") as f:
        json.dump(machine, f)


def counter_set(name, counter, value, runs=None):
    """An edit that sets one counter of one benchmark, in the given runs or all."""
    def edit(benchmarks, number):
        for b in benchmarks:
            if b["name"] == name and (runs is None or number in runs):
                b[counter] = value(b[counter])
        return benchmarks
    return edit


def quiet(args):
    with redirect_stdout(io.StringIO()), redirect_stderr(io.StringIO()) as err:
        return report.main(args), err.getvalue()


class WholeSets(TempDirTest):
    def test_a_set_that_lacks_a_benchmark_is_refused(self):
        for edit, message in [
            (dropped("lock/std_mutex/real_time/threads:30"), "lock/std_mutex at 30 threads is missing from every run"),
            (dropped("fairness/zor/15/"), "fairness/zor/15 is missing from every run"),
            (dropped("uncontended/leave/inline"), "uncontended/leave/inline is missing from every run"),
            (dropped("hand_over/yield_floor", only_run=4), "hand_over/yield_floor is missing from run 4"),
            (renamed("wait/zor/", "wait/zorlock/"), "wait/zorlock/2 of run 1 is not in the program's list"),
            (renamed("wait/zor/", "wait/zorlock/"), "wait/zor/2 is missing from every run"),
        ]:
            with self.subTest(message=message):
                code, err = quiet([self.edited(WALL, edit, name=str(len(os.listdir(self.tmp))))])
                self.assertEqual(code, 1)
                self.assertIn(message, err)

    def test_a_set_without_its_list_is_reported_only_beside_another(self):
        bare = self.edited(WALL, name="bare")
        os.remove(os.path.join(bare, "benchmarks.txt"))
        code, err = quiet([bare])
        self.assertEqual(code, 1)
        self.assertIn("records no benchmark list", err)
        self.assertEqual(quiet([WALL, "--also", bare])[0], 0)


class MachineCpus(TempDirTest):
    def test_the_cpu_count_comes_from_machine_json(self):
        def without_30(benchmarks, _):
            return [b for b in benchmarks if not re.search(r"threads:30|/30/", b["name"])]
        for name, edit, machine, message in [
            # A whole set, list and runs, without its 30-thread rows: not 7 CPUs, but an error.
            ("no-30", without_30, None, r"ran at \[1, 2, 15\] threads, but the program runs it at \[1, 2, 15, 30\]"),
            ("16", None, lambda m: m.update(usable_cpus=16, cpus=16), "machine.json says 16 CPUs, the program ran on 15"),
            ("none", None, lambda m: (m.pop("usable_cpus"), m.pop("cpus")), "gives no CPU count"),
        ]:
            with self.subTest(name=name):
                d = self.edited(WALL, edit, name=name)
                if name == "no-30":
                    edit_list(d, lambda line: not re.search(r"threads:30|/30/", line))
                if machine:
                    edit_machine(d, machine)
                with self.assertRaisesRegex(ReportError, message):
                    Aggregate(RunSet(d))

    def test_thread_counts_are_named_by_the_machines_cpus(self):
        for directory, cpus in [(WALL, 15), (OTHER_MACHINE, 16), (FIRST, 15)]:
            with self.subTest(set=os.path.basename(directory)):
                agg = Aggregate(RunSet(directory))
                self.assertEqual(agg.cpus, cpus)
                where = {k.where for k in agg.verdicts() if k.measure == "counter"}
                self.assertEqual(where, {"1", "2", "cpus", "2cpus"})


class Rates(TempDirTest):
    def test_the_threaded_rates_are_wall_clock(self):
        def googles_rate_wrong(benchmarks, _):
            for b in benchmarks:
                if "items_per_second" in b:
                    b["items_per_second"] = 1.0
            return benchmarks
        expected = render(Aggregate(RunSet(WALL)))
        edited = self.edited(WALL, googles_rate_wrong, name=os.path.basename(WALL))
        self.assertEqual(render(Aggregate(RunSet(edited))), expected)
        halved = self.edited(WALL, counter_set("lock/zor/real_time/threads:30", "wall_rate", lambda v: v / 2))
        rate = {n: rates["zor"].median for n, rates, *_ in Aggregate(RunSet(halved)).locks}
        whole = {n: rates["zor"].median for n, rates, *_ in Aggregate(RunSet(WALL)).locks}
        self.assertAlmostEqual(rate[30], whole[30] / 2)
        self.assertEqual(rate[15], whole[15])

    def test_a_set_with_some_rates_wall_clock_is_an_error(self):
        def drop(benchmarks, _):
            for b in benchmarks:
                if b["name"] == "counter/fetch_add/real_time/threads:2":
                    del b["wall_rate"]
            return benchmarks
        with self.assertRaisesRegex(ReportError, "some threaded benchmarks have a wall-clock rate and some not"):
            Aggregate(RunSet(self.edited(WALL, drop)))

    def test_the_programs_wall_clock_against_googles_rate(self):
        # One thread's wall time is its own; more threads' wall time is at
        # least the mean of their times, so the rate is at most Google's.
        for k, run in enumerate(raw_runs(WALL), 1):
            for b in run["benchmarks"]:
                if "wall_rate" not in b:
                    continue
                with self.subTest(run=k, name=b["name"]):
                    r = b["wall_rate"] / b["items_per_second"]
                    if b["threads"] == 1:
                        self.assertAlmostEqual(r, 1, delta=0.01)
                    else:
                        self.assertLessEqual(r, 1.001)


class Fairness(TempDirTest):
    def test_the_programs_shares_follow_their_definition(self):
        # Shares over a fair share of 1; Jain's index is 1 / mean(share^2),
        # so it lies between 1 / max_share and 1.
        for k, run in enumerate(raw_runs(WALL), 1):
            for b in run["benchmarks"]:
                if b["name"].split("/")[0] not in ("lock", "lock_unpinned", "counter", "fairness"):
                    continue
                with self.subTest(run=k, name=b["name"]):
                    self.assertLessEqual(b["min_share"], 1 + 1e-9)
                    self.assertGreaterEqual(b["max_share"], 1 - 1e-9)
                    self.assertLessEqual(b["jain"], 1 + 1e-9)
                    self.assertGreaterEqual(b["jain"], 1 / b["max_share"] - 1e-9)
                    if b["threads"] == 1 and not b["name"].startswith("fairness/"):
                        self.assertEqual((b["min_share"], b["jain"]), (1, 1))

    def test_every_rate_verdict_stands_beside_the_fairness_of_its_runs(self):
        agg = Aggregate(RunSet(WALL))
        runs = raw_runs(WALL)

        def median(name, counter):
            return Figure([b[counter] for run in runs for b in run["benchmarks"] if b["name"] == name]).median
        text = render(agg)
        cells = compare.verdict_table([agg, Aggregate(RunSet(PINNED))])
        for n in (2, 15, 30):
            jains = [median(f"lock/{lock}/real_time/threads:{n}", "jain") for lock in ("zor", "pthread_spin", "std_mutex")]
            shares = [median(f"lock/{lock}/real_time/threads:{n}", "min_share")
                      for lock in ("zor", "pthread_spin", "std_mutex")]
            with self.subTest(threads=n):
                row = next(line for line in text.splitlines() if line.startswith(f"| {n} |"))
                self.assertEqual(row.split(" | ")[-2:], [" / ".join(f"{j:.2f}" for j in jains),
                                                         " / ".join(f"{m:.2f}" for m in shares) + " |"])
                self.assertRegex(text, rf"- At {n} threads, zor's lock throughput is .*; zor Jain's index "
                                       rf"{jains[0]:.2f}, least-served share {shares[0]:.2f}")
                role = {2: "2 threads", 15: "as many threads as CPUs", 30: "twice as many threads as CPUs"}[n]
                for peer, j in zip(("pthread_spin", "std_mutex"), jains[1:]):
                    line = next(c for c in cells if c.startswith(f"| lock throughput against {peer} at {role} |"))
                    self.assertRegex(line, rf"^\| [^|]+ \| \w[\w ]* \(Jain {jains[0]:.2f} : {j:.2f}\) \| not measured \|")


class HandOver(TempDirTest):
    def test_the_floor_as_medians_and_the_runs_under_it(self):
        def per_run(runs, name, counter):
            return [next(b[counter] for b in run["benchmarks"] if b["name"] == name) for run in runs]
        idle_name = "hand_over/zor/busy:0/iterations:3/manual_time"
        runs = raw_runs(WALL)
        floors = [t + y for t, y in zip(per_run(runs, "hand_over/cache_line_floor/iterations:3/manual_time",
                                                "ns_per_transfer"),
                                        per_run(runs, "hand_over/yield_floor", "real_time"))]

        # Just under the floor of its own run in runs 2 and 5, just over it in the others: a run
        # is under its floor by its own run's floor, not by the median of them.
        def near_the_floor(benchmarks, number):
            for b in benchmarks:
                if b["name"] == idle_name:
                    b["ns_per_hand_over"] = floors[number - 1] * (0.99 if number in (2, 5) else 1.01)
            return benchmarks
        agg = Aggregate(RunSet(self.edited(WALL, near_the_floor)))
        self.assertEqual(agg.hand_over["zor"]["under_floor"], 2)
        idle = [f * (0.99 if k in (2, 5) else 1.01) for k, f in enumerate(floors, 1)]
        self.assertAlmostEqual(agg.hand_over["zor"]["over_floor"], Figure(idle).median / Figure(floors).median)
        self.assertRegex(render(agg), r"\n\| zor \| [^|]+ \| [^|]+ \| [0-9.]+ \| 2 of 7 \|")


class Order(unittest.TestCase):
    def test_the_sides_turn_from_run_to_run_as_each_run_records(self):
        sides = ["zor", "pthread_spin", "std_mutex"]
        for k, run in enumerate(raw_runs(WALL), 1):
            ran = [b["name"].split("/")[1] for b in run["benchmarks"] if b["name"].startswith("lock/")
                   and b["name"].endswith("threads:15")]
            with self.subTest(run=k):
                self.assertEqual(ran, sides[(k - 1) % 3:] + sides[:(k - 1) % 3])
                self.assertEqual(run["context"]["lock_side_order"], ",".join(ran))
        self.assertIn("zor first in runs 1, 4, 7; pthread_spin first in runs 2, 5; std_mutex first in runs 3, 6",
                      render(Aggregate(RunSet(WALL))))


class StoredSets(TempDirTest):
    def test_reporting_leaves_a_stored_set_as_it_was(self):
        stored = self.edited(WALL, name="stored")
        before = snapshot(stored)
        self.assertIn("report.md", before)
        doc = os.path.join(self.tmp, "doc.md")
        with open(doc, "w") as f:
            f.write(f"{BEGIN}\n{END}\n")
        for args in ([stored], [stored, "--also", PINNED], [stored, "--compare", PINNED], [stored, "--docs", doc]):
            with self.subTest(args=args[1:]):
                self.assertEqual(quiet(args)[0], 0)
                self.assertEqual(snapshot(stored), before)

    def test_running_into_a_set_is_refused_and_the_set_left_as_it_was(self):
        stored = self.edited(WALL, name="stored")
        before = snapshot(stored)
        code, err = quiet([stored, "--program", "/bin/true", "--runs", "1",
                           "--program-arg=--benchmark_filter=clock_read"])
        self.assertEqual(code, 1)
        self.assertIn("is not an empty directory", err)
        self.assertEqual(snapshot(stored), before)

    def test_storing_writes_the_report_once(self):
        results = os.path.join(self.tmp, "results")
        fresh = self.edited(WALL, name="fresh")
        os.remove(os.path.join(fresh, "report.md"))
        target = store(fresh, "new", results, note="made for the test")
        self.assertEqual(sorted(os.listdir(target)), ["benchmarks.txt", "load.txt", "machine.json"]
                         + [f"run-{k}.json" for k in range(1, 8)])
        with open(os.path.join(target, "machine.json")) as f:
            self.assertEqual(json.load(f)["note"], "made for the test")


class Repeats(TempDirTest):
    def test_verdicts_repeated_between_two_sets(self):
        agg = Aggregate(RunSet(WALL))
        alike, both = compare.repeated(agg, agg)
        self.assertEqual(alike, both)
        flipped = self.edited(WALL, counter_set("uncontended/leave/inline", "real_time", lambda v: v * 100))
        self.assertEqual(compare.repeated(agg, Aggregate(RunSet(flipped))), (both - 1, both))
        # Google Benchmark's rates do not compare with wall-clock ones: only what both measured alike counts.
        _, shared = compare.repeated(agg, Aggregate(RunSet(PINNED)))
        self.assertEqual(shared, sum(k.measure in ("uncontended", "wait_p999", "hand_over") for k in agg.verdicts()))


if __name__ == "__main__":
    unittest.main()
