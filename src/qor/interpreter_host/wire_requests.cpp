/*
 * Builds the host's worker requests as protobuf bodies, with one function for each kind of
 * request. Each function passes a generic lambda to `encode`, which runs it over a counter,
 * reserves that many bytes, then runs it again over a writer. A lambda must therefore emit the
 * same fields on both runs and must not move from what it captures. The outermost field number
 * selects the request, and nested `put_message_field` calls mirror the nesting of the messages.
 */
#include "qor/interpreter_host/wire_requests.hpp"

#include <limits>

#include "qor/interpreter_host/wire_exception.hpp"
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

}  // namespace

std::uint64_t duration_micros(const Duration& d) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Above 18446744073709 seconds the product below would wrap and turn a huge limit into a small
  // one.
  if (d.seconds > kMax / 1000000) return kMax;
  // Whole microseconds only: 1 s and 1999 ns give 1000001. The sum can still pass the maximum,
  // hence the saturating add.
  return saturating_add(d.seconds * 1000000, d.nanoseconds / 1000);
}

std::vector<std::uint8_t> encode_configure_request(const ExecutionLimits& limits) {
  return encode([&](auto& s) {
    put_message_field(s, 1, [&](auto& c) {
      put_string_field(c, 1, kWorkerScriptName);
      put_message_field(c, 2, [&](auto& l) {
        // Limits are written even at zero, since the fields are optional and an absent one differs
        // from a limit of 0.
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
      // Zero is the default of the field, so it is left out.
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
        WireRaisedException message = wire_raised_exception(exception);
        put_message_field(res, 2, [&](auto& e) { put_raised_body(e, message); });
      });
    });
  });
}

std::vector<std::uint8_t> encode_name_lookup_undefined() {
  return encode([](auto& s) {
    // An empty message in field 2 still has its key and length: the whole request is 2A 02 12 00.
    put_message_field(s, 5, [](auto& r) { put_message_field(r, 2, [](auto&) {}); });
  });
}

std::vector<std::uint8_t> encode_reset_request() {
  return encode([](auto& s) { put_message_field(s, 9, [](auto&) {}); });
}

}  // namespace qor::host
