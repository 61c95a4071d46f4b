"""Scripted workers that stop reading while the host writes to them: before a program larger than
a pipe holds, before a large read answer, and while flooding their output. Each run ends at its
deadline, plus a little, with the Timeout failure; the worker is killed and reaped; the next
preview on the same Runtime runs in a real worker. Ctrl-C during such a write raises
KeyboardInterrupt as promptly as during a wait for an event. A worker that writes more than a
pipe holds before it reads its program is drained meanwhile, and its run completes.

The scripted worker speaks the frames through wire_messages.proto, compiled with protoc for
python3-protobuf. It answers --version itself; started to serve, it misbehaves only when the
test has armed it (it removes the arming file), and otherwise becomes the real worker by exec."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from escape_support import Sandbox, baseline, guard  # noqa: F401 - fixtures
from qor._native import ExecutionBudget, QorExecutionError, Runtime
from test_runtime_run_support import WORKER, children, worker_children

HERE = pathlib.Path(__file__).resolve().parent
PROTO = HERE / "wire_messages.proto"

BIG = 1 << 20  # the read answer: 1 MiB, sixteen times what a pipe holds
LARGE_PROGRAM = "x = 1\n" + "#" * 200000 + "\n"
DURATION_MS = 500
# The run's allowance: its max duration plus one second.
ALLOWANCE = DURATION_MS / 1000 + 1
# How far past its deadline a run may end: the waits run in slices of 50 ms, and the kill and
# reap of the worker follow; the rest is room for a loaded machine.
SLACK = 2.0
TIMEOUT = "Plumo worker Timeout failure: worker wall-clock deadline exceeded"

HEAD = r'''#!/usr/bin/python3
import os, struct, sys, time
if sys.argv[1:] == ["--version"]:
    print("scripted 0.0.22")
    sys.exit(0)
MARKS = {marks!r}
try:
    os.unlink(os.path.join(MARKS, "armed"))
except FileNotFoundError:
    os.execv({real!r}, [{real!r}, "subprocess"])
sys.path.insert(0, {schema!r})
import wire_messages_pb2 as w
inp, out = sys.stdin.buffer, sys.stdout.buffer

def mark(name):
    """Leaves this process's id and the monotonic time (shared by every process) for the test."""
    with open(os.path.join(MARKS, name), "w") as f:
        f.write(f"{{os.getpid()}} {{time.monotonic()!r}}")

def request():
    (n,) = struct.unpack("<I", inp.read(4))
    return w.WorkerRequest.FromString(inp.read(n))

def send(**event):
    body = w.ChildEvent(**event).SerializeToString()
    out.write(struct.pack("<I", len(body)) + body)
    out.flush()

def ack():
    send(ack=w.Empty())

def read_big():
    send(os_call=w.OsCall(call_id=0, read_text="/workspace/big.txt"))

def flood():
    while True:
        send(print=w.Print(stream=1, text="f" * 4096))

assert request().HasField("configure")
mark("acked")
'''

# (row id, what the worker does after it has read Configure and marked the time; a run that
# stops reading then never reads again).
SHAPES = [
    ("before-a-large-program", "ack()\ntime.sleep(120)"),
    ("before-a-large-read-answer", "ack()\nrequest()\nread_big()\ntime.sleep(120)"),
    ("flooding-before-a-large-program", "ack()\nflood()"),
    ("flooding-before-a-large-read-answer", "ack()\nrequest()\nread_big()\nflood()"),
]


@pytest.fixture(scope="module")
def schema(tmp_path_factory):
    """The folder holding wire_messages_pb2, compiled from the test schema."""
    out = tmp_path_factory.mktemp("schema")
    subprocess.run(["protoc", f"--proto_path={PROTO.parent}", f"--python_out={out}", PROTO.name],
                   check=True)
    return out


class Scripted:
    """A scripted worker executable in `root`, with the folder of its marks; `arm` makes the next
    worker it starts play `script`."""

    def __init__(self, root, schema, script):
        self.marks = pathlib.Path(root) / "marks"
        self.marks.mkdir(parents=True)
        self.path = pathlib.Path(root) / "bin" / "qor-plumo-worker"
        self.path.parent.mkdir()
        self.path.write_text(HEAD.format(marks=str(self.marks), real=WORKER, schema=str(schema))
                             + script + "\n")
        self.path.chmod(0o755)

    def arm(self):
        for mark in self.marks.iterdir():
            mark.unlink()
        (self.marks / "armed").write_text("")

    def mark(self, name):
        pid, at = (self.marks / name).read_text().split()
        return int(pid), float(at)


@pytest.fixture
def box(tmp_path):
    return Sandbox(tmp_path / "box", {"a.txt": "a\n", "big.txt": "b" * BIG}).snap()


def assert_gone(pid):
    """The process is neither running nor a zombie, and no worker of this process is left."""
    assert pid not in children()
    assert worker_children() == {}


def assert_real_worker_serves(rt):
    """The next preview runs in a real worker, which reads the file through the host."""
    receipt = rt.preview("t = open('big.txt').read()\nprint(t[:3])\nlen(t)")
    assert (receipt.result, receipt.stdout) == (BIG, "bbb\n")
    rt.discard_preview(receipt.transaction)


@pytest.mark.parametrize("script", [s for _, s in SHAPES], ids=[i for i, _ in SHAPES])
def test_a_worker_that_stops_reading_ends_the_run_at_its_deadline(box, guard, tmp_path, schema, script):
    worker = Scripted(tmp_path / "scripted", schema, script)
    rt = Runtime.open(str(box.ws), worker_path=str(worker.path))
    assert worker_children() == {}
    worker.arm()
    with pytest.raises(QorExecutionError) as failed:
        rt.preview(LARGE_PROGRAM, budget=ExecutionBudget(max_duration_ms=DURATION_MS))
    ended = time.monotonic()
    assert type(failed.value) is QorExecutionError and str(failed.value) == TIMEOUT
    # The deadline starts when the host has the worker's acknowledgement, after the mark.
    pid, acked = worker.mark("acked")
    assert ALLOWANCE <= ended - acked < ALLOWANCE + SLACK, ended - acked
    assert_gone(pid)
    assert_real_worker_serves(rt)
    del rt, failed
    box.assert_untouched()


CHATTY = """ack()
for i in range(20):
    send(print=w.Print(stream=1, text=chr(97 + i) * 100000))
assert request().HasField("run")
send(complete=w.Complete(value=w.PlumoObject(int_value=7)))
assert request().HasField("reset")
mark("done")
ack()
"""


def test_a_worker_that_writes_before_it_reads_is_drained_while_the_host_writes(box, guard, tmp_path, schema):
    # Two megabytes of printed text before the worker reads a program of 200 kB: neither side
    # can finish its write unless the host reads while it writes.
    worker = Scripted(tmp_path / "scripted", schema, CHATTY)
    rt = Runtime.open(str(box.ws), worker_path=str(worker.path))
    worker.arm()
    budget = ExecutionBudget(max_duration_ms=60000, max_output_bytes=4 << 20)
    receipt = rt.preview(LARGE_PROGRAM, budget=budget)
    assert receipt.result == 7
    assert receipt.stdout == "".join(chr(97 + i) * 100000 for i in range(20))
    rt.discard_preview(receipt.transaction)
    # The scripted worker acknowledged its reset and exited: the pool drops it at the next
    # check-out, and a real worker serves.
    pid, _ = worker.mark("done")
    until = time.monotonic() + 30
    while children().get(pid, ("Z",))[0] != "Z" and time.monotonic() < until:
        time.sleep(0.01)
    assert_real_worker_serves(rt)
    assert pid not in children()
    del rt, receipt
    box.assert_untouched()


INTERRUPTED_CHILD = textwrap.dedent(
    """\
    import os, pathlib, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from qor._native import ExecutionBudget, Runtime
    from test_runtime_run_support import worker_children
    marks = pathlib.Path(sys.argv[3])
    rt = Runtime.open(sys.argv[2], worker_path=sys.argv[4])
    # Started from a background job, the process inherits Ctrl-C ignored; a host that wants
    # Ctrl-C installs Python's handler, as an interactive one has.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    program = "x = 1\\n" + "#" * 200000 + "\\n"
    for shape in sys.argv[5:]:
        (marks / "shape").write_text(shape)
        (marks / "armed").write_text("")
        sent = []

        def interrupt():
            # Once the worker has stopped reading and the host is well inside its write.
            while not (marks / "stuck").exists():
                time.sleep(0.005)
            time.sleep(0.3)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt).start()
        try:
            rt.preview(program, budget=ExecutionBudget(max_duration_ms=60000))
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - sent[0], 3), flush=True)
        (marks / "stuck").unlink()
    print("answer", rt.preview("6 * 7").result, len(worker_children()), flush=True)
    """
)

# Both shapes in one worker script: the shape file names which.
TWO_SHAPES = """ack()
if open(os.path.join(MARKS, "shape")).read() == "answer":
    request()
    read_big()
mark("stuck")
time.sleep(120)
"""


def test_ctrl_c_during_a_blocked_write_raises_keyboard_interrupt(box, tmp_path, schema):
    worker = Scripted(tmp_path / "scripted", schema, TWO_SHAPES)
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_CHILD, str(HERE), str(box.ws), str(worker.marks),
         str(worker.path), "program", "answer"],
        capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3, done.stdout
    for line in lines[:2]:
        word, seconds = line.split()
        assert word == "interrupted", line
        # The check runs every 50 ms while the write waits: raised within about 100 ms (the
        # bound leaves room for a loaded machine; the run's own deadline is a minute away).
        assert float(seconds) < 1.0, line
    # Both stuck workers are gone; the real worker answers and is the only one left.
    assert lines[2] == "answer 42 1"
    assert not list((box.ws / ".qor-runtime" / "transactions").iterdir())
    box.assert_untouched()
