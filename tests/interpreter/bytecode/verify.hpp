#pragma once
// An independent check of compiled code: decodes every instruction, follows every path
// (fall-through, jump targets with their target depths, exception handlers at their rows'
// depths) and reports the first inconsistency: an undecodable byte, a jump into the middle of
// an instruction, two paths reaching one instruction at different depths, a depth above the
// code's stack size, a protected instruction below its handler's depth, or a row out of range.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/bytecode/op.hpp"

namespace qor::interp::test {

inline std::string verify_code(const Code& code) {
  const auto& bc = code.bytecode;
  std::map<uint32_t, Instruction> ins;
  for (std::size_t at = 0; at < bc.size();) {
    auto i = decode_instruction(bc, at);
    if (!i) return fmt::format("undecodable bytes at {}", at);
    at += i->length;
    ins.emplace(i->offset, std::move(*i));
  }
  if (!bc.empty()) {
    const Instruction& last = ins.rbegin()->second;
    if (!is_terminator(last.op))
      return fmt::format("code ends in {} that falls through", opcode_name(last.op));
  }
  std::map<uint32_t, int> depth;
  std::vector<uint32_t> work;
  auto reach = [&](int64_t at, int d, uint32_t from) -> std::string {
    if (at < 0 || !ins.count(static_cast<uint32_t>(at)))
      return fmt::format("instruction at {} reaches {}, no instruction starts there", from, at);
    if (d < 0) return fmt::format("negative depth reaching {}", at);
    if (d > code.stack_size)
      return fmt::format("depth {} at {} exceeds stack size {}", d, at, code.stack_size);
    auto [it, fresh] = depth.emplace(static_cast<uint32_t>(at), d);
    if (!fresh && it->second != d)
      return fmt::format("instruction at {} reached at depths {} and {}", at, it->second, d);
    if (fresh) work.push_back(static_cast<uint32_t>(at));
    return {};
  };
  for (const ExceptionTableEntry& e : code.exceptions) {
    if (e.start >= e.end || e.end > bc.size() || !ins.count(e.start))
      return fmt::format("bad row {}..{}", e.start, e.end);
  }
  if (!bc.empty())
    if (auto err = reach(0, 0, 0); !err.empty()) return err;
  std::set<std::size_t> handlers_entered;
  while (!work.empty()) {
    const uint32_t at = work.back();
    work.pop_back();
    const Instruction& i = ins.at(at);
    const int d = depth.at(at);
    for (std::size_t r = 0; r < code.exceptions.size(); ++r) {
      const ExceptionTableEntry& e = code.exceptions[r];
      if (!(e.start <= at && at < e.end)) continue;
      // Only the first matching row is ever taken.
      if (d < e.stack_depth)
        return fmt::format("instruction at {} has depth {} below its handler's depth {}", at, d,
                           e.stack_depth);
      if (handlers_entered.insert(r).second)
        if (auto err = reach(e.handler, e.stack_depth + (e.cleanup ? 0 : 1), at); !err.empty())
          return err;
      break;
    }
    const int effect = stack_effect(i.op, i.operand);
    if (i.op == Opcode::ForIter) {
      if (auto err = reach(i.jump_target(), d - 1, at); !err.empty()) return err;
    } else if (is_jump(i.op)) {
      const bool keeps = i.op == Opcode::Jump || i.op == Opcode::JumpIfTrueOrPop ||
                         i.op == Opcode::JumpIfFalseOrPop;
      if (auto err = reach(i.jump_target(), keeps ? d : d - 1, at); !err.empty()) return err;
    }
    if (!is_terminator(i.op))
      if (auto err = reach(int64_t{at} + i.length, d + effect, at); !err.empty()) return err;
  }
  uint32_t last = 0;
  for (const LocationEntry& l : code.locations) {
    if (l.offset < last || !ins.count(l.offset))
      return fmt::format("bad location row at {}", l.offset);
    last = l.offset;
  }
  return {};
}

}  // namespace qor::interp::test
