#!/usr/bin/env python3
"""Reads Google Benchmark's JSON from zor-bench, prints the ratios that the
library is held to, and plots contended lock throughput against threads.

usage: report.py RESULTS.json PLOT.svg|PLOT.png
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections import defaultdict


def medians(path):
    with open(path) as f:
        data = json.load(f)
    found = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = re.sub(r"_median$", "", b["run_name"])
        found[name] = b
    return data["context"], found


def ratio_lines(found):
    lines = []

    def time(name):
        return found[name]["real_time"]

    def rate(name):
        return found[name]["items_per_second"]

    for op in ("increment", "decrement", "exchange", "exchange_add", "cmp_exchange",
               "try_enter_held", "leave", "enter_leave"):
        zor, inline = f"uncontended/{op}/zor", f"uncontended/{op}/inline"
        if zor in found and inline in found:
            lines.append(f"uncontended {op:15} zor/inline time      {time(zor) / time(inline):5.2f}x  (target <= 1.25)")
    for pair in ("enter_leave", "try_enter_leave"):
        zor, spin = f"uncontended/{pair}/zor", f"uncontended/{pair}/pthread_spin"
        mutex = f"uncontended/{pair}/std_mutex"
        if zor in found and spin in found:
            lines.append(f"uncontended {pair:15} zor/pthread_spin time {time(zor) / time(spin):5.2f}x  (target <= 1.05 for enter_leave)")
        if zor in found and mutex in found:
            lines.append(f"uncontended {pair:15} zor/std_mutex time    {time(zor) / time(mutex):5.2f}x")
    threads = sorted({int(m.group(1)) for n in found for m in [re.search(r"threads:(\d+)", n)] if m})
    for n in threads:
        suffix = f"/real_time/threads:{n}"
        zor, cas, fadd = (f"counter/{k}{suffix}" for k in ("zor_increment", "inline_cas_loop", "fetch_add"))
        if zor in found and cas in found:
            lines.append(f"counter {n:3} threads zor/inline cas loop rate {rate(zor) / rate(cas):5.2f}x  (target >= 0.9)"
                         f"   zor/fetch_add {rate(zor) / rate(fadd):5.2f}x")
        zor, spin, mutex = (f"lock/{k}{suffix}" for k in ("zor", "pthread_spin", "std_mutex"))
        if zor in found and spin in found:
            lines.append(f"lock    {n:3} threads zor/pthread_spin rate    {rate(zor) / rate(spin):5.2f}x"
                         f"   zor/std_mutex {rate(zor) / rate(mutex):5.2f}x  (target >= 1 at cpus and 2x cpus)")
    for name, b in sorted(found.items()):
        if name.startswith("fairness/"):
            lines.append(f"{name:45} share of acquisitions: lowest {b['min_share']:.2f}, highest {b['max_share']:.2f}")
    return lines


def plot(found, context, out):
    series = defaultdict(list)
    for name, b in found.items():
        m = re.match(r"lock/(\w+)/real_time/threads:(\d+)$", name)
        if m:
            series[m.group(1)].append((int(m.group(2)), b["items_per_second"] / 1e6))
    if not series:
        return
    if shutil.which("gnuplot") is None:
        print("plot: skipped, gnuplot is not installed (Debian's gnuplot-nox)")
        return
    with tempfile.TemporaryDirectory() as tmp:
        plots = []
        for lock, points in sorted(series.items()):
            path = os.path.join(tmp, lock + ".dat")
            with open(path, "w") as f:
                for n, r in sorted(points):
                    f.write(f"{n} {r}\n")
            plots.append(f"'{path}' using 1:2 with linespoints title '{lock}' noenhanced")
        terminal = "pngcairo size 800,500" if out.endswith(".png") else "svg size 800,500"
        script = f"""
set terminal {terminal}
set output '{out}'
set title 'Lock hand-over, a few plain writes inside ({context.get("num_cpus")} CPUs)'
set xlabel 'threads'
set ylabel 'million acquisitions per second'
set logscale x 2
set key top right
set grid
plot {', '.join(plots)}
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"plot: {out}")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    context, found = medians(sys.argv[1])
    print(f"medians on {context.get('host_name')}: {context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz")
    for line in ratio_lines(found):
        print(line)
    plot(found, context, sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
