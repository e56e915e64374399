// Which instruction of the current block made an access, and at which cycle it started.
//
// The engine tells an access's address but not its instruction. The registers and flags are up
// to date at the access, so the block is decoded from the last matched instruction on: the first
// load/store whose condition passes and whose operand, computed from the current registers,
// covers the address is the one. Timing inside a block is worked out here too, only when an
// access, a fault or a cut needs it; the block hook itself only adds the block's sum.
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
}  // namespace

inline const BlockDetail& Machine::Impl::detail() {
  BlockDetail& d = details[(cur->addr() >> 1) & (kDetailCacheSize - 1)];
  const bool thumb = cur->thumb;
  if (__builtin_expect(d.key == cur->key && d.gen == detailGen && d.code != nullptr, 1) &&
      insnAt(d.code, thumb) == d.first &&
      insnAt(d.code + cur->size() - insnSize(), thumb) == d.last)
    return d;
  return decodeDetail(d);
}

const BlockDetail& Machine::Impl::decodeDetail(BlockDetail& d) {
  const bool thumb = cur->thumb;
  const uint32_t isz = insnSize();
  d.key = cur->key;
  d.gen = detailGen;
  d.code = host(cur->addr(), cur->size());
  d.first = d.code ? insnAt(d.code, thumb) : 0;
  d.last = d.code ? insnAt(d.code + cur->size() - isz, thumb) : 0;
  d.mems.clear();
  d.prefix.clear();
  d.memFrom.clear();
  const uint32_t n = cur->size() / isz;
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
    BlockDetail::Mem mi{k, insn, thumb || (insn >> 28) == 0xE, !m.regOffset, 0, m};
    // Without an offset register the address is the base plus a constant (the base's value
    // plus what the operand adds to 0); PC as the base reads the instruction's address + 8
    // (Thumb: + 4, word-aligned).
    if (mi.plain)
      mi.disp = m.rn == 15 ? arm::effectiveAddress(m, thumb ? ((ia + 4) & ~3u) : ia + 8, 0)
                           : arm::effectiveAddress(m, 0, 0);
    d.mems.push_back(mi);
  }
  d.prefix.push_back(c);
  d.memFrom.push_back(static_cast<uint32_t>(d.mems.size()));
  return d;
}

uint32_t Machine::Impl::resolvePc(uint32_t addr, bool exact, unsigned size, bool write) {
  resolvedMem = nullptr;
  resolvedDetail = nullptr;
  if (!inBlock()) return rd(UC_ARM_REG_PC);
  const uint32_t isz = insnSize();
  const uint32_t n = cur->size() >> insnShift();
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
  int firstMem = -1;
  const BlockDetail::Mem* const end = d.mems.data() + d.mems.size();
  for (const BlockDetail::Mem* p = d.mems.data() + d.memFrom[std::min(cursor, n)]; p != end; ++p) {
    const BlockDetail::Mem& mi = *p;
    const arm::MemOperand& m = mi.m;
    // A conditional access that does not execute makes no access.
    if (!mi.always) {
      if (!haveFlags) {
        flags = cpsr();
        haveFlags = true;
      }
      if (!arm::conditionPasses(mi.insn, flags)) continue;
    }
    const uint32_t ia = cur->addr() + isz * mi.index;
    if (firstMem < 0) firstMem = static_cast<int>(mi.index);
    // An exact match also moves as many bytes, in the same direction (a load and a store
    // through the same base register are told apart).
    if (exact && m.kind != arm::MemOperand::Swap &&
        (m.load == write || (m.kind == arm::MemOperand::Single ? m.size : 4u) != size))
      continue;
    auto regv = [&](unsigned r) {
      if (r != 15) return rd(kRegIds[r]);
      return cur->thumb ? ((ia + 4) & ~3u) : ia + 8;
    };
    const uint32_t ea = !mi.plain   ? arm::effectiveAddress(m, regv(m.rn), regv(m.rm))
                        : m.rn == 15 ? mi.disp
                                     : rd(kRegIds[m.rn]) + mi.disp;
    bool hit;
    unsigned more = 0;
    if (m.kind == arm::MemOperand::Multiple) {
      if (exact) {  // the engine moves each word from the unaligned start
        const uint32_t off = addr - ea;
        hit = (off & 3u) == 0 && off < 4 * m.count;
        if (hit && off / 4 + 1 < m.count) {  // more words of it follow: look here again
          cursor = mi.index;
          multiLeft = 0;
          return ia;
        }
      } else {
        const uint32_t off = (addr & ~3u) - (ea & ~3u);
        hit = off < 4 * m.count;
        if (hit) more = m.count - off / 4 - 1;
      }
    } else {
      hit = exact ? ea == addr : ((addr ^ ea) & ~3u) == 0;
      if (hit && m.kind == arm::MemOperand::Swap) more = 1;
    }
    if (!hit) continue;
    cursor = mi.index;
    multiLeft = more;
    if (more == 0) ++cursor;
    resolvedMem = &mi;
    resolvedEa = ea;
    return ia;
  }
  if (firstMem >= 0) {  // no operand matched: the next load/store is the best guess
    cursor = static_cast<uint32_t>(firstMem) + 1;
    multiLeft = 0;
    return cur->addr() + isz * static_cast<uint32_t>(firstMem);
  }
  return cur->addr();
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
  if (pc < cur->addr() || pc >= cur->addr() + cur->size()) return now();
  const uint32_t k = (pc - cur->addr()) >> insnShift();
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
  fall = ~0ull;
  truncated = false;
  // Events that fell inside the block and were not run ahead of it run now, each at its own
  // time: a device that schedules its next step from the time of this one keeps its pace.
  catchUp(cpuTime);
}

}  // namespace zs
