"""What the blob-lifecycle suites share: programs that leave contents only a review or a later
step reads, CPython's tree for a program run on a copy, the blob store seen from outside, a
watch of every blob the runtime opens, and a host process driven line by line (so that it can be
killed between any two steps). Holds no tests of its own."""

import ctypes
import ctypes.util
import gc
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys

from qor._native import ExecutionBudget, HookDecision, HookScope, RunMode, RunRequest
from test_runtime_run_support import ROOT, make_workspace, open_runtime, tree

HERE = pathlib.Path(__file__).resolve().parent
NOW_MS = 1_700_000_000_000
REVIEW_BYTES = 1 << 20
# A generous bound: the suites run many workers at once on a shared machine.
BUDGET = ExecutionBudget(max_duration_ms=120_000)
EMPTY = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"  # BLAKE3 of nothing

HOOKS = {
    "none": {},
    "review": {"hook_id": "bot", "hook_scope": HookScope.REVIEW_REQUIRED,
               "review_content_bytes": REVIEW_BYTES},
    "all": {"hook_id": "bot", "hook_scope": HookScope.ALL_REQUESTS,
            "review_content_bytes": REVIEW_BYTES},
}

FILES = {"old.txt": "old\n", "notes.txt": "notes\n", "log.txt": "log\n", "target.txt": "target\n",
         "keep/a.txt": "a\n"}

# Each leaves at least one content that the final diff does not name but a review reads.
CONTENT_STEPS = {
    # `open(p, 'w')` makes an empty file before its first write.
    "create": "f = open('made{n}.txt', 'w')\nf.write('made {n}\\n')\nf.close()\n",
    "create_empty": "open('empty{n}.txt', 'w').close()\nopen('empty{n}.txt').read()\n",
    "truncate_then_write": "f = open('notes.txt', 'w')\nf.close()\nopen('notes.txt', 'w').write('again {n}\\n')\n",
    # The draft is read back before the file is rewritten: only the review sees it.
    "read_then_rewrite": ("t = open('notes.txt').read()\nopen('notes.txt', 'w').write('draft ' + t)\n"
                          "d = open('notes.txt').read()\nopen('notes.txt', 'w').write(d.upper() + '{n}\\n')\n"),
    "append": "open('log.txt', 'a').write('entry {n}\\n')\nopen('log.txt').read()\n",
    "temporary": ("import os\nopen('scratch{n}.tmp', 'w').write('scratch {n}\\n')\n"
                  "s = open('scratch{n}.tmp').read()\nos.remove('scratch{n}.tmp')\n"),
    # The workspace's links renamed (a link is offered to review by its target).
    "link": ("import os\nfor d in ('.', 'keep'):\n    for name in os.listdir(d):\n"
             "        if name.startswith('ln'):\n            os.rename(d + '/' + name, d + '/ln{n}')\n"),
}
# A rename asks for review under the balanced profile; the others are auto-approved.
REVIEW_STEP = ("from pathlib import Path\nif Path('old.txt').exists():\n"
               "    Path('old.txt').rename('moved{n}.txt')\n")


def make_lifecycle_workspace(root):
    """A workspace of FILES with two links: "ln" to a file beside it, "keep/ln_a" to the file beside it."""
    ws = make_workspace(root, FILES)
    os.symlink("target.txt", ws / "ln")
    os.symlink("a.txt", ws / "keep" / "ln_a")
    return ws


def program(kinds, n, pending):
    text = "".join(CONTENT_STEPS[k].format(n=n) for k in kinds)
    return (REVIEW_STEP.format(n=n) if pending else "") + text


def cpython_tree(base, workspace_tree_root, text, tmp):
    """The tree CPython's run of `text` leaves on a copy of `base` (a directory)."""
    copy = pathlib.Path(tmp)
    if copy.exists():
        shutil.rmtree(copy)
    shutil.copytree(base, copy, symlinks=True, ignore=shutil.ignore_patterns(".qor-runtime"))
    subprocess.run(["/usr/bin/python3", "-c", text], cwd=copy, check=True, capture_output=True)
    return tree(copy)


def data_dir(workspace):
    return pathlib.Path(workspace) / ".qor-runtime" / "data"


def blobs(workspace):
    """Every blob's digest in the store."""
    root = data_dir(workspace) / "blobs"
    found = set()
    for shard in root.iterdir() if root.exists() else ():
        if shard.is_dir() and len(shard.name) == 2:
            found.update(shard.name + p.name for p in shard.iterdir() if len(p.name) == 62)
    return found


def artifacts(workspace):
    root = data_dir(workspace) / "blobs"
    return {d for d in blobs(workspace) if (root / d[:2] / d[2:]).read_bytes()[:6] == b"QORPND"}


class BlobOpens:
    """Every blob file opened (by this process or any other) while it watches the store's shards,
    through inotify: an instrument of every reader, whichever interface it reads through."""

    IN_OPEN = 0x20

    def __init__(self, workspace):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        root = data_dir(workspace) / "blobs"
        self.shards = {}
        for n in range(256):
            shard = root / f"{n:02x}"
            shard.mkdir(exist_ok=True)
            wd = libc.inotify_add_watch(self.fd, str(shard).encode(), self.IN_OPEN)
            assert wd >= 0
            self.shards[wd] = shard.name

    def take(self):
        opened = set()
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return opened
            at = 0
            while at < len(data):
                wd, mask, _cookie, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16 : at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                if mask & self.IN_OPEN and len(name) == 62 and wd in self.shards:
                    opened.add(self.shards[wd] + name)

    def close(self):
        os.close(self.fd)


def error_of(call):
    """(exception class name, text) of a call that must fail."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the class is what is compared
        return (type(e).__name__, str(e))
    raise AssertionError("the call succeeded")


def drop(rt):
    del rt
    gc.collect()


# ---- a host process driven line by line --------------------------------------------------------

class Actor:
    """One Runtime and the preparations it made, driven by plain values, the same in this
    process and in a host process. Every answer is plain data: ["ok", value] or ["err", class,
    text]."""

    def __init__(self, workspace, hook):
        self.rt = open_runtime(workspace, **HOOKS[hook])
        self.preps = {}

    def do(self, op, *args):
        try:
            return ["ok", getattr(self, "op_" + op)(*args)]
        except Exception as e:  # noqa: BLE001 - the answer names the class
            return ["err", type(e).__name__, str(e)]

    def op_preview(self, text):
        r = self.rt.preview(RunRequest(text, budget=BUDGET))
        return [r.transaction, r.state]

    def op_auto(self, text):
        r = self.rt.run(RunRequest(text, mode=RunMode.AUTO, budget=BUDGET))
        return [r.transaction, r.state]

    def op_prepare(self, tx):
        prep = self.rt.prepare_commit(tx)
        self.preps[tx] = prep
        return [prep.event is not None, prep.event.state if prep.event else None]

    def op_resolve(self, tx, verdict):
        decision = {"approve": lambda: HookDecision.approve("ok"), "reject": lambda: HookDecision.reject("no"),
                    "review": lambda: HookDecision.review("look again"),
                    "follow_policy": HookDecision.follow_policy}[verdict]()
        return self.rt.resolve_commit(self.preps[tx], decision, NOW_MS).receipt.state

    def op_approve(self, tx):
        self.rt.approve(tx, "carol", NOW_MS, NOW_MS + 3_600_000)
        return self.rt.transaction_state(tx)

    def op_commit(self, tx):
        return self.rt.commit(tx, NOW_MS).state

    def op_discard(self, tx):
        return self.rt.discard_preview(tx)

    def op_fail_hook(self, tx):
        self.rt.fail_hook(self.preps[tx])
        return self.rt.transaction_state(tx)

    def op_state(self, tx):
        return self.rt.transaction_state(tx)

    def op_recover(self):
        r = self.rt.recover()
        return [r.finalized_commits, r.rolled_back, r.cleaned]


def serve():
    """The host process: one Actor, a JSON request per line on stdin, a JSON answer per line."""
    first = json.loads(sys.stdin.readline())
    actor = Actor(first["workspace"], first["hook"])
    print(json.dumps(["ok", "ready"]), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        print(json.dumps(actor.do(*request)), flush=True)


class Host:
    """A host process holding one Actor."""

    def __init__(self, workspace, hook):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
        self.proc = subprocess.Popen(
            [sys.executable, "-c", "import lifecycle_support; lifecycle_support.serve()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=ROOT, text=True, bufsize=1)
        self.proc.stdin.write(json.dumps({"workspace": str(workspace), "hook": hook}) + "\n")
        answer = self.proc.stdout.readline()
        assert json.loads(answer) == ["ok", "ready"], answer

    def do(self, op, *args):
        self.proc.stdin.write(json.dumps([op, *args]) + "\n")
        return json.loads(self.proc.stdout.readline())

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.close()

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.wait(timeout=60)


def ok(answer):
    assert answer[0] == "ok", answer
    return answer[1]
