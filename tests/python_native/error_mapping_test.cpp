// Native failures become host exceptions: one error per kind (and per commit failure the facade
// tells apart) raised through the mapping, as the host sees it ("Class: message"); and the
// parser of transaction ids given as text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "engine/artifact_fixtures.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python::testing {
namespace {

using engine::NativeError;
using State = store::TransactionState;

using engine::testing::filled;
using engine::testing::path;

// The hexadecimal text of filled(0xaa): 32 bytes of two digits each, so 64 characters. The
// expected messages below use it wherever a digest is printed.
const std::string kA(64, 'a');

// What the host sees when the mapped error is raised.
std::string raised(const MappedError& mapped) {
  // raise_mapped returns null, so a C API function can return its result directly as the sign of
  // an error. The error itself stays pending until take_error reads and clears it, which leaves
  // the interpreter clean for the next row.
  EXPECT_EQ(raise_mapped(mapped), nullptr);
  return take_error();
}

// The class and the instance that raising the mapped error leaves pending, taken.
std::pair<PyRef, PyRef> raised_instance(const MappedError& mapped) {
  // PyErr_Fetch clears the pending error and hands over owned references, which the returned
  // PyRefs take on. Normalizing turns the value into an instance of the class, so that tests can
  // read its attributes. The traceback may be null, hence Py_XDECREF.
  raise_mapped(mapped);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(traceback);
  return {PyRef::steal(type), PyRef::steal(value)};
}

// One expectation of the mapping: an error, and the exact text the host must see for it. The name
// serves only to identify the row in a failure message.
struct Row {
  const char* name;
  NativeError error;
  std::string seen;  // "Class: message"
};

// The table that the mapping is checked against. Several rows may share a kind where the result
// depends on the error inside: commit errors appear as recovery, store, stale and other failures,
// and depth failures appear as both an exceeded depth and an unsupported type. A new kind needs a
// row here, or the count at the end of the test that reads the table no longer matches.
std::vector<Row> rows() {
  const vfs::Digest a = filled(0xaa);
  vfs::BlobStoreError blob;
  // A blob of 10 bytes against a maximum of 5; both numbers must appear in the message.
  blob.kind = vfs::BlobStoreError::Kind::TooLarge;
  blob.path = "/d/blobs/aa/bb";
  blob.size = 10;
  blob.maximum = 5;
  // Two dependencies of different sorts, one on content and one on state. The message gives only
  // their number, so the row expects "2 conflict(s)".
  std::vector<commit::StaleDependency> stale{
      commit::StaleDependency::content(path("a"), a, filled(1)),
      commit::StaleDependency::state(path("b"), std::nullopt, std::nullopt)};
  // The expected text for this error and the next is built from their own message(), so these rows
  // check the class and that the message arrives unchanged, not its wording.
  const auto other_commit = commit::CommitError::workspace_exists(a);
  const auto vfs_error = vfs::VfsError::at(vfs::VfsError::Kind::NotFound, path("x"));
  // The wrapped error decides the class, not the wrapper: a store error gives QorStateError with
  // the same text whether it comes alone or inside a commit error. Likewise the two recovery
  // failures of a commit become QorRecoveryError and a stale one QorStaleError, while the "commit
  // other" row gets QorRuntimeError. Where a limit is involved, the observed value comes first, as
  // in "4 > 3" for a limit of 3 and 4 calls.
  return {
      {"io",
       NativeError::io("create trusted data directory", "/srv/d",
                       hostfs::IoError::from_errno(EACCES)),
       "QorRuntimeError: create trusted data directory at /srv/d: Permission denied (os error 13)"},
      {"blob", NativeError(blob),
       "QorRuntimeError: blob at /d/blobs/aa/bb is 10 bytes; maximum is 5"},
      {"commit requires recovery",
       NativeError(commit::CommitError::requires_recovery(a, "apply failed")),
       "QorRecoveryError: transaction " + kA + " requires recovery: apply failed"},
      {"commit recovery conflict",
       NativeError(commit::CommitError::recovery_conflicted(a, "journal torn")),
       "QorRecoveryError: transaction " + kA + " recovery conflict: journal torn"},
      {"commit store", NativeError(commit::CommitError(store::StoreError::no_such(a))),
       "QorStateError: unknown transaction: " + kA},
      {"commit stale", NativeError(commit::CommitError::stale(stale)),
       "QorStaleError: transaction dependencies are stale (2 conflict(s))"},
      {"commit other", NativeError(other_commit), "QorRuntimeError: " + other_commit.message()},
      {"worker",
       NativeError(host::InterpreterHostError::budget(
           host::LimitExceeded{host::BudgetLimit::OsCalls, 3, 4})),
       "QorExecutionError: execution budget failure: OS calls limit exceeded: 4 > 3"},
      {"vfs", NativeError(vfs_error), "QorRuntimeError: " + vfs_error.message()},
      {"store", NativeError(store::StoreError::no_such(a)),
       "QorStateError: unknown transaction: " + kA},
      {"approval window", NativeError::approval_window(10, 5),
       "QorStateError: approval expiry 5 must follow issuance 10"},
      {"commit validation",
       NativeError(
           commit::CommitValidationError::of(commit::CommitValidationError::Kind::RootMutation)),
       "QorRuntimeError: the workspace root cannot be mutated"},
      {"artifact", NativeError(engine::ArtifactError::corrupt(17, "bad tag")),
       "QorRuntimeError: pending artifact is corrupt at byte 17: bad tag"},
      {"result depth", NativeError(host::DepthFailure(host::DepthExceeded{200, 201})),
       "QorExecutionError: Python result depth exceeds converter limit: 201 > 200"},
      {"result type", NativeError(host::DepthFailure(host::UnsupportedType{"module"})),
       "QorExecutionError: Plumo type object module has no faithful Python projection"},
      {"overlap", NativeError::data_directory_overlap("/ws", "/ws/data"),
       "ValueError: trusted data directory /ws/data must be disjoint from workspace /ws"},
      {"mismatch", NativeError::artifact_transaction_mismatch(a, filled(0xbb)),
       "QorRuntimeError: pending artifact for " + kA + " decodes to transaction " +
           std::string(64, 'b')},
      {"ambiguous", NativeError::ambiguous_startup_recovery(nullptr, 3),
       "QorRecoveryError: startup recovery left 3 ambiguous transaction(s)"},
      {"no durable", NativeError::no_durable_artifact(a),
       "QorStateError: no durable pending artifact for transaction " + kA},
      {"exists", NativeError::artifact_exists(a),
       "QorStateError: pending artifact already exists for " + kA},
      {"capacity", NativeError::preview_capacity(64, 64, 1234, 134217728),
       "QorStateError: process-local preview capacity exceeded: 64/64 entries, 1234/134217728 "
       "encoded bytes"},
      {"poisoned", NativeError::preview_lock_poisoned(),
       "QorRuntimeError: pending artifact lock was poisoned"},
      {"hook required", NativeError::hook_required(nullptr, a, a, a),
       "QorRuntimeError: commit hook " + kA + " must decide request event " + kA +
           " for transaction " + kA},
      {"handler", NativeError::hook_handler_failed("boom"),
       "QorRuntimeError: commit hook handler failed: boom"},
      {"prepared", NativeError::prepared_state_changed(a, State::PendingApproval, State::Approved),
       "QorRuntimeError: transaction " + kA +
           " changed from prepared state PendingApproval to Approved"},
      {"configuration", NativeError::hook_configuration_changed(a),
       "QorRuntimeError: commit hook configuration changed for transaction " + kA},
      {"event mismatch", NativeError::hook_event_mismatch(a),
       "QorRuntimeError: commit hook event does not match transaction " + kA},
      {"not requested", NativeError::hook_not_requested(a),
       "QorRuntimeError: transaction " + kA + " did not request a hook decision"},
      {"refused", NativeError::hook_decision_refused(a, State::Denied),
       "QorRuntimeError: transaction " + kA + " in state Denied cannot accept a hook decision"},
      {"feedback", NativeError::feedback_too_long(16385, 16384),
       "QorRuntimeError: hook feedback uses 16385 bytes, exceeding the 16384-byte limit"},
      {"window", NativeError::hook_approval_window_invalid(a),
       "QorRuntimeError: hook approval window is invalid for transaction " + kA},
      {"evidence", NativeError::incomplete_evidence(a),
       "QorRuntimeError: transaction " + kA +
           " has incomplete evidence and cannot be "
           "hook-approved"},
      {"runtime directory",
       NativeError::workspace_in_runtime_directory("w/.qor-runtime", "/w/.qor-runtime"),
       "QorRuntimeError: workspace w/.qor-runtime is inside a QOR runtime directory "
       "(/w/.qor-runtime); open the workspace that contains .qor-runtime instead"},
      {"denied", NativeError::transaction_denied(a, "committed"),
       "QorStateError: transaction " + kA +
           " was denied by the policy and cannot be committed; a denied transaction has no "
           "pending artifact"},
      {"not yet valid", NativeError::approval_not_yet_valid(a, 5, 4),
       "QorStateError: transaction " + kA + " approval is not valid before 5; observed 4"},
  };
}

// Raises every row and compares class and text. The checks are EXPECT, so one wrong row does not
// hide the others, and the trace names the row at fault.
TEST(ErrorMapping, EveryKindBecomesItsClassAndText) {
  std::set<int> kinds;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(raised(map_native_error(row.error)), row.seen);
    // A set, because rows that share a kind must count once.
    kinds.insert(static_cast<int>(row.error.kind()));
  }
  // Compares the distinct kinds seen with the declared number of kinds, so a kind that is counted
  // there but has no row fails the test.
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(engine::kNativeErrorKindCount));
}

// The classes are the module's own, and the exception's only argument is the message.
TEST(ErrorMapping, RaisedInstancesAreTheModuleClassesWithTheMessageAsOnlyArgument) {
  auto [t, v] = raised_instance(map_native_error(NativeError::approval_window(10, 5)));
  // Compares pointers, so a different class with the same name would not pass.
  EXPECT_EQ(t.get(), qor_exception(QorError::State));
  EXPECT_EQ(evaluate(v.get(),
                     "v.args == ('approval expiry 5 must follow issuance 10',) and "
                     "isinstance(v, RuntimeError) and not hasattr(v, 'report')"),
            "True");
}

// This error carries data besides its text: the exception has a `report` attribute holding the
// native report's counters and conflicts.
TEST(ErrorMapping, AmbiguousStartupRecoveryCarriesItsReport) {
  auto report = std::make_shared<commit::RecoveryReport>();
  // One conflict has a path and the other has none, to cover both forms: the host sees 'd/f' for
  // the first and None for the second.
  report->conflicts.push_back({filled(0xaa), path("d/f"), "journal is torn"});
  report->conflicts.push_back({filled(0xbb), std::nullopt, "no plan"});
  // The two counters that are set differ from each other, so swapping them would show. The cleaned
  // and orphaned counters are left alone and must read 0.
  report->finalized_commits = 2;
  report->rolled_back = 1;
  // The count in the message is the second argument, not the size of the report: the table above
  // passes no report with a count of 3 and still expects "3 ambiguous transaction(s)".
  auto [t, v] =
      raised_instance(map_native_error(NativeError::ambiguous_startup_recovery(report, 2)));
  EXPECT_EQ(t.get(), qor_exception(QorError::Recovery));
  // The expression gives a tuple, so evaluate returns its repr, and one string comparison covers
  // the message, the type name, the counters and the conflicts in order. Digests arrive as
  // lowercase hexadecimal text.
  EXPECT_EQ(evaluate(v.get(),
                     "(str(v), type(v.report).__name__, v.report.finalized_commits, "
                     "v.report.rolled_back, v.report.cleaned, v.report.orphaned, "
                     "v.report.conflicts)"),
            "('startup recovery left 2 ambiguous transaction(s)', 'RecoveryReport', 2, 1, 0, 0, "
            "[('" +
                kA + "', 'd/f', 'journal is torn'), ('" + std::string(64, 'b') +
                "', None, 'no plan')])");
}

// Two mappings that the table does not reach, since they are made by functions other than
// map_native_error. The first puts a fixed prefix before the text of the error it is given; the
// second takes no argument and gives a constant text.
TEST(ErrorMapping, RecoveryAlsoFailedAndContainedFailure) {
  // EIO is error 5 on Linux, and the system's own description of it ends the message.
  EXPECT_EQ(raised(map_recovery_also_failed(NativeError(commit::CommitError::io(
                "lock commit coordination file", hostfs::IoError::from_errno(EIO))))),
            "QorRecoveryError: automatic recovery after a failed native call also failed: "
            "lock commit coordination file: Input/output error (os error 5)");
  EXPECT_EQ(raised(map_contained_internal_failure()),
            std::string("QorInternalError: ") + kContainedFailure);
}

// The length is checked in bytes before any digit is looked at, and the index in a digit error is
// that of the first bad byte. The bad digit is tried at index 2 and at index 3, the first and the
// second digit of a pair, so an index rounded to the pair would be noticed.
TEST(TransactionId, ParsesSixtyFourHexDigitsOfEitherCase) {
  struct Case {
    std::string text;
    std::string error;  // "" when it parses
  } cases[] = {
      {std::string(63, 'a'), "digest must be 64 hexadecimal bytes, got 63"},
      {std::string(65, 'a'), "digest must be 64 hexadecimal bytes, got 65"},
      {"", "digest must be 64 hexadecimal bytes, got 0"},
      {"ab" + std::string("g") + std::string(61, 'a'),
       "digest contains non-hexadecimal byte at index 2"},
      {"abc" + std::string("g") + std::string(60, 'a'),
       "digest contains non-hexadecimal byte at index 3"},
      // 32 two-byte characters: 64 bytes, the first of them not a digit.
      {[] {
         // "\xc3\xa9" is one character in UTF-8 but two bytes. 32 of them make 64 bytes, so the
         // text passes the length check and fails at its first byte; a count of characters would
         // have reported 32 instead.
         std::string s;
         for (int i = 0; i < 32; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "digest contains non-hexadecimal byte at index 0"},
      {[] {
         // 31 times "ab" is 62 bytes and the last character adds two, again 64. The valid digits
         // fill indexes 0 to 61, so the error is at 62, in the last pair.
         std::string s;
         for (int i = 0; i < 31; ++i) s += "ab";
         return s + "\xc3\xa9";
       }(),
       "digest contains non-hexadecimal byte at index 62"},
      {std::string(64, 'F'), ""},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = parse_transaction_id_text(c.text);
    // An empty expected error marks a text that must parse.
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the id is dereferenced below and holds no value when
      // parsing failed.
      ASSERT_TRUE(id.has_value()) << id.error();
      std::string lower = c.text;
      // The digest prints in lowercase whatever the case of the input, so the expectation is the
      // lowered text. The cast to unsigned char is needed because tolower is undefined for
      // negative values other than EOF, which a signed char can hold.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(id->to_hex(), lower);
    } else {
      // Reading error() is valid only when there is no value, so the test stops here if the text
      // parsed after all.
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error(), c.error);
    }
  }
}

// Covers the entry that takes a Python object. On failure it returns no value and leaves a host
// exception pending; each take_error both checks that exception and clears it before the next
// call.
TEST(TransactionId, HostTextGivesValueErrorOrTypeError) {
  PyRef bad = PyRef::steal(PyUnicode_FromString("xyz"));
  EXPECT_FALSE(parse_transaction_id(bad.get()).has_value());
  EXPECT_EQ(take_error(), "ValueError: digest must be 64 hexadecimal bytes, got 3");
  // An object that is not a str gives TypeError with the name of its type, where a str with bad
  // contents gives ValueError.
  PyRef number = PyRef::steal(PyLong_FromLong(5));
  EXPECT_FALSE(parse_transaction_id(number.get()).has_value());
  EXPECT_EQ(take_error(), "TypeError: transaction must be str, not int");
  // Uppercase digits are accepted through this entry as well, and the id prints them in lowercase.
  PyRef upper = PyRef::steal(PyUnicode_FromString(std::string(64, 'C').c_str()));
  auto id = parse_transaction_id(upper.get());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_hex(), std::string(64, 'c'));
}

}  // namespace
}  // namespace qor::python::testing
