// Where the architecture leaves a result to the implementation and the engine chooses
// differently from the ARM7TDMI: a store of PC writes the instruction's address + 12 (the
// engine: + 8), a data-processing instruction with a register-specified shift reads PC as its
// address + 12 (the pipeline has moved on by the shift's extra cycle), and an STM with
// write-back whose base is in the list but not first stores the written-back base (the
// write-back happens after the first word). Such an instruction runs alone in the engine; the
// registers before it are kept, and afterwards the stored words or the result are put right.
#include <cstring>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {
namespace {

constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

// A shift by a register (its low byte), with the carry out, as the ARM does it.
uint32_t shiftByRegister(uint32_t v, unsigned type, uint32_t amount, bool& carry) {
  amount &= 0xFF;
  if (amount == 0) return v;
  switch (type) {
    case 0:  // lsl
      if (amount < 32) { carry = (v >> (32 - amount)) & 1u; return v << amount; }
      carry = amount == 32 ? (v & 1u) : false;
      return 0;
    case 1:  // lsr
      if (amount < 32) { carry = (v >> (amount - 1)) & 1u; return v >> amount; }
      carry = amount == 32 ? (v >> 31) : false;
      return 0;
    case 2:  // asr
      if (amount < 32) {
        carry = (v >> (amount - 1)) & 1u;
        return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
      }
      carry = v >> 31;
      return carry ? ~0u : 0u;
    default: {  // ror
      const unsigned r = amount & 31;
      if (r == 0) { carry = v >> 31; return v; }
      carry = (v >> (r - 1)) & 1u;
      return (v >> r) | (v << (32 - r));
    }
  }
}

}  // namespace

void Machine::Impl::captureArm7Fix(uint32_t pc) {
  if (!arm7fix.armed || arm7fix.pc != pc) return;
  arm7fix.ran = true;
  for (unsigned k = 0; k < 15; ++k) arm7fix.r[k] = rd(kRegIds[k]);
  arm7fix.r[15] = pc;
  arm7fix.cpsr = cpsr();
}

void Machine::Impl::applyArm7Fix() {
  const Arm7Fix& f = arm7fix;
  const uint32_t i = word(f.pc);
  if (!arm::needsArm7Fix(i) || !arm::conditionPasses(i, f.cpsr)) return;
  auto regAt = [&](unsigned q, uint32_t pcValue) { return q == 15 ? pcValue : f.r[q]; };
  auto put = [&](uint32_t addr, uint32_t value, unsigned bytes) {
    if (uint8_t* h = host(addr, bytes)) std::memcpy(h, &value, bytes);
  };
  const unsigned cls = (i >> 25) & 7;
  const arm::MemOperand m = arm::decodeMem(i);
  if (m.kind == arm::MemOperand::Single) {  // str pc: the word (or byte) it stored
    const uint32_t rm = m.regOffset ? regAt(m.rm, f.pc + 8) : 0;
    const uint32_t ea = arm::effectiveAddress(m, regAt(m.rn, f.pc + 8), rm);
    if (m.size == 4) put(ea & ~3u, f.pc + 12, 4);
    else put(ea, (f.pc + 12) & 0xFF, 1);
    return;
  }
  if (m.kind == arm::MemOperand::Multiple) {
    const uint32_t base = f.r[m.rn];
    const uint32_t start = arm::effectiveAddress(m, base, 0) & ~3u;
    unsigned j = 0;
    for (unsigned q = 0; q < 16; ++q) {
      if (!((i >> q) & 1u)) continue;
      if (q == 15) put(start + 4 * j, f.pc + 12, 4);
      else if (q == m.rn && j > 0 && m.writeBack) put(start + 4 * j, arm::writtenBackBase(m, base, 0), 4);
      ++j;
    }
    return;
  }
  if (cls != 0) return;
  // Data processing, shifted by a register, reading PC as + 12.
  const unsigned op = (i >> 21) & 0xF, rd = (i >> 12) & 0xF, rn = (i >> 16) & 0xF;
  const bool s = i & (1u << 20);
  bool carry = f.cpsr & kC;
  const uint32_t op2 = shiftByRegister(regAt(i & 0xF, f.pc + 12), (i >> 5) & 3,
                                       f.r[(i >> 8) & 0xF], carry);
  const uint32_t a = regAt(rn, f.pc + 12);
  const uint32_t cin = (f.cpsr & kC) ? 1u : 0u;
  uint64_t wide = 0;
  bool arith = true;
  uint32_t x = 0, y = 0;  // the adder's inputs, for V
  switch (op) {
    case 0x0: case 0x8: wide = a & op2; arith = false; break;
    case 0x1: case 0x9: wide = a ^ op2; arith = false; break;
    case 0x2: case 0xA: x = a; y = ~op2; wide = uint64_t{x} + y + 1; break;
    case 0x3: x = op2; y = ~a; wide = uint64_t{x} + y + 1; break;
    case 0x4: case 0xB: x = a; y = op2; wide = uint64_t{x} + y; break;
    case 0x5: x = a; y = op2; wide = uint64_t{x} + y + cin; break;
    case 0x6: x = a; y = ~op2; wide = uint64_t{x} + y + cin; break;
    case 0x7: x = op2; y = ~a; wide = uint64_t{x} + y + cin; break;
    case 0xC: wide = a | op2; arith = false; break;
    case 0xD: wide = op2; arith = false; break;
    case 0xE: wide = a & ~op2; arith = false; break;
    default: wide = ~op2 & 0xFFFFFFFFu; arith = false; break;
  }
  const uint32_t result = static_cast<uint32_t>(wide);
  if (!(op >= 8 && op <= 11)) wr(kRegIds[rd], result);
  if (s) {
    uint32_t ps = cpsr() & 0x0FFFFFFFu;
    ps |= result & kN;
    if (result == 0) ps |= kZ;
    if (arith) {
      if (wide >> 32) ps |= kC;
      if (((x ^ result) & (y ^ result)) >> 31) ps |= kV;
    } else {
      if (carry) ps |= kC;
      ps |= f.cpsr & kV;
    }
    wr(UC_ARM_REG_CPSR, ps);
  }
}

}  // namespace zs
