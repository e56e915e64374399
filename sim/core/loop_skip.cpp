// Loops advanced in one step, exactly as if they had run.
//
// Idle loops: a block that branches to itself and touches nothing (`b .`) changes only time and
// counts: the block hook moves the clock to the boundary at which the next event or the run's
// goal falls due, counting the iterations in between.
//
// Counted loops: a loop whose body is register-only ARM data processing (no load, store,
// multiply, PC write or status register access), left by one conditional branch (or by none)
// and closed by one back branch, in one block (`subs r0, r0, #1; bne 1b`) or two (`cmp r0, r3; bxeq lr`, then
// `add r3, r3, #1; b <cmp>`). Whole iterations that end before the next event (or the goal) and
// do not take the exit are worked out here in closed form: every register changes by a constant
// per pass and the exit tests the flags of one compare (for Z alone the first pass to exit
// solves a linear congruence; for other conditions it is found by jumping between the values
// where the flags can change). Other loops of this kind run in the engine as before. Quiet
// events, which the loop cannot see, run at their own times without ending the step. The pass
// that exits runs in the engine as usual, and so does the pass in which an ordinary event falls
// in a one-block loop; in a two-block loop that pass runs here as the block hook would run it
// (the event at its own time, the interrupt or stop it brings at the boundary after the
// instruction in flight, the loop going on if nothing comes of it), so interrupt entries, the
// exit's flags and the trace are those of a plain run. Where an interrupt is taken inside any
// other block whose instructions before it are register-only, those instructions run here
// (runRegisterPrefix), and the entry follows them without the engine cutting the block and
// translating it anew.
#include <cstring>
#include <memory>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {
namespace {

constexpr uint32_t kMaxBody = 16;               // instructions per block of a counted loop
constexpr uint32_t kArmSelfBranch = 0xEAFFFFFEu;  // b .
constexpr uint16_t kThumbSelfBranch = 0xE7FE;

// One register-only data-processing instruction.
struct Op {
  uint8_t opc = 0, rd = 0, rn = 0, rm = 0;
  bool s = false, imm = false, immCarry = false, rotated = false;
  uint32_t value = 0;  // the immediate operand
};

struct State {
  uint32_t r[16];
  uint32_t flags;  // NZCV in bits 31..28
};

constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

bool decodeOp(uint32_t i, Op& op) {
  if ((i >> 28) != 0xE || (i & 0x0C000000u) != 0) return false;
  op.imm = (i >> 25) & 1;
  op.opc = (i >> 21) & 0xF;
  op.s = (i >> 20) & 1;
  op.rn = (i >> 16) & 0xF;
  op.rd = (i >> 12) & 0xF;
  op.rm = i & 0xF;
  const bool test = op.opc >= 8 && op.opc <= 11;
  if (test && !op.s) return false;  // status register transfers and the like
  if (!test && op.rd == 15) return false;
  if (op.opc != 13 && op.opc != 15 && op.rn == 15) return false;
  if (op.imm) {
    const uint32_t rot = ((i >> 8) & 0xF) * 2;
    const uint32_t v = i & 0xFF;
    op.value = rot ? (v >> rot) | (v << (32 - rot)) : v;
    op.rotated = rot != 0;
    op.immCarry = (op.value >> 31) & 1;
  } else {
    if ((i & 0xFF0) != 0 || op.rm == 15) return false;  // a plain register (LSL #0) only
  }
  return true;
}

uint32_t addFlags(uint32_t a, uint32_t b, uint32_t cin, uint32_t& f) {
  const uint64_t wide = uint64_t{a} + b + cin;
  const uint32_t r = static_cast<uint32_t>(wide);
  f = (r & kN) | (r == 0 ? kZ : 0) | ((wide >> 32) ? kC : 0) | ((((a ^ r) & (b ^ r)) >> 31) ? kV : 0);
  return r;
}

// Runs one instruction; returns its result (for a compare, the value it tested).
uint32_t exec(const Op& op, State& s) {
  const uint32_t a = s.r[op.rn];
  const uint32_t b = op.imm ? op.value : s.r[op.rm];
  const uint32_t cin = (s.flags >> 29) & 1;
  const uint32_t shC = op.imm && op.rotated ? (op.immCarry ? kC : 0) : (s.flags & kC);
  uint32_t r = 0, f = 0;
  bool logical = false;
  switch (op.opc) {
    case 0: case 8: r = a & b; logical = true; break;
    case 1: case 9: r = a ^ b; logical = true; break;
    case 2: case 10: r = addFlags(a, ~b, 1, f); break;
    case 3: r = addFlags(b, ~a, 1, f); break;
    case 4: case 11: r = addFlags(a, b, 0, f); break;
    case 5: r = addFlags(a, b, cin, f); break;
    case 6: r = addFlags(a, ~b, cin, f); break;
    case 7: r = addFlags(b, ~a, cin, f); break;
    case 12: r = a | b; logical = true; break;
    case 13: r = b; logical = true; break;
    case 14: r = a & ~b; logical = true; break;
    default: r = ~b; logical = true; break;
  }
  if (op.s) {
    if (logical) f = (r & kN) | (r == 0 ? kZ : 0) | shC | (s.flags & kV);
    s.flags = f;
  }
  if (op.opc < 8 || op.opc > 11) s.r[op.rd] = r;
  return r;
}

// The loop as decoded from its code.
struct CountedLoop {
  Op a[kMaxBody], b[kMaxBody];
  uint32_t na = 0, nb = 0;  // data-processing instructions before each block's branch
  uint32_t exitInsn = 0;     // the conditional branch ending the first block
  bool single = false;       // one block: its branch goes back (the exit falls through)
  uint32_t used = 0;         // registers read or written

  // Runs one pass from the loop's head; false (and s unchanged) if this pass takes the exit.
  bool pass(State& s) const {
    State t = s;
    for (uint32_t k = 0; k < na; ++k) exec(a[k], t);
    if (arm::conditionPasses(exitInsn, t.flags) != single) return false;
    for (uint32_t k = 0; k < nb; ++k) exec(b[k], t);
    s = t;
    return true;
  }
};

bool isBranch(uint32_t i) { return (i & 0x0F000000u) == 0x0A000000u; }  // B, not BL
uint32_t branchTarget(uint32_t i, uint32_t ia) {
  return ia + 8 + (static_cast<uint32_t>(static_cast<int32_t>(i << 8) >> 8) << 2);
}
bool isBx(uint32_t i) { return (i & 0x0FFFFFF0u) == 0x012FFF10u; }

void noteRegs(CountedLoop& l, const Op& op) {
  l.used |= (1u << op.rd) | (1u << op.rn) | (op.imm ? 0 : 1u << op.rm);
}

// A Thumb register-only instruction as the ARM data-processing operation it performs (every
// one of them but the hi-register forms sets the flags); false for anything else.
bool decodeThumbOp(uint16_t i, Op& op) {
  op = Op{};
  const unsigned lo = i & 7, mid = (i >> 3) & 7, hi8 = (i >> 8) & 7;
  auto immOp = [&](uint8_t opc, unsigned rd, unsigned rn, uint32_t v) {
    op.opc = opc;
    op.rd = static_cast<uint8_t>(rd);
    op.rn = static_cast<uint8_t>(rn);
    op.s = true;
    op.imm = true;
    op.value = v;
    return true;
  };
  auto regOp = [&](uint8_t opc, unsigned rd, unsigned rn, unsigned rm, bool s) {
    op.opc = opc;
    op.rd = static_cast<uint8_t>(rd);
    op.rn = static_cast<uint8_t>(rn);
    op.rm = static_cast<uint8_t>(rm);
    op.s = s;
    return true;
  };
  switch (i >> 11) {
    case 0x03: {  // adds/subs rd, rs, rn or #imm3
      const uint8_t opc = (i & 0x0200) ? 2 : 4;
      if (i & 0x0400) return immOp(opc, lo, mid, (i >> 6) & 7u);
      return regOp(opc, lo, mid, (i >> 6) & 7u, true);
    }
    case 0x00:  // lsl rd, rs, #0 is movs rd, rs (C kept); other shifts are not followed
      if ((i >> 6) & 0x1F) return false;
      return regOp(13, lo, 0, mid, true);
    case 0x04: return immOp(13, hi8, 0, i & 0xFFu);   // movs rd, #imm8
    case 0x05: return immOp(10, hi8, hi8, i & 0xFFu);  // cmp rd, #imm8
    case 0x06: return immOp(4, hi8, hi8, i & 0xFFu);   // adds rd, #imm8
    case 0x07: return immOp(2, hi8, hi8, i & 0xFFu);   // subs rd, #imm8
    case 0x08:
      if ((i & 0xFC00) == 0x4000) {
        static const int8_t opcs[16] = {0, 1, -1, -1, -1, 5, 6, -1, 8, 3, 10, 11, 12, -1, 14, 15};
        const int opc = opcs[(i >> 6) & 0xF];
        if (opc < 0) return false;  // shifts by register, mul
        if (opc == 3) return immOp(3, lo, mid, 0);  // neg: rsbs rd, rm, #0
        if (opc == 15) return regOp(15, lo, 0, mid, true);
        return regOp(static_cast<uint8_t>(opc), lo, lo, mid, true);
      }
      if ((i & 0xFC00) == 0x4400) {  // hi registers: add, cmp, mov
        const unsigned rd = (i & 7) | ((i >> 4) & 8), rm = (i >> 3) & 0xF;
        if (rd == 15 || rm == 15) return false;
        switch ((i >> 8) & 3) {
          case 0: return regOp(4, rd, rd, rm, false);
          case 1: return regOp(10, rd, rd, rm, true);
          case 2: return regOp(13, rd, 0, rm, false);
          default: return false;
        }
      }
      return false;
    default:
      return false;
  }
}

// A Thumb branch: its condition (0xE for `b`) and target; false if not a B or B<cond>.
bool thumbBranch(uint16_t i, uint32_t ia, uint32_t& cond, uint32_t& target) {
  if ((i & 0xF000) == 0xD000 && ((i >> 8) & 0xF) < 0xE) {
    cond = (i >> 8) & 0xF;
    target = ia + 4 + (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(i & 0xFF))) << 1);
    return true;
  }
  if ((i & 0xF800) == 0xE000) {
    cond = 0xE;
    target = ia + 4 + (static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(i) << 21) >> 20));
    return true;
  }
  return false;
}

bool decodeThumbLoop(const Machine::Impl& s, uint32_t a, uint32_t size, CountedLoop& l,
                     uint32_t& bSize) {
  const uint32_t n = size / 2;
  if (n < 2 || n > kMaxBody || size % 2) return false;
  for (uint32_t k = 0; k + 1 < n; ++k) {
    if (!decodeThumbOp(s.half(a + 2 * k), l.a[k])) return false;
    noteRegs(l, l.a[k]);
  }
  l.na = n - 1;
  const uint32_t last = a + size - 2;
  uint32_t cond, target;
  if (!thumbBranch(s.half(last), last, cond, target)) return false;
  l.exitInsn = cond << 28;
  bSize = 0;
  if (target == a) {
    l.single = true;
    return true;
  }
  if (cond == 0xE) return false;
  const uint32_t b = a + size;
  for (uint32_t k = 0; k < kMaxBody; ++k) {
    if (s.host(b + 2 * k, 2) == nullptr) return false;
    const uint16_t i = s.half(b + 2 * k);
    uint32_t bc, bt;
    if (thumbBranch(i, b + 2 * k, bc, bt) && bc == 0xE) {
      if (bt != a) return false;
      l.nb = k;
      bSize = 2 * (k + 1);
      return true;
    }
    if (!decodeThumbOp(i, l.b[k])) return false;
    noteRegs(l, l.b[k]);
  }
  return false;
}

// Decodes the loop at a (its first block, size bytes); the second block's length in bytes goes
// to bSize.
bool decodeLoop(const Machine::Impl& s, uint32_t a, uint32_t size, CountedLoop& l, uint32_t& bSize,
                bool thumb) {
  if (thumb) return decodeThumbLoop(s, a, size, l, bSize);
  const uint32_t n = size / 4;
  if (n < 2 || n > kMaxBody || size % 4) return false;
  for (uint32_t k = 0; k + 1 < n; ++k) {
    if (!decodeOp(s.word(a + 4 * k), l.a[k])) return false;
    noteRegs(l, l.a[k]);
  }
  l.na = n - 1;
  const uint32_t last = a + size - 4;
  const uint32_t x = s.word(last);
  if ((x >> 28) > 0xE) return false;
  l.exitInsn = x;
  bSize = 0;
  if (isBranch(x) && branchTarget(x, last) == a) {  // a back branch; always taken if AL
    l.single = true;
    return true;
  }
  if ((x >> 28) == 0xE || (!isBranch(x) && !isBx(x))) return false;
  const uint32_t b = a + size;
  for (uint32_t k = 0; k < kMaxBody; ++k) {
    if (s.host(b + 4 * k, 4) == nullptr) return false;
    const uint32_t i = s.word(b + 4 * k);
    if (isBranch(i) && (i >> 28) == 0xE) {
      if (branchTarget(i, b + 4 * k) != a) return false;
      l.nb = k;
      bSize = 4 * (k + 1);
      return true;
    }
    if (!decodeOp(i, l.b[k])) return false;
    noteRegs(l, l.b[k]);
  }
  return false;
}

// Inverse of an odd number modulo 2^32 (Newton's iteration).
uint32_t inverse(uint32_t d) {
  uint32_t x = d;
  for (int k = 0; k < 5; ++k) x *= 2 - d * x;
  return x;
}

// The shape the closed form needs: every register changes by a constant per pass, and one
// compare (cmp, cmn, or subs/adds of an immediate to itself), before the exit test, sets the
// flags it tests; or there is no exit test at all. Gives the constant changes and the compare's index.
bool affineShape(const CountedLoop& l, int32_t (&delta)[16], int& setter) {
  const uint32_t cond = l.exitInsn >> 28;
  if (cond > 0xE) return false;
  std::memset(delta, 0, sizeof delta);
  setter = -1;
  auto step = [&](const Op& op) {
    delta[op.rd] += op.opc == 2 ? -static_cast<int32_t>(op.value) : static_cast<int32_t>(op.value);
  };
  auto affine = [&](const Op& op, bool inA, int idx) {
    const bool self = (op.opc == 2 || op.opc == 4) && op.imm && op.rd == op.rn;
    if (op.s) {
      // The last compare before the exit test sets the flags it tests; the flags of earlier
      // ones (Thumb's additions set them all) are overwritten.
      if (op.opc != 10 && op.opc != 11 && !self) return false;
      if (inA) setter = idx;
    } else if (!self) {
      return op.opc == 13 && !op.imm && op.rm == op.rd;  // a nop
    }
    if (self) step(op);
    return true;
  };
  for (uint32_t k = 0; k < l.na; ++k)
    if (!affine(l.a[k], true, static_cast<int>(k))) return false;
  for (uint32_t k = 0; k < l.nb; ++k)
    if (!affine(l.b[k], false, 0)) return false;
  if (cond == 0xE) return true;
  if (setter < 0) return false;
  // Conditions beyond Z are worked out with one moving operand only.
  const Op& op = l.a[setter];
  return cond <= 1 || op.imm || delta[op.rn] == 0 || delta[op.rm] == 0;
}

constexpr uint64_t kNeverExits = ~0ull;

// The first pass j whose result r0 + j * d is zero (exitZero) or not zero (otherwise), modulo
// 2^32; kNeverExits when there is none.
uint64_t zeroPass(uint32_t r0, uint32_t d, bool exitZero) {
  if (!exitZero) return r0 != 0 ? 0 : d != 0 ? 1 : kNeverExits;
  if (d == 0) return r0 == 0 ? 0 : kNeverExits;
  // r0 + j * d = 0 modulo 2^32: solvable when d's trailing zeros divide r0.
  const int k = __builtin_ctz(d);
  if (r0 & ((1ull << k) - 1)) return kNeverExits;
  const uint64_t mod = 1ull << (32 - k);
  return (uint64_t{(0u - r0) >> k} * inverse(d >> k)) & (mod - 1);
}

// The first pass that takes the exit, from the registers at the loop's head; or, where that is
// not worked out, a pass (at least `bound`, or 0) before which none exits.
uint64_t exitPass(const CountedLoop& l, const State& s0, const int32_t (&delta)[16], uint32_t moving,
                  int setter, uint64_t bound) {
  const uint32_t cond = l.exitInsn >> 28;
  if (cond == 0xE) return kNeverExits;
  // The registers at the compare in pass j, and whether pass j exits.
  auto atSetter = [&](uint64_t j) {
    State st = s0;
    for (uint32_t m = moving; m; m &= m - 1) {
      const int r = __builtin_ctz(m);
      st.r[r] += static_cast<uint32_t>(delta[r]) * static_cast<uint32_t>(j);
    }
    for (int k = 0; k < setter; ++k) exec(l.a[k], st);
    return st;
  };
  auto exits = [&](uint64_t j) {
    State st = atSetter(j);
    exec(l.a[setter], st);
    return arm::conditionPasses(l.exitInsn, st.flags) != l.single;
  };
  const Op& op = l.a[setter];
  const State p0 = atSetter(0), p1 = atSetter(1);
  const uint32_t x0 = p0.r[op.rn], y0 = op.imm ? op.value : p0.r[op.rm];
  const uint32_t dx = p1.r[op.rn] - x0, dy = (op.imm ? op.value : p1.r[op.rm]) - y0;
  const bool sub = op.opc == 2 || op.opc == 10;  // the result is x - y, else x + y
  if (cond <= 1) {
    // Z only: the result r0 + j * d is zero (or not).
    const uint32_t r0 = sub ? x0 - y0 : x0 + y0, d = sub ? dx - dy : dx + dy;
    return zeroPass(r0, d, (cond == 0) != l.single);
  }
  if (dx == 0 && dy == 0) return exits(0) ? 0 : kNeverExits;
  if (dx != 0 && dy != 0) return 0;  // both operands moving: not worked out (see affineShape)
  // One operand v moves by `step` a pass; the result is a * v + c with a = +-1. The flags can
  // change only where v or the result crosses an edge (wrap-around, sign, zero), so between two
  // such cuts every pass exits or none does: jump from cut to cut, testing one pass each.
  uint32_t v = dx ? x0 : y0;
  const uint32_t step = dx ? dx : dy;
  const uint32_t a = dx || !sub ? 1u : ~0u;
  const uint32_t c = dx ? (sub ? 0u - y0 : y0) : x0;
  const uint32_t edges[5] = {0xFFFFFFFFu, 0u, 1u, 0x7FFFFFFFu, 0x80000000u};
  uint32_t cuts[10];  // flags may differ between v = cut - 1 and v = cut
  for (int k = 0; k < 5; ++k) {
    cuts[k] = edges[k];
    cuts[5 + k] = a * (edges[k] - c);
  }
  const bool up = static_cast<int32_t>(step) > 0;
  const uint64_t m = up ? step : 0u - step;
  uint64_t j = 0;
  for (int round = 0; round < 64 && j < bound; ++round) {
    if (exits(j)) return j;
    uint64_t dist = ~0ull;  // how far v goes before it crosses the next cut
    for (const uint32_t p : cuts) {
      uint64_t d = up ? static_cast<uint32_t>(p - v) : uint64_t{static_cast<uint32_t>(v - p)} + 1;
      if (d == 0) d = 1ull << 32;
      dist = std::min(dist, d);
    }
    const uint64_t k = (dist + m - 1) / m;
    j += k;
    v += static_cast<uint32_t>(k) * step;
  }
  return j;
}

}  // namespace

// The decoded counted loops, kept for their next entries (the loop is entered anew after
// every interrupt taken in it), and the register-only starts of blocks that interrupts fall
// inside. A store to the code in RAM changes neither the block's key nor detailGen, so each
// use compares the code with the words it was decoded from; the host bytes stay where they
// are while detailGen does (a remap or a new image bumps it).
struct Machine::Impl::LoopMemo {
  static constexpr std::size_t kSlots = 16;
  static constexpr uint32_t kMaxWords = 2 * kMaxBody + 1;
  struct Code {
    const uint8_t* at = nullptr;  // the code's host bytes
    uint32_t nWords = 0;
    uint32_t words[kMaxWords] = {};
    bool keep(const uint8_t* p, uint32_t bytes) {
      at = p;
      nWords = std::min((bytes + 3) / 4, kMaxWords);
      if (p) std::memcpy(words, p, 4 * nWords);
      return p != nullptr;
    }
    bool same() const { return std::memcmp(at, words, 4 * nWords) == 0; }
  };
  struct Slot {
    uint64_t key = 0;
    uint64_t gen = 0;  // detailGen when decoded (the cycles follow the wait states)
    Code code;
    bool ok = false;
    CountedLoop l;
    uint32_t bSize = 0;
    int32_t delta[16] = {};
    uint32_t regs = 0;    // the registers the loop reads or writes (not PC)
    uint32_t moving = 0;  // those a pass changes
    int setter = 0;
    Cycles perPass = 0, firstBlock = 0;
    uint32_t insnsPerPass = 0;
    // Every register r moves by delta[r] a pass, so the state after k passes needs no pass run:
    // its flags are those of the pass's last flag-setting instruction `last` (none: the flags
    // stay), whose operands are the registers at the pass's start plus lastAt (Rn, Rm).
    bool setsFlags = false;
    Op last;
    uint32_t lastAt[2] = {};
    // An exit on Z alone: the setter's result in pass j is z0 + j * zStep (z0 from its operands,
    // the registers at the loop's head plus setAt), zero first at a pass solved in closed form.
    bool zOnly = false;
    uint32_t setAt[2] = {};
    uint32_t zStep = 0;
    // zeroPass's constants for zStep: its trailing zeros k, and the inverse of zStep >> k.
    int zShift = 0;
    uint32_t zInverse = 0;
    // Two blocks: the cycles of each one's first k instructions (the exit branch taken), as
    // the block hook's estimates put an ordinary event inside the pass.
    Cycles firstAt[kMaxBody + 2] = {};
    Cycles secondAt[kMaxBody + 2] = {};
  };
  // A block's first instructions that are register-only data processing always executed.
  struct Prefix {
    uint32_t addr = 0;
    uint64_t gen = 0;
    bool thumb = false;
    uint32_t count = 0;  // how many (0: the slot is empty)
    Code code;           // of those
    Op ops[kMaxBody];
    uint32_t regs[kMaxBody + 1] = {};     // regs[n]: those the first n read or write (not PC)
    Cycles cycles[kMaxBody + 1] = {};     // cycles[n]: what the first n take
  };
  static constexpr std::size_t kPrefixSlots = 64;
  Slot slots[kSlots];
  Prefix prefixes[kPrefixSlots];
};

using Memo = Machine::Impl::LoopMemo;

// Runs the first n instructions of the block at a (ARM or Thumb) here, when all of them are register-only
// data processing that always executes: registers, flags, count and time (t) as the engine would
// leave them, PC not written. False, with nothing changed, for anything else.
uint32_t Machine::Impl::registerOnlyStart(uint32_t a, bool thumb, const Cycles** cycles) {
  if (!loopMemo) loopMemo = std::make_shared<LoopMemo>();
  Memo::Prefix& p = loopMemo->prefixes[(a >> 1) % Memo::kPrefixSlots];
  if (p.addr != a || p.gen != detailGen || p.thumb != thumb || !p.code.same()) {
    // Decoded afresh: as many of the block's first instructions as qualify.
    p.addr = a;
    p.gen = detailGen;
    p.thumb = thumb;
    p.count = 0;
    const uint32_t isz = thumb ? 2 : 4;
    for (uint32_t k = 0; k < kMaxBody; ++k) {
      const uint32_t ia = a + isz * k;
      if (host(ia, isz) == nullptr) break;
      Op& op = p.ops[k];
      if (!(thumb ? decodeThumbOp(half(ia), op) : decodeOp(word(ia), op))) break;
      p.regs[k + 1] = (p.regs[k] | (1u << op.rd) | (1u << op.rn) | (op.imm ? 0 : 1u << op.rm)) & 0x7FFFu;
      p.cycles[k + 1] = p.cycles[k] + insnCycles(ia, thumb);
      p.count = k + 1;
    }
    // What is compared: the instructions counted, and the first one that is not (so that a
    // rewrite there, which may lengthen the run, is seen too).
    const uint32_t bytes = std::min(p.count + 1, kMaxBody) * isz;
    if (!p.code.keep(host(a, (bytes + 3) & ~3u), bytes)) {
      p.count = 0;
      p.code = Memo::Code{};
    }
  }
  if (cycles) *cycles = p.cycles;
  return p.count;
}

bool Machine::Impl::runRegisterPrefix(uint32_t a, uint32_t n, Cycles& t, bool thumb) {
  if (n == 0 || n > kMaxBody) return false;
  if (n > registerOnlyStart(a, thumb, nullptr)) return false;
  const Memo::Prefix& p = loopMemo->prefixes[(a >> 1) % Memo::kPrefixSlots];
  State s{};
  const uint32_t used = p.regs[n];
  for (uint32_t b = used; b; b &= b - 1) {
    const int r = __builtin_ctz(b);
    s.r[r] = rdReg(static_cast<unsigned>(r));
  }
  const uint32_t ps = cpsr();
  s.flags = ps & 0xF0000000u;
  const State s0 = s;
  for (uint32_t k = 0; k < n; ++k) exec(p.ops[k], s);
  for (uint32_t b = used; b; b &= b - 1) {
    const int r = __builtin_ctz(b);
    if (s.r[r] != s0.r[r]) wrReg(static_cast<unsigned>(r), s.r[r]);
  }
  if (s.flags != s0.flags) wr(UC_ARM_REG_CPSR, (ps & 0x0FFFFFFFu) | s.flags);
  t += p.cycles[n];
  stats.instructions += n;
  stats.skippedInstructions += n;
  return true;
}

uint8_t Machine::Impl::classifyLoop(const Impl& s, uint32_t a, uint32_t size, bool thumb) {
  if (thumb && size == 2 && s.half(a) == kThumbSelfBranch) return kSelfBranch;
  if (!thumb && size == 4 && s.word(a) == kArmSelfBranch) return kSelfBranch;
  CountedLoop l;
  uint32_t bSize = 0;
  int32_t delta[16];
  int setter = 0;
  return decodeLoop(s, a, size, l, bSize, thumb) && affineShape(l, delta, setter) ? kCounted : kNoLoop;
}

namespace {

// The flags of a compare, or of an addition or subtraction of an immediate to itself (the only
// flag-setting instructions of a counted loop), on operands x and y.
uint32_t flagsOf(const Op& op, uint32_t x, uint32_t y) {
  uint32_t f = 0;
  if (op.opc == 2 || op.opc == 10) addFlags(x, ~y, 1, f);
  else addFlags(x, y, 0, f);
  return f;
}

// The counted loop at e, decoded afresh when it is not the one kept (or its code or timing
// changed since).
__attribute__((noinline)) void decodeSlot(const Machine::Impl& s, const BlockEntry& e,
                                          Memo::Slot& m) {
  const uint32_t a = e.addr();
  m = Memo::Slot{};
  m.key = e.key;
  m.gen = s.detailGen;
  m.ok = decodeLoop(s, a, e.size(), m.l, m.bSize, e.thumb) && affineShape(m.l, m.delta, m.setter);
  const uint32_t bytes = std::min(e.size() + (m.ok ? m.bSize : 0), 4 * Memo::kMaxWords);
  if (!m.code.keep(s.host(a, (bytes + 3) & ~3u), bytes)) m.ok = false;
  m.regs = m.l.used & 0x7FFFu;
  for (unsigned r = 0; r < 15; ++r)
    if (m.delta[r] != 0) m.moving |= 1u << r;
  // The cycles of one pass that goes round: the exit branch not taken in the two-block
  // shape; and where in it the boundary between the two blocks lies (0: one block).
  m.perPass = e.cycles;
  m.insnsPerPass = e.insns;
  if (m.ok && !m.l.single) {
    if (e.fall != ~0ull) m.perPass -= e.fall >> 32;
    m.firstBlock = m.perPass;
    const uint32_t isz = e.thumb ? 2 : 4;
    for (uint32_t k = 0; k <= m.l.nb; ++k) {
      m.secondAt[k + 1] = m.secondAt[k] + s.insnCycles(a + e.size() + isz * k, e.thumb);
      m.perPass += m.secondAt[k + 1] - m.secondAt[k];
    }
    for (uint32_t k = 0; k < e.insns && k <= kMaxBody; ++k)
      m.firstAt[k + 1] = m.firstAt[k] + s.insnCycles(a + isz * k, e.thumb);
    m.insnsPerPass += m.l.nb + 1;
  }
  if (!m.ok) return;
  // Where each instruction's operands stand within a pass: the registers at its start plus
  // the steps of the instructions before.
  uint32_t off[16] = {};
  auto note = [&](const Op& op, bool setter) {
    const uint32_t at[2] = {off[op.rn], op.imm ? 0u : off[op.rm]};
    if (setter) std::memcpy(m.setAt, at, sizeof at);
    if (op.s) {
      m.setsFlags = true;
      m.last = op;
      std::memcpy(m.lastAt, at, sizeof at);
    }
    if ((op.opc == 2 || op.opc == 4) && op.imm && op.rd == op.rn)
      off[op.rd] += op.opc == 2 ? 0u - op.value : op.value;
  };
  for (uint32_t k = 0; k < m.l.na; ++k) note(m.l.a[k], static_cast<int>(k) == m.setter);
  for (uint32_t k = 0; k < m.l.nb; ++k) note(m.l.b[k], false);
  const uint32_t cond = m.l.exitInsn >> 28;
  if (cond <= 1 && m.setter >= 0) {
    const Op& op = m.l.a[m.setter];
    const uint32_t dx = static_cast<uint32_t>(m.delta[op.rn]);
    const uint32_t dy = op.imm ? 0u : static_cast<uint32_t>(m.delta[op.rm]);
    m.zOnly = true;
    m.zStep = op.opc == 2 || op.opc == 10 ? dx - dy : dx + dy;
    if (m.zStep != 0) {
      m.zShift = __builtin_ctz(m.zStep);
      m.zInverse = inverse(m.zStep >> m.zShift);
    }
  }
}

// The first pass to take an exit that tests Z alone, from the registers at the loop's head
// (exitPass's closed form, with what a pass adds worked out at decode).
uint64_t zExitPass(const Memo::Slot& m, const State& s0) {
  const Op& op = m.l.a[m.setter];
  const uint32_t x0 = s0.r[op.rn] + m.setAt[0];
  const uint32_t y0 = op.imm ? op.value : s0.r[op.rm] + m.setAt[1];
  const uint32_t r0 = op.opc == 2 || op.opc == 10 ? x0 - y0 : x0 + y0, d = m.zStep;
  const bool exitZero = ((m.l.exitInsn >> 28) == 0) != m.l.single;
  if (!exitZero || d == 0) return zeroPass(r0, d, exitZero);
  // zeroPass's congruence, d's part worked out at decode.
  const int k = m.zShift;
  if (r0 & ((1ull << k) - 1)) return kNeverExits;
  const uint64_t mod = 1ull << (32 - k);
  return (uint64_t{(0u - r0) >> k} * m.zInverse) & (mod - 1);
}

// The registers and flags after k passes that do not exit (only the loop's own registers
// are meaningful).
void afterPasses(const Memo::Slot& m, const State& s0, uint64_t k, State& st) {
  st = s0;
  if (k == 0) return;
  for (uint32_t b = m.moving; b; b &= b - 1) {
    const int r = __builtin_ctz(b);
    st.r[r] += static_cast<uint32_t>(m.delta[r]) * static_cast<uint32_t>(k);
  }
  if (!m.setsFlags) return;
  // The last flag-setting instruction of pass k - 1, on the registers at that pass's start.
  const Op& op = m.last;
  const uint32_t steps = static_cast<uint32_t>(k - 1);
  const uint32_t x = s0.r[op.rn] + static_cast<uint32_t>(m.delta[op.rn]) * steps + m.lastAt[0];
  const uint32_t y = op.imm ? op.value
                            : s0.r[op.rm] + static_cast<uint32_t>(m.delta[op.rm]) * steps + m.lastAt[1];
  st.flags = flagsOf(op, x, y);
}

}  // namespace

bool Machine::Impl::skipLoop(const BlockEntry& e, Cycles& t) {
  if (e.cycles == 0) return false;
  // Nothing on the way stores to memory (the interrupt entry at its end neither): events may
  // leave their reads of it until the CPU goes on (Scheduler::cpuIdle).
  // (What they schedule then counts for the limit.)
  struct Idle {
    Impl& m;
    ~Idle() {
      m.sched.cpuGoesOn();
      m.updateLimit();
    }
  } idle{*this};
  sched.setCpuIdle();
  // Whether to go on after the events due by t have run: not when the CPU must see them.
  // (The CPSR is read only when a line is up, and from the engine only once.)
  auto goOn = [this](Cycles at) {
    endTime = at;
    catchUp(at);
    updateLimit();
    return at < goal && !stopReq && event == Event::None &&
           !(irqLines && interruptDeliverable(cpsr()));
  };
  if (e.loop == kSelfBranch) {
    // A store to the code at its RAM address changes neither the block's key nor detailGen:
    // the code itself tells whether it is still the idle loop.
    if (e.thumb ? half(e.addr()) != kThumbSelfBranch : word(e.addr()) != kArmSelfBranch) return false;
    // Every boundary is one instruction apart: each event is run at the first one at or after
    // its time, as if the loop had run, and the loop goes on to the next. Nothing but time
    // changes, so no register is read or written.
    for (;;) {
      const Cycles target = limit;  // the next event or the goal
      if (target == kNever || target <= t) return false;
      const Cycles n = (target - t + e.cycles - 1) / e.cycles;
      t += n * e.cycles;
      stats.instructions += n * e.insns;
      stats.skippedInstructions += n * e.insns;
      if (!goOn(t)) return false;
    }
  }
  if (e.loop != kCounted) return false;
  const uint32_t a = e.addr();
  if (!loopMemo) loopMemo = std::make_shared<LoopMemo>();
  Memo::Slot& m = loopMemo->slots[(a >> 1) % Memo::kSlots];
  if (m.key != e.key || m.gen != detailGen || !m.code.same()) decodeSlot(*this, e, m);
  if (!m.ok) return false;
  const CountedLoop& l = m.l;
  if (m.bSize && debug.mayStopIn(a + e.size(), m.bSize)) return false;
  const Cycles perPass = m.perPass, firstBlock = m.firstBlock;
  const uint32_t insnsPerPass = m.insnsPerPass;
  Cycles target = std::min(goal, sched.nextLoudDue());  // the next ordinary event, or the goal
  // Not one pass (for two blocks, the pass an ordinary event falls in may be run here).
  if (target == kNever || target <= t || (l.single && target - t < perPass)) return false;
  // Only the loop's own registers are read, and only those it changed written back.
  State s0{};
  for (uint32_t b = m.regs; b; b &= b - 1) {
    const int r = __builtin_ctz(b);
    s0.r[r] = rdReg(static_cast<unsigned>(r));
  }
  const uint32_t ps0 = cpsr();
  s0.flags = ps0 & 0xF0000000u;
  // The registers the passes changed, and the flags, to the engine; where an interrupt entry
  // may follow, the registers go with the entry's writes (stopBefore makes them first).
  auto writeBack = [&](const State& st, bool defer = false) __attribute__((always_inline)) {
    for (uint32_t b = m.moving; b; b &= b - 1) {
      const int r = __builtin_ctz(b);
      if (st.r[r] == s0.r[r]) continue;
      if (defer) deferReg(static_cast<unsigned>(r), st.r[r]);
      else wrReg(static_cast<unsigned>(r), st.r[r]);
    }
    if (st.flags != s0.flags) wr(UC_ARM_REG_CPSR, (ps0 & 0x0FFFFFFFu) | st.flags);
  };
  auto stopBefore = [&](uint32_t b) {
    if (pendingCount != 0) flushWrites();
    stopBeforeBlock(b);
  };
  // Passes are counted from here. `last`: how many end by the target (the next ordinary event
  // or the goal) and do not exit.
  const Cycles t0 = t;
  uint64_t done = 0;  // passes advanced so far
  // No pass before this one exits: for an exit on Z alone, exactly the first that does.
  uint64_t noExit = m.zOnly ? zExitPass(m, s0) : 0;
  uint64_t last = 0;
  auto reach = [&] {
    const uint64_t n = target == kNever || target <= t0 ? 0 : (target - t0) / perPass;
    if (n > noExit && !m.zOnly) {  // the exit worked out afresh from where the loop is now
      State st;
      afterPasses(m, s0, done, st);
      noExit = done + exitPass(l, st, m.delta, m.moving, m.setter, n - done);
    }
    last = std::min(n, noExit);
  };
  reach();
  const uint32_t second = a + e.size();  // the second block, if two
  const uint32_t isz = e.thumb ? 2 : 4;
  for (;;) {
    // Quiet events cannot be seen by the loop: each runs at its next block boundary, as in a
    // plain run, and the loop goes on. `limit` is the next event of either kind (or the goal).
    bool halted = false;  // stopped at a pass's end for what the CPU must see there
    while (done < last) {
      const Cycles end = t0 + last * perPass;
      const uint64_t before = done;
      bool more = false;
      if (limit >= end) {
        done = last;
      } else {
        const uint64_t j = (limit - t0) / perPass;  // whole passes before the one it falls in
        const Cycles into = limit - t0 - j * perPass;
        if (into != 0 && into <= firstBlock) {
          // A quiet event inside the first of two blocks: a plain run has it run at the
          // boundary between them, and so it runs now, at that time, ahead of the CPU (this
          // pass does not exit). The loop cannot see it: it goes on, and an ordinary event the
          // quiet one scheduled inside this pass is met as any other. Only what the CPU must
          // see at the boundary itself (an interrupt, a stop) ends the loop there.
          done = j;
          t = t0 + done * perPass;
          stats.instructions += (done - before) * insnsPerPass;
          stats.skippedInstructions += (done - before) * insnsPerPass;
          const Cycles mid = t + firstBlock;
          endTime = mid;
          catchUp(mid);
          updateLimit();
          if (mid < goal && !stopReq && event == Event::None &&
              !(irqLines && interruptDeliverable(ps0))) {
            const Cycles next = std::min(goal, sched.nextLoudDue());
            if (next != target) {
              target = next;
              reach();
            }
            continue;
          }
          // The first block of this pass is run here, and the CPU goes on at the second as in
          // a plain run: stopped before it, or into the interrupt.
          State st;
          afterPasses(m, s0, done, st);
          for (uint32_t k = 0; k < l.na; ++k) exec(l.a[k], st);
          writeBack(st, true);
          stats.instructions += e.insns;
          stats.skippedInstructions += e.insns;
          if (mid >= goal || stopReq || event != Event::None || !takeInterrupt(second))
            stopBefore(second);
          return true;
        }
        done = into == 0 ? j : j + 1;
        more = true;
      }
      t = t0 + done * perPass;
      stats.instructions += (done - before) * insnsPerPass;
      stats.skippedInstructions += (done - before) * insnsPerPass;
      if (!more) break;
      if (!goOn(t)) {
        halted = true;
        break;
      }
      const Cycles next = std::min(goal, sched.nextLoudDue());
      if (next != target) {
        target = next;
        reach();
      }
    }
    // The next ordinary event falls inside the coming pass of a two-block loop, which does not
    // exit: the pass is run here as the block hook runs it. Each block's ordinary events that
    // may cut it (as eventsInBlock finds them: not when no interrupt can come of them, which
    // run at its end) run at their own times, the interrupt or stop they bring coming at the
    // boundary after the instruction in flight; the events left run at the boundary between
    // the blocks and at the pass's end, and the loop goes on if nothing comes of them.
    // (One due at the pass's start runs there, in the block hook. The engine splits a block at
    // a 1 KB page boundary: not for a second block across one.)
    const Cycles loud = sched.nextLoudDue();
    if (halted || l.single || done != last || done >= noExit || loud >= goal || loud <= t ||
        loud >= t + perPass || ((second ^ (second + m.bSize - 1)) >> 10) != 0)
      break;
    State st;
    afterPasses(m, s0, done, st);
    endTime = t;  // the CPU's clock, at the pass's start
    // Runs the first n instructions of the block at b (of n1, cycles cyc[k] for the first k)
    // up to the cut the next ordinary events may bring; true when it ended the run here.
    auto cutBlockAt = [this, &st, &writeBack, &stopBefore, ps0, isz](
                          uint32_t b, const BlockEntry& be, const Op* ops, uint32_t n1,
                          const Cycles* cyc, Cycles start) {
      // (No ordinary event inside the block: nothing to cut, whatever the rest finds.)
      if (n1 < 2 || sched.nextLoudDue() >= start + cyc[n1] ||
          ((ps0 & cpu_mode::kI) && (ps0 & cpu_mode::kF)) || uninterruptible(be, ps0))
        return false;
      uint32_t k = 0;  // the instruction in flight at the event
      for (;;) {
        const Cycles te = sched.nextLoudDue();
        if (te >= start + cyc[n1]) return false;
        while (start + cyc[k + 1] < te && k + 1 < n1) ++k;
        const uint32_t next = k + 1;
        if (next >= n1) return false;  // entry at the block's end: the next boundary takes it
        catchUp(te);
        updateLimit();
        if (!stopReq && event == Event::None && !(irqLines && interruptDeliverable(ps0))) continue;
        const uint32_t cut = b + next * isz;
        if (stopReq || event != Event::None) {
          // Stopped before the block, which then runs up to the cut.
          writeBack(st);
          until = cut;
          cutBlock = b;
          stopBeforeBlock(b);
          return true;
        }
        // The instructions before the cut run here and the entry follows them.
        for (uint32_t j = 0; j < next; ++j) exec(ops[j], st);
        writeBack(st, true);
        stats.instructions += next;
        stats.skippedInstructions += next;
        endTime = start + cyc[next];
        catchUp(endTime);
        updateLimit();
        if (stopReq || event != Event::None) stopBefore(cut);
        else if (!takeInterrupt(cut)) setPc(cut);
        return true;
      }
    };
    if (cutBlockAt(a, e, l.a, e.insns, m.firstAt, t)) return true;
    for (uint32_t k = 0; k < l.na; ++k) exec(l.a[k], st);
    stats.instructions += e.insns;
    stats.skippedInstructions += e.insns;
    const Cycles mid = t + firstBlock;
    endTime = mid;
    catchUp(mid);
    updateLimit();
    if (mid >= goal || stopReq || event != Event::None || (irqLines && interruptDeliverable(ps0))) {
      writeBack(st, true);
      if (mid >= goal || stopReq || event != Event::None || !takeInterrupt(second))
        stopBefore(second);
      return true;
    }
    const uint32_t n2 = l.nb + 1;
    BlockEntry b2;  // what uninterruptible looks at
    b2.key = BlockEntry::keyOf(second, m.bSize);
    b2.insns = static_cast<uint16_t>(n2);
    b2.thumb = e.thumb;
    if (cutBlockAt(second, b2, l.b, n2, m.secondAt, mid)) return true;
    // The pass ends as any other, the events left in it run at its end.
    ++done;
    ++last;
    t = t0 + done * perPass;
    stats.instructions += n2;
    stats.skippedInstructions += n2;
    if (!goOn(t)) break;
    target = std::min(goal, sched.nextLoudDue());
    reach();
  }
  if (done == 0) return false;
  State s;
  afterPasses(m, s0, done, s);
  writeBack(s, true);
  // What the block hook does next at the loop's head: the events due run, and an interrupt the
  // CPU takes there is entered (with the registers' writes).
  endTime = t;
  catchUp(t);
  updateLimit();
  if (t < goal && !stopReq && event == Event::None && !cond && bpHook == 0 && irqLines &&
      interruptDeliverable(ps0) && takeInterrupt(a))
    return true;
  if (pendingCount != 0) flushWrites();
  return false;
}

}  // namespace zs
