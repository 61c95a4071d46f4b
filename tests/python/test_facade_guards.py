"""Bad values at the facade, through a real worker on real temporary workspaces: a runtime
directory never opens as a workspace, an approval holds only inside its window and only for a
named principal, any str crosses the wire, budgets beyond the clock or the store behave, and every
refusal names the mistake."""

import os
import pathlib

import pytest

from qor._native import (
    ExecutionBudget,
    QorExecutionError,
    QorRuntimeError,
    QorStateError,
    RunRequest,
    Runtime,
)
from test_runtime_run_support import NOW_MS, WORKER, make_workspace, open_runtime, tree

FILES = {"README.md": "# readme\n", "keep/me.txt": "keep\n", "notes.txt": "notes\n",
         "d1/f.txt": "1\n", "d2/f.txt": "2\n", "d3/f.txt": "3\n", "d4/f.txt": "4\n"}
# Deleting a file needs a review; writing a secret is denied.
REVIEWED = "import os\nos.remove('{}')\n"
DENIED = "try:\n    open('.env', 'w').write('TOKEN=1')\nexcept PermissionError:\n    pass\n"
WIPE_STORE = "open('data/transactions.qor', 'w').write('')\n"


@pytest.fixture
def workspace(tmp_path):
    return make_workspace(tmp_path / "ws", FILES)


@pytest.fixture
def runtime(workspace):
    return open_runtime(workspace)


def runtime_files(workspace):
    """Every file of the runtime directory with its bytes."""
    root = pathlib.Path(workspace) / ".qor-runtime"
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def pending(runtime, path="README.md"):
    receipt = runtime.preview(REVIEWED.format(path))
    assert receipt.state == "pending_approval"
    return receipt.transaction


# ---- runtime directories are never workspaces ----------------------------------------------


def test_a_runtime_directory_never_opens_as_a_workspace(workspace, runtime, tmp_path):
    tx = pending(runtime)
    assert runtime.approve(tx, "alice", NOW_MS, NOW_MS + 3_600_000) == "approved"
    store = runtime_files(workspace)
    assert "data/transactions.qor" in store or any(name.startswith("data/") for name in store)
    link = tmp_path / "link-to-data"
    link.symlink_to(workspace / ".qor-runtime" / "data")
    for target in (workspace / ".qor-runtime", workspace / ".qor-runtime" / "data",
                   workspace / ".qor-runtime" / "transactions", link,
                   pathlib.Path(os.path.relpath(workspace / ".qor-runtime" / "data"))):
        with pytest.raises(QorRuntimeError, match=r"is inside a QOR runtime directory") as caught:
            Runtime.open(target, worker_path=WORKER)
        assert type(caught.value) is QorRuntimeError
        assert str(workspace / ".qor-runtime") in str(caught.value)
    # Nothing was created inside, the outer store is byte for byte what it was, and the approved
    # transaction still commits.
    assert runtime_files(workspace) == store
    assert not (workspace / ".qor-runtime" / ".qor-runtime").exists()
    assert runtime.commit(tx, NOW_MS + 1).state == "committed"


def test_a_store_wiping_program_has_no_runtime_to_run_in(workspace, runtime):
    runtime.preview("open('made.txt', 'w').write('x')\n")
    store = runtime_files(workspace)
    with pytest.raises(QorRuntimeError):
        Runtime.open(workspace / ".qor-runtime", worker_path=WORKER).run(RunRequest(WIPE_STORE))
    assert runtime_files(workspace) == store


# ---- approvals -------------------------------------------------------------------------------


def test_an_approval_holds_from_its_issue_until_its_expiry(workspace, runtime):
    issued, expires = NOW_MS, NOW_MS + 3_600_000
    early, at_issue, last, at_expiry = (pending(runtime, p) for p in
                                         ("d1/f.txt", "d2/f.txt", "d3/f.txt", "d4/f.txt"))
    for tx in (early, at_issue, last, at_expiry):
        assert runtime.approve(tx, "alice", issued, expires) == "approved"
    before = tree(workspace)
    for now in (issued - 1, 0):
        with pytest.raises(QorStateError, match=f"^transaction {early} approval is not valid before "
                                                f"{issued}; observed {now}$"):
            runtime.commit(early, now)
    assert runtime.transaction_state(early) == "approved" and tree(workspace) == before
    assert runtime.commit(at_issue, issued).state == "committed"
    assert runtime.commit(last, expires - 1).state == "committed"
    with pytest.raises(QorStateError, match="approval expired"):
        runtime.commit(at_expiry, expires)
    assert runtime.transaction_state(at_expiry) == "expired"
    # The early one is still usable inside its window.
    assert runtime.commit(early, issued + 5).state == "committed"


@pytest.mark.parametrize("principal", ["", " ", "\t\n", "\u2003"])
def test_a_blank_principal_approves_nothing(runtime, principal):
    tx = pending(runtime)
    with pytest.raises(ValueError, match="'principal' must name a principal"):
        runtime.approve(tx, principal, NOW_MS, NOW_MS + 1000)
    assert runtime.transaction_state(tx) == "pending_approval"
    assert runtime.approve(tx, " alice ", NOW_MS, NOW_MS + 1000) == "approved"


def test_a_denied_transaction_is_said_to_be_denied(runtime):
    receipt = runtime.preview(DENIED)
    assert receipt.state == "denied"
    tx = receipt.transaction
    with pytest.raises(QorStateError, match=f"^transaction {tx} was denied by the policy and cannot be "
                                            "approved; a denied transaction has no pending artifact$"):
        runtime.approve(tx, "alice", NOW_MS, NOW_MS + 1000)
    with pytest.raises(QorStateError, match="was denied by the policy and cannot be committed"):
        runtime.commit(tx, NOW_MS)
    assert runtime.transaction_state(tx) == "denied"


# ---- any str crosses the wire ----------------------------------------------------------------

SURROGATES = ["a\udcffb", "\ud800", "x\udfff\U0001f600\ud83d", "plain"]


@pytest.mark.parametrize("text", SURROGATES)
def test_lone_surrogates_reach_the_host_unchanged(runtime, text):
    literal = ascii(text)
    receipt = runtime.preview(f"t = {literal}\nprint(t)\nprint(t, end='')\n[t, {{t: (t,)}}]\n")
    assert receipt.result == [text, {text: (text,)}]
    assert receipt.stdout == text + "\n" + text
    # An uncaught exception's message crosses as well.
    with pytest.raises(QorExecutionError) as caught:
        runtime.preview(f"raise ValueError({literal})\n")
    assert str(caught.value).endswith("ValueError: " + text)


# A durable transaction keeps the lone surrogates of its result and output through approval and
# commit.
def test_a_durable_transaction_keeps_its_lone_surrogates(runtime):
    receipt = runtime.preview("import os\nprint('a\\udcffb')\nos.remove('README.md')\n'x\\udcff'\n")
    assert (receipt.state, receipt.stdout, receipt.result) == ("pending_approval", "a\udcffb\n", "x\udcff")
    assert runtime.approve(receipt.transaction, "alice", NOW_MS, NOW_MS + 10) == "approved"
    committed = runtime.commit(receipt.transaction, NOW_MS)
    assert (committed.stdout, committed.result) == ("a\udcffb\n", "x\udcff")


def test_a_surrogate_encode_error_crosses_the_wire(runtime):
    receipt = runtime.preview(
        "try:\n    'a\\udcffb'.encode('ascii')\nexcept UnicodeEncodeError as e:\n"
        "    r = (e.object, e.start, e.end, e.reason, e)\nr\n")
    assert receipt.result[:4] == ("a\udcffb", 1, 2, "ordinal not in range(128)")
    assert "'\\udcff'" in str(receipt.result[4])
    with pytest.raises(QorExecutionError, match="UnicodeEncodeError: 'ascii' codec can't encode"):
        runtime.preview("'a\\udcffb'.encode('ascii')\n")


# ---- budgets beyond the clock and the store --------------------------------------------------


@pytest.mark.parametrize("ms", [2**50, 2**63, 2**64 - 1])
def test_a_huge_duration_means_no_practical_limit(runtime, ms):
    receipt = runtime.preview("sum(range(1000))\n", budget=ExecutionBudget(max_duration_ms=ms))
    assert receipt.result == 499500


def test_result_and_output_limits_beyond_the_store_are_refused_when_the_budget_is_built(runtime):
    for field, what in (("max_result_bytes", "result"), ("max_output_bytes", "output")):
        with pytest.raises(ValueError, match=(f"^ExecutionBudget\\(\\) argument '{field}' is 268435456; a "
                                              f"transaction keeps at most 16777216 {what} bytes$")):
            ExecutionBudget(**{field: 1 << 28})
    # Up to what the store keeps, the run ends with the budget's own limit.
    big = ExecutionBudget(max_result_bytes=16 << 20, max_output_bytes=16 << 20, max_duration_ms=20000)
    with pytest.raises(QorExecutionError, match="^execution budget failure: output bytes limit exceeded"):
        runtime.preview("for _ in range(20):\n    print('y' * (1 << 20))\n", budget=big)
    assert len(runtime.preview("'x' * (4 << 20)\n", budget=big).result) == 4 << 20


def test_an_intent_too_long_to_keep_is_refused_before_the_run(workspace, runtime):
    for call in (lambda: runtime.preview("while True: pass\n", intent="i" * (1 << 20)),
                 lambda: runtime.run(RunRequest("while True: pass\n", intent="é" * 40000))):
        with pytest.raises(ValueError, match=r"^intent is \d+ bytes of UTF-8; the maximum is 65536$"):
            call()
    assert runtime.preview("1\n", intent="i" * 65536).result == 1


# ---- errors that name the mistake ------------------------------------------------------------


def test_out_of_range_ints_name_their_argument(workspace, runtime):
    tx = pending(runtime)
    cases = [
        (lambda: runtime.commit(tx, -1), "commit", "now_unix_ms", "a negative int"),
        (lambda: runtime.commit(tx, 2**64), "commit", "now_unix_ms", "an int of 2**64 or more"),
        (lambda: runtime.approve(tx, "a", -5, 1), "approve", "issued_at_unix_ms", "a negative int"),
        (lambda: runtime.approve(tx, "a", 1, 2**70), "approve", "expires_at_unix_ms",
         "an int of 2**64 or more"),
        (lambda: ExecutionBudget(max_os_calls=-1), "ExecutionBudget", "max_os_calls", "a negative int"),
        (lambda: ExecutionBudget(max_memory_bytes=10**100), "ExecutionBudget", "max_memory_bytes",
         "an int of 2**64 or more"),
        (lambda: Runtime.open(workspace, worker_path=WORKER, hook_id="h", review_content_bytes=-1),
         "open", "review_content_bytes", "a negative int"),
    ]
    for call, function, argument, what in cases:
        with pytest.raises(OverflowError) as caught:
            call()
        assert str(caught.value) == (f"{function}() argument '{argument}' must be an int from 0 to "
                                     f"18446744073709551615, not {what}")
    assert runtime.transaction_state(tx) == "pending_approval"


def test_a_source_with_a_lone_surrogate_cannot_be_encoded(runtime):
    for call in (lambda: runtime.preview("x = '\udcff'\n"), lambda: RunRequest("x = '\udcff'\n"),
                 lambda: runtime.preview("1\n", intent="\ud800")):
        with pytest.raises(UnicodeEncodeError, match="can't encode"):
            call()
    with pytest.raises(TypeError, match=r"^preview\(\) requires a RunRequest or source-code str$"):
        runtime.preview(b"1\n")


# A limit reached while the run's inputs are converted reads as that limit.
@pytest.mark.parametrize("field", ["max_memory_bytes", "max_recursion_depth"])
def test_a_zero_memory_or_recursion_limit_reads_as_that_limit(runtime, field):
    with pytest.raises(QorExecutionError) as caught:
        runtime.preview("def f():\n    return [1]\nf()\n", budget=ExecutionBudget(**{field: 0}))
    text = str(caught.value)
    assert "invalid input type" not in text
    assert ("memory" if field == "max_memory_bytes" else "recursion") in text


def test_a_syntax_error_echoes_a_bounded_line(runtime):
    with pytest.raises(QorExecutionError) as caught:
        runtime.preview("(" * 100_000 + "\n")
    assert len(str(caught.value)) < 4096
