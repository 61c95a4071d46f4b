#!/usr/bin/env python3
"""The program shapes of shapes/ run by the machine and by python3 in the same invocation, each
timed two ways:

  in process     the run alone: the machine's run of the compiled program (interpreter_vm_run_file
                 --time N) against python3's exec of the compiled source, the best of N in each;
  whole process  a fresh process per run, start-up, parse and exit included: interpreter_vm_run_file
                 prog.py against python3 prog.py, alternating, the best of N of each.

Both report CPU time (user + system of the process; thread CPU time in process), which stays
steady on a loaded machine where wall time does not; --wall reports wall time instead. Each
shape's output under the machine must equal python3's, or the row is marked "DIFFERS". Prints
every shape's ratios (machine / python3: below 1 is faster than python3) and their geometric means.

    /usr/bin/python3 bench/interpreter_vm/shapes_vs_python3.py [--build build-release] [--runs 3]

Run it on a Release build (scripts/build --release)."""

import argparse
import math
import os
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"

# python3's side of the in-process figure: the best wall and thread CPU time of N execs.
IN_PROCESS = """
import io, sys, time, contextlib
src = compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')
wall = cpu = 1e300
for _ in range(int(sys.argv[2])):
    out = io.StringIO()
    t, c = time.perf_counter(), time.thread_time()
    with contextlib.redirect_stdout(out):
        exec(src, {'__name__': '__main__'})
    cpu = min(cpu, time.thread_time() - c)
    wall = min(wall, time.perf_counter() - t)
sys.stdout.write(out.getvalue())
print('qor-time %.3f %.3f' % (wall * 1000, cpu * 1000))
"""


def split_timing(text):
    lines = text.rstrip("\n").split("\n")
    tag, wall, cpu = lines[-1].split()
    assert tag == "qor-time", lines[-1]
    return "\n".join(lines[:-1]) + "\n", float(wall), float(cpu)


def in_process(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return split_timing(done.stdout)


def child_cpu_ms():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1000


def timed_process(cmd):
    before = child_cpu_ms()
    t = time.perf_counter()
    done = subprocess.run(cmd, capture_output=True, text=True)
    wall = (time.perf_counter() - t) * 1000
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {done.stderr}")
    return done.stdout, wall, child_cpu_ms() - before


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-release")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--wall", action="store_true", help="report wall time instead of CPU time")
    ap.add_argument("shapes", nargs="*", help="shape names (default: every shapes/*.py)")
    args = ap.parse_args()
    runner = pathlib.Path(args.build).resolve() / "bench/interpreter_vm/interpreter_vm_run_file"
    if not runner.exists():
        sys.exit(f"no {runner}: build it first (scripts/build --release)")
    files = sorted((HERE / "shapes").glob("*.py"))
    if args.shapes:
        files = [f for f in files if f.stem in args.shapes]
    pick = 0 if args.wall else 1
    print(f"load average {os.getloadavg()[0]:.1f}, {'wall' if args.wall else 'CPU'} time, "
          f"best of {args.runs}")
    print(f"{'shape':16} {'qor ms':>8} {'py ms':>8} {'in proc':>8}   "
          f"{'qor ms':>8} {'py ms':>8} {'whole':>8}")
    logs_in, logs_whole = [], []
    for f in files:
        q_out, *q_in = in_process([str(runner), "--time", str(args.runs), str(f)])
        p_out, *p_in = in_process([PYTHON, "-c", IN_PROCESS, str(f), str(args.runs)])
        same = q_out == p_out
        q_whole = p_whole = 1e300
        for _ in range(args.runs):
            out, wall, cpu = timed_process([str(runner), str(f)])
            same = same and out == p_out
            q_whole = min(q_whole, (wall, cpu)[pick])
            out, wall, cpu = timed_process([PYTHON, str(f)])
            p_whole = min(p_whole, (wall, cpu)[pick])
        r_in = q_in[pick] / p_in[pick]
        r_whole = q_whole / p_whole
        logs_in.append(math.log(r_in))
        logs_whole.append(math.log(r_whole))
        print(f"{f.stem:16} {q_in[pick]:8.1f} {p_in[pick]:8.1f} {r_in:8.2f}   "
              f"{q_whole:8.1f} {p_whole:8.1f} {r_whole:8.2f}{'' if same else '  DIFFERS'}")
    if logs_in:
        print(f"{'geometric mean':16} {'':8} {'':8} {math.exp(sum(logs_in) / len(logs_in)):8.2f}   "
              f"{'':8} {'':8} {math.exp(sum(logs_whole) / len(logs_whole)):8.2f}")


if __name__ == "__main__":
    main()
