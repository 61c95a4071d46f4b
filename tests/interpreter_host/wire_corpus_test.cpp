// Every workspace program of the corpus, run with its whole conversation carried over the wire:
// each progress event and each print() text becomes `ChildEvent` bytes on the worker's side and
// is decoded by the host into the bridge's request, each answer becomes `CallReply` or
// `NameLookupReply` bytes and is decoded by the worker's side into the run's answer. The run
// must print the same text and leave the same changes as the direct run, and its .expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qor/interpreter_host/interpreter_host.hpp"
#include "workspace_runner.hpp"

namespace qor::host {
namespace {

namespace fs = std::filesystem;
namespace event = interp::event;
using interp::ProgressPayload;

class WireTransport : public programs::RunTransport {
 public:
  interp::PrintWriter& print() override { return prints_.writer(); }

  std::expected<ProgressPayload, std::string> to_host(const interp::ProgressEvent& ev,
                                                      std::string& output) override {
    if (auto bytes = prints_.take_event()) {
      auto printed = carry(*bytes);
      if (!printed) return std::unexpected(std::move(printed.error()));
      if (!printed->is<child::Print>() || printed->as<child::Print>().stream != 1) {
        return std::unexpected(std::string("a print became another event"));
      }
      output += printed->as<child::Print>().text;
    }
    auto carried = carry(encode_progress_event(ev));
    if (!carried) return std::unexpected(std::move(carried.error()));
    ChildEvent& got = *carried;
    ++events;
    if (got.is<child::FunctionCall>()) {
      auto& c = got.as<child::FunctionCall>();
      call_id_ = c.call_id;
      return event::FunctionCall{std::move(c.function_name), std::move(c.args),
                                 std::move(c.kwargs),        c.call_id,
                                 c.object_id.has_value(),    c.object_id};
    }
    if (got.is<child::OsCall>()) {
      auto& c = got.as<child::OsCall>();
      call_id_ = c.call_id;
      auto request = os_call_request(std::move(c));
      if (!request) return std::unexpected(request.error().display());
      return event::OsCall{std::move(*request), call_id_};
    }
    if (got.is<child::NameLookup>()) {
      return event::NameLookup{std::move(got.as<child::NameLookup>().name), event::NameSlot{}};
    }
    if (got.is<child::ResolveFutures>()) {
      return event::ResolveFutures{std::move(got.as<child::ResolveFutures>().pending_call_ids)};
    }
    if (got.is<child::Complete>()) {
      auto& c = got.as<child::Complete>();
      if (!c.value) return std::unexpected(std::string("complete event has no value"));
      return event::Complete{std::move(*c.value)};
    }
    if (got.is<child::Error>() && got.as<child::Error>().exception) {
      auto record = raised_exception_record(*got.as<child::Error>().exception);
      if (!record) return std::unexpected(std::move(record.error()));
      return event::Error{std::move(*record)};
    }
    return std::unexpected(std::string("unexpected child event"));
  }

  std::expected<interp::ExternalResult, std::string> call_answer(
      const interp::ProgressEvent& suspended, interp::ExternalResult answer) override {
    std::vector<std::uint8_t> reply;
    if (auto* value = std::get_if<interp::answer::Return>(&answer)) {
      reply = encode_call_reply_value(call_id_, value->value);
    } else {
      auto& e = std::get<interp::answer::Error>(answer);
      interp::RaisedException raised(e.exc_type, std::move(e.arg));
      raised.data = std::move(e.data);
      reply = encode_call_reply_exception(call_id_, raised);
    }
    auto got = decode_run_answer(suspended, reply);
    if (!got) return std::unexpected(std::move(got.error()));
    ++answers;
    return std::get<interp::ExternalResult>(std::move(*got));
  }

  std::expected<interp::NameLookupResult, std::string> lookup_answer(
      const interp::ProgressEvent& suspended, interp::NameLookupResult answer) override {
    if (!std::holds_alternative<interp::lookup::Undefined>(answer)) {
      return std::unexpected(std::string("the host answers every lookup undefined"));
    }
    auto got = decode_run_answer(suspended, encode_name_lookup_undefined());
    if (!got) return std::unexpected(std::move(got.error()));
    ++answers;
    return std::get<interp::NameLookupResult>(std::move(*got));
  }

  std::size_t events = 0;
  std::size_t answers = 0;

 private:
  // One event body decoded on the host's side; its re-encoding must give the same bytes.
  static std::expected<ChildEvent, std::string> carry(const std::vector<std::uint8_t>& body) {
    auto got = decode_child_event(body);
    if (!got) return std::unexpected(got.error().display());
    if (encode_child_event(*got) != body) {
      return std::unexpected(std::string("a decoded event re-encodes differently"));
    }
    return std::move(*got);
  }

  WorkerPrintBuffer prints_;
  std::uint32_t call_id_ = 0;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> workspace_programs() {
  const char* src = std::getenv("QOR_SOURCE_DIR");
  if (!src) return {};
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(src) / "tests" / "programs")) {
    fs::path p = entry.path();
    if (p.extension() != ".py") continue;
    fs::path tree = p;
    tree.replace_extension(".workspace");
    if (fs::is_directory(tree)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WireCorpus, EveryWorkspaceProgramRunsAlikeOverTheWire) {
  std::vector<fs::path> programs = workspace_programs();
  ASSERT_FALSE(programs.empty()) << "no workspace programs (is QOR_SOURCE_DIR set?)";
  for (const fs::path& program : programs) {
    SCOPED_TRACE(program.string());
    fs::path tree = program;
    tree.replace_extension(".workspace");
    fs::path expected_path = program;
    expected_path.replace_extension(".expected");
    std::string source = read_text(program);
    std::string name = program.filename().string();

    programs::WorkspaceCopy direct_copy(tree);
    programs::WorkspaceOutcome direct =
        programs::run_workspace_program(source, name, direct_copy.workspace());
    programs::WorkspaceCopy wire_copy(tree);
    WireTransport wire;
    programs::WorkspaceOutcome carried =
        programs::run_workspace_program(source, name, wire_copy.workspace(), {}, &wire);

    EXPECT_EQ(carried.text(), direct.text());
    EXPECT_EQ(carried.text(), read_text(expected_path));
    EXPECT_EQ(carried.changes, direct.changes);
    // The states the program left, change by change (a state from before the run may be the
    // stamp of its own copy of the workspace, which differs between the two runs).
    ASSERT_TRUE(carried.diff && direct.diff);
    ASSERT_EQ(carried.diff->changes.size(), direct.diff->changes.size());
    for (std::size_t i = 0; i < direct.diff->changes.size(); ++i) {
      EXPECT_TRUE(carried.diff->changes[i].after == direct.diff->changes[i].after)
          << direct.changes[i];
    }
    EXPECT_EQ(carried.os_calls_seen, direct.os_calls_seen);
    EXPECT_EQ(carried.effects.size(), direct.effects.size());
    // The conversation really went over the wire: every event, and an answer for each but the
    // final one.
    EXPECT_GT(wire.events, 0u);
    EXPECT_EQ(wire.answers + 1, wire.events);
  }
}

}  // namespace
}  // namespace qor::host
