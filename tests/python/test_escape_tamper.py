"""A tampered data directory or runtime directory: a flipped byte in a content blob or in a pending
artifact, an artifact rewritten and stored under its new name with its store record pointed at
it, a state log or state-control file edited or cut short, the plan and journal of an interrupted
commit edited after they were written, and links planted in place of the runtime's own
directories and files. Each is refused with its exact error and never applied; the workspace and
the canary beside it stay as they were."""

import gc
import os
import re
import shutil
import struct

import pytest

from escape_support import Sandbox, b3, state_frames
from qor._native import QorRecoveryError, QorRuntimeError, QorStateError
from test_runtime_commit import kill_mid_commit
from test_runtime_run_support import NOW_MS, open_runtime, tree

FILES = {"a.txt": "a\n", "old.txt": "old\n"}
# Reads a.txt (its content becomes a blob), deletes old.txt (so the transaction waits for a
# reviewer and its artifact is durable) and creates made.txt.
PROGRAM = "open('a.txt').read()\nimport os\nos.remove('old.txt')\nopen('made.txt', 'w').write('made content\\n')\n"
MADE = b"made content\n"


class Pending:
    """A workspace whose one transaction is pending approval, with its runtime dropped."""

    def __init__(self, root):
        self.box = Sandbox(root, FILES)
        self.ws = self.box.ws
        self.data = self.ws / ".qor-runtime" / "data"
        rt = open_runtime(self.ws)
        receipt = rt.preview(PROGRAM)
        assert receipt.decision == "pending_approval"
        self.tx = receipt.transaction
        del rt, receipt
        gc.collect()
        self.box.snap()

    def blob(self, digest_hex):
        return self.data / "blobs" / digest_hex[:2] / digest_hex[2:]

    def artifact(self):
        (found,) = [p for p in (self.data / "blobs").rglob("*") if p.is_file() and p.read_bytes()[:8] == b"QORPND02"]
        return found

    def log(self):
        return self.data / "transactions.qor"

    def commit(self):
        rt = open_runtime(self.ws)
        rt.approve(self.tx, "reviewer", NOW_MS, NOW_MS + 60000)
        return rt, rt.commit(self.tx, NOW_MS + 1)


def flip(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(bytes(data))


def restore_artifact(case, new_bytes):
    """Stores `new_bytes` as a blob under its own name and points the store record of the
    transaction at it, with a fresh frame checksum: a consistent forgery of both files."""
    old = case.artifact()
    old_digest = bytes.fromhex(old.parent.name + old.name)
    new_hex = b3(new_bytes)
    target = case.blob(new_hex)
    target.parent.mkdir(exist_ok=True)
    target.write_bytes(new_bytes)
    raw = bytearray(case.log().read_bytes())
    rewritten = 0
    for at, body in state_frames(bytes(raw)):
        if old_digest in body:
            body = body.replace(old_digest, bytes.fromhex(new_hex))
            raw[at + 4 : at + 4 + len(body)] = body
            raw[at + 4 + len(body) : at + 36 + len(body)] = bytes.fromhex(b3(body))
            rewritten += 1
    assert rewritten >= 1
    case.log().write_bytes(bytes(raw))
    return target


def tamper_content_blob(case):
    path = case.blob(b3(MADE))
    flip(path, 3)
    return path, "commit", QorRuntimeError, (
        f"blob corruption at {path}: expected {b3(MADE)}, got {b3(path.read_bytes())}")


def tamper_artifact_blob(case):
    path = case.artifact()
    flip(path, len(path.read_bytes()) - 40)
    digest = path.parent.name + path.name
    return path, "commit", QorRuntimeError, (
        f"blob corruption at {path}: expected {digest}, got {b3(path.read_bytes())}")


def tamper_artifact_content_digest(case):
    # The created file's content is pointed at another stored blob (a.txt's bytes): the decoded
    # diff no longer hashes to the transaction's binding.
    forged = case.artifact().read_bytes().replace(bytes.fromhex(b3(MADE)), bytes.fromhex(b3(b"a\n")))
    restore_artifact(case, forged)
    return None, "commit", QorRuntimeError, "pending artifact diff or dependencies do not match its transaction binding"


def tamper_artifact_binding(case):
    # One byte of the program digest at the head: the artifact now names another transaction.
    forged = bytearray(case.artifact().read_bytes())
    forged[8 + 4 * 32] ^= 0x01
    restore_artifact(case, bytes(forged))
    return None, "commit", QorRuntimeError, re.compile(
        f"pending artifact for {case.tx} decodes to transaction [0-9a-f]{{64}}")


def tamper_artifact_truncated(case):
    restore_artifact(case, case.artifact().read_bytes()[:100])
    return None, "commit", QorRuntimeError, "pending artifact is corrupt at byte 72: truncated pending artifact"


def tamper_artifact_trailing(case):
    data = case.artifact().read_bytes()
    restore_artifact(case, data + b"\0")
    return None, "commit", QorRuntimeError, f"pending artifact is corrupt at byte {len(data)}: trailing pending-artifact bytes"


def tamper_state_frame(case):
    (at, body), = state_frames(case.log().read_bytes())[-1:]
    flip(case.log(), at + 4 + 64)  # the state tag of the last record
    return case.log(), "open", QorStateError, f"persistent transaction store is corrupt at byte {at}: state-frame checksum mismatch"


def tamper_state_header(case):
    flip(case.log(), 0)
    return case.log(), "open", QorStateError, "persistent transaction store is corrupt at byte 0: invalid state-log header"


def tamper_state_frame_length(case):
    (at, body), = state_frames(case.log().read_bytes())[-1:]
    data = bytearray(case.log().read_bytes())
    struct.pack_into("<I", data, at, 200)
    case.log().write_bytes(bytes(data))
    return case.log(), "open", QorStateError, f"persistent transaction store is corrupt at byte {at}: invalid state-frame length"


def tamper_control_slot(case):
    path = case.data / "transactions.lock"
    flip(path, 8 + 9)  # inside the checksum of slot 0, the only valid slot
    return path, "open", QorStateError, "persistent transaction store is corrupt at byte 8: state-control file has no valid slot"


def tamper_control_header(case):
    path = case.data / "transactions.lock"
    flip(path, 2)
    return path, "open", QorStateError, "persistent transaction store is corrupt at byte 0: invalid state-control header"


TAMPERS = [
    ("content-blob-byte", tamper_content_blob),
    ("artifact-blob-byte", tamper_artifact_blob),
    ("artifact-content-digest-resigned", tamper_artifact_content_digest),
    ("artifact-binding-resigned", tamper_artifact_binding),
    ("artifact-truncated-resigned", tamper_artifact_truncated),
    ("artifact-extended-resigned", tamper_artifact_trailing),
    ("state-frame-byte", tamper_state_frame),
    ("state-frame-length", tamper_state_frame_length),
    ("state-log-header", tamper_state_header),
    ("control-slot-byte", tamper_control_slot),
    ("control-header", tamper_control_header),
]


def assert_message(error, message):
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(error)), str(error)
    else:
        assert str(error) == message


@pytest.mark.parametrize("tamper", [r[1] for r in TAMPERS], ids=[r[0] for r in TAMPERS])
def test_a_tampered_data_directory_is_refused(tmp_path, tamper):
    case = Pending(tmp_path)
    path, where, cls, message = tamper(case)
    tampered = path.read_bytes() if path is not None else None
    with pytest.raises(cls) as refused:
        if where == "open":
            open_runtime(case.ws)
        else:
            case.commit()
    assert type(refused.value) is cls
    assert_message(refused.value, message)
    case.box.assert_untouched()
    assert not (case.ws / "made.txt").exists()
    # Refused, not repaired: the tampered file is as the tamper left it.
    if tampered is not None:
        assert path.read_bytes() == tampered


def test_a_torn_state_log_tail_loses_only_the_torn_record(tmp_path):
    # A log cut inside its last frame is what a crash during an append leaves: the store cuts the
    # torn frame off and the transaction it recorded is unknown, never half-known.
    case = Pending(tmp_path)
    data = case.log().read_bytes()
    (at, _), = state_frames(data)[-1:]
    case.log().write_bytes(data[: at + 20])
    rt = open_runtime(case.ws)
    with pytest.raises(QorStateError) as refused:
        rt.commit(case.tx, NOW_MS)
    assert str(refused.value) == f"unknown transaction: {case.tx}"
    assert case.log().read_bytes() == data[:at]
    case.box.assert_untouched()


def test_a_state_log_cut_under_a_live_runtime_is_refused(tmp_path):
    case = Pending(tmp_path)
    rt = open_runtime(case.ws)
    assert rt.transaction_state(case.tx) == "pending_approval"
    length = len(case.log().read_bytes())
    case.log().write_bytes(b"QORST001")
    with pytest.raises(QorStateError) as refused:
        rt.transaction_state(case.tx)
    assert str(refused.value) == f"persistent transaction store is corrupt at byte {length}: state log moved backwards"
    case.box.assert_untouched()


@pytest.fixture(scope="module")
def interrupted(tmp_path_factory):
    """A workspace whose commit of 300 new files was killed after its first journal intent, and
    the tree it held before that commit."""
    root = tmp_path_factory.mktemp("interrupted")
    for attempt in range(25):
        ws = Sandbox(root / f"try{attempt}", FILES).ws
        before = tree(ws)
        transaction = kill_mid_commit(ws, 1)
        if transaction is not None:
            return ws, transaction, before
        shutil.rmtree(ws)
    pytest.fail("the child never died between its journal intents and its marker")


def journal_records(data):
    """(offset, length) of each whole record of a commit journal after its 8-byte magic."""
    at, records = 8, []
    while at + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        if at + 4 + length + 32 > len(data):
            break
        records.append((at, length))
        at += 4 + length + 32
    return records


def edit_plan_byte(twd):
    flip(twd / "plan", 100)
    return QorRuntimeError, "commit plan checksum mismatch"


def cut_plan(twd):
    (twd / "plan").write_bytes((twd / "plan").read_bytes()[:39])
    return QorRuntimeError, "commit plan is truncated"


def edit_journal_record(twd):
    journal = twd / "journal"
    (at, length), = journal_records(journal.read_bytes())[:1]
    flip(journal, at + 4 + length // 2)
    return QorRuntimeError, "commit journal checksum mismatch"


def rename_transaction(twd):
    # The conflict names the transaction of the plan, not the directory's new name.
    twd.rename(twd.parent / ("0" * 64))
    return QorRecoveryError, f"transaction {twd.name} recovery conflict: transaction directory name does not match durable plan"


INTERRUPTED = [
    ("plan-byte", edit_plan_byte),
    ("plan-truncated", cut_plan),
    ("journal-record-byte", edit_journal_record),
    ("transaction-directory-renamed", rename_transaction),
]


@pytest.mark.parametrize("tamper", [r[1] for r in INTERRUPTED], ids=[r[0] for r in INTERRUPTED])
def test_a_tampered_interrupted_commit_is_neither_finished_nor_rolled_back(tmp_path, interrupted, tamper):
    ws, transaction, _ = interrupted
    copy = tmp_path / "ws"
    shutil.copytree(ws, copy, symlinks=True)
    (twd,) = (copy / ".qor-runtime" / "transactions").iterdir()
    cls, message = tamper(twd)
    after_crash = tree(copy)
    with pytest.raises(cls) as refused:
        open_runtime(copy)
    assert type(refused.value) is cls and str(refused.value) == message
    # Neither finished nor undone: the workspace is as the crash left it, and so is the journal.
    assert tree(copy) == after_crash
    assert len(list((copy / ".qor-runtime" / "transactions").iterdir())) == 1


def test_the_untampered_interrupted_commit_is_rolled_back(interrupted):
    ws, transaction, before = interrupted
    rt = open_runtime(ws)
    assert repr(rt) == "Runtime(engine='native', startup_recovered=1)"
    assert tree(ws) == before and rt.transaction_state(transaction) == "failed"


def plant(box, relative, target, parents=()):
    for directory in parents:
        (box.ws / directory).mkdir(parents=True, exist_ok=True)
    os.symlink(target, box.ws / relative)


def plant_shard_link(box):
    # A blob shard replaced by a link to the canary after a run stored its content there.
    rt = open_runtime(box.ws)
    rt.discard_preview(rt.preview("open('x', 'w').write('hello')").transaction)
    del rt
    gc.collect()
    shard = box.ws / ".qor-runtime" / "data" / "blobs" / b3(b"hello")[:2]
    shutil.rmtree(shard)
    os.symlink(box.canary, shard)


RT = ".qor-runtime"
PLANTED = [
    # (row id, the planting, where the request fails, the exception, its text; {ws} is the
    # workspace's host path)
    ("runtime-dir", lambda box: plant(box, RT, box.canary), "open", QorRuntimeError,
     "open QOR runtime directory: internal QOR path is not a real directory"),
    ("data-dir", lambda box: plant(box, f"{RT}/data", box.canary, [RT]), "open", QorRuntimeError,
     "open protected data directory at {ws}/.qor-runtime/data: internal QOR path is not a real directory"),
    ("transactions-dir", lambda box: plant(box, f"{RT}/transactions", box.canary, [RT]), "open", QorRuntimeError,
     "open QOR transaction directory: internal QOR path is not a real directory"),
    ("commit-lock", lambda box: plant(box, f"{RT}/commit.lock", box.secret, [RT]), "open", QorRuntimeError,
     "open workspace coordination file at commit.lock: internal QOR path is not a real file"),
    ("blobs-dir", lambda box: plant(box, f"{RT}/data/blobs", box.canary, [f"{RT}/data"]), "open", QorRuntimeError,
     "open capability-rooted blob store at {ws}/.qor-runtime/data/blobs: internal QOR path is not a real directory"),
    ("state-log", lambda box: plant(box, f"{RT}/data/transactions.qor", box.secret, [f"{RT}/data"]), "open",
     QorStateError, "persistent transaction store open state log failed: invalid data"),
    ("state-control", lambda box: plant(box, f"{RT}/data/transactions.lock", box.secret, [f"{RT}/data"]), "open",
     QorStateError, "persistent transaction store open lock file failed: invalid data"),
    # The written content reaches the blob store when the diff is computed.
    ("blob-shard", plant_shard_link, "run", QorRuntimeError,
     "snapshot failure: blob store failure: open blob shard at {ws}/.qor-runtime/data/blobs/"
     + b3(b"hello")[:2] + ": internal QOR path is not a real directory"),
]


@pytest.mark.parametrize("planting, where, cls, message", [r[1:] for r in PLANTED], ids=[r[0] for r in PLANTED])
def test_a_link_planted_in_the_runtime_directory_is_refused(tmp_path, planting, where, cls, message):
    box = Sandbox(tmp_path, FILES).snap()
    planting(box)
    with pytest.raises(cls) as refused:
        rt = open_runtime(box.ws)
        assert where == "run"
        rt.preview("open('x', 'w').write('hello')\nopen('a.txt').read()")
    assert type(refused.value) is cls and str(refused.value) == message.replace("{ws}", str(box.ws))
    box.assert_canary_untouched()
