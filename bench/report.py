#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs zor-bench several times, each run a process of its own, and reports
every figure as its median over the runs with the lowest and highest run
beside it: median [min, max]. A ratio whose range includes 1.0 is "on par".
The tables, the prose and the plot all come from the same runs.

usage: report.py DIR [--program ZOR-BENCH --runs N [--program-arg=ARG ...]]
                     [--also DIR ...] [--readme README.md]
       report.py DIR --compare OTHER-DIR

With --program, runs it N times first, writing DIR/run-K.json; then reads
every DIR/run-*.json, and those of each --also DIR (a set of runs made at
another time, so that a claim must hold for both), and writes DIR/report.md
and DIR/throughput.svg. With
--readme, also puts the report between the README's benchmark markers and
copies the plot and the runs into bench/results/ beside this script.
"""
import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

BEGIN, END = "<!-- benchmark report: begin -->", "<!-- benchmark report: end -->"
LOCKS = ("zor", "pthread_spin", "std_mutex")


def number(x):
    if abs(x) >= 100:
        return f"{x:,.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


class Figure:
    """One quantity over the runs."""

    def __init__(self, values):
        self.values = sorted(values)

    @property
    def median(self):
        return statistics.median(self.values)

    def __bool__(self):
        return bool(self.values)

    def show(self, fmt=None):
        if not self.values:
            return "-"
        f = number if fmt is None else fmt.format
        return f"{f(self.median)} [{f(self.values[0])}, {f(self.values[-1])}]"

    def scaled(self, factor):
        return Figure([v * factor for v in self.values])

    def verdict(self, better, worse):
        """For a ratio: better or worse only if every run agrees."""
        if self.values[0] > 1:
            return better
        if self.values[-1] < 1:
            return worse
        return "on par"


class Runs:
    def __init__(self, paths, sets=1):
        self.runs, self.sets = [], sets
        for path in paths:
            with open(path) as f:
                data = json.load(f)
            self.context = data["context"]
            self.runs.append({b["name"]: b for b in data["benchmarks"] if b.get("run_type") != "aggregate"})

    def figure(self, name, key):
        return Figure([run[name][key] for run in self.runs if name in run and key in run[name]])

    def ratio(self, a, b, key):
        """a/b within each run, over the runs."""
        return Figure([run[a][key] / run[b][key] for run in self.runs
                       if a in run and b in run and key in run[a] and key in run[b] and run[b][key]])

    def names(self, pattern):
        found = []
        for run in self.runs:
            for name in run:
                if re.match(pattern, name) and name not in found:
                    found.append(name)
        return found


def thread_counts(runs):
    return sorted({int(m.group(1)) for n in runs.names(r"lock/") for m in [re.search(r"threads:(\d+)", n)] if m})


def report(runs):
    ctx = runs.context
    cpus = ctx.get("num_cpus")
    sets = f" in {runs.sets} sets" if runs.sets > 1 else ""
    lines = [f"Machine: {cpus} CPUs at {ctx.get('mhz_per_cpu')} MHz ({ctx.get('host_name')}); "
             f"{len(runs.runs)} runs of `zor-bench`{sets}, each a process of its own. Every figure is the median "
             "over the runs, with the lowest and the highest run in brackets. A ratio is called faster or "
             "slower only when every run agrees; otherwise it is on par.", ""]
    clock = runs.figure("clock_read", "real_time")
    if clock:
        lines += [f"Wait times are read with the time-stamp counter (`rdtsc`), which costs {clock.show('{:.1f}')} ns "
                  "a read; the figures include one read.", ""]

    lines += ["**Uncontended**, one thread, time per call, against the same operation written inline and, for "
              "the lock, against its peers:", "",
              "| Operation | zor (ns) | against | its time (ns) | zor/it |", "|---|---|---|---|---|"]
    for name in runs.names(r"uncontended/.*/zor$"):
        op = name.split("/")[1]
        for other in ("inline", "pthread_spin", "std_mutex"):
            o = f"uncontended/{op}/{other}"
            if runs.figure(o, "real_time"):
                lines.append(f"| `{op}` | {runs.figure(name, 'real_time').show()} | {other} | "
                             f"{runs.figure(o, 'real_time').show()} | {runs.ratio(name, o, 'real_time').show('{:.2f}')} |")
    lines.append("")

    counts = thread_counts(runs)
    lines += ["**Lock throughput**, million acquisitions per second (a few plain writes inside), and the ratio of "
              "zor's rate to each peer's:", "",
              "| Threads | zor | pthread_spin | std_mutex | zor/pthread_spin | zor/std_mutex |", "|---|---|---|---|---|---|"]
    verdicts = {}
    for n in counts:
        name = {lock: f"lock/{lock}/real_time/threads:{n}" for lock in LOCKS}
        rates = {lock: runs.figure(name[lock], "items_per_second").scaled(1e-6) for lock in LOCKS}
        cells = []
        for peer in ("pthread_spin", "std_mutex"):
            r = runs.ratio(name["zor"], name[peer], "items_per_second")
            verdicts[(n, peer)] = r.verdict("faster", "slower")
            cells.append(f"{r.show('{:.2f}')} {verdicts[(n, peer)]}")
        lines.append(f"| {n} | {rates['zor'].show()} | {rates['pthread_spin'].show()} | {rates['std_mutex'].show()} | "
                     f"{cells[0]} | {cells[1]} |")
    lines.append("")

    lines += ["**Shared counter**, million updates per second:", "",
              "| Threads | `ZOR_AtomicIncrement` | inline CAS loop | `fetch_add` | zor/CAS loop | zor/fetch_add |",
              "|---|---|---|---|---|---|"]
    counter_verdicts = {}
    for n in counts:
        name = {k: f"counter/{k}/real_time/threads:{n}" for k in ("zor_increment", "inline_cas_loop", "fetch_add")}
        rates = {k: runs.figure(v, "items_per_second").scaled(1e-6) for k, v in name.items()}
        cas = runs.ratio(name["zor_increment"], name["inline_cas_loop"], "items_per_second")
        fadd = runs.ratio(name["zor_increment"], name["fetch_add"], "items_per_second")
        counter_verdicts[n] = (cas, fadd)
        lines.append(f"| {n} | {rates['zor_increment'].show()} | {rates['inline_cas_loop'].show()} | "
                     f"{rates['fetch_add'].show()} | {cas.show('{:.2f}')} {cas.verdict('faster', 'slower')} | "
                     f"{fadd.show('{:.2f}')} {fadd.verdict('faster', 'slower')} |")
    lines.append("")

    lines += ["**Wait per acquisition**: the time from the call to enter until it returns, for every acquisition "
              "of 200 ms of contention (histograms with four buckets to each power of two). *Waited* is the "
              "share of acquisitions slower than the 99th percentile of the same lock uncontended.", "",
              "| Lock | Threads | p50 (µs) | p99 (µs) | p99.9 (µs) | max (µs) | waited |", "|---|---|---|---|---|---|---|"]
    waits = {}
    for name in runs.names(r"wait/"):
        lock, n = name.split("/")[1], int(name.split("/")[2])
        f = {k: runs.figure(name, k) for k in ("p50_ns", "p99_ns", "p999_ns", "max_ns", "waited_share")}
        waits[(lock, n)] = f
        us = [f[k].scaled(1e-3).show() for k in ("p50_ns", "p99_ns", "p999_ns", "max_ns")]
        lines.append(f"| {lock} | {n} | {' | '.join(us)} | {f['waited_share'].scaled(100).show('{:.0f}')} % |")
    lines.append("")

    lines += ["**Hand-over**: two threads pass the lock in strict turns, time per hand-over, with the other CPUs "
              "idle and with them busy spinning; beside it, one word bounced between two threads, the cost of "
              "moving a cache line on this machine:", "",
              "| Lock | idle (ns) | other CPUs busy (ns) |", "|---|---|---|"]
    for lock in LOCKS:
        lines.append(f"| {lock} | {runs.figure(f'hand_over/{lock}/busy:0/iterations:3/manual_time', 'ns_per_hand_over').show()} | "
                     f"{runs.figure(f'hand_over/{lock}/busy:1/iterations:3/manual_time', 'ns_per_hand_over').show()} |")
    floor = runs.figure("hand_over/cache_line_floor/iterations:3/manual_time", "ns_per_transfer")
    lines += [f"| cache-line transfer | {floor.show()} | |", ""]

    lines += ["**Fairness**: each thread's share of the acquisitions in 100 ms, against a fair share of 1:", "",
              "| Lock | Threads | lowest share | highest share |", "|---|---|---|---|"]
    for name in runs.names(r"fairness/"):
        lock, n = name.split("/")[1], name.split("/")[2]
        lines.append(f"| {lock} | {n} | {runs.figure(name, 'min_share').show('{:.2f}')} | "
                     f"{runs.figure(name, 'max_share').show('{:.2f}')} |")
    lines.append("")
    lines += prose(runs, counts, verdicts, counter_verdicts, waits, cpus)
    return "\n".join(lines) + "\n"


def prose(runs, counts, verdicts, counter_verdicts, waits, cpus):
    """What the figures say, in words, from the same figures."""
    def where(peer, verdict):
        return [n for n in counts if verdicts.get((n, peer)) == verdict]

    out = ["What the figures say:", ""]
    for peer in ("pthread_spin", "std_mutex"):
        parts = [f"{v} at {', '.join(map(str, where(peer, v)))} threads"
                 for v in ("faster", "on par", "slower") if where(peer, v)]
        out.append(f"- Against `{peer}`, zor's lock throughput is {'; '.join(parts)}.")
    for n in (cpus, 2 * cpus):
        z, m = waits.get(("zor", n)), waits.get(("std_mutex", n))
        if z and m:
            # Longer or shorter only when the ranges over the runs do not meet.
            zv, mv = z["p999_ns"].values, m["p999_ns"].values
            word = ("longer than" if zv[0] > mv[-1] else "shorter than" if zv[-1] < mv[0]
                    else "in the same range as")
            out.append(f"- At {n} threads a zor waiter's p99.9 wait is {z['p999_ns'].scaled(1e-3).show()} µs, "
                       f"{word} `std::mutex`'s {m['p999_ns'].scaled(1e-3).show()} µs; its longest wait was "
                       f"{number(z['max_ns'].median / 1e3)} µs against {number(m['max_ns'].median / 1e3)} µs. "
                       f"{number(z['waited_share'].median * 100)} % of zor's acquisitions waited, "
                       f"{number(m['waited_share'].median * 100)} % of the mutex's.")
    fair = {lock: runs.figure(f"fairness/{lock}/{2 * cpus}/iterations:1/real_time", "min_share") for lock in LOCKS}
    if all(fair.values()):
        out.append(f"- It is not fair: at {2 * cpus} threads the least served thread got "
                   f"{fair['zor'].median:.2f} of its fair share (`std::mutex` {fair['std_mutex'].median:.2f}, "
                   f"`pthread_spin` {fair['pthread_spin'].median:.2f}).")
    slower = [n for n, (_, fadd) in counter_verdicts.items() if fadd.verdict("faster", "slower") == "slower"]
    if slower:
        out.append(f"- The counter is slower than `fetch_add` at {', '.join(map(str, slower))} threads: every "
                   "update is a compare-and-swap loop, which under contention fails and retries where "
                   "`lock xadd` cannot fail.")
    return out + [""]


def plot(runs, out):
    if shutil.which("gnuplot") is None:
        print("plot: skipped, gnuplot is not installed (Debian's gnuplot-nox)")
        return
    counts = thread_counts(runs)
    with tempfile.TemporaryDirectory() as tmp:
        plots = []
        for lock in LOCKS:
            path = os.path.join(tmp, lock + ".dat")
            with open(path, "w") as f:
                for n in counts:
                    r = runs.figure(f"lock/{lock}/real_time/threads:{n}", "items_per_second")
                    if r:
                        f.write(f"{n} {r.median / 1e6} {r.values[0] / 1e6} {r.values[-1] / 1e6}\n")
            plots.append(f"'{path}' using 1:2:3:4 with yerrorlines title '{lock}' noenhanced")
        terminal = "pngcairo size 800,500" if out.endswith(".png") else "svg size 800,500"
        script = f"""
set terminal {terminal}
set output '{out}'
set title 'Lock throughput, a few plain writes inside: median of {len(runs.runs)} runs, bars from the lowest to the highest ({runs.context.get("num_cpus")} CPUs)'
set xlabel 'threads'
set ylabel 'million acquisitions per second'
set logscale x 2
set key top right
set grid
plot {', '.join(plots)}
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"plot: {out}")


def compare(first, second):
    """Whether each run set's median of every contended figure lies within
    the other set's [min, max]."""
    keys = ("items_per_second", "p50_ns", "p99_ns", "p999_ns", "max_ns", "waited_share",
            "ns_per_hand_over", "ns_per_transfer", "min_share", "max_share")
    outside, total = [], 0
    for name in first.names(r"(lock|counter|wait|hand_over|fairness)/"):
        for key in keys:
            a, b = first.figure(name, key), second.figure(name, key)
            if not (a and b):
                continue
            total += 1
            if not (b.values[0] <= a.median <= b.values[-1] and a.values[0] <= b.median <= a.values[-1]):
                outside.append(f"outside: {name} {key}: {a.show()} against {b.show()}")
    return outside, total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir")
    parser.add_argument("--program")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--readme")
    parser.add_argument("--compare", metavar="OTHER",
                        help="only say which contended figures of DIR and OTHER fall outside each other's range")
    parser.add_argument("--also", action="append", default=[],
                        help="another directory of runs, such as a run set an hour earlier, to report with these")
    parser.add_argument("--program-arg", action="append", default=[], help="passed on to the program")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    if args.program:
        for old in glob.glob(os.path.join(args.dir, "run-*.json")):
            os.remove(old)
        for k in range(1, args.runs + 1):
            print(f"run {k} of {args.runs}", flush=True)
            subprocess.run([args.program, f"--benchmark_out={os.path.join(args.dir, f'run-{k}.json')}",
                            "--benchmark_out_format=json", *args.program_arg],
                           check=True, stdout=subprocess.DEVNULL)
    if args.compare:
        outside, total = compare(*(Runs(sorted(glob.glob(os.path.join(d, "run-*.json"))))
                                   for d in (args.dir, args.compare)))
        print("\n".join(outside))
        print(f"{total - len(outside)} of {total} contended figures: each set's median within the other's [min, max]")
        return 0
    sets = [args.dir] + args.also
    paths = [p for d in sets for p in sorted(glob.glob(os.path.join(d, "run-*.json")))]
    if not paths:
        print(f"no runs in {', '.join(sets)}")
        return 1
    runs = Runs(paths, len(sets))
    text = report(runs)
    with open(os.path.join(args.dir, "report.md"), "w") as f:
        f.write(text)
    print(text)
    svg = os.path.join(args.dir, "throughput.svg")
    plot(runs, svg)
    if args.readme:
        results = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
        os.makedirs(results, exist_ok=True)
        for old in glob.glob(os.path.join(results, "*")):
            os.remove(old)
        for k, d in enumerate(sets, 1):
            for path in sorted(glob.glob(os.path.join(d, "run-*.json"))):
                shutil.copy(path, os.path.join(results, f"set-{k}-{os.path.basename(path)}"))
        shutil.copy(os.path.join(args.dir, "report.md"), results)
        if os.path.exists(svg):
            shutil.copy(svg, results)
        with open(args.readme) as f:
            readme = f.read()
        if BEGIN not in readme or END not in readme:
            print(f"{args.readme} has no benchmark markers")
            return 1
        head, rest = readme.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        with open(args.readme, "w") as f:
            f.write(f"{head}{BEGIN}\n{text}{END}{tail}")
        print(f"wrote the report into {args.readme} and the runs into {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
