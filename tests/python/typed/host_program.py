"""A host program that uses every class, method, property and function of qor, written for
`mypy --strict`: the typing suite checks it with mypy and runs it on a real workspace.

Usage: host_program.py WORKSPACE WORKER"""

import os
import sys
import time
from pathlib import Path

import qor
from qor import (
    CanonicalChange,
    CommitPreparation,
    CommitResolution,
    EffectSummary,
    ExecutionBudget,
    HookDecision,
    HookDecisionRecord,
    HookScope,
    NodeSummary,
    QorExecutionError,
    QorInternalError,
    QorRecoveryError,
    QorRuntimeError,
    QorStaleError,
    QorStateError,
    Receipt,
    ReceiptDetail,
    RecoveryReport,
    RequestEvent,
    ReviewContent,
    RunMode,
    RunRequest,
    Runtime,
    engine_kind,
    normalize_path,
    version,
)
from qor.review import unified_diff

ERRORS: tuple[type[QorRuntimeError], ...] = (
    QorRuntimeError, QorExecutionError, QorStateError, QorStaleError, QorRecoveryError,
    QorInternalError)


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def show_node(node: NodeSummary | None) -> str:
    if node is None:
        return "-"
    content: str | None = node.content
    size: int = node.size
    mode: int = node.mode
    return f"{node.kind}:{size}:{mode:o}:{content}"


def show_change(change: CanonicalChange) -> str:
    return f"{change.kind} {change.path} {show_node(change.before)} {show_node(change.after)}"


def show_effect(effect: EffectSummary) -> str:
    paths: list[str] = effect.paths
    observed: str | None = effect.observed_content
    return (f"{effect.sequence} {effect.origin} {effect.operation} {paths} "
            f"{show_node(effect.before)} {show_node(effect.after)} {observed}")


def show_content(content: ReviewContent) -> str:
    data: bytes = content.bytes
    return f"{content.path} {content.blob} {len(data)}"


def show_event(event: RequestEvent) -> list[str]:
    digests: list[str] = [event.base_snapshot, event.diff, event.read_set, event.write_set,
                          event.program, event.policy, event.runtime_config]
    counts: list[int] = [
        event.schema_version, event.touched_paths, event.created_paths, event.modified_paths,
        event.deleted_paths, event.renamed_paths, event.changed_bytes, event.executable_changes,
        event.symlink_changes, event.delete_ratio_bps, event.os_calls, event.read_bytes,
        event.write_bytes, event.directory_entries, event.output_bytes, event.denied_accesses,
        event.result_bytes]
    flags: list[bool] = [event.evidence_complete, event.evidence_truncated,
                         event.content_complete]
    thresholds: dict[str, int] = event.policy_thresholds
    intent: str | None = event.intent
    intent_digest: str | None = event.intent_digest
    lines = [event.event_id, event.hook_id, event.transaction, event.state, event.baseline,
             event.policy_profile, str(intent), str(intent_digest), ",".join(event.risk_flags),
             ",".join(digests), ",".join(map(str, counts)), ",".join(map(str, flags)),
             ",".join(f"{k}={v}" for k, v in thresholds.items())]
    lines += [show_change(c) for c in event.canonical_diff]
    lines += [show_effect(e) for e in event.effects]
    lines += [show_content(c) for c in event.contents]
    return lines


def show_receipt(receipt: Receipt) -> list[str]:
    changes: list[tuple[str, str]] = receipt.changes
    counters: list[int] = [
        receipt.changed_paths, receipt.os_calls, receipt.read_bytes, receipt.write_bytes,
        receipt.directory_entries, receipt.output_bytes, receipt.denied_accesses,
        receipt.result_bytes, receipt.snapshot_ns, receipt.execute_ns, receipt.diff_ns,
        receipt.policy_ns, receipt.bind_and_store_ns, receipt.commit_ns, receipt.total_ns]
    done: tuple[bool, int | None, int | None, bool] = (
        receipt.committed, receipt.commit_operations, receipt.verified_paths,
        receipt.cleanup_pending)
    timings: dict[str, int] = receipt.timings_ns()
    deny: str | None = receipt.deny_reason
    return [repr(receipt), receipt.transaction, receipt.base_snapshot, receipt.state,
            receipt.decision, receipt.diff, str(changes), receipt.result_repr,
            repr(receipt.result), receipt.stdout, ",".join(receipt.risk_flags), str(deny),
            str(counters), str(done), str(sorted(timings))]


def show_record(record: HookDecisionRecord | None) -> str:
    if record is None:
        return "no hook"
    principal: str | None = record.principal
    return f"{record.event_id} {record.hook_id} {record.verdict} {record.reason!r} {principal}"


def show_report(report: RecoveryReport) -> str:
    conflicts: list[tuple[str, str | None, str]] = report.conflicts
    return (f"{report.finalized_commits} {report.rolled_back} {report.cleaned} "
            f"{report.orphaned} {conflicts}")


def budget() -> ExecutionBudget:
    b = ExecutionBudget(max_program_bytes=1 << 20, max_duration_ms=10_000,
                        max_recursion_depth=512, max_memory_bytes=256 << 20, max_os_calls=50_000,
                        max_read_bytes=64 << 20, max_write_bytes=64 << 20,
                        max_io_call_bytes=4 << 20, max_path_bytes=16384,
                        max_directory_entries=100_000, max_output_bytes=1 << 20,
                        max_result_bytes=1 << 20, max_exception_bytes=256 << 10)
    limits: list[int] = [
        b.max_program_bytes, b.max_duration_ms, b.max_recursion_depth, b.max_memory_bytes,
        b.max_os_calls, b.max_read_bytes, b.max_write_bytes, b.max_io_call_bytes,
        b.max_path_bytes, b.max_directory_entries, b.max_output_bytes, b.max_result_bytes,
        b.max_exception_bytes]
    assert limits[1] == 10_000
    return b


def main(workspace: Path, worker: str) -> int:
    out: list[str] = [version(), engine_kind(), normalize_path("a//b/./c.txt"), qor.__version__,
                      str(int(RunMode.AUTO)), str(int(HookScope.ALL_REQUESTS)),
                      str(ReceiptDetail.COMPACT == 0)]
    runtime: Runtime = Runtime.open(workspace, data_directory=None, policy="balanced",
                                    worker_path=worker, hook_id="typed-host",
                                    hook_scope=HookScope.REVIEW_REQUIRED,
                                    review_content_bytes=1 << 20, set_aside_conflicts=False)
    out.append(repr(runtime))

    request = RunRequest("from pathlib import Path\nPath('new.txt').write_text('new\\n')\n",
                         intent="add a file", mode=RunMode.PREVIEW, detail=ReceiptDetail.FULL,
                         budget=budget())
    mode: RunMode = request.mode
    detail: ReceiptDetail = request.detail
    out += [request.code, str(request.intent), repr(mode), repr(detail),
            repr(request.budget)]
    auto = runtime.run(request)
    out += show_receipt(auto)
    out.append(str(runtime.discard_preview(auto.transaction)))

    # A rename needs review: the hook's event, its diff, then each decision.
    source = "from pathlib import Path\nPath('old.txt').rename('moved.txt')\n"
    pending = runtime.preview(source, intent="move it", detail=ReceiptDetail.FULL,
                              budget=ExecutionBudget(max_duration_ms=10_000))
    preparation: CommitPreparation = runtime.prepare_commit(pending.transaction)
    out.append(preparation.transaction)
    event = preparation.event
    if event is not None:
        out += show_event(event)
    out.append(unified_diff(event, context=3))

    decisions = [HookDecision.follow_policy(), HookDecision.approve("ok"),
                 HookDecision.review("split it"), HookDecision.reject("no")]
    resolution: CommitResolution = runtime.resolve_commit(preparation, decisions[1], now_ms())
    out += show_receipt(resolution.receipt)
    out.append(show_record(resolution.hook))

    # A second pending change: the hook fails, then a person approves and commits.
    second = runtime.preview("from pathlib import Path\nPath('moved.txt').rename('back.txt')\n")
    failed = runtime.prepare_commit(second.transaction)
    runtime.fail_hook(failed)
    issued = now_ms()
    state: str = runtime.approve(second.transaction, "alice@example.com", issued,
                                 issued + 600_000)
    out.append(state)
    committed = runtime.commit(second.transaction, now_ms())
    out += show_receipt(committed)
    out.append(runtime.transaction_state(second.transaction))
    out.append(show_report(runtime.recover()))

    try:
        runtime.transaction_state("00" * 32)
    except ERRORS as error:
        out.append(f"{type(error).__name__}: {error}")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]), os.fspath(sys.argv[2])))
