// Counted loops advanced in one step: core_loops runs loops of several shapes (down and up
// counters, compares against registers and immediates, unsigned and signed exits, wrap-around,
// logical operations, a loop that never meets its target) while interrupts arrive at times
// that fall inside them. With skipping on and off the run must be the same in everything a
// program or a user can see: trace, registers, flags, memory, counts and cycles.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core_rig.h"

namespace {

using namespace zs;
using namespace zs::test;

struct Outcome {
  std::string trace;
  MachineStats stats;
  Cycles cycles = 0;
  uint32_t regs[16] = {};
  uint32_t cpsr = 0;
  std::vector<uint32_t> results, irqs;
  std::vector<Cycles> quiet;  // when each quiet event ran
};

// A quiet event every `every` cycles (a byte moving inside a transfer, say), which records
// the clock it ran at; every 64th ends its transfer and raises nIRQ `irqDelay` cycles later,
// through an ordinary event, as a transfer's last byte does.
struct QuietTicker {
  Rig& r;
  Cycles every, irqDelay;
  std::vector<Cycles> ran;
  void arm(Cycles at) {
    r.m.scheduler().atQuiet(at, [this] {
      ran.push_back(r.m.now());
      if (ran.size() % 64 == 0) r.raiseIrqAt(r.m.now() + irqDelay);
      arm(r.m.now() + every);
    });
  }
};

Outcome runLoops(bool skip, Cycles until, Cycles firstIrq, Cycles irqEvery,
                 const char* program = "core_loops", Cycles quietEvery = 0,
                 Cycles quietIrqDelay = 0) {
  Rig r(program);
  std::ostringstream trace;
  r.m.setLoopSkip(skip);
  r.m.setTrace(&trace);
  for (Cycles c = firstIrq; c < until; c += irqEvery) r.raiseIrqAt(c);
  QuietTicker ticker{r, quietEvery, quietIrqDelay, {}};
  if (quietEvery) ticker.arm(quietEvery);
  const RunResult res = r.m.run(until);
  EXPECT_EQ(res.reason, StopReason::TimeReached) << res.detail;
  EXPECT_EQ(r.var("rounds"), 3u);  // all rounds done, the last loop running
  Outcome o;
  o.trace = trace.str();
  o.stats = r.m.stats();
  o.cycles = r.m.now();
  for (unsigned i = 0; i < 16; ++i) o.regs[i] = r.m.reg(i);
  o.cpsr = r.m.cpsr();
  for (unsigned i = 0; i < 16; ++i) o.results.push_back(r.m.read32(r.sym("results") + 4 * i));
  const uint32_t n = r.var("irq_count");
  o.irqs.push_back(n);
  for (uint32_t i = 0; i < 2 * n && i < 512; ++i)
    o.irqs.push_back(r.m.read32(r.sym("irq_count") + 4 + 4 * i));
  o.quiet = std::move(ticker.ran);
  return o;
}

// Nothing a program or its trace can see differs between the two runs.
void expectSameOutcome(const Outcome& on, const Outcome& off) {
  EXPECT_TRUE(on.trace == off.trace) << "traces differ (" << on.trace.size() << " and "
                                     << off.trace.size() << " bytes)";
  EXPECT_EQ(on.stats.instructions, off.stats.instructions);
  EXPECT_EQ(on.stats.exceptions, off.stats.exceptions);
  EXPECT_EQ(on.cycles, off.cycles);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(on.regs[i], off.regs[i]) << "r" << i;
  EXPECT_EQ(on.cpsr, off.cpsr);
  EXPECT_EQ(on.results, off.results);
  EXPECT_EQ(on.irqs, off.irqs);
}

// A run with loop skipping against the same run without: it did skip, the engine never
// stopped for the interrupts inside the loops' passes, and nothing a program or its trace can
// see differs.
void expectSkippedRunIsThePlainOne(const Outcome& on, const Outcome& off) {
  EXPECT_GT(on.stats.skippedInstructions, on.stats.instructions / 2);  // it did skip
  EXPECT_EQ(off.stats.skippedInstructions, 0u);
  // The interrupts inside the loops' passes are taken without a cut: the engine never stops.
  EXPECT_EQ(on.stats.engineRuns, 1u);
  expectSameOutcome(on, off);
  EXPECT_GT(on.irqs[0], 10u);
}

TEST(CountedLoops, SkippedRunIsTheSameAsThePlainOne) {
  // Interrupts every few thousand cycles at odd offsets land in every loop and at every
  // instruction of their bodies over the run.
  const struct {
    Cycles first, every;
  } cases[] = {{1001, 97003}, {5, 31337}, {250000, 250001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interrupts from " << c.first << " every " << c.every);
    const Cycles until = 4000000;
    const Outcome on = runLoops(true, until, c.first, c.every);
    const Outcome off = runLoops(false, until, c.first, c.every);
    expectSkippedRunIsThePlainOne(on, off);

    // The loops' own results, as the brick computes them.
    uint32_t r9 = 0;
    for (uint32_t r8 = 0; r8 < 0x8000; ++r8) r9 = (r9 ^ r8) | 1;
    const uint32_t values[] = {0, 30001, 0x9000, 0x100, 1000, r9, 24999, 100};
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(on.results[2 * i], values[i]) << "loop " << i;
    // Each exit's flags: the last subs or cmp gave zero (Z and C).
    for (unsigned i : {0, 1, 2, 3, 4, 7}) EXPECT_EQ(on.results[2 * i + 1] >> 28, 0x6u) << "loop " << i;
  }
}

TEST(CountedLoops, ThumbLoopsSkippedRunIsTheSameAsThePlainOne) {
  const struct {
    Cycles first, every;
  } cases[] = {{1001, 97003}, {7, 12347}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interrupts from " << c.first << " every " << c.every);
    const Cycles until = 3000000;
    const Outcome on = runLoops(true, until, c.first, c.every, "core_loops_thumb");
    const Outcome off = runLoops(false, until, c.first, c.every, "core_loops_thumb");
    expectSkippedRunIsThePlainOne(on, off);
    const uint32_t values[] = {0, 3001, 80000, 200, 1000, 0x100, 1};
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(on.results[2 * i], values[i]) << "loop " << i;
    // Each exit's flags: the last sub or cmp gave zero (Z and C).
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(on.results[2 * i + 1] >> 28, 0x6u) << "loop " << i;
  }
}

TEST(CountedLoops, FlagsLeftAfterTheExitTestSkippedRunIsTheSameAsThePlainOne) {
  // The flags a pass leaves at the loop's head come from an instruction after the exit test
  // (or the compare's operands were stepped earlier in the pass): interrupts at the head see
  // them in SPSR.
  const struct {
    Cycles first, every;
  } cases[] = {{1001, 9973}, {3, 3331}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interrupts from " << c.first << " every " << c.every);
    const Cycles until = 2000000;
    const Outcome on = runLoops(true, until, c.first, c.every, "core_loops_flags");
    const Outcome off = runLoops(false, until, c.first, c.every, "core_loops_flags");
    expectSkippedRunIsThePlainOne(on, off);
    const uint32_t values[] = {0, 0x3000, 2000, 4096};
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(on.results[2 * i], values[i]) << "loop " << i;
    // Each exit's flags: the last cmp gave zero (Z and C).
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(on.results[2 * i + 1] >> 28, 0x6u) << "loop " << i;
  }
}

// What a program can see of the machine where a run stopped.
struct StopPoint {
  StopReason reason;
  Cycles cycles;
  uint64_t instructions;
  uint32_t regs[16];
  uint32_t cpsr;
};

// The loops run in short steps whose ends fall inside their passes, with interrupts, stop
// requests (some a cycle or two after an interrupt is raised), brief pulses of nIRQ (lowered
// one to three cycles after it is raised), an ordinary event that brings nothing a cycle
// before each step's end (and, every other step, nIRQ raised at the end itself), and quiet
// events (every quietEvery cycles, if any, as QuietTicker runs them) at times inside them:
// every stop as it was, and the trace.
std::vector<StopPoint> runInSteps(bool skip, const char* program, Cycles quietEvery,
                                  std::string& trace) {
  Rig r(program);
  std::ostringstream out;
  r.m.setLoopSkip(skip);
  r.m.setTrace(&out);
  QuietTicker ticker{r, quietEvery, 2, {}};
  if (quietEvery) ticker.arm(quietEvery);
  const Cycles until = 1500000;
  for (Cycles c = 1001; c < until; c += 9973) r.raiseIrqAt(c);
  for (Cycles c = 2003; c < until; c += 7919) {
    r.m.scheduler().at(c, [&r] { r.m.nirq().set(true); });
    r.m.scheduler().at(c + 1 + c % 3, [&r] { r.m.nirq().set(false); });
  }
  for (Cycles c = 3001; c < until; c += 15013)
    r.m.scheduler().at(c, [&r] { r.m.requestStop(StopReason::Halted, "test stop"); });
  for (Cycles c = 4001; c < until; c += 12007) {  // a stop just after an interrupt is raised
    r.raiseIrqAt(c);
    r.m.scheduler().at(c + 1 + c % 2, [&r] { r.m.requestStop(StopReason::Halted, "test stop"); });
  }
  std::vector<StopPoint> stops;
  for (Cycles goal = 1237; r.m.now() < until; goal += 4567) {
    // The goal may then fall at the boundary between a pass's blocks, an event in the first.
    if (goal - 1 > r.m.now()) r.m.scheduler().at(goal - 1, [] {});
    if (goal % 2) r.raiseIrqAt(goal);
    while (r.m.now() < goal) {
      StopPoint p{};
      p.reason = r.m.run(goal).reason;
      p.cycles = r.m.now();
      p.instructions = r.m.stats().instructions;
      for (unsigned i = 0; i < 16; ++i) p.regs[i] = r.m.reg(i);
      p.cpsr = r.m.cpsr();
      stops.push_back(p);
    }
  }
  trace = out.str();
  return stops;
}

TEST(CountedLoops, StopsAndLinePulsesInsideThePassesAreThoseOfThePlainRun) {
  for (const char* program : {"core_loops", "core_loops_thumb", "core_loops_flags"})
  for (const Cycles quietEvery : {Cycles{0}, Cycles{53}}) {
    SCOPED_TRACE(testing::Message() << program << ", a quiet event every " << quietEvery);
    std::string traceOn, traceOff;
    const std::vector<StopPoint> on = runInSteps(true, program, quietEvery, traceOn);
    const std::vector<StopPoint> off = runInSteps(false, program, quietEvery, traceOff);
    EXPECT_TRUE(traceOn == traceOff) << "traces differ";
    ASSERT_EQ(on.size(), off.size());
    unsigned halts = 0;
    for (std::size_t i = 0; i < on.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "stop " << i << " at cycle " << off[i].cycles);
      EXPECT_EQ(on[i].reason, off[i].reason);
      EXPECT_EQ(on[i].cycles, off[i].cycles);
      EXPECT_EQ(on[i].instructions, off[i].instructions);
      for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(on[i].regs[k], off[i].regs[k]) << "r" << k;
      EXPECT_EQ(on[i].cpsr, off[i].cpsr);
      if (off[i].reason == StopReason::Halted) ++halts;
    }
    EXPECT_GT(halts, 50u);
  }
}

TEST(CountedLoops, LoopRewrittenInPlaceRunsAsRewritten) {
  // The same loop at the same address with another step each run: the skipped passes, and
  // the instructions run in software where an interrupt falls inside a block, follow the code
  // as it is now.
  const Cycles until = 1000000;
  const Outcome on = runLoops(true, until, 1001, 7919, "core_loops_rewrite");
  const Outcome off = runLoops(false, until, 1001, 7919, "core_loops_rewrite");
  expectSkippedRunIsThePlainOne(on, off);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(on.results[2 * i], 30000u) << "run " << i;
    EXPECT_EQ(on.results[2 * i + 1] >> 28, 0x6u) << "run " << i;  // cmp gave zero: Z and C
  }
}

TEST(CountedLoops, IdleLoopRewrittenInPlaceIsLeft) {
  // The interrupt handler turns the idle loop into a branch out of it: the foreground goes on
  // at once after the first interrupt, not at the next event.
  const Cycles until = 1000000;
  const Outcome on = runLoops(true, until, 1001, 20011, "core_idle_rewrite");
  const Outcome off = runLoops(false, until, 1001, 20011, "core_idle_rewrite");
  expectSkippedRunIsThePlainOne(on, off);
}

TEST(CountedLoops, QuietEventsInsideTheLoopsChangeNothing) {
  // Quiet events every few hundred cycles fall in every block of the loops' passes: each runs
  // at its own time, the loops are still advanced in steps between them, and the run is the
  // same as the plain one. The interrupt some of them bring comes at once, or a few cycles
  // later (inside the block after the one the quiet event fell in).
  const struct {
    Cycles every, irqDelay;
  } cases[] = {{13, 0}, {113, 0}, {1009, 0}, {113, 2}, {1009, 3}};
  for (const char* program : {"core_loops", "core_loops_thumb", "core_loops_flags"})
  for (const auto& c : cases) {
    const Cycles every = c.every;
    SCOPED_TRACE(testing::Message() << program << ", a quiet event every " << every
                                    << " cycles, interrupts " << c.irqDelay << " after");
    const Cycles until = 4000000;
    const Outcome on = runLoops(true, until, 1001, 97003, program, every, c.irqDelay);
    const Outcome off = runLoops(false, until, 1001, 97003, program, every, c.irqDelay);
    EXPECT_GT(on.stats.skippedInstructions, on.stats.instructions / 4);
    expectSameOutcome(on, off);
    ASSERT_GT(on.quiet.size(), until / every / 2);
    EXPECT_EQ(on.quiet.size(), off.quiet.size());
    for (std::size_t i = 0; i < on.quiet.size(); ++i)
      ASSERT_EQ(on.quiet[i], every * (i + 1)) << "quiet event " << i << " ran at its own time";
  }
}

}  // namespace
