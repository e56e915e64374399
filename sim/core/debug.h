// A debugger's hold on the machine: breakpoints, watchpoints on RAM, single steps, and stops
// that a debugger asks for (a fault it wants to see). The machine's part of it; the state
// lives in Machine::Impl (machine_impl.h), the functions in debug.cpp.
//
// Breakpoints are code hooks on their own addresses (the engine translates every other
// instruction as before); a single step and watchpoints need a hook on every instruction,
// which is only there while a step runs or a watchpoint is set. A run stopped by any of them
// ends with StopReason::Breakpoint and the block it was in is cut where it stopped, so time,
// counts and the trace go on as if nothing had stopped.
#pragma once
#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zs {

enum class WatchKind { Write, Read, Access };

// Why the last run stopped with StopReason::Breakpoint.
struct DebugStop {
  enum Kind { None, Breakpoint, Step, Watchpoint, Requested };
  Kind kind = None;
  uint32_t pc = 0;        // where the CPU stands
  uint32_t address = 0;   // Watchpoint: the data address accessed
  WatchKind watch = WatchKind::Write;
  std::string why;        // Requested: the reason given
};

// What a block observer hears at the start of every block the CPU executes.
struct BlockStart {
  uint32_t pc;
  uint32_t cpsr;
  uint32_t sp;
  uint64_t start;                // the MCK cycle the block starts at
  uint64_t instructionsBefore;   // instructions executed before it
  uint32_t instructions;         // in the block
  uint32_t cycles;               // its estimate, the final branch taken
  bool exceptionReturn;          // it ends in an unconditional exception return (ARM state)
};

struct DebugState {
  std::map<uint32_t, uc_hook> breakpoints;  // address -> its code hook
  struct Watch {
    uint32_t addr, len;
    WatchKind kind;
    uc_hook hook;
  };
  std::vector<Watch> watches;
  uc_hook everyInsn = 0;  // the hook on every instruction (steps, watchpoints)

  // A resumed run executes the instruction it starts on even if a breakpoint is there.
  bool skipArmed = false;
  uint32_t skipPc = 0;

  bool stepping = false;
  bool stepStarted = false;   // the step's instruction has begun
  uint64_t stepExceptions = 0;

  bool watchHit = false;      // an access matched: stop before the next instruction
  uint32_t watchAddr = 0;
  WatchKind watchKind = WatchKind::Write;

  DebugStop stop;

  std::function<void(const BlockStart&)> blockObserver;
  uc_hook blockHook = 0;

  bool active() const { return !breakpoints.empty() || stepping || !watches.empty(); }
  // Whether a run may stop inside the block [a, a+size): idle loops are then not skipped nor
  // events run ahead of the CPU (a stop would leave them ahead of it).
  bool mayStopIn(uint32_t a, uint32_t size) const {
    if (stepping || !watches.empty()) return true;
    const auto it = breakpoints.lower_bound(a);
    return it != breakpoints.end() && it->first - a < size;
  }
};

}  // namespace zs
