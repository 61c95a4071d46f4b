/*
 * Carries exceptions between three shapes: wire bytes, the `WireRaisedException` message and the
 * interpreter's own record. Going out, `wire_raised_exception` builds the message and
 * `put_raised_body` encodes it; coming in, `read_raised_exception` decodes the bytes and
 * `raised_exception_record` turns the result into a record. The readers check only the encoding
 * and keep odd or incomplete content, so the semantic checks sit in `raised_exception_record` and
 * `well_formed_exception_data`. Fields equal to their default are mostly left out when writing,
 * which works because the readers start from those same defaults.
 */
#include "qor/interpreter_host/wire_exception.hpp"

#include <fmt/format.h>

#include <limits>

#include "qor/try.hpp"

namespace qor::host {

namespace {

using Key = WireReader::Key;

// Measured in bytes, not characters; a text of exactly this size still passes, since the checks
// use a strict greater-than.
constexpr std::size_t kDataTextBound = 65536;

// A zero line or column is not written: `read_code_loc` starts both at zero, so the value comes
// back the same.
template <class Sink>
void put_code_loc(Sink& s, std::uint32_t field, const WireCodeLoc& loc) {
  put_message_field(s, field, [&](auto& m) {
    if (loc.line) put_varint_field(m, 1, loc.line);
    if (loc.column) put_varint_field(m, 2, loc.column);
  });
}

// One template serves both sinks, so whatever is counted is also what gets written. A change of
// condition here must be matched by the readers below.
template <class Sink>
void put_raised(Sink& s, const WireRaisedException& e) {
  if (!e.exc_type.empty()) put_string_field(s, 1, e.exc_type);
  // 2 and 5 are two forms of one value: the reader takes field 2 as strict UTF-8 and field 5 as
  // UTF-8 that may hold lone surrogates, and stores either in `message`. The pairs 5/8, 3/7 and
  // 2/6 below work alike.
  if (e.message) put_text_field(s, 2, 5, *e.message);
  for (const auto& f : e.traceback) {
    put_message_field(s, 3, [&](auto& m) {
      if (!f.filename.empty()) put_string_field(m, 1, f.filename);
      // Positions are written only when set; a frame sent without one decodes, but
      // `raised_exception_record` refuses it.
      if (f.start) put_code_loc(m, 2, *f.start);
      if (f.end) put_code_loc(m, 3, *f.end);
      if (f.frame_name) put_string_field(m, 4, *f.frame_name);
      if (f.preview_line) put_text_field(m, 5, 8, *f.preview_line);
      if (f.hide_caret) put_varint_field(m, 6, 1);
      if (f.hide_frame_name) put_varint_field(m, 7, 1);
    });
  }
  // Absent data ends here, while data that holds neither arm goes on and adds no arm to the
  // message body.
  if (!e.data) return;
  put_message_field(s, 4, [&](auto& x) {
    if (const auto* u = std::get_if<WireUnicodeErrorData>(&*e.data)) {
      put_message_field(x, 1, [&](auto& m) {
        if (!u->encoding.empty()) put_string_field(m, 1, u->encoding);
        // There is no test for emptiness, unlike for the plain strings: which arm is held carries
        // meaning, and an object without an arm is refused by `well_formed_exception_data`.
        if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&u->object)) {
          put_bytes_field(m, 2, b->data(), b->size());
        } else if (const auto* t = std::get_if<std::string>(&u->object)) {
          put_text_field(m, 3, 7, *t);
        }
        if (u->start) put_varint_field(m, 4, u->start);
        if (u->end) put_varint_field(m, 5, u->end);
        if (!u->reason.empty()) put_string_field(m, 6, u->reason);
      });
    } else if (const auto* j = std::get_if<WireJsonErrorData>(&*e.data)) {
      put_message_field(x, 2, [&](auto& m) {
        if (!j->msg.empty()) put_string_field(m, 1, j->msg);
        if (j->doc) put_text_field(m, 2, 6, *j->doc);
        if (j->pos) put_varint_field(m, 3, j->pos);
        if (j->lineno) put_varint_field(m, 4, j->lineno);
        if (j->colno) put_varint_field(m, 5, j->colno);
      });
    }
  });
}

// `f` must return true only after consuming the field's value, and false without having touched
// it, since `skip` then consumes it. Otherwise the next `key` would read value bytes as a key.
// Unknown fields are thus passed over rather than refused, and a repeated single field keeps its
// last value.
template <class F>
WireResult<void> each_field(WireReader& body, F&& f) {
  while (!body.done()) {
    Key k = QOR_TRY(body.key());
    bool known = QOR_TRY(f(k));
    if (!known) QOR_TRY(body.skip(k));
  }
  return {};
}

WireResult<WireCodeLoc> read_code_loc(WireReader& b) {
  WireCodeLoc loc;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    // The 64-bit varint is cut to its low 32 bits, so 4294967301 reads as 5.
    if (k.field == 1)
      loc.line = static_cast<std::uint32_t>(QOR_TRY(b.varint_field(k.type)));
    else if (k.field == 2)
      loc.column = static_cast<std::uint32_t>(QOR_TRY(b.varint_field(k.type)));
    else
      return false;
    return true;
  }));
  return loc;
}

// Accepts the fields in any order and leaves missing ones at their defaults; whether `start` and
// `end` are there is checked later, by `raised_exception_record`.
WireResult<WireStackFrame> read_frame(WireReader& b) {
  WireStackFrame f;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        f.filename = QOR_TRY(within(b.string_field(k.type), "StackFrame", "filename"));
        break;
      case 2:
      case 3: {
        std::string_view name = k.field == 2 ? "start" : "end";
        // `message` has already moved `b` past the nested bytes, so `sub` reads its own range and
        // the loop over `b` goes on at the next field.
        WireReader sub = QOR_TRY(within(b.message(k.type), "StackFrame", name));
        WireCodeLoc loc = QOR_TRY(within(read_code_loc(sub), "StackFrame", name));
        (k.field == 2 ? f.start : f.end) = loc;
        break;
      }
      case 4:
        f.frame_name = QOR_TRY(within(b.string_field(k.type), "StackFrame", "frame_name"));
        break;
      case 5:
        f.preview_line = QOR_TRY(within(b.string_field(k.type), "StackFrame", "preview_line"));
        break;
      // Stands beside field 5 because both fill `preview_line`; if both are sent, the later one
      // wins.
      case 8:
        f.preview_line =
            QOR_TRY(within(b.surrogate_text_field(k.type), "StackFrame", "surrogate_preview_line"));
        break;
      case 6:
        f.hide_caret = QOR_TRY(b.varint_field(k.type)) != 0;
        break;
      case 7:
        f.hide_frame_name = QOR_TRY(b.varint_field(k.type)) != 0;
        break;
      default:
        return false;
    }
    return true;
  }));
  return f;
}

// Fields 2, 3 and 7 all assign the one `object` variant, so a later one replaces an earlier one
// even of the other kind. `start` and `end` are taken as sent, without comparing them to the
// object.
WireResult<WireUnicodeErrorData> read_unicode_data(WireReader& b) {
  WireUnicodeErrorData u;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        u.encoding = QOR_TRY(within(b.string_field(k.type), "UnicodeErrorData", "encoding"));
        break;
      case 2:
        u.object = QOR_TRY(b.bytes_field(k.type));
        break;
      case 3:
        u.object = QOR_TRY(within(b.string_field(k.type), "UnicodeErrorData", "object"));
        break;
      case 7:
        u.object =
            QOR_TRY(within(b.surrogate_text_field(k.type), "UnicodeErrorData", "surrogate_object"));
        break;
      case 4:
        u.start = QOR_TRY(b.varint_field(k.type));
        break;
      case 5:
        u.end = QOR_TRY(b.varint_field(k.type));
        break;
      case 6:
        u.reason = QOR_TRY(within(b.string_field(k.type), "UnicodeErrorData", "reason"));
        break;
      default:
        return false;
    }
    return true;
  }));
  return u;
}

// Numbers are stored unchecked. A missing `lineno` or `colno` stays 0, which
// `well_formed_exception_data` later refuses.
WireResult<WireJsonErrorData> read_json_data(WireReader& b) {
  WireJsonErrorData j;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        j.msg = QOR_TRY(within(b.string_field(k.type), "JsonErrorData", "msg"));
        break;
      case 2:
        j.doc = QOR_TRY(within(b.string_field(k.type), "JsonErrorData", "doc"));
        break;
      case 6:
        j.doc = QOR_TRY(within(b.surrogate_text_field(k.type), "JsonErrorData", "surrogate_doc"));
        break;
      case 3:
        j.pos = QOR_TRY(b.varint_field(k.type));
        break;
      case 4:
        j.lineno = QOR_TRY(b.varint_field(k.type));
        break;
      case 5:
        j.colno = QOR_TRY(b.varint_field(k.type));
        break;
      default:
        return false;
    }
    return true;
  }));
  return j;
}

// A second arm replaces the first as a whole, without merging their fields. A message with no
// known arm yields the empty alternative and is no error here.
WireResult<WireExcData> read_exc_data(WireReader& b) {
  WireExcData data;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1) {
      WireReader sub = QOR_TRY(within(b.message(k.type), "ExcData", "kind"));
      data = QOR_TRY(within(read_unicode_data(sub), "ExcData", "kind"));
    } else if (k.field == 2) {
      WireReader sub = QOR_TRY(within(b.message(k.type), "ExcData", "kind"));
      data = QOR_TRY(within(read_json_data(sub), "ExcData", "kind"));
    } else {
      return false;
    }
    return true;
  }));
  return data;
}

// Characters of a valid UTF-8 text: the bytes that do not continue a character.
std::size_t char_count(std::string_view text) {
  // Continuation bytes have the top bits 10. For "aé", bytes 61 C3 A9, only A9 is left out, giving
  // 2; a lone surrogate such as ED A0 80 counts as 1.
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Copies the text, so the wire message does not depend on the record's shared string; a null
// pointer becomes an absent value.
std::optional<std::string> shared_text(const interp::SharedText& t) {
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

void put_raised_body(WireCounter& s, const WireRaisedException& e) { put_raised(s, e); }
void put_raised_body(WireWriter& s, const WireRaisedException& e) { put_raised(s, e); }

// Succeeds even when `exc_type` was never sent, leaving it empty for the later name lookup to
// judge.
WireResult<WireRaisedException> read_raised_exception(WireReader& b) {
  WireRaisedException e;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        e.exc_type = QOR_TRY(within(b.string_field(k.type), "RaisedException", "exc_type"));
        break;
      case 2:
        e.message = QOR_TRY(within(b.string_field(k.type), "RaisedException", "message"));
        break;
      case 5:
        e.message =
            QOR_TRY(within(b.surrogate_text_field(k.type), "RaisedException", "surrogate_message"));
        break;
      case 3: {
        WireReader sub = QOR_TRY(within(b.message(k.type), "RaisedException", "traceback"));
        // Frames are appended in the order they arrive, which keeps the outermost frame first.
        e.traceback.push_back(QOR_TRY(within(read_frame(sub), "RaisedException", "traceback")));
        break;
      }
      case 4: {
        WireReader sub = QOR_TRY(within(b.message(k.type), "RaisedException", "data"));
        e.data = QOR_TRY(within(read_exc_data(sub), "RaisedException", "data"));
        break;
      }
      default:
        return false;
    }
    return true;
  }));
  return e;
}

WireRaisedException wire_raised_exception(const interp::RaisedException& r) {
  WireRaisedException e;
  e.exc_type = std::string(interp::exception_kind_name(r.exc_type));
  e.message = r.arg;
  e.traceback.reserve(r.traceback.size());
  for (const interp::StackFrame& f : r.traceback) {
    // Both positions are always set here, so the frame meets the receiver's demand for `start` and
    // `end`.
    e.traceback.push_back(WireStackFrame{f.filename, WireCodeLoc{f.start.line, f.start.column},
                                         WireCodeLoc{f.end.line, f.end.column}, f.frame_name,
                                         shared_text(f.preview_line), f.hide_caret,
                                         f.hide_frame_name});
  }
  if (!r.data) return e;
  // The alternatives are owning pointers, so null is tested as well; a null pointer or another
  // kind of data leaves `e.data` absent.
  if (const auto* u = std::get_if<std::unique_ptr<interp::UnicodeErrorData>>(&*r.data); u && *u) {
    WireUnicodeErrorData d;
    d.encoding = (*u)->encoding;
    // The assignment picks the wire alternative by the type of the held object, so bytes stay
    // bytes and text stays text.
    std::visit([&](const auto& o) { d.object = o; }, (*u)->object);
    d.start = (*u)->start;
    d.end = (*u)->end;
    d.reason = (*u)->reason;
    e.data = std::move(d);
  } else if (const auto* j = std::get_if<std::unique_ptr<interp::JsonErrorData>>(&*r.data);
             j && *j) {
    e.data = WireJsonErrorData{(*j)->msg, (*j)->doc, (*j)->pos, (*j)->lineno, (*j)->colno};
  }
  return e;
}

// Compares with the same `exception_kind_name` that the outgoing side writes, so the two spellings
// cannot drift apart. The scan relies on the enumerators running from 0 to `kExcTypeCount - 1`
// without gaps.
std::optional<interp::ExcType> exc_type_from_name(std::string_view name) {
  for (int e = 0; e < interp::kExcTypeCount; ++e) {
    auto kind = static_cast<interp::ExcType>(e);
    if (interp::exception_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::optional<interp::ExceptionData> well_formed_exception_data(const WireExcData& data) {
  if (const auto* j = std::get_if<WireJsonErrorData>(&data)) {
    if (j->msg.size() > kDataTextBound || j->lineno == 0 || j->colno == 0) return std::nullopt;
    // `pos` may stand just past the last character: with the doc "ab", 2 passes and 3 is refused.
    // Without a doc it is not compared to anything.
    if (j->doc && (j->doc->size() > kDataTextBound || char_count(*j->doc) < j->pos)) {
      return std::nullopt;
    }
    return interp::ExceptionData(std::make_unique<interp::JsonErrorData>(interp::JsonErrorData{
        j->msg, j->doc, static_cast<std::size_t>(j->pos), static_cast<std::size_t>(j->lineno),
        static_cast<std::size_t>(j->colno)}));
  }
  const auto* u = std::get_if<WireUnicodeErrorData>(&data);
  if (!u || std::holds_alternative<std::monostate>(u->object)) return std::nullopt;
  if (u->encoding.size() > kDataTextBound || u->reason.size() > kDataTextBound) return std::nullopt;
  auto d = std::make_unique<interp::UnicodeErrorData>();
  // Counted in the object's own unit, because `start` and `end` index it that way: "é" is 1 as
  // text but 2 as bytes.
  std::uint64_t length = 0;
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&u->object)) {
    if (b->size() > kDataTextBound) return std::nullopt;
    length = b->size();
    d->object = *b;
  } else {
    const auto& t = std::get<std::string>(u->object);
    if (t.size() > kDataTextBound) return std::nullopt;
    length = char_count(t);
    d->object = t;
  }
  // The range must hold at least one unit: for length 3, 2 to 3 passes and 3 to 3 is refused. An
  // empty object therefore never passes.
  if (u->start >= u->end || u->end > length) return std::nullopt;
  d->encoding = u->encoding;
  d->start = static_cast<std::size_t>(u->start);
  d->end = static_cast<std::size_t>(u->end);
  d->reason = u->reason;
  return interp::ExceptionData(std::move(d));
}

// Stops at the first fault and returns its text, with no partial record.
std::expected<interp::RaisedException, std::string> raised_exception_record(
    const WireRaisedException& e) {
  auto kind = exc_type_from_name(e.exc_type);
  if (!kind) return std::unexpected(fmt::format("unknown exception type {}", e.exc_type));
  interp::RaisedException r(*kind, e.message);
  r.traceback.reserve(e.traceback.size());
  for (const WireStackFrame& f : e.traceback) {
    if (!f.start) return std::unexpected(std::string("missing required field StackFrame.start"));
    if (!f.end) return std::unexpected(std::string("missing required field StackFrame.end"));
    // Columns are compared only within one line, as an end on another line may rightly have the
    // smaller column.
    if (f.start->line == f.end->line && f.preview_line) {
      if (f.end->column < f.start->column) {
        return std::unexpected(
            fmt::format("invalid value for StackFrame.end.column: {} is before start column {}",
                        f.end->column, f.start->column));
      }
      // The cap keeps the length within the range of a column, and the sum below is made in 64
      // bits, so adding 2 cannot wrap. A 10-character preview accepts end column 12 and refuses
      // 13.
      std::uint64_t length = std::min<std::uint64_t>(char_count(*f.preview_line),
                                                     std::numeric_limits<std::uint32_t>::max());
      if (f.end->column > length + 2) {
        return std::unexpected(fmt::format(
            "invalid value for StackFrame.end.column: {} is beyond the {}-character preview line",
            f.end->column, length));
      }
    }
    interp::StackFrame s{};
    s.filename = f.filename;
    s.start = interp::CodeLoc{f.start->line, f.start->column};
    s.end = interp::CodeLoc{f.end->line, f.end->column};
    s.frame_name = f.frame_name;
    if (f.preview_line) s.preview_line = std::make_shared<const std::string>(*f.preview_line);
    s.hide_caret = f.hide_caret;
    s.hide_frame_name = f.hide_frame_name;
    r.traceback.push_back(std::move(s));
  }
  // Malformed data is dropped without failing the conversion: the exception keeps its kind,
  // message and traceback.
  if (e.data) r.data = well_formed_exception_data(*e.data);
  return r;
}

}  // namespace qor::host
