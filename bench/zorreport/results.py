# SPDX-License-Identifier: MIT
"""The stored run sets in bench/results/, one directory each."""
import glob
import os
import shutil

from . import ReportError

RESULTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "results")


def store(directory, name, results=RESULTS):
    """Copies a set's runs and its machine note to results/NAME, which must
    not hold a set yet: a stored set is evidence and is not overwritten."""
    target = os.path.join(results, name)
    if glob.glob(os.path.join(target, "run-*.json")):
        raise ReportError(f"{target} already holds a run set")
    runs = glob.glob(os.path.join(directory, "run-*.json"))
    if not runs:
        raise ReportError(f"no runs (run-*.json) in {directory}")
    if not os.path.exists(os.path.join(directory, "machine.json")):
        raise ReportError(f"{directory} has no machine.json: a stored set says which machine made it")
    os.makedirs(target, exist_ok=True)
    for path in runs + [os.path.join(directory, "machine.json")]:
        shutil.copy(path, target)
    return target


def stored_sets(results=RESULTS):
    return sorted(d for d in glob.glob(os.path.join(results, "*")) if glob.glob(os.path.join(d, "run-*.json")))
