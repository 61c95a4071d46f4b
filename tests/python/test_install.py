"""`pip install .` through the in-tree build backend, reusing the build tree of the tests: into a
fresh virtual environment with no package index, where qor is imported outside the checkout and
finds its worker in the environment's scripts directory. The wheel's RECORD is checked against
its members with hashlib, and `pip uninstall` must remove every installed file by it."""

import base64
import csv
import hashlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QOR_BUILD_DIR", ROOT / "build"))
TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
PLATFORM = sysconfig.get_platform().replace("-", "_").replace(".", "_")


def backend():
    spec = importlib.util.spec_from_file_location("qor_build",
                                                  ROOT / "build_backend" / "qor_build.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def clean_env():
    """The environment of a new user's shell: no qor on the path, no worker named."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "QOR_PLUMO_WORKER", "PYTHONHOME") and not k.startswith("PIP_")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_INPUT"] = "1"
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    name = backend().build_wheel(str(out), {"build-dir": str(BUILD)})
    return out / name


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh virtual environment with qor installed by pip from the checkout."""
    where = tmp_path_factory.mktemp("venv") / "env"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(where)], check=True, env=clean_env())
    python = where / "bin" / "python"
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-index",
                           "--config-settings", f"build-dir={BUILD}", str(ROOT)],
                          env=clean_env(), capture_output=True, text=True, timeout=1800)
    assert done.returncode == 0, done.stdout + done.stderr
    return where


def run_in(venv, code, cwd):
    done = subprocess.run([str(venv / "bin" / "python"), "-c", code], cwd=cwd, env=clean_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


class TestWheel:
    def test_name_tags_and_members(self, wheel):
        assert wheel.name == f"qor-0.5.0-{TAG}-{TAG}-{PLATFORM}.whl"
        with zipfile.ZipFile(wheel) as z:
            names = z.namelist()
            wheel_file = z.read("qor-0.5.0.dist-info/WHEEL").decode()
            worker = z.getinfo("qor-0.5.0.data/scripts/qor-plumo-worker")
            native = [n for n in names if n.startswith("qor/_native") and not n.endswith(".pyi")]
            metadata = z.read("qor-0.5.0.dist-info/METADATA").decode()
        assert f"Tag: {TAG}-{TAG}-{PLATFORM}\n" in wheel_file
        assert "Root-Is-Purelib: false\n" in wheel_file
        assert metadata.startswith("Metadata-Version: 2.1\nName: qor\nVersion: 0.5.0\n")
        assert (worker.external_attr >> 16) & 0o111 == 0o111
        assert len(native) == 1
        assert native[0].removeprefix("qor/_native") in importlib.machinery.EXTENSION_SUFFIXES
        assert {"qor/__init__.py", "qor/review.py"} <= set(names)
        built = BUILD / "python" / "qor" / Path(native[0]).name
        with zipfile.ZipFile(wheel) as z:
            assert z.read(native[0]) == built.read_bytes()
            assert z.read("qor-0.5.0.data/scripts/qor-plumo-worker") == \
                (BUILD / "python" / "qor" / "qor-plumo-worker").read_bytes()

    def test_carries_the_type_stubs_and_the_typed_marker(self, wheel):
        typed = ["qor/__init__.pyi", "qor/_native.pyi", "qor/py.typed", "qor/review.pyi"]
        with zipfile.ZipFile(wheel) as z:
            assert sorted(n for n in z.namelist()
                          if n.endswith((".pyi", "py.typed"))) == typed
            for name in typed:
                assert z.read(name) == (ROOT / "python" / name).read_bytes(), name

    def test_record_lists_every_member_with_its_hash_and_size(self, wheel):
        with zipfile.ZipFile(wheel) as z:
            rows = list(csv.reader(io.StringIO(z.read("qor-0.5.0.dist-info/RECORD").decode())))
            assert sorted(r[0] for r in rows) == sorted(z.namelist())
            for path, digest, size in rows:
                if path.endswith("/RECORD"):
                    assert (digest, size) == ("", "")
                    continue
                data = z.read(path)
                want = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
                assert digest == "sha256=" + want.decode(), path
                assert int(size) == len(data), path

    def test_prepared_metadata_is_the_wheels(self, wheel, tmp_path):
        name = backend().prepare_metadata_for_build_wheel(str(tmp_path))
        assert name == "qor-0.5.0.dist-info"
        with zipfile.ZipFile(wheel) as z:
            for member in ("METADATA", "WHEEL"):
                assert (tmp_path / name / member).read_bytes() == z.read(f"{name}/{member}")

    def test_a_build_tree_of_another_checkout_is_refused(self, tmp_path):
        tree = tmp_path / "other-build"
        tree.mkdir()
        (tree / "CMakeCache.txt").write_text("CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere/qor\n")
        qor_build = backend()
        with pytest.raises(qor_build.BuildError, match="belongs to the checkout /elsewhere/qor"):
            qor_build.build_wheel(str(tmp_path), {"build-dir": str(tree)})
        assert not list(tmp_path.glob("*.whl*"))

    def test_sdist_holds_the_tracked_sources_and_no_build_tree(self, tmp_path):
        name = backend().build_sdist(str(tmp_path))
        assert name == "qor-0.5.0.tar.gz"
        with tarfile.open(tmp_path / name) as sdist:
            names = sdist.getnames()
            pkg_info = sdist.extractfile("qor-0.5.0/PKG-INFO").read().decode()
        assert all(n.startswith("qor-0.5.0/") for n in names)
        for member in ("pyproject.toml", "build_backend/qor_build.py", "CMakeLists.txt",
                       "python/qor/review.py", "examples/sample-workspace/.env"):
            assert f"qor-0.5.0/{member}" in names
        assert not [n for n in names if n.split("/")[1].startswith("build") and
                    n.split("/")[1] != "build_backend"]
        assert pkg_info.startswith("Metadata-Version: 2.1\nName: qor\nVersion: 0.5.0\n")


class TestInstalled:
    def test_qor_outside_the_checkout_finds_its_worker_and_commits(self, venv, tmp_path):
        ws = tmp_path / "ws"
        ws.mkdir()
        out = run_in(venv, f"""
import sys, qor
from importlib.metadata import version
assert qor.__file__.startswith(sys.prefix), qor.__file__
print(version("qor"), qor.__version__)
runtime = qor.Runtime.open({str(ws)!r})
receipt = runtime.run(qor.RunRequest('open("hello.txt", "w").write("hi")\\nprint("ran")',
                                     mode=qor.RunMode.AUTO))
print(receipt.state, receipt.stdout.strip())
""", cwd=tmp_path)
        assert out.splitlines() == ["0.5.0 0.5.0", "committed ran"]
        assert (ws / "hello.txt").read_text() == "hi"

    def test_the_worker_is_in_the_scripts_directory(self, venv, tmp_path):
        worker = venv / "bin" / "qor-plumo-worker"
        assert os.access(worker, os.X_OK)
        scripts = run_in(venv, "import sysconfig; print(sysconfig.get_path('scripts'))",
                         cwd=tmp_path).strip()
        assert Path(scripts) == venv / "bin"
        version = subprocess.run([str(worker), "--version"], capture_output=True, text=True)
        assert version.stdout.strip() == "0.0.22"

    def test_a_type_checker_finds_the_installed_stubs(self, venv, tmp_path):
        if shutil.which("mypy") is None:
            pytest.fail("mypy is not installed: scripts/bootstrap installs Debian's mypy package")
        host = tmp_path / "host.py"
        host.write_text("import qor\n"
                        "runtime: qor.Runtime = qor.Runtime.open('ws')\n"
                        "receipt: qor.Receipt = runtime.preview('1')\n"
                        "state: int = receipt.state\n")
        done = subprocess.run(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                               "--python-executable", str(venv / "bin" / "python"), host.name],
                              cwd=tmp_path, env=clean_env(), capture_output=True, text=True,
                              timeout=600)
        # Only the deliberate mistake: qor itself is found, typed, through py.typed.
        assert done.returncode == 1, done.stdout + done.stderr
        assert [line for line in done.stdout.splitlines() if ": error: " in line] == [
            "host.py:4: error: Incompatible types in assignment (expression has type \"str\", "
            "variable has type \"int\")  [assignment]"], done.stdout

    def test_uninstall_removes_every_installed_file(self, venv, tmp_path):
        # Last in this class: it takes qor out of the environment again.
        site = Path(run_in(venv, "import sysconfig; print(sysconfig.get_path('platlib'))",
                           cwd=tmp_path).strip())
        assert (site / "qor").is_dir()
        done = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "uninstall", "-y",
                               "qor"], env=clean_env(), capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        assert not (venv / "bin" / "qor-plumo-worker").exists()
        left = [p for p in site.iterdir() if p.name.startswith("qor")]
        assert left == []
