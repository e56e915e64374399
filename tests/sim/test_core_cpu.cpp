// The instruction facts the machine relies on: ARM7TDMI cycle estimates and the memory
// operand decoding that finds the PC of a peripheral access.
#include <gtest/gtest.h>

#include "core/cpu.h"

using namespace zs::arm;

namespace {

// Checks the pure functions that work on an instruction word or operand values, with no machine
// running: the extra cycles of a multiply, the base cycles of an instruction, and the decoding of
// a memory operand into an address. Each test walks a table of hand-encoded cases. For multiplies,
// leading bytes that only repeat the sign cost nothing, so 0xFFFFFF80 adds 0 cycles; an unsigned
// long multiply skips only leading zeros, so the same value adds 3.
TEST(CoreCpu, MultipliesTakeACycleForEachFurtherByteOfTheMultiplier) {
  const struct {
    uint32_t multiplier;
    bool unsignedLong;
    unsigned more;
  } cases[] = {
      {0, false, 0},          {0xFF, false, 0},      {0x100, false, 1},
      {0xFFFF, false, 1},     {0x10000, false, 2},   {0xFFFFFF, false, 2},
      {0x1000000, false, 3},  {0xFFFFFF80u, false, 0}, {0xFFFF8000u, false, 1},
      {0x80000000u, false, 3}, {0xFFFFFF80u, true, 3}, {0xFF, true, 0},
      {0xFFFF, true, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zs::arm::multiplyCycles(c.multiplier, c.unsignedLong), c.more)
        << std::hex << c.multiplier << (c.unsignedLong ? " unsigned long" : "");
}

// cycles() gets the instruction word alone, so whatever depends on register values is left out.
// The table shows the pattern: a load multiple takes 2 cycles plus one per register, a store
// multiple 1 plus one per register, and loading the PC adds 2, so ldmfd {r4, pc} is 2 + 2 + 2 = 6.
TEST(CoreCpu, CycleEstimatesFollowTheArm7tdmiTimings) {
  struct Case {
    uint32_t insn;
    uint32_t cycles;
    const char* text;
  };
  const Case cases[] = {
      {0xE0800001, 1, "add r0, r0, r1"},
      {0xE1A00211, 2, "mov r0, r1, lsl r2"},
      {0xE1A0F00E, 3, "mov pc, lr"},
      {0xE3500001, 1, "cmp r0, #1"},
      {0xE25EF004, 3, "subs pc, lr, #4"},
      // Multiplies with a one-byte multiplier; each further byte is a cycle more (at run time).
      {0xE0000291, 2, "mul r0, r1, r2"},
      {0xE0203291, 3, "mla r0, r1, r2, r3"},
      {0xE0810392, 3, "umull r0, r1, r2, r3"},
      {0xEAFFFFFE, 3, "b ."},
      {0xEB000000, 3, "bl"},
      {0xE12FFF1E, 3, "bx lr"},
      {0xE5910004, 3, "ldr r0, [r1, #4]"},
      {0xE59FF018, 5, "ldr pc, [pc, #24]"},
      {0xE5812008, 2, "str r2, [r1, #8]"},
      {0xE1D100B2, 3, "ldrh r0, [r1, #2]"},
      {0xE1C100B2, 2, "strh r0, [r1, #2]"},
      {0xE89100E0, 5, "ldmia r1, {r5-r7}"},
      {0xE8BD8010, 6, "ldmfd sp!, {r4, pc}"},
      {0xE92D4010, 3, "stmfd sp!, {r4, lr}"},
      {0xE1010092, 4, "swp r0, r2, [r1]"},
      {0xE10F0000, 1, "mrs r0, cpsr"},
      {0xE321F05F, 1, "msr cpsr_c, #0x5F"},
      {0xEF000000, 3, "swi 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(cycles(c.insn), c.cycles) << c.text;
}

TEST(CoreCpu, MemoryOperandsGiveTheFirstAccessedAddress) {
  struct Case {
    uint32_t insn;
    MemOperand::Kind kind;
    bool load;
    // The values held by the base and index registers, not their numbers.
    uint32_t rn, rm;
    uint32_t address;
    const char* text;
  };
  // With r2 = 3, [r1, -r2, lsl #2] is 0x1000 - 12 = 0x0FF4. Post-indexing uses the base unchanged.
  // A multiple transfer starts at its lowest address even when it counts down: ldmda with three
  // registers covers 0x0FF8 to 0x1000.
  const Case cases[] = {
      {0xE5910004, MemOperand::Single, true, 0x1000, 0, 0x1004, "ldr r0, [r1, #4]"},
      {0xE5310004, MemOperand::Single, true, 0x1000, 0, 0x0FFC, "ldr r0, [r1, #-4]!"},
      {0xE4910004, MemOperand::Single, true, 0x1000, 0, 0x1000, "ldr r0, [r1], #4"},
      {0xE7110102, MemOperand::Single, true, 0x1000, 3, 0x0FF4, "ldr r0, [r1, -r2, lsl #2]"},
      {0xE7D10122, MemOperand::Single, true, 0x1000, 0x40, 0x1010, "ldrb r0, [r1, r2, lsr #2]"},
      {0xE5812008, MemOperand::Single, false, 0x1000, 0, 0x1008, "str r2, [r1, #8]"},
      {0xE1D101B2, MemOperand::Single, true, 0x1000, 0, 0x1012, "ldrh r0, [r1, #0x12]"},
      {0xE19100B2, MemOperand::Single, true, 0x1000, 6, 0x1006, "ldrh r0, [r1, r2]"},
      {0xE89100E0, MemOperand::Multiple, true, 0x1000, 0, 0x1000, "ldmia r1, {r5-r7}"},
      {0xE99100E0, MemOperand::Multiple, true, 0x1000, 0, 0x1004, "ldmib r1, {r5-r7}"},
      {0xE81100E0, MemOperand::Multiple, true, 0x1000, 0, 0x0FF8, "ldmda r1, {r5-r7}"},
      {0xE92D4010, MemOperand::Multiple, false, 0x1000, 0, 0x0FF8, "stmdb sp!, {r4, lr}"},
      {0xE1010092, MemOperand::Swap, true, 0x1000, 0, 0x1000, "swp r0, r2, [r1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MemOperand m = decodeMem(c.insn);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.load, c.load);
    EXPECT_EQ(effectiveAddress(m, c.rn, c.rm), c.address);
  }
  // The multiply is the close one: its bits 4 to 7 are 1001, as in swp, so the decoder must look
  // at higher bits to tell them apart.
  for (uint32_t notMemory : {0xE0800001u, 0xEAFFFFFEu, 0xE0000291u, 0xE12FFF1Eu, 0xEF000000u})
    EXPECT_EQ(decodeMem(notMemory).kind, MemOperand::None) << std::hex << notMemory;
}

}  // namespace
