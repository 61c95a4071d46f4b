"""Writes the seed corpora of the wire, json, re and codecs targets beside this file (the other
binary formats' seeds are written by `qor-fuzz-replay TARGET --write-seeds`). seeds/child_event: the byte
vectors of the wire's tests and one event of every kind, each one selector byte (odd: the full
decode budget) and an event body. seeds/host_request: one request of every kind, each one
selector byte (the suspended run it answers: 0 none, 1 a name lookup, 2 an OS call, 3 a function
call) and a request body. seeds/json, seeds/re, seeds/codecs: documents, patterns with subjects
and templates, and encoded texts, behind the selector bytes their targets read. Run with
/usr/bin/python3; needs protoc and python3-protobuf.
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



def write(folder, corpus):
    target = HERE / "seeds" / folder
    target.mkdir(parents=True, exist_ok=True)
    for name, data in sorted(corpus.items()):
        (target / name).write_bytes(data)
    print(len(corpus), "seeds in", target)


write("child_event", {name: b"\x01" + data for name, data in seeds.items()})

requests = {}
r = w.WorkerRequest()
r.configure.script_name, r.configure.version = "<qor>", "0.0.22"
r.configure.limits.max_duration_micros = 1000000
r.configure.limits.max_memory_bytes = 1 << 26
r.configure.limits.max_recursion_depth = 200
r.configure.f9 = 2
requests["configure"] = (0, r)
r = w.WorkerRequest()
r.run.code = "x = 1\nx"
r.run.inputs.add(name="a", value=w.PlumoObject(str="v"))
r.run.f3 = True
requests["run"] = (0, r)
for call_id in (0, 1):
    r = w.WorkerRequest()
    r.call_reply.call_id = call_id
    r.call_reply.result.value.list.items.add(int_value=3)
    requests[f"call_reply_value_{call_id}"] = (3, r)
    r = w.WorkerRequest()
    r.call_reply.call_id = call_id
    r.call_reply.result.value.str = "file text"
    requests[f"os_reply_text_{call_id}"] = (2, r)
    r = w.WorkerRequest()
    r.call_reply.call_id = call_id
    ex = r.call_reply.result.exception
    ex.exc_type, ex.message = "FileNotFoundError", "[Errno 2] No such file or directory: 'a.txt'"
    requests[f"os_reply_exception_{call_id}"] = (2, r)
r = w.WorkerRequest()
r.name_lookup_reply.undefined.SetInParent()
requests["name_lookup_undefined"] = (1, r)
r = w.WorkerRequest()
r.name_lookup_reply.value.str = "found"
requests["name_lookup_value"] = (1, r)
r = w.WorkerRequest()
r.name_lookup_reply.exception.exc_type = "ValueError"
requests["name_lookup_exception"] = (1, r)
r = w.WorkerRequest()
r.reset.SetInParent()
r.f20 = b"\x00"
requests["reset"] = (0, r)
write("host_request", {name: bytes([pick]) + req.SerializeToString()
                       for name, (pick, req) in requests.items()})


# json: selector (odd: bytes) and a document.
docs = {
    "mixed": '{"a": [1, 2.5e10, -0, true, false, null, "\\u00e9\\ud83d\\ude00"], "b": {}}',
    "nested": "[[[[[[[[]]]]]]]]", "bad_escape": '"\\x"', "big_int": "1" * 40,
    "specials": "[NaN, -Infinity, Infinity, 1e400]", "repeated_key": '{"a": 1, "a": 2}',
    "whitespace": " \t[1,\r\n2] ", "unterminated": '{"a": [1, 2', "trailing": "[1] x",
}
json_seeds = {name: b"\x00" + d.encode() for name, d in docs.items()}
json_seeds["bom_bytes"] = b"\x01\xef\xbb\xbf[]"
json_seeds["invalid_utf8_bytes"] = b'\x01["\xff"]'
write("json", json_seeds)

# re: flags and form byte (bit 0 IGNORECASE, 1 MULTILINE, 2 DOTALL, 3 ASCII; bits 4-5 search,
# match, fullmatch), pattern 0xff subject 0xff template.
patterns = {
    "named_groups": (0, r"(?P<w>\w+)\s(\d{2,})", "hello 123 world 45", r"\g<w>-\2"),
    "ignore_case": (1, "[a-z]+", "ABC def", r"<\g<0>>"),
    "match_form": (0x10, "(a|b)*c", "ababc", r"\1"),
    "fullmatch_form": (0x20, r"a{,3}\Z", "aaa", ""),
    "multiline": (2, "^x$", "x\nx\n", r"\n"),
    "dotall": (4, ".+", "a\nb", ""),
    "ascii": (8, r"\w+", "h\u00e9llo", ""),
    "lookaround": (0, r"(?<=a)b(?!c)", "abd abc", ""),
    "backreference": (0, r"(a)\1|(?(1)x|y)", "aa y", r"\1\2"),
    "named_char": (0, r"\N{LATIN SMALL LETTER A}+[\d\s]*$", "aa 12", ""),
    "bad_pattern": (0, "(?P<1>x)(", "x", r"\g<9>"),
    "empty_matches": (0, "x*", "axxb", "-"),
}
write("re", {name: bytes([flags]) + p.encode() + b"\xff" + subj.encode() + b"\xff" + t.encode()
             for name, (flags, p, subj, t) in patterns.items()})

# codecs: encoding index, errors index (see fuzz_codecs.cpp), bytes to decode.
texts = {
    "utf8_text": (0, 0, "h\u00e9llo \U0001f600".encode()),
    "utf8_bad": (0, 2, b"a\xff\xc3(\xed\xa0\x80b"),
    "utf8_surrogateescape": (1, 6, b"\x80abc\xf0\x9f"),
    "ascii_bad": (2, 3, b"abc\xe9"),
    "utf16_bom": (3, 0, "\ufeffx\U0001f600".encode("utf-16-be")),
    "utf16_le_odd": (4, 1, b"a\x00\x00\xd8b"),
    "utf16_be": (5, 4, "d\u00e9j\u00e0".encode("utf-16-be")),
    "utf32": (6, 5, "\ufeffz".encode("utf-32-le") + b"\x00\x00\x11\x00"),
    "utf32_le": (7, 7, "q".encode("utf-32-le")),
    "utf32_be": (8, 0, "r\u20ac".encode("utf-32-be")),
    "latin1": (9, 0, bytes(range(256))),
    "unknown_handler": (2, 8, b"\xff"),
}
write("codecs", {name: bytes([codec, errors]) + data for name, (codec, errors, data) in texts.items()})
