"""Enumerations, RunRequest and ExecutionBudget as host code builds them: the values, their
comparisons and representations, and the exact argument errors (CPython 3.11's wording)."""

import pytest

from qor import _native
from qor._native import ExecutionBudget, HookScope, ReceiptDetail, RunMode, RunRequest

ENUMS = [
    (RunMode, [("PREVIEW", 0), ("AUTO", 1)]),
    (HookScope, [("REVIEW_REQUIRED", 0), ("ALL_REQUESTS", 1)]),
    (ReceiptDetail, [("COMPACT", 0), ("FULL", 1)]),
]

LIMITS = [
    ("max_program_bytes", 1048576),
    ("max_duration_ms", 1000),
    ("max_recursion_depth", 512),
    ("max_memory_bytes", 268435456),
    ("max_os_calls", 10000),
    ("max_read_bytes", 67108864),
    ("max_write_bytes", 67108864),
    ("max_io_call_bytes", 4194304),
    ("max_path_bytes", 16384),
    ("max_directory_entries", 100000),
    ("max_output_bytes", 1048576),
    ("max_result_bytes", 1048576),
    ("max_exception_bytes", 262144),
]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise RuntimeError("index refused")


@pytest.mark.parametrize("cls, members", ENUMS)
def test_enumeration_members(cls, members):
    for name, value in members:
        member = getattr(cls, name)
        assert type(member) is cls
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert int(member) == value and type(int(member)) is int
        assert member == value and value == member and not (member != value)
        assert member == Index(value) and member != Index(value + 1)
        assert member == getattr(cls, name) and getattr(cls, name) is member
        with pytest.raises(TypeError, match="unhashable type"):
            hash(member)
        with pytest.raises(TypeError):
            {member: 1}
        with pytest.raises(TypeError):
            [0, 1][member]  # no integer index
        with pytest.raises(TypeError):
            member < member
        with pytest.raises(TypeError):
            member <= value
    a, b = (getattr(cls, n) for n, _ in members)
    assert a != b and not (a == b)


def test_enumeration_comparisons_that_fall_back_to_identity():
    auto = RunMode.AUTO
    assert (auto == True, auto == 2**70, RunMode.PREVIEW == ReceiptDetail.COMPACT) == (
        True,
        False,
        False,
    )
    assert int(HookScope.ALL_REQUESTS) == 1
    assert auto != 1.0 and auto != "1" and auto != 2**70 and auto != -(2**70)
    assert auto != BadIndex()  # the index error is discarded
    assert HookScope.REVIEW_REQUIRED == 0 and HookScope.REVIEW_REQUIRED == False
    with pytest.raises(TypeError):
        RunMode()
    with pytest.raises(TypeError):
        RunMode.AUTO = 3


def test_request_defaults_are_the_class_attributes():
    r = RunRequest("print(1)")
    assert r.code == "print(1)" and r.intent is None
    assert r.mode is RunMode.PREVIEW and r.detail is ReceiptDetail.COMPACT
    assert repr(r) == "RunRequest(code_bytes=8, mode=Preview, detail=Compact)"
    b1, b2 = r.budget, r.budget
    assert type(b1) is ExecutionBudget and b1 is not b2
    assert [getattr(b1, n) for n, _ in LIMITS] == [v for _, v in LIMITS]
    assert b1 != b2  # no comparison of their own: equal only to themselves


def test_request_representations():
    full = RunRequest("", mode=RunMode.AUTO, detail=ReceiptDetail.FULL)
    assert repr(full) == "RunRequest(code_bytes=0, mode=Auto, detail=Full)"
    assert full.mode is RunMode.AUTO and full.detail is ReceiptDetail.FULL
    assert repr(RunRequest("é")) == "RunRequest(code_bytes=2, mode=Preview, detail=Compact)"
    r = RunRequest(code="x", intent="tidy", mode=None, detail=None, budget=None)
    assert r.intent == "tidy" and r.mode is RunMode.PREVIEW
    assert repr(r) == "RunRequest(code_bytes=1, mode=Preview, detail=Compact)"


def test_request_copies_the_budget():
    budget = ExecutionBudget(max_os_calls=7, max_duration_ms=1500)
    r = RunRequest("x", budget=budget)
    assert r.budget is not budget
    assert (r.budget.max_os_calls, r.budget.max_duration_ms) == (7, 1500)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: RunRequest(1), "RunRequest() argument 'code' must be str, not int"),
        (lambda: RunRequest(None), "RunRequest() argument 'code' must be str, not None"),
        (lambda: RunRequest(), "RunRequest() missing required argument 'code' (pos 1)"),
        (lambda: RunRequest(intent="x"), "RunRequest() missing required argument 'code' (pos 1)"),
        (lambda: RunRequest("x", 1), "RunRequest() takes exactly 1 positional argument (2 given)"),
        (
            lambda: RunRequest("x", code="y"),
            "argument for RunRequest() given by name ('code') and position (1)",
        ),
        (
            lambda: RunRequest("x", bogus=1),
            "'bogus' is an invalid keyword argument for RunRequest()",
        ),
        (
            lambda: RunRequest("x", intent=None, mode=None, detail=None, budget=None, extra=1),
            "RunRequest() takes at most 5 arguments (6 given)",
        ),
        (
            lambda: RunRequest("x", intent=b"i"),
            "RunRequest() argument 'intent' must be str, not bytes",
        ),
        (lambda: RunRequest("x", mode=1), "RunRequest() argument 'mode' must be RunMode, not int"),
        (
            lambda: RunRequest("x", mode=ReceiptDetail.FULL),
            "RunRequest() argument 'mode' must be RunMode, not builtins.ReceiptDetail",
        ),
        (
            lambda: RunRequest("x", detail=RunMode.AUTO),
            "RunRequest() argument 'detail' must be ReceiptDetail, not builtins.RunMode",
        ),
        (
            lambda: RunRequest("x", budget={}),
            "RunRequest() argument 'budget' must be ExecutionBudget, not dict",
        ),
        # Arguments convert in order: the first failure is the one raised.
        (
            lambda: RunRequest(1, mode=1, budget=1),
            "RunRequest() argument 'code' must be str, not int",
        ),
        (
            lambda: RunRequest("x", mode=1, detail=1),
            "RunRequest() argument 'mode' must be RunMode, not int",
        ),
    ],
)
def test_request_argument_errors(call, error):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == error


def test_request_code_with_a_lone_surrogate_is_refused_by_the_host():
    with pytest.raises(UnicodeEncodeError):
        RunRequest("\ud800")


def test_budget_defaults_and_representation():
    b = ExecutionBudget()
    assert [getattr(b, n) for n, _ in LIMITS] == [v for _, v in LIMITS]
    assert repr(b) == (
        "ExecutionBudget(max_duration_ms=1000, max_memory_bytes=268435456, max_os_calls=10000, "
        "max_read_bytes=67108864, max_write_bytes=67108864)"
    )
    zero = ExecutionBudget(max_duration_ms=0)
    assert zero.max_duration_ms == 0 and "max_duration_ms=0," in repr(zero)


def test_budget_takes_every_limit_by_keyword():
    values = {name: i * 3 + 1 for i, (name, _) in enumerate(LIMITS)}
    b = ExecutionBudget(**values)
    assert {n: getattr(b, n) for n, _ in LIMITS} == values
    top = ExecutionBudget(max_memory_bytes=2**64 - 1, max_os_calls=True, max_read_bytes=Index(9))
    assert (top.max_memory_bytes, top.max_os_calls, top.max_read_bytes) == (2**64 - 1, 1, 9)
    assert ExecutionBudget(max_os_calls=None).max_os_calls == 10000


@pytest.mark.parametrize(
    "kwargs, error_type, message",
    [
        ({"max_os_calls": -1}, OverflowError,
         "ExecutionBudget() argument 'max_os_calls' must be an int from 0 to "
         "18446744073709551615, not a negative int"),
        ({"max_os_calls": 2**64}, OverflowError,
         "ExecutionBudget() argument 'max_os_calls' must be an int from 0 to "
         "18446744073709551615, not an int of 2**64 or more"),
        (
            {"max_os_calls": "5"},
            TypeError,
            "ExecutionBudget() argument 'max_os_calls' must be int, not str",
        ),
        (
            {"max_duration_ms": 1.5},
            TypeError,
            "ExecutionBudget() argument 'max_duration_ms' must be int, not float",
        ),
        (
            {"max_path_bytes": RunMode.AUTO},
            TypeError,
            "ExecutionBudget() argument 'max_path_bytes' must be int, not builtins.RunMode",
        ),
        # In the order of the table: max_program_bytes is converted before max_exception_bytes.
        (
            {"max_exception_bytes": "x", "max_program_bytes": -1},
            OverflowError,
            "ExecutionBudget() argument 'max_program_bytes' must be an int from 0 to "
            "18446744073709551615, not a negative int",
        ),
        (
            {"max_os_call": 1},
            TypeError,
            "'max_os_call' is an invalid keyword argument for ExecutionBudget()",
        ),
    ],
)
def test_budget_argument_errors(kwargs, error_type, message):
    with pytest.raises(error_type) as e:
        ExecutionBudget(**kwargs)
    assert type(e.value) is error_type and str(e.value) == message


def test_budget_refuses_positional_arguments():
    with pytest.raises(TypeError) as e:
        ExecutionBudget(5)
    assert str(e.value) == "ExecutionBudget() takes no positional arguments"


def test_budget_index_errors_propagate():
    with pytest.raises(RuntimeError, match="index refused"):
        ExecutionBudget(max_os_calls=BadIndex())
