"""json.dumps and json.loads against CPython's json, on generated values and documents.

Each example builds one program holding a batch of cases, runs it with /usr/bin/python3 and
with the interpreter (qor-run-program), and compares what the two print line by line. Rows
where the interpreter deliberately gives the newer texts are translated to the 3.11 form first.
"""

import math
import os
import pathlib
import random
import re
import subprocess
import tempfile

from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st
from hypothesis.configuration import set_hypothesis_home_dir

# Hypothesis keeps caches in its home folder; the checkout stays clean.
set_hypothesis_home_dir(tempfile.mkdtemp(prefix="qor-hypothesis-"))

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", ROOT / "build"))
RUNNER = BUILD / "tests" / "programs" / "qor-run-program"
PYTHON = "/usr/bin/python3"

# No shrinking: a failing batch is reported as found, with the case it names.
SETTINGS = settings(max_examples=50, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck),
                    phases=[Phase.explicit, Phase.reuse, Phase.generate])


def run(cmd, source):
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "case.py"
        path.write_text(source, encoding="utf-8")
        r = subprocess.run(cmd + [str(path)], capture_output=True, timeout=120,
                           env={"PATH": "/usr/bin:/bin", "PYTHONHASHSEED": "0",
                                "PYTHONIOENCODING": "utf-8"})
    return r.stdout.decode("utf-8", "backslashreplace")


def both(source):
    assert RUNNER.exists(), f"{RUNNER} is not built"
    return run([PYTHON], source), run([str(RUNNER)], source)


# ---- values as program text ------------------------------------------------------------------

def src(v):
    """A Python expression that builds v (floats spelled so that nan and inf survive)."""
    if isinstance(v, float):
        if math.isnan(v):
            return "float('nan')"
        if math.isinf(v):
            return "float('inf')" if v > 0 else "float('-inf')"
        return repr(v)
    if isinstance(v, (bool, int, str)) or v is None:
        return repr(v)
    if isinstance(v, list):
        return "[" + ", ".join(src(x) for x in v) + "]"
    if isinstance(v, tuple):
        return "(" + "".join(src(x) + ", " for x in v) + ")"
    if isinstance(v, dict):
        return "{" + ", ".join(src(k) + ": " + src(x) for k, x in v.items()) + "}"
    raise AssertionError(type(v))


text = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=12) | st.sampled_from(
    ["", "a", '"', "\\", "\x00\x1f\x7f", "é", "😀", "\u2028", "/", "\b\t\n\f\r\x0b"])
ints = st.integers(-2**63, 2**63 - 1) | st.integers(-10**40, 10**40) | st.integers(-5, 5)
floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(
    [0.0, -0.0, 1e16, 1e-5, 0.0001, 1e15, 5e-324, 1.7976931348623157e308])
scalars = st.none() | st.booleans() | ints | floats | text
# Floats are values without identity in the interpreter, so two NaN keys are one key there: keys
# hold no NaN.
keys = st.none() | st.booleans() | ints | st.floats(allow_nan=False) | text
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=5) | st.lists(inner, max_size=4).map(tuple)
    | st.dictionaries(keys, inner, max_size=5),
    max_leaves=25)
options = st.fixed_dictionaries({}, optional={
    "indent": st.sampled_from([None, 0, 2, "\t", True, -3]),
    "sort_keys": st.booleans(),
    "ensure_ascii": st.booleans(),
    "allow_nan": st.booleans(),
    "separators": st.sampled_from([None, (",", ":"), (", ", ": "), ",:", [";", "="], ("", " ")]),
    "skipkeys": st.booleans(),
})

PRELUDE = '''import json
def case(f):
    try:
        print('OK', repr(f()))
    except Exception as e:
        print('ERR', str(e))
'''

# The text itself, its indentation line feeds written as two characters.
SHOW = PRELUDE + '''
def show(f):
    try:
        print('OK', f().replace('\\n', '\\\\n'))
    except Exception as e:
        print('ERR', str(e))
'''


def newer_to_311(line):
    # The interpreter names the offending float; 3.11's C encoder stops before it (its Python
    # encoder, used with an indent, names it too).
    return re.sub(r"(Out of range float values are not JSON compliant): .*", r"\1", line)


@SETTINGS
@given(st.lists(st.tuples(values, options), min_size=20, max_size=20))
def test_dumps_matches_cpython(cases):
    lines = [SHOW]
    for v, opts in cases:
        kw = "".join(f", {k}={src(x) if not isinstance(x, list) else repr(x)}"
                     for k, x in opts.items())
        lines.append(f"show(lambda: json.dumps({src(v)}{kw}))")
    source = "\n".join(lines) + "\n"
    want, got = both(source)
    # The texts are printed as they are (repr's idea of a printable character follows the
    # Unicode version, which differs between the two); only line feeds end lines.
    want_lines, got_lines = want.split("\n")[:-1], got.split("\n")[:-1]
    assert len(got_lines) == len(cases), got[-2000:]
    for (v, opts), w, g in zip(cases, want_lines, got_lines):
        assert newer_to_311(g) == newer_to_311(w), (src(v), opts)


# ---- round trips -----------------------------------------------------------------------------

finite = st.floats(allow_nan=False, allow_infinity=False)
plain = st.recursive(
    st.none() | st.booleans() | ints | finite | text,
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(text, inner, max_size=5),
    max_leaves=30)


@SETTINGS
@given(st.lists(st.tuples(plain, options.filter(
    lambda o: o.get("separators") in (None, (",", ":"), (", ", ": "), ",:"))),
    min_size=20, max_size=20))
def test_round_trip_in_the_interpreter(cases):
    lines = [PRELUDE]
    for v, opts in cases:
        opts = {k: x for k, x in opts.items() if k != "skipkeys"}
        kw = "".join(f", {k}={src(x) if not isinstance(x, list) else repr(x)}"
                     for k, x in opts.items())
        lines.append(f"v = {src(v)}")
        lines.append(f"case(lambda: json.loads(json.dumps(v{kw})) == v)")
    _, got = both("\n".join(lines) + "\n")
    assert got.splitlines() == ["OK True"] * len(cases), got[-2000:]


def sprinkle(doc, rnd):
    """CPython's text with random JSON whitespace between its tokens."""
    out, in_str, esc = [], False, False
    for ch in doc:
        if in_str:
            out.append(ch)
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
            continue
        if ch == " ":
            ch = ""
        if ch in "[]{},:" or ch == '"':
            out.append("".join(rnd.choice(" \t\n\r") for _ in range(rnd.randrange(3))))
        out.append(ch)
        if ch == '"':
            in_str = True
    return "".join(out)


@SETTINGS
@given(st.lists(st.tuples(values, st.booleans()), min_size=20, max_size=20), st.randoms())
def test_loads_of_cpython_output_with_whitespace(cases, rnd):
    import json
    lines = [PRELUDE]
    for v, ascii_only in cases:
        doc = sprinkle(json.dumps(v, ensure_ascii=ascii_only), rnd)
        # Shown through dumps: repr's idea of a printable character follows the Unicode
        # version, which differs between the two.
        lines.append(f"case(lambda: json.dumps(json.loads({doc!r})))")
    want, got = both("\n".join(lines) + "\n")
    assert got.splitlines() == want.splitlines()


# ---- mutated documents -----------------------------------------------------------------------

ALPHABET = list('{}[]:,"\\ u0123456789abcdefABCDEFeE+-.ntrlsNIy \t\n\r\x01\x0céü😀')

REPORT = '''import json
def report(d):
    try:
        print('OK', json.dumps(json.loads(d)))
    except json.JSONDecodeError as e:
        print('DE', repr(e.msg), e.pos, e.lineno, e.colno, e.doc == d, str(e))
    except ValueError as e:
        print('VE', str(e))
'''

DECODE = re.compile(r"DE (['\"])(.*)\1 (\d+) (\d+) (\d+) (True|False) (.*)")


def position(doc, pos):
    line = doc.count("\n", 0, pos) + 1
    col = pos - (doc.rfind("\n", 0, pos) + 1) + 1
    return line, col


def as_311(doc, got, want):
    """The interpreter's line in 3.11's terms, for the rows where it deliberately differs."""
    m = DECODE.fullmatch(got)
    if not m:
        return got
    msg, pos = m.group(2), int(m.group(3))
    trailing = {"Illegal trailing comma before end of array": "Expecting value",
                "Illegal trailing comma before end of object":
                    "Expecting property name enclosed in double quotes"}
    if msg in trailing:
        # 3.11 reads on past the comma and fails at the closing bracket.
        assert doc[pos] == ","
        q = pos + 1
        while doc[q] in " \t\n\r":
            q += 1
        assert doc[q] in "]}"
        msg, pos = trailing[msg], q
        line, col = position(doc, pos)
        return f"DE {msg!r} {pos} {line} {col} True {msg}: line {line} column {col} (char {pos})"
    if msg in ("lone leading surrogate in hex escape", "invalid unicode code point"):
        # 3.11 keeps the lone surrogate: it reads on and succeeds or fails later.
        wm = DECODE.fullmatch(want)
        # An unterminated string is found at the document's end but reported
        # where the string starts, before the escape.
        if want.startswith("OK") or (wm and (int(wm.group(3)) > pos or
                                             wm.group(2) == "Unterminated string starting at")):
            return want
    return got


def mutate(doc, rnd):
    i = rnd.randrange(len(doc) + 1)
    op = rnd.randrange(3)
    if op == 0 or not doc:
        return doc[:i] + rnd.choice(ALPHABET) + doc[i:]
    i = min(i, len(doc) - 1)
    if op == 1:
        return doc[:i] + doc[i + 1:]
    return doc[:i] + rnd.choice(ALPHABET) + doc[i + 1:]


@SETTINGS
@given(st.lists(values, min_size=4, max_size=4), st.randoms())
def test_mutated_documents_fail_like_cpython(seeds, rnd):
    import json
    docs = []
    for v in seeds:
        base = sprinkle(json.dumps(v, ensure_ascii=rnd.random() < 0.5,
                                   indent=rnd.choice([None, 1])), rnd)
        for _ in range(40):
            d = base
            for _ in range(rnd.choice([1, 1, 1, 2, 3])):
                d = mutate(d, rnd)
            docs.append(d)
    source = REPORT + "".join(f"report({d!r})\n" for d in docs)
    want, got = both(source)
    want_lines, got_lines = want.splitlines(), got.splitlines()
    assert len(got_lines) == len(docs), got[-2000:]
    for d, w, g in zip(docs, want_lines, got_lines):
        assert as_311(d, g, w) == w, repr(d)
