"""A file written in pieces (several writes through one handle, or appends) under a commit hook
with a content budget, through a real worker on real temporary workspaces. Each write after the
first reads, by definition, the content the earlier ones left, so the review offers those
contents; they were grown in memory and never stored on their own. The evidence must still be
built: each such content shown as the prefix of what the file grew into, checked against its
digest, a content that cannot be shown (the file was removed afterwards, or the budget is spent)
left out with `content_complete` False, and the hook's verdict committing CPython's tree."""

import subprocess

import pytest

from qor._native import HookDecision, HookScope
from test_runtime_run_support import NOW_MS, cpython_tree, make_workspace, open_runtime, tree

FILES = {"old.txt": "old\n", "log.txt": "first line\n"}
REVIEW = "import os\nos.rename('old.txt', 'moved.txt')\n"  # a rename asks for review

CASES = {
    "two-writes": "f = open('x.txt', 'w')\nf.write('a')\nf.write('b')\nf.close()\n",
    "a-loop-of-writes": "with open('x.txt', 'w') as f:\n    for i in range(40):\n        f.write(f'line {i}\\n')\n",
    "appends-to-a-base-file": "for i in range(3):\n    with open('log.txt', 'a') as f:\n        f.write(f'more {i}\\n')\n",
    "binary-writes": "with open('x.bin', 'wb') as f:\n    for i in range(5):\n        f.write(str(i).encode() * (i + 1))\n",
    "two-files-in-turn": "a = open('a.txt', 'w')\nb = open('b.txt', 'w')\nfor i in range(4):\n    a.write(f'a{i}')\n    b.write(f'b{i}')\na.close()\nb.close()\n",
}
# Grown in pieces, then removed or rewritten: the content the pieces grew into was never stored.
# Only the empty file that open() made was stored on its own; 'a' and 'ab' were grown in memory.
# (program, the contents its writes read, whether each is shown)
GONE = {
    "grown-then-removed": (
        "import os\nf = open('tmp.txt', 'w')\nf.write('a')\nf.write('b')\nf.write('c')\nf.close()\nos.remove('tmp.txt')\n",
        [b"", b"a", b"ab"], [True, False, False]),
    # The second open() empties the file again; its write reads that stored empty content.
    "grown-then-rewritten": (
        "f = open('x.txt', 'w')\nf.write('a')\nf.write('b')\nf.write('c')\nf.close()\nopen('x.txt', 'w').write('final')\n",
        [b"", b"a", b"ab", b""], [True, False, False, True]),
}


def digest(data):
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return out.stdout.decode().strip()


def prepared(tmp_path, program, budget=1 << 20):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws, hook_id="reviewer", hook_scope=HookScope.REVIEW_REQUIRED,
                      review_content_bytes=budget)
    receipt = rt.preview(REVIEW + program)
    assert receipt.decision == "pending_approval", receipt
    return ws, rt, receipt.transaction, rt.prepare_commit(receipt.transaction)


def read_digests(event):
    """(path, digest) of every content the program read, in effect order."""
    return [(e.paths[0], e.observed_content) for e in event.effects if e.operation == "content_read"]


@pytest.mark.parametrize("name", list(CASES))
def test_every_content_a_write_read_is_shown_and_the_verdict_commits(tmp_path, name):
    program = REVIEW + CASES[name]
    expected = cpython_tree(make_workspace(tmp_path / "ref", FILES), program, tmp_path)
    ws, rt, tx, prep = prepared(tmp_path, CASES[name])
    event = prep.event
    shown = {(c.path, c.blob): c.bytes for c in event.contents}
    for path, blob in read_digests(event):
        assert (path, blob) in shown, (path, blob)
    # Each shown content is the bytes its digest names (b3sum as the reference).
    for (path, blob), data in shown.items():
        assert digest(data) == blob, path
    assert event.content_complete
    # The rebuilt evidence equals the frozen one, and the approval commits CPython's tree.
    resolution = rt.resolve_commit(prep, HookDecision.approve("fine"), NOW_MS)
    assert resolution.receipt.committed
    assert tree(ws) == expected


@pytest.mark.parametrize("name", list(GONE))
def test_the_reads_of_contents_grown_into_one_never_stored_are_left_out(tmp_path, name):
    source, contents, visible = GONE[name]
    program = REVIEW + source
    expected = cpython_tree(make_workspace(tmp_path / "ref", FILES), program, tmp_path)
    ws, rt, tx, prep = prepared(tmp_path, source)
    event = prep.event
    shown = {(c.path, c.blob) for c in event.contents}
    reads = read_digests(event)
    assert [d for _, d in reads] == [digest(c) for c in contents]
    assert [(p, d) in shown for p, d in reads] == visible
    assert not event.content_complete
    assert rt.resolve_commit(prep, HookDecision.approve("fine"), NOW_MS).receipt.committed
    assert tree(ws) == expected


def test_a_spent_budget_leaves_contents_out_instead_of_failing(tmp_path):
    program = CASES["a-loop-of-writes"]
    ws, rt, tx, prep = prepared(tmp_path, program, budget=200)
    event = prep.event
    assert sum(len(c.bytes) for c in event.contents) <= 200
    assert not event.content_complete
    assert rt.resolve_commit(prep, HookDecision.follow_policy(), NOW_MS).receipt.state == "pending_approval"
