// The profiler's accounting of a nested interrupt against the machine's own trace.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core_rig.h"
#include "front/profile.h"

namespace zs::test {
namespace {

TEST(ProfileNesting, ANestedCallsCyclesAreItsOwnNotItsHosts) {
  Rig r("core_nest");
  std::ostringstream trace;
  r.m.setTrace(&trace);
  r.m.run(500);  // into the foreground loop
  Profiler profiler(r.m, r.elf);
  const uint64_t insns0 = r.m.stats().instructions;
  r.raiseIrqAt(1000);
  r.raiseIrqAt(1200);  // inside the first call's loop, which runs with IRQ enabled
  ASSERT_EQ(r.m.run(5000).reason, StopReason::TimeReached);
  const Profiler::Report rep = profiler.report();

  // Entries and returns from the trace: entry 1, entry 2, return 2, return 1.
  std::vector<uint64_t> entries, returns;
  std::istringstream in(trace.str());
  for (std::string l; std::getline(in, l);) {
    const uint64_t c = std::stoull(l.substr(0, l.find(' ')));
    if (l.find(" exception kind=irq ") != std::string::npos) entries.push_back(c);
    if (l.find(" return kind=irq ") != std::string::npos) returns.push_back(c);
  }
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(returns.size(), 2u);
  const uint64_t inner = returns[0] - entries[1];
  const uint64_t outer = returns[1] - entries[0] - inner;

  ASSERT_EQ(rep.contexts.size(), 2u);
  const Profiler::Context& fg = rep.contexts[0];
  const Profiler::Context& h = rep.contexts[1];
  EXPECT_EQ(h.name, "irq_handler");
  EXPECT_EQ(h.calls, 2u);
  EXPECT_EQ(h.cycles, inner + outer);
  EXPECT_EQ(h.maxCycles, std::max(inner, outer));
  EXPECT_GT(outer, inner);
  EXPECT_EQ(fg.cycles + h.cycles, rep.cycles);
  EXPECT_EQ(fg.instructions + h.instructions, r.m.stats().instructions - insns0);
  // The loop of 100 passes (2 instructions each) belongs to the first call.
  EXPECT_GT(h.instructions, 200u);
  // The second request was served at once: its latency is the instruction in flight.
  EXPECT_EQ(rep.worstLatency, entries[1] - 1200);
  EXPECT_LE(rep.worstLatency, 3u);
  EXPECT_EQ(rep.worstLatencyHandler, "irq_handler");
}

}  // namespace
}  // namespace zs::test
