#!/usr/bin/env python3
"""qor_search over the benchmark's project tree (833 folders, 2,211 files; see
preview_vs_bwrap.py), as one preview: the median time of a search that captures every file
afresh (each round rewrites every file with new bytes first, outside the timing, so no content is
stored yet and every capture is a durable write) and of one over contents a recent preview stored
already. Run on a Release build:

    PYTHONPATH=build-release/python /usr/bin/python3 bench/sandbox/tool_search.py

QOR_PLUMO_WORKER names the worker (default: the one beside the module); QOR_BENCH_DIR the folder
the tree is made in (default: the system's temporary folder)."""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import preview_vs_bwrap as tree  # noqa: E402

PROGRAM = "print(len(qor_search('old_name', max_results=100000)))\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    from qor._native import ExecutionBudget, RunRequest, Runtime

    budget = ExecutionBudget(max_duration_ms=600_000, max_os_calls=1_000_000)
    with tempfile.TemporaryDirectory(dir=os.environ.get("QOR_BENCH_DIR")) as tmp:
        root = pathlib.Path(tmp)
        tree.make_tree(root)
        import qor

        worker = os.environ.get("QOR_PLUMO_WORKER") or str(
            pathlib.Path(qor.__file__).resolve().parent / "qor-plumo-worker")
        runtime = Runtime.open(str(root), worker_path=worker)
        counter = 0

        def search():
            nonlocal counter
            counter += 1
            started = time.perf_counter()
            receipt = runtime.preview(RunRequest(PROGRAM, intent=f"search {counter}", budget=budget))
            elapsed = time.perf_counter() - started
            runtime.discard_preview(receipt.transaction)
            return elapsed

        search()  # the worker pool warm
        fresh, stored = [], []
        for r in range(args.rounds):
            for j in range(tree.FILES):
                (root / tree.file_path(j)).write_text(tree.file_text(j) + f"# round {r}\n")
            fresh.append(search())
            stored.append(search())
        print(f"qor_search over {tree.FILES} files, {args.rounds} rounds: "
              f"fresh contents {statistics.median(fresh) * 1e3:.1f} ms, "
              f"stored contents {statistics.median(stored) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
