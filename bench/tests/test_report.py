# SPDX-License-Identifier: MIT
"""The report's parts over the stored run sets: names, the rank test, the
tables and their faults, the comparison of sets, the splice and the store."""
import io
import os
import re
import unittest
from contextlib import redirect_stdout, redirect_stderr

from zorreport import ReportError
from zorreport.runs import RunSet, key
from zorreport.aggregate import Aggregate, Comparison, rank_verdict, Figure
from zorreport.render import render, table
from zorreport.splice import splice, BEGIN, END
from zorreport.results import store
from zorreport import compare
import report

from .fixtures import FIRST, SECOND, OTHER_MACHINE, PINNED, TempDirTest, renamed, dropped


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
        v = {k: c.verdict for k, c in self.agg.verdicts().items()}
        for name, expected in [
            ("unpinned lock throughput against std_mutex at as many threads as CPUs", "on par"),
            ("lock throughput against std_mutex at twice as many threads as CPUs (threads unpinned)", "faster"),
            ("lock throughput against pthread_spin at 2 threads (threads unpinned)", "faster"),
            ("unpinned lock throughput against pthread_spin at as many threads as CPUs", "faster"),
            ("lock throughput against pthread_spin at twice as many threads as CPUs (threads unpinned)", "faster"),
            ("p99.9 wait against std_mutex at as many threads as CPUs (threads unpinned)", "shorter"),
            ("p99.9 wait against std_mutex at twice as many threads as CPUs (threads unpinned)", "shorter"),
            ("uncontended `enter_leave` against std_mutex", "faster"),
        ]:
            with self.subTest(name=name):
                self.assertEqual(v[name], expected)

    def test_thread_counts_and_cells(self):
        self.assertEqual([n for n, _, _ in self.agg.locks], [1, 2, 16, 32])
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
        with self.assertRaisesRegex(ReportError, "run 3 has no p50_ns for wait/std_mutex/30"):
            Aggregate(RunSet(edited))

    def test_the_rows_of_a_pinned_set(self):
        text = render(Aggregate(RunSet(PINNED)))
        self.assertRegex(text, r"\n\| 15, unpinned \| [0-9]")
        self.assertRegex(text, r"\n\| one `sched_yield`, nothing else to run \| [0-9]")
        self.assertNotIn("unpinned |", render(Aggregate(RunSet(FIRST))))
        for prefix in ("hand_over/yield_floor", "lock_unpinned/std_mutex"):
            with self.subTest(prefix=prefix), self.assertRaisesRegex(ReportError, "run 2 has no"):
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
            self.assertEqual(report.main([self.edited(FIRST, name="whole")]), 0)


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
        for name, _, _ in compare.verdict_rows(aggs):
            with self.subTest(name=name):
                self.assertEqual(len(re.findall(re.escape(name) + r"[:;.]", prose)), 1)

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
        with self.assertRaisesRegex(ReportError, "already holds"):
            store(FIRST, "a", results)
        bare = self.edited(FIRST, name="bare")
        os.remove(os.path.join(bare, "machine.json"))
        with self.assertRaisesRegex(ReportError, "no machine.json"):
            store(bare, "b", results)


if __name__ == "__main__":
    unittest.main()
