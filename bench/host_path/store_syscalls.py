#!/usr/bin/env python3
"""System calls per captured read and per write, counted with strace over previewed requests
through qor: (a) 300 first reads of small files (each captured into the blob store), (b) the
300-file refactor (os.listdir, read_text, re.sub, write_text per file: 300 captures and 300
written contents), (c) 2,000 read_text of one file (one capture). Each program runs twice on one
runtime ("cold": a fresh data directory; "warm": after the first preview was discarded). Counts
are of every thread of the process and the worker, between markers around each preview, divided
by the number of captured reads plus written contents of the program. Then the disk's own
flushes are timed, and the floor they set for each program is printed.

    PYTHONPATH=build-release/python /usr/bin/python3 bench/host_path/store_syscalls.py

Needs strace on the PATH. Run it on a Release build."""

import collections
import os
import pathlib
import re
import subprocess
import sys
import statistics
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from host_path_bench import REFACTOR  # noqa: E402

READS = """
from pathlib import Path
total = 0
for i in range(300):
    total += len(Path(f'small/f{i}.txt').read_text())
total
"""

ONE = """
from pathlib import Path
total = 0
for i in range(2000):
    total += len(Path('small/f0.txt').read_text())
total
"""

# name: (program, expected result, blob writes it makes: captured reads plus written contents)
ROWS = {
    "reads_300": (READS, 300 * 100, 300),
    "refactor": (REFACTOR, 300, 600),
    "one_file_x2000": (ONE, 2000 * 100, 1),
}

SHOWN = ["fsync", "flock", "rename", "renameat", "renameat2", "openat2", "openat", "newfstatat",
         "mkdirat", "unlinkat", "pwrite64", "pread64", "close"]


def mark(name):
    try:
        os.stat(f"/qor-strace-mark-{name}")
    except OSError:
        pass


def child():
    import qor
    from qor._native import ExecutionBudget, Runtime, RunRequest

    module_dir = pathlib.Path(qor.__file__).resolve().parent
    worker = os.environ.get("QOR_PLUMO_WORKER") or str(module_dir / "qor-plumo-worker")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        ws = tmp / "ws"
        (ws / "small").mkdir(parents=True)
        (ws / "pkg").mkdir()
        for i in range(300):
            (ws / "small" / f"f{i}.txt").write_text(f"{i:03d} " + "y" * 95 + "\n")
            (ws / "pkg" / f"mod_{i:03d}.py").write_text(f"def old_name(x):\n    return x  # {i}\n" * 3)
        runtime = Runtime.open(str(ws), worker_path=worker, data_directory=str(tmp / "data"))
        budget = ExecutionBudget(max_duration_ms=120000)
        runtime.preview(RunRequest("1", intent="warm the pool", budget=budget))
        for name, (program, expected, _) in ROWS.items():
            for phase in ("cold", "warm"):
                mark(f"{name}.{phase}.begin")
                receipt = runtime.preview(RunRequest(program, intent=name, budget=budget))
                mark(f"{name}.{phase}.end")
                assert receipt.result == expected, (receipt.result, expected)
                runtime.discard_preview(receipt.transaction)


def flush_times(where, rounds=200):
    """Medians (s) of this disk's two flushes of a blob write: a new 100-byte file, then its
    directory after a rename into it."""
    files, dirs = [], []
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        dir_fd = os.open(tmp, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(rounds):
                path = os.path.join(tmp, f"t{i}")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                os.write(fd, b"x" * 100)
                started = time.perf_counter()
                os.fsync(fd)
                files.append(time.perf_counter() - started)
                os.close(fd)
                os.rename(path, path + ".blob")
                started = time.perf_counter()
                os.fsync(dir_fd)
                dirs.append(time.perf_counter() - started)
        finally:
            os.close(dir_fd)
    return statistics.median(files), statistics.median(dirs)


def main():
    if sys.argv[1:] == ["--child"]:
        child()
        return
    call = re.compile(r"^\d+\s+(\w+)\(")
    marker = re.compile(r'"/qor-strace-mark-([\w.]+)\.(begin|end)"')
    counts = collections.defaultdict(collections.Counter)
    with tempfile.NamedTemporaryFile(suffix=".strace") as trace:
        subprocess.run(["strace", "-f", "-qq", "-o", trace.name, sys.executable, __file__,
                        "--child"], check=True)
        phase = None
        with open(trace.name, errors="replace") as lines:
            for line in lines:
                m = marker.search(line)
                if m:
                    phase = m.group(1) if m.group(2) == "begin" else None
                    continue
                m = call.match(line)
                if phase and m:
                    counts[phase][m.group(1)] += 1
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    file_flush, dir_flush = flush_times(tempfile.gettempdir())
    print(f"this disk's flushes (medians): new file {file_flush * 1e3:.3f} ms, "
          f"directory after a rename {dir_flush * 1e3:.3f} ms")
    for name, (_, _, writes) in ROWS.items():
        for phase in ("cold", "warm"):
            c = counts[f"{name}.{phase}"]
            total = sum(c.values())
            shown = "  ".join(f"{k} {c[k] / writes:.2f}" for k in SHOWN if c[k])
            print(f"{name} {phase}: per blob write ({writes}): all {total / writes:.1f}  {shown}")
        print(f"  {name}: {writes} blob writes x one file and one directory flush each "
              f">= {writes * (file_flush + dir_flush) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
