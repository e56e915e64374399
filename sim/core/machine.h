// The microcontroller without its peripherals: the ARM7TDMI core (Unicorn), flash and RAM, the
// address map with the boot-memory alias at 0, the peripheral bus, the clock and the run loop.
// Peripherals are separate Device objects attached to the bus; interrupt controllers drive the
// nirq()/nfiq() lines.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <string>

#include "core/debug.h"
#include "core/device.h"
#include "core/scheduler.h"
#include "core/signal.h"

namespace zs {

class ElfImage;

// Why a run returned.
enum class StopReason {
  TimeReached,  // the cycle / time target was reached
  Condition,    // runUntil's condition became true
  Breakpoint,   // runUntilPc's address was reached
  Strict,       // strict mode: an unmodelled or forbidden access was reported (see lastReport())
  Halted,       // a device asked to stop (requestStop): processor reset, power off, ...
  CpuError,     // the engine failed in a way that is not an ARM exception
};
const char* toString(StopReason r);

struct RunResult {
  StopReason reason = StopReason::TimeReached;
  Cycles cycles = 0;   // the machine's cycle count when the run returned
  std::string detail;  // report text, stop request reason or engine error
};

enum class ExceptionKind { Reset, Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };
constexpr std::size_t kExceptionKinds = 7;
const char* toString(ExceptionKind k);  // "reset", "undefined", "swi", "prefetch_abort", ...

// CPSR mode field values and mask bits.
namespace cpu_mode {
constexpr uint32_t kUsr = 0x10, kFiq = 0x11, kIrq = 0x12, kSvc = 0x13, kAbt = 0x17, kUnd = 0x1B,
                   kSys = 0x1F;
constexpr uint32_t kModeMask = 0x1F, kThumb = 0x20, kF = 0x40, kI = 0x80;
}  // namespace cpu_mode

struct MachineStats {
  uint64_t instructions = 0;  // exact count of executed instructions
  std::array<uint64_t, kExceptionKinds> exceptions{};  // indexed by ExceptionKind
  uint64_t faults = 0;       // accesses to unmapped memory (each also an abort exception)
  uint64_t resets = 0;       // processor resets, counted by whoever performs them (countReset)
  uint64_t unmodelled = 0;   // unmodelled-access reports
  uint64_t forbidden = 0;    // forbidden-access reports (and instructions the core lacks)
  uint64_t engineRuns = 0;   // times the CPU engine was started (each stop costs one)
  uint64_t skippedInstructions = 0;  // of `instructions`, those of loops advanced in one step (and other register-only runs done outside the engine)
  uint64_t exceptionCount(ExceptionKind k) const { return exceptions[static_cast<std::size_t>(k)]; }
};

struct MachineOptions {
  // Stop the run (StopReason::Strict) at the first unmodelled or forbidden report.
  bool strict = false;
  // Where reports are printed (one line each); nullptr = nowhere.
  std::ostream* reports = &std::cerr;
  // Advance idle loops (a branch to itself) to the next event in one step. Registers, counts,
  // cycles and the trace are the same either way; off, every iteration runs.
  bool loopSkip = true;
};

// An access to unmapped (or write-protected) memory, as the memory controller would record it.
struct AbortInfo {
  uint32_t address = 0;
  uint32_t pc = 0;
  unsigned size = 4;  // bytes
  bool write = false;
  bool fetch = false;  // instruction fetch (prefetch abort)
};

class Machine : public Diagnostics {
 public:
  static constexpr uint32_t kFlashBase = 0x00100000;
  static constexpr uint32_t kFlashSize = 256 * 1024;
  static constexpr uint32_t kRamBase = 0x00200000;
  static constexpr uint32_t kRamSize = 64 * 1024;
  static constexpr uint32_t kPeriphBase = 0xFFF00000;  // up to 0xFFFFFFFF
  static constexpr double kSlowClockHz = 32768.0;

  explicit Machine(const MachineOptions& options = MachineOptions());
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- Memory and bus ----
  // Host buffers backing flash (kFlashSize bytes, erased to 0xFF) and RAM (kRamSize bytes, 0).
  // The engine caches translated code: writes through these pointers to code that has already
  // run are seen by execution after the next powerOnReset() (writeBytes/loadElf: at once).
  uint8_t* flash();
  uint8_t* ram();

  // Puts `dev`'s register window (dev.windowSize() bytes) at `base` in peripheral space.
  // The machine becomes the device's Diagnostics. Windows must not overlap.
  void attach(uint32_t base, Device& dev);
  // The device whose window holds `addr`, or nullptr.
  Device* deviceAt(uint32_t addr) const;

  // What address 0 shows: flash (boot memory, after power-on) or RAM. May be called from a
  // device's write() while the CPU is running (the remap command): the next access sees it.
  void setRemap(bool ramAtZero);
  bool remapped() const;

  // Flash wait states (the memory controller's MC_FMR FWS): each instruction fetched from
  // flash, and each literal read from it, takes this many cycles more. RAM has none.
  void setFlashWaitStates(unsigned fws);
  unsigned flashWaitStates() const;

  // Debugger / test access through the address map, without side effects on devices (reads use
  // Device::peek; writes to peripherals go to Device::write). Unmapped: reads give 0 / false,
  // writes are dropped (readBytes/writeBytes return false).
  uint32_t read32(uint32_t addr) const;
  uint16_t read16(uint32_t addr) const;
  uint8_t read8(uint32_t addr) const;
  void write32(uint32_t addr, uint32_t value);
  void write8(uint32_t addr, uint8_t value);
  bool readBytes(uint32_t addr, void* out, std::size_t n) const;
  bool writeBytes(uint32_t addr, const void* data, std::size_t n);

  // Loads the PT_LOAD segments of a program into flash/RAM at their load (physical) addresses.
  // Returns false (and prints why to the report stream) if a segment falls outside both.
  bool loadElf(const ElfImage& elf);

  // ---- CPU state (valid while stopped, and inside device callbacks for reading) ----
  uint32_t reg(unsigned n) const;  // r0..r15 of the current mode (r15 = pc)
  void setReg(unsigned n, uint32_t value);
  uint32_t pc() const;
  void setPc(uint32_t value);  // the state (ARM or Thumb) stays as it is
  // Goes on at `target` in the state it names, as a debugger's jump does: Thumb if bit 0 is set
  // or the symbols given to setSymbols() have a Thumb function starting there, else ARM.
  void jumpTo(uint32_t target);
  uint32_t cpsr() const;
  void setCpsr(uint32_t value);  // a mode change banks registers as the core does
  uint32_t spsr() const;         // SPSR of the current mode (0 in User/System)
  void setSpsr(uint32_t value);
  // SP / LR / SPSR of another mode (kFiq, kIrq, kSvc, kAbt, kUnd, kUsr/kSys) without leaving
  // the current one.
  uint32_t bankedSp(uint32_t mode) const;
  uint32_t bankedLr(uint32_t mode) const;
  uint32_t bankedSpsr(uint32_t mode) const;
  // The PC of the instruction being executed, for use inside device read()/write() callbacks
  // (pc() is only exact while stopped).
  uint32_t currentPc() const;

  // Interrupt request lines into the core; high = asserted.
  Signal& nirq();
  Signal& nfiq();
  // The attached device that drives both lines: while neither may rise (Signal::mayRise), a
  // block of code that stores nothing to it cannot be interrupted, whatever events fall in it.
  void setInterruptController(const Device& dev);

  // CPU to its reset state: SVC mode, IRQ and FIQ masked, ARM state, PC = 0; boot memory at 0;
  // MCK back to the slow clock. Runs the onReset hooks afterwards. Does not touch memory,
  // the clock count or devices (their owner resets them, or uses an onReset hook).
  void powerOnReset();
  void onReset(std::function<void()> hook);
  void countReset();  // a processor reset happened (stats().resets)

  // ---- Time ----
  Scheduler& scheduler();
  // MCK cycles since power-on; inside a device's register callback: the cycle at which the
  // accessing instruction started.
  Cycles now() const;
  void setMckHz(double hz);
  double mckHz() const;
  double seconds() const;             // simulated seconds at now()
  double secondsAt(Cycles c) const;   // for c >= the last MCK change
  Cycles cyclesForSeconds(double s) const;  // cycles that `s` seconds take at the current MCK

  // ---- Running ----
  // Executes until the clock reaches `untilCycle` (absolute), running due events on the way.
  RunResult run(Cycles untilCycle);
  // Runs for `s` simulated seconds from now, following MCK changes.
  RunResult runFor(double s);
  // Runs until `cond` holds (checked at block boundaries and after events), at most `budget`
  // cycles from now (then StopReason::TimeReached).
  RunResult runUntil(const std::function<bool()>& cond, Cycles budget);
  // Runs until the PC reaches `pc` (before that instruction executes), at most `budget` cycles;
  // bit 0 of `pc` (a Thumb entry) is ignored.
  // If the PC is already there, that instruction is stepped over first (as a debugger does).
  RunResult runUntilPc(uint32_t pc, Cycles budget);
  // A device asks the current run to end (processor reset, power off). Takes effect at the next
  // block boundary (the rest of the current block runs); outside a run, it ends the next run at
  // once. The first request until then is the one reported.
  void requestStop(StopReason reason, const std::string& why);

  // Calls a firmware function as a debugger would: saves the CPU state, r0-r3 = args, LR = a
  // return trap, PC = fn, in Thumb state if bit 0 of fn is set or the symbols given to
  // setSymbols() have a Thumb function starting at fn (else ARM); runs (devices and interrupts go on) until it returns; restores the
  // state and returns r0. Throws std::runtime_error if it does not return within `budget`
  // cycles or the run stops for another reason (the CPU state is restored either way).
  uint32_t call(uint32_t fn, std::initializer_list<uint32_t> args, Cycles budget = 100000000);
  static constexpr uint32_t kCallReturnTrap = 0xFFEFFFF0;  // unmapped; only a return lands here

  // A foreground point: User or System mode with IRQ enabled, between two instructions, where
  // a call made by a test cannot land inside a handler.
  bool atForeground() const;
  // Runs (devices and interrupts go on) until the CPU is at a foreground point; false if none
  // comes within `budget` cycles.
  bool runToForeground(Cycles budget);
  // call() from a foreground point: waits for one first, and throws std::runtime_error saying
  // so if none comes within `budget` cycles.
  uint32_t callFromForeground(uint32_t fn, std::initializer_list<uint32_t> args,
                              Cycles budget = 100000000);
  uint32_t callFromForeground(const std::string& fn, std::initializer_list<uint32_t> args,
                              Cycles budget = 100000000) {
    return callFromForeground(symbolEntry(fn), args, budget);
  }

  // By name, through the image given to setSymbols(): a symbol's address, a word at it, and a
  // call of a function. Throw std::runtime_error if no image is set or the name is unknown.
  uint32_t symbolAddress(const std::string& name) const;
  // Where a call of the function enters: its address, with bit 0 set if it is Thumb code.
  uint32_t symbolEntry(const std::string& name) const;
  uint32_t readSymbol32(const std::string& name) const { return read32(symbolAddress(name)); }
  void writeSymbol32(const std::string& name, uint32_t value) {
    write32(symbolAddress(name), value);
  }
  uint32_t call(const std::string& fn, std::initializer_list<uint32_t> args,
                Cycles budget = 100000000) {
    return call(symbolEntry(fn), args, budget);
  }

  // ---- Debugger (debug.cpp) ----
  // A run stops (StopReason::Breakpoint) before the instruction at `pc` executes. Setting one
  // twice or removing one that is not set does nothing.
  void addBreakpoint(uint32_t pc);
  void removeBreakpoint(uint32_t pc);
  bool hasBreakpoint(uint32_t pc) const;
  // A run stops (StopReason::Breakpoint) after an instruction that accessed RAM in
  // [addr, addr+len) the watched way, before the next one. False (nothing set) outside RAM.
  bool addWatchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  bool removeWatchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  // Every breakpoint and watchpoint removed.
  void clearDebug();
  // The next run executes the instruction it starts on even if a breakpoint is set there (a
  // debugger resuming from a breakpoint).
  void resumeOverBreakpoint();
  // Executes one instruction, or enters an exception (an interrupt due, or the instruction's
  // own: SWI, undefined, abort), and stops before the next (StopReason::Breakpoint), unless the
  // run stops for something else first. Events due on the way run as usual.
  RunResult step();
  // Ends the current run at the next block boundary with StopReason::Breakpoint (kind
  // Requested), without a trace line: for a debugger that wants to see a fault.
  void debugBreak(const std::string& why);
  // What the last StopReason::Breakpoint stop was.
  const DebugStop& debugStop() const;
  // Calls `f` at the start of every block the CPU executes (a profiler's view: a call per
  // block, nothing else changes); an empty function removes it.
  void setBlockObserver(std::function<void(const BlockStart&)> f);

  // ---- Probes (probe.cpp) ----
  // Calls `fn` each time the instruction at `pc` is about to execute, without stopping the run
  // and without slowing the rest of it (benchmarks and tests that watch a function over a long
  // run). Inside `fn`, registers and now() may be read; nothing may be changed. A probe inside a
  // loop that loop skipping advances sees only the passes that run. Returns the probe's id.
  int addProbe(uint32_t pc, std::function<void()> fn);
  void removeProbe(int id);

  // ---- Reports, trace, statistics ----
  const MachineStats& stats() const;
  void setStrict(bool strict);
  bool strict() const;
  void setLoopSkip(bool on);  // see MachineOptions::loopSkip
  bool loopSkip() const;
  void setReportStream(std::ostream* os);  // nullptr = reports are only kept and traced
  const std::string& lastReport() const;   // the most recent unmodelled/forbidden/fault report
  // Symbols for reports ("pc=0x00200124 (aicInit+0x14)"); nullptr = addresses only. The image
  // must outlive the machine or be unset.
  void setSymbols(const ElfImage* elf);
  // Called on every abort (after the exception entry), e.g. for the memory controller's abort
  // status registers.
  void onAbort(std::function<void(const AbortInfo&)> hook);
  // Called with the text of every unmodelled, forbidden or fault report as it is made (the
  // line the report stream gets, without its "zorsim: " prefix). The hook must outlive the
  // machine or stay harmless once its owner is gone.
  void onReport(std::function<void(const std::string&)> hook);

  // One line per event: peripheral register accesses, exceptions, faults, reports, and whatever
  // devices add with traceLine(). Lines start with the cycle count; fields are key=value.
  void setTrace(std::ostream* os);
  bool tracing() const;
  void traceLine(const std::string& text);  // prefixed with "<cycle> "

  // Diagnostics (devices report through these; the machine adds PC and time).
  void unmodelled(const std::string& device, uint32_t address, bool write, uint32_t value) override;
  void forbidden(const std::string& device, uint32_t address, const std::string& what) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zs
