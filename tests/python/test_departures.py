"""What a program meets through the real worker where the worker once answered differently from a
run in process: a syntax error is a compile failure, a deep result reaches the engine's depth
check, an oversized write meets the budget's own check, a fresh worker's start-up does not count
against the program's time, and f-string fields format dates and keep raw specifications raw."""

import os
import stat
import textwrap

import pytest

from qor._native import ExecutionBudget, QorExecutionError
from test_runtime_run_support import WORKER, make_workspace, open_runtime


@pytest.fixture
def runtime(tmp_path):
    return open_runtime(make_workspace(tmp_path / "ws", {"notes.txt": "notes\n"}))


def failure(runtime, program, **budget):
    with pytest.raises(QorExecutionError) as raised:
        runtime.preview(program, budget=ExecutionBudget(**budget) if budget else None)
    return str(raised.value)


@pytest.mark.parametrize(
    "program, last_line",
    [
        ("x = 1 +\n", "SyntaxError: Expected an expression"),
        ("print('never')\nx = [x for x in 1, 2]\n", "SyntaxError: Unparenthesized tuple expression cannot be used here"),
        ("x = f'{a b}'\n", "SyntaxError: Unexpected token at the end of an expression"),
        ("x = ub'a'\n", "SyntaxError: Got unexpected string"),
        ("x = [" + ", ".join(["0"] * 65536) + "]\n",
         "SyntaxError: collection literal has too many elements (65536); maximum is 65535"),
        ("x = rf\"{'a':\\x41>5}\"\n", "SyntaxError: Invalid format specifier '\\x41>5'"),
        ("match 1:\n    case 1: pass\n",
         "NotImplementedError: The plumo syntax parser does not yet support pattern matching (match statements)"),
    ],
)
def test_a_program_that_does_not_prepare_is_a_compile_failure(runtime, program, last_line):
    text = failure(runtime, program)
    assert text.startswith("Plumo Compile failure: Traceback (most recent call last):\n  File \"<qor>\", line ")
    assert text.endswith("\n" + last_line)


def test_an_exception_of_the_running_program_stays_a_runtime_failure(runtime):
    # A SyntaxError the program raises itself is no compile failure.
    text = failure(runtime, "raise SyntaxError('mine')\n")
    assert text.startswith("Plumo Runtime failure: ") and text.endswith("\nSyntaxError: mine")


NESTED_LISTS = "x = 1\nfor i in range({}):\n    x = [x]\nx\n"
NESTED_INSTANCES = textwrap.dedent(
    """\
    class Box:
        def __init__(self, inner):
            self.inner = inner
    x = 1
    for i in range({}):
        x = Box(x)
    x
    """
)


def test_results_up_to_200_levels_arrive_and_deeper_ones_meet_the_depth_check(runtime):
    # 199 lists around an int: 200 levels.
    result = runtime.preview(NESTED_LISTS.format(199)).result
    depth = 0
    while isinstance(result, list):
        result, depth = result[0], depth + 1
    assert (depth, result) == (199, 1)
    for program in (NESTED_LISTS.format(200), NESTED_LISTS.format(500), NESTED_INSTANCES.format(600)):
        assert failure(runtime, program) == "Python result depth exceeds converter limit: 201 > 200"
    # Deeper than the recursion limit the worker puts a placeholder: still the depth check.
    assert (failure(runtime, NESTED_LISTS.format(5000), max_recursion_depth=300)
            == "Python result depth exceeds converter limit: 201 > 200")


WRITE_5_MIB = "open('big.txt', 'w').write('a' * (5 * 1024 * 1024))\n"


def test_an_oversized_write_meets_the_budget_and_a_larger_budget_lets_it_through(runtime):
    assert failure(runtime, WRITE_5_MIB) == "execution budget failure: write call bytes limit exceeded: 5242880 > 4194304"
    receipt = runtime.preview(WRITE_5_MIB, budget=ExecutionBudget(max_io_call_bytes=8 << 20))
    assert receipt.result == 5 << 20 and receipt.changed_paths == 1
    # A path longer than its limit is the bridge's refusal too, not the wire's.
    assert failure(runtime, "open('p' * 70000, 'w').write('x')\n") == (
        "execution budget failure: path bytes limit exceeded: 70000 > 16384"
    )


def test_a_fresh_workers_start_up_does_not_count_against_the_program(tmp_path):
    # A worker that takes 2.4 s to start; the program then runs for about a second of its 2 s.
    # The host's allowance is the duration plus one second: counted from the spawn, start-up and
    # program together would pass it.
    slow = tmp_path / "slow-worker"
    slow.write_text(f'#!/bin/sh\n[ "$1" = subprocess ] && /bin/sleep 2.4\nexec "{WORKER}" "$@"\n')
    slow.chmod(slow.stat().st_mode | stat.S_IXUSR)
    workspace = make_workspace(tmp_path / "ws", {})
    from qor._native import Runtime

    runtime = Runtime.open(str(workspace), worker_path=str(slow))
    program = textwrap.dedent(
        """\
        n = 0
        while n < 8_000_000:
            n += 1
        n
        """
    )
    receipt = runtime.preview(program, budget=ExecutionBudget(max_duration_ms=2000))
    assert receipt.result == 8_000_000


def test_fstring_fields_through_the_worker(runtime):
    program = textwrap.dedent(
        """\
        from datetime import date, datetime, time
        d = date(2024, 3, 5)
        fmt = '%d.%m.%Y'
        f'{d:%d.%m.%Y}|{d:{fmt}}|{datetime(2024, 3, 5, 14, 7):%H:%M}|{time(9, 5):%H%M}|{d:}|{d:>12}'
        """
    )
    assert runtime.preview(program).result == "05.03.2024|05.03.2024|14:07|0905|2024-03-05|>12"
    assert failure(runtime, "from datetime import date\nf'{date(2024, 3, 5):%z}'\n").endswith(
        "\nValueError: Invalid format string"
    )
