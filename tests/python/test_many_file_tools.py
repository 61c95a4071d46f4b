"""The tools that read many files (qor_search over a folder, qor_copy of a tree) capture their
files on helper threads ahead of the walk, through a real worker on a real temporary workspace:
the answers equal CPython's reading of the same tree and the one-file-at-a-time answers, even when
the search stops early; every content read is a durable blob, held by the preview while it
lives, before the call returns; and discarding the preview releases every hold the helpers took."""

import os
import pathlib
import subprocess
import time

from qor._native import ExecutionBudget, RunRequest
from test_runtime_run_support import make_workspace, open_runtime

BUDGET = ExecutionBudget(max_duration_ms=120_000, max_os_calls=100_000)


def tree_contents():
    """About 300 files in nested folders: some match "needle" on a few lines, some twice on a line
    or past a multi-byte character, some are empty or not UTF-8 (skipped by the search)."""
    files = {}
    for i in range(300):
        folder = f"pkg/a{i % 5}/b{i % 4}" + ("/c" if i % 3 == 0 else "")
        if i % 50 == 7:
            content = b"\xff\xfe needle in no text\n"
        elif i % 41 == 0:
            content = b""
        else:
            lines = [f"line {k} of file {i}" for k in range(3 + i % 9)]
            if i % 4 == 0:
                lines[i % len(lines)] += " needle"
            if i % 6 == 1:
                lines[-1] = "é needle and needle again"
            content = ("\n".join(lines) + "\n").encode()
        files[f"{folder}/f{i:03}.txt"] = content
    return files


def expected_matches(contents):
    """(path, line, column) of the first "needle" on each line, from CPython."""
    found = set()
    for path, data in contents.items():
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        for number, line in enumerate(text.split("\n"), 1):
            at = line.find("needle")
            if at >= 0:
                found.add((path, number, at + 1))
    return found


def b3sums(contents):
    digests = {}
    for path, data in contents.items():
        done = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
        digests[path] = done.stdout.decode().strip()
    return digests


def data_dir(workspace):
    return pathlib.Path(workspace) / ".qor-runtime" / "data"


def stored_blobs(workspace):
    root = data_dir(workspace) / "blobs"
    return {os.path.basename(d) + n for d, _, names in os.walk(root) for n in names
            if not n.startswith(".")}


def held_digests(workspace):
    """Every digest in the hold files of the data directory."""
    held = set()
    for f in (data_dir(workspace) / "holds").iterdir():
        data = f.read_bytes()
        held.update(data[at:at + 32].hex() for at in range(0, len(data) - 31, 32))
    return held


SEARCH = """\
walk = qor_search('needle', 'pkg', max_results=100000)
print(len(walk))
first = qor_search('needle', 'pkg', max_results=1)
one_at_a_time = []
for r in walk:
    for s in qor_search('needle', str(r['path'])):
        if s not in one_at_a_time:
            one_at_a_time.append(s)
[[str(r['path']), r['line'], r['column'], r['text']] for r in walk], first == walk[:1], \\
    sorted(map(str, one_at_a_time)) == sorted(map(str, walk))
"""


def test_search_answers_like_a_serial_read_and_holds_until_discarded(tmp_path):
    contents = tree_contents()
    workspace = make_workspace(tmp_path / "ws", contents)
    digests = b3sums(contents)
    runtime = open_runtime(workspace)
    receipt = runtime.preview(RunRequest(SEARCH, intent="search the tree", budget=BUDGET))
    walk, first_is_first, serial_equal = receipt.result
    assert first_is_first and serial_equal
    got = {(path.removeprefix("/workspace/"), line, column) for path, line, column, _ in walk}
    assert got == expected_matches(contents)
    assert len(walk) == len(got)
    # Every file the search read is stored and held by the live preview.
    readable = {p for p, d in contents.items() if not d.startswith(b"\xff")}
    wanted = {digests[p] for p in readable}
    assert wanted <= stored_blobs(workspace)
    assert wanted <= held_digests(workspace)
    runtime.discard_preview(receipt.transaction)
    assert not (wanted & held_digests(workspace))


COPY = """\
from pathlib import Path
qor_copy('pkg', 'copy', recursive=True)
files = []
stack = [Path('pkg')]
while stack:
    d = stack.pop()
    for p in d.iterdir():
        if p.is_dir():
            stack.append(p)
        else:
            files.append(p)
same = all(Path('copy', str(p).split('pkg/', 1)[1]).read_bytes() == p.read_bytes() for p in files)
len(files), same
"""


def test_copy_of_a_tree_is_its_files_and_holds_until_discarded(tmp_path):
    contents = tree_contents()
    workspace = make_workspace(tmp_path / "ws", contents)
    digests = b3sums(contents)
    runtime = open_runtime(workspace)
    receipt = runtime.preview(RunRequest(COPY, intent="copy the tree", budget=BUDGET))
    assert receipt.result == (len(contents), True)
    wanted = set(digests.values())
    assert wanted <= stored_blobs(workspace)
    assert wanted <= held_digests(workspace)
    runtime.discard_preview(receipt.transaction)
    assert not (wanted & held_digests(workspace))
    # The copy, committed, is byte for byte the tree.
    receipt = runtime.preview(RunRequest(COPY, intent="copy the tree again", budget=BUDGET))
    assert runtime.commit(receipt.transaction, int(time.time() * 1000)).state == "committed"
    for path, data in contents.items():
        assert (workspace / "copy" / path.removeprefix("pkg/")).read_bytes() == data
    assert not (set(digests.values()) & held_digests(workspace))
