# SPDX-License-Identifier: MIT
"""The stored run sets as fixtures, and edited copies of them."""
import glob
import json
import os
import shutil
import tempfile
import unittest

RESULTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "results")
FIRST = os.path.join(RESULTS, "2026-12-18T1758-vm15")   # two sets an hour apart on one machine
SECOND = os.path.join(RESULTS, "2026-12-18T1904-vm15")
OTHER_MACHINE = os.path.join(RESULTS, "2026-12-18T2107-vm16")
PINNED = os.path.join(RESULTS, "2026-12-18T2311-vm15-pinned")  # with the unpinned row and the yield floor
# With the program's benchmark list, wall-clock rates, same-run shares and the sides' order rotated by run.
WALL = os.path.join(RESULTS, "2026-12-19T0455-vm15-wall")


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def edited(self, source, edit=None, name="edited"):
        """A copy of a set whose runs went through edit(benchmarks, run_number)."""
        target = os.path.join(self.tmp, name)
        os.makedirs(target)
        for path in glob.glob(os.path.join(source, "*")):
            shutil.copy(path, target)
        if edit:
            for path in glob.glob(os.path.join(target, "run-*.json")):
                with open(path) as f:
                    data = json.load(f)
                number = int(os.path.basename(path)[4:-5])
                data["benchmarks"] = edit(data["benchmarks"], number)
                with open(path, "w") as f:
                    json.dump(data, f)
        return target


def snapshot(directory):
    """Every file of a directory with its bytes."""
    out = {}
    for path in sorted(glob.glob(os.path.join(directory, "**"), recursive=True)):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[os.path.relpath(path, directory)] = f.read()
    return out


def renamed(old, new):
    def edit(benchmarks, _):
        for b in benchmarks:
            b["name"] = b["name"].replace(old, new)
        return benchmarks
    return edit


def dropped(prefix, only_run=None):
    def edit(benchmarks, number):
        if only_run is not None and number != only_run:
            return benchmarks
        return [b for b in benchmarks if not b["name"].startswith(prefix)]
    return edit
