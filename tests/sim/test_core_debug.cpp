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

// Thumb code entered from ARM code through bx: a function symbol's bit 0 names the state, and
// every entry point or stop the machine takes from a symbol honours it.
TEST(CoreDebug, ThumbFunctionSymbolsAreEntryPointsAndStops) {
  Rig r("core_interwork");
  const ElfImage::Symbol* tick = r.elf.symbol("t_tick");
  ASSERT_NE(tick, nullptr);
  EXPECT_TRUE(tick->thumb);
  EXPECT_EQ(tick->addr & 1u, 0u);
  EXPECT_EQ(r.elf.entry("t_tick"), tick->addr | 1u);
  EXPECT_FALSE(r.elf.symbol("add3")->thumb);
  EXPECT_EQ(r.elf.entry("add3"), r.sym("add3"));
  EXPECT_EQ(r.elf.describe(tick->addr + 2), "t_tick+0x2");

  // runUntilPc, by the address or by the entry.
  ASSERT_EQ(r.m.runUntilPc(r.sym("t_tick"), 100000).reason, StopReason::Breakpoint);
  EXPECT_EQ(r.m.pc(), tick->addr);
  EXPECT_NE(r.m.cpsr() & kThumb, 0u);
  // A jump takes the state of its target: ARM for the idle loop's label, Thumb for a Thumb
  // function by its entry or by its plain address (the last: where the CPU stood).
  for (const uint32_t target : {r.sym("idle"), r.sym("add3"), tick->entry(), tick->addr}) {
    r.m.jumpTo(target);
    EXPECT_EQ(r.m.pc(), target & ~1u);
    EXPECT_EQ((r.m.cpsr() & kThumb) != 0, target == tick->addr || target == tick->entry()) << hex(target);
  }
  const uint32_t ticks = r.var("ticks");
  ASSERT_EQ(r.m.runUntilPc(r.elf.entry("t_tick"), 100000).reason, StopReason::Breakpoint);
  EXPECT_EQ(r.m.pc(), tick->addr);
  EXPECT_EQ(r.var("ticks"), ticks + 1);

  // A breakpoint in Thumb code, by either form, stops before its instruction; a step moves on
  // by one Thumb instruction; a probe there runs on every pass.
  int probed = 0;
  const int probe = r.m.addProbe(r.elf.entry("t_tick"), [&probed] { ++probed; });
  const uint32_t store = r.sym("t_tick_store");
  for (const uint32_t bp : {store, store | 1u}) {
    r.m.addBreakpoint(bp);
    ASSERT_EQ(r.m.run(r.m.now() + 100000).reason, StopReason::Breakpoint);
    EXPECT_EQ(r.m.pc(), store);
    EXPECT_NE(r.m.cpsr() & kThumb, 0u);
    EXPECT_EQ(r.m.reg(0), r.var("ticks") + 1);  // the add ran, the store did not
    r.m.step();
    EXPECT_EQ(r.m.pc(), store + 2);
    EXPECT_EQ(r.var("ticks"), r.m.reg(0));
    r.m.removeBreakpoint(bp);
    EXPECT_FALSE(r.m.hasBreakpoint(store));
  }
  EXPECT_EQ(probed, 2);  // one for each pass through t_tick
  r.m.removeProbe(probe);

  // The trace names Thumb instructions by their addresses (for the symbol lookup), bit 0 clear.
  std::ostringstream trace;
  r.m.setTrace(&trace);
  ASSERT_EQ(r.m.runUntilPc(r.sym("idle"), 100000).reason, StopReason::Breakpoint);
  r.m.setTrace(nullptr);
  EXPECT_TRUE(contains(traceBodies(trace.str()), "reg=TDEV_DATA pc=" + hex(store + 4)))
      << trace.str();

  // Calls: by name, by the plain address (the symbol gives the state) and by the entry, one of
  // them calling back into ARM code; the caller's ARM state comes back each time.
  const uint32_t cpsr = r.m.cpsr();
  EXPECT_EQ(cpsr & kThumb, 0u);
  EXPECT_EQ(r.m.call("t_add3", {1, 2, 3}), 6u);
  EXPECT_EQ(r.m.call(r.sym("t_add3"), {4, 5, 6}), 15u);
  EXPECT_EQ(r.m.call(r.elf.entry("t_sum_to"), {100}), 5050u);
  EXPECT_EQ(r.m.callFromForeground("t_sum_to", {10}), 55u);
  EXPECT_EQ(r.m.call("add3", {7, 8, 9}), 24u);
  EXPECT_EQ(r.m.cpsr(), cpsr);
  EXPECT_EQ(r.m.pc(), r.sym("idle"));
  const uint32_t before = r.var("ticks");
  r.m.run(r.m.now() + 1000);
  EXPECT_GT(r.var("ticks"), before);  // the program goes on
}

// An interrupt due at any instruction of Thumb code that calls through BL (a pair of
// instructions the engine runs as one) is taken, once, and the code goes on to its result.
TEST(CoreDebug, InterruptsAtEveryPointOfThumbCodeWithCallsAreTaken) {
  Rig r("core_interwork");
  ASSERT_EQ(r.m.runUntilPc(r.sym("idle"), 100000).reason, StopReason::Breakpoint);
  for (Cycles delay = 0; delay < 160; ++delay) {
    const uint32_t before = r.var("irq_count");
    r.raiseIrqAt(r.m.now() + delay);
    EXPECT_EQ(r.m.call("t_sum_to", {5}, 100000), 15u) << "IRQ after " << delay << " cycles";
    r.m.run(r.m.now() + 200);  // an interrupt due after the call's end: taken in the idle loop
    EXPECT_EQ(r.var("irq_count"), before + 1) << "IRQ after " << delay << " cycles";
  }
}

}  // namespace
}  // namespace zs::test
