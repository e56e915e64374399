// The block hook: the time of each translated block, and the only place the CPU is stopped.
//
// Per block the fast path adds the previous block's cycle sum (less its branch when it fell
// through), looks the block up and compares the sum with the limit (the next event or the run's
// goal). Everything else is out of line: events due are run right here without leaving the
// engine; the CPU is stopped only for what it can see (an interrupt it takes, a stop request,
// a trap). An ordinary event that falls inside a block while interrupts are enabled cuts the
// block after the instruction in flight, so that the interrupt entry comes at its own
// instruction however long the block; when the instructions before that one are register-only
// they run in software instead (loop_skip.cpp), with no cut.
#include <algorithm>
#include <cstring>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {

const BlockEntry kNoBlock{};

// The time at the start of the block at a: the current block's end, less what its final
// branch costs when not taken and the block is the one it falls through to.
__attribute__((always_inline)) inline Cycles Machine::Impl::startTime(uint32_t a) const {
  const BlockEntry* prev = cur;
  Cycles t = endTime;
  if (__builtin_expect(a == static_cast<uint32_t>(prev->fall), 0)) {
    asm("" : "+r"(t));  // a branch, not a conditional move (see onBlock)
    t -= prev->fall >> 32;
  }
  return t;
}

// The fast path: the time sum, the lookup and the limit test; three stores. The not-taken
// correction is a branch: the block time's chain from one block hook to the next is then only
// its load, the add and its store. The rest is a jump away, with arguments that are already in
// place, so that the fast path needs neither a stack frame nor copies: a block with checks to
// make (alignedBlock) and the slow path (missBlock, the hook's own arguments).
void Machine::Impl::onBlock(uc_engine*, uint64_t address, uint32_t size, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  const uint32_t a = static_cast<uint32_t>(address);
  const BlockEntry* prev = s.cur;
  const Cycles t = s.startTime(a);
  const BlockEntry& e = s.entryAt(a);
  const Cycles end = t + e.cycles;
  if (__builtin_expect(e.key != ((uint64_t{size} << 32) | address) || end > s.gate, 0)) {
    missBlock(nullptr, address, size, ud);
    return;
  }
  if (e.align != 0 && !loopsClear(e, prev)) {
    alignedBlock(e, a, t, s);
    return;
  }
  s.endTime = end;
  s.cur = &e;
  s.stats.instructions += e.insns;
}

// A block that is new, special, or that the limit falls inside: the slow path.
void Machine::Impl::missBlock(uc_engine*, uint64_t address, uint32_t size, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  const uint32_t a = static_cast<uint32_t>(address);
  const Cycles t = s.startTime(a);
  s.forgetRegsAt(a);
  s.slowBlock(a, size, t);
}

// The start of a known block that nothing else asks about: the fast path's end (and the slow
// path's where it would do no more).
// prev: the current block (cur) until then.
__attribute__((always_inline)) inline void Machine::Impl::startKnown(const BlockEntry& e, uint32_t a, Cycles t,
                                                                 const BlockEntry* prev) {
  if (__builtin_expect(e.align != 0, 0) && !loopsClear(e, prev)) {
    alignedBlock(e, a, t, *this);  // a tail call, which keeps the fast path free of a stack frame
    return;
  }
  endTime = t + e.cycles;
  cur = &e;
  stats.instructions += e.insns;
}

// The fast path's end for a block with alignment checks, or code in RAM: code rewritten since
// the entry was worked out takes the slow path, which works it out anew.
void Machine::Impl::alignedBlock(const BlockEntry& e, uint32_t a, Cycles t, Impl& s) {
  s.forgetRegsAt(a);
  if (__builtin_expect(e.align & BlockEntry::kRamCode, 0)) {
    s.ramBlock(e, a, t);
    return;
  }
  s.checkedStart(e, a, t, (e.align & 3) != 0);
}

__attribute__((always_inline)) inline bool Machine::Impl::regsClear(const AlignPlan& p) {
  if (!p.regsOnly) return false;
  auto reg = [this](unsigned k) {
    if (!((regValid >> k) & 1u)) {
      uc_reg_read(uc, kRegIds[k], &regCache[k]);
      regValid |= 1u << k;
    }
    return regCache[k];
  };
  for (const AlignGuard *g = p.guards.data(), *end = g + p.guards.size(); g != end; ++g) {
    if (hostValue(g->at, g->bytes) != g->raw) return false;
    for (uint32_t k = g->first; k < uint32_t{g->first} + g->count; ++k) {
      const AlignGuardStore& st = p.guardStores[k];
      const uint32_t x = reg(st.src) + st.c;
      if (uint64_t{x} + st.bytes > g->addr && uint64_t{g->addr} + g->bytes > x) return false;
    }
  }
  for (const AlignReach *r = p.reaches.data(), *end = r + p.reaches.size(); r != end; ++r) {
    const uint32_t v = reg(r->src);
    if (!((r->aligned >> (v & 3u)) & 1u) ||
        !(__builtin_expect(v - r->winLo <= r->winSpan && r->winGen == reachGen && r->winRemap == remap, 1) ||
          reachWindow(p, *r, v)))
      return false;
  }
  return true;
}

// A block's start after its checks (when `check`): false if they stopped the engine.
__attribute__((always_inline)) inline bool Machine::Impl::checkedStart(const BlockEntry& e, uint32_t a, Cycles t,
                                                                   bool check) {
  endTime = t;
  Cycles extra = 0;
  if (check && !regsClear(alignPlans[(a >> 1) & (kBlockCacheSize - 1)]) && alignCheck(e, a, extra, !alignHook))
    return false;
  endTime = t + e.cycles + extra;
  waitBlock = &e;
  waitCycles = extra;
  cur = &e;
  stats.instructions += e.insns;
  if (e.align & BlockEntry::kStartRegs) keepStartRegs(e);
  return true;
}

// The same for code in RAM once its code is compared (codeCompare).
void Machine::Impl::ramBlock(const BlockEntry& e, uint32_t a, Cycles t) {
  if (!codeUnchanged(e, a)) {
    slowBlock(a, e.size(), t);
    return;
  }
  ownStore = false;
  if (checkedStart(e, a, t, (e.align & 3) != 0)) enterRamBlock(e);
}

// The bytes of a block in RAM being filled, kept for the comparisons. Where they differ from
// those kept for earlier entries, that code was rewritten: its entries are worked out anew.
void Machine::Impl::keepCode(uint32_t a, uint32_t size) {
  const uint32_t lo = (a & (kRamSize - 1)) & ~3u, hi = std::min((a & (kRamSize - 1)) + size + 3, kRamSize) & ~3u;
  bool changed = false;
  for (uint32_t w = lo; w < hi && !changed; w += 4)
    changed = shadowKept[w / 4] && std::memcmp(&codeShadow[w], &ram[w], 4) != 0;
  if (changed) {
    for (BlockEntry& x : cache) {
      if (x.key == 0 || !(x.align & BlockEntry::kRamCode)) continue;
      const uint32_t xo = x.addr() & (kRamSize - 1);
      if (xo < hi && xo + x.size() > lo) x.key = 0;
    }
    ++detailGen;
  }
  std::memcpy(&codeShadow[lo], &ram[lo], hi - lo);
  std::memset(&shadowKept[lo / 4], 1, (hi - lo) / 4);
}

// A store may reach code in RAM: every entry is worked out anew, those of code in RAM to be
// compared from now on.
void Machine::Impl::startCompare() {
  compareRequested = false;
  codeCompare = true;
  ++reachGen;
  invalidateTimes();
  std::fill(shadowKept.begin(), shadowKept.end(), 0);
  updateAttention();
}

void Machine::Impl::enterRamBlock(const BlockEntry& e) {
  if (!ownStore) return;
  ramCur = e;
  if (waitBlock == &e) waitBlock = &ramCur;
  cur = &ramCur;
}

// Everything but the plain case: a new block, a special one, an event or goal inside it,
// something needing attention. Stops the CPU before the block when it must.
void Machine::Impl::slowBlock(uint32_t a, uint32_t size, Cycles t) {
  if (!attentionBesidesLines && cutEnd == kUntilAddr && t < limit) {
    // Nothing due yet, nothing but an interrupt line the CPU masks asking for attention, and a
    // plain block (not code in RAM to compare) that no event can cut: only quiet ones inside
    // it, or an ordinary one due in its last instruction (eventsInBlock: the next boundary
    // takes what it brings). The rest of this path would only start it: it starts as on the
    // fast path. (With a line raised each block still comes here, so that the interrupt is
    // taken at the first boundary after the CPU unmasks it.)
    const uint32_t slot = (a >> 1) & (kBlockCacheSize - 1);
    const BlockEntry& e = cache[slot];
    if (e.key == BlockEntry::keyOf(a, size) && !(e.align & BlockEntry::kRamCode) &&
        sched.nextLoudDue() > t + e.cycles - lastCycles[slot] && !(irqLines && interruptDeliverable(cpsr()))) {
      startKnown(e, a, t, cur);
      return;
    }
  }
  cur = &kNoBlock;  // between blocks while events run (the slot may be the previous block's)
  endTime = t;
  applyStoreFix();
  if (compareRequested) startCompare();
  if (aliasStored()) {  // the engine's code cache is flushed while it is stopped
    stopBeforeBlock(a);
    return;
  }
  BlockEntry& e = cache[(a >> 1) & (kBlockCacheSize - 1)];
  if ((e.key & ~BlockEntry::kSpecial) != BlockEntry::keyOf(a, size)) {
    fill(e, a, size, cpsr() & cpu_mode::kThumb);
  } else if ((e.align & BlockEntry::kRamCode) && !codeUnchanged(e, a)) {
    // Rewritten in place by ordinary stores (the engine translates the new code under the
    // same address and often the same size): everything worked out from the old code goes.
    ++detailGen;
    fill(e, a, size, cpsr() & cpu_mode::kThumb);
  }
  if (returnPending) traceReturn(a, t);
  if (e.excReturn && trace.enabled()) {
    returnPending = true;
    returnFromMode = cpsr() & cpu_mode::kModeMask;
    updateAttention();
  }
  catchUp(t);
  updateLimit();
  if (cutEnd != kUntilAddr && a + size == cutEnd && e.trapIndex < 0) {
    // The part of a cut block up to its cut: it runs, whatever its events brought, with the
    // flash wait states of its loads (the checks that made the cut were the whole block's).
    cutEnd = kUntilAddr;
    Cycles waits = 0;
    if ((e.align & 3) && flashWait) {
      waitsOnly = true;
      alignCheck(e, a, waits, false);
      waitsOnly = false;
      waitBlock = &e;
      waitCycles = waits;
    }
    cur = &e;
    endTime = t + e.cycles + waits;
    stats.instructions += e.insns;
    if (e.align & BlockEntry::kStartRegs) keepStartRegs(e);
    ownStore = true;  // its stores were not looked at: its next entry compares its code
    if (e.align & BlockEntry::kRamCode) enterRamBlock(e);
    return;
  }
  if (e.loop != kNoLoop && loopSkip && !cond && bpHook == 0 && !debug.mayStopIn(a, size) && !stopReq && event == Event::None &&
      !(irqLines && interruptDeliverable(cpsr()))) {
    if (skipLoop(e, t)) return;
    endTime = t;
    catchUp(t);
    updateLimit();
  }
  bool stop = t >= goal || stopReq || event != Event::None;
  if (!stop && irqLines && interruptDeliverable(cpsr())) {
    if (!cond && bpHook == 0) {
      // The interrupt entry right here, without leaving the engine: a PC written from the
      // block hook makes the engine go on at the vector instead of this block.
      takeInterrupt(a);
      return;
    }
    stop = true;
  }
  if (!stop && cond && (*cond)()) {
    condMet = true;
    stop = true;
  }
  if (!stop && e.trapIndex == 0 && e.trapFix) {
    // Run alone, then its result put right; on the way there it stops here first.
    if (!(arm7fix.armed && arm7fix.pc == a)) {
      arm7fix.armed = true;
      arm7fix.pc = a;
      until = a + 4;
      cutBlock = a;
      stop = true;
    }
  } else if (!stop && e.trapIndex == 0) {  // a coprocessor instruction: the undefined entry
    event = Event::Undefined;
    eventPc = a;
    eventThumb = e.thumb;
    updateAttention();
    stop = true;
  } else if (!stop && e.patchCut > 0) {  // run up to the patching store, then on anew
    until = a + e.patchCut * 4u;
    cutBlock = a;
    stop = true;
  } else if (!stop && e.trapIndex > 0) {  // run up to it, then the case above
    until = a + static_cast<uint32_t>(e.trapIndex) * (e.thumb ? 2 : 4);
    cutBlock = a;
    stop = true;
  }
  if (!stop && eventsInBlock(e, t)) {
    stop = true;
    // An interrupt taken inside a register-only prefix: that prefix runs here and the entry
    // follows it, so that the engine neither cuts nor translates the block anew.
    if (loopSkip && !cond && bpHook == 0 && !stopReq && event == Event::None &&
        irqLines && interruptDeliverable(cpsr()) && !debug.mayStopIn(a, size) &&
        runRegisterPrefix(a, (until - a) / (e.thumb ? 2 : 4), t, e.thumb)) {
      const uint32_t at = until;
      until = kUntilAddr;
      endTime = t;
      catchUp(t);
      updateLimit();
      if (stopReq || event != Event::None) {
        stopBeforeBlock(at);
      } else if (!takeInterrupt(at)) {
        setPc(at);  // the line fell again: the engine goes on after the prefix, in its state
      }
      return;
    }
  }
  if (stop) {
    stopBeforeBlock(a);
    return;
  }
  Cycles extra = 0;
  waitBlock = nullptr;
  ownStore = false;
  if ((e.align & 3) && alignCheck(e, a, extra, !alignHook)) return;
  if (e.trapFix && e.trapIndex == 0) captureArm7Fix(a);
  cur = &e;
  endTime = t + e.cycles + extra;
  waitBlock = &e;
  waitCycles = extra;
  stats.instructions += e.insns;
  if (e.align & BlockEntry::kStartRegs) keepStartRegs(e);
  if (e.align & BlockEntry::kRamCode) enterRamBlock(e);
}

// Events that fall inside this block while interrupts are enabled. An event is run ahead, at
// its own time, when the instructions that execute before it cannot reach a peripheral: they see
// nothing of it, so nothing the CPU can tell changes, and the CPU need not stop. The block is cut
// after the instruction in flight only where an interrupt then becomes deliverable (or a stop is
// requested), or where running ahead would not be safe. Returns true to stop before the block,
// with `until` set for the cut.
bool Machine::Impl::eventsInBlock(const BlockEntry& e, Cycles t) {
  // Quiet events raise no line: they run at the next boundary, or when an access catches up.
  if (sched.nextLoudDue() >= t + e.cycles || e.insns < 2) return false;
  const uint32_t ps = cpsr();
  if ((ps & cpu_mode::kI) && (ps & cpu_mode::kF)) return false;  // they run at the block's end
  if (uninterruptible(e, ps)) return false;  // the same: nothing they do can interrupt it
  const uint32_t isz = e.thumb ? 2 : 4;
  // The cycles of the register-only instructions the block starts with are kept (loop_skip.cpp:
  // an interrupt inside them has them run in software); the rest are estimated here.
  const Cycles* regCycles = nullptr;
  const uint32_t regOnly = registerOnlyStart(e.addr(), e.thumb, &regCycles);
  auto cyclesOf = [&](uint32_t k) {
    return k < regOnly ? regCycles[k + 1] - regCycles[k] : Cycles{insnCycles(e.addr() + k * isz, e.thumb)};
  };
  Cycles end = t;       // end of instruction k
  uint32_t k = 0;       // the instruction in flight at the event
  uint32_t safe = 0;    // instructions [0, safe) cannot reach a peripheral
  end += cyclesOf(0);
  for (;;) {
    const Cycles te = sched.nextLoudDue();
    if (te >= t + e.cycles) return false;
    while (end < te && k + 1 < e.insns) end += cyclesOf(++k);
    // A Thumb BL is a pair of instructions, but the engine runs the pair as one and cannot stop
    // between them: an entry due after the first half comes after the second.
    uint32_t next = k + 1;
    if (e.thumb && next < e.insns && (half(e.addr() + k * isz) >> 11) == 0x1E) ++next;
    if (next >= e.insns) return false;  // entry at the block's end: the next boundary takes it
    const uint32_t cut = e.addr() + next * isz;
    if (safe < next) {
      // Not while a debugger may stop the block early: the events run ahead would be ahead of it.
      safe = peripheralFree(e, next);
      if (debug.mayStopIn(e.addr(), e.size())) safe = std::min(safe, debugFree(e, safe));
      if (safe < next) {
        until = cut;
        cutBlock = e.addr();
        return true;
      }
    }
    catchUp(te);
    updateLimit();
    if (stopReq || event != Event::None || (irqLines && interruptDeliverable(ps))) {
      until = cut;
      cutBlock = e.addr();
      return true;
    }
  }
}

namespace {

// Decodes the instruction's memory operand (kind None when it makes no access) and returns the
// registers it may write, generously: destination, base, LR, the loaded list (SP in Thumb).
uint32_t decodeAccess(bool thumb, uint32_t i, arm::MemOperand& m) {
  uint32_t writes;
  if (thumb) {
    m = arm::decodeThumbMem(static_cast<uint16_t>(i));
    writes = (1u << (i & 7)) | (1u << ((i >> 8) & 7)) | (1u << ((i & 7) | ((i >> 4) & 8))) |
             (1u << 13) | (1u << 14);
    if (m.kind == arm::MemOperand::Multiple) writes |= i & 0xFF;
  } else {
    m = arm::decodeMem(i);
    writes = (1u << ((i >> 12) & 0xF)) | (1u << ((i >> 16) & 0xF)) | (1u << 14);
    if (m.kind == arm::MemOperand::Multiple && m.load) writes |= i & 0xFFFF;
  }
  return writes;
}

}  // namespace

// How many of the block's first `n` instructions run without the debugger stopping the run
// before the next one: none while stepping; none from a breakpoint on; with watchpoints set,
// none from a load or store that may touch a watched range (its address judged as in
// peripheralFree, from the registers at the block's start). Events run ahead of those only.
uint32_t Machine::Impl::debugFree(const BlockEntry& e, uint32_t n) {
  if (debug.stepping) return 0;
  const uint32_t isz = e.thumb ? 2 : 4;
  for (auto it = debug.breakpoints.lower_bound(e.addr());
       it != debug.breakpoints.end() && it->first < e.addr() + n * isz; ++it)
    n = std::min(n, (it->first - e.addr()) / isz);
  if (debug.watches.empty()) return n;
  uint32_t written = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t ia = e.addr() + j * isz;
    arm::MemOperand m;
    const uint32_t writes = decodeAccess(e.thumb, e.thumb ? half(ia) : word(ia), m);
    if (m.kind != arm::MemOperand::None) {
      if (m.rn != 15 && ((written >> m.rn) & 1u)) return j;
      if (m.regOffset && ((written >> m.rm) & 1u)) return j;
      const uint32_t ea =
          arm::effectiveAddress(m, rd(kRegIds[m.rn]), m.regOffset ? rd(kRegIds[m.rm]) : 0);
      // Generous bounds: whatever the addressing mode and width, the access lies within them.
      const uint64_t span = m.kind == arm::MemOperand::Multiple ? 4u * m.count + 4u : 8u;
      const uint64_t lo = ea >= span ? ea - span : 0, hi = uint64_t{ea} + span;
      for (const DebugState::Watch& w : debug.watches)
        if (w.addr < hi && uint64_t{w.addr} + w.len > lo) return j;
    }
    written |= writes;
  }
  return n;
}

// How many of the block's first `n` instructions run without any possibility of a peripheral
// access, judged from the registers at the block's start: a load or store is safe when its
// base is SP or PC, or a register no earlier instruction of the block writes whose operand
// address lies below peripheral space.
uint32_t Machine::Impl::peripheralFree(const BlockEntry& e, uint32_t n) {
  if (n <= registerOnlyStart(e.addr(), e.thumb, nullptr)) return n;  // no loads or stores
  const uint32_t isz = e.thumb ? 2 : 4;
  uint32_t written = 0;  // registers an earlier instruction may have changed
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t ia = e.addr() + j * isz;
    arm::MemOperand m;
    const uint32_t writes = decodeAccess(e.thumb, e.thumb ? half(ia) : word(ia), m);
    if (m.kind != arm::MemOperand::None && m.rn != 13 && m.rn != 15) {
      if ((written >> m.rn) & 1u) return j;
      if (m.regOffset && ((written >> m.rm) & 1u)) return j;
      const uint32_t ea = arm::effectiveAddress(m, rd(kRegIds[m.rn]), m.regOffset ? rd(kRegIds[m.rm]) : 0);
      const uint32_t span = m.kind == arm::MemOperand::Multiple ? 4 * m.count : 4;
      if (ea >= kPeriphBase - span || ea + span >= kPeriphBase) return j;
    }
    written |= writes;
  }
  return n;
}

// Whether no event can interrupt the block: each line it could take is low and cannot rise
// until its controller is written to, and no store of the block may reach the controller
// (judged as in peripheralFree, from the registers at the block's start).
bool Machine::Impl::uninterruptible(const BlockEntry& e, uint32_t ps) {
  const bool irqOpen = !(ps & cpu_mode::kI) && (nirq.get() || nirq.mayRise());
  const bool fiqOpen = !(ps & cpu_mode::kF) && (nfiq.get() || nfiq.mayRise());
  if (irqOpen || fiqOpen || lineController == nullptr) return false;
  const Window* ctl = nullptr;
  for (const Window& w : windows)
    if (w.dev == lineController) ctl = &w;
  if (ctl == nullptr) return false;
  const uint32_t isz = e.thumb ? 2 : 4;
  uint32_t written = 0;
  for (uint32_t j = 0; j < e.insns; ++j) {
    const uint32_t ia = e.addr() + j * isz;
    arm::MemOperand m;
    const uint32_t writes = decodeAccess(e.thumb, e.thumb ? half(ia) : word(ia), m);
    const bool stores = m.kind == arm::MemOperand::Swap || (m.kind != arm::MemOperand::None && !m.load);
    if (stores && m.rn != 13 && m.rn != 15) {
      if ((written >> m.rn) & 1u) return false;
      if (m.regOffset && ((written >> m.rm) & 1u)) return false;
      const uint32_t ea = arm::effectiveAddress(m, rd(kRegIds[m.rn]), m.regOffset ? rd(kRegIds[m.rm]) : 0);
      // Generous bounds: whatever the addressing mode and width, the access lies within them.
      const uint64_t span = m.kind == arm::MemOperand::Multiple ? 4u * m.count + 4u : 8u;
      if (uint64_t{ea} + span > ctl->base && ea < uint64_t{ctl->base} + ctl->size + span) return false;
    }
    written |= writes;
  }
  return true;
}

// Code in RAM that patches itself: a store whose address is known when the block is
// translated (PC-relative, or through a register loaded from a literal in the block and not
// changed since) and that hits an instruction of the block more than two after it (the core
// has fetched those two already). Returns the index of the instruction after the first such
// store, or 0.
uint16_t Machine::Impl::findPatchCut(uint32_t a, uint32_t n) const {
  bool known[16] = {};
  uint32_t value[16] = {};
  const uint32_t end = a + 4 * n;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t ia = a + 4 * k;
    const uint32_t i = word(ia);
    const arm::MemOperand m = arm::decodeMem(i);
    if (m.kind == arm::MemOperand::Single && m.load && m.rn == 15 && !m.regOffset &&
        m.size == 4 && arm::conditionPasses(i, 0xE0000000u) && (i >> 28) == 0xE) {
      known[m.rd] = true;
      value[m.rd] = word(m.up ? ia + 8 + m.imm : ia + 8 - m.imm);
      continue;
    }
    if (m.kind == arm::MemOperand::Single && !m.load && !m.regOffset &&
        (m.rn == 15 || known[m.rn])) {
      const uint32_t base = m.rn == 15 ? ia + 8 : value[m.rn];
      const uint32_t ea = arm::effectiveAddress(m, base, 0);
      if (ea + m.size > ia + 12 && ea < end) return static_cast<uint16_t>(k + 1);
    }
    // Anything else may change the registers it names.
    known[(i >> 12) & 0xF] = known[(i >> 16) & 0xF] = false;
    if (m.kind == arm::MemOperand::Multiple)
      for (unsigned r = 0; r < 16; ++r)
        if (i & (1u << r)) known[r] = false;
  }
  return 0;
}

// The block after one that ended in an exception return: a line if the mode changed.
void Machine::Impl::traceReturn(uint32_t pc, Cycles t) {
  returnPending = false;
  updateAttention();
  const uint32_t mode = cpsr() & cpu_mode::kModeMask;
  if (mode == returnFromMode || !trace.enabled()) return;
  trace.linef(t, "return kind=%s pc=0x%08X", toString(kindOfMode[returnFromMode & 0x1F]), pc);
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
  e.trapFix = 0;
  e.fall = ~0ull;
  const uint32_t isz = thumb ? 2 : 4;
  const uint32_t n = size / isz;
  e.insns = static_cast<uint16_t>(n);
  uint32_t c = 0, lastC = 0;
  const bool mapped = host(a, size) != nullptr;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t ia = a + k * isz;
    if (!mapped) {
      c += lastC = 1;
      continue;
    }
    c += lastC = insnCycles(ia, thumb);
    if (!thumb && e.trapIndex < 0 && arm::isCoprocessor(word(ia)))
      e.trapIndex = static_cast<int16_t>(k);
    if (!thumb && e.trapIndex < 0 && arm::needsArm7Fix(word(ia))) {
      e.trapIndex = static_cast<int16_t>(k);
      e.trapFix = 1;
    }
  }
  e.cycles = c;
  lastCycles[(a >> 1) & (kBlockCacheSize - 1)] = lastC;
  if (mapped && n > 0) {
    // A conditional branch (or other PC write) at the end that does not pass costs 1 cycle.
    const uint32_t last = a + (n - 1) * isz;
    const uint32_t lc = thumb ? arm::thumbCycles(half(last)) : arm::cycles(word(last));
    const bool conditional = thumb ? arm::thumbWritesPc(half(last))
                                   : ((word(last) >> 28) < 0xE && arm::writesPc(word(last)));
    if (conditional && lc > 1) e.fall = (static_cast<uint64_t>(lc - 1) << 32) | (a + size);
  }
  e.patchCut = mapped && !thumb && !inFlash(a) ? findPatchCut(a, n) : 0;
  e.excReturn = mapped && tracedReturns && !thumb && n > 0 &&
                arm::isExceptionReturn(word(a + (n - 1) * isz));
  if (mapped) findAlignChecks(e, a, n, thumb);
  else e.align = 0;
  if (mapped && !inFlash(a)) {
    const uint32_t off = a & (kRamSize - 1), last = std::min(off + size, kRamSize) - 1;
    codeLo = std::min(codeLo, off & ~3u);
    codeHi = std::max(codeHi, (last | 3u) + 1);
    codeFrom = kRamBase + codeLo - 255;  // a store's bytes: at most 255 apart (AlignCheck::patch)
    codeSpan = codeHi - codeLo + 255;
    ++reachGen;
    for (uint32_t w = off / 4; w <= last / 4; ++w) {
      codeWords[w] = 1;
      if (storeWords[w]) requestCompare();  // a store planned away before this code was seen
    }
    if (codeCompare) {  // its bytes, compared where the entry is used
      keepCode(a, size);
      e.align |= BlockEntry::kRamCode;
    }
  }
  startNeed[(a >> 1) & (kBlockCacheSize - 1)] = mapped ? startRegsNeeded(a, n, thumb, nullptr) : 0;
  if (startNeed[(a >> 1) & (kBlockCacheSize - 1)]) e.align |= BlockEntry::kStartRegs;
  e.loop = mapped && loopSkip ? classifyLoop(*this, a, size, thumb) : static_cast<uint8_t>(kNoLoop);
  e.key = BlockEntry::keyOf(a, size) | (e.special() ? BlockEntry::kSpecial : 0);
}

}  // namespace zs
