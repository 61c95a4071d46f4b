/*
 * Turns request bytes into WorkerRequest values and back, and turns the interpreter's progress
 * events into the event bytes a worker sends. Each request message is read by its own lambda,
 * driven by one shared field loop, and the encoder mirrors the same field numbers. When a run
 * suspends, child_event_of builds the outgoing event, and decode_run_answer later checks the reply
 * against that same suspended event. The caller must therefore keep the event until
 * resume_with_answer consumes it together with the accepted answer. Printed text takes a separate
 * path: it gathers in WorkerPrintBuffer until take_event drains it.
 */
#include "qor/interpreter_host/wire_worker.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter_host/wire_value.hpp"
#include "qor/try.hpp"

namespace qor::host {

namespace {

using interp::PlumoObject;
using Key = WireReader::Key;
namespace event = interp::event;

// Drives the decoding of one message: `f` gets each key and either reads the payload and returns
// true, or returns false without touching it. Returning false after reading would make skip run
// over the next field, and returning true without reading would make the payload parse as a key.
// The first failure ends the loop.
template <class F>
WireResult<void> each_field(WireReader& body, F&& f) {
  while (!body.done()) {
    Key k = QOR_TRY(body.key());
    bool known = QOR_TRY(f(k));
    if (!known) QOR_TRY(body.skip(k));
  }
  return {};
}

// Reads a message whose presence is the whole information. Fields inside it are skipped one by
// one, so a malformed one still fails the decode.
WireResult<void> empty_message(WireReader& in, WireType type) {
  WireReader sub = QOR_TRY(in.message(type));
  return each_field(sub, [](Key) -> WireResult<bool> { return false; });
}

// ---- decoding the requests ----------------------------------------------------------------

WireResult<request::RunLimits> read_limits(WireReader& b) {
  request::RunLimits l;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    // The switch only picks the destination, so the one varint read below serves all five limits.
    // A limit that is absent stays nullopt, while one sent as 0 is stored as an engaged 0; a
    // repeated field keeps its last value.
    std::optional<std::uint64_t>* slot = nullptr;
    switch (k.field) {
      case 1:
        slot = &l.max_duration_micros;
        break;
      case 2:
        slot = &l.max_memory_bytes;
        break;
      case 3:
        slot = &l.field3;
        break;
      case 4:
        slot = &l.max_recursion_depth;
        break;
      case 5:
        slot = &l.max_suspensions;
        break;
      default:
        // Returned before the varint read, so the payload of an unknown field is still there for
        // each_field to skip.
        return false;
    }
    *slot = QOR_TRY(b.varint_field(k.type));
    return true;
  }));
  return l;
}

// Fields may come in any order, and a repeated one overwrites the earlier value. Absent fields
// keep the defaults of request::Configure; none is reported as missing here.
WireResult<request::Configure> read_configure(WireReader& b) {
  request::Configure c;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        c.script_name = QOR_TRY(within(b.string_field(k.type), "Configure", "script_name"));
        break;
      case 2: {
        WireReader sub = QOR_TRY(within(b.message(k.type), "Configure", "limits"));
        // A second limits message replaces the first as a whole instead of merging into it: a
        // limit given only in the first one is lost.
        c.limits = QOR_TRY(within(read_limits(sub), "Configure", "limits"));
        break;
      }
      case 3:
        c.field3 = QOR_TRY(b.varint_field(k.type)) != 0;
        break;
      case 4:
        c.field4 = QOR_TRY(b.string_field(k.type));
        break;
      case 5:
        c.version = QOR_TRY(within(b.string_field(k.type), "Configure", "version"));
        break;
      case 6:
        c.field6 = static_cast<std::uint32_t>(QOR_TRY(b.varint_field(k.type)));
        break;
      case 7:
        // The varint arrives as 64 unsigned bits and the cast keeps the low 32, so a sign-extended
        // negative comes back right: 0xFFFFFFFFFFFFFFFF becomes -1.
        c.field7 = static_cast<std::int32_t>(QOR_TRY(b.varint_field(k.type)));
        break;
      case 8:
        c.field8 = QOR_TRY(b.varint_field(k.type)) != 0;
        break;
      case 9:
        // Larger varints are cut to their low 32 bits, not rejected: 4294967301 (2^32 + 5) is
        // stored as 5.
        c.field9 = static_cast<std::uint32_t>(QOR_TRY(b.varint_field(k.type)));
        break;
      default:
        return false;
    }
    return true;
  }));
  return c;
}

// A value field that is present must carry an arm, but a missing one is not an error at this
// level: `in.value` simply stays unset.
WireResult<request::RunInput> read_run_input(WireReader& b) {
  request::RunInput in;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      in.name = QOR_TRY(within(b.string_field(k.type), "RunInput", "name"));
    else if (k.field == 2)
      in.value = QOR_TRY(within(read_required_plumo(b, k.type), "RunInput", "value"));
    else
      return false;
    return true;
  }));
  return in;
}

WireResult<request::Run> read_run(WireReader& b) {
  request::Run r;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1) {
      r.code = QOR_TRY(within(b.string_field(k.type), "Run", "code"));
    } else if (k.field == 2) {
      WireReader sub = QOR_TRY(within(b.message(k.type), "Run", "inputs"));
      // Inputs are appended in wire order, and two inputs with the same name are both kept.
      r.inputs.push_back(QOR_TRY(within(read_run_input(sub), "Run", "inputs")));
    } else if (k.field == 3) {
      r.field3 = QOR_TRY(b.varint_field(k.type)) != 0;
    } else {
      return false;
    }
    return true;
  }));
  return r;
}

// Shared by the call and lookup replies, which both carry an exception as a nested message. The
// caller has read the key but not the payload.
WireResult<WireRaisedException> read_exception_arm(WireReader& b, Key k) {
  WireReader sub = QOR_TRY(b.message(k.type));
  return read_raised_exception(sub);
}

// Decodes two levels in one function: the outer loop reads the reply, the inner one the CallResult
// nested in field 2. An absent result and an empty one are both accepted here; run_answer is what
// refuses them.
WireResult<request::CallReply> read_call_reply(WireReader& b) {
  request::CallReply r;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1) {
      r.call_id = static_cast<std::uint32_t>(QOR_TRY(b.varint_field(k.type)));
      return true;
    }
    if (k.field != 2) return false;
    WireReader res = QOR_TRY(within(b.message(k.type), "CallReply", "result"));
    // Set as soon as the message is seen, before any arm is read, so a result without an arm still
    // counts as present and is written back as an empty message by put_request.
    r.result_present = true;
    QOR_TRY(within(
        each_field(res,
                   [&](Key a) -> WireResult<bool> {
                     if (a.field == 1) {
                       // Must read from `res`, not `b`: the inner loop advances `res`, and the
                       // payload belongs to it. If several arms are sent, the last one wins.
                       r.result =
                           QOR_TRY(within(read_required_plumo(res, a.type), "CallResult", "kind"));
                     } else if (a.field == 2) {
                       r.result = QOR_TRY(within(read_exception_arm(res, a), "CallResult", "kind"));
                     } else if (a.field >= 3 && a.field <= 5) {
                       // The payload is dropped and only the arm's number survives. Arm 4, for
                       // example, becomes UnsentArm{4}, which run_answer later refuses with "call
                       // result arm 4 is not supported".
                       QOR_TRY(res.skip(a));
                       r.result = request::UnsentArm{a.field};
                     } else {
                       return false;
                     }
                     return true;
                   }),
        "CallReply", "result"));
    return true;
  }));
  return r;
}

// The three arms share one `answer`, so the last arm on the wire decides. With no arm, `answer`
// keeps its initial state and run_answer reports that the reply has no answer.
WireResult<request::NameLookupReply> read_lookup_reply(WireReader& b) {
  request::NameLookupReply r;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1) {
      r.answer = QOR_TRY(within(read_required_plumo(b, k.type), "NameLookupReply", "kind"));
    } else if (k.field == 2) {
      // The payload is checked before the answer is set, because "undefined" is expressed by the
      // arm's presence alone.
      QOR_TRY(within(empty_message(b, k.type), "NameLookupReply", "kind"));
      r.answer = request::Undefined{};
    } else if (k.field == 3) {
      r.answer = QOR_TRY(within(read_exception_arm(b, k), "NameLookupReply", "kind"));
    } else {
      return false;
    }
    return true;
  }));
  return r;
}

// Opens the nested message first, whatever the arm, so a kind field that is not a message fails
// even for arms whose content is ignored.
WireResult<WorkerRequestKind> read_request_kind(WireReader& in, Key k) {
  WireReader b = QOR_TRY(in.message(k.type));
  switch (k.field) {
    case 1:
      return QOR_TRY(read_configure(b));
    case 3:
      return QOR_TRY(read_run(b));
    case 4:
      return QOR_TRY(read_call_reply(b));
    case 5:
      return QOR_TRY(read_lookup_reply(b));
    case 9:
      QOR_TRY(each_field(b, [](Key) -> WireResult<bool> { return false; }));
      return request::Reset{};
    default:
      // The schema's other arms: their content has no meaning here.
      QOR_TRY(each_field(b, [](Key) -> WireResult<bool> { return false; }));
      // Keeps the field number so that the request can be named in an error and encoded again
      // under the same number, though with an empty body.
      return request::Unsent{k.field};
  }
}

// ---- encoding the requests ----------------------------------------------------------------

template <class Sink>
void put_opt_u64(Sink& s, std::uint32_t field, const std::optional<std::uint64_t>& v) {
  // Tests presence, not value: a limit of 0 is written, and only nullopt is left out.
  if (v) put_varint_field(s, field, *v);
}

// The mirror of the read functions above, so a field number changed here must change there too.
// Plain members holding zero, false or empty text are left off the wire, while engaged optionals
// are written whatever they hold. The nested lambdas take `auto&` so that they do not depend on
// one sink type.
template <class Sink>
void put_request(Sink& s, const WorkerRequestKind& kind) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::Configure>) {
          put_message_field(s, 1, [&](auto& c) {
            if (!r.script_name.empty()) put_string_field(c, 1, r.script_name);
            if (r.limits) {
              put_message_field(c, 2, [&](auto& l) {
                put_opt_u64(l, 1, r.limits->max_duration_micros);
                put_opt_u64(l, 2, r.limits->max_memory_bytes);
                put_opt_u64(l, 3, r.limits->field3);
                put_opt_u64(l, 4, r.limits->max_recursion_depth);
                put_opt_u64(l, 5, r.limits->max_suspensions);
              });
            }
            if (r.field3) put_varint_field(c, 3, 1);
            if (r.field4) put_string_field(c, 4, *r.field4);
            if (!r.version.empty()) put_string_field(c, 5, r.version);
            // field6 is optional, so an engaged 0 is written; field7 and field9 are plain numbers
            // and their 0 is omitted.
            if (r.field6) put_varint_field(c, 6, *r.field6);
            if (r.field7) put_int32_field(c, 7, r.field7);
            if (r.field8) put_varint_field(c, 8, 1);
            if (r.field9) put_varint_field(c, 9, r.field9);
          });
        } else if constexpr (std::is_same_v<T, request::Run>) {
          put_message_field(s, 3, [&](auto& m) {
            if (!r.code.empty()) put_string_field(m, 1, r.code);
            for (const auto& in : r.inputs) {
              put_message_field(m, 2, [&](auto& i) {
                if (!in.name.empty()) put_string_field(i, 1, in.name);
                if (in.value) put_plumo_field(i, 2, *in.value);
              });
            }
            if (r.field3) put_varint_field(m, 3, 1);
          });
        } else if constexpr (std::is_same_v<T, request::CallReply>) {
          put_message_field(s, 4, [&](auto& m) {
            if (r.call_id) put_varint_field(m, 1, r.call_id);
            // Ends only this message body: the reply then carries no field 2 at all, unlike a
            // present result without an arm, which becomes an empty field 2.
            if (!r.result_present) return;
            put_message_field(m, 2, [&](auto& res) {
              if (const auto* v = std::get_if<PlumoObject>(&r.result)) {
                put_plumo_field(res, 1, *v);
              } else if (const auto* e = std::get_if<WireRaisedException>(&r.result)) {
                put_message_field(res, 2, [&](auto& x) { put_raised_body(x, *e); });
              } else if (const auto* u = std::get_if<request::UnsentArm>(&r.result)) {
                // Arm 3 is a varint and the others are messages, so each needs its own wire type.
                // The original payload was not kept, hence the 0 or the empty body.
                if (u->field == 3) {
                  put_varint_field(res, 3, 0);
                } else {
                  put_message_field(res, u->field, [](auto&) {});
                }
              }
            });
          });
        } else if constexpr (std::is_same_v<T, request::NameLookupReply>) {
          put_message_field(s, 5, [&](auto& m) {
            if (const auto* v = std::get_if<PlumoObject>(&r.answer)) {
              put_plumo_field(m, 1, *v);
            } else if (std::holds_alternative<request::Undefined>(r.answer)) {
              put_message_field(m, 2, [](auto&) {});
            } else if (const auto* e = std::get_if<WireRaisedException>(&r.answer)) {
              put_message_field(m, 3, [&](auto& x) { put_raised_body(x, *e); });
            }
          });
        } else if constexpr (std::is_same_v<T, request::Reset>) {
          put_message_field(s, 9, [](auto&) {});
        } else if constexpr (std::is_same_v<T, request::Unsent>) {
          put_message_field(s, r.field, [](auto&) {});
        } else {
          // The condition depends on T, so it fails only when a request type without a branch
          // reaches this point. A new alternative in WorkerRequestKind then stops the build
          // instead of being dropped silently.
          static_assert(sizeof(T) == 0, "every request is written");
        }
      },
      kind);
}

// ---- answers ------------------------------------------------------------------------------

std::vector<PlumoObject> clone_values(const std::vector<PlumoObject>& values) {
  std::vector<PlumoObject> out;
  out.reserve(values.size());
  // Values are duplicated through an explicit clone(), which leaves the source event intact for
  // the later resume.
  for (const auto& v : values) out.push_back(v.clone());
  return out;
}

std::vector<interp::PlumoPair> clone_pairs(const std::vector<interp::PlumoPair>& pairs) {
  std::vector<interp::PlumoPair> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back({p.key.clone(), p.value.clone()});
  return out;
}

// Converts a wire exception into the interpreter's form. The type travels as text and must match a
// known name; otherwise the whole answer is refused with that text in the message. Extra data is
// optional and goes through well_formed_exception_data first.
std::expected<interp::answer::Error, std::string> answer_error(const WireRaisedException& e) {
  auto kind = exc_type_from_name(e.exc_type);
  if (!kind) return std::unexpected(fmt::format("unknown exception type {}", e.exc_type));
  interp::answer::Error out{*kind, e.message, std::nullopt};
  if (e.data) out.data = well_formed_exception_data(*e.data);
  return out;
}

// Gives the name used in out-of-turn messages. The cases are positions in the WorkerRequestKind
// variant, so reordering or inserting alternatives there must be matched here; the compiler will
// not notice a mismatch.
std::string_view request_name(const WorkerRequest& r) {
  if (!r.kind) return "a request without a kind";
  switch (r.kind->index()) {
    case 0:
      return "Configure";
    case 1:
      return "Run";
    case 2:
      return "CallReply";
    case 3:
      return "NameLookupReply";
    case 4:
      return "Reset";
  }
  return "an unsent request";
}

}  // namespace

// Decodes one whole request body. The decode state is local, so nothing is carried over from one
// request to the next. A body without a kind, even an empty one, decodes successfully with `kind`
// unset; rejecting it is left to the consumer.
WireResult<WorkerRequest> decode_worker_request(std::span<const std::uint8_t> body) {
  WireDecodeState state;
  WireReader in(body, kWireRecursionLimit, state);
  WorkerRequest r;
  while (!in.done()) {
    Key k = QOR_TRY(in.key());
    // The whole range 1 to 11 belongs to the kind, including numbers without a case of their own.
    // Field 2 yields Unsent{2} and replaces any earlier kind, whereas field 12 is skipped and
    // leaves the kind alone.
    if (k.field >= 1 && k.field <= 11) {
      r.kind = QOR_TRY(within(read_request_kind(in, k), "WorkerRequest", "kind"));
    } else if (k.field == 20) {
      r.field20 = QOR_TRY(in.bytes_field(k.type));
    } else {
      QOR_TRY(in.skip(k));
    }
  }
  return r;
}

// Writes the kind before field 20. The decoder accepts either order, and a request with neither
// produces an empty body.
std::vector<std::uint8_t> encode_worker_request(const WorkerRequest& r) {
  return wire_encode([&](auto& s) {
    if (r.kind) put_request(s, *r.kind);
    if (r.field20) put_bytes_field(s, 20, r.field20->data(), r.field20->size());
  });
}

// Picks the wire arm from the argument type. Where several OS functions can share one argument
// shape, such as a lone path, the arm also carries the function; arms like Open or Rename identify
// it by themselves.
OsCallArm os_call_arm(const interp::OsCallRequest& request) {
  namespace a = interp::os_args;
  interp::OsFunction f = request.function();
  return std::visit(
      [&](const auto& args) -> OsCallArm {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, a::PathOnly>) {
          return os_arm::Path{f, args.path};
        } else if constexpr (std::is_same_v<T, a::PathText>) {
          return os_arm::TextWrite{f, args.path, args.data};
        } else if constexpr (std::is_same_v<T, a::PathBytes>) {
          return os_arm::BytesWrite{f, args.path, args.data};
        } else if constexpr (std::is_same_v<T, a::Open>) {
          return os_arm::Open{args.path, std::string(interp::file_mode_text(args.mode))};
        } else if constexpr (std::is_same_v<T, a::Mkdir>) {
          return os_arm::Mkdir{args.path, args.parents, args.exist_ok};
        } else if constexpr (std::is_same_v<T, a::Rename>) {
          return os_arm::Rename{args.src, args.dst};
        } else if constexpr (std::is_same_v<T, a::Getenv>) {
          return os_arm::Getenv{args.key, true, args.fallback.clone()};
        } else if constexpr (std::is_same_v<T, a::NoFields>) {
          return os_arm::NoFields{f};
        } else {
          // Takes whatever argument type is left, which must have a `tz` member. A new type
          // without one fails to compile here.
          return os_arm::DateTimeNow{args.tz};
        }
      },
      request.args());
}

// Builds the outgoing event by copying and cloning from a const event, never moving out of it,
// because the same event is needed afterwards to check the reply and resume the run.
ChildEvent child_event_of(const interp::ProgressEvent& ev) {
  ChildEvent out;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, event::FunctionCall>) {
          out.kind = child::FunctionCall{p.function_name, clone_values(p.args),
                                         clone_pairs(p.kwargs), p.call_id, p.object_id};
        } else if constexpr (std::is_same_v<T, event::OsCall>) {
          out.kind = child::OsCall{p.call_id, os_call_arm(p.request)};
        } else if constexpr (std::is_same_v<T, event::ResolveFutures>) {
          out.kind = child::ResolveFutures{p.pending_call_ids};
        } else if constexpr (std::is_same_v<T, event::NameLookup>) {
          child::NameLookup n{p.name, std::nullopt};
          if (const auto* owner = std::get_if<event::AttributeOwner>(&p.context)) {
            // Only an attribute lookup has an owner to identify. For other lookups object_id stays
            // nullopt, which keeps the two cases apart for the receiver.
            n.object_id = std::vector<std::uint8_t>(owner->owner_id.begin(), owner->owner_id.end());
          }
          out.kind = std::move(n);
        } else if constexpr (std::is_same_v<T, event::Complete>) {
          out.kind = child::Complete{true, p.result.clone()};
        } else if constexpr (std::is_same_v<T, event::Error>) {
          out.kind = child::Error{wire_raised_exception(p.exception)};
        } else {
          static_assert(sizeof(T) == 0, "every progress event has its event");
        }
      },
      ev.payload);
  return out;
}

std::vector<std::uint8_t> encode_progress_event(const interp::ProgressEvent& ev) {
  return encode_child_event(child_event_of(ev));
}

namespace {
// Wraps a ready-made kind for events that do not stem from a ProgressEvent: printed text,
// acknowledgements and fatal errors.
std::vector<std::uint8_t> encode_event_of_kind(ChildEventKind kind) {
  ChildEvent ev;
  ev.kind = std::move(kind);
  return encode_child_event(ev);
}
}  // namespace

std::vector<std::uint8_t> encode_print_event(std::string text) {
  return encode_event_of_kind(child::Print{1, std::move(text)});
}

std::vector<std::uint8_t> encode_ack_event() { return encode_event_of_kind(child::Ack{}); }

std::vector<std::uint8_t> encode_fatal_error_event(std::string message) {
  return encode_event_of_kind(child::FatalError{std::move(message)});
}

// Both callbacks capture `this` and append to pending_, so the buffer must stay at the same
// address for as long as its writer is in use. They report success each time, so printing is not
// cut short by this sink.
WorkerPrintBuffer::WorkerPrintBuffer()
    : writer_(interp::PrintWriter::callback(
          interp::PrintSink{[this](std::string text) -> std::expected<void, interp::PrintFailure> {
                              pending_ += text;
                              return {};
                            },
                            [this](char32_t c) -> std::expected<void, interp::PrintFailure> {
                              // Single characters arrive as code points and are stored as UTF-8,
                              // matching the text chunks: U+00E9 adds two bytes.
                              interp::unicode::append_utf8(pending_, c);
                              return {};
                            }})) {}

// Drains everything printed since the last call into one event, or returns nullopt so that no
// empty print event is sent. Text still pending when the caller stops calling this is not sent.
std::optional<std::vector<std::uint8_t>> WorkerPrintBuffer::take_event() {
  if (pending_.empty()) return std::nullopt;
  std::string text = std::move(pending_);
  // A moved-from string is valid but its content is unspecified; clearing it makes sure old text
  // is not sent twice.
  pending_.clear();
  return encode_print_event(std::move(text));
}

// Checks that the request is the one the suspended run waits for and turns it into an answer.
// `suspended` is only read; `request` is taken by value so its payload can be moved into the
// result. Failures come back as text, and the run is not resumed here, so the caller still holds
// the suspended event.
std::expected<RunAnswer, std::string> run_answer(const interp::ProgressEvent& suspended,
                                                 WorkerRequest request) {
  // Captures `request` by reference to name it, so it has to be called before anything is moved
  // out of the request.
  auto out_of_turn = [&](std::string_view waiting) {
    return std::unexpected(
        fmt::format("unexpected {} while the run waits for {}", request_name(request), waiting));
  };
  if (suspended.is<event::FunctionCall>() || suspended.is<event::OsCall>()) {
    // Function calls and OS calls are answered by the same CallReply message; only the place where
    // the waiting id is stored differs.
    std::uint32_t waiting = suspended.is<event::OsCall>()
                                ? std::get<event::OsCall>(suspended.payload).call_id
                                : std::get<event::FunctionCall>(suspended.payload).call_id;
    if (!request.is<request::CallReply>()) return out_of_turn("a call reply");
    request::CallReply& reply = request.as<request::CallReply>();
    // Compared before the result is looked at, so a stale reply is refused whatever it carries.
    // With call 7 waiting, a reply for 6 gives "reply to call 6 while call 7 waits".
    if (reply.call_id != waiting) {
      return std::unexpected(
          fmt::format("reply to call {} while call {} waits", reply.call_id, waiting));
    }
    if (auto* value = std::get_if<PlumoObject>(&reply.result)) {
      return RunAnswer(interp::ExternalResult(interp::answer::Return{std::move(*value)}));
    }
    if (auto* e = std::get_if<WireRaisedException>(&reply.result)) {
      return RunAnswer(interp::ExternalResult(QOR_TRY(answer_error(*e))));
    }
    if (auto* unsent = std::get_if<request::UnsentArm>(&reply.result)) {
      return std::unexpected(fmt::format("call result arm {} is not supported", unsent->field));
    }
    // Reached when the reply had no result field or an empty one; both leave `result` without a
    // usable alternative.
    return std::unexpected(std::string("call reply has no result"));
  }
  if (suspended.is<event::NameLookup>()) {
    if (!request.is<request::NameLookupReply>()) return out_of_turn("a name lookup reply");
    auto& answer = request.as<request::NameLookupReply>().answer;
    if (auto* value = std::get_if<PlumoObject>(&answer)) {
      return RunAnswer(interp::NameLookupResult(interp::lookup::Value{std::move(*value)}));
    }
    if (std::holds_alternative<request::Undefined>(answer)) {
      return RunAnswer(interp::NameLookupResult(interp::lookup::Undefined{}));
    }
    if (auto* e = std::get_if<WireRaisedException>(&answer)) {
      auto error = QOR_TRY(answer_error(*e));
      // A lookup error needs a RaisedException instead of the answer::Error used for calls, so
      // type, message and data are moved across one by one.
      interp::RaisedException raised(error.exc_type, std::move(error.arg));
      raised.data = std::move(error.data);
      return RunAnswer(interp::NameLookupResult(interp::lookup::Error{std::move(raised)}));
    }
    return std::unexpected(std::string("name lookup reply has no answer"));
  }
  // No request is accepted as an answer to pending futures, so this event ends in an error
  // whatever was sent.
  if (suspended.is<event::ResolveFutures>()) return out_of_turn("futures");
  // Left for events that expect no reply, Complete and Error: a Run sent then gives "unexpected
  // Run while the run waits for nothing".
  return out_of_turn("nothing");
}

// Joins decoding and checking into one step. A decode failure is flattened to its display text, so
// callers see a single error type for malformed and for mismatched replies.
std::expected<RunAnswer, std::string> decode_run_answer(const interp::ProgressEvent& suspended,
                                                        std::span<const std::uint8_t> body) {
  auto request = decode_worker_request(body);
  if (!request) return std::unexpected(request.error().display());
  return run_answer(suspended, std::move(*request));
}

// Consumes both the event and the answer. The answer's type alone selects the resume function and
// is not compared with the event again, so pass the answer run_answer produced for this very
// event.
interp::ProgressEvent resume_with_answer(interp::ProgressEvent suspended, RunAnswer answer,
                                         interp::PrintWriter& print) {
  if (auto* call = std::get_if<interp::ExternalResult>(&answer)) {
    return interp::resume_with_result(std::move(suspended), std::move(*call), print);
  }
  return interp::resume_with_lookup(std::move(suspended),
                                    std::move(std::get<interp::NameLookupResult>(answer)), print);
}

}  // namespace qor::host
