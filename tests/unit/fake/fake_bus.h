// Test-side controls of the host backend (hw_backend.h): the fake bus, the fake CPSR, the
// busy-loop counter and the stand-in for cpuCallUnmasked.
//
// Every regRead/regWrite made by firmware code lands here and is appended, in order, to one log
// of events; fake::mark() adds named markers to the same log, so a test can check where a call
// happened relative to register accesses. Each event carries the busy-loop iteration count at
// the time it was logged, so the delay between two accesses can be checked in loop iterations.
//
// Reads are answered per address, first match wins:
//   1. a read handler, if one is set (onRead), is called with the address;
//   2. else the next queued value (script), each used once;
//   3. else the address's sticky value (script's last argument or setSticky), else 0.
// Writes are only recorded, except that an onWrite hook for the address is called after
// recording (to model a register whose reads depend on what was written).
//
// lcdPeriodicTask is linked with --wrap (tests/unit/CMakeLists.txt): every call, direct or from
// the tick handler, goes through test_systick.cpp's wrapper to the real function. The wrapper
// logs a "lcdPeriodicTask" marker only inside the tick handler's own tests.
//
// unit_main.cpp calls fake::reset() before every test: empty log, no scripts, no hooks,
// busy counter 0, fake_cpsr = 0xDF (System mode, IRQ and FIQ masked, as at c_startup).
#pragma once
#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "hw_backend.h"

namespace fake {

enum class Kind { Read, Write, Mark };

struct Event {
  Kind kind;
  uint32_t addr;      // Read/Write: register address; Mark: 0
  uint32_t value;     // Read: value returned; Write: value written; Mark: 0
  std::string name;   // Mark: the marker's name
  uint64_t busy;      // busy-loop iterations so far
};

// A register write, for comparing write sequences: EXPECT_EQ(fake::writes(), (Writes{{A, 1}}))
struct Write {
  uint32_t addr;
  uint32_t value;
  bool operator==(const Write& o) const { return addr == o.addr && value == o.value; }
};
using Writes = std::vector<Write>;

void reset();

// The log.
const std::vector<Event>& events();
void clearEvents();                            // keeps scripts, hooks and the busy count
Writes writes();                               // every write, in order
std::vector<uint32_t> writesTo(uint32_t addr); // values written to one address, in order
size_t readCount(uint32_t addr);
void mark(const std::string& name);            // append a marker event
// Index in events() of the first/last event matching; -1 if none.
long firstIndex(Kind kind, uint32_t addr);
long lastIndex(Kind kind, uint32_t addr);
long markIndex(const std::string& name, int occurrence = 0);
size_t markCount(const std::string& name);

// Read scripts.
void script(uint32_t addr, std::initializer_list<uint32_t> queued, uint32_t sticky = 0);
void queue(uint32_t addr, uint32_t value);
void setSticky(uint32_t addr, uint32_t value);
void onRead(uint32_t addr, std::function<uint32_t(uint32_t addr)> handler);
void onWrite(uint32_t addr, std::function<void(uint32_t value)> hook);

// Busy loop: iterations of cpuBusyLoopBody() since reset.
uint64_t busyIterations();

// cpuCallUnmasked on the host: clears I and F in fake_cpsr, calls fn, then puts back the I and F
// bits of the state before the call. Calls are counted and marked "callUnmasked" in the log.
size_t unmaskedCalls();

}  // namespace fake

std::ostream& operator<<(std::ostream& os, const fake::Write& w);
std::ostream& operator<<(std::ostream& os, const fake::Event& e);
