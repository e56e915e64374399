// The ARM7TDMI as a program sees it: each case runs a core_*.S program and checks the brick's
// result (the ARMv4T core's), not what the engine underneath would do by itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/machine.h"
#include "core_rig.h"

using namespace zs;
using namespace zs::test;
using namespace zs::cpu_mode;

namespace {

TEST(CoreFidelity, LaterArchitectureAndCoprocessorInstructionsTakeTheUndefinedEntry) {
  Rig r("core_v5");
  RunResult res = r.m.runUntilPc(r.sym("done"), 100000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << res.detail;
  const unsigned n = 12;
  EXPECT_EQ(r.var("undef_count"), n);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Undefined), n);
  for (unsigned i = 0; i < n; ++i) {
    const std::string label = "v5_" + std::to_string(i);
    EXPECT_EQ(r.m.read32(r.sym("undef_lr") + 4 * i), r.sym(label) + 4) << label;
  }
  EXPECT_EQ(r.m.reg(9), 0u) << "a BLX branched";
  // Each is reported as an instruction the core lacks; the coprocessor ones say so.
  const auto lines = r.reportLines();
  ASSERT_EQ(lines.size(), n) << r.reports.str();
  for (unsigned i = 0; i < n; ++i) {
    EXPECT_NE(lines[i].find("unsupported insn="), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("pc=" + hex(r.sym("v5_" + std::to_string(i)))), std::string::npos)
        << lines[i];
  }
  EXPECT_NE(lines[10].find("coprocessor"), std::string::npos) << lines[10];
  EXPECT_NE(lines[2].find("not an ARMv4T instruction"), std::string::npos) << lines[2];
}

TEST(CoreFidelity, StrictModeStopsAtTheFirstMissingInstruction) {
  Rig r("core_v5", true);
  RunResult res = r.m.runUntilPc(r.sym("done"), 100000);
  EXPECT_EQ(res.reason, StopReason::Strict);
  EXPECT_NE(res.detail.find("pc=" + hex(r.sym("v5_0"))), std::string::npos) << res.detail;
  EXPECT_EQ(r.var("undef_count"), 0u);  // stopped at the vector, before the handler ran
  EXPECT_EQ(r.m.pc(), 0x04u);
}

}  // namespace

namespace {

TEST(CoreFidelity, ThumbCountsCyclesReturnAddressesAndAbortPcs) {
  Rig r("core_thumb");
  ASSERT_EQ(r.m.runUntilPc(r.sym("t_loop_start") & ~1u, 100000).reason, StopReason::Breakpoint);
  const uint64_t i0 = r.m.stats().instructions;
  const Cycles c0 = r.m.now();
  ASSERT_EQ(r.m.runUntilPc(r.sym("t_loop_end") & ~1u, 100000).reason, StopReason::Breakpoint);
  // movs, then 100 x (subs, bne): the last bne falls through (1 cycle instead of 3).
  EXPECT_EQ(r.m.stats().instructions - i0, 1u + 200u);
  EXPECT_EQ(r.m.now() - c0, 1u + 99u * (1u + 3u) + (1u + 1u));

  std::ostringstream trace;
  r.m.setTrace(&trace);
  ASSERT_EQ(r.m.runUntilPc(r.sym("done") & ~1u, 100000).reason, StopReason::Breakpoint);
  const uint32_t rec = r.sym("records");
  const uint32_t tUndef = r.sym("t_undef") & ~1u, tDabt = r.sym("t_dabt") & ~1u;
  EXPECT_EQ(r.m.read32(rec), tUndef + 2);      // undefined in Thumb: + 2
  EXPECT_EQ(r.m.reg(5), 1u);                   // so `movs pc, lr` went to the next instruction
  EXPECT_EQ(r.m.read32(rec + 4), tDabt + 8);  // data abort: + 8 in either state
  EXPECT_EQ(r.m.read32(rec + 8), 1u);          // one abort for one load
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::DataAbort), 1u);
  EXPECT_EQ(r.m.reg(6), 1u);
  EXPECT_EQ(r.m.reg(7), 1u);
  const auto lines = traceBodies(trace.str());
  EXPECT_TRUE(contains(lines, "exception kind=undefined pc=" + hex(tUndef))) << trace.str();
  EXPECT_TRUE(contains(lines, "fault kind=data_abort addr=0x30000004 op=R size=4 pc=" + hex(tDabt)))
      << trace.str();
  EXPECT_TRUE(contains(lines, "R addr=0xFFFA0004 val=0x00000000 reg=TDEV_DATA pc=" +
                                  hex(r.sym("t_mmio") & ~1u)))
      << trace.str();
}

}  // namespace
