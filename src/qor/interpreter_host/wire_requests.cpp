#include "qor/interpreter_host/wire_requests.hpp"

#include <limits>

#include "qor/interpreter_host/wire_format.hpp"
#include "qor/interpreter_host/wire_value.hpp"

namespace qor::host {

namespace {

template <class Body>
std::vector<std::uint8_t> encode(Body&& body) {
  WireCounter counter;
  body(counter);
  std::vector<std::uint8_t> out;
  out.reserve(counter.n);
  WireWriter w{out};
  body(w);
  return out;
}

template <class Sink>
void put_code_loc(Sink& s, std::uint32_t field, const interp::CodeLoc& loc) {
  put_message_field(s, field, [&](auto& m) {
    if (loc.line) put_varint_field(m, 1, loc.line);
    if (loc.column) put_varint_field(m, 2, loc.column);
  });
}

// RaisedException {1 exc_type, 2 opt message, 3 repeated StackFrame, 4 opt ExcData}
//   StackFrame {1 filename, 2 start, 3 end (CodeLoc {1 line, 2 column}), 4 opt frame_name,
//               5 opt preview_line, 6 hide_caret, 7 hide_frame_name}
//   ExcData {1 UnicodeErrorData {1 encoding, 2 bytes | 3 string object, 4 start, 5 end,
//            6 reason} | 2 JsonErrorData {1 msg, 2 opt doc, 3 pos, 4 lineno, 5 colno}}
template <class Sink>
void put_raised_body(Sink& s, const interp::RaisedException& e) {
  put_string_field(s, 1, interp::exception_kind_name(e.exc_type));
  if (e.arg) put_string_field(s, 2, *e.arg);
  for (const auto& f : e.traceback) {
    put_message_field(s, 3, [&](auto& m) {
      if (!f.filename.empty()) put_string_field(m, 1, f.filename);
      put_code_loc(m, 2, f.start);
      put_code_loc(m, 3, f.end);
      if (f.frame_name) put_string_field(m, 4, *f.frame_name);
      if (f.preview_line) put_string_field(m, 5, *f.preview_line);
      if (f.hide_caret) put_varint_field(m, 6, 1);
      if (f.hide_frame_name) put_varint_field(m, 7, 1);
    });
  }
  if (!e.data) return;
  if (auto* u = std::get_if<std::unique_ptr<interp::UnicodeErrorData>>(&*e.data); u && *u) {
    const auto& d = **u;
    put_message_field(s, 4, [&](auto& x) {
      put_message_field(x, 1, [&](auto& m) {
        if (!d.encoding.empty()) put_string_field(m, 1, d.encoding);
        if (auto* b = std::get_if<std::vector<std::uint8_t>>(&d.object)) {
          put_bytes_field(m, 2, b->data(), b->size());
        } else {
          put_string_field(m, 3, std::get<std::string>(d.object));
        }
        if (d.start) put_varint_field(m, 4, d.start);
        if (d.end) put_varint_field(m, 5, d.end);
        if (!d.reason.empty()) put_string_field(m, 6, d.reason);
      });
    });
  } else if (auto* j = std::get_if<std::unique_ptr<interp::JsonErrorData>>(&*e.data); j && *j) {
    const auto& d = **j;
    put_message_field(s, 4, [&](auto& x) {
      put_message_field(x, 2, [&](auto& m) {
        if (!d.msg.empty()) put_string_field(m, 1, d.msg);
        if (d.doc) put_string_field(m, 2, *d.doc);
        if (d.pos) put_varint_field(m, 3, d.pos);
        if (d.lineno) put_varint_field(m, 4, d.lineno);
        if (d.colno) put_varint_field(m, 5, d.colno);
      });
    });
  }
  // A KeyError's key text has no wire form: the message already carries it.
}

}  // namespace

std::uint64_t duration_micros(const Duration& d) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (d.seconds > kMax / 1000000) return kMax;
  return saturating_add(d.seconds * 1000000, d.nanoseconds / 1000);
}

std::vector<std::uint8_t> encode_configure_request(const ExecutionLimits& limits) {
  return encode([&](auto& s) {
    put_message_field(s, 1, [&](auto& c) {
      put_string_field(c, 1, kWorkerScriptName);
      put_message_field(c, 2, [&](auto& l) {
        put_varint_field(l, 1, duration_micros(limits.duration));
        put_varint_field(l, 2, limits.max_memory_bytes);
        put_varint_field(l, 4, limits.max_recursion_depth);
        put_varint_field(l, 5, limits.max_os_calls);
      });
      put_string_field(c, 5, kWorkerInterpreterVersion);
      put_varint_field(c, 9, 2);
    });
  });
}

std::vector<std::uint8_t> encode_run_request(std::string_view code,
                                             std::span<const std::string> input_names,
                                             std::span<const interp::PlumoObject> input_values) {
  std::size_t count = std::min(input_names.size(), input_values.size());
  return encode([&](auto& s) {
    put_message_field(s, 3, [&](auto& r) {
      if (!code.empty()) put_string_field(r, 1, code);
      for (std::size_t i = 0; i < count; ++i) {
        put_message_field(r, 2, [&](auto& in) {
          if (!input_names[i].empty()) put_string_field(in, 1, input_names[i]);
          put_plumo_field(in, 2, input_values[i]);
        });
      }
      put_varint_field(r, 3, 1);
    });
  });
}

std::vector<std::uint8_t> encode_call_reply_value(std::uint32_t call_id,
                                                  const interp::PlumoObject& value) {
  return encode([&](auto& s) {
    put_message_field(s, 4, [&](auto& r) {
      if (call_id) put_varint_field(r, 1, call_id);
      put_message_field(r, 2, [&](auto& res) { put_plumo_field(res, 1, value); });
    });
  });
}

std::vector<std::uint8_t> encode_call_reply_exception(std::uint32_t call_id,
                                                      const interp::RaisedException& exception) {
  return encode([&](auto& s) {
    put_message_field(s, 4, [&](auto& r) {
      if (call_id) put_varint_field(r, 1, call_id);
      put_message_field(r, 2, [&](auto& res) {
        put_message_field(res, 2, [&](auto& e) { put_raised_body(e, exception); });
      });
    });
  });
}

std::vector<std::uint8_t> encode_name_lookup_undefined() {
  return encode([](auto& s) {
    put_message_field(s, 5, [](auto& r) { put_message_field(r, 2, [](auto&) {}); });
  });
}

std::vector<std::uint8_t> encode_reset_request() {
  return encode([](auto& s) { put_message_field(s, 9, [](auto&) {}); });
}

}  // namespace qor::host
