"""The Runtime methods that approve, query and recover, the HookDecision constructors and the
module functions, through the real worker on real temporary workspaces."""

import inspect
import pathlib

import pytest

from qor import _native
from qor._native import HookDecision, QorStateError, Runtime

WORKER = pathlib.Path(_native.__file__).parent / "qor-plumo-worker"


@pytest.fixture
def runtime(tmp_path, monkeypatch):
    monkeypatch.delenv("QOR_PLUMO_WORKER", raising=False)
    ws = tmp_path / "ws"
    ws.mkdir()
    return Runtime.open(ws, worker_path=WORKER)


ID_ERRORS = [
    ("ab" * 31 + "é", ValueError, "digest contains non-hexadecimal byte at index 62"),
    ("é" * 32, ValueError, "digest contains non-hexadecimal byte at index 0"),
    ("a" * 63, ValueError, "digest must be 64 hexadecimal bytes, got 63"),
    ("a" * 65, ValueError, "digest must be 64 hexadecimal bytes, got 65"),
    ("ab" + "g" + "a" * 61, ValueError, "digest contains non-hexadecimal byte at index 2"),
    ("abc" + "g" + "a" * 60, ValueError, "digest contains non-hexadecimal byte at index 3"),
    ("F" * 64, QorStateError, "unknown transaction: " + "f" * 64),
    ("0123456789abcdef" * 4, QorStateError, "unknown transaction: " + "0123456789abcdef" * 4),
]


@pytest.mark.parametrize("text,error,message", ID_ERRORS)
def test_transaction_state_of_bad_and_unknown_ids(runtime, text, error, message):
    with pytest.raises(error) as caught:
        runtime.transaction_state(text)
    assert str(caught.value) == message
    assert type(caught.value) is error


def test_argument_types(runtime):
    cases = [
        (lambda: runtime.transaction_state(5),
         "transaction_state() argument 'transaction' must be str, not int"),
        (lambda: runtime.discard_preview(b"x"),
         "discard_preview() argument 'transaction' must be str, not bytes"),
        (lambda: runtime.approve("a" * 64, 5, 1, 2),
         "approve() argument 'principal' must be str, not int"),
        (lambda: runtime.approve("a" * 64, "p", "1", 2),
         "approve() argument 'issued_at_unix_ms' must be int, not str"),
        (lambda: runtime.approve("a" * 64, "p", 1, None),
         "approve() argument 'expires_at_unix_ms' must be int, not None"),
        (lambda: runtime.approve("a" * 64, "p", 1),
         "approve() missing required argument 'expires_at_unix_ms' (pos 4)"),
        (lambda: runtime.recover(1), "Runtime.recover() takes no arguments (1 given)"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
    # Every argument is converted before the id is parsed.
    with pytest.raises(TypeError):
        runtime.approve("bad id", "p", 1, "late")
    with pytest.raises(OverflowError):
        runtime.approve("a" * 64, "p", -1, 2)
    with pytest.raises(ValueError, match="got 6"):
        runtime.approve("bad id", "p", 1, 2)


def test_approve_discard_and_recover_on_an_empty_store(runtime):
    with pytest.raises(QorStateError):
        runtime.approve("ab" * 32, "alice", 10, 20)
    with pytest.raises(QorStateError):
        runtime.approve(transaction="ab" * 32, principal="alice", issued_at_unix_ms=10,
                        expires_at_unix_ms=10)
    assert runtime.discard_preview("ab" * 32) is False
    assert runtime.discard_preview(transaction="AB" * 32) is False
    report = runtime.recover()
    assert type(report).__name__ == "RecoveryReport"
    assert (report.finalized_commits, report.rolled_back, report.cleaned, report.orphaned,
            report.conflicts) == (0, 0, 0, 0, [])
    assert report.conflicts is not report.conflicts
    assert repr(runtime) == "Runtime(engine='native', startup_recovered=0)"


def test_hook_decision_constructors():
    for decision in [HookDecision.follow_policy(), HookDecision.approve("ok"),
                     HookDecision.review(""), HookDecision.reject(reason="no"),
                     HookDecision.review(feedback="look again")]:
        assert type(decision) is HookDecision
        assert repr(decision).startswith("<builtins.HookDecision object at ")
        assert [n for n in dir(decision) if not n.startswith("_")] == [
            "approve", "follow_policy", "reject", "review"]
    errors = [
        (lambda: HookDecision.approve(5), "approve() argument 'reason' must be str, not int"),
        (lambda: HookDecision.reject(None), "reject() argument 'reason' must be str, not None"),
        (lambda: HookDecision.review(b""), "review() argument 'feedback' must be str, not bytes"),
        (lambda: HookDecision.review(), "review() missing required argument 'feedback' (pos 1)"),
        (lambda: HookDecision.follow_policy(1), "HookDecision.follow_policy() takes no arguments "
                                                "(1 given)"),
        (lambda: HookDecision(), "cannot create 'builtins.HookDecision' instances"),
    ]
    for call, message in errors:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
    assert str(inspect.signature(HookDecision.approve)) == "(reason)"
    assert str(inspect.signature(HookDecision.review)) == "(feedback)"
    assert str(inspect.signature(HookDecision.follow_policy)) == "()"
    with pytest.raises(AttributeError):
        HookDecision.approve("x").reason = "y"


def test_module_functions():
    assert _native.version() == _native.__version__ == "0.5.0"
    assert _native.engine_kind() == "native"
    assert _native.normalize_path("a/./b//c") == "a/b/c"
