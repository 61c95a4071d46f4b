#!/usr/bin/env python3
"""The host path against python3, both sides in one invocation: each program runs as a previewed
request through qor (Runtime.preview, warm worker pool, the preview discarded after) and as the
same source exec'd by this python3 in process, with a fresh real copy of the workspace as its
working directory. Prints the medians, their ratio (qor / python3, lower is better) and, for qor,
the receipt's stage split (snapshot = the workspace capture, execute = the program with its OS
calls through the worker, rest = diff, policy, bind and store).

    PYTHONPATH=build-release/python /usr/bin/python3 bench/host_path/host_path_bench.py \
        [--rounds N] [--only exists,read_text,read_text_20,refactor,line_writes]

Run it on a Release build (scripts/build --release). QOR_PLUMO_WORKER names the worker; by
default the one beside the module in the build tree.

The rows:
  exists       2,000 Path.exists() of one file
  read_text    2,000 Path.read_text() of one file of 100 bytes (captured at its first read)
  read_text_20 the same over 20 such files, each read 100 times: 20 first reads capture their
               file into the blob store (the store's durable steps, beside the OS calls)
  refactor     os.listdir of 300 files, then read_text, re.sub and write_text of each
  line_writes  10 MB written through one open file in 1,000-byte lines: 10,000 writes, each one
               OS call (a worker run answers at most 16,384 events, so 10 MB cannot go through
               it in shorter lines)

The reads and the refactor also run as python3 doing, beside the program, what the blob store
must do durably for each content it stores (a base file captured at its first read, a written
content): create a temporary file exclusively in a shard directory, write it, flush it, rename it
to its name, flush the shard. That peer's time is the floor those steps set on this disk at this
moment; the ratio against it is what qor adds beyond them."""

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

EXISTS = """\
from pathlib import Path
found = 0
for i in range(2000):
    if Path('notes.txt').exists():
        found += 1
found
"""

READ_TEXT = """\
from pathlib import Path
total = 0
for i in range(2000):
    total += len(Path(f'small/f{i % FILES}.txt').read_text())
total
"""

REFACTOR = """\
import os
import re
from pathlib import Path
changed = 0
for name in sorted(os.listdir('pkg')):
    path = Path('pkg') / name
    text = path.read_text()
    new = re.sub(r'\\bold_name\\b', 'new_name', text)
    if new != text:
        path.write_text(new)
        changed += 1
changed
"""

LINE_WRITES = """\
line = 'x' * 999 + '\\n'
with open('big.csv', 'w') as f:
    for i in range(10000):
        f.write(line)
10000
"""

MODULE = """\
import os


def old_name(values, scale=1):
    total = 0
    for v in values:
        total += v * scale
    return total


class Holder:
    def __init__(self, items):
        self.items = list(items)

    def summary(self):
        return old_name(self.items, 2) + len(self.items)


def unrelated_{i}(text):
    return text.replace('old_names', 'kept').strip()


VALUE_{i} = old_name(range({i}), 3)
"""

ROWS = {
    # name: (program, expected result, budget keywords)
    "exists": (EXISTS, 2000, {}),
    "read_text": (READ_TEXT.replace("FILES", "1"), 200000, {}),
    "read_text_20": (READ_TEXT.replace("FILES", "20"), 200000, {}),
    "refactor": (REFACTOR, 300, {"max_duration_ms": 20000}),
    "line_writes": (LINE_WRITES, 10000, {"max_os_calls": 16000, "max_duration_ms": 20000}),
}


# The blob store's durable steps for one content, done by python3 in the peer programs: the floor
# they set on this disk. Shards are made on first use and kept across rounds, like the store's
# (whose blobs a discarded preview leaves to reclamation, but not its shards).
DURABLE_STEPS = """\
import os as _os
_written = [0]
def _store(text):
    _written[0] += 1
    n = _written[0]
    shard = _os.path.join(_BLOBS, f"{n % 256:02x}")
    if not _os.path.isdir(shard):
        _os.mkdir(shard, 0o700)
        _root = _os.open(_BLOBS, _os.O_RDONLY | _os.O_DIRECTORY)
        _os.fsync(_root)
        _os.close(_root)
    name = f"{_ROUND}-{n}"
    fd = _os.open(_os.path.join(shard, f".tmp-{name}"), _os.O_WRONLY | _os.O_CREAT | _os.O_EXCL,
                  0o600)
    _os.write(fd, text.encode())
    _os.fsync(fd)
    _os.close(fd)
    _os.rename(_os.path.join(shard, f".tmp-{name}"), _os.path.join(shard, f"blob-{name}"))
    dir_fd = _os.open(shard, _os.O_RDONLY | _os.O_DIRECTORY)
    _os.fsync(dir_fd)
    _os.close(dir_fd)
    return text
"""

# The programs with each content qor stores passed through _store: the first read of each file
# (later reads of it come from the run's memory in qor) and every write.
DURABLE_PEERS = {
    "read_text_20": DURABLE_STEPS + """\
from pathlib import Path
total = 0
for i in range(2000):
    text = Path(f'small/f{i % 20}.txt').read_text()
    total += len(_store(text) if i < 20 else text)
total
""",
    "refactor": DURABLE_STEPS + REFACTOR.replace(
        "text = path.read_text()", "text = _store(path.read_text())").replace(
        "path.write_text(new)", "path.write_text(_store(new))"),
}


def make_workspace(root):
    root.mkdir()
    (root / "notes.txt").write_text("the quick brown fox\n")
    small = root / "small"
    small.mkdir()
    for i in range(20):
        (small / f"f{i}.txt").write_text(f"{i:03d} " + "y" * 95 + "\n")
    pkg = root / "pkg"
    pkg.mkdir()
    for i in range(300):
        (pkg / f"mod_{i:03d}.py").write_text(MODULE.format(i=i) * 3)


def median_and_min(samples):
    return statistics.median(samples), min(samples)


def run_python(program, workspace, scratch, rounds):
    code = compile(program, "<bench>", "exec")
    samples = []
    here = os.getcwd()
    for i in range(rounds + 1):
        copy = scratch / f"copy-{i}"
        shutil.copytree(workspace, copy)
        blobs = scratch / "blobs"  # for the durable peers, on the same file system
        blobs.mkdir(exist_ok=True)
        os.chdir(copy)
        try:
            started = time.perf_counter()
            exec(code, {"__name__": "__bench__", "_BLOBS": str(blobs), "_ROUND": i})
            elapsed = time.perf_counter() - started
        finally:
            os.chdir(here)
        shutil.rmtree(copy)
        for shard in blobs.iterdir():
            for blob in shard.iterdir():
                blob.unlink()
        if i > 0:  # the first round warms the page cache and the re module
            samples.append(elapsed)
    return samples


def run_qor(runtime, program, expected, budget, rounds):
    from qor._native import ExecutionBudget, RunRequest

    budget_value = ExecutionBudget(**budget) if budget else None
    samples, splits = [], []
    for i in range(rounds + 3):
        kwargs = {"intent": f"host path bench {i}"}
        if budget_value is not None:
            kwargs["budget"] = budget_value
        started = time.perf_counter()
        receipt = runtime.preview(RunRequest(program, **kwargs))
        elapsed = time.perf_counter() - started
        assert receipt.result == expected, (receipt.result, expected)
        runtime.discard_preview(receipt.transaction)
        if i >= 3:  # warm: the pool, the blob store's blobs, the page cache
            samples.append(elapsed)
            t = receipt.timings_ns()
            splits.append((t["snapshot"], t["execute"], t["total"] - t["snapshot"] - t["execute"]))
    return samples, splits


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--only", default=",".join(ROWS))
    args = parser.parse_args()

    import qor
    from qor._native import Runtime

    module_dir = pathlib.Path(qor.__file__).resolve().parent
    worker = os.environ.get("QOR_PLUMO_WORKER") or str(module_dir / "qor-plumo-worker")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores, {args.rounds} rounds")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        workspace = tmp / "ws"
        make_workspace(workspace)
        scratch = tmp / "scratch"
        scratch.mkdir()
        runtime = Runtime.open(str(workspace), worker_path=worker, data_directory=str(tmp / "data"))
        for name in args.only.split(","):
            program, expected, budget = ROWS[name]
            q, splits = run_qor(runtime, program, expected, budget, args.rounds)
            p = run_python(program, workspace, scratch, args.rounds)
            q_med, q_min = median_and_min(q)
            p_med, p_min = median_and_min(p)
            snap = statistics.median(s[0] for s in splits) / 1e6
            execute = statistics.median(s[1] for s in splits) / 1e6
            rest = statistics.median(s[2] for s in splits) / 1e6
            print(f"{name}:")
            print(f"  qor preview      median {q_med * 1e3:8.3f} ms  min {q_min * 1e3:8.3f} ms"
                  f"  (snapshot {snap:.3f}, execute {execute:.3f}, rest {rest:.3f})")
            print(f"  python3 in proc  median {p_med * 1e3:8.3f} ms  min {p_min * 1e3:8.3f} ms")
            print(f"  ratio qor/python3: median {q_med / p_med:.2f}x  min {q_min / p_min:.2f}x")
            if name in DURABLE_PEERS:
                d_med, d_min = median_and_min(
                    run_python(DURABLE_PEERS[name], workspace, scratch, args.rounds))
                print(f"  python3 + the store's durable steps  median {d_med * 1e3:8.3f} ms"
                      f"  min {d_min * 1e3:8.3f} ms")
                print(f"  ratio qor/(python3 + durable steps): median {q_med / d_med:.2f}x"
                      f"  min {q_min / d_min:.2f}x")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
