// qor-wire-driver: the wire codec over standard input and output, for the differential tests of
// tests/python/test_wire_differential.py.
//   qor-wire-driver value|event|request
// Standard input is a sequence of records, each a 4-byte little-endian length and that many
// bytes: one `PlumoObject`, `ChildEvent` or `WorkerRequest` body. For each record the driver
// writes one status byte (0 decoded, 1 refused), a 4-byte little-endian length, and then the
// body re-encoded from what was decoded, or the decode error's display.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter_host/interpreter_host.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool read_exact(void* out, std::size_t n) { return std::fread(out, 1, n, stdin) == n; }

void write_record(std::uint8_t status, const void* data, std::size_t n) {
  std::uint8_t head[5] = {status};
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::fwrite(head, 1, sizeof head, stdout);
  if (n) std::fwrite(data, 1, n, stdout);
}

template <class Decode, class Encode>
void answer(const Bytes& body, Decode&& decode, Encode&& encode) {
  auto got = decode(body);
  if (!got) {
    std::string text = got.error().display();
    write_record(1, text.data(), text.size());
    return;
  }
  Bytes out = encode(*got);
  write_record(0, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qor::host;
  if (argc != 2) {
    std::fprintf(stderr, "usage: qor-wire-driver value|event|request\n");
    return 2;
  }
  std::string_view mode = argv[1];
  if (mode != "value" && mode != "event" && mode != "request") {
    std::fprintf(stderr, "qor-wire-driver: unknown mode %s\n", argv[1]);
    return 2;
  }
  for (;;) {
    std::uint8_t len_bytes[4];
    if (!read_exact(len_bytes, 4)) break;
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(len_bytes[i]) << (8 * i);
    // One test record stays small; a length beyond this is a broken stream.
    if (len > (64u << 20)) return 3;
    Bytes body(len);
    if (len && !read_exact(body.data(), len)) return 3;
    if (mode == "value") {
      answer(
          body, [](const Bytes& b) { return decode_plumo(b); },
          [](const std::optional<qor::interp::PlumoObject>& v) {
            Bytes out;
            if (v) encode_plumo(*v, out);
            return out;
          });
    } else if (mode == "event") {
      answer(
          body, [](const Bytes& b) { return decode_child_event(b); },
          [](const ChildEvent& e) { return encode_child_event(e); });
    } else {
      answer(
          body, [](const Bytes& b) { return decode_worker_request(b); },
          [](const WorkerRequest& r) { return encode_worker_request(r); });
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
