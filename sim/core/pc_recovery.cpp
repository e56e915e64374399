// Which instruction of the current block made an access, and at which cycle it started.
//
// The engine tells an access's address but not its instruction. The registers and flags are up
// to date at the access, so the block is decoded from the last matched instruction on: the first
// load/store whose condition passes and whose operand, computed from the current registers,
// covers the address is the one (where the block sets those registers itself, or rewrites them
// after the access, from the values they had then: below). Timing inside a block is worked out
// here too, only when an access, a fault or a cut needs it; the block hook itself only adds the
// block's sum.
#include <cstring>

#include "core/machine_impl.h"

namespace zs {

namespace {
// The instruction at p: a halfword in Thumb state, a word in ARM state.
uint32_t insnAt(const uint8_t* p, bool thumb) {
  if (thumb) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return h;
  }
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// ---- registers an instruction writes, and its replay ----
// A block may use a register for an access that makes no callback (RAM, flash) and then
// rewrite it before a peripheral access: computed with the register's new value, the earlier
// operand may cover the peripheral address too. For such blocks the registers are kept at the
// block's start and the instructions before such an access are replayed in software, so that
// it is tested with the values it really had.
constexpr uint32_t kFlagsBit = 1u << 16;  // with registers 0-15 in a mask: NZCV
constexpr uint32_t kEverything = 0x1FFFFu;

uint32_t rotr(uint32_t v, unsigned r) {
  r &= 31u;
  return r ? (v >> r) | (v << (32 - r)) : v;
}

// ARM data processing (not a multiply, swap, halfword transfer, PSR transfer or BX).
bool isDataProcessing(uint32_t i) {
  if ((i & 0x0C000000u) != 0) return false;
  if (!(i & (1u << 25)) && (i & 0x90u) == 0x90u) return false;
  const unsigned op = (i >> 21) & 0xFu;
  return !(op >= 8 && op <= 11 && !(i & (1u << 20)));
}

// The registers (kFlagsBit: the flags) an instruction may change, generously: everything it
// is not known to leave alone. A write of PC ends the block and is left out.
uint32_t armWrites(uint32_t i) {
  if ((i >> 28) == 0xFu) return kEverything;
  if (isDataProcessing(i)) {
    const unsigned op = (i >> 21) & 0xFu;
    const uint32_t f = (i & (1u << 20)) ? kFlagsBit : 0;
    return op >= 8 && op <= 11 ? f : f | (1u << ((i >> 12) & 0xFu));
  }
  if ((i & 0x0FFFFFF0u) == 0x012FFF10u) return 0;                              // BX
  if ((i & 0x0E000000u) == 0x0A000000u) return (i & (1u << 24)) ? 1u << 14 : 0;  // B, BL
  const uint32_t s = (i & (1u << 20)) ? kFlagsBit : 0;
  if ((i & 0x0FC000F0u) == 0x00000090u) return s | (1u << ((i >> 16) & 0xFu));  // MUL, MLA
  if ((i & 0x0F8000F0u) == 0x00800090u)                                         // long multiplies
    return s | (1u << ((i >> 16) & 0xFu)) | (1u << ((i >> 12) & 0xFu));
  if ((i & 0x0FBF0FFFu) == 0x010F0000u) return 1u << ((i >> 12) & 0xFu);        // MRS
  const arm::MemOperand m = arm::decodeMem(i);
  if (m.kind == arm::MemOperand::Single || m.kind == arm::MemOperand::Swap)
    return (m.load ? 1u << m.rd : 0) | (m.writeBack ? 1u << m.rn : 0);
  if (m.kind == arm::MemOperand::Multiple) {
    if (i & (1u << 22)) return kEverything;  // the user bank, or a mode change
    return (m.writeBack ? 1u << m.rn : 0) | (m.load ? i & 0xFFFFu : 0);
  }
  return kEverything;  // MSR, coprocessor, SWI, undefined
}

uint32_t thumbWrites(uint16_t i) {
  const uint32_t lo = 1u << (i & 7u), hi8 = 1u << ((i >> 8) & 7u);
  switch (i >> 13) {
    case 0: return lo | kFlagsBit;                                     // shifts, add/sub
    case 1: return (((i >> 11) & 3u) == 1 ? 0 : hi8) | kFlagsBit;     // mov/cmp/add/sub #imm8
    case 2:
      if ((i >> 10) == 0x10) {                                        // ALU operations
        const unsigned op = (i >> 6) & 0xFu;
        return (op == 8 || op == 10 || op == 11 ? 0 : lo) | kFlagsBit;
      }
      if ((i >> 10) == 0x11) {                                        // high registers, BX
        const unsigned op = (i >> 8) & 3u;
        return op == 1 ? kFlagsBit : op == 3 ? 0 : 1u << ((i & 7u) | ((i >> 4) & 8u));
      }
      if ((i >> 11) == 0x09) return hi8;                              // ldr rd, [pc, #imm]
      return ((i >> 9) & 7u) >= 3 ? lo : 0;                           // register offset
    case 3: return (i & 0x0800u) ? lo : 0;                            // immediate offset
    case 4:
      if (!(i & 0x1000u)) return (i & 0x0800u) ? lo : 0;              // halfwords
      return (i & 0x0800u) ? hi8 : 0;                                 // SP-relative
    case 5:
      if (!(i & 0x1000u)) return hi8;                                 // add rd, pc/sp, #imm
      if ((i & 0x0F00u) == 0) return 1u << 13;                        // add sp, #imm
      if ((i & 0x0600u) == 0x0400u) return (1u << 13) | ((i & 0x0800u) ? i & 0xFFu : 0);  // push, pop
      return kEverything;
    case 6:
      if (!(i & 0x1000u)) return hi8 | ((i & 0x0800u) ? i & 0xFFu : 0);  // ldmia, stmia
      return (i & 0x0F00u) == 0x0F00u ? kEverything : 0;                 // SWI; conditional branch
    default:
      if ((i >> 11) == 0x1C) return 0;         // b
      if ((i >> 11) >= 0x1E) return 1u << 14;  // bl
      return kEverything;
  }
}

// What an access's operand (and condition) depends on.
uint32_t operandRegs(const arm::MemOperand& m, bool always) {
  return (m.rn != 15 ? 1u << m.rn : 0) | (m.regOffset ? 1u << m.rm : 0) | (always ? 0 : kFlagsBit);
}

// What the replay of an instruction that writes some of `live` (`writes`: all it may write)
// reads: true, with the registers (and flags) its results follow from in `reads`, for a form
// the replay follows; false for one whose results it cannot know (a load from memory, a
// multiply, ...), which needs nothing.
bool replayReads(uint32_t i, bool thumb, uint32_t live, uint32_t writes, uint32_t& reads) {
  // A load or store followed for its write-back alone: its base, and nothing loaded.
  auto writeBack = [&](const arm::MemOperand& m, uint32_t cond) {
    const uint32_t rn = 1u << m.rn;
    if (!m.writeBack || (writes & live & ~rn)) return false;
    if (m.load && (m.kind == arm::MemOperand::Single ? m.rd == m.rn : (i & rn) != 0)) return false;
    reads = cond | rn | (m.regOffset ? 1u << m.rm : 0);
    return true;
  };
  if (thumb) {
    const uint16_t h = static_cast<uint16_t>(i);
    const uint32_t rs = 1u << ((h >> 3) & 7u), rd = 1u << (h & 7u), r8 = 1u << ((h >> 8) & 7u);
    switch (h >> 11) {
      case 0x00: case 0x01: case 0x02: reads = rs; return true;
      case 0x03: reads = rs | ((h & 0x0400u) ? 0 : 1u << ((h >> 6) & 7u)); return true;
      case 0x04: case 0x05: case 0x14: reads = 0; return true;
      case 0x06: case 0x07: reads = r8; return true;
      case 0x15: reads = 1u << 13; return true;
      case 0x09: reads = 0; return true;  // a literal
      default: break;
    }
    if ((h & 0xFF00u) == 0xB000u) { reads = 1u << 13; return true; }
    if ((h >> 10) == 0x10) { reads = rd | rs; return true; }
    if ((h >> 10) == 0x11) { reads = (1u << ((h & 7u) | ((h >> 4) & 8u))) | (1u << ((h >> 3) & 0xFu)); return true; }
    const arm::MemOperand m = arm::decodeThumbMem(h);
    return m.kind != arm::MemOperand::None && writeBack(m, 0);
  }
  const uint32_t cond = (i >> 28) == 0xEu ? 0 : kFlagsBit;
  if (isDataProcessing(i)) {
    const unsigned op = (i >> 21) & 0xFu;
    reads = cond | (op >= 5 && op <= 7 ? kFlagsBit : 0) | (op != 13 && op != 15 ? 1u << ((i >> 16) & 0xFu) : 0);
    if (!(i & (1u << 25))) {
      if (i & 0x10u) return false;
      reads |= (1u << (i & 0xFu)) | ((((i >> 5) & 3u) == 3 && !((i >> 7) & 0x1Fu)) ? kFlagsBit : 0);
    }
    return true;
  }
  const arm::MemOperand m = arm::decodeMem(i);
  if (m.kind == arm::MemOperand::Single && m.load && m.rn == 15 && !m.regOffset) {
    reads = cond;
    return true;
  }
  return m.kind != arm::MemOperand::None && writeBack(m, cond);
}

// An addition's or a subtraction's result and its flags (c: carry in).
uint32_t addWithFlags(uint32_t a, uint32_t b, uint32_t c, uint32_t& flags) {
  const uint64_t wide = uint64_t{a} + b + c;
  const uint32_t r = static_cast<uint32_t>(wide);
  flags = (r & 0x80000000u) | (r == 0 ? 0x40000000u : 0) | ((wide >> 32) ? 0x20000000u : 0) |
          ((((a ^ r) & (b ^ r)) >> 31) ? 0x10000000u : 0);
  return r;
}

// An ARM data-processing instruction run on the replayed registers: false when an input is not
// known (or the form is not replayed), which leaves its outputs unknown.
bool replayArm(uint32_t i, uint32_t ia, uint32_t* v, uint32_t& known) {
  const bool haveFlags = known & kFlagsBit;
  if ((i >> 28) != 0xEu) {
    if (!haveFlags) return false;
    if (!arm::conditionPasses(i, v[16])) return true;  // skipped: nothing changes
  }
  if (!isDataProcessing(i)) return false;
  auto reg = [&](unsigned r, uint32_t& out) {
    if (r == 15) out = ia + 8;
    else if (known & (1u << r)) out = v[r];
    else return false;
    return true;
  };
  const uint32_t c0 = (v[16] >> 29) & 1u;
  uint32_t b, carry = c0;
  bool carryKnown = haveFlags;
  if (i & (1u << 25)) {
    const unsigned rot = 2 * ((i >> 8) & 0xFu);
    b = rotr(i & 0xFFu, rot);
    if (rot) {
      carry = b >> 31;
      carryKnown = true;
    }
  } else {
    if (i & 0x10u) return false;  // a shift by a register
    uint32_t x;
    if (!reg(i & 0xFu, x)) return false;
    const unsigned type = (i >> 5) & 3u, n = (i >> 7) & 0x1Fu;
    switch (type) {
      case 0:
        b = n ? x << n : x;
        if (n) carry = (x >> (32 - n)) & 1u, carryKnown = true;
        break;
      case 1:
        b = n ? x >> n : 0;
        carry = n ? (x >> (n - 1)) & 1u : x >> 31, carryKnown = true;
        break;
      case 2:
        b = static_cast<uint32_t>(static_cast<int32_t>(x) >> (n ? n : 31));
        carry = n ? (x >> (n - 1)) & 1u : x >> 31, carryKnown = true;
        break;
      default:
        if (n) {
          b = rotr(x, n);
          carry = b >> 31;
          carryKnown = true;
        } else {  // RRX
          if (!haveFlags) return false;
          b = (c0 << 31) | (x >> 1);
          carry = x & 1u;
          carryKnown = true;
        }
    }
  }
  const unsigned op = (i >> 21) & 0xFu, rd = (i >> 12) & 0xFu;
  uint32_t a = 0;
  if (op != 13 && op != 15 && !reg((i >> 16) & 0xFu, a)) return false;
  uint32_t r = 0, f = 0;
  bool arith = true;
  switch (op) {
    case 0: case 8: r = a & b; arith = false; break;            // AND, TST
    case 1: case 9: r = a ^ b; arith = false; break;            // EOR, TEQ
    case 2: case 10: r = addWithFlags(a, ~b, 1, f); break;      // SUB, CMP
    case 3: r = addWithFlags(b, ~a, 1, f); break;               // RSB
    case 4: case 11: r = addWithFlags(a, b, 0, f); break;       // ADD, CMN
    case 5: if (!haveFlags) return false; r = addWithFlags(a, b, c0, f); break;   // ADC
    case 6: if (!haveFlags) return false; r = addWithFlags(a, ~b, c0, f); break;  // SBC
    case 7: if (!haveFlags) return false; r = addWithFlags(b, ~a, c0, f); break;  // RSC
    case 12: r = a | b; arith = false; break;                   // ORR
    case 13: r = b; arith = false; break;                       // MOV
    case 14: r = a & ~b; arith = false; break;                  // BIC
    default: r = ~b; arith = false; break;                      // MVN
  }
  if (i & (1u << 20)) {
    if (!arith && !carryKnown) {
      known &= ~kFlagsBit;
    } else {
      if (!arith) f = (r & 0x80000000u) | (r == 0 ? 0x40000000u : 0) | (carry << 29) | (v[16] & 0x10000000u);
      if (!arith && !haveFlags) known &= ~kFlagsBit;  // V as it was: not known
      else {
        v[16] = f;
        known |= kFlagsBit;
      }
    }
  }
  if (op < 8 || op > 11) {
    v[rd] = r;
    known |= 1u << rd;
  }
  return true;
}

// The same for the Thumb instructions that only move and add (the flags are not followed:
// no Thumb load or store has a condition).
bool replayThumb(uint16_t i, uint32_t ia, uint32_t* v, uint32_t& known) {
  auto reg = [&](unsigned r, uint32_t& out) {
    if (r == 15) out = ia + 4;
    else if (known & (1u << r)) out = v[r];
    else return false;
    return true;
  };
  auto set = [&](unsigned r, uint32_t x) {
    v[r] = x;
    known |= 1u << r;
    return true;
  };
  uint32_t x, y;
  const unsigned rd = i & 7u, rs = (i >> 3) & 7u;
  switch (i >> 11) {
    case 0x00: return reg(rs, x) && set(rd, x << ((i >> 6) & 0x1Fu));                     // lsl
    case 0x01: { const unsigned n = (i >> 6) & 0x1Fu; return reg(rs, x) && set(rd, n ? x >> n : 0); }  // lsr
    case 0x02: {
      const unsigned n = (i >> 6) & 0x1Fu;
      return reg(rs, x) && set(rd, static_cast<uint32_t>(static_cast<int32_t>(x) >> (n ? n : 31)));
    }
    case 0x03: {                                                                        // add/sub
      const unsigned rn = (i >> 6) & 7u;
      if (!reg(rs, x)) return false;
      if (i & 0x0400u) y = rn;
      else if (!reg(rn, y)) return false;
      return set(rd, (i & 0x0200u) ? x - y : x + y);
    }
    case 0x04: return set((i >> 8) & 7u, i & 0xFFu);                                      // mov #imm
    case 0x05: return true;                                                               // cmp #imm
    case 0x06: return reg((i >> 8) & 7u, x) && set((i >> 8) & 7u, x + (i & 0xFFu));      // add #imm
    case 0x07: return reg((i >> 8) & 7u, x) && set((i >> 8) & 7u, x - (i & 0xFFu));      // sub #imm
    case 0x14: return set((i >> 8) & 7u, ((ia + 4) & ~3u) + (i & 0xFFu) * 4u);            // add rd, pc
    case 0x15: return reg(13, x) && set((i >> 8) & 7u, x + (i & 0xFFu) * 4u);             // add rd, sp
    default: break;
  }
  if ((i & 0xFF00u) == 0xB000u)                                                           // add/sub sp
    return reg(13, x) && set(13, (i & 0x80u) ? x - (i & 0x7Fu) * 4u : x + (i & 0x7Fu) * 4u);
  if ((i >> 10) == 0x10) {                                                                // ALU
    const unsigned op = (i >> 6) & 0xFu;
    if (op == 8 || op == 10 || op == 11) return true;  // tst, cmp, cmn
    if (!reg(rd, x) || !reg(rs, y)) return false;
    switch (op) {
      case 0: return set(rd, x & y);
      case 1: return set(rd, x ^ y);
      case 9: return set(rd, 0u - y);
      case 12: return set(rd, x | y);
      case 13: return set(rd, x * y);
      case 14: return set(rd, x & ~y);
      case 15: return set(rd, ~y);
      default: return false;
    }
  }
  if ((i >> 10) == 0x11) {                                                                // high registers
    const unsigned op = (i >> 8) & 3u, d = (i & 7u) | ((i >> 4) & 8u), m = (i >> 3) & 0xFu;
    if (op == 1 || op == 3) return true;  // cmp, bx
    if (!reg(m, y)) return false;
    if (op == 2) return set(d, y);
    return reg(d, x) && set(d, x + y);
  }
  return false;
}
// A load or store on the replayed registers: its write-back, and the word at `literal` when
// given (what it loads); whatever else it loads is not known.
void replayMemory(const arm::MemOperand& m, uint32_t insn, bool always, uint32_t writes,
                  const uint8_t* literal, uint32_t* v, uint32_t& known) {
  if (!always) {
    if (!(known & kFlagsBit)) {
      known &= ~writes;
      return;
    }
    if (!arm::conditionPasses(insn, v[16])) return;
  }
  if (literal) {
    std::memcpy(&v[m.rd], literal, 4);
    known |= 1u << m.rd;
    return;
  }
  const uint32_t rn = 1u << m.rn;
  const bool wb = m.writeBack && (known & rn) && (!m.regOffset || (known & (1u << m.rm)));
  const uint32_t base = wb ? arm::writtenBackBase(m, v[m.rn], m.regOffset ? v[m.rm] : 0) : 0;
  bool loadsBase = false;
  if (m.load && m.kind == arm::MemOperand::Single) loadsBase = m.rd == m.rn;
  else if (m.load && m.kind == arm::MemOperand::Multiple) loadsBase = (insn & rn) != 0;
  known &= ~writes;
  if (wb && !loadsBase) {
    v[m.rn] = base;
    known |= rn;
  }
}

// What an access's operand (and condition) depends on: nothing but its condition when fixed.
uint32_t memDeps(const BlockDetail::Mem& x) {
  return x.fixed ? (x.always ? 0 : kFlagsBit) : operandRegs(x.m, x.always);
}

// An exact match also moves `size` bytes in that direction.
bool sizeMatches(const arm::MemOperand& m, unsigned size, bool write) {
  return m.kind == arm::MemOperand::Swap ||
         (m.load != write && (m.kind == arm::MemOperand::Single ? m.size : 4u) == size);
}

// Whether the operand at ea covers the access at addr: 0 no; 1 yes (with `more` accesses of it
// to follow, for the cursor to stay on it); 2 an exact match of a word of an LDM/STM with more
// words after it.
inline int covers(const arm::MemOperand& m, uint32_t ea, uint32_t addr, bool exact, unsigned& more) {
  more = 0;
  if (m.kind == arm::MemOperand::Multiple) {
    if (exact) {  // the engine moves each word from the unaligned start
      const uint32_t off = addr - ea;
      if ((off & 3u) != 0 || off >= 4 * m.count) return 0;
      return off / 4 + 1 < m.count ? 2 : 1;
    }
    const uint32_t off = (addr & ~3u) - (ea & ~3u);
    if (off >= 4 * m.count) return 0;
    more = m.count - off / 4 - 1;
    return 1;
  }
  if (!(exact ? ea == addr : ((addr ^ ea) & ~3u) == 0)) return 0;
  if (m.kind == arm::MemOperand::Swap) more = 1;
  return 1;
}
}  // namespace

// The load/store p, whose operand with the current registers covers the access at addr but
// whose registers the block may rewrite after it: whether it made the access. Only when a later
// one (after the rewrite) covers it with the current registers too is there a doubt; then the
// values p had, replayed from the block's start, decide where they are known.
bool Machine::Impl::madeBy(const BlockDetail& d, const BlockDetail::Mem* p, uint32_t addr,
                           bool exact, unsigned size, bool write) {
  const BlockDetail::Mem* const end = d.mems.data() + d.mems.size();
  const uint32_t isz = insnSize();
  // The operand's address with the current registers, or those given (r0-r15).
  auto operand = [&](const BlockDetail::Mem& x, const uint32_t* had) {
    const uint32_t ia = cur->addr() + isz * x.index;
    auto regv = [&](unsigned r) {
      if (r != 15) return had ? had[r] : rd(kRegIds[r]);
      return cur->thumb ? ((ia + 4) & ~3u) : ia + 8;
    };
    return x.fixed   ? x.disp
           : x.plain ? regv(x.m.rn) + x.disp
                     : arm::effectiveAddress(x.m, regv(x.m.rn), regv(x.m.rm));
  };
  unsigned more = 0;
  bool rival = false;
  for (const BlockDetail::Mem* q = p + 1; q != end && !rival; ++q) {
    if (!q->reach || q->index < p->index + p->ambiguous) continue;
    if (!q->always && !arm::conditionPasses(q->insn, cpsr())) continue;
    if (exact && !sizeMatches(q->m, size, write)) continue;
    rival = covers(q->m, operand(*q, nullptr), addr, exact, more) != 0;
  }
  if (!rival || !replayTo(d, p->index)) return true;
  const uint32_t dep = memDeps(*p) & ~(1u << 15);
  if ((replay.known & dep) != dep) return true;
  if (!p->always && !arm::conditionPasses(p->insn, replay.v[16])) return false;
  return covers(p->m, operand(*p, replay.v), addr, exact, more) != 0;
}

// The loads and stores of the block at a, in `facts` (by instruction index) if asked:
// - fixed: the address, where the block itself sets the registers it follows from (constants,
//   PC, moves and additions of those) before the access, whatever the registers at its start.
// - ambiguous: where the operand's registers (or flags) an instruction of the block may rewrite
//   from that access on, before a later load or store that may make a callback of its own: how
//   many instructions after such an access the first such later one may come (0: not such; at
//   most 127), plus 128 when its registers are those at the block's start (no earlier
//   instruction writes them).
// Returns the registers the replay reads at the block's start (0: none is ambiguous, nothing
// to keep). Outside strict mode an access through SP or PC alone is left out (the stack and
// literals are never in peripheral space, as the block hook's events assume too); strict
// mode's unaligned accesses to flash and RAM may be any.
uint32_t Machine::Impl::startRegsNeeded(uint32_t a, uint32_t n, bool thumb,
                                        std::vector<OperandFacts>* facts) const {
  if (facts) facts->assign(n, OperandFacts{});
  if (n == 0 || !host(a, n << (thumb ? 1 : 2))) return 0;
  const uint32_t isz = thumb ? 2 : 4;
  auto insn = [&](uint32_t k) { return thumb ? half(a + k * isz) : word(a + k * isz); };
  std::vector<uint32_t> writes(n), deps(n);
  std::vector<uint8_t> reach(n);  // a load or store that may be the one a callback comes from
  // The registers the block has set from constants so far (a literal's word may change: no).
  uint32_t v[17] = {}, known = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = insn(k), ia = a + k * isz;
    writes[k] = thumb ? thumbWrites(static_cast<uint16_t>(i)) : armWrites(i);
    const arm::MemOperand m = thumb ? arm::decodeThumbMem(static_cast<uint16_t>(i)) : arm::decodeMem(i);
    if (m.kind == arm::MemOperand::None) {
      const bool followed = writes[k] != kEverything &&
                            (thumb ? replayThumb(static_cast<uint16_t>(i), ia, v, known) : replayArm(i, ia, v, known));
      known &= ~(followed ? (thumb ? writes[k] & kFlagsBit : 0) : writes[k]);
      if (facts) {
        (*facts)[k].known = known & 0x7FFFu;
        std::copy(v, v + 15, (*facts)[k].value.begin());
      }
      continue;
    }
    const bool always = thumb || (i >> 28) == 0xEu;
    reach[k] = strict || m.regOffset || (m.rn != 13 && m.rn != 15);
    auto value = [&](unsigned r, uint32_t& out) {
      if (r == 15) out = thumb ? ((ia + 4) & ~3u) : ia + 8;
      else if (known & (1u << r)) out = v[r];
      else return false;
      return true;
    };
    uint32_t base = 0, offset = 0;
    const bool rrx = m.regOffset && m.shiftType == 3 && m.shiftAmount == 0;  // reads the carry
    const bool fixed = value(m.rn, base) && (!m.regOffset || (!rrx && value(m.rm, offset)));
    if (fixed && facts) {
      (*facts)[k].fixed = true;
      (*facts)[k].ea = arm::effectiveAddress(m, base, offset);
    }
    deps[k] = fixed ? (always ? 0 : kFlagsBit) : operandRegs(m, always);
    replayMemory(m, i, always, writes[k], nullptr, v, known);
    if (facts) {
      (*facts)[k].known = known & 0x7FFFu;
      std::copy(v, v + 15, (*facts)[k].value.begin());
    }
  }
  if (n < 2) return 0;
  uint32_t need = 0;
  for (uint32_t p = 0; p < n; ++p) {
    if (!reach[p]) continue;
    uint32_t w = p;
    while (w < n && !(writes[w] & deps[p])) ++w;
    bool later = false;
    for (uint32_t q = w + 1; q < n && !later; ++q) later = reach[q];
    if (!later) continue;
    // What the values at the access follow from: the writes before it, back to the start. A
    // value the replay cannot follow leaves the access to the current registers.
    uint32_t live = deps[p], reads = 0;
    bool followed = true, fromStart = true;
    for (uint32_t k = p; k-- > 0 && followed;)
      if (writes[k] & live) {
        fromStart = false;
        const uint32_t i = insn(k);
        followed = replayReads(i, thumb, live, writes[k], reads);
        // A conditional write may leave the old value.
        live = (thumb || (i >> 28) == 0xEu ? live & ~writes[k] : live) | reads;
      }
    if (!followed) continue;
    if (facts)
      (*facts)[p].ambiguous = static_cast<uint8_t>(std::min<uint32_t>(w + 1 - p, 127) | (fromStart ? 0x80u : 0));
    need |= live & ~(1u << 15);
  }
  return need;
}

const BlockDetail& Machine::Impl::decodeDetail(BlockDetail& d) {
  const bool thumb = cur->thumb;
  const uint32_t isz = insnSize();
  d.key = cur->key;
  d.gen = detailGen;
  d.code = host(cur->addr(), cur->size());
  d.first = d.code ? insnAt(d.code, thumb) : 0;
  d.last = d.code ? insnAt(d.code + cur->size() - isz, thumb) : 0;
  // Flash changes only where the code's generation does (a load, a debugger's write).
  d.inFlash = d.code >= flash.data() && d.code < flash.data() + flash.size();
  d.mems.clear();
  d.prefix.clear();
  d.memFrom.clear();
  const uint32_t n = cur->size() / isz;
  std::vector<OperandFacts> facts;
  startRegsNeeded(cur->addr(), n, thumb, &facts);
  // writes[k]: the registers instruction k may write; later[k]: those the ones after it may.
  std::vector<uint32_t> writes(n, 0), later(n, 0);
  for (uint32_t k = n; k-- > 0;) {
    const uint32_t i = thumb ? half(cur->addr() + k * isz) : word(cur->addr() + k * isz);
    writes[k] = thumb ? thumbWrites(static_cast<uint16_t>(i)) : armWrites(i);
    if (k > 0) later[k - 1] = later[k] | writes[k];
  }
  uint32_t c = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t ia = cur->addr() + k * isz;
    d.prefix.push_back(c);
    d.memFrom.push_back(static_cast<uint32_t>(d.mems.size()));
    c += insnCycles(ia, thumb);
    const uint32_t insn = thumb ? half(ia) : word(ia);
    const arm::MemOperand m =
        thumb ? arm::decodeThumbMem(static_cast<uint16_t>(insn)) : arm::decodeMem(insn);
    if (m.kind == arm::MemOperand::None) continue;
    const OperandFacts& f = facts[k];
    BlockDetail::Mem mi{k, insn, thumb || (insn >> 28) == 0xE, !m.regOffset, f.fixed,
                        static_cast<uint8_t>(f.ambiguous & 0x7Fu), (f.ambiguous & 0x80u) != 0,
                        strict || m.regOffset || (m.rn != 13 && m.rn != 15), 0, m};
    // Without an offset register the address is the base plus a constant (the base's value
    // plus what the operand adds to 0).
    if (mi.fixed) mi.disp = f.ea;
    else if (mi.plain) mi.disp = arm::effectiveAddress(m, 0, 0);
    mi.quick = mi.always && m.kind == arm::MemOperand::Single && mi.ambiguous == 0 && (mi.fixed || mi.plain);
    // The same decisions as resolvePc's, for quickMem.
    using M = BlockDetail::Mem;
    mi.scan = !mi.always                    ? M::kScanNot
              : mi.fixed                    ? M::kScanFixed
              : !mi.plain || m.rn == 15     ? M::kScanNot
              : mi.fromStart                ? M::kScanStartBase
                                            : M::kScanBase;
    mi.final = m.kind == arm::MemOperand::Single && (mi.ambiguous == 0 || mi.fromStart);
    mi.span = m.kind == arm::MemOperand::Multiple ? 4 * m.count : 4;
    if (mi.scan == M::kScanBase && m.kind != arm::MemOperand::Swap) {
      const bool word = m.kind == arm::MemOperand::Multiple || m.size == 4;
      mi.notFor = static_cast<uint8_t>((!word || !m.load ? 1u : 0u) | (!word || m.load ? 2u : 0u));
      const uint32_t base = 1u << m.rn;
      const bool loadsBase = m.load && (m.kind == arm::MemOperand::Single ? m.rd == m.rn : (insn & base) != 0);
      mi.steady = !(later[k] & base) && !loadsBase;
      mi.moved = mi.steady ? arm::writtenBackBase(m, 0, 0) : 0;
    }
    mi.pc = ia;
    mi.before = d.prefix[k];
    d.mems.push_back(mi);
  }
  d.prefix.push_back(c);
  d.memFrom.push_back(static_cast<uint32_t>(d.mems.size()));
  // A base the block rewrites after its load or store: where its last write comes before the
  // next load or store and leaves a constant, that is the base from there to the block's end.
  for (std::size_t j = 0; j < d.mems.size(); ++j) {
    BlockDetail::Mem& mi = d.mems[j];
    if (mi.scan != BlockDetail::Mem::kScanBase || mi.steady || mi.notFor == 0) continue;
    const uint32_t next = j + 1 < d.mems.size() ? d.mems[j + 1].index : n;
    uint32_t last = n;
    for (uint32_t k = n; k-- > mi.index + 1 && last == n;)
      if (writes[k] & (1u << mi.m.rn)) last = k;
    if (last == n || last >= next || !(facts[last].known & (1u << mi.m.rn))) continue;
    mi.lateKnown = true;
    mi.late = facts[last].value[mi.m.rn] + mi.disp;
  }
  return d;
}

uint32_t Machine::Impl::resolvePc(uint32_t addr, bool exact, unsigned size, bool write) {
  resolvedMem = nullptr;
  resolvedDetail = nullptr;
  if (!inBlock()) return rd(UC_ARM_REG_PC);
  const uint32_t isz = insnSize();
  const uint32_t n = cur->insns;
  if (cursorTag != endTime) {  // the first access of this block
    cursorTag = endTime;
    cursor = 0;
    multiLeft = 0;
  }
  if (multiLeft > 0 && cursor < n) {
    --multiLeft;
    if (multiLeft == 0) {
      uint32_t pc = cur->addr() + isz * cursor;
      ++cursor;
      return pc;
    }
    return cur->addr() + isz * cursor;
  }
  const BlockDetail& d = detail();
  resolvedDetail = &d;
  // The flags are read only for a conditional access.
  uint32_t flags = 0;
  bool haveFlags = false;
  const BlockDetail::Mem* firstMem = nullptr;
  const BlockDetail::Mem* const end = d.mems.data() + d.mems.size();
  for (const BlockDetail::Mem* p = d.mems.data() + d.memFrom[std::min(cursor, n)]; p != end; ++p) {
    const BlockDetail::Mem& mi = *p;
    const arm::MemOperand& m = mi.m;
    if (__builtin_expect(mi.quick && !exact, 1)) {  // the common case of what follows
      if (!firstMem) firstMem = p;
      const uint32_t ea = mi.fixed ? mi.disp : rdReg(m.rn) + mi.disp;
      if (((addr ^ ea) & ~3u) != 0) continue;
      cursor = mi.index + 1;
      multiLeft = 0;
      resolvedMem = &mi;
      resolvedEa = ea;
      resolvedPc = cur->addr() + isz * mi.index;
      return resolvedPc;
    }
    // Registers no earlier instruction of the block writes: those kept at its start
    // (keepStartRegs) decide, however the block rewrites them later.
    const uint32_t* const had =
        mi.fromStart && startTag == endTime && startKey == cur->key ? startRegs : nullptr;
    // A conditional access that does not execute makes no access.
    if (!mi.always) {
      if (had) {
        if (!arm::conditionPasses(mi.insn, had[16])) continue;
      } else {
        if (!haveFlags) {
          flags = cpsr();
          haveFlags = true;
        }
        if (!arm::conditionPasses(mi.insn, flags)) continue;
      }
    }
    if (!firstMem) firstMem = p;
    // An exact match also moves as many bytes, in the same direction (a load and a store
    // through the same base register are told apart).
    if (exact && !sizeMatches(m, size, write)) continue;
    uint32_t ea;
    if (mi.fixed) {
      ea = mi.disp;
    } else if (mi.plain) {  // the base is not PC (that is fixed)
      ea = (had ? had[m.rn] : rdReg(m.rn)) + mi.disp;
    } else {
      auto regv = [&](unsigned r) {
        if (r != 15) return had ? had[r] : rdReg(r);
        const uint32_t ia = cur->addr() + isz * mi.index;
        return cur->thumb ? ((ia + 4) & ~3u) : ia + 8;
      };
      ea = arm::effectiveAddress(m, regv(m.rn), regv(m.rm));
    }
    unsigned more = 0;
    const int hit = covers(m, ea, addr, exact, more);
    if (!hit) continue;
    // Where the block rewrites the access's registers (or the flags) after it, the current
    // values may cover the address although the access was made elsewhere.
    if (__builtin_expect(mi.ambiguous != 0, 0) && !had && !madeBy(d, p, addr, exact, size, write))
      continue;
    const uint32_t ia = cur->addr() + isz * mi.index;
    if (hit == 2) {  // more words of it follow: look here again
      cursor = mi.index;
      multiLeft = 0;
      return ia;
    }
    cursor = mi.index;
    multiLeft = more;
    if (more == 0) ++cursor;
    resolvedMem = &mi;
    resolvedEa = ea;
    resolvedPc = ia;
    return ia;
  }
  if (firstMem) {  // no operand matched: the next load/store is the best guess
    cursor = firstMem->index + 1;
    multiLeft = 0;
    return cur->addr() + isz * firstMem->index;
  }
  return cur->addr();
}

// The registers the current block's replay reads, kept at its start (the block hook calls this
// for the blocks startRegsNeeded marks).
void Machine::Impl::keepStartRegs(const BlockEntry& e) {
  const uint32_t need = startNeed[(e.addr() >> 1) & (kBlockCacheSize - 1)];
  for (uint32_t m = need & 0x7FFFu; m; m &= m - 1) {
    const unsigned r = static_cast<unsigned>(__builtin_ctz(m));
    startRegs[r] = rdReg(r);
  }
  if (need & kFlagsBit) startRegs[16] = cpsr();
  startHave = need;
  startTag = endTime;
  startKey = e.key;
}

// The current block's registers replayed from its start up to (not including) instruction
// `index`: false when its start's registers were not kept.
bool Machine::Impl::replayTo(const BlockDetail& d, uint32_t index) {
  if (startTag != endTime || startKey != cur->key) return false;
  Replay& s = replay;
  if (s.tag != endTime || s.key != cur->key || s.at > index) {
    s.tag = endTime;
    s.key = cur->key;
    s.at = 0;
    std::memcpy(s.v, startRegs, sizeof s.v);
    s.known = startHave;
  }
  const bool thumb = cur->thumb;
  const uint32_t isz = insnSize();
  for (; s.at < index; ++s.at) {
    const uint32_t k = s.at, ia = cur->addr() + k * isz;
    const uint32_t i = insnAt(d.code + k * isz, thumb);
    const uint32_t w = thumb ? thumbWrites(static_cast<uint16_t>(i)) : armWrites(i);
    const uint32_t mf = d.memFrom[k];
    if (mf < d.mems.size() && d.mems[mf].index == k) {
      replayAccess(d, d.mems[mf], w);
      continue;
    }
    if (!(thumb ? replayThumb(static_cast<uint16_t>(i), ia, s.v, s.known) : replayArm(i, ia, s.v, s.known)))
      s.known &= ~w;
    else if (thumb)
      s.known &= ~(w & kFlagsBit);
  }
  return true;
}

// A load or store in the replay: its write-back, and a literal it loads (unless a store of the
// block came before it); whatever else it loads is not known.
void Machine::Impl::replayAccess(const BlockDetail& d, const BlockDetail::Mem& mi,
                                 uint32_t writes) {
  Replay& s = replay;
  const arm::MemOperand& m = mi.m;
  const uint8_t* literal = nullptr;
  if (m.kind == arm::MemOperand::Single && m.load && m.rn == 15 && m.size == 4 && !m.regOffset &&
      (mi.disp & 3u) == 0 && (mi.always || ((s.known & kFlagsBit) && arm::conditionPasses(mi.insn, s.v[16])))) {
    bool stored = false;
    for (const BlockDetail::Mem& x : d.mems) {
      if (x.index >= mi.index) break;
      stored = stored || !x.m.load || x.m.kind == arm::MemOperand::Swap;
    }
    literal = stored ? nullptr : host(mi.disp, 4);
  }
  replayMemory(m, mi.insn, mi.always, writes, literal, s.v, s.known);
}

uint32_t Machine::Impl::insnCycles(uint32_t a, bool thumb) const {
  uint32_t c;
  bool literalInFlash = false;
  if (thumb) {
    const uint16_t i = half(a);
    c = arm::thumbCycles(i);
    if ((i >> 11) == 0x09) literalInFlash = inFlash(((a + 4) & ~3u) + (i & 0xFF) * 4u);
  } else {
    const uint32_t i = word(a);
    c = arm::cycles(i);
    if ((i & 0x0F7F0000) == 0x051F0000) {  // ldr rd, [pc, #+/-imm]
      const uint32_t off = i & 0xFFF;
      literalInFlash = inFlash((i & (1u << 23)) ? a + 8 + off : a + 8 - off);
    }
  }
  // Each fetch from flash, and a literal read from it, waits FWS cycles more.
  if (flashWait && inFlash(a)) c += flashWait;
  if (flashWait && literalInFlash) c += flashWait;
  return c;
}

Cycles Machine::Impl::timeOfInsn(uint32_t pc) {
  if (!inBlock() || pc < cur->addr() || pc >= cur->addr() + cur->size()) return now();
  const uint32_t k = (pc - cur->addr()) >> insnShift();
  const Cycles t = blockTime() + detail().prefix[k] + waitsBefore(k);
  return std::max(t, now());
}

Cycles Machine::Impl::accessTime(uint32_t pc) {
  const BlockDetail* d = resolvedDetail;
  // Anything that may have changed the code since (a report's hook) leaves it to timeOfInsn.
  if (!d || d->gen != detailGen || d->key != cur->key) return timeOfInsn(pc);
  uint32_t k;
  if (const BlockDetail::Mem* mi = resolvedMem; mi && pc == resolvedPc) {
    k = mi->index;
  } else {
    if (pc < cur->addr() || pc >= cur->addr() + cur->size()) return now();
    k = (pc - cur->addr()) >> insnShift();
  }
  const Cycles t = blockTime() + d->prefix[k] + waitsBefore(k);
  return std::max(t, now());
}

// The current block stops being executed after `executed` of its instructions.
void Machine::Impl::truncateBlock(uint32_t executed) {
  const uint32_t had = truncated ? truncInsns : cur->insns;
  if (executed >= had) return;
  stats.instructions -= had - executed;
  truncated = true;
  truncCycles = detail().prefix[executed] + waitsBefore(executed);
  truncInsns = executed;
}

// Between blocks: the CPU's clock at the end of the one that ran. The devices' clock may be
// ahead of it when events inside a block were run ahead of the CPU (block_timing.cpp).
void Machine::Impl::finishBlock() {
  const Cycles cpuTime = truncated ? blockTime() + truncCycles : endTime;
  cur = &kNoBlock;
  endTime = cpuTime;
  truncated = false;
  // Events that fell inside the block and were not run ahead of it run now, each at its own
  // time: a device that schedules its next step from the time of this one keeps its pace.
  catchUp(cpuTime);
}

}  // namespace zs
