// The machine on Unicorn 2.0.1. What this engine does, and what the code below relies on:
//
// - Inside MMIO and memory-fault callbacks, uc_reg_read(PC) returns the start of the current
//   translated block, not the accessing instruction; the general registers, however, are up to
//   date (the generated code stores them before every access that may leave the fast path).
//   No uc_ctl in 2.0.1 gives a precise PC, and UC_HOOK_MEM_* hooks see the same stale PC.
//   So the PC of an access is found by decoding the current block (known from the block hook)
//   from the last matched instruction on and picking the first load/store whose operand,
//   computed from the current registers, covers the accessed address (resolvePc()).
// - uc_emu_stop() from the block hook ends the run before that block executes, leaving PC at
//   its start: the hook counts a block only once it has decided not to stop.
// - uc_emu_stop() from an MMIO callback would leave PC on the access and run it again on the
//   next start (side effects twice): callbacks only record requests; the block hook stops.
// - After an unmapped access uc_emu_start returns UC_ERR_*_UNMAPPED with the stale PC; the
//   fault hook has resolved the real one. An undefined instruction returns UC_ERR_INSN_INVALID
//   with PC on it. SWI arrives at the interrupt hook (intno 2) with PC past it. None of these
//   touch CPSR or LR: the ARM exception entry is done here, while stopped, by writing CPSR
//   (which banks SP/LR/r8-r12 like the core), SPSR, LR and PC.
// - Unmapping and mapping the memory at 0 from inside an MMIO write callback (the remap
//   command) takes effect for the next access of the same block.
#include "core/machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/elf.h"
#include "core/trace.h"

namespace zs {

const char* toString(StopReason r) {
  switch (r) {
    case StopReason::TimeReached: return "time";
    case StopReason::Condition: return "condition";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Strict: return "strict";
    case StopReason::Halted: return "halted";
    case StopReason::CpuError: return "cpu_error";
  }
  return "?";
}

const char* toString(ExceptionKind k) {
  switch (k) {
    case ExceptionKind::Reset: return "reset";
    case ExceptionKind::Undefined: return "undefined";
    case ExceptionKind::Swi: return "swi";
    case ExceptionKind::PrefetchAbort: return "prefetch_abort";
    case ExceptionKind::DataAbort: return "data_abort";
    case ExceptionKind::Irq: return "irq";
    case ExceptionKind::Fiq: return "fiq";
  }
  return "?";
}

namespace {

constexpr uint32_t kUntilAddr = 0xFFEFFFF8;  // unmapped; passed as uc_emu_start's end address
constexpr std::size_t kBlockCacheSize = 1u << 14;

const int kRegIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                         UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                         UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC};

struct BlockEntry {
  uint32_t addr = 0;
  uint32_t size = 0;  // 0 = empty
  uint32_t cycles = 0;
};

bool sameBank(uint32_t a, uint32_t b) {
  auto norm = [](uint32_t m) { return m == cpu_mode::kUsr ? cpu_mode::kSys : m; };
  return norm(a) == norm(b);
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

}  // namespace

struct Machine::Impl {
  explicit Impl(Machine& m, const MachineOptions& o)
      : self(m), flash(kFlashSize, 0xFF), ram(kRamSize, 0), strict(o.strict), reports(o.reports) {}

  Machine& self;
  uc_engine* uc = nullptr;
  std::vector<uint8_t> flash, ram;
  bool remap = false;

  struct Window {
    uint32_t base, size;
    Device* dev;
  };
  std::vector<Window> windows;  // sorted by base

  Scheduler sched;
  Signal nirq, nfiq;
  bool irqLines = false;

  double hz = kSlowClockHz;
  Cycles hzCycle = 0;
  double hzSeconds = 0;

  MachineStats stats;
  bool strict;
  std::ostream* reports;
  Trace trace;
  std::string lastReport;
  std::set<uint32_t> reportedUnmodelled;
  std::set<std::pair<uint32_t, std::string>> reportedForbidden;
  const ElfImage* symbols = nullptr;
  std::vector<std::function<void()>> resetHooks;
  std::vector<std::function<void(const AbortInfo&)>> abortHooks;

  // ---- run state ----
  bool running = false;
  bool attention = false;  // the block hook must take its slow path
  Cycles goal = kNever;    // stop once now() >= goal
  Cycles limit = kNever;   // min(goal, next event): what the block hook compares with
  double goalSeconds = -1; // runFor: goal follows MCK changes
  const std::function<bool()>* cond = nullptr;
  bool condMet = false;

  // The block being executed: its cycles are added at the next block boundary (so devices see
  // the count at block start), its instructions are counted at once and corrected if it ends
  // early (fault, breakpoint).
  Cycles pendingCycles = 0;
  uint32_t pendingInsns = 0;
  uint32_t blockStart = 0, blockSize = 0;  // blockSize 0: not inside a block
  uint32_t cursor = 0;                     // resolvePc: next instruction index to consider
  unsigned multiLeft = 0;                  // resolvePc: more accesses of the instruction at cursor
  bool inAccess = false;
  uint32_t accessPc = 0;

  bool stopReq = false;
  StopReason stopReason = StopReason::Halted;
  std::string stopDetail;

  enum class Event { None, Swi, Undefined, Fault, CallReturn, Breakpoint };
  Event event = Event::None;
  uint32_t eventPc = 0;  // Swi: address of the next instruction; Undefined: the instruction
  AbortInfo fault;
  bool callReturned = false;

  uc_hook bpHook = 0;
  uint32_t bpAddr = 0;
  bool bpSkip = false;

  std::array<BlockEntry, kBlockCacheSize> cache{};

  // ---- registers ----
  uint32_t rd(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void wr(int id, uint32_t v) { uc_reg_write(uc, id, &v); }
  uint32_t cpsr() const { return rd(UC_ARM_REG_CPSR); }
  Cycles now() const { return sched.now(); }

  // ---- memory ----
  uint32_t aliasSize() const { return remap ? kRamSize : kFlashSize; }
  uint8_t* host(uint32_t a, std::size_t n) {
    auto in = [&](uint32_t base, uint32_t size) {
      return a >= base && a - base < size && n <= size - (a - base);
    };
    if (in(kFlashBase, kFlashSize)) return &flash[a - kFlashBase];
    if (in(kRamBase, kRamSize)) return &ram[a - kRamBase];
    if (in(0, aliasSize())) return remap ? &ram[a] : &flash[a];
    return nullptr;
  }
  const uint8_t* host(uint32_t a, std::size_t n) const { return const_cast<Impl*>(this)->host(a, n); }
  uint32_t word(uint32_t a) const {
    const uint8_t* p = host(a, 4);
    if (!p) return 0;
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  const Window* windowAt(uint32_t a) const {
    auto it = std::upper_bound(windows.begin(), windows.end(), a,
                               [](uint32_t x, const Window& w) { return x < w.base; });
    if (it == windows.begin()) return nullptr;
    --it;
    return a - it->base < it->size ? &*it : nullptr;
  }

  void invalidateCode() {
    for (auto& e : cache) e.size = 0;
    uc_ctl_remove_cache(uc, 0, kFlashSize);
    uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc, kRamBase, kRamBase + kRamSize);
  }

  void mapAlias() {
    uint8_t* p = remap ? ram.data() : flash.data();
    uint32_t perms = remap ? UC_PROT_ALL : (UC_PROT_READ | UC_PROT_EXEC);
    if (uc_mem_map_ptr(uc, 0, aliasSize(), perms, p) != UC_ERR_OK)
      throw std::runtime_error("cannot map memory at 0");
  }

  void setRemap(bool ramAtZero) {
    if (ramAtZero == remap) return;
    uc_mem_unmap(uc, 0, aliasSize());
    remap = ramAtZero;
    mapAlias();
    for (auto& e : cache)
      if (e.addr < kFlashSize) e.size = 0;
    uc_ctl_remove_cache(uc, 0, kFlashSize);
  }

  // ---- time ----
  double secondsAt(Cycles c) const {
    return hzSeconds + static_cast<double>(c - hzCycle) / hz;
  }
  Cycles cyclesUntilSeconds(double target) const {
    double cur = secondsAt(now());
    if (target <= cur) return now();
    return now() + static_cast<Cycles>(std::ceil((target - cur) * hz - 1e-6));
  }
  void setMckHz(double f) {
    if (!(f > 0)) throw std::invalid_argument("MCK frequency must be positive");
    hzSeconds = secondsAt(now());
    hzCycle = now();
    hz = f;
    if (running && goalSeconds >= 0) goal = cyclesUntilSeconds(goalSeconds);
    updateLimit();
  }
  // Devices schedule events from their register callbacks: the limit is refreshed after each.
  void updateLimit() { limit = std::min(goal, sched.nextDue()); }

  // ---- attention / stop requests ----
  void updateAttention() {
    attention = stopReq || irqLines || cond != nullptr || event != Event::None;
  }
  void requestStop(StopReason r, const std::string& why) {
    if (!stopReq) {
      stopReq = true;
      stopReason = r;
      stopDetail = why;
    }
    updateAttention();
  }
  bool interruptDeliverable(uint32_t ps) const {
    return (nfiq.get() && !(ps & cpu_mode::kF)) || (nirq.get() && !(ps & cpu_mode::kI));
  }

  // ---- PC of the current access ----
  uint32_t resolvePc(uint32_t addr) {
    if (blockSize == 0) return rd(UC_ARM_REG_PC);
    const uint32_t n = blockSize / 4;
    if (multiLeft > 0 && cursor < n) {
      --multiLeft;
      if (multiLeft == 0) {
        uint32_t pc = blockStart + 4 * cursor;
        ++cursor;
        return pc;
      }
      return blockStart + 4 * cursor;
    }
    int firstMem = -1;
    for (uint32_t i = cursor; i < n; ++i) {
      const uint32_t ia = blockStart + 4 * i;
      const arm::MemOperand m = arm::decodeMem(word(ia));
      if (m.kind == arm::MemOperand::None) continue;
      if (firstMem < 0) firstMem = static_cast<int>(i);
      auto regv = [&](unsigned r) { return r == 15 ? ia + 8 : rd(kRegIds[r]); };
      const uint32_t ea = arm::effectiveAddress(m, regv(m.rn), m.regOffset ? regv(m.rm) : 0);
      bool hit;
      unsigned more = 0;
      if (m.kind == arm::MemOperand::Multiple) {
        const uint32_t off = (addr & ~3u) - ea;
        hit = off < 4 * m.count;
        if (hit) more = m.count - off / 4 - 1;
      } else {
        hit = ((addr ^ ea) & ~3u) == 0;
        if (hit && m.kind == arm::MemOperand::Swap) more = 1;
      }
      if (!hit) continue;
      cursor = i;
      multiLeft = more;
      if (more == 0) ++cursor;
      return ia;
    }
    if (firstMem >= 0) {  // no operand matched: the next load/store is the best guess
      cursor = static_cast<uint32_t>(firstMem) + 1;
      multiLeft = 0;
      return blockStart + 4 * static_cast<uint32_t>(firstMem);
    }
    return blockStart;
  }

  // The current block stops being executed after `executed` of its instructions.
  void truncateBlock(uint32_t executed) {
    if (executed >= pendingInsns) return;
    stats.instructions -= pendingInsns - executed;
    pendingCycles = pendingInsns ? pendingCycles * executed / pendingInsns : 0;
    pendingInsns = executed;
  }
  void finishBlock() {
    sched.advanceTo(now() + pendingCycles);
    pendingCycles = 0;
    pendingInsns = 0;
    blockSize = 0;
  }

  // ---- reports ----
  std::string pcText(uint32_t pc) const {
    std::string s = fmt("pc=0x%08X", pc);
    if (symbols) {
      std::string d = symbols->describe(pc);
      if (!d.empty()) s += " sym=" + d;
    }
    return s;
  }
  void report(const std::string& text) {
    // In strict mode the first report is the one the run stops for; keep it.
    if (!(strict && stopReq && stopReason == StopReason::Strict)) lastReport = text;
    trace.line(now(), text);
    if (reports) *reports << "zorsim: " << text << '\n';
    if (strict) requestStop(StopReason::Strict, text);
  }
  uint32_t pcForReport() const {
    if (inAccess) return accessPc;
    if (blockSize != 0) return blockStart;
    return rd(UC_ARM_REG_PC);
  }
  void reportUnmodelled(const std::string& dev, uint32_t address, bool write, uint32_t value,
                        uint32_t pc, unsigned width) {
    ++stats.unmodelled;
    if (!reportedUnmodelled.insert(address).second) return;
    std::string t = fmt("unmodelled dev=%s op=%c addr=0x%08X val=0x%08X ", dev.c_str(),
                        write ? 'W' : 'R', address, value) +
                    pcText(pc);
    if (width != 4) t += fmt(" width=%u", width);
    report(t);
  }

  // ---- bus ----
  uint32_t busRead(uint32_t addr, unsigned size) {
    const uint32_t waddr = addr & ~3u;
    const uint32_t pc = resolvePc(addr);
    inAccess = true;
    accessPc = pc;
    const Window* w = windowAt(waddr);
    const char* reg = w ? w->dev->regName(waddr - w->base) : nullptr;
    uint32_t v = reg ? w->dev->read(waddr - w->base) : 0;
    if (trace.enabled()) traceAccess('R', waddr, v, w, reg, pc);
    if (!reg) reportUnmodelled(w ? w->dev->name() : "-", waddr, false, 0, pc, size);
    else if (size != 4) reportUnmodelled(w->dev->name(), waddr, false, v, pc, size);
    inAccess = false;
    updateLimit();
    const unsigned shift = 8 * (addr & 3u);
    if (size == 4) return v;
    return (v >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
  }

  // One trace line per peripheral access; offsets a device does not name show as DEV+0xOFF.
  void traceAccess(char rw, uint32_t waddr, uint32_t value, const Window* w, const char* reg,
                   uint32_t pc) {
    if (reg)
      trace.linef(now(), "%c addr=0x%08X val=0x%08X reg=%s pc=0x%08X", rw, waddr, value, reg, pc);
    else if (w)
      trace.linef(now(), "%c addr=0x%08X val=0x%08X reg=%s+0x%X pc=0x%08X", rw, waddr, value,
                  w->dev->name(), waddr - w->base, pc);
    else
      trace.linef(now(), "%c addr=0x%08X val=0x%08X reg=? pc=0x%08X", rw, waddr, value, pc);
  }

  void busWrite(uint32_t addr, unsigned size, uint32_t value) {
    const uint32_t waddr = addr & ~3u;
    if (size != 4) value = (value & (size == 1 ? 0xFFu : 0xFFFFu)) << (8 * (addr & 3u));
    const uint32_t pc = resolvePc(addr);
    inAccess = true;
    accessPc = pc;
    const Window* w = windowAt(waddr);
    const char* reg = w ? w->dev->regName(waddr - w->base) : nullptr;
    if (trace.enabled()) traceAccess('W', waddr, value, w, reg, pc);
    if (!reg) {
      reportUnmodelled(w ? w->dev->name() : "-", waddr, true, value, pc, size);
    } else {
      if (size != 4) reportUnmodelled(w->dev->name(), waddr, true, value, pc, size);
      w->dev->write(waddr - w->base, value);
    }
    inAccess = false;
    updateLimit();
  }

  // ---- exceptions ----
  void enterException(ExceptionKind k, uint32_t lr, uint32_t tracePc) {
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
    wr(UC_ARM_REG_CPSR, (old & ~(kModeMask | kThumb)) | mode | kI | (maskF ? kF : 0));
    wr(UC_ARM_REG_SPSR, old);
    wr(UC_ARM_REG_LR, lr);
    wr(UC_ARM_REG_PC, vector);
    ++stats.exceptions[static_cast<std::size_t>(k)];
    if (trace.enabled()) trace.linef(now(), "exception kind=%s pc=0x%08X", toString(k), tracePc);
  }

  bool takeInterrupt() {
    if (!irqLines) return false;
    const uint32_t ps = cpsr();
    const uint32_t pc = rd(UC_ARM_REG_PC);
    if (nfiq.get() && !(ps & cpu_mode::kF)) {
      enterException(ExceptionKind::Fiq, pc + 4, pc);
      return true;
    }
    if (nirq.get() && !(ps & cpu_mode::kI)) {
      enterException(ExceptionKind::Irq, pc + 4, pc);
      return true;
    }
    return false;
  }

  void performFault() {
    const AbortInfo f = fault;
    ++stats.faults;
    const ExceptionKind k = f.fetch ? ExceptionKind::PrefetchAbort : ExceptionKind::DataAbort;
    enterException(k, f.fetch ? f.address + 4 : f.pc + 8, f.pc);
    std::string t = fmt("fault kind=%s addr=0x%08X op=%c size=%u ", toString(k), f.address,
                        f.fetch ? 'X' : (f.write ? 'W' : 'R'), f.size) +
                    pcText(f.pc);
    report(t);
    for (auto& h : abortHooks) h(f);
  }

  // ---- engine hooks ----
  static void onBlock(uc_engine*, uint64_t address, uint32_t size, void* ud) {
    // The fast path: a few loads and stores; everything else is out of line.
    Impl& s = *static_cast<Impl*>(ud);
    const Cycles t = s.sched.now() + s.pendingCycles;
    s.sched.advanceTo(t);
    s.pendingCycles = 0;
    s.pendingInsns = 0;
    if (__builtin_expect(t >= s.limit || s.attention, 0)) {
      if (s.mustStop(t)) {
        s.stopBeforeBlock();
        return;
      }
    }
    const uint32_t a = static_cast<uint32_t>(address);
    s.blockStart = a;
    s.blockSize = size;
    s.cursor = 0;
    s.multiLeft = 0;
    BlockEntry& e = s.cache[(a >> 2) & (kBlockCacheSize - 1)];
    if (e.addr != a || e.size != size) s.fill(e, a, size);
    s.pendingCycles = e.cycles;
    s.pendingInsns = size / 4;
    s.stats.instructions += size / 4;
  }

  __attribute__((noinline)) void stopBeforeBlock() {
    blockSize = 0;
    uc_emu_stop(uc);
  }

  __attribute__((noinline)) bool mustStop(Cycles t) {
    if (t >= goal || t >= sched.nextDue() || stopReq || event != Event::None) return true;
    if (irqLines && interruptDeliverable(cpsr())) return true;
    if (cond && (*cond)()) {
      condMet = true;
      return true;
    }
    return false;
  }

  __attribute__((noinline)) void fill(BlockEntry& e, uint32_t a, uint32_t size) {
    e.addr = a;
    e.size = size;
    uint32_t c = 0;
    const uint8_t* p = host(a, size);
    for (uint32_t i = 0; i < size / 4; ++i) {
      if (!p) { c += 1; continue; }
      uint32_t insn;
      std::memcpy(&insn, p + 4 * i, 4);
      c += arm::cycles(insn);
    }
    e.cycles = c;
  }

  static uint64_t onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* ud) {
    Impl& s = *static_cast<Impl*>(ud);
    return s.busRead(kPeriphBase + static_cast<uint32_t>(offset), size);
  }
  static void onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* ud) {
    Impl& s = *static_cast<Impl*>(ud);
    s.busWrite(kPeriphBase + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
  }

  static bool onBadAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                          void* ud) {
    Impl& s = *static_cast<Impl*>(ud);
    const uint32_t a = static_cast<uint32_t>(address);
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    if (fetch && a == kCallReturnTrap) {
      s.event = Event::CallReturn;
      s.updateAttention();
      return false;
    }
    AbortInfo f;
    f.address = a;
    f.size = static_cast<unsigned>(size);
    f.fetch = fetch;
    f.write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    if (fetch) {
      f.pc = a;
    } else {
      f.pc = s.resolvePc(a);
      if (s.blockSize != 0 && f.pc >= s.blockStart)
        s.truncateBlock((f.pc - s.blockStart) / 4 + 1);
    }
    s.fault = f;
    s.event = Event::Fault;
    s.updateAttention();
    return false;
  }

  static void onIntr(uc_engine*, uint32_t intno, void* ud) {
    Impl& s = *static_cast<Impl*>(ud);
    const uint32_t pc = s.rd(UC_ARM_REG_PC);
    if (intno == 2) {  // SWI: PC is already past it
      s.event = Event::Swi;
      s.eventPc = pc;
    } else {  // undefined instruction (1) or BKPT (7, not an ARMv4T instruction): PC on it
      s.event = Event::Undefined;
      s.eventPc = pc;
      if (s.blockSize != 0 && pc >= s.blockStart) s.truncateBlock((pc - s.blockStart) / 4 + 1);
    }
    s.updateAttention();
    uc_emu_stop(s.uc);
  }

  static void onCode(uc_engine*, uint64_t address, uint32_t, void* ud) {
    Impl& s = *static_cast<Impl*>(ud);
    const uint32_t a = static_cast<uint32_t>(address);
    if (a != s.bpAddr || s.bpHook == 0) return;
    if (s.bpSkip) {
      s.bpSkip = false;
      return;
    }
    if (s.blockSize != 0 && a >= s.blockStart) s.truncateBlock((a - s.blockStart) / 4);
    s.event = Event::Breakpoint;
    s.eventPc = a;
    s.updateAttention();
    uc_emu_stop(s.uc);
  }

  // ---- the run loop ----
  RunResult runLoop() {
    if (running) throw std::logic_error("Machine: run called while running");
    running = true;
    updateAttention();
    RunResult r;
    auto done = [&](StopReason why, std::string detail = {}) {
      r.reason = why;
      r.detail = std::move(detail);
    };
    for (;;) {
      sched.runDue();
      if (stopReq) {
        stopReq = false;
        done(stopReason, stopDetail);
        break;
      }
      takeInterrupt();
      if (cond && (condMet || (*cond)())) { done(StopReason::Condition); break; }
      if (now() >= goal) { done(StopReason::TimeReached); break; }

      updateAttention();
      updateLimit();
      uint32_t pc = rd(UC_ARM_REG_PC);
      if (cpsr() & cpu_mode::kThumb) pc |= 1;
      const uc_err err = uc_emu_start(uc, pc, kUntilAddr, 0, 0);
      const Event ev = event;
      event = Event::None;
      finishBlock();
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
        enterException(ExceptionKind::Swi, eventPc, eventPc - 4);
        continue;
      }
      if (ev == Event::Undefined) {
        enterException(ExceptionKind::Undefined, eventPc + 4, eventPc);
        continue;
      }
      if (ev == Event::Breakpoint) {
        wr(UC_ARM_REG_PC, eventPc);
        done(StopReason::Breakpoint);
        break;
      }
      if (err == UC_ERR_INSN_INVALID) {
        const uint32_t at = rd(UC_ARM_REG_PC);
        enterException(ExceptionKind::Undefined, at + 4, at);
        continue;
      }
      if (err != UC_ERR_OK) {
        done(StopReason::CpuError,
             fmt("engine error: %s at pc=0x%08X", uc_strerror(err), rd(UC_ARM_REG_PC)));
        break;
      }
      if (rd(UC_ARM_REG_PC) == kUntilAddr) {  // a jump to the end marker: an unmapped fetch
        fault = AbortInfo{kUntilAddr, kUntilAddr, 4, false, true};
        performFault();
      }
    }
    r.cycles = now();
    running = false;
    cond = nullptr;
    condMet = false;
    goal = kNever;
    goalSeconds = -1;
    updateAttention();
    return r;
  }
};

// =====================================================================================

Machine::Machine(const MachineOptions& options) : impl_(std::make_unique<Impl>(*this, options)) {
  Impl& s = *impl_;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &s.uc) != UC_ERR_OK)
    throw std::runtime_error("cannot start the CPU engine");
  // An ARMv4T core: the engine rejects the ARMv5 encodings itself (its CP15 is trapped here).
  if (uc_ctl_set_cpu_model(s.uc, UC_CPU_ARM_TI925T) != UC_ERR_OK)
    throw std::runtime_error("the CPU engine has no ARMv4T model");
  if (uc_mem_map_ptr(s.uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, s.flash.data()) !=
          UC_ERR_OK ||
      uc_mem_map_ptr(s.uc, kRamBase, kRamSize, UC_PROT_ALL, s.ram.data()) != UC_ERR_OK)
    throw std::runtime_error("cannot map flash and RAM");
  s.mapAlias();
  if (uc_mmio_map(s.uc, kPeriphBase, 0x100000, &Impl::onMmioRead, &s, &Impl::onMmioWrite, &s) !=
      UC_ERR_OK)
    throw std::runtime_error("cannot map peripheral space");
  uc_hook h;
  uc_hook_add(s.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::onBlock), &s, 1, 0);
  uc_hook_add(s.uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
              reinterpret_cast<void*>(&Impl::onBadAccess), &s, 1, 0);
  uc_hook_add(s.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::onIntr), &s, 1, 0);
  auto lines = [&s](bool) {
    s.irqLines = s.nirq.get() || s.nfiq.get();
    s.updateAttention();
  };
  s.nirq.subscribe(lines);
  s.nfiq.subscribe(lines);
  powerOnReset();
  s.stats.exceptions[static_cast<std::size_t>(ExceptionKind::Reset)] = 0;
}

Machine::~Machine() {
  if (impl_->uc) uc_close(impl_->uc);
}

uint8_t* Machine::flash() { return impl_->flash.data(); }
uint8_t* Machine::ram() { return impl_->ram.data(); }

void Machine::attach(uint32_t base, Device& dev) {
  Impl& s = *impl_;
  const uint32_t size = dev.windowSize();
  if (base < kPeriphBase || size == 0 || size - 1 > 0xFFFFFFFFu - base)
    throw std::invalid_argument(std::string("device ") + dev.name() + ": window outside peripheral space");
  for (const auto& w : s.windows)
    if (base < w.base + w.size && w.base < base + size)
      throw std::invalid_argument(std::string("device ") + dev.name() + " overlaps " + w.dev->name());
  s.windows.push_back({base, size, &dev});
  std::sort(s.windows.begin(), s.windows.end(),
            [](const Impl::Window& a, const Impl::Window& b) { return a.base < b.base; });
  dev.setBase(base);
  dev.attachDiagnostics(this);
}

Device* Machine::deviceAt(uint32_t addr) const {
  const Impl::Window* w = impl_->windowAt(addr);
  return w ? w->dev : nullptr;
}

void Machine::setRemap(bool ramAtZero) { impl_->setRemap(ramAtZero); }
bool Machine::remapped() const { return impl_->remap; }

// ---- debugger memory access ----

uint8_t Machine::read8(uint32_t addr) const {
  const Impl& s = *impl_;
  if (const uint8_t* p = s.host(addr, 1)) return *p;
  return static_cast<uint8_t>(read32(addr & ~3u) >> (8 * (addr & 3u)));
}

uint16_t Machine::read16(uint32_t addr) const {
  return static_cast<uint16_t>(read8(addr) | (read8(addr + 1) << 8));
}

uint32_t Machine::read32(uint32_t addr) const {
  const Impl& s = *impl_;
  if (const uint8_t* p = s.host(addr, 4)) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (addr >= kPeriphBase) {
    const uint32_t w = addr & ~3u;
    const Impl::Window* win = s.windowAt(w);
    if (!win || !win->dev->regName(w - win->base)) return 0;
    return win->dev->peek(w - win->base);
  }
  if (addr & 3u) {  // straddling a boundary
    uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= static_cast<uint32_t>(read8(addr + i)) << (8 * i);
    return v;
  }
  return 0;
}

void Machine::write32(uint32_t addr, uint32_t value) {
  Impl& s = *impl_;
  if (addr >= kPeriphBase) {
    const uint32_t w = addr & ~3u;
    const Impl::Window* win = s.windowAt(w);
    if (win && win->dev->regName(w - win->base)) win->dev->write(w - win->base, value);
    return;
  }
  writeBytes(addr, &value, 4);
}

void Machine::write8(uint32_t addr, uint8_t value) {
  if (addr >= kPeriphBase) {
    write32(addr & ~3u, static_cast<uint32_t>(value) << (8 * (addr & 3u)));
    return;
  }
  writeBytes(addr, &value, 1);
}

bool Machine::readBytes(uint32_t addr, void* out, std::size_t n) const {
  const Impl& s = *impl_;
  if (const uint8_t* p = s.host(addr, n)) {
    std::memcpy(out, p, n);
    return true;
  }
  auto* o = static_cast<uint8_t*>(out);
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t a = addr + static_cast<uint32_t>(i);
    if (!s.host(a, 1) && !(a >= kPeriphBase && s.windowAt(a))) ok = false;
    o[i] = read8(a);
  }
  return ok;
}

bool Machine::writeBytes(uint32_t addr, const void* data, std::size_t n) {
  Impl& s = *impl_;
  const auto* d = static_cast<const uint8_t*>(data);
  bool ok = true;
  if (uint8_t* p = s.host(addr, n)) {
    std::memcpy(p, d, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      uint8_t* q = s.host(addr + static_cast<uint32_t>(i), 1);
      if (q) *q = d[i];
      else ok = false;
    }
  }
  s.invalidateCode();
  return ok;
}

bool Machine::loadElf(const ElfImage& elf) {
  Impl& s = *impl_;
  for (const auto& seg : elf.segments()) {
    const uint32_t a = seg.paddr;
    const bool inFlash = a >= kFlashBase && seg.memSize <= kFlashSize && a - kFlashBase <= kFlashSize - seg.memSize;
    const bool inRam = a >= kRamBase && seg.memSize <= kRamSize && a - kRamBase <= kRamSize - seg.memSize;
    if (!inFlash && !inRam) {
      if (s.reports)
        *s.reports << "zorsim: " << elf.path() << ": segment at " << hex32(a) << " ("
                   << seg.memSize << " bytes) is outside flash and RAM\n";
      return false;
    }
  }
  for (const auto& seg : elf.segments()) {
    uint8_t* p = s.host(seg.paddr, seg.memSize);
    if (!seg.data.empty()) std::memcpy(p, seg.data.data(), seg.data.size());  // none: no pointer
    // Bytes past the file contents are zero-filled in RAM; in flash they stay erased.
    if (seg.paddr >= kRamBase) std::memset(p + seg.data.size(), 0, seg.memSize - seg.data.size());
  }
  s.invalidateCode();
  return true;
}

// ---- CPU state ----

uint32_t Machine::reg(unsigned n) const {
  if (n > 15) throw std::out_of_range("register number");
  return impl_->rd(kRegIds[n]);
}
void Machine::setReg(unsigned n, uint32_t value) {
  if (n > 15) throw std::out_of_range("register number");
  impl_->wr(kRegIds[n], value);
}
uint32_t Machine::pc() const { return impl_->rd(UC_ARM_REG_PC); }
void Machine::setPc(uint32_t value) { impl_->wr(UC_ARM_REG_PC, value); }
uint32_t Machine::cpsr() const { return impl_->cpsr(); }
void Machine::setCpsr(uint32_t value) { impl_->wr(UC_ARM_REG_CPSR, value); }
uint32_t Machine::spsr() const { return impl_->rd(UC_ARM_REG_SPSR); }
void Machine::setSpsr(uint32_t value) { impl_->wr(UC_ARM_REG_SPSR, value); }

namespace {
// Reads `id` as seen in `mode` by switching the CPSR mode there and back (while stopped).
uint32_t readInMode(Machine::Impl& s, uint32_t mode, int id) {
  const uint32_t cur = s.cpsr();
  if (sameBank(cur & cpu_mode::kModeMask, mode)) return s.rd(id);
  s.wr(UC_ARM_REG_CPSR, (cur & ~cpu_mode::kModeMask) | mode);
  const uint32_t v = s.rd(id);
  s.wr(UC_ARM_REG_CPSR, cur);
  return v;
}
}  // namespace

uint32_t Machine::bankedSp(uint32_t mode) const { return readInMode(*impl_, mode, UC_ARM_REG_SP); }
uint32_t Machine::bankedLr(uint32_t mode) const { return readInMode(*impl_, mode, UC_ARM_REG_LR); }
uint32_t Machine::bankedSpsr(uint32_t mode) const {
  if (sameBank(mode, cpu_mode::kSys)) return 0;
  return readInMode(*impl_, mode, UC_ARM_REG_SPSR);
}
uint32_t Machine::currentPc() const { return impl_->pcForReport(); }

Signal& Machine::nirq() { return impl_->nirq; }
Signal& Machine::nfiq() { return impl_->nfiq; }

void Machine::powerOnReset() {
  Impl& s = *impl_;
  using namespace cpu_mode;
  // Every bank to zero, so that a reset machine is in the same state as a new one.
  for (uint32_t mode : {kFiq, kIrq, kAbt, kUnd, kSys, kSvc}) {
    s.wr(UC_ARM_REG_CPSR, mode | kI | kF);
    for (unsigned r = 0; r < 15; ++r) s.wr(kRegIds[r], 0);
    if (mode != kSys) s.wr(UC_ARM_REG_SPSR, 0);
  }
  s.wr(UC_ARM_REG_CPSR, kSvc | kI | kF);
  s.wr(UC_ARM_REG_PC, 0);
  s.setRemap(false);
  s.setMckHz(kSlowClockHz);
  s.event = Impl::Event::None;
  s.invalidateCode();
  ++s.stats.exceptions[static_cast<std::size_t>(ExceptionKind::Reset)];
  s.trace.line(s.now(), "exception kind=reset pc=0x00000000");
  for (auto& h : s.resetHooks) h();
}

void Machine::onReset(std::function<void()> hook) { impl_->resetHooks.push_back(std::move(hook)); }
void Machine::countReset() { ++impl_->stats.resets; }

// ---- time ----

Scheduler& Machine::scheduler() { return impl_->sched; }
Cycles Machine::now() const { return impl_->now(); }
void Machine::setMckHz(double hz) {
  Impl& s = *impl_;
  if (hz == s.hz) return;
  s.setMckHz(hz);
  if (s.trace.enabled()) s.trace.linef(s.now(), "mck hz=%.0f", hz);
}
double Machine::mckHz() const { return impl_->hz; }
double Machine::seconds() const { return impl_->secondsAt(impl_->now()); }
double Machine::secondsAt(Cycles c) const { return impl_->secondsAt(c); }
Cycles Machine::cyclesForSeconds(double s) const {
  return s <= 0 ? 0 : static_cast<Cycles>(std::llround(s * impl_->hz));
}

// ---- running ----

RunResult Machine::run(Cycles untilCycle) {
  impl_->goal = untilCycle;
  return impl_->runLoop();
}

RunResult Machine::runFor(double s) {
  Impl& m = *impl_;
  m.goalSeconds = seconds() + s;
  m.goal = m.cyclesUntilSeconds(m.goalSeconds);
  return m.runLoop();
}

RunResult Machine::runUntil(const std::function<bool()>& cond, Cycles budget) {
  Impl& m = *impl_;
  m.goal = budget > kNever - m.now() ? kNever : m.now() + budget;
  m.cond = &cond;
  m.condMet = false;
  return m.runLoop();
}

RunResult Machine::runUntilPc(uint32_t pc, Cycles budget) {
  Impl& m = *impl_;
  m.bpAddr = pc;
  m.bpSkip = m.rd(UC_ARM_REG_PC) == pc;
  if (uc_hook_add(m.uc, &m.bpHook, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::onCode), &m, pc,
                  pc) != UC_ERR_OK)
    throw std::runtime_error("cannot set a breakpoint");
  uc_ctl_remove_cache(m.uc, pc, pc + 4);
  m.goal = budget > kNever - m.now() ? kNever : m.now() + budget;
  RunResult r;
  try {
    r = m.runLoop();
  } catch (...) {
    uc_hook_del(m.uc, m.bpHook);
    m.bpHook = 0;
    throw;
  }
  uc_hook_del(m.uc, m.bpHook);
  m.bpHook = 0;
  uc_ctl_remove_cache(m.uc, pc, pc + 4);
  return r;
}

void Machine::requestStop(StopReason reason, const std::string& why) {
  impl_->requestStop(reason, why);
  impl_->trace.line(impl_->now(), "stop reason=" + std::string(toString(reason)) + " why=\"" + why + "\"");
}

uint32_t Machine::call(uint32_t fn, std::initializer_list<uint32_t> args, Cycles budget) {
  Impl& s = *impl_;
  if (args.size() > 4) throw std::invalid_argument("call: at most 4 arguments");
  uint32_t saved[16];
  for (unsigned i = 0; i < 16; ++i) saved[i] = s.rd(kRegIds[i]);
  const uint32_t savedCpsr = s.cpsr();
  const uint32_t savedSpsr = s.rd(UC_ARM_REG_SPSR);

  unsigned i = 0;
  for (uint32_t a : args) s.wr(kRegIds[i++], a);
  s.wr(UC_ARM_REG_LR, kCallReturnTrap);
  s.wr(UC_ARM_REG_PC, fn & ~1u);
  s.wr(UC_ARM_REG_CPSR, (savedCpsr & ~cpu_mode::kThumb) | ((fn & 1u) ? cpu_mode::kThumb : 0));
  s.callReturned = false;
  const std::function<bool()> returned = [&s] { return s.callReturned; };
  RunResult r = runUntil(returned, budget);
  const uint32_t result = s.rd(UC_ARM_REG_R0);
  const bool ok = s.callReturned;
  s.callReturned = false;

  s.wr(UC_ARM_REG_CPSR, savedCpsr);
  s.wr(UC_ARM_REG_SPSR, savedSpsr);
  for (unsigned k = 0; k < 16; ++k) s.wr(kRegIds[k], saved[k]);
  if (!ok)
    throw std::runtime_error(fmt("call of 0x%08X did not return: stopped (%s) at cycle %llu%s%s",
                                 fn, toString(r.reason), static_cast<unsigned long long>(r.cycles),
                                 r.detail.empty() ? "" : ": ", r.detail.c_str()));
  return result;
}

// ---- reports, trace, statistics ----

const MachineStats& Machine::stats() const { return impl_->stats; }
void Machine::setStrict(bool strict) { impl_->strict = strict; }
bool Machine::strict() const { return impl_->strict; }
void Machine::setReportStream(std::ostream* os) { impl_->reports = os; }
const std::string& Machine::lastReport() const { return impl_->lastReport; }
void Machine::setSymbols(const ElfImage* elf) { impl_->symbols = elf; }

uint32_t Machine::symbolAddress(const std::string& name) const {
  if (!impl_->symbols) throw std::runtime_error("no symbols: cannot find '" + name + "'");
  return impl_->symbols->address(name);
}
void Machine::onAbort(std::function<void(const AbortInfo&)> hook) {
  impl_->abortHooks.push_back(std::move(hook));
}

void Machine::setTrace(std::ostream* os) { impl_->trace.setStream(os); }
bool Machine::tracing() const { return impl_->trace.enabled(); }
void Machine::traceLine(const std::string& text) { impl_->trace.line(impl_->now(), text); }

void Machine::unmodelled(const std::string& device, uint32_t address, bool write, uint32_t value) {
  impl_->reportUnmodelled(device, address, write, value, impl_->pcForReport(), 4);
}

void Machine::forbidden(const std::string& device, uint32_t address, const std::string& what) {
  Impl& s = *impl_;
  ++s.stats.forbidden;
  if (!s.reportedForbidden.insert({address, what}).second) return;
  s.report(fmt("forbidden dev=%s addr=0x%08X ", device.c_str(), address) +
           s.pcText(s.pcForReport()) + " what=\"" + what + "\"");
}

}  // namespace zs
