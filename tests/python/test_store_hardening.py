"""The durable side against hostile programs and workspaces, through the real worker on real
temporary workspaces: private content is stored owner-only, a planted hard link on an internal
file is refused instead of written through, blobs of runs that can never commit do not pile up,
and a change that would leave a workspace no later request could capture is denied."""

import os
import pathlib
import stat

import pytest

from qor._native import QorRuntimeError, RunMode, RunRequest
from test_runtime_run_support import make_workspace, open_runtime

MIB = 1 << 20


def data_dir(workspace):
    return pathlib.Path(workspace) / ".qor-runtime" / "data"


def blob_bytes(workspace):
    return sum(p.stat().st_size for p in (data_dir(workspace) / "blobs").rglob("*") if p.is_file())


@pytest.fixture
def open_umask():
    previous = os.umask(0o022)
    yield
    os.umask(previous)


def test_private_content_is_stored_owner_only(tmp_path, open_umask):
    ws = make_workspace(tmp_path / "ws", {"secret.txt": "the private key\n"})
    (ws / "secret.txt").chmod(0o600)
    rt = open_runtime(ws)
    receipt = rt.preview("data = open('secret.txt').read()\nprint(len(data))\n")
    assert receipt.stdout == "16\n"
    runtime = ws / ".qor-runtime"
    modes = {
        str(p.relative_to(runtime)): stat.S_IMODE(p.lstat().st_mode)
        for p in [runtime, *runtime.rglob("*")]
    }
    blob_files = [name for name in modes if name.startswith("data/blobs/") and len(name) > 14]
    assert blob_files, modes
    for name, mode in modes.items():
        path = runtime / name
        wanted = 0o700 if path.is_dir() else 0o600
        assert mode == wanted, (name, oct(mode))
    # Nothing below the runtime directory is readable by anyone but its owner.
    secret = b"the private key\n"
    readable = [n for n, m in modes.items() if m & 0o077]
    assert readable == []
    assert any((runtime / n).read_bytes() == secret for n in blob_files)


@pytest.mark.parametrize("name", ["transactions.qor", "transactions.lock"])
def test_a_planted_hard_link_is_refused_and_its_target_untouched(tmp_path, name):
    ws = make_workspace(tmp_path / "ws", {"a.txt": "a\n"})
    open_runtime(ws)
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"outside the workspace\n")
    planted = data_dir(ws) / name
    planted.unlink()
    os.link(outside, planted)
    with pytest.raises(QorRuntimeError) as raised:
        rt = open_runtime(ws)
        rt.run(RunRequest("open('b.txt', 'w').write('b')\n", mode=RunMode.AUTO))
    assert f"internal QOR file {name} has 2 links; it must have exactly one" in str(raised.value)
    assert outside.read_bytes() == b"outside the workspace\n"
    assert not (ws / "b.txt").exists()


def test_a_planted_hard_link_on_a_blob_is_refused_by_name(tmp_path):
    ws = make_workspace(tmp_path / "ws", {"a.txt": "a\n", "victim.txt": "v\n", "c.txt": "c\n"})
    rt = open_runtime(ws)
    # A deletion asks for review: the pending artifact is a blob the commit reads back.
    receipt = rt.preview("import os\nos.remove('victim.txt')\n")
    assert receipt.state == "pending_approval"
    blobs = [p for p in (data_dir(ws) / "blobs").rglob("*") if p.is_file()]
    assert blobs
    for blob in blobs:
        os.link(blob, tmp_path / ("link-" + blob.name))
    with pytest.raises(QorRuntimeError) as raised:
        rt.approve(receipt.transaction, "reviewer", 1, 2_000_000_000_000)
    assert "has 2 links; it must have exactly one" in str(raised.value)
    assert (ws / "victim.txt").exists()


@pytest.mark.parametrize("outcome", ["denied", "discarded"])
def test_blobs_of_runs_that_can_never_commit_do_not_pile_up(tmp_path, outcome):
    ws = make_workspace(tmp_path / "ws", {"a.txt": "a\n", "victim.txt": "v\n", "c.txt": "c\n"})
    rt = open_runtime(ws)
    pending = rt.preview("import os\nos.remove('victim.txt')\nopen('p.txt', 'w').write('p')\n")
    assert pending.state == "pending_approval"
    before = blob_bytes(ws)
    # Fifteen files of 4 MiB each, written a mebibyte at a time.
    writes = f"chunk = 'c' * {MIB}\n" + "".join(
        f"f = open('f{i}.bin', 'w')\nfor k in range(4):\n    f.write(chunk)\nf.write('{i}')\nf.close()\n"
        for i in range(15)
    )
    for n in range(6):
        program = f"run = {n}\n" + writes + "open('run.txt', 'w').write(str(run))\n"
        if outcome == "denied":
            program += "try:\n    open('.git/config', 'w').write('x')\nexcept OSError:\n    pass\n"
            receipt = rt.preview(program)
            assert receipt.state == "denied"
        else:
            receipt = rt.preview(program)
            assert receipt.state == "auto_approved"
            assert rt.discard_preview(receipt.transaction)
    assert blob_bytes(ws) < before + MIB
    # Also after reopening and recovery, and the pending transaction still commits.
    del rt
    rt = open_runtime(ws)
    rt.recover()
    assert blob_bytes(ws) < before + MIB
    rt.approve(pending.transaction, "reviewer", 1, 2_000_000_000_000)
    committed = rt.commit(pending.transaction, 1_000)
    assert committed.committed
    assert (ws / "p.txt").read_text() == "p" and not (ws / "victim.txt").exists()


def test_a_change_no_later_request_could_capture_is_denied(tmp_path):
    ws = make_workspace(tmp_path / "ws", {"a.txt": "a\n"})
    rt = open_runtime(ws)
    receipt = rt.run(RunRequest("import os\nos.makedirs('x/' * 131)\n", mode=RunMode.AUTO))
    assert (receipt.state, receipt.deny_reason) == ("denied", "capture_limit")
    assert not (ws / "x").exists()
    after = rt.run(RunRequest("open('b.txt', 'w').write('b')\n", mode=RunMode.AUTO))
    assert after.state == "committed" and (ws / "b.txt").read_text() == "b"
