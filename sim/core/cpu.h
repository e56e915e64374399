// Facts about ARM (32-bit) instructions that the machine needs without a disassembler:
// an ARM7TDMI cycle estimate per instruction, and where a load/store instruction accesses memory.
#pragma once
#include <cstdint>

namespace zs::arm {

// ARM7TDMI cycles of one instruction, taking conditional instructions as executed and branches
// as taken: data processing 1 (+1 for a register-specified shift, +2 when it writes PC),
// multiply 2-5, branch 3, load 3 (5 into PC), store 2, LDM n+2 (+2 with PC), STM n+1, SWP 4,
// SWI / undefined 3.
uint32_t cycles(uint32_t insn);

// A load/store instruction's memory operand, decoded from the encoding.
struct MemOperand {
  enum Kind { None, Single, Multiple, Swap } kind = None;
  bool load = false;
  unsigned size = 4;     // bytes per transfer (1, 2 or 4)
  unsigned count = 1;    // number of words for LDM/STM
  unsigned rn = 0;       // base register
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
};

MemOperand decodeMem(uint32_t insn);

// The first address the operand accesses, given the base and offset register values
// (PC as a base reads the instruction's address + 8; the caller supplies it).
uint32_t effectiveAddress(const MemOperand& m, uint32_t rnValue, uint32_t rmValue);

}  // namespace zs::arm
