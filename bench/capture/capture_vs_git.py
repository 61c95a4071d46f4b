#!/usr/bin/env python3
"""A no-op preview on a 52,000-node workspace against `git status --porcelain` on the same tree,
both measured in the same invocation, rounds interleaved. Prints both medians, the capture stage
of the preview alone and the ratio preview / git status.

The tree: 40 folders of 24 folders of 53 small files each, and 119 files at the top: 52,000 nodes
with the root. git keeps its repository outside the tree (GIT_DIR), so both sides see exactly the
same nodes; git's index is committed and refreshed first, so its status is the clean no-op one.

    PYTHONPATH=build-release/python /usr/bin/python3 bench/capture/capture_vs_git.py [--rounds N]

Run it on a Release build (scripts/build --release). QOR_PLUMO_WORKER names the worker; by
default the one beside the module in the build tree. QOR_BENCH_DIR names the folder the tree is
made in (default: the system's temporary folder)."""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

TOP, MIDDLE, LEAVES, TOP_FILES = 40, 24, 53, 119
NODES = 1 + TOP + TOP * MIDDLE + TOP * MIDDLE * LEAVES + TOP_FILES
assert NODES == 52000


def make_tree(root: pathlib.Path):
    for t in range(TOP):
        for m in range(MIDDLE):
            folder = root / f"pkg{t:02}" / f"mod{m:02}"
            folder.mkdir(parents=True)
            for leaf in range(LEAVES):
                (folder / f"file{leaf:02}.py").write_text(f"value = {t * 10000 + m * 100 + leaf}\n")
    for f in range(TOP_FILES):
        (root / f"top{f:03}.txt").write_text(f"top {f}\n")


def git(env, *args):
    subprocess.run(["git", *args], env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()

    import qor
    from qor._native import RunRequest, Runtime

    module_dir = pathlib.Path(qor.__file__).resolve().parent
    worker = os.environ.get("QOR_PLUMO_WORKER") or str(module_dir / "qor-plumo-worker")
    with tempfile.TemporaryDirectory(dir=os.environ.get("QOR_BENCH_DIR")) as tmp:
        workspace = pathlib.Path(tmp) / "ws"
        workspace.mkdir()
        make_tree(workspace)
        env = dict(os.environ, GIT_DIR=str(pathlib.Path(tmp) / "repo.git"), GIT_WORK_TREE=str(workspace),
                   GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost",
                   GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@localhost")
        git(env, "init", "-q")
        # No automatic housekeeping: a detached gc would run beside the measured rounds.
        git(env, "config", "gc.auto", "0")
        git(env, "config", "maintenance.auto", "false")
        (pathlib.Path(env["GIT_DIR"]) / "info").mkdir(exist_ok=True)
        (pathlib.Path(env["GIT_DIR"]) / "info" / "exclude").write_text(".qor-runtime/\n")
        git(env, "add", "-A")
        git(env, "commit", "-q", "-m", "tree")
        git(env, "update-index", "--refresh")

        runtime = Runtime.open(str(workspace), worker_path=worker)

        def preview():
            receipt = runtime.preview(RunRequest("None"))
            assert receipt.result is None and not receipt.changes, receipt
            runtime.discard_preview(receipt.transaction)
            return receipt.timings_ns()["snapshot"]

        def status():
            done = subprocess.run(["git", "status", "--porcelain"], env=env, cwd=workspace,
                                  capture_output=True)
            assert done.returncode == 0 and done.stdout == b"", (done.stdout[:200], done.stderr)

        for _ in range(3):  # warm the pool, the page cache and git's index
            preview()
            status()
        qor_s, capture_s, git_s = [], [], []
        for _ in range(args.rounds):
            started = time.perf_counter()
            capture_ns = preview()
            qor_s.append(time.perf_counter() - started)
            capture_s.append(capture_ns / 1e9)
            started = time.perf_counter()
            status()
            git_s.append(time.perf_counter() - started)
        qor_median, qor_best = statistics.median(qor_s), min(qor_s)
        capture_median, capture_best = statistics.median(capture_s), min(capture_s)
        git_median, git_best = statistics.median(git_s), min(git_s)
        load = os.getloadavg()[0]
        print(f"no-op preview vs git status on {NODES} nodes ({args.rounds} rounds, load {load:.1f} "
              f"on {os.cpu_count()} cores):")
        print(f"  Runtime.preview (no-op):     median {qor_median * 1e3:8.2f} ms, best {qor_best * 1e3:8.2f} ms")
        print(f"    of which the capture:      median {capture_median * 1e3:8.2f} ms, best "
              f"{capture_best * 1e3:8.2f} ms ({capture_median / NODES * 1e9:.0f} ns a node)")
        print(f"  git status --porcelain:      median {git_median * 1e3:8.2f} ms, best {git_best * 1e3:8.2f} ms")
        print(f"  ratio (preview / git status): median {qor_median / git_median:.2f}x, "
              f"best {qor_best / git_best:.2f}x (goal <= 1.0x)")


if __name__ == "__main__":
    main()
