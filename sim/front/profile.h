// Where the brick's CPU time goes: per interrupt handler and for the foreground, calls,
// instructions and estimated cycles; the worst interrupt latency; and how deep each processor
// mode's stack went. `zorsim run --profile` prints it at the end of the run.
//
// A handler's call runs from its exception entry (the vector) to the return to the
// interrupted code; its cycles are its own, without those of interrupts nested in it (the
// deferred-routine handler runs its routines with IRQ enabled). The handler is named by the
// first code after the vector (the AIC's vector) and its symbol. Latency: from nIRQ rising to
// the exception entry that serves it (not for the first interrupt of the run, which waits for
// the start-up to unmask interrupts). Stacks, from the firmware's symbols: FIQ below
// Top_Stack (FIQ_Stack_Size bytes), IRQ below it (IRQ_Stack_Size), System from there down to
// __bss_end__; the high-water mark is the lowest stack pointer seen at a block's start or the
// lowest word written since the run began, whichever is lower.
#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zs {

class ElfImage;
class Machine;
class RunExtension;

class Profiler {
 public:
  struct Context {
    std::string name;      // "foreground", a handler's symbol, or its address
    uint32_t address = 0;  // the handler's (0: foreground)
    uint64_t calls = 0;    // completed calls (foreground: 0)
    uint64_t instructions = 0;
    uint64_t cycles = 0;
    uint64_t maxCycles = 0;  // of one call
    double meanCycles() const { return calls ? static_cast<double>(cycles) / calls : 0.0; }
  };
  struct Stack {
    std::string name;           // "FIQ", "IRQ", "System"
    uint32_t low = 0, top = 0;  // [low, top)
    uint32_t used = 0;          // bytes below top at the high-water mark
    uint32_t size() const { return top - low; }
    double fraction() const { return size() ? static_cast<double>(used) / size() : 0.0; }
  };
  struct Report {
    std::vector<Context> contexts;  // foreground first, then handlers by address
    uint64_t cycles = 0;            // since the profiler started
    double seconds = 0;
    uint64_t worstLatency = 0;      // cycles
    double worstLatencySeconds = 0; // the same, in seconds
    double worstLatencyAt = 0;      // simulated seconds (machine time) of that entry
    std::string worstLatencyHandler;
    std::vector<Stack> stacks;   // none when the ELF does not give them:
    std::string stacksMissing;   // why
    double mckHz = 0;
    // The share of the CPU (cycles) the handlers take together.
    double background() const;
  };

  // Starts observing now.
  Profiler(Machine& machine, const ElfImage& elf);
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // The figures up to now (observing goes on).
  Report report() const;
  static void print(std::ostream& os, const Report& r);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the interrupt line's listener
};

// `zorsim run --profile`.
std::unique_ptr<RunExtension> makeProfileExtension();

}  // namespace zs
