"""A review bot's cycle through the real worker: the first half of each flow, then one of six
restarts, then the second half; every flow ends committed with CPython's tree.

Flows (first half | second half):
  pending+prepare | resolve         pending+prepare | approve+commit    pending+approve | commit
  auto+persist | commit             auto+persist under ALL_REQUESTS | prepare+resolve
Restarts: none; the preview forgotten and a recovery pass; the Runtime dropped and opened again;
a second Runtime in this process; another process opening the workspace and recovering; the
host process of the first half killed with SIGKILL."""

import shutil

import pytest

from lifecycle_support import (
    Actor, Host, cpython_tree, drop, make_lifecycle_workspace, ok, program,
)
from test_runtime_run_support import tree

PENDING = program(["create", "read_then_rewrite", "temporary", "link"], 7, True)
AUTO = program(["create", "create_empty", "read_then_rewrite", "append", "temporary"], 7, False)

# name: (hook, program, first half, second half)
FLOWS = {
    "pending_prepare|resolve": ("review", PENDING, ["prepare"], ["resolve"]),
    "pending_prepare|approve_commit": ("review", PENDING, ["prepare"], ["approve", "commit"]),
    "pending_approve|commit": ("review", PENDING, ["approve"], ["commit"]),
    "auto_persist|commit": ("review", AUTO, ["prepare"], ["commit"]),
    "auto_persist_all|prepare_resolve": ("all", AUTO, ["prepare"], ["prepare", "resolve"]),
}
RESTARTS = ["none", "recover", "reopen", "second_runtime", "other_process", "sigkill"]

EXPECT = {"prepare": None, "resolve": "committed", "approve": "approved", "commit": "committed"}


def step(actor, op, tx):
    args = (tx, "approve") if op == "resolve" else (tx,)
    if op == "resolve" and tx not in getattr(actor, "preps", {tx: None}):
        ok(actor.do("prepare", tx))  # the preparation died with its process
    answer = ok(actor.do(op, *args))
    if EXPECT[op] is not None:
        assert answer == EXPECT[op], (op, answer)


@pytest.mark.parametrize("restart", RESTARTS)
@pytest.mark.parametrize("flow", list(FLOWS))
def test_each_flow_ends_committed_across_each_restart(tmp_path, flow, restart):
    hook, text, first, second = FLOWS[flow]
    ws = make_lifecycle_workspace(tmp_path / "ws")
    base = tmp_path / "base"
    shutil.copytree(ws, base, symlinks=True)

    host = Host(ws, hook) if restart == "sigkill" else None
    actor = host or Actor(ws, hook)
    tx, state = ok(actor.do("preview", text))
    assert state == ("pending_approval" if text is PENDING else "auto_approved")
    for op in first:
        step(actor, op, tx)

    if restart == "recover":
        ok(actor.do("discard", tx))
        ok(actor.do("recover"))
    elif restart == "reopen":
        drop(actor)
        actor = Actor(ws, hook)
    elif restart == "second_runtime":
        other = Actor(ws, hook)
        other.preps = actor.preps
        ok(other.do("recover"))
        drop(actor)
        actor = other
    elif restart == "other_process":
        visitor = Host(ws, hook)
        ok(visitor.do("recover"))
        visitor.close()
    elif restart == "sigkill":
        host.kill()
        actor = Actor(ws, hook)

    for op in second:
        step(actor, op, tx)
    assert ok(actor.do("state", tx)) == "committed"
    assert tree(ws) == cpython_tree(base, ws, text, tmp_path / "cpython")
