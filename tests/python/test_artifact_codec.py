"""Differential tests of the pending-artifact codec against a reference encoder written here from
the layout tables.

Result values: hypothesis draws trees that hold every one of the 29 value variants; the native
encoder (through the test driver qor-artifact-codec-driver) must write exactly the bytes of the
reference encoder, report a size equal to their length, and decode them back to the same tree.

Artifacts: hypothesis draws whole artifacts (effects of every operation, canonical diffs, read
and write sets, both decisions, a result value); the reference encoder writes their "QORPND02"
bytes, with the diff, read-set and write-set digests computed by b3sum over the framing written
here; the native decoder must accept them and the native encoder must write them back unchanged.
"""

import os
import pathlib
import struct
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", pathlib.Path(__file__).parents[2] / "build"))
DRIVER = BUILD / "tests" / "engine" / "qor-artifact-codec-driver"

SETTINGS = settings(max_examples=50, deadline=None, database=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

U8 = st.integers(0, 2**8 - 1)
U32 = st.integers(0, 2**32 - 1)
I32 = st.integers(-2**31, 2**31 - 1)
U64 = st.integers(0, 2**64 - 1)
I64 = st.integers(-2**63, 2**63 - 1)
TEXT = st.text(max_size=12)
BYTES = st.binary(max_size=12)


@pytest.fixture(scope="module")
def driver():
    assert DRIVER.exists(), f"{DRIVER} is not built"
    proc = subprocess.Popen([str(DRIVER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, bufsize=1)

    def ask(line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        return proc.stdout.readline().rstrip("\n")

    yield ask
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0


# ---- the value encoding -------------------------------------------------------------------------
#
# A tree is a tuple whose first item is the variant number:
#   (0,) (1,) (2,)  (3, bool)  (4, int64)  (5, int)  (6, float bits)  (7, str)  (8, bytes)
#   (9|10|13|14, [tree])  (11, name, [field], [tree])  (12, [(tree, tree)])  (15, y, m, d)
#   (16, y, mo, d, h, mi, s, us, offset|None, name|None)  (17, h, mi, s, us, offset|None,
#   name|None, fold)  (18, d, s, us)  (19, offset, name|None)  (20, kind, message|None)
#   (21, kind, class|exception kind|None)  (22, builtin)  (23, str)  (24, path, mode kind,
#   binary, position)  (25, class, id, [(tree, tree)])  (26, name, doc|None)  (27, str)
#   (28, number, str); a class is (name, id, host origin, dataclass, [(tree, tree)]).

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def zigzag(n, bits):
    """0, -1, 1, -2 ... as 0, 1, 2, 3 ... (Python's >> is arithmetic)."""
    assert -2**(bits - 1) <= n < 2**(bits - 1)
    return (n << 1) ^ (n >> (bits - 1))


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return varint(len(b)) + b


def optional(x, enc):
    return b"\0" if x is None else b"\1" + enc(x)


def items(xs):
    return varint(len(xs)) + b"".join(encode_value(x) for x in xs)


def pairs(ps):
    return varint(len(ps)) + b"".join(encode_value(k) + encode_value(v) for k, v in ps)


def class_record(c):
    name, ident, host, dataclass, attrs = c
    return text(name) + ident + bytes([host, dataclass]) + pairs(attrs)


def encode_value(t):
    tag, *f = t
    out = varint(tag)
    if tag in (0, 1, 2):
        return out
    if tag == 3:
        return out + bytes([f[0]])
    if tag == 4:
        return out + varint(zigzag(f[0], 64))
    if tag == 5:
        n = f[0]
        mag, digits = abs(n), []
        while mag:
            digits.append(mag & 0xFFFFFFFF)
            mag >>= 32
        sign = b"\xff" if n < 0 else b"\0" if n == 0 else b"\1"
        return out + sign + varint(len(digits)) + b"".join(varint(d) for d in digits)
    if tag == 6:
        return out + struct.pack("<Q", f[0])
    if tag in (7, 8, 23, 27):
        return out + text(f[0])
    if tag in (9, 10, 13, 14):
        return out + items(f[0])
    if tag == 11:
        return out + text(f[0]) + varint(len(f[1])) + b"".join(text(x) for x in f[1]) + items(f[2])
    if tag == 12:
        return out + pairs(f[0])
    if tag == 15:
        return out + varint(zigzag(f[0], 32)) + bytes(f[1:3])
    if tag == 16:
        return (out + varint(zigzag(f[0], 32)) + bytes(f[1:6]) + varint(f[6]) +
                optional(f[7], lambda o: varint(zigzag(o, 32))) + optional(f[8], text))
    if tag == 17:
        return (out + bytes(f[0:3]) + varint(f[3]) + optional(f[4], lambda o: varint(zigzag(o, 32))) +
                optional(f[5], text) + bytes([f[6]]))
    if tag == 18:
        return out + b"".join(varint(zigzag(x, 32)) for x in f)
    if tag == 19:
        return out + varint(zigzag(f[0], 32)) + optional(f[1], text)
    if tag == 20:
        return out + varint(f[0]) + optional(f[1], text)
    if tag == 21:
        kind, payload = f
        if kind == 26:
            return out + varint(kind) + class_record(payload)
        if kind == 27:
            return out + varint(kind) + varint(payload)
        return out + varint(kind)
    if tag == 22:
        return out + varint(f[0])
    if tag == 24:
        return out + text(f[0]) + varint(f[1]) + bytes([f[2]]) + varint(f[3])
    if tag == 25:
        return out + class_record(f[0]) + f[1] + pairs(f[2])
    if tag == 26:
        return out + text(f[0]) + optional(f[1], text)
    if tag == 28:
        return out + varint(f[0]) + text(f[1])
    raise AssertionError(tag)


def notation(t):
    """The driver's prefix notation of a tree (see artifact_codec_driver.cpp)."""
    out = []

    def s(x):
        out.append("x" + (x.encode() if isinstance(x, str) else x).hex())

    def opt(x, put):
        if x is None:
            out.append("-")
        else:
            put(x)

    def num(n):
        out.append(str(n))

    def walk_pairs(ps):
        num(len(ps))
        for k, v in ps:
            walk(k)
            walk(v)

    def cls(c):
        s(c[0])
        s(c[1])
        num(c[2])
        num(c[3])
        walk_pairs(c[4])

    def walk(t):
        tag, *f = t
        num(tag)
        if tag in (3, 4, 22):
            num(int(f[0]))
        elif tag == 5:
            out.append("-" if f[0] < 0 else "0" if f[0] == 0 else "+")
            out.append(format(abs(f[0]), "x"))
        elif tag == 6:
            out.append(format(f[0], "016x"))
        elif tag in (7, 8, 23, 27):
            s(f[0])
        elif tag in (9, 10, 13, 14):
            num(len(f[0]))
            for x in f[0]:
                walk(x)
        elif tag == 11:
            s(f[0])
            num(len(f[1]))
            for x in f[1]:
                s(x)
            num(len(f[2]))
            for x in f[2]:
                walk(x)
        elif tag == 12:
            walk_pairs(f[0])
        elif tag in (15, 18):
            for x in f:
                num(x)
        elif tag == 16:
            for x in f[:7]:
                num(x)
            opt(f[7], num)
            opt(f[8], s)
        elif tag == 17:
            for x in f[:4]:
                num(x)
            opt(f[4], num)
            opt(f[5], s)
            num(f[6])
        elif tag in (19, 20):
            num(f[0])
            opt(f[1], s)
        elif tag == 21:
            num(f[0])
            if f[0] == 26:
                cls(f[1])
            elif f[0] == 27:
                num(f[1])
        elif tag == 24:
            s(f[0])
            num(f[1])
            num(f[2])
            num(f[3])
        elif tag == 25:
            cls(f[0])
            s(f[1])
            walk_pairs(f[2])
        elif tag == 26:
            s(f[0])
            opt(f[1], s)
        elif tag == 28:
            num(f[0])
            s(f[1])

    walk(t)
    return " ".join(out)


IDS = st.binary(min_size=16, max_size=16)


def class_of(children):
    return st.tuples(TEXT, IDS, st.integers(0, 1), st.integers(0, 1),
                     st.lists(st.tuples(children, children), max_size=2))


def variant(tag, children):
    """Trees whose top value is variant `tag`, with `children` below it."""
    kids = st.lists(children, max_size=3)
    return {
        0: st.just((0,)), 1: st.just((1,)), 2: st.just((2,)),
        3: st.tuples(st.just(3), st.booleans()),
        4: st.tuples(st.just(4), I64),
        5: st.tuples(st.just(5), st.integers(-2**200, 2**200)),
        6: st.tuples(st.just(6), U64),
        7: st.tuples(st.just(7), TEXT),
        8: st.tuples(st.just(8), BYTES),
        9: st.tuples(st.just(9), kids),
        10: st.tuples(st.just(10), kids),
        11: st.tuples(st.just(11), TEXT, st.lists(TEXT, max_size=3), kids),
        12: st.tuples(st.just(12), st.lists(st.tuples(children, children), max_size=3)),
        13: st.tuples(st.just(13), kids),
        14: st.tuples(st.just(14), kids),
        15: st.tuples(st.just(15), I32, U8, U8),
        16: st.tuples(st.just(16), I32, U8, U8, U8, U8, U8, U32, st.none() | I32, st.none() | TEXT),
        17: st.tuples(st.just(17), U8, U8, U8, U32, st.none() | I32, st.none() | TEXT, U8),
        18: st.tuples(st.just(18), I32, I32, I32),
        19: st.tuples(st.just(19), I32, st.none() | TEXT),
        20: st.tuples(st.just(20), st.integers(0, 37), st.none() | TEXT),
        21: st.one_of(
            st.tuples(st.just(21), st.integers(0, 68).filter(lambda k: k not in (26, 27)),
                      st.none()),
            st.tuples(st.just(21), st.just(26), class_of(children)),
            st.tuples(st.just(21), st.just(27), st.integers(0, 37))),
        22: st.tuples(st.just(22), st.integers(0, 32)),
        23: st.tuples(st.just(23), TEXT),
        24: st.tuples(st.just(24), TEXT, st.integers(0, 5), st.integers(0, 1), U64),
        25: st.tuples(st.just(25), class_of(children), IDS,
                      st.lists(st.tuples(children, children), max_size=2)),
        26: st.tuples(st.just(26), TEXT, st.none() | TEXT),
        27: st.tuples(st.just(27), TEXT),
        28: st.tuples(st.just(28), U64, TEXT),
    }[tag]


LEAF = st.one_of([variant(t, st.nothing()) for t in range(29) if t not in (9, 10, 11, 12, 13, 14, 21, 25)])
TREES = st.recursive(LEAF, lambda kids: st.one_of([variant(t, kids) for t in range(29)]),
                     max_leaves=8)
# One tuple holding a tree rooted at each of the 29 variants.
ALL_VARIANTS = st.tuples(*[variant(t, TREES) for t in range(29)]).map(lambda ts: (10, list(ts)))


def check_value(driver, tree):
    expected = encode_value(tree)
    answer = driver("value " + notation(tree)).split(" ", 3)
    assert answer[0] == "ok", answer
    size, encoding, decoded = int(answer[1]), answer[2], answer[3]
    assert encoding == expected.hex()
    assert size == len(expected)
    assert decoded == notation(tree)


@SETTINGS
@given(ALL_VARIANTS)
def test_value_trees_of_every_variant_encode_like_the_reference(driver, tree):
    check_value(driver, tree)


def test_value_vectors(driver):
    for tree, hexed in [((2,), "02"), ((4, -1), "0401"), ((4, 64), "048001"),
                        ((4, -2**63), "04" + "ff" * 9 + "01"), ((5, 2**32), "0501020001"),
                        ((5, 2**64), "050103000001"), ((6, 0x8000000000000000), "06" + "00" * 7 + "80"),
                        ((15, 2024, 2, 29), "0fd01f021d"), ((12, [((4, 1), (4, 2))]), "0c0104020404")]:
        assert encode_value(tree).hex() == hexed
        check_value(driver, tree)


# ---- the artifact file ----------------------------------------------------------------------------

def u64(n):
    return struct.pack("<Q", n)


def b3sum_tagged(tag, payload):
    framed = b"qor\0" + u64(len(tag)) + tag.encode() + u64(len(payload)) + payload
    out = subprocess.run(["b3sum", "--no-names"], input=framed, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


DIGEST = st.binary(min_size=32, max_size=32)
KINDS = st.integers(0, 2)  # file, directory, symlink


@st.composite
def node_states(draw):
    """(kind, size, mode, content): content ("none",) | ("blob", digest) | ("stamp", ...)."""
    kind = draw(KINDS)
    mode = draw(U32)
    stamp_content = st.tuples(st.just("stamp"), st.integers(-2**127, 2**127 - 1),
                              st.none() | st.integers(-2**127, 2**127 - 1), U64, U64)
    if kind == 1:
        content = draw(st.just(("none",)) | stamp_content)
        size = 0 if content[0] == "none" else draw(U64)
    else:
        content = draw(st.tuples(st.just("blob"), DIGEST) | stamp_content)
        size = draw(U64)
    return (kind, size, mode, content)


def encode_state(s):
    kind, size, mode, content = s
    out = bytes([kind + 1]) + u64(size) + struct.pack("<I", mode)
    if content[0] == "none":
        return out + b"\0"
    if content[0] == "blob":
        return out + b"\1" + content[1]
    _, mtime, ctime, high, low = content
    i128 = lambda n: (n % 2**128).to_bytes(16, "little")
    stamp = bytes([kind + 1]) + u64(size) + struct.pack("<I", mode) + i128(mtime)
    stamp += b"\0" if ctime is None else b"\1" + i128(ctime)
    return out + b"\2" + stamp + u64(high) + u64(low)


def opt_state(s):
    return b"\0" if s is None else b"\1" + encode_state(s)


def opt_digest(d):
    return b"\0" if d is None else b"\1" + d


def path_text(p):
    b = p.encode()
    return u64(len(b)) + b


PATHS = st.lists(st.text("abcz", min_size=1, max_size=3), min_size=1, max_size=3).map("/".join)


def change_kind(before, after):
    """The kind a canonical change of these states has, or None when they are equal."""
    if before is None:
        return 0
    if after is None:
        return 1
    if before == after:
        return None
    # A stamp is written with its node's kind, size and mode, so it is part of the content: a
    # stamped node whose mode changes is modified, not only its metadata.
    same_content = (before[0] == after[0] and before[1] == after[1] and before[3] == after[3] and
                    (before[3][0] != "stamp" or before[2] == after[2]))
    return 3 if same_content else 2


@st.composite
def diffs(draw):
    paths = sorted(draw(st.sets(PATHS, max_size=4)))
    changes = []
    for p in paths:
        before = draw(st.none() | node_states())
        if draw(st.booleans()) and before is not None:
            after = (before[0], before[1], draw(U32), before[3])  # a mode change
        else:
            after = draw(st.none() | node_states())
        kind = change_kind(before, after)
        if before is None and after is None or kind is None:
            continue
        changes.append((p, kind, before, after))
    return changes


EFFECT_OPS = st.one_of(
    st.tuples(st.just(0), PATHS, st.none() | node_states()),
    st.tuples(st.just(1), PATHS, DIGEST),
    st.tuples(st.just(2), PATHS, DIGEST),
    st.tuples(st.just(3), PATHS, node_states()),
    st.tuples(st.just(4), PATHS, node_states(), node_states()),
    st.tuples(st.just(5), PATHS, node_states()),
    st.tuples(st.just(6), PATHS, PATHS, node_states(), node_states()))

METRICS = st.tuples(*([U64] * 6), st.integers(0, 2**16 - 1), U64, U64)


def encode_metrics(m):
    return b"".join(u64(x) for x in m[:6]) + struct.pack("<H", m[6]) + u64(m[7]) + u64(m[8])


@st.composite
def artifacts(draw):
    sequences = sorted(draw(st.sets(U64, max_size=5)))
    return {
        "heads": draw(st.lists(DIGEST, min_size=4, max_size=4)),
        "intent_digest": draw(st.none() | DIGEST),
        "intent": draw(st.none() | TEXT),
        "metrics": draw(METRICS),
        "effects": [(seq, draw(st.integers(0, 2)), draw(EFFECT_OPS)) for seq in sequences],
        "evidence": (draw(st.integers(0, 1)), draw(st.integers(0, 1))),
        "full_detail": draw(st.booleans()),
        "decision": draw(st.none() | st.tuples(METRICS, st.sets(st.integers(0, 6)).map(sorted),
                                                DIGEST)),
        "result": draw(TREES),
        "stdout": draw(TEXT),
        "counters": draw(st.lists(U64, min_size=14, max_size=14)),
        "diff": draw(diffs()),
        "reads": draw(st.dictionaries(PATHS, st.tuples(
            st.sampled_from([0, 1]) | node_states(), st.none() | DIGEST, st.none() | DIGEST),
            max_size=3)),
        "writes": draw(st.dictionaries(PATHS, st.none() | node_states(), max_size=3)),
    }


def encode_artifact(a):
    """The "QORPND02" bytes of an artifact drawn by `artifacts`, and its binding digests."""
    diff_payload = b"".join(path_text(p) + bytes([k + 1]) + opt_state(b) + opt_state(af)
                            for p, k, b, af in a["diff"])
    reads = u64(len(a["reads"]))
    for p in sorted(a["reads"]):
        obs, content, listing = a["reads"][p]
        obs_bytes = bytes([obs]) if obs in (0, 1) else b"\2" + encode_state(obs)
        reads += path_text(p) + obs_bytes + opt_digest(content) + opt_digest(listing)
    writes = u64(len(a["writes"]))
    for p in sorted(a["writes"]):
        writes += path_text(p) + opt_state(a["writes"][p])
    base, program, policy, config = a["heads"]
    head = (b"QORPND02" + base + b3sum_tagged("diff-v1", diff_payload) +
            b3sum_tagged("read-set-v1", reads) + b3sum_tagged("write-set-v1", writes) + program +
            policy + config + opt_digest(a["intent_digest"]))
    out = head + (b"\0" if a["intent"] is None else b"\1" + path_text(a["intent"]))
    out += encode_metrics(a["metrics"]) + u64(len(a["effects"]))
    for seq, origin, op in a["effects"]:
        tag, first, *rest = op
        out += u64(seq) + bytes([origin + 1, tag + 1]) + path_text(first)
        if tag == 0:
            out += opt_state(rest[0])
        elif tag in (1, 2):
            out += rest[0]
        elif tag == 6:
            out += path_text(rest[0]) + encode_state(rest[1]) + encode_state(rest[2])
        else:
            out += b"".join(encode_state(s) for s in rest)
    out += bytes(a["evidence"]) + bytes([1 if a["full_detail"] and a["diff"] else 0])
    if a["decision"] is None:
        out += b"\1"
    else:
        metrics, flags, digest = a["decision"]
        out += b"\2" + encode_metrics(metrics) + u64(len(flags)) + bytes(f + 1 for f in flags) + digest
    value = encode_value(a["result"])
    out += u64(len(value)) + value + path_text(a["stdout"])
    out += b"".join(u64(x) for x in a["counters"])
    out += u64(len(a["diff"])) + b"".join(path_text(p) + opt_state(b) + opt_state(af) + bytes([k + 1])
                                          for p, k, b, af in a["diff"])
    return out + reads + writes


@SETTINGS
@given(artifacts())
def test_artifacts_decode_and_encode_back_to_the_reference_bytes(driver, artifact):
    expected = encode_artifact(artifact)
    assert driver("artifact " + expected.hex()) == "ok " + expected.hex()


def test_empty_artifact_head_and_refusals(driver):
    empty = {"heads": [bytes(32)] * 4, "intent_digest": None, "intent": None,
             "metrics": (0,) * 9, "effects": [], "evidence": (0, 0), "full_detail": False,
             "decision": None, "result": (2,), "stdout": "", "counters": [0] * 14, "diff": [],
             "reads": {}, "writes": {}}
    good = encode_artifact(empty)
    assert len(good) == 465
    assert driver("artifact " + good.hex()) == "ok " + good.hex()
    assert driver("artifact " + good[:7].hex()) == \
        "error pending artifact is corrupt at byte 0: truncated pending artifact"
    assert driver("artifact " + (b"QORPND03" + good[8:]).hex()) == \
        "error pending artifact is corrupt at byte 8: invalid pending-artifact header"
    assert driver("artifact " + good[:100].hex()) == \
        "error pending artifact is corrupt at byte 72: truncated pending artifact"
    assert driver("artifact " + (good + b"\0").hex()) == \
        f"error pending artifact is corrupt at byte {len(good)}: trailing pending-artifact bytes"
    changed = bytearray(good)
    changed[40] ^= 1  # the diff digest
    assert driver("artifact " + changed.hex()) == \
        "error pending artifact diff or dependencies do not match its transaction binding"
