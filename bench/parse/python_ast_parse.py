#!/usr/bin/python3
"""CPython's ast.parse over the .py files of /usr/lib/python3.11: prints MB/s (the reference for
bench/parse/parse_bench.cpp)."""
import ast
import pathlib
import time

texts = []
for p in sorted(pathlib.Path("/usr/lib/python3.11").rglob("*.py")):
    data = p.read_bytes()
    try:
        ast.parse(data)
    except Exception:  # noqa: BLE001 - unusable file, skipped on both sides
        continue
    texts.append(data)
size = sum(len(t) for t in texts)
best = None
for _ in range(3):
    t0 = time.perf_counter()
    for t in texts:
        ast.parse(t)
    dt = time.perf_counter() - t0
    best = dt if best is None else min(best, dt)
print("files=%d bytes=%d best=%.3fs %.1f MB/s" % (len(texts), size, best, size / best / 1e6))
