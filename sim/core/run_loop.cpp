// The engine's callbacks and the run loop: the CPU runs inside uc_emu_start until the block
// hook stops it, and everything that needs the CPU stopped (exception entry, a cut block's
// event, the end of the run) happens here between two starts.
#include <cstring>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {

bool Machine::Impl::onBadAccess(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                int64_t, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  const uint32_t a = static_cast<uint32_t>(address);
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  if (fetch && (a & ~1u) == kCallReturnTrap) {
    s.event = Event::CallReturn;
    s.updateAttention();
    return false;
  }
  if (type == UC_MEM_WRITE_PROT && s.remap && a < kRamSize) {  // a store to RAM through 0
    s.aliasStore(a, static_cast<unsigned>(size));
    return true;  // the engine goes on and stores
  }
  if (s.event == Event::Fault) return false;  // the first abort of an instruction is the one
  AbortInfo f;
  f.address = a;
  f.size = static_cast<unsigned>(size);
  f.fetch = fetch;
  f.write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  if (fetch) {
    f.pc = a;
  } else {
    f.pc = s.resolvePc(a);
    if (s.inBlock() && f.pc >= s.cur->addr())
      s.truncateBlock((f.pc - s.cur->addr()) / s.insnSize() + 1);
  }
  s.fault = f;
  s.event = Event::Fault;
  s.updateAttention();
  return false;
}

void Machine::Impl::onIntr(uc_engine*, uint32_t intno, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  const uint32_t pc = s.rd(UC_ARM_REG_PC);
  s.eventThumb = s.cpsr() & cpu_mode::kThumb;
  if (intno == 2) {  // SWI: PC is already past it
    s.event = Event::Swi;
    s.eventPc = pc;
  } else if (intno == 4 && !s.eventThumb && s.host(pc, 4) &&
             arm::decodeMem(s.word(pc)).kind == arm::MemOperand::Swap) {
    // The engine's alignment fault of a SWP (PC on it): the ARMv4 swap is done here.
    s.event = Event::UnalignedSwap;
    s.eventPc = pc;
    if (s.inBlock() && pc >= s.cur->addr())
      s.truncateBlock((pc - s.cur->addr()) / s.insnSize() + 1);
  } else {  // undefined instruction (1) or BKPT (7, not an ARMv4T instruction): PC on it
    s.event = Event::Undefined;
    s.eventPc = pc;
    if (s.inBlock() && pc >= s.cur->addr())
      s.truncateBlock((pc - s.cur->addr()) / s.insnSize() + 1);
  }
  s.updateAttention();
  uc_emu_stop(s.uc);
}

void Machine::Impl::onMemCheck(uc_engine*, uc_mem_type type, uint64_t address, int size,
                               int64_t value, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  // An unaligned store's ARMv4 bytes are in place before the next access can see them.
  if (s.memFix.store) s.applyStoreFix();
  if (!(address & static_cast<uint64_t>(size - 1))) return;
  const uint32_t a = static_cast<uint32_t>(address);
  const bool write = type == UC_MEM_WRITE;
  // The PC recovery's cursor follows peripheral accesses only; unaligned ones in flash and RAM
  // have a cursor of their own (they come in program order too).
  s.cursorTag = s.alignTag;
  s.cursor = s.alignCursor;
  s.multiLeft = 0;
  const uint32_t pc = s.resolvePc(a, true, static_cast<unsigned>(size), write);
  s.alignTag = s.cursorTag;
  s.alignCursor = s.cursor;
  s.cursorTag = kNever;
  if (size != 4) {  // an unaligned halfword: unpredictable on this core, left as it is
    s.reportUnaligned(a, static_cast<unsigned>(size), write, pc);
    return;
  }
  // LDM/STM (and their Thumb forms) ignore the low two address bits: aligned words, no rotation.
  bool multiple = false;
  if (s.inBlock() && s.host(pc, 4)) {
    const arm::MemOperand m = s.cur->thumb ? arm::decodeThumbMem(s.half(pc)) : arm::decodeMem(s.word(pc));
    multiple = m.kind == arm::MemOperand::Multiple;
  }
  s.reportUnaligned(a, static_cast<unsigned>(size), write, pc, multiple);
  s.applyStoreFix();
  uint8_t* p = s.host(a & ~3u, 8);
  if (!p) return;
  MemFix& f = s.memFix;
  f.at = p;
  std::memcpy(f.saved, p, 8);
  if (write) {
    f.store = true;
    f.value = static_cast<uint32_t>(value);
    s.updateAttention();
    return;
  }
  uint32_t w;
  std::memcpy(&w, p, 4);
  const unsigned sh = multiple ? 0 : 8 * (a & 3u);
  const uint32_t rotated = sh ? (w >> sh) | (w << (32 - sh)) : w;
  std::memcpy(p + (a & 3u), &rotated, 4);
}

void Machine::Impl::onMemReadAfter(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  MemFix& f = s.memFix;
  if (!f.at || f.store) return;
  std::memcpy(f.at, f.saved, 8);
  f.at = nullptr;
}

void Machine::Impl::putMemFixBack() {
  MemFix& f = memFix;
  if (f.store) {  // ARMv4: the register, unrotated, to the aligned word; the rest as it was
    std::memcpy(f.at, f.saved, 8);
    std::memcpy(f.at, &f.value, 4);
  } else {
    std::memcpy(f.at, f.saved, 8);
  }
  f = MemFix{};
  updateAttention();
}

void Machine::Impl::setAlignmentChecks(bool on) {
  if (on == (alignHook != 0)) return;
  if (on) {
    uc_hook_add(uc, &alignHook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void*>(&Impl::onMemCheck), this, 0, kRamBase + kRamSize - 1);
    uc_hook_add(uc, &alignAfterHook, UC_HOOK_MEM_READ_AFTER,
                reinterpret_cast<void*>(&Impl::onMemReadAfter), this, 0, kRamBase + kRamSize - 1);
  } else {
    applyStoreFix();
    uc_hook_del(uc, alignHook);
    uc_hook_del(uc, alignAfterHook);
    alignHook = alignAfterHook = 0;
    // Pages the engine looked up while the hook was on stay on its slow path until dropped.
    uc_ctl_flush_tlb(uc);
  }
}

void Machine::Impl::onCode(uc_engine*, uint64_t address, uint32_t, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  const uint32_t a = static_cast<uint32_t>(address);
  if (a != s.bpAddr || s.bpHook == 0) return;
  if (s.bpSkip) {
    s.bpSkip = false;
    return;
  }
  if (s.inBlock() && a >= s.cur->addr()) s.truncateBlock((a - s.cur->addr()) / s.insnSize());
  s.event = Event::Breakpoint;
  s.eventPc = a;
  s.updateAttention();
  uc_emu_stop(s.uc);
}

RunResult Machine::Impl::runLoop() {
  if (running) throw std::logic_error("Machine: run called while running");
  running = true;
  updateAttention();
  RunResult r;
  auto done = [&](StopReason why, std::string detail = {}) {
    r.reason = why;
    r.detail = std::move(detail);
  };
  for (;;) {
    catchUp(now());
    // A block cut at an event runs to its cut first: the interrupt or stop that event brought
    // comes after the instruction in flight.
    const bool toCut = until != kUntilAddr;
    if (stopReq && !toCut) {
      stopReq = false;
      done(stopReason, stopDetail);
      break;
    }
    if (!toCut) {
      takeInterrupt();
      if (cond && (condMet || (*cond)())) { done(StopReason::Condition); break; }
      if (now() >= goal) { done(StopReason::TimeReached); break; }
    }

    updateAttention();
    updateLimit();
    const bool thumb = cpsr() & cpu_mode::kThumb;
    uint32_t pc = rd(UC_ARM_REG_PC);
    cur = &kNoBlock;  // endTime: the CPU's clock, as finishBlock left it
    truncated = false;
    cursorTag = kNever;
    const uint32_t end = until;
    until = kUntilAddr;
    cutEnd = end;
    // Every run that ends inside a block makes the engine translate blocks anew, and it never
    // reclaims the old translations: once its code buffer is full it flushes it in the middle
    // of a run and crashes. Flushing now and then, here between runs, keeps it from filling.
    if (end != kUntilAddr && ++cutRuns % kCutRunsPerFlush == 0) uc_ctl_flush_tb(uc);
    ++stats.engineRuns;
    // A cut block: the engine honours the end address only in code it translates afresh, so
    // the block is dropped before (to end at the cut) and after (not to end there again).
    if (end != kUntilAddr) uc_ctl_remove_cache(uc, cutBlock, end);
    beginAlignStep();
    const uc_err err = uc_emu_start(uc, thumb ? (pc | 1) : pc, end, 0, 0);
    forgetRegs();
    if (end != kUntilAddr) uc_ctl_remove_cache(uc, cutBlock, end);
    const Event ev = event;
    event = Event::None;
    if (stoppedBefore) {
      stoppedBefore = false;
      if (ev == Event::None && err == UC_ERR_OK)
        wr(UC_ARM_REG_PC, stoppedBeforePc | ((cpsr() & cpu_mode::kThumb) ? 1u : 0u));
    }
    finishBlock();
    // The run after the one that armed it runs the instruction alone; if it did not (an
    // interrupt came first), the block hook arms it again when it meets it.
    if (arm7fix.ran) {
      if (ev == Event::None && err == UC_ERR_OK) applyArm7Fix();
      arm7fix = Arm7Fix{};
    } else if (arm7fix.armed && ++arm7fix.runs > 1) {
      arm7fix = Arm7Fix{};
    }
    applyStoreFix();
    endAlignStep();
    if (aliasStored()) dropAliasStores();
    updateAttention();

    if (ev == Event::CallReturn) {
      wr(UC_ARM_REG_PC, kCallReturnTrap);
      callReturned = true;
      done(StopReason::Condition);
      break;
    }
    if (ev == Event::Fault) {
      performFault();
      continue;
    }
    if (ev == Event::Swi) {
      performSwi(eventPc, eventThumb);
      continue;
    }
    if (ev == Event::Undefined) {
      performUndefined(eventPc, eventThumb);
      continue;
    }
    if (ev == Event::StoreInterrupt) {
      finishStore(eventPc);
      continue;
    }
    if (ev == Event::UnalignedSwap) {
      performUnalignedSwap(eventPc);
      continue;
    }
    if (ev == Event::Breakpoint) {
      setPc(eventPc);
      done(StopReason::Breakpoint);
      break;
    }
    if (err == UC_ERR_INSN_INVALID) {
      const uint32_t at = rd(UC_ARM_REG_PC);
      const bool t = cpsr() & cpu_mode::kThumb;
      // The block ran up to the instruction: its count and cycles stop there.
      performUndefined(at, t);
      continue;
    }
    if (err != UC_ERR_OK) {
      done(StopReason::CpuError,
           fmt("engine error: %s at pc=0x%08X", uc_strerror(err), rd(UC_ARM_REG_PC)));
      break;
    }
    if ((rd(UC_ARM_REG_PC) & ~1u) == (kUntilAddr & ~1u)) {  // a jump to the end marker
      fault = AbortInfo{kUntilAddr, kUntilAddr, 4, false, true};
      performFault();
    }
  }
  // Events due by the end of the last block run now, not at the next start: whoever looks at the
  // devices between runs sees them as they are at now().
  catchUp(now());
  r.cycles = now();
  running = false;
  cond = nullptr;
  condMet = false;
  goal = kNever;
  goalSeconds = -1;
  until = kUntilAddr;
  updateAttention();
  return r;
}

}  // namespace zs
