"""The blob-lifecycle model through the real worker: 200 seeded random sequences of 30 steps
(runs in each mode under one hook scope per sequence; prepare_commit; resolve with each verdict;
approve; commit; discard; fail_hook; dropping a Runtime; a second Runtime in this process; another
process opening the workspace; recover(); SIGKILL of a host process between steps and during a
commit). After every step the committed tree is CPython's, each live transaction prepares again
(reading its review contents) and each settled one gives the answers it gave when it settled;
after the sequence every live transaction still commits, and the blob store holds exactly what
live records name. The sequences run in parallel processes; a failure names its seed and steps,
which `python3 tests/python/lifecycle_model.py SEED` replays."""

import multiprocessing
import os

from lifecycle_model import DRIVER, run_batch

SEQUENCES = 200
STEPS = 30


def test_the_model_holds_over_seeded_sequences(tmp_path):
    assert DRIVER.exists(), f"{DRIVER} is not built"
    workers = max(2, min(8, (os.cpu_count() or 2) // 2))
    shares = [(list(range(k, SEQUENCES, workers)), str(tmp_path / f"w{k}"), STEPS) for k in range(workers)]
    with multiprocessing.get_context("spawn").Pool(workers) as pool:
        failures = [f for batch in pool.map(run_batch, shares) for f in batch]
    assert not failures, f"{len(failures)} of {SEQUENCES} sequences failed; the first:\n{failures[0]}"
