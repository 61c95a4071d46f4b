/*
 * Runs one program in process against a snapshot of a directory and collects what it printed, how
 * it ended and what it changed. The directory is captured first and an overlay is laid over the
 * capture, so the program's file operations are answered from the overlay. The run then
 * alternates: it suspends with an event, the loop picks an answer, and the answer resumes it until
 * it completes, raises or fails. A transport, when given, stands between the two sides and may
 * replace both the event and the answer. Each of these endings goes through one closure that diffs
 * the overlay, so changes made before a failure are reported too.
 */
#include "workspace_runner.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "qor/commit/commit.hpp"
#include "qor/fault.hpp"
#include "qor/interpreter/interpreter.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace qor::programs {

namespace fs = std::filesystem;
using namespace qor::interp;

// mkdtemp overwrites the trailing XXXXXX in place, which is why the pattern is a mutable string.
// The path is then canonicalized, so root_ holds no symbolic link even where the temporary
// directory is reached through one.
WorkspaceCopy::WorkspaceCopy(const fs::path& source) {
  std::string pattern = (fs::temp_directory_path() / "qor-workspace-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = fs::canonical(pattern);
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "secret", std::ios::binary) << kCanaryText;
  if (source.empty()) {
    fs::create_directory(workspace());
  } else {
    // copy_symlinks recreates each link as a link. Without it the copy would follow links and
    // store the contents of their targets.
    fs::copy(source, workspace(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

WorkspaceCopy::~WorkspaceCopy() {
  // The error_code overload reports a failed removal through its argument instead of throwing,
  // which a destructor must not do.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// The order is fixed because the text is compared as a whole: output, exception, failure, changes.
// Output is added as it stands, while the other parts each get their own newline.
std::string WorkspaceOutcome::text() const {
  std::string out = output;
  if (exception) out += *exception + "\n";
  if (failure) out += "RunFailure: " + *failure + "\n";
  for (const std::string& line : changes) out += line + "\n";
  return out;
}

std::vector<std::string> change_lines(const vfs::CanonicalDiff& diff) {
  std::vector<std::string> lines;
  for (const vfs::CanonicalChange& c : diff.changes) {
    lines.push_back(std::string(vfs::change_kind_text(c.kind)) + " " + c.path.str());
  }
  return lines;
}

WorkspaceOutcome run_workspace_program(std::string source, const std::string& script_name,
                                       const fs::path& workspace,
                                       const host::ExecutionLimits& limits,
                                       RunTransport* transport) {
  WorkspaceOutcome out;
  // The budget lives in the outcome and is passed by reference to each answer, so the caller can
  // read after the run what it consumed.
  out.budget = host::RunBudget(limits);
  host::OsBridgeConfig config = host::OsBridgeConfig::create("/workspace");
  config.limits = limits;

  auto dirs = commit::open_runtime_directory(workspace.string());
  if (!dirs) throw std::runtime_error("cannot open the workspace: " + dirs.error().message());
  auto blobs = std::make_shared<vfs::testing::MemoryBlobStore>();
  commit::WorkspaceCapability capability{*dirs, blobs, {}, {}};
  auto snapshot = commit::capture_workspace_snapshot(capability, capability.capture);
  if (!snapshot) throw std::runtime_error("capture failed: " + snapshot.error().message());
  out.baseline_nodes = (*snapshot)->node_count();
  vfs::Overlay overlay(*snapshot);

  PrintWriter collected = PrintWriter::collect_text();
  PrintWriter& print = transport ? transport->print() : collected;
  std::string transported_output;
  // Fills in the outcome from the overlay as it stands at the end. It moves `out` away, so it may
  // run once only, as the last step of a return. The explicit move is needed because `out` is
  // captured by reference and would otherwise be copied.
  auto finish = [&]() {
    if (transport) {
      out.output = std::move(transported_output);
    } else if (const std::string* text = collected.collected_text()) {
      out.output = *text;
    }
    auto diff = vfs::compute_canonical_diff(overlay);
    if (!diff) throw std::runtime_error("diff failed: " + diff.error().message());
    out.changes = change_lines(*diff);
    out.diff = std::move(*diff);
    out.effects = overlay.effects();
    return std::move(out);
  };
  try {
    host::ToolFunctions tools = host::tool_function_names();
    // A program that cannot be prepared is reported as an exception of the program, not as a run
    // failure, and the diff is still taken.
    auto prepared = prepare_program(std::move(source), script_name, tools.names);
    if (!prepared) {
      out.exception = prepared.error().summary();
      return finish();
    }
    ResourceLimits run_limits;
    run_limits.time_limit = Duration{10, 0};
    run_limits.max_memory = limits.max_memory_bytes;
    ProgressEvent ev =
        start_run(std::move(*prepared), std::move(tools.functions), run_limits, print);
    for (;;) {
      // What the host acts on: the event itself, or the event as the transport delivered it.
      ProgressPayload delivered;
      // Decisions below read `seen`, but the run is resumed with `ev`, which keeps the suspended
      // state. `delivered` must therefore outlive every use of `seen` in this pass.
      ProgressPayload* seen = &ev.payload;
      if (transport) {
        auto got = transport->to_host(ev, transported_output);
        if (!got) {
          out.failure = std::move(got.error());
          return finish();
        }
        delivered = std::move(*got);
        seen = &delivered;
      }
      if (std::holds_alternative<event::Complete>(*seen)) return finish();
      if (auto* error = std::get_if<event::Error>(seen)) {
        out.exception = error->exception.summary();
        return finish();
      }
      if (std::holds_alternative<event::NameLookup>(*seen)) {
        NameLookupResult undefined = lookup::Undefined{};
        if (transport) {
          auto answer = transport->lookup_answer(ev, std::move(undefined));
          if (!answer) {
            out.failure = std::move(answer.error());
            return finish();
          }
          undefined = std::move(*answer);
        }
        ev = resume_with_lookup(std::move(ev), std::move(undefined), print);
        continue;
      }
      host::OsCallReply reply;
      // Null unless the event is a function call. Method calls and names that are not tools fall
      // through to the failure below.
      auto* call = std::get_if<event::FunctionCall>(seen);
      if (auto* os = std::get_if<event::OsCall>(seen)) {
        ++out.os_calls_seen;
        reply = host::answer_os_call(os->request, overlay, config, out.budget, out.denied);
      } else if (call && !call->method_call && host::is_tool_name(call->function_name)) {
        reply = host::answer_tool_call(call->function_name, call->args, call->kwargs, overlay,
                                       config, out.budget, out.denied);
      } else {
        out.failure = "the workspace runner answers OS calls and tool calls only";
        return finish();
      }
      if (auto* failed = std::get_if<host::RunFailure>(&reply)) {
        out.failure = failed->display();
        return finish();
      }
      ExternalResult answer;
      // In `answer::Return` the lookup before `::` skips variables, so the local `answer` does not
      // hide the namespace.
      if (auto* value = std::get_if<answer::Return>(&reply)) {
        answer = std::move(*value);
      } else {
        answer = std::move(std::get<answer::Error>(reply));
      }
      if (transport) {
        auto carried = transport->call_answer(ev, std::move(answer));
        if (!carried) {
          out.failure = std::move(carried.error());
          return finish();
        }
        answer = std::move(*carried);
      }
      // The resume consumes `ev` and replaces it, so `seen`, `os` and `call` are stale from here
      // and are taken again in the next pass.
      ev = resume_with_result(std::move(ev), std::move(answer), print);
    }
  } catch (const InternalFault& f) {
    out.failure = std::string("InternalFault: ") + f.what();
    return finish();
  }
}

}  // namespace qor::programs
