// The code builder: liveness, depth bookkeeping, jump patching and its limits, constants,
// location rows and the disassembly of what it built.

#include "qor/interpreter/bytecode/builder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/disasm.hpp"

namespace qor::interp {
namespace {

// Unwraps a builder result inside a larger expression and records the error text when the call
// failed. ADD_FAILURE is used because gtest's ASSERT_ macros can only stand in functions that
// return void.
template <class T>
T ok(std::expected<T, CompileError> r) {
  if (!r) ADD_FAILURE() << r.error().message;
  return *r;
}
// Serves the calls that yield nothing on success. Overload resolution prefers this plain function
// to the template with T = void, so both kinds of call are written the same way.
void ok(std::expected<void, CompileError> r) {
  if (!r) ADD_FAILURE() << r.error().message;
}

// The file id is the same for every span, so the tests tell locations apart by their byte offsets
// alone.
CodeRange at(uint32_t s, uint32_t e) { return CodeRange{StringId{10000}, s, e}; }

TEST(Builder, DeadCodeIsDroppedUntilAJumpLandsThere) {
  CodeBuilder b;
  ok(b.emit(Opcode::LoadTrue));
  // LoadTrue raises the depth to 1 and the conditional jump pops that value, so code at the
  // landing point has to start at depth 0.
  PendingJump j = ok(b.emit_forward_jump(Opcode::JumpIfFalse));
  EXPECT_EQ(j.target_depth, 0);
  ok(b.emit(Opcode::LoadSmallInt, Operand::i8(1)));
  ok(b.emit(Opcode::ReturnValue));
  EXPECT_FALSE(b.live());
  // After the return nothing can reach this point until a live jump is patched here, so neither of
  // the next two emits may move the position.
  const auto size = b.position();
  ok(b.emit(Opcode::LoadNone));  // dropped
  PendingJump dead = ok(b.emit_forward_jump(Opcode::Jump));
  EXPECT_FALSE(dead.live);
  EXPECT_EQ(b.position(), size);
  // A jump that was itself dropped has no bytes to fill in and must not revive the code. Patching
  // j below does revive it, at the depth j recorded.
  ok(b.patch_jump(dead));  // changes nothing
  EXPECT_FALSE(b.live());
  ok(b.patch_jump(j));
  EXPECT_EQ(b.depth(), 0);
  ok(b.emit(Opcode::LoadNone));
  ok(b.emit(Opcode::ReturnValue));
  Code c = std::move(b).finish(0);
  EXPECT_EQ(listing(c),
            "LoadTrue; JumpIfFalse to 7; LoadSmallInt 1; ReturnValue; LoadNone; ReturnValue");
  // The stored distance counts from the end of the jump. The jump fills bytes 1 to 3 and lands at
  // 7, so it holds 7 - 4 = 3, written low byte first as 03 00.
  EXPECT_EQ(hex_bytes(c.bytecode), "06 5A 03 00 08 01 65 05 65");
  EXPECT_EQ(c.stack_size, 1);
  EXPECT_TRUE(c.locations.empty());  // no location was ever set
}

// Starting from two values, a plain jump arrives with both, and the plain conditional jumps have
// popped the one they tested. The OrPop forms keep the tested value when they jump, and ForIter
// drops its iterator when it leaves the loop.
TEST(Builder, JumpTargetDepths) {
  struct Case {
    Opcode op;
    int target;
  } cases[] = {{Opcode::Jump, 2},
               {Opcode::JumpIfTrue, 1},
               {Opcode::JumpIfFalse, 1},
               {Opcode::JumpIfTrueOrPop, 2},
               {Opcode::JumpIfFalseOrPop, 2},
               {Opcode::ForIter, 1}};
  for (const Case& c : cases) {
    CodeBuilder b;
    ok(b.emit(Opcode::LoadNone));
    ok(b.emit(Opcode::LoadNone));
    EXPECT_EQ(ok(b.emit_forward_jump(c.op)).target_depth, c.target) << opcode_name(c.op);
  }
}

TEST(Builder, JumpDistanceLimits) {
  // Forward: a distance of 32767 patches, one more byte fails at the jump's own span.
  for (int extra : {0, 1}) {
    CodeBuilder b;
    b.set_location(at(1, 2));
    PendingJump j = ok(b.emit_forward_jump(Opcode::Jump));
    ok(b.patch_jump(PendingJump{}));  // an inactive jump patches to nothing
    // Code after an unconditional jump is dead, so without a new region the Nops below would be
    // dropped and the distance would stay 0.
    b.enter_region(0);
    // Moving the location away from the jump's own span lets the error check tell which of the two
    // was reported.
    b.set_location(at(5, 6));
    for (int i = 0; i < 32767 + extra; ++i) ok(b.emit(Opcode::Nop));
    auto r = b.patch_jump(j);
    if (extra == 0) {
      ASSERT_TRUE(r);
      // 32767 is 0x7FFF, the largest i16, stored as FF 7F.
      EXPECT_EQ(hex_bytes(std::span(b.bytecode()).first(3)), "58 FF 7F");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "function too large: jump offset exceeds i16 range");
      EXPECT_EQ(r.error().position.start_byte, 1u);
      EXPECT_EQ(r.error().kind, ExcType::SyntaxError);
    }
  }
  // Backward: -32768 is the farthest; the error carries the current location.
  for (int extra : {0, 1}) {
    CodeBuilder b;
    LoopStart top = b.loop_start();
    // The three bytes of the jump count too: 32765 Nops put its end at 32768, so the way back to 0
    // is -32768, stored as 00 80.
    for (int i = 0; i < 32765 + extra; ++i) ok(b.emit(Opcode::Nop));
    b.set_location(at(7, 9));
    auto r = b.emit_jump_to(top);
    if (extra == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(hex_bytes(std::span(b.bytecode()).last(3)), "58 00 80");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "function too large: jump offset exceeds i16 range");
      EXPECT_EQ(r.error().position.start_byte, 7u);
    }
  }
}

TEST(Builder, SelfJumpAndLoop) {
  CodeBuilder b;
  LoopStart top = b.loop_start();
  ok(b.emit_jump_to(top));
  // The jump starts at 0 and ends at 3, so reaching its own start takes -3, which is FD FF as a
  // little-endian i16.
  EXPECT_EQ(hex_bytes(b.bytecode()), "58 FD FF");
  EXPECT_FALSE(b.live());
  // In live code the same default LoopStart throws, as InternalFailures shows.
  ok(b.emit_jump_to(LoopStart{}));  // dead code: nothing, not even the check
  EXPECT_EQ(b.position(), 3u);
}

TEST(Builder, StackDepthLimit) {
  CodeBuilder b;
  b.set_location(at(3, 4));
  // The depth has to fit in a u16: 65535 pushes are accepted and the next one is an ordinary
  // compile error at the current location, not a fault.
  for (int i = 0; i < 65535; ++i) ok(b.emit(Opcode::LoadNone));
  EXPECT_EQ(b.max_depth(), 65535);
  auto r = b.emit(Opcode::LoadNone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "function too large: required stack exceeds u16::MAX");
  EXPECT_EQ(r.error().position.start_byte, 3u);
  // A depth below zero is taken as zero.
  CodeBuilder c;
  ok(c.emit(Opcode::Pop));
  EXPECT_EQ(c.depth(), 0);
}

TEST(Builder, ConstantsLimit) {
  CodeBuilder b;
  // Indexes are handed out in order from 0 to 65535, the full range of a u16 operand, so the next
  // constant has no index left.
  for (int i = 0; i < 65536; ++i) EXPECT_EQ(ok(b.add_constant(Value::from_int(i))), i & 0xFFFF);
  auto r = b.add_constant(Value::none());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "function has too many constants; maximum is 65536 per function");
}

// The instructions start at 0, 1, 3 and 4, since LoadSmallInt takes two bytes. The three with a
// location get a row each.
TEST(Builder, LocationRowsAndNames) {
  CodeBuilder b;
  ok(b.emit(Opcode::LoadNone));  // no location yet: no row
  b.set_location(at(10, 12));
  ok(b.emit(Opcode::LoadSmallInt, Operand::i8(5)));
  ok(b.emit(Opcode::BinaryAdd));
  b.set_location(at(20, 30));
  ok(b.emit(Opcode::ReturnValue));
  ok(b.emit(Opcode::LoadNone));  // dead: no row
  b.record_local_name(2, StringId{10005});
  b.record_local_name(2, StringId{10006});  // the first name wins
  // The argument sizes the table of local names: four slots, of which those without a recorded
  // name hold id 0.
  Code c = std::move(b).finish(4);
  ASSERT_EQ(c.locations.size(), 3u);
  EXPECT_EQ(c.locations[0].offset, 1u);
  EXPECT_EQ(c.locations[2].offset, 4u);
  EXPECT_FALSE(c.location_at(0));
  EXPECT_EQ(c.location_at(3)->start_byte, 10u);
  EXPECT_EQ(c.location_at(4)->start_byte, 20u);
  EXPECT_EQ(c.local_names.size(), 4u);
  EXPECT_EQ(raw(c.local_names[2]), 10005u);
  EXPECT_EQ(raw(c.local_names[0]), 0u);
}

TEST(Builder, ExceptionRowsAndHandlerRegions) {
  CodeBuilder b;
  ok(b.emit(Opcode::LoadNone));
  ok(b.emit(Opcode::Raise));
  // Raise ended the live code, which is what allows a new region here. Its starting depth counts
  // towards the maximum although nothing was pushed to reach it.
  b.enter_region(3);
  EXPECT_EQ(b.max_depth(), 3);
  ok(b.add_exception_row(0, 2, 2, 3, 1, 0));
  ok(b.add_exception_row(0, 1, 2, 0, 0, 1));
  // Row offsets are 32 bits wide, so 2^32 is refused instead of being cut down to 0.
  EXPECT_FALSE(b.add_exception_row(uint64_t{1} << 32, 0, 0, 0, 0, 0));
  Code c = std::move(b).finish(0);
  EXPECT_EQ(exception_rows(c), "0..2 -> 2 depth 3 exc 1 push\n0..1 -> 2 depth 0 exc 0 cleanup\n");
  // Both rows cover offset 0 and the one added first is chosen, so inner constructs must add their
  // rows before outer ones. Ends are exclusive: offset 2 has no handler.
  EXPECT_EQ(c.handler_for(0), &c.exceptions[0]);
  EXPECT_EQ(c.handler_for(2), nullptr);
}

TEST(Builder, InternalFailures) {
  CodeBuilder b;
  // Misuse of the builder throws InternalFault, unlike limits that a program can exceed, which
  // come back as a CompileError.
  try {
    b.enter_region(2);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(),
                 "enter_region: cannot start new code region at depth 2 while currently at live "
                 "depth 0");
  }
  try {
    (void)b.emit_jump_to(LoopStart{});
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "emit_jump_to: cannot jump from live code to dead code");
  }
  b.set_location(at(1, 1));
  // 256 keyword names are one more than the limit of 255.
  auto r = b.emit(Opcode::CallFunctionKw, Operand::call_kw(0, std::vector<uint16_t>(256, 5)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "call has too many keyword arguments; maximum is 255 per call");
}

TEST(Disassembly, WholeCodeObject) {
  Interns interns;
  StringId x = interns.intern("xname");
  StringId attr = interns.intern("append");
  CodeBuilder b;
  b.set_location(at(0, 4));
  uint16_t k = ok(b.add_constant(Value::from_int(300)));
  uint16_t s = ok(b.add_constant(Value::intern_string(x)));
  ok(b.emit(Opcode::LoadConst, Operand::u16(k)));
  ok(b.emit(Opcode::LoadConst, Operand::u16(s)));
  ok(b.emit(Opcode::CallAttr, Operand::u16u8(static_cast<uint16_t>(raw(attr)), 1)));
  // This jump ends at 13 and StoreGlobal fills bytes 13 to 15, so it lands on LoadNone at 16.
  PendingJump j = ok(b.emit_forward_jump(Opcode::JumpIfFalse));
  ok(b.emit(Opcode::StoreGlobal, Operand::u16(0)));
  ok(b.patch_jump(j));
  ok(b.emit(Opcode::LoadNone));
  ok(b.emit(Opcode::ReturnValue));
  ok(b.add_exception_row(0, 6, 13, 0, 0, 0));
  b.record_local_name(0, x);
  Code c = std::move(b).finish(1);
  // StoreGlobal's slot takes its name from this list, while the locals line uses the names
  // recorded in the builder.
  std::vector<StringId> module{x};
  EXPECT_EQ(disassemble(c, &interns, module),
            "namespace 1, stack 2\n"
            "     0 LoadConst 0 (Int(300))  @0..4\n"
            "     3 LoadConst 1 ('xname')  @0..4\n"
            "     6 CallAttr 1002 1 (append)  @0..4\n"
            "    10 JumpIfFalse to 16  @0..4\n"
            "    13 StoreGlobal 0 (xname)  @0..4\n"
            "    16 LoadNone  @0..4\n"
            "    17 ReturnValue  @0..4\n"
            "constants: 0 Int(300), 1 'xname'\n"
            "exceptions:\n"
            "  0..6 -> 13 depth 0 exc 0 push\n"
            "locals: 0=xname\n");
  Code bad = c;
  // 0x04 is LoadConst, which needs two operand bytes. Added at the end without them, it must be
  // reported at its offset, 18, and not read past the buffer.
  bad.bytecode.push_back(0x04);
  EXPECT_EQ(listing(bad).substr(listing(bad).rfind(';')), "; <bad bytes at 18>");
}

}  // namespace
}  // namespace qor::interp
