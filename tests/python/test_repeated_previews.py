"""Previews over the same files, one after another and several at once, through a real worker on
a real temporary workspace: the contents a discarded preview captured stay stored for the next
one, which stores none of them anew (the same blob files, the same inodes), whatever the size of
the tree, while what the program wrote goes with its preview; and
the workers of eight previews at once all stay pooled for the next eight."""

import os
import pathlib
import subprocess
import threading

import pytest

from qor._native import ExecutionBudget, RunRequest
from test_runtime_run_support import make_workspace, open_runtime, worker_children

READ_ALL = """\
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
total = 0
for p in files:
    total += len(p.read_text())
Path("summary.txt").write_text(str(total))
total
"""


# A loaded machine may take seconds over a few hundred files: a generous bound, no speed check.
BUDGET = ExecutionBudget(max_duration_ms=120_000)


def request(intent="repeated preview"):
    return RunRequest(READ_ALL, intent=intent, budget=BUDGET)


def blob_files(workspace):
    """{digest hex: inode} of the workspace's protected blob store."""
    root = pathlib.Path(workspace) / ".qor-runtime" / "data" / "blobs"
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            if not name.startswith("."):
                path = os.path.join(dirpath, name)
                found[os.path.basename(dirpath) + name] = os.lstat(path).st_ino
    return found


def b3(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.decode().strip()


@pytest.mark.parametrize("files", [20, 600])
def test_a_repeated_preview_stores_nothing_new(tmp_path, files):
    # Either side of the size at which discarded previews once kept all or nothing of their blobs.
    contents = {f"pkg{i % 7}/sub{i % 3}/m{i}.py": f"value = {i}\n" * (1 + i % 5) for i in range(files)}
    workspace = make_workspace(tmp_path / "ws", contents)
    expected = sum(len(text) for text in contents.values())
    captured = {b3(text.encode()) for text in contents.values()}
    summary = b3(str(expected).encode())
    assert summary not in captured
    runtime = open_runtime(workspace)
    first = runtime.preview(request())
    assert first.result == expected
    runtime.discard_preview(first.transaction)
    after_first = blob_files(workspace)
    # Every content read stays stored; the summary the program wrote went with its preview.
    assert captured <= set(after_first)
    assert summary not in after_first
    for _ in range(3):
        again = runtime.preview(request())
        assert again.result == expected
        runtime.discard_preview(again.transaction)
        now = blob_files(workspace)
        assert {d: now.get(d) for d in captured} == {d: after_first[d] for d in captured}
        assert summary not in now


def test_eight_previews_at_once_leave_eight_idle_workers(tmp_path):
    workspace = make_workspace(tmp_path / "ws", {f"m{i}.py": f"v = {i}\n" for i in range(40)})
    runtime = open_runtime(workspace)
    start = threading.Barrier(8)
    failures = []

    count = iter(range(1 << 30))

    def one():
        try:
            intent = f"preview {next(count)}"
            start.wait()
            receipt = runtime.preview(request(intent))
            runtime.discard_preview(receipt.transaction)
        except Exception as e:  # reported below, with the others
            failures.append(e)

    def round_of_eight():
        threads = [threading.Thread(target=one) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        return set(worker_children())

    # However the eight overlapped, no more workers were started than ran at once, and every one
    # of them stays idle for the next round: none is dropped on its return.
    seen = round_of_eight()
    assert 1 <= len(seen) <= 8
    for _ in range(3):
        now = round_of_eight()
        assert now >= seen and len(now) <= 8
        seen = now
