# SPDX-License-Identifier: MIT
"""Running zor-bench, describing the machine, and reading a run set back."""
import glob
import json
import os
import platform
import re
import subprocess
import threading
import time

from . import ReportError

# Parts of a benchmark's name that Google Benchmark adds for its options:
# they say how a figure was measured, not which figure it is.
_OPTION = re.compile(r"^(real_time|manual_time|process_time|(iterations|threads|repeats):\d+|min_(warmup_)?time:.*)$")
_ARG = re.compile(r"^(\w+:)?-?\d+$")


def key(name):
    """(family, args) of a benchmark name: 'hand_over/zor/busy:0/iterations:3/manual_time'
    is ('hand_over/zor', ('busy:0',)), whatever its iteration count."""
    family, args = [], []
    for part in name.split("/"):
        if _OPTION.match(part):
            continue
        (args if _ARG.match(part) else family).append(part)
    return "/".join(family), tuple(args)


def listed_key(name):
    """(family, args, threads) of a name as the program lists it."""
    threads = re.search(r"(?:^|/)threads:(\d+)(?:/|$)", name)
    return (*key(name), int(threads.group(1)) if threads else 1)


def describe(k):
    family, args, threads = k
    return "/".join([family, *args]) + (f" at {threads} threads" if threads > 1 else "")


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _virtualisation():
    try:
        out = subprocess.run(["systemd-detect-virt", "--vm"], capture_output=True, text=True).stdout.strip()
        if out and out != "none":
            return out
    except OSError:
        pass
    try:
        with open("/proc/cpuinfo") as f:
            if " hypervisor" in f.read():
                return "yes"
    except OSError:
        pass
    return "no"


def describe_machine():
    """What a claim from this machine's runs depends on."""
    return {"cpu_model": _cpu_model(), "cpus": os.cpu_count(), "usable_cpus": len(os.sched_getaffinity(0)),
            "kernel": f"{platform.system()} {platform.release()}", "vm": _virtualisation()}


def _load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


LIST = "benchmarks.txt"
LOAD = "load.txt"


class LoadSampler:
    """The load average every `period` seconds into a file, while the runs
    last: on a shared machine it says what else ran beside them."""

    def __init__(self, path, period=15.0):
        self.path, self.period = path, period
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        with open(self.path, "w") as f:
            while True:
                f.write(f"{time.strftime('%H:%M:%S', time.gmtime())} {_load()}\n")
                f.flush()
                if self._stop.wait(self.period):
                    return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()


def run_program(program, out_dir, runs, program_args=()):
    """Runs the program `runs` times, each a process of its own, writing
    run-K.json, the program's own list of its benchmarks (which every run
    must hold whole), machine.json (with the load before and after) and
    load.txt. Run K rotates the order of the sides of every comparison by
    K - 1, which its context records. The directory must be new or empty:
    it may be a set, stored or not, which a run would overwrite."""
    if os.path.exists(out_dir) and (not os.path.isdir(out_dir) or os.listdir(out_dir)):
        raise ReportError(f"{out_dir} is not an empty directory: the program runs only into a new one, so that no "
                          "set is overwritten")
    os.makedirs(out_dir, exist_ok=True)
    listed = subprocess.run([program, "--benchmark_list_tests", *program_args], capture_output=True, text=True)
    if listed.returncode != 0 or not listed.stdout.strip():
        raise ReportError(f"{program} --benchmark_list_tests exited with {listed.returncode} and listed "
                          f"{len(listed.stdout.split())} benchmarks")
    with open(os.path.join(out_dir, LIST), "w") as f:
        f.write(listed.stdout)
    machine = describe_machine()
    machine["load_before"] = _load()
    with LoadSampler(os.path.join(out_dir, LOAD)):
        for k in range(1, runs + 1):
            print(f"run {k} of {runs}", flush=True)
            done = subprocess.run([program, f"--benchmark_out={os.path.join(out_dir, f'run-{k}.json')}",
                                   "--benchmark_out_format=json", f"--side_rotation={k - 1}", *program_args],
                                  stdout=subprocess.DEVNULL)
            if done.returncode != 0:
                raise ReportError(f"{program} exited with {done.returncode} in run {k}")
    machine["load_after"] = _load()
    with open(os.path.join(out_dir, "machine.json"), "w") as f:
        json.dump(machine, f, indent=2)
        f.write("\n")


class RunSet:
    """The runs of one directory: each run's figures by (family, args,
    threads), checked against the program's own list of its benchmarks
    where the set recorded it (sets made before it was recorded have none,
    and are checked against the union of their runs)."""

    def __init__(self, directory, name=None):
        self.directory = directory
        self.name = name or os.path.basename(os.path.normpath(directory))
        paths = sorted(glob.glob(os.path.join(directory, "run-*.json")),
                       key=lambda p: int(re.search(r"run-(\d+)", p).group(1)))
        if not paths:
            raise ReportError(f"no runs (run-*.json) in {directory}")
        self.runs, self.contexts = [], []
        for path in paths:
            with open(path) as f:
                data = json.load(f)
            self.contexts.append(data.get("context", {}))
            run = {}
            for b in data.get("benchmarks", []):
                if b.get("run_type") == "aggregate":
                    continue
                family, args = key(b["name"])
                run[(family, args, int(b.get("threads", 1)))] = b
            if not run:
                raise ReportError(f"{path} holds no benchmarks")
            self.runs.append(run)
        self.context = self.contexts[-1]
        machine_path = os.path.join(directory, "machine.json")
        self.machine = {}
        if os.path.exists(machine_path):
            with open(machine_path) as f:
                self.machine = json.load(f)
        self.load = None  # the one-minute load average while the runs lasted, where the set sampled it
        load_path = os.path.join(directory, LOAD)
        if os.path.exists(load_path):
            with open(load_path) as f:
                self.load = [float(line.split()[1]) for line in f if len(line.split()) > 1] or None
        self.listed = None
        list_path = os.path.join(directory, LIST)
        if os.path.exists(list_path):
            with open(list_path) as f:
                self.listed = [listed_key(line.strip()) for line in f if line.strip()]
            if not self.listed:
                raise ReportError(f"set {self.name}: {LIST} lists no benchmarks")
        self._check_whole()

    def _check_whole(self):
        """Every benchmark of the list in every run, and nothing else: a
        missing or renamed benchmark would otherwise drop a row unseen."""
        expected = self.listed if self.listed is not None else \
            list(dict.fromkeys(k for run in self.runs for k in run))
        problems = []
        for k in expected:
            missing = [str(i) for i, run in enumerate(self.runs, 1) if k not in run]
            if missing:
                where = "every run" if len(missing) == len(self.runs) else "run " + ", ".join(missing)
                problems.append(f"{describe(k)} is missing from {where}")
        if self.listed is not None:
            listed = set(self.listed)
            problems += [f"{describe(k)} of run {i} is not in the program's list"
                         for i, run in enumerate(self.runs, 1) for k in run if k not in listed]
        if problems:
            source = f"the program's list ({LIST})" if self.listed is not None else "its other runs"
            raise ReportError(f"set {self.name} is not whole against {source}: " + "; ".join(problems))

    def cpus(self):
        """The CPUs the program ran on, from machine.json: the thread counts
        are named by it, so it is never inferred from them."""
        cpus = self.machine.get("usable_cpus") or self.machine.get("cpus")
        if not isinstance(cpus, int) or cpus < 1:
            raise ReportError(f"set {self.name}: machine.json gives no CPU count (usable_cpus or cpus)")
        seen = {c.get("usable_cpus") for c in self.contexts} - {None}
        if seen and seen != {str(cpus)}:
            raise ReportError(f"set {self.name}: machine.json says {cpus} CPUs, the program ran on "
                              f"{', '.join(sorted(seen))}")
        return cpus

    def has(self, family, args=(), threads=1):
        return any((family, tuple(args), threads) in run for run in self.runs)

    def has_counter(self, family, counter, args=(), threads=1):
        return any(counter in run.get((family, tuple(args), threads), {}) for run in self.runs)

    def values(self, family, counter, args=(), threads=1):
        """The counter's value in every run; a run without it is an error,
        so that a renamed benchmark cannot leave a blank cell."""
        out = []
        for k, run in enumerate(self.runs, 1):
            b = run.get((family, tuple(args), threads))
            if b is None or counter not in b:
                raise ReportError(f"set {self.name}: run {k} has no {counter} for {describe((family, args, threads))}")
            out.append(float(b[counter]))
        return out

    def instances(self, pattern):
        """(family, args, threads) of every benchmark whose family matches, in the order of the first run."""
        found = []
        for run in self.runs:
            for k in run:
                if re.fullmatch(pattern, k[0]) and k not in found:
                    found.append(k)
        return found

    def side_orders(self):
        """The order of the locks in each run, where the run recorded it."""
        return [c.get("lock_side_order") for c in self.contexts]

    def label(self):
        """The machine, as a claim names it."""
        m = self.machine
        cpus = m.get("usable_cpus") or m.get("cpus") or self.context.get("num_cpus")
        model = m.get("cpu_model", "")
        model = "" if not model or model.startswith("not recorded") else " " + model
        vm = " VM" if m.get("vm", "no") not in ("no", "none", "not recorded") else " machine"
        return f"{cpus}-CPU{model}{vm} ({m.get('kernel', 'kernel not recorded')})"
