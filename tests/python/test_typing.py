"""The package is typed: py.typed and the stubs sit beside the module, the stubs name exactly the
module's public names with the parameters the module's own signatures give, the values a real
run returns have the types the stubs promise, and `mypy --strict` accepts the quickstart and a
host program that uses every method (which also runs on a real workspace)."""

import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import types
import typing

import pytest

import qor
from qor import _native, review
from qor._native import HookDecision, HookScope, ReceiptDetail
from test_runtime_run_support import NOW_MS, ROOT, WORKER, make_workspace, open_runtime

PACKAGE = pathlib.Path(_native.__file__).parent
STUBS = {name: PACKAGE / f"{name}.pyi" for name in ("__init__", "_native", "review")}


def stub_tree(name):
    return ast.parse(STUBS[name].read_text(encoding="utf-8"))


def stub_module(name):
    """The stub executed as a module, its annotations left as text for get_type_hints."""
    module = types.ModuleType(f"stub_{name}")
    source = "from __future__ import annotations\n" + STUBS[name].read_text(encoding="utf-8")
    exec(compile(source, str(STUBS[name]), "exec"), module.__dict__)
    return module


def public_stub_names(tree):
    names = []
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
    return [n for n in names if n == "__version__" or not n.startswith("_")]


def class_members(node):
    """name -> ('property' | 'method' | 'static' | 'attribute', FunctionDef or None)."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            decorators = {d.id for d in item.decorator_list if isinstance(d, ast.Name)}
            kind = ("property" if "property" in decorators else
                    "static" if "staticmethod" in decorators else "method")
            members[item.name] = (kind, item)
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            members[item.target.id] = ("attribute", None)
    return members


def stub_parameters(fn, *, drop_self):
    """(name, kind, default) of a stub function, in the form inspect gives."""
    a = fn.args
    P = inspect.Parameter
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    for arg, default in zip(positional, defaults):
        kind = P.POSITIONAL_ONLY if arg in a.posonlyargs else P.POSITIONAL_OR_KEYWORD
        out.append((arg.arg, kind, P.empty if default is None else ast.literal_eval(default)))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, P.KEYWORD_ONLY,
                    P.empty if default is None else ast.literal_eval(default)))
    if drop_self and out and out[0][0] == "self":
        out = out[1:]
    return out


def runtime_parameters(obj, *, drop_self):
    params = [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]
    if drop_self and params and params[0][0] == "self":
        params = params[1:]
    return params


class TestStubsMatchTheModule:
    def test_marker_and_stubs_sit_beside_the_module(self):
        for path in [PACKAGE / "py.typed", *STUBS.values()]:
            assert path.is_file(), path
            assert path.read_bytes() == (ROOT / "python" / "qor" / path.name).read_bytes()

    def test_module_names_are_the_stub_names(self):
        assert public_stub_names(stub_tree("_native")) == list(_native.__all__)
        # Nothing public on the module beyond __all__ (the stub covers the whole surface).
        extra = {n for n in dir(_native) if not n.startswith("_")} - set(_native.__all__)
        assert extra == set()
        assert public_stub_names(stub_tree("review")) == review.__all__
        package = [a.asname for node in stub_tree("__init__").body
                   if isinstance(node, ast.ImportFrom) for a in node.names]
        assert package == [*_native.__all__[1:], "__version__"]
        assert qor.__all__ == list(_native.__all__)

    def test_classes_members_and_parameters(self):
        tree = stub_tree("_native")
        classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
        functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
        checked = 0
        for name, node in classes.items():
            cls = getattr(_native, name)
            members = class_members(node)
            own = {n for n in vars(cls) if not n.startswith("_")}
            public = {n for n in members if not n.startswith("_")}
            assert public == own, name
            if isinstance(cls, type) and issubclass(cls, BaseException):
                base = node.bases[0]
                assert getattr(_native, base.id, None) is cls.__base__ or (
                    base.id == cls.__base__.__name__), name
                continue
            for member, (kind, fn) in members.items():
                value = inspect.getattr_static(cls, member)
                if member.startswith("__"):
                    if kind == "method":
                        assert member in vars(cls) or member == "__init__", (name, member)
                    continue
                if kind == "property":
                    assert inspect.isdatadescriptor(value), (name, member)
                elif kind == "attribute":
                    assert type(getattr(cls, member)) is cls, (name, member)
                else:
                    assert callable(getattr(cls, member)), (name, member)
                    assert (kind == "static") == isinstance(value, staticmethod), (name, member)
                    assert stub_parameters(fn, drop_self=kind == "method") == runtime_parameters(
                        getattr(cls, member), drop_self=kind == "method"), (name, member)
                    checked += 1
            init = members.get("__init__")
            if init is not None:
                assert stub_parameters(init[1], drop_self=True) == runtime_parameters(
                    cls, drop_self=False), name
                checked += 1
            else:
                with pytest.raises(TypeError):
                    cls()
        for name, fn in functions.items():
            assert stub_parameters(fn, drop_self=False) == runtime_parameters(
                getattr(_native, name), drop_self=False), name
            checked += 1
        unified = next(n for n in stub_tree("review").body if isinstance(n, ast.FunctionDef))
        assert stub_parameters(unified, drop_self=False) == runtime_parameters(
            review.unified_diff, drop_self=False)
        assert checked >= 21

    def test_enumeration_members(self):
        stub = stub_module("_native")
        for cls in (_native.RunMode, _native.HookScope, _native.ReceiptDetail):
            hints = typing.get_type_hints(getattr(stub, cls.__name__), vars(stub))
            members = [n for n in hints if not n.startswith("_")]
            assert members == [n for n in vars(cls) if not n.startswith("_")]
            assert [int(getattr(cls, n)) for n in members] == [0, 1]
            with pytest.raises(TypeError):
                hash(getattr(cls, members[0]))


def conforms(value, hint):
    """Whether a value has the type of an annotation of the stubs."""
    if hint is typing.Any:
        return True
    if hint is None or hint is type(None):
        return value is None
    origin = typing.get_origin(hint)
    args = typing.get_args(hint)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return isinstance(value, dict) and all(
            conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if origin is tuple:
        return (isinstance(value, tuple) and len(value) == len(args)
                and all(conforms(v, a) for v, a in zip(value, args)))
    if isinstance(hint, type):
        if hint.__module__.startswith("stub_"):
            return type(value) is getattr(_native, hint.__name__)
        if hint is int:
            return type(value) is int
        return isinstance(value, hint)
    raise AssertionError(f"no check for {hint!r}")


@pytest.fixture(scope="module")
def evidence(tmp_path_factory):
    """One of each result object, from a real worker on a real workspace."""
    ws = make_workspace(tmp_path_factory.mktemp("typed") / "ws",
                        {"old.txt": "old\n", "keep.txt": "keep\n"})
    rt = open_runtime(ws, hook_id="typed", hook_scope=HookScope.ALL_REQUESTS,
                      review_content_bytes=1 << 20)
    preview = rt.preview("from pathlib import Path\nPath('old.txt').write_text('new\\n')\n"
                         "Path('keep.txt').rename('kept.txt')\n"
                         "print(Path('kept.txt').read_text())\n[1, 'two', None]\n",
                         intent="edit", detail=ReceiptDetail.FULL)
    prep = rt.prepare_commit(preview.transaction)
    event = prep.event
    resolution = rt.resolve_commit(prep, HookDecision.approve("fine"), NOW_MS)
    objects = {"Receipt": [preview, resolution.receipt], "CommitPreparation": [prep],
               "RequestEvent": [event], "CommitResolution": [resolution],
               "HookDecisionRecord": [resolution.hook], "RecoveryReport": [rt.recover()],
               "CanonicalChange": event.canonical_diff, "EffectSummary": event.effects,
               "ReviewContent": event.contents,
               "ExecutionBudget": [_native.ExecutionBudget()],
               "RunRequest": [_native.RunRequest("1", intent="x")]}
    objects["NodeSummary"] = [n for c in event.canonical_diff for n in (c.before, c.after) if n]
    return objects


def test_values_have_the_stub_types(evidence):
    stub = stub_module("_native")
    for name, values in evidence.items():
        assert values, name
        cls = getattr(stub, name)
        for member, value in vars(cls).items():
            if isinstance(value, property):
                hint = typing.get_type_hints(value.fget, vars(stub))["return"]
                for obj in values:
                    got = getattr(obj, member)
                    assert conforms(got, hint), (name, member, got, hint)
            elif member == "timings_ns":
                hint = typing.get_type_hints(value, vars(stub))["return"]
                assert all(conforms(obj.timings_ns(), hint) for obj in values)
    assert evidence["Receipt"][1].committed is True
    assert evidence["Receipt"][1].commit_operations > 0


def mypy(*paths, tmp_path):
    """`mypy --strict` over the given files, qor found through the build tree's stubs."""
    if shutil.which("mypy") is None:
        pytest.fail("mypy is not installed: scripts/bootstrap installs Debian's mypy package")
    env = dict(os.environ, MYPYPATH=str(PACKAGE.parent))
    env.pop("PYTHONPATH", None)
    done = subprocess.run(["mypy", "--strict", "--no-error-summary", "--cache-dir",
                           str(tmp_path / "mypy-cache"), "--python-executable", sys.executable,
                           *map(str, paths)], env=env, capture_output=True, text=True,
                          timeout=600)
    return done.returncode, done.stdout + done.stderr


def test_mypy_strict_accepts_the_quickstart_and_a_host_using_everything(tmp_path):
    host = ROOT / "tests" / "python" / "typed" / "host_program.py"
    code, out = mypy(ROOT / "examples" / "quickstart.py", host, tmp_path=tmp_path)
    assert code == 0, out
    # And the stubs are not merely permissive: a wrong use is an error.
    wrong = tmp_path / "wrong.py"
    wrong.write_text("from qor import Runtime, RunMode\n"
                     "rt = Runtime.open('ws', policy=None)\n"
                     "rt.commit(b'tx', 1)\n"
                     "x: str = rt.preview('1').changed_paths\n"
                     "RunMode.AUTO.value\n")
    code, out = mypy(wrong, tmp_path=tmp_path)
    assert code == 1
    assert [line.split(": error: ")[0] for line in out.splitlines() if ": error: " in line] == [
        f"{wrong}:{n}" for n in (2, 3, 4, 5)], out


def test_the_host_program_runs(tmp_path):
    ws = make_workspace(tmp_path / "ws", {"old.txt": "old\n"})
    done = subprocess.run([sys.executable, str(ROOT / "tests" / "python" / "typed" /
                                                "host_program.py"), str(ws), WORKER],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout.splitlines()
    assert out[:2] == [_native.version(), _native.engine_kind()]
    assert "committed" in out and "approved" in out
    assert out[-1].startswith("QorStateError: ")
    # The previewed creation was discarded; the two renames were committed.
    assert sorted(os.listdir(ws)) == [".qor-runtime", "back.txt"]
