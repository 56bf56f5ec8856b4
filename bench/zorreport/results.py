# SPDX-License-Identifier: MIT
"""The stored run sets in bench/results/, one directory each."""
import glob
import json
import os
import shutil

from . import ReportError
from .runs import LIST, LOAD, OUTSIDE

RESULTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "results")
KEPT = ("machine.json", LIST, LOAD, OUTSIDE)


def store(directory, name, results=RESULTS, note=None):
    """Copies a set's runs, its machine note, the program's benchmark list
    and the load to results/NAME, which must not exist yet: a stored set is
    evidence and is not overwritten. `note` goes into the stored
    machine.json."""
    target = os.path.join(results, name)
    if os.path.exists(target):
        raise ReportError(f"{target} already exists: a stored set is not overwritten")
    runs = glob.glob(os.path.join(directory, "run-*.json"))
    if not runs:
        raise ReportError(f"no runs (run-*.json) in {directory}")
    if not os.path.exists(os.path.join(directory, "machine.json")):
        raise ReportError(f"{directory} has no machine.json: a stored set says which machine made it")
    os.makedirs(target)
    for path in runs + [os.path.join(directory, f) for f in KEPT if os.path.exists(os.path.join(directory, f))]:
        shutil.copy(path, target)
    if note:
        path = os.path.join(target, "machine.json")
        with open(path) as f:
            machine = json.load(f)
        machine["note"] = note
        with open(path, "w") as f:
            json.dump(machine, f, indent=2)
            f.write("\n")
    return target


def stored_sets(results=RESULTS):
    return sorted(d for d in glob.glob(os.path.join(results, "*")) if glob.glob(os.path.join(d, "run-*.json")))
