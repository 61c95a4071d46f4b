"""The math module against CPython: the same generated programs run through the program runner
and /usr/bin/python3, and every result must have the same repr (so the same double, bit for bit,
signed zeros included) and every error the same exception kind.

Inputs are seeded: random bit patterns over the whole exponent range, subnormals, signed zeros,
infinities, NaN, moderate values, values at the domain edges, 64-bit ints and bools; pairs of
them for the two-argument functions. Big integers, perm(n, None) and lcm(0, 'a') are left out:
there this module deliberately differs (64-bit integer arithmetic only). gamma and lgamma are
judged by distance, since they are computed by this module's own algorithms.
"""

import math
import os
import random
import struct
import subprocess
import tempfile

import pytest

PYTHON = "/usr/bin/python3"
SEED = 20240551
MAX = 1.7976931348623157e308

PRELUDE = """\
import math
INF = math.inf
NAN = math.nan
def kind(e):
    for k, name in ((ZeroDivisionError, "ZeroDivisionError"), (OverflowError, "OverflowError"),
                    (ValueError, "ValueError"), (TypeError, "TypeError")):
        if isinstance(e, k):
            return name
    return "other"
def run(f, cases):
    for args in cases:
        try:
            r = f(*args)
        except Exception as e:
            print("!" + kind(e))
            continue
        print(repr(r))
"""


def runner():
    build = os.environ.get("QOR_BUILD_DIR") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build")
    path = os.path.join(build, "tests", "programs", "qor-run-program")
    assert os.path.exists(path), f"the program runner is not built: {path}"
    return path


def literal(v):
    if isinstance(v, float):
        if math.isnan(v):
            return "NAN"
        if math.isinf(v):
            return "INF" if v > 0 else "-INF"
        return repr(v)
    return repr(v)


class Program:
    """Calls of math functions, batched; `lines` maps each output line back to its call."""

    def __init__(self):
        self.parts = [PRELUDE]
        self.calls = []
        self.cases = {}

    def define(self, label, cases):
        """Binds a list of argument tuples once, for several functions to share."""
        rows = ",".join("(" + "".join(literal(a) + "," for a in args) + ")" for args in cases)
        self.parts.append(f"{label} = [{rows}]\n")
        self.cases[label] = cases

    def add(self, fn_text, cases, label=None):
        if label is None:
            label = f"CASES_{len(self.cases)}"
            self.define(label, cases)
        self.parts.append(f"run({fn_text}, {label})\n")
        self.calls.extend((fn_text, args) for args in self.cases[label])

    def outputs(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "prog.py")
            with open(path, "w") as f:
                f.write("".join(self.parts))
            mine = subprocess.run([runner(), path], capture_output=True, text=True, timeout=120)
            ref = subprocess.run([PYTHON, path], capture_output=True, text=True, timeout=120)
        assert ref.returncode == 0, ref.stderr
        assert mine.returncode == 0, mine.stdout[-2000:] + mine.stderr
        got, want = mine.stdout.splitlines(), ref.stdout.splitlines()
        assert len(want) == len(self.calls)
        assert len(got) == len(want), got[-5:]
        return got, want


def random_bits(rng):
    return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]


def float_inputs(rng):
    xs = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072014e-308,
          -2.2250738585072014e-308, MAX, -MAX, 1.0, -1.0, 0.5, -0.5, 2.0, 1e-300, 1e300,
          1.0000000000000002, 0.9999999999999999, -1.0000000000000002, -0.9999999999999999,
          709.782712893384, 709.7827128933841, -745.1332191019411, 710.4758600739439,
          8.98846567431158e307, 9e307, 1e308, math.pi, math.e, 0.1, 1e-8, 2.0 ** 52, 2.0 ** 63,
          -(2.0 ** 63), 2.0 ** 64, 171.6, 171.7, 1e16, -1e-5]
    xs += [random_bits(rng) for _ in range(1000)]
    xs += [rng.uniform(-1.5, 1.5) for _ in range(300)]
    xs += [math.copysign(10.0 ** rng.uniform(-12, 3.2), rng.random() - 0.5) for _ in range(500)]
    xs += [rng.randrange(1, 2 ** 52) * 5e-324 * (1 if rng.random() < 0.5 else -1)
           for _ in range(100)]
    xs += [rng.choice([-1, 1]) * (1.0 + rng.randrange(1, 100) * 2.0 ** -52) for _ in range(50)]
    xs += [float(rng.randrange(-30, 30)) + rng.choice([0.0, 0.5, 1e-9, -1e-9]) for _ in range(100)]
    ints = [0, 1, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 53 + 1, -(2 ** 53) - 1, 10 ** 18]
    ints += [rng.randrange(-2 ** 63, 2 ** 63) >> rng.randrange(0, 63) for _ in range(200)]
    return xs + ints + [True, False]


def int_inputs(rng):
    ns = [0, 1, -1, 2, 2 ** 63 - 1, -2 ** 63, 2 ** 62, 3037000499 ** 2, 3037000499 ** 2 - 1,
          2 ** 63 - 2, True, False]
    ns += [rng.randrange(0, 2 ** 63) >> rng.randrange(0, 63) for _ in range(1800)]
    ns += [k * k + d for k in (rng.randrange(1, 3037000499) for _ in range(150)) for d in (-1, 0)]
    ns += [-rng.randrange(1, 2 ** 62) for _ in range(50)]
    return ns


ONE_ARG = ["sqrt", "cbrt", "exp", "exp2", "expm1", "log", "log1p", "log2", "log10", "fabs",
           "isnan", "isinf", "isfinite", "sin", "cos", "tan", "asin", "acos", "atan", "sinh",
           "cosh", "tanh", "asinh", "acosh", "atanh", "degrees", "radians", "erf", "erfc",
           "ulp", "modf", "frexp", "floor", "ceil", "trunc"]
TWO_ARG = ["pow", "atan2", "copysign", "nextafter", "fmod", "remainder", "log"]


def test_float_functions_match_cpython_bit_for_bit():
    rng = random.Random(SEED)
    xs = float_inputs(rng)
    assert len(xs) >= 2000
    pairs = [(rng.choice(xs), rng.choice(xs)) for _ in range(1500)]
    # Pairs whose results are mostly finite: moderate bases and exponents, near-equal values.
    pairs += [(rng.uniform(-20, 20), rng.uniform(-40, 40)) for _ in range(300)]
    pairs += [(x, math.floor(rng.uniform(-30, 30))) for x in (rng.uniform(-5, 5) for _ in range(150))]
    pairs += [(x, x * (1 + rng.choice([-1, 1]) * 2.0 ** -rng.randrange(1, 53)))
              for x in (rng.choice(xs) for _ in range(100))]
    assert len(pairs) >= 2000
    ldexp_pairs = [(rng.choice(xs), rng.randrange(-1200, 1200)) for _ in range(1800)]
    ldexp_pairs += [(rng.choice(xs), rng.choice([2 ** 31, -2 ** 31 - 1, 2 ** 63 - 1, -2 ** 63,
                                                 10 ** 10, True, False, 1.0]))
                    for _ in range(250)]
    close_kw = [(a, a + rng.uniform(-1, 1) * 10.0 ** rng.randrange(-12, 1),
                 rng.choice([1e-9, 0.0, 1e-3, 0.5, math.nan, math.inf]),
                 rng.choice([0.0, 1e-12, 1e-3, math.nan, math.inf]))
                for a in (rng.choice(xs) for _ in range(1000))]

    prog = Program()
    prog.define("ONE", [(x,) for x in xs])
    prog.define("PAIRS", pairs)
    for name in ONE_ARG:
        prog.add(f"math.{name}", None, "ONE")
    for name in TWO_ARG:
        prog.add(f"math.{name}", None, "PAIRS")
    prog.add("math.ldexp", ldexp_pairs)
    prog.add("math.isclose", None, "PAIRS")
    prog.add("lambda a, b, r, t: math.isclose(a, b, rel_tol=r, abs_tol=t)", close_kw)
    got, want = prog.outputs()
    bad = [f"{fn}{args}: got {g}, CPython {w}"
           for (fn, args), g, w in zip(prog.calls, got, want) if g != w]
    assert not bad, f"{len(bad)} of {len(want)} differ:\n" + "\n".join(bad[:40])


def test_integer_functions_match_cpython_within_64_bits():
    rng = random.Random(SEED + 1)
    ns = int_inputs(rng)
    assert len(ns) >= 2000
    small = list(range(-3, 30)) + [True, False]
    facts = [(n,) for n in small] + [(n,) for n in range(30, 1000)]
    facts += [(rng.randrange(21, 1000),) for _ in range(1100)]
    def mag(bits):
        return rng.randrange(-2 ** bits, 2 ** bits)
    gcds = [(mag(rng.randrange(1, 64)), mag(rng.randrange(1, 64))) for _ in range(1800)]
    gcds += [(mag(40) * m, mag(20) * m) for m in (rng.randrange(1, 2 ** 20) for _ in range(300))]
    gcds += [(), (0,), (0, 0), (-2 ** 63,), (-2 ** 63, 0), (-2 ** 63, -2 ** 63), (2 ** 63 - 1, 0)]
    gcds += [tuple(mag(rng.randrange(1, 30)) for _ in range(rng.randrange(3, 6)))
             for _ in range(200)]
    lcms = [(mag(rng.randrange(1, 40)), mag(rng.randrange(1, 40))) for _ in range(1800)]
    lcms += [(mag(33), mag(33)) for _ in range(200)]
    lcms += [tuple(mag(rng.randrange(1, 20)) for _ in range(rng.randrange(3, 6)))
             for _ in range(200)]
    lcms += [(), (0,), (-2 ** 63,), (2 ** 32, 2 ** 32 - 1), (2 ** 62, 3), (2 ** 62, 5)]
    combs = [(n, k) for n in range(-2, 70) for k in range(-2, min(n, 40) + 3)]
    combs += [(rng.randrange(0, 2 ** 63), rng.randrange(0, 4)) for _ in range(300)]
    combs += [(n, n - rng.randrange(0, 4)) for n in (rng.randrange(4, 2 ** 63) for _ in range(50))]
    perms = [(n, k) for n in range(-2, 30) for k in range(-2, n + 3)]
    perms += [(n,) for n in range(-2, 25)]
    perms += [(rng.randrange(0, 2 ** 63), rng.randrange(0, 4)) for _ in range(300)]
    perms += [(rng.randrange(0, 2 ** 20), rng.randrange(0, 8)) for _ in range(1200)]
    perms += [(True,), (False, True), (5, True)]

    prog = Program()
    prog.add("math.isqrt", [(n,) for n in ns])
    prog.add("math.factorial", facts)
    prog.add("math.gcd", gcds)
    prog.add("math.lcm", lcms)
    prog.add("math.comb", combs)
    prog.add("math.perm", perms)
    got, want = prog.outputs()
    bad = []
    limits = {"math.gcd": 2 ** 64, "math.lcm": 2 ** 64}
    for (fn, args), g, w in zip(prog.calls, got, want):
        limit = limits.get(fn, 2 ** 63)
        if not w.startswith("!") and abs(int(w)) >= limit:
            if g != "!OverflowError":
                bad.append(f"{fn}{args}: got {g}, want OverflowError (CPython {w})")
        elif g != w:
            bad.append(f"{fn}{args}: got {g}, CPython {w}")
    assert not bad, f"{len(bad)} of {len(want)} differ:\n" + "\n".join(bad[:40])
    overflowed = sum(g == "!OverflowError" for g in got)
    assert overflowed > 100  # the overflow rule was exercised, not only the fitting results


def ulps(a, b):
    def key(x):
        i = struct.unpack("<q", struct.pack("<d", x))[0]
        return i if i >= 0 else -(2 ** 63) - i
    return abs(key(a) - key(b))


def test_gamma_and_lgamma_within_bounds_of_cpython():
    rng = random.Random(SEED + 2)
    xs = [rng.uniform(-180, 180) for _ in range(6000)]
    xs += [math.copysign(10.0 ** rng.uniform(-17, 2.2), rng.random() - 0.5) for _ in range(3000)]
    xs += [rng.uniform(0, 171.6) for _ in range(1500)]
    xs += [n + rng.choice([1e-7, -1e-7, 0.5, 0.25]) for n in range(-170, 0) for _ in range(1)]
    exact = list(range(1, 24))
    edges = [-200.5, -201.5, 172, 5e-324, -5e-324, 171.62, 1e-300, -0.0, 0.0, -2, math.inf,
             -math.inf, math.nan, 1e308, -1e300, 0.5]
    lg = [rng.uniform(-170, 170) for _ in range(4000)]
    lg += [math.copysign(10.0 ** rng.uniform(-300, 305), rng.random() - 0.5) for _ in range(2000)]

    prog = Program()
    prog.add("math.gamma", [(x,) for x in xs])
    prog.add("math.gamma", [(n,) for n in exact])
    prog.add("math.gamma", [(x,) for x in edges])
    prog.add("math.lgamma", [(x,) for x in lg])
    prog.add("math.lgamma", [(x,) for x in edges])
    got, want = prog.outputs()
    n_x, n_exact, n_edges, n_lg = len(xs), len(exact), len(edges), len(lg)
    assert n_x >= 10000

    bad = []
    checked = 0
    for i in range(n_x):
        g, w = got[i], want[i]
        if w.startswith("!") or g.startswith("!"):
            if g != w:
                bad.append(f"gamma({xs[i]!r}): got {g}, CPython {w}")
            continue
        gv, wv = float(g), float(w)
        if wv != 0.0 and abs(wv) >= 2.2250738585072014e-308 and not math.isinf(wv):
            checked += 1
            if ulps(gv, wv) > 16:
                bad.append(f"gamma({xs[i]!r}): got {g}, CPython {w}, {ulps(gv, wv)} ulp")
    assert checked >= 10000
    base = n_x
    for j, n in enumerate(exact):
        assert got[base + j] == repr(float(math.factorial(n - 1))), (n, got[base + j])
    base += n_exact
    edge_got = dict(zip(map(repr, edges), got[base:base + n_edges]))
    assert edge_got["-200.5"] == "-0.0"
    assert edge_got["-201.5"] == "0.0"
    assert edge_got["172"] == "!OverflowError"
    assert edge_got["5e-324"] == "!OverflowError"
    for x, g, w in zip(edges, got[base:base + n_edges], want[base:base + n_edges]):
        if w.startswith("!") or g.startswith("!"):
            assert g == w, (x, g, w)
    base += n_edges
    for i in range(n_lg + n_edges):
        x = lg[i] if i < n_lg else edges[i - n_lg]
        g, w = got[base + i], want[base + i]
        if w.startswith("!") or g.startswith("!") or "inf" in w or "nan" in w:
            if g != w:
                bad.append(f"lgamma({x!r}): got {g}, CPython {w}")
            continue
        if abs(float(g) - float(w)) > 1e-13 * max(1.0, abs(float(w))):
            bad.append(f"lgamma({x!r}): got {g}, CPython {w}")
    assert not bad, f"{len(bad)} differ:\n" + "\n".join(bad[:40])
