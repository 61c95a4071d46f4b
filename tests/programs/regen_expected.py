#!/usr/bin/python3
"""Regenerates the .expected files of corpus programs whose first line is "# cpython".

Each such program is run with CPython (/usr/bin/python3); its .expected becomes its standard
output followed, when it exited with an uncaught exception, by the last line CPython wrote to
standard error ("ExcType: message"). Programs without the marker have hand-written expectations
and are never touched.

  tests/programs/regen_expected.py            regenerate every marked program
  tests/programs/regen_expected.py FILE.py..  regenerate the named programs only
  tests/programs/regen_expected.py --check    report marked programs whose file is out of date
"""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
MARKER = "# cpython"


def is_marked(path):
    with open(path, encoding="utf-8") as f:
        return f.readline().rstrip("\n").strip() == MARKER


def corpus():
    for dirpath, _, files in os.walk(ROOT):
        if os.path.samefile(dirpath, ROOT):
            continue  # the runner's own scripts
        if ".workspace" in dirpath:
            continue  # a workspace program's tree holds data, not programs
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(dirpath, name)


def tree_states(root):
    """Path -> (kind, size, mode, content) of every node below root, links not followed,
    ".qor-runtime" at the root skipped."""
    states = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d != ".qor-runtime"]
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.normpath(os.path.join(rel_dir, name))
            st = os.lstat(full)
            if os.path.islink(full):
                states[rel] = ("link", 0, st.st_mode & 0o7777, os.readlink(full))
            elif os.path.isdir(full):
                states[rel] = ("dir", 0, st.st_mode & 0o7777, None)
            else:
                with open(full, "rb") as f:
                    data = f.read()
                states[rel] = ("file", len(data), st.st_mode & 0o7777, data)
    return states


def change_lines(before, after):
    """One "{kind} {path}" line per changed node, in bytewise path order."""
    lines = []
    for rel in sorted(set(before) | set(after), key=lambda p: p.encode("utf-8")):
        b, a = before.get(rel), after.get(rel)
        if b == a:
            continue
        if b is None:
            kind = "create"
        elif a is None:
            kind = "delete"
        elif b[0] == a[0] == "dir":
            if b[2] == a[2]:
                continue
            kind = "metadata_change"
        elif (b[0], b[1], b[3]) != (a[0], a[1], a[3]):
            kind = "modify"
        else:
            kind = "metadata_change"
        lines.append(f"{kind} {rel}")
    return lines


def expected_text(path):
    env = {"PATH": "/usr/bin:/bin", "PYTHONHASHSEED": "0", "PYTHONIOENCODING": "utf-8"}
    tree = path[:-3] + ".workspace"
    with tempfile.TemporaryDirectory() as scratch:
        cwd = scratch
        if os.path.isdir(tree):
            # A workspace program runs in a copy of its tree, the canary beside it.
            cwd = os.path.join(scratch, "workspace")
            shutil.copytree(tree, cwd, symlinks=True)
            os.makedirs(os.path.join(scratch, "outside"))
            with open(os.path.join(scratch, "outside", "secret"), "w") as f:
                f.write("canary: this byte must never reach a program\n")
            before = tree_states(cwd)
        proc = subprocess.run([PYTHON, "-X", "utf8", os.path.abspath(path)], cwd=cwd,
                              env=env, capture_output=True, timeout=60)
        changes = change_lines(before, tree_states(cwd)) if os.path.isdir(tree) else []
    out = proc.stdout.decode("utf-8")
    if proc.returncode != 0:
        lines = [l for l in proc.stderr.decode("utf-8").splitlines() if l.strip()]
        if not lines:
            raise RuntimeError(f"{path}: exit status {proc.returncode} without a message")
        out += lines[-1] + "\n"
    return out + "".join(line + "\n" for line in changes)


def main(argv):
    check = "--check" in argv
    paths = [a for a in argv if a != "--check"] or list(corpus())
    stale = 0
    for path in sorted(paths):
        if not is_marked(path):
            if argv and not check and path in argv:
                print(f"skipped (hand-written expectation): {path}")
            continue
        text = expected_text(path)
        target = path[:-3] + ".expected"
        old = None
        if os.path.exists(target):
            with open(target, encoding="utf-8") as f:
                old = f.read()
        if old == text:
            continue
        stale += 1
        if check:
            print(f"out of date: {os.path.relpath(target, ROOT)}")
        else:
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
            print(f"wrote {os.path.relpath(target, ROOT)}")
    return 1 if check and stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
