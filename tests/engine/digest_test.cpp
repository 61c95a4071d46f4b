// The runtime-configuration, engine and binding digests, each checked against b3sum over bytes
// framed here from the layout tables, and the inputs that must change a transaction's id.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "qor/engine/engine.hpp"
#include "support/b3sum.hpp"

namespace {

using qor::testing::b3sum_hex;
namespace engine = qor::engine;
namespace host = qor::host;
namespace vfs = qor::vfs;

// Eight bytes, lowest first, whatever the host's byte order: 258 becomes 02 01 followed by six
// zero bytes.
void u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// The length goes first so that neighbouring fields can't run together: "ab","c" and "a","bc" give
// different bytes.
void text(std::string& out, std::string_view t) {
  u64(out, t.size());
  out.append(t);
}
// Low half first, so the sixteen bytes as a whole are little-endian too.
void u128(std::string& out, unsigned __int128 v) {
  u64(out, static_cast<std::uint64_t>(v));
  u64(out, static_cast<std::uint64_t>(v >> 64));
}
// Digests go in raw, with no length before them, because they are always 32 bytes.
std::string bytes_of(const vfs::Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes().data()), 32);
}
// "qor\0", the tag with its length, the payload with its length.
std::string framed(std::string_view tag, std::string_view payload) {
  // The frame adds 20 bytes to the tag and payload: 4 for the prefix and 8 for each length. Tag
  // "intent-v1" with payload "ship it" gives 4 + 8 + 9 + 8 + 7 = 36 bytes.
  std::string out("qor", 3);
  out.push_back('\0');
  text(out, tag);
  text(out, payload);
  return out;
}
// Expected values are hashed through b3sum_hex over bytes built here, so a change of layout in the
// engine can't silently change both sides of a comparison.
std::string tagged_hex(std::string_view tag, std::string_view payload) {
  return b3sum_hex(framed(tag, payload));
}

// The in-process engine payload of the default bridge, written out field by field.
std::string default_engine_payload() {
  std::string p;
  text(p, "qor-plumo-config-v3");
  text(p, "0.5.0");
  text(p, "plumo-0.0.22");
  text(p, "/workspace");
  text(p, "<qor>");
  u64(p, 1048576);      // program bytes
  u128(p, 1000000000);  // one second
  // Eleven limits of eight bytes each. Their order is part of the format, so a limit added or
  // moved in the engine has to be added or moved here as well.
  for (std::uint64_t v : {512ULL, 268435456ULL, 10000ULL, 67108864ULL, 67108864ULL, 4194304ULL,
                          16384ULL, 100000ULL, 1048576ULL, 1048576ULL, 262144ULL}) {
    u64(p, v);
  }
  // The number of pairs comes first, then each name followed by its value, all with their lengths.
  u64(p, 2);
  text(p, "HOME");
  text(p, "/home/qor");
  text(p, "PWD");
  text(p, "/workspace");
  return p;
}

TEST(TransactionId, SevenZeroDigestsWithAndWithoutAZeroIntentDigest) {
  // A default binding has seven zero digests, 7 * 32 = 224 bytes, and no intent digest.
  vfs::TransactionBinding b;
  // The fixed hex value pins the format itself; the comparison after it shows which bytes lead to
  // that value.
  EXPECT_EQ(vfs::transaction_digest(b).to_hex(),
            "f1cdf62d9da17d6de566283f9988d6e0724a0d3840245ab0a54646cae23f8699");
  // An absent intent digest is a single zero byte, making the payload 225 bytes.
  EXPECT_EQ(vfs::transaction_digest(b).to_hex(),
            tagged_hex("transaction-v1", std::string(224, '\0') + '\0'));
  // A present digest of all zeros must not look like an absent one: it is written as a 1 and its
  // 32 bytes, making the payload 257 bytes.
  b.intent_digest = vfs::Digest();
  EXPECT_EQ(vfs::transaction_digest(b).to_hex(),
            "46763c67910b1cbbbd87bbd7e2c18d0f2d9e85de9703baf1eb2fa5278a2148a4");
  EXPECT_EQ(vfs::transaction_digest(b).to_hex(),
            tagged_hex("transaction-v1", std::string(224, '\0') + '\1' + std::string(32, '\0')));
}

TEST(EngineDigest, InProcessAndWorkerMatchB3sumOfTheirPayloads) {
  auto bridge = host::OsBridgeConfig::create("/workspace");
  std::string inner = default_engine_payload();
  EXPECT_EQ(engine::engine_digest_in_process(bridge).to_hex(),
            tagged_hex("runtime-config-v1", inner));

  // The worker's payload holds the digest of the in-process engine, not its fields. Whatever
  // changes the in-process digest therefore changes the worker's too, and the worker adds its own
  // runtime name and its time allowance in nanoseconds.
  auto worker_payload = [&](unsigned __int128 allowance_ns) {
    std::string p;
    text(p, "qor-plumo-subprocess-v1");
    p += bytes_of(engine::engine_digest_in_process(bridge));
    text(p, "plumo-runtime-0.0.22");
    u128(p, allowance_ns);
    return p;
  };
  // Without a pool limit the allowance is the duration plus one second.
  EXPECT_EQ(engine::engine_digest_worker(bridge, std::nullopt).to_hex(),
            tagged_hex("runtime-config-v1", worker_payload(2000000000)));
  // A pool limit is used as it stands, with no second added: 7 s and 5 ns make 7 * 1000000000 + 5
  // = 7000000005.
  EXPECT_EQ(engine::engine_digest_worker(bridge, host::Duration{7, 5}).to_hex(),
            tagged_hex("runtime-config-v1", worker_payload(7000000005)));
}

// One second is added to the seconds only, so 0.999999999 s becomes 1.999999999 s. At kMax - 1 the
// sum still fits and keeps its 7 ns. At kMax it would wrap, so the result is pinned to kMax
// seconds and 999999999 ns. With a pool limit the duration plays no part.
TEST(WorkerAllowance, AddsOneSecondAndSaturatesAtTheLargestSecondCount) {
  constexpr std::uint64_t kMax = ~0ULL;
  struct Case {
    host::Duration duration;
    std::optional<host::Duration> pool;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
  } cases[] = {
      {{1, 0}, std::nullopt, 2, 0},
      {{0, 999999999}, std::nullopt, 1, 999999999},
      {{kMax - 1, 7}, std::nullopt, kMax, 7},
      {{kMax, 3}, std::nullopt, kMax, 999999999},
      {{kMax, 3}, host::Duration{4, 1}, 4, 1},
  };
  for (const Case& c : cases) {
    host::Duration d = engine::worker_wall_allowance(c.duration, c.pool);
    EXPECT_EQ(d.seconds, c.seconds);
    EXPECT_EQ(d.nanoseconds, c.nanoseconds);
  }
  // The largest allowance still fits the 128-bit nanosecond count.
  host::OsBridgeConfig bridge = host::OsBridgeConfig::create("/workspace");
  // Set before the digests are taken, since the duration is also part of the in-process payload
  // nested in the worker's.
  bridge.limits.duration = {kMax, 0};
  std::string p;
  text(p, "qor-plumo-subprocess-v1");
  p += bytes_of(engine::engine_digest_in_process(bridge));
  text(p, "plumo-runtime-0.0.22");
  // The cast has to come before the multiplication, which would otherwise wrap in 64 bits; the
  // product needs about 94.
  u128(p, static_cast<unsigned __int128>(kMax) * 1000000000u + 999999999u);
  EXPECT_EQ(engine::engine_digest_worker(bridge, std::nullopt).to_hex(),
            tagged_hex("runtime-config-v1", p));
}

// Without a hook this comes to 21 bytes of name, 32 of digest, 21 * 8 = 168 of numbers and two
// flag bytes, 223 in all. A hook adds 32 + 1 + 3 * 8 = 57 bytes, giving 280.
std::string default_config_payload(const vfs::Digest& engine_digest, bool hook) {
  // Unlike the other payloads, this one starts with its name as bare bytes, with no length before
  // it.
  std::string p = "qor-runtime-config-v6";
  p += bytes_of(engine_digest);
  for (std::uint64_t v :
       {250000ULL,    128ULL,      17179869184ULL, 100000ULL,    250000ULL,  16384ULL,
        134217728ULL, 67108864ULL, 128ULL,         268435456ULL, 1000000ULL, 134217728ULL,
        16777216ULL,  16777216ULL, 100000ULL,      250000ULL,    16384ULL,   65536ULL,
        250000ULL,    64ULL,       134217728ULL}) {
    u64(p, v);
  }
  p.push_back(1);
  // The last byte without a hook, at index 222; with a hook, it announces the 57 bytes that
  // follow.
  p.push_back(hook ? 1 : 0);
  if (hook) {
    // The hook enters by the digest of its id under a tag of its own, not by the id text.
    p += bytes_of(*vfs::Digest::from_hex(b3sum_hex(framed("hook-v1", "qor.python-hook"))));
    p.push_back(2);  // ALL_REQUESTS + 1
    u64(p, 300000);
    u64(p, 16384);
    u64(p, 4096);
  }
  return p;
}

TEST(RuntimeConfigDigest, PayloadIs223BytesWithoutAHookAnd280WithOne) {
  engine::RuntimeConfig config;
  vfs::Digest e = engine::engine_digest_in_process(host::OsBridgeConfig::create("/workspace"));

  std::string plain = engine::runtime_config_payload(config, e);
  // Asserted, not just expected, because the next line indexes byte 222.
  ASSERT_EQ(plain.size(), 223u);
  EXPECT_EQ(plain[222], 0);
  EXPECT_EQ(plain, default_config_payload(e, false));
  EXPECT_EQ(engine::runtime_config_digest(config, e).to_hex(),
            tagged_hex("runtime-config-v1", default_config_payload(e, false)));

  // Scope and review budget are set by hand to match the expected bytes, while 300000 and 16384
  // must come from what create fills in.
  config.hook = engine::HookSettings::create(engine::kDefaultHookId);
  config.hook->scope = engine::HookScope::AllRequests;
  config.hook->review_content_bytes = 4096;
  std::string hooked = engine::runtime_config_payload(config, e);
  ASSERT_EQ(hooked.size(), 280u);
  EXPECT_EQ(hooked, default_config_payload(e, true));
  EXPECT_EQ(engine::runtime_config_digest(config, e).to_hex(),
            tagged_hex("runtime-config-v1", default_config_payload(e, true)));
}

// States built here differ only in their content digest, so fill is enough to tell one from
// another.
vfs::NodeState file_state(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return vfs::NodeState{vfs::NodeKind::File, 5, 0644, vfs::NodeContent::blob(vfs::Digest(b))};
}

// Dereferences the parse result unchecked, so it must only be given valid paths.
vfs::VPath path(std::string_view t) { return *vfs::VPath::parse(t); }

TEST(SetDigests, ReadAndWriteSetsMatchB3sumOfTheirEntries) {
  // Empty sets digest eight zero bytes, each under its own tag.
  EXPECT_EQ(engine::read_set_digest({}).to_hex(), tagged_hex("read-set-v1", std::string(8, '\0')));
  EXPECT_EQ(engine::write_set_digest({}).to_hex(),
            tagged_hex("write-set-v1", std::string(8, '\0')));

  // Different fills for the two digests, so that exchanging the two optional fields would change
  // the expected bytes.
  std::array<std::uint8_t, 32> c, l;
  c.fill(0xCC);
  l.fill(0xDD);
  engine::ReadSet reads;
  // Three kinds of metadata are covered: not observed is byte 0, observed as absent is 1, and
  // observed with a state is 2 followed by the encoded state. Each of the two optional digests
  // after it is a 0, or a 1 and 32 bytes.
  reads[path("a")] = vfs::ReadDependency{false, std::nullopt, vfs::Digest(c), std::nullopt};
  reads[path("b/c")] = vfs::ReadDependency{true, std::nullopt, std::nullopt, std::nullopt};
  reads[path("d")] = vfs::ReadDependency{true, file_state(1), std::nullopt, vfs::Digest(l)};
  std::string p;
  // The number of entries, then the entries in path order. The one for "a" takes 8 + 1 for its
  // path, 1 for the metadata, 33 for the present digest and 1 for the absent one, 44 bytes in all.
  u64(p, 3);
  text(p, "a");
  p += '\0';
  p += '\1' + std::string(32, '\xCC');
  p += '\0';
  text(p, "b/c");
  // Built with an explicit length, as a plain literal would end at its first zero byte.
  p += std::string("\1\0\0", 3);
  text(p, "d");
  p += '\2' + file_state(1).encode();
  p += '\0';
  p += '\1' + std::string(32, '\xDD');
  EXPECT_EQ(engine::read_set_digest(reads).to_hex(), tagged_hex("read-set-v1", p));

  engine::WriteSet writes;
  // A write set entry has only two forms: 0 for a path expected to be absent, or 1 and the encoded
  // state.
  writes[path("x")] = std::nullopt;
  writes[path("y")] = file_state(2);
  std::string w;
  u64(w, 2);
  text(w, "x");
  w += '\0';
  text(w, "y");
  w += '\1' + file_state(2).encode();
  EXPECT_EQ(engine::write_set_digest(writes).to_hex(), tagged_hex("write-set-v1", w));
}

TEST(Binding, ProgramAndIntentDigestsAndAssembly) {
  // Four different digests, so that a value assembled into the wrong field of the binding is
  // noticed.
  vfs::Digest base = *vfs::Digest::from_hex(std::string(64, '1'));
  vfs::Digest diff = *vfs::Digest::from_hex(std::string(64, '2'));
  vfs::Digest policy = *vfs::Digest::from_hex(std::string(64, '3'));
  vfs::Digest config = *vfs::Digest::from_hex(std::string(64, '4'));
  // The program bytes exactly as received: no line-end normalisation.
  std::string program = "print(1)\r\n";
  auto b =
      engine::compute_binding(base, diff, {}, {}, program, std::string("ship it"), policy, config);
  EXPECT_EQ(b.base_snapshot, base);
  EXPECT_EQ(b.diff, diff);
  EXPECT_EQ(b.policy, policy);
  EXPECT_EQ(b.runtime_config, config);
  EXPECT_EQ(b.program.to_hex(), tagged_hex("program-v1", program));
  ASSERT_TRUE(b.intent_digest);
  EXPECT_EQ(b.intent_digest->to_hex(), tagged_hex("intent-v1", "ship it"));
  EXPECT_EQ(b.read_set, engine::read_set_digest({}));
  EXPECT_EQ(b.write_set, engine::write_set_digest({}));
  // Without an intent the field stays empty; it isn't filled with the digest of an empty text.
  EXPECT_FALSE(engine::compute_binding(base, diff, {}, {}, program, std::nullopt, policy, config)
                   .intent_digest);
}

// Everything a transaction id depends on, with one request's defaults.
struct Inputs {
  host::OsBridgeConfig bridge = host::OsBridgeConfig::create("/workspace");
  bool worker = false;
  engine::RuntimeConfig config;
  engine::ReadSet reads;
  engine::WriteSet writes;
  std::string program = "x = 1\n";
  std::optional<std::string> intent;

  // Runs the whole chain on the current fields: bridge to engine digest, engine digest and config
  // to runtime digest, then binding and transaction digest. Base, diff and policy stay zero, so a
  // changed write set shows through its own digest and not through a diff.
  vfs::TransactionId id() const {
    vfs::Digest e = worker ? engine::engine_digest_worker(bridge, std::nullopt)
                           : engine::engine_digest_in_process(bridge);
    auto binding =
        engine::compute_binding(vfs::Digest(), vfs::Digest(), reads, writes, program, intent,
                                vfs::Digest(), engine::runtime_config_digest(config, e));
    return vfs::transaction_digest(binding);
  }
};

TEST(TransactionId, EveryBoundInputChangesIt) {
  using Change = std::function<void(Inputs&)>;
  // Builds a change that raises one limit by one, given as a member pointer. The duration isn't a
  // plain 64-bit field, so its two parts have their own rows.
  auto limit = [](std::uint64_t host::ExecutionLimits::*field) -> Change {
    return [field](Inputs& in) { in.bridge.limits.*field += 1; };
  };
  struct Row {
    const char* name;
    Change change;
  } rows[] = {
      {"max_program_bytes", limit(&host::ExecutionLimits::max_program_bytes)},
      {"max_duration seconds", [](Inputs& in) { in.bridge.limits.duration.seconds += 1; }},
      {"max_duration nanoseconds", [](Inputs& in) { in.bridge.limits.duration.nanoseconds += 1; }},
      {"max_recursion_depth", limit(&host::ExecutionLimits::max_recursion_depth)},
      {"max_memory_bytes", limit(&host::ExecutionLimits::max_memory_bytes)},
      {"max_os_calls", limit(&host::ExecutionLimits::max_os_calls)},
      {"max_read_bytes", limit(&host::ExecutionLimits::max_read_bytes)},
      {"max_write_bytes", limit(&host::ExecutionLimits::max_write_bytes)},
      {"max_io_call_bytes", limit(&host::ExecutionLimits::max_io_call_bytes)},
      {"max_path_bytes", limit(&host::ExecutionLimits::max_path_bytes)},
      {"max_directory_entries", limit(&host::ExecutionLimits::max_directory_entries)},
      {"max_output_bytes", limit(&host::ExecutionLimits::max_output_bytes)},
      {"max_result_bytes", limit(&host::ExecutionLimits::max_result_bytes)},
      {"max_exception_bytes", limit(&host::ExecutionLimits::max_exception_bytes)},
      {"worker engine", [](Inputs& in) { in.worker = true; }},
      {"virtual root", [](Inputs& in) { in.bridge = host::OsBridgeConfig::create("/ws"); }},
      {"intent \"\"", [](Inputs& in) { in.intent = ""; }},
      {"program", [](Inputs& in) { in.program = "x = 2\n"; }},
      {"unobserved metadata", [](Inputs& in) { in.reads[path("a")] = {}; }},
      {"absent metadata",
       [](Inputs& in) {
         // Differs from the row before only in the observed flag: having seen that a path is
         // absent isn't the same as never having looked.
         in.reads[path("a")] = {true, {}, {}, {}};
       }},
      {"write precondition", [](Inputs& in) { in.writes[path("a")] = std::nullopt; }},
      {"snapshot node limit", [](Inputs& in) { in.config.max_snapshot_nodes += 1; }},
      {"artifact effects limit", [](Inputs& in) { in.config.artifact_limits.effects += 1; }},
      {"result depth check", [](Inputs& in) { in.config.check_result_depth = false; }},
      {"hook", [](Inputs& in) { in.config.hook = engine::HookSettings::create("h"); }},
  };
  // Starts with the id of the defaults, so a change without effect collides with that entry. Since
  // the ids of the rows are added too, they must also differ from one another.
  std::map<std::string, std::string> seen{{Inputs().id().to_hex(), "defaults"}};
  for (const Row& row : rows) {
    // Fresh inputs for each row, so that changes don't pile up.
    Inputs in;
    row.change(in);
    // emplace leaves an existing entry alone, so on a collision the iterator names the earlier row
    // with the same id.
    auto [it, fresh] = seen.emplace(in.id().to_hex(), row.name);
    EXPECT_TRUE(fresh) << row.name << " gives the id of " << it->second;
  }
  // Not digested: the workspace, the data directory, the idle-worker count, the trust flag.
  Inputs in;
  in.config.workspace = "/elsewhere";
  in.config.data_directory = "/data";
  in.config.max_idle_workers = 1;
  in.config.trusted_data_directory = true;
  // All four fields are changed together, so this one comparison shows that none of them reaches
  // the id.
  EXPECT_EQ(in.id(), Inputs().id());
}

}  // namespace
