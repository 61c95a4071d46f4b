"""The quickstart example end to end, and the review diff that it shows, through the real worker
on real temporary workspaces. A review diff is checked against GNU patch: applied to a copy of
the workspace as it was, it must give the tree that the commit wrote."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from qor import HookDecision, HookScope, ReceiptDetail, Runtime
from qor.review import unified_diff

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QOR_BUILD_DIR", ROOT / "build"))
WORKER = BUILD / "python" / "qor" / "qor-plumo-worker"
SAMPLE = ROOT / "examples" / "sample-workspace"


def build_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = str(BUILD / "python")
    env["QOR_PLUMO_WORKER"] = str(WORKER)
    return env


@pytest.fixture(scope="module")
def quickstart():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                          env=build_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def section(text, number):
    """The lines of the numbered part of the quickstart's output."""
    match = re.search(rf"^{number}\. .*?(?=^\d\. |\Z)", text, re.S | re.M)
    assert match, text
    return match.group(0)


class TestQuickstart:
    def test_preview_asks_for_review_of_the_edit_and_the_move(self, quickstart):
        part = section(quickstart, 1)
        assert "decision:        pending_approval" in part
        assert "risk flags:      deletion, rename" in part
        assert ("changes:         delete TODO.txt, modify config/settings.toml, "
                "create docs/TODO.txt, modify src/shop/pricing.py") in part
        assert "program printed: raised low_stock, rounded prices, moved TODO.txt into docs/" in part
        assert "workspace on disk unchanged so far: True" in part
        timings = re.search(r"stage timings \(ms\): (.*)", part).group(1)
        stages = [t.split() for t in timings.split(", ")]
        assert [name for name, _ in stages] == [
            "snapshot", "execute", "diff", "policy", "bind_and_store", "total"]
        # The total covers the stages.
        ms = [float(value) for _, value in stages]
        assert ms[-1] >= max(ms[:-1]) > 0

    def test_the_review_diff_shows_both_edits_and_the_move(self, quickstart):
        diff = section(quickstart, 1)
        for line in ["    --- a/config/settings.toml", "    +++ b/config/settings.toml",
                     "    -low_stock = 5", "    +low_stock = 10",
                     "    --- a/src/shop/pricing.py", "    +++ b/src/shop/pricing.py",
                     "    -    return price * (1 + rate)",
                     "    +    return round(price * (1 + rate), 2)",
                     "    diff --git a/TODO.txt b/docs/TODO.txt", "    rename from TODO.txt",
                     "    rename to docs/TODO.txt"]:
            assert line + "\n" in diff, line
        assert re.search(r"^    @@ -\d+(,\d+)? \+\d+(,\d+)? @@$", diff, re.M)
        # The move did not change the file, so it has no hunk, and nothing is a note.
        assert "+++ b/docs/TODO.txt" not in diff and "note:" not in diff

    def test_the_approved_commit_writes_the_new_tree(self, quickstart):
        part = section(quickstart, 2)
        assert "state after approval: approved" in part
        assert re.search(r"state after commit:   committed \(\d+ operations, \d+ paths verified\)",
                         part)
        listed = [line.strip() for line in part.split("new tree:\n")[1].splitlines()
                  if line.strip()]
        assert listed == [".env", "README.md", "config/", "config/settings.toml", "docs/",
                          "docs/TODO.txt", "docs/usage.md", "src/", "src/shop/",
                          "src/shop/__init__.py", "src/shop/inventory.py", "src/shop/pricing.py"]

    def test_the_program_that_writes_env_is_denied(self, quickstart):
        part = section(quickstart, 3)
        assert re.search(r"program printed: PermissionError: .*\.env", part), part
        assert "decision:        denied (protected_access_attempt), 1 access refused" in part
        assert ".env on disk unchanged: True" in part

    def test_the_temporary_copy_is_removed(self, quickstart):
        copy = re.search(r"examples/sample-workspace in (\S+)", quickstart).group(1)
        assert not Path(copy).exists()
        assert not Path(copy).parent.exists()


def files_below(root):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != ".qor-runtime"]
        for name in filenames:
            path = Path(dirpath) / name
            found[str(path.relative_to(root))] = path.read_bytes()
    return found


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "workspace"
    (ws / "old").mkdir(parents=True)
    (ws / "keep.txt").write_text("one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\n")
    (ws / "tail.txt").write_text("no newline at the end")
    (ws / "gone.txt").write_text("bye\n")
    (ws / "old" / "moved.txt").write_text("moved\n")
    (ws / "old" / "plain.txt").write_text("carried along\n")
    (ws / "blob.bin").write_bytes(b"\0\1\2")
    (ws / "unread.txt").write_text("never read\n")
    (ws / "unread_gone.txt").write_text("deleted unread\n")
    (ws / "big.txt").write_text("x" * 5000 + "\n")
    return ws


EVERY_KIND = """\
from pathlib import Path
import os

keep = Path("keep.txt")
keep.write_text(keep.read_text().replace("two", "2").replace("eight", "8"))
Path("tail.txt").write_text(Path("tail.txt").read_text() + ", now longer")
Path("gone.txt").read_text()
os.remove("gone.txt")
Path("fresh.txt").write_text("created\\rwith a lone carriage return\\n")
os.rename("old", "new")
moved = Path("new/moved.txt")
moved.write_text(moved.read_text() + "and edited\\n")
Path("blob.bin").write_bytes(Path("blob.bin").read_bytes() + b"\\3")
Path("unread.txt").write_text("overwritten blind\\n")
os.remove("unread_gone.txt")
Path("big.txt").write_text(Path("big.txt").read_text() + "y\\n")
"""


def open_runtime(ws, budget):
    return Runtime.open(ws, worker_path=WORKER, hook_scope=HookScope.ALL_REQUESTS,
                        review_content_bytes=budget)


class TestReviewDiff:
    def test_applied_with_patch_the_diff_gives_the_committed_tree(self, workspace, tmp_path):
        before = tmp_path / "before"
        shutil.copytree(workspace, before)
        # Room for everything but big.txt's two sides.
        runtime = open_runtime(workspace, 600)
        receipt = runtime.preview(EVERY_KIND, detail=ReceiptDetail.FULL)
        assert receipt.decision == "pending_approval", receipt.stdout
        preparation = runtime.prepare_commit(receipt.transaction)
        event = preparation.event
        text = unified_diff(event)

        assert "diff --git a/old/moved.txt b/new/moved.txt\nrename from old/moved.txt\n" \
               "rename to new/moved.txt\n--- a/old/moved.txt\n+++ b/new/moved.txt\n" in text
        assert "rename from old/plain.txt\nrename to new/plain.txt\n" in text
        assert "+++ b/new/plain.txt" not in text  # moved unchanged: no hunk
        assert "-no newline at the end\n\\ No newline at end of file\n" \
               "+no newline at the end, now longer\n\\ No newline at end of file\n" in text
        assert "Binary files a/blob.bin and b/blob.bin differ\n" in text
        assert re.search(r"note: old content of big\.txt \(5001 bytes, blob [0-9a-f]{64}\) is not "
                         r"in the event", text)
        # The event holds the old bytes of a file overwritten or deleted without being read.
        assert "-never read\n+overwritten blind\n" in text
        assert "+++ /dev/null\n@@ -1 +0,0 @@\n-deleted unread\n" in text
        assert not event.content_complete

        done = runtime.resolve_commit(preparation, HookDecision.approve("ok"),
                                      1_700_000_000_000)
        assert done.receipt.state == "committed"

        applied = subprocess.run(["patch", "-p1", "-d", str(before)], input=text,
                                 capture_output=True, text=True)
        assert applied.returncode == 0, applied.stdout + applied.stderr
        got, want = files_below(before), files_below(workspace)
        # The binary entry and the one whose bytes the event lacks carry no hunk to apply.
        for path in ("blob.bin", "big.txt"):
            assert got.pop(path) != want.pop(path)
        assert got == want

    def test_a_diff_of_only_new_files_fits_a_budget_of_their_size(self, tmp_path):
        ws = tmp_path / "ws"
        ws.mkdir()
        runtime = open_runtime(ws, 10)
        receipt = runtime.preview('open("a.txt", "w").write("0123456789")\n'
                                  'open("b.txt", "w").write("too long for the rest")\n')
        text = unified_diff(runtime.prepare_commit(receipt.transaction).event)
        assert "new file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1 @@\n" \
               "+0123456789\n\\ No newline at end of file\n" in text
        assert re.search(r"diff --git a/b\.txt b/b\.txt\nnew file mode 100644\n"
                         r"note: new content of b\.txt \(21 bytes, blob [0-9a-f]{64}\) is not in "
                         r"the event", text)

    def test_a_preparation_without_an_event_is_refused(self, tmp_path):
        ws = tmp_path / "ws"
        ws.mkdir()
        runtime = Runtime.open(ws, worker_path=WORKER)
        receipt = runtime.preview('open("a.txt", "w").write("a")\n')
        preparation = runtime.prepare_commit(receipt.transaction)
        assert preparation.event is None
        with pytest.raises(ValueError, match="no request event"):
            unified_diff(preparation.event)
