# SPDX-License-Identifier: MIT
"""Running zor-bench, describing the machine and its load, and reading a
run set back, checked against the method."""
import glob
import json
import os
import platform
import re
import statistics
import subprocess
import threading
import time

from . import ReportError
from .method import METHOD, ROUNDS, RUNS, WINDOW_MS, WINDOWED, expected, runs_problem

# Parts of a benchmark's name that Google Benchmark adds for its options:
# they say how a figure was measured, not which figure it is.
_OPTION = re.compile(r"^(real_time|manual_time|process_time|(iterations|repeats):\d+|min_(warmup_)?time:.*)$")
_THREADS = re.compile(r"^threads:(\d+)$")
_ROUND = re.compile(r"^round:(\d+)$")
_ARG = re.compile(r"^(\w+:)?-?\d+$")


def parse(name):
    """(family, args, threads, round) of a benchmark name:
    'hand_over/zor/busy:0/round:2/iterations:1/manual_time' is
    ('hand_over/zor', ('busy:0',), 1, 2), whatever its iteration count."""
    family, args, threads, round_ = [], [], 1, 0
    for part in name.split("/"):
        if _OPTION.match(part):
            continue
        if m := _THREADS.match(part):
            threads = int(m.group(1))
        elif m := _ROUND.match(part):
            round_ = int(m.group(1))
        else:
            (args if _ARG.match(part) else family).append(part)
    family = "/".join(family)
    # The sets made before the rounds named these thread counts by a bare argument.
    if family.split("/")[0] in ("wait", "fairness") and len(args) == 1 and args[0].isdigit():
        threads, args = int(args[0]), []
    return family, tuple(args), threads, round_


def key(name):
    """(family, args, threads) of a benchmark name, the same in every round."""
    return parse(name)[:3]


def describe(k):
    family, args, threads, *round_ = k
    text = "/".join([family, *args]) + (f" at {threads} threads" if threads > 1 else "")
    return text + (f" (round {round_[0]})" if round_ else "")


def _cpuinfo():
    """The first processor's fields of /proc/cpuinfo."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break
                name, _, value = line.partition(":")
                fields[name.strip()] = value.strip()
    except OSError:
        pass
    return fields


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
    """What a claim from this machine's runs depends on. A VM may name its
    CPU only by its brand ("AMD EPYC"): the family and model say which."""
    cpu = _cpuinfo()
    return {"cpu_model": cpu.get("model name") or platform.processor() or "unknown",
            "cpu_vendor": cpu.get("vendor_id", "unknown"), "cpu_family": cpu.get("cpu family", "unknown"),
            "cpu_model_number": cpu.get("model", "unknown"), "cpu_stepping": cpu.get("stepping", "unknown"),
            "cpus": os.cpu_count(), "usable_cpus": len(os.sched_getaffinity(0)),
            "kernel": f"{platform.system()} {platform.release()}", "vm": _virtualisation()}


def _load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


LIST = "benchmarks.txt"
LOAD = "load.txt"              # the load average, in the sets made before the outside load
OUTSIDE = "outside-load.txt"
# A set is busy when other work took at least this many CPUs on average
# while it ran (the hypervisor's steal included): half a CPU is enough to
# displace a pinned thread of the contended benchmarks again and again.
BUSY = 0.5
_TICK = os.sysconf("SC_CLK_TCK")


def _proc_stat():
    """(busy, steal) seconds of all CPUs since boot."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
    return (user + nice + system + irq + softirq) / _TICK, steal / _TICK


def _cpu_seconds(pid):
    """User and system seconds of a process, all its threads."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / _TICK


class OutsideLoad:
    """Every `period` seconds, the CPUs' worth of work that ran beside the
    benchmark: all CPUs' busy time less the program's and this report's
    own, and the time the hypervisor gave to other guests (steal). The
    load average would count the benchmark's own threads."""

    def __init__(self, path, period=1.0):
        self.path, self.period = path, period
        self._lock = threading.Lock()  # a child is reaped and counted in one step
        self._child = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _ours(self):
        t = os.times()
        return t.user + t.system + t.children_user + t.children_system + \
            (_cpu_seconds(self._child.pid) if self._child else 0.0)

    def _now(self):
        with self._lock:
            return (time.monotonic(), *_proc_stat(), self._ours())

    def _sample(self):
        with open(self.path, "w") as f:
            f.write("# time other_cpus steal_cpus load1\n")
            before = self._now()
            while not self._stop.wait(self.period):
                now = self._now()
                span = now[0] - before[0]
                other = (now[1] - before[1] - (now[3] - before[3])) / span
                f.write(f"{time.strftime('%H:%M:%S', time.gmtime())} {other:.3f} {(now[2] - before[2]) / span:.3f} "
                        f"{_load().split()[0]}\n")
                f.flush()
                before = now

    def run(self, args):
        """Runs one process to its end; its exit code."""
        with self._lock:
            self._child = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        while True:
            with self._lock:
                code = self._child.poll()
                if code is not None:
                    self._child = None
                    return code
            time.sleep(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()


def run_program(program, out_dir, runs=RUNS, program_args=()):
    """Runs the program `runs` times, each a process of its own, into a
    new directory: run-K.json, the program's own list of its benchmarks,
    machine.json (with the load average before and after) and the outside
    load. Run K takes row K - 1 of the method's order, which its context
    records. A directory that holds anything is refused: it may be a set."""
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
    with OutsideLoad(os.path.join(out_dir, OUTSIDE)) as load:
        for k in range(1, runs + 1):
            print(f"run {k} of {runs}", flush=True)
            code = load.run([program, f"--benchmark_out={os.path.join(out_dir, f'run-{k}.json')}",
                             "--benchmark_out_format=json", f"--side_order={k - 1}", *program_args])
            if code != 0:
                raise ReportError(f"{program} exited with {code} in run {k}")
    machine["load_after"] = _load()
    with open(os.path.join(out_dir, "machine.json"), "w") as f:
        json.dump(machine, f, indent=2)
        f.write("\n")


def _median(values):
    return statistics.median(values)


class RunSet:
    """The runs of one directory: each run's benchmarks by (family, args,
    threads), a list of one entry per round. A set of the present method
    is checked against its fixed list and order; a set made before the
    method was named is checked against its own list where it kept one,
    else against the union of its runs. `trial` lets a set of the method
    have fewer runs than a set needs (a smoke run, a test of the pipeline)."""

    def __init__(self, directory, name=None, trial=False):
        self.directory = directory
        self.name = name or os.path.basename(os.path.normpath(directory))
        self.trial = trial
        paths = {int(m.group(1)): p for p in glob.glob(os.path.join(directory, "run-*.json"))
                 if (m := re.fullmatch(r"run-(\d+)\.json", os.path.basename(p)))}
        if not paths:
            raise ReportError(f"no runs (run-*.json) in {directory}")
        if sorted(paths) != list(range(1, len(paths) + 1)):
            raise ReportError(f"set {self.name}: its runs are not numbered 1 to {len(paths)}: "
                              + ", ".join(f"run-{k}" for k in sorted(paths)))
        self.runs, self.sequences, self.contexts = [], [], []
        for k in sorted(paths):
            with open(paths[k]) as f:
                data = json.load(f)
            self.contexts.append(data.get("context", {}))
            run, sequence = {}, []
            for b in data.get("benchmarks", []):
                if b.get("run_type") == "aggregate":
                    continue
                parsed = parse(b["name"])
                if parsed in sequence:
                    raise ReportError(f"set {self.name}: run {k} holds {describe(parsed)} twice")
                sequence.append(parsed)
                run.setdefault(parsed[:3], []).append(b)
            if not run:
                raise ReportError(f"{paths[k]} holds no benchmarks")
            self.runs.append(run)
            self.sequences.append(sequence)
        self.context = self.contexts[-1]
        self.machine = self._json("machine.json") or {}
        self.load = self.outside = self.steal = None
        if rows := self._rows(OUTSIDE):
            self.outside = [float(r[1]) for r in rows]
            self.steal = [float(r[2]) for r in rows]
            self.load = [float(r[3]) for r in rows]
        elif rows := self._rows(LOAD):
            self.load = [float(r[1]) for r in rows]
        self.listed = None
        if os.path.exists(os.path.join(directory, LIST)):
            with open(os.path.join(directory, LIST)) as f:
                self.listed = [key(line.strip()) for line in f if line.strip()]
            if not self.listed:
                raise ReportError(f"set {self.name}: {LIST} lists no benchmarks")
        methods = {c.get("method") for c in self.contexts}
        if len(methods) > 1:
            raise ReportError(f"set {self.name}: its runs were made by different methods")
        self.method = methods.pop()
        if self.method is None:
            self._check_whole()
        elif self.method != METHOD:
            raise ReportError(f"set {self.name} was made by method {self.method}; this report reads method "
                              f"{METHOD} and the sets made before the method was named")
        else:
            self._check_method()

    def _json(self, name):
        path = os.path.join(self.directory, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def _rows(self, name):
        path = os.path.join(self.directory, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return [line.split() for line in f if len(line.split()) > 1 and not line.startswith("#")] or None

    def _check_whole(self):
        """Every benchmark of the list in every run, and nothing else: a
        missing or renamed benchmark would otherwise drop a row unseen."""
        expected_keys = self.listed if self.listed is not None else \
            list(dict.fromkeys(k for run in self.runs for k in run))
        problems = []
        for k in expected_keys:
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

    def _check_method(self):
        """The method's count of runs, and in each run the method's fixed
        list in the order of the run's row."""
        if problem := runs_problem(len(self.runs), self.trial):
            raise ReportError(f"set {self.name} has {len(self.runs)} runs: {problem}")
        cpus = self.cpus()
        problems = []
        for k, (context, sequence) in enumerate(zip(self.contexts, self.sequences), 1):
            for field, value in (("side_order", k - 1), ("rounds", ROUNDS), ("window_ms", WINDOW_MS)):
                if context.get(field) != str(value):
                    problems.append(f"run {k} has {field} {context.get(field)}, where the method has {value}")
            want = expected(cpus, k - 1)
            ran, wanted = set(sequence), set(want)
            lacking = [describe(e) for e in want if e not in ran]
            extra = [describe(e) for e in sequence if e not in wanted]
            problems += [f"run {k} lacks {e}" for e in lacking] + [f"run {k} holds {e}, not in the method" for e in extra]
            if not lacking and not extra and sequence != want:
                i = next(i for i, (a, b) in enumerate(zip(sequence, want)) if a != b)
                problems.append(f"run {k} is out of the method's order: {describe(sequence[i])} ran where "
                                f"{describe(want[i])} was due")
        for k, run in enumerate(self.runs, 1):
            for (family, args, threads), entries in run.items():
                if family.split("/")[0] in WINDOWED:
                    problems += [f"run {k}: {describe((family, args, threads, r))} closed its window with "
                                 f"{b.get('threads_at_close')} of its {threads} threads in their loops"
                                 for r, b in enumerate(entries) if b.get("threads_at_close") != threads]
        if self.listed is None:
            problems.append(f"it keeps no list of the program's benchmarks ({LIST})")
        elif self.listed != [e[:3] for e in expected(cpus, 0)]:
            problems.append(f"its list ({LIST}) is not the method's")
        if problems:
            more = f"; and {len(problems) - 20} more" if len(problems) > 20 else ""
            raise ReportError(f"set {self.name} is not a whole set of the method: " + "; ".join(problems[:20]) + more)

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
        return any(counter in b for run in self.runs for b in run.get((family, tuple(args), threads), []))

    def _rounds(self, k, run, family, counter, args, threads):
        entries = run.get((family, tuple(args), threads), [])
        if not entries or any(counter not in b for b in entries):
            raise ReportError(f"set {self.name}: run {k} has no {counter} for {describe((family, args, threads))}")
        return [float(b[counter]) for b in entries]

    def values(self, family, counter, args=(), threads=1):
        """The counter in every run, the median over its rounds; a run
        without it is an error, so that a renamed benchmark cannot leave a
        blank cell."""
        return [_median(self._rounds(k, run, family, counter, args, threads))
                for k, run in enumerate(self.runs, 1)]

    def ratios(self, ours, theirs, counter):
        """Each run's ratio of two benchmarks' counter, (family, args,
        threads) each: the median over the rounds of the ratio within each
        round, whose sides ran side by side."""
        out = []
        for k, run in enumerate(self.runs, 1):
            a, b = (self._rounds(k, run, family, counter, args, threads) for family, args, threads in (ours, theirs))
            out.append(_median([x / y for x, y in zip(a, b)]))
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

    def rounds(self):
        return max(len(entries) for run in self.runs for entries in run.values())

    def outside_load(self):
        """(mean CPUs of other work, mean steal) while the runs lasted, or None."""
        if not self.outside:
            return None
        return statistics.fmean(self.outside), statistics.fmean(self.steal)

    def busy(self):
        load = self.outside_load()
        return load is not None and sum(load) >= BUSY

    def label(self):
        """The machine, as a claim names it."""
        m = self.machine
        cpus = m.get("usable_cpus") or m.get("cpus") or self.context.get("num_cpus")
        model = m.get("cpu_model", "")
        model = "" if not model or model.startswith("not recorded") else " " + model
        if m.get("cpu_family") not in (None, "unknown"):
            model += f" (family {m['cpu_family']}, model {m.get('cpu_model_number', 'unknown')})"
        vm = " VM" if m.get("vm", "no") not in ("no", "none", "not recorded") else " machine"
        return f"{cpus}-CPU{model}{vm} ({m.get('kernel', 'kernel not recorded')})"
