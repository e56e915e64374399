// The machine's public interface: construction, CPU state, reset, time, running, calls,
// reports. The jobs behind it live in files of their own (see core/machine_impl.h).
#include "core/machine.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/machine_impl.h"

namespace zs {

// Wraps a Unicorn ARM engine in a machine whose state all sits in one Impl, shared by the public
// methods and the engine callbacks. Construction maps memory first, then adds the hooks and wires
// the interrupt lines, and last runs the power-on reset. The run methods differ in how they set a
// goal, condition or breakpoint; each ends in Impl::runLoop. Guest calls are built on top of these
// runs, saving and restoring registers around them. Device complaints go through Impl::report,
// which in strict mode also asks the run to stop.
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

// Indexed by ARM register number: 13 is sp, 14 is lr, 15 is pc. Loops that stop at 15 leave the PC
// out on purpose.
const int kRegIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                         UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                         UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC};

// Text beyond 511 characters is cut off, since vsnprintf never writes past the buffer and always
// terminates it.
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

namespace {
// User and System mode share all their registers, so they count as one bank.
bool sameBank(uint32_t a, uint32_t b) {
  auto norm = [](uint32_t m) { return m == cpu_mode::kUsr ? cpu_mode::kSys : m; };
  return norm(a) == norm(b);
}
}  // namespace

// Flash starts as all ones, like erased flash, and RAM as zeros.
Machine::Impl::Impl(Machine& m, const MachineOptions& o)
    : self(m),
      flash(kFlashSize, 0xFF),
      ram(kRamSize, 0),
      strict(o.strict),
      loopSkip(o.loopSkip),
      reports(o.reports) {}

Cycles Machine::Impl::cyclesUntilSeconds(double target) const {
  double cur = secondsAt(now());
  if (target <= cur) return now();
  // Rounds up so the target is not undershot, but first takes off a millionth of a cycle to absorb
  // floating-point noise. At 32768 Hz, 0.001 s is 32.768 cycles and gives 33, while a product of
  // 100.0000000001 gives 100, not 101.
  return now() + static_cast<Cycles>(std::ceil((target - cur) * hz - 1e-6));
}

void Machine::Impl::setMckHz(double f) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(f > 0)) throw std::invalid_argument("MCK frequency must be positive");
  // The seconds so far must be taken while hzCycle and hz still hold the old rate; changing either
  // first would rewrite time already passed.
  hzSeconds = secondsAt(now());
  hzCycle = now();
  hz = f;
  // A goal in seconds falls on another cycle at the new rate: with 1 s left, going from 1000 Hz to
  // 2000 Hz moves it from 1000 to 2000 cycles ahead.
  if (running && goalSeconds >= 0) goal = cyclesUntilSeconds(goalSeconds);
  updateLimit();
}

void Machine::Impl::requestStop(StopReason r, const std::string& why) {
  // The first request wins: while one is pending, later ones leave its reason and detail alone.
  if (!stopReq) {
    stopReq = true;
    stopReason = r;
    stopDetail = why;
  }
  updateAttention();
}

std::string Machine::Impl::pcText(uint32_t pc) const {
  std::string s = fmt("pc=0x%08X", pc);
  if (symbols) {
    std::string d = symbols->describe(pc);
    if (!d.empty()) s += " sym=" + d;
  }
  return s;
}

void Machine::Impl::report(const std::string& text) {
  // In strict mode the first report is the one the run stops for; keep it.
  if (!(strict && stopReq && stopReason == StopReason::Strict)) lastReport = text;
  trace.line(now(), text);
  if (reports) *reports << "zorsim: " << text << '\n';
  for (auto& h : reportHooks) h(text);
  // Comes after the trace, stream and hooks, so the text has been delivered everywhere before the
  // stop is requested. If a stop is already pending, its reason stays.
  if (strict) requestStop(StopReason::Strict, text);
}

// Prefers the PC recorded for the access under way, then the start address of the current block,
// and reads the PC register when neither applies.
uint32_t Machine::Impl::pcForReport() const {
  if (inAccess) return accessPc;
  if (inBlock()) return cur->addr();
  return rd(UC_ARM_REG_PC);
}

void Machine::Impl::reportUnmodelled(const std::string& dev, uint32_t address, bool write,
                                     uint32_t value, uint32_t pc, unsigned width) {
  // Counted before the duplicate check, so the statistic includes repeats that are not reported.
  ++stats.unmodelled;
  // The key is the address alone: after a reported read, a write to the same address is counted
  // but stays silent, whatever its value or width.
  if (!reportedUnmodelled.insert(address).second) return;
  std::string t = fmt("unmodelled dev=%s op=%c addr=0x%08X val=0x%08X ", dev.c_str(),
                      write ? 'W' : 'R', address, value) +
                  pcText(pc);
  if (width != 4) t += fmt(" width=%u", width);
  report(t);
}

// =====================================================================================

Machine::Machine(const MachineOptions& options) : impl_(std::make_unique<Impl>(*this, options)) {
  Impl& s = *impl_;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &s.uc) != UC_ERR_OK)
    throw std::runtime_error("cannot start the CPU engine");
  // An ARMv4T core: the engine rejects the ARMv5 encodings itself (its CP15 is trapped here).
  if (uc_ctl_set_cpu_model(s.uc, UC_CPU_ARM_TI925T) != UC_ERR_OK)
    throw std::runtime_error("the CPU engine has no ARMv4T model");
  // The engine works directly on the storage of these vectors, so they must not be resized while
  // it is open. Flash is mapped without write permission, so a guest store to it lands in
  // onBadAccess.
  if (uc_mem_map_ptr(s.uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, s.flash.data()) !=
          UC_ERR_OK ||
      uc_mem_map_ptr(s.uc, kRamBase, kRamSize, UC_PROT_ALL, s.ram.data()) != UC_ERR_OK)
    throw std::runtime_error("cannot map flash and RAM");
  s.mapAlias();
  if (uc_mmio_map(s.uc, kPeriphBase, 0x100000, &Impl::onMmioRead, &s, &Impl::onMmioWrite, &s) !=
      UC_ERR_OK)
    throw std::runtime_error("cannot map peripheral space");
  uc_hook h;
  // A begin of 1 above an end of 0 is Unicorn's way to say every address. The handle is reused
  // because these hooks stay until the engine is closed.
  uc_hook_add(s.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::onBlock), &s, 1, 0);
  uc_hook_add(s.uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
              reinterpret_cast<void*>(&Impl::onBadAccess), &s, 1, 0);
  uc_hook_add(s.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::onIntr), &s, 1, 0);
  // Wired: the interrupt controller's changes of either line reach the loop by a direct call.
  const Signal::LineInput lines = [](void* impl, unsigned, bool) {
    Impl& m = *static_cast<Impl*>(impl);
    // Both lines are read again instead of using the level passed in, so one line dropping cannot
    // hide the other still being active.
    m.irqLines = m.nirq.get() || m.nfiq.get();
    m.updateAttention();
  };
  s.nirq.wire(lines, &s, 0);
  s.nfiq.wire(lines, &s, 1);
  s.setAlignmentChecks(s.strict);
  powerOnReset();
  // The reset just done counted itself as an exception; a new machine should start from zero.
  s.stats.exceptions[static_cast<std::size_t>(ExceptionKind::Reset)] = 0;
}

Machine::~Machine() {
  // The engine is closed here, before impl_ is destroyed, because it still points into the flash
  // and RAM vectors.
  if (impl_->uc) uc_close(impl_->uc);
}
// ---- CPU state ----

uint32_t Machine::reg(unsigned n) const {
  if (n > 15) throw std::out_of_range("register number");
  return impl_->rd(kRegIds[n]);
}
void Machine::setReg(unsigned n, uint32_t value) {
  if (n > 15) throw std::out_of_range("register number");
  // The PC goes through Impl::setPc, the same path as setPc(), and not through a plain register
  // write.
  if (n == 15) impl_->setPc(value);
  else impl_->wr(kRegIds[n], value);
}
uint32_t Machine::pc() const { return impl_->rd(UC_ARM_REG_PC); }
void Machine::setPc(uint32_t value) { impl_->setPc(value); }
// Unlike setPc, this also picks ARM or Thumb state for the target, by setting or clearing the T
// bit in the CPSR before the PC changes.
void Machine::jumpTo(uint32_t target) {
  Impl& s = *impl_;
  const bool thumb = s.entersThumb(target);
  s.wr(UC_ARM_REG_CPSR, (s.cpsr() & ~cpu_mode::kThumb) | (thumb ? cpu_mode::kThumb : 0));
  s.setPc(target);
}
uint32_t Machine::cpsr() const { return impl_->cpsr(); }
void Machine::setCpsr(uint32_t value) { impl_->wr(UC_ARM_REG_CPSR, value); }
uint32_t Machine::spsr() const { return impl_->rd(UC_ARM_REG_SPSR); }
void Machine::setSpsr(uint32_t value) { impl_->wr(UC_ARM_REG_SPSR, value); }

namespace {
// Reads `id` as seen in `mode` by switching the CPSR mode there and back (while stopped).
uint32_t readInMode(Machine::Impl& s, uint32_t mode, int id) {
  const uint32_t cur = s.cpsr();
  // No switch is needed when the current mode already sees the wanted bank, as with User and
  // System.
  if (sameBank(cur & cpu_mode::kModeMask, mode)) return s.rd(id);
  s.wr(UC_ARM_REG_CPSR, (cur & ~cpu_mode::kModeMask) | mode);
  const uint32_t v = s.rd(id);
  // Puts back the whole CPSR; without it the const getters built on this would leave the CPU in
  // another mode.
  s.wr(UC_ARM_REG_CPSR, cur);
  return v;
}
}  // namespace

uint32_t Machine::bankedSp(uint32_t mode) const { return readInMode(*impl_, mode, UC_ARM_REG_SP); }
uint32_t Machine::bankedLr(uint32_t mode) const { return readInMode(*impl_, mode, UC_ARM_REG_LR); }
uint32_t Machine::bankedSpsr(uint32_t mode) const {
  // User and System mode have no SPSR, so there is nothing to read.
  if (sameBank(mode, cpu_mode::kSys)) return 0;
  return readInMode(*impl_, mode, UC_ARM_REG_SPSR);
}
uint32_t Machine::currentPc() const { return impl_->pcForReport(); }

Signal& Machine::nirq() { return impl_->nirq; }
Signal& Machine::nfiq() { return impl_->nfiq; }
void Machine::setInterruptController(const Device& dev) { impl_->lineController = &dev; }

void Machine::powerOnReset() {
  Impl& s = *impl_;
  using namespace cpu_mode;
  // Every bank to zero, so that a reset machine is in the same state as a new one.
  for (uint32_t mode : {kFiq, kIrq, kAbt, kUnd, kSys, kSvc}) {
    // Switching mode is what makes each bank's own registers reachable. IRQ and FIQ stay masked
    // throughout.
    s.wr(UC_ARM_REG_CPSR, mode | kI | kF);
    for (unsigned r = 0; r < 15; ++r) s.wr(kRegIds[r], 0);
    if (mode != kSys) s.wr(UC_ARM_REG_SPSR, 0);
  }
  // The state an ARM core has after reset: Supervisor mode, ARM state, both interrupts masked, and
  // execution from address 0.
  s.wr(UC_ARM_REG_CPSR, kSvc | kI | kF);
  s.wr(UC_ARM_REG_PC, 0);
  s.setRemap(false);
  // The cycle count is not set back here; setMckHz rebases the clock, so elapsed seconds carry on
  // across a reset.
  s.setMckHz(kSlowClockHz);
  s.event = Impl::Event::None;
  s.invalidateCode();
  ++s.stats.exceptions[static_cast<std::size_t>(ExceptionKind::Reset)];
  s.trace.line(s.now(), "exception kind=reset pc=0x00000000");
  // Hooks run last, so they find the CPU and clock already reset.
  for (auto& h : s.resetHooks) h();
}

void Machine::onReset(std::function<void()> hook) { impl_->resetHooks.push_back(std::move(hook)); }
// Separate from the exception counter: powerOnReset itself does not raise stats.resets.
void Machine::countReset() { ++impl_->stats.resets; }

// ---- time ----

Scheduler& Machine::scheduler() { return impl_->sched; }
Cycles Machine::now() const { return impl_->now(); }
void Machine::setMckHz(double hz) {
  Impl& s = *impl_;
  // Setting the same rate again neither rebases the clock nor writes a trace line.
  if (hz == s.hz) return;
  s.setMckHz(hz);
  if (s.trace.enabled()) s.trace.linef(s.now(), "mck hz=%.0f", hz);
}
double Machine::mckHz() const { return impl_->hz; }
double Machine::seconds() const { return impl_->secondsAt(impl_->now()); }
double Machine::secondsAt(Cycles c) const { return impl_->secondsAt(c); }
Cycles Machine::cyclesForSeconds(double s) const {
  // Rounds to the nearest cycle at the current rate, where cyclesUntilSeconds rounds up: 0.0001 s
  // at 32768 Hz is 3.2768 and gives 3. Zero or negative times give 0.
  return s <= 0 ? 0 : static_cast<Cycles>(std::llround(s * impl_->hz));
}

// ---- running ----

RunResult Machine::run(Cycles untilCycle) {
  // An absolute cycle, unlike the budgets of runUntil and runUntilPc, which count from now.
  impl_->goal = untilCycle;
  return impl_->runLoop();
}

RunResult Machine::runFor(double s) {
  Impl& m = *impl_;
  // Kept beside the cycle goal so that setMckHz can work the goal out again if the guest changes
  // the clock during the run.
  m.goalSeconds = seconds() + s;
  m.goal = m.cyclesUntilSeconds(m.goalSeconds);
  return m.runLoop();
}

RunResult Machine::runUntil(const std::function<bool()>& cond, Cycles budget) {
  Impl& m = *impl_;
  // Compares before adding so that the sum cannot wrap: a budget of kNever at cycle 100 gives
  // kNever, not a small number.
  m.goal = budget > kNever - m.now() ? kNever : m.now() + budget;
  // Only the address of the caller's function is kept, so it must live until runLoop returns.
  m.cond = &cond;
  m.condMet = false;
  return m.runLoop();
}

RunResult Machine::runUntilPc(uint32_t pc, Cycles budget) {
  Impl& m = *impl_;
  // Drops the Thumb bit, so a function address taken from a symbol works as a breakpoint.
  pc &= ~1u;
  m.bpAddr = pc;
  // Records that the run starts on the breakpoint address itself, to tell that first pass from a
  // later arrival.
  m.bpSkip = m.rd(UC_ARM_REG_PC) == pc;
  if (uc_hook_add(m.uc, &m.bpHook, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::onCode), &m, pc,
                  pc) != UC_ERR_OK)
    throw std::runtime_error("cannot set a breakpoint");
  // Unicorn builds code hooks into its translated blocks. A block cached earlier would run past pc
  // without calling the hook, so it must be translated anew.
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
  // Drops the translation that still carries the deleted hook.
  uc_ctl_remove_cache(m.uc, pc, pc + 4);
  return r;
}

void Machine::requestStop(StopReason reason, const std::string& why) {
  // An earlier pending stop keeps its own reason, yet the trace line below still shows this one.
  impl_->requestStop(reason, why);
  impl_->trace.line(impl_->now(), "stop reason=" + std::string(toString(reason)) + " why=\"" + why + "\"");
}

// Runs a guest function on the current mode's stack, with arguments in r0 to r3 and the result in
// r0. Registers are put back afterwards, but memory changes and elapsed cycles remain.
uint32_t Machine::call(uint32_t fn, std::initializer_list<uint32_t> args, Cycles budget) {
  Impl& s = *impl_;
  if (args.size() > 4) throw std::invalid_argument("call: at most 4 arguments");
  uint32_t saved[16];
  for (unsigned i = 0; i < 16; ++i) saved[i] = s.rd(kRegIds[i]);
  const uint32_t savedCpsr = s.cpsr();
  const uint32_t savedSpsr = s.rd(UC_ARM_REG_SPSR);

  unsigned i = 0;
  for (uint32_t a : args) s.wr(kRegIds[i++], a);
  // The function's normal return branches to this trap address; callReturned then tells a real
  // return from a run that ended otherwise.
  s.wr(UC_ARM_REG_LR, kCallReturnTrap);
  const bool thumb = s.entersThumb(fn);
  s.wr(UC_ARM_REG_PC, fn & ~1u);
  s.wr(UC_ARM_REG_CPSR, (savedCpsr & ~cpu_mode::kThumb) | (thumb ? cpu_mode::kThumb : 0));
  s.callReturned = false;
  const std::function<bool()> returned = [&s] { return s.callReturned; };
  RunResult r = runUntil(returned, budget);
  // The result and the flag must be read before the restore below overwrites r0.
  const uint32_t result = s.rd(UC_ARM_REG_R0);
  const bool ok = s.callReturned;
  s.callReturned = false;

  // The CPSR goes first, because it selects the bank. If the run stopped in IRQ mode, writing sp,
  // lr or SPSR before this would put them in the wrong mode's registers.
  s.wr(UC_ARM_REG_CPSR, savedCpsr);
  s.wr(UC_ARM_REG_SPSR, savedSpsr);
  for (unsigned k = 0; k < 15; ++k) s.wr(kRegIds[k], saved[k]);
  s.setPc(saved[15]);
  // Thrown only after the restore, so a call that ran out of budget or hit a stop also leaves the
  // caller's registers as they were.
  if (!ok)
    throw std::runtime_error(fmt("call of 0x%08X did not return: stopped (%s) at cycle %llu%s%s",
                                 fn, toString(r.reason), static_cast<unsigned long long>(r.cycles),
                                 r.detail.empty() ? "" : ": ", r.detail.c_str()));
  return result;
}

bool Machine::atForeground() const {
  const uint32_t ps = impl_->cpsr();
  const uint32_t mode = ps & cpu_mode::kModeMask;
  // Only the IRQ mask matters here; a masked FIQ still counts as foreground.
  return (mode == cpu_mode::kSys || mode == cpu_mode::kUsr) && !(ps & cpu_mode::kI);
}

bool Machine::runToForeground(Cycles budget) {
  if (atForeground()) return true;
  const std::function<bool()> there = [this] { return atForeground(); };
  const RunResult r = runUntil(there, budget);
  // A run that ended for another reason, such as a strict stop, gives false even if the CPU
  // happens to be in the foreground.
  return r.reason == StopReason::Condition && atForeground();
}

uint32_t Machine::callFromForeground(uint32_t fn, std::initializer_list<uint32_t> args,
                                     Cycles budget) {
  // The budget applies to each phase on its own: with 1000 cycles, reaching the foreground and
  // then the call may take about 2000 together.
  if (!runToForeground(budget))
    throw std::runtime_error(fmt("call of 0x%08X: the CPU reached no foreground point (System or "
                                 "User mode with IRQ enabled) within %llu cycles; at pc=0x%08X "
                                 "cpsr=0x%08X",
                                 fn, static_cast<unsigned long long>(budget), pc(), cpsr()));
  return call(fn, args, budget);
}

// ---- reports, trace, statistics ----

const MachineStats& Machine::stats() const { return impl_->stats; }
void Machine::setStrict(bool strict) {
  impl_->strict = strict;
  impl_->setAlignmentChecks(strict);
}
bool Machine::strict() const { return impl_->strict; }
void Machine::setLoopSkip(bool on) {
  // Returns early because a real change throws away what was worked out for the blocks.
  if (on == impl_->loopSkip) return;
  impl_->loopSkip = on;
  impl_->invalidateTimes();  // which blocks are loops to skip
}
bool Machine::loopSkip() const { return impl_->loopSkip; }
void Machine::setReportStream(std::ostream* os) { impl_->reports = os; }
const std::string& Machine::lastReport() const { return impl_->lastReport; }
// Keeps the pointer without owning it, so the image must outlive its use here. Null means no
// symbols, and the lookups below then throw.
void Machine::setSymbols(const ElfImage* elf) { impl_->symbols = elf; }

uint32_t Machine::symbolAddress(const std::string& name) const {
  if (!impl_->symbols) throw std::runtime_error("no symbols: cannot find '" + name + "'");
  return impl_->symbols->address(name);
}
uint32_t Machine::symbolEntry(const std::string& name) const {
  if (!impl_->symbols) throw std::runtime_error("no symbols: cannot find '" + name + "'");
  return impl_->symbols->entry(name);
}
void Machine::onAbort(std::function<void(const AbortInfo&)> hook) {
  impl_->abortHooks.push_back(std::move(hook));
}
void Machine::onReport(std::function<void(const std::string&)> hook) {
  impl_->reportHooks.push_back(std::move(hook));
}

void Machine::setTrace(std::ostream* os) {
  Impl& s = *impl_;
  s.trace.setStream(os);
  // Only going between no stream and some stream matters; replacing one stream with another keeps
  // the block data.
  if (s.tracedReturns != (os != nullptr)) {
    s.tracedReturns = os != nullptr;  // which blocks end in a traced exception return
    s.invalidateTimes();
  }
}
bool Machine::tracing() const { return impl_->trace.enabled(); }
void Machine::traceLine(const std::string& text) { impl_->trace.line(impl_->now(), text); }

void Machine::unmodelled(const std::string& device, uint32_t address, bool write, uint32_t value) {
  // Passes a width of 4, so the report carries no width field.
  impl_->reportUnmodelled(device, address, write, value, impl_->pcForReport(), 4);
}

void Machine::forbidden(const std::string& device, uint32_t address, const std::string& what) {
  Impl& s = *impl_;
  ++s.stats.forbidden;
  // The key is address and text together, so a second kind of forbidden access at the same address
  // is still reported once. Repeats only raise the counter.
  if (!s.reportedForbidden.insert({address, what}).second) return;
  s.report(fmt("forbidden dev=%s addr=0x%08X ", device.c_str(), address) +
           s.pcText(s.pcForReport()) + " what=\"" + what + "\"");
}

}  // namespace zs
