/*
 * Turns a commit plan into a self-checking byte string and back, and stores that string in a
 * workspace directory. The layout is the magic, the transaction and base digests, a counted list
 * of operations, a counted list of dependencies, and a digest over everything before it. Writing
 * takes bytes that were already encoded, while reading also decodes. The decoder verifies the
 * digest and the magic before it parses any field, and every field is then read through one cursor
 * that stops at the end of the body.
 */
#include "qor/commit/plan_file.hpp"

#include <fcntl.h>

#include <cstring>
#include <limits>

#include "qor/commit/text.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {
namespace {

using vfs::NodeKind;
using vfs::NodeState;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Must equal vfs::Digest::kSize: the encoder appends that many bytes and the decoder cuts off this
// many.
constexpr std::size_t kTrailerSize = 32;

// Writes a four-byte length and then the raw path without a terminator; read_path is the
// counterpart. On failure nothing has been appended.
std::expected<void, CommitValidationError> put_path(std::string& out, const vfs::VPath& path) {
  if (path.size() > kU32Max) {
    return std::unexpected(CommitValidationError::path_too_long(path, kU32Max));
  }
  vfs::append_u32le(out, static_cast<std::uint32_t>(path.size()));
  out.append(path.view());
  return {};
}

// Reads fields off the body; running past its end is a truncated plan.
class Cursor {
 public:
  // Keeps only a view, and take returns views into the same bytes, so the body must outlive both.
  explicit Cursor(std::string_view body) : body_(body) {}

  std::size_t remaining() const { return body_.size() - at_; }

  std::expected<std::string_view, PlanCodecError> take(std::size_t n) {
    // Comparing with what remains avoids adding n to the position, which could overflow for a huge
    // n. A failed take leaves the position unchanged.
    if (n > remaining()) return std::unexpected(PlanCodecError::Truncated);
    std::string_view out = body_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::expected<std::uint8_t, PlanCodecError> u8() {
    auto b = QOR_TRY(take(1));
    return static_cast<std::uint8_t>((b)[0]);
  }
  std::expected<std::uint64_t, PlanCodecError> uint(std::size_t width) {
    auto b = QOR_TRY(take(width));
    std::uint64_t v = 0;
    // Least significant byte first, so the loop starts at the last one: the bytes 2c 01 give 1,
    // then 1 * 256 + 44 = 300. The cast keeps bytes above 127 from being sign-extended. Widths
    // above 8 would lose high bits.
    for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<std::uint8_t>((b)[i]);
    return v;
  }
  std::expected<__int128, PlanCodecError> i128() {
    // The low half is stored first. Joining the halves as unsigned and converting at the end
    // restores negative values: sixteen ff bytes give -1.
    auto lo = QOR_TRY(uint(8));
    auto hi = QOR_TRY(uint(8));
    return static_cast<__int128>(static_cast<unsigned __int128>(hi) << 64 | lo);
  }
  std::expected<vfs::Digest, PlanCodecError> digest() {
    auto b = QOR_TRY(take(vfs::Digest::kSize));
    std::array<std::uint8_t, vfs::Digest::kSize> bytes;
    std::memcpy(bytes.data(), b.data(), bytes.size());
    return vfs::Digest(bytes);
  }

 private:
  std::string_view body_;
  std::size_t at_ = 0;
};

std::expected<NodeKind, PlanCodecError> kind_of(std::uint8_t byte) {
  // Kinds are stored as 1 to 3 and map to the enumerators 0 to 2, so a zero byte is not a valid
  // kind. Reordering NodeKind would change the meaning of stored plans.
  if (byte < 1 || byte > 3) return std::unexpected(PlanCodecError::UnknownTag);
  return static_cast<NodeKind>(byte - 1);
}

// The kind + 1, size and mode that both node states and stamps begin with.
struct Head {
  NodeKind kind;
  std::uint64_t size;
  std::uint32_t mode;
};

std::expected<Head, PlanCodecError> read_head(Cursor& in) {
  auto kind_byte = QOR_TRY(in.u8());
  auto kind = QOR_TRY(kind_of(kind_byte));
  auto size = QOR_TRY(in.uint(8));
  auto mode = QOR_TRY(in.uint(4));
  return Head{kind, size, static_cast<std::uint32_t>(mode)};
}

std::expected<vfs::FileStamp, PlanCodecError> read_stamp(Cursor& in) {
  vfs::FileStamp s;
  auto head = QOR_TRY(read_head(in));
  s.kind = head.kind;
  s.size = head.size;
  s.mode = head.mode;
  auto mtime = QOR_TRY(in.i128());
  s.mtime_ns = mtime;
  auto has_ctime = QOR_TRY(in.u8());
  // Only 0 and 1 are accepted as presence flags, so a given stamp has one accepted encoding.
  if (has_ctime > 1) return std::unexpected(PlanCodecError::UnknownTag);
  if (has_ctime == 1) {
    auto ctime = QOR_TRY(in.i128());
    s.ctime_ns = ctime;
  }
  auto high = QOR_TRY(in.uint(8));
  auto low = QOR_TRY(in.uint(8));
  s.file_id = {high, low};
  return s;
}

std::expected<NodeState, PlanCodecError> read_state(Cursor& in) {
  NodeState s;
  auto head = QOR_TRY(read_head(in));
  s.kind = head.kind;
  s.size = head.size;
  s.mode = head.mode;
  auto tag = QOR_TRY(in.u8());
  switch (tag) {
    // Without content the node can only be a directory of size 0; files and links must carry a
    // digest or a stamp.
    case 0:
      if (s.kind != NodeKind::Directory || s.size != 0) {
        return std::unexpected(PlanCodecError::NodeStateInvalid);
      }
      return s;
    case 1: {
      if (s.kind == NodeKind::Directory) return std::unexpected(PlanCodecError::NodeStateInvalid);
      auto digest = QOR_TRY(in.digest());
      s.content = vfs::NodeContent::blob(digest);
      return s;
    }
    case 2: {
      auto stamp = QOR_TRY(read_stamp(in));
      // The stamp repeats the kind, size and mode of the state around it, and a plan in which the
      // two disagree is refused.
      if (stamp.kind != s.kind || stamp.size != s.size || stamp.mode != s.mode) {
        return std::unexpected(PlanCodecError::NodeStateInvalid);
      }
      s.content = vfs::NodeContent::stamp(stamp);
      return s;
    }
    default:
      return std::unexpected(PlanCodecError::NodeStateInvalid);
  }
}

std::expected<vfs::VPath, PlanCodecError> read_path(Cursor& in, const PlanLimits& limits) {
  auto length = QOR_TRY(in.uint(4));
  // The length is held to the limit before the text is taken, so an oversized length reports
  // ExceedsBounds even when the body is also too short.
  if (length > limits.max_commit_path_bytes) {
    return std::unexpected(PlanCodecError::ExceedsBounds);
  }
  auto text = QOR_TRY(in.take(static_cast<std::size_t>(length)));
  if (!is_utf8(text)) return std::unexpected(PlanCodecError::PathNotUtf8);
  auto path = vfs::VPath::parse(text);
  if (!path) return std::unexpected(PlanCodecError::PathInvalid);
  return std::move(*path);
}

std::expected<CommitPlan, PlanCodecError> decode_body(std::string_view body,
                                                      const PlanLimits& limits) {
  Cursor in(body);
  CommitPlan plan;
  // Moves the cursor past the magic to the first digest.
  auto magic = QOR_TRY(in.take(kPlanMagic.size()));
  (void)magic;  // checked by the caller once the digest holds
  auto id = QOR_TRY(in.digest());
  plan.transaction_id = id;
  auto base = QOR_TRY(in.digest());
  plan.base_snapshot = base;

  auto op_count = QOR_TRY(in.uint(4));
  // The count is bounded before the reserve below, so the memory set aside depends on the limit
  // and not on whatever number the body holds.
  if (op_count > limits.max_commit_operations) {
    return std::unexpected(PlanCodecError::ExceedsBounds);
  }
  plan.operations.reserve(static_cast<std::size_t>(op_count));
  for (std::uint64_t i = 0; i < op_count; ++i) {
    CommitOperation op;
    auto kind = QOR_TRY(in.u8());
    auto path = QOR_TRY(read_path(in, limits));
    op.path = std::move(path);
    if (kind < 1 || kind > 5) return std::unexpected(PlanCodecError::UnknownTag);
    op.kind = static_cast<CommitOperationKind>(kind);
    auto state = QOR_TRY(read_state(in));
    op.state = std::move(state);
    // CreateDirectory stores no value; the field keeps its default of 0, which is also what the
    // planner puts there.
    if (operation_has_value(op.kind)) {
      auto value = QOR_TRY(in.uint(4));
      op.value = static_cast<std::uint32_t>(value);
    }
    plan.operations.push_back(std::move(op));
  }

  auto dep_count = QOR_TRY(in.uint(4));
  if (dep_count > limits.max_commit_operations) {
    return std::unexpected(PlanCodecError::ExceedsBounds);
  }
  plan.dependencies.reserve(static_cast<std::size_t>(dep_count));
  for (std::uint64_t i = 0; i < dep_count; ++i) {
    CommitDependency dep;
    auto path = QOR_TRY(read_path(in, limits));
    dep.path = std::move(path);
    auto present = QOR_TRY(in.u8());
    if (present > 1) return std::unexpected(PlanCodecError::UnknownTag);
    if (present == 1) {
      auto state = QOR_TRY(read_state(in));
      dep.expected = std::move(state);
    }
    plan.dependencies.push_back(std::move(dep));
  }
  // The lists must use up the body exactly; leftover bytes are an error even though the digest
  // covers them.
  if (in.remaining() != 0) return std::unexpected(PlanCodecError::TrailingBytes);
  return plan;
}

}  // namespace

vfs::Digest commit_domain_digest(std::string_view domain, std::string_view data) {
  vfs::Hasher h;
  // The explicit length keeps the NUL in the hashed bytes, since a view built from the bare
  // literal would stop before it. The NUL after the domain and the hashed data length keep the
  // boundaries between the parts unambiguous.
  h.update(std::string_view("qor\0", 4));
  h.update(domain);
  h.update(std::string_view("\0", 1));
  h.update_u64le(data.size());
  h.update(data);
  return h.finalize();
}

std::expected<std::string, CommitValidationError> encode_commit_plan(const CommitPlan& plan) {
  // Checked before the casts below, which would otherwise silently cut a larger count to 32 bits.
  if (plan.operations.size() > kU32Max || plan.dependencies.size() > kU32Max) {
    return std::unexpected(
        CommitValidationError::of(CommitValidationError::Kind::OperationCountOverflow));
  }
  std::string out;
  out.append(kPlanMagic);
  out.append(reinterpret_cast<const char*>(plan.transaction_id.bytes().data()), vfs::Digest::kSize);
  out.append(reinterpret_cast<const char*>(plan.base_snapshot.bytes().data()), vfs::Digest::kSize);
  vfs::append_u32le(out, static_cast<std::uint32_t>(plan.operations.size()));
  for (const CommitOperation& op : plan.operations) {
    out.push_back(static_cast<char>(op.kind));
    QOR_TRY(put_path(out, op.path));
    op.state.encode(out);
    if (operation_has_value(op.kind)) vfs::append_u32le(out, op.value);
  }
  vfs::append_u32le(out, static_cast<std::uint32_t>(plan.dependencies.size()));
  for (const CommitDependency& dep : plan.dependencies) {
    QOR_TRY(put_path(out, dep.path));
    out.push_back(dep.expected ? 1 : 0);
    if (dep.expected) dep.expected->encode(out);
  }
  // Computed last, when the buffer holds everything from the magic to the final dependency;
  // anything appended before this line is covered too.
  vfs::Digest trailer = commit_domain_digest(domains::kPlan, out);
  out.append(reinterpret_cast<const char*>(trailer.bytes().data()), vfs::Digest::kSize);
  return out;
}

std::expected<CommitPlan, CommitError> decode_commit_plan(std::string_view bytes,
                                                          const PlanLimits& limits) {
  // Size is tested first, so an oversized input is refused without being hashed.
  if (bytes.size() > limits.max_commit_plan_bytes) {
    return std::unexpected(CommitError::plan_too_large(bytes.size(), limits.max_commit_plan_bytes));
  }
  // Guarantees that the subtraction below cannot wrap and that the body is long enough to hold the
  // magic.
  if (bytes.size() < kPlanMagic.size() + kTrailerSize) {
    return std::unexpected(CommitError(PlanCodecError::Truncated));
  }
  std::string_view body = bytes.substr(0, bytes.size() - kTrailerSize);
  vfs::Digest expected = commit_domain_digest(domains::kPlan, body);
  // The digest comes before the magic, so a damaged magic reports ChecksumMismatch. UnknownFormat
  // is left for bytes whose digest holds but which begin differently.
  if (std::memcmp(expected.bytes().data(), bytes.data() + body.size(), kTrailerSize) != 0) {
    return std::unexpected(CommitError(PlanCodecError::ChecksumMismatch));
  }
  if (body.substr(0, kPlanMagic.size()) != kPlanMagic) {
    return std::unexpected(CommitError(PlanCodecError::UnknownFormat));
  }
  auto plan = QOR_TRY_MAP(decode_body(body, limits), CommitError);
  return plan;
}

std::expected<void, CommitError> write_commit_plan(int workspace, std::string_view bytes) {
  auto file = QOR_TRY_MAP(hostfs::create_exclusive_file(workspace, kPlanFileName), CommitError::io,
                          "create durable commit plan");
  QOR_TRY_MAP(hostfs::write_all(file.get(), bytes), CommitError::io, "write durable commit plan");
  // The contents are flushed before the directory is synced, so the new name is not made durable
  // ahead of the bytes it refers to. Success is reported only after both steps.
  QOR_TRY_MAP(hostfs::full_flush(file.get()), CommitError::io, "sync durable commit plan");
  QOR_TRY_MAP(hostfs::sync_directory(workspace), CommitError::io,
              "sync durable commit-plan directory");
  return {};
}

std::expected<CommitPlan, CommitError> read_commit_plan(int workspace, const PlanLimits& limits) {
  auto file = QOR_TRY_MAP(hostfs::pin_internal_file(workspace, kPlanFileName, O_RDONLY),
                          CommitError::io, "open durable commit plan");
  std::uint64_t limit = limits.max_commit_plan_bytes;
  // Asking for one byte beyond the limit lets an oversized file be told from one that fits
  // exactly: with a limit of 100, up to 101 bytes are requested and the decoder refuses 101. The
  // guard keeps the largest limit from wrapping to 0.
  if (limit != std::numeric_limits<std::uint64_t>::max()) ++limit;
  auto bytes = QOR_TRY_MAP(hostfs::read_bounded(file.get(), limit), CommitError::io,
                           "read durable commit plan");
  return decode_commit_plan(bytes, limits);
}

}  // namespace qor::commit
