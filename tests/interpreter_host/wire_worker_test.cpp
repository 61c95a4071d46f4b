// The worker's half of the wire: the host's request bytes decode on the worker's side into the
// same requests, every progress event becomes bytes that the host decodes into the same call,
// and each reply becomes the answer that resumes the run, or names why it is out of turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qor/interpreter_host/interpreter_host.hpp"

namespace qor::host {
namespace {

namespace p = interp::plumo;
namespace event = interp::event;
using interp::OsCallRequest;
using interp::OsFunction;
using interp::ProgressEvent;
using Bytes = std::vector<std::uint8_t>;

// Each body is built by the host's encoder, decoded with the worker's decoder and encoded again.
// The closing byte comparison covers fields that no expectation names, so a field lost in decoding
// still fails the test.
TEST(WireWorker, HostRequestsDecodeAndReencodeUnchanged) {
  Bytes configure = encode_configure_request(ExecutionLimits{});
  auto c = decode_worker_request(configure);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(c->is<request::Configure>());
  const auto& conf = c->as<request::Configure>();
  EXPECT_EQ(conf.script_name, "<qor>");
  EXPECT_EQ(conf.version, "0.0.22");
  EXPECT_EQ(conf.field9, 2u);
  ASSERT_TRUE(conf.limits);
  EXPECT_EQ(conf.limits->max_duration_micros, 1000000u);
  EXPECT_EQ(conf.limits->max_memory_bytes, 268435456u);
  EXPECT_EQ(conf.limits->max_recursion_depth, 512u);
  EXPECT_EQ(conf.limits->max_suspensions, 10000u);
  EXPECT_FALSE(conf.limits->field3);
  EXPECT_EQ(encode_worker_request(*c), configure);

  ToolFunctions tools = tool_function_names();
  Bytes run = encode_run_request("print(1)", tools.names, tools.functions);
  auto r = decode_worker_request(run);
  ASSERT_TRUE(r) << r.error().display();
  const auto& req = r->as<request::Run>();
  EXPECT_EQ(req.code, "print(1)");
  EXPECT_TRUE(req.field3);
  // The sizes must match before the loop, because it runs over the decoded inputs but indexes the
  // tool names and functions with the same i.
  ASSERT_EQ(req.inputs.size(), tools.names.size());
  for (std::size_t i = 0; i < req.inputs.size(); ++i) {
    EXPECT_EQ(req.inputs[i].name, tools.names[i]);
    // Presence is tested before the dereference, so an input decoded without a value fails the
    // expectation instead of reading an empty holder.
    EXPECT_TRUE(req.inputs[i].value && *req.inputs[i].value == tools.functions[i]);
  }
  EXPECT_EQ(encode_worker_request(*r), run);

  for (const Bytes& body : {encode_reset_request(), encode_name_lookup_undefined(),
                            encode_call_reply_value(5, p::Str{"x"})}) {
    auto got = decode_worker_request(body);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(encode_worker_request(*got), body);
  }
  // An arm the host never sends decodes as such; an unknown field is skipped.
  auto unsent = decode_worker_request(Bytes{0x3a, 0x00, 0xf8, 0x07, 0x01});
  // In the bytes above, 3a is 7 << 3 | 2, field 7 as an empty length-delimited message. f8 07 is
  // the varint 1016 = 127 << 3, so field 127 follows as a varint with value 1, and that is the one
  // skipped.
  ASSERT_TRUE(unsent);
  EXPECT_EQ(unsent->as<request::Unsent>().field, 7u);
}

// The host's view of an event the worker encoded: decoded and, for an OS call, converted.
ChildEvent carried(const ProgressEvent& ev) {
  Bytes body = encode_progress_event(ev);
  auto got = decode_child_event(body);
  // ADD_FAILURE records the error and carries on. An ASSERT macro would not compile here, since it
  // returns void and this function returns a ChildEvent.
  if (!got) ADD_FAILURE() << got.error().display();
  if (got) {
    // Encoding the decoded event again must give the worker's bytes. This has to happen before the
    // return below moves the event out.
    EXPECT_EQ(encode_child_event(*got), body);
  }
  return got ? std::move(*got) : ChildEvent{};
}

// Each request is wrapped in an event, carried to the host, converted back to an OsCallRequest and
// encoded once more. Comparing the final bytes with the worker's own checks the arguments without
// a separate expectation for each function.
TEST(WireWorker, EveryOsCallReachesTheHostAsTheSameRequest) {
  std::vector<OsCallRequest> requests;
  for (OsFunction f :
       {OsFunction::Exists, OsFunction::IsFile, OsFunction::IsDir, OsFunction::IsSymlink,
        OsFunction::ReadText, OsFunction::ReadBytes, OsFunction::Stat, OsFunction::Iterdir,
        OsFunction::Resolve, OsFunction::Absolute, OsFunction::Unlink, OsFunction::Rmdir}) {
    requests.push_back(OsCallRequest::path_only(f, "dir/é.txt"));
  }
  requests.push_back(OsCallRequest::path_text(OsFunction::WriteText, "a", "text\n"));
  requests.push_back(OsCallRequest::path_text(OsFunction::AppendText, "a", ""));
  // Byte 255 cannot occur in valid UTF-8, so this content survives only if it travels as bytes and
  // not as text.
  requests.push_back(OsCallRequest::path_bytes(OsFunction::WriteBytes, "b", {0, 255}));
  requests.push_back(OsCallRequest::path_bytes(OsFunction::AppendBytes, "b", {7}));
  for (const char* mode : {"r", "rb", "w", "wb", "a", "ab"}) {
    // The dereference relies on parse_open_mode accepting each of the six modes in the list.
    requests.push_back(OsCallRequest::open("f", *interp::parse_open_mode(mode)));
  }
  // The two flags are given opposite values, once each way round. With equal values, a conversion
  // that swapped them would go unnoticed.
  requests.push_back(OsCallRequest::mkdir("d", true, false));
  requests.push_back(OsCallRequest::mkdir("d", false, true));
  requests.push_back(OsCallRequest::rename("s", "t"));
  // None and the integer 0 are separate defaults and must stay distinct on the wire, so that a
  // zero does not come back as no default.
  requests.push_back(OsCallRequest::getenv("HOME", p::None{}));
  requests.push_back(OsCallRequest::getenv("X", p::Int{0}));
  requests.push_back(OsCallRequest::get_environ());
  requests.push_back(OsCallRequest::date_today());
  requests.push_back(OsCallRequest::datetime_now(std::nullopt));
  requests.push_back(OsCallRequest::datetime_now(p::TimeZone{3600, "CET"}));
  for (OsCallRequest& request : requests) {
    SCOPED_TRACE(std::string(request.name()));
    // The function is read before the next line moves the request into the event. The trace above
    // likewise holds its own copy of the name.
    OsFunction function = request.function();
    ProgressEvent ev{event::OsCall{std::move(request), 42}, nullptr};
    ChildEvent got = carried(ev);
    ASSERT_TRUE(got.is<child::OsCall>());
    EXPECT_EQ(got.as<child::OsCall>().call_id, 42u);
    // The conversion consumes the decoded call, so the call id is checked before this move.
    auto back = os_call_request(std::move(got.as<child::OsCall>()));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->function(), function);
    // The arguments round trip whole: the worker's arm of the host's request is the same.
    EXPECT_EQ(encode_child_event(ChildEvent{child::OsCall{42, os_call_arm(*back)}, 0, {}, {}, {}}),
              encode_progress_event(ev));
  }
}

TEST(WireWorker, CallsLookupsAndFinalEventsReachTheHost) {
  interp::BoundaryId id{};
  // One nonzero byte makes this id differ from a value-initialized one, so an id that was dropped
  // or zeroed on the way fails the comparisons below.
  id[15] = 1;
  event::FunctionCall call;
  call.function_name = "qor_write";
  call.args.push_back(p::Str{"a.txt"});
  call.kwargs.push_back({p::Str{"text"}, p::Str{"x"}});
  call.call_id = 3;
  call.method_call = true;
  call.object_id = id;
  ChildEvent c = carried(ProgressEvent{std::move(call), nullptr});
  ASSERT_TRUE(c.is<child::FunctionCall>());
  const auto& fc = c.as<child::FunctionCall>();
  EXPECT_EQ(fc.function_name, "qor_write");
  EXPECT_EQ(fc.call_id, 3u);
  EXPECT_EQ(fc.object_id, id);
  ASSERT_EQ(fc.args.size(), 1u);
  EXPECT_EQ(fc.args[0], interp::PlumoObject(p::Str{"a.txt"}));
  ASSERT_EQ(fc.kwargs.size(), 1u);
  EXPECT_EQ(fc.kwargs[0].value, interp::PlumoObject(p::Str{"x"}));

  ChildEvent slot =
      carried(ProgressEvent{event::NameLookup{"x", event::NameSlot{3, true}}, nullptr});
  EXPECT_EQ(slot.as<child::NameLookup>().name, "x");
  // A lookup by slot has no owning object, so the id must be absent here. The attribute lookup
  // that follows carries its owner's id as plain bytes.
  EXPECT_FALSE(slot.as<child::NameLookup>().object_id);
  ChildEvent attr = carried(
      ProgressEvent{event::NameLookup{"attr", event::AttributeOwner{"Host", id, false}}, nullptr});
  EXPECT_EQ(attr.as<child::NameLookup>().object_id, Bytes(id.begin(), id.end()));

  ChildEvent futures = carried(ProgressEvent{event::ResolveFutures{{1, 2}}, nullptr});
  EXPECT_EQ(futures.as<child::ResolveFutures>().pending_call_ids,
            (std::vector<std::uint32_t>{1, 2}));

  ChildEvent done = carried(ProgressEvent{event::Complete{p::Int{-5}}, nullptr});
  EXPECT_EQ(done.as<child::Complete>().value, interp::PlumoObject(p::Int{-5}));

  interp::RaisedException raised(interp::ExcType::UnicodeDecodeError, "can't decode");
  // The range 1 to 2 is half-open and picks out the single byte FF. The 61 before it is a valid
  // "a", so swapped or shifted offsets would show.
  raised.data =
      interp::make_unicode_decode_error("utf-8", Bytes{0x61, 0xFF}, 1, 2, "invalid start byte");
  interp::StackFrame frame;
  frame.filename = "<qor>";
  frame.start = {2, 1};
  frame.end = {2, 9};
  frame.frame_name = "<module>";
  frame.preview_line = std::make_shared<const std::string>("open(x).read()");
  raised.traceback.push_back(std::move(frame));
  ChildEvent err = carried(ProgressEvent{event::Error{std::move(raised)}, nullptr});
  ASSERT_TRUE(err.as<child::Error>().exception);
  // The decoded event holds the exception in its wire form. This call rebuilds the interpreter's
  // own record from it, which gives access to the summary, the traceback and the typed data.
  auto record = raised_exception_record(*err.as<child::Error>().exception);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->summary(), "UnicodeDecodeError: can't decode");
  ASSERT_EQ(record->traceback.size(), 1u);
  const interp::StackFrame& f = record->traceback[0];
  EXPECT_EQ(f.filename, "<qor>");
  EXPECT_EQ(f.start.line, 2u);
  EXPECT_EQ(f.end.column, 9u);
  EXPECT_EQ(f.frame_name, "<module>");
  ASSERT_TRUE(f.preview_line);
  EXPECT_EQ(*f.preview_line, "open(x).read()");
  ASSERT_TRUE(record->data);
  // std::get throws if the data came back as another alternative, so this line also checks that
  // the Unicode details kept their type.
  const auto& u = *std::get<std::unique_ptr<interp::UnicodeErrorData>>(*record->data);
  EXPECT_EQ(std::get<Bytes>(u.object), (Bytes{0x61, 0xFF}));
  EXPECT_EQ(u.start, 1u);
  EXPECT_EQ(u.end, 2u);
}

// A run of `source` on the worker's side, with its print() output buffered into events.
struct WorkerRun {
  explicit WorkerRun(std::string source) {
    auto prepared = interp::prepare_program(std::move(source), "<qor>", {});
    // A constructor cannot return a failure, and ASSERT macros do not work in one, so a script
    // that fails to prepare throws its summary and ends the test.
    if (!prepared) throw std::runtime_error(prepared.error().summary());
    ev = interp::start_run(std::move(*prepared), {}, interp::ResourceLimits{}, prints.writer());
  }
  // Answers the suspended event with a host request's bytes.
  std::string answer(const Bytes& body) {
    auto got = decode_run_answer(ev, body);
    // ev is left untouched on a refused reply, so the run is still suspended at the same event and
    // can be answered again.
    if (!got) return got.error();
    // The old event is moved into the resumed run and replaced by the next one. References taken
    // into ev before this call must not be used after it.
    ev = resume_with_answer(std::move(ev), std::move(*got), prints.writer());
    return "ok";
  }
  std::string printed() {
    // Taking the event empties the buffer. With nothing printed since the last call there is no
    // event, and the result is an empty string.
    auto body = prints.take_event();
    if (!body) return "";
    auto got = decode_child_event(*body);
    // A decode failure is returned as text, so it appears in the caller's comparison instead of
    // being lost.
    return got ? got->as<child::Print>().text : got.error().display();
  }
  WorkerPrintBuffer prints;
  ProgressEvent ev;
};

TEST(WireWorker, RepliesResumeTheRun) {
  WorkerRun run(
      "from pathlib import Path\n"
      "print('a', 'b')\n"
      "print(1)\n"
      "print(Path('x').exists())\n"
      "try:\n"
      "    Path('y').read_text()\n"
      "except FileNotFoundError as e:\n"
      "    print(e)\n"
      "try:\n"
      "    missing\n"
      "except NameError as e:\n"
      "    print(e)\n"
      "'done'\n");
  // The run stops first at Path('x').exists(), after two prints. The script's later stops are
  // read_text() and then the lookup of missing, and the replies below follow that order.
  ASSERT_TRUE(run.ev.is<event::OsCall>());
  // Prints before the event make one Print event; nothing is left after it.
  EXPECT_EQ(run.printed(), "a b\n1\n");
  EXPECT_EQ(run.printed(), "");
  std::uint32_t first = run.ev.as<event::OsCall>().call_id;
  EXPECT_EQ(run.answer(encode_call_reply_value(first, p::Bool{true})), "ok");
  ASSERT_TRUE(run.ev.is<event::OsCall>());
  std::uint32_t second = run.ev.as<event::OsCall>().call_id;
  // Call ids rise by one from one OS call to the next within a run.
  EXPECT_EQ(second, first + 1);
  interp::RaisedException missing(interp::ExcType::FileNotFoundError,
                                  "[Errno 2] No such file or directory: 'y'");
  // The exception reply is raised inside the script at read_text(), where its except clause
  // catches it and prints the message.
  EXPECT_EQ(run.answer(encode_call_reply_exception(second, missing)), "ok");
  ASSERT_TRUE(run.ev.is<event::NameLookup>());
  EXPECT_EQ(run.answer(encode_name_lookup_undefined()), "ok");
  ASSERT_TRUE(run.ev.is<event::Complete>());
  // printed() was not called during the last three resumes, so their three lines have gathered
  // into one event.
  EXPECT_EQ(run.printed(),
            "True\n[Errno 2] No such file or directory: 'y'\nname 'missing' is not defined\n");
}

TEST(WireWorker, RepliesOutOfTurnAreRefused) {
  WorkerRun run("from pathlib import Path\nPath('x').exists()\n");
  ASSERT_TRUE(run.ev.is<event::OsCall>());
  std::uint32_t id = run.ev.as<event::OsCall>().call_id;
  // CallResult arm 3 (a uint32), never sent by the host.
  Bytes arm3 = {0x22, 0x06, 0x08, static_cast<std::uint8_t>(id), 0x12, 0x02, 0x18, 0x01};
  // 22 is field 4, length-delimited, and 08 is its field 1, the call id. The id is written as one
  // byte with fixed lengths around it, which is valid only while it is below 128.
  Bytes no_result = {0x22, 0x02, 0x08, static_cast<std::uint8_t>(id)};
  Bytes empty_result = {0x22, 0x04, 0x08, static_cast<std::uint8_t>(id), 0x12, 0x00};
  struct Row {
    Bytes body;
    std::string text;
  };
  // Each row pairs a reply with its exact refusal. The last body announces three bytes after 22
  // but supplies two, hence the underflow. In the row before it, 0a 02 holds the two-letter type
  // name "No".
  std::vector<Row> rows = {
      {encode_call_reply_value(id + 8, p::None{}),
       "reply to call " + std::to_string(id + 8) + " while call " + std::to_string(id) + " waits"},
      {encode_name_lookup_undefined(),
       "unexpected NameLookupReply while the run waits for a call reply"},
      {encode_reset_request(), "unexpected Reset while the run waits for a call reply"},
      {Bytes{}, "unexpected a request without a kind while the run waits for a call reply"},
      {no_result, "call reply has no result"},
      {empty_result, "call reply has no result"},
      {arm3, "call result arm 3 is not supported"},
      {Bytes{0x22, 0x0a, 0x08, static_cast<std::uint8_t>(id), 0x12, 0x06, 0x12, 0x04, 0x0a, 0x02,
             'N', 'o'},
       "unknown exception type No"},
      {Bytes{0x22, 0x03, 0x12, 0x01},
       "failed to decode Protobuf message: WorkerRequest.kind: buffer underflow"},
  };
  for (const Row& row : rows) {
    // The decoder is called directly, not through answer(), so a reply accepted by mistake shows
    // up as "answered" without resuming the run and upsetting the later rows.
    auto got = decode_run_answer(run.ev, row.body);
    EXPECT_EQ(got ? std::string("answered") : got.error(), row.text);
  }
  // The run is still waiting and takes the right reply.
  EXPECT_EQ(run.answer(encode_call_reply_value(id, p::Bool{false})), "ok");
  EXPECT_TRUE(run.ev.is<event::Complete>());

  WorkerRun lookup("missing\n");
  ASSERT_TRUE(lookup.ev.is<event::NameLookup>());
  EXPECT_EQ(decode_run_answer(lookup.ev, encode_call_reply_value(0, p::None{})).error(),
            "unexpected CallReply while the run waits for a name lookup reply");
  // 2a 00 is field 5 with length 0: the right kind of reply for this wait, but with no answer
  // inside, so it gets its own message.
  EXPECT_EQ(decode_run_answer(lookup.ev, Bytes{0x2a, 0x00}).error(),
            "name lookup reply has no answer");
  // A value answers the lookup.
  Bytes value_reply = {0x2a, 0x04, 0x0a, 0x02, 0x28, 0x0e};
  // The reply has length 4 and sets its field 1 to a two-byte object, 28 0e, whose field 5 is the
  // varint 14. With a value for the name, the script runs to its end and raises no NameError.
  EXPECT_EQ(lookup.answer(value_reply), "ok");
  ASSERT_TRUE(lookup.ev.is<event::Complete>());
}

}  // namespace
}  // namespace qor::host
