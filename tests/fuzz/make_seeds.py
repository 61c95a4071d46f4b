"""Writes the seed corpus of qor_fuzz_child_event into seeds/ beside this file: the byte vectors
of the wire's tests and one event of every kind. Each seed is one selector byte (odd: the full
decode budget) and an event body. Run with /usr/bin/python3; needs protoc and python3-protobuf.
"""

import importlib
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
PROTO = HERE.parent / "python" / "wire_messages.proto"

out = tempfile.mkdtemp(prefix="qor-wire-proto-")
subprocess.run(["protoc", f"--proto_path={PROTO.parent}", f"--python_out={out}", PROTO.name],
               check=True)
sys.path.insert(0, out)
w = importlib.import_module("wire_messages_pb2")


def complete(value_bytes):
    return b"\x32" + bytes([len(value_bytes)]) + value_bytes


def value_event(v):
    e = w.ChildEvent()
    e.complete.value.CopyFrom(v)
    return e.SerializeToString()


seeds = {}
# The exchange-value vectors inside a Complete.
for name, raw in {
    "none": b"\x12\x00", "ellipsis": b"\x0a\x00", "not_implemented": b"\x1a\x00",
    "false": b"\x20\x00", "int_minus_one": b"\x28\x01", "empty_str": b"\x42\x00",
    "bigint_zero": b"\x32\x03\x12\x01\x00", "bigint_minus_256": b"\x32\x06\x08\x01\x12\x02\x01\x00",
    "class_type": b"\xba\x01\x16\x12\x12\x0a\x10" + bytes(range(16)) + b"\x18\x02",
    "date_1900_02_29": b"\x8a\x01\x07\x08\xec\x0e\x10\x02\x18\x1d",
    "two_arms": b"\x28\x02\x42\x01x",
}.items():
    seeds[f"complete_{name}"] = complete(b"\x0a" + bytes([len(raw)]) + raw)

v = w.PlumoObject()
inst = v.class_instance
inst.type.name, inst.type.origin = "C", 2
inst.type.id.data = bytes(16)
inst.type.attrs.pairs.add(key=w.PlumoObject(str="a"), value=w.PlumoObject(int_value=1))
inst.instance_id.data = bytes(range(16))
inst.attrs.pairs.add(key=w.PlumoObject(str="x"), value=w.PlumoObject(float_value=1.5))
seeds["complete_instance"] = value_event(v)
v = w.PlumoObject()
v.dict.pairs.add(key=w.PlumoObject(str="k"), value=w.PlumoObject(
    time=w.Time(hour=1, offset_seconds=3600, timezone_name="X")))
v.dict.pairs.add(key=w.PlumoObject(date=w.Date(year=2024, month=2, day=29)),
                 value=w.PlumoObject(file_handle=w.FileHandle(path="a", mode="rb")))
seeds["complete_dict"] = value_event(v)

e = w.ChildEvent(total_execution_micros=5, max_suspensions=3, restored_script_name="<qor>")
e.print.stream, e.print.text = 1, "hello\n"
seeds["print"] = e.SerializeToString()
e = w.ChildEvent()
e.function_call.function_name = "qor_read"
e.function_call.args.add(str="a.txt")
e.function_call.kwargs.add(key=w.PlumoObject(str="encoding"), value=w.PlumoObject(str="utf-8"))
e.function_call.call_id = 4
seeds["function_call"] = e.SerializeToString()
e.function_call.object_id.data = bytes(15)
seeds["function_call_uuid_15"] = e.SerializeToString()

arms = {2: "exists", 12: "unlink"}
for number, name in arms.items():
    e = w.ChildEvent()
    setattr(e.os_call, name, "dir/a.txt")
    e.os_call.call_id = number
    seeds[f"os_call_{name}"] = e.SerializeToString()
for name, msg in [("write_bytes", w.BytesWrite(path="b", data=b"\x00\xff")),
                  ("append_text", w.TextWrite(path="t", data="x"))]:
    e = w.ChildEvent()
    getattr(e.os_call, name).CopyFrom(msg)
    seeds[f"os_call_{name}"] = e.SerializeToString()
for mode in ("rb", "r+"):
    e = w.ChildEvent()
    e.os_call.open.CopyFrom(w.Open(path="f", mode=mode))
    seeds[f"os_call_open_{mode}"] = e.SerializeToString()
e = w.ChildEvent()
e.os_call.mkdir.CopyFrom(w.Mkdir(path="d", parents=True))
seeds["os_call_mkdir"] = e.SerializeToString()
e = w.ChildEvent()
e.os_call.rename.CopyFrom(w.Rename(src="a", dst="b"))
seeds["os_call_rename"] = e.SerializeToString()
e = w.ChildEvent()
e.os_call.getenv.key = "HOME"
seeds["os_call_getenv_no_default"] = e.SerializeToString()
getattr(e.os_call.getenv, "default").SetInParent()
seeds["os_call_getenv_empty_default"] = e.SerializeToString()
getattr(e.os_call.getenv, "default").none.SetInParent()
seeds["os_call_getenv"] = e.SerializeToString()
e = w.ChildEvent()
e.os_call.get_environ.SetInParent()
seeds["os_call_environ"] = e.SerializeToString()
e = w.ChildEvent()
e.os_call.date_time_now.tz.offset_seconds = 7200
seeds["os_call_datetime_now"] = e.SerializeToString()
e = w.ChildEvent()
e.name_lookup.name = "x"
e.name_lookup.object_id.data = bytes(16)
seeds["name_lookup"] = e.SerializeToString()
e = w.ChildEvent()
e.resolve_futures.pending_call_ids.extend([1, 150, 0])
seeds["resolve_futures_packed"] = e.SerializeToString()
body = w.ResolveFuturesUnpacked(pending_call_ids=[1, 150, 0]).SerializeToString()
seeds["resolve_futures_unpacked"] = b"\x2a" + bytes([len(body)]) + body
e = w.ChildEvent()
ex = e.error.exception
ex.exc_type, ex.message = "UnicodeDecodeError", "bad"
f = ex.traceback.add(filename="<qor>", frame_name="<module>", preview_line="open(x)")
f.start.line, f.start.column, f.end.line, f.end.column = 1, 1, 1, 8
ex.data.unicode.encoding, ex.data.unicode.bytes_object = "utf-8", b"\xff"
ex.data.unicode.start, ex.data.unicode.end, ex.data.unicode.reason = 0, 1, "invalid start byte"
seeds["error"] = e.SerializeToString()
ex.data.json.CopyFrom(w.JsonErrorData(msg="m", doc="[", pos=1, lineno=1, colno=2))
seeds["error_json"] = e.SerializeToString()
for kind, msg in [("typing_error", w.TypingError(diagnostics="d")),
                  ("dump_result", w.DumpResult(state=b"s")),
                  ("fatal_error", w.FatalError(message="boom")),
                  ("shutdown_dump", w.ShutdownDump(dump=b""))]:
    e = w.ChildEvent()
    getattr(e, kind).CopyFrom(msg)
    seeds[kind] = e.SerializeToString()
e = w.ChildEvent()
e.ack.SetInParent()
seeds["ack"] = e.SerializeToString()
seeds["no_kind"] = b""

target = HERE / "seeds"
target.mkdir(exist_ok=True)
for name, data in sorted(seeds.items()):
    (target / name).write_bytes(b"\x01" + data)
print(len(seeds), "seeds in", target)
