"""Paths below a link, through a real worker on real temporary workspaces. The sandbox never
follows a link: a path below one names no node, for the program and for every later look at the
workspace alike. A program that probes such a path (venv/lib64 -> lib, a link out of the
workspace) beside an unrelated write commits, leaving the tree CPython leaves on a copy; an
outside edit that keeps the answer (the link retargeted, removed, replaced by an empty directory
or a file) still commits, and one that changes it (a real directory holding the path in the
link's place) is stale with the tree untouched. A commit that puts a link where a directory tree
was verifies the paths below it as absent."""

import os
import shutil
import subprocess

import pytest

from qor._native import QorStaleError, ReceiptDetail
from test_runtime_run_support import NOW_MS, make_workspace, open_runtime, transactions_dir, tree

FILES = {
    "venv/lib/site/m.py": "x = 1\n",
    "other/site/m.py": "x = 2\n",
    "README.md": "# sample\n",
}
OUTSIDE = {"site/m.py": "x = 3\n"}

# The links whose targets hold site/m.py: inside the workspace, out of it by an absolute target,
# out of it by a relative one. Each points at a directory CPython can follow.
LINKS = {
    "inside": ("venv/lib64", lambda box: "lib"),
    "outside_absolute": ("ext", lambda box: str(box["outside"])),
    "outside_relative": ("venv/up", lambda box: "../../outside"),
}


def make_box(tmp_path):
    """The workspace at tmp_path/ws with FILES and the three links, beside tmp_path/outside."""
    box = {"ws": make_workspace(tmp_path / "ws", FILES), "outside": make_workspace(tmp_path / "outside", OUTSIDE)}
    for name, target in LINKS.values():
        os.symlink(target(box), box["ws"] / name)
    return box


def caught(body):
    """`body`, printing the repr of the exception it raises, if any."""
    lines = "".join("    " + line + "\n" for line in body.splitlines())
    return f"try:\n{lines}except Exception as e:\n    print(repr(e))\n"


def missing(path):
    return f"FileNotFoundError(\"[Errno 2] No such file or directory: '{path}'\")\n"


# (probe, its body with {p} for LINK/site, what the sandbox prints). Each looks only below the
# link, so what it depends on is the probed path, recorded absent.
PROBES = [
    ("exists", "from pathlib import Path\nprint(Path('{p}').exists())", lambda p: "False\n"),
    ("is_file", "from pathlib import Path\nprint(Path('{p}/m.py').is_file())", lambda p: "False\n"),
    ("stat", "import os\nos.stat('{p}/m.py')", lambda p: missing(f"{p}/m.py")),
    ("read_text", "from pathlib import Path\nPath('{p}/m.py').read_text()", lambda p: missing(f"{p}/m.py")),
    ("open", "open('{p}/m.py').read()", lambda p: missing(f"{p}/m.py")),
    ("listdir", "import os\nprint(os.listdir('{p}'))", lambda p: missing(p)),
    ("qor_glob", "print(qor_glob('*.py', '{p}'))", lambda p: missing(p)),
    ("qor_search", "print(qor_search('x = ', '{p}'))", lambda p: missing(p)),
]

WRITE = "open('n.txt', 'w').write('unrelated\\n')\n"


def probe_program(probe, link):
    body = dict((name, body) for name, body, _ in PROBES)[probe]
    return caught(body.replace("{p}", f"{link}/site")) + WRITE


def probe_printed(probe, link):
    return dict((name, printed) for name, _, printed in PROBES)[probe](f"{link}/site")


def cpython_run(workspace, program, scratch):
    """What CPython 3.11 prints and leaves when it runs `program` on a copy of `workspace` (links
    copied as links, so they resolve as the originals do)."""
    copy = scratch / "reference"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(workspace, copy, symlinks=True, ignore=shutil.ignore_patterns(".qor-runtime"))
    done = subprocess.run(["/usr/bin/python3", "-c", program], cwd=copy, check=True, timeout=60,
                          capture_output=True, text=True)
    return done.stdout, tree(copy)


def preview(rt, program):
    receipt = rt.preview(program, detail=ReceiptDetail.FULL)
    assert receipt.decision in ("auto_approved", "pending_approval"), receipt.deny_reason
    if receipt.state == "pending_approval":
        assert rt.approve(receipt.transaction, "reviewer", NOW_MS, NOW_MS + 60_000) == "approved"
    return receipt


CASES = [(probe, link) for probe, _, _ in PROBES for link in LINKS]
IDS = [f"{probe}-{link}" for probe, link in CASES]


@pytest.mark.parametrize("probe, link", CASES, ids=IDS)
def test_a_probe_below_a_link_commits_beside_an_unrelated_write(tmp_path, probe, link):
    box = make_box(tmp_path)
    ws, path = box["ws"], LINKS[link][0]
    program = probe_program(probe, path)
    cpython_printed, expected = cpython_run(ws, program, tmp_path)
    outside = tree(box["outside"])
    rt = open_runtime(ws)
    receipt = preview(rt, program)
    # The sandbox's answer: nothing below the link. CPython follows the link and finds the path.
    assert receipt.stdout == probe_printed(probe, path)
    assert cpython_printed != receipt.stdout
    assert [path for path, _ in receipt.changes] == ["n.txt"]
    committed = rt.commit(receipt.transaction, NOW_MS + 1)
    assert (committed.state, committed.committed) == ("committed", True)
    assert tree(ws) == expected
    assert tree(box["outside"]) == outside
    assert list(transactions_dir(ws).iterdir()) == []


def retarget(target):
    def edit(ws, path):
        os.remove(ws / path)
        os.symlink(target, ws / path)
    return edit


def replace_by_empty_directory(ws, path):
    os.remove(ws / path)
    os.mkdir(ws / path)


def replace_by_file(ws, path):
    os.remove(ws / path)
    (ws / path).write_text("a file now\n")


def replace_by_directory_holding_the_path(ws, path):
    os.remove(ws / path)
    make_workspace(ws / path, {"site/m.py": "x = 4\n"})


# Outside edits of the link between the preview and the commit that leave the probed path absent.
KEEPING_EDITS = {
    "retargeted_to_a_directory_holding_the_path": retarget("../other"),
    "retargeted_out_of_the_workspace": lambda ws, path: retarget(str(ws.parent / "outside"))(ws, path),
    "retargeted_to_nothing": retarget("nowhere"),
    "removed": lambda ws, path: os.remove(ws / path),
    "replaced_by_an_empty_directory": replace_by_empty_directory,
    "replaced_by_a_file": replace_by_file,
}


@pytest.mark.parametrize("edit", list(KEEPING_EDITS))
@pytest.mark.parametrize("probe", [p for p, _, _ in PROBES])
def test_an_outside_edit_of_the_link_that_keeps_the_answer_commits(tmp_path, probe, edit):
    box = make_box(tmp_path)
    ws, path = box["ws"], LINKS["inside"][0]
    program = probe_program(probe, path)
    rt = open_runtime(ws)
    receipt = preview(rt, program)
    assert receipt.stdout == probe_printed(probe, path)
    KEEPING_EDITS[edit](ws, path)
    _, expected = cpython_run(ws, program, tmp_path)
    committed = rt.commit(receipt.transaction, NOW_MS + 1)
    assert committed.state == "committed"
    assert tree(ws) == expected
    assert list(transactions_dir(ws).iterdir()) == []


# Each probe depends on the path it failed on, the listing too: a failed check records the base
# state of the path it names.
@pytest.mark.parametrize("probe, link", CASES, ids=IDS)
def test_a_real_directory_holding_the_path_in_the_links_place_makes_the_commit_stale(tmp_path, probe, link):
    box = make_box(tmp_path)
    ws, path = box["ws"], LINKS[link][0]
    rt = open_runtime(ws)
    receipt = preview(rt, probe_program(probe, path))
    replace_by_directory_holding_the_path(ws, path)
    before = tree(ws)
    with pytest.raises(QorStaleError, match=r"^transaction dependencies are stale \(1 conflict\(s\)\)$"):
        rt.commit(receipt.transaction, NOW_MS + 1)
    assert rt.transaction_state(receipt.transaction) == "stale"
    assert tree(ws) == before
    assert list(transactions_dir(ws).iterdir()) == []


# Programs that put a link where a directory tree was: the post-commit verification (and any
# recovery) looks at the removed paths below the link that now stands there, and finds none. A
# commit installs no link that points out of the workspace, so both links point inside it.
REMOVE_OTHER = "import os\nos.remove('other/site/m.py')\nos.rmdir('other/site')\nos.rmdir('other')\n"
LINK_IN_PLACE = {
    "link_to_a_directory": REMOVE_OTHER + "os.rename('lib-link', 'other')\n",
    "link_to_a_file": REMOVE_OTHER + "os.rename('readme-link', 'other')\n",
}


@pytest.mark.parametrize("name", list(LINK_IN_PLACE))
def test_a_commit_that_puts_a_link_in_place_of_a_directory_tree(tmp_path, name):
    box = make_box(tmp_path)
    ws = box["ws"]
    os.symlink("venv/lib", ws / "lib-link")
    os.symlink("README.md", ws / "readme-link")
    program = LINK_IN_PLACE[name]
    _, expected = cpython_run(ws, program, tmp_path)
    rt = open_runtime(ws)
    receipt = preview(rt, program)
    committed = rt.commit(receipt.transaction, NOW_MS + 1)
    assert (committed.state, committed.committed) == ("committed", True)
    assert committed.verified_paths >= 4
    assert tree(ws) == expected
    assert list(transactions_dir(ws).iterdir()) == []
