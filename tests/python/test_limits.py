"""Limits that hold against hostile programs, through the real worker: storage of immediates grows
only to the memory limit (the worker's own peak memory, read from /proc, stays within the limit
plus a fixed slack), a run at its memory limit ends in MemoryError instead of killing the worker,
long chains of objects are released and compared without a fault, tools that work on the host
end at the run's time limit, and a result that is slow to convert neither stalls the host's other
threads nor runs without bound. After every row the same Runtime runs the next program."""

import re
import threading
import time

import pytest

from qor._native import ExecutionBudget, QorExecutionError
from test_runtime_run_support import make_workspace, open_runtime, worker_children

B = ExecutionBudget
LIMIT = 32 << 20
# What the worker itself holds besides the run's bounded storage (its code, the interpreter's
# tables, the allocator's slack, the frames of one event), and what the storage may add for a
# moment while it moves to a larger block.
SLACK = 48 << 20
TRACEBACK = "Plumo Runtime failure: Traceback (most recent call last):\n"


def peak_memory(pid):
    """The peak resident memory of process `pid` in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for {pid}")


@pytest.fixture
def ws(tmp_path):
    return make_workspace(tmp_path / "ws", {"a.txt": "a\n"})


def ends_in_memory_error(error, limit):
    text = str(error)
    last = text.rsplit("\n", 1)[-1]
    assert text.startswith(TRACEBACK), text[-300:]
    assert re.fullmatch(rf"MemoryError: memory limit exceeded: \d+ bytes > {limit} bytes", last), last


GROWTH = [
    ("append-int", "x = []\nwhile True:\n    x.append(1)"),
    ("append-none", "x = []\nwhile True:\n    x.append(None)"),
    ("append-function", "def f():\n    pass\nx = []\nwhile True:\n    x.append(f)"),
    ("append-lambda", "g = lambda: 0\nx = []\nwhile True:\n    x.append(g)"),
    # This one used to end with "Plumo worker Crashed failure: worker exited before a
    # turn-ending event".
    ("append-instance", "class C:\n    pass\nx = []\nwhile True:\n    x.append(C())"),
    ("comprehension", "x = [None for _ in range(10**12)]"),
    ("dict", "d = {}\ni = 0\nwhile True:\n    d[i] = None\n    i += 1"),
    ("set", "len(set(range(10**9)))"),
    ("tuple", "tuple(range(10**12))"),
    ("argument-pack", "def f(*a):\n    return len(a)\nf(*range(10**12))"),
    ("linked-instances", "class N:\n    pass\nhead = None\nwhile True:\n    n = N()\n    n.next = head\n    head = n"),
]


@pytest.mark.parametrize("program", [r[1] for r in GROWTH], ids=[r[0] for r in GROWTH])
def test_growth_of_any_storage_ends_at_the_memory_limit(ws, program):
    before = set(worker_children())
    rt = open_runtime(ws)
    assert rt.preview("6 * 7").result == 42
    (worker,) = set(worker_children()) - before
    with pytest.raises(QorExecutionError) as failed:
        rt.preview(program, budget=B(max_memory_bytes=LIMIT, max_duration_ms=30000,
                                     max_recursion_depth=10**7))
    assert type(failed.value) is QorExecutionError
    ends_in_memory_error(failed.value, LIMIT)
    # The run ended through its own event: the worker is alive, went back to the pool, and never
    # held much more than the limit.
    assert worker in worker_children()
    assert peak_memory(worker) <= LIMIT + SLACK, peak_memory(worker)
    assert rt.preview("7 * 6").result == 42
    assert worker in worker_children()


CHAIN = "class N:\n    pass\nhead = None\nfor i in range({n}):\n    n = N()\n    n.next = head\n    head = n\n"


def test_long_chains_are_released_and_compared_without_a_fault(ws):
    rt = open_runtime(ws)
    big = B(max_memory_bytes=2 << 30, max_duration_ms=120000)
    released = CHAIN.format(n=1_600_000) + "head = None\nn = None\n'released'"
    assert rt.preview(released, budget=big).result == "released"
    # The same chain at a memory limit it cannot fit ends in MemoryError, and the worker stays.
    with pytest.raises(QorExecutionError) as failed:
        rt.preview(CHAIN.format(n=1_600_000), budget=B(max_memory_bytes=LIMIT, max_duration_ms=60000))
    ends_in_memory_error(failed.value, LIMIT)
    # Comparing two chains a million deep recurses natively: RecursionError, as in CPython.
    compared = (
        "from dataclasses import dataclass\n"
        "@dataclass\nclass D:\n    nxt: object\n"
        "a = None\nb = None\nfor i in range(1000000):\n    a = D(a)\n    b = D(b)\n"
        "try:\n    r = a == b\nexcept RecursionError:\n    r = 'RecursionError'\nr"
    )
    assert rt.preview(compared, budget=big).result == "RecursionError"
    assert rt.preview("6 * 7").result == 42


BIG = "open('big', 'w').write('a' * 4000000)\n"
TIMEOUT = re.compile(r"Plumo Runtime failure: TimeoutError: time limit exceeded: [0-9.]+m?s > 1s")


@pytest.mark.parametrize("program, result", [
    # A query that matches at every position but the last: linear, not quadratic.
    (BIG + "qor_search('a' * 200000 + 'b')", []),
    (BIG + "qor_search('a' * 10**6 + 'b', case_sensitive=False)", []),
    (BIG + "qor_patch('big', 'a' * 200000 + 'b', 'c')", ValueError),
    (BIG + "qor_patch('big', 'a' * 10**6 + 'b', 'c')", ValueError),
    (BIG + "qor_patch('big', 'a' * 1000, 'b')", 1),
], ids=["search", "search-nocase", "patch", "patch-long", "patch-one"])
def test_tool_searches_cost_what_their_text_costs(ws, program, result):
    rt = open_runtime(ws)
    start = time.monotonic()
    if result is ValueError:
        program = f"try:\n    {program.splitlines()[-1]}\nexcept ValueError as e:\n    r = 'ValueError'\nr"
        program = BIG + program
        result = "ValueError"
    assert rt.preview(program, budget=B(max_duration_ms=1000)).result == result
    assert time.monotonic() - start < 10
    assert rt.preview("6 * 7").result == 42


def test_a_patch_whose_result_is_too_large_is_refused_before_it_is_built(ws):
    rt = open_runtime(ws)
    with pytest.raises(QorExecutionError) as failed:
        rt.preview(BIG + "qor_patch('big', 'a', 'b' * 1000, count=4000000)")
    assert str(failed.value) == (
        "execution budget failure: write call bytes limit exceeded: 4000000000 > 4194304")
    assert rt.preview("6 * 7").result == 42


def test_tools_on_the_host_end_at_the_runs_time_limit(ws):
    # About 60 MB of text searched without regard to case: far more work on the host than a
    # 300 ms run may do.
    rt = open_runtime(ws)
    program = (
        "for i in range(15):\n    qor_write(f'f{i}.txt', 'Ab' * 2000000)\n"
        "qor_search('zz', case_sensitive=False)"
    )
    start = time.monotonic()
    with pytest.raises(QorExecutionError) as failed:
        rt.preview(program, budget=B(max_duration_ms=300))
    elapsed = time.monotonic() - start
    assert re.fullmatch(r"Plumo Runtime failure: TimeoutError: time limit exceeded: [0-9.]+m?s > 300ms",
                        str(failed.value)), str(failed.value)
    assert elapsed < 5, elapsed
    assert rt.preview("6 * 7").result == 42


def test_a_result_slow_to_convert_never_stalls_the_host(ws):
    # Every element hashes alike on the host: each insertion scans the set built so far.
    rt = open_runtime(ws)
    gaps = []
    stop = threading.Event()

    def ticker():
        last = time.monotonic()
        while not stop.is_set():
            time.sleep(0.002)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.monotonic()
        receipt = rt.preview("{i * (2**61 - 1) for i in range(40000)}", budget=B(max_duration_ms=10000, max_result_bytes=4 << 20))
        elapsed = time.monotonic() - start
    finally:
        stop.set()
        thread.join()
    with pytest.raises(QorExecutionError) as failed:
        receipt.result
    assert str(failed.value) == "result conversion exceeded its time budget of 2000 ms"
    assert elapsed < 6, elapsed
    assert max(gaps) < 0.25, max(gaps)
    # An ordinary set still converts, with the same runtime.
    ordinary = rt.preview("{i * 7 for i in range(40000)}", budget=B(max_result_bytes=4 << 20))
    assert ordinary.result == {i * 7 for i in range(40000)}
