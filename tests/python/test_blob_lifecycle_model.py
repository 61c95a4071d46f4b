"""The blob-lifecycle model through the real worker: 200 seeded random sequences of 30 steps
(runs in each mode under one hook scope per sequence; prepare_commit; resolve with each verdict;
approve; commit; discard; fail_hook; dropping a Runtime; a second Runtime in this process; another
process opening the workspace; recover(); SIGKILL of a host process between steps and during a
commit). After every step the committed tree is CPython's, each live transaction prepares again
(reading its review contents) and each settled one gives the answers it gave when it settled;
after the sequence every live transaction still commits, and the blob store holds exactly what
live records name. The sequences run in parallel processes; a failure names its seed and steps,
which `python3 tests/python/lifecycle_model.py SEED` replays."""

import json
import os
import pathlib
import subprocess
import sys

from lifecycle_model import DRIVER

SEQUENCES = 200
STEPS = 30
HERE = pathlib.Path(__file__).resolve().parent
# Plain child processes, each running its share of the seeds; they are waited for, so none
# outlives the test (a multiprocessing pool would leave its helper processes behind).
BATCH = "import json, sys, lifecycle_model; print(json.dumps(lifecycle_model.run_batch(json.loads(sys.argv[1]))))"


def test_the_model_holds_over_seeded_sequences(tmp_path):
    assert DRIVER.exists(), f"{DRIVER} is not built"
    workers = max(2, min(8, (os.cpu_count() or 2) // 2))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    procs = []
    for k in range(workers):
        share = [list(range(k, SEQUENCES, workers)), str(tmp_path / f"w{k}"), STEPS]
        procs.append(subprocess.Popen([sys.executable, "-c", BATCH, json.dumps(share)], env=env,
                                      stdout=subprocess.PIPE, text=True))
    failures = []
    for proc in procs:
        out, _ = proc.communicate(timeout=1800)
        assert proc.returncode == 0, out
        failures += json.loads(out.splitlines()[-1])
    assert not failures, f"{len(failures)} of {SEQUENCES} sequences failed; the first:\n{failures[0]}"
