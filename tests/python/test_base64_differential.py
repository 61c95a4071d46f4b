"""Differential tests of the sandbox's base64 and binascii modules against CPython's.

Each test draws a batch of cases with hypothesis, writes them as one program, runs it under the
sandbox's interpreter (qor-run-program) and under this CPython, and compares the printed lines:
every encoder must give the same bytes, every decoder must invert its encoder, and corrupted
encodings must decode to the same bytes or raise the same exception kind and message. crc32 is
also checked against zlib.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import zlib
import base64

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", pathlib.Path(__file__).parents[2] / "build"))
RUNNER = BUILD / "tests" / "programs" / "qor-run-program"

PRELUDE = '''
import base64
import binascii

KINDS = (
    (binascii.Error, "binascii.Error"),
    (AssertionError, "AssertionError"),
    (ValueError, "ValueError"),
    (TypeError, "TypeError"),
    (OverflowError, "OverflowError"),
)


def show(f):
    try:
        r = f()
    except Exception as e:
        for k, name in KINDS:
            if isinstance(e, k):
                print(name + ":", str(e))
                return
        print("other:", str(e))
        return
    print(repr(r))


def inverts(enc, dec):
    e = enc()
    print(repr(e))
    show(lambda: dec(e))
'''

SETTINGS = settings(max_examples=12, deadline=None, database=None, suppress_health_check=list(HealthCheck))

data = st.binary(min_size=0, max_size=300)
wrapcols = st.sampled_from([0, 1, 4, -3, 10**30, 7])
alt_pairs = st.sampled_from([b"-_", b"+/", b"..", b"*!", b"/+"])


def run_both(lines):
    source = PRELUDE + "\n".join(lines) + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(source)
        path = f.name
    try:
        ours = subprocess.run([str(RUNNER), path], capture_output=True, text=True, timeout=120)
        theirs = subprocess.run(
            [sys.executable, path], capture_output=True, text=True, timeout=120
        )
    finally:
        os.unlink(path)
    assert theirs.returncode == 0, theirs.stderr
    assert ours.returncode == 0, ours.stdout[-2000:]
    ours_lines = ours.stdout.splitlines()
    theirs_lines = theirs.stdout.splitlines()
    for i, (a, b) in enumerate(zip(ours_lines, theirs_lines)):
        assert a == b, f"line {i}: {lines[min(i, len(lines) - 1)]!r}\n ours:   {a}\n python: {b}"
    assert len(ours_lines) == len(theirs_lines)
    return ours_lines


case = st.fixed_dictionaries(
    {
        "data": data,
        "alt": alt_pairs,
        "wrapcol": wrapcols,
        "flags": st.tuples(st.booleans(), st.booleans(), st.booleans()),
        "sep": st.sampled_from(["-", b":", b"\xff", " "]),
        "per_sep": st.integers(min_value=-8, max_value=8),
        "map01": st.sampled_from([b"L", b"I"]),
        "newline": st.booleans(),
    }
)


@SETTINGS
@given(st.lists(case, min_size=8, max_size=8))
def test_encoders_match_and_decoders_invert(cases):
    lines = []
    for c in cases:
        d = repr(c["data"])
        alt = repr(c["alt"])
        fold, pad, adobe = c["flags"]
        w = c["wrapcol"]
        # Texts the sandbox has no bytes methods for are made here.
        lower32 = base64.b32encode(c["data"]).lower()
        lower32hex = base64.b32hexencode(c["data"]).lower()
        lower16 = base64.b16encode(c["data"]).lower()
        mapped = base64.b32encode(c["data"]).replace(b"O", b"0").replace(c["map01"], b"1")
        lines += [
            f"inverts(lambda: base64.b64encode({d}), base64.b64decode)",
            f"inverts(lambda: base64.b64encode({d}, {alt}), lambda e: base64.b64decode(e, {alt}))",
            f"inverts(lambda: base64.b64encode({d}), lambda e: base64.b64decode(e, validate=True))",
            f"inverts(lambda: base64.standard_b64encode({d}), base64.standard_b64decode)",
            f"inverts(lambda: base64.urlsafe_b64encode({d}), base64.urlsafe_b64decode)",
            f"inverts(lambda: base64.encodebytes({d}), base64.decodebytes)",
            f"inverts(lambda: base64.b32encode({d}), base64.b32decode)",
            f"show(lambda: base64.b32decode({lower32!r}, True))",
            f"show(lambda: base64.b32decode({mapped!r}, map01={c['map01']!r}))",
            f"inverts(lambda: base64.b32hexencode({d}), base64.b32hexdecode)",
            f"show(lambda: base64.b32hexdecode({lower32hex!r}, casefold=True))",
            f"inverts(lambda: base64.b16encode({d}), base64.b16decode)",
            f"show(lambda: base64.b16decode({lower16!r}, True))",
            f"inverts(lambda: base64.b85encode({d}, {pad}), base64.b85decode)",
            f"inverts(lambda: base64.a85encode({d}, foldspaces={fold}, wrapcol={w}, pad={pad},"
            f" adobe={adobe}), lambda e: base64.a85decode(e, foldspaces={fold}, adobe={adobe}))",
            f"inverts(lambda: binascii.hexlify({d}), binascii.unhexlify)",
            f"inverts(lambda: binascii.b2a_hex({d}), binascii.a2b_hex)",
            f"show(lambda: binascii.hexlify({d}, {c['sep']!r}, {c['per_sep']}))",
            f"show(lambda: binascii.b2a_hex({d}, {c['sep']!r}, {c['per_sep']}))",
            f"inverts(lambda: binascii.b2a_base64({d}, newline={c['newline']}),"
            f" binascii.a2b_base64)",
        ]
    run_both(lines)


@SETTINGS
@given(st.lists(st.tuples(data, st.integers(min_value=-(2**70), max_value=2**70)),
                min_size=10, max_size=10))
def test_crc32_matches_zlib(cases):
    lines = [f"print(binascii.crc32({d!r}, {start}))" for d, start in cases]
    lines += [f"print(binascii.crc32({d!r}))" for d, _ in cases]
    out = run_both(lines)
    expected = [zlib.crc32(d, start % 2**32) for d, start in cases]
    expected += [zlib.crc32(d) for d, _ in cases]
    assert [int(x) for x in out] == expected


# Corruptions of an encoded text: insert, delete or replace a byte, add white space, add or
# remove an '='.
corruption = st.tuples(
    st.sampled_from(["insert", "delete", "replace", "space", "pad", "unpad"]),
    st.integers(min_value=0, max_value=10_000),
    st.sampled_from(list(b"=A/+-_ \n\x00\xffz0~<>uyv!")),
)


def corrupt(text, how):
    kind, pos, byte = how
    pos = pos % (len(text) + 1)
    if kind == "insert":
        return text[:pos] + bytes([byte]) + text[pos:]
    if kind == "delete" and text:
        pos = min(pos, len(text) - 1)
        return text[:pos] + text[pos + 1:]
    if kind == "replace" and text:
        pos = min(pos, len(text) - 1)
        return text[:pos] + bytes([byte]) + text[pos + 1:]
    if kind == "space":
        return text[:pos] + b" \n" + text[pos:]
    if kind == "pad":
        return text[:pos] + b"=" + text[pos:]
    if kind == "unpad":
        i = text.rfind(b"=")
        return text[:i] + text[i + 1:] if i >= 0 else text
    return text


@SETTINGS
@given(st.lists(st.tuples(st.binary(max_size=40), st.lists(corruption, min_size=1, max_size=3)),
                min_size=12, max_size=12))
def test_corrupted_encodings_decode_alike(cases):
    import base64

    lines = []
    for d, hows in cases:
        encodings = {
            "base64.b64decode": base64.b64encode(d),
            "binascii.a2b_base64": base64.b64encode(d),
            "base64.urlsafe_b64decode": base64.urlsafe_b64encode(d),
            "base64.decodebytes": base64.encodebytes(d),
            "base64.b32decode": base64.b32encode(d),
            "base64.b32hexdecode": base64.b32hexencode(d),
            "base64.b16decode": base64.b16encode(d),
            "base64.b85decode": base64.b85encode(d),
            "base64.a85decode": base64.a85encode(d),
            "binascii.unhexlify": binascii_hex(d),
        }
        for fn, text in encodings.items():
            bad = text
            for how in hows:
                bad = corrupt(bad, how)
            lines.append(f"show(lambda: {fn}({bad!r}))")
        adobe = corrupt(base64.a85encode(d, adobe=True), hows[0])
        lines.append(f"show(lambda: base64.a85decode({adobe!r}, adobe=True))")
    run_both(lines)


def binascii_hex(d):
    import binascii

    return binascii.hexlify(d)
