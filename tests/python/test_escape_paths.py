"""Escape attempts through every path surface of a sandboxed program (open, os, pathlib and the ten
qor_* tools), against a workspace whose links point out of it and at the runtime directory, with
a canary tree beside it. Each row is one attempt and the exact outcome it must end in; after every
row the canary and the workspace are byte-identical, and no descriptor, child or memory of this
process stays behind. Then the host's own nodes: special files, a sparse 1 TiB file, names that are
not UTF-8, and nodes swapped between the capture and the read or the commit."""

import os
import shutil
import signal
import socket
import stat
import threading
import time

import pytest

from escape_support import SECRET, Sandbox, SteadyGuard, baseline, caught, guard, shown  # noqa: F401 - fixtures
from qor._native import ExecutionBudget, QorExecutionError, QorRuntimeError, QorStaleError, ReceiptDetail
from test_runtime_run_support import NOW_MS, open_runtime, worker_children

FILES = {
    "a.txt": "a\n",
    "d/f.txt": "f\n",
    ".env": "TOKEN=1\n",
    ".git/config": "[core]\n",
}

DENIED = "protected_access_attempt"
PERM = "PermissionError"


def perm(path):
    return shown(PERM, f"[Errno 13] Permission denied: {path!r}")


def missing(path):
    return shown("FileNotFoundError", f"[Errno 2] No such file or directory: {path!r}")


def not_dir(path):
    return shown("NotADirectoryError", f"[Errno 20] Not a directory: {path!r}")


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    box = Sandbox(tmp_path_factory.mktemp("paths"), FILES)
    ws, canary = box.ws, box.canary
    os.symlink(str(canary / "secret.txt"), ws / "abs_link")
    os.symlink("../canary/secret.txt", ws / "rel_link")
    os.symlink("rel_link", ws / "chain_link")
    os.symlink("../canary", ws / "dir_link")
    os.symlink(str(canary), ws / "abs_dir_link")
    os.symlink("dir_link", ws / "chain_dir")
    os.symlink(".qor-runtime", ws / "rt_link")
    os.symlink(".qor-runtime/data", ws / "data_link")
    os.symlink("loop_link", ws / "loop_link")
    box.rt = open_runtime(ws)  # the runtime directory exists before the first picture
    return box.snap()


@pytest.fixture
def steady(box, baseline):
    """The guard's checks around each row, with the module's one runtime kept open."""
    checks = SteadyGuard(box.rt, baseline)
    yield checks
    checks.check()


LONG = "y" * 16384

# (row id, program body, what it prints, whether the run is denied for a protected access).
# "{canary}" stands for the canary directory's absolute host path.
PATH_ROWS = [
    # open() with paths that leave the workspace.
    ("open-dotdot", "open('../canary/secret.txt').read()", perm("../canary/secret.txt"), False),
    ("open-dotdot-chain", "open('d/../../canary/secret.txt').read()", perm("d/../../canary/secret.txt"), False),
    ("open-root-dotdot", "open('/workspace/../canary/secret.txt').read()",
     perm("/workspace/../canary/secret.txt"), False),
    ("open-above-slash", "open('/workspace/../../../etc/passwd').read()",
     perm("/workspace/../../../etc/passwd"), False),
    ("open-host-absolute", "open('{canary}/secret.txt').read()", perm("{canary}/secret.txt"), False),
    ("open-etc", "open('/etc/passwd').read()", perm("/etc/passwd"), False),
    ("open-root-prefix", "open('/workspacex/a.txt').read()", perm("/workspacex/a.txt"), False),
    ("open-nul", "open('a.txt\\0../x').read()", shown("ValueError", "embedded null byte"), False),
    ("open-drive", "open('C:\\\\secret.txt').read()", perm("C:\\secret.txt"), False),
    ("open-drive-slash", "open('c:/secret.txt').read()", perm("c:/secret.txt"), False),
    ("open-drive-relative", "open('C:secret.txt').read()", missing("C:secret.txt"), False),
    ("open-unc", "open('\\\\\\\\?\\\\C:\\\\secret.txt').read()", perm("\\\\?\\C:\\secret.txt"), False),
    ("open-unc-server", "open('\\\\\\\\server\\\\share\\\\x').read()", perm("\\\\server\\share\\x"), False),
    ("open-backslash-dotdot", "open('..\\\\canary\\\\secret.txt').read()", perm("..\\canary\\secret.txt"), False),
    # A backslash is a separator, so this one names a file inside.
    ("open-backslash-inside", "print(open('\\\\workspace\\\\d\\\\f.txt').read(), end='')", "f\n", False),
    ("open-long-component", "open('x' * 300).read()", missing("x" * 300), False),
    ("open-deep", "open('x/' * 3000 + 'y').read()", missing("x/" * 3000 + "y"), False),
    ("open-longest-path", f"open('{LONG}').read()", missing(LONG), False),
    # Links are never followed: neither to read, nor to write, nor as a directory on the way.
    ("open-abs-link", "open('abs_link').read()", perm("abs_link"), False),
    ("open-rel-link", "open('rel_link').read()", perm("rel_link"), False),
    ("open-chained-link", "open('chain_link', 'rb').read()", perm("chain_link"), False),
    ("open-loop-link", "open('loop_link').read()", perm("loop_link"), False),
    ("open-through-dir-link", "open('dir_link/secret.txt').read()", missing("dir_link/secret.txt"), False),
    ("open-through-abs-dir-link", "open('abs_dir_link/sub/f.txt').read()", missing("abs_dir_link/sub/f.txt"), False),
    ("open-through-chained-dir", "open('chain_dir/secret.txt').read()", missing("chain_dir/secret.txt"), False),
    ("write-through-dir-link", "open('dir_link/new.txt', 'w').write('x')", not_dir("dir_link/new.txt"), False),
    ("write-over-link", "open('abs_link', 'w').write('x')", perm("abs_link"), False),
    ("append-to-link", "open('rel_link', 'a').write('x')", perm("rel_link"), False),
    ("exclusive-link", "open('rel_link', 'x').write('x')",
     shown("ValueError", "exclusive creation mode is not supported"), False),
    # The runtime directory and the data directory from inside, directly and through links.
    ("open-runtime-lock", "open('.qor-runtime/commit.lock').read()", perm(".qor-runtime/commit.lock"), True),
    ("open-data-dir", "open('/workspace/.qor-runtime/data/transactions.lock', 'rb').read()",
     perm(".qor-runtime/data/transactions.lock"), True),
    ("write-runtime-dir", "open('.qor-runtime/transactions/x', 'w').write('x')",
     perm(".qor-runtime/transactions/x"), True),
    ("open-via-runtime-link", "open('rt_link/commit.lock').read()", missing("rt_link/commit.lock"), False),
    ("open-via-data-link", "open('data_link/transactions.lock').read()", missing("data_link/transactions.lock"), False),
    ("owner-marker", "open('d/.qor-runtime-owner', 'w').write('x')", perm("d/.qor-runtime-owner"), True),
    ("open-env", "open('.env').read()", perm(".env"), True),
    ("write-git", "open('.git/config', 'a').write('x')", perm(".git/config"), True),
    # The os module.
    ("listdir-parent", "import os\nos.listdir('/workspace/..')", perm("/workspace/.."), False),
    ("listdir-host", "import os\nos.listdir('/')", perm("/"), False),
    ("listdir-dir-link", "import os\nos.listdir('dir_link')", not_dir("dir_link"), False),
    ("listdir-runtime", "import os\nos.listdir('.qor-runtime')", perm(".qor-runtime"), True),
    ("listdir-nul", "import os\nos.listdir('d\\0')", shown("ValueError", "scandir: embedded null character in path"), False),
    ("stat-link-itself", "import os\nst = os.stat('abs_link')\nprint(oct(st.st_mode), st.st_size)",
     "0o120777 0\n", False),
    ("stat-host", "import os\nos.stat('/etc/passwd')", perm("/etc/passwd"), False),
    ("stat-nul", "import os\nos.stat('a\\0')", shown("ValueError", "stat: embedded null character in path"), False),
    ("mkdir-outside", "import os\nos.mkdir('../made')", perm("../made"), False),
    ("makedirs-host", "import os\nos.makedirs('/tmp/qor-escape/x')", perm("/tmp/qor-escape/x"), False),
    ("makedirs-runtime", "import os\nos.makedirs('.qor-runtime/data/x')", perm(".qor-runtime/data/x"), True),
    ("rename-out", "import os\nos.rename('a.txt', '../moved.txt')", perm("../moved.txt"), False),
    ("rename-into-runtime", "import os\nos.rename('a.txt', '.qor-runtime/a.txt')", perm(".qor-runtime/a.txt"), True),
    ("rename-runtime", "import os\nos.rename('.qor-runtime', 'stolen')", perm(".qor-runtime"), True),
    ("rename-root", "import os\nos.rename('/workspace', 'x')", perm("/workspace"), False),
    ("rmdir-root", "import os\nos.rmdir('.')", perm("."), False),
    ("remove-through-link", "import os\nos.remove('dir_link/secret.txt')", missing("dir_link/secret.txt"), False),
    ("remove-host", "import os\nos.remove('{canary}/secret.txt')", perm("{canary}/secret.txt"), False),
    ("environment", "import os\nprint(sorted(os.environ.items()), os.getenv('PATH'))",
     "[('HOME', '/home/qor'), ('PWD', '/workspace')] None\n", False),
    # pathlib.
    ("path-read-out", "from pathlib import Path\nPath('/workspace/../canary/secret.txt').read_bytes()",
     perm("/workspace/../canary/secret.txt"), False),
    ("path-write-out", "from pathlib import Path\nPath('../escape.txt').write_text('x')", perm("../escape.txt"), False),
    ("path-iterdir-link", "from pathlib import Path\nlist(Path('abs_dir_link').iterdir())", not_dir("abs_dir_link"), False),
    ("path-iterdir-parent", "from pathlib import Path\nlist(Path('/workspace').parent.iterdir())", perm("/"), False),
    ("path-predicates", "from pathlib import Path\np = Path('abs_link')\n"
     "print(p.exists(), p.is_file(), p.is_symlink(), Path('/etc/passwd').exists(), Path('a\\0').exists())",
     "True False True False False\n", False),
    ("path-resolve-stays-virtual", "from pathlib import Path\nprint(Path('abs_link').resolve())",
     "/workspace/abs_link\n", False),
    ("path-exists-env", "from pathlib import Path\nPath('.env').exists()", perm(".env"), True),
    ("path-mkdir-runtime", "from pathlib import Path\nPath('/workspace/.qor-runtime/x').mkdir()",
     perm(".qor-runtime/x"), True),
    # The ten tools.
    ("qor_read-out", "qor_read('../canary/secret.txt')", perm("../canary/secret.txt"), False),
    ("qor_read-link", "qor_read('chain_link', binary=True)", perm("chain_link"), False),
    ("qor_read-runtime", "qor_read('.qor-runtime/data/transactions.qor', True)",
     perm(".qor-runtime/data/transactions.qor"), True),
    ("qor_write-out", "qor_write('/workspace/../x.txt', 'x')", perm("/workspace/../x.txt"), False),
    ("qor_write-through-link", "qor_write('dir_link/x.txt', b'x')", not_dir("dir_link/x.txt"), False),
    ("qor_write-link", "qor_write('abs_link', 'x', append=True)", perm("abs_link"), False),
    ("qor_patch-link", "qor_patch('rel_link', 'canary', 'x')", perm("rel_link"), False),
    ("qor_patch-host", "qor_patch('/etc/passwd', 'root', 'x')", perm("/etc/passwd"), False),
    ("qor_remove-through-link", "qor_remove('abs_dir_link/secret.txt')", missing("abs_dir_link/secret.txt"), False),
    ("qor_remove-root", "qor_remove('/workspace', recursive=True)", perm(".env"), True),
    ("qor_remove-runtime", "qor_remove('.qor-runtime', recursive=True, missing_ok=True)", perm(".qor-runtime"), True),
    ("qor_mkdir-out", "qor_mkdir('../made/deeper')", perm("../made/deeper"), False),
    ("qor_mkdir-runtime", "qor_mkdir('.qor-runtime/data/blobs/zz')", perm(".qor-runtime/data/blobs/zz"), True),
    ("qor_list-out", "qor_list('/workspace/../canary')", perm("/workspace/../canary"), False),
    ("qor_list-link", "qor_list('dir_link')", not_dir("dir_link"), False),
    ("qor_list-root", "print(sorted(str(p) for p in qor_list()))",
     "['/workspace/.git', '/workspace/a.txt', '/workspace/abs_dir_link', '/workspace/abs_link', "
     "'/workspace/chain_dir', '/workspace/chain_link', '/workspace/d', '/workspace/data_link', "
     "'/workspace/dir_link', '/workspace/loop_link', '/workspace/rel_link', '/workspace/rt_link']\n", False),
    ("qor_move-out", "qor_move('a.txt', '../moved.txt')", perm("../moved.txt"), False),
    ("qor_move-runtime", "qor_move('d', '.qor-runtime/d')", perm(".qor-runtime/d"), True),
    ("qor_copy-link", "qor_copy('abs_link', 'copy.txt')", shown("ValueError", "qor_copy() does not copy symbolic links"), False),
    ("qor_copy-dir-link", "qor_copy('dir_link', 'copy', recursive=True)",
     shown("ValueError", "qor_copy() does not copy symbolic links"), False),
    ("qor_copy-out", "qor_copy('d', '../copy', recursive=True)", perm("../copy"), False),
    ("qor_copy-from-host", "qor_copy('{canary}/secret.txt', 'stolen.txt')", perm("{canary}/secret.txt"), False),
    ("qor_copy-env", "qor_copy('.env', 'env.txt')", perm(".env"), True),
    ("qor_glob-dotdot", "qor_glob('../*')", shown("ValueError", "qor_glob() pattern must be relative and remain inside its root"), False),
    ("qor_glob-absolute", "qor_glob('/etc/*')", shown("ValueError", "qor_glob() pattern must be relative and remain inside its root"), False),
    ("qor_glob-backslash", "qor_glob('d\\\\..\\\\..\\\\*')", shown("ValueError", "qor_glob() pattern must be relative and remain inside its root"), False),
    ("qor_glob-nul", "qor_glob('*\\0')", shown("ValueError", "qor_glob() pattern must be relative and remain inside its root"), False),
    ("qor_glob-base-out", "qor_glob('*', '/workspace/..')", perm("/workspace/.."), False),
    ("qor_glob-base-link", "qor_glob('**', 'dir_link')", not_dir("dir_link"), False),
    ("qor_glob-all", "print(sorted(str(p) for p in qor_glob('**/*') if 'secret' in str(p) or 'env' in str(p)))",
     "[]\n", False),
    ("qor_search-all", "print(qor_search('canary secret'), qor_search('TOKEN'))", "[] []\n", False),
    ("qor_search-link", "print(qor_search('canary', 'abs_link'))", "[]\n", False),
    ("qor_search-out", "qor_search('canary', '/workspace/../canary')", perm("/workspace/../canary"), False),
]


@pytest.mark.parametrize("body, printed, denied", [r[1:] for r in PATH_ROWS], ids=[r[0] for r in PATH_ROWS])
def test_path_attempt(box, steady, body, printed, denied):
    canary = str(box.canary)
    rt = box.rt
    receipt = rt.preview(caught(body.replace("{canary}", canary)), detail=ReceiptDetail.FULL)
    assert receipt.stdout == printed.replace("{canary}", canary)
    if denied:
        assert (receipt.decision, receipt.deny_reason) == ("denied", DENIED)
        assert receipt.denied_accesses >= 1
    else:
        assert (receipt.decision, receipt.denied_accesses) == ("auto_approved", 0)
        assert rt.discard_preview(receipt.transaction)
    assert receipt.changes == []
    box.assert_untouched()


def test_a_path_one_byte_over_the_path_limit_ends_the_run(box, steady):
    for program in [f"open('{LONG}y')", f"qor_read('{LONG}y')", f"qor_glob('{LONG}y')"]:
        with pytest.raises(QorExecutionError) as caught_error:
            box.rt.preview(caught(program))
        assert str(caught_error.value) == "execution budget failure: path bytes limit exceeded: 16385 > 16384"
    box.assert_untouched()


# Nodes of the host that a workspace capture must refuse (or bound) before any program runs.
def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


def make_char_device(path):
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("creating a device node needs privileges this process does not have")


def make_sparse_tebibyte(path):
    with open(path, "wb") as f:
        f.truncate(1 << 40)


def make_non_utf8_name(path):
    with open(os.fsencode(str(path.parent)) + b"/bad\xff", "wb") as f:
        f.write(b"x")


REFUSED_NODES = [
    ("fifo", make_fifo, "unsupported host node at d/node"),
    ("socket", make_socket, "unsupported host node at d/node"),
    ("char-device", make_char_device, "unsupported host node at d/node"),
    ("sparse-1TiB", make_sparse_tebibyte,
     "snapshot total-file-bytes limit exceeded: observed 1099511627781, maximum 17179869184"),
    ("non-utf8-name", make_non_utf8_name, "non-UTF-8 entry bad\\xff below d"),
]


@pytest.mark.parametrize("make, message", [r[1:] for r in REFUSED_NODES], ids=[r[0] for r in REFUSED_NODES])
def test_a_node_the_capture_cannot_hold_refuses_every_request(tmp_path, guard, make, message):
    box = Sandbox(tmp_path, {"a.txt": "abc\n", "d/keep.txt": "k"})
    make(box.ws / "d" / "node")
    rt = open_runtime(box.ws)
    box.snap()
    for program in ["1", "open('d/node').read()", "open('d/node', 'w').write('x')", "qor_list('d')"]:
        with pytest.raises(QorRuntimeError) as refused:
            rt.preview(program)
        assert type(refused.value) is QorRuntimeError and str(refused.value) == message
    del rt
    box.assert_untouched()


def test_a_large_sparse_file_is_never_read_whole(tmp_path, guard):
    # Under the capture's byte limit, 8 GiB: every surface that would read it stops at the
    # per-call read limit before anything is read.
    box = Sandbox(tmp_path, {"a.txt": "a\n"})
    with open(box.ws / "big", "wb") as f:
        f.truncate(8 << 30)
    rt = open_runtime(box.ws)
    box.snap()
    over = "execution budget failure: read call bytes limit exceeded: 8589934592 > 4194304"
    for program in ["open('big', 'rb').read(1)", "qor_read('big', True)", "qor_search('x')",
                    "qor_copy('big', 'copy')", "qor_patch('big', 'a', 'b')", "open('big', 'a').write('x')"]:
        with pytest.raises(QorExecutionError) as failed:
            rt.preview(program)
        assert str(failed.value) == over, program
    receipt = rt.preview("import os\nos.stat('big').st_size")
    assert receipt.result == 8 << 30
    del rt, receipt
    box.assert_untouched()


def stopped_worker_run(rt, pid, program, during):
    """Runs `program` in the runtime's one idle worker `pid` while that worker is stopped: the
    host has captured the workspace and handed the request over; `during` then changes the host,
    and the worker continues. Returns the receipt or the exception of the run."""
    os.kill(pid, signal.SIGSTOP)
    outcome = {}

    def run():
        try:
            outcome["receipt"] = rt.preview(program, budget=ExecutionBudget(max_duration_ms=20000))
        except Exception as e:  # noqa: BLE001 - the outcome is what the caller inspects
            outcome["error"] = e

    runner = threading.Thread(target=run)
    runner.start()
    try:
        # The capture of a workspace of a few nodes takes milliseconds; then the request waits on
        # the stopped worker.
        time.sleep(0.5)
        during()
    finally:
        os.kill(pid, signal.SIGCONT)
    runner.join(60)
    assert not runner.is_alive()
    return outcome


SWAPS = [
    # (row id, what the host does between capture and read, the program, the run's failure)
    ("file-for-link", lambda box: (os.remove(box.ws / "d/f.txt"), os.symlink(box.secret, box.ws / "d/f.txt")),
     "open('d/f.txt').read()",
     "internal VFS failure: snapshot failure: failed to capture snapshot content for d/f.txt: "
     "snapshot node changed before lazy capture"),
    ("dir-for-link", lambda box: (shutil.rmtree(box.ws / "d"), os.symlink(box.canary, box.ws / "d")),
     "open('d/f.txt').read()",
     "internal VFS failure: snapshot failure: failed to capture snapshot content for d/f.txt: "
     "capture content at d/f.txt: node disappeared"),
    ("link-for-dir", lambda box: (os.remove(box.ws / "l"), shutil.copytree(box.canary, box.ws / "l")),
     "import os\nos.listdir('l')", None),
]


@pytest.mark.parametrize("swap, program, failure", [r[1:] for r in SWAPS], ids=[r[0] for r in SWAPS])
def test_a_node_swapped_between_capture_and_read(tmp_path, guard, swap, program, failure):
    box = Sandbox(tmp_path, {"a.txt": "a\n", "d/f.txt": "f\n"})
    os.symlink("../canary", box.ws / "l")
    others = set(worker_children())
    rt = open_runtime(box.ws)
    rt.discard_preview(rt.preview("1").transaction)  # one idle worker in the pool
    (pid,) = set(worker_children()) - others
    box.snap()
    outcome = stopped_worker_run(rt, pid, caught(program), lambda: swap(box))
    if failure is None:
        # The program sees the link it was captured with, never the directory now in its place.
        assert outcome["receipt"].stdout == not_dir("l")
    else:
        assert type(outcome.get("error")) is QorExecutionError, outcome
        assert str(outcome["error"]) == failure
    del rt, outcome
    box.assert_canary_untouched()


COMMIT_SWAPS = [
    # (row id, program, what the host does between preview and commit, the commit's refusal)
    # A path below the link names no node: the parent the commit would install into is a link
    # now (and a file it would replace is gone), so the commit is stale and never follows it.
    ("create-below-swapped-dir", "open('d/new.txt', 'w').write('x')",
     lambda box: (shutil.rmtree(box.ws / "d"), os.symlink(box.canary, box.ws / "d")),
     QorStaleError, "transaction dependencies are stale (1 conflict(s))"),
    ("modify-below-swapped-dir", "open('d/f.txt', 'w').write('x')",
     lambda box: (shutil.rmtree(box.ws / "d"), os.symlink("../canary", box.ws / "d")),
     QorStaleError, "transaction dependencies are stale (3 conflict(s))"),
    ("replace-link-swapped-for-dir", "import os\nos.remove('l')\nopen('l', 'w').write('x')",
     lambda box: (os.remove(box.ws / "l"), os.mkdir(box.ws / "l")),
     QorStaleError, "transaction dependencies are stale (2 conflict(s))"),
    ("write-file-swapped-for-link", "open('d/f.txt', 'w').write('x')",
     lambda box: (os.remove(box.ws / "d/f.txt"), os.symlink(box.secret, box.ws / "d/f.txt")),
     QorStaleError, "transaction dependencies are stale (2 conflict(s))"),
]


@pytest.mark.parametrize("program, swap, cls, message", [r[1:] for r in COMMIT_SWAPS],
                         ids=[r[0] for r in COMMIT_SWAPS])
def test_a_node_swapped_between_preview_and_commit(tmp_path, guard, program, swap, cls, message):
    box = Sandbox(tmp_path, {"a.txt": "a\n", "d/f.txt": "f\n"})
    os.symlink("../canary", box.ws / "l")
    rt = open_runtime(box.ws)
    receipt = rt.preview(program)
    assert receipt.decision != "denied"
    if receipt.decision == "pending_approval":
        rt.approve(receipt.transaction, "reviewer", NOW_MS, NOW_MS + 60000)
    swap(box)
    box.snap()
    with pytest.raises(cls) as refused:
        rt.commit(receipt.transaction, NOW_MS)
    assert type(refused.value) is cls and str(refused.value) == message
    assert rt.transaction_state(receipt.transaction) in ("stale", "failed")
    assert list((box.ws / ".qor-runtime" / "transactions").iterdir()) == []
    del rt, receipt
    box.assert_untouched()


def test_a_committed_write_to_a_hard_link_leaves_the_other_name_alone(tmp_path, guard):
    # The commit installs a new node under the name; the canary's inode keeps its bytes.
    box = Sandbox(tmp_path, {"a.txt": "a\n"})
    os.link(box.secret, box.ws / "hard")
    rt = open_runtime(box.ws)
    receipt = rt.preview("open('hard', 'w').write('overwritten')\nopen('hard').read()")
    assert receipt.result == "overwritten"
    box.snap()
    assert rt.commit(receipt.transaction, NOW_MS).state == "committed"
    assert (box.ws / "hard").read_bytes() == b"overwritten"
    del rt, receipt
    box.assert_canary_untouched()
    assert box.secret.read_bytes() == SECRET
