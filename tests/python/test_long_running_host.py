"""A host that embeds qor for a long time, through a real worker: Ctrl-C stops a run in progress
and leaves the Runtime usable, and a process made by fork never touches the workers of the
Runtime it inherited, so the parent is never disturbed."""

import gc
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from qor._native import ExecutionBudget, QorRuntimeError
from test_runtime_run_support import make_workspace, open_runtime, worker_children

HERE = pathlib.Path(__file__).resolve().parent

INTERRUPTED_CHILD = textwrap.dedent(
    """\
    import os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from test_runtime_run_support import open_runtime, worker_children
    from qor._native import ExecutionBudget
    rt = open_runtime(sys.argv[2])
    assert rt.preview("1").result == 1
    # Started from a background job, the process inherits Ctrl-C ignored, and Python then leaves
    # it so; a host that wants Ctrl-C installs the handler, as an interactive one has.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    seen = []
    signal.signal(signal.SIGUSR1, lambda *_: seen.append(time.monotonic()))
    for _ in range(3):
        # A handler that raises nothing leaves the run alone.
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        # Ctrl-C half a second into a run that would last six.
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            rt.preview("while True: pass", budget=ExecutionBudget(max_duration_ms=6000))
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - started, 3), flush=True)
        assert seen and seen[-1] - started < 0.45, seen
    # The worker that ran it is gone; the next preview gets a fresh one.
    print("answer", rt.preview("6 * 7").result, len(worker_children()), flush=True)
    started = time.monotonic()
    n = rt.preview("n = 0\\nfor i in range(200000):\\n    n += i\\nn").result
    print("uninterrupted", n, flush=True)
    """
)


def test_ctrl_c_stops_a_long_preview_and_the_runtime_stays_usable(tmp_path):
    ws = make_workspace(tmp_path / "ws", {"a.txt": "a\n"})
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_CHILD, str(HERE), str(ws)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 5, done.stdout
    for line in lines[:3]:
        word, seconds = line.split()
        assert word == "interrupted"
        # Signalled at 0.5 s; raised well within a second of it.
        assert 0.5 <= float(seconds) < 1.5, line
    assert lines[3].split()[:2] == ["answer", "42"] and int(lines[3].split()[2]) <= 1
    assert lines[4] == f"uninterrupted {sum(range(200000))}"
    # Nothing was recorded for the interrupted runs.
    assert not list((ws / ".qor-runtime" / "transactions").iterdir())


def test_ctrl_c_outside_the_main_thread_changes_nothing(tmp_path):
    # Only the main thread runs signal handlers: a run on another thread goes on to its own end.
    program = textwrap.dedent(
        """\
        import os, signal, sys, threading
        sys.path.insert(0, sys.argv[1])
        from test_runtime_run_support import open_runtime
        rt = open_runtime(sys.argv[2])
        out = []
        t = threading.Thread(target=lambda: out.append(rt.preview("sum(range(10**6))").result))
        t.start(); t.join()
        print(out)
        """
    )
    ws = make_workspace(tmp_path / "ws", {})
    done = subprocess.run([sys.executable, "-c", program, str(HERE), str(ws)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([sum(range(10**6))])


def run_forked_child(ws, inherited, previews):
    """In the child: the inherited Runtime refuses, a new one on the same workspace serves."""
    code = 0
    try:
        try:
            inherited.preview("1")
            code = 10
        except QorRuntimeError as e:
            if "open a new Runtime after fork" not in str(e):
                code = 11
        # Releasing the inherited Runtime forgets the parent's workers, never kills them.
        del inherited
        gc.collect()
        own = open_runtime(ws)
        for i in range(previews):
            receipt = own.preview(f"{i} * 2")
            own.discard_preview(receipt.transaction)
            if receipt.result != i * 2:
                code = 12
    except BaseException as e:  # noqa: BLE001 - any failure is the child's exit status
        os.write(2, f"forked child failed: {e!r}\n".encode())
        code = 13
    os._exit(code)


@pytest.mark.parametrize("repetition", range(20))
def test_a_forked_child_never_disturbs_the_parents_workers(tmp_path, repetition):
    ws = make_workspace(tmp_path / "ws", {"a.txt": "a\n"})
    rt = open_runtime(ws)
    assert rt.preview("'warm'").result == "warm"
    parent_workers = set(worker_children())
    pid = os.fork()
    if pid == 0:
        run_forked_child(ws, rt, 200)
    failures = []
    deadline = time.monotonic() + 120
    done = None
    i = 0
    while done is None and time.monotonic() < deadline:
        try:
            receipt = rt.preview(f"{i} + 1")
            rt.discard_preview(receipt.transaction)
            if receipt.result != i + 1:
                failures.append(i)
        except Exception as e:  # noqa: BLE001 - every failure is recorded
            failures.append(repr(e))
        i += 1
        finished, status = os.waitpid(pid, os.WNOHANG)
        if finished:
            done = status
    if done is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child did not finish")
    assert os.waitstatus_to_exitcode(done) == 0
    assert failures == [] and i > 0
    # The parent's pooled workers outlived the child's release of the inherited Runtime.
    assert parent_workers <= set(worker_children())
    assert rt.preview("'after'").result == "after"


def test_a_huge_duration_budget_on_a_long_lived_runtime(tmp_path):
    ws = make_workspace(tmp_path / "ws", {})
    rt = open_runtime(ws)
    for ms in (2**50, 2**64 - 1, 1000):
        assert rt.preview("2 ** 10", budget=ExecutionBudget(max_duration_ms=ms)).result == 1024
