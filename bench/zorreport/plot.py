# SPDX-License-Identifier: MIT
"""The lock-throughput plot of one set, drawn by gnuplot."""
import os
import shutil
import subprocess
import tempfile

from .aggregate import LOCKS


def plot(agg, out):
    """Writes the plot to `out` (SVG, or PNG by its name); returns False
    when gnuplot is missing, which leaves the tables whole."""
    if shutil.which("gnuplot") is None:
        print("plot: skipped, gnuplot is not installed (Debian's gnuplot-nox)")
        return False
    with tempfile.TemporaryDirectory() as tmp:
        plots = []
        for lock in LOCKS:
            path = os.path.join(tmp, lock + ".dat")
            with open(path, "w") as f:
                for n, rates, *_ in agg.locks:
                    r = rates[lock]
                    f.write(f"{n} {r.median} {r.low} {r.high}\n")
            plots.append(f"'{path}' using 1:2:3:4 with yerrorlines title '{lock}' noenhanced")
        terminal = "pngcairo size 800,500" if out.endswith(".png") else "svg size 800,500"
        pinned = "pinned, " if agg.pinned else ""
        script = f"""
set terminal {terminal}
set output '{out}'
set title "Lock throughput, {pinned}a few plain writes inside: median of {len(agg.runs.runs)} runs,\\nbars from the lowest to the highest; {agg.runs.label()}" noenhanced
set xlabel 'threads'
set ylabel 'million acquisitions per second'
set logscale x 2
set key top right
set grid
plot {', '.join(plots)}
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"plot: {out}")
    return True
