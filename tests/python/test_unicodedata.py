"""unicodedata of the interpreter against CPython's module (Unicode 14.0 in CPython 3.11).

Every code point that Unicode 14.0 assigns is run through name, combining, category and
lookup(name(c)) inside the interpreter, in chunks that fit a program's time limit; random
strings of those characters go through normalize and is_normalized in all four forms. The
interpreter's tables are Unicode 16.0: the categories that changed between the two versions
are listed with their 16.0 values.
"""

import os
import random
import subprocess
import tempfile
import unicodedata

import pytest

BUILD = os.environ.get("QOR_BUILD_DIR",
                       os.path.join(os.path.dirname(__file__), "..", "..", "build"))
RUNNER = os.path.join(BUILD, "tests", "programs", "qor-run-program")

# General categories that Unicode 15.0 or 16.0 changed for characters assigned in 14.0.
CHANGED_CATEGORIES = {
    0x1171E: "Mc",  # AHOM CONSONANT SIGN MEDIAL RA, Mn in 14.0
}

FORMS = ("NFC", "NFD", "NFKC", "NFKD")


def test_the_oracle_is_unicode_14():
    # The lists above are the changes from 14.0; another CPython needs other lists.
    assert unicodedata.unidata_version == "14.0.0"


def run(source):
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False, encoding="utf-8") as f:
        f.write(source)
        path = f.name
    try:
        done = subprocess.run([RUNNER, path], capture_output=True, text=True, encoding="utf-8")
    finally:
        os.unlink(path)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    return done.stdout


def assigned_14():
    # Surrogates cannot be in a str of this interpreter; private use has no name.
    return [cp for cp in range(0x110000)
            if unicodedata.category(chr(cp)) not in ("Cn", "Cs")]


ASSIGNED = assigned_14()


def ranges(cps):
    out = []
    for cp in cps:
        if out and out[-1][1] == cp:
            out[-1][1] = cp + 1
        else:
            out.append([cp, cp + 1])
    return out


def chunks(cps, size):
    for i in range(0, len(cps), size):
        yield cps[i:i + size]


PROPERTY_PROGRAM = """import unicodedata as u
for lo, hi in RANGES:
    for cp in range(lo, hi):
        c = chr(cp)
        n = u.name(c, None)
        found = u.lookup(n) == c if n is not None else None
        print(cp, n, u.combining(c), u.category(c), found)
"""


def expected_line(cp):
    c = chr(cp)
    n = unicodedata.name(c, None)
    found = unicodedata.lookup(n) == c if n is not None else None
    cat = CHANGED_CATEGORIES.get(cp, unicodedata.category(c))
    return f"{cp} {n} {unicodedata.combining(c)} {cat} {found}"


@pytest.mark.parametrize("index", range(len(list(chunks(ASSIGNED, 24000)))))
def test_properties_of_every_assigned_code_point(index):
    part = list(chunks(ASSIGNED, 24000))[index]
    source = f"RANGES = {ranges(part)!r}\n" + PROPERTY_PROGRAM
    got = run(source).splitlines()
    want = [expected_line(cp) for cp in part]
    assert len(got) == len(want)
    diff = [(w, g) for w, g in zip(want, got) if w != g]
    assert not diff[:20], f"{len(diff)} differences"


def random_strings(seed, count):
    rng = random.Random(seed)
    # Weighted towards the characters normalization rearranges: combining marks, Hangul jamo and
    # syllables, and characters with decompositions.
    marks = [cp for cp in ASSIGNED if unicodedata.combining(chr(cp))]
    decomposable = [cp for cp in ASSIGNED if unicodedata.decomposition(chr(cp))]
    hangul = list(range(0x1100, 0x1200)) + list(range(0xAC00, 0xAC00 + 400))
    pools = [ASSIGNED, marks, decomposable, hangul, list(range(0x20, 0x7F))]
    out = []
    for _ in range(count):
        n = rng.randrange(0, 12)
        out.append("".join(chr(rng.choice(rng.choice(pools))) for _ in range(n)))
    return out


NORMALIZE_PROGRAM = """import unicodedata as u
for s in STRINGS:
    for f in FORMS:
        print(f, [ord(c) for c in u.normalize(f, s)], u.is_normalized(f, s))
"""


@pytest.mark.parametrize("seed", range(4))
def test_normalization_of_random_strings(seed):
    strings = random_strings(seed, 1500)
    # Every character written as an escape, so the program text is plain ASCII.
    literals = ", ".join('"' + "".join(f"\\U{ord(c):08x}" for c in s) + '"' for s in strings)
    source = f"FORMS = {FORMS!r}\nSTRINGS = [{literals}]\n"
    got = run(source + NORMALIZE_PROGRAM).splitlines()
    want = [
        f"{f} {[ord(c) for c in unicodedata.normalize(f, s)]} {unicodedata.is_normalized(f, s)}"
        for s in strings for f in FORMS
    ]
    assert len(got) == len(want)
    diff = [(s, w, g) for s, w, g in zip([s for s in strings for _ in FORMS], want, got)
            if w != g]
    assert not diff[:20], f"{len(diff)} differences"
