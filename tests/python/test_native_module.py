"""The qor._native module as host code imports it: its names in order, its exception classes,
and the rules every class shares (final, mostly not callable, immutable, created once)."""

import importlib
import sys

import pytest

import qor
from qor import _native

EXCEPTIONS = [
    "QorRuntimeError",
    "QorExecutionError",
    "QorStateError",
    "QorStaleError",
    "QorRecoveryError",
    "QorInternalError",
]
CLASSES = [
    "RunMode",
    "HookScope",
    "ReceiptDetail",
    "ExecutionBudget",
    "RunRequest",
    "NodeSummary",
    "CanonicalChange",
    "EffectSummary",
    "ReviewContent",
    "RequestEvent",
    "CommitPreparation",
    "HookDecision",
    "HookDecisionRecord",
    "Receipt",
    "CommitResolution",
    "RecoveryReport",
    "Runtime",
]
FUNCTIONS = ["version", "engine_kind", "normalize_path"]
CONSTRUCTIBLE = {"RunRequest", "ExecutionBudget"}


def test_all_lists_every_name_in_the_order_of_addition():
    assert _native.__all__ == ["__version__"] + EXCEPTIONS + CLASSES + FUNCTIONS
    # The module dict was filled in the same order.
    added = [n for n in vars(_native) if n in set(_native.__all__)]
    assert added == _native.__all__


def test_package_reexports_the_module():
    assert qor.__all__ == _native.__all__
    for name in _native.__all__:
        assert getattr(qor, name) is getattr(_native, name)
    assert qor.__version__ == _native.__version__ == _native.version() == "0.5.0"
    assert _native.engine_kind() == "native"
    assert _native.__doc__ == "Native implementation module imported as `qor._native`."


def test_exception_classes():
    base = _native.QorRuntimeError
    assert base.__bases__ == (RuntimeError,)
    for name in EXCEPTIONS:
        cls = getattr(_native, name)
        assert cls.__name__ == name and cls.__module__ == "_native"
        if cls is not base:
            assert cls.__bases__ == (base,)
    assert _native.QorStaleError.__doc__ == "Host dependencies changed after virtual execution."
    assert base.__doc__ == "Base exception for typed native QOR failures."
    # Ordinary exception classes: subclassable, the message is the only argument.
    e = _native.QorStateError("unknown transaction: 00")
    assert str(e) == "unknown transaction: 00" and e.args == ("unknown transaction: 00",)

    class Mine(_native.QorStaleError):
        pass

    with pytest.raises(RuntimeError):
        raise Mine("stale")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_builtins_classes(name):
    cls = getattr(_native, name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "builtins")
    not_a_base = rf"^type 'builtins\.{name}' is not an acceptable base type$"
    with pytest.raises(TypeError, match=not_a_base):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError, match="immutable type"):
        cls.extra = 1
    if name not in CONSTRUCTIBLE:
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
            cls()


def test_class_documents():
    assert _native.ReviewContent.__doc__ == _native.RequestEvent.__doc__
    assert _native.Receipt.__doc__ == "Python projection of one native QOR receipt."
    assert _native.Runtime.__doc__ == (
        "Python owner of one native runtime. Independent instances share no execution lock."
    )
    assert _native.RunRequest.__doc__ == (
        "One owned Python request converted exactly once before the GIL is released."
    )
    assert _native.RunRequest.__text_signature__ == (
        "(code, *, intent=None, mode=None, detail=None, budget=None)"
    )
    assert _native.ExecutionBudget.__doc__ == "Request-scoped hard resource caps."
    assert _native.ExecutionBudget.__text_signature__.startswith("(*, max_program_bytes=None, ")
    # Module functions are bound to the module and report its name.
    assert _native.version.__module__ == _native.__name__ == "qor._native"
    assert _native.version.__self__ is _native


def test_instances_have_no_dict_and_refuse_assignment():
    objects = [
        _native.RunMode.AUTO,
        _native.HookScope.REVIEW_REQUIRED,
        _native.ReceiptDetail.FULL,
        _native.ExecutionBudget(),
        _native.RunRequest("x"),
    ]
    for obj in objects:
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            __import__("weakref").ref(obj)
        for attr in ("code", "max_os_calls", "anything"):
            with pytest.raises(AttributeError):
                setattr(obj, attr, 1)


def test_reimport_gives_identical_classes():
    first = sys.modules.pop("qor._native")
    try:
        second = importlib.import_module("qor._native")
        assert second is not first
        for name in EXCEPTIONS + CLASSES:
            assert getattr(second, name) is getattr(first, name), name
        assert second.RunMode.AUTO is first.RunMode.AUTO
        assert second.__all__ == first.__all__
    finally:
        sys.modules["qor._native"] = first


@pytest.mark.parametrize(
    "text, expected",
    [("a/./b//c", "a/b/c"), (".", "."), ("a/b/..", "a"), ("a\\b", "a/b")],
)
def test_normalize_path(text, expected):
    assert _native.normalize_path(text) == expected
    assert _native.normalize_path(path=text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "virtual path must not be empty"),
        ("/etc", "virtual path must be relative"),
        ("..", "virtual path escapes the workspace root"),
        ("a\0b", "virtual path contains a NUL byte"),
        ("C:/x", "virtual path contains an absolute platform prefix"),
    ],
)
def test_normalize_path_refusals(text, message):
    with pytest.raises(ValueError) as e:
        _native.normalize_path(text)
    assert str(e.value) == message


def test_normalize_path_argument_errors():
    with pytest.raises(TypeError) as e:
        _native.normalize_path(1)
    assert str(e.value) == "normalize_path() argument 'path' must be str, not int"
    with pytest.raises(TypeError) as e:
        _native.normalize_path()
    assert str(e.value) == "normalize_path() missing required argument 'path' (pos 1)"
