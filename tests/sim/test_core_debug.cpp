// The machine under a debugger: breakpoints, single steps, watchpoints on RAM, and that a run
// stopped and resumed by them is the same run as one that never stopped.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core_rig.h"

namespace zs::test {
namespace {

using namespace cpu_mode;

// The test device raises nIRQ at every multiple of `period` cycles (the handler lowers it).
// Each tick schedules a copy of itself for the next one; nothing refers back to itself, so
// nothing is left behind when the machine goes.
struct PeriodicIrq {
  Rig* r;
  Cycles period;
  Cycles due;
  void operator()() {
    r->m.nirq().set(true);
    r->m.scheduler().at(due + period, PeriodicIrq{r, period, due + period});
  }
};

void periodicIrq(Rig& r, Cycles period) { r.m.scheduler().at(period, PeriodicIrq{&r, period, period}); }

TEST(CoreDebug, BreakpointStopsBeforeItsInstructionAndResumesOverIt) {
  Rig r("core_debug");
  const uint32_t bp = r.sym("store_counter");
  r.m.addBreakpoint(bp);
  for (uint32_t round = 1; round <= 3; ++round) {
    const RunResult res = r.m.run(1000000);
    ASSERT_EQ(res.reason, StopReason::Breakpoint);
    EXPECT_EQ(r.m.pc(), bp);
    EXPECT_EQ(r.m.debugStop().kind, DebugStop::Breakpoint);
    EXPECT_EQ(r.m.reg(6), round);           // the add before it ran
    EXPECT_EQ(r.var("counter"), round - 1);  // the store did not
    r.m.resumeOverBreakpoint();
  }
  // Without resumeOverBreakpoint a run stays on it.
  r.m.run(1000000);
  const Cycles at = r.m.now();
  EXPECT_EQ(r.m.run(1000000).reason, StopReason::Breakpoint);
  EXPECT_EQ(r.m.now(), at);
  r.m.removeBreakpoint(bp);
  EXPECT_FALSE(r.m.hasBreakpoint(bp));
  EXPECT_EQ(r.m.run(r.m.now() + 5000).reason, StopReason::TimeReached);
}

TEST(CoreDebug, StepExecutesOneInstructionOrEntersAnException) {
  Rig r("core_debug");
  r.m.addBreakpoint(r.sym("main_loop"));
  ASSERT_EQ(r.m.run(100000).reason, StopReason::Breakpoint);
  r.m.removeBreakpoint(r.sym("main_loop"));

  struct Case {
    const char* what;
    uint32_t pcAfter;
    uint32_t mode;
  };
  const Case cases[] = {
      {"add", r.sym("store_counter"), kSys},
      {"str", r.sym("after_store"), kSys},
      {"ldr", r.sym("after_store") + 4, kSys},
      {"bl", r.sym("sub"), kSys},
      {"add in sub", r.sym("sub_ret"), kSys},
      {"bx lr", r.sym("before_swi"), kSys},
      {"swi", 0x08, kSvc},  // its exception entry is the step
  };
  for (const Case& c : cases) {
    const uint64_t insns = r.m.stats().instructions;
    const RunResult res = r.m.step();
    ASSERT_EQ(res.reason, StopReason::Breakpoint) << c.what;
    EXPECT_EQ(r.m.debugStop().kind, DebugStop::Step) << c.what;
    EXPECT_EQ(r.m.pc(), c.pcAfter) << c.what;
    EXPECT_EQ(r.m.cpsr() & kModeMask, c.mode) << c.what;
    EXPECT_EQ(r.m.stats().instructions, insns + 1) << c.what;
  }
  // An interrupt due is taken by the step: it stops on the IRQ vector.
  r.m.step();  // ldr pc at the SWI vector
  r.m.step();  // movs pc, lr: back in System mode, IRQ enabled
  ASSERT_EQ(r.m.cpsr() & kModeMask, kSys);
  r.m.nirq().set(true);
  r.m.step();
  EXPECT_EQ(r.m.pc(), 0x18u);
  EXPECT_EQ(r.m.cpsr() & kModeMask, kIrq);
}

TEST(CoreDebug, WatchpointsStopAfterTheAccessingInstruction) {
  struct Case {
    const char* var;
    WatchKind kind;
    uint32_t stopPc;  // the instruction after the access
  };
  Rig probe("core_debug");
  const Case cases[] = {
      {"counter", WatchKind::Write, probe.sym("after_store")},
      {"flag", WatchKind::Read, probe.sym("after_store") + 4},
      {"flag", WatchKind::Access, probe.sym("after_store") + 4},
  };
  for (const Case& c : cases) {
    Rig r("core_debug");
    const uint32_t a = r.sym(c.var);
    ASSERT_TRUE(r.m.addWatchpoint(a, 4, c.kind));
    for (int round = 1; round <= 2; ++round) {
      const RunResult res = r.m.run(1000000);
      ASSERT_EQ(res.reason, StopReason::Breakpoint) << c.var;
      EXPECT_EQ(r.m.debugStop().kind, DebugStop::Watchpoint);
      EXPECT_EQ(r.m.debugStop().address, a);
      EXPECT_EQ(r.m.pc(), c.stopPc) << c.var;
    }
    // Reads do not trigger a write watchpoint, nor writes a read one: the count shows it.
    if (c.kind == WatchKind::Write) {
      EXPECT_EQ(r.var("counter"), 2u);
    }
    EXPECT_TRUE(r.m.removeWatchpoint(a, 4, c.kind));
    EXPECT_EQ(r.m.run(r.m.now() + 5000).reason, StopReason::TimeReached);
  }
  // Only RAM can be watched.
  EXPECT_FALSE(probe.m.addWatchpoint(0x00100000, 4, WatchKind::Write));
  EXPECT_FALSE(probe.m.addWatchpoint(kTdevBase, 4, WatchKind::Read));
  EXPECT_FALSE(probe.m.addWatchpoint(0x0020FFFE, 4, WatchKind::Write));
}

// The same run, once straight and once stopped at breakpoints, watchpoints and steps along
// the way, with interrupts arriving throughout: the trace, counts, time and state agree.
TEST(CoreDebug, StoppingAndResumingLeavesTheRunUnchanged) {
  constexpr Cycles kEnd = 60000;
  auto finalState = [](Rig& r, std::ostringstream& trace) {
    std::ostringstream s;
    s << trace.str() << "now=" << r.m.now() << " insns=" << r.m.stats().instructions
          << " irqs=" << r.var("irq_count") << " pc=" << r.m.pc();
    for (unsigned i = 0; i < 15; ++i) s << " r" << i << "=" << r.m.reg(i);
    return s.str();
  };

  Rig plain("core_debug");
  std::ostringstream plainTrace;
  plain.m.setTrace(&plainTrace);
  periodicIrq(plain, 997);
  ASSERT_EQ(plain.m.run(kEnd).reason, StopReason::TimeReached);

  Rig dbg("core_debug");
  std::ostringstream dbgTrace;
  dbg.m.setTrace(&dbgTrace);
  periodicIrq(dbg, 997);
  dbg.m.addBreakpoint(dbg.sym("irq_handler"));
  dbg.m.addBreakpoint(dbg.sym("sub_ret"));
  unsigned stops = 0, n = 0;
  for (;;) {
    const RunResult res = dbg.m.run(kEnd);
    if (res.reason == StopReason::TimeReached) break;
    ASSERT_EQ(res.reason, StopReason::Breakpoint);
    ++stops;
    if (++n % 5 == 0) {  // now and then a few steps, a watchpoint on and off
      for (int i = 0; i < 3 && dbg.m.now() < kEnd - 100; ++i) dbg.m.step();
      if (n % 10 == 0) dbg.m.addWatchpoint(dbg.sym("counter"), 4, WatchKind::Write);
      else dbg.m.removeWatchpoint(dbg.sym("counter"), 4, WatchKind::Write);
    }
    if (dbg.m.hasBreakpoint(dbg.m.pc())) dbg.m.resumeOverBreakpoint();
  }
  EXPECT_GT(stops, 100u);
  EXPECT_EQ(finalState(dbg, dbgTrace), finalState(plain, plainTrace));
}

}  // namespace
}  // namespace zs::test
