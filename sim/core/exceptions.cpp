// ARM exception entry, as the ARM7TDMI does it: SPSR, banked LR, mode, I/F bits, ARM state,
// PC at the vector. The return addresses follow the core's table: undefined and SWI the next
// instruction (+4 ARM, +2 Thumb), prefetch abort +4, data abort +8, IRQ/FIQ the next
// instruction + 4. Aborts use the base-updated model: a load or store with write-back that
// aborts leaves its base written back.
#include <cstring>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {

// Whether the vector's instruction can run here, ahead of the engine, exactly as the engine
// would run it next: a load of PC from the interrupt controller's vector register, in a block
// of its own whose block hook would only start it (as the slow path's plain start does),
// and nothing that watches instructions or accesses in the engine. Then the block's start
// time in t and the register's address in `from`.
__attribute__((always_inline)) inline const BlockEntry* Machine::Impl::vectorAhead(
    uint32_t vector, uint32_t ps, Cycles& t, uint32_t& from) {
  if (attentionBesidesLines || cutEnd != kUntilAddr || bpHook != 0 || !probes.empty() ||
      debug.active() || debug.everyInsn != 0 || debug.blockHook != 0 || lineController == nullptr)
    return nullptr;
  t = endTime;
  if (vector == static_cast<uint32_t>(cur->fall)) t -= cur->fall >> 32;
  const uint32_t slot = (vector >> 1) & (kBlockCacheSize - 1);
  const BlockEntry& e = cache[slot];
  if (e.key != BlockEntry::keyOf(vector, 4) || e.align != 0 || e.thumb || t >= limit ||
      sched.nextLoudDue() <= t + e.cycles - lastCycles[slot] ||
      (irqLines && interruptDeliverable(ps)))
    return nullptr;
  const uint8_t* const code = host(vector, 4);
  if (!code) return nullptr;
  // ldr pc, [pc, #+/-imm] (always, offset addressing, a word), the register it reads found once
  // per encoding.
  VectorLoad& v = vectorLoads[vector == 0x1C ? 1 : 0];
  uint32_t i;
  std::memcpy(&i, code, 4);
  if (i != v.insn || windows.size() != v.windows || lineController != v.controller) {
    v.insn = i;
    v.windows = windows.size();
    v.controller = lineController;
    v.ok = false;
    v.direct = false;
    if ((i & 0xFF7FF000u) == 0xE51FF000u) {
      const uint32_t imm = i & 0xFFFu;
      v.addr = vector + 8 + ((i >> 23) & 1u ? imm : 0u - imm);
      for (const Window& w : windows)
        if (v.addr - w.base < w.size) {
          v.ok = w.dev == lineController;
          // A register the device names, in a word-aligned window: read as the bus reads it.
          v.direct = !w.named.empty() && w.modelled(v.addr - w.base);
          v.dev = w.dev;
          v.offset = v.addr - w.base;
        }
      v.ok = v.ok && v.addr >= kPeriphBase && (v.addr & 3u) == 0;
    }
  }
  if (!v.ok) return nullptr;
  from = v.addr;
  return &e;
}

// The vector's block starts as its block hook starts it, its load reads the register as the
// engine's peripheral callback does, and the engine goes on where it jumps to (the entry
// writes PC).
__attribute__((always_inline)) inline uint32_t Machine::Impl::runVectorLoad(const BlockEntry& e, Cycles t,
                                                                         uint32_t from) {
  endTime = t + e.cycles;
  cur = &e;
  stats.instructions += e.insns;
  const VectorLoad& l = vectorLoads[e.addr() == 0x1C ? 1 : 0];
  uint32_t v;
  if (l.direct && !trace.enabled() && unaligned.left == 0) {
    // As the bus reads a register the device names: the block's only access, by its only
    // instruction, at the block's start.
    cursorTag = endTime;
    cursor = 1;
    multiLeft = 0;
    resolvedMem = nullptr;
    resolvedDetail = nullptr;
    v = directRead(*l.dev, l.offset, e.addr(), std::max(blockTime(), now()));
  } else {
    const uint32_t valid = regValid;
    v = static_cast<uint32_t>(onMmioRead(uc, from - kPeriphBase, 4, this));
    // The read changes no register: what the cache held, and what it read, stay.
    regValid |= valid;
  }
  const uint32_t pc = v & ~3u;  // a load of PC in ARM state ignores bits 1-0 (ARMv4)
  regCache[15] = pc;
  regValid |= 1u << 15;
  return pc;
}

void Machine::Impl::enterException(ExceptionKind k, uint32_t lr, uint32_t tracePc, bool inHook) {
  using namespace cpu_mode;
  uint32_t mode = kSvc, vector = 0;
  bool maskF = false;
  switch (k) {
    case ExceptionKind::Reset: mode = kSvc; vector = 0x00; maskF = true; break;
    case ExceptionKind::Undefined: mode = kUnd; vector = 0x04; break;
    case ExceptionKind::Swi: mode = kSvc; vector = 0x08; break;
    case ExceptionKind::PrefetchAbort: mode = kAbt; vector = 0x0C; break;
    case ExceptionKind::DataAbort: mode = kAbt; vector = 0x10; break;
    case ExceptionKind::Irq: mode = kIrq; vector = 0x18; break;
    case ExceptionKind::Fiq: mode = kFiq; vector = 0x1C; maskF = true; break;
  }
  const uint32_t old = cpsr();
  const uint32_t ps = (old & ~(kModeMask | kThumb)) | mode | kI | (maskF ? kF : 0);
  Cycles t = 0;
  uint32_t from = 0;
  const BlockEntry* ahead = inHook && (k == ExceptionKind::Irq || k == ExceptionKind::Fiq)
                                ? vectorAhead(vector, ps, t, from)
                                : nullptr;
  // In this order, after the writes still pending (the interrupted code's): the new mode first
  // (the engine banks SPSR and LR on the switch), then that mode's SPSR and LR, then PC (ARM
  // state: the CPSR's T is clear), all in one engine call once PC is known.
  if (pendingCount > kMaxPending - 4) flushWrites();
  unsigned n = pendingCount;
  auto push = [&](int id, uint32_t v) {
    pendingIds[n] = id;
    pendingVals[n] = v;
    pendingPtrs[n] = &pendingVals[n];
    ++n;
  };
  push(UC_ARM_REG_CPSR, ps);
  push(UC_ARM_REG_SPSR, old);
  push(UC_ARM_REG_LR, lr);
  pendingCount = n;
  // What the engine holds once they are made: the mode switch banks r13 and r14 (and r8-r12
  // into or out of FIQ mode), the rest stay as they were; LR, PC and the CPSR as written.
  const bool fiqBank = mode == kFiq || (old & kModeMask) == kFiq;
  regValid = (regValid & (fiqBank ? 0xFFu : 0x1FFFu)) | (1u << 14) | (1u << 15) | (1u << 16);
  regCache[14] = lr;
  regCache[15] = vector;
  regCache[16] = ps;
  ++stats.exceptions[static_cast<std::size_t>(k)];
  kindOfMode[mode] = k;
  if (trace.enabled()) trace.linef(now(), "exception kind=%s pc=0x%08X", toString(k), tracePc);
  const uint32_t next = ahead ? runVectorLoad(*ahead, t, from) : vector;
  deferWrite(UC_ARM_REG_PC, next);
  flushWrites();
  heldAt = next;
  heldCount = stats.instructions;
}

void Machine::Impl::flushWrites() const {
  const int n = static_cast<int>(pendingCount);
  pendingCount = 0;
  uc_reg_write_batch(uc, pendingIds, pendingPtrs, n);
}

bool Machine::Impl::takeInterrupt() { return takeInterrupt(rd(UC_ARM_REG_PC), false); }

// `pc`: the next instruction to execute (the engine's PC can be stale between blocks).
bool Machine::Impl::takeInterrupt(uint32_t pc, bool inHook) {
  if (!irqLines) return false;
  const uint32_t ps = cpsr();
  if (nfiq.get() && !(ps & cpu_mode::kF)) {
    enterException(ExceptionKind::Fiq, pc + 4, pc, inHook);
    return true;
  }
  if (nirq.get() && !(ps & cpu_mode::kI)) {
    enterException(ExceptionKind::Irq, pc + 4, pc, inHook);
    return true;
  }
  return false;
}

void Machine::Impl::performFault() {
  const AbortInfo f = fault;
  ++stats.faults;
  const ExceptionKind k = f.fetch ? ExceptionKind::PrefetchAbort : ExceptionKind::DataAbort;
  // Base-updated abort model: the write-back happens although the access aborted.
  if (!f.fetch) writeBackBase(f.pc, cpsr() & cpu_mode::kThumb);
  enterException(k, f.fetch ? f.address + 4 : f.pc + 8, f.pc);
  std::string t = fmt("fault kind=%s addr=0x%08X op=%c size=%u ", toString(k), f.address,
                      f.fetch ? 'X' : (f.write ? 'W' : 'R'), f.size) +
                  pcText(f.pc);
  report(t);
  for (auto& h : abortHooks) h(f);
}

void Machine::Impl::writeBackBase(uint32_t pc, bool thumb) {
  if (!host(pc, thumb ? 2 : 4)) return;
  const arm::MemOperand m = thumb ? arm::decodeThumbMem(half(pc)) : arm::decodeMem(word(pc));
  if (m.kind != arm::MemOperand::None && m.writeBack && m.rn != 15) {
    const uint32_t rn = rd(kRegIds[m.rn]);
    const uint32_t rm = m.regOffset ? rd(kRegIds[m.rm]) : 0;
    wr(kRegIds[m.rn], arm::writtenBackBase(m, rn, rm));
  }
}

// A store to a peripheral can raise an interrupt (the AIC's ISCR or IECR, a device's IER): the
// core takes it after that instruction, not where the engine's block ends. The engine stops
// inside the access when asked to (its later instructions, and the store's own write-back,
// not done), so the stop is asked for at the instruction's last access only; an interrupt
// raised by an earlier word of an STM waits for its last, as on the core.
void Machine::Impl::stopAfterStore(uint32_t pc) {
  if (!inBlock() || event != Event::None || unaligned.left != 0 || arm7fix.armed || pc < cur->addr())
    return;
  const uint32_t k = (pc - cur->addr()) >> insnShift();
  if (k + 1 >= (truncated ? truncInsns : cur->insns)) return;  // the next block takes it
  if (!interruptDeliverable(cpsr())) return;
  uint32_t ea;
  const arm::MemOperand& m = decodeOperandAt(pc, ea);
  const bool last = m.kind == arm::MemOperand::Single ? !m.load
                    : m.kind == arm::MemOperand::Multiple ? !m.load && multiLeft == 0
                                                          : m.kind == arm::MemOperand::Swap;
  if (!last) return;
  truncateBlock(k + 1);
  event = Event::StoreInterrupt;
  eventPc = pc;
  updateAttention();
  uc_emu_stop(uc);
}

// The store the engine stopped in: its write-back, and on to the next instruction, where the
// run loop enters the interrupt.
void Machine::Impl::finishStore(uint32_t pc) {
  const bool thumb = cpsr() & cpu_mode::kThumb;
  writeBackBase(pc, thumb);
  setPc(pc + (thumb ? 2 : 4));
}

void Machine::Impl::performUndefined(uint32_t pc, bool thumb) {
  if (thumb && host(pc, 2) && (half(pc) >> 11) == 0x1E) {
    // BL's first half on its own (the engine takes it only with the second right after it):
    // LR = PC + 4 + the offset's high part, and on to the next instruction.
    const uint16_t i = half(pc);
    const uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(i) << 21) >> 9);
    wr(UC_ARM_REG_LR, pc + 4 + off);
    setPc(pc + 2);
    ++stats.instructions;
    endTime += insnCycles(pc, true);
    catchUp(endTime);
    return;
  }
  arm::Missing what = arm::Missing::None;
  uint32_t insn = 0;
  if (host(pc, thumb ? 2 : 4)) {
    insn = thumb ? half(pc) : word(pc);
    what = thumb ? arm::missingThumb(static_cast<uint16_t>(insn), half(pc + 2))
                 : arm::missingArm(insn);
  }
  enterException(ExceptionKind::Undefined, pc + (thumb ? 2 : 4), pc);
  if (what != arm::Missing::None) {
    ++stats.forbidden;
    if (reportedMissing.insert(pc).second)
      report(fmt(thumb ? "unsupported insn=0x%04X " : "unsupported insn=0x%08X ", insn) +
             pcText(pc) +
             (what == arm::Missing::Coprocessor
                  ? " what=\"coprocessor instruction: the ARM7TDMI has no coprocessor\""
                  : " what=\"not an ARMv4T instruction\""));
  }
}

// SWP at an address not a multiple of 4: the aligned word, rotated right by 8 x (address & 3),
// to Rd, and Rm to the aligned word (in flash or RAM; elsewhere a data abort).
void Machine::Impl::performUnalignedSwap(uint32_t pc) {
  const uint32_t i = word(pc);
  const unsigned rn = (i >> 16) & 0xF, dest = (i >> 12) & 0xF, rm = i & 0xF;
  const uint32_t addr = rd(kRegIds[rn]), value = rd(kRegIds[rm]);
  uint8_t* h = host(addr & ~3u, 4);
  if (!h || inFlash(addr)) {
    fault = AbortInfo{addr, pc, 4, h != nullptr, false};  // flash: the write aborts
    performFault();
    return;
  }
  uint32_t old;
  std::memcpy(&old, h, 4);
  const unsigned sh = 8 * (addr & 3u);
  std::memcpy(h, &value, 4);
  wr(kRegIds[dest], sh ? (old >> sh) | (old << (32 - sh)) : old);
  reportUnaligned(addr, 4, false, pc);
  setPc(pc + 4);
}

void Machine::Impl::performSwi(uint32_t nextPc, bool thumb) {
  enterException(ExceptionKind::Swi, nextPc, nextPc - (thumb ? 2 : 4));
}

}  // namespace zs
