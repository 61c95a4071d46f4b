// Receipts and evidence objects projected from canned engine data, checked by the embedded
// CPython: every attribute's text table, the representations, which getters hand out the same
// object and which a new one, and a receipt whose result cannot be converted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "engine/artifact_fixtures.hpp"
#include "qor/python/objects.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python::testing {
namespace {

namespace plumo = interp::plumo;
using interp::PlumoObject;
using State = store::TransactionState;

using engine::testing::filled;
using engine::testing::path;
// The hex text of a digest made of one repeated byte: hex(0x44) is '44' repeated 32 times, the
// form in which the scripts spell digests.
std::string hex(std::uint8_t byte) { return filled(byte).to_hex(); }

// The byte `content` stands for the whole content digest, so file_node(1, 9) shows '09' * 32 in
// Python. The mode 0644 is octal, which is 420 in decimal.
vfs::NodeState file_node(std::uint64_t size, std::uint8_t content) {
  return vfs::NodeState{vfs::NodeKind::File, size, 0644, vfs::NodeContent::blob(filled(content))};
}

// The base record that the receipt tests copy and then change. Counters run from 1 to 7 and
// timings from 11 to 17, so two swapped fields would show. `changes` stays empty while
// `changed_paths` is 3, and `commit` is unset, which Python sees as None.
engine::ReceiptData canned() {
  engine::ReceiptData d;
  d.transaction = filled(0x01);
  d.base_snapshot = filled(0x02);
  d.diff = filled(0x03);
  d.state = State::PendingApproval;
  d.decision = policy::DecisionKind::PendingApproval;
  d.risk_flags = {policy::RiskFlag::Deletion, policy::RiskFlag::Mutation};
  d.changed_paths = 3;
  std::vector<PlumoObject> items;
  items.push_back(PlumoObject::integer(1));
  items.push_back(PlumoObject::str("two"));
  d.result = plumo::List{std::move(items)};
  d.stdout_text = "hello\n";
  d.counters = host::EffectCounters{1, 2, 3, 4, 5, 6, 7};
  d.timings = engine::StageTimings{11, 12, 13, 14, 15, 16, 17};
  return d;
}

// Runs `check` (statements over `v`) against the receipt of `data`.
std::string check_receipt(engine::ReceiptData data, const std::string& check) {
  // The record is moved into the receipt, so each check needs its own copy from canned(). A failed
  // projection returns its error text here, which no test expecting "" can mistake for success.
  PyRef receipt = PyRef::steal(project_receipt(std::move(data)));
  if (!receipt) return take_error();
  return execute(receipt.get(), check);
}

// The result is converted once and the same list handed out again, while timings_ns builds a new
// dict on each call, with its keys in alphabetical order. The total of 17 is the value supplied,
// not a sum: the six stages add up to 81. Setting an attribute must raise AttributeError.
TEST(Receipt, PendingApprovalCompactReceipt) {
  EXPECT_EQ(check_receipt(canned(), R"py(
assert type(v).__name__ == 'Receipt' and type(v).__module__ == 'builtins'
assert v.transaction == '01' * 32 and v.base_snapshot == '02' * 32 and v.diff == '03' * 32
assert v.state == 'pending_approval' and v.decision == 'pending_approval'
assert v.risk_flags == ['deletion', 'mutation'] and v.deny_reason is None
assert v.changed_paths == 3 and v.changes == []
assert v.result == [1, 'two'] and v.result is v.result
assert v.result_repr == "[1, 'two']" and v.stdout == 'hello\n'
assert (v.os_calls, v.read_bytes, v.write_bytes, v.directory_entries, v.output_bytes,
        v.denied_accesses, v.result_bytes) == (1, 2, 3, 4, 5, 6, 7)
assert (v.snapshot_ns, v.execute_ns, v.diff_ns, v.policy_ns, v.bind_and_store_ns, v.commit_ns,
        v.total_ns) == (11, 12, 13, 14, 15, 16, 17)
assert v.committed is False and v.commit_operations is None and v.verified_paths is None
assert v.cleanup_pending is False
t = v.timings_ns()
assert list(t.items()) == [('bind_and_store', 15), ('commit', 16), ('diff', 13),
    ('execute', 12), ('policy', 14), ('snapshot', 11), ('total', 17)]
assert t is not v.timings_ns()
assert repr(v) == "Receipt(transaction='" + '01' * 32 + "', state='pending_approval', decision='pending_approval', changed_paths=3)"
assert type(v).result_repr.__doc__ == "Compute Python's actual representation only when the caller requests it."
assert type(v).timings_ns.__text_signature__ == '($self)'
for name in ('state', 'result', 'transaction', 'changes'):
    try:
        setattr(v, name, 1)
    except AttributeError:
        pass
    else:
        raise AssertionError(name)
)py"),
            "");
}

TEST(Receipt, FullCommittedReceiptListsEveryChange) {
  engine::ReceiptData d = canned();
  d.state = State::Committed;
  d.decision = policy::DecisionKind::AutoApproved;
  d.risk_flags.clear();
  // A created path has no earlier node and a deleted one no later node. The metadata change
  // carries two identical nodes, so the text for a change must come from its kind and not from
  // comparing the nodes.
  d.changes = {
      vfs::CanonicalChange{path("a"), vfs::ChangeKind::Create, std::nullopt, file_node(1, 9)},
      vfs::CanonicalChange{path("b/c"), vfs::ChangeKind::Delete, file_node(2, 8), std::nullopt},
      vfs::CanonicalChange{path("d"), vfs::ChangeKind::MetadataChange, file_node(3, 7),
                           file_node(3, 7)},
      vfs::CanonicalChange{path("e"), vfs::ChangeKind::Modify, file_node(3, 7), file_node(4, 6)},
  };
  d.changed_paths = 4;
  // Setting `commit` is what turns the three commit attributes from their None and False defaults
  // into 4, 5 and True.
  d.commit = engine::ReceiptCommit{4, 5, true};
  EXPECT_EQ(check_receipt(std::move(d), R"py(
assert v.changes == [('a', 'create'), ('b/c', 'delete'), ('d', 'metadata_change'), ('e', 'modify')]
assert v.changes is not v.changes
assert v.state == 'committed' and v.committed is True and v.decision == 'auto_approved'
assert v.risk_flags == [] and v.deny_reason is None
assert (v.commit_operations, v.verified_paths, v.cleanup_pending) == (4, 5, True)
)py"),
            "");
}

// The position in each array is the numeric value of the enumerator, so reordering an enum or
// adding a value means changing the array with it.
TEST(Receipt, TextTables) {
  const char* states[] = {"created",       "running",          "virtual_complete",  "denied",
                          "auto_approved", "pending_approval", "rejected",          "approved",
                          "reserved",      "revalidating",     "committing",        "committed",
                          "stale",         "expired",          "recovery_required", "failed"};
  // The bound comes from the store, so `states` needs at least that many entries. A state added
  // there without a text here would make the loop read past the end of the array.
  for (int i = 0; i < store::kTransactionStateCount; ++i) {
    engine::ReceiptData d = canned();
    d.state = static_cast<State>(i);
    // Index 11 is 'committed', the one state for which the flag is true; the neighbouring
    // 'committing' at 10 must still give False.
    std::string committed = i == 11 ? "True" : "False";
    EXPECT_EQ(check_receipt(std::move(d), "assert (v.state, v.committed) == ('" +
                                              std::string(states[i]) + "', " + committed + ")"),
              "")
        << i;
  }
  const char* reasons[] = {"protected_access_attempt", "protected_mutation", "touched_path_limit",
                           "changed_byte_limit",       "delete_path_limit",  "delete_ratio_limit"};
  // canned() still carries the deletion and mutation flags, yet a denied receipt is expected to
  // list none. The deny reason takes their place.
  for (int i = 0; i < 6; ++i) {
    engine::ReceiptData d = canned();
    d.state = State::Denied;
    d.decision = policy::DecisionKind::Denied;
    d.deny_reason = static_cast<policy::DenyReason>(i);
    EXPECT_EQ(check_receipt(std::move(d),
                            "assert (v.decision, v.deny_reason, v.risk_flags) == "
                            "('denied', '" +
                                std::string(reasons[i]) + "', [])"),
              "")
        << i;
  }
  engine::ReceiptData d = canned();
  d.risk_flags.clear();
  // Pushes the flags from 6 down to 0. The expected list starts with 'large_byte_change' and ends
  // with 'mutation', which shows that the given order is kept and not sorted.
  for (int i = 0; i < 7; ++i) d.risk_flags.push_back(static_cast<policy::RiskFlag>(6 - i));
  EXPECT_EQ(check_receipt(std::move(d),
                          "assert v.risk_flags == ['large_byte_change', 'large_touched_set', "
                          "'symlink_change', 'executable_change', 'rename', 'deletion', "
                          "'mutation']"),
            "");
}

// Nested sets of sandbox instances: the proxies are unhashable, so the result cannot become a
// host object. The transaction was recorded all the same: the receipt exists, and only its
// result raises, a new exception each time.
PlumoObject unhashable_result() {
  // The class and the instance get different fill bytes, 7 and 9, so that their ids cannot be
  // mixed up.
  interp::PlumoClassType cls;
  cls.name = "Point";
  cls.id.fill(7);
  interp::BoundaryId id;
  id.fill(9);
  std::vector<PlumoObject> items;
  items.push_back(plumo::make_instance(std::move(cls), {}, id));
  // One member is enough, since even a set of one has to hash what it holds.
  return plumo::Set{std::move(items)};
}

// Conversion errors surface only when `result` or `result_repr` is read. The two reads of `result`
// must raise separate exception objects, and the repr must fail with the same message, while the
// other attributes go on working.
TEST(Receipt, UnconvertibleResultStillGivesTheReceipt) {
  engine::ReceiptData d = canned();
  d.result = unhashable_result();
  EXPECT_EQ(check_receipt(std::move(d), R"py(
assert v.transaction == '01' * 32 and v.state == 'pending_approval'
errors = []
for name in ('result', 'result', 'result_repr'):
    try:
        getattr(v, name)
    except TypeError as e:
        errors.append(e)
    else:
        raise AssertionError(name)
assert errors[0] is not errors[1]
assert str(errors[0]) == str(errors[2]) and 'unhashable' in str(errors[0]), errors
assert v.timings_ns()['total'] == 17
)py"),
            "");

  // Wraps the integer in 200 lists, one for each turn of the loop. Moving `deep` into `inner`
  // before assigning it again keeps a single chain without copying the layers already built.
  PlumoObject deep = PlumoObject::integer(1);
  for (int i = 0; i < 200; ++i) {
    std::vector<PlumoObject> inner;
    inner.push_back(std::move(deep));
    deep = plumo::List{std::move(inner)};
  }
  // The depth limit is also met only on reading `result`, so projecting the receipt succeeds and
  // `changed_paths` can still be read.
  engine::ReceiptData too_deep = canned();
  too_deep.result = std::move(deep);
  EXPECT_EQ(check_receipt(std::move(too_deep), R"py(
try:
    v.result
except RuntimeError as e:
    assert str(e) == 'Max output depth exceeded'
else:
    raise AssertionError
assert v.changed_paths == 3
)py"),
            "");
}

// The stamp of a node whose content was never read.
TEST(Evidence, StampText) {
  // The parts follow in the order kind, size, mode, modification time, change time and the final
  // pair. The mode is printed in decimal, so 0100644 becomes 33188, and a change time that is not
  // set is written as none.
  vfs::FileStamp stamp{vfs::NodeKind::File, 5, 0100644, -1500, std::nullopt, {7, 9}};
  EXPECT_EQ(stamp_text(stamp), "stamp:file:5:33188:-1500:none:7:9");
  // Only the kind changes, and the mode stays 33188: the text prints each field as stored and does
  // not derive one from the other.
  stamp.kind = vfs::NodeKind::Symlink;
  // The cast comes before the multiplication so that the product is computed in 128 bits; in 64
  // bits it would overflow. Both times lie outside the 64-bit range, one on each side, so the
  // digits must be written from the full width.
  stamp.mtime_ns = static_cast<__int128>(INT64_MAX) * 4;
  stamp.ctime_ns = -static_cast<__int128>(INT64_MAX) * 3;
  EXPECT_EQ(stamp_text(stamp),
            "stamp:symlink:5:33188:36893488147419103228:"
            "-27670116110564327421:7:9");
}

// Builds a new event on each call, since projecting one takes it over. Numbers and digest bytes
// differ between neighbouring fields so that a mix-up in the projection is visible.
engine::RequestEvent canned_event() {
  engine::RequestEvent e;
  e.risk_flags = {policy::RiskFlag::Deletion};
  // This stamp reads in Python as 'stamp:file:2:420:1000:2000:3:4', where 420 is octal 0644.
  vfs::FileStamp stamp{vfs::NodeKind::File, 2, 0644, 1000, 2000, {3, 4}};
  // The three changes cover the three forms of node content: a blob digest, a stamp and none.
  // Python sees them as hex text, stamp text and None.
  e.canonical_diff = {
      vfs::CanonicalChange{path("a"), vfs::ChangeKind::Create, std::nullopt, file_node(1, 9)},
      vfs::CanonicalChange{
          path("b"), vfs::ChangeKind::Delete,
          vfs::NodeState{vfs::NodeKind::File, 2, 0644, vfs::NodeContent::stamp(stamp)},
          std::nullopt},
      vfs::CanonicalChange{
          path("d"), vfs::ChangeKind::Create, std::nullopt,
          vfs::NodeState{vfs::NodeKind::Directory, 0, 0755, vfs::NodeContent::none()}},
  };
  using Op = vfs::EffectOperation;
  using O = vfs::EffectOrigin;
  // Between them the rows use each of the three origins and the eight operation texts that the
  // script expects. The two metadata reads differ in whether a node was found.
  e.effects = {
      {1, O::VirtualFs, Op::metadata_read(path("m"), std::nullopt)},
      {2, O::PlumoOsCall, Op::metadata_read(path("m2"), file_node(1, 1))},
      {3, O::PlumoToolCall, Op::content_read(path("c"), filled(0x21))},
      {4, O::VirtualFs, Op::directory_read(path("."), filled(0x22))},
      {5, O::VirtualFs, Op::create(path("a"), file_node(1, 9))},
      {6, O::VirtualFs, Op::modify_content(path("x"), file_node(1, 1), file_node(2, 2))},
      {7, O::VirtualFs, Op::remove(path("b"), file_node(2, 3))},
      {8, O::VirtualFs, Op::rename(path("r"), path("s"), file_node(3, 4))},
  };
  // The trailing zero byte shows that the content is passed on by length: Python must get
  // b'hi\x00', not a string cut at the zero.
  e.contents = {engine::ReviewContent{path("a"), filled(9), {'h', 'i', 0}}};
  e.intent = "tidy up";
  e.event_id = filled(0x11);
  e.hook_id = filled(0x12);
  e.transaction = filled(0x13);
  // The eight digests run from 0x31 to 0x38, in the order in which the script reads them, from
  // `base_snapshot` to `intent_digest`.
  e.binding = vfs::TransactionBinding{filled(0x31), filled(0x32), filled(0x33), filled(0x34),
                                      filled(0x35), filled(0x36), filled(0x37), filled(0x38)};
  // The thresholds are stored apart from the profile number set further down. Both name the strict
  // profile, and neither is derived from the other here, so change them together.
  e.policy_thresholds = policy::profile_thresholds(policy::PolicyProfile::Strict);
  e.change_metrics = policy::ChangeMetrics{1, 2, 3, 4, 5, 6, 7, 8, 9};
  e.counters = host::EffectCounters{21, 22, 23, 24, 25, 26, 27};
  // Stored as a number and shown as text: baseline 1 reads 'review_required', just as
  // `policy_profile` 1 reads 'strict'.
  e.baseline = 1;
  e.evidence_complete = true;
  e.evidence_truncated = false;
  e.content_complete = true;
  e.policy_profile = 1;
  e.state = State::PendingApproval;
  return e;
}

// In the effect rows a metadata read reports its node as `after`, and only content and directory
// reads fill `observed_content`. A rename has two paths and the same node before and after. Lists,
// dicts and nested objects are built anew on each access, and none of the evidence classes can be
// created from Python.
TEST(Evidence, RequestEventAttributes) {
  PyRef event = PyRef::steal(project_request_event(canned_event()));
  ASSERT_TRUE(event) << take_error();
  EXPECT_EQ(execute(event.get(), R"py(
assert type(v).__name__ == 'RequestEvent'
assert (v.schema_version, v.event_id, v.hook_id, v.transaction) == (1, '11' * 32, '12' * 32, '13' * 32)
assert (v.state, v.baseline, v.policy_profile) == ('pending_approval', 'review_required', 'strict')
assert [v.base_snapshot, v.diff, v.read_set, v.write_set, v.program, v.policy, v.runtime_config,
        v.intent_digest] == [c * 32 for c in ('31', '32', '33', '34', '35', '36', '37', '38')]
assert v.intent == 'tidy up' and v.risk_flags == ['deletion']
assert list(v.policy_thresholds.items()) == [('delete_ratio_minimum_paths', 25),
    ('deny_changed_bytes', 268435456), ('deny_delete_ratio_bps', 5000), ('deny_deleted_paths', 2000),
    ('deny_touched_paths', 10000), ('escalate_changed_bytes', 8388608), ('escalate_touched_paths', 100)]
assert v.policy_thresholds is not v.policy_thresholds
assert (v.touched_paths, v.created_paths, v.modified_paths, v.deleted_paths, v.renamed_paths,
        v.changed_bytes, v.delete_ratio_bps, v.executable_changes, v.symlink_changes) == tuple(range(1, 10))
assert (v.os_calls, v.read_bytes, v.write_bytes, v.directory_entries, v.output_bytes,
        v.denied_accesses, v.result_bytes) == tuple(range(21, 28))
assert (v.evidence_complete, v.evidence_truncated, v.content_complete) == (True, False, True)
a, b, d = v.canonical_diff
assert (a.path, a.kind, a.before) == ('a', 'create', None)
assert (a.after.kind, a.after.size, a.after.mode, a.after.content) == ('file', 1, 0o644, '09' * 32)
assert (b.kind, b.after, b.before.content) == ('delete', None, 'stamp:file:2:420:1000:2000:3:4')
assert (d.after.kind, d.after.content, d.after.mode) == ('directory', None, 0o755)
assert v.canonical_diff[0] is not a and a.after is not a.after
rows = [(e.sequence, e.origin, e.operation, e.paths, e.before and e.before.content,
         e.after and e.after.content, e.observed_content) for e in v.effects]
n = lambda c: c * 32
assert rows == [
    (1, 'virtual_fs', 'metadata_read', ['m'], None, None, None),
    (2, 'plumo_os_call', 'metadata_read', ['m2'], None, n('01'), None),
    (3, 'plumo_tool_call', 'content_read', ['c'], None, None, n('21')),
    (4, 'virtual_fs', 'directory_read', ['.'], None, None, n('22')),
    (5, 'virtual_fs', 'create', ['a'], None, n('09'), None),
    (6, 'virtual_fs', 'modify_content', ['x'], n('01'), n('02'), None),
    (7, 'virtual_fs', 'delete', ['b'], n('03'), None, None),
    (8, 'virtual_fs', 'rename', ['r', 's'], n('04'), n('04'), None)], rows
(c,) = v.contents
assert (c.path, c.blob, c.bytes) == ('a', '09' * 32, b'hi\x00') and c.bytes is not c.bytes
for cls in (type(v), type(a), type(a.after), type(v.effects[0]), type(c)):
    assert cls.__module__ == 'builtins'
    try:
        cls()
    except TypeError:
        pass
    else:
        raise AssertionError(cls)
)py"),
            "");
}

TEST(Evidence, CommitPreparationWithAndWithoutEvent) {
  // A commit approved by policy needs no event. The null pointer must become None in Python and
  // stay null in the data behind the object.
  engine::PreparedCommit bare{filled(0x44), State::AutoApproved, nullptr};
  PyRef without = PyRef::steal(project_commit_preparation(std::move(bare)));
  ASSERT_TRUE(without) << take_error();
  EXPECT_EQ(evaluate(without.get(), "(v.transaction, v.event)"), "('" + hex(0x44) + "', None)");
  // Gives C++ access to the record held by the Python object. The pointer is not a separate
  // reference, so `without` has to stay alive while `data` is used.
  const engine::PreparedCommit* data = commit_preparation_data(without.get());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->state, State::AutoApproved);
  EXPECT_EQ(data->event, nullptr);

  engine::PreparedCommit full{filled(0x13), State::PendingApproval,
                              std::make_unique<const engine::RequestEvent>(canned_event())};
  // The move hands the event's ownership to the Python object, so `full` must not be read after
  // this.
  PyRef with = PyRef::steal(project_commit_preparation(std::move(full)));
  ASSERT_TRUE(with) << take_error();
  EXPECT_EQ(evaluate(with.get(),
                     "(v.transaction == '13' * 32, v.event is not v.event, "
                     "v.event.event_id == '11' * 32, repr(v).startswith('<builtins."
                     "CommitPreparation object'))"),
            "(True, True, True, True)");
  // Python has already read `event` several times by now. It must still be there, because each
  // read makes a new object from the stored event and does not consume it.
  ASSERT_NE(commit_preparation_data(with.get()), nullptr);
  EXPECT_NE(commit_preparation_data(with.get())->event, nullptr);
  // An object of another type gives a null pointer, not a misread record, so callers can use the
  // result as a type check.
  EXPECT_EQ(commit_preparation_data(Py_None), nullptr);
}

TEST(Evidence, CommitResolutionAndHookDecisionRecord) {
  PyRef receipt = PyRef::steal(project_receipt(canned()));
  ASSERT_TRUE(receipt) << take_error();
  // Verdict 1 reads as 'approve'. The resolution keeps the receipt object it was given, so
  // `v.receipt` is that very object, whereas `hook` is built anew on each read.
  PyRef with = PyRef::steal(project_commit_resolution(
      receipt.get(),
      HookDecisionRecordData{filled(0x51), filled(0x52), 1, "ship it", filled(0x52)}));
  ASSERT_TRUE(with) << take_error();
  // Names in builtins can be found from any script, which lets the check compare identity with an
  // object that is not part of `v`. They are shared by the whole interpreter, so the entry is
  // removed at the end of the test.
  PyDict_SetItemString(PyEval_GetBuiltins(), "expected_receipt", receipt.get());
  EXPECT_EQ(execute(with.get(), R"py(
assert v.receipt is expected_receipt and v.receipt is v.receipt
h = v.hook
assert (h.event_id, h.hook_id, h.verdict, h.reason, h.principal) == ('51' * 32, '52' * 32, 'approve', 'ship it', '52' * 32)
assert v.hook is not h
)py"),
            "");
  const char* verdicts[] = {"follow_policy", "approve", "review", "reject"};
  // The loop index is the stored verdict number, 0 to 3, and picks the expected text. An empty
  // reason stays an empty string, while a missing principal becomes None.
  for (std::uint8_t i = 0; i < 4; ++i) {
    PyRef r = PyRef::steal(project_commit_resolution(
        receipt.get(), HookDecisionRecordData{filled(1), filled(2), i, "", std::nullopt}));
    EXPECT_EQ(evaluate(r.get(), "(v.hook.verdict, v.hook.reason, v.hook.principal)"),
              "('" + std::string(verdicts[i]) + "', '', None)");
  }
  // With no hook record at all, `hook` itself is None, and the receipt is still the same object.
  PyRef without = PyRef::steal(project_commit_resolution(receipt.get(), std::nullopt));
  EXPECT_EQ(evaluate(without.get(), "v.hook is None and v.receipt is expected_receipt"), "True");
  PyDict_DelItemString(PyEval_GetBuiltins(), "expected_receipt");
}

}  // namespace
}  // namespace qor::python::testing
