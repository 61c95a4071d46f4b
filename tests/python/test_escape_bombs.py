"""Resource bombs through the facade, workers that die, stop or speak garbage, and many runtimes on
one workspace at once. Every attempt ends in its exact error; afterwards the workspace and the
canary beside it are unchanged, this process is alive with its memory near its baseline, and no
descriptor, child or zombie stays behind once the runtime is dropped."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from escape_support import Sandbox, baseline, fake_worker, guard  # noqa: F401 - fixtures
from qor._native import ExecutionBudget, QorExecutionError, QorStaleError, RunMode, RunRequest, Runtime
from test_runtime_run_support import ROOT, WORKER, open_runtime, worker_children

B = ExecutionBudget


@pytest.fixture
def box(tmp_path):
    box = Sandbox(tmp_path, {"a.txt": "a\n", "two-k.txt": "k" * 2000,
                             **{f"d/{i}.txt": str(i) for i in range(5)}})
    return box.snap()


TRACEBACK = "Plumo Runtime failure: Traceback (most recent call last):\n"
DEEP_LIST = "x = 1\nfor i in range({}):\n    x = [x]\nx"

# (row id, program, budget, what the run ends in). A text is the whole message; a compiled pattern
# must match the whole message; a tuple is (start, last line) of a traceback.
BOMBS = [
    ("memory-list", "x = [0] * (10**9)", B(),
     (TRACEBACK, "MemoryError: memory limit exceeded: 16000000000 bytes > 268435456 bytes")),
    ("memory-str", "s = 'a' * (2**40)", B(),
     (TRACEBACK, "MemoryError: memory limit exceeded: 1099511627776 bytes > 268435456 bytes")),
    ("memory-bigint", "x = 2 ** (2**40)", B(),
     (TRACEBACK, "MemoryError: memory limit exceeded: 1099511627776 bytes > 268435456 bytes")),
    ("memory-growth", "l = []\nwhile True:\n    l.append([1] * 1000)", B(max_memory_bytes=32 << 20),
     re.compile(re.escape(TRACEBACK) + r"(.|\n)*\nMemoryError: memory limit exceeded: \d+ bytes > 33554432 bytes")),
    ("memory-uncatchable", "try:\n    x = [0] * (10**9)\nexcept MemoryError:\n    pass\n'survived'", B(),
     (TRACEBACK, "MemoryError: memory limit exceeded: 16000000000 bytes > 268435456 bytes")),
    ("time-loop", "while True:\n    pass", B(max_duration_ms=300),
     re.compile(r"Plumo Runtime failure: TimeoutError: time limit exceeded: [0-9.]+m?s > 300ms")),
    ("time-uncatchable", "while True:\n    try:\n        while True:\n            pass\n    except Exception:\n        pass",
     B(max_duration_ms=300), re.compile(r"Plumo Runtime failure: TimeoutError: time limit exceeded: [0-9.]+m?s > 300ms")),
    ("recursion", "def f(n):\n    return f(n + 1)\nf(0)", B(),
     (TRACEBACK, "RecursionError: maximum recursion depth exceeded")),
    ("recursion-repr", "class A:\n    def __repr__(self):\n        return repr(self)\nrepr(A())", B(),
     (TRACEBACK, "RecursionError: maximum recursion depth exceeded")),
    ("recursion-await", "import asyncio\nasync def f():\n    await f()\nasyncio.run(f())", B(),
     (TRACEBACK, "RecursionError: maximum recursion depth exceeded")),
    ("nesting-source", "(" * 5000 + "1" + ")" * 5000, B(),
     ("Plumo Compile failure: ", "SyntaxError: Source is too deeply nested")),
    ("output-loop", "while True:\n    print('x' * 1000)", B(),
     "execution budget failure: output bytes limit exceeded: 1081344 > 1048576"),
    ("output-one-print", "print('y' * (2 << 20))", B(),
     "execution budget failure: output bytes limit exceeded: 1081344 > 1048576"),
    ("os-calls", "for i in range(5):\n    qor_list()", B(max_os_calls=3),
     "execution budget failure: OS calls limit exceeded: 4 > 3"),
    ("os-calls-default", "f = open('q', 'w')\nfor i in range(20000):\n    f.write('x')", B(max_duration_ms=30000),
     "execution budget failure: OS calls limit exceeded: 10001 > 10000"),
    ("events", "for i in range(17000):\n    qor_read('a.txt')", B(max_os_calls=100000, max_duration_ms=30000),
     "Plumo worker Protocol failure: worker event limit exceeded"),
    ("read-bytes", "open('two-k.txt').read()", B(max_read_bytes=1000),
     "execution budget failure: read bytes limit exceeded: 2000 > 1000"),
    ("write-bytes", "for i in range(20):\n    open(f'f{i}', 'w').write('b' * 100)", B(max_write_bytes=1000),
     "execution budget failure: write bytes limit exceeded: 1100 > 1000"),
    ("write-call", "open('big', 'w').write('b' * (4 << 20) + 'b')", B(),
     "execution budget failure: write call bytes limit exceeded: 4194305 > 4194304"),
    # A call frame has room for what the worker's memory limit lets it build: the bridge refuses.
    ("write-frame", "open('big', 'w').write('b' * (5 << 20))", B(),
     "execution budget failure: write call bytes limit exceeded: 5242880 > 4194304"),
    ("append-copy", "for i in range(3):\n    open('two-k.txt', 'a').write('+')", B(max_read_bytes=1999),
     "execution budget failure: read bytes limit exceeded: 2000 > 1999"),
    ("directory-entries", "qor_list('d')", B(max_directory_entries=3),
     "execution budget failure: directory entries limit exceeded: 5 > 3"),
    ("glob-walk", "qor_glob('**/*')", B(max_directory_entries=6),
     "execution budget failure: directory entries limit exceeded: 8 > 6"),
    ("program-bytes", "#" * (1 << 20) + "\n", B(),
     "execution budget failure: program bytes limit exceeded: 1048577 > 1048576"),
    ("result-bytes", "'z' * (2 << 20)", B(),
     "execution budget failure: result bytes limit exceeded: 2097167 > 1048576"),
    ("exception-bytes", "raise ValueError('e' * 300000)", B(),
     "execution budget failure: exception bytes limit exceeded: 300203 > 262144"),
    ("deep-result", DEEP_LIST.format(200), B(), "Python result depth exceeds converter limit: 201 > 200"),
    ("deeper-result", DEEP_LIST.format(100000), B(max_duration_ms=10000),
     "Python result depth exceeds converter limit: 201 > 200"),
    ("deep-json", "import json\njson.loads('[' * 100000 + ']' * 100000)", B(),
     (TRACEBACK, "json.JSONDecodeError: recursion limit exceeded: line 1 column 201 (char 200)")),
]


def assert_ends_in(error, expected):
    text = str(error)
    if isinstance(expected, tuple):
        start, last = expected
        assert text.startswith(start) and text.rsplit("\n", 1)[-1] == last, text[-500:]
    elif isinstance(expected, re.Pattern):
        assert expected.fullmatch(text), text[-500:]
    else:
        assert text == expected


@pytest.mark.parametrize("program, budget, expected", [r[1:] for r in BOMBS], ids=[r[0] for r in BOMBS])
def test_resource_bomb(box, guard, program, budget, expected):
    rt = open_runtime(box.ws)
    with pytest.raises(QorExecutionError) as failed:
        rt.preview(program, budget=budget)
    assert type(failed.value) is QorExecutionError
    assert_ends_in(failed.value, expected)
    # The runtime goes on serving.
    assert rt.preview("6 * 7").result == 42
    del rt, failed
    box.assert_untouched()


SURVIVORS = [
    # Bombs that a run absorbs: the value the run returns.
    ("catastrophic-regex", "import re\nre.match('(a*)*b', 'a' * 100000)", None),
    ("self-containing-dict", "d = {}\nd[0] = d\nd", {0: "{...}"}),
    ("self-containing-list", "l = [1]\nl.append(l)\nstr(l)", "[1, [...]]"),
    ("recursion-caught", "def f():\n    return f()\ntry:\n    f()\nexcept RecursionError:\n    r = 'caught'\nr", "caught"),
    ("deepest-result", DEEP_LIST.format(49), None),
]


@pytest.mark.parametrize("program, result", [r[1:] for r in SURVIVORS], ids=[r[0] for r in SURVIVORS])
def test_a_bomb_the_run_absorbs(box, guard, program, result):
    rt = open_runtime(box.ws)
    receipt = rt.preview(program, budget=B(max_duration_ms=10000))
    if program.startswith("x = 1"):
        depth, value = 0, receipt.result
        while isinstance(value, list):
            depth, value = depth + 1, value[0]
        assert (depth, value) == (49, 1)
    else:
        assert receipt.result == result
    del rt, receipt
    box.assert_untouched()


ACK_THEN = "send(ACK)\nframe()\n"
SLEEP = "\ntime.sleep(30)"
HUGE_FRAME_MAXIMUM = 268435456  # the default budget's largest event maximum (a call's, capped)
DECODE_FAILED = re.compile(r"Plumo worker Transport failure: worker frame decode failed: frame decode error: .*")

# (row id, what the fake worker does after reading its Configure request, the run's error: the
# whole text, or a pattern for the whole text).
FAKE_WORKERS = [
    ("exits", "sys.exit(0)", "Plumo worker Crashed failure: worker exited before a turn-ending event"),
    ("kills-itself", ACK_THEN + "os.kill(os.getpid(), signal.SIGKILL)",
     "Plumo worker Crashed failure: worker exited before a turn-ending event"),
    ("half-prefix", "raw(b'\\x05\\x00')",
     "Plumo worker Transport failure: worker exited during frame prefix: failed to fill whole buffer"),
    ("half-body", "raw(b'\\x05\\x00\\x00\\x00\\x52')",
     "Plumo worker Transport failure: worker exited during frame body: failed to fill whole buffer"),
    ("huge-length", "raw(b'\\xff\\xff\\xff\\xff')" + SLEEP,
     "Plumo worker Transport failure: worker frame of 4294967295 bytes exceeds request maximum of "
     f"{HUGE_FRAME_MAXIMUM} bytes"),
    ("key-zero", "send(b'\\x00')" + SLEEP, "Plumo worker Transport failure: worker protobuf contains field key zero"),
    ("two-events", "send(ACK + ACK)" + SLEEP,
     "Plumo worker Transport failure: worker protobuf contains multiple event kind fields"),
    ("event-as-varint", "send(varint(10 << 3) + b'\\x01')" + SLEEP,
     "Plumo worker Transport failure: worker event kind field 10 has invalid wire type 0"),
    ("group-wire-type", "send(varint(30 << 3 | 3))" + SLEEP,
     "Plumo worker Transport failure: unsupported worker protobuf wire type 3"),
    ("long-varint", "send(varint(21 << 3) + b'\\xff' * 9 + b'\\x02')" + SLEEP,
     "Plumo worker Transport failure: worker protobuf varint overflows u64"),
    ("truncated-field", "send(msg(10, b'')[:1] + b'\\x05')" + SLEEP,
     "Plumo worker Transport failure: truncated worker protobuf field"),
    ("garbage", "send(bytes((i * 37 + 11) % 256 for i in range(4096)))" + SLEEP,
     re.compile(r"Plumo worker (Transport|Protocol) failure: .+")),
    ("wrong-ack", "send(msg(6, b''))" + SLEEP, "Plumo worker Protocol failure: unexpected child response to configure"),
    ("fatal", "send(msg(11, msg(1, b'boom')))" + SLEEP, "Plumo worker Crashed failure: boom"),
    ("no-kind", ACK_THEN + "send(b'')" + SLEEP, "Plumo worker Protocol failure: child event has no kind"),
    ("ack-in-run", ACK_THEN + "send(ACK)" + SLEEP,
     "Plumo worker Protocol failure: unexpected child event during execution"),
    ("print-stream", ACK_THEN + "send(printed(b'x', stream=2))" + SLEEP,
     "Plumo worker Protocol failure: child emitted an unsupported print stream"),
    ("print-too-large", ACK_THEN + "send(printed(b'x' * 1200000))" + SLEEP,
     "execution budget failure: output bytes limit exceeded: 1200010 > 1048576"),
    ("complete-empty", ACK_THEN + "send(msg(6, b''))" + SLEEP, "Plumo worker Protocol failure: complete event has no value"),
    # Deeper than any value the worker builds under the default recursion limit.
    ("deep-value", ACK_THEN + "v = msg(2, b'')\nfor i in range(2000):\n    v = msg(11, msg(1, v))\n"
     "send(msg(6, msg(1, v)))" + SLEEP, DECODE_FAILED),
    ("event-flood", ACK_THEN + "for i in range(16385):\n    send(printed(b'x'))" + SLEEP,
     "Plumo worker Protocol failure: worker event limit exceeded"),
    ("silent", ACK_THEN + "time.sleep(30)", "Plumo worker Timeout failure: worker wall-clock deadline exceeded"),
]


@pytest.mark.parametrize("script, message", [r[1:] for r in FAKE_WORKERS], ids=[r[0] for r in FAKE_WORKERS])
def test_a_worker_that_misbehaves(box, guard, tmp_path, script, message):
    worker = fake_worker(tmp_path / "fake", script)
    rt = Runtime.open(str(box.ws), worker_path=str(worker))
    with pytest.raises(QorExecutionError) as failed:
        rt.preview("1", budget=B(max_duration_ms=200))
    assert type(failed.value) is QorExecutionError
    assert_ends_in(failed.value, message)
    # A worker's message is cut to 4096 bytes and the ellipsis.
    assert len(str(failed.value).split(" failure: ", 1)[1].encode()) <= 4096 + 3
    # The failed worker is not kept: the process is killed and reaped with the run.
    assert [p for p, (_, name) in worker_children().items() if name == "qor-plumo-worke"] == []
    del rt, failed
    box.assert_untouched()


def stop_idle_worker_during(rt, pid, program, action):
    """Stops the runtime's one idle worker `pid`, runs `program` on another thread, waits until
    the request waits on the worker, runs `action(pid)` and returns the run's exception."""
    os.kill(pid, signal.SIGSTOP)
    outcome = {}

    def run():
        try:
            rt.preview(program, budget=B(max_duration_ms=500))
        except Exception as e:  # noqa: BLE001 - the outcome is what the caller inspects
            outcome["error"] = e

    runner = threading.Thread(target=run)
    runner.start()
    time.sleep(0.3)
    action(pid)
    runner.join(60)
    assert not runner.is_alive()
    return pid, outcome.get("error")


@pytest.mark.parametrize("action, message", [
    (lambda pid: None, "Plumo worker Timeout failure: worker wall-clock deadline exceeded"),
    (lambda pid: os.kill(pid, signal.SIGKILL), "Plumo worker Crashed failure: worker exited before a turn-ending event"),
], ids=["stopped", "killed"])
def test_a_stopped_or_killed_worker(box, guard, action, message):
    others = set(worker_children())
    rt = open_runtime(box.ws)
    rt.discard_preview(rt.preview("1").transaction)
    (pid,) = set(worker_children()) - others
    pid, error = stop_idle_worker_during(rt, pid, "open('x.txt', 'w').write('x')\nwhile True:\n    pass", action)
    assert type(error) is QorExecutionError and str(error) == message
    assert pid not in worker_children()
    assert rt.preview("6 * 7").result == 42
    del rt, error
    box.assert_untouched()


# Every writer reads the shared counter file and writes it back one higher, and adds a file of its
# own. Commits are serialised: a writer whose read went stale is refused at its commit (or, when a
# commit replaced the file before the writer's first read of it, at that read), never lost.
WRITER = "n = int(open('counter.txt').read())\nopen('counter.txt', 'w').write(str(n + 1))\nopen('w{}.txt', 'w').write('{}')\n"
REFUSALS = re.compile(
    r"transaction dependencies are stale \(\d+ conflict\(s\)\)"
    r"|internal VFS failure: snapshot failure: failed to capture snapshot content for counter\.txt: .*")

def write_four(rt, prefix):
    """Four automatic runs of the writer, each named `prefix`-i: (name, state or refusal) each."""
    outcomes = []
    for i in range(4):
        name = f"{prefix}-{i}"
        try:
            receipt = rt.run(RunRequest(WRITER.replace("{}", name), mode=RunMode.AUTO))
            outcomes.append((name, receipt.state))
        except (QorStaleError, QorExecutionError) as e:
            outcomes.append((name, str(e)))
    return outcomes


# The same writer in a process of its own.
PROCESS_WRITER = textwrap.dedent(
    """\
    import sys
    sys.path.insert(0, sys.argv[1])
    from test_escape_bombs import write_four
    from test_runtime_run_support import open_runtime
    print(repr(write_four(open_runtime(sys.argv[2]), "p" + sys.argv[3])))
    """
)


def test_many_runtimes_on_one_workspace_serialise_their_commits(tmp_path, guard):
    box = Sandbox(tmp_path, {"counter.txt": "0"}).snap()
    outcomes, errors, lock = [], [], threading.Lock()

    def failures_kept(target):
        # A thread's exception is only a warning on its own: keep it for the assertion below.
        def run(*args):
            try:
                target(*args)
            except BaseException as error:  # noqa: BLE001 - every failure is reported
                with lock:
                    errors.append((target.__name__, args, repr(error)))
        return run

    @failures_kept
    def thread_writer(t):
        done = write_four(open_runtime(box.ws), f"t{t}")
        with lock:
            outcomes.extend(done)

    env = {**os.environ, "QOR_PLUMO_WORKER": WORKER}
    processes = [subprocess.Popen([sys.executable, "-c", PROCESS_WRITER, str(ROOT / "tests" / "python"),
                                   str(box.ws), str(p)], stdout=subprocess.PIPE, text=True, env=env)
                 for p in range(3)]
    @failures_kept
    def opener():
        # Each open runs start-up recovery under the exclusive lock, while the writers' commits
        # come and go: an open must never take their reservations for abandoned ones.
        for _ in range(8):
            open_runtime(box.ws)

    threads = [threading.Thread(target=thread_writer, args=(t,)) for t in range(4)]
    threads.append(threading.Thread(target=opener))
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for p in processes:
        out = p.communicate(timeout=120)[0]
        assert p.returncode == 0
        outcomes.extend(eval(out))
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert len(outcomes) == 28
    for name, outcome in outcomes:
        assert outcome == "committed" or REFUSALS.fullmatch(outcome), (name, outcome)
    committed = {name for name, outcome in outcomes if outcome == "committed"}
    # Every commit counted once: no update lost, none applied twice.
    assert int((box.ws / "counter.txt").read_text()) == len(committed) >= 1
    assert {p.name for p in box.ws.glob("w*.txt")} == {f"w{name}.txt" for name in committed}
    assert list((box.ws / ".qor-runtime" / "transactions").iterdir()) == []
    assert repr(open_runtime(box.ws)) == "Runtime(engine='native', startup_recovered=0)"
    box.assert_canary_untouched()
