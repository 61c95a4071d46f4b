/*
 * Translates child events between their protobuf wire form and the ChildEvent structs, and turns a
 * decoded OS call into a request for the interpreter. Decoding runs from decode_child_event
 * through read_kind to one reader per message, which loops over its fields with each_field; an
 * error returns at once, with within adding the message and field it arose in. Encoding mirrors
 * this through put_kind and put_os_arm, so a field number changed on one side must change on the
 * other. The table kArmFunctions ties OS functions to field numbers for both directions. Checks
 * that need meaning rather than wire shape, such as the open mode, wait until os_call_request.
 */
#include "qor/interpreter_host/wire_events.hpp"

#include <fmt/format.h>

#include <array>

#include "qor/fault.hpp"
#include "qor/interpreter_host/wire_value.hpp"
#include "qor/try.hpp"

namespace qor::host {

namespace {

using interp::OsFunction;
using interp::PlumoObject;
using Key = WireReader::Key;

// The OS function of each arm field 2..24, in field order (12 and 13 are unlink and rmdir, the
// four write kinds follow them).
constexpr std::array<OsFunction, 23> kArmFunctions = {
    OsFunction::Exists,      OsFunction::IsFile,      OsFunction::IsDir,
    OsFunction::IsSymlink,   OsFunction::ReadText,    OsFunction::ReadBytes,
    OsFunction::Stat,        OsFunction::Iterdir,     OsFunction::Resolve,
    OsFunction::Absolute,    OsFunction::Unlink,      OsFunction::Rmdir,
    OsFunction::WriteText,   OsFunction::AppendText,  OsFunction::WriteBytes,
    OsFunction::AppendBytes, OsFunction::Open,        OsFunction::Mkdir,
    OsFunction::Rename,      OsFunction::Getenv,      OsFunction::GetEnviron,
    OsFunction::DateToday,   OsFunction::DateTimeNow,
};

template <class F>
WireResult<void> each_field(WireReader& body, F&& f) {
  // The callback returns true once it has consumed the field's payload, and false without having
  // read any of it. Returning false after a read would make skip start in the wrong place and
  // misread the rest of the message.
  while (!body.done()) {
    Key k = QOR_TRY(body.key());
    bool known = QOR_TRY(f(k));
    // Skipping unknown fields lets a message carry fields this reader does not know.
    if (!known) QOR_TRY(body.skip(k));
  }
  return {};
}

WireResult<std::string> string_in(WireReader& b, Key k, std::string_view message,
                                  std::string_view field) {
  return within(b.string_field(k.type), message, field);
}

// ---- decoding the events ------------------------------------------------------------------

WireResult<child::Print> read_print(WireReader& b) {
  child::Print p;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    // A negative int32 travels in protobuf as a 64-bit varint, and the cast keeps the low 32 bits,
    // so 2^64 - 1 becomes -1. Fields 2 and 3 both fill the text, so whichever comes later wins.
    if (k.field == 1)
      p.stream = static_cast<std::int32_t>(QOR_TRY(b.varint_field(k.type)));
    else if (k.field == 2)
      p.text = QOR_TRY(string_in(b, k, "Print", "text"));
    else if (k.field == 3)
      p.text = QOR_TRY(within(b.surrogate_text_field(k.type), "Print", "surrogate_text"));
    else
      return false;
    return true;
  }));
  return p;
}

WireResult<interp::PlumoPair> read_kwarg(WireReader& in, WireType type) {
  // The pair is a nested message with its own reader, so reading it cannot run into the fields
  // that follow in the call.
  WireReader sub = QOR_TRY(in.message(type));
  return read_pair_body(sub);
}

// Positional and keyword arguments are repeated fields, appended in the order they arrive, even
// when the two are interleaved. The other fields overwrite, so their last occurrence counts.
WireResult<child::FunctionCall> read_function_call(WireReader& b) {
  child::FunctionCall c;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        c.function_name = QOR_TRY(string_in(b, k, "FunctionCall", "function_name"));
        break;
      case 2:
        c.args.push_back(QOR_TRY(within(read_required_plumo(b, k.type), "FunctionCall", "args")));
        break;
      case 3:
        c.kwargs.push_back(QOR_TRY(within(read_kwarg(b, k.type), "FunctionCall", "kwargs")));
        break;
      case 4:
        c.call_id = static_cast<std::uint32_t>(QOR_TRY(b.varint_field(k.type)));
        break;
      case 5: {
        WireReader sub = QOR_TRY(within(b.message(k.type), "FunctionCall", "object_id"));
        auto data = QOR_TRY(within(read_uuid_body(sub), "FunctionCall", "object_id"));
        // The id is optional, but one that is present must convert to the fixed-size form. A uuid
        // of 15 bytes fails the whole event with "got 15" rather than being treated as absent.
        auto id = boundary_id_of(data);
        if (!id) {
          return std::unexpected(
              WireDecodeError{fmt::format("invalid value for FunctionCall.object_id: uuid must "
                                          "be 16 bytes, got {}",
                                          data.size()),
                              {"FunctionCall.object_id"}});
        }
        c.object_id = *id;
        break;
      }
      default:
        return false;
    }
    return true;
  }));
  return c;
}

// Write and append share this body, so the function, known from the arm's field number, is handed
// in. An absent path or data stays empty, which matches the encoder leaving empty strings out.
WireResult<os_arm::TextWrite> read_text_write(WireReader& b, OsFunction function) {
  os_arm::TextWrite w{function, {}, {}};
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      w.path = QOR_TRY(string_in(b, k, "TextWrite", "path"));
    else if (k.field == 2)
      w.data = QOR_TRY(string_in(b, k, "TextWrite", "data"));
    else
      return false;
    return true;
  }));
  return w;
}

// Same layout as a text write, except that field 2 is raw bytes and is not read as a string.
WireResult<os_arm::BytesWrite> read_bytes_write(WireReader& b, OsFunction function) {
  os_arm::BytesWrite w{function, {}, {}};
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      w.path = QOR_TRY(string_in(b, k, "BytesWrite", "path"));
    else if (k.field == 2)
      w.data = QOR_TRY(b.bytes_field(k.type));
    else
      return false;
    return true;
  }));
  return w;
}

// The mode is kept as plain text here. os_call_request parses it, so an invalid mode surfaces as a
// protocol error and not as a decode error.
WireResult<os_arm::Open> read_open(WireReader& b) {
  os_arm::Open o;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      o.path = QOR_TRY(string_in(b, k, "Open", "path"));
    else if (k.field == 2)
      o.mode = QOR_TRY(string_in(b, k, "Open", "mode"));
    else
      return false;
    return true;
  }));
  return o;
}

WireResult<os_arm::Mkdir> read_mkdir(WireReader& b) {
  os_arm::Mkdir m;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    // The flags are varints and count as true for any nonzero value; the encoder writes 1, or
    // nothing for false.
    if (k.field == 1)
      m.path = QOR_TRY(string_in(b, k, "Mkdir", "path"));
    else if (k.field == 2)
      m.parents = QOR_TRY(b.varint_field(k.type)) != 0;
    else if (k.field == 3)
      m.exist_ok = QOR_TRY(b.varint_field(k.type)) != 0;
    else
      return false;
    return true;
  }));
  return m;
}

WireResult<os_arm::Rename> read_rename(WireReader& b) {
  os_arm::Rename r;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      r.src = QOR_TRY(string_in(b, k, "Rename", "src"));
    else if (k.field == 2)
      r.dst = QOR_TRY(string_in(b, k, "Rename", "dst"));
    else
      return false;
    return true;
  }));
  return r;
}

// The default has three states: absent, present with a value, and present as a message holding no
// value. default_present tells the first from the last, since the fallback is empty in both.
// os_call_request reports them with different messages.
WireResult<os_arm::Getenv> read_getenv(WireReader& b) {
  os_arm::Getenv g;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1) {
      g.key = QOR_TRY(string_in(b, k, "Getenv", "key"));
    } else if (k.field == 2) {
      WireReader sub = QOR_TRY(within(b.message(k.type), "Getenv", "default"));
      g.fallback = QOR_TRY(within(merge_plumo(sub), "Getenv", "default"));
      g.default_present = true;
    } else {
      return false;
    }
    return true;
  }));
  return g;
}

WireResult<os_arm::DateTimeNow> read_datetime_now(WireReader& b) {
  os_arm::DateTimeNow d;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    // Without field 1 the time zone stays unset, and it is passed on unset to the request.
    if (k.field != 1) return false;
    WireReader sub = QOR_TRY(within(b.message(k.type), "DateTimeNow", "tz"));
    d.tz = QOR_TRY(within(read_timezone_unchecked(sub), "DateTimeNow", "tz"));
    return true;
  }));
  return d;
}

// The caller must have checked that the field is an arm, 2 to 24, because the lookup is
// dereferenced unconditionally. Arms take three shapes: a bare path string, a message without
// fields, or a message with a body of its own.
WireResult<OsCallArm> read_os_arm(WireReader& b, Key k) {
  OsFunction function = *os_function_of_arm(k.field);
  // Fields 2 to 13, Exists through Rmdir, carry the path directly as a string. Fields from 14 up
  // are messages, so this test must come before any message is opened.
  if (k.field <= 13) return os_arm::Path{function, QOR_TRY(b.string_field(k.type))};
  if (function == OsFunction::GetEnviron || function == OsFunction::DateToday) {
    WireReader sub = QOR_TRY(b.message(k.type));
    // Nothing in the body is kept, yet it is walked to the end so that malformed bytes still fail
    // the decode.
    QOR_TRY(each_field(sub, [](Key) -> WireResult<bool> { return false; }));
    return os_arm::NoFields{function};
  }
  WireReader sub = QOR_TRY(b.message(k.type));
  switch (function) {
    case OsFunction::WriteText:
    case OsFunction::AppendText:
      // QOR_TRY unwraps the specific struct first, so that it can convert to the OsCallArm variant
      // that this function returns.
      return QOR_TRY(read_text_write(sub, function));
    case OsFunction::WriteBytes:
    case OsFunction::AppendBytes:
      return QOR_TRY(read_bytes_write(sub, function));
    case OsFunction::Open:
      return QOR_TRY(read_open(sub));
    case OsFunction::Mkdir:
      return QOR_TRY(read_mkdir(sub));
    case OsFunction::Rename:
      return QOR_TRY(read_rename(sub));
    case OsFunction::Getenv:
      return QOR_TRY(read_getenv(sub));
    case OsFunction::DateTimeNow:
      return QOR_TRY(read_datetime_now(sub));
    default:
      break;
  }
  // Unreachable while the table and the switch agree: a function added to kArmFunctions at field
  // 14 or above needs a case here.
  throw InternalFault("read_os_arm of a field without a message arm");
}

WireResult<child::OsCall> read_os_call(WireReader& b) {
  child::OsCall c;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    // Field 1 is the call id, and the arms start at 2. Field 14, for instance, looks up index 12
    // of the table and gives WriteText. A message without an arm still decodes; os_call_request
    // rejects it.
    if (k.field == 1) {
      c.call_id = static_cast<std::uint32_t>(QOR_TRY(b.varint_field(k.type)));
    } else if (os_function_of_arm(k.field)) {
      // The last arm wins; an earlier one is released.
      c.call = QOR_TRY(within(read_os_arm(b, k), "OsCall", "call"));
    } else {
      return false;
    }
    return true;
  }));
  return c;
}

WireResult<child::NameLookup> read_name_lookup(WireReader& b) {
  child::NameLookup n;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1) {
      n.name = QOR_TRY(string_in(b, k, "NameLookup", "name"));
    } else if (k.field == 2) {
      WireReader sub = QOR_TRY(within(b.message(k.type), "NameLookup", "object_id"));
      // The id is kept as raw bytes and not converted to the fixed-size form that
      // read_function_call demands.
      n.object_id = QOR_TRY(within(read_uuid_body(sub), "NameLookup", "object_id"));
    } else {
      return false;
    }
    return true;
  }));
  return n;
}

// Packed (one length-delimited field) or unpacked (one varint per id), in any mix.
WireResult<child::ResolveFutures> read_resolve_futures(WireReader& b) {
  child::ResolveFutures r;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    // The wire type chooses the form: a varint is a single id and a length-delimited field is a
    // packed run. Both append to the same list, so mixed forms keep their wire order.
    if (k.field != 1) return false;
    if (k.type == WireType::Varint) {
      r.pending_call_ids.push_back(static_cast<std::uint32_t>(QOR_TRY(b.varint())));
      return true;
    }
    if (k.type != WireType::Len) {
      return std::unexpected(WireDecodeError{
          fmt::format("invalid wire type: {} (expected LengthDelimited)", wire_type_name(k.type)),
          {"ResolveFutures.pending_call_ids"}});
    }
    auto packed = QOR_TRY(b.len_bytes());
    // The packed bytes are a run of bare varints without keys. Their reader shares the decode
    // state and stays at the same depth, since a packed run is not a nested message. Bytes 05 AC
    // 02 yield ids 5 and 300.
    WireReader ids(packed, b.depth(), b.state());
    while (!ids.done()) {
      auto id = QOR_TRY(within(ids.varint(), "ResolveFutures", "pending_call_ids"));
      r.pending_call_ids.push_back(static_cast<std::uint32_t>(id));
    }
    return true;
  }));
  return r;
}

// value_present records that the field was there, even if its message held no value. Without it,
// an empty value could not be told from a missing one, either here or when the event is encoded
// again.
WireResult<child::Complete> read_complete(WireReader& b) {
  child::Complete c;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field != 1) return false;
    WireReader sub = QOR_TRY(within(b.message(k.type), "Complete", "value"));
    c.value = QOR_TRY(within(merge_plumo(sub), "Complete", "value"));
    c.value_present = true;
    return true;
  }));
  return c;
}

// Either field may be missing: the exception then stays unset, and the flag keeps its initial
// value.
WireResult<child::Error> read_error(WireReader& b) {
  child::Error e;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 2) {
      e.preparing = QOR_TRY(within(b.varint_field(k.type), "Error", "preparing")) != 0;
      return true;
    }
    if (k.field != 1) return false;
    WireReader sub = QOR_TRY(within(b.message(k.type), "Error", "exception"));
    e.exception = QOR_TRY(within(read_raised_exception(sub), "Error", "exception"));
    return true;
  }));
  return e;
}

// The one-field messages 8, 9, 11 and 12.
template <class T, class Read>
WireResult<T> read_single(WireReader& b, Read&& read) {
  // The read callback runs for field 1 alone and must consume its payload. If the field repeats,
  // the callback runs again on the same object, so the last value stays.
  T out;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field != 1) return false;
    QOR_TRY(read(out, k));
    return true;
  }));
  return out;
}

// The key has been read and must name a field from 1 to 12. Opening the message moves the outer
// reader past the whole body, and the cases then work on the inner reader alone.
WireResult<ChildEventKind> read_kind(WireReader& in, Key k) {
  WireReader b = QOR_TRY(in.message(k.type));
  switch (k.field) {
    case 1:
      return QOR_TRY(read_print(b));
    case 2:
      return QOR_TRY(read_function_call(b));
    case 3:
      return QOR_TRY(read_os_call(b));
    case 4:
      return QOR_TRY(read_name_lookup(b));
    case 5:
      return QOR_TRY(read_resolve_futures(b));
    case 6:
      return QOR_TRY(read_complete(b));
    case 7:
      return QOR_TRY(read_error(b));
    case 8:
      return QOR_TRY(read_single<child::TypingError>(b, [&](auto& t, Key f) -> WireResult<void> {
        t.diagnostics = QOR_TRY(string_in(b, f, "TypingError", "diagnostics"));
        return {};
      }));
    case 9:
      return QOR_TRY(read_single<child::DumpResult>(b, [&](auto& d, Key f) -> WireResult<void> {
        d.state = QOR_TRY(b.bytes_field(f.type));
        return {};
      }));
    case 10:
      // An Ack carries no data, but its body is still walked so that broken bytes are reported.
      QOR_TRY(each_field(b, [](Key) -> WireResult<bool> { return false; }));
      return child::Ack{};
    case 11:
      return QOR_TRY(read_single<child::FatalError>(b, [&](auto& f, Key key) -> WireResult<void> {
        f.message = QOR_TRY(string_in(b, key, "FatalError", "message"));
        return {};
      }));
    case 12:
      return QOR_TRY(read_single<child::ShutdownDump>(b, [&](auto& d, Key f) -> WireResult<void> {
        d.dump = QOR_TRY(b.bytes_field(f.type));
        return {};
      }));
  }
  // Guards against the range test in decode_child_event being widened without a matching case
  // here.
  throw InternalFault("read_kind of a field that is not an event");
}

// ---- encoding -----------------------------------------------------------------------------

template <class Sink>
void put_os_arm(Sink& s, const OsCallArm& arm) {
  // Inside an arm's message, empty strings and false flags are left out, as proto3 does with
  // default values. The arm itself is written even when its contents are empty, because its field
  // number is what tells the decoder which call was made.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, os_arm::Path>) {
          // An empty path is still written, unlike the empty strings inside the messages below;
          // leaving it out would lose the arm altogether.
          put_string_field(s, os_call_arm_field(a.function), a.path);
        } else if constexpr (std::is_same_v<T, os_arm::TextWrite>) {
          put_message_field(s, os_call_arm_field(a.function), [&](auto& m) {
            if (!a.path.empty()) put_string_field(m, 1, a.path);
            if (!a.data.empty()) put_string_field(m, 2, a.data);
          });
        } else if constexpr (std::is_same_v<T, os_arm::BytesWrite>) {
          put_message_field(s, os_call_arm_field(a.function), [&](auto& m) {
            if (!a.path.empty()) put_string_field(m, 1, a.path);
            if (!a.data.empty()) put_bytes_field(m, 2, a.data.data(), a.data.size());
          });
        } else if constexpr (std::is_same_v<T, os_arm::Open>) {
          // Arms that serve a single function use a literal field number, which must match the
          // table: Open is at index 16, and 16 + 2 = 18.
          put_message_field(s, 18, [&](auto& m) {
            if (!a.path.empty()) put_string_field(m, 1, a.path);
            if (!a.mode.empty()) put_string_field(m, 2, a.mode);
          });
        } else if constexpr (std::is_same_v<T, os_arm::Mkdir>) {
          put_message_field(s, 19, [&](auto& m) {
            if (!a.path.empty()) put_string_field(m, 1, a.path);
            if (a.parents) put_varint_field(m, 2, 1);
            if (a.exist_ok) put_varint_field(m, 3, 1);
          });
        } else if constexpr (std::is_same_v<T, os_arm::Rename>) {
          put_message_field(s, 20, [&](auto& m) {
            if (!a.src.empty()) put_string_field(m, 1, a.src);
            if (!a.dst.empty()) put_string_field(m, 2, a.dst);
          });
        } else if constexpr (std::is_same_v<T, os_arm::Getenv>) {
          put_message_field(s, 21, [&](auto& m) {
            if (!a.key.empty()) put_string_field(m, 1, a.key);
            // An empty message stands for a default that was present without a value, so decoding
            // restores the same state. With neither set, the field is left out.
            if (a.fallback) {
              put_plumo_field(m, 2, *a.fallback);
            } else if (a.default_present) {
              put_message_field(m, 2, [](auto&) {});
            }
          });
        } else if constexpr (std::is_same_v<T, os_arm::NoFields>) {
          put_message_field(s, os_call_arm_field(a.function), [](auto&) {});
        } else if constexpr (std::is_same_v<T, os_arm::DateTimeNow>) {
          put_message_field(s, 24, [&](auto& m) {
            if (a.tz) put_message_field(m, 1, [&](auto& z) { put_timezone_body(z, *a.tz); });
          });
        } else {
          // The condition depends on T, so it fails just when this branch is instantiated. Adding
          // an arm to the variant without a branch above therefore stops the build.
          static_assert(sizeof(T) == 0, "every arm is written");
        }
      },
      arm);
}

template <class Sink>
void put_uuid_bytes(Sink& s, std::uint32_t field, const std::uint8_t* data, std::size_t len) {
  // The wrapping message is written even for zero length, so an id that is present but empty stays
  // distinct from an absent one.
  put_message_field(s, field, [&](auto& m) {
    if (len) put_bytes_field(m, 1, data, len);
  });
}

template <class Sink>
void put_kind(Sink& s, const ChildEventKind& kind) {
  // The field numbers 1 to 12 must match the cases of read_kind. The message is written even when
  // its body is empty, or the event would lose its kind.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, child::Print>) {
          put_message_field(s, 1, [&](auto& m) {
            if (e.stream) put_int32_field(m, 1, e.stream);
            // Both field numbers are passed, 2 for text and 3 for surrogate_text; read_print
            // decodes either into the same member.
            if (!e.text.empty()) put_text_field(m, 2, 3, e.text);
          });
        } else if constexpr (std::is_same_v<T, child::FunctionCall>) {
          put_message_field(s, 2, [&](auto& m) {
            if (!e.function_name.empty()) put_string_field(m, 1, e.function_name);
            // Arguments are written one by one with none left out, since dropping one would shift
            // the positions of those after it.
            for (const auto& arg : e.args) put_plumo_field(m, 2, arg);
            for (const auto& kw : e.kwargs) {
              put_message_field(m, 3, [&](auto& p) { put_pair_body(p, kw); });
            }
            if (e.call_id) put_varint_field(m, 4, e.call_id);
            if (e.object_id) put_uuid_bytes(m, 5, e.object_id->data(), e.object_id->size());
          });
        } else if constexpr (std::is_same_v<T, child::OsCall>) {
          put_message_field(s, 3, [&](auto& m) {
            if (e.call_id) put_varint_field(m, 1, e.call_id);
            if (e.call) put_os_arm(m, *e.call);
          });
        } else if constexpr (std::is_same_v<T, child::NameLookup>) {
          put_message_field(s, 4, [&](auto& m) {
            if (!e.name.empty()) put_string_field(m, 1, e.name);
            if (e.object_id) put_uuid_bytes(m, 2, e.object_id->data(), e.object_id->size());
          });
        } else if constexpr (std::is_same_v<T, child::ResolveFutures>) {
          // Written packed, as proto3 writes a repeated scalar.
          put_message_field(s, 5, [&](auto& m) {
            // With no ids the body stays empty, but the ResolveFutures message around it is still
            // written.
            if (e.pending_call_ids.empty()) return;
            // The length comes before the ids on the wire, so a first pass counts their bytes. Ids
            // 5 and 300 take 1 and 2 bytes, so the output is key 0A, length 03, then 05 AC 02.
            // Both passes must cover the same ids.
            WireCounter ids;
            for (std::uint32_t id : e.pending_call_ids) ids.varint(id);
            put_key(m, 1, WireType::Len);
            m.varint(ids.n);
            for (std::uint32_t id : e.pending_call_ids) m.varint(id);
          });
        } else if constexpr (std::is_same_v<T, child::Complete>) {
          put_message_field(s, 6, [&](auto& m) {
            // Mirrors read_complete: a value that was present but empty goes out as an empty
            // message, not as a missing field.
            if (e.value) {
              put_plumo_field(m, 1, *e.value);
            } else if (e.value_present) {
              put_message_field(m, 1, [](auto&) {});
            }
          });
        } else if constexpr (std::is_same_v<T, child::Error>) {
          put_message_field(s, 7, [&](auto& m) {
            if (e.exception) {
              put_message_field(m, 1, [&](auto& x) { put_raised_body(x, *e.exception); });
            }
            if (e.preparing) put_varint_field(m, 2, 1);
          });
        } else if constexpr (std::is_same_v<T, child::TypingError>) {
          put_message_field(s, 8, [&](auto& m) {
            if (!e.diagnostics.empty()) put_string_field(m, 1, e.diagnostics);
          });
        } else if constexpr (std::is_same_v<T, child::DumpResult>) {
          put_message_field(s, 9, [&](auto& m) {
            if (!e.state.empty()) put_bytes_field(m, 1, e.state.data(), e.state.size());
          });
        } else if constexpr (std::is_same_v<T, child::Ack>) {
          put_message_field(s, 10, [](auto&) {});
        } else if constexpr (std::is_same_v<T, child::FatalError>) {
          put_message_field(s, 11, [&](auto& m) {
            if (!e.message.empty()) put_string_field(m, 1, e.message);
          });
        } else if constexpr (std::is_same_v<T, child::ShutdownDump>) {
          put_message_field(s, 12, [&](auto& m) {
            // The dump is optional, so one that is set is written even at zero length. DumpResult
            // above has no such distinction and leaves an empty state out.
            if (e.dump) put_bytes_field(m, 1, e.dump->data(), e.dump->size());
          });
        } else {
          static_assert(sizeof(T) == 0, "every event kind is written");
        }
      },
      kind);
}

}  // namespace

// The inverse of os_function_of_arm, found by scanning the table. Index 0 is field 2, so Getenv at
// index 19 gives 21. A function missing from the table throws, because it has no place on the
// wire.
std::uint32_t os_call_arm_field(OsFunction function) {
  for (std::size_t i = 0; i < kArmFunctions.size(); ++i) {
    if (kArmFunctions[i] == function) return static_cast<std::uint32_t>(i + 2);
  }
  throw InternalFault("an OS function without an arm");
}

std::optional<OsFunction> os_function_of_arm(std::uint32_t field) {
  // Field 1 holds the call id and is no arm. The range test also keeps the subtraction below
  // inside the table's 23 entries.
  if (field < 2 || field > 24) return std::nullopt;
  return kArmFunctions[field - 2];
}

// Fields may come in any order, and unknown ones are skipped. An event without a kind is still
// returned, with the kind unset. The first error ends the decode, and no partly filled event is
// handed out.
WireResult<ChildEvent> decode_child_event(std::span<const std::uint8_t> body,
                                          WireDecodeState& state, std::uint32_t nesting) {
  WireReader in(body, nesting, state);
  ChildEvent ev;
  while (!in.done()) {
    Key k = QOR_TRY(in.key());
    // These fields are the alternatives of the event kind, so they share one member; the numbers
    // from 20 up describe the event itself and can accompany any kind.
    if (k.field >= 1 && k.field <= 12) {
      // The last kind wins; an earlier one is released.
      ev.kind = QOR_TRY(within(read_kind(in, k), "ChildEvent", "kind"));
    } else if (k.field == 20) {
      ev.total_execution_micros = QOR_TRY(in.varint_field(k.type));
    } else if (k.field == 21) {
      ev.max_duration_micros = QOR_TRY(in.varint_field(k.type));
    } else if (k.field == 22) {
      ev.restored_script_name = QOR_TRY(string_in(in, k, "ChildEvent", "restored_script_name"));
    } else if (k.field == 23) {
      ev.max_suspensions = QOR_TRY(in.varint_field(k.type));
    } else {
      QOR_TRY(in.skip(k));
    }
  }
  return ev;
}

WireResult<ChildEvent> decode_child_event(std::span<const std::uint8_t> body) {
  // Starts with a fresh decode state for this one event. The overload above lets a caller supply a
  // state, and a nesting depth, of its own.
  WireDecodeState state;
  return decode_child_event(body, state);
}

// Writes the kind first and then the event's own fields in ascending order. A zero execution time
// is left out as a default, while the optional limits are written whenever they are set, so a
// limit of 0 stays distinct from no limit.
std::vector<std::uint8_t> encode_child_event(const ChildEvent& ev) {
  return wire_encode([&](auto& s) {
    if (ev.kind) put_kind(s, *ev.kind);
    if (ev.total_execution_micros) put_varint_field(s, 20, ev.total_execution_micros);
    if (ev.max_duration_micros) put_varint_field(s, 21, *ev.max_duration_micros);
    if (ev.restored_script_name) put_string_field(s, 22, *ev.restored_script_name);
    if (ev.max_suspensions) put_varint_field(s, 23, *ev.max_suspensions);
  });
}

// Takes the call by value so that its strings, bytes and fallback can be moved into the request. A
// call that decoded well but makes no sense becomes a worker error of the Protocol kind.
std::expected<interp::OsCallRequest, InterpreterHostError> os_call_request(child::OsCall call) {
  auto protocol = [](std::string text) {
    return std::unexpected(WorkerError::make(text, WorkerErrorKind::Protocol));
  };
  if (!call.call) return protocol("OS call has no typed arm");
  return std::visit(
      [&](auto& a) -> std::expected<interp::OsCallRequest, InterpreterHostError> {
        using T = std::decay_t<decltype(a)>;
        using interp::OsCallRequest;
        if constexpr (std::is_same_v<T, os_arm::Path>) {
          return OsCallRequest::path_only(a.function, std::move(a.path));
        } else if constexpr (std::is_same_v<T, os_arm::TextWrite>) {
          return OsCallRequest::path_text(a.function, std::move(a.path), std::move(a.data));
        } else if constexpr (std::is_same_v<T, os_arm::BytesWrite>) {
          return OsCallRequest::path_bytes(a.function, std::move(a.path), std::move(a.data));
        } else if constexpr (std::is_same_v<T, os_arm::Open>) {
          // The first point at which the mode text is interpreted; a text that does not parse
          // fails and is quoted in the error.
          auto mode = interp::parse_open_mode(a.mode);
          if (!mode) return protocol(fmt::format("invalid file mode {}", a.mode));
          return OsCallRequest::open(std::move(a.path), *mode);
        } else if constexpr (std::is_same_v<T, os_arm::Mkdir>) {
          return OsCallRequest::mkdir(std::move(a.path), a.parents, a.exist_ok);
        } else if constexpr (std::is_same_v<T, os_arm::Rename>) {
          return OsCallRequest::rename(std::move(a.src), std::move(a.dst));
        } else if constexpr (std::is_same_v<T, os_arm::Getenv>) {
          // The order matters: the fallback is empty in both cases, so testing it first would
          // report a missing default as a default without a kind.
          if (!a.default_present) return protocol("missing required field Getenv.default");
          if (!a.fallback) return protocol("missing required field PlumoObject.kind");
          return OsCallRequest::getenv(std::move(a.key), std::move(*a.fallback));
        } else if constexpr (std::is_same_v<T, os_arm::NoFields>) {
          // read_os_arm builds this arm for two functions, DateToday and GetEnviron, so whatever
          // is not the first is taken as the second.
          return a.function == interp::OsFunction::DateToday ? OsCallRequest::date_today()
                                                             : OsCallRequest::get_environ();
        } else {
          // The remaining arm is DateTimeNow, with a time zone that may be unset. A new arm needs
          // its own branch above this one.
          return OsCallRequest::datetime_now(std::move(a.tz));
        }
      },
      *call.call);
}

}  // namespace qor::host
