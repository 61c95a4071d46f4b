// The bridge's file operations with several steps: whole-file reads (with UTF-8 decoding),
// writes and appends, open and mkdir. Each checks in the same order: write budget first (a
// write is charged even when a later step refuses it), then the path step, the protected
// patterns, the overlay state, the read budget, and last the overlay change.

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "qor/interpreter_host/bridge_steps.hpp"

namespace qor::host::detail {

namespace {

using interp::ExcType;
using interp::FileModeKind;
using interp::OsFunction;
using interp::PlumoObject;
using policy::AccessKind;
namespace plumo = interp::plumo;

constexpr std::uint32_t kDirectoryMode = 0755;
constexpr std::size_t kMaxWriteCount =
    static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t word_at(std::string_view text, std::size_t i) {
  std::uint64_t w = 0;
  std::memcpy(&w, text.data() + i, 8);
  return w;
}

// The continuation bytes (10xxxxxx) among eight: bit 7 of each byte is set for bit 7 set and bit
// 6 clear; the sum of the eight lanes (each 0 or 1) gathers in the top byte.
std::size_t continuations_in(std::uint64_t w) {
  constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
  std::uint64_t lanes = ((w & ~(w << 1)) & kHighBits) >> 7;
  return static_cast<std::size_t>((lanes * kLowBits) >> 56);
}

// The number of code points of valid UTF-8: the bytes that do not continue a sequence (every
// byte but 10xxxxxx), counted eight at a time; 32 bytes of ASCII hold none.
std::size_t code_points(std::string_view text) {
  std::size_t continuations = 0;
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t a = word_at(text, i), b = word_at(text, i + 8), c = word_at(text, i + 16),
                  d = word_at(text, i + 24);
    if (((a | b | c | d) & kHighBits) == 0) continue;
    continuations +=
        continuations_in(a) + continuations_in(b) + continuations_in(c) + continuations_in(d);
  }
  for (; i + 8 <= text.size(); i += 8) continuations += continuations_in(word_at(text, i));
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++continuations;
  }
  return text.size() - continuations;
}

// Refuses a directory or a symlink where a file must be; nothing for a file.
std::optional<OsCallOutcome> refuse_non_file(const vfs::NodeState& state, std::string_view text) {
  if (state.kind == vfs::NodeKind::Directory) return is_a_directory(text);
  if (state.kind == vfs::NodeKind::Symlink) return permission_denied(text);
  return std::nullopt;
}

}  // namespace

std::optional<outcome::PythonError> utf8_decode_error(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::string_view reason;
    std::size_t end = i + 1;
    if (need == 0) {
      reason = "invalid start byte";
    } else {
      // Walk the continuation bytes; the first of them has the narrowed range.
      std::size_t j = 1;
      for (; j <= need; ++j) {
        if (i + j >= n) break;
        std::uint8_t c = bytes[i + j];
        bool ok = j == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
      }
      if (j > need) {
        i += need + 1;
        continue;
      }
      if (i + j >= n) {
        reason = "unexpected end of data";
        end = n;
      } else {
        reason = "invalid continuation byte";
        end = i + j;
      }
    }
    outcome::PythonError e{ExcType::UnicodeDecodeError,
                           interp::format_unicode_decode_error("utf-8", b, i, end, reason),
                           interp::make_unicode_decode_error("utf-8", bytes, i, end, reason)};
    return e;
  }
  return std::nullopt;
}

OsCallOutcome read_virtual_file(const interp::OsCallRequest& request, vfs::Overlay& overlay,
                                const OsBridgeConfig& config, RunBudget& budget) {
  const std::string& text = *request.path();
  auto path = bridge_path(text, "embedded null byte", config, budget);
  if (!path) return std::move(path.error());
  if (auto ok = check_access(*path, {AccessKind::ContentRead}, config, budget); !ok)
    return std::move(ok.error());
  auto state = overlay.stat(*path);
  if (!state) return os_error_from_vfs(state.error(), text);
  if (auto refused = refuse_non_file(*state, text)) return std::move(*refused);
  if (auto ok = budget.charge_read(state->size); !ok) return std::move(ok.error());
  auto bytes = overlay.read_file(*path);
  if (!bytes) return os_error_from_vfs(bytes.error(), text);
  if (request.function() == OsFunction::ReadBytes) {
    return outcome::Answer{plumo::Bytes{std::move(*bytes)}};
  }
  if (auto bad = utf8_decode_error(*bytes)) return std::move(*bad);
  return outcome::Answer{PlumoObject::str(std::string(bytes->begin(), bytes->end()))};
}

OsCallOutcome write_or_append(const interp::OsCallRequest& request, vfs::Overlay& overlay,
                              const OsBridgeConfig& config, RunBudget& budget) {
  std::span<const std::uint8_t> data;
  std::size_t count = 0;
  if (const auto* t = std::get_if<interp::os_args::PathText>(&request.args())) {
    data = as_bytes(t->data);
    count = code_points(t->data);
  } else {
    const auto& b = request.as<interp::os_args::PathBytes>();
    data = b.data;
    count = b.data.size();
  }
  if (auto ok = budget.charge_write(data.size()); !ok) return std::move(ok.error());
  const std::string& text = *request.path();
  auto path = bridge_path(text, "embedded null byte", config, budget);
  if (!path) return std::move(path.error());
  if (auto ok = check_access(*path, {AccessKind::Create, AccessKind::Modify}, config, budget); !ok)
    return std::move(ok.error());
  bool append =
      request.function() == OsFunction::AppendText || request.function() == OsFunction::AppendBytes;
  std::expected<void, vfs::VfsError> done;
  if (!append) {
    done = overlay.write_file(*path, data);
  } else {
    auto state = overlay.stat(*path);
    if (!state && state.error().kind == vfs::VfsError::Kind::NotFound) {
      done = overlay.write_file(*path, data);
    } else if (!state) {
      return os_error_from_vfs(state.error(), text);
    } else {
      if (auto refused = refuse_non_file(*state, text)) return std::move(*refused);
      // An append costs what it adds (charged to the write budget above), and the old content
      // once: the first append to a file copies that content into this process to grow it, which
      // is a read and is bounded like one; later appends grow the copy in place.
      // The path is visible (the stat found it): an entry of the overlay is its node, and only
      // the overlay holds growing contents.
      auto entry = overlay.nodes().find(*path);
      bool growing =
          entry != overlay.nodes().end() && !entry->second.removed && entry->second.node->growing();
      if (!growing) {
        if (auto ok = budget.charge_read(state->size); !ok) return std::move(ok.error());
      }
      done = overlay.append_file(*path, data);
    }
  }
  if (!done) return os_error_from_vfs(done.error(), text);
  return outcome::Answer{
      PlumoObject::integer(static_cast<std::int64_t>(std::min(count, kMaxWriteCount)))};
}

OsCallOutcome open_file(const interp::os_args::Open& args, vfs::Overlay& overlay,
                        const OsBridgeConfig& config, RunBudget& budget) {
  auto path = bridge_path(args.path, "embedded null byte", config, budget);
  if (!path) return std::move(path.error());
  FileModeKind kind = args.mode.kind;
  bool reads = kind != FileModeKind::W && kind != FileModeKind::A;
  bool writes = kind != FileModeKind::R;
  if (reads) {
    if (auto ok = check_access(*path, {AccessKind::ContentRead}, config, budget); !ok)
      return std::move(ok.error());
  }
  if (writes) {
    if (auto ok = check_access(*path, {AccessKind::Create, AccessKind::Modify}, config, budget);
        !ok)
      return std::move(ok.error());
  }
  std::uint64_t position = 0;
  switch (kind) {
    case FileModeKind::R:
    case FileModeKind::RPlus: {
      auto state = overlay.stat(*path);
      if (!state) return os_error_from_vfs(state.error(), args.path);
      if (auto refused = refuse_non_file(*state, args.path)) return std::move(*refused);
      break;
    }
    case FileModeKind::W:
    case FileModeKind::WPlus:
      if (auto done = overlay.write_file(*path, {}); !done)
        return os_error_from_vfs(done.error(), args.path);
      break;
    case FileModeKind::A:
    case FileModeKind::APlus: {
      auto state = overlay.stat(*path);
      if (!state && state.error().kind == vfs::VfsError::Kind::NotFound) {
        if (auto done = overlay.write_file(*path, {}); !done)
          return os_error_from_vfs(done.error(), args.path);
      } else if (!state) {
        return os_error_from_vfs(state.error(), args.path);
      } else {
        if (auto refused = refuse_non_file(*state, args.path)) return std::move(*refused);
        // An appending handle starts at the end of the existing content.
        position = state->size;
      }
      break;
    }
  }
  return outcome::Answer{
      plumo::FileHandle{display_path(config.virtual_root, *path), args.mode, position}};
}

OsCallOutcome make_directory(const interp::os_args::Mkdir& args, vfs::Overlay& overlay,
                             const OsBridgeConfig& config, RunBudget& budget) {
  const std::string& text = args.path;
  auto path = bridge_path(text, "mkdir: embedded null character in path", config, budget);
  if (!path) return std::move(path.error());
  if (auto ok = check_access(*path, {AccessKind::Create, AccessKind::Modify}, config, budget); !ok)
    return std::move(ok.error());
  auto existing = [&]() -> OsCallOutcome {
    auto state = overlay.stat(*path);
    if (state && args.exist_ok && state->kind == vfs::NodeKind::Directory)
      return outcome::Answer{plumo::None{}};
    return errno_error(ExcType::FileExistsError, 17, "File exists", text);
  };
  if (!args.parents) {
    auto state = overlay.stat(*path);
    if (state) return existing();
    if (state.error().kind != vfs::VfsError::Kind::NotFound)
      return os_error_from_vfs(state.error(), text);
    if (auto done = overlay.mkdir(*path, kDirectoryMode); !done)
      return os_error_from_vfs(done.error(), text);
    return outcome::Answer{plumo::None{}};
  }
  // Every ancestor below the root must allow the creation before anything is created.
  for (auto a = path->parent(); a && !a->is_root(); a = a->parent()) {
    if (auto ok = check_access(*a, {AccessKind::Create, AccessKind::Modify}, config); !ok)
      return std::move(ok.error());
  }
  auto state = overlay.stat(*path);
  if (state) return existing();
  if (state.error().kind != vfs::VfsError::Kind::NotFound)
    return os_error_from_vfs(state.error(), text);
  std::vector<vfs::VPath> missing{*path};
  for (auto a = path->parent(); a && !a->is_root(); a = a->parent()) {
    auto s = overlay.stat(*a);
    if (s) {
      if (s->kind != vfs::NodeKind::Directory)
        return errno_error(ExcType::NotADirectoryError, 20, "Not a directory", text);
      break;
    }
    if (s.error().kind != vfs::VfsError::Kind::NotFound) return os_error_from_vfs(s.error(), text);
    missing.push_back(*a);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto done = overlay.mkdir(*it, kDirectoryMode); !done)
      return os_error_from_vfs(done.error(), text);
  }
  return outcome::Answer{plumo::None{}};
}

}  // namespace qor::host::detail
