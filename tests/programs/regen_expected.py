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
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(dirpath, name)


def expected_text(path):
    env = {"PATH": "/usr/bin:/bin", "PYTHONHASHSEED": "0", "PYTHONIOENCODING": "utf-8"}
    with tempfile.TemporaryDirectory() as scratch:
        proc = subprocess.run([PYTHON, "-X", "utf8", os.path.abspath(path)], cwd=scratch,
                              env=env, capture_output=True, timeout=60)
    out = proc.stdout.decode("utf-8")
    if proc.returncode != 0:
        lines = [l for l in proc.stderr.decode("utf-8").splitlines() if l.strip()]
        if not lines:
            raise RuntimeError(f"{path}: exit status {proc.returncode} without a message")
        out += lines[-1] + "\n"
    return out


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
