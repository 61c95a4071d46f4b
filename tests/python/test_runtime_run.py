"""Runtime.run and Runtime.preview through a real worker on real temporary workspaces: what a
preview leaves (nothing on disk), what an automatic run commits, how the arguments are converted
and refused, how the budget reaches the engine, and what a crashing worker, a long program and
the release of the last Runtime do to this process."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from qor._native import (
    ExecutionBudget,
    QorExecutionError,
    QorStateError,
    ReceiptDetail,
    RunMode,
    RunRequest,
)
from test_runtime_run_support import ROOT, WORKER, make_workspace, open_runtime, tree, worker_children

FILES = {"notes.txt": "old notes\n", "src/app.py": "print('app')\n"}

CREATE = textwrap.dedent(
    """\
    from pathlib import Path
    Path("made.txt").write_text("made\\n")
    Path("notes.txt").read_text().upper()
    """
)


@pytest.fixture
def workspace(tmp_path):
    return make_workspace(tmp_path / "ws", FILES)


@pytest.fixture
def runtime(workspace):
    return open_runtime(workspace)


def test_preview_of_source_text_is_compact_and_leaves_the_workspace_alone(workspace, runtime):
    before = tree(workspace)
    receipt = runtime.preview(CREATE)
    assert (receipt.state, receipt.decision, receipt.committed) == ("auto_approved", "auto_approved", False)
    assert receipt.result == "OLD NOTES\n" and receipt.result_repr == repr("OLD NOTES\n")
    assert receipt.changes == [] and receipt.changed_paths == 1
    assert (receipt.commit_operations, receipt.verified_paths, receipt.cleanup_pending) == (None, None, False)
    assert receipt.risk_flags == [] and receipt.deny_reason is None
    assert tree(workspace) == before
    # Only the process-local preview map knows it.
    assert runtime.transaction_state(receipt.transaction) == "auto_approved"
    assert runtime.discard_preview(receipt.transaction) is True
    with pytest.raises(QorStateError, match="^unknown transaction: " + receipt.transaction + "$"):
        runtime.transaction_state(receipt.transaction)


def test_preview_source_text_takes_intent_detail_and_budget(runtime):
    receipt = runtime.preview(CREATE, intent="make a file", detail=ReceiptDetail.FULL,
                              budget=ExecutionBudget(max_os_calls=50))
    assert receipt.changes == [("made.txt", "create")]
    # The same program with other keywords is another transaction.
    other = runtime.preview(CREATE, detail=ReceiptDetail.FULL, budget=ExecutionBudget(max_os_calls=50))
    assert other.transaction != receipt.transaction


def test_the_defaults_of_preview_are_those_of_a_plain_request(runtime):
    # COMPACT detail and the default budget: the same transaction as the explicit forms, which
    # therefore collides with the preview still in the map.
    first = runtime.preview(CREATE)
    for again in (
        lambda: runtime.preview(CREATE, intent=None, detail=None, budget=None),
        lambda: runtime.preview(CREATE, detail=ReceiptDetail.COMPACT, budget=ExecutionBudget()),
        lambda: runtime.preview(RunRequest(CREATE)),
        lambda: runtime.run(RunRequest(CREATE, mode=RunMode.PREVIEW)),
    ):
        with pytest.raises(QorStateError, match=first.transaction):
            again()
    assert runtime.discard_preview(first.transaction)
    assert runtime.preview(RunRequest(CREATE, budget=ExecutionBudget())).transaction == first.transaction


def test_preview_of_an_automatic_request_only_previews(workspace, runtime):
    before = tree(workspace)
    receipt = runtime.preview(RunRequest(CREATE, mode=RunMode.AUTO, detail=ReceiptDetail.FULL))
    assert receipt.state == "auto_approved" and not receipt.committed
    assert receipt.changes == [("made.txt", "create")]
    assert tree(workspace) == before
    assert runtime.transaction_state(receipt.transaction) == "auto_approved"


def test_automatic_run_commits_in_the_same_call(workspace, runtime):
    before = tree(workspace)
    receipt = runtime.run(RunRequest(CREATE, mode=RunMode.AUTO))
    assert (receipt.state, receipt.committed) == ("committed", True)
    assert receipt.commit_operations >= 1 and receipt.verified_paths >= 1
    assert receipt.cleanup_pending is False
    assert 0 < receipt.commit_ns <= receipt.total_ns
    after = tree(workspace)
    assert after == {**before, "made.txt": ("file", after["made.txt"][1], b"made\n")}
    assert runtime.transaction_state(receipt.transaction) == "committed"
    assert list((workspace / ".qor-runtime" / "transactions").iterdir()) == []


def test_run_in_preview_mode_previews(workspace, runtime):
    before = tree(workspace)
    receipt = runtime.run(RunRequest(CREATE))
    assert receipt.state == "auto_approved" and tree(workspace) == before


def test_a_denied_request_is_recorded_and_shows_its_reason(workspace, runtime):
    program = textwrap.dedent(
        """\
        try:
            open(".env", "w").write("SECRET=1")
        except PermissionError as e:
            print("refused:", e)
        """
    )
    receipt = runtime.run(RunRequest(program, mode=RunMode.AUTO))
    assert (receipt.state, receipt.decision) == ("denied", "denied")
    assert receipt.deny_reason == "protected_access_attempt"
    assert receipt.stdout == "refused: [Errno 13] Permission denied: '.env'\n"
    assert receipt.denied_accesses == 1
    assert runtime.transaction_state(receipt.transaction) == "denied"
    assert not (workspace / ".env").exists()


REQ = RunRequest("1")

ARGUMENT_ERRORS = [
    # (call, exception class, exact message)
    (lambda rt: rt.run("1"), TypeError, "run() argument 'request' must be RunRequest, not str"),
    (lambda rt: rt.run(), TypeError, "run() missing required argument 'request' (pos 1)"),
    (lambda rt: rt.run(REQ, REQ), TypeError, "run() takes at most 1 argument (2 given)"),
    (lambda rt: rt.preview(42), TypeError, "preview() requires a RunRequest or source-code str"),
    (lambda rt: rt.preview(b"1"), TypeError, "preview() requires a RunRequest or source-code str"),
    # A str all the same: it cannot be encoded, and says so.
    (lambda rt: rt.preview("\udc80"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
    (lambda rt: rt.preview(REQ, detail=ReceiptDetail.FULL), TypeError,
     "intent, detail, and budget are only valid when preview() receives source code"),
    (lambda rt: rt.preview(REQ, intent="why"), TypeError,
     "intent, detail, and budget are only valid when preview() receives source code"),
    (lambda rt: rt.preview(REQ, budget=ExecutionBudget()), TypeError,
     "intent, detail, and budget are only valid when preview() receives source code"),
    (lambda rt: rt.preview("1", intent=5), TypeError, "preview() argument 'intent' must be str, not int"),
    (lambda rt: rt.preview("1", detail=1), TypeError,
     "preview() argument 'detail' must be ReceiptDetail, not int"),
    (lambda rt: rt.preview("1", detail=RunMode.AUTO), TypeError,
     "preview() argument 'detail' must be ReceiptDetail, not builtins.RunMode"),
    (lambda rt: rt.preview("1", budget={}), TypeError,
     "preview() argument 'budget' must be ExecutionBudget, not dict"),
    # Converted in the order intent, detail, budget, request.
    (lambda rt: rt.preview(42, intent=5, detail=5, budget=5), TypeError,
     "preview() argument 'intent' must be str, not int"),
    (lambda rt: rt.preview(42, detail=5, budget=5), TypeError,
     "preview() argument 'detail' must be ReceiptDetail, not int"),
    (lambda rt: rt.preview(REQ, budget=5), TypeError,
     "preview() argument 'budget' must be ExecutionBudget, not int"),
    (lambda rt: rt.preview("1", "x"), TypeError, "preview() takes exactly 1 positional argument (2 given)"),
    (lambda rt: rt.preview(code="1"), TypeError, "preview() missing required argument 'request' (pos 1)"),
    (lambda rt: rt.preview("1", code="1"), TypeError, "'code' is an invalid keyword argument for preview()"),
]


@pytest.mark.parametrize("call, cls, message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_anything_runs(workspace, runtime, call, cls, message):
    store = workspace / ".qor-runtime" / "data"
    before = {p: p.stat().st_size for p in store.rglob("*") if p.is_file()}
    with pytest.raises(cls) as caught:
        call(runtime)
    assert str(caught.value) == message and type(caught.value) is cls
    assert {p: p.stat().st_size for p in store.rglob("*") if p.is_file()} == before


def test_preview_accepts_the_request_by_keyword_and_explicit_none(runtime):
    assert runtime.preview(request=RunRequest("6 * 7"), intent=None, detail=None, budget=None).result == 42


@pytest.mark.parametrize("milliseconds, shown", [(1500, "1.5s"), (1000, "1s"), (250, "250ms")])
def test_the_duration_cap_reaches_the_engine_in_seconds_and_nanoseconds(runtime, milliseconds, shown):
    budget = ExecutionBudget(max_duration_ms=milliseconds)
    with pytest.raises(QorExecutionError, match=r"TimeoutError: time limit exceeded: \S+ > " + shown.replace(".", r"\.") + "$"):
        runtime.preview("while True:\n    pass\n", budget=budget)


def test_another_thread_runs_while_a_program_executes(runtime):
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.05)
        at_start = counted[0]
        started = time.monotonic()
        with pytest.raises(QorExecutionError, match="time limit exceeded"):
            runtime.preview("while True:\n    pass\n", budget=ExecutionBudget(max_duration_ms=1000))
        elapsed = time.monotonic() - started
        during = counted[0] - at_start
    finally:
        stop.set()
        counter.join()
    assert elapsed >= 1.0
    # Holding the interpreter lock for the whole second would leave the counter (nearly) still.
    assert during > 10000


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_killed_worker_fails_the_run_and_the_next_run_works(workspace, runtime):
    data = workspace / ".qor-runtime" / "data"
    gc.collect()
    before_workers = set(worker_children())
    store_files = lambda: {p.name: p.read_bytes() for p in data.iterdir() if p.is_file()}
    store_before = store_files()
    outcome = {}

    def run():
        try:
            outcome["receipt"] = runtime.run(
                RunRequest("from pathlib import Path\nPath('x.txt').write_text('x')\nwhile True:\n    pass\n",
                           mode=RunMode.AUTO, budget=ExecutionBudget(max_duration_ms=120000)))
        except Exception as e:  # noqa: BLE001 - the failure is what the test inspects
            outcome["error"] = e

    runner = threading.Thread(target=run)
    runner.start()
    # The worker is inside the program once it has spent a second of processor time in it
    # (starting takes a small fraction of that); a kill before the request has reached it
    # would be a broken pipe instead.
    deadline = time.monotonic() + 120
    busy = set()
    while not busy and time.monotonic() < deadline:
        busy = {pid for pid in set(worker_children()) - before_workers if cpu_seconds(pid) >= 1.0}
        time.sleep(0.02)
    assert busy, "no worker process ran the program"
    for pid in busy:
        os.kill(pid, signal.SIGKILL)
    runner.join(60)
    assert not runner.is_alive()
    error = outcome.get("error")
    assert type(error) is QorExecutionError, outcome
    assert str(error).startswith("Plumo worker Crashed failure: ")
    assert store_files() == store_before  # no record
    assert not (workspace / "x.txt").exists()
    assert runtime.preview("6 * 7").result == 42


RELEASE_CHILD = textwrap.dedent(
    """\
    import gc, os, sys
    sys.path.insert(0, sys.argv[1])
    from test_runtime_run_support import open_runtime, children
    from qor._native import RunRequest, RunMode
    rt = open_runtime(sys.argv[2])
    for i in range(3):
        rt.preview(f"{i} + 1")
    rt.run(RunRequest("open('a.txt', 'w').write('a')", mode=RunMode.AUTO))
    workers = children()
    assert workers, "no idle worker to release"
    del rt
    gc.collect()
    left = children()
    print(sorted(workers), sorted(left))
    for pid in workers:
        assert not os.path.exists(f"/proc/{pid}"), (pid, open(f"/proc/{pid}/stat").read())
    assert left == {}, left
    """
)


def test_dropping_the_last_runtime_leaves_no_child_and_no_zombie(workspace):
    # In a process of its own, so that no runtime of another test is alive beside it.
    done = subprocess.run(
        [sys.executable, "-c", RELEASE_CHILD, str(ROOT / "tests" / "python"), str(workspace)],
        capture_output=True, text=True, timeout=300,
        env={**os.environ, "QOR_PLUMO_WORKER": WORKER})
    assert done.returncode == 0, done.stdout + done.stderr
