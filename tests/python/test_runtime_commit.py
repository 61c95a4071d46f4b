"""Runtime.commit through a real worker on real temporary workspaces: a reviewed preview changes
exactly what CPython 3.11 running the same program on a copy changes; an auto-approved preview
commits directly; stale dependencies, expired grants and wrong arguments are refused; and a
commit killed after its first journal intent is rolled back by the next open."""

import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from qor._native import QorStaleError, QorStateError, ReceiptDetail, RunMode, RunRequest
from test_runtime_run_support import (
    NOW_MS,
    ROOT,
    cpython_tree,
    WORKER,
    make_workspace,
    open_runtime,
    transactions_dir,
    tree,
)

FILES = {
    "README.md": "# sample\n",
    "src/app.py": "def main():\n    return 1\n",
    "src/util.py": "X = 1\n",
    "docs/old.txt": "to be moved\n",
    "keep/me.txt": "untouched\n",
}

# Edits two files and moves a third: the rename asks the balanced policy for review.
EDIT_AND_MOVE = textwrap.dedent(
    """\
    from pathlib import Path
    app = Path("src/app.py")
    app.write_text(app.read_text().replace("return 1", "return 2"))
    with open("src/util.py", "a") as f:
        f.write("Y = 2\\n")
    Path("docs/old.txt").rename("docs/new.txt")
    "edited"
    """
)

CREATE = "open('fresh.txt', 'w').write('fresh\\n')\n"


def test_preview_approve_commit_changes_exactly_the_previewed_paths(tmp_path):
    ws = make_workspace(tmp_path / "ws", FILES)
    expected = cpython_tree(ws, EDIT_AND_MOVE, tmp_path)
    before = tree(ws)
    rt = open_runtime(ws)
    receipt = rt.preview(EDIT_AND_MOVE, detail=ReceiptDetail.FULL)
    assert (receipt.state, receipt.decision) == ("pending_approval", "pending_approval")
    assert "rename" in receipt.risk_flags and receipt.result == "edited"
    assert tree(ws) == before
    changed = {path for path in set(before) | set(expected) if before.get(path) != expected.get(path)}
    assert {path for path, _ in receipt.changes} == changed
    assert receipt.changed_paths == len(changed)

    assert rt.approve(receipt.transaction, "alice", NOW_MS, NOW_MS + 60_000) == "approved"
    committed = rt.commit(receipt.transaction, NOW_MS + 1)
    assert (committed.state, committed.committed) == ("committed", True)
    assert committed.transaction == receipt.transaction
    assert committed.commit_operations >= len(changed) and committed.verified_paths >= 1
    assert tree(ws) == expected
    assert rt.transaction_state(receipt.transaction) == "committed"
    assert list(transactions_dir(ws).iterdir()) == []


def test_an_auto_approved_preview_commits_and_leaves_the_preview_map(tmp_path):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws)
    preview = rt.preview(CREATE)
    assert preview.state == "auto_approved"
    # An id in upper case names the same transaction.
    receipt = rt.commit(preview.transaction.upper(), 0)
    assert receipt.state == "committed" and receipt.transaction == preview.transaction
    assert (ws / "fresh.txt").read_text() == "fresh\n"
    assert rt.discard_preview(preview.transaction) is False
    with pytest.raises(QorStateError, match=f"^transaction {preview.transaction} is not reservable from Committed$"):
        rt.commit(preview.transaction, 0)


def test_a_stale_commit_is_refused_and_changes_nothing(tmp_path):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws)
    # One dependency: the content of README.md, which the program read.
    receipt = rt.preview("n = len(open('README.md').read())\nopen('summary.txt', 'w').write(str(n))\n")
    (ws / "README.md").write_text("# changed by hand\n")
    before = tree(ws)
    with pytest.raises(QorStaleError) as caught:
        rt.commit(receipt.transaction, NOW_MS)
    assert str(caught.value) == "transaction dependencies are stale (1 conflict(s))"
    assert rt.transaction_state(receipt.transaction) == "stale"
    assert tree(ws) == before


def test_commit_trusts_the_callers_time_for_the_grant(tmp_path):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws)
    late = rt.preview("import os\nos.remove('keep/me.txt')\n")
    timely = rt.preview("import os\nos.remove('README.md')\n")
    for receipt in (late, timely):
        assert receipt.state == "pending_approval"
        rt.approve(receipt.transaction, "bob", NOW_MS, NOW_MS + 1000)
    with pytest.raises(QorStateError):
        rt.commit(late.transaction, NOW_MS + 1000)
    assert rt.transaction_state(late.transaction) == "expired"
    assert (ws / "keep/me.txt").exists()
    # Any time before the expiry is accepted, however far from the wall clock.
    assert rt.commit(timely.transaction, NOW_MS + 999).state == "committed"
    assert not (ws / "README.md").exists()


def test_a_pending_transaction_needs_an_approval(tmp_path):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws)
    receipt = rt.preview("import os\nos.remove('README.md')\n")
    with pytest.raises(QorStateError, match=f"^transaction {receipt.transaction} is not reservable from PendingApproval$"):
        rt.commit(receipt.transaction, NOW_MS)
    assert (ws / "README.md").exists()


UNKNOWN = "ab" * 32

COMMIT_ARGUMENT_ERRORS = [
    ((5, 0), TypeError, "commit() argument 'transaction' must be str, not int"),
    (("ab", 0), ValueError, "digest must be 64 hexadecimal bytes, got 2"),
    (("ab" * 31 + "g0", 0), ValueError, "digest contains non-hexadecimal byte at index 62"),
    # The id is parsed before the time is converted.
    (("ab", "x"), ValueError, "digest must be 64 hexadecimal bytes, got 2"),
    ((UNKNOWN, "x"), TypeError, "commit() argument 'now_unix_ms' must be int, not str"),
    ((UNKNOWN, 1.0), TypeError, "commit() argument 'now_unix_ms' must be int, not float"),
    ((UNKNOWN, -1), OverflowError, None),
    ((UNKNOWN, 2**64), OverflowError, None),
    ((UNKNOWN,), TypeError, "commit() missing required argument 'now_unix_ms' (pos 2)"),
    ((UNKNOWN, 2**64 - 1), QorStateError, "unknown transaction: " + UNKNOWN),
]


@pytest.mark.parametrize("args, cls, message", COMMIT_ARGUMENT_ERRORS)
def test_commit_arguments(tmp_path, args, cls, message):
    rt = open_runtime(make_workspace(tmp_path / "ws", FILES))
    with pytest.raises(cls) as caught:
        rt.commit(*args)
    assert type(caught.value) is cls
    if message is not None:
        assert str(caught.value) == message


def test_prepare_commit_arguments(tmp_path):
    rt = open_runtime(make_workspace(tmp_path / "ws", FILES))
    with pytest.raises(TypeError, match=r"^prepare_commit\(\) argument 'transaction' must be str, not bytes$"):
        rt.prepare_commit(b"ab")
    with pytest.raises(ValueError, match="^digest must be 64 hexadecimal bytes, got 63$"):
        rt.prepare_commit(transaction="a" * 63)
    with pytest.raises(QorStateError, match="^unknown transaction: " + UNKNOWN + "$"):
        rt.prepare_commit(UNKNOWN.upper())


# A child process commits 300 new files; the parent kills it once the commit's journal holds a
# whole intent record and the commit has no completion marker yet.
CRASH_CHILD = textwrap.dedent(
    """\
    import sys
    sys.path.insert(0, sys.argv[1])
    from test_runtime_run_support import open_runtime
    from qor._native import RunRequest, RunMode, ExecutionBudget
    rt = open_runtime(sys.argv[2])
    program = "for i in range(300):\\n    open(f'new{i:03}.txt', 'w').write(str(i))\\n"
    rt.run(RunRequest(program, mode=RunMode.AUTO, budget=ExecutionBudget(max_duration_ms=60000)))
    print("finished")
    """
)


def journal_intents(journal):
    """The number of whole intent records in a commit journal (a record: u32 payload length, the
    payload with its tag first, a 32-byte digest)."""
    try:
        data = journal.read_bytes()
    except OSError:
        return 0
    if data[:8] != b"QORLOG01":
        return 0
    at, intents = 8, 0
    while at + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        if at + 4 + length + 32 > len(data):
            break
        intents += length >= 1 and data[at + 4] == 1
        at += 4 + length + 32
    return intents


def kill_mid_commit(ws, intents):
    """One attempt: the transaction id when the child died with at least `intents` intent records
    in its journal and no completion marker, else None."""
    child = subprocess.Popen(
        [sys.executable, "-c", CRASH_CHILD, str(ROOT / "tests" / "python"), str(ws)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env={**os.environ, "QOR_PLUMO_WORKER": WORKER})
    transactions = transactions_dir(ws)
    deadline = time.monotonic() + 120
    caught = None
    while caught is None and child.poll() is None and time.monotonic() < deadline:
        try:
            workspaces = list(transactions.iterdir())
        except OSError:
            continue
        for workspace in workspaces:
            if journal_intents(workspace / "journal") >= intents and not (workspace / "commit-complete").exists():
                child.send_signal(signal.SIGKILL)
                caught = workspace
                break
    child.kill()
    child.communicate()
    if caught is None or not caught.is_dir() or (caught / "commit-complete").exists():
        return None
    return caught.name


@pytest.mark.parametrize("intents", [1, 150])
def test_a_commit_killed_between_its_intents_and_its_marker_is_rolled_back_by_the_next_open(tmp_path, intents):
    for attempt in range(25):
        ws = make_workspace(tmp_path / f"ws{attempt}", FILES)
        before = tree(ws)
        transaction = kill_mid_commit(ws, intents)
        if transaction is not None:
            break
        shutil.rmtree(ws)
    else:
        pytest.fail("the child never died between its journal intents and its marker")
    if intents > 1:
        assert tree(ws) != before  # files of the commit were in place when it died
    rt = open_runtime(ws)
    assert repr(rt) == "Runtime(engine='native', startup_recovered=1)"
    assert tree(ws) == before
    assert rt.transaction_state(transaction) == "failed"
    assert list(transactions_dir(ws).iterdir()) == []
