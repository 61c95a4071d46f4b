// A worker's events as the host decodes them: every OS-call arm into its request, each decode
// refusal with its text after the enclosing fields (innermost first), the conversions' protocol
// failures, the recursion limit and the decode budget counted from the event, and the exception
// record an `Error` event gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qor/interpreter_host/interpreter_host.hpp"

namespace qor::host {
namespace {

namespace p = interp::plumo;
using interp::OsFunction;
using Bytes = std::vector<std::uint8_t>;

// Builds worker event bodies by hand and checks what the host makes of them. Messages are written
// from the inside out: one helper wraps a body in a numbered field, another joins fields, and the
// result goes through `decode_child_event`. An OS call then goes on to `os_call_request` and an
// exception to `raised_exception_record`, so a refusal can come from the decoder or from the
// conversion after it, and the expected text tells which. Other tests start from an event in
// memory, encode it, decode it and compare. The tests share no state and can run in any order.
Bytes field(std::uint32_t number, const Bytes& body) {
  Bytes out;
  WireWriter w{out};
  put_bytes_field(w, number, body.data(), body.size());
  return out;
}
// A zero is written out like any other value. The pending call ids test relies on that: `varint(1,
// 0)` has to add an element to the list.
Bytes varint(std::uint32_t number, std::uint64_t v) {
  Bytes out;
  WireWriter w{out};
  put_varint_field(w, number, v);
  return out;
}
// Keeps the parts in the order given. That order carries meaning where two arms of one message are
// joined, because the decoder lets the last one win.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Copies the bytes with no UTF-8 check, which lets the tests put ill-formed text into a string
// field.
Bytes str(std::uint32_t number, std::string_view s) {
  return field(number, Bytes(s.begin(), s.end()));
}
// Gives the body of a value message without a tag or length of its own, so callers wrap it in
// `field` wherever a message holds it.
Bytes value(const interp::PlumoObject& v) {
  Bytes out;
  encode_plumo(v, out);
  return out;
}
// An OS call is field 3 of the event. Its call id is field 1 and sits next to the arm, so `arm`
// must already carry its own field number.
Bytes os_call(std::uint32_t call_id, const Bytes& arm) {
  return field(3, cat({varint(1, call_id), arm}));
}

// Success becomes the text "ok", so a table row can expect acceptance with the same string
// comparison that checks a refusal. It stops after decoding and never runs the conversion to a
// request.
std::string decode_error(const Bytes& body) {
  auto r = decode_child_event(body);
  if (r) return "ok";
  return r.error().display();
}

// A request as one readable line: its Python name and its fields.
std::string describe(const interp::OsCallRequest& r) {
  namespace a = interp::os_args;
  // The name has to be part of the line because several calls share one argument type.
  // `Path.exists a` and `Path.unlink a` differ in nothing else.
  std::string out(r.name());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Argument types without a branch in this chain add nothing, which is why `os.environ` and
        // `date.today` come out as the bare name. A new argument type with fields needs a branch
        // here, or its fields go unchecked.
        if constexpr (std::is_same_v<T, a::PathOnly>) {
          out += " " + x.path;
        } else if constexpr (std::is_same_v<T, a::PathText>) {
          out += " " + x.path + " text:" + x.data;
        } else if constexpr (std::is_same_v<T, a::PathBytes>) {
          out += " " + x.path + " bytes:" + std::string(x.data.begin(), x.data.end());
        } else if constexpr (std::is_same_v<T, a::Open>) {
          out += " " + x.path + " mode:" + std::string(interp::file_mode_text(x.mode));
        } else if constexpr (std::is_same_v<T, a::Mkdir>) {
          out += " " + x.path + (x.parents ? " parents" : "") + (x.exist_ok ? " exist_ok" : "");
        } else if constexpr (std::is_same_v<T, a::Rename>) {
          out += " " + x.src + " -> " + x.dst;
        } else if constexpr (std::is_same_v<T, a::Getenv>) {
          out += " " + x.key + " default:" + x.fallback.debug_text();
        } else if constexpr (std::is_same_v<T, a::DateTimeNow>) {
          // Whether a time zone is present decides the text, not its offset, so an offset of zero
          // would print " tz:0" and not " naive".
          out += x.tz ? " tz:" + std::to_string(x.tz->offset_seconds) : " naive";
        }
      },
      r.args());
  return out;
}

// The request an OsCall event body becomes, or the failure's display.
std::string request_of(const Bytes& body) {
  // Runs both stages in turn. A decode refusal returns here with its own display text, and a
  // conversion refusal returns further down with a different prefix, so the caller's expected
  // string also fixes the stage that refused.
  auto ev = decode_child_event(body);
  if (!ev) return ev.error().display();
  if (!ev->is<child::OsCall>()) return "not an OsCall";
  // The arm is moved out of the event, so `ev` must not be read after this call. That is also why
  // the kind is checked first.
  auto r = os_call_request(std::move(ev->as<child::OsCall>()));
  if (!r) return r.error().display();
  return describe(*r);
}

TEST(WireEvents, EveryOsCallArmBecomesItsRequest) {
  struct Row {
    Bytes arm;
    std::string request;
  };
  // Fields 2 to 13 carry the path directly as the arm's string. From field 14 on the arm is a
  // message of its own, with the path, key or source name in its field 1 where it has one. Fields
  // 22 to 24 with an empty body show that an arm without content still selects its call.
  std::vector<Row> rows = {
      {str(2, "a"), "Path.exists a"},
      {str(3, "a"), "Path.is_file a"},
      {str(4, "a"), "Path.is_dir a"},
      {str(5, "a"), "Path.is_symlink a"},
      {str(6, "a"), "Path.read_text a"},
      {str(7, "a"), "Path.read_bytes a"},
      {str(8, "a"), "Path.stat a"},
      {str(9, "a"), "Path.iterdir a"},
      {str(10, "a"), "Path.resolve a"},
      {str(11, "a"), "Path.absolute a"},
      {str(12, "a"), "Path.unlink a"},
      {str(13, "a"), "Path.rmdir a"},
      {field(14, cat({str(1, "a"), str(2, "t")})), "Path.write_text a text:t"},
      {field(15, cat({str(1, "a"), str(2, "t")})), "Path.append_text a text:t"},
      {field(16, cat({str(1, "a"), str(2, "b")})), "Path.write_bytes a bytes:b"},
      {field(17, cat({str(1, "a"), str(2, "b")})), "Path.append_bytes a bytes:b"},
      {field(18, cat({str(1, "a"), str(2, "rb")})), "open a mode:rb"},
      {field(18, cat({str(1, "a"), str(2, "a")})), "open a mode:a"},
      {field(19, cat({str(1, "d"), varint(2, 1), varint(3, 1)})), "Path.mkdir d parents exist_ok"},
      {field(19, str(1, "d")), "Path.mkdir d"},
      {field(20, cat({str(1, "s"), str(2, "t")})), "Path.rename s -> t"},
      {field(21, cat({str(1, "HOME"), field(2, value(p::None{}))})), "os.getenv HOME default:None"},
      {field(22, {}), "os.environ"},
      {field(23, {}), "date.today"},
      {field(24, {}), "datetime.now naive"},
      // The time zone is taken as sent: no range check.
      {field(24, field(1, varint(1, 90000))), "datetime.now tz:90000"},
      // An empty path arm is an empty path.
      {str(12, ""), "Path.unlink "},
  };
  for (const Row& row : rows) {
    std::string got = request_of(os_call(7, row.arm));
    // The names are the interpreter's; compare the kind and the fields.
    EXPECT_EQ(got, row.request) << "arm field " << int(row.arm[0] >> 3);
  }
  // The call id travels beside the arm; the last arm wins.
  auto ev = decode_child_event(os_call(9, cat({str(2, "x"), str(12, "y")})));
  ASSERT_TRUE(ev);
  // The call id is read before the next statement moves the arm out of the event.
  EXPECT_EQ(ev->as<child::OsCall>().call_id, 9u);
  EXPECT_EQ(describe(*os_call_request(std::move(ev->as<child::OsCall>()))), "Path.unlink y");
}

TEST(WireEvents, ConversionFailuresAreProtocolFailures) {
  struct Row {
    Bytes body;
    std::string display;
  };
  // Each of these bodies gets through `decode_child_event` and is refused by `os_call_request`.
  // For `Getenv` an absent default and a default without an arm give different texts: the first
  // names `Getenv.default`, the second `PlumoObject.kind`. A file mode travels as plain text, so
  // `r+` and a missing mode are found only at this stage.
  std::vector<Row> rows = {
      {field(3, varint(1, 1)), "Plumo worker Protocol failure: OS call has no typed arm"},
      {os_call(1, field(21, str(1, "HOME"))),
       "Plumo worker Protocol failure: missing required field Getenv.default"},
      {os_call(1, field(21, cat({str(1, "HOME"), field(2, {})}))),
       "Plumo worker Protocol failure: missing required field PlumoObject.kind"},
      // A default with only an unknown field has no arm either.
      {os_call(1, field(21, cat({str(1, "HOME"), field(2, varint(10, 1))}))),
       "Plumo worker Protocol failure: missing required field PlumoObject.kind"},
      {os_call(1, field(18, cat({str(1, "a"), str(2, "r+")}))),
       "Plumo worker Protocol failure: invalid file mode r+"},
      {os_call(1, field(18, str(1, "a"))), "Plumo worker Protocol failure: invalid file mode "},
  };
  for (const Row& row : rows) EXPECT_EQ(request_of(row.body), row.display);
}

TEST(WireEvents, DecodeRefusalsNameTheirEnclosingFieldsInnermostFirst) {
  const std::string prefix = "failed to decode Protobuf message: ";
  Bytes leap_day = value(p::Date{1900, 2, 29});
  // A Uuid message whose only field holds 15 bytes, one short of the 16 that are required.
  Bytes uuid15 = field(1, Bytes(15, 0xAB));
  // 1900 divides by 100 but not by 400, so its February has 28 days and day 29 is out of range.
  // The year and month are valid, which leaves the day as the only reason to refuse.
  Bytes date_1900 = field(17, cat({varint(1, 1900), varint(2, 2), varint(3, 29)}));
  struct Row {
    Bytes body;
    std::string display;
  };
  // Each refusal collects the enclosing fields on its way out. For the first row the date is
  // refused inside `PlumoObject.kind`, then `Complete.value` is added, then `ChildEvent.kind`. In
  // the text bytes, 0xC3 opens a two-byte character that 0x28 cannot finish. The single 0x80 in
  // the call ids promises another varint byte that never comes, hence the underflow. The row with
  // `1ull << 40` puts a number wider than 32 bits deep inside the exception and expects it to be
  // accepted.
  std::vector<Row> rows = {
      {field(6, field(1, date_1900)),
       "PlumoObject.kind: Complete.value: ChildEvent.kind: invalid value for Date.day: 29 is "
       "outside the range 1..=28"},
      {field(2, cat({str(1, "qor_read"), field(5, uuid15)})),
       "FunctionCall.object_id: ChildEvent.kind: invalid value for FunctionCall.object_id: uuid "
       "must be 16 bytes, got 15"},
      {field(2, field(2, {})),
       "FunctionCall.args: ChildEvent.kind: missing required field PlumoObject.kind"},
      {field(2, field(3, field(1, value(p::Str{"k"})))),
       "FunctionCall.kwargs: ChildEvent.kind: missing required field Pair.value"},
      {field(2, field(3, cat({field(1, value(p::Str{"k"})), field(2, date_1900)}))),
       "PlumoObject.kind: Pair.value: FunctionCall.kwargs: ChildEvent.kind: invalid value for "
       "Date.day: 29 is outside the range 1..=28"},
      {field(1, cat({varint(1, 1), field(2, {0xC3, 0x28})})),
       "Print.text: ChildEvent.kind: invalid string value: data is not UTF-8 encoded"},
      {varint(6, 1), "ChildEvent.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {os_call(1, field(21, cat({str(1, "K"), field(2, field(21, varint(1, 90000)))}))),
       "PlumoObject.kind: Getenv.default: OsCall.call: ChildEvent.kind: invalid value for "
       "TimeZone.offset_seconds: 90000 is outside the range -86399..=86399"},
      {os_call(1, varint(14, 1)),
       "OsCall.call: ChildEvent.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {field(7, field(1, field(3, field(2, varint(1, 1ull << 40))))), "ok"},
      {field(7, field(1, str(1, "\xFF"))),
       "RaisedException.exc_type: Error.exception: ChildEvent.kind: invalid string value: data "
       "is not UTF-8 encoded"},
      {field(5, field(1, {0x80})),
       "ResolveFutures.pending_call_ids: ChildEvent.kind: buffer underflow"},
      {str(22, "\xFF"),
       "ChildEvent.restored_script_name: invalid string value: data is not UTF-8 encoded"},
  };
  (void)leap_day;
  for (const Row& row : rows) {
    std::string got = decode_error(row.body);
    // The shared prefix is added only for refusals, since `decode_error` returns a bare "ok"
    // otherwise.
    EXPECT_EQ(got, row.display == "ok" ? "ok" : prefix + row.display);
  }
}

// A `Complete` whose value nests `lists` lists around `leaf`: the event's own message levels are
// Complete (1), the value (2), two per list, and one for a leaf that is a message.
Bytes nested_complete(int lists, const Bytes& leaf) {
  Bytes v = leaf;
  // Each turn makes the value so far an item (field 1) of a list, then makes that list the arm
  // (field 11) of a new value. That adds two message levels per turn, from the inside out.
  for (int i = 0; i < lists; ++i) v = field(11, field(1, v));
  return field(6, field(1, v));
}

TEST(WireEvents, RecursionLimitCountsFromTheEvent) {
  // An int is a plain varint and adds no message level. None is an empty message and adds one, so
  // the two leaves fall on either side of the limit with the same number of lists.
  Bytes int_leaf = value(p::Int{1});
  Bytes none_leaf = value(p::None{});
  // 2 + 2 × 49 = 100 levels.
  EXPECT_EQ(decode_error(nested_complete(49, int_leaf)), "ok");
  // With a None leaf (an empty message): 101 levels.
  auto deep = decode_child_event(nested_complete(49, none_leaf));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description, "recursion limit reached");
  // The fields are stored innermost first, so the last entry is the outermost one.
  EXPECT_EQ(deep.error().fields.back(), "ChildEvent.kind");
  // A group skipped inside the event counts its nesting too.
  Bytes groups;
  // The groups are never closed, so the nesting check has to act before the input runs out for
  // this text to appear.
  for (int i = 0; i < 200; ++i) groups.push_back(0x7B);  // field 15, start group
  EXPECT_EQ(decode_child_event(groups).error().description, "recursion limit reached");
}

TEST(WireEvents, DecodeBudgetChargesEveryValue) {
  p::List list;
  for (int i = 0; i < 10; ++i) list.items.push_back(p::Str{"0123456789"});
  Bytes body = field(6, field(1, value(interp::PlumoObject(std::move(list)))));
  // 11 values: 10 strings of 72 + 10 bytes and the list of 72.
  WireDecodeState enough{11 * 72 + 100};
  EXPECT_TRUE(decode_child_event(body, enough));
  EXPECT_EQ(enough.budget_left, 0u);
  // With 891 the same body is refused. The expected chain has no `ValueList.items` in it, so the
  // refusal is reported for the list as a whole and not for one of its strings.
  WireDecodeState short_by_one{11 * 72 + 99};
  auto over = decode_child_event(body, short_by_one);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "failed to decode Protobuf message: PlumoObject.kind: Complete.value: "
            "ChildEvent.kind: frame exceeds decode memory budget");
}

TEST(WireEvents, PendingCallIdsPackedAndUnpackedAlike) {
  // The bytes 0x96 0x01 are one varint: 0x16 is 22, plus 1 × 128 gives 150. The closing 0x00 is a
  // third id, not padding.
  Bytes packed = field(5, field(1, {0x01, 0x96, 0x01, 0x00}));
  Bytes unpacked = field(5, cat({varint(1, 1), varint(1, 150), varint(1, 0)}));
  // One id with its own tag is followed by a packed run of two. The decoder must append to what it
  // already has, in order of arrival, and not replace it.
  Bytes mixed = field(5, cat({varint(1, 1), field(1, {0x96, 0x01, 0x00})}));
  for (const Bytes& body : {packed, unpacked, mixed}) {
    auto ev = decode_child_event(body);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->as<child::ResolveFutures>().pending_call_ids,
              (std::vector<std::uint32_t>{1, 150, 0}));
    // Written back packed, as proto3 writes a repeated scalar.
    EXPECT_EQ(encode_child_event(*ev), packed);
  }
}

TEST(WireEvents, EveryKindAndTheFieldsBesideItRoundTrip) {
  interp::BoundaryId id{};
  // Sixteen different byte values, so a swapped or dropped byte in the id shows in the comparison.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  std::vector<ChildEvent> events;
  // Wraps a bare kind in an event whose other fields stay unset. The event without a kind is built
  // separately below.
  auto add = [&](ChildEventKind kind) {
    ChildEvent ev;
    ev.kind = std::move(kind);
    events.push_back(std::move(ev));
  };
  add(child::Print{1, "héllo\n"});
  add(child::Print{-1, ""});
  {
    child::FunctionCall c;
    c.function_name = "qor_write";
    c.args.push_back(p::Str{"a.txt"});
    c.kwargs.push_back({p::Str{"text"}, p::Bytes{{0, 1}}});
    // The largest 32-bit value, which must survive the trip without being cut or read as negative.
    c.call_id = 4294967295u;
    c.object_id = id;
    add(std::move(c));
  }
  add(child::OsCall{3, os_arm::Getenv{"K", true, interp::PlumoObject(p::Int{-7})}});
  // An OS call without an arm is a valid event to the decoder. It is `os_call_request` that
  // refuses it later.
  add(child::OsCall{0, std::nullopt});
  add(child::NameLookup{"x", Bytes{1, 2, 3}});
  add(child::ResolveFutures{{5, 6}});
  add(child::Complete{true, std::nullopt});
  add(child::Complete{false, std::nullopt});
  add(child::Complete{true, interp::PlumoObject(p::Tuple{})});
  {
    WireRaisedException e;
    e.exc_type = "NotAKind";  // decoded as sent; the run loop refuses it
    // The message is set but empty, which is not the same as having no message.
    e.message = "";
    // The end position and the preview are absent. Decoding accepts that, while
    // `raised_exception_record` would refuse the frame for its missing end.
    e.traceback.push_back(
        {"<qor>", WireCodeLoc{1, 2}, std::nullopt, "f", std::nullopt, true, false});
    e.data = WireExcData(WireJsonErrorData{"m", "doc", 1, 2, 3});
    add(child::Error{std::move(e)});
  }
  add(child::Error{std::nullopt});
  add(child::Error{std::nullopt, true});
  add(child::TypingError{"t"});
  add(child::DumpResult{{9}});
  add(child::Ack{});
  add(child::FatalError{"boom"});
  add(child::ShutdownDump{Bytes{}});
  add(child::ShutdownDump{std::nullopt});
  // The fields beside the kind travel without one. The zero duration and the empty script name are
  // set on purpose, as those are the values an encoder could mistake for unset.
  ChildEvent extras;
  extras.total_execution_micros = 12;
  extras.max_duration_micros = 0;
  extras.restored_script_name = "";
  extras.max_suspensions = 3;
  events.push_back(std::move(extras));
  for (const ChildEvent& ev : events) {
    Bytes body = encode_child_event(ev);
    auto back = decode_child_event(body);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->kind_field(), ev.kind_field());
    // The comparison is made on the bytes encoded again, so the decoder has to keep whatever the
    // encoder wrote, whichever kind the event has.
    EXPECT_EQ(encode_child_event(*back), body);
  }
  // Ack is the empty message of field 10; an event without a kind is the empty body.
  EXPECT_EQ(encode_ack_event(), (Bytes{0x52, 0x00}));
  auto none = decode_child_event(Bytes{});
  ASSERT_TRUE(none);
  // Zero is the kind number of an event that has no kind.
  EXPECT_EQ(none->kind_field(), 0u);
  // Unknown fields, inside and outside the kind, are skipped.
  auto skipped = decode_child_event(
      cat({varint(99, 1), field(1, cat({varint(1, 1), str(2, "t"), str(9, "?")}))}));
  ASSERT_TRUE(skipped);
  // Field 99 lies outside the kind and field 9 inside `Print`. The text next to them must still
  // arrive.
  EXPECT_EQ(skipped->as<child::Print>().text, "t");
}

// Field 2 of `Error` marks an exception raised while the program was prepared; an event
// without it (every exception of a running program) reads as not preparing.
TEST(WireEvents, ErrorRaisedWhilePreparing) {
  ChildEvent ev;
  ev.kind = child::Error{WireRaisedException{"SyntaxError", "bad", {}, {}}, true};
  const Bytes body = encode_child_event(ev);
  // 0x10 is field 2 as a varint and 0x01 is true. The check on the last two bytes works because
  // the mark is written after the exception, and the kind ends the body when no other event field
  // is set.
  EXPECT_EQ(Bytes(body.end() - 2, body.end()), (Bytes{0x10, 0x01}));
  auto back = decode_child_event(body);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->as<child::Error>().preparing);
  // Only the exception's type name is sent here, so the mark is truly absent and not sent as
  // false.
  auto running = decode_child_event(field(7, field(1, str(1, "KeyError"))));
  ASSERT_TRUE(running) << running.error().display();
  EXPECT_FALSE(running->as<child::Error>().preparing);
  // A field 2 of the wrong wire type is refused.
  EXPECT_NE(decode_error(field(7, str(2, "x"))).find("Error.preparing"), std::string::npos);
}

// A str holding lone surrogates (the interpreter's three-byte forms, here U+DCFF) is not strict
// UTF-8: it travels in the bytes field beside its string field and comes back unchanged, while
// strict text keeps its string field, and the string field itself still refuses surrogates.
TEST(WireEvents, LoneSurrogatesTravelBesideTheirStringFields) {
  // The literal is split because a hex escape takes every hex digit that follows it. Joined up,
  // the `b` would be read as part of `\xBF`.
  const std::string lone =
      "a\xED\xB3\xBF"
      "b";
  ChildEvent print;
  print.kind = child::Print{1, lone};
  const Bytes print_body = encode_child_event(print);
  // The text moves from field 2 to field 3 and field 2 is not written at all, so a message carries
  // one form or the other.
  EXPECT_EQ(print_body, field(1, cat({varint(1, 1), str(3, lone)})));
  auto back = decode_child_event(print_body);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->as<child::Print>().text, lone);
  print.kind = child::Print{1, "plain"};
  EXPECT_EQ(encode_child_event(print), field(1, cat({varint(1, 1), str(2, "plain")})));

  // Both forms appear in one list, so the choice between the two fields has to be made for each
  // text separately.
  std::vector<interp::PlumoObject> items;
  items.emplace_back(p::Str{lone});
  items.emplace_back(p::Str{"ok"});
  items.emplace_back(p::Exception{interp::ExcType::ValueError, lone});
  const interp::PlumoObject result(p::List{std::move(items)});
  ChildEvent complete;
  // A clone is sent so that `result` stays whole for the comparison after decoding.
  complete.kind = child::Complete{true, result.clone()};
  auto done = decode_child_event(encode_child_event(complete));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done->as<child::Complete>().value, result);
  // For a str value the pair is field 8 for strict text and field 31 for text with lone
  // surrogates.
  EXPECT_EQ(value(p::Str{lone}), str(31, lone));

  // The same text goes into the message, a frame's preview line and the object of a Unicode error,
  // three places that each need their own second field.
  WireRaisedException raised{"ValueError", lone, {}, {}};
  raised.traceback.push_back(
      {"<qor>", WireCodeLoc{1, 1}, WireCodeLoc{1, 2}, "f", lone, false, false});
  raised.data = WireExcData(WireUnicodeErrorData{"ascii", lone, 1, 2, "ordinal not in range(128)"});
  ChildEvent error;
  error.kind = child::Error{raised};
  auto failed = decode_child_event(encode_child_event(error));
  ASSERT_TRUE(failed) << failed.error().display();
  const WireRaisedException& got = *failed->as<child::Error>().exception;
  EXPECT_EQ(got.message, lone);
  EXPECT_EQ(got.traceback.at(0).preview_line, lone);
  // `std::get` also checks the alternative: the object must come back as text, not as bytes, and
  // would throw if it did not.
  EXPECT_EQ(std::get<std::string>(std::get<WireUnicodeErrorData>(*got.data).object), lone);

  // The string fields stay strict, and the surrogate fields take nothing else that is not UTF-8.
  EXPECT_EQ(decode_error(field(1, str(2, lone))),
            "failed to decode Protobuf message: Print.text: ChildEvent.kind: invalid string value: "
            "data is not UTF-8 encoded");
  // Byte 0xFF cannot occur in UTF-8, nor in a three-byte surrogate form, so the looser field
  // refuses it too, with a text of its own.
  EXPECT_EQ(decode_error(field(1, str(3, "\xFF"))),
            "failed to decode Protobuf message: Print.surrogate_text: ChildEvent.kind: invalid "
            "surrogate text value: data is not UTF-8 with lone surrogates");
  EXPECT_NE(decode_error(field(6, field(1, str(8, lone)))).find("invalid string value"),
            std::string::npos);
}

TEST(WireEvents, ExceptionRecordOfAnErrorEvent) {
  // A code location is a line followed by a column. Every frame shares the remaining fields, so a
  // row differs only in its positions and preview.
  auto frame = [](WireCodeLoc start, WireCodeLoc end, std::optional<std::string> preview) {
    return WireStackFrame{"<qor>", start, end, "f", std::move(preview), false, false};
  };
  struct Row {
    WireRaisedException e;
    std::string outcome;
  };
  // An exception that passes gives its summary: the type and message, or the type alone without a
  // message. Type names are matched with case, so `keyerror` is unknown.
  std::vector<Row> rows;
  rows.push_back({{"KeyError", "k", {}, {}}, "KeyError: k"});
  rows.push_back({{"json.JSONDecodeError", std::nullopt, {}, {}}, "json.JSONDecodeError"});
  rows.push_back({{"keyerror", "k", {}, {}}, "unknown exception type keyerror"});
  rows.push_back({{"ValueError", "v", {frame({1, 7}, {1, 5}, "abcdef")}, {}},
                  "invalid value for StackFrame.end.column: 5 is before start column 7"});
  // The preview has 6 characters and the end column may go up to 6 + 2 = 8, so 9 is the first one
  // refused.
  rows.push_back({{"ValueError", "v", {frame({1, 1}, {1, 9}, "abcdef")}, {}},
                  "invalid value for StackFrame.end.column: 9 is beyond the 6-character preview "
                  "line"});
  // Up to the preview's length plus two, and in characters.
  rows.push_back(
      {{"ValueError", "v", {frame({1, 1}, {1, 8}, "ééééé\xC3\xA9")}, {}}, "ValueError: v"});
  // On different lines, or without a preview, the columns are not compared.
  rows.push_back({{"ValueError", "v", {frame({1, 7}, {2, 5}, "abcdef")}, {}}, "ValueError: v"});
  rows.push_back({{"ValueError", "v", {frame({1, 7}, {1, 5}, std::nullopt)}, {}}, "ValueError: v"});
  // Equal start and end columns are accepted, as only an end before its start is refused.
  rows.push_back({{"ValueError", "v", {frame({1, 1}, {1, 1}, "a")}, {}}, "ValueError: v"});
  {
    // The frame is built whole and then loses its start, because both positions are optional in
    // the wire form and required only by this conversion.
    WireRaisedException e{"ValueError", "v", {frame({1, 1}, {1, 1}, std::nullopt)}, {}};
    e.traceback[0].start.reset();
    rows.push_back({std::move(e), "missing required field StackFrame.start"});
  }
  {
    WireRaisedException e{"ValueError", "v", {frame({1, 1}, {1, 1}, std::nullopt)}, {}};
    e.traceback[0].end.reset();
    rows.push_back({std::move(e), "missing required field StackFrame.end"});
  }
  for (const Row& row : rows) {
    auto r = raised_exception_record(row.e);
    // The error of this conversion is plain text without a chain of fields, so it compares
    // directly with the same column as the summary.
    EXPECT_EQ(r ? r->summary() : r.error(), row.outcome);
  }
}

TEST(WireEvents, ExceptionDataKeptOnlyWhenWellFormed) {
  auto unicode = [](std::variant<std::monostate, Bytes, std::string> object, std::uint64_t start,
                    std::uint64_t end) {
    return WireExcData(WireUnicodeErrorData{"utf-8", std::move(object), start, end, "bad"});
  };
  struct Row {
    WireExcData data;
    bool kept;
  };
  std::vector<Row> rows;
  // The range must satisfy start < end ≤ length. With two bytes, 0 to 1 and 1 to 2 fit, while 1 to
  // 3 runs past the end and 1 to 1 is empty.
  rows.push_back({unicode(Bytes{0xFF, 0xFE}, 0, 1), true});
  rows.push_back({unicode(Bytes{0xFF, 0xFE}, 1, 2), true});
  rows.push_back({unicode(Bytes{0xFF, 0xFE}, 1, 3), false});  // end beyond the bytes
  rows.push_back({unicode(Bytes{0xFF, 0xFE}, 1, 1), false});  // start equal to end
  rows.push_back({unicode(std::string("éé"), 0, 2), true});   // characters, not bytes
  // The text is four bytes long but only two characters, so an end of 3 is too large.
  rows.push_back({unicode(std::string("éé"), 0, 3), false});
  rows.push_back({unicode(std::monostate{}, 0, 1), false});
  // The range 0 to 1 is fine here, which leaves the size as the only reason: 65537 bytes is one
  // more than 64 KiB.
  rows.push_back({unicode(Bytes(65537, 0), 0, 1), false});
  // The position may equal the document's length, 3 for "abc", but not pass it.
  rows.push_back({WireExcData(WireJsonErrorData{"m", "abc", 3, 1, 1}), true});
  rows.push_back({WireExcData(WireJsonErrorData{"m", "abc", 4, 1, 1}), false});
  // With no document there is no length to compare with, so a position of 99 is kept. The two
  // numbers after the position must still be at least 1, as the next rows show.
  rows.push_back({WireExcData(WireJsonErrorData{"m", std::nullopt, 99, 1, 1}), true});
  rows.push_back({WireExcData(WireJsonErrorData{"m", std::nullopt, 0, 0, 1}), false});
  rows.push_back({WireExcData(WireJsonErrorData{"m", std::nullopt, 0, 1, 0}), false});
  rows.push_back({WireExcData(WireJsonErrorData{std::string(65537, 'm'), {}, 0, 1, 1}), false});
  rows.push_back({WireExcData(std::monostate{}), false});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(well_formed_exception_data(rows[i].data).has_value(), rows[i].kept) << "row " << i;
  }
}

}  // namespace
}  // namespace qor::host
