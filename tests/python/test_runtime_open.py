"""Runtime.open through the real worker on real temporary workspaces: argument conversion and
its errors (raised before anything touches the disk), the policy profiles, the commit-hook
arguments, the data directory, how the worker executable is found, and what a dropped Runtime
leaves behind."""

import gc
import inspect
import os
import pathlib
import stat
import sysconfig

import pytest

from qor import _native
from qor._native import HookScope, QorExecutionError, QorRuntimeError, Runtime

WORKER = pathlib.Path(_native.__file__).parent / "qor-plumo-worker"
WRONG = 'Plumo worker Spawn failure: worker must report exact Plumo 0.0.22; got "{}"'


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "a.txt").write_text("a")
    return ws


@pytest.fixture
def clean_env(monkeypatch):
    monkeypatch.delenv("QOR_PLUMO_WORKER", raising=False)
    return monkeypatch


def fake_worker(directory, version, name="qor-plumo-worker"):
    """A worker executable that answers --version with `version`."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    path.write_text(f"#!/bin/sh\necho {version}\n")
    path.chmod(0o755)
    return path


def test_opens_with_the_real_worker(workspace, clean_env):
    runtime = Runtime.open(str(workspace), worker_path=str(WORKER))
    assert repr(runtime) == "Runtime(engine='native', startup_recovered=0)"
    assert type(runtime).__module__ == "builtins"
    # The default data directory and the runtime directory are made inside the workspace.
    assert (workspace / ".qor-runtime" / "transactions").is_dir()
    assert (workspace / ".qor-runtime" / "commit.lock").is_file()
    assert (workspace / ".qor-runtime" / "data").is_dir()
    # A path object and keyword form open the same workspace again.
    again = Runtime.open(workspace=workspace, worker_path=WORKER, policy="paranoid")
    assert repr(again) == repr(runtime)
    with pytest.raises(AttributeError):
        runtime.core = 1


def test_signature_and_documents():
    assert Runtime.open.__doc__ == (
        "Open a capability-rooted workspace and recover interrupted commits.")
    params = inspect.signature(Runtime.open).parameters
    assert list(params) == ["workspace", "data_directory", "policy", "worker_path", "hook_id",
                            "hook_scope", "review_content_bytes", "set_aside_conflicts"]
    assert params["policy"].default == "balanced"
    assert params["set_aside_conflicts"].default is False
    assert params["workspace"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in list(params.values())[1:])
    methods = {
        "approve": ("(transaction, principal, issued_at_unix_ms, expires_at_unix_ms)",
                    "Bind an independent principal's expiring approval to an exact transaction."),
        "discard_preview": ("(transaction)",
                            "Forget a process-local auto-approved preview without mutating the "
                            "host."),
        "transaction_state": ("(transaction)",
                              "Return one durable transaction state without loading result data "
                              "into Python."),
        "recover": ("()", "Recover durable interrupted commits while the GIL is released."),
        "run": ("(request)",
                "Execute one complete native transaction while the Python GIL is released."),
        "commit": ("(transaction, now_unix_ms)",
                   "Consume a single-use reservation and commit a previewed transaction."),
    }
    for name, (signature, doc) in methods.items():
        method = getattr(Runtime, name)
        assert method.__text_signature__ == signature.replace("(", "($self, ", 1).replace(
            ", )", ")"), name
        assert method.__doc__ == doc, name


ARGUMENT_ERRORS = [
    ({"policy": "Strict"}, ValueError,
     "unknown policy profile Strict; expected balanced, strict, or paranoid"),
    ({"policy": ""}, ValueError,
     "unknown policy profile ; expected balanced, strict, or paranoid"),
    ({"policy": None}, TypeError, "open() argument 'policy' must be str, not None"),
    ({"data_directory": 5}, TypeError,
     "open() argument 'data_directory' must be str or os.PathLike, not int"),
    ({"data_directory": b"/tmp/d"}, TypeError,
     "open() argument 'data_directory' must be str or os.PathLike, not bytes"),
    ({"worker_path": 1.5}, TypeError,
     "open() argument 'worker_path' must be str or os.PathLike, not float"),
    ({"hook_id": 5}, TypeError, "open() argument 'hook_id' must be str, not int"),
    ({"hook_scope": 1}, TypeError, "open() argument 'hook_scope' must be HookScope, not int"),
    ({"review_content_bytes": None}, TypeError,
     "open() argument 'review_content_bytes' must be int, not None"),
    ({"review_content_bytes": -1}, OverflowError,
     "open() argument 'review_content_bytes' must be an int from 0 to "
     "18446744073709551615, not a negative int"),
    ({"review_content_bytes": 2**64}, OverflowError, None),
    ({"review_content_bytes": 1}, ValueError,
     "review_content_bytes requires a configured commit hook"),
    ({"set_aside_conflicts": 1}, TypeError,
     "open() argument 'set_aside_conflicts' must be bool, not int"),
    ({"set_aside_conflicts": None}, TypeError,
     "open() argument 'set_aside_conflicts' must be bool, not None"),
    ({"worker": "x"}, TypeError, "'worker' is an invalid keyword argument for open()"),
    ({"policy": "strict\0"}, ValueError,
     "unknown policy profile strict\0; expected balanced, strict, or paranoid"),
    # A NUL would cut a path short where the native side takes it as a C string.
    ({"data_directory": "/tmp/d\0x"}, ValueError, "embedded null byte"),
    ({"worker_path": "/bin/true\0x"}, ValueError, "embedded null byte"),
]


@pytest.mark.parametrize("kwargs,error,text", ARGUMENT_ERRORS)
def test_argument_errors_touch_nothing(tmp_path, clean_env, kwargs, error, text):
    ws = tmp_path / "never"
    with pytest.raises(error) as caught:
        Runtime.open(str(ws), **kwargs)
    if text is not None:
        assert str(caught.value) == text
    assert not ws.exists()


def test_workspace_argument_forms(tmp_path, clean_env):
    class BytesPath:
        def __fspath__(self):
            return b"/tmp"

    with pytest.raises(ValueError, match="^embedded null byte$"):
        Runtime.open(str(tmp_path) + "\0suffix")
    for value, shown in [(b"/tmp", "bytes"), (BytesPath(), "BytesPath"), (None, "None")]:
        with pytest.raises(TypeError) as caught:
            Runtime.open(value)
        assert str(caught.value) == f"open() argument 'workspace' must be str or os.PathLike, not {shown}"
    with pytest.raises(TypeError, match=r"open\(\) missing required argument 'workspace' \(pos 1\)"):
        Runtime.open()
    with pytest.raises(TypeError, match=r"^open\(\) takes exactly 1 positional argument \(2 given\)$"):
        Runtime.open(str(tmp_path), str(tmp_path))


def test_hook_arguments_open(workspace, clean_env):
    for kwargs in [{"hook_scope": HookScope.ALL_REQUESTS},
                   {"hook_id": "reviewer"},
                   {"hook_id": "", "hook_scope": HookScope.REVIEW_REQUIRED,
                    "review_content_bytes": 2**64 - 1},
                   {"review_content_bytes": 0},
                   {"hook_id": None, "hook_scope": None}]:
        assert repr(Runtime.open(workspace, worker_path=WORKER, **kwargs)).startswith("Runtime(")


def test_data_directory(tmp_path, workspace, clean_env):
    outside = tmp_path / "data-outside"
    Runtime.open(workspace, data_directory=outside, worker_path=WORKER)
    assert outside.is_dir()
    default = workspace / ".qor-runtime" / "data"
    for inside in [default, workspace / "sub" / "data", workspace]:
        with pytest.raises(ValueError) as caught:
            Runtime.open(workspace, data_directory=str(inside), worker_path=WORKER)
        assert not isinstance(caught.value, QorRuntimeError)
        assert str(caught.value).startswith("trusted data directory ")
        assert "must be disjoint from workspace" in str(caught.value)
    # A relative workspace text gets a relative default data directory.
    old = os.getcwd()
    os.chdir(tmp_path)
    try:
        Runtime.open("ws", worker_path=WORKER)
    finally:
        os.chdir(old)


class TestWorkerResolution:
    """Which executable the version check runs: each fake answers with its own wrong version,
    so the error names the one that was chosen."""

    @pytest.fixture
    def fakes(self, tmp_path, clean_env):
        path_dir = tmp_path / "on-path"
        fake_worker(path_dir, "0.0.21")
        clean_env.setenv("PATH", f"{path_dir}{os.pathsep}{os.environ.get('PATH', '')}")
        scripts = tmp_path / "scripts"
        scripts.mkdir()
        calls = []

        def get_path(name, *args, **kwargs):
            calls.append(name)
            return str(scripts)

        clean_env.setattr(sysconfig, "get_path", get_path)
        return {"path": path_dir, "scripts": scripts, "calls": calls, "tmp": tmp_path}

    def opened_version(self, workspace, **kwargs):
        with pytest.raises(QorExecutionError) as caught:
            Runtime.open(workspace, **kwargs)
        return str(caught.value)

    def test_explicit_worker_path_wins(self, workspace, fakes, clean_env):
        clean_env.setenv("QOR_PLUMO_WORKER", str(fake_worker(fakes["tmp"] / "env", "0.0.30")))
        explicit = fake_worker(fakes["tmp"] / "explicit", "0.0.31")
        assert self.opened_version(workspace, worker_path=explicit) == WRONG.format("0.0.31")
        assert fakes["calls"] == []

    def test_variable_names_the_worker(self, workspace, fakes, clean_env):
        clean_env.setenv("QOR_PLUMO_WORKER", str(fake_worker(fakes["tmp"] / "env", "0.0.30")))
        fake_worker(fakes["scripts"], "0.0.32")
        assert self.opened_version(workspace) == WRONG.format("0.0.30")
        assert fakes["calls"] == []

    def test_empty_variable_uses_the_bare_name_without_sysconfig(self, workspace, fakes,
                                                                 clean_env):
        clean_env.setenv("QOR_PLUMO_WORKER", "")
        fake_worker(fakes["scripts"], "0.0.32")
        assert self.opened_version(workspace) == WRONG.format("0.0.21")
        assert fakes["calls"] == []

    def test_scripts_directory_worker(self, workspace, fakes):
        fake_worker(fakes["scripts"], "0.0.32")
        assert self.opened_version(workspace) == WRONG.format("0.0.32")
        assert fakes["calls"] == ["scripts"]
        # A link to the real worker counts as a regular file: the runtime opens.
        (fakes["scripts"] / "qor-plumo-worker").unlink()
        (fakes["scripts"] / "qor-plumo-worker").symlink_to(WORKER)
        assert repr(Runtime.open(workspace)) == "Runtime(engine='native', startup_recovered=0)"

    @pytest.mark.parametrize("shape", ["directory", "dangling link", "missing", "raises"])
    def test_unusable_scripts_entry_falls_back_to_the_bare_name(self, workspace, fakes,
                                                                clean_env, shape):
        entry = fakes["scripts"] / "qor-plumo-worker"
        if shape == "directory":
            entry.mkdir()
        elif shape == "dangling link":
            entry.symlink_to(fakes["tmp"] / "nowhere")
        elif shape == "raises":
            def broken(name, *args, **kwargs):
                raise OSError("no scripts")

            clean_env.setattr(sysconfig, "get_path", broken)
        assert self.opened_version(workspace) == WRONG.format("0.0.21")


def open_descriptors():
    return {fd: os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
            if os.path.exists(f"/proc/self/fd/{fd}")}


def children():
    """(pid, state) of every process whose parent is this one."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            found.append((int(entry), fields[0]))
    return found


def test_dropping_the_runtime_leaves_no_child_and_no_descriptor(workspace, clean_env):
    gc.collect()
    before = open_descriptors()
    runtime = Runtime.open(workspace, worker_path=WORKER)
    assert runtime.recover().conflicts == []
    assert len(open_descriptors()) > len(before)
    del runtime
    gc.collect()
    assert open_descriptors() == before
    assert children() == []
