"""The build backend of `pip install .`: builds qor with CMake and writes the wheel itself.

It needs nothing beyond the standard library (no build requirements, so no package index is
needed), plus what scripts/bootstrap installs for the native build (CMake, Ninja, a C++23
compiler, the libraries and the CPython headers).

The wheel holds the `qor` package (the sources of python/qor/ and the `qor._native` extension
module) and the worker executable `qor-plumo-worker` as a wheel script, so the installer puts the
worker in the environment's scripts directory, where `Runtime.open` looks for it.

Config settings:
  build-dir=DIR   build in DIR; an existing build tree of this checkout (scripts/build's build/
                  or build-release/, say) is reused as it is configured, and only the module and
                  the worker are brought up to date. Without it the build tree is build-wheel/,
                  configured Release without tests and benchmarks.
"""

import base64
import csv
import hashlib
import importlib.machinery
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGETS = ("qor_native", "qor-plumo-worker")
WORKER = "qor-plumo-worker"
# Entries of a wheel and an sdist carry this fixed time, so that equal inputs give equal files.
EPOCH = (1980, 1, 1, 0, 0, 0)

__all__ = [
    "build_sdist",
    "build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_wheel",
    "prepare_metadata_for_build_wheel",
]


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    dist_info = Path(metadata_directory) / _dist_info(project)
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(project), encoding="utf-8")
    (dist_info / "WHEEL").write_text(_wheel_file(_tag()), encoding="utf-8")
    return dist_info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    tag = _tag()
    build_dir = _build(_setting(config_settings, "build-dir"))
    package = build_dir / "python" / "qor"
    native = _native_module(package)
    worker = package / WORKER
    if not worker.is_file():
        raise BuildError(f"the build left no worker executable at {worker}")

    name = _name(project)
    dist_info = _dist_info(project)
    entries = [(f"qor/{src.name}", src.read_bytes(), False)
               for src in _package_sources(ROOT / "python" / "qor")]
    entries.append((f"qor/{native.name}", native.read_bytes(), False))
    entries.append((f"{name}-{project['version']}.data/scripts/{WORKER}", worker.read_bytes(),
                    True))
    entries.append((f"{dist_info}/METADATA", _metadata(project).encode(), False))
    entries.append((f"{dist_info}/WHEEL", _wheel_file(tag).encode(), False))

    wheel_name = f"{name}-{project['version']}-{tag}.whl"
    target = Path(wheel_directory) / wheel_name
    partial = target.with_name(target.name + ".part")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data, executable in entries:
            wheel.writestr(_zip_info(arcname, executable), data)
        wheel.writestr(_zip_info(f"{dist_info}/RECORD", False), _record(entries, dist_info))
    partial.replace(target)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{_name(project)}-{project['version']}"
    target = Path(sdist_directory) / f"{base}.tar.gz"
    partial = target.with_name(target.name + ".part")
    with tarfile.open(partial, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for rel in _source_files():
            sdist.add(ROOT / rel, arcname=f"{base}/{rel}", recursive=False, filter=_tar_entry)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(project).encode()
        info.size = len(data)
        info.mode = 0o644
        sdist.addfile(_tar_entry(info), io.BytesIO(data))
    partial.replace(target)
    return target.name


class BuildError(RuntimeError):
    pass


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _name(project):
    # The distribution name as file names spell it.
    return project["name"].replace("-", "_").lower()


def _dist_info(project):
    return f"{_name(project)}-{project['version']}.dist-info"


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    if "license" in project:
        lines.append(f"License: {project['license']['text']}")
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def _tag():
    if sys.implementation.name != "cpython":
        raise BuildError("qor's extension module is built for CPython only")
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{python}-{platform}"


def _wheel_file(tag):
    return f"Wheel-Version: 1.0\nGenerator: qor_build\nRoot-Is-Purelib: false\nTag: {tag}\n"


def _zip_info(arcname, executable):
    info = zipfile.ZipInfo(arcname, date_time=EPOCH)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (0o100755 if executable else 0o100644) << 16
    return info


def _record(entries, dist_info):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    for arcname, data, _ in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        writer.writerow([arcname, f"sha256={digest}", len(data)])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    return out.getvalue()


def _setting(config_settings, key):
    value = (config_settings or {}).get(key)
    if isinstance(value, list):  # given more than once: the last one counts
        value = value[-1] if value else None
    return value or None


def _build(build_dir):
    """Brings the module and the worker up to date in a build tree and returns the tree."""
    for tool in ("cmake", "ninja"):
        if shutil.which(tool) is None:
            raise BuildError(f"{tool} was not found; scripts/bootstrap installs what the build "
                             "needs")
    env = dict(os.environ)
    # The compiler-cache keys of scripts/build, so that a wheel build reuses its cache.
    env["CCACHE_BASEDIR"] = str(ROOT)
    env["CCACHE_NOHASHDIR"] = "1"
    if build_dir is None:
        tree = ROOT / "build-wheel"
    else:
        tree = Path(build_dir)
        if not tree.is_absolute():
            tree = ROOT / tree
    cache = tree / "CMakeCache.txt"
    if cache.is_file():
        _check_source(cache)
    else:
        # scripts/build --release's configuration, less what a wheel does not ship.
        _run(["cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
              "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O2",
              "-DCMAKE_C_FLAGS_RELEASE=-O2", "-DQOR_BUILD_TESTS=OFF", "-DQOR_BUILD_BENCH=OFF",
              "-DQOR_FAULT_POINTS=OFF", f"-DPython3_EXECUTABLE={os.path.realpath(sys.executable)}"],
             env)
    _run(["cmake", "--build", str(tree), "--target", *TARGETS, "-j", str(os.cpu_count() or 2)],
         env)
    return tree


def _check_source(cache):
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            source = Path(line.split("=", 1)[1])
            if source.resolve() != ROOT:
                raise BuildError(f"the build tree {cache.parent} belongs to the checkout "
                                 f"{source}, not to {ROOT}")
            return
    raise BuildError(f"{cache} names no source directory")


def _run(command, env):
    # pip shows a backend's output only when asked (-v) or when the build fails.
    result = subprocess.run(command, env=env, stdout=sys.stderr, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise BuildError(f"{command[0]} {command[1]} failed with exit status {result.returncode}")


def _native_module(package):
    """The extension module built for the running interpreter."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = package / f"_native{suffix}"
        if candidate.is_file():
            return candidate
    found = sorted(p.name for p in package.glob("_native*"))
    raise BuildError(f"no _native module for this interpreter in {package} (found: "
                     f"{', '.join(found) or 'nothing'}); was the build tree configured for "
                     f"another Python?")


def _package_sources(package):
    """The package's Python sources, its type stubs and the py.typed marker that tells type
    checkers to use them."""
    found = [*package.glob("*.py"), *package.glob("*.pyi"), package / "py.typed"]
    return sorted(p for p in found if p.is_file())


def _source_files():
    """The checkout's tracked files; without git, every file outside build trees and caches."""
    if (ROOT / ".git").exists() and shutil.which("git"):
        listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True,
                                capture_output=True).stdout
        return sorted(p for p in listed.decode().split("\0") if p and (ROOT / p).is_file())
    files = []
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = [d for d in dirnames
                       if not (d == "build" or d.startswith("build-") or d == "__pycache__"
                               or d.startswith("."))]
        for f in filenames:
            files.append(str((Path(dirpath) / f).relative_to(ROOT)))
    return sorted(files)


def _tar_entry(info):
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = 315532800  # EPOCH
    return info
