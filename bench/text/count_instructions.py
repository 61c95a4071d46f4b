#!/usr/bin/python3
"""Instruction counts of the str and bytes benchmark programs (the rows of str_bench and
bytes_bench), run once by the machine and once by python3 under callgrind in the same
invocation: steady figures on a loaded machine, where times are not.

    bench/text/count_instructions.py build-release/bench/interpreter_vm/interpreter_vm_run_file

Each row prints both counts less the count of the same program without its timed part (start-up
and building the 1 MB text), and their ratio (below 1: fewer instructions than python3).
"""
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ASCII = "text = 'alpha beta gamma delta epsilon omicron ' * 25000\n"
MIXED = "text = 'alph\u00e4 beta gamma delta epsilon omicr\u00f6n ' * 25000\n"
DATA = "data = b'alpha beta gamma delta epsilon omicron ' * 25000\n"
BODIES = {
    'Split': "for _ in range(10):\n    pieces = text.split(' ')\nprint(len(pieces))\n",
    'Join': "pieces = text.split(' ')\nfor _ in range(10):\n    r = ','.join(pieces)\n"
            "print(len(r))\n",
    'Replace': "for _ in range(10):\n    r = text.replace('a', 'AA')\nprint(len(r))\n",
    'FindLoop': "hits = 0\ni = text.find('delta')\nwhile i != -1:\n    hits += 1\n"
                "    i = text.find('delta', i + 1)\nprint(hits)\n",
}


def as_bytes(body):
    body = body.replace('text', 'data')
    for s in ("' '", "','", "'a'", "'AA'", "'delta'"):
        body = body.replace(s, 'b' + s)
    return body


def rows():
    out = []
    for name, body in BODIES.items():
        out.append(('str ' + name + ' ascii', ASCII, ASCII + body))
        out.append(('str ' + name + ' mixed', MIXED, MIXED + body))
    for name, body in BODIES.items():
        out.append(('bytes ' + name, DATA, DATA + as_bytes(body)))
    return out


def count(cmd, path):
    with tempfile.NamedTemporaryFile(suffix='.cg', delete=False) as f:
        cg = f.name
    try:
        r = subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=' + cg] + cmd +
                           [path], capture_output=True, text=True, check=True)
    finally:
        os.unlink(cg)
    return int(re.search(r'Collected : (\d+)', r.stderr).group(1))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    run_file = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        jobs = []
        for i, (name, base, prog) in enumerate(rows()):
            for kind, text in (('base', base), ('prog', prog)):
                path = os.path.join(d, f'{i}_{kind}.py')
                with open(path, 'w') as f:
                    f.write(text)
                jobs.append((name, kind, [run_file], path))
                jobs.append((name, kind + '_py', ['/usr/bin/python3', '-S'], path))
        with ThreadPoolExecutor(max_workers=4) as pool:
            counts = list(pool.map(lambda j: count(j[2], j[3]), jobs))
    table = {}
    for (name, kind, _, _), n in zip(jobs, counts):
        table.setdefault(name, {})[kind] = n
    print(f"{'row':22s} {'machine':>14s} {'python3':>14s} {'ratio':>6s}")
    for name, _, _ in rows():
        t = table[name]
        ours, theirs = t['prog'] - t['base'], t['prog_py'] - t['base_py']
        print(f'{name:22s} {ours:14,d} {theirs:14,d} {ours / theirs:6.2f}')


if __name__ == '__main__':
    main()
