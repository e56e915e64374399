// Unaligned word and halfword accesses to flash and RAM outside strict mode. The engine has no
// alignment check, and a memory hook would send every access down its slow path, so the
// alignment is worked out per block instead: when a block is translated, each load or store
// whose address is a constant, or a register at the block's start plus a constant, gets a
// check. At the block's start the checks read those registers (a block that loops back to
// itself with its bases moved by multiples of 4 is checked once, on entry). An access found
// unaligned is run on its own with the memory hook on (the same ARMv4 handling and report
// as in strict mode), and the hook is taken off again.
// Not checked: bases that SP gives (kept aligned by any ARM code) and bases loaded or computed
// within the block in ways the scan does not follow.
#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {
namespace {

// What the scan knows of a register: nothing, a constant, or a register at the block's start
// plus a constant.
struct Val {
  enum Kind : uint8_t { Unknown, Known, Input } kind = Unknown;
  uint8_t reg = 0;
  uint32_t c = 0;
  Val plus(uint32_t d) const {
    Val v = *this;
    v.c += d;
    return v;
  }
};

Val known(uint32_t c) { return Val{Val::Known, 0, c}; }

}  // namespace

void Machine::Impl::findAlignChecks(BlockEntry& e, uint32_t a, uint32_t n, bool thumb) {
  std::vector<AlignCheck>& checks = alignChecks[(a >> 1) & (kBlockCacheSize - 1)];
  checks.clear();
  e.align = 0;
  Val r[16];
  for (unsigned k = 0; k < 16; ++k) r[k] = Val{Val::Input, static_cast<uint8_t>(k), 0};
  const uint32_t isz = thumb ? 2 : 4;
  auto unknown = [&](unsigned k) { r[k] = Val{}; };
  auto readable = [&](uint32_t addr) { return host(addr & ~3u, 4) != nullptr; };
  auto check = [&](uint32_t k, const Val& addr, uint32_t mask) {
    if (addr.kind == Val::Unknown || (addr.kind == Val::Input && addr.reg == 13)) return;
    if (addr.kind == Val::Known && !(addr.c & mask)) return;  // aligned for good
    AlignCheck c;
    c.index = static_cast<uint16_t>(k);
    c.reg = addr.kind == Val::Known ? AlignCheck::kConstant : addr.reg;
    c.mask = static_cast<uint8_t>(mask);
    c.offset = addr.c;
    checks.push_back(c);
  };
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t ia = a + k * isz;
    if (thumb) {
      const uint16_t i = half(ia);
      const arm::MemOperand m = arm::decodeThumbMem(i);
      const unsigned lo = i & 7, mid = (i >> 3) & 7, hi8 = (i >> 8) & 7;
      if (m.kind == arm::MemOperand::Single) {
        Val off = known(m.imm);
        if (m.regOffset) off = r[m.rm].kind == Val::Known ? r[m.rm] : Val{};
        const Val base = m.thumbPcBase ? known((ia + 4) & ~3u) : r[m.rn];
        Val addr{};
        if (off.kind == Val::Known && base.kind != Val::Unknown) addr = base.plus(off.c);
        if (m.size > 1) check(k, addr, m.size - 1);
        if (m.load) {
          if (m.thumbPcBase && readable(addr.c)) r[m.rd] = known(word(addr.c));
          else unknown(m.rd);
        }
        continue;
      }
      if (m.kind == arm::MemOperand::Multiple) {
        check(k, r[m.rn], 3);
        const bool inList = m.rn < 8 && ((i >> m.rn) & 1u);
        if (m.load)
          for (unsigned q = 0; q < 8; ++q)
            if (i & (1u << q)) unknown(q);
        if (m.rn == 13) r[13] = r[13].plus(m.load ? 4u * m.count : 0u - 4u * m.count);
        else if (!(m.load && inList)) r[m.rn] = r[m.rn].plus(4u * m.count);
        continue;
      }
      switch (i >> 11) {
        case 0x00:  // lsl rd, rs, #imm: #0 is a move
          if (((i >> 6) & 0x1F) == 0) r[lo] = r[mid];
          else unknown(lo);
          break;
        case 0x03:  // add/sub rd, rs, rn or #imm3
          if (i & 0x0400) r[lo] = r[mid].plus((i & 0x0200) ? 0u - ((i >> 6) & 7u) : (i >> 6) & 7u);
          else unknown(lo);
          break;
        case 0x04: r[hi8] = known(i & 0xFF); break;  // mov rd, #imm8
        case 0x05: break;                              // cmp
        case 0x06: r[hi8] = r[hi8].plus(i & 0xFF); break;
        case 0x07: r[hi8] = r[hi8].plus(0u - (i & 0xFFu)); break;
        case 0x08:
          if ((i & 0xFC00) == 0x4000) {  // ALU: tst, cmp, cmn write nothing
            const unsigned op = (i >> 6) & 0xF;
            if (op != 0x8 && op != 0xA && op != 0xB) unknown(lo);
          } else {  // hi register operations
            const unsigned op = (i >> 8) & 3;
            const unsigned rd = (i & 7) | ((i >> 4) & 8), rm = (i >> 3) & 0xF;
            if (op == 2) r[rd] = rm == 15 ? known(ia + 4) : r[rm];
            else if (op == 0) unknown(rd);
          }
          break;
        case 0x14: r[hi8] = known(((ia + 4) & ~3u) + (i & 0xFFu) * 4u); break;  // add rd, pc
        case 0x15: r[hi8] = r[13].plus((i & 0xFFu) * 4u); break;              // add rd, sp
        case 0x16: case 0x17:
          if ((i & 0xFF00) == 0xB000)
            r[13] = r[13].plus((i & 0x80) ? 0u - (i & 0x7Fu) * 4u : (i & 0x7Fu) * 4u);
          else
            for (unsigned q = 0; q < 16; ++q) unknown(q);
          break;
        case 0x1E: case 0x1F: unknown(14); break;  // bl
        default:
          if ((i >> 13) != 0x6 && (i >> 12) != 0xD && (i >> 11) != 0x1C)  // not a branch
            for (unsigned q = 0; q < 16; ++q) unknown(q);
          break;
      }
      continue;
    }
    const uint32_t i = word(ia);
    const bool always = (i >> 28) == 0xE;
    const unsigned rd = (i >> 12) & 0xF, rn = (i >> 16) & 0xF;
    const arm::MemOperand m = arm::decodeMem(i);
    auto regVal = [&](unsigned q) { return q == 15 ? known(ia + 8) : r[q]; };
    if (m.kind == arm::MemOperand::Single || m.kind == arm::MemOperand::Swap) {
      Val base = regVal(m.rn);
      Val addr{}, back{};
      const Val rmv = m.regOffset ? regVal(m.rm) : known(0);
      if (base.kind != Val::Unknown && rmv.kind == Val::Known) {
        addr = base.plus(arm::effectiveAddress(m, 0, rmv.c));
        back = base.plus(arm::writtenBackBase(m, 0, rmv.c));
      }
      if (m.size > 1) check(k, addr, m.size - 1);
      if (m.writeBack) r[m.rn] = always ? back : Val{};
      if (m.load) {
        if (always && m.kind == arm::MemOperand::Single && m.rn == 15 && m.size == 4 &&
            !m.writeBack && addr.kind == Val::Known && readable(addr.c) && !(addr.c & 3))
          r[m.rd] = known(word(addr.c));
        else
          unknown(m.rd);
      }
      continue;
    }
    if (m.kind == arm::MemOperand::Multiple) {
      check(k, regVal(m.rn), 3);
      const bool inList = (i >> m.rn) & 1u;
      if (m.load)
        for (unsigned q = 0; q < 16; ++q)
          if (i & (1u << q)) unknown(q);
      if (m.writeBack && !(m.load && inList))
        r[m.rn] = always ? r[m.rn].plus(arm::writtenBackBase(m, 0, 0)) : Val{};
      else if (m.writeBack)
        unknown(m.rn);
      continue;
    }
    const unsigned cls = (i >> 25) & 7;
    if ((cls == 0 || cls == 1) && (i >> 28) != 0xF && !(cls == 0 && (i & 0x90) == 0x90) &&
        !((i & 0x0F900000) == 0x01000000)) {  // data processing (not MRS/MSR, BX and the like)
      const unsigned op = (i >> 21) & 0xF;
      if (op >= 8 && op <= 11) continue;  // tst, teq, cmp, cmn
      Val op2{};
      if (cls == 1) {
        const unsigned rot = 2 * ((i >> 8) & 0xF);
        const uint32_t imm = i & 0xFF;
        op2 = known(rot ? (imm >> rot) | (imm << (32 - rot)) : imm);
      } else if ((i & 0xFF0) == 0) {  // a register, unshifted
        op2 = regVal(i & 0xF);
      }
      Val out{};
      if (op == 0xD) out = op2;  // mov
      else if ((op == 0x4 || op == 0x2) && op2.kind == Val::Known && regVal(rn).kind != Val::Unknown)
        out = regVal(rn).plus(op == 0x4 ? op2.c : 0u - op2.c);  // add, sub
      r[rd] = always ? out : Val{};
      continue;
    }
    if (cls == 5) {  // b, bl
      if (i & (1u << 24)) unknown(14);
      continue;
    }
    if ((i & 0x0FFFFFF0) == 0x012FFF10) continue;  // bx
    if ((i & 0x0FB00000) == 0x03200000 || ((i & 0x0FB000F0) == 0x01200000)) continue;  // msr
    for (unsigned q = 0; q < 16; ++q) unknown(q);  // anything else: forget it all
  }
  if (checks.empty()) return;
  e.align = 1;
  // Looping back to its own start, the block sees its bases moved by what it added to them.
  bool invariant = true;
  for (const AlignCheck& c : checks) {
    if (c.reg == AlignCheck::kConstant) continue;
    const Val& v = r[c.reg];
    if (v.kind != Val::Input || v.reg != c.reg || (v.c & 3u)) invariant = false;
  }
  if (invariant) e.align = 2;
}

bool Machine::Impl::alignCheck(const BlockEntry& e, uint32_t a) {
  const std::vector<AlignCheck>& checks = alignChecks[(a >> 1) & (kBlockCacheSize - 1)];
  uint32_t regs[16];
  uint32_t have = 0;
  for (const AlignCheck& c : checks) {
    uint32_t base = 0;
    if (c.reg != AlignCheck::kConstant) {
      if (!((have >> c.reg) & 1u)) {
        regs[c.reg] = rd(kRegIds[c.reg]);
        have |= 1u << c.reg;
      }
      base = regs[c.reg];
    }
    const uint32_t addr = base + c.offset;
    // Peripherals see the access on the bus, which handles it itself.
    if (!(addr & c.mask) || addr >= kRamBase + kRamSize) continue;
    const uint32_t isz = e.thumb ? 2 : 4;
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
