// The block hook: the time of each translated block, and the only place the CPU is stopped.
//
// Per block the fast path adds the previous block's cycle sum (less its branch when it fell
// through), looks the block up and compares the sum with the limit (the next event or the run's
// goal). Everything else is out of line: events due are run right here without leaving the
// engine; the CPU is stopped only for what it can see (an interrupt it takes, a stop request,
// a trap). An ordinary event that falls inside a block while interrupts are enabled cuts the
// block after the instruction in flight, so that the interrupt entry comes at its own
// instruction however long the block.
#include <cstring>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {

const BlockEntry kNoBlock{};

// The fast path: the time sum, the lookup and the limit test; four stores.
void Machine::Impl::onBlock(uc_engine*, uint64_t address, uint32_t size, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  const uint32_t a = static_cast<uint32_t>(address);
  Cycles t = s.endTime;
  if (a == static_cast<uint32_t>(s.fall)) t -= s.fall >> 32;  // its final branch was not taken
  const BlockEntry& e = s.cache[(a >> 1) & (kBlockCacheSize - 1)];
  if (__builtin_expect(e.key != BlockEntry::keyOf(a, size) || t + e.cycles > s.gate, 0)) {
    s.slowBlock(a, size, t);
    return;
  }
  s.endTime = t + e.cycles;
  s.cur = &e;
  s.stats.instructions += e.insns;
  s.fall = e.fall;
}

// Everything but the plain case: a new block, a special one, an event or goal inside it,
// something needing attention. Stops the CPU before the block when it must.
void Machine::Impl::slowBlock(uint32_t a, uint32_t size, Cycles t) {
  cur = &kNoBlock;  // between blocks while events run (the slot may be the previous block's)
  endTime = t;
  fall = ~0ull;
  BlockEntry& e = cache[(a >> 1) & (kBlockCacheSize - 1)];
  if ((e.key & ~BlockEntry::kSpecial) != BlockEntry::keyOf(a, size))
    fill(e, a, size, cpsr() & cpu_mode::kThumb);
  catchUp(t);
  updateLimit();
  if (e.loop != kNoLoop && loopSkip && !cond && bpHook == 0 && !stopReq && event == Event::None &&
      !(irqLines && interruptDeliverable(cpsr()))) {
    skipLoop(e, t);
    endTime = t;
    catchUp(t);
    updateLimit();
  }
  bool stop = t >= goal || stopReq || event != Event::None;
  if (!stop && irqLines && interruptDeliverable(cpsr())) stop = true;
  if (!stop && cond && (*cond)()) {
    condMet = true;
    stop = true;
  }
  if (!stop && e.trapIndex == 0) {  // a coprocessor instruction: the undefined entry
    event = Event::Undefined;
    eventPc = a;
    eventThumb = e.thumb;
    updateAttention();
    stop = true;
  } else if (!stop && e.trapIndex > 0) {  // run up to it, then the case above
    until = a + static_cast<uint32_t>(e.trapIndex) * (e.thumb ? 2 : 4);
    stop = true;
  }
  if (!stop) stop = cutAtEvent(e, t);
  if (stop) {
    stopBeforeBlock(a);
    return;
  }
  cur = &e;
  endTime = t + e.cycles;
  fall = e.fall;
  stats.instructions += e.insns;
}

// An ordinary event inside this block with interrupts enabled: end the block after the
// instruction in flight at the event's cycle.
bool Machine::Impl::cutAtEvent(const BlockEntry& e, Cycles t) {
  const Cycles te = sched.nextLoudDue();
  if (te <= t || te >= t + e.cycles || e.insns < 2) return false;
  const uint32_t ps = cpsr();
  if ((ps & cpu_mode::kI) && (ps & cpu_mode::kF)) return false;
  const uint32_t isz = e.thumb ? 2 : 4;
  Cycles c = t;
  for (uint32_t k = 0; k + 1 < e.insns; ++k) {
    c += insnCycles(e.addr() + k * isz, e.thumb);
    if (c >= te) {
      until = e.addr() + (k + 1) * isz;
      return true;
    }
  }
  return false;
}

void Machine::Impl::stopBeforeBlock(uint32_t a) {
  cur = &kNoBlock;
  stoppedBefore = true;
  stoppedBeforePc = a;
  uc_emu_stop(uc);
}

void Machine::Impl::fill(BlockEntry& e, uint32_t a, uint32_t size, bool thumb) {
  e.thumb = thumb;
  e.trapIndex = -1;
  e.fall = ~0ull;
  const uint32_t isz = thumb ? 2 : 4;
  const uint32_t n = size / isz;
  e.insns = static_cast<uint16_t>(n);
  uint32_t c = 0;
  const bool mapped = host(a, size) != nullptr;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t ia = a + k * isz;
    if (!mapped) {
      c += 1;
      continue;
    }
    c += insnCycles(ia, thumb);
    if (!thumb && e.trapIndex < 0 && arm::isCoprocessor(word(ia)))
      e.trapIndex = static_cast<int16_t>(k);
  }
  e.cycles = c;
  if (mapped && n > 0) {
    // A conditional branch (or other PC write) at the end that does not pass costs 1 cycle.
    const uint32_t last = a + (n - 1) * isz;
    const uint32_t lc = thumb ? arm::thumbCycles(half(last)) : arm::cycles(word(last));
    const bool conditional = thumb ? arm::thumbWritesPc(half(last))
                                   : ((word(last) >> 28) < 0xE && arm::writesPc(word(last)));
    if (conditional && lc > 1) e.fall = (static_cast<uint64_t>(lc - 1) << 32) | (a + size);
  }
  e.loop = mapped && loopSkip ? classifyLoop(*this, a, size, thumb) : static_cast<uint8_t>(kNoLoop);
  e.key = BlockEntry::keyOf(a, size) | (e.special() ? BlockEntry::kSpecial : 0);
}

}  // namespace zs
