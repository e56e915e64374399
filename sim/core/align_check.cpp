// Unaligned word and halfword accesses to flash and RAM outside strict mode, and the flash wait
// states of data reads. The engine has no alignment check, and a memory hook would send every
// access down its slow path, so the addresses are worked out per block instead: when a block is
// translated, the address of each of its loads and stores becomes an expression over the
// registers and memory at the block's start (constants, registers, words loaded, arithmetic,
// logical operations, shifts, products), with the block's own earlier stores taken into account.
// At the block's start the expressions are evaluated (a block that loops back to itself with its
// bases moved by multiples of 4 is checked once, on entry). An access found unaligned is run on
// its own with the memory hook on (the same ARMv4 handling and report as in strict mode). An
// address the scan cannot follow (a conditional write, a word read from a peripheral, a store
// that may overlap a word the address was loaded from) makes the block run up to that access,
// where it starts a block of its own and its address is a register.
//
// Most plans need no evaluation at all: each address is a value plus an offset, the values
// being the registers at the block's start and words loaded from such addresses, or a constant
// once the words loaded from constant addresses (literals) are taken as they were when the
// block was planned. Such a plan is worked out ahead (planQuickChecks); at the block's start it
// reads its registers and words and tests its guards (each literal still holds what it held;
// no earlier store of the block reaches a word loaded), else the expressions are evaluated as
// above.
#include <algorithm>
#include <cstring>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {
namespace {

using Node = Machine::Impl::AlignNode;
using Check = Machine::Impl::AlignCheck;
using Plan = Machine::Impl::AlignPlan;
constexpr uint16_t kUnknown = Check::kUnknown;
using Quick = Machine::Impl::AlignQuick;

// An arithmetic node's value from its operands' values (a missing second operand is 0), before
// its constant is added.
uint32_t arith(const Node& nd, uint32_t va, uint32_t vb) {
  switch (nd.op) {
    case Node::Add: return va + vb;
    case Node::Sub: return va - vb;
    case Node::Mul: return va * vb;
    case Node::And: return va & vb;
    case Node::Orr: return va | vb;
    case Node::Eor: return va ^ vb;
    case Node::Bic: return va & ~vb;
    case Node::Not: return ~va;
    case Node::Shl: return nd.arg >= 32 ? 0 : va << nd.arg;
    case Node::Lsr: return nd.arg >= 32 ? 0 : va >> nd.arg;
    case Node::Asr: return static_cast<uint32_t>(static_cast<int32_t>(va) >> (nd.arg >= 32 ? 31 : nd.arg));
    case Node::Ror: return (va >> nd.arg) | (va << ((32 - nd.arg) & 31));
    default: return 0;
  }
}

uint32_t signExtend(uint32_t x, uint8_t arg) {
  if (!(arg & 8)) return x;
  return (arg & 7) == 1 ? static_cast<uint32_t>(static_cast<int8_t>(x))
                        : static_cast<uint32_t>(static_cast<int16_t>(x));
}

bool overlaps(uint32_t a, unsigned an, uint32_t b, unsigned bn) {
  return uint64_t{a} + an > b && uint64_t{b} + bn > a;
}

// Builds the expressions of one block.
struct Scan {
  Plan& p;
  uint16_t r[16];
  uint16_t flags = kUnknown;  // NZCV
  explicit Scan(Plan& plan) : p(plan) {
    for (unsigned k = 0; k < 16; ++k) r[k] = kUnknown;
    for (unsigned k = 0; k < 16; ++k) r[k] = add(Node{Node::Input, static_cast<uint8_t>(k), 0, 0, 0, 0});
    flags = flagsIn = add(Node{Node::Input, 16, 0, 0, 0, 0});
  }
  uint16_t flagsIn;  // the flags at the block's start
  // What a register holds after an instruction with condition `cond` that writes `v` to it.
  uint16_t cw(unsigned cond, uint16_t v, uint16_t old) {
    if (cond == 0xE) return v;
    if (v == kUnknown || old == kUnknown || flags == kUnknown) return kUnknown;
    Node n{Node::Select, static_cast<uint8_t>(cond), v, old, 0, 0};
    n.f = flags;
    return add(n);
  }
  // Flags set by an instruction with condition `cond`.
  void setFlags(unsigned cond, uint16_t v) {
    flags = cw(cond, v, flags);
  }
  uint16_t flagsOf(uint8_t kind, uint16_t x, uint16_t y) {
    if (x == kUnknown || (kind != 2 && y == kUnknown) || (kind == 2 && flags == kUnknown))
      return kUnknown;
    Node n{Node::Flags, kind, x, kind == 2 ? kUnknown : y, 0, 0};
    if (kind == 2) n.f = flags;
    return add(n);
  }
  uint16_t add(const Node& n) {
    if (p.nodes.size() >= 0xFFF0) return kUnknown;
    p.nodes.push_back(n);
    return static_cast<uint16_t>(p.nodes.size() - 1);
  }
  uint16_t konst(uint32_t c) { return add(Node{Node::Const, 0, 0, 0, 0, c}); }
  bool isConst(uint16_t x, uint32_t* c = nullptr) const {
    if (x == kUnknown || p.nodes[x].op != Node::Const) return false;
    if (c) *c = p.nodes[x].c;
    return true;
  }
  uint16_t plus(uint16_t x, uint32_t d) {
    if (x == kUnknown) return kUnknown;
    if (d == 0) return x;
    const Node& n = p.nodes[x];
    if (n.op == Node::Const || n.op == Node::Input) {
      Node m = n;
      m.c += d;
      return add(m);
    }
    return add(Node{Node::Add, 0, x, kUnknown, 0, d});
  }
  uint16_t bin(uint8_t op, uint16_t x, uint16_t y) {
    if (x == kUnknown || y == kUnknown) return kUnknown;
    uint32_t cx, cy;
    if (isConst(y, &cy)) {
      if (op == Node::Add) return plus(x, cy);
      if (op == Node::Sub) return plus(x, 0u - cy);
    }
    if (isConst(x, &cx) && op == Node::Add) return plus(y, cx);
    return add(Node{op, 0, x, y, 0, 0});
  }
  uint16_t unary(uint8_t op, uint8_t arg, uint16_t x) {
    if (x == kUnknown) return kUnknown;
    if (op != Node::Not && arg == 0) return x;
    return add(Node{op, arg, x, kUnknown, 0, 0});
  }
  // An immediate shift as the ARM encodes it (LSR/ASR #0 mean 32, ROR #0 is RRX).
  uint16_t shiftImm(uint16_t x, unsigned type, unsigned amount) {
    switch (type) {
      case 0: return unary(Node::Shl, static_cast<uint8_t>(amount), x);
      case 1: return unary(Node::Lsr, static_cast<uint8_t>(amount ? amount : 32), x);
      case 2: return unary(Node::Asr, static_cast<uint8_t>(amount ? amount : 32), x);
      default: return amount ? unary(Node::Ror, static_cast<uint8_t>(amount), x) : kUnknown;
    }
  }
  uint16_t load(uint16_t addr, unsigned bytes, bool sign) {
    if (addr == kUnknown) return kUnknown;
    return add(Node{Node::Load, static_cast<uint8_t>(bytes | (sign ? 8u : 0u)), addr, kUnknown,
                    static_cast<uint16_t>(p.stores.size()), 0});
  }
  // Code in RAM: where the block's code lies, and the instruction being scanned.
  bool inRam = false;
  uint32_t blockStart = 0, blockEnd = 0, isz = 4, index = 0;
  void store(uint16_t addr, uint16_t value, unsigned bytes) {
    {
      // Every block's stores that may reach RAM: code there may be rewritten (noteCodeStore),
      // its own among it. A constant address outside RAM (and its view at 0) reaches no code.
      // One not followed is kept too.
      uint32_t v;
      if (addr == kUnknown || !isConst(addr, &v) || v < Machine::kRamSize ||
          (v >= Machine::kRamBase && v - Machine::kRamBase < Machine::kRamSize)) {
        Check c;
        c.index = static_cast<uint16_t>(index);
        c.node = addr;
        c.patch = static_cast<uint8_t>(std::min(bytes, 255u));
        c.cond = static_cast<uint8_t>(cond);
        c.flags = cond == 0xE ? kUnknown : flags;
        p.checks.push_back(c);
      }
    }
    // A store the scan cannot place makes every later load unknown.
    if (addr == kUnknown) {
      forgetLoadsAfter = true;
      return;
    }
    p.stores.push_back({addr, value, static_cast<uint16_t>(bytes)});
  }
  bool forgetLoadsAfter = false;
  uint16_t loadAfterStores(uint16_t addr, unsigned bytes, bool sign) {
    return forgetLoadsAfter ? kUnknown : load(addr, bytes, sign);
  }
  unsigned cond = 0xE;  // the condition of the instruction being scanned
  void check(uint32_t k, uint16_t addr, unsigned bytes, unsigned loadWords, unsigned cond = 0xE) {
    Check c;
    c.cond = static_cast<uint8_t>(cond);
    c.flags = cond == 0xE ? kUnknown : flags;
    c.index = static_cast<uint16_t>(k);
    c.node = addr;
    c.mask = static_cast<uint8_t>(bytes > 1 ? bytes - 1 : 0);
    c.words = static_cast<uint8_t>(loadWords);
    if (addr != kUnknown && isConst(addr)) {
      // A constant address: aligned for good, and a literal's wait states are in the estimate.
      uint32_t v = p.nodes[addr].c;
      if (!(v & c.mask) && loadWords == 0) return;
    }
    if (c.mask == 0 && loadWords == 0) return;
    p.checks.push_back(c);
  }
  // A multiply's cycles depend on its multiplier's value.
  void multiply(uint16_t multiplier, bool unsignedLong) {
    if (multiplier == kUnknown) return;
    Check c;
    c.index = static_cast<uint16_t>(index);
    c.node = multiplier;
    c.mul = unsignedLong ? 2 : 1;
    c.cond = static_cast<uint8_t>(cond);
    c.flags = cond == 0xE ? kUnknown : flags;
    p.checks.push_back(c);
  }
  void forgetAll() {
    for (unsigned q = 0; q < 16; ++q) r[q] = kUnknown;
  }
};

}  // namespace

void Machine::Impl::findAlignChecks(BlockEntry& e, uint32_t a, uint32_t n, bool thumb) {
  Plan& p = alignPlans[(a >> 1) & (kBlockCacheSize - 1)];
  // The slot holds another block now: the wait states counted for the one before are not its.
  if (waitBlock == &e) {
    waitBlock = nullptr;
    waitCycles = 0;
  }
  p.nodes.clear();
  p.checks.clear();
  p.stores.clear();
  e.align = 0;
  Scan sc(p);
  uint16_t* r = sc.r;
  const uint32_t isz = thumb ? 2 : 4;
  sc.inRam = !inFlash(a);
  sc.blockStart = a;
  sc.blockEnd = a + n * isz;
  sc.isz = isz;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t ia = a + k * isz;
    sc.index = k;
    sc.cond = thumb ? 0xE : word(ia) >> 28;
    if (thumb) {
      const uint16_t i = half(ia);
      const arm::MemOperand m = arm::decodeThumbMem(i);
      const unsigned lo = i & 7, mid = (i >> 3) & 7, hi8 = (i >> 8) & 7;
      if (m.kind == arm::MemOperand::Single) {
        const uint16_t base = m.thumbPcBase ? sc.konst((ia + 4) & ~3u) : r[m.rn];
        const uint16_t addr = m.regOffset ? sc.bin(Node::Add, base, r[m.rm]) : sc.plus(base, m.imm);
        sc.check(k, addr, m.size, m.load && !m.thumbPcBase ? 1 : 0);
        if (m.load) {
          // ldrsb / ldrsh: register-offset opcodes 3 and 7
          const bool sign = (i & 0xF000) == 0x5000 && (((i >> 9) & 7) == 3 || ((i >> 9) & 7) == 7);
          r[m.rd] = sc.loadAfterStores(addr, m.size, sign);
        } else {
          sc.store(addr, m.size == 4 ? r[m.rd] : kUnknown, m.size);
        }
        continue;
      }
      if (m.kind == arm::MemOperand::Multiple) {
        const uint16_t base = r[m.rn];
        const uint16_t start = sc.plus(base, static_cast<uint32_t>(m.multipleStart));
        sc.check(k, start, 4, m.load ? m.count : 0);
        if (m.load) {
          unsigned j = 0;
          for (unsigned q = 0; q < 9; ++q) {
            if (!((i >> q) & 1u)) continue;
            const unsigned reg = q == 8 ? 15 : q;
            if (reg != 15) r[reg] = sc.loadAfterStores(sc.plus(start, 4 * j), 4, false);
            ++j;
          }
        } else {
          sc.store(start, kUnknown, 4 * m.count);
        }
        const bool inList = m.rn < 8 && ((i >> m.rn) & 1u);
        if (m.rn == 13) r[13] = sc.plus(base, m.load ? 4u * m.count : 0u - 4u * m.count);
        else if (!(m.load && inList)) r[m.rn] = sc.plus(base, 4u * m.count);
        continue;
      }
      switch (i >> 11) {
        case 0x00: r[lo] = sc.shiftImm(r[mid], 0, (i >> 6) & 0x1F); break;  // lsl #imm
        case 0x01: r[lo] = sc.shiftImm(r[mid], 1, (i >> 6) & 0x1F); break;  // lsr #imm
        case 0x02: r[lo] = sc.shiftImm(r[mid], 2, (i >> 6) & 0x1F); break;  // asr #imm
        case 0x03: {  // add/sub rd, rs, rn or #imm3
          const uint16_t op2 = (i & 0x0400) ? sc.konst((i >> 6) & 7u) : r[(i >> 6) & 7];
          r[lo] = sc.bin((i & 0x0200) ? Node::Sub : Node::Add, r[mid], op2);
          break;
        }
        case 0x04: r[hi8] = sc.konst(i & 0xFF); break;  // mov rd, #imm8
        case 0x05: break;                               // cmp
        case 0x06: r[hi8] = sc.plus(r[hi8], i & 0xFF); break;
        case 0x07: r[hi8] = sc.plus(r[hi8], 0u - (i & 0xFFu)); break;
        case 0x08:
          if ((i & 0xFC00) == 0x4000) {  // ALU operations
            const unsigned op = (i >> 6) & 0xF;
            switch (op) {
              case 0x0: r[lo] = sc.bin(Node::And, r[lo], r[mid]); break;
              case 0x1: r[lo] = sc.bin(Node::Eor, r[lo], r[mid]); break;
              case 0x8: case 0xA: case 0xB: break;  // tst, cmp, cmn
              case 0x9: r[lo] = sc.bin(Node::Sub, sc.konst(0), r[mid]); break;  // neg
              case 0xC: r[lo] = sc.bin(Node::Orr, r[lo], r[mid]); break;
              case 0xD:  // mul rd, rm: the multiplier is rd
                sc.multiply(r[lo], false);
                r[lo] = sc.bin(Node::Mul, r[lo], r[mid]);
                break;
              case 0xE: r[lo] = sc.bin(Node::Bic, r[lo], r[mid]); break;
              case 0xF: r[lo] = sc.unary(Node::Not, 0, r[mid]); break;
              default: r[lo] = kUnknown; break;  // shifts by register, adc, sbc
            }
          } else {  // hi register operations
            const unsigned op = (i >> 8) & 3;
            const unsigned rd = (i & 7) | ((i >> 4) & 8), rm = (i >> 3) & 0xF;
            const uint16_t src = rm == 15 ? sc.konst(ia + 4) : r[rm];
            if (op == 2) r[rd] = src;
            else if (op == 0) r[rd] = sc.bin(Node::Add, rd == 15 ? sc.konst(ia + 4) : r[rd], src);
          }
          break;
        case 0x14: r[hi8] = sc.konst(((ia + 4) & ~3u) + (i & 0xFFu) * 4u); break;  // add rd, pc
        case 0x15: r[hi8] = sc.plus(r[13], (i & 0xFFu) * 4u); break;              // add rd, sp
        case 0x16: case 0x17:
          if ((i & 0xFF00) == 0xB000)
            r[13] = sc.plus(r[13], (i & 0x80) ? 0u - (i & 0x7Fu) * 4u : (i & 0x7Fu) * 4u);
          else
            sc.forgetAll();
          break;
        case 0x1E: case 0x1F: r[14] = kUnknown; break;  // bl
        default:
          if ((i >> 13) != 0x6 && (i >> 12) != 0xD && (i >> 11) != 0x1C)  // not a branch
            sc.forgetAll();
          break;
      }
      continue;
    }
    const uint32_t i = word(ia);
    const unsigned cond = i >> 28;
    const bool always = cond == 0xE;
    const unsigned rd = (i >> 12) & 0xF, rn = (i >> 16) & 0xF;
    const arm::MemOperand m = arm::decodeMem(i);
    auto reg = [&](unsigned q) { return q == 15 ? sc.konst(ia + 8) : r[q]; };
    if (m.kind == arm::MemOperand::Single || m.kind == arm::MemOperand::Swap) {
      const bool halfForm = (i & 0x0E000090) == 0x00000090 && m.kind == arm::MemOperand::Single;
      if (halfForm && !m.load && (i & 0x60) != 0x20) {  // LDRD/STRD: not on this core
        sc.forgetAll();
        continue;
      }
      const uint16_t base = reg(m.rn);
      uint16_t off = sc.konst(m.imm);
      if (m.regOffset) off = halfForm ? reg(m.rm) : sc.shiftImm(reg(m.rm), m.shiftType, m.shiftAmount);
      const uint16_t moved = sc.bin(m.up ? Node::Add : Node::Sub, base, off);
      const uint16_t addr = m.kind == arm::MemOperand::Swap || !m.pre ? base : moved;
      // A literal's wait states are in the instruction's estimate already.
      const bool literal = m.rn == 15 && !m.regOffset && m.kind == arm::MemOperand::Single;
      sc.check(k, addr, m.size, m.load && !literal ? 1 : 0, cond);
      if (m.kind == arm::MemOperand::Swap || !m.load)
        sc.store(addr, m.size == 4 && always ? reg(rd) : kUnknown, m.size);
      if (m.writeBack) r[m.rn] = sc.cw(cond, moved, r[m.rn]);
      if (m.load) {
        const bool sign = halfForm && (i & 0x40);
        if (m.writeBack && m.rd == m.rn) r[m.rd] = kUnknown;
        else r[m.rd] = sc.cw(cond, sc.loadAfterStores(addr, m.size, sign), r[m.rd]);
      }
      if (m.kind == arm::MemOperand::Swap) r[rd] = kUnknown;
      continue;
    }
    if (m.kind == arm::MemOperand::Multiple) {
      const uint16_t base = reg(m.rn);
      const uint16_t start = sc.plus(base, static_cast<uint32_t>(m.multipleStart));
      const bool user = i & (1u << 22);
      sc.check(k, start, 4, m.load ? m.count : 0, cond);
      const bool inList = (i >> m.rn) & 1u;
      if (m.load) {
        unsigned j = 0;
        for (unsigned q = 0; q < 16; ++q) {
          if (!(i & (1u << q))) continue;
          r[q] = !user ? sc.cw(cond, sc.loadAfterStores(sc.plus(start, 4 * j), 4, false), r[q]) : kUnknown;
          ++j;
        }
      } else {
        sc.store(start, kUnknown, 4 * m.count);
      }
      if (m.writeBack && !(m.load && inList))
        r[m.rn] = sc.cw(cond, sc.plus(base, arm::writtenBackBase(m, 0, 0)), r[m.rn]);
      else if (m.writeBack)
        r[m.rn] = kUnknown;
      continue;
    }
    const unsigned cls = (i >> 25) & 7;
    if ((i >> 28) == 0xF) {
      sc.forgetAll();
      continue;
    }
    if (cls == 0 && (i & 0x0FC000F0) == 0x00000090) {  // mul, mla
      const unsigned mrd = (i >> 16) & 0xF, mrn = (i >> 12) & 0xF;
      sc.multiply(reg((i >> 8) & 0xF), false);
      uint16_t v = sc.bin(Node::Mul, reg(i & 0xF), reg((i >> 8) & 0xF));
      if (i & (1u << 21)) v = sc.bin(Node::Add, v, reg(mrn));
      r[mrd] = sc.cw(cond, v, r[mrd]);
      if (i & (1u << 20)) sc.flags = kUnknown;
      continue;
    }
    if (cls == 0 && (i & 0x0F8000F0) == 0x00800090) {  // long multiplies
      sc.multiply(reg((i >> 8) & 0xF), !(i & (1u << 22)));
      r[(i >> 16) & 0xF] = r[(i >> 12) & 0xF] = kUnknown;
      if (i & (1u << 20)) sc.flags = kUnknown;
      continue;
    }
    if ((cls == 0 || cls == 1) && !(cls == 0 && (i & 0x90) == 0x90) &&
        !((i & 0x0F900000) == 0x01000000)) {  // data processing (not MRS/MSR, BX and the like)
      const unsigned op = (i >> 21) & 0xF;
      const bool setsFlags = i & (1u << 20);
      uint16_t op2 = kUnknown;
      if (cls == 1) {
        const unsigned rot = 2 * ((i >> 8) & 0xF);
        const uint32_t imm = i & 0xFF;
        op2 = sc.konst(rot ? (imm >> rot) | (imm << (32 - rot)) : imm);
      } else if (!(i & 0x10)) {  // a register shifted by an immediate
        op2 = sc.shiftImm(reg(i & 0xF), (i >> 5) & 3, (i >> 7) & 0x1F);
      }
      uint16_t out = kUnknown;
      switch (op) {
        case 0x0: case 0x8: out = sc.bin(Node::And, reg(rn), op2); break;
        case 0x1: case 0x9: out = sc.bin(Node::Eor, reg(rn), op2); break;
        case 0x2: case 0xA: out = sc.bin(Node::Sub, reg(rn), op2); break;
        case 0x3: out = sc.bin(Node::Sub, op2, reg(rn)); break;
        case 0x4: case 0xB: out = sc.bin(Node::Add, reg(rn), op2); break;
        case 0xC: out = sc.bin(Node::Orr, reg(rn), op2); break;
        case 0xD: out = op2; break;
        case 0xE: out = sc.bin(Node::Bic, reg(rn), op2); break;
        case 0xF: out = sc.unary(Node::Not, 0, op2); break;
        default: break;  // adc, sbc, rsc: the carry is not followed
      }
      if (setsFlags) {
        uint16_t f = kUnknown;
        // The shifter's carry is followed only where it leaves C as it was.
        const bool plainOp2 = cls == 1 ? ((i >> 8) & 0xF) == 0 : (i & 0xFF0) == 0;
        if (op == 0x2 || op == 0xA) f = sc.flagsOf(0, reg(rn), op2);
        else if (op == 0x3) f = sc.flagsOf(0, op2, reg(rn));
        else if (op == 0x4 || op == 0xB) f = sc.flagsOf(1, reg(rn), op2);
        else if (plainOp2 && (op <= 1 || op == 8 || op == 9 || op >= 0xC)) f = sc.flagsOf(2, out, kUnknown);
        sc.setFlags(cond, f);
      }
      if (op >= 8 && op <= 11) continue;  // tst, teq, cmp, cmn write no register
      r[rd] = sc.cw(cond, out, r[rd]);
      continue;
    }
    if (cls == 5) {  // b, bl
      if (i & (1u << 24)) r[14] = sc.cw(cond, sc.konst(ia + 4), r[14]);
      continue;
    }
    if ((i & 0x0FFFFFF0) == 0x012FFF10) continue;  // bx
    if ((i & 0x0FB00000) == 0x03200000 || ((i & 0x0FB000F0) == 0x01200000)) {  // msr
      // Writing the CPSR's control field may switch the mode, and its banked registers.
      if (!(i & (1u << 22)) && (i & (1u << 16)))
        for (unsigned q = 8; q < 15; ++q) r[q] = kUnknown;
      if (!(i & (1u << 22)) && (i & (1u << 19))) sc.flags = kUnknown;
      continue;
    }
    if ((i & 0x0FBF0FFF) == 0x010F0000) {  // mrs
      r[rd] = kUnknown;
      continue;
    }
    sc.forgetAll();  // anything else: forget it all
    sc.flags = kUnknown;
  }
  // Without wait states a load's address matters only for its alignment.
  if (!flashWait) {
    std::vector<Check> kept;
    for (const Check& c : p.checks)
      if (c.mask != 0 || c.patch != 0 || c.mul != 0) kept.push_back(c);
    p.checks = std::move(kept);
  }
  if (p.checks.empty()) {
    p.nodes.clear();
    p.stores.clear();
    p.quick = p.reached = p.plain = p.regsOnly = false;
    return;
  }
  // Looping back to its own start, the block sees its bases moved by what it added to them:
  // then the checks hold for the next pass too (unless wait states are counted). A conditional
  // access that the entry's flags skip may run on a later pass: only where the block leaves
  // the flags it starts with, and decides on those, is its outcome the same on every pass.
  bool invariant = !flashWait;
  for (const Check& c : p.checks) {
    const bool sameFlags = c.flags == sc.flagsIn && sc.flags == sc.flagsIn;
    if (c.node == kUnknown || c.mul || (c.cond != 0xE && c.flags != kUnknown && !sameFlags)) {
      invariant = false;
      break;
    }
    const Node& nd = p.nodes[c.node];
    if (nd.op == Node::Const) continue;
    // A store into code must stay where it was (a moving one may reach the block's code).
    const uint16_t fin = nd.op == Node::Input ? r[nd.arg] : kUnknown;
    if (fin == kUnknown || p.nodes[fin].op != Node::Input || p.nodes[fin].arg != nd.arg ||
        (p.nodes[fin].c & (c.patch ? ~0u : 3u))) {
      invariant = false;
      break;
    }
  }
  bool alignment = false;
  for (const Check& c : p.checks)
    if (c.mask != 0 || c.patch != 0 || c.mul != 0) alignment = true;
  e.align = invariant && alignment ? 2 : 1;
  // Keep the nodes the checks need, in order.
  std::vector<uint8_t> need(p.nodes.size(), 0);
  for (const Check& c : p.checks) {
    if (c.node != kUnknown) need[c.node] = 1;
    if (c.flags != kUnknown) need[c.flags] = 1;
  }
  for (std::size_t x = p.nodes.size(); x-- > 0;) {
    if (!need[x]) continue;
    const Node& nd = p.nodes[x];
    if (nd.op >= Node::Load) {
      if (nd.a != kUnknown) need[nd.a] = 1;
      if (nd.b != kUnknown && nd.op != Node::Load) need[nd.b] = 1;
      if (nd.f != kUnknown) need[nd.f] = 1;
    }
    if (nd.op == Node::Load)
      for (uint16_t s = 0; s < nd.stores; ++s) {
        need[p.stores[s].addr] = 1;
        if (p.stores[s].value != kUnknown) need[p.stores[s].value] = 1;
      }
  }
  std::vector<uint16_t> at(p.nodes.size(), kUnknown);
  std::vector<Node> kept;
  for (std::size_t x = 0; x < p.nodes.size(); ++x) {
    if (!need[x]) continue;
    Node nd = p.nodes[x];
    if (nd.op >= Node::Load) {
      nd.a = nd.a == kUnknown ? kUnknown : at[nd.a];
      if (nd.op != Node::Load) nd.b = nd.b == kUnknown ? kUnknown : at[nd.b];
      if (nd.f != kUnknown) nd.f = at[nd.f];
    }
    at[x] = static_cast<uint16_t>(kept.size());
    kept.push_back(nd);
  }
  for (Check& c : p.checks) {
    if (c.node != kUnknown) c.node = at[c.node];
    if (c.flags != kUnknown) c.flags = at[c.flags];
  }
  for (Machine::Impl::AlignStore& s : p.stores) {
    s.addr = at[s.addr];
    if (s.value != kUnknown) s.value = at[s.value];
  }
  p.nodes = std::move(kept);
  planQuickChecks(p, a, n * isz, thumb);
  // Checks that can never do anything are no reason to look at the block at all.
  if (p.quick && p.quickChecks.empty() && p.guards.empty() && p.quickLoads.empty()) e.align = 0;
}

void Machine::Impl::planQuickChecks(Plan& p, uint32_t a, uint32_t size, bool thumb) {
  const uint32_t isz = thumb ? 2 : 4;
  // A block at 0 is planned anew after a remap: its view of RAM holds while the plan does.
  auto ramView = [&](uint32_t x) { return remap && x < kRamSize ? x + kRamBase : x; };
  p.quick = false;
  p.quickRegs = 0;
  p.quickChecks.clear();
  p.quickLoads.clear();
  p.guards.clear();
  p.guardStores.clear();
  p.reached = p.plain = p.regsOnly = false;
  p.reaches.clear();
  // What each node is, where that is simple: a constant, a value plus an offset, the flags at
  // the block's start.
  enum Kind : uint8_t { kOther, kK, kValue, kFlagsIn };
  struct Shape {
    uint8_t kind = kOther;
    uint8_t src = 0;
    uint32_t c = 0;
  };
  std::vector<Shape> sh(p.nodes.size());
  for (std::size_t x = 0; x < p.nodes.size(); ++x) {
    const Node& nd = p.nodes[x];
    Shape s;
    switch (nd.op) {
      case Node::Const: s = {kK, 0, nd.c}; break;
      case Node::Input:
        s = nd.arg < 16 ? Shape{kValue, nd.arg, nd.c} : Shape{kFlagsIn, 0, 0};
        break;
      case Node::Load: {
        const Shape& at = sh[nd.a];
        if (at.kind != kK && at.kind != kValue) break;
        const unsigned bytes = nd.arg & 7;
        // The block's earlier stores: constant ones that miss a constant word need no test.
        const std::size_t first = p.guardStores.size();
        bool ok = true;
        for (uint16_t k = 0; k < nd.stores && ok; ++k) {
          const Machine::Impl::AlignStore& st = p.stores[k];
          const Shape& ss = sh[st.addr];
          if (ss.kind == kK && at.kind == kK) ok = !overlaps(ss.c, st.bytes, at.c, bytes);
          else if (ss.kind == kK) p.guardStores.push_back({Quick::kConst, st.bytes, ss.c});
          else if (ss.kind == kValue) p.guardStores.push_back({ss.src, st.bytes, ss.c});
          else ok = false;
        }
        const std::size_t count = p.guardStores.size() - first;
        if (!ok || count > 0xFFFF) {
          p.guardStores.resize(first);
          break;
        }
        // A literal: memory that keeps its meaning (the alias at 0 shows other memory after a
        // remap, which plans anew only the blocks there).
        const uint8_t* h = at.kind == kK && !(at.c < kFlashSize && a >= kFlashSize) ? host(at.c, bytes) : nullptr;
        if (h) {
          uint32_t raw = 0;
          std::memcpy(&raw, h, bytes);
          p.guards.push_back({h, at.c, raw, static_cast<uint8_t>(bytes), static_cast<uint16_t>(first),
                              static_cast<uint16_t>(count)});
          s = {kK, 0, signExtend(raw, nd.arg) + nd.c};
        } else if (p.quickLoads.size() < Quick::kMaxLoads) {
          p.quickLoads.push_back({at.kind == kK ? Quick::kConst : at.src, nd.arg, static_cast<uint16_t>(first),
                                  static_cast<uint16_t>(count), at.c});
          s = {kValue, static_cast<uint8_t>(16 + p.quickLoads.size() - 1), nd.c};
        } else {
          p.guardStores.resize(first);
        }
        break;
      }
      case Node::Flags: case Node::Select: break;
      default: {
        const Shape& sa = sh[nd.a];
        if (nd.b == kUnknown) {
          if (sa.kind == kK) s = {kK, 0, arith(nd, sa.c, 0) + nd.c};
          else if (sa.kind == kValue && nd.op == Node::Add) s = {kValue, sa.src, sa.c + nd.c};
        } else if (sa.kind == kK && sh[nd.b].kind == kK) {
          s = {kK, 0, arith(nd, sa.c, sh[nd.b].c) + nd.c};
        }
        break;
      }
    }
    sh[x] = s;
  }
  auto use = [&](uint8_t src) {
    if (src < 16) p.quickRegs |= static_cast<uint16_t>(1u << src);
  };
  for (const AlignGuardStore& st : p.guardStores) use(st.src);
  for (const Machine::Impl::AlignQuickLoad& l : p.quickLoads) use(l.src);
  auto mayBeFlash = [](uint32_t v) { return (v >= kFlashBase && v - kFlashBase < kFlashSize) || v < kFlashSize; };
  for (const Check& c : p.checks) {
    Quick q;
    q.check = c;
    if (c.cond != 0xE && c.flags != kUnknown) {
      if (sh[c.flags].kind != kFlagsIn) return;
      q.onFlags = true;
    }
    if (c.node == kUnknown) {
      q.src = Quick::kNotFollowed;
    } else if (sh[c.node].kind == kValue) {
      q.src = sh[c.node].src;
      q.c = sh[c.node].c;
      use(q.src);
    } else if (sh[c.node].kind == kK) {
      const uint32_t v = q.c = sh[c.node].c;
      // A constant multiplier of one byte, an aligned access that no wait state can reach, a
      // store that reaches the block's code through neither view of RAM.
      if (c.mul && !arm::multiplyCycles(v, c.mul == 2)) continue;
      if (!c.mul && !c.patch && (!(v & c.mask) || v >= kRamBase + kRamSize) &&
          (!c.words || !flashWait || !mayBeFlash(v)))
        continue;
      if (c.patch) {
        // Kept where it reaches the block's own code (ownStore) or code in RAM seen so far
        // (noteCodeStore); else noted, should code be found there later.
        const uint32_t b0 = ramView(a), end = b0 + size;
        auto misses = [&](uint32_t sa) { return sa >= end || uint64_t{sa} + c.patch <= b0; };
        if (misses(v) && misses(v < kRamSize ? v + kRamBase : v)) {
          bool code = false;
          for (uint32_t x : {v, v < kRamSize ? v + kRamBase : v}) {
            if (x - kRamBase >= kRamSize) continue;
            const uint32_t off = x - kRamBase, last = std::min(off + c.patch - 1, kRamSize - 1);
            for (uint32_t w = off / 4; w <= last / 4; ++w) {
              code = code || codeWords[w];
              storeWords[w] = 1;
            }
          }
          if (!code) continue;
        }
      }
    } else {
      return;
    }
    if (c.patch) {
      q.kind = Quick::kPatch;
      q.ahead = ramView(a) + (c.index + 3u) * isz;
      q.end = ramView(a) + size;
      // A store's two checks, of its alignment and of the code it may reach, tested as one.
      Quick* prev = p.quickChecks.empty() ? nullptr : &p.quickChecks.back();
      if (prev && prev->kind == Quick::kAccess && !prev->patch && prev->check.index == c.index &&
          prev->src == q.src && prev->c == q.c && prev->onFlags == q.onFlags &&
          prev->check.cond == c.cond && prev->check.flags == c.flags) {
        prev->patch = c.patch;
        prev->ahead = q.ahead;
        prev->end = q.end;
        continue;
      }
    } else if (!c.mul && q.src != Quick::kNotFollowed) {
      q.kind = Quick::kAccess;
      q.waits = c.words && flashWait;
    }
    p.quickChecks.push_back(q);
  }
  p.quick = true;
  p.codeLo = ramView(a);
  p.codeHi = ramView(a) + size;
  planReaches(p);
}

void Machine::Impl::planReaches(AlignPlan& p) {
  p.reached = p.plain = p.regsOnly = false;
  p.reaches.clear();
  for (const Quick& q : p.quickChecks) {
    if ((q.kind != Quick::kAccess && q.kind != Quick::kPatch) || q.src == Quick::kNotFollowed) {
      p.reaches.clear();
      return;
    }
    AlignReach* r = nullptr;
    for (AlignReach& x : p.reaches)
      if (x.src == q.src) r = &x;
    const int64_t c = static_cast<int32_t>(q.c);
    const unsigned bytes = q.kind == Quick::kPatch ? q.check.patch : q.patch;
    if (!r) {
      p.reaches.push_back({q.src, 0xF, false, false, c, c + 1});
      r = &p.reaches.back();
    }
    for (unsigned low = 0; low < 4; ++low)
      if ((low + q.c) & q.check.mask) r->aligned &= static_cast<uint8_t>(~(1u << low));
    r->waits = r->waits || (q.kind == Quick::kAccess && q.waits);
    r->stores = r->stores || bytes != 0;
    r->lo = std::min(r->lo, c);
    r->hi = std::max(r->hi, c + std::max(bytes, 1u));
  }
  p.reached = p.plain = true;
  p.regsOnly = p.quickLoads.empty() &&
               std::all_of(p.reaches.begin(), p.reaches.end(), [](const AlignReach& r) { return r.src < 16; }) &&
               std::all_of(p.guardStores.begin(), p.guardStores.end(),
                           [](const AlignGuardStore& st) { return st.src < 16; });
}

bool Machine::Impl::reachWindow(const AlignPlan& p, const AlignReach& r, uint32_t v) const {
  // What a check would act on: flash (for wait states), and for stores the block's own code
  // through either view of RAM (a store there cuts the block, or has its next entry compare its
  // code) and any code in RAM seen so far (noteCodeStore, with its views and wrap-around).
  constexpr int64_t k4G = int64_t{1} << 32;
  int64_t regions[8][2];
  unsigned n = 0;
  auto region = [&](int64_t lo, int64_t size) {
    if (size > 0) {
      regions[n][0] = lo;
      regions[n][1] = lo + size;
      ++n;
    }
  };
  if (r.waits) {
    region(kFlashBase, kFlashSize);
    if (!remap) region(0, kFlashSize);
  }
  if (r.stores) {
    const int64_t code = int64_t{p.codeHi} - p.codeLo;
    region(p.codeLo, code);
    if (remap) region(int64_t{p.codeLo} - kRamBase, code);
    if (!codeCompare) {
      region(codeFrom, codeSpan);
      if (remap) {
        region(int64_t{codeFrom} - kRamBase, codeSpan);
        region(int64_t{codeFrom} - kRamBase + k4G, codeSpan);
      }
    }
  }
  // Values whose accesses [v + lo, v + hi) neither wrap around nor meet a region.
  int64_t lo = std::max<int64_t>(0, -r.lo), hi = std::min<int64_t>(k4G - 1, k4G - r.hi);
  const int64_t x = v;
  if (x < lo || x > hi) return false;
  for (unsigned k = 0; k < n; ++k) {
    const int64_t below = regions[k][0] - r.hi, above = regions[k][1] - r.lo;  // the values between meet it
    if (x > below && x < above) return false;
    if (x <= below) hi = std::min(hi, below);
    else lo = std::max(lo, above);
  }
  r.winLo = static_cast<uint32_t>(lo);
  r.winSpan = static_cast<uint32_t>(hi - lo);
  r.winGen = reachGen;
  r.winRemap = remap;
  return true;
}

bool Machine::Impl::applyCheck(const Check& c, bool known, uint32_t addr, const BlockEntry& e,
                               uint32_t a, Cycles& extra, bool alignment) {
  const uint32_t isz = e.thumb ? 2 : 4;
  if (waitsOnly && (c.mul || c.patch || !known)) return false;
  if (c.mul) {  // the multiplier's further bytes, a cycle each
    if (!known) return false;
    const unsigned more = arm::multiplyCycles(addr, c.mul == 2);
    if (more) {
      extra += more;
      waitAt.emplace_back(c.index, static_cast<uint16_t>(more));
    }
    return false;
  }
  if (c.patch) {  // a store into the code ahead in this block: the rest runs anew after it
    // RAM seen at 0 is the same memory: compare at its RAM address.
    auto ramView = [&](uint32_t x) { return remap && x < kRamSize ? x + kRamBase : x; };
    const uint32_t sa = ramView(addr), b0 = ramView(a);
    const uint32_t ahead = b0 + (c.index + 3u) * isz, end = b0 + e.size();
    if (!known || sa >= end || uint64_t{sa} + c.patch <= ahead) return false;
    until = a + (c.index + 1u) * isz;
    cutBlock = a;
    stopBeforeBlock(a);
    return true;
  }
  if (!known) {
    // Not followed: run up to the access, which then starts a block of its own, where its
    // address is a register's: its alignment is checked and its flash wait states counted
    // there. (Strict mode's memory hook sees the alignment of every access, not its wait
    // states.) At the block's start the instruction runs alone with the memory hook on.
    const bool aligns = c.mask != 0 && alignment;
    if (!aligns && (c.words == 0 || flashWait == 0 || c.index == 0)) return false;
    if (c.index == 0) alignStepPending = true;
    until = a + (c.index ? c.index : 1u) * isz;
    cutBlock = a;
    stopBeforeBlock(a);
    return true;
  }
  if (c.words && flashWait && inFlash(addr)) {
    extra += Cycles{flashWait} * c.words;
    waitAt.emplace_back(c.index, static_cast<uint16_t>(flashWait * c.words));
  }
  // Peripherals see the access on the bus, which handles it itself.
  if (!alignment || !(addr & c.mask) || addr >= kRamBase + kRamSize) return false;
  if (c.index == 0) {  // this instruction alone, with the memory hook on
    alignStepPending = true;
    until = a + isz;
  } else {  // up to it first
    until = a + c.index * isz;
  }
  cutBlock = a;
  stopBeforeBlock(a);
  return true;
}

bool Machine::Impl::alignCheck(const BlockEntry& e, uint32_t a, Cycles& extra, bool alignment) {
  const Plan& p = alignPlans[(a >> 1) & (kBlockCacheSize - 1)];
  waitAt.clear();
  if (p.plain) {
    // The rule, tested first: no value's checks reach anything, the literals hold, and no
    // store of the block reaches one of them.
    auto reg = [this](unsigned k) {
      if (!((regValid >> k) & 1u)) {
        uc_reg_read(uc, kRegIds[k], &regCache[k]);
        regValid |= 1u << k;
      }
      return regCache[k];
    };
    uint32_t loaded[Quick::kMaxLoads];
    auto value = [&](uint8_t src) { return src < 16 ? reg(src) : src < Quick::kConst ? loaded[src - 16] : 0; };
    // Whether no earlier store of the block reaches the word.
    auto missed = [&](uint32_t addr, unsigned bytes, uint16_t first, uint16_t count) {
      for (uint32_t k = first; k < uint32_t{first} + count; ++k) {
        const AlignGuardStore& st = p.guardStores[k];
        if (overlaps(value(st.src) + st.c, st.bytes, addr, bytes)) return false;
      }
      return true;
    };
    bool clear = true;
    for (std::size_t k = 0; clear && k < p.quickLoads.size(); ++k) {
      const AlignQuickLoad& l = p.quickLoads[k];
      const uint32_t addr = value(l.src) + l.c;
      const unsigned bytes = l.arg & 7;
      const uint8_t* h = missed(addr, bytes, l.first, l.count) ? host(addr, bytes) : nullptr;
      clear = h != nullptr;
      loaded[k] = h ? signExtend(hostValue(h, bytes), l.arg) : 0;
    }
    for (auto g = p.guards.begin(); clear && g != p.guards.end(); ++g)
      clear = hostValue(g->at, g->bytes) == g->raw && missed(g->addr, g->bytes, g->first, g->count);
    for (auto r = p.reaches.begin(); clear && r != p.reaches.end(); ++r) {
      const uint32_t v = value(r->src);
      clear = ((r->aligned >> (v & 3u)) & 1u) &&
              (__builtin_expect(v - r->winLo <= r->winSpan && r->winGen == reachGen && r->winRemap == remap, 1) ||
               reachWindow(p, *r, v));
    }
    if (clear) return false;
  }
  return checkPlan(p, e, a, extra, alignment);
}

bool Machine::Impl::checkPlan(const Plan& p, const BlockEntry& e, uint32_t a, Cycles& extra, bool alignment) {
  if (p.quick) {
    uint32_t val[Quick::kValues];
    val[Quick::kConst] = val[Quick::kNotFollowed] = 0;
    for (uint32_t m = p.quickRegs; m; m &= m - 1) {
      const unsigned r = static_cast<unsigned>(__builtin_ctz(m));
      val[r] = rd(kRegIds[r]);
    }
    auto value = [&](uint8_t src, uint32_t c) { return val[src] + c; };
    // Whether no earlier store of the block reaches the word (else: evaluated in full).
    auto missed = [&](uint32_t addr, unsigned bytes, uint16_t first, uint16_t count) {
      for (uint32_t k = first; k < uint32_t{first} + count; ++k) {
        const Machine::Impl::AlignGuardStore& st = p.guardStores[k];
        if (overlaps(value(st.src, st.c), st.bytes, addr, bytes)) return false;
      }
      return true;
    };
    bool hold = true;
    uint32_t* loaded = val + 16;
    for (const Machine::Impl::AlignQuickLoad& l : p.quickLoads) {
      const uint32_t addr = value(l.src, l.c);
      const unsigned bytes = l.arg & 7;
      const uint8_t* h = missed(addr, bytes, l.first, l.count) ? host(addr, bytes) : nullptr;
      hold = h != nullptr;
      if (!hold) break;
      *loaded++ = signExtend(hostValue(h, bytes), l.arg);
    }
    if (hold) {
      for (const Machine::Impl::AlignGuard& g : p.guards) {
        hold = hostValue(g.at, g.bytes) == g.raw && missed(g.addr, g.bytes, g.first, g.count);
        if (!hold) break;
      }
    }
    if (hold) {
      // The common outcome of each check tested here; applyCheck for anything more. A store
      // that may reach the block's own code anywhere (for its next pass) is noted: ownStore.
      auto missesCode = [&](const Quick& q, uint32_t x, unsigned bytes) {
        const uint32_t sa = remap && x < kRamSize ? x + kRamBase : x;
        return sa >= q.end || uint64_t{sa} + bytes <= q.ahead;
      };
      // A store, whether or not its condition passes now (it may on a next pass).
      auto noteStore = [&](const Quick& q, uint32_t x, unsigned bytes) {
        if (!codeCompare) {
          if (q.src == Quick::kNotFollowed) requestCompare();
          else noteCodeStore(x, bytes);
          return;
        }
        const uint32_t sa = remap && x < kRamSize ? x + kRamBase : x;
        if (q.src == Quick::kNotFollowed || (sa < q.end && uint64_t{sa} + bytes > q.end - e.size()))
          ownStore = true;
      };
      for (const Quick& q : p.quickChecks) {
        if (q.kind == Quick::kPatch) noteStore(q, val[q.src] + q.c, q.check.patch);
        else if (q.patch) noteStore(q, val[q.src] + q.c, q.patch);
        if (q.onFlags && !arm::conditionPasses(uint32_t{q.check.cond} << 28, cpsr() & 0xF0000000u))
          continue;
        const uint32_t x = val[q.src] + q.c;
        if (q.kind == Quick::kAccess) {
          if (!(x & q.check.mask) && (!q.waits || !(x - kFlashBase < kFlashSize || (!remap && x < kFlashSize))) &&
              (!q.patch || missesCode(q, x, q.patch)))
            continue;
          if (applyCheck(q.check, true, x, e, a, extra, alignment)) return true;
          if (q.patch) {
            Check code{};
            code.index = q.check.index;
            code.patch = q.patch;
            if (applyCheck(code, true, x, e, a, extra, alignment)) return true;
          }
          continue;
        }
        if (q.kind == Quick::kPatch && missesCode(q, x, q.check.patch)) continue;
        if (applyCheck(q.check, q.src != Quick::kNotFollowed, x, e, a, extra, alignment)) return true;
      }
      return false;
    }
  }
  ownStore = true;  // not worked out here: the block's next entry compares its code
  return fullCheck(p, e, a, extra, alignment);
}

bool Machine::Impl::fullCheck(const Plan& p, const BlockEntry& e, uint32_t a, Cycles& extra, bool alignment) {
  const std::size_t n = p.nodes.size();
  if (alignValues.size() < n) {
    alignValues.resize(n);
    alignBad.resize(n);
  }
  uint32_t* v = alignValues.data();
  uint8_t* bad = alignBad.data();
  uint32_t regs[16];
  uint32_t have = 0;
  std::size_t done = 0;
  auto read = [&](uint32_t addr, unsigned bytes, uint32_t* out) {
    const uint8_t* h = host(addr, bytes);
    if (!h) return false;
    uint32_t w = 0;
    std::memcpy(&w, h, bytes);
    *out = w;
    return true;
  };
  auto eval = [&](std::size_t upto) {
    for (; done < upto; ++done) {
      const Node& nd = p.nodes[done];
      uint32_t x = 0;
      uint8_t b = 0;
      const uint32_t va = nd.op >= Node::Load && nd.a != kUnknown ? v[nd.a] : 0;
      const uint32_t vb = nd.op > Node::Load && nd.b != kUnknown ? v[nd.b] : 0;
      if (nd.op >= Node::Load && nd.op != Node::Select)
        b = (nd.a != kUnknown && bad[nd.a]) || (nd.op > Node::Load && nd.b != kUnknown && bad[nd.b]) ||
            (nd.f != kUnknown && bad[nd.f]);
      switch (nd.op) {
        case Node::Select: {
          const bool pass = !bad[nd.f] && arm::conditionPasses(uint32_t{nd.arg} << 28, v[nd.f]);
          const uint16_t pick = pass ? nd.a : nd.b;
          x = v[pick];
          b = bad[nd.f] || bad[pick];
          break;
        }
        case Node::Flags: {
          uint32_t r = 0, cv = 0;
          if (nd.arg == 0) {
            r = va - vb;
            cv = (va >= vb ? 1u << 29 : 0) | ((((va ^ vb) & (va ^ r)) >> 31) << 28);
          } else if (nd.arg == 1) {
            r = va + vb;
            cv = (r < va ? 1u << 29 : 0) | (((~(va ^ vb) & (va ^ r)) >> 31) << 28);
          } else {
            r = va;
            cv = v[nd.f] & 0x30000000u;
          }
          x = (r & 0x80000000u) | (r == 0 ? 1u << 30 : 0) | cv;
          break;
        }
        case Node::Const: x = 0; break;
        case Node::Input:
          if (nd.arg == 16) {
            x = cpsr() & 0xF0000000u;
            break;
          }
          if (!((have >> nd.arg) & 1u)) {
            regs[nd.arg] = rd(kRegIds[nd.arg]);
            have |= 1u << nd.arg;
          }
          x = regs[nd.arg];
          break;
        case Node::Load: {
          if (b) break;
          const unsigned bytes = nd.arg & 7;
          bool forwarded = false;
          for (uint16_t s = nd.stores; s-- > 0;) {
            const Machine::Impl::AlignStore& st = p.stores[s];
            const uint32_t sa = v[st.addr];
            if (bad[st.addr]) { b = 1; break; }
            if (!overlaps(sa, st.bytes, va, bytes)) continue;
            if (sa == va && st.bytes == bytes && st.value != kUnknown && !bad[st.value]) {
              x = v[st.value];
              forwarded = true;
            } else {
              b = 1;
            }
            break;
          }
          if (b || forwarded) break;
          if (!read(va, bytes, &x)) { b = 1; break; }
          x = signExtend(x, nd.arg);
          break;
        }
        default: x = arith(nd, va, vb); break;
      }
      v[done] = x + nd.c;
      bad[done] = b;
    }
  };
  for (const Check& c : p.checks) {
    if (c.patch && !codeCompare) {  // a store, whether or not its condition passes now
      if (c.node == kUnknown) {
        requestCompare();
      } else {
        eval(static_cast<std::size_t>(c.node) + 1);
        if (bad[c.node]) requestCompare();
        else noteCodeStore(v[c.node], c.patch);
      }
    }
    if (c.cond != 0xE && c.flags != kUnknown) {  // a conditional access that does not execute
      eval(static_cast<std::size_t>(c.flags) + 1);
      if (!bad[c.flags] && !arm::conditionPasses(uint32_t{c.cond} << 28, v[c.flags])) continue;
    }
    bool known = c.node != kUnknown;
    uint32_t addr = 0;
    if (known) {
      eval(static_cast<std::size_t>(c.node) + 1);
      known = !bad[c.node];
      addr = v[c.node];
    }
    if (applyCheck(c, known, addr, e, a, extra, alignment)) return true;
  }
  return false;
}

void Machine::Impl::beginAlignStep() {
  if (!alignStepPending) return;
  alignStepPending = false;
  if (alignHook) return;  // strict mode has the hook on already
  setAlignmentChecks(true);
  alignStepping = true;
}

void Machine::Impl::endAlignStep() {
  if (!alignStepping) return;
  alignStepping = false;
  setAlignmentChecks(false);
}

}  // namespace zs
