#!/usr/bin/env python3
"""qor's preview against a bubblewrap sandbox on the same programs over a project-sized tree,
both measured in the same invocation. The peer is what a user would pick instead: `bwrap` with
an overlay over the project (the project read-only below, a fresh upper directory per request),
python3 inside, and the changes taken from the upper directory afterwards (every file there read
and compared with the project, every whiteout a removal). qor runs each program as a preview
(warm worker pool) and discards it.

The tree: 833 folders (folder i in folder (i - 1) // 3, a ternary tree six to seven deep) and
2,211 Python files (file j in folder j % 833, 40 to 100 lines each), the shape of the capture
benchmark's project tree. The programs:
  tiny      a few lines of arithmetic, no file touched
  edit3     three files read and rewritten
  rename    1,500 files read, a name replaced in the 300 of them that use it
  read-all  every file read
For each: the median latency over --rounds requests, and the throughput of --concurrency
requests at once (threads of this process, each one request after another) over --batches
rounds each, after one untimed round at that concurrency. The tree-wide programs run after the
earlier rounds read the same files.

    scripts/build --release
    scripts/bootstrap --bench      # installs bubblewrap
    PYTHONPATH=build-release/python /usr/bin/python3 bench/sandbox/preview_vs_bwrap.py

QOR_PLUMO_WORKER names the worker (default: the one beside the module); QOR_BENCH_DIR the folder
the tree and the overlays are made in (default: the system's temporary folder). Without a usable
bwrap (not installed, or no user namespaces) the peer is a plain python3 subprocess on a fresh
copy of the tree, and the output says so."""

import argparse
import concurrent.futures
import filecmp
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FOLDERS, FILES = 833, 2211
RENAME_READ, RENAME_EVERY = 1500, 5  # files read by the rename; every fifth of them uses the name


def folder_of(i):
    parts = []
    while i != 0:
        parts.append(f"d{i:03}")
        i = (i - 1) // 3
    return "/".join(reversed(parts))


def file_path(j):
    folder = folder_of(j % FOLDERS)
    return (folder + "/" if folder else "") + f"m{j:04}.py"


def file_text(j):
    lines = [f'"""Module {j}."""', "", "import os", ""]
    uses = j < RENAME_READ and j % RENAME_EVERY == 0
    for k in range(20 + j % 30):
        name = "old_name" if uses and k % 7 == 0 else f"helper_{k}"
        lines.append(f"def f{k}(x):\n    return {name}(x) + {j * 31 + k}")
    return "\n".join(lines) + "\n"


def make_tree(root):
    for i in range(1, FOLDERS):
        (root / folder_of(i)).mkdir(parents=True, exist_ok=True)
    for j in range(FILES):
        (root / file_path(j)).write_text(file_text(j))


WALK = """\
from pathlib import Path
files = []
stack = [Path(".")]
while stack:
    d = stack.pop()
    for p in d.iterdir():
        if p.is_dir():
            stack.append(p)
        else:
            files.append(p)
"""

PROGRAMS = {
    "tiny": ("total = 0\nfor i in range(100):\n    total += i * i\nprint(total)\n", 0),
    "edit3": (
        "from pathlib import Path\n"
        + "".join(
            f"p = Path({file_path(j)!r})\np.write_text(p.read_text().replace('return', 'return  '))\n"
            for j in (1, 2, 3)
        ),
        3,
    ),
    "rename": (
        WALK
        + f"""\
changed = 0
for p in files:
    if int(p.name[1:5]) >= {RENAME_READ}:
        continue
    text = p.read_text()
    if "old_name" in text:
        p.write_text(text.replace("old_name", "new_name"))
        changed += 1
print(changed)
""",
        RENAME_READ // RENAME_EVERY,
    ),
    "read-all": (WALK + "print(sum(len(p.read_text()) for p in files))\n", 0),
}


def bwrap_usable():
    if shutil.which("bwrap") is None:
        return "bwrap is not installed"
    done = subprocess.run(["bwrap", "--unshare-all", "--ro-bind", "/", "/", "true"], capture_output=True)
    if done.returncode != 0:
        return "bwrap cannot start a sandbox here: " + done.stderr.decode(errors="replace").strip()
    return None


def upper_changes(upper, lower):
    """The changes an overlay's upper directory holds: (path, what) for every added or modified
    file and every whiteout, with the new files' bytes read as a diff would read them."""
    changes = []
    for folder, dirs, names in os.walk(upper):
        for name in names + dirs:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, upper)
            st = os.lstat(path)
            if os.path.isdir(path) and not os.path.islink(path):
                if not os.path.exists(os.path.join(lower, rel)):
                    changes.append((rel, "added"))
                continue
            if (st.st_mode & 0o170000) == 0o020000 and st.st_rdev == 0:
                changes.append((rel, "removed"))
                continue
            before = os.path.join(lower, rel)
            if not os.path.exists(before):
                changes.append((rel, "added"))
            elif not filecmp.cmp(path, before, shallow=False):
                changes.append((rel, "modified"))
    return changes


class BwrapPeer:
    name = "bwrap + overlay + python3"

    def __init__(self, tree, scratch):
        self.tree = str(tree)
        self.scratch = scratch
        self.counter = 0
        self.lock = threading.Lock()

    def run(self, program):
        with self.lock:
            self.counter += 1
            n = self.counter
        base = os.path.join(self.scratch, f"overlay-{n}")
        upper, work = base + "/upper", base + "/work"
        os.makedirs(upper)
        os.makedirs(work)
        try:
            done = subprocess.run(
                ["bwrap", "--unshare-all", "--die-with-parent", "--new-session",
                 "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
                 "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin",
                 "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                 "--overlay-src", self.tree, "--overlay", upper, work, "/workspace",
                 "--chdir", "/workspace", "/usr/bin/python3", "-c", program],
                capture_output=True)
            if done.returncode != 0:
                raise RuntimeError(done.stderr.decode(errors="replace"))
            return upper_changes(upper, self.tree)
        finally:
            shutil.rmtree(base)


class CopyPeer:
    name = "python3 on a fresh copy of the tree"

    def __init__(self, tree, scratch):
        self.tree = tree
        self.scratch = scratch
        self.counter = 0
        self.lock = threading.Lock()

    def run(self, program):
        with self.lock:
            self.counter += 1
            n = self.counter
        copy = os.path.join(self.scratch, f"copy-{n}")
        shutil.copytree(self.tree, copy)
        try:
            done = subprocess.run([sys.executable, "-c", program], cwd=copy, capture_output=True)
            if done.returncode != 0:
                raise RuntimeError(done.stderr.decode(errors="replace"))
            changes = []
            for j in range(FILES):
                rel = file_path(j)
                if not filecmp.cmp(os.path.join(copy, rel), os.path.join(self.tree, rel), shallow=False):
                    changes.append((rel, "modified"))
            return changes
        finally:
            shutil.rmtree(copy)


class QorSide:
    name = "qor preview (warm pool)"

    def __init__(self, workspace, worker):
        from qor._native import ExecutionBudget, RunRequest, Runtime

        self.request = RunRequest
        # Room for the tree-wide programs: every file stat'ed and read, well within a minute.
        self.budget = ExecutionBudget(max_duration_ms=600_000, max_os_calls=1_000_000)
        self.runtime = Runtime.open(str(workspace), worker_path=worker)
        self.counter = 0
        self.lock = threading.Lock()

    def run(self, program):
        # A distinct intent each time: requests running at once are distinct transactions.
        with self.lock:
            self.counter += 1
            intent = f"bench {self.counter}"
        receipt = self.runtime.preview(self.request(program, intent=intent, budget=self.budget))
        self.runtime.discard_preview(receipt.transaction)
        return range(receipt.changed_paths)


def median_seconds(side, program, expected, rounds, warmup):
    for _ in range(warmup):
        side.run(program)
    samples = []
    for _ in range(rounds):
        started = time.perf_counter()
        changes = side.run(program)
        samples.append(time.perf_counter() - started)
        if len(changes) != expected:
            raise RuntimeError(f"{side.name}: {len(changes)} changes, {expected} expected")
    return statistics.median(samples)


def throughput(side, program, concurrency, batches):
    # One untimed round at full concurrency first: qor's pool then holds a warm worker for each
    # request at once (the sequential rounds before needed only one), as on a host that has seen
    # this concurrency before.
    barrier = threading.Barrier(concurrency + 1)

    def worker():
        side.run(program)
        barrier.wait()
        barrier.wait()
        for _ in range(batches):
            side.run(program)

    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        futures = [pool.submit(worker) for _ in range(concurrency)]
        barrier.wait()
        started = time.perf_counter()
        barrier.wait()
        for f in futures:
            f.result()
        return concurrency * batches / (time.perf_counter() - started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--batches", type=int, default=4)
    parser.add_argument("--only", choices=sorted(PROGRAMS), action="append")
    args = parser.parse_args()

    import qor

    module_dir = pathlib.Path(qor.__file__).resolve().parent
    worker = os.environ.get("QOR_PLUMO_WORKER") or str(module_dir / "qor-plumo-worker")
    with tempfile.TemporaryDirectory(dir=os.environ.get("QOR_BENCH_DIR")) as tmp:
        tmp = pathlib.Path(tmp)
        # Two copies of one tree: qor's workspace gets its runtime folder, the peer's stays bare.
        for name in ("qor", "peer"):
            (tmp / name).mkdir()
            make_tree(tmp / name)
        (tmp / "scratch").mkdir()
        why_not = bwrap_usable()
        peer = (CopyPeer if why_not else BwrapPeer)(tmp / "peer", str(tmp / "scratch"))
        if why_not:
            print(f"peer: {why_not}; measuring against {peer.name} instead")
        ours = QorSide(tmp / "qor", worker)
        print(f"tree: {FOLDERS} folders, {FILES} files; {args.rounds} rounds, "
              f"{args.concurrency} at once x {args.batches}")
        print(f"{'program':<9} {'qor ms':>9} {'peer ms':>9} {'peer/qor':>8}   "
              f"{'qor req/s':>9} {'peer req/s':>10} {'qor/peer':>8}")
        for name, (program, expected) in PROGRAMS.items():
            if args.only and name not in args.only:
                continue
            q = median_seconds(ours, program, expected, args.rounds, warmup=3)
            p = median_seconds(peer, program, expected, args.rounds, warmup=1)
            qt = throughput(ours, program, args.concurrency, args.batches)
            pt = throughput(peer, program, args.concurrency, args.batches)
            print(f"{name:<9} {q * 1e3:9.1f} {p * 1e3:9.1f} {p / q:8.2f}   "
                  f"{qt:9.1f} {pt:10.1f} {qt / pt:8.2f}", flush=True)


if __name__ == "__main__":
    main()
