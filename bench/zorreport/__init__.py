# SPDX-License-Identifier: MIT
"""The benchmark report in parts: running the program (runs), figures and
verdicts over the runs (aggregate), the tables and prose (render), the plot
(plot), the docs' report block (splice), the stored sets (results) and the
verdicts of several sets side by side (compare)."""


class ReportError(Exception):
    """A run set that cannot give a whole report: a benchmark of the
    program's list missing from a run, a figure missing, no CPU count, a
    table with no rows, a set with no runs."""
