/*
 * Answers questions about one instruction word by testing its bit fields, without running it: what
 * it costs, what memory it touches, whether its condition holds and whether it changes PC. The
 * functions keep no state, so they can be called in any order. The one chain runs through
 * MemOperand: a decoder fills it from the encoding, then the address functions combine it with
 * register values that the caller reads before the instruction executes. ARM words are sorted by
 * bits 27-25, Thumb halfwords mostly by their top five bits, and the special encodings must be
 * tested before the general ones that they overlap.
 */
#include "core/cpu.h"

namespace zs::arm {
namespace {

unsigned popcount16(uint32_t v) { return static_cast<unsigned>(__builtin_popcount(v & 0xFFFF)); }

bool isMultiply(uint32_t i) { return (i & 0x0F0000F0) == 0x00000090; }
bool isSwap(uint32_t i) { return (i & 0x0FB00FF0) == 0x01000090; }
// Bits 7 and 4 are set here as in multiply and swap; those two have bits 6-5 zero, which is what
// tells them apart.
bool isHalfwordTransfer(uint32_t i) {
  return (i & 0x0E000090) == 0x00000090 && (i & 0x60) != 0;
}
bool isBx(uint32_t i) { return (i & 0x0FFFFFF0) == 0x012FFF10; }
// This space is the compare opcodes (8-11) with the S bit clear. BX lies in it too, so cycles()
// has to test isBx first.
bool isPsrTransfer(uint32_t i) {  // MRS / MSR (register form)
  return (i & 0x0F900000) == 0x01000000 && (i & 0x90) != 0x90;
}

}  // namespace

uint32_t cycles(uint32_t i) {
  const unsigned rd = (i >> 12) & 0xF;
  if ((i >> 28) == 0xF) return 3;  // ARMv5 unconditional space (BLX, PLD): not ARMv4T
  switch ((i >> 25) & 7) {
    case 0: {
      // Multiply, swap, halfword transfers, BX and PSR transfers share class 0 with data
      // processing. They must return before the code below reads bit 4 as a shift by register and
      // bits 24-21 as an opcode.
      if (isMultiply(i)) {  // with a multiplier of one significant byte (see multiplyCycles)
        const bool longMul = i & (1u << 23), accumulate = i & (1u << 21);
        return (longMul ? 3 : 2) + (accumulate ? 1 : 0);
      }
      if (isSwap(i)) return 4;
      if (isHalfwordTransfer(i)) {
        if (i & (1u << 20)) return rd == 15 ? 5 : 3;
        return 2;
      }
      if (isBx(i)) return 3;
      if (isPsrTransfer(i)) return 1;
      uint32_t c = 1;
      if (i & 0x10) c += 1;  // shift by register: one internal cycle
      const unsigned op = (i >> 21) & 0xF;
      // Opcodes 8-11 (TST, TEQ, CMP, CMN) write no register, so 15 in their rd field is no jump.
      // MOVS PC, LR (0xE1B0F00E) has opcode 0xD and rd 15, giving 1 + 2 = 3.
      if (rd == 15 && !(op >= 8 && op <= 11)) c += 2;
      return c;
    }
    case 1: {
      const unsigned op = (i >> 21) & 0xF;
      // The opcode test also keeps MSR with an immediate at 1 cycle: its rd field reads 15, but
      // its opcode is 9 or 11.
      const bool writesPc = rd == 15 && !(op >= 8 && op <= 11);
      return writesPc ? 3 : 1;
    }
    case 2:
    case 3:
      if (((i >> 25) & 7) == 3 && (i & 0x10)) return 3;  // undefined
      if (i & (1u << 20)) return rd == 15 ? 5 : 3;
      return 2;
    case 4: {
      unsigned n = popcount16(i);
      // An empty register list is charged as one register. LDMIA SP!, {R4, PC} (0xE8BD8010) has n
      // = 2 and costs 2 + 2 + 2 = 6.
      if (n == 0) n = 1;
      if (i & (1u << 20)) return n + 2 + ((i & 0x8000) ? 2 : 0);
      return n + 1;
    }
    case 5:
      return 3;
    default:  // coprocessor (undefined on this core) and SWI
      return 3;
  }
}

// Register fields are filled in before the class is known, so they mean nothing while kind is
// None. Callers must check kind first.
MemOperand decodeMem(uint32_t i) {
  MemOperand m;
  if ((i >> 28) == 0xF) return m;
  const unsigned cls = (i >> 25) & 7;
  m.rn = (i >> 16) & 0xF;
  m.rd = (i >> 12) & 0xF;
  m.load = i & (1u << 20);
  m.pre = i & (1u << 24);
  m.up = i & (1u << 23);
  if (cls == 2 || cls == 3) {
    if (cls == 3 && (i & 0x10)) return m;
    m.kind = MemOperand::Single;
    m.size = (i & (1u << 22)) ? 1 : 4;
    // Post-indexed forms write the base back whatever bit 21 says; there the bit selects a
    // user-mode access instead.
    m.writeBack = !m.pre || (i & (1u << 21));
    if (cls == 3) {
      m.regOffset = true;
      m.rm = i & 0xF;
      m.shiftType = (i >> 5) & 3;
      m.shiftAmount = (i >> 7) & 0x1F;
    } else {
      m.imm = i & 0xFFF;
    }
    return m;
  }
  if (cls == 0) {
    if (isSwap(i)) {
      m.kind = MemOperand::Swap;
      // A swap both reads and writes its address. It is reported with load set, so kind is what
      // tells a caller that a store follows.
      m.load = true;
      m.pre = false;
      m.size = (i & (1u << 22)) ? 1 : 4;
      return m;
    }
    if (isHalfwordTransfer(i)) {
      m.kind = MemOperand::Single;
      m.size = 2;
      m.writeBack = !m.pre || (i & (1u << 21));
      if (!m.load && (i & 0x60) != 0x20) m.size = 4;  // LDRD/STRD encodings (not ARMv4T)
      else if (((i >> 5) & 3) == 2) m.size = 1;         // LDRSB
      if (i & (1u << 22)) {
        // The 8-bit offset is split around the opcode bits: bits 11-8 are its high half, bits 3-0
        // its low half. 0xE1D121B4 gives 0x10 | 0x4 = 0x14.
        m.imm = ((i >> 4) & 0xF0) | (i & 0xF);
      } else {
        m.regOffset = true;
        m.rm = i & 0xF;
      }
      return m;
    }
    return m;
  }
  if (cls == 4) {
    m.kind = MemOperand::Multiple;
    unsigned n = popcount16(i);
    m.count = n;
    m.writeBack = i & (1u << 21);
    // Signed, because the descending modes need a negative start. With three registers DB starts
    // at -12 and DA at -8; the transfer then runs upwards from there in both cases.
    const int32_t bytes = static_cast<int32_t>(4 * n);
    if (m.up) m.multipleStart = m.pre ? 4 : 0;
    else m.multipleStart = m.pre ? -bytes : -bytes + 4;
    return m;
  }
  return m;
}

uint32_t effectiveAddress(const MemOperand& m, uint32_t rn, uint32_t rmValue) {
  switch (m.kind) {
    case MemOperand::Multiple:
      // The cast turns a negative start into its value modulo 2^32, so the addition subtracts:
      // 0x1000 with -12 gives 0xFF4.
      return rn + static_cast<uint32_t>(m.multipleStart);
    case MemOperand::Swap:
      return rn;
    case MemOperand::Single: {
      // Post-indexed forms access the bare base; the offset matters only to writtenBackBase.
      if (!m.pre) return rn;
      uint32_t off = m.imm;
      if (m.regOffset) {
        // Halfword and Thumb operands leave shiftType and shiftAmount at 0, so they take the LSL
        // case and use rm unchanged.
        const unsigned a = m.shiftAmount;
        switch (m.shiftType) {
          case 0: off = rmValue << a; break;
          // An encoded LSR amount of 0 means 32, which leaves nothing of the value. It is handled
          // apart because a C++ shift by 32 is undefined.
          case 1: off = a == 0 ? 0 : rmValue >> a; break;
          // An amount of 0 means 32 here too. Shifting by 31 gives the same result, 32 copies of
          // the sign bit, and stays within what C++ allows.
          case 2: off = static_cast<uint32_t>(static_cast<int32_t>(rmValue) >> (a == 0 ? 31 : a)); break;
          default: off = a == 0 ? rmValue >> 1 : (rmValue >> a) | (rmValue << (32 - a)); break;
        }
      }
      return m.up ? rn + off : rn - off;
    }
    default:
      // Zero is also a possible address, so the result cannot be used to detect an operand of kind
      // None.
      return 0;
  }
}

}  // namespace zs::arm

namespace zs::arm {

uint32_t writtenBackBase(const MemOperand& m, uint32_t rn, uint32_t rmValue) {
  if (!m.writeBack) return rn;
  // The base moves by the whole transfer whether the mode steps before or after: four registers
  // going down from 0x1000 leave 0xFF0.
  if (m.kind == MemOperand::Multiple)
    return m.up ? rn + 4 * m.count : rn - 4 * m.count;
  MemOperand full = m;
  // Without this, effectiveAddress would return the bare base for a post-indexed form. LDR R0,
  // [R1], #4 with R1 = 0x2000 must give 0x2004. The change is made on a copy, so the caller's
  // operand stays as decoded.
  full.pre = true;  // the offset applied to the base, before or after the access
  return effectiveAddress(full, rn, rmValue);
}

uint32_t thumbCycles(uint16_t i) {
  switch (i >> 11) {
    case 0x00: case 0x01: case 0x02: case 0x03:  // shift by immediate, add/sub
    case 0x04: case 0x05: case 0x06: case 0x07:  // mov/cmp/add/sub immediate
      return 1;
    case 0x08:
      if ((i & 0xFC00) == 0x4000) {  // ALU operations
        const unsigned op = (i >> 6) & 0xF;
        if (op == 0xD) return 2;                                     // MUL (see multiplyCycles)
        if (op == 0x2 || op == 0x3 || op == 0x4 || op == 0x7) return 2;  // shifts by register
        return 1;
      }
      {  // hi register operations and BX
        const unsigned op = (i >> 8) & 3;
        // Bit 7 is the high bit of rd, moved down to bit 3. MOV PC, LR (0x46F7) gives 7 | 8 = 15
        // and so costs 3.
        const unsigned rd = (i & 7) | ((i >> 4) & 8);
        if (op == 3) return 3;
        // Operation 1 is CMP, which writes no register, so an rd of 15 there is not a jump.
        if (op != 1 && rd == 15) return 3;
        return 1;
      }
    case 0x09: return 3;  // PC-relative load
    case 0x0A: case 0x0B:  // load/store register offset
      // Bit 11 marks the loads except LDRSB (0x5600), which has it clear and is caught by the
      // second test.
      return (i & 0x0800) || ((i & 0x0600) == 0x0600) || ((i & 0x0E00) == 0x0A00) ? 3 : 2;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11: case 0x12: case 0x13:
      return (i & 0x0800) ? 3 : 2;  // load/store immediate offset, halfword, SP-relative
    case 0x14: case 0x15: return 1;  // load address
    case 0x16: case 0x17: {
      if ((i & 0xFF00) == 0xB000) return 1;  // add/sub SP
      if ((i & 0x0600) == 0x0400) {          // push / pop
        // Bit 8 adds one more register: LR for a push, PC for a pop. POP {R4, PC} (0xBD10) counts
        // 2 and costs 2 + 2 + 2 = 6.
        const unsigned n = static_cast<unsigned>(__builtin_popcount(i & 0xFF)) + ((i >> 8) & 1);
        if (i & 0x0800) return (n ? n : 1) + 2 + ((i & 0x0100) ? 2 : 0);
        return (n ? n : 1) + 1;
      }
      return 3;  // BKPT and the rest: undefined on this core
    }
    case 0x18: case 0x19: {  // LDMIA / STMIA
      unsigned n = static_cast<unsigned>(__builtin_popcount(i & 0xFF));
      if (n == 0) n = 1;
      return (i & 0x0800) ? n + 2 : n + 1;
    }
    case 0x1A: case 0x1B: return 3;  // conditional branch (taken), SWI, undefined
    case 0x1C: return 3;             // unconditional branch
    case 0x1D: return 3;             // BLX suffix: undefined on this core
    case 0x1E: return 1;             // BL, first half
    default: return 3;               // BL, second half
  }
}

MemOperand decodeThumbMem(uint16_t i) {
  MemOperand m;
  // Thumb single transfers add their offset before the access and leave the base alone, so these
  // two hold for them; the multiple forms set their own.
  m.pre = true;
  m.up = true;
  auto single = [&](bool load, unsigned size, unsigned rn) {
    m.kind = MemOperand::Single;
    // The PC- and SP-relative forms keep rd in bits 10-8, the other single transfers in bits 2-0.
    m.rd = ((i >> 11) == 0x09 || (i >> 12) == 0x9) ? (i >> 8) & 7u : i & 7u;
    m.load = load;
    m.size = size;
    m.rn = rn;
  };
  switch (i >> 11) {
    case 0x09:  // ldr rd, [pc, #imm8*4]
      single(true, 4, 15);
      m.imm = (i & 0xFF) * 4u;
      m.thumbPcBase = true;
      return m;
    case 0x0A: case 0x0B: {  // register offset
      if ((i & 0xF000) != 0x5000) return m;
      const unsigned op = (i >> 9) & 7;
      static const bool loads[8] = {false, false, false, true, true, true, true, true};
      static const unsigned sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};  // str strh strb ldrsb ldr ldrh ldrb ldrsh
      single(loads[op], sizes[op], (i >> 3) & 7);
      m.regOffset = true;
      m.rm = (i >> 6) & 7;
      return m;
    }
    case 0x0C: case 0x0D:  // str/ldr rd, [rn, #imm5*4]
      single(i & 0x0800, 4, (i >> 3) & 7);
      // Word offsets are encoded in words, so a field of 3 means 12 bytes. Halfword offsets below
      // are doubled, byte offsets used as they are.
      m.imm = ((i >> 6) & 0x1F) * 4u;
      return m;
    case 0x0E: case 0x0F:  // strb/ldrb
      single(i & 0x0800, 1, (i >> 3) & 7);
      m.imm = (i >> 6) & 0x1F;
      return m;
    case 0x10: case 0x11:  // strh/ldrh
      single(i & 0x0800, 2, (i >> 3) & 7);
      m.imm = ((i >> 6) & 0x1F) * 2u;
      return m;
    case 0x12: case 0x13:  // str/ldr rd, [sp, #imm8*4]
      single(i & 0x0800, 4, 13);
      m.imm = (i & 0xFF) * 4u;
      return m;
    case 0x16: case 0x17: {
      // Adjusting SP and the other encodings in this group access no memory here and keep kind
      // None.
      if ((i & 0x0600) != 0x0400) return m;
      m.kind = MemOperand::Multiple;
      m.load = i & 0x0800;
      m.rn = 13;
      m.count = static_cast<unsigned>(__builtin_popcount(i & 0xFF)) + ((i >> 8) & 1);
      m.writeBack = true;
      m.up = m.load;  // pop: IA; push: DB
      m.pre = !m.load;
      // PUSH {R4, LR} (0xB510) counts 2 and starts at -8; a pop starts at SP itself.
      m.multipleStart = m.load ? 0 : -static_cast<int32_t>(4 * m.count);
      return m;
    }
    case 0x18: case 0x19:
      m.kind = MemOperand::Multiple;
      m.load = i & 0x0800;
      m.rn = (i >> 8) & 7;
      m.count = static_cast<unsigned>(__builtin_popcount(i & 0xFF));
      m.writeBack = true;
      m.up = true;
      m.pre = false;
      m.multipleStart = 0;
      return m;
    default:
      return m;
  }
}

namespace {
bool passes(unsigned cond, uint32_t cpsr) {
  const bool n = cpsr & (1u << 31), z = cpsr & (1u << 30), c = cpsr & (1u << 29),
             v = cpsr & (1u << 28);
  switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    // Signed comparisons use N against V, since overflow inverts the sign of the result. Comparing
    // 1 with 2 gives N = 1 and V = 0, so "less than" (0xB) passes.
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    // Covers 0xE (always) and 0xF, the unconditional space in ARM state.
    default: return true;
  }
}
}  // namespace

bool conditionPasses(uint32_t insn, uint32_t cpsr) { return passes(insn >> 28, cpsr); }

bool thumbConditionPasses(uint16_t insn, uint32_t cpsr) {
  if ((insn & 0xF000) != 0xD000) return true;
  // SWI (0xDFxx) and the undefined 0xDExx share this prefix; their fields 0xF and 0xE reach the
  // default in passes() and count as executed.
  return passes((insn >> 8) & 0xF, cpsr);
}

bool isCoprocessor(uint32_t i) {
  // 0xF is left out: it is SWI, which the core does have.
  const unsigned top = (i >> 24) & 0xF;
  return (i >> 28) != 0xF && (top == 0xC || top == 0xD || top == 0xE);
}

// Meant for instructions already rejected: Later is the fallback, so an ordinary ADD would get it
// too.
Missing missingArm(uint32_t i) {
  if ((i >> 28) == 0xF) return Missing::Later;  // BLX (immediate), PLD and the like
  if (isCoprocessor(i)) return Missing::Coprocessor;
  if (((i >> 25) & 7) == 3 && (i & 0x10)) return Missing::None;  // the undefined space
  return Missing::Later;  // anything else the core rejects: CLZ, BLX, BKPT, LDRD, QADD, SMLAxy
}

Missing missingThumb(uint16_t i, uint16_t) {
  if ((i & 0xFF00) == 0xDE00) return Missing::None;  // the undefined space
  return Missing::Later;  // BLX, BKPT, CPS and the like
}

bool writesPc(uint32_t i) {
  const unsigned cls = (i >> 25) & 7;
  const unsigned rd = (i >> 12) & 0xF;
  if (cls == 5) return true;
  // BX needs its own test, because its bits also read as opcode 9, which the data-processing test
  // below excludes.
  if ((i & 0x0FFFFFF0) == 0x012FFF10) return true;  // BX
  if (cls == 4) return (i & (1u << 20)) && (i & 0x8000);
  if (cls == 2 || cls == 3) return (i & (1u << 20)) && rd == 15 && !(cls == 3 && (i & 0x10));
  if (cls == 0 || cls == 1) {
    if (cls == 0 && (i & 0x90) == 0x90) return false;  // multiply, swap, halfword transfers
    const unsigned op = (i >> 21) & 0xF;
    return rd == 15 && !(op >= 8 && op <= 11);
  }
  return false;
}

bool isExceptionReturn(uint32_t i) {
  if ((i >> 28) == 0xF) return false;
  const unsigned cls = (i >> 25) & 7;
  if (cls == 4) return (i & (1u << 20)) && (i & (1u << 22)) && (i & 0x8000);
  // The S bit with PC as destination is what restores CPSR. SUBS PC, LR, #4 qualifies; a plain MOV
  // PC, LR is just a jump.
  if ((cls == 0 || cls == 1) && (i & (1u << 20)) && ((i >> 12) & 0xF) == 15) {
    if (cls == 0 && (i & 0x90) == 0x90) return false;
    const unsigned op = (i >> 21) & 0xF;
    return !(op >= 8 && op <= 11);
  }
  return false;
}

bool thumbWritesPc(uint16_t i) {
  if ((i & 0xF000) == 0xD000) return ((i >> 8) & 0xF) < 0xE;  // conditional branch
  // False therefore does not mean that PC stays put: BX and POP {PC} land here as well.
  return false;  // the other PC writers are unconditional
}

bool needsArm7Fix(uint32_t i) {
  if ((i >> 28) == 0xF) return false;
  const unsigned cls = (i >> 25) & 7;
  const unsigned rd = (i >> 12) & 0xF, rn = (i >> 16) & 0xF;
  if ((cls == 2 || cls == 3) && !(cls == 3 && (i & 0x10)))
    return !(i & (1u << 20)) && rd == 15;  // str pc / strb pc
  if (cls == 4 && !(i & (1u << 20))) {
    if (i & 0x8000) return true;
    const bool baseInList = (i >> rn) & 1u;
    // True when no register below the base is in the list. STMIA R1!, {R0, R1} has bit 0 set, so
    // it needs the fix; STMIA R1!, {R1, R2} does not.
    const bool lowest = (i & ((1u << rn) - 1u)) == 0;
    return (i & (1u << 21)) && baseInList && !lowest;
  }
  // Bit 4 set with bit 7 clear is a shift by register. The last test leaves out the PSR space,
  // where BX has the same two bits.
  if (cls == 0 && (i & 0x90) == 0x10 && !((i & 0x0F900000) == 0x01000000)) {
    const unsigned op = (i >> 21) & 0xF;
    // MOV and MVN ignore rn, so a 15 in that field is not a read of PC.
    const bool readsRn = op != 0xD && op != 0xF;
    if (rd == 15 && !(op >= 8 && op <= 11)) return false;  // a jump: left to the engine
    return (i & 0xF) == 15 || (readsRn && rn == 15);
  }
  return false;
}

unsigned multiplyCycles(uint32_t multiplier, bool unsignedLong) {
  // The multiplier array takes 8 bits a cycle and stops early once the bits above are all
  // zero (or, but for the unsigned long multiplies, all one).
  for (unsigned m = 1; m < 4; ++m) {
    // Compares the bits above the lowest m bytes with zero and with all ones. 0x1234 stops at m =
    // 2 and returns 1; 0xFFFFFFFE returns 0, but 3 for an unsigned long multiply.
    const uint32_t above = multiplier >> (8 * m), ones = ~0u >> (8 * m);
    if (above == 0 || (!unsignedLong && above == ones)) return m - 1;
  }
  return 3;
}

}  // namespace zs::arm

