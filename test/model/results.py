# SPDX-License-Identifier: MIT
"""The model checkers' results, kept so that a run made before on the same
input is not made again (herd.py, check.py)."""
import contextlib
import fcntl
import functools
import hashlib
import json
import os
import tempfile
import threading


class Results:
    """A checker's results, kept for the process and, where
    ZOR_MODEL_RESULTS is set, for the build tree: a program that several
    copies or tests run on the same instructions, under the same checker,
    model and options, is run once. Each is keyed by its COMMAND (every file
    named in it by its contents, or an executable by its time) and by the
    TEXT that the checker reads."""

    guard = threading.Lock()
    running = {}  # key -> the lock that a thread running that program holds
    memory = {}   # key -> result, for this process

    @staticmethod
    @contextlib.contextmanager
    def held(command, texts):
        """These programs' keys held, in one order: by this thread, and
        where results are kept, by this process, against every other that
        would run one of the same programs at the same time."""
        keys = sorted({Results.key(command, text) for text in texts})
        with Results.guard:
            locks = [Results.running.setdefault(k, threading.Lock()) for k in keys]
        directory = os.environ.get("ZOR_MODEL_RESULTS")
        files = []
        try:
            for k, lock in zip(keys, locks):
                lock.acquire()
                files.append(lock)
                if directory:
                    os.makedirs(directory, exist_ok=True)
                    files.append(open(os.path.join(directory, k + ".lock"), "w"))
                    fcntl.flock(files[-1], fcntl.LOCK_EX)
            yield
        finally:
            for held in reversed(files):
                if isinstance(held, type(Results.guard)):
                    held.release()
                else:
                    held.close()

    @staticmethod
    @functools.lru_cache(maxsize=None)
    def of_command(command):
        """The digest of a command and of the files that it names, read once
        for the process."""
        digest = hashlib.sha256()
        for part in command:
            digest.update(part.encode() + b"\0")
            if os.path.isfile(part):
                executable = os.access(part, os.X_OK) and not part.endswith(".py")
                with open(part, "rb") as f:
                    digest.update(str(os.stat(part).st_mtime_ns).encode() if executable else f.read())
        return digest.digest()

    @staticmethod
    def key(command, text):
        return hashlib.sha256(Results.of_command(tuple(command)) + text.encode()).hexdigest()

    @staticmethod
    def path(command, text):
        directory = os.environ.get("ZOR_MODEL_RESULTS")
        return os.path.join(directory, Results.key(command, text) + ".json") if directory else None

    @staticmethod
    def get(command, text):
        key = Results.key(command, text)
        if key in Results.memory:
            return Results.memory[key]
        path = Results.path(command, text)
        if not path or not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    @staticmethod
    def put(command, text, result):
        Results.memory[Results.key(command, text)] = result
        path = Results.path(command, text)
        if not path:
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Whole or not at all: tests that run at once may write it together.
        descriptor, partial = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".partial")
        with os.fdopen(descriptor, "w") as f:
            json.dump(result, f)
        os.replace(partial, path)
