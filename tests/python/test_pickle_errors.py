"""qor's exceptions cross process boundaries: a pickle round trip of each of the six classes gives
the same class, arguments and message at every protocol, a raised native error keeps its text,
and a process pool (fork and spawn) hands the parent qor's own exception, not a PicklingError."""

import copy
import pickle
import subprocess
import sys

import pytest

from qor import _native
from test_runtime_run_support import WORKER, make_workspace, open_runtime

NAMES = ["QorRuntimeError", "QorExecutionError", "QorStateError", "QorStaleError",
         "QorRecoveryError", "QorInternalError"]
CLASSES = [getattr(_native, n) for n in NAMES]
# A message with text that a careless encoding would mangle.
MESSAGE = "transaction 0f\u00e9 state conflict: expected \"approved\", got 'denied' \ud800"


@pytest.mark.parametrize("cls", CLASSES, ids=NAMES)
def test_round_trip_keeps_class_and_message(cls):
    error = cls(MESSAGE)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(error, protocol=protocol))
        assert type(back) is cls
        assert back.args == (MESSAGE,)
        assert str(back) == MESSAGE
    assert type(copy.copy(error)) is cls and copy.deepcopy(error).args == (MESSAGE,)


def test_round_trip_keeps_arguments_attributes_and_notes():
    error = _native.QorStaleError("stale", 3)
    error.conflicts = ["a.txt", "b.txt"]
    error.add_note("seen in worker 7")
    back = pickle.loads(pickle.dumps(error))
    assert type(back) is _native.QorStaleError
    assert back.args == ("stale", 3)
    assert back.conflicts == ["a.txt", "b.txt"]
    assert back.__notes__ == ["seen in worker 7"]
    # The class hierarchy is the module's own: a handler for the base still catches it.
    with pytest.raises(_native.QorRuntimeError):
        raise back


def test_a_host_subclass_pickles_by_its_own_name():
    back = pickle.loads(pickle.dumps(HostError("mine")))
    assert type(back) is HostError and str(back) == "mine"


class HostError(_native.QorStateError):
    pass


def test_unpickles_in_a_fresh_interpreter(tmp_path):
    """The pickled form names only the importable package: an interpreter that never imported
    qor itself rebuilds the exception."""
    data = pickle.dumps([cls(f"{n}: {MESSAGE}") for cls, n in zip(CLASSES, NAMES)])
    code = ("import pickle, sys\n"
            "errors = pickle.loads(sys.stdin.buffer.read())\n"
            "print('|'.join(f'{type(e).__module__}.{type(e).__qualname__}={e}' for e in errors)"
            ".encode('utf-8', 'surrogatepass').hex())\n")
    done = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    text = bytes.fromhex(done.stdout.decode().strip()).decode("utf-8", "surrogatepass")
    assert text.split("|") == [f"_native.{n}={n}: {MESSAGE}" for n in NAMES]


def test_a_native_error_keeps_its_text(tmp_path):
    runtime = open_runtime(make_workspace(tmp_path / "ws", {"a.txt": "a\n"}))
    with pytest.raises(_native.QorStateError) as raised:
        runtime.transaction_state("00" * 32)
    back = pickle.loads(pickle.dumps(raised.value))
    assert type(back) is _native.QorStateError
    assert str(back) == str(raised.value) and str(back)


# A host that runs qor in a process pool, in an interpreter of its own: the pool's helper
# processes (spawn's resource tracker lives as long as its parent) stay out of this one.
POOL_HOST = """
import concurrent.futures, multiprocessing, sys
from qor import _native

def raise_error(name, message):
    raise getattr(_native, name)(message)

def raise_from_runtime(workspace, worker):
    # A real native failure in the child: an unknown transaction's state.
    _native.Runtime.open(workspace, worker_path=worker).transaction_state("00" * 32)

if __name__ == "__main__":
    method, workspace, worker, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        futures = [pool.submit(raise_error, n, n + " from a child") for n in names]
        futures.append(pool.submit(raise_from_runtime, workspace, worker))
        for future in futures:
            error = future.exception(timeout=120)
            print(type(error).__module__, type(error).__name__, error, sep="|")
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_process_pool_raises_qor_errors_in_the_parent(tmp_path, method):
    host = tmp_path / "pool_host.py"
    host.write_text(POOL_HOST)
    workspace = make_workspace(tmp_path / "ws", {"a.txt": "a\n"})
    done = subprocess.run([sys.executable, str(host), method, str(workspace), WORKER, *NAMES],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:-1] == [f"_native|{n}|{n} from a child" for n in NAMES]
    module, name, text = lines[-1].split("|")
    assert (module, name) == ("_native", "QorStateError")
    assert "00" * 32 in text
