// Breakpoints, watchpoints, single steps and requested stops (see debug.h).
#include <stdexcept>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {

namespace {

// A step compares this sum before and after, so it notices an exception of whichever kind.
uint64_t exceptionsTaken(const MachineStats& st) {
  uint64_t n = 0;
  for (uint64_t e : st.exceptions) n += e;
  return n;
}

bool watches(WatchKind w, bool write) {
  // For the other two kinds, the comparison is true for Write on a write and for Read on a read.
  return w == WatchKind::Access || (w == WatchKind::Write) == write;
}

constexpr Cycles kStepBudget = 100000000;  // cycles: far more than any one instruction takes

}  // namespace

// Ends the run in front of the instruction at a. The first event wins, so a caller must clear its
// own flags whether or not this call took effect.
void Machine::Impl::debugStopAt(uint32_t a, DebugStop::Kind kind) {
  if (event != Event::None) return;  // something else stops this instruction already
  // Keeps just the instructions before a in the block's accounting. In ARM state, a block at
  // 0x1000 stopped at 0x100C keeps 0xC / 4 = 3.
  if (inBlock() && a >= cur->addr()) truncateBlock((a - cur->addr()) / insnSize());
  event = Event::Breakpoint;
  eventPc = a;
  DebugStop st;
  st.kind = kind;
  st.pc = a;
  if (kind == DebugStop::Watchpoint) {
    // The access was made by an earlier instruction than the one at pc, so its address and kind
    // come from what onDebugMem recorded.
    st.address = debug.watchAddr;
    st.watch = debug.watchKind;
  }
  debug.stop = st;
  updateAttention();
  uc_emu_stop(uc);
}

// The hook on every instruction, there while a step runs or a watchpoint is set. It also does
// the breakpoints' work then (their own hooks stand aside).
void Machine::Impl::onDebugCode(uc_engine*, uint64_t address, uint32_t, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  DebugState& d = s.debug;
  const uint32_t a = static_cast<uint32_t>(address);
  if (d.stepping) {
    if (!d.stepStarted) {
      // An exception entered before the first instruction (an interrupt due) is the step.
      if (exceptionsTaken(s.stats) != d.stepExceptions) {
        s.debugStopAt(a, d.watchHit ? DebugStop::Watchpoint : DebugStop::Step);
        d.watchHit = false;
        return;
      }
      // A step takes two calls: this one lets the instruction run, and the next one, in front of
      // the following instruction, stops.
      d.stepStarted = true;
      d.skipArmed = false;
      return;
    }
    // The stepped instruction is done. If it also touched a watched address, the stop is reported
    // as the watchpoint, which tells the user more.
    s.debugStopAt(a, d.watchHit ? DebugStop::Watchpoint : DebugStop::Step);
    d.watchHit = false;
    return;
  }
  // The hit was recorded during the previous instruction, and this is the first chance to stop
  // after it. It comes before the breakpoint test, so it wins when both apply.
  if (d.watchHit) {
    d.watchHit = false;
    s.debugStopAt(a, DebugStop::Watchpoint);
    return;
  }
  if (d.breakpoints.count(a)) {
    if (d.skipArmed && a == d.skipPc) {
      // The skip is used up once, so a loop that comes back to this address stops there.
      d.skipArmed = false;
      return;
    }
    s.debugStopAt(a, DebugStop::Breakpoint);
  }
}

namespace {

// A breakpoint's own hook (only on its address).
void onBreakCode(uc_engine* uc, uint64_t address, uint32_t size, void* ud) {
  auto& s = *static_cast<Machine::Impl*>(ud);
  // Handling one instruction twice would go wrong: the first call would mark a step as started or
  // use up the skip, and the second would stop before the instruction had run.
  if (s.debug.everyInsn != 0) return;  // the hook on every instruction sees it
  Machine::Impl::onDebugCode(uc, address, size, ud);
}

}  // namespace

// Records the access without stopping. The instruction completes, and onDebugCode stops in front
// of the next one, which is why a watchpoint needs the hook on every instruction.
void Machine::Impl::onDebugMem(uc_engine*, uc_mem_type type, uint64_t address, int size,
                               int64_t, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  DebugState& d = s.debug;
  const bool write = type == UC_MEM_WRITE;
  const uint32_t a = static_cast<uint32_t>(address);
  const uint32_t n = static_cast<uint32_t>(size > 0 ? size : 1);
  for (const DebugState::Watch& w : d.watches) {
    if (!watches(w.kind, write)) continue;
    // Both ranges exclude their end. With 4 bytes watched at 0x100, a byte at 0x103 matches and
    // one at 0x104 does not.
    if (a + n <= w.addr || a >= w.addr + w.len) continue;
    if (d.watchHit) return;  // the first access of the instruction is the one reported
    d.watchHit = true;
    // The later of the two starts is the first watched byte the access touched, so the reported
    // address lies inside the watch.
    d.watchAddr = a > w.addr ? a : w.addr;
    d.watchKind = w.kind == WatchKind::Access ? WatchKind::Access
                                               : (write ? WatchKind::Write : WatchKind::Read);
    return;
  }
}

void Machine::Impl::updateEveryInsnHook() {
  // Derived from the current state, so callers change stepping or the watch list first and then
  // call this. When nothing changes, the translated code is kept.
  const bool need = debug.stepping || !debug.watches.empty();
  if (need == (debug.everyInsn != 0)) return;
  if (need) {
    if (uc_hook_add(uc, &debug.everyInsn, UC_HOOK_CODE, reinterpret_cast<void*>(&onDebugCode),
                    this, 1, 0) != UC_ERR_OK) {
      debug.everyInsn = 0;
      throw std::runtime_error("cannot hook every instruction");
    }
  } else {
    uc_hook_del(uc, debug.everyInsn);
    debug.everyInsn = 0;
  }
  invalidateCode();  // translated code carries its hooks
}

// =====================================================================================

void Machine::addBreakpoint(uint32_t pc) {
  Impl& s = *impl_;
  // Bit 0 marks Thumb state in a branch target and is not part of the address. Removal and lookup
  // clear it too, so both spellings find the same entry.
  pc &= ~1u;
  if (s.debug.breakpoints.count(pc)) return;
  uc_hook h = 0;
  if (uc_hook_add(s.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&onBreakCode), &s, pc, pc) !=
      UC_ERR_OK)
    throw std::runtime_error("cannot set a breakpoint");
  // Stored only once the hook exists, so a failure leaves the map as it was.
  s.debug.breakpoints[pc] = h;
  // Code translated earlier has no call to the new hook, so it must be dropped and translated
  // again.
  uc_ctl_remove_cache(s.uc, pc, pc + 4);
}

void Machine::removeBreakpoint(uint32_t pc) {
  Impl& s = *impl_;
  pc &= ~1u;
  auto it = s.debug.breakpoints.find(pc);
  if (it == s.debug.breakpoints.end()) return;
  uc_hook_del(s.uc, it->second);
  s.debug.breakpoints.erase(it);
  uc_ctl_remove_cache(s.uc, pc, pc + 4);
}

bool Machine::hasBreakpoint(uint32_t pc) const { return impl_->debug.breakpoints.count(pc & ~1u) != 0; }

bool Machine::addWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  Impl& s = *impl_;
  // Written without addr + len, which could wrap. Checking len first keeps kRamSize - len from
  // going below zero; a watch ending exactly at the end of RAM is accepted.
  if (len == 0 || addr < kRamBase || len > kRamSize || addr - kRamBase > kRamSize - len)
    return false;
  // Only an exact duplicate shares an entry. Overlapping watches stay separate, each with its own
  // hook, and removal needs the same address, length and kind.
  for (const auto& w : s.debug.watches)
    if (w.addr == addr && w.len == len && w.kind == kind) return true;
  const int types = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                    : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                              : (UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE);
  uc_hook h = 0;
  if (uc_hook_add(s.uc, &h, types, reinterpret_cast<void*>(&Impl::onDebugMem), &s, addr,
                  addr + len - 1) != UC_ERR_OK)
    return false;
  s.debug.watches.push_back({addr, len, kind, h});
  s.updateEveryInsnHook();
  // Needed as well, because updateEveryInsnHook returns early when its hook is already there, as
  // with a second watch.
  s.invalidateCode();
  return true;
}

bool Machine::removeWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  Impl& s = *impl_;
  auto& ws = s.debug.watches;
  for (auto it = ws.begin(); it != ws.end(); ++it) {
    if (it->addr != addr || it->len != len || it->kind != kind) continue;
    uc_hook_del(s.uc, it->hook);
    ws.erase(it);
    // With no watch left, a hit still waiting would otherwise stop a later run for a watch that is
    // gone.
    if (ws.empty()) s.debug.watchHit = false;
    s.updateEveryInsnHook();
    s.invalidateCode();
    return true;
  }
  return false;
}

void Machine::clearDebug() {
  Impl& s = *impl_;
  while (!s.debug.breakpoints.empty()) removeBreakpoint(s.debug.breakpoints.begin()->first);
  while (!s.debug.watches.empty()) {
    const auto w = s.debug.watches.back();
    removeWatchpoint(w.addr, w.len, w.kind);
  }
  s.debug.skipArmed = false;
  s.debug.watchHit = false;
}

void Machine::resumeOverBreakpoint() {
  Impl& s = *impl_;
  s.debug.skipArmed = true;
  // Takes PC as it is now, so call this after PC has been set and before the run.
  s.debug.skipPc = s.rd(UC_ARM_REG_PC) & ~1u;
}

RunResult Machine::step() {
  Impl& s = *impl_;
  DebugState& d = s.debug;
  // Must be set before updateEveryInsnHook, which installs the hook because of it.
  d.stepping = true;
  d.stepStarted = false;
  d.stepExceptions = exceptionsTaken(s.stats);
  // Runs on both ways out, so a failed step does not leave the machine in stepping mode. The hook
  // stays if watches still need it.
  auto end = [&] {
    d.stepping = false;
    d.skipArmed = false;
    s.updateEveryInsnHook();
  };
  RunResult r;
  try {
    s.updateEveryInsnHook();
    s.goal = s.now() + kStepBudget;
    r = s.runLoop();
  } catch (...) {
    end();
    throw;
  }
  end();
  return r;
}

void Machine::debugBreak(const std::string& why) {
  Impl& s = *impl_;
  DebugStop st;
  st.kind = DebugStop::Requested;
  st.why = why;
  s.debug.stop = st;
  s.requestStop(StopReason::Breakpoint, why);
}

const DebugStop& Machine::debugStop() const { return impl_->debug.stop; }

namespace {

// Registered after the machine's own block hook, so the block's accounting is done: a block
// the machine stopped before, or left for an interrupt vector, is not reported.
void onObservedBlock(uc_engine*, uint64_t address, uint32_t, void* ud) {
  auto& s = *static_cast<Machine::Impl*>(ud);
  s.forgetRegs();
  if (!s.debug.blockObserver || !s.inBlock() || s.cur->addr() != static_cast<uint32_t>(address))
    return;
  BlockStart b;
  b.pc = static_cast<uint32_t>(address);
  b.cpsr = s.cpsr();
  b.sp = s.rd(UC_ARM_REG_SP);
  b.start = s.blockTime();
  // The totals already include this block, so its own count is taken off: 1050 with a block of 50
  // gives 1000.
  b.instructionsBefore = s.stats.instructions - s.cur->insns;
  b.instructions = s.cur->insns;
  b.cycles = s.cur->cycles;
  b.exceptionReturn = false;
  if (!s.cur->thumb && b.instructions > 0) {
    // ARM instructions are 4 bytes, so a block of 4 at 0x1000 ends with the one at 0x100C.
    const uint32_t last = b.pc + (b.instructions - 1) * 4;
    if (s.host(last, 4)) {
      const uint32_t insn = s.word(last);
      // Condition 0xE is required because a conditional return may not be taken.
      b.exceptionReturn = (insn >> 28) == 0xE && arm::isExceptionReturn(insn);
    }
  }
  s.debug.blockObserver(b);
}

}  // namespace

void Machine::setBlockObserver(std::function<void(const BlockStart&)> f) {
  Impl& s = *impl_;
  s.debug.blockObserver = std::move(f);
  const bool need = static_cast<bool>(s.debug.blockObserver);
  // Replacing one observer by another keeps the hook, which looks the function up at each call. An
  // empty function removes it.
  if (need == (s.debug.blockHook != 0)) return;
  if (need) {
    if (uc_hook_add(s.uc, &s.debug.blockHook, UC_HOOK_BLOCK,
                    reinterpret_cast<void*>(&onObservedBlock), &s, 1, 0) != UC_ERR_OK) {
      s.debug.blockHook = 0;
      throw std::runtime_error("cannot observe blocks");
    }
  } else {
    uc_hook_del(s.uc, s.debug.blockHook);
    s.debug.blockHook = 0;
  }
  s.invalidateCode();
}

}  // namespace zs
