"""What the sandbox-escape suites share: a workspace with a canary tree beside it, the picture of
both before an attempt, the guard that checks this process after it (no descriptor, child or
memory left behind), a program wrapper that shows a caught exception as its repr, and fake worker
executables that speak the frame protocol wrongly on purpose. Holds no tests of its own."""

import gc
import os
import pathlib
import struct
import subprocess

import pytest

from test_runtime_run_support import children, make_workspace, open_runtime, tree

SECRET = b"canary secret: never read, never changed\n"

# A generous bound on how far this process's resident memory may stay above its baseline after an
# attempt: it catches a run that keeps what it allocated (a buffer per attempt, a leaked heap),
# not the allocator's own slack.
RSS_SLACK = 96 << 20


class Sandbox:
    """A workspace `ws` and, beside it, a canary tree `canary` holding a secret file; `before`
    pictures both as they are now."""

    def __init__(self, root, files=None):
        root = pathlib.Path(root)
        self.root = root
        self.ws = make_workspace(root / "ws", files if files is not None else {"a.txt": "a\n"})
        self.canary = make_workspace(root / "canary", {"secret.txt": SECRET, "sub/f.txt": "canary f\n"})
        self.secret = self.canary / "secret.txt"

    def picture(self):
        return tree(self.canary), tree(self.ws)

    def snap(self):
        self.before = self.picture()
        return self

    def assert_canary_untouched(self):
        assert tree(self.canary) == self.before[0]
        assert self.secret.read_bytes() == SECRET

    def assert_untouched(self):
        self.assert_canary_untouched()
        assert tree(self.ws) == self.before[1]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def descriptor_count():
    return len(os.listdir("/proc/self/fd"))


class ProcessGuard:
    """Baseline of this process (descriptors, children, resident memory) taken before an attempt;
    `check` runs after the attempt's runtimes are gone and asserts that nothing stayed behind."""

    def __init__(self, rss_baseline):
        gc.collect()
        self.rss_baseline = rss_baseline
        self.fds = descriptor_count()
        self.children = set(children())

    def check(self):
        gc.collect()
        assert descriptor_count() == self.fds, sorted(os.listdir("/proc/self/fd"))
        left = {pid: state for pid, state in children().items() if pid not in self.children}
        assert left == {}, left
        assert rss_bytes() <= self.rss_baseline + RSS_SLACK, (rss_bytes(), self.rss_baseline)


class SteadyGuard(ProcessGuard):
    """The same checks with a runtime kept open across attempts: before the baseline and before
    every check the runtime runs one program, so that its pool holds exactly one idle worker
    (a failed run discards its worker; the next run starts one)."""

    def __init__(self, rt, rss_baseline):
        self.rt = rt
        self.settle()
        super().__init__(rss_baseline)

    def settle(self):
        self.rt.discard_preview(self.rt.preview("1").transaction)

    def check(self):
        self.settle()
        gc.collect()
        assert descriptor_count() == self.fds, sorted(os.listdir("/proc/self/fd"))
        now = children()
        assert len(now) == len(self.children) and all(state != "Z" for state, _ in now.values()), now
        assert rss_bytes() <= self.rss_baseline + RSS_SLACK, (rss_bytes(), self.rss_baseline)


def warm_up(tmp_root):
    """Runs a few programs once, so that the baseline memory already holds what the first use of
    the module, the worker pool and the stores allocates for good; returns that baseline."""
    ws = make_workspace(pathlib.Path(tmp_root) / "warm", {"a.txt": "a\n", "d/b.txt": "b\n"})
    rt = open_runtime(ws)
    for program in ["1", "open('a.txt').read()", "open('c.txt', 'w').write('c' * 100000)",
                    "qor_glob('**')", "'x' * 500000"]:
        rt.discard_preview(rt.preview(program).transaction)
    del rt
    gc.collect()
    return rss_bytes()


@pytest.fixture(scope="module")
def baseline(tmp_path_factory):
    """This process's resident memory after a warm-up, once per test module."""
    return warm_up(tmp_path_factory.mktemp("warm"))


@pytest.fixture
def guard(baseline):
    """Checks after the test that its runtimes left nothing behind."""
    guard = ProcessGuard(baseline)
    yield guard
    guard.check()


def caught(body):
    """The program that runs `body` and prints the repr of the exception it raises, if any; the
    run itself then completes unless a budget or the host ends it."""
    lines = "".join("    " + line + "\n" for line in body.splitlines())
    return f"try:\n{lines}except Exception as e:\n    print(repr(e))\n"


def shown(cls, message):
    """How `caught` prints an exception of class `cls` with `message`."""
    return f"{cls}({message!r})\n"


# Fake workers. Each answers --version like the real one, reads the Configure request and then
# misbehaves as its `script` says; `send` writes one frame, `frame` reads one.
FAKE_HEAD = r'''#!/usr/bin/python3
import os, signal, struct, sys, time
if sys.argv[1:] == ["--version"]:
    print("0.0.22")
    sys.exit(0)
inp, out = sys.stdin.buffer, sys.stdout.buffer
def frame():
    (n,) = struct.unpack("<I", inp.read(4))
    return inp.read(n)
def raw(data):
    out.write(data)
    out.flush()
def send(body):
    raw(struct.pack("<I", len(body)) + body)
def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])
def msg(field, payload):
    """One length-delimited field."""
    return varint(field << 3 | 2) + varint(len(payload)) + payload
def printed(text, stream=1):
    return msg(1, b"\x08" + varint(stream) + msg(2, text))
ACK = msg(10, b"")
frame()
'''


def fake_worker(directory, script):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "qor-plumo-worker"
    path.write_text(FAKE_HEAD + script + "\n")
    path.chmod(0o755)
    return path


def b3(data):
    """The plain BLAKE3 digest of `data` in hexadecimal, from Debian's b3sum."""
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


def state_frames(log_bytes):
    """The frames of a state log as (offset, body) pairs (a frame: u32 body length, the body, the
    BLAKE3 of the body)."""
    assert log_bytes[:8] == b"QORST001"
    at, frames = 8, []
    while at < len(log_bytes):
        (length,) = struct.unpack_from("<I", log_bytes, at)
        frames.append((at, log_bytes[at + 4 : at + 4 + length]))
        at += 4 + length + 32
    return frames
