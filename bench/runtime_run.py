#!/usr/bin/env python3
"""Runtime.run of a 10-line program (preview mode, warm worker pool, a distinct intent each time,
the preview discarded after) against the obvious peer: a fresh `python3 -c` of the same program
by subprocess.run, measured in the same invocation. Prints both medians and their ratio, for the
program that reads a workspace file and, to show what that read costs, for the same ten lines
over text the program holds itself.

    PYTHONPATH=build-release/python /usr/bin/python3 bench/runtime_run.py [--rounds N]

Run it on a Release build (scripts/build --release). QOR_PLUMO_WORKER names the worker; by
default the one beside the module in the build tree."""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = """\
from pathlib import Path
text = Path("notes.txt").read_text()
words = text.split()
counts = {}
for word in words:
    counts[word] = counts.get(word, 0) + 1
top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:3]
summary = ", ".join(f"{w}={n}" for w, n in top)
print(summary)
len(words)
"""
# The same work without reading the workspace: a first read of a base file captures it into the
# blob store, with its flushes.
IN_MEMORY = PROGRAM.replace('from pathlib import Path', 'line = "the quick brown fox jumps over the lazy dog the end\\n"').replace(
    'Path("notes.txt").read_text()', 'line * 20')
assert len(PROGRAM.splitlines()) == 10 and len(IN_MEMORY.splitlines()) == 10


def median_seconds(step, rounds, warmup):
    for i in range(warmup):
        step(-1 - i)
    samples = []
    for i in range(rounds):
        started = time.perf_counter()
        step(i)
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()

    import qor
    from qor._native import RunMode, RunRequest, Runtime

    module_dir = pathlib.Path(qor.__file__).resolve().parent
    worker = os.environ.get("QOR_PLUMO_WORKER") or str(module_dir / "qor-plumo-worker")
    with tempfile.TemporaryDirectory() as tmp:
        workspace = pathlib.Path(tmp) / "ws"
        workspace.mkdir()
        (workspace / "notes.txt").write_text("the quick brown fox jumps over the lazy dog the end\n" * 20)
        runtime = Runtime.open(str(workspace), worker_path=worker)

        for name, program in (("reads notes.txt", PROGRAM), ("text in memory", IN_MEMORY)):

            def qor_run(i, program=program):
                receipt = runtime.run(RunRequest(program, intent=f"bench {name} {i}", mode=RunMode.PREVIEW))
                assert receipt.result == 220, receipt.result
                runtime.discard_preview(receipt.transaction)

            def cpython_run(i, program=program):
                done = subprocess.run([sys.executable, "-c", program], cwd=workspace, capture_output=True)
                assert done.returncode == 0, done.stderr

            qor_median = median_seconds(qor_run, args.rounds, warmup=10)
            peer_median = median_seconds(cpython_run, args.rounds, warmup=3)
            print(f"{name}:")
            print(f"  Runtime.run (preview, warm pool): median {qor_median * 1e3:.3f} ms")
            print(f"  subprocess.run python3 -c:        median {peer_median * 1e3:.3f} ms")
            print(f"  ratio (subprocess / Runtime.run): {peer_median / qor_median:.1f}x (goal >= 20x)")


if __name__ == "__main__":
    main()
