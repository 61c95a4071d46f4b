"""The README says what a program and a host will meet, and a test keeps every statement true:
the sandbox reference is the one scripts/sandbox-reference prints from the interpreter's tables
and every name in it exists in the real worker; each refused idiom fails with the stated error
and its replacement runs; each code block of the sandbox section prints what the README states;
the commit-hook example runs (and passes mypy --strict) with its stated output; the policy
table's thresholds are those a runtime of each profile judges by, and the flag and reason names
are the policy's own."""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

from qor._native import HookScope, QorExecutionError
from test_runtime_run_support import ROOT, WORKER, make_workspace, open_runtime

README = (ROOT / "README.md").read_text(encoding="utf-8")
SCRIPT = ROOT / "scripts" / "sandbox-reference"
# The workspace the sandbox section's examples describe.
FILES = {"notes.txt": b"first\r\nsecond\r\n", "config.json": '{"debug": false}\n',
         "src/app.py": "print('hi')\n", ".env": "TOKEN=x\n", ".git/HEAD": "ref\n"}


def section(title):
    start = README.index(f"\n{title}\n")
    level = title.split(" ")[0]
    ends = [README.find(f"\n{h} ", start + 1) for h in ("#" * n for n in range(1, len(level) + 1))]
    ends = [e for e in ends if e > 0]
    return README[start:min(ends) if ends else len(README)]


def code_pairs(text):
    """(python source, stated output) for each ```python block followed by a ```text block."""
    return re.findall(r"```python\n(.*?)```\n\n```text\n(.*?)```", text, re.S)


def generator():
    loader = importlib.machinery.SourceFileLoader("sandbox_reference", str(SCRIPT))
    spec = importlib.util.spec_from_loader("sandbox_reference", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def runtime(tmp_path_factory):
    ws = make_workspace(tmp_path_factory.mktemp("readme") / "ws", FILES)
    return open_runtime(ws)


def run(runtime, source):
    """(stdout, None) of a program that ran, or (None, last traceback line) of one that failed."""
    try:
        return runtime.preview(source).stdout, None
    except QorExecutionError as e:
        return None, str(e).rstrip("\n").splitlines()[-1]


class TestReference:
    def test_readme_holds_what_the_script_prints(self):
        printed = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                                 check=True).stdout
        gen = generator()
        start = README.index(gen.BEGIN) + len(gen.BEGIN) + 1
        assert README[start:README.index(gen.END)] == printed, \
            "README's sandbox reference is stale: run scripts/sandbox-reference --update"
        # The tables are read, not empty: a moved table fails the script instead.
        modules = dict(gen.module_contents())
        assert "floor" in modules["math"]["functions"] and "Path" in modules["pathlib"]["types"]
        assert len(gen.tools()) == 10

    def test_every_listed_name_exists_in_the_worker(self, runtime):
        gen = generator()
        lines = ["from pathlib import Path", "out = []",
                 "f = open('notes.txt')", "p = Path('no-such-file.txt')"]

        def probe(label, expression):
            lines.extend([
                "try:", f"    {expression}", f"    out.append({label!r})",
                "except AttributeError:", f"    out.append('missing ' + {label!r})",
                "except NameError:", f"    out.append('missing ' + {label!r})",
                "except Exception:", f"    out.append({label!r})"])

        expected = []
        for module, entry in gen.module_contents():
            lines.append(f"import {module}")
            for kind in ("functions", "types", "exceptions", "constants"):
                for name in entry[kind]:
                    probe(f"{module}.{name}", f"x = {module}.{name}")
                    expected.append(f"{module}.{name}")
        kinds = gen.builtins()
        tools = [sig.split("(")[0] for sig in gen.tools()]
        for name in kinds["fn"] + kinds["ty"] + kinds["ex"] + tools:
            probe(name, f"x = {name}")
            expected.append(name)
        methods, attributes = gen.file_object()
        path_methods, properties = gen.path_object()
        args = "(1, 2, 3, 4, 5, 6, 7, 8, 9)"  # wrong for every method: none may run
        for obj, names, call in (("f", methods, args), ("f", attributes, ""),
                                 ("p", path_methods, args), ("p", properties, "")):
            for name in names:
                probe(f"{obj}.{name}", f"x = {obj}.{name}{call}")
                expected.append(f"{obj}.{name}")
        # Controls: names that do not exist are told apart.
        for label, expression in (("os.walk", "import os\n    x = os.walk"),
                                  ("callable", "x = callable"), ("f.nope", f"x = f.nope{args}"),
                                  ("p.glob", f"x = p.glob{args}"), ("p.nope", "x = p.nope")):
            probe(label, expression)
            expected.append("missing " + label)
        lines.append("print('\\n'.join(out))")
        stdout, error = run(runtime, "\n".join(lines))
        assert error is None, error
        assert stdout.splitlines() == expected


def idiom_rows():
    table = section("### Common idioms that are refused, and what to write instead")
    rows = []
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip("|").split(" | ")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        refused = re.match(r"`([^`]+)`$", cells[0]).group(1)
        error = re.match(r"`([^`]+)`$", cells[1]).group(1)
        instead = re.match(r"`([^`]+)`", cells[2]).group(1)
        rows.append((refused, error, instead))
    return rows


ROWS = idiom_rows()


def test_the_idiom_table_has_every_row():
    assert len(ROWS) == 13


@pytest.mark.parametrize("refused,error,instead", ROWS, ids=[r[0][:40] for r in ROWS])
def test_each_refused_idiom_fails_as_stated_and_its_replacement_runs(runtime, refused, error,
                                                                      instead):
    stdout, got = run(runtime, refused)
    assert got == error
    source = instead.replace("; ", "\n") if instead.startswith("def ") else instead
    if source.startswith("def main(): return"):
        source = "def main():\n    return\nmain()"
    stdout, got = run(runtime, source)
    assert got is None, got
    assert stdout or instead.startswith("def ")


def test_the_sandbox_section_code_prints_what_it_states(runtime):
    pairs = code_pairs(section("## Writing programs for the sandbox"))
    assert len(pairs) == 3
    for source, stated in pairs:
        stdout, error = run(runtime, source)
        assert error is None, (source, error)
        assert stdout == stated, source


def hook_example():
    pairs = code_pairs(section("### Commit hooks"))
    assert len(pairs) == 1
    return pairs[0]


def test_the_commit_hook_example_runs_as_stated(tmp_path):
    source, stated = hook_example()
    program = tmp_path / "hook_example.py"
    program.write_text(source)
    env = dict(os.environ, QOR_PLUMO_WORKER=WORKER, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(program)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == stated
    if shutil.which("mypy") is None:
        pytest.fail("mypy is not installed: scripts/bootstrap installs Debian's mypy package")
    env = dict(os.environ, MYPYPATH=str(os.path.dirname(os.path.dirname(WORKER))))
    env.pop("PYTHONPATH", None)
    typed = subprocess.run(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                            str(program)], env=env, capture_output=True, text=True, timeout=600)
    assert typed.returncode == 0, typed.stdout + typed.stderr


def readme_thresholds():
    table = section("### Policy profiles and risk flags")
    rows = {}
    for line in table.splitlines():
        m = re.match(r"\| `(\w+)`[^|]*\| (\d+)[^|]*\| (\d+)[^|]*\| (\d+)[^|]*\|$", line)
        if m:
            rows[m.group(1)] = tuple(int(g) for g in m.groups()[1:])
    return rows


def test_the_policy_table_holds_each_profiles_thresholds(tmp_path):
    rows = readme_thresholds()
    assert len(rows) == 7
    for column, profile in enumerate(("balanced", "strict", "paranoid")):
        ws = make_workspace(tmp_path / profile, {"a.txt": "a\n"})
        rt = open_runtime(ws, policy=profile, hook_scope=HookScope.ALL_REQUESTS)
        receipt = rt.preview("open('b.txt', 'w').write('b')\n")
        event = rt.prepare_commit(receipt.transaction).event
        assert event.policy_profile == profile
        assert {k: v[column] for k, v in rows.items()} == event.policy_thresholds


def test_flag_and_reason_names_are_the_policys():
    text = (ROOT / "src" / "qor" / "policy" / "decision.cpp").read_text()

    def table(name):
        return re.findall(r'"(\w+)"', text[text.index(name):text.index("};", text.index(name))])

    policy = section("### Policy profiles and risk flags")
    flag_table = policy[policy.index("| risk flag"):policy.index("names its `deny_reason`")]
    flags = re.findall(r"^\| `(\w+)` \|", flag_table, re.M)
    assert flags == table("kRiskFlagTexts")
    reasons = re.findall(r"`(\w+)`", policy[policy.index("names its `deny_reason`"):])
    assert reasons == ["deny_reason"] + table("kDenyReasonTexts")
