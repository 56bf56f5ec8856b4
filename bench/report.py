#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs zor-bench several times, each run a process of its own, and reports
every figure as its median over the runs with the lowest and highest run
beside it: median [min, max]. Each verdict (faster, slower, on par,
unsettled) comes from a paired test of the runs' ratios, corrected for the
number of verdicts; see zorreport/stats.py.

usage: report.py --program ZOR-BENCH DIR [--runs N] [--trial] [--program-arg=ARG ...]
       report.py DIR [--trial] [--store NAME [--note TEXT]] [--also SET ...]
       report.py DIR --compare OTHER
       report.py --docs FILE [--results DIR] [--check [--page-dir DIR]]

The report goes to standard output. With --program, runs it N times (the
method's twelve unless --runs says) into DIR, which must be new or empty:
DIR/run-K.json, DIR/benchmarks.txt (the program's own list), DIR/machine.json
and DIR/outside-load.txt (the load beside the benchmark), then writes the
set's report to DIR/report.md with the plot DIR/throughput.svg. A set of
fewer runs than the method's is refused unless --trial (then none of its
verdicts stands, and it cannot be stored). --store NAME copies the set to
bench/results/NAME, which must not exist (with TEXT as the note of its
machine.json), and writes its report and plot there, once. Otherwise
nothing is written into DIR. Each --also SET adds its verdicts beside DIR's,
and which of them hold on every machine. --docs FILE puts the report of
every stored set between FILE's benchmark markers: the latest set of the
method in full, the sets of the method side by side, and the sets of
earlier methods as the present tests read them; with --check it writes
nothing and fails where FILE's report differs from that (its links as from
--page-dir, FILE's own directory unless given). --compare says which
contended figures of two sets moved, by the same rules.
"""
import argparse
import os
import sys

from zorreport import ReportError
from zorreport.method import RUNS, runs_problem
from zorreport.runs import RunSet, run_program
from zorreport.aggregate import Aggregate
from zorreport.render import render
from zorreport.plot import plot
from zorreport.splice import check_file, splice_file
from zorreport.results import RESULTS, store, stored_sets
from zorreport import compare


def full_report(agg, others, plot_link=None):
    """One set in full; beside it, the sets of the method side by side and
    the sets of earlier methods apart."""
    aggs = [agg, *others]
    method = [a for a in aggs if a.method]
    parts = [render(agg)]
    if plot_link:
        parts.append(f"![Lock throughput against threads, set `{agg.runs.name}`]({plot_link})\n")
    if len(method) > 1:
        parts.append("\n".join(compare.verdict_table(method) + compare.claims(method) + compare.drift_lines(method)))
    if others:
        parts.append("\n".join(compare.earlier([a for a in aggs if not a.method])))
    return "\n".join(parts)


def docs_page(results, docs, page_dir=None):
    """The report of every stored set, led by the latest set of the method."""
    aggs = [Aggregate(RunSet(d)) for d in stored_sets(results)]
    method = [a for a in aggs if a.method]
    if not method:
        return "\n".join(["No set of the present method is stored yet: `cmake --workflow --preset bench` makes one, "
                          "and the commands above store it and remake this page.", "",
                          *compare.earlier(aggs)])
    latest = max(method, key=lambda a: a.runs.name)  # the stored names begin with the time
    svg = os.path.join(latest.runs.directory, "throughput.svg")
    page_dir = page_dir or os.path.dirname(os.path.abspath(docs))
    link = os.path.relpath(svg, page_dir) if os.path.exists(svg) else None
    return full_report(latest, [a for a in aggs if a is not latest], link)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir", nargs="?")
    parser.add_argument("--program")
    parser.add_argument("--runs", type=int, default=RUNS)
    parser.add_argument("--trial", action="store_true", help="a set of fewer runs than the method's, reported only")
    parser.add_argument("--program-arg", action="append", default=[], help="passed on to the program")
    parser.add_argument("--store", metavar="NAME", help="copy the set to bench/results/NAME first")
    parser.add_argument("--note", help="with --store: what made the set, into its machine.json")
    parser.add_argument("--also", action="append", default=[], metavar="SET",
                        help="another run set whose verdicts go beside these")
    parser.add_argument("--docs", metavar="FILE", help="put the report of every stored set between FILE's markers")
    parser.add_argument("--results", default=RESULTS, help="where the stored sets are (bench/results)")
    parser.add_argument("--check", action="store_true", help="with --docs: fail where FILE's report differs")
    parser.add_argument("--page-dir", help="with --check: the directory that the report's links are relative to")
    parser.add_argument("--compare", metavar="OTHER",
                        help="only say which contended figures of DIR and OTHER moved")
    args = parser.parse_args(argv)
    try:
        if args.docs:
            if args.dir or args.program or args.store or args.also or args.compare:
                raise ReportError("--docs reads every stored set (of --results) and takes no set of its own")
            text = docs_page(args.results, args.docs, args.page_dir)
            if args.check:
                failure = check_file(args.docs, text)
                if failure:
                    print(f"report.py: {failure}\n(remake it with: report.py --docs {args.docs})")
                    return 1
                print(f"{args.docs}: the benchmark report is the stored sets'")
                return 0
            print(text)
            splice_file(args.docs, text)
            print(f"wrote the report into {args.docs}")
            return 0
        if not args.dir:
            raise ReportError("no set given")
        if args.program:
            if problem := runs_problem(args.runs, args.trial):
                raise ReportError(problem)
            run_program(args.program, args.dir, args.runs, args.program_arg)
        runs = RunSet(args.dir, trial=args.trial)
        agg = Aggregate(runs)  # a set that cannot be reported whole is not stored
        directory = args.dir
        if args.store:
            if not runs.method or len(runs.runs) < RUNS:
                raise ReportError(f"set {runs.name} is not a whole set of the method, and is not stored")
            directory = store(args.dir, args.store, args.results, note=args.note)
            agg = Aggregate(RunSet(directory))
        if args.compare:
            moved, alike, unsettled, skipped = compare.drift(agg, Aggregate(RunSet(args.compare)))
            print("\n".join(moved))
            print(f"of the contended figures {alike} alike, {len(moved)} moved, {unsettled} unsettled"
                  + (f", {skipped} with a zero not compared" if skipped else ""))
            return 0
        others = [Aggregate(RunSet(d)) for d in args.also
                  if os.path.realpath(d) != os.path.realpath(directory)]
        if args.program or args.store:  # a fresh set, or one being stored: never a stored one
            with open(os.path.join(directory, "report.md"), "w") as f:
                f.write(render(agg))
            plot(agg, os.path.join(directory, "throughput.svg"))
        print(full_report(agg, others))
    except ReportError as e:
        print(f"report.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
