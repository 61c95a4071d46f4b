"""What the run, commit and hook suites share: the built worker, fresh workspaces in temporary
directories, an exact picture of a tree, and the processes this one has started (from /proc).
Holds no tests of its own."""

import os
import pathlib
import shutil
import stat
import subprocess

from qor import _native

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The worker the build placed beside the module, unless QOR_PLUMO_WORKER names another.
WORKER = os.environ.get("QOR_PLUMO_WORKER") or str(pathlib.Path(_native.__file__).parent / "qor-plumo-worker")

# Any caller time: the system reads no clock of its own, so tests pick one.
NOW_MS = 1_700_000_000_000


def open_runtime(workspace, **options):
    return _native.Runtime.open(str(workspace), worker_path=WORKER, **options)


def make_workspace(root, files):
    """A workspace holding `files` (relative path -> text or bytes)."""
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
    return root


def tree(root):
    """Every node below `root` except the runtime directory: path -> (kind, mode, content). A
    FIFO, socket or device is pictured by its kind (reading it could block), a file above 1 MiB
    by its size, modification time and inode (a sparse file may be huge)."""
    root = pathlib.Path(root)
    picture = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = pathlib.Path(dirpath).relative_to(root)
        if rel_dir == pathlib.Path("."):
            dirnames[:] = [d for d in dirnames if d != ".qor-runtime"]
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath) / name
            st = os.lstat(path)
            rel = str(rel_dir / name) if str(rel_dir) != "." else name
            if stat.S_ISLNK(st.st_mode):
                picture[rel] = ("link", 0, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                picture[rel] = ("dir", stat.S_IMODE(st.st_mode), None)
            elif not stat.S_ISREG(st.st_mode):
                picture[rel] = ("special", stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
            elif st.st_size > 1 << 20:
                picture[rel] = ("big", stat.S_IMODE(st.st_mode), (st.st_size, st.st_mtime_ns, st.st_ino))
            else:
                picture[rel] = ("file", stat.S_IMODE(st.st_mode), path.read_bytes())
    return picture


def transactions_dir(workspace):
    return pathlib.Path(workspace) / ".qor-runtime" / "transactions"


def children(pid=None):
    """{pid: (state, command name)} of the live (or zombie) children of `pid`."""
    pid = os.getpid() if pid is None else pid
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            continue
        name = text[text.index("(") + 1 : text.rindex(")")]
        fields = text[text.rindex(")") + 2 :].split()
        if int(fields[1]) == pid:
            found[int(entry)] = (fields[0], name)
    return found


def worker_children(pid=None):
    return {p: s for p, s in children(pid).items() if s[1].startswith("qor-plumo")}


def cpython_tree(workspace, program, scratch):
    """The tree CPython 3.11 leaves when it runs `program` in a copy of `workspace`."""
    copy = pathlib.Path(scratch) / "reference"
    shutil.copytree(workspace, copy, ignore=shutil.ignore_patterns(".qor-runtime"))
    subprocess.run(["/usr/bin/python3", "-c", program], cwd=copy, check=True, timeout=60)
    return tree(copy)
