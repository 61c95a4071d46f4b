"""What a live transaction needs stays in the blob store, and a settled one explains itself,
through the real worker on real temporary workspaces.

- The contents a hook's review reads (the empty content `open(p, 'w')` makes, a draft read back
  before its file is rewritten, a temporary read back and deleted) survive the pass after the
  run, the loss of the preview's holds and every full pass, so the hook is asked and the commit
  lands with CPython's tree.
- Every blob any later step of a transaction opens (review, rebuilt event, approval, staging,
  revalidation) is one that a full pass keeps for it: the opens are watched from outside with
  inotify over a store whose reclaimed blobs were put back.
- A Committed, Rejected, Stale, Expired or Denied transaction answers each lifecycle call with
  the same state error before and after a restart whose pass removed its artifact, and no error
  names the data directory."""

import shutil

import pytest

from lifecycle_support import (
    CONTENT_STEPS, EMPTY, HOOKS, NOW_MS, Actor, BlobOpens, artifacts, blobs, cpython_tree, data_dir,
    drop, error_of, make_lifecycle_workspace, ok, program,
)
from qor._native import HookDecision, QorStaleError, QorStateError
from test_runtime_run_support import open_runtime, tree

ALL_KINDS = list(CONTENT_STEPS)
# A renamed link asks for review: an auto-approved run leaves it out.
AUTO_KINDS = [k for k in ALL_KINDS if k != "link"]


def shown(event):
    return [(c.path, c.blob, c.bytes) for c in event.contents]


def committed_like_cpython(ws, base, text, tmp_path):
    assert tree(ws) == cpython_tree(base, ws, text, tmp_path / "cpython")


@pytest.mark.parametrize("pending, hook", [(True, "review"), (False, "all")])
@pytest.mark.parametrize("loss", ["none", "discard", "recover", "reopen"])
def test_review_contents_survive_every_pass_and_the_hook_is_asked(tmp_path, pending, hook, loss):
    ws = make_lifecycle_workspace(tmp_path / "ws")
    base = tmp_path / "base"
    shutil.copytree(ws, base, symlinks=True)
    text = program(ALL_KINDS if pending else AUTO_KINDS, 1, pending)
    actor = Actor(ws, hook)
    tx, state = ok(actor.do("preview", text))
    assert state == ("pending_approval" if pending else "auto_approved")
    # The targeted pass after the run has already run; the preparation persists the preview.
    first = actor.rt.prepare_commit(tx)
    assert first.event is not None
    assert ("empty1.txt", EMPTY, b"") in shown(first.event)
    assert any(c.path == "notes.txt" and c.bytes.startswith(b"draft ") for c in first.event.contents)
    assert any(c.path == "scratch1.tmp" and c.bytes == b"scratch 1\n" for c in first.event.contents)
    rt = actor.rt
    if loss == "discard":
        rt.discard_preview(tx)
    elif loss == "recover":
        rt.discard_preview(tx)
        rt.recover()
    elif loss == "reopen":
        drop(actor)
        drop(rt)
        rt = Actor(ws, hook).rt
        rt.recover()
    again = rt.prepare_commit(tx)
    assert shown(again.event) == shown(first.event)
    receipt = rt.resolve_commit(again, HookDecision.approve("fine"), NOW_MS).receipt
    assert receipt.state == "committed"
    committed_like_cpython(ws, base, text, tmp_path)


# Each flow brings a transaction to a state whose later steps read its blobs.
READ_FLOWS = {
    "pending_resolve": ("review", True, lambda rt, tx: rt.resolve_commit(
        rt.prepare_commit(tx), HookDecision.approve("ok"), NOW_MS)),
    "pending_approve_commit": ("review", True, lambda rt, tx: (
        rt.prepare_commit(tx), rt.approve(tx, "carol", NOW_MS, NOW_MS + 60_000), rt.commit(tx, NOW_MS))),
    "auto_all_resolve": ("all", False, lambda rt, tx: rt.resolve_commit(
        rt.prepare_commit(tx), HookDecision.approve("ok"), NOW_MS)),
    "auto_commit": ("none", False, lambda rt, tx: rt.commit(tx, NOW_MS)),
}
PROGRAM_SETS = [ALL_KINDS, ["create", "read_then_rewrite"], ["temporary", "append"],
                ["truncate_then_write", "link"], ["create_empty"]]


@pytest.mark.parametrize("flow", list(READ_FLOWS))
def test_every_blob_a_later_step_opens_is_one_the_pass_keeps(tmp_path, flow):
    hook, pending, finish = READ_FLOWS[flow]
    for n, kinds in enumerate(PROGRAM_SETS):
        if not pending:
            kinds = [k for k in kinds if k != "link"] or ["create"]
        ws = make_lifecycle_workspace(tmp_path / f"ws{n}")
        actor = Actor(ws, hook)
        tx, _ = ok(actor.do("preview", program(kinds, n, pending)))
        actor.rt.prepare_commit(tx)  # durable
        store = data_dir(ws) / "blobs"
        everything = tmp_path / f"all{n}"
        shutil.copytree(store, everything)
        drop(actor)
        rt = open_runtime(ws, **HOOKS[hook])
        kept = blobs(ws)  # what the start-up pass keeps for the one live record
        assert len(artifacts(ws)) == 1
        # Everything the run stored is put back, so a reader of a blob the pass does not keep
        # would find it and be seen.
        shutil.copytree(everything, store, dirs_exist_ok=True)
        watch = BlobOpens(ws)
        try:
            finish(rt, tx)
            opened = watch.take()
        finally:
            watch.close()
        assert rt.transaction_state(tx) == "committed", kinds
        assert opened, kinds
        assert opened <= kept, (kinds, sorted(opened - kept))
        if "create_empty" in kinds and hook != "none":
            assert EMPTY in opened  # the review read the empty content
        drop(rt)


# ---- settled transactions ------------------------------------------------------------------------

FILES_EDIT = "open('notes.txt', 'w').write('changed\\n')\n"


def settle(ws, tmp, how):
    """A transaction of `ws` brought to a settled state, with the preparation made before it
    settled (or None)."""
    hook = {"rejected": "all", "committed": "review"}.get(how, "none")
    actor = Actor(ws, hook)
    rt = actor.rt
    if how == "denied":
        receipt = rt.preview("try:\n    open('.git/config', 'w').write('x')\nexcept OSError:\n    pass\n")
        return actor, receipt.transaction, None, "denied"
    text = "t = open('notes.txt').read()\nopen('notes.txt', 'w').write(t + 'x\\n')\n"
    tx, _ = ok(actor.do("preview", text if how != "expired" else program(["create"], 0, True)))
    prep = rt.prepare_commit(tx)
    if how == "committed":
        rt.commit(tx, NOW_MS)
    elif how == "rejected":
        rt.resolve_commit(prep, HookDecision.reject("no"), NOW_MS)
    elif how == "stale":
        (ws / "notes.txt").write_text("edited outside\n")
        with pytest.raises(QorStaleError):
            rt.commit(tx, NOW_MS)
    elif how == "expired":
        rt.approve(tx, "carol", NOW_MS, NOW_MS + 10)
        with pytest.raises(QorStateError):
            rt.commit(tx, NOW_MS + 10)
    return actor, tx, prep, rt.transaction_state(tx)


def answers(rt, tx, prep):
    calls = {
        "commit": lambda: rt.commit(tx, NOW_MS),
        "approve": lambda: rt.approve(tx, "dave", NOW_MS, NOW_MS + 1000),
        "resolve_old": lambda: rt.resolve_commit(prep, HookDecision.approve("late"), NOW_MS),
        "prepare_resolve": lambda: rt.resolve_commit(rt.prepare_commit(tx), HookDecision.follow_policy(), NOW_MS),
        "prepare_reject": lambda: rt.resolve_commit(rt.prepare_commit(tx), HookDecision.reject("no"), NOW_MS),
    }
    if prep is None:
        del calls["resolve_old"]
    return {name: error_of(call) for name, call in calls.items()}


@pytest.mark.parametrize("how", ["committed", "rejected", "stale", "expired", "denied"])
def test_a_settled_transaction_answers_with_its_state_error_after_a_restart(tmp_path, how):
    ws = make_lifecycle_workspace(tmp_path / "ws")
    actor, tx, prep, state = settle(ws, tmp_path, how)
    assert state == how
    before = answers(actor.rt, tx, prep)
    drop(actor)
    rt = open_runtime(ws)
    assert artifacts(ws) == set()  # the start-up pass removed the settled artifact
    after = answers(rt, tx, prep)
    assert after == before
    data = str(data_dir(ws))
    for name, (cls, text) in after.items():
        assert data not in text and "blob" not in text, (name, text)
        assert cls in ("QorStateError", "QorRuntimeError"), (name, cls, text)
    state_name = {"committed": "Committed", "rejected": "Rejected", "stale": "Stale",
                  "expired": "Expired"}.get(how)
    if state_name:
        assert after["commit"] == ("QorStateError", f"transaction {tx} is not reservable from {state_name}")
        assert after["approve"][1] == (f"transaction {tx} state conflict: expected PendingApproval, "
                                       f"got {state_name}")
        assert after["prepare_resolve"][1] == (f"transaction {tx} in state {state_name} cannot "
                                               f"accept a hook decision")
        assert after["prepare_reject"][1] == f"transaction {tx} did not request a hook decision"
    if prep is not None and prep.event is not None:
        prepared = "AutoApproved" if how == "rejected" else "PendingApproval"
        assert after["resolve_old"][1] == (f"transaction {tx} changed from prepared state {prepared} "
                                           f"to {state_name}")
