"""The hand-written worker-wire codec against python3-protobuf on an independent schema.

wire_messages.proto is compiled with protoc into a temporary folder. Hypothesis builds value
trees, ChildEvents and WorkerRequests as protobuf messages; their bytes go through
qor-wire-driver, which decodes them and re-encodes what it decoded. The C++ bytes must equal
Python's (same value, same field order and omissions) and parse in Python to an equal message.
Values the decoder must refuse are built the same way and their texts computed here.
"""

import calendar
import importlib
import math
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.configuration import set_hypothesis_home_dir

set_hypothesis_home_dir(tempfile.mkdtemp(prefix="qor-hypothesis-"))

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", ROOT / "build"))
DRIVER = BUILD / "tests" / "interpreter_host" / "qor-wire-driver"
PROTO = pathlib.Path(__file__).with_name("wire_messages.proto")

SETTINGS = settings(max_examples=50, deadline=None, database=None, derandomize=True,
                    suppress_health_check=list(HealthCheck))


def _compile_schema():
    out = tempfile.mkdtemp(prefix="qor-wire-proto-")
    subprocess.run(["protoc", f"--proto_path={PROTO.parent}", f"--python_out={out}", PROTO.name],
                   check=True)
    sys.path.insert(0, out)
    try:
        return importlib.import_module("wire_messages_pb2")
    finally:
        sys.path.remove(out)


w = _compile_schema()


def driver(mode, bodies):
    """Each body through the driver: (status, bytes) with status 0 decoded, 1 refused."""
    assert DRIVER.exists(), f"{DRIVER} is not built"
    stdin = b"".join(struct.pack("<I", len(b)) + b for b in bodies)
    r = subprocess.run([str(DRIVER), mode], input=stdin, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out, pos = [], 0
    while pos < len(r.stdout):
        status = r.stdout[pos]
        (n,) = struct.unpack_from("<I", r.stdout, pos + 1)
        out.append((status, r.stdout[pos + 5:pos + 5 + n]))
        pos += 5 + n
    assert len(out) == len(bodies)
    return out


def round_trip(mode, cls, messages):
    bodies = [m.SerializeToString() for m in messages]
    for m, body, (status, back) in zip(messages, bodies, driver(mode, bodies)):
        assert status == 0, back.decode()
        assert back == body, (m, body.hex(), back.hex())
        assert cls.FromString(back) == m


# ---- exchange values ------------------------------------------------------------------------

EXC_NAMES = ["Exception", "ValueError", "KeyError", "OSError", "json.JSONDecodeError",
             "re.PatternError", "io.UnsupportedOperation", "binascii.Error", "UnicodeDecodeError"]
TYPE_NAMES = ["int", "str", "datetime.date", "_io.TextIOWrapper", "collections.deque",
              "ValueError"]
BUILTIN_NAMES = ["abs", "setattr", "object.__setattr__", "len"]
MODES = ["r", "rb", "w", "wb", "a", "ab"]

text = st.text(max_size=12)
u32 = st.integers(0, 2**32 - 1)
u64 = st.integers(0, 2**64 - 1)
i32 = st.integers(-2**31, 2**31 - 1)
offsets = st.integers(-86399, 86399)
uuid16 = st.binary(min_size=16, max_size=16)


def obj(**kw):
    return w.PlumoObject(**kw)


def empty_arm(name):
    v = w.PlumoObject()
    getattr(v, name).SetInParent()
    return v


def big_int(n):
    mag = abs(n).to_bytes(max(1, (abs(n).bit_length() + 7) // 8), "big")
    return obj(big_int=w.BigInt(negative=n < 0, magnitude=mag))


@st.composite
def times(draw):
    t = w.Time(hour=draw(st.integers(0, 23)), minute=draw(st.integers(0, 59)),
               second=draw(st.integers(0, 59)), microsecond=draw(st.integers(0, 999999)),
               fold=draw(st.integers(0, 1)))
    if draw(st.booleans()):
        t.offset_seconds = draw(offsets)
        if draw(st.booleans()):
            t.timezone_name = draw(text)
    return obj(time=t)


@st.composite
def date_times(draw):
    d = draw(st.dates())
    t = w.DateTime(year=d.year, month=d.month, day=d.day, hour=draw(st.integers(0, 23)),
                   minute=draw(st.integers(0, 59)), second=draw(st.integers(0, 59)),
                   microsecond=draw(st.integers(0, 999999)))
    if draw(st.booleans()):
        t.offset_seconds = draw(offsets)
        if draw(st.booleans()):
            t.timezone_name = draw(text)
    return obj(date_time=t)


def zone(offset, name):
    z = w.TimeZone(offset_seconds=offset)
    if name is not None:
        z.name = name
    return z


def exception(kind, arg):
    e = w.Exception(exc_type=kind)
    if arg is not None:
        e.arg = arg
    return obj(exception=e)


def function(name, doc):
    f = w.Function(name=name)
    if doc is not None:
        f.docstring = doc
    return obj(function=f)


leaves = st.one_of(
    st.sampled_from(["ellipsis", "none", "not_implemented"]).map(empty_arm),
    st.booleans().map(lambda b: obj(bool_value=b)),
    st.integers(-2**63, 2**63 - 1).map(lambda n: obj(int_value=n)),
    st.integers(-2**200, 2**200).map(big_int),
    st.floats(allow_nan=False).map(lambda f: obj(float_value=f)),
    text.map(lambda s: obj(str=s)),
    st.binary(max_size=12).map(lambda b: obj(bytes_value=b)),
    st.dates().map(lambda d: obj(date=w.Date(year=d.year, month=d.month, day=d.day))),
    times(),
    date_times(),
    st.builds(lambda d, s, us: obj(time_delta=w.TimeDelta(days=d, seconds=s, microseconds=us)),
              i32, st.integers(0, 86399), st.integers(0, 999999)),
    st.builds(lambda o, n: obj(time_zone=zone(o, n)), offsets, st.none() | text),
    st.builds(exception, st.sampled_from(EXC_NAMES), st.none() | text),
    st.sampled_from(TYPE_NAMES).map(lambda n: obj(type=w.Type(name=n, origin=1))),
    st.builds(function, text, st.none() | text),
    st.sampled_from(BUILTIN_NAMES).map(lambda n: obj(builtin_function=n)),
    text.map(lambda s: obj(path=s)),
    st.builds(lambda p, m, n: obj(file_handle=w.FileHandle(path=p, mode=m, position=n)),
              text, st.sampled_from(MODES), u64),
    text.map(lambda s: obj(repr=s)),
    st.builds(lambda h, p: obj(cycle=w.Cycle(heap_id=h, placeholder=p)), u64, text),
)


def pair(k, v):
    p = w.Pair()
    p.key.CopyFrom(k)
    p.value.CopyFrom(v)
    return p


def class_type(draw, children):
    t = w.Type(name=draw(text), origin=draw(st.sampled_from([2, 3])),
               is_dataclass=draw(st.booleans()))
    t.id.data = draw(uuid16)
    attrs = draw(st.lists(st.tuples(children, children), max_size=2))
    if attrs:  # a class without attributes travels without field 5
        t.attrs.pairs.extend(pair(k, v) for k, v in attrs)
    return t


def containers(children):
    def value_list(arm):
        def build(items):
            v = w.PlumoObject()
            getattr(v, arm).SetInParent()
            getattr(v, arm).items.extend(items)
            return v
        return st.lists(children, max_size=3).map(build)

    @st.composite
    def named_tuple(draw):
        v = obj(named_tuple=w.NamedTuple(type_name=draw(text),
                                         field_names=draw(st.lists(text, max_size=3))))
        v.named_tuple.values.extend(draw(st.lists(children, max_size=3)))
        return v

    @st.composite
    def dict_(draw):
        v = empty_arm("dict")
        v.dict.pairs.extend(pair(k, x) for k, x in draw(st.lists(st.tuples(children, children),
                                                                  max_size=3)))
        return v

    @st.composite
    def class_object(draw):
        return obj(type=class_type(draw, children))

    @st.composite
    def instance(draw):
        v = empty_arm("class_instance")
        v.class_instance.type.CopyFrom(class_type(draw, children))
        v.class_instance.instance_id.data = draw(uuid16)
        v.class_instance.attrs.SetInParent()
        v.class_instance.attrs.pairs.extend(
            pair(k, x) for k, x in draw(st.lists(st.tuples(children, children), max_size=2)))
        return v

    return st.one_of(value_list("list"), value_list("tuple"), value_list("set"),
                     value_list("frozen_set"), named_tuple(), dict_(), class_object(), instance())


values = st.recursive(leaves, containers, max_leaves=12)


@SETTINGS
@given(st.lists(values, min_size=1, max_size=8))
def test_value_trees_round_trip(batch):
    round_trip("value", w.PlumoObject, batch)


def test_float_bits_survive():
    bodies = [b"\x39" + struct.pack("<Q", bits)
              for bits in (0x7FF8000000000001, 0xFFF0000000000000, 0x8000000000000000, 1)]
    assert [b for _, b in driver("value", bodies)] == bodies


# ---- refusals with their texts --------------------------------------------------------------

PREFIX = "failed to decode Protobuf message: PlumoObject.kind: "


def expected_date_error(msg, y, m, d):
    if not 1 <= (y & 0xFFFFFFFF) <= 9999:
        return f"invalid value for {msg}.year: {y} is outside the range 1..=9999"
    if not 1 <= m <= 12:
        return f"invalid value for {msg}.month: {m} is outside the range 1..=12"
    days = calendar.monthrange(y, m)[1]
    if not 1 <= d <= days:
        return f"invalid value for {msg}.day: {d} is outside the range 1..={days}"
    return None


@SETTINGS
@given(st.lists(st.tuples(st.integers(-5, 10005) | i32, st.integers(0, 14) | u32,
                          st.integers(0, 32) | u32), min_size=1, max_size=20))
def test_date_checks_follow_the_calendar(dates):
    bodies = [obj(date=w.Date(year=y, month=m, day=d)).SerializeToString() for y, m, d in dates]
    for (y, m, d), body, (status, got) in zip(dates, bodies, driver("value", bodies)):
        want = expected_date_error("Date", y, m, d)
        if want is None:
            assert status == 0 and got == body
        else:
            assert status == 1 and got.decode() == PREFIX + want


def expected_time_error(h, mi, s, us, offset, name, fold):
    if name is not None and offset is None:
        return "invalid value for Time.timezone_name: timezone_name requires offset_seconds"
    for field, v, hi in (("hour", h, 23), ("minute", mi, 59), ("second", s, 59)):
        if v > hi:
            return f"invalid value for Time.{field}: {v} is outside the range 0..={hi}"
    if us > 999999:
        return f"invalid value for Time.microsecond: {us} exceeds maximum 999999"
    if offset is not None and not -86399 <= offset <= 86399:
        return (f"invalid value for Time.offset_seconds: {offset} is outside the range "
                "-86399..=86399")
    if fold > 1:
        return f"invalid value for Time.fold: {fold} is outside the range 0..=1"
    return None


@SETTINGS
@given(st.lists(st.tuples(st.integers(0, 25), st.integers(0, 61), st.integers(0, 61),
                          st.integers(0, 1000001), st.none() | st.integers(-86401, 86401) | i32,
                          st.none() | text, st.integers(0, 2)), min_size=1, max_size=20))
def test_time_checks_in_order(rows):
    msgs = []
    for h, mi, s, us, offset, name, fold in rows:
        t = w.Time(hour=h, minute=mi, second=s, microsecond=us, fold=fold)
        if offset is not None:
            t.offset_seconds = offset
        if name is not None:
            t.timezone_name = name
        msgs.append(obj(time=t))
    bodies = [m.SerializeToString() for m in msgs]
    for row, body, (status, got) in zip(rows, bodies, driver("value", bodies)):
        want = expected_time_error(*row)
        if want is None:
            assert status == 0 and got == body
        else:
            assert status == 1 and got.decode() == PREFIX + want


def nested_event(lists, leaf):
    v = leaf
    for _ in range(lists):
        o = w.PlumoObject()
        o.list.items.add().CopyFrom(v)
        v = o
    e = w.ChildEvent()
    e.complete.value.CopyFrom(v)
    return e.SerializeToString()


def test_recursion_limit_agrees_with_protobuf():
    """Both decoders stop at the same depth: 100 message levels below the event pass."""
    cases = [nested_event(n, leaf) for n in (48, 49, 50)
             for leaf in (obj(int_value=1), empty_arm("none"))]
    for body, (status, got) in zip(cases, driver("event", cases)):
        try:
            w.ChildEvent.FromString(body)
            python_ok = True
        except Exception:
            python_ok = False
        assert (status == 0) == python_ok, got
        if status:
            assert got.decode().endswith(": ChildEvent.kind: recursion limit reached")


# ---- events ---------------------------------------------------------------------------------

def uuid(data):
    u = w.Uuid()
    u.data = data
    return u


@st.composite
def raised_exceptions(draw):
    e = w.RaisedException(exc_type=draw(st.sampled_from(EXC_NAMES) | text))
    if draw(st.booleans()):
        e.message = draw(text)
    for _ in range(draw(st.integers(0, 2))):
        f = e.traceback.add(filename=draw(text), hide_caret=draw(st.booleans()),
                            hide_frame_name=draw(st.booleans()))
        for part in ("start", "end"):
            if draw(st.booleans()):
                getattr(f, part).CopyFrom(w.CodeLoc(line=draw(u32), column=draw(u32)))
        for part in ("frame_name", "preview_line"):
            if draw(st.booleans()):
                setattr(f, part, draw(text))
    kind = draw(st.sampled_from(["none", "empty", "unicode", "json"]))
    if kind == "empty":
        e.data.SetInParent()
    elif kind == "unicode":
        u = e.data.unicode
        u.encoding, u.start, u.end, u.reason = draw(text), draw(u64), draw(u64), draw(text)
        which = draw(st.sampled_from(["none", "bytes", "str"]))
        if which == "bytes":
            u.bytes_object = draw(st.binary(max_size=8))
        elif which == "str":
            u.str_object = draw(text)
        u.SetInParent()
    elif kind == "json":
        j = e.data.json
        j.msg, j.pos, j.lineno, j.colno = draw(text), draw(u64), draw(u64), draw(u64)
        if draw(st.booleans()):
            j.doc = draw(text)
        j.SetInParent()
    return e


@st.composite
def os_calls(draw):
    c = w.OsCall(call_id=draw(u32))
    arm = draw(st.sampled_from(list(range(2, 25)) + [0]))
    if arm == 0:
        return c
    name = w.OsCall.DESCRIPTOR.fields_by_number[arm].name
    if arm <= 13:
        setattr(c, name, draw(text))
    elif arm in (14, 15):
        getattr(c, name).CopyFrom(w.TextWrite(path=draw(text), data=draw(text)))
    elif arm in (16, 17):
        getattr(c, name).CopyFrom(w.BytesWrite(path=draw(text), data=draw(st.binary(max_size=8))))
    elif arm == 18:
        c.open.CopyFrom(w.Open(path=draw(text), mode=draw(st.sampled_from(MODES + ["r+", ""]))))
    elif arm == 19:
        c.mkdir.CopyFrom(w.Mkdir(path=draw(text), parents=draw(st.booleans()),
                                 exist_ok=draw(st.booleans())))
    elif arm == 20:
        c.rename.CopyFrom(w.Rename(src=draw(text), dst=draw(text)))
    elif arm == 21:
        c.getenv.key = draw(text)
        d = draw(st.sampled_from(["absent", "no arm", "value"]))
        if d == "no arm":
            getattr(c.getenv, "default").SetInParent()
        elif d == "value":
            getattr(c.getenv, "default").CopyFrom(draw(values))
        c.getenv.SetInParent()
    elif arm in (22, 23):
        getattr(c, name).SetInParent()
    else:
        c.date_time_now.SetInParent()
        if draw(st.booleans()):  # taken as sent: any offset
            c.date_time_now.tz.CopyFrom(zone(draw(i32), draw(st.none() | text)))
    return c


@st.composite
def child_events(draw):
    e = w.ChildEvent()
    kind = draw(st.integers(1, 13))
    if kind == 1:
        e.print.CopyFrom(w.Print(stream=draw(i32), text=draw(text)))
    elif kind == 2:
        c = w.FunctionCall(function_name=draw(text), call_id=draw(u32))
        c.args.extend(draw(st.lists(values, max_size=3)))
        c.kwargs.extend(pair(obj(str=k), v) for k, v in draw(st.lists(st.tuples(text, values),
                                                                       max_size=2)))
        if draw(st.booleans()):
            c.object_id.CopyFrom(uuid(draw(uuid16)))
        e.function_call.CopyFrom(c)
    elif kind == 3:
        e.os_call.CopyFrom(draw(os_calls()))
    elif kind == 4:
        e.name_lookup.name = draw(text)
        if draw(st.booleans()):
            e.name_lookup.object_id.CopyFrom(uuid(draw(st.binary(max_size=20))))
        e.name_lookup.SetInParent()
    elif kind == 5:
        e.resolve_futures.pending_call_ids.extend(draw(st.lists(u32, max_size=5)))
        e.resolve_futures.SetInParent()
    elif kind == 6:
        e.complete.SetInParent()
        d = draw(st.sampled_from(["absent", "no arm", "value"]))
        if d == "no arm":
            e.complete.value.SetInParent()
        elif d == "value":
            e.complete.value.CopyFrom(draw(values))
    elif kind == 7:
        e.error.SetInParent()
        if draw(st.booleans()):
            e.error.exception.CopyFrom(draw(raised_exceptions()))
    elif kind == 8:
        e.typing_error.CopyFrom(w.TypingError(diagnostics=draw(text)))
    elif kind == 9:
        e.dump_result.CopyFrom(w.DumpResult(state=draw(st.binary(max_size=8))))
    elif kind == 10:
        e.ack.SetInParent()
    elif kind == 11:
        e.fatal_error.CopyFrom(w.FatalError(message=draw(text)))
    elif kind == 12:
        e.shutdown_dump.SetInParent()
        if draw(st.booleans()):
            e.shutdown_dump.dump = draw(st.binary(max_size=8))
    # kind 13: an event without a kind
    e.total_execution_micros = draw(u64)
    for name in ("max_duration_micros", "max_suspensions"):
        if draw(st.booleans()):
            setattr(e, name, draw(u64))
    if draw(st.booleans()):
        e.restored_script_name = draw(text)
    return e


@SETTINGS
@given(st.lists(child_events(), min_size=1, max_size=10))
def test_child_events_round_trip(batch):
    round_trip("event", w.ChildEvent, batch)


@SETTINGS
@given(st.lists(st.lists(u32, max_size=6), min_size=1, max_size=8))
def test_pending_call_ids_packed_and_unpacked(lists):
    """Unpacked ids decode to the same list and come back packed, as protobuf writes them."""
    packed, unpacked = [], []
    for ids in lists:
        e = w.ChildEvent()
        e.resolve_futures.SetInParent()
        e.resolve_futures.pending_call_ids.extend(ids)
        packed.append(e.SerializeToString())
        body = w.ResolveFuturesUnpacked(pending_call_ids=ids).SerializeToString()
        unpacked.append(b"\x2a" + bytes([len(body)]) + body)
    assert all(w.ChildEvent.FromString(u) == w.ChildEvent.FromString(p)
               for u, p in zip(unpacked, packed))
    for p, (status, got) in zip(packed, driver("event", unpacked)):
        assert status == 0 and got == p


# ---- requests -------------------------------------------------------------------------------

@st.composite
def worker_requests(draw):
    r = w.WorkerRequest()
    kind = draw(st.sampled_from(["configure", "run", "call_reply", "name_lookup_reply", "reset",
                                 "f2", "f6", "f7", "f8", "f10", "f11", "none"]))
    if kind == "configure":
        c = w.Configure(script_name=draw(text), f3=draw(st.booleans()), version=draw(text),
                        f7=draw(i32), f8=draw(st.booleans()), f9=draw(u32))
        if draw(st.booleans()):
            c.limits.SetInParent()
            for name in ("max_duration_micros", "max_memory_bytes", "f3", "max_recursion_depth",
                         "max_suspensions"):
                if draw(st.booleans()):
                    setattr(c.limits, name, draw(u64))
        if draw(st.booleans()):
            c.f4 = draw(text)
        if draw(st.booleans()):
            c.f6 = draw(u32)
        r.configure.CopyFrom(c)
    elif kind == "run":
        r.run.code, r.run.f3 = draw(text), draw(st.booleans())
        for _ in range(draw(st.integers(0, 3))):
            i = r.run.inputs.add(name=draw(text))
            if draw(st.booleans()):
                i.value.CopyFrom(draw(values))
        r.run.SetInParent()
    elif kind == "call_reply":
        r.call_reply.call_id = draw(u32)
        arm = draw(st.sampled_from(["absent", "none", "value", "exception", "f3", "f4", "f5"]))
        if arm != "absent":
            r.call_reply.result.SetInParent()
        if arm == "value":
            r.call_reply.result.value.CopyFrom(draw(values))
        elif arm == "exception":
            r.call_reply.result.exception.CopyFrom(draw(raised_exceptions()))
        elif arm == "f3":  # never sent; its content has no meaning here
            r.call_reply.result.f3 = 0
        elif arm == "f4":
            r.call_reply.result.f4 = b""
        elif arm == "f5":
            r.call_reply.result.f5.SetInParent()
        r.call_reply.SetInParent()
    elif kind == "name_lookup_reply":
        arm = draw(st.sampled_from(["none", "value", "undefined", "exception"]))
        r.name_lookup_reply.SetInParent()
        if arm == "value":
            r.name_lookup_reply.value.CopyFrom(draw(values))
        elif arm == "undefined":
            r.name_lookup_reply.undefined.SetInParent()
        elif arm == "exception":
            r.name_lookup_reply.exception.CopyFrom(draw(raised_exceptions()))
    elif kind != "none":
        getattr(r, kind).SetInParent()
    if draw(st.booleans()):
        r.f20 = draw(st.binary(max_size=8))
    return r


@SETTINGS
@given(st.lists(worker_requests(), min_size=1, max_size=10))
def test_worker_requests_round_trip(batch):
    round_trip("request", w.WorkerRequest, batch)


def test_host_requests_parse_in_protobuf():
    """The host's fixed first request and call reply, read by protobuf."""
    configure = bytes.fromhex("0a230a053c716f723e121008c0843d1080808080012080042890" "4e2a06302e302e32324802")
    r = w.WorkerRequest.FromString(configure)
    assert r.configure.script_name == "<qor>" and r.configure.version == "0.0.22"
    assert r.configure.f9 == 2 and not r.configure.limits.HasField("f3")
    assert r.configure.limits.max_duration_micros == 1000000
    assert r.configure.limits.HasField("max_recursion_depth")
    reply = w.WorkerRequest.FromString(bytes.fromhex("2208080512040a021200"))
    assert reply.call_reply.call_id == 5
    assert reply.call_reply.result.value.HasField("none")
    assert driver("request", [configure])[0] == (0, configure)
