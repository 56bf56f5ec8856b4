# SPDX-License-Identifier: MIT
"""The benchmark report in parts: the method a set is checked against
(method), running the program and reading a set back (runs), the tests
behind every verdict (stats), figures and verdicts over the runs
(aggregate), the tables and prose (render), the plot (plot), the docs'
report block (splice), the stored sets (results) and several sets side by
side (compare)."""


class ReportError(Exception):
    """A run set that cannot give a whole report: one that is not the
    method's, a benchmark missing from a run, a figure missing, no CPU
    count, a table with no rows, a set with no runs; or a directory that
    the program must not run into."""
