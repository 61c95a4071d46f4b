"""The commit road of ordinary refactors, through a real worker on real temporary workspaces: every
program of the table, previewed, approved when the policy asks for it and committed, leaves the
tree that CPython 3.11 leaves when it runs the same program on a copy, byte for byte, with modes
and link targets; edits made by others between the preview and the commit beside a change commit,
and edits of what the run depended on are refused as stale with the tree untouched; a commit
killed after its first completed operation is finished or undone by the next open."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from qor._native import QorStaleError
from test_runtime_run_support import NOW_MS, ROOT, WORKER, make_workspace, open_runtime, transactions_dir, tree

FILES = {
    "README.md": "# sample\n",
    "src/app.py": "def main():\n    return 1\n",
    "src/util.py": "X = 1\n",
    "src/pkg/mod.py": "Y = 2\n",
    "docs/old.txt": "to be moved\n",
    "docs/guide.md": "guide\n",
    "tests/fixtures": "a fixture file\n",
    "tests/test_app.py": "assert True\n",
    "d/x": "x\n",
    "deep/a/b/c.txt": "c\n",
    "deep/a/side.txt": "side\n",
    "flat": "flat file\n",
    "m": "m as a file\n",
    "a.txt": "A\n",
    "b.txt": "B\n",
    "log.txt": "line 1\n",
    "data.bin": bytes(range(256)) * 3,
    "naïve.txt": "café\n",
    "bin/run.sh": "#!/bin/sh\necho run\n",
    "vacant/.keep": "",
    "keep/me.txt": "untouched\n",
}


def make_base(root):
    """The table's workspace: FILES, an executable script, an empty directory and two links."""
    ws = make_workspace(root, FILES)
    os.chmod(ws / "bin/run.sh", 0o755)
    os.remove(ws / "vacant/.keep")
    os.symlink("README.md", ws / "readme-link")
    os.symlink("../src/app.py", ws / "docs/app-link")
    return ws


# Each program as a user would write it; names are the cases' ids.
PROGRAMS = {
    "modify": """
        from pathlib import Path
        app = Path("src/app.py")
        app.write_text(app.read_text().replace("return 1", "return 2"))
        """,
    "create_nested": """
        import os
        os.makedirs("new/inner/most")
        open("new/inner/most/leaf.txt", "w").write("leaf\\n")
        open("new/top.txt", "w").write("top\\n")
        """,
    "delete": """
        import os
        os.remove("docs/old.txt")
        os.remove("readme-link")
        """,
    "rename": """
        import os
        os.rename("docs/old.txt", "docs/new.txt")
        os.rename("docs/app-link", "docs/renamed-link")
        """,
    "swap_through_temporary": """
        import os
        os.rename("a.txt", "tmp.txt")
        os.rename("b.txt", "a.txt")
        os.rename("tmp.txt", "b.txt")
        """,
    "rename_directory_then_edit_inside": """
        import os
        from pathlib import Path
        os.rename("src", "lib")
        Path("lib/util.py").write_text("X = 10\\n")
        Path("lib/pkg/extra.py").write_text("Z = 3\\n")
        """,
    "file_to_directory": """
        from pathlib import Path
        Path("tests/fixtures").unlink()
        Path("tests/fixtures").mkdir()
        Path("tests/fixtures/one.txt").write_text("1")
        """,
    "file_to_directory_two_levels": """
        import os
        os.remove("flat")
        os.makedirs("flat/inner")
        open("flat/inner/leaf.txt", "w").write("leaf")
        """,
    "directory_to_file": """
        import os
        from pathlib import Path
        os.remove("d/x")
        os.rmdir("d")
        Path("d").write_text("f")
        """,
    "directory_to_file_two_levels": """
        import os
        from pathlib import Path
        os.remove("deep/a/b/c.txt")
        os.rmdir("deep/a/b")
        os.remove("deep/a/side.txt")
        os.rmdir("deep/a")
        Path("deep/a").write_text("now a file")
        """,
    "file_moved_under_a_directory_of_its_old_name": """
        import os
        os.rename("m", "tmp")
        os.mkdir("m")
        os.rename("tmp", "m/m")
        """,
    "directory_moved_under_a_directory_of_its_old_name": """
        import os
        os.rename("docs", "tmp")
        os.mkdir("docs")
        os.rename("tmp", "docs/docs")
        """,
    "empty_directory_create_and_remove": """
        import os
        os.mkdir("empty")
        os.rmdir("vacant")
        """,
    "append": """
        with open("log.txt", "a") as f:
            f.write("line 2\\n")
            f.write("line 3\\n")
        """,
    "binary": """
        from pathlib import Path
        data = Path("data.bin").read_bytes()
        Path("data.bin").write_bytes(data[::-1] + b"\\x00\\xff\\x00\\r\\n")
        every = bytes.fromhex("".join(f"{i:02x}" for i in range(255, -1, -1)))
        Path("blob.bin").write_bytes(every * 5)
        """,
    "non_ascii_names": """
        import os
        from pathlib import Path
        os.makedirs("données/été")
        Path("données/été/résumé.txt").write_text("ünïcödé ✓\\n")
        os.rename("naïve.txt", "日本語.txt")
        """,
    "executable_kept_across_edit_and_rename": """
        import os
        from pathlib import Path
        script = Path("bin/run.sh")
        script.write_text(script.read_text() + "echo again\\n")
        os.rename("bin/run.sh", "bin/start.sh")
        """,
    "many_files": """
        import os
        os.mkdir("many")
        for i in range(300):
            with open(f"many/file{i:03}.txt", "w") as f:
                f.write(str(i) * (i % 7 + 1))
        """,
}


def program_text(name):
    return textwrap.dedent(PROGRAMS[name]).lstrip("\n")


def cpython_tree(workspace, program, scratch):
    """The tree CPython 3.11 leaves when it runs `program` in a copy of `workspace`."""
    copy = scratch / "reference"
    shutil.copytree(workspace, copy, symlinks=True, ignore=shutil.ignore_patterns(".qor-runtime"))
    subprocess.run(["/usr/bin/python3", "-c", program], cwd=copy, check=True, timeout=60)
    return tree(copy)


def preview_approve_commit(rt, program):
    receipt = rt.preview(program)
    assert receipt.decision in ("auto_approved", "pending_approval"), receipt.deny_reason
    if receipt.state == "pending_approval":
        assert rt.approve(receipt.transaction, "reviewer", NOW_MS, NOW_MS + 60_000) == "approved"
    return receipt, rt.commit(receipt.transaction, NOW_MS + 1)


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_a_committed_program_leaves_the_tree_cpython_leaves(tmp_path, name):
    program = program_text(name)
    ws = make_base(tmp_path / "ws")
    expected = cpython_tree(ws, program, tmp_path)
    before = tree(ws)
    assert expected != before
    rt = open_runtime(ws)
    receipt, committed = preview_approve_commit(rt, program)
    assert (committed.state, committed.committed) == ("committed", True)
    assert committed.transaction == receipt.transaction
    assert tree(ws) == expected
    assert list(transactions_dir(ws).iterdir()) == []
    # The committed tree is a base like any other: a second program on it commits too.
    again = "open('after.txt', 'w').write('after')\n"
    _, second = preview_approve_commit(rt, again)
    assert second.state == "committed" and (ws / "after.txt").read_text() == "after"


def replace_by_file(path):
    shutil.rmtree(path)
    path.write_text("in the way\n")


def touch_mtime(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))


# Edits by another process between the preview and the commit of EDIT (which reads src/app.py,
# writes it and creates src/new.py): beside the change they do not matter...
EDIT = textwrap.dedent(
    """\
    from pathlib import Path
    app = Path("src/app.py")
    app.write_text(app.read_text().replace("return 1", "return 2"))
    Path("src/new.py").write_text("NEW = 1\\n")
    """
)

OUTSIDE_EDITS_BESIDE = {
    "sibling_added": lambda ws: (ws / "src/sibling.py").write_text("S = 1\n"),
    "sibling_removed": lambda ws: (ws / "src/util.py").unlink(),
    "sibling_directory_added": lambda ws: (ws / "src/more").mkdir(),
    "parent_mtime_touched": lambda ws: touch_mtime(ws / "src"),
    "root_mtime_touched": lambda ws: touch_mtime(ws),
    "unrelated_directory_edited": lambda ws: (ws / "docs/guide.md").write_text("rewritten\n"),
    "unrelated_file_added_at_the_root": lambda ws: (ws / "TODO").write_text("later\n"),
}

# ... and edits of what the run depended on make it stale.
OUTSIDE_EDITS_STALE = {
    "changed_file_edited": lambda ws: (ws / "src/app.py").write_text("def main():\n    return 9\n"),
    "changed_file_removed": lambda ws: (ws / "src/app.py").unlink(),
    "created_path_taken": lambda ws: (ws / "src/new.py").write_text("mine\n"),
    "parent_replaced_by_a_file": lambda ws: replace_by_file(ws / "src"),
    "parent_removed": lambda ws: shutil.rmtree(ws / "src"),
}


@pytest.mark.parametrize("name", list(OUTSIDE_EDITS_BESIDE))
def test_an_outside_edit_beside_the_change_does_not_make_the_commit_stale(tmp_path, name):
    ws = make_base(tmp_path / "ws")
    rt = open_runtime(ws)
    receipt = rt.preview(EDIT)
    OUTSIDE_EDITS_BESIDE[name](ws)
    expected = cpython_tree(ws, EDIT, tmp_path)
    committed = rt.commit(receipt.transaction, NOW_MS)
    assert committed.state == "committed"
    assert tree(ws) == expected


@pytest.mark.parametrize("name", list(OUTSIDE_EDITS_STALE))
def test_an_outside_edit_of_a_dependency_makes_the_commit_stale(tmp_path, name):
    ws = make_base(tmp_path / "ws")
    rt = open_runtime(ws)
    receipt = rt.preview(EDIT)
    OUTSIDE_EDITS_STALE[name](ws)
    before = tree(ws)
    with pytest.raises(QorStaleError, match=r"^transaction dependencies are stale \(\d+ conflict\(s\)\)$"):
        rt.commit(receipt.transaction, NOW_MS)
    assert rt.transaction_state(receipt.transaction) == "stale"
    assert tree(ws) == before
    assert list(transactions_dir(ws).iterdir()) == []


def test_a_file_the_run_only_read_edited_makes_the_commit_stale(tmp_path):
    ws = make_base(tmp_path / "ws")
    rt = open_runtime(ws)
    program = "n = len(open('docs/guide.md').read())\nopen('src/count.txt', 'w').write(str(n))\n"
    receipt = rt.preview(program)
    (ws / "docs/guide.md").write_text("a longer guide than before\n")
    before = tree(ws)
    with pytest.raises(QorStaleError):
        rt.commit(receipt.transaction, NOW_MS)
    assert tree(ws) == before


def test_a_program_that_listed_the_directory_still_depends_on_its_listing(tmp_path):
    ws = make_base(tmp_path / "ws")
    rt = open_runtime(ws)
    program = "import os\nopen('src/index.txt', 'w').write('\\n'.join(sorted(os.listdir('src'))))\n"
    receipt = rt.preview(program)
    (ws / "src/late.py").write_text("L = 1\n")
    before = tree(ws)
    with pytest.raises(QorStaleError):
        rt.commit(receipt.transaction, NOW_MS)
    assert tree(ws) == before


@pytest.mark.parametrize("name", ["file_to_directory", "directory_to_file_two_levels"])
def test_a_replacement_made_stale_by_an_outside_edit_is_refused(tmp_path, name):
    ws = make_base(tmp_path / "ws")
    rt = open_runtime(ws)
    receipt = rt.preview(program_text(name))
    if receipt.state == "pending_approval":
        rt.approve(receipt.transaction, "reviewer", NOW_MS, NOW_MS + 60_000)
    # The node the commit replaces changed after the preview.
    target = ws / ("tests/fixtures" if name == "file_to_directory" else "deep/a/side.txt")
    target.write_text("edited by hand\n")
    before = tree(ws)
    with pytest.raises(QorStaleError):
        rt.commit(receipt.transaction, NOW_MS)
    assert tree(ws) == before


# A child process commits a file->directory and a directory->file replacement with many files;
# the parent kills it once the journal holds the first operation's done record.
CRASH_CHILD = textwrap.dedent(
    """\
    import sys
    sys.path.insert(0, sys.argv[1])
    from test_runtime_run_support import NOW_MS, open_runtime
    rt = open_runtime(sys.argv[2])
    program = '''
    import os
    os.remove("flat")
    os.mkdir("flat")
    for i in range(200):
        open(f"flat/f{i:03}.txt", "w").write(str(i))
    os.remove("d/x")
    os.rmdir("d")
    open("d", "w").write("d is a file")
    '''
    receipt = rt.preview(program)
    if receipt.state == "pending_approval":
        rt.approve(receipt.transaction, "reviewer", NOW_MS, NOW_MS + 60_000)
    rt.commit(receipt.transaction, NOW_MS)
    print("finished")
    """
)


def journal_done_records(journal):
    """The number of whole done records in a commit journal (a record: u32 payload length, the
    payload with its tag first, a 32-byte digest; tag 2 is a done record)."""
    try:
        data = journal.read_bytes()
    except OSError:
        return 0
    if data[:8] != b"QORLOG01":
        return 0
    at, done = 8, 0
    while at + 4 <= len(data):
        length = int.from_bytes(data[at : at + 4], "little")
        if at + 4 + length + 32 > len(data):
            break
        done += length >= 1 and data[at + 4] == 2
        at += 4 + length + 32
    return done


def kill_after_first_done(ws):
    """One attempt: True when the child died with a done record in its journal and no completion
    marker."""
    child = subprocess.Popen(
        [sys.executable, "-c", CRASH_CHILD, str(ROOT / "tests" / "python"), str(ws)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env={**os.environ, "QOR_PLUMO_WORKER": WORKER})
    transactions = transactions_dir(ws)
    deadline = time.monotonic() + 120
    caught = None
    while caught is None and child.poll() is None and time.monotonic() < deadline:
        try:
            workspaces = list(transactions.iterdir())
        except OSError:
            continue
        for workspace in workspaces:
            if journal_done_records(workspace / "journal") >= 1 and not (workspace / "commit-complete").exists():
                child.send_signal(signal.SIGKILL)
                caught = workspace
                break
    child.kill()
    child.communicate()
    return caught is not None and caught.is_dir() and not (caught / "commit-complete").exists()


def test_a_replacing_commit_killed_after_its_first_done_record_is_rolled_back_by_the_next_open(tmp_path):
    for attempt in range(25):
        ws = make_base(tmp_path / f"ws{attempt}")
        before = tree(ws)
        if kill_after_first_done(ws):
            break
        shutil.rmtree(ws)
    else:
        pytest.fail("the child never died between its first done record and its marker")
    assert tree(ws) != before  # the first quarantine had moved a node away
    rt = open_runtime(ws)
    assert repr(rt) == "Runtime(engine='native', startup_recovered=1)"
    assert tree(ws) == before
    assert list(transactions_dir(ws).iterdir()) == []
