"""qor in five minutes: preview what a program would change, review it, commit it.

Run it with scripts/demo, or by hand with the built module:

    PYTHONPATH=build/python QOR_PLUMO_WORKER=$PWD/build/python/qor/qor-plumo-worker \\
        /usr/bin/python3 examples/quickstart.py

It copies examples/sample-workspace to a temporary directory and works on that copy only.
"""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from qor import HookScope, Receipt, ReceiptDetail, Runtime
from qor.review import unified_diff

SAMPLE = Path(__file__).resolve().parent / "sample-workspace"
REVIEWER = "alice@example.com"

# An untrusted program, as a code assistant might write it: it edits two files and moves a
# third. It runs inside qor's sandbox and sees the workspace as its current directory.
EDIT_PROGRAM = """\
from pathlib import Path

settings = Path("config/settings.toml")
settings.write_text(settings.read_text().replace("low_stock = 5", "low_stock = 10"))

pricing = Path("src/shop/pricing.py")
pricing.write_text(pricing.read_text().replace(
    "return price * (1 + rate)", "return round(price * (1 + rate), 2)"))

Path("TODO.txt").rename("docs/TODO.txt")
print("raised low_stock, rounded prices, moved TODO.txt into docs/")
"""

# A program that goes after the secret in .env.
SECRET_PROGRAM = """\
try:
    with open(".env", "w") as f:
        f.write("API_TOKEN=stolen\\n")
    print("wrote .env")
except PermissionError as e:
    print("PermissionError:", e)
"""


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def heading(text: str) -> None:
    print()
    print(text)
    print("-" * len(text))


def indent(text: str, prefix: str = "    ") -> str:
    return "".join(prefix + line + "\n" for line in text.rstrip("\n").split("\n"))


def tree(root: Path) -> list[str]:
    """Every file and directory below root, relative, without qor's own runtime directory."""
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != ".qor-runtime")
        rel = Path(dirpath).relative_to(root)
        entries += [f"{rel / d}/" for d in dirnames]
        entries += [str(rel / f) for f in filenames]
    return sorted(e.removeprefix("./") for e in entries)


STAGES = ("snapshot", "execute", "diff", "policy", "bind_and_store", "commit", "total")


def timings(receipt: Receipt, stages: tuple[str, ...] = STAGES) -> str:
    measured = receipt.timings_ns()
    return ", ".join(f"{stage} {measured[stage] / 1e6:.2f}" for stage in stages)


def main() -> int:
    workdir = Path(tempfile.mkdtemp(prefix="qor-quickstart-"))
    try:
        workspace = workdir / "workspace"
        shutil.copytree(SAMPLE, workspace, symlinks=True)
        return run(workspace)
    finally:
        shutil.rmtree(workdir)


def run(workspace: Path) -> int:
    print(f"qor quickstart: a copy of examples/sample-workspace in {workspace}")

    # The runtime keeps its journal and stores in <workspace>/.qor-runtime. The commit hook
    # freezes the evidence of every change that needs review, up to 1 MiB of file contents.
    runtime = Runtime.open(workspace, hook_id="quickstart-review",
                           hook_scope=HookScope.REVIEW_REQUIRED, review_content_bytes=1 << 20)

    heading("1. Preview a program that edits two files and moves a third")
    receipt = runtime.preview(EDIT_PROGRAM, intent="tidy the shop's pricing and stock settings",
                              detail=ReceiptDetail.FULL)
    print("program printed:", receipt.stdout.strip())
    print("decision:       ", receipt.decision)
    print("risk flags:     ", ", ".join(receipt.risk_flags) or "none")
    print("changes:        ", ", ".join(f"{kind} {path}" for path, kind in receipt.changes))
    print("stage timings (ms):", timings(receipt, STAGES[:5] + STAGES[6:]))
    print("workspace on disk unchanged so far:", "TODO.txt" in tree(workspace))

    preparation = runtime.prepare_commit(receipt.transaction)
    print()
    print("the diff a reviewer sees (from the commit hook's request event):")
    print(indent(unified_diff(preparation.event)), end="")

    heading(f"2. {REVIEWER} approves; commit applies the change")
    issued = now_ms()
    state = runtime.approve(receipt.transaction, REVIEWER, issued, issued + 10 * 60 * 1000)
    print("state after approval:", state)
    committed = runtime.commit(receipt.transaction, now_ms())
    print(f"state after commit:   {committed.state} ({committed.commit_operations} operations, "
          f"{committed.verified_paths} paths verified)")
    print("stage timings (ms):", timings(committed, ("commit",)))
    print("new tree:")
    print(indent("\n".join(tree(workspace))), end="")

    heading("3. A program tries to overwrite .env")
    denied = runtime.preview(SECRET_PROGRAM, intent="rotate the API token")
    print("program printed:", denied.stdout.strip())
    print(f"decision:        {denied.decision} ({denied.deny_reason}), "
          f"{denied.denied_accesses} access refused")
    print(".env on disk unchanged:",
          (workspace / ".env").read_text() == (SAMPLE / ".env").read_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
