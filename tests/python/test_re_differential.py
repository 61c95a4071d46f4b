"""re.search, re.findall, re.split and re.sub against CPython's re, on generated patterns.

Patterns come from a grammar of the syntax the interpreter supports (literals, classes,
categories, groups named and numbered, alternation, greedy, lazy and possessive quantifiers,
atomic groups, anchors, backreferences and look-arounds, inline flags); subjects are texts over
the patterns' alphabet. Each example builds one program holding a batch of cases, runs it with
/usr/bin/python3 and with the interpreter (qor-run-program), and compares what the two print
line by line: the same results, or an error from both.
"""

import os
import pathlib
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

BATCH = 60

# No shrinking: a failing batch is reported as found, with the case it names.
SETTINGS = settings(max_examples=85, deadline=None, database=None, derandomize=True,
                    suppress_health_check=list(HealthCheck),
                    phases=[Phase.explicit, Phase.generate])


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
    return run([PYTHON, "-W", "ignore"], source), run([str(RUNNER)], source)


# ---- the pattern grammar ---------------------------------------------------------------------

ALPHABET = "ab\u00e9 1"

literal = st.sampled_from(["a", "b", "\u00e9", " ", "1", "\\.", "\\ ", "\\u00e9", "\\x61", "\\141"])
category = st.sampled_from(["\\w", "\\W", "\\d", "\\D", "\\s", "\\S", "."])
klass = st.builds(
    lambda neg, items: "[" + ("^" if neg else "") + "".join(items) + "]",
    st.booleans(),
    st.lists(st.sampled_from(["a", "b", "\u00e9", " ", "1", "a-b", "\\w", "\\s", "\\d", "\\S",
                              "-", "]", "\\]", "."]), min_size=1, max_size=3))
anchor = st.sampled_from(["^", "$", "\\A", "\\Z", "\\b", "\\B"])
counts = st.sampled_from(["*", "+", "?", "{2}", "{1,2}", "{,2}", "{1,}"])
quantifier = counts.flatmap(lambda q: st.sampled_from([q, q + "?", q + "+"]))
# CPython 3.11 mis-matches a possessive repeat of a group after a lazy one (\S+?(?:(?=.)x)*+
# takes two characters of "1e"): groups are repeated greedily or lazily only.
group_quantifier = counts.flatmap(lambda q: st.sampled_from([q, q + "?"]))


def compound(inner):
    group = st.builds(lambda o, x: o + x + ")",
                      st.sampled_from(["(", "(?:", "(?>", "(?P<n>", "(?i:", "(?=", "(?!"]), inner)
    behind = st.builds(lambda o, x: o + x + ")", st.sampled_from(["(?<=", "(?<!"]),
                       st.sampled_from(["a", "b", "ab", "\u00e9", "\\w", "[ab]", "a|b", "\\s"]))
    repeated = st.one_of(st.builds(lambda x, q: x + q, st.one_of(literal, category, klass), quantifier),
                         st.builds(lambda x, q: x + q, group, group_quantifier))
    seq = st.lists(st.one_of(literal, category, klass, anchor, group, behind, repeated,
                             st.sampled_from(["\\1", "(?P=n)", "(?(1)a|b)"])),
                   min_size=1, max_size=4).map("".join)
    return st.one_of(seq, st.builds(lambda a, b: a + "|" + b, seq, seq))


patterns = st.recursive(st.one_of(literal, category, klass), compound, max_leaves=6)
flags = st.sampled_from(["", "(?i)", "(?m)", "(?s)", "(?a)"])
subjects = st.text(alphabet=ALPHABET, max_size=8)
repls = st.sampled_from(["-", "", "<\\g<0>>", "[\\1]", "\\n", "x\\\\y"])

PRELUDE = '''import re
def case(n, f):
    try:
        r = f()
        if r is not None and not isinstance(r, (str, list)):
            r = (r.span(), r.group(), r.groups())
        print(n, 'OK', repr(r))
    except re.error:
        print(n, 'ERR')
    except (IndexError, OverflowError, TypeError, ValueError):
        print(n, 'ERR')
'''


def program(cases):
    lines = [PRELUDE]
    for i, (pattern, subject, repl) in enumerate(cases):
        p, s, r = repr(pattern), repr(subject), repr(repl)
        lines.append(f"case({i}, lambda: re.search({p}, {s}))")
        lines.append(f"case({i}, lambda: re.findall({p}, {s}))")
        lines.append(f"case({i}, lambda: re.split({p}, {s}))")
        lines.append(f"case({i}, lambda: re.sub({p}, {r}, {s}))")
    return "\n".join(lines) + "\n"


def compare(cases):
    source = program(cases)
    expected, got = both(source)
    exp_lines, got_lines = expected.splitlines(), got.splitlines()
    for k, (e, g) in enumerate(zip(exp_lines, got_lines)):
        if e != g:
            pattern, subject, repl = cases[int(e.split(" ", 1)[0])]
            raise AssertionError(f"pattern {pattern!r} subject {subject!r} repl {repl!r}:\n"
                                 f"  python3: {e}\n  qor:     {g}")
    assert len(exp_lines) == len(got_lines) == 4 * len(cases), (expected[-500:], got[-500:])


def subject_for(pattern, subject):
    # \B on the empty subject is one of the newer rules (it matches there); the subject is kept
    # non-empty for it.
    return subject or "a" if "\\B" in pattern else subject


@SETTINGS
@given(st.lists(st.tuples(flags, patterns, subjects, repls), min_size=BATCH, max_size=BATCH))
def test_generated_patterns_match_cpython(rows):
    compare([(f + p, subject_for(p, s), r) for f, p, s, r in rows])
