#include "core/cpu.h"

namespace zs::arm {
namespace {

unsigned popcount16(uint32_t v) { return static_cast<unsigned>(__builtin_popcount(v & 0xFFFF)); }

bool isMultiply(uint32_t i) { return (i & 0x0F0000F0) == 0x00000090; }
bool isSwap(uint32_t i) { return (i & 0x0FB00FF0) == 0x01000090; }
bool isHalfwordTransfer(uint32_t i) {
  return (i & 0x0E000090) == 0x00000090 && (i & 0x60) != 0;
}
bool isBx(uint32_t i) { return (i & 0x0FFFFFF0) == 0x012FFF10; }
bool isPsrTransfer(uint32_t i) {  // MRS / MSR (register form)
  return (i & 0x0F900000) == 0x01000000 && (i & 0x90) != 0x90;
}

}  // namespace

uint32_t cycles(uint32_t i) {
  const unsigned rd = (i >> 12) & 0xF;
  if ((i >> 28) == 0xF) return 3;  // ARMv5 unconditional space (BLX, PLD): not ARMv4T
  switch ((i >> 25) & 7) {
    case 0: {
      if (isMultiply(i)) {
        const bool longMul = i & (1u << 23), accumulate = i & (1u << 21);
        return (longMul ? 4 : 3) + (accumulate ? 1 : 0);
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
      if (rd == 15 && !(op >= 8 && op <= 11)) c += 2;
      return c;
    }
    case 1: {
      const unsigned op = (i >> 21) & 0xF;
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

MemOperand decodeMem(uint32_t i) {
  MemOperand m;
  if ((i >> 28) == 0xF) return m;
  const unsigned cls = (i >> 25) & 7;
  m.rn = (i >> 16) & 0xF;
  m.load = i & (1u << 20);
  m.pre = i & (1u << 24);
  m.up = i & (1u << 23);
  if (cls == 2 || cls == 3) {
    if (cls == 3 && (i & 0x10)) return m;
    m.kind = MemOperand::Single;
    m.size = (i & (1u << 22)) ? 1 : 4;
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
      m.load = true;
      m.pre = false;
      m.size = (i & (1u << 22)) ? 1 : 4;
      return m;
    }
    if (isHalfwordTransfer(i)) {
      m.kind = MemOperand::Single;
      m.size = 2;
      if (!m.load && (i & 0x60) != 0x20) m.size = 4;  // LDRD/STRD encodings (not ARMv4T)
      else if (((i >> 5) & 3) == 2) m.size = 1;         // LDRSB
      if (i & (1u << 22)) {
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
      return rn + static_cast<uint32_t>(m.multipleStart);
    case MemOperand::Swap:
      return rn;
    case MemOperand::Single: {
      if (!m.pre) return rn;
      uint32_t off = m.imm;
      if (m.regOffset) {
        const unsigned a = m.shiftAmount;
        switch (m.shiftType) {
          case 0: off = rmValue << a; break;
          case 1: off = a == 0 ? 0 : rmValue >> a; break;
          case 2: off = static_cast<uint32_t>(static_cast<int32_t>(rmValue) >> (a == 0 ? 31 : a)); break;
          default: off = a == 0 ? rmValue >> 1 : (rmValue >> a) | (rmValue << (32 - a)); break;
        }
      }
      return m.up ? rn + off : rn - off;
    }
    default:
      return 0;
  }
}

}  // namespace zs::arm
