// Fuzz target: the transaction store's readers, over a memory file. Byte 0 picks the file and how
// the rest becomes its bytes:
//   0 state-control file as given
//   1 state-control file built here: two slots of generation (u64) and index (u8) from the input,
//     each checksummed correctly when bit 0 (slot 0) or bit 1 (slot 1) of the next byte is set
//   2 state log as given (header check, then replay)
//   3 state log built here: the magic, then frames of the bodies in the input (each a length
//     byte and a body), checksummed correctly
// Every refusal is the store's own error. A replayed log leaves only records that satisfy the
// record invariants and encode to a body that decodes to the same record; the active control
// slot is one of the two slots of the file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_target.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/store/control_file.hpp"
#include "qor/store/state_log.hpp"
#include "qor/vfs/vfs.hpp"

namespace {

using namespace qor::store;
namespace vfs = qor::vfs;
using qor::fuzz::fuzz_fail;

constexpr std::string_view kLogMagic = "QORST001";

qor::hostfs::UniqueFd memory_file(std::string_view bytes) {
  int fd = ::memfd_create("qor-fuzz", MFD_CLOEXEC);
  if (fd < 0) fuzz_fail("memfd_create failed");
  qor::hostfs::UniqueFd file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzz_fail("writing the memory file failed");
    done += static_cast<std::size_t>(n);
  }
  return file;
}

std::string digest_bytes(const vfs::Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
}

void check_control(std::string_view bytes) {
  auto file = memory_file(bytes);
  auto slot = read_state_control(file.get());
  if (!slot) {
    if (slot.error().message().empty()) fuzz_fail("a control refusal without a text");
    return;
  }
  if (bytes.size() != kControlFileSize) fuzz_fail("a control file of the wrong size was read");
  bool found = false;
  for (std::size_t i = 0; i < 2; ++i) {
    std::string_view s = bytes.substr(8 + i * kControlSlotSize, kControlSlotSize);
    std::uint64_t generation = 0;
    for (int b = 7; b >= 0; --b) generation = (generation << 8) | static_cast<std::uint8_t>(s[b]);
    if (generation == slot->generation && static_cast<std::uint8_t>(s[8]) == slot->index) {
      found = true;
    }
  }
  if (!found) fuzz_fail("the active control slot is none of the file's slots");
}

void check_log(std::string_view bytes) {
  auto file = memory_file(bytes);
  if (auto header = check_state_log_header(file.get()); !header) return;
  StoreCache cache;
  auto replayed = replay_state_log(cache, file.get(), std::uint64_t{1} << 20, 1000, 0, 0);
  if (!replayed) {
    if (replayed.error().message().empty()) fuzz_fail("a replay refusal without a text");
    return;
  }
  for (const auto& [id, record] : cache.records) {
    if (auto ok = validate_transaction_record(record); !ok) {
      fuzz_fail("a replayed record breaks an invariant", ok.error());
    }
    auto again = decode_record_body(encode_record_body(record));
    if (!again || *again != record) fuzz_fail("a replayed record does not encode back");
  }
}

std::string frame(std::string_view body) {
  std::string f;
  vfs::append_u32le(f, static_cast<std::uint32_t>(body.size()));
  f += body;
  return f + digest_bytes(vfs::blake3_digest(body));
}

}  // namespace

QOR_FUZZ_TARGET(store_files) {
  if (size == 0) return 0;
  std::string_view rest = qor::fuzz::as_text({data + 1, size - 1});
  switch (data[0] % 4) {
    case 0:
      check_control(rest);
      break;
    case 1: {
      if (rest.size() < 19) return 0;
      std::string file = "QORCT001";
      for (int i = 0; i < 2; ++i) {
        std::string_view fields = rest.substr(static_cast<std::size_t>(i) * 9, 9);
        file += fields;
        bool sign = (static_cast<std::uint8_t>(rest[18]) >> i) & 1;
        file += sign ? digest_bytes(vfs::blake3_digest(fields)) : std::string(32, '\x5a');
      }
      check_control(file);
      break;
    }
    case 2:
      check_log(rest);
      break;
    default: {
      std::string file(kLogMagic);
      for (std::string_view body : qor::fuzz::length_prefixed(rest)) {
        file += frame(body);
        auto record =
            decode_record_body({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
        if (record) {
          auto again = decode_record_body(encode_record_body(*record));
          if (!again || *again != *record) fuzz_fail("a decoded record does not encode back");
        }
      }
      check_log(file);
      break;
    }
  }
  return 0;
}

QOR_FUZZ_SEEDS(store_files) {
  auto filled = [](std::uint8_t b) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(b);
    return vfs::Digest(bytes);
  };
  TransactionRecord pending{filled(1), filled(2), TransactionState::PendingApproval, filled(3), {}};
  TransactionRecord approved = pending;
  approved.state = TransactionState::Approved;
  approved.approval = ApprovalGrant::make(pending.id, filled(4), 1000, 2000);
  TransactionRecord denied{filled(5), filled(2), TransactionState::Denied, std::nullopt, {}};
  std::string bodies;
  std::string log(kLogMagic);
  for (const TransactionRecord& r : {pending, approved, denied}) {
    std::vector<std::uint8_t> body = encode_record_body(r);
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    bodies += static_cast<char>(body.size());
    bodies += text;
    log += frame(text);
  }
  std::string slots;
  for (std::uint64_t generation : {4, 5}) {
    for (int b = 0; b < 8; ++b) slots += static_cast<char>((generation >> (8 * b)) & 0xff);
    slots += static_cast<char>(generation & 1);
  }
  std::string control = "QORCT001";
  for (int i = 0; i < 2; ++i) {
    std::string_view fields = std::string_view(slots).substr(static_cast<std::size_t>(i) * 9, 9);
    control += fields;
    control += digest_bytes(vfs::blake3_digest(fields));
  }
  return {{"control", std::string(1, '\0') + control},
          {"control_slots", "\x01" + slots + "\x03"},
          {"log", "\x02" + log},
          {"log_frames", "\x03" + bodies}};
}
