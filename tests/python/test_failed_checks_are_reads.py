"""A program that catches a failed file operation goes on from what the failure told it: that a
path is absent, is a file, or is a directory. Through a real worker on real workspaces, each
failing operation below is caught, the program records the answer in out.txt, and the workspace
is then changed by hand so that the same operation would no longer fail the same way: the commit
must be refused as stale and change nothing. Left as they are, the same previews commit, and
out.txt holds the error CPython 3.11 raises for the same program on a copy of the workspace."""

import shutil
import subprocess
import textwrap

import pytest

from qor._native import QorStaleError
from test_runtime_run_support import NOW_MS, make_workspace, open_runtime, tree

FILES = {"f.txt": "f\n", "sub/inner.txt": "inner\n", "full/x.txt": "x\n"}


def create_file(path):
    return lambda ws: (ws / path).write_text("made by hand\n")


def create_dir(path):
    return lambda ws: (ws / path).mkdir()


def file_to_dir(path):
    return lambda ws: ((ws / path).unlink(), (ws / path).mkdir())


def dir_to_file(path):
    return lambda ws: (shutil.rmtree(ws / path), (ws / path).write_text("now a file\n"))


def empty_dir(path):
    return lambda ws: (shutil.rmtree(ws / path), (ws / path).mkdir())


# (name, the failing statement, the change by hand that would make it succeed or fail otherwise)
CASES = [
    ("listdir-missing", "os.listdir('d')", create_dir("d")),
    ("listdir-of-a-file", "os.listdir('f.txt')", file_to_dir("f.txt")),
    ("iterdir-missing", "list(Path('d').iterdir())", create_dir("d")),
    ("listdir-missing-parent", "os.listdir('d/e')", lambda ws: (ws / "d/e").mkdir(parents=True)),
    ("remove-missing", "os.remove('g.txt')", create_file("g.txt")),
    ("remove-a-directory", "os.remove('sub')", dir_to_file("sub")),
    ("unlink-missing", "Path('g.txt').unlink()", create_file("g.txt")),
    ("rmdir-missing", "os.rmdir('d')", create_dir("d")),
    ("rmdir-not-empty", "os.rmdir('full')", empty_dir("full")),
    ("rename-missing-source", "os.rename('g.txt', 'h.txt')", create_file("g.txt")),
    ("rename-missing-target-parent", "os.rename('f.txt', 'd/f.txt')", create_dir("d")),
    ("mkdir-missing-parent", "os.mkdir('d/e')", create_dir("d")),
    ("mkdir-under-a-file", "os.mkdir('f.txt/e')", file_to_dir("f.txt")),
    ("write-missing-parent", "open('d/e.txt', 'w').write('x')", create_dir("d")),
    ("append-missing-parent", "open('d/e.txt', 'a').write('x')", create_dir("d")),
    ("read-missing", "open('g.txt').read()", create_file("g.txt")),
    ("read-a-directory", "open('sub').read()", dir_to_file("sub")),
    ("tool-list-missing", "qor_list('d')", create_dir("d")),
    ("tool-remove-missing", "qor_remove('g.txt')", create_file("g.txt")),
    ("tool-move-missing", "qor_move('g.txt', 'h.txt')", create_file("g.txt")),
    ("tool-read-missing", "qor_read('g.txt')", create_file("g.txt")),
]

def program(statement):
    return textwrap.dedent(
        f"""\
        import os
        from pathlib import Path
        try:
            {statement}
            answer = 'ok'
        except OSError as e:
            answer = repr(e).split('(')[0] + ': ' + str(e)
        open('out.txt', 'w').write(answer)
        """
    )


def cpython_answer(workspace, statement):
    subprocess.run(["/usr/bin/python3", "-c", program(statement)], cwd=workspace, check=True,
                   timeout=60)
    return (workspace / "out.txt").read_text()


@pytest.mark.parametrize("name,statement,change", CASES, ids=[c[0] for c in CASES])
def test_a_caught_failure_is_a_dependency_of_the_commit(tmp_path, name, statement, change):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws)
    receipt = rt.preview(program(statement))
    assert receipt.decision != "denied", receipt
    change(ws)
    before = tree(ws)
    with pytest.raises(QorStaleError):
        rt.commit(receipt.transaction, NOW_MS)
    assert rt.transaction_state(receipt.transaction) == "stale"
    assert tree(ws) == before


@pytest.mark.parametrize("name,statement,change", CASES, ids=[c[0] for c in CASES])
def test_left_alone_the_same_preview_commits_what_cpython_answers(tmp_path, name, statement, change):
    ws = make_workspace(tmp_path / "ws", FILES)
    rt = open_runtime(ws)
    receipt = rt.preview(program(statement))
    if receipt.state == "pending_approval":
        rt.approve(receipt.transaction, "reviewer", NOW_MS, NOW_MS + 60_000)
    assert rt.commit(receipt.transaction, NOW_MS).state == "committed"
    got = (ws / "out.txt").read_text()
    assert got.startswith(("FileNotFoundError", "NotADirectoryError", "IsADirectoryError", "OSError")), got
    if statement.startswith("qor_"):
        return  # the sandbox tools are not CPython's
    want = cpython_answer(make_workspace(tmp_path / "ref", FILES), statement)
    if "rename" in statement:
        # A failed rename names its source alone, where CPython names both paths.
        got, want = got.split(":")[0], want.split(":")[0]
    assert got == want
