#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs zor-bench several times, each run a process of its own, and reports
every figure as its median over the runs with the lowest and highest run
beside it: median [min, max]. Verdicts (faster, slower, on par) come from a
rank test over the per-run figures; see zorreport/aggregate.py.

usage: report.py DIR [--program ZOR-BENCH --runs N [--program-arg=ARG ...]]
                     [--store NAME [--note TEXT]] [--also SET ...] [--docs FILE]
       report.py DIR --compare OTHER

The report goes to standard output. With --program, runs it N times first,
writing DIR/run-K.json, DIR/benchmarks.txt (the program's own list, which
every run must hold whole), DIR/machine.json and DIR/load.txt, and writes
the set's report to DIR/report.md with the plot DIR/throughput.svg.
--store NAME copies the set to bench/results/NAME (with TEXT as the note of
its machine.json) and writes its report and plot there, once. Otherwise
nothing is written into DIR: a stored set stays as it was stored. Each
--also SET (another stored set, from another time or machine) adds its
verdicts beside DIR's, and which of them hold on every machine. --docs FILE
puts the report between FILE's benchmark markers, with a link to DIR's plot
when there is one. --compare says which contended figures of two sets
differ by the same rule.
"""
import argparse
import os
import sys

from zorreport import ReportError
from zorreport.runs import RunSet, run_program, LIST
from zorreport.aggregate import Aggregate
from zorreport.render import render
from zorreport.plot import plot
from zorreport.splice import splice_file
from zorreport.results import store
from zorreport import compare


def full_report(agg, others, plot_link=None):
    parts = [render(agg)]
    if plot_link:
        parts.append(f"![Lock throughput against threads, set `{agg.runs.name}`]({plot_link})\n")
    if others:
        aggs = [agg, *others]
        parts.append("\n".join(compare.verdict_table(aggs) + compare.claims(aggs) + compare.drift_lines(aggs)))
    return "\n".join(parts)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir")
    parser.add_argument("--program")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--program-arg", action="append", default=[], help="passed on to the program")
    parser.add_argument("--store", metavar="NAME", help="copy the set to bench/results/NAME first")
    parser.add_argument("--note", help="with --store: what made the set, into its machine.json")
    parser.add_argument("--also", action="append", default=[], metavar="SET",
                        help="another run set whose verdicts go beside these")
    parser.add_argument("--docs", metavar="FILE", help="put the report between FILE's benchmark markers")
    parser.add_argument("--compare", metavar="OTHER",
                        help="only say which contended figures of DIR and OTHER differ")
    args = parser.parse_args(argv)
    try:
        if args.program:
            run_program(args.program, args.dir, args.runs, args.program_arg)
        runs = RunSet(args.dir)
        if runs.listed is None:
            raise ReportError(f"set {args.dir} records no benchmark list ({LIST}), so a benchmark missing from "
                              "all of its runs would go unseen; such a set is reported only beside another, "
                              "with --also")
        Aggregate(runs)  # a set that cannot be reported whole is not stored
        directory = store(args.dir, args.store, note=args.note) if args.store else args.dir
        agg = Aggregate(RunSet(directory))
        if args.compare:
            moved, total = compare.drift(agg, Aggregate(RunSet(args.compare)))
            print("\n".join(moved))
            print(f"{total - len(moved)} of {total} contended figures alike in both sets, "
                  f"{len(moved)} differ by the rank test and the effect threshold")
            return 0
        others = [Aggregate(RunSet(d)) for d in args.also
                  if os.path.realpath(d) != os.path.realpath(directory)]
        svg = os.path.join(directory, "throughput.svg")
        if args.program or args.store:  # a fresh set, or one being stored: never a stored one
            with open(os.path.join(directory, "report.md"), "w") as f:
                f.write(render(agg))
            plot(agg, svg)
        link = None
        if args.docs and os.path.exists(svg):
            link = os.path.relpath(svg, os.path.dirname(os.path.abspath(args.docs)))
        text = full_report(agg, others, link)
        print(text)
        if args.docs:
            splice_file(args.docs, text)
            print(f"wrote the report into {args.docs}")
    except ReportError as e:
        print(f"report.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
