// Fuzz target: the readers of a transaction workspace's own files. Byte 0 picks the file and how
// the rest becomes its bytes:
//   0 plan as given            1 plan body, signed here with its trailer
//   2 journal as given         3 journal records, each a length byte and a payload, framed and
//                                signed here after the magic
//   4 completion marker as given (checked against the transaction id at its bytes 8..40)
// Signing here lets the fuzzer reach the decoders behind the digests. A plan that decodes must
// encode to a file that decodes to the same plan (not always to the input's bytes: paths are
// normalised as they are read); a journal that validates must be exactly the records its inspection
// names (in their order, with a torn tail after them); a marker is valid exactly when it is the
// marker of its id. Every refusal is the reader's own error.

#include <algorithm>
#include <array>
#include <cstring>

#include "fuzz_target.hpp"
#include "qor/commit/journal.hpp"
#include "qor/commit/markers.hpp"
#include "qor/commit/plan_file.hpp"
#include "qor/vfs/vfs.hpp"

namespace {

using namespace qor::commit;
namespace vfs = qor::vfs;
using qor::fuzz::fuzz_fail;

std::string signed_plan(std::string_view body) {
  vfs::Digest d = commit_domain_digest(domains::kPlan, body);
  return std::string(body) + std::string(reinterpret_cast<const char*>(d.bytes().data()), 32);
}

void check_plan(std::string_view bytes) {
  auto plan = decode_commit_plan(bytes, PlanLimits{});
  if (!plan) {
    if (plan.error().message().empty()) fuzz_fail("a plan refusal without a text");
    return;
  }
  auto again = encode_commit_plan(*plan);
  if (!again) fuzz_fail("a decoded plan does not encode", again.error().message());
  auto back = decode_commit_plan(*again, PlanLimits{});
  if (!back || *back != *plan) fuzz_fail("a decoded plan does not encode to itself");
}

void check_journal(std::string_view bytes) {
  auto inspection = inspect_journal_bytes(bytes);
  if (!inspection) {
    if (journal_failure_text(inspection.error()).empty()) fuzz_fail("a journal refusal untold");
    return;
  }
  std::string expected(kJournalMagic);
  std::optional<std::uint32_t> open;
  for (const auto& [index, w] : inspection->intents) {
    if (!w.parent) return;  // an older intent form: its bytes are not the writer's
    expected += journal_record(intent_payload(index, w.staged, *w.parent));
    auto done = inspection->done.find(index);
    if (done == inspection->done.end()) {
      open = index;
    } else {
      expected += journal_record(done_payload(index, done->second));
    }
  }
  if (open != inspection->open_intent) fuzz_fail("the open intent is not the last intent");
  bool same = inspection->torn_tail ? bytes.size() > expected.size() && bytes.starts_with(expected)
                                    : bytes == expected;
  if (!same) fuzz_fail("a journal's inspection does not name its records");
}

}  // namespace

QOR_FUZZ_TARGET(commit_files) {
  if (size == 0) return 0;
  std::string_view rest = qor::fuzz::as_text({data + 1, size - 1});
  switch (data[0] % 5) {
    case 0:
      check_plan(rest);
      break;
    case 1:
      check_plan(signed_plan(rest));
      break;
    case 2:
      check_journal(rest);
      break;
    case 3: {
      std::string file(kJournalMagic);
      for (std::string_view payload : qor::fuzz::length_prefixed(rest)) {
        file += journal_record(payload);
      }
      check_journal(file);
      break;
    }
    default: {
      std::array<std::uint8_t, 32> raw{};
      if (rest.size() >= 40) std::memcpy(raw.data(), rest.data() + 8, 32);
      vfs::TransactionId id(raw);
      if (commit_marker_valid(rest, id) != (rest == commit_marker_bytes(id))) {
        fuzz_fail("a marker judged other than by its exact bytes");
      }
      break;
    }
  }
  return 0;
}

QOR_FUZZ_SEEDS(commit_files) {
  using vfs::NodeContent;
  using vfs::NodeKind;
  using vfs::NodeState;
  auto path = [](const char* p) { return *vfs::VPath::parse(p); };
  std::array<std::uint8_t, 32> fill{};
  fill.fill(0x5a);
  vfs::Digest blob(fill);
  CommitPlan plan;
  plan.transaction_id = blob;
  plan.operations = {
      {CommitOperationKind::Quarantine, path("gone.txt"),
       NodeState{NodeKind::File, 4, 0644, NodeContent::blob(blob)}, 0},
      {CommitOperationKind::CreateDirectory, path("d"), NodeState{NodeKind::Directory, 0, 0755, {}},
       0},
      {CommitOperationKind::InstallFile, path("d/n\xc3\xa9w"),
       NodeState{NodeKind::File, 2, 0600, NodeContent::blob(blob)}, 1},
      {CommitOperationKind::SetMode, path("keep"), NodeState{NodeKind::Directory, 0, 0700, {}},
       0755},
  };
  plan.dependencies = {{path("d"), NodeState{NodeKind::Directory, 0, 0755, {}}},
                       {path("gone.txt"), std::nullopt}};
  std::string body = *encode_commit_plan(plan);
  body.resize(body.size() - 32);
  JournalWitness dir{NodeKind::Directory, {7, 11}};
  JournalWitness file{NodeKind::File, {7, 12}};
  std::string records;
  for (const std::string& payload :
       {intent_payload(0, std::nullopt, dir), done_payload(0, file),
        intent_payload(1, JournalWitness{NodeKind::Symlink, {7, 13}}, dir)}) {
    records += static_cast<char>(payload.size());
    records += payload;
  }
  std::string journal(kJournalMagic);
  journal += journal_record(intent_payload(0, std::nullopt, dir));
  journal += "\x16";  // a torn record after the first
  return {{"plan", "\x01" + body},
          {"plan_file", std::string(1, '\0') + signed_plan(body)},
          {"journal_records", "\x03" + records},
          {"journal_torn", "\x02" + journal},
          {"marker", "\x04" + commit_marker_bytes(blob)}};
}
