# SPDX-License-Identifier: MIT
"""The report's rules over small sets made to order and over the stored
sets: names, the tests and their correction, the method's order and list,
the refusals, the figures and their verdicts, the load, the comparison of
sets, and the stored sets left as they were."""
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest
from collections import Counter
from statistics import median
from contextlib import redirect_stdout, redirect_stderr

from zorreport import ReportError
from zorreport.runs import RunSet, OutsideLoad, parse
from zorreport.aggregate import Aggregate, Comparison, Key, settle
from zorreport.method import METHOD, RUNS, design_rows, expected
from zorreport.render import render, table, sentence
from zorreport.splice import splice, BEGIN, END
from zorreport.results import store
from zorreport.stats import paired, unpaired, holm
from zorreport import compare
import report

from .fixtures import (FIRST, SECOND, OTHER_MACHINE, PINNED, WALL, TempDirTest, method_set, side, rewrite_runs,
                       renamed, dropped, snapshot, name_of)

PROGRAM = os.environ.get("ZOR_BENCH")  # the ctest run gives the program


def quiet(args):
    with redirect_stdout(io.StringIO()) as out, redirect_stderr(io.StringIO()) as err:
        code = report.main(args)
    return code, out.getvalue(), err.getvalue()


def verdict(ratios, higher_is_better=True):
    c = Comparison([1.0] * len(ratios), [1.0] * len(ratios), ratios, higher_is_better)
    settle([c])
    return c.verdict


class Names(unittest.TestCase):
    def test_family_arguments_threads_and_round(self):
        for name, expected_ in [
            ("hand_over/zor/busy:0/round:2/iterations:1/manual_time", ("hand_over/zor", ("busy:0",), 1, 2)),
            ("hand_over/zor/busy:0/iterations:3/manual_time", ("hand_over/zor", ("busy:0",), 1, 0)),
            ("lock/pthread_spin/threads:15/round:3/iterations:1/manual_time", ("lock/pthread_spin", (), 15, 3)),
            ("lock/pthread_spin/real_time/threads:15", ("lock/pthread_spin", (), 15, 0)),
            ("wait/std_mutex/30/iterations:1/real_time", ("wait/std_mutex", (), 30, 0)),  # an earlier set's
            ("wait/std_mutex/threads:30/round:1/iterations:1/manual_time", ("wait/std_mutex", (), 30, 1)),
            ("uncontended/try_enter_held/zor/round:0", ("uncontended/try_enter_held/zor", (), 1, 0)),
            ("clock_read/min_time:0.001", ("clock_read", (), 1, 0)),
        ]:
            with self.subTest(name=name):
                self.assertEqual(parse(name), expected_)


class Claims(unittest.TestCase):
    def test_a_verdict_needs_its_interval_beyond_or_inside_the_band(self):
        wobble = [1.0, 1.01, 0.99, 1.005, 0.995, 1.0, 1.01, 0.99, 1.0, 1.002, 0.998, 1.0]
        for name, ratios, higher, expected_ in [
            ("beyond", [1.10 * w for w in wobble], True, "faster"),
            ("below", [0.90 * w for w in wobble], True, "slower"),
            ("a time", [1.10 * w for w in wobble], False, "slower"),
            ("inside", [1.01 * w for w in wobble], True, "on par"),
            # Above 1 beyond doubt, but the interval reaches into the band.
            ("at the edge", [1.05 * w for w in wobble], True, "unsettled"),
            ("wide", [0.8, 1.3, 1.0, 1.2, 0.9, 1.1, 0.85, 1.25, 1.0, 0.95, 1.15, 1.05], True, "unsettled"),
            ("one run", [2.0], True, "unsettled"),
        ]:
            with self.subTest(name):
                self.assertEqual(verdict(ratios, higher), expected_)

    def test_the_interval_is_the_paired_t_interval_of_the_log_ratios(self):
        # Logs 0.1, 0.2, 0.3: mean 0.2, sd 0.1, t(0.975, 2) = 4.303.
        claim = paired([math.exp(0.1), math.exp(0.2), math.exp(0.3)])
        low, high = claim.interval(0.05)
        self.assertAlmostEqual(math.log(low), 0.2 - 4.303 * 0.1 / math.sqrt(3), places=3)
        self.assertAlmostEqual(math.log(high), 0.2 + 4.303 * 0.1 / math.sqrt(3), places=3)
        self.assertAlmostEqual(claim.ratio, math.exp(0.2))

    def test_the_runs_pair_the_sides(self):
        # Each run moves both sides by up to a factor of two, the ratio
        # stays 1.2: the runs taken apart cannot tell the sides, the ratios
        # of the runs can.
        moves = [1.0, 2.0, 1.4, 0.7, 1.8, 0.9, 1.2, 0.6, 1.6, 1.1, 0.8, 1.9]
        theirs = [100 * m for m in moves]
        ours = [t * 1.2 * (1 + 0.01 * (-1) ** k) for k, t in enumerate(theirs)]
        self.assertEqual(verdict([a / b for a, b in zip(ours, theirs)]), "faster")
        (holds, _), = holm([unpaired(ours, theirs)])
        self.assertFalse(holds)

    def test_holm_steps_down(self):
        for ps, expected_ in [
            ([0.001, 0.01, 0.04], [True, True, True]),     # each under 0.05/3, 0.05/2, 0.05/1
            ([0.001, 0.03, 0.04], [True, False, False]),   # 0.03 > 0.05/2 stops the steps
            ([0.04, 0.001, 0.01], [True, True, True]),     # in any order
            ([0.03, 0.9], [False, False]),                 # 0.03 > 0.05/2
            ([0.02], [True]),
        ]:
            claims = [type("C", (), {"p": p})() for p in ps]
            with self.subTest(ps=ps):
                self.assertEqual([holds for holds, _ in holm(claims)], expected_)

    def test_a_verdict_is_settled_among_the_others_of_its_set(self):
        # Settled alone, the same runs are unsettled among 39 other
        # verdicts that settle nothing: the first step asks for 0.05 / 40.
        borderline = [1.10, 1.04, 1.14, 1.06, 1.12, 1.03, 1.13, 1.08, 1.05, 1.11, 1.09, 1.07]
        self.assertEqual(verdict(borderline), "faster")
        loose = [0.8, 1.3, 1.0, 1.2, 0.9, 1.1, 0.85, 1.25, 1.0, 0.95, 1.15, 1.05]
        cs = [Comparison([1.0] * 12, [1.0] * 12, r) for r in [borderline] + [loose] * 39]
        settle(cs)
        self.assertEqual(cs[0].verdict, "unsettled")
        self.assertAlmostEqual(cs[0].level, 0.05 / 40)


class Design(unittest.TestCase):
    def test_each_side_takes_each_place_and_follows_each_other_side_equally_often(self):
        for n in (2, 3, 4):
            rows = design_rows(n)
            runs = [rows[k % len(rows)] for k in range(RUNS)]
            with self.subTest(sides=n):
                self.assertEqual(RUNS % len(rows), 0)
                for place in range(n):
                    self.assertEqual(Counter(run[place] for run in runs), Counter({s: RUNS // n for s in range(n)}))
                follows = Counter((a, b) for run in runs for a, b in zip(run, run[1:]))
                self.assertEqual(set(follows), {(a, b) for a in range(n) for b in range(n) if a != b})
                self.assertEqual(len(set(follows.values())), 1, follows)

    @unittest.skipUnless(PROGRAM, "ZOR_BENCH names the program (the ctest run sets it)")
    def test_the_program_lists_the_method_in_each_row(self):
        cpus = len(os.sched_getaffinity(0))
        for row in range(RUNS):
            listed = subprocess.run([PROGRAM, "--benchmark_list_tests", f"--side_order={row}"],
                                    capture_output=True, text=True, check=True).stdout.split()
            with self.subTest(row=row):
                self.assertEqual([parse(name) for name in listed], expected(cpus, row))


@unittest.skipUnless(PROGRAM, "ZOR_BENCH names the program (the ctest run sets it)")
class Program(TempDirTest):
    def test_one_window_of_a_lock_and_of_its_waits(self):
        out = self.path("run.json")
        subprocess.run([PROGRAM, "--benchmark_filter=^(lock|wait)/zor/threads:2/round:0/", f"--benchmark_out={out}",
                        "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        with open(out) as f:
            lock, wait = json.load(f)["benchmarks"]
        self.assertEqual(lock["time_unit"], "ns")
        self.assertGreaterEqual(lock["real_time"], 0.2e9)   # the window, not Google Benchmark's iterations
        self.assertLess(lock["real_time"], 0.5e9)
        self.assertEqual((lock["threads_at_close"], wait["threads_at_close"]), (2, 2))
        self.assertAlmostEqual(lock["window_rate"] / lock["items_per_second"], 1, places=6)
        self.assertLessEqual(lock["min_share"], 1 + 1e-9)
        self.assertGreaterEqual(lock["max_share"], 1 - 1e-9)
        self.assertGreaterEqual(lock["jain"], 1 / lock["max_share"] - 1e-9)
        # A percentile inside its bucket, not at one of its edges (2^(k/16) ns).
        for counter in ("p99_ns", "p999_ns"):
            with self.subTest(counter=counter):
                edges = 16 * math.log2(wait[counter])
                self.assertGreater(abs(edges - round(edges)), 1e-6)


class MethodSets(TempDirTest):
    def setUp(self):
        super().setUp()
        self.whole = method_set(self.path("whole"))

    def copy(self, name):
        target = self.path(name)
        shutil.copytree(self.whole, target)
        return target

    def test_a_whole_set_reads(self):
        agg = Aggregate(RunSet(self.whole))
        self.assertEqual(len(agg.runs.runs), RUNS)
        self.assertEqual(len(agg.verdicts()), 40)

    def test_a_set_that_is_not_the_methods_is_refused(self):
        def without(prefix):
            def edit(d):
                rewrite_runs(d, lambda data, _: {**data, "benchmarks": [b for b in data["benchmarks"]
                                                                         if not b["name"].startswith(prefix)]})
                with open(os.path.join(d, "benchmarks.txt")) as f:
                    kept = [line for line in f if not line.startswith(prefix)]
                with open(os.path.join(d, "benchmarks.txt"), "w") as f:
                    f.writelines(kept)
            return edit

        def runs_removed(*ks):
            return lambda d: [os.remove(os.path.join(d, f"run-{k}.json")) for k in ks]

        def one_run(k, edit):
            return lambda d: rewrite_runs(d, lambda data, number: edit(data) if number == k else data)

        def swapped(data):
            b = data["benchmarks"]
            i = next(i for i, x in enumerate(b) if x["name"].startswith("lock/"))
            b[i], b[i + 1] = b[i + 1], b[i]
            return data

        def context(**fields):
            return lambda data: {**data, "context": {**data["context"], **fields}}

        def thirteen(d):
            with open(os.path.join(d, "run-1.json")) as f:
                data = json.load(f)
            data["context"]["side_order"] = "12"
            with open(os.path.join(d, "run-13.json"), "w") as f:
                json.dump(data, f)

        for name, edit, message in [
            # Gone from every run and from the set's own list: the method's list still has it.
            ("list and runs", without("lock/std_mutex/threads:8/"), "run 1 lacks lock/std_mutex at 8 threads (round 0)"),
            ("one round", one_run(3, lambda data: {**data, "benchmarks": [
                b for b in data["benchmarks"] if b["name"] != "wait/zor/threads:2/round:2/iterations:1/manual_time"]}),
             "run 3 lacks wait/zor at 2 threads (round 2)"),
            ("nine runs", runs_removed(10, 11, 12), "has 9 runs"),
            ("thirteen runs", thirteen, "has 13 runs"),
            ("a gap", runs_removed(5), "not numbered 1 to 11"),
            ("order", one_run(2, swapped), "run 2 is out of the method's order"),
            ("row", one_run(4, context(side_order="0")), "run 4 has side_order 0, where the method has 3"),
            ("rounds", one_run(1, context(rounds="3")), "run 1 has rounds 3"),
            ("another method", lambda d: rewrite_runs(d, lambda data, _: context(method="2")(data)), "made by method 2"),
            ("mixed", one_run(6, lambda data: {**data, "context": {}}), "made by different methods"),
            ("no list", lambda d: os.remove(os.path.join(d, "benchmarks.txt")), "keeps no list"),
            ("a thread left", one_run(5, lambda data: {**data, "benchmarks": [
                {**b, "threads_at_close": 7} if b["name"].startswith("lock/zor/threads:8/round:1/") else b
                for b in data["benchmarks"]]}),
             "run 5: lock/zor at 8 threads (round 1) closed its window with 7 of its 8 threads in their loops"),
            ("twice", one_run(7, lambda data: {**data, "benchmarks": data["benchmarks"] + data["benchmarks"][:1]}),
             "run 7 holds uncontended/increment/"),
        ]:
            with self.subTest(name):
                d = self.copy(name)
                edit(d)
                with self.assertRaisesRegex(ReportError, re.escape(message)):
                    Aggregate(RunSet(d))

    def test_a_trial_reads_short_but_is_not_stored(self):
        short = self.copy("short")
        for k in range(3, RUNS + 1):
            os.remove(os.path.join(short, f"run-{k}.json"))
        self.assertIn("**A trial set**: 2 runs", render(Aggregate(RunSet(short, trial=True))))
        code, _, err = quiet([short, "--trial", "--store", "x", "--results", self.path("results")])
        self.assertEqual(code, 1)
        self.assertIn("not a whole set of the method", err)
        self.assertFalse(os.path.exists(self.path("results/x")))


class Verdicts(TempDirTest):
    def verdicts(self, name, **kwargs):
        return {k.id: c.verdict for k, c in Aggregate(RunSet(method_set(self.path(name), **kwargs))).verdicts().items()}

    def test_each_kind_of_verdict_over_a_small_set(self):
        for name, factor, key, expected_ in [
            ("lock", side("lock/zor", 1.5), "lock:cpus:std_mutex", "faster"),
            ("lock", side("lock/zor", 1.5), "lock:2cpus:pthread_spin", "faster"),
            ("leave", side("uncontended/leave/zor", 1.2), "uncontended:leave:inline", "slower"),
            ("wait", side("wait/zor", 0.5), "wait_p999:cpus:pthread_spin", "shorter"),
            ("hand-over", side("hand_over/std_mutex", 0.5), "hand_over:busy:std_mutex", "slower"),
            ("nothing", None, "uncontended:increment:inline", "on par"),
            ("nothing", None, "counter:2cpus:fetch_add", "on par"),
        ]:
            with self.subTest(name, key=key):
                self.assertEqual(self.verdicts(f"{name}-{key}", factor=factor)[key], expected_)
        noisy = self.verdicts("noisy", spread=0.3)
        self.assertEqual(set(noisy.values()), {"unsettled"})

    def test_the_rate_is_the_windows(self):
        agg = Aggregate(RunSet(method_set(self.path("set"))))
        text = render(agg)
        rewrite_runs(agg.runs.directory, lambda data, _: {**data, "benchmarks": [
            {**b, "items_per_second": 1.0} for b in data["benchmarks"]]})
        self.assertEqual(render(Aggregate(RunSet(agg.runs.directory))), text)
        halved = method_set(self.path("halved"), factor=lambda f, a, n, c: 0.5 if f == "lock/zor" and n == 4 and
                            c == "window_rate" else 1)
        rates = {n: r["zor"].median for n, r, *_ in Aggregate(RunSet(halved)).locks}
        whole = {n: r["zor"].median for n, r, *_ in agg.locks}
        self.assertAlmostEqual(rates[4], whole[4] / 2)
        self.assertEqual(rates[8], whole[8])

    def test_the_least_served_share_stands_beside_each_rate(self):
        starved = method_set(self.path("starved"), factor=lambda f, a, n, c: 0.1 if f == "lock/pthread_spin" and
                             c == "min_share" else 1)
        agg = Aggregate(RunSet(starved))
        runs = agg.runs
        cells = compare.verdict_table([agg, Aggregate(RunSet(method_set(self.path("other"), seed=1)))])
        for n, role in ((4, "as many threads as CPUs"), (8, "twice as many threads as CPUs")):
            zor, spin = (runs.values(f"lock/{s}", "min_share", threads=n) for s in ("zor", "pthread_spin"))
            jain = [runs.values(f"lock/{s}", "jain", threads=n) for s in ("zor", "pthread_spin")]
            line = next(c for c in cells if c.startswith(f"| lock throughput against pthread_spin at {role} |"))
            with self.subTest(threads=n):
                self.assertIn(f"(least-served {median(zor):.2f} : {median(spin):.2f}; Jain "
                              f"{median(jain[0]):.2f} : {median(jain[1]):.2f})", line)
                self.assertLess(median(spin), 0.06)
        row = next(line for line in render(agg).splitlines() if line.startswith("| pthread_spin | 8 |"))
        self.assertRegex(row, r"^\| pthread_spin \| 8 \| 0\.0\d ")  # the fairness table: the window's shares

    def test_each_locks_hand_over_against_its_own_floor(self):
        # Transfer 100 ns, yield 600: zor's floor is 700, the others' 100.
        def near(f, a, n, c):
            return {"hand_over/zor": 0.9 * 700 / 1500, "hand_over/pthread_spin": 300 / 1500,
                    "hand_over/std_mutex": 90 / 1500}.get(f, 1) if c == "ns_per_hand_over" and a == ("busy:0",) else 1
        agg = Aggregate(RunSet(method_set(self.path("set"), factor=near, spread=0.001)))
        self.assertEqual({lock: h["under_floor"] for lock, h in agg.hand_over.items()},
                         {"zor": RUNS, "pthread_spin": 0, "std_mutex": RUNS})
        self.assertAlmostEqual(agg.hand_over["pthread_spin"]["over_floor"], 3, delta=0.1)


class Load(TempDirTest):
    def test_a_busy_set_is_flagged_and_the_contended_claims_carry_the_load(self):
        quiet_set = Aggregate(RunSet(method_set(self.path("quiet"), outside=0.05)))
        busy_set = Aggregate(RunSet(method_set(self.path("busy"), outside=0.6, seed=1)))
        self.assertIn("a quiet set", render(quiet_set))
        self.assertIn("**a busy set**", render(busy_set))
        self.assertFalse(quiet_set.runs.busy())
        prose = "\n".join(compare.claims([quiet_set, busy_set]))
        self.assertRegex(prose, r"lock throughput against std_mutex at 2 threads \(at an outside load of "
                                r"0\.05–0\.60 CPUs; least-served share zor 0\.\d\d(–0\.\d\d)?, std_mutex 0\.\d\d")
        self.assertRegex(prose, r"uncontended `leave` against inline[;.]")  # no load on an uncontended one

    def test_a_childs_cpu_is_the_benchmarks_own(self):
        # The child burns a second of CPU and waits to be let go; the
        # sampler counts its time as the benchmark's, alive and once reaped.
        marks = self.path("marks")
        child = textwrap.dedent(f"""
            import os, time
            while time.process_time() < 1.0:
                pass
            open({marks!r} + ".burnt", "w").close()
            while not os.path.exists({marks!r} + ".go"):
                time.sleep(0.01)
        """)
        load = OutsideLoad(self.path("load.txt"))
        before = load._ours()
        worker = threading.Thread(target=load.run, args=([sys.executable, "-c", child],))
        worker.start()
        try:
            while not os.path.exists(marks + ".burnt") and worker.is_alive():
                worker.join(0.01)
            alive = load._ours() - before
        finally:
            open(marks + ".go", "w").close()
            worker.join()
        reaped = load._ours() - before
        self.assertGreaterEqual(alive, 0.95)
        self.assertGreaterEqual(reaped, 0.95)
        self.assertLess(reaped, 1.9)  # reaped, it is not counted twice


class Sets(TempDirTest):
    def test_general_only_when_every_machine_agrees(self):
        for on_machine, count, expected_ in [
            ({"A": "faster", "B": "faster"}, 2, "faster"),
            ({"A": "faster", "B": "on par"}, 2, None),
            ({"A": "faster"}, 2, None),                      # B did not measure it
            ({"A": "faster"}, 1, None),                      # one machine is not enough
            ({"A": "unsettled", "B": "unsettled"}, 2, None),
        ]:
            with self.subTest(on_machine=on_machine, count=count):
                self.assertEqual(compare.general(on_machine, count), expected_)

    def sets(self):
        """Two sets of one machine, which differ in one verdict, and a set of another."""
        aggs = [Aggregate(RunSet(method_set(self.path(f"s{seed}"), seed=seed, factor=factor)))
                for seed, factor in ((0, None), (1, side("uncontended/leave/zor", 1.2)))]
        other = method_set(self.path("other"), seed=2, factor=side("lock/zor", 1.5))
        with open(os.path.join(other, "machine.json")) as f:
            machine = json.load(f)
        machine["cpu_model_number"] = "86"
        with open(os.path.join(other, "machine.json"), "w") as f:
            json.dump(machine, f)
        return aggs + [Aggregate(RunSet(other))]

    def test_a_machine_whose_sets_disagree_is_unsettled_and_each_verdict_is_stated_once(self):
        aggs = self.sets()
        prose = "\n".join(compare.claims(aggs))
        for key, (first, second, other), on_machine in compare.verdict_rows(aggs):
            with self.subTest(key=key.id):
                self.assertEqual(on_machine[aggs[0].runs.label()], first if first == second else "unsettled")
                self.assertEqual(on_machine[aggs[2].runs.label()], other)
                self.assertEqual(len(re.findall(r"(?m)(?:^- |^  - \w[\w ]*: |; )" + re.escape(sentence(key)) + r"[ :;.]",
                                                prose)), 1)
        self.assertIn("- lock throughput against pthread_spin at 2 threads (", prose)
        self.assertIn("- uncontended `leave` against inline: unsettled on 4-CPU Test CPU (family 6, model 85)", prose)

    def test_repeats_count_unsettled_as_a_verdict_and_say_the_headline(self):
        a, b, _ = self.sets()
        self.assertEqual(compare.repeated(a, b), (39, 40))
        noisy = Aggregate(RunSet(method_set(self.path("noisy"), spread=0.3, seed=3)))
        same, both = compare.repeated(noisy, noisy)
        self.assertEqual((same, both), (40, 40))
        lines = compare.drift_lines([a, b])
        self.assertRegex(lines[2], r"39 of 40 verdicts that both measured repeated; .* Headline verdicts settled in "
                                   r"both: uncontended `enter_leave` against pthread_spin on par / on par")
        self.assertIn("Headline verdicts not all settled", "\n".join(compare.drift_lines([a, noisy])))

    def test_drift_finds_the_figure_that_moved(self):
        a = Aggregate(RunSet(method_set(self.path("a"))))
        b = Aggregate(RunSet(method_set(self.path("b"), seed=1,
                                        factor=lambda f, args, n, c: 2 if f == "wait/zor" and c == "p99_ns" and n == 8
                                        else 1)))
        moved, alike, unsettled, skipped = compare.drift(a, b)
        self.assertEqual([m.split(":")[1] for m in moved], [" wait/zor at 8 threads p99_ns"])
        self.assertTrue(moved[0].startswith("moved down"))
        self.assertGreater(alike, 50)
        self.assertEqual(skipped, 0)
        self.assertEqual(compare.drift(a, a)[0], [])
        # Nine figures each a little beyond the band, each by itself (p of
        # 0.01 to 0.03), are not enough among nearly two hundred.
        a = Aggregate(RunSet(method_set(self.path("steady"), spread=0.004)))
        b = Aggregate(RunSet(method_set(self.path("nudged"), seed=1, spread=0.004, factor=lambda f, args, n, c:
                                        1.07 if f.startswith("wait/") and c == "p50_ns" else 1)))
        self.assertEqual(compare.drift(a, b)[0], [])


class StoredSets(TempDirTest):
    def test_running_into_a_set_is_refused_and_the_set_left_as_it_was(self):
        for source in (WALL, method_set(self.path("fresh"))):
            stored = self.edited(source, name="stored-" + os.path.basename(source))
            before = snapshot(stored)
            with self.subTest(set=os.path.basename(source)):
                code, _, err = quiet([stored, "--program", "/bin/true", "--runs", "1", "--trial",
                                      "--program-arg=--benchmark_filter=clock_read"])
                self.assertEqual(code, 1)
                self.assertIn("is not an empty directory", err)
                self.assertEqual(snapshot(stored), before)

    def test_reporting_leaves_a_stored_set_as_it_was(self):
        results = self.path("results")
        os.makedirs(results)
        stored = self.edited(WALL, name="results/stored")
        fresh = method_set(os.path.join(results, "fresh"))
        doc = self.path("doc.md")
        with open(doc, "w") as f:
            f.write(f"{BEGIN}\n{END}\n")
        before = {d: snapshot(d) for d in (stored, fresh)}
        for args in ([stored], [fresh, "--also", stored], [fresh, "--compare", stored],
                     ["--docs", doc, "--results", results]):
            with self.subTest(args=args):
                self.assertEqual(quiet(args)[0], 0)
                self.assertEqual({d: snapshot(d) for d in (stored, fresh)}, before)

    def test_storing_writes_the_set_and_its_report_once(self):
        results = self.path("results")
        fresh = method_set(self.path("fresh"))
        self.assertEqual(quiet([fresh, "--store", "new", "--results", results, "--note", "made for the test"])[0], 0)
        target = os.path.join(results, "new")
        self.assertEqual(sorted(os.listdir(target)), sorted(["benchmarks.txt", "outside-load.txt", "machine.json",
                                                              "report.md", "throughput.svg"]
                                                             + [f"run-{k}.json" for k in range(1, RUNS + 1)]))
        with open(os.path.join(target, "machine.json")) as f:
            self.assertEqual(json.load(f)["note"], "made for the test")
        before = snapshot(target)
        os.makedirs(os.path.join(results, "taken"))
        for name, source in (("new", fresh), ("taken", fresh), ("earlier", WALL)):
            with self.subTest(name=name):
                self.assertEqual(quiet([source, "--store", name, "--results", results])[0], 1)
        self.assertEqual(snapshot(target), before)
        self.assertEqual(os.listdir(os.path.join(results, "taken")), [])
        with self.assertRaisesRegex(ReportError, "already exists"):
            store(fresh, "new", results)

    def test_the_docs_page_leads_with_the_latest_set_of_the_method(self):
        results = self.path("results")
        os.makedirs(results)
        self.edited(PINNED, name="results/2026-12-18T2311-vm15-pinned")
        doc = self.path("doc.md")
        with open(doc, "w") as f:
            f.write(f"head\n{BEGIN}\n{END}\ntail\n")
        self.assertEqual(quiet(["--docs", doc, "--results", results])[0], 0)
        with open(doc) as f:
            page = f.read()
        self.assertIn("No set of the present method is stored yet", page)
        self.assertIn("**Sets of earlier methods**", page)
        for name in ("2027-01-02T0100-a", "2027-01-02T0200-b"):
            method_set(os.path.join(results, name), seed=len(name))
        self.assertEqual(quiet(["--docs", doc, "--results", results])[0], 0)
        with open(doc) as f:
            page = f.read()
        self.assertTrue(page.startswith(f"head\n{BEGIN}\nSet `2027-01-02T0200-b`: 12 runs"))
        self.assertRegex(page, r"\| Ratio of zor's figure to \| `2027-01-02T0200-b` \| `2027-01-02T0100-a` \| general")
        self.assertIn("Their verdicts, by the present tests:", page)
        self.assertTrue(page.endswith(f"{END}\ntail\n"))
        self.assertEqual(quiet(["--docs", doc, "--results", results, os.path.join(results, "2027-01-02T0100-a")])[0], 1)


class Pipeline(TempDirTest):
    def test_the_method_runs_twelve_times_by_default_each_in_its_row(self):
        cpus = len(os.sched_getaffinity(0))
        runs = method_set(self.path("runs"), cpus=cpus)
        log = self.path("log")
        program = self.path("zor-bench")
        with open(program, "w") as f:
            f.write(textwrap.dedent(f"""\
                #!{sys.executable}
                # Stands in for zor-bench: lists the method, and writes the run of its row.
                import shutil, sys
                args = sys.argv[1:]
                if "--benchmark_list_tests" in args:
                    print(open({os.path.join(runs, "benchmarks.txt")!r}).read(), end="")
                    sys.exit(0)
                open({log!r}, "a").write(" ".join(args) + "\\n")
                row = int(next(a for a in args if a.startswith("--side_order=")).split("=")[1])
                out = next(a for a in args if a.startswith("--benchmark_out=")).split("=", 1)[1]
                shutil.copy({runs!r} + f"/run-{{row + 1}}.json", out)
            """))
        os.chmod(program, 0o755)
        out = self.path("out")
        code, text, err = quiet(["--program", program, out])
        self.assertEqual(code, 0, err)
        with open(log) as f:
            self.assertEqual([re.search(r"--side_order=(\d+)", line).group(1) for line in f],
                             [str(k) for k in range(RUNS)])
        with open(os.path.join(out, "machine.json")) as f:
            machine = json.load(f)
        self.assertTrue({"cpu_vendor", "cpu_family", "cpu_model_number", "cpu_stepping"} <= set(machine))
        with open(os.path.join(out, "outside-load.txt")) as f:
            self.assertEqual(f.readline(), "# time other_cpus steal_cpus load1\n")
        self.assertIn(f"Set `out`: {RUNS} runs", text)
        self.assertTrue(os.path.exists(os.path.join(out, "report.md")))


class EarlierSets(TempDirTest):
    def test_every_stored_set_reads_as_a_set_of_its_method(self):
        # A set of the present method is reported in full; one of an earlier
        # method says so and is read by the present tests.
        for directory in sorted(os.path.join(os.path.dirname(WALL), d) for d in os.listdir(os.path.dirname(WALL))):
            with self.subTest(set=os.path.basename(directory)):
                agg = Aggregate(RunSet(directory))
                if agg.method is None:
                    self.assertIn("**A set of an earlier method** (", render(agg))
                else:
                    self.assertEqual(agg.method, METHOD)
                    self.assertNotIn("**A set of an earlier method**", render(agg))

    def test_an_earlier_set_is_checked_against_its_own_list(self):
        for edit, message in [
            (dropped("lock/std_mutex/real_time/threads:30"), "lock/std_mutex at 30 threads is missing from every run"),
            (dropped("fairness/zor/15/"), "fairness/zor at 15 threads is missing from every run"),
            (dropped("hand_over/yield_floor", only_run=4), "hand_over/yield_floor is missing from run 4"),
            (renamed("wait/zor/", "wait/zorlock/"), "wait/zorlock at 2 threads of run 1 is not in the program's list"),
        ]:
            with self.subTest(message=message):
                code, _, err = quiet([self.edited(WALL, edit, name=str(len(os.listdir(self.tmp))))])
                self.assertEqual(code, 1)
                self.assertIn(message, err)
        code, _, err = quiet([self.edited(FIRST, dropped("wait/std_mutex/30/", only_run=3), name="first")])
        self.assertIn("wait/std_mutex at 30 threads is missing from run 3", err)

    def test_the_cpu_count_comes_from_machine_json(self):
        def edit_machine(d, edit):
            path = os.path.join(d, "machine.json")
            with open(path) as f:
                machine = json.load(f)
            edit(machine)
            with open(path, "w") as f:
                json.dump(machine, f)
        for name, edit, message in [
            ("16", lambda m: m.update(usable_cpus=16, cpus=16), "machine.json says 16 CPUs, the program ran on 15"),
            ("none", lambda m: (m.pop("usable_cpus"), m.pop("cpus")), "gives no CPU count"),
        ]:
            with self.subTest(name=name):
                d = self.edited(WALL, name=name)
                edit_machine(d, edit)
                with self.assertRaisesRegex(ReportError, message):
                    Aggregate(RunSet(d))
        for directory, cpus in [(WALL, 15), (OTHER_MACHINE, 16), (FIRST, 15)]:
            with self.subTest(set=os.path.basename(directory)):
                agg = Aggregate(RunSet(directory))
                self.assertEqual(agg.cpus, cpus)
                self.assertEqual({k.where for k in agg.verdicts() if k.measure == "counter"},
                                 {"1", "2", "cpus", "2cpus"})

    def test_the_rates_of_each_earlier_kind_are_keyed_apart(self):
        ids = {os.path.basename(d): {k.id for k in Aggregate(RunSet(d)).verdicts()} for d in (WALL, PINNED, FIRST)}
        self.assertIn("lock:cpus:std_mutex+span-rate", ids[os.path.basename(WALL)])
        self.assertIn("lock:cpus:std_mutex+gb-rate", ids[os.path.basename(PINNED)])
        self.assertIn("lock_unpinned:cpus:std_mutex+gb-rate", ids[os.path.basename(FIRST)])  # unpinned, so the same
        self.assertIn("uncontended:leave:inline", ids[os.path.basename(FIRST)] & ids[os.path.basename(WALL)])

    def test_the_earlier_floors(self):
        text = render(Aggregate(RunSet(PINNED)))
        self.assertRegex(text, r"\n\| one `sched_yield`, nothing else to run \| [0-9]")
        self.assertRegex(text, r"\n\| pthread_spin \| [^|]+ \| [^|]+ \| [^|]+ \| [^|]+ \| transfer \| ")
        self.assertNotIn("sched_yield`, nothing", render(Aggregate(RunSet(FIRST))))


class Faults(TempDirTest):
    """What the sets of earlier methods are still checked for."""

    def test_an_iteration_count_in_a_name_changes_nothing(self):
        edited = self.edited(FIRST, renamed("/iterations:3/", "/iterations:5/"))
        expected_ = render(Aggregate(RunSet(FIRST)))
        self.assertEqual(render(Aggregate(RunSet(edited))).replace("`edited`", f"`{os.path.basename(FIRST)}`"),
                         expected_)

    def test_a_renamed_family_is_an_error(self):
        edited = self.edited(FIRST, renamed("hand_over/zor/", "handover/zor/"))
        with self.assertRaisesRegex(ReportError, "no ns_per_hand_over for hand_over/zor/busy:0"):
            Aggregate(RunSet(edited))

    def test_the_rows_of_a_pinned_set(self):
        text = render(Aggregate(RunSet(PINNED)))
        self.assertRegex(text, r"\n\| 15, unpinned \| [0-9]")
        self.assertNotIn("unpinned |", render(Aggregate(RunSet(FIRST))))
        for prefix in ("hand_over/yield_floor", "lock_unpinned/std_mutex"):
            with self.subTest(prefix=prefix), self.assertRaisesRegex(ReportError, "is missing from run 2"):
                Aggregate(RunSet(self.edited(PINNED, dropped(prefix, only_run=2), name=prefix.split("/")[0])))

    def test_empty_tables_are_errors(self):
        for prefix, message in [("lock/", "no lock throughput table"), ("wait/", "no wait table"),
                                ("fairness/", "no fairness figures")]:
            with self.subTest(prefix=prefix):
                with self.assertRaisesRegex(ReportError, message):
                    Aggregate(RunSet(self.edited(FIRST, dropped(prefix), name=prefix[:-1])))

    def test_empty_input_is_an_error(self):
        with self.assertRaisesRegex(ReportError, "no runs"):
            RunSet(self.tmp)
        with self.assertRaisesRegex(ReportError, "holds no benchmarks"):
            RunSet(self.edited(FIRST, lambda benchmarks, _: []))

    def test_a_set_whose_rates_are_not_all_of_one_kind_is_an_error(self):
        def drop(benchmarks, _):
            for b in benchmarks:
                if b["name"] == "counter/fetch_add/real_time/threads:2":
                    del b["wall_rate"]
            return benchmarks
        with self.assertRaisesRegex(ReportError, "do not all have the same rate"):
            Aggregate(RunSet(self.edited(WALL, drop)))

    def test_a_set_without_one_of_its_thread_counts_is_an_error(self):
        # List and runs alike without the 30-thread rows: not 7 CPUs, but an error.
        d = self.edited(WALL, lambda benchmarks, _: [b for b in benchmarks
                                                     if not re.search(r"threads:30|/30/", b["name"])], name="no-30")
        path = os.path.join(d, "benchmarks.txt")
        with open(path) as f:
            kept = [line for line in f if not re.search(r"threads:30|/30/", line)]
        with open(path, "w") as f:
            f.writelines(kept)
        with self.assertRaisesRegex(ReportError, r"ran at \[1, 2, 15\] threads, but the program runs it at "
                                                 r"\[1, 2, 15, 30\]"):
            Aggregate(RunSet(d))

    def test_the_command_exits_non_zero(self):
        broken = self.edited(FIRST, renamed("lock/", "lck/"))
        for args in ([broken], [self.tmp + "/none", "--program", "/bin/false", "--runs", "1", "--trial"],
                     [self.tmp + "/short", "--program", "/bin/false", "--runs", "1"]):
            with self.subTest(args=args):
                code, _, err = quiet(args)
                self.assertEqual(code, 1)
                self.assertIn("report.py:", err)
        self.assertEqual(quiet([self.edited(WALL, name="whole")])[0], 0)
        self.assertEqual(quiet([self.edited(WALL, name="beside"), "--also", FIRST])[0], 0)


class EarlierRuns(unittest.TestCase):
    """The earlier program's own figures, read without the report's code."""

    @staticmethod
    def raw_runs(directory):
        runs = []
        for k in range(1, 8):
            with open(os.path.join(directory, f"run-{k}.json")) as f:
                runs.append(json.load(f))
        return runs

    def test_the_span_rate_against_googles(self):
        # One thread's span is its own time; more threads' span is at least
        # the mean of their times, so the rate is at most Google's.
        for k, run in enumerate(self.raw_runs(WALL), 1):
            for b in run["benchmarks"]:
                if "wall_rate" not in b:
                    continue
                with self.subTest(run=k, name=b["name"]):
                    r = b["wall_rate"] / b["items_per_second"]
                    if b["threads"] == 1:
                        self.assertAlmostEqual(r, 1, delta=0.01)
                    else:
                        self.assertLessEqual(r, 1.001)

    def test_the_shares_follow_their_definition(self):
        # Shares over a fair share of 1; Jain's index is 1 / mean(share^2),
        # so it lies between 1 / max_share and 1.
        for k, run in enumerate(self.raw_runs(WALL), 1):
            for b in run["benchmarks"]:
                if b["name"].split("/")[0] not in ("lock", "lock_unpinned", "counter", "fairness"):
                    continue
                with self.subTest(run=k, name=b["name"]):
                    self.assertLessEqual(b["min_share"], 1 + 1e-9)
                    self.assertGreaterEqual(b["max_share"], 1 - 1e-9)
                    self.assertLessEqual(b["jain"], 1 + 1e-9)
                    self.assertGreaterEqual(b["jain"], 1 / b["max_share"] - 1e-9)

    def test_the_sides_turned_cyclically_as_each_run_records(self):
        sides = ["zor", "pthread_spin", "std_mutex"]
        for k, run in enumerate(self.raw_runs(WALL), 1):
            ran = [b["name"].split("/")[1] for b in run["benchmarks"] if b["name"].startswith("lock/")
                   and b["name"].endswith("threads:15")]
            with self.subTest(run=k):
                self.assertEqual(ran, sides[(k - 1) % 3:] + sides[:(k - 1) % 3])
                self.assertEqual(run["context"]["lock_side_order"], ",".join(ran))
        self.assertIn("zor first in runs 1, 4, 7; pthread_spin first in runs 2, 5; std_mutex first in runs 3, 6",
                      render(Aggregate(RunSet(WALL))))


class Documents(unittest.TestCase):
    def test_splice(self):
        doc = f"head\n{BEGIN}\nold\n{END}\ntail\n"
        self.assertEqual(splice(doc, "new\n"), f"head\n{BEGIN}\nnew\n{END}\ntail\n")
        for broken in ("no markers", f"{END}\n{BEGIN}", f"{BEGIN}{END}{BEGIN}{END}", f"{BEGIN}{BEGIN}{END}"):
            with self.subTest(doc=broken), self.assertRaises(ReportError):
                splice(broken, "new")

    def test_an_empty_table_is_an_error(self):
        with self.assertRaisesRegex(ReportError, "came out empty"):
            table("title", ["a"], [])

    def test_sentences_are_rendered_from_the_keys(self):
        for key, expected_ in [
            (Key("lock", "2cpus", "std_mutex", rate="window"),
             "lock throughput against std_mutex at twice as many threads as CPUs"),
            (Key("lock", "1", "std_mutex", rate="gb"),
             "lock throughput against std_mutex at 1 thread (Google Benchmark's rate)"),
            (Key("lock", "1", "std_mutex", rate="span"),
             "lock throughput against std_mutex at 1 thread (rate over the span to the last thread's finish)"),
            (Key("hand_over", "busy", "pthread_spin", pinned=False),
             "hand-over against pthread_spin, other CPUs busy (threads unpinned)"),
            (Key("uncontended", "leave", "inline"), "uncontended `leave` against inline"),
        ]:
            with self.subTest(key=key.id):
                self.assertEqual(sentence(key), expected_)


if __name__ == "__main__":
    unittest.main()
