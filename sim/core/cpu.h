// Facts about ARM (32-bit) and Thumb (16-bit) instructions that the machine needs without a
// disassembler: an ARM7TDMI cycle estimate per instruction, where a load/store instruction
// accesses memory and how it updates its base, its condition, and whether it belongs to ARMv4T.
#pragma once
#include <cstdint>

namespace zs::arm {

// ARM7TDMI cycles of one instruction, taking conditional instructions as executed and branches
// as taken: data processing 1 (+1 for a register-specified shift, +2 when it writes PC),
// multiply 2 (MLA 3, UMULL/SMULL 3, UMLAL/SMLAL 4) for a multiplier of one significant byte,
// branch 3, load 3 (5 into PC), store 2, LDM n+2 (+2 with PC), STM n+1, SWP 4, SWI /
// undefined 3.
uint32_t cycles(uint32_t insn);

// A multiply's cycles beyond that estimate (0-3), from the multiplier's value: one for each
// further byte before the rest is all zero (or all one, but for UMULL and UMLAL).
unsigned multiplyCycles(uint32_t multiplier, bool unsignedLong);

// A load/store instruction's memory operand, decoded from the encoding.
struct MemOperand {
  enum Kind { None, Single, Multiple, Swap } kind = None;
  bool load = false;
  unsigned size = 4;     // bytes per transfer (1, 2 or 4)
  unsigned count = 1;    // number of words for LDM/STM
  unsigned rn = 0;       // base register
  unsigned rd = 0;       // Single: the register loaded or stored
  // Single / Swap: the address is (pre ? rn +/- offset : rn); offset is imm or shifted rm.
  bool pre = true;
  bool up = true;
  bool regOffset = false;
  uint32_t imm = 0;
  unsigned rm = 0;
  unsigned shiftType = 0;  // 0 LSL, 1 LSR, 2 ASR, 3 ROR (immediate amounts only)
  unsigned shiftAmount = 0;
  // Multiple: the lowest address relative to rn (IA 0, IB +4, DA -4n+4, DB -4n).
  int32_t multipleStart = 0;
  // The base register is written back (pre-indexed with W, post-indexed, LDM/STM with !).
  bool writeBack = false;
  bool thumbPcBase = false;  // Thumb PC-relative load: the base is (instruction + 4) & ~3
};

MemOperand decodeMem(uint32_t insn);

// The first address the operand accesses, given the base and offset register values
// (PC as a base reads the instruction's address + 8; the caller supplies it).
uint32_t effectiveAddress(const MemOperand& m, uint32_t rnValue, uint32_t rmValue);

// The base register after write-back (for the base-updated abort model), given the values of
// rn and rm before the instruction.
uint32_t writtenBackBase(const MemOperand& m, uint32_t rnValue, uint32_t rmValue);

// The same facts for Thumb instructions. Multiply and register-shift costs as in ARM state;
// a conditional branch is counted as taken, BL as its two halves (1 + 3).
uint32_t thumbCycles(uint16_t insn);
MemOperand decodeThumbMem(uint16_t insn);

// The condition field of an ARM instruction passes with these CPSR flags.
bool conditionPasses(uint32_t insn, uint32_t cpsr);
// The condition of a Thumb conditional branch (0xDxxx) passes; other Thumb instructions always.
bool thumbConditionPasses(uint16_t insn, uint32_t cpsr);

// What kind of instruction the ARM7TDMI does not have.
enum class Missing {
  None,         // an ARMv4T instruction (or the architecturally undefined space)
  Later,        // an ARMv5 or later encoding (BLX, CLZ, LDRD/STRD, BKPT, PLD, DSP, ...)
  Coprocessor,  // a coprocessor instruction: the brick's core has no coprocessor
};
Missing missingArm(uint32_t insn);
Missing missingThumb(uint16_t insn, uint16_t next);
// Coprocessor instructions (CDP, LDC/STC, MCR/MRC) in ARM state.
bool isCoprocessor(uint32_t insn);

// ARM instructions whose result the ARM7TDMI chooses where the architecture leaves it open,
// differently from the engine: a store of PC (STR, STM: the instruction's address + 12), a
// register-shifted data-processing operation reading PC (+ 12), an STM with write-back whose
// base is in the list but not first (the written-back base is stored).
bool needsArm7Fix(uint32_t insn);

// Instructions that may write PC (branch, BX, data processing, load or LDM into PC). With a
// condition, a PC-writing instruction that does not pass costs 1 cycle.
bool writesPc(uint32_t insn);
// MOVS/SUBS/... PC or LDM ^ with PC: PC and CPSR (from SPSR) at once, an exception return.
bool isExceptionReturn(uint32_t insn);
bool thumbWritesPc(uint16_t insn);

}  // namespace zs::arm
