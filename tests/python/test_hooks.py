"""Commit hooks through a real worker on real temporary workspaces: the gate of `commit`, the
frozen evidence of `prepare_commit`, every cell of the verdict table of `resolve_commit`, each
refusal with its exact text, and the fail-closed move of `fail_hook`."""

import gc
import pathlib
import struct
import subprocess

import pytest

from qor._native import (
    CommitPreparation,
    HookDecision,
    HookScope,
    QorRuntimeError,
    QorStateError,
    ReceiptDetail,
)
from test_runtime_run_support import NOW_MS, make_workspace, open_runtime, tree

FILES = {"old.txt": "old\n", "keep.txt": "keep\n"}
AUTO = "open('new.txt', 'w').write('new\\n')\n"  # a creation: auto-approved
PENDING = "from pathlib import Path\nPath('old.txt').rename('moved.txt')\n'renamed'\n"  # a rename: review

ALL = {"hook_id": "reviewer", "hook_scope": HookScope.ALL_REQUESTS}
REVIEW = {"hook_id": "reviewer", "hook_scope": HookScope.REVIEW_REQUIRED}

VERDICTS = {
    "follow_policy": HookDecision.follow_policy,
    "approve": lambda: HookDecision.approve("looks right"),
    "review": lambda: HookDecision.review("please split it"),
    "reject": lambda: HookDecision.reject("not today"),
}


class Case:
    """A workspace, its runtime and one transaction brought to the state a cell needs."""

    def __init__(self, root, state, **hook):
        self.ws = make_workspace(root, FILES)
        self.before = tree(self.ws)
        self.rt = open_runtime(self.ws, **hook)
        program = AUTO if state in ("auto_approved", "committed") else PENDING
        self.preview = self.rt.preview(program)
        self.tx = self.preview.transaction
        if state == "approved":
            self.rt.approve(self.tx, "carol", NOW_MS, NOW_MS + 60_000)
        if state == "committed":
            self.rt.commit(self.tx, NOW_MS)
            self.before = tree(self.ws)
        self.prep = self.rt.prepare_commit(self.tx)
        assert self.rt.transaction_state(self.tx) == state

    def resolve(self, verdict, now=NOW_MS):
        return self.rt.resolve_commit(self.prep, VERDICTS[verdict](), now)


# The hook configuration that gives each column its preparation: ALL_REQUESTS freezes an event
# for an auto-approved transaction; no hook scope covers Approved or any later state, so their
# preparations carry no event.
COLUMNS = {"auto_approved": ALL, "pending_approval": REVIEW, "approved": REVIEW, "committed": REVIEW}

COMMIT, PENDING_RECEIPT, REJECTED, REFUSED, NOT_REQUESTED = "commit", "pending", "rejected", "23", "22"

CELLS = [
    ("follow_policy", "auto_approved", COMMIT),
    ("follow_policy", "pending_approval", PENDING_RECEIPT),
    ("follow_policy", "approved", COMMIT),
    ("follow_policy", "committed", REFUSED),
    ("approve", "auto_approved", COMMIT),
    ("approve", "pending_approval", COMMIT),
    # A verdict other than follow_policy on a preparation without an event stops before the
    # table: the hook was never asked.
    ("approve", "approved", NOT_REQUESTED),
    ("approve", "committed", NOT_REQUESTED),
    ("review", "auto_approved", PENDING_RECEIPT),
    ("review", "pending_approval", PENDING_RECEIPT),
    ("review", "approved", NOT_REQUESTED),
    ("review", "committed", NOT_REQUESTED),
    ("reject", "auto_approved", REJECTED),
    ("reject", "pending_approval", REJECTED),
    ("reject", "approved", NOT_REQUESTED),
    ("reject", "committed", NOT_REQUESTED),
]


@pytest.mark.parametrize("verdict, state, outcome", CELLS)
def test_verdict_table(tmp_path, verdict, state, outcome):
    case = Case(tmp_path / "ws", state, **COLUMNS[state])
    event = case.prep.event
    assert (event is not None) == (state in ("auto_approved", "pending_approval"))
    if outcome in (REFUSED, NOT_REQUESTED):
        text = (f"transaction {case.tx} in state Committed cannot accept a hook decision"
                if outcome == REFUSED else f"transaction {case.tx} did not request a hook decision")
        with pytest.raises(QorRuntimeError) as caught:
            case.resolve(verdict)
        assert type(caught.value) is QorRuntimeError and str(caught.value) == text
        assert case.rt.transaction_state(case.tx) == state
        assert tree(case.ws) == case.before
        return

    resolution = case.resolve(verdict)
    receipt = resolution.receipt
    assert resolution.receipt is receipt and receipt.transaction == case.tx
    seen = lambda r: (r.base_snapshot, r.diff, r.changed_paths, r.result, r.stdout, r.os_calls)
    assert seen(receipt) == seen(case.preview)
    if outcome == COMMIT:
        assert (receipt.state, receipt.committed) == ("committed", True)
        assert tree(case.ws) != case.before and list((case.ws / ".qor-runtime" / "transactions").iterdir()) == []
    else:
        expected = "pending_approval" if outcome == PENDING_RECEIPT else "rejected"
        assert (receipt.state, receipt.committed, receipt.commit_operations) == (expected, False, None)
        assert (receipt.decision, receipt.risk_flags) == (case.preview.decision, case.preview.risk_flags)
        assert tree(case.ws) == case.before
    assert case.rt.transaction_state(case.tx) == receipt.state
    if outcome == REJECTED:
        assert case.rt.discard_preview(case.tx) is False  # forgotten with the rejection

    record = resolution.hook
    if event is None:
        assert record is None
        return
    assert (record.event_id, record.hook_id, record.verdict) == (event.event_id, event.hook_id, verdict)
    assert record.reason == {"follow_policy": "", "approve": "looks right", "review": "please split it",
                             "reject": "not today"}[verdict]
    assert record.principal == (event.hook_id if verdict == "approve" else None)


def test_commit_under_an_all_requests_hook_must_be_decided_and_leaves_the_artifact_durable(tmp_path):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws, **ALL)
    tx = rt.preview(AUTO).transaction
    with pytest.raises(QorRuntimeError) as caught:
        rt.commit(tx, NOW_MS)
    event = rt.prepare_commit(tx).event
    assert str(caught.value) == (f"commit hook {event.hook_id} must decide request event "
                                 f"{event.event_id} for transaction {tx}")
    assert not (ws / "new.txt").exists()
    # Durable: a new runtime, without the first one's preview map, still finds it.
    del rt
    gc.collect()
    again = open_runtime(ws, **ALL)
    assert again.transaction_state(tx) == "auto_approved"
    assert again.resolve_commit(again.prepare_commit(tx), HookDecision.approve("ok"), NOW_MS).receipt.committed


def test_commit_under_a_review_required_hook_commits_an_auto_approved_preview(tmp_path):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws, **REVIEW)
    tx = rt.preview(AUTO).transaction
    assert rt.prepare_commit(tx).event is None
    assert rt.commit(tx, NOW_MS).state == "committed"
    assert (ws / "new.txt").read_text() == "new\n"


def test_a_pending_transaction_sent_to_review_keeps_answering_with_the_hook_error(tmp_path):
    case = Case(tmp_path / "ws", "pending_approval", **REVIEW)
    case.resolve("review")
    with pytest.raises(QorRuntimeError, match="must decide request event"):
        case.rt.commit(case.tx, NOW_MS)
    # A manual approval settles it; an approved transaction is covered by no scope.
    case.rt.approve(case.tx, "dave", NOW_MS, NOW_MS + 1000)
    assert case.rt.commit(case.tx, NOW_MS).state == "committed"


def test_without_a_hook_a_preparation_has_no_event_and_accepts_only_follow_policy(tmp_path):
    case = Case(tmp_path / "ws", "auto_approved")
    assert case.prep.event is None and case.prep.transaction == case.tx
    with pytest.raises(QorRuntimeError, match=f"^transaction {case.tx} did not request a hook decision$"):
        case.resolve("reject")
    resolution = case.resolve("follow_policy")
    assert resolution.hook is None and resolution.receipt.state == "committed"


def test_a_resolved_preparation_cannot_be_resolved_again(tmp_path):
    case = Case(tmp_path / "ws", "auto_approved", **ALL)
    assert case.resolve("review").receipt.state == "pending_approval"
    with pytest.raises(QorRuntimeError) as caught:
        case.resolve("approve")
    assert str(caught.value) == (f"transaction {case.tx} changed from prepared state AutoApproved "
                                 f"to PendingApproval")
    # Preparing again gives an event in the new state, which approve then commits.
    prep = case.rt.prepare_commit(case.tx)
    assert prep.event.state == "pending_approval"
    assert case.rt.resolve_commit(prep, HookDecision.approve("fine now"), NOW_MS).receipt.committed


@pytest.mark.parametrize("verdict", ["approve", "review", "reject"])
def test_the_feedback_limit_counts_bytes(tmp_path, verdict):
    case = Case(tmp_path / "ws", "auto_approved", **ALL)
    make = {"approve": HookDecision.approve, "review": HookDecision.review, "reject": HookDecision.reject}[verdict]
    too_long = "é" * 8192 + "x"  # 16385 bytes in 8193 characters
    with pytest.raises(QorRuntimeError) as caught:
        case.rt.resolve_commit(case.prep, make(too_long), NOW_MS)
    assert str(caught.value) == "hook feedback uses 16385 bytes, exceeding the 16384-byte limit"
    assert case.rt.transaction_state(case.tx) == "auto_approved"
    at_limit = "é" * 8192
    resolution = case.rt.resolve_commit(case.prep, make(at_limit), NOW_MS)
    assert resolution.hook.reason == at_limit


def test_the_hook_approval_window_is_300000_ms_and_may_not_pass_the_end_of_time(tmp_path):
    case = Case(tmp_path / "ws", "pending_approval", **REVIEW)
    for now in (2**64 - 1, 2**64 - 300_000):
        with pytest.raises(QorRuntimeError) as caught:
            case.resolve("approve", now=now)
        assert str(caught.value) == f"hook approval window is invalid for transaction {case.tx}"
        assert case.rt.transaction_state(case.tx) == "pending_approval"
    # The last time whose window still fits: the grant expires at 2**64 - 1, after the commit's
    # own time.
    assert case.resolve("approve", now=2**64 - 1 - 300_000).receipt.state == "committed"


def test_another_hook_id_does_not_match_the_frozen_event(tmp_path):
    case = Case(tmp_path / "ws", "pending_approval", **REVIEW)
    other = open_runtime(case.ws, hook_id="someone else")
    with pytest.raises(QorRuntimeError) as caught:
        other.resolve_commit(case.prep, HookDecision.approve("ok"), NOW_MS)
    assert str(caught.value) == f"commit hook event does not match transaction {case.tx}"
    other_scope = open_runtime(case.ws, hook_id="reviewer", hook_scope=HookScope.ALL_REQUESTS)
    with pytest.raises(QorRuntimeError, match="^commit hook event does not match transaction"):
        other_scope.resolve_commit(case.prep, HookDecision.reject("no"), NOW_MS)
    assert case.rt.transaction_state(case.tx) == "pending_approval"


def test_an_event_preparation_needs_a_hook_at_resolution(tmp_path):
    case = Case(tmp_path / "ws", "pending_approval", **REVIEW)
    bare = open_runtime(case.ws)
    with pytest.raises(QorRuntimeError) as caught:
        bare.resolve_commit(case.prep, HookDecision.follow_policy(), NOW_MS)
    assert str(caught.value) == f"commit hook configuration changed for transaction {case.tx}"


def test_a_preparation_made_before_the_hook_covered_it_must_be_prepared_again(tmp_path):
    case = Case(tmp_path / "ws", "auto_approved")  # no hook: no event
    hooked = open_runtime(case.ws, **ALL)
    event = hooked.prepare_commit(case.tx).event
    with pytest.raises(QorRuntimeError) as caught:
        hooked.resolve_commit(case.prep, HookDecision.follow_policy(), NOW_MS)
    assert str(caught.value) == (f"commit hook {event.hook_id} must decide request event "
                                 f"{event.event_id} for transaction {case.tx}")
    assert hooked.transaction_state(case.tx) == "auto_approved"


def test_fail_hook_moves_only_an_auto_approved_transaction(tmp_path):
    auto = Case(tmp_path / "a", "auto_approved", **ALL)
    assert auto.rt.fail_hook(auto.prep) is None
    assert auto.rt.transaction_state(auto.tx) == "pending_approval"
    # The preview map follows the store: loading the preview shows the new state.
    assert auto.rt.prepare_commit(auto.tx).event.state == "pending_approval"
    with pytest.raises(QorStateError) as caught:
        auto.rt.fail_hook(auto.prep)
    assert str(caught.value) == (f"transaction {auto.tx} state conflict: expected AutoApproved, "
                                 f"got PendingApproval")
    for state, hook in (("pending_approval", REVIEW), ("approved", REVIEW), ("committed", REVIEW)):
        case = Case(tmp_path / state, state, **hook)
        assert case.rt.fail_hook(preparation=case.prep) is None
        assert case.rt.transaction_state(case.tx) == state
        assert tree(case.ws) == case.before


def test_preparations_and_decisions_are_checked_first(tmp_path):
    case = Case(tmp_path / "ws", "auto_approved", **ALL)
    rt, prep = case.rt, case.prep
    rows = [
        (lambda: rt.resolve_commit(5, HookDecision.follow_policy(), 0), TypeError,
         "resolve_commit() argument 'preparation' must be CommitPreparation, not int"),
        (lambda: rt.resolve_commit(prep, "approve", 0), TypeError,
         "resolve_commit() argument 'decision' must be HookDecision, not str"),
        (lambda: rt.resolve_commit(prep, HookDecision.follow_policy(), -1), OverflowError, None),
        (lambda: rt.resolve_commit(prep, HookDecision.follow_policy(), "now"), TypeError,
         "resolve_commit() argument 'now_unix_ms' must be int, not str"),
        (lambda: rt.resolve_commit(None, None, None), TypeError,
         "resolve_commit() argument 'preparation' must be CommitPreparation, not None"),
        (lambda: rt.resolve_commit(prep, HookDecision.follow_policy()), TypeError,
         "resolve_commit() missing required argument 'now_unix_ms' (pos 3)"),
        (lambda: rt.fail_hook(prep.event), TypeError,
         "fail_hook() argument 'preparation' must be CommitPreparation, not builtins.RequestEvent"),
        (lambda: rt.fail_hook(), TypeError, "fail_hook() missing required argument 'preparation' (pos 1)"),
    ]
    for call, cls, message in rows:
        with pytest.raises(cls) as caught:
            call()
        assert type(caught.value) is cls
        if message is not None:
            assert str(caught.value) == message
    assert rt.transaction_state(case.tx) == "auto_approved"
    assert isinstance(prep, CommitPreparation)


def b3(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


def rewrite_as_version_one(ws):
    """Rewrites the workspace's one durable pending artifact in the older "QORPND01" form, which
    carries no effect evidence, and points its store record at the rewritten blob (a store frame
    is a u32 body length, the body and the BLAKE3 of the body)."""
    data = ws / ".qor-runtime" / "data"
    artifacts = [p for p in data.rglob("*") if p.is_file() and p.read_bytes()[:8] == b"QORPND02"]
    assert len(artifacts) == 1
    old = artifacts[0]
    v2 = old.read_bytes()
    assert v2[232:234] == b"\0\0"  # no intent digest, no intent
    metrics = v2[234:300]
    # evidence complete, not truncated, compact detail, then the pending decision with metrics.
    at = v2.index(b"\x01\x00\x00\x02" + metrics, 300)
    v1 = b"QORPND01" + v2[8:232] + b"\0" + v2[at + 2:]
    old_digest, new_hex = bytes.fromhex(old.parent.name + old.name), b3(v1)
    target = old.parent.parent / new_hex[:2] / new_hex[2:]
    target.parent.mkdir(exist_ok=True)
    target.write_bytes(v1)
    (log,) = data.rglob("transactions.qor")
    raw = bytearray(log.read_bytes())
    at, rewritten = 8, 0
    while at < len(raw):
        (length,) = struct.unpack_from("<I", raw, at)
        body = bytes(raw[at + 4 : at + 4 + length])
        if old_digest in body:
            body = body.replace(old_digest, bytes.fromhex(new_hex))
            raw[at + 4 : at + 4 + length] = body
            raw[at + 4 + length : at + 36 + length] = bytes.fromhex(b3(body))
            rewritten += 1
        at += 36 + length
    assert rewritten == 1
    log.write_bytes(bytes(raw))


def test_an_event_without_complete_evidence_cannot_be_hook_approved(tmp_path):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws, **REVIEW)
    tx = rt.preview(PENDING).transaction
    before = tree(ws)
    del rt
    gc.collect()
    rewrite_as_version_one(ws)
    rt = open_runtime(ws, **REVIEW)
    prep = rt.prepare_commit(tx)
    assert (prep.event.evidence_complete, prep.event.evidence_truncated) == (False, False)
    with pytest.raises(QorRuntimeError) as caught:
        rt.resolve_commit(prep, HookDecision.approve("trust me"), NOW_MS)
    assert str(caught.value) == f"transaction {tx} has incomplete evidence and cannot be hook-approved"
    assert rt.transaction_state(tx) == "pending_approval" and tree(ws) == before
    # The other verdicts do not need the evidence.
    assert rt.resolve_commit(prep, HookDecision.reject("no"), NOW_MS).receipt.state == "rejected"
