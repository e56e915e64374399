// The ARM7TDMI as a program sees it: each case runs a core_*.S program and checks the brick's
// result (the ARMv4T core's), not what the engine underneath would do by itself.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/machine.h"
#include "core_rig.h"

using namespace zs;
using namespace zs::test;
using namespace zs::cpu_mode;

// A probe program's results: word i of `out` (under its mask) against each case in turn.
struct Word {
  const char* what;
  uint32_t value;
  uint32_t mask = ~0u;
};

template <std::size_t N>
void expectWords(Rig& r, uint32_t out, const Word (&cases)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    EXPECT_EQ(r.m.read32(out + 4 * i) & cases[i].mask, cases[i].value)
        << "word " << i << ": " << cases[i].what;
}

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

namespace {

// The trace lines with their cycle counts, split.
std::vector<std::pair<Cycles, std::string>> traceEntries(const std::string& trace) {
  std::vector<std::pair<Cycles, std::string>> out;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    const auto sp = l.find(' ');
    out.emplace_back(std::stoull(l.substr(0, sp)), l.substr(sp + 1));
  }
  return out;
}

TEST(CoreFidelity, SkippedConditionalAccessesMakeNoAccessAndNoAbort) {
  Rig r("core_cond");
  std::ostringstream trace;
  r.m.setTrace(&trace);
  ASSERT_TRUE(r.runToDone());
  const auto lines = traceBodies(trace.str());
  EXPECT_TRUE(contains(lines, "W addr=0xFFFA0004 val=0x00000005 reg=TDEV_DATA pc=" +
                                  hex(r.sym("c_str"))))
      << trace.str();
  EXPECT_TRUE(contains(lines, "R addr=0xFFFA0004 val=0x00000005 reg=TDEV_DATA pc=" +
                                  hex(r.sym("c_ldr"))))
      << trace.str();
  EXPECT_FALSE(contains(lines, "pc=" + hex(r.sym("c_skip_str")))) << trace.str();
  EXPECT_EQ(r.dev.count, 2u);  // one write, one read
  EXPECT_EQ(r.var("abort_count"), 1u);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::DataAbort), 1u);
  EXPECT_TRUE(contains(lines, "fault kind=data_abort addr=0x30000004 op=R size=4 pc=" +
                                  hex(r.sym("c_abt"))))
      << trace.str();
}

TEST(CoreFidelity, AccessesInOneBlockCarryTheCycleOfTheirOwnInstruction) {
  Rig r("core_stamps");
  std::ostringstream trace;
  r.m.setTrace(&trace);
  ASSERT_EQ(r.m.runUntilPc(r.sym("s_long"), 100000).reason, StopReason::Breakpoint);
  std::vector<Cycles> stamps;
  for (const auto& [c, body] : traceEntries(trace.str()))
    if (body.rfind("W addr=0xFFFA0004", 0) == 0) stamps.push_back(c);
  ASSERT_EQ(stamps.size(), 5u) << trace.str();
  for (std::size_t i = 1; i < stamps.size(); ++i)
    EXPECT_EQ(stamps[i] - stamps[i - 1], 3u) << "store " << i;  // STR 2 + NOP 1
}

TEST(CoreFidelity, AccessesThroughABaseRewrittenInTheBlockCarryTheirOwnPcAndCycle) {
  // Each peripheral access in order, with the instruction that makes it. Its stamp is the cycle
  // at which that instruction starts: where a run stopped at it stands. The same in the trace
  // and, without one, where the device sees it.
  struct Access {
    const char* label;
    const char* what;
  };
  const Access cases[] = {
      {"r_lit_acc", "str to RAM, base loaded from a literal, ldr"},
      {"r_same_acc", "str to RAM, base loaded from a literal, str"},
      {"r_mov_acc", "str to RAM, base moved, ldr"},
      {"r_mov_acc2", "... and a str after it"},
      {"r_ldm_acc", "ldm from RAM, base added to, stm"},
      {"r_stm_acc", "stm to RAM, base loaded from a literal, ldm"},
      {"r_self_acc", "a load of its own base from RAM, ldr"},
      {"r_load_acc", "str to RAM, base loaded from RAM, str"},
      {"r_wb_acc", "str to RAM writing the base back, ldr"},
      {"r_cond_acc", "a skipped streq, the flags changed, ldr"},
      {"r_two_acc1", "two real accesses, the base rewritten to the same value"},
      {"r_two_acc2", "... the second"},
      {"r_fix_acc", "str to RAM, both bases set from constants in the block, ldr"},
      {"r_push_acc", "push writing SP back, ldr"},
      {"r_push_acc2", "... and a str through a base rewritten after it"},
      {"r_pop_acc", "push, ldr, pop rewriting SP after it"},
      {"r_strb_acc", "strb to RAM writing its base back, ldr"},
      {"r_ldr_acc", "ldr from RAM, str"},
      {"r_ldr_acc2", "... and a ldr through a base rewritten after it"},
      {"r_late_acc", "ldrb from RAM, its base then set from constants to the window, str"},
      {"r_late2_acc", "ldrb from RAM, its base then set from constants to the register, str"},
      {"t_acc", "Thumb: str to RAM, base loaded from a literal, ldr"},
      {"t_fix_acc", "Thumb: str to RAM, both bases set from constants in the block, ldr"},
      {"t_push_acc", "Thumb: push writing SP back, ldr"},
  };
  std::vector<std::pair<uint32_t, Cycles>> stops;  // each instruction and its cycle
  for (const Access& a : cases) {
    Rig stop("core_base_rewrite");
    const uint32_t pc = stop.sym(a.label) & ~1u;
    ASSERT_EQ(stop.m.runUntilPc(pc, 100000).reason, StopReason::Breakpoint) << a.label;
    stops.emplace_back(pc, stop.m.now());
  }
  Rig r("core_base_rewrite");
  std::ostringstream trace;
  r.m.setTrace(&trace);
  ASSERT_TRUE(r.runToDone());
  std::vector<std::pair<Cycles, std::string>> seen;
  for (const auto& [c, body] : traceEntries(trace.str()))
    if (body.find(" addr=0xFFFA0004 ") != std::string::npos) seen.emplace_back(c, body);
  ASSERT_EQ(seen.size(), std::size(cases)) << trace.str();
  Rig quiet("core_base_rewrite");
  ASSERT_TRUE(quiet.runToDone());
  std::vector<TestDevice::Seen> dev;
  for (const TestDevice::Seen& x : quiet.dev.seen)
    if (x.offset == 0x04) dev.push_back(x);
  ASSERT_EQ(dev.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Access& a = cases[i];
    const auto [pc, cycle] = stops[i];
    EXPECT_NE(seen[i].second.find("pc=" + hex(pc)), std::string::npos) << a.what << ": " << seen[i].second;
    EXPECT_EQ(seen[i].first, cycle) << a.what << ": " << seen[i].second;
    EXPECT_EQ(dev[i].pc, pc) << a.what << ", untraced";
    EXPECT_EQ(dev[i].cycle, cycle) << a.what << ", untraced";
  }
  // The abort of the unmapped load: one, at its own PC, returning past it.
  const uint32_t abt = r.sym("r_abt_acc");
  std::vector<std::string> faults;
  for (const std::string& l : traceBodies(trace.str()))
    if (l.rfind("fault ", 0) == 0) faults.push_back(l);
  const std::vector<std::string> want = {
      "fault kind=data_abort addr=0x30000004 op=R size=4 pc=" + hex(abt) + " sym=r_abt_acc"};
  EXPECT_EQ(faults, want);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::DataAbort), 1u);
  EXPECT_EQ(r.var("abort_lr"), abt + 8);
}

TEST(CoreFidelity, InterruptInALongBlockEntersAfterTheInstructionInFlight) {
  // An IRQ raised k cycles into a block of 256 one-cycle additions is taken after exactly k
  // of them, at the cycle it was raised, however far into the block.
  for (Cycles k : {1u, 2u, 37u, 100u, 200u, 255u}) {
    SCOPED_TRACE("k=" + std::to_string(k));
    Rig r("core_stamps");
    ASSERT_EQ(r.m.runUntilPc(r.sym("s_long"), 100000).reason, StopReason::Breakpoint);
    std::ostringstream trace;
    r.m.setTrace(&trace);
    const Cycles t0 = r.m.now();
    r.raiseIrqAt(t0 + k);
    ASSERT_TRUE(r.runToDone());
    EXPECT_EQ(r.m.read32(r.sym("irq_r0")), k);
    EXPECT_EQ(r.m.read32(r.sym("irq_r0") + 4), r.sym("s_long") + 4 * k + 4);
    bool seen = false;
    for (const auto& [c, body] : traceEntries(trace.str()))
      if (body.rfind("exception kind=irq", 0) == 0) {
        EXPECT_EQ(c, t0 + k) << body;
        seen = true;
      }
    EXPECT_TRUE(seen) << trace.str();
    EXPECT_EQ(r.m.reg(0), 256u);
  }
}

TEST(CoreFidelity, AStoreThatRaisesAnInterruptIsFollowedByItsEntry) {
  // Each case's store raises nIRQ or nFIQ with six additions after it in the same block: the
  // entry comes after the store (none of the additions done), at the cycle the store ends,
  // and the store is complete (its base written back); masked, it waits for the unmasking.
  Rig r("core_store_irq");
  std::ostringstream trace;
  r.m.setTrace(&trace);
  ASSERT_TRUE(r.runToDone());
  const uint32_t tdev = kTdevBase, raise = tdev + 0x14;
  struct Case {
    const char* what;
    uint32_t r5AtEntry, lr, base;
  };
  const Case cases[] = {
      {"str", 0, r.sym("c0_store") + 8, tdev},
      {"str post-indexed", 0, r.sym("c1_store") + 8, raise + 4},
      {"strb", 0, r.sym("c2_store") + 8, tdev},
      {"stmia!", 0, r.sym("c3_store") + 8, raise + 8},
      {"IRQ masked", 6, r.sym("c4_unmasked") + 4, tdev},
      {"FIQ", 0, r.sym("c5_store") + 8, tdev},
      {"Thumb str", 0, r.sym("c6_store") + 2 + 4, raise},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].what);
    const uint32_t rec = r.sym("records") + 8 * c, res = r.sym("results") + 8 * c;
    EXPECT_EQ(r.m.read32(rec), cases[c].r5AtEntry);
    EXPECT_EQ(r.m.read32(rec + 4), cases[c].lr);
    EXPECT_EQ(r.m.read32(res), 6u);  // every addition done once
    EXPECT_EQ(r.m.read32(res + 4), cases[c].base);
  }
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Irq), 6u);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Fiq), 1u);
  // The first case's entry: the store's access stamp + its 2 cycles.
  Cycles stamp = 0;
  for (const auto& [c, body] : traceEntries(trace.str())) {
    if (stamp == 0 && body.rfind("W addr=0xFFFA0014", 0) == 0) stamp = c;
    if (stamp != 0 && body.rfind("exception kind=irq", 0) == 0) {
      EXPECT_EQ(c, stamp + 2) << body;
      break;
    }
  }
  EXPECT_NE(stamp, 0u) << trace.str();
}

TEST(CoreFidelity, AMaskedLineIsTakenRightAfterTheInstructionThatUnmasksIt) {
  // In code that ran before, nIRQ raised and masked, a loop of blocks with a multiply run
  // meanwhile, then unmasked: by an MSR inside a block, or by an exception return. The entry
  // comes right after that instruction, at the cycle it ends (the loop's time as without the
  // line).
  Rig r("core_masked_irq");
  std::ostringstream trace;
  r.m.setTrace(&trace);
  RunResult res = r.m.runUntilPc(r.sym("done"), 100000);
  // A stop requested while the line is raised and masked: at the next block boundary.
  ASSERT_EQ(res.reason, StopReason::Halted) << res.detail;
  EXPECT_EQ(r.m.pc(), r.sym("m3_after"));
  EXPECT_EQ(r.m.reg(5), 2u);
  ASSERT_TRUE(r.runToDone());
  struct Case {
    const char* what;
    uint32_t lr;
    Cycles fromStore;  // the store that raises the line, to the entry
  };
  const Case cases[] = {
      {"msr", r.sym("m0_unmasked") + 4, 2 + 129 + 1 + 1},
      {"movs pc, lr", r.sym("m1_back") + 4, 2 + 129 + 1 + 3},
  };
  std::vector<Cycles> stores, entries;
  for (const auto& [c, body] : traceEntries(trace.str())) {
    if (body.rfind("W addr=0xFFFA0014", 0) == 0) stores.push_back(c);
    if (body.rfind("exception kind=irq", 0) == 0) entries.push_back(c);
  }
  ASSERT_GE(stores.size(), std::size(cases)) << trace.str();
  ASSERT_EQ(entries.size(), std::size(cases)) << trace.str();
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].what);
    const uint32_t rec = r.sym("records") + 8 * c;
    EXPECT_EQ(r.m.read32(rec), 1u);  // the addition before the unmasking, not those after it
    EXPECT_EQ(r.m.read32(rec + 4), cases[c].lr);
    EXPECT_EQ(entries[c], stores[c] + cases[c].fromStore);
    EXPECT_EQ(r.m.read32(r.sym("sums") + 4 * c), 10u * 3u * 0x12345678u);
  }
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Fiq), 0u);
}

TEST(CoreFidelity, AnInterruptRaisedInsideAKnownBlockIsTakenAfterTheInstructionInFlight) {
  // nFIQ rising k cycles into a block that ran before, 64 one-cycle additions and a branch (3
  // cycles), with nIRQ held raised and masked (the second pass) or nothing raised (the third):
  // the FIQ is taken at the cycle it rose up to the branch, after the branch while it runs.
  for (int pass : {2, 3}) {
    for (Cycles k : {1u, 2u, 17u, 63u, 64u, 65u, 66u}) {
      SCOPED_TRACE("pass " + std::to_string(pass) + ", k=" + std::to_string(k));
      Rig f("core_masked_irq");
      std::ostringstream ft;
      f.m.setTrace(&ft);
      for (int p = 0; p < pass; ++p)
        ASSERT_EQ(f.m.runUntilPc(f.sym("m2_call"), 100000).reason, StopReason::Breakpoint);
      const Cycles t0 = f.m.now() + 3;  // after the branch to the block
      f.m.scheduler().at(t0 + k, [&f] { f.m.nfiq().set(true); });
      // (Stopped past the case's code: a breakpoint drops the engine's translation around it.)
      ASSERT_EQ(f.m.runUntilPc(f.sym("m2_done"), 100000).reason, StopReason::Breakpoint);
      const bool inBranch = k > 64;
      EXPECT_EQ(f.m.read32(f.sym("records") + 16), inBranch ? 64u : k);
      EXPECT_EQ(f.m.read32(f.sym("records") + 20),
                inBranch ? f.sym("m2_tail") + 4 : f.sym("m2_long") + 4 * k + 4);
      std::vector<Cycles> entries;
      for (const auto& [c, body] : traceEntries(ft.str()))
        if (body.rfind("exception kind=fiq", 0) == 0) entries.push_back(c);
      ASSERT_EQ(entries.size(), 1u) << ft.str();
      EXPECT_EQ(entries[0], inBranch ? t0 + 64 + 3 : t0 + k);
      EXPECT_EQ(f.m.reg(5), 64u);
    }
  }
}

TEST(CoreFidelity, AbortsLeaveTheBaseWrittenBack) {
  Rig r("core_abort_wb");
  ASSERT_TRUE(r.runToDone());
  struct Case {
    unsigned reg;
    uint32_t value;
    const char* what;
  };
  const Case cases[] = {
      {5, 0x30000004, "ldr r0, [r5, #4]!"}, {6, 0x30000008, "ldr r0, [r6], #8"},
      {8, 0x3000010C, "ldmia r8!, {r0-r2}"}, {9, 0x300001F8, "stmdb r9!, {r0, r1}"},
      {4, 0x3000040C, "str r0, [r4, r3]!"},  {10, 0x30000300, "ldr r0, [r10, #4]"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.m.reg(c.reg), c.value) << c.what;
  EXPECT_EQ(r.var("abort_count"), 6u);
}

TEST(CoreFidelity, FlashWaitStatesSlowCodeInFlashOnly) {
  struct Span {
    Cycles flash, ram;
  };
  auto measure = [](unsigned fws) {
    Rig r("core_waits");
    r.m.setFlashWaitStates(fws);
    EXPECT_EQ(r.m.runUntilPc(r.sym("w_flash"), 100000).reason, StopReason::Breakpoint);
    const Cycles a = r.m.now();
    EXPECT_EQ(r.m.runUntilPc(r.sym("w_flash_end"), 100000).reason, StopReason::Breakpoint);
    const Cycles b = r.m.now();
    EXPECT_EQ(r.m.runUntilPc(0x00208000, 100000).reason, StopReason::Breakpoint);
    const Cycles c = r.m.now();
    EXPECT_EQ(r.m.runUntilPc(r.sym("w_ram_end"), 100000).reason, StopReason::Breakpoint);
    return Span{b - a, r.m.now() - c};
  };
  // mov, 49 x (subs 1 + bne taken 3), subs, bne not taken 1; from RAM plus bx 3.
  const Cycles flashBase = 1 + 49 * 4 + 2, ramBase = flashBase + 3;
  for (unsigned fws : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("fws=" + std::to_string(fws));
    const Span s = measure(fws);
    EXPECT_EQ(s.flash, flashBase + fws * (1 + 100));  // every fetch waits
    EXPECT_EQ(s.ram, ramBase);                         // RAM has no wait states
  }
}

TEST(CoreFidelity, FlashWaitStatesSlowDataReadsFromFlashThroughAnyBase) {
  // ldr, ldrb and a two-word ldmia from flash through a register, then an ldr from RAM.
  const Cycles base = 3 + 3 + 4 + 3;
  for (unsigned fws : {0u, 1u, 3u}) {
    SCOPED_TRACE("fws=" + std::to_string(fws));
    Rig r("core_waits");
    r.m.setFlashWaitStates(fws);
    ASSERT_EQ(r.m.runUntilPc(r.sym("w_data"), 100000).reason, StopReason::Breakpoint);
    const Cycles a = r.m.now();
    ASSERT_EQ(r.m.runUntilPc(r.sym("w_data_end"), 100000).reason, StopReason::Breakpoint);
    // Each fetch of the four instructions, and each of the four words read from flash.
    EXPECT_EQ(r.m.now() - a, base + fws * (4 + 4));
  }
}

TEST(CoreFidelity, FlashWaitStatesSlowDataReadsOfEveryWidthWhateverTheirAddress) {
  // Four loads from flash through pointers read from a peripheral: every fetch and every data
  // read waits, in both modes.
  auto span = [](unsigned fws, bool strict) {
    Rig r("core_waits_unfollowed", strict);
    r.m.setFlashWaitStates(fws);
    EXPECT_EQ(r.m.runUntilPc(r.sym("n_loads"), 100000).reason, StopReason::Breakpoint);
    const Cycles a = r.m.now();
    EXPECT_EQ(r.m.runUntilPc(r.sym("n_loads_end"), 100000).reason, StopReason::Breakpoint);
    EXPECT_EQ(r.m.reg(2), 0x02u);
    EXPECT_EQ(r.m.reg(5), 0xFFFFFF84u);
    EXPECT_EQ(r.m.reg(4), 0x8403u);
    EXPECT_EQ(r.m.reg(6), 0x08070605u);
    return r.m.now() - a;
  };
  for (bool strict : {false, true}) {
    const Cycles base = span(0, strict);
    for (unsigned fws : {1u, 2u}) {
      SCOPED_TRACE(std::string(strict ? "strict" : "normal") + " fws=" + std::to_string(fws));
      EXPECT_EQ(span(fws, strict), base + fws * (8 + 4));
    }
  }
}

TEST(CoreFidelity, NarrowStoresToAPeripheralDriveEveryByteLane) {
  Rig r("core_lanes");
  ASSERT_TRUE(r.runToDone());
  EXPECT_EQ(r.m.reg(2), 0x01010101u);  // strb of 0x01
  EXPECT_EQ(r.m.reg(3), 0xABCDABCDu);  // strh of 0xABCD
  EXPECT_EQ(r.m.reg(4), 0x5A5A5A5Au);  // strb to the top byte
  EXPECT_EQ(r.m.reg(5), 0x44112233u);  // ldr from +1: the aligned word rotated right by 8
  EXPECT_EQ(r.m.reg(6), 0xCAFEF00Du);  // str to +2: the register, unrotated, to the word
  // Both are reported (the program is usually wrong), with their instructions.
  const auto lines = r.reportLines();
  EXPECT_TRUE(contains(lines, "unaligned op=R addr=0xFFFA0005 size=4 pc=" + hex(r.sym("l_unaligned"))))
      << r.reports.str();
  EXPECT_TRUE(contains(lines, "unaligned op=W addr=0xFFFA0006 size=4 pc=" + hex(r.sym("l_unaligned_str"))))
      << r.reports.str();
}

}  // namespace

namespace {

TEST(CoreFidelity, ExceptionReturnsAreTraceLinesOfTheirOwn) {
  Rig r("core_exc");
  std::ostringstream trace;
  r.m.setTrace(&trace);
  ASSERT_TRUE(r.runToDone());
  std::vector<std::string> events;
  for (const auto& l : traceBodies(trace.str()))
    if (l.rfind("exception ", 0) == 0 || l.rfind("return ", 0) == 0) events.push_back(l);
  const std::vector<std::string> expected = {
      "exception kind=undefined pc=" + hex(r.sym("undef_insn")),
      "return kind=undefined pc=" + hex(r.sym("swi_insn")),
      "exception kind=swi pc=" + hex(r.sym("swi_insn")),
      "return kind=swi pc=" + hex(r.sym("swi_insn") + 4),
      "exception kind=data_abort pc=" + hex(r.sym("dabt_insn")),
      "return kind=data_abort pc=" + hex(r.sym("dabt_insn") + 4),
      "exception kind=prefetch_abort pc=0x30000000",
      "return kind=prefetch_abort pc=" + hex(r.sym("pabt_return")),
  };
  EXPECT_EQ(events, expected) << trace.str();
}

}  // namespace

namespace {

TEST(CoreFidelity, CodeRewrittenThroughEitherAddressOfRamRunsNew) {
  Rig r("core_smc");
  ASSERT_TRUE(r.runToDone());
  EXPECT_EQ(r.m.reg(4), 1u);
  EXPECT_EQ(r.m.reg(5), 2u);  // rewritten through 0, run at its RAM address
  EXPECT_EQ(r.m.read32(r.sym("rt_vars") + 8), 3u);  // rewritten at its RAM address, run through 0
  EXPECT_EQ(r.m.reg(9), 2u);  // a store three instructions ahead in the same block is seen
  // The same through an address read from memory at run time: three ahead is seen, two ahead
  // was fetched before the store (the old instruction runs); in Thumb code too.
  EXPECT_EQ(r.m.reg(10), 2u);
  EXPECT_EQ(r.m.reg(11), 1u);
  EXPECT_EQ(r.m.reg(8), 2u);
  // Three ahead through the other address of the same RAM: from RAM through 0, and back.
  EXPECT_EQ(r.m.reg(7), 2u);
  EXPECT_EQ(r.m.reg(6), 2u);
}

// Code in RAM rewritten with code of the same size (core_rewrite.S): the new code is run as
// itself, not with what was worked out for the old code at the same address and size.
struct Rewrite {
  const char* name;
  uint32_t row;  // of core_rewrite.S's cases
  enum Expect { Undefined, Rotated, CyclesOfRow } expect;
  uint32_t value;  // Undefined: the entries taken; CyclesOfRow: the row run fresh
};

struct Measured {
  uint32_t result, undefs;
  Cycles cycles;  // of the measured run
};

Measured runRewrite(uint32_t row) {
  Rig r("core_rewrite");
  r.m.write32(0x00204000, row);
  EXPECT_EQ(r.m.runUntilPc(r.sym("measure_start"), 100000).reason, StopReason::Breakpoint);
  const Cycles t0 = r.m.now();
  EXPECT_EQ(r.m.runUntilPc(r.sym("measure_end"), 100000).reason, StopReason::Breakpoint);
  const Cycles t1 = r.m.now();
  EXPECT_EQ(r.m.runUntilPc(r.sym("done"), 100000).reason, StopReason::Breakpoint);
  return {r.m.read32(0x00204004), r.m.read32(0x00204008), t1 - t0};
}

TEST(CoreFidelity, CodeRewrittenInRamWithCodeOfTheSameSizeRunsAsTheNewCode) {
  const Rewrite cases[] = {
      {"coprocessor instruction, at its RAM address", 0, Rewrite::Undefined, 1},
      {"coprocessor instruction, run through 0, written at the RAM address", 1, Rewrite::Undefined, 1},
      {"coprocessor instruction, written through 0", 2, Rewrite::Undefined, 1},
      {"unaligned load, at its RAM address", 3, Rewrite::Rotated, 0},
      {"unaligned load, run through 0", 4, Rewrite::Rotated, 0},
      {"multiply and load, at its RAM address", 5, Rewrite::CyclesOfRow, 7},
      {"multiply and load, run through 0", 6, Rewrite::CyclesOfRow, 8},
      {"a loop rewriting its own first instruction", 9, Rewrite::Undefined, 2},
      {"the same through 0", 10, Rewrite::Undefined, 2},
      {"the same run through 0, written at the RAM address", 11, Rewrite::Undefined, 2},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured got = runRewrite(c.row);
    switch (c.expect) {
      case Rewrite::Undefined: EXPECT_EQ(got.undefs, c.value); break;
      case Rewrite::Rotated: EXPECT_EQ(got.result, 0x11443322u); break;
      case Rewrite::CyclesOfRow: EXPECT_EQ(got.cycles, runRewrite(c.value).cycles); break;
    }
  }
}

}  // namespace

namespace {

// In every run an unaligned access gets the ARMv4 result and is reported once per
// instruction; strict mode stops at each report (the tests run on past them).
class Unaligned : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(CoreFidelity, Unaligned, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Strict" : "Normal"; });

RunResult runThroughStops(Rig& r, unsigned* stops) {
  RunResult res;
  *stops = 0;
  while ((res = r.m.runUntilPc(r.sym("done"), 100000)).reason == StopReason::Strict && *stops < 20)
    ++*stops;
  return res;
}

TEST_P(Unaligned, WordsInRamAreRotatedOnLoadAndAlignedOnStore) {
  Rig r("core_unaligned", GetParam());
  unsigned stops;
  RunResult res = runThroughStops(r, &stops);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << res.detail;
  if (GetParam()) {
    EXPECT_GE(stops, 1u);
  }
  EXPECT_EQ(r.m.reg(0), 0x11443322u);  // +1: rotated right by 8
  EXPECT_EQ(r.m.reg(1), 0x22114433u);  // +2: by 16
  EXPECT_EQ(r.m.reg(2), 0x33221144u);  // +3: by 24
  EXPECT_EQ(r.m.reg(5), 0xCAFEF00Du);  // the store to +5 wrote the word at +4
  EXPECT_EQ(r.m.reg(6), 0x44332211u);  // and nothing else
  const auto lines = r.reportLines();
  for (const char* l : {"u_ldr1", "u_ldr2", "u_ldr3", "u_str"})
    EXPECT_TRUE(contains(lines, "pc=" + hex(r.sym(l)))) << l << "\n" << r.reports.str();
  EXPECT_TRUE(contains(lines, "unaligned op=W addr=0x00200805 size=4")) << r.reports.str();
}

}  // namespace

namespace {

TEST(CoreFidelity, UnalignedAccessesRunAloneKeepTheCountsAndCyclesOfAStrictRun) {
  // Outside strict mode an unaligned access is run on its own: instruction counts and time
  // come out as in the strict run, which checks every access in place.
  Rig normal("core_unaligned_forms", false), strict("core_unaligned_forms", true);
  unsigned stops;
  ASSERT_EQ(runThroughStops(normal, &stops).reason, StopReason::Breakpoint);
  ASSERT_EQ(runThroughStops(strict, &stops).reason, StopReason::Breakpoint);
  EXPECT_EQ(normal.m.stats().instructions, strict.m.stats().instructions);
  EXPECT_EQ(normal.m.now(), strict.m.now());
}

TEST_P(Unaligned, AccessesOfEveryFormGiveTheArmv4Result) {
  Rig r("core_unaligned_forms", GetParam());
  unsigned stops;
  RunResult res = runThroughStops(r, &stops);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << res.detail << "\n" << r.reports.str();
  if (GetParam()) {
    EXPECT_GE(stops, 1u);
  } else {
    EXPECT_EQ(stops, 0u);
  }
  const uint32_t out = r.sym("out");
  auto at = [&](unsigned i) { return r.m.read32(out + 4 * i); };
  EXPECT_EQ(at(0), 0x11443322u);  // flash, +1: rotated right by 8
  EXPECT_EQ(at(1), 0x22114433u);  // +2: by 16
  EXPECT_EQ(at(2), 0x33221144u);  // +3: by 24
  EXPECT_EQ(at(3), 0x44332211u);  // LDM from +2: the aligned words
  EXPECT_EQ(at(4), 0x88776655u);
  EXPECT_EQ(at(5), 0x0A0B0C0Du);  // STM to +3: the aligned words
  EXPECT_EQ(at(6), 0x01020304u);
  EXPECT_EQ(at(7), 0x33221144u);  // Thumb LDR from +3
  EXPECT_EQ(at(8), 0x55667788u);  // Thumb STR to +2: the aligned word
  EXPECT_EQ(at(9), 0u);
  EXPECT_EQ(at(10), 3u * 0x11443322u);  // a loop over an unaligned load
  const auto lines = r.reportLines();
  for (const char* l : {"f_ldr1", "f_ldr2", "f_ldr3", "f_ldm", "f_stm", "f_ldrh", "f_loop", "t_ldr", "t_str"})
    EXPECT_TRUE(contains(lines, "pc=" + hex(r.sym(l) & ~1u))) << l << "\n" << r.reports.str();
  EXPECT_TRUE(contains(lines, "unaligned op=W addr=" + hex(out + 23) + " size=4 pc=" +
                                  hex(r.sym("f_stm")))) << r.reports.str();
  EXPECT_TRUE(contains(lines, "size=2 pc=" + hex(r.sym("f_ldrh")))) << r.reports.str();
  EXPECT_EQ(lines.size(), 9u) << r.reports.str();  // once per instruction
}

}  // namespace

namespace {

TEST_P(Unaligned, AddressesFromAnySourceGiveTheArmv4Result) {
  // Bases loaded from memory (just stored, or from a peripheral), register offsets, logical
  // operations, SP and conditional moves, in ARM and Thumb code: the result does not depend
  // on how the program came by the address, in strict runs or not.
  Rig r("core_unaligned_bases", GetParam());
  unsigned stops;
  RunResult res = runThroughStops(r, &stops);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << res.detail << "\n" << r.reports.str();
  const uint32_t out = r.sym("out"), out2 = r.sym("out2");
  struct Case {
    const char* label;
    uint32_t value;  // the word the case leaves in out (or out2)
  };
  const Case cases[] = {
      {"b_loaded", 0x11443322u}, {"b_regoff", 0x33221144u}, {"b_orr", 0x22114433u},
      {"b_sp_ldr", 0x11443322u}, {"b_sp_str", 0xCAFEF00Du}, {"b_cond", 0x33221144u},
      {"b_periph", 0x22114433u}, {"b_fwd", 0x33221144u},    {"b_ldm", 0x44332211u},
      {nullptr, 0x88776655u},    {"t_loaded", 0x22114433u}, {"t_regoff", 0x11443322u},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(r.m.read32(out + 4 * i), cases[i].value) << (cases[i].label ? cases[i].label : "b_ldm+4");
  EXPECT_EQ(r.m.read32(out2), 0x01020304u);      // b_str: the aligned word
  EXPECT_EQ(r.m.read32(out2 + 4), 0x0A0B0C0Du);  // t_str
  EXPECT_EQ(r.m.read32(r.sym("tab") + 0x24), 0u);  // b_sp_str wrote nothing past its word
  const auto lines = r.reportLines();
  for (const char* l : {"b_loaded", "b_regoff", "b_orr", "b_sp_ldr", "b_sp_str", "b_cond",
                        "b_periph", "b_fwd", "b_ldm", "b_str", "t_loaded", "t_regoff", "t_str"})
    EXPECT_TRUE(contains(lines, "pc=" + hex(r.sym(l) & ~1u))) << l << "\n" << r.reports.str();
  EXPECT_EQ(lines.size(), 13u) << r.reports.str();
}

TEST_P(Unaligned, LiteralsOfCodeInRamAreReadAsTheBlockFindsThem) {
  // The base comes from a literal of code in RAM that is rewritten, between two runs of the
  // code or by the same block just before the load, the literal next to the code or far from
  // any: the load sees the literal it reads.
  Rig r("core_unaligned_lits", GetParam());
  unsigned stops;
  RunResult res = runThroughStops(r, &stops);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << res.detail << "\n" << r.reports.str();
  const uint32_t out = r.sym("out");
  const uint32_t want[] = {0x44332211u, 0x11443322u, 0x33221144u, 0x11443322u, 0x33221144u};
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(r.m.read32(out + 4 * i), want[i]) << "case " << i;
  const uint32_t ram = 0x00208000u - r.sym("lit_fn");
  const auto lines = r.reportLines();
  const std::pair<uint32_t, const char*> loads[] = {{1, "l_load"}, {3, "l_load2"}, {1, "l_load3"}, {3, "l_load4"}};
  for (const auto& [off, at] : loads)
    EXPECT_TRUE(contains(lines, "addr=" + hex(r.sym("tab") + off) + " size=4 pc=" + hex(r.sym(at) + ram)))
        << at << "\n" << r.reports.str();
  EXPECT_EQ(lines.size(), 4u) << r.reports.str();
}

TEST_P(Unaligned, ConditionalStoresOfALoopAreCheckedOnThePassThatRunsThem) {
  // Each loop's store runs on a later pass only, its condition on the flags the pass starts
  // with or on a compare inside the block; in RAM it rewrites the loop's own code ahead of it.
  Rig r("core_loops_cond_store", GetParam());
  unsigned stops;
  RunResult res = runThroughStops(r, &stops);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << res.detail << "\n" << r.reports.str();
  EXPECT_EQ(r.m.reg(8), 0x44332211u);   // +0 untouched
  EXPECT_EQ(r.m.reg(9), 0xCAFEF00Du);   // c_flags: to +5, the aligned word at +4
  EXPECT_EQ(r.m.reg(10), 0x44332211u);  // +8 untouched
  EXPECT_EQ(r.m.reg(11), 0x0BADCAFEu);  // c_cmp: to +13, the aligned word at +12
  EXPECT_EQ(r.m.reg(6), 1u + 1u + 16u + 16u);  // the third pass ran the rewritten instruction
  const auto lines = r.reportLines();
  EXPECT_TRUE(contains(lines, "unaligned op=W addr=0x00200805 size=4 pc=" + hex(r.sym("c_flags"))))
      << r.reports.str();
  EXPECT_TRUE(contains(lines, "unaligned op=W addr=0x0020080D size=4 pc=" + hex(r.sym("c_cmp") + 4)))
      << r.reports.str();
  EXPECT_EQ(lines.size(), 2u) << r.reports.str();
}

TEST(CoreFidelity, EventsThatMakeNoInterruptDeliverableDoNotStopTheCpu) {
  // Inside the 256-addition block: an ordinary and a quiet event that raise no line run at
  // their own cycles without the CPU leaving the engine; one that raises nIRQ cuts the block.
  Rig r("core_stamps");
  ASSERT_EQ(r.m.runUntilPc(r.sym("s_long"), 100000).reason, StopReason::Breakpoint);
  const Cycles t0 = r.m.now();
  std::vector<Cycles> ran;
  r.m.scheduler().at(t0 + 50, [&] { ran.push_back(r.m.now()); });
  r.m.scheduler().atQuiet(t0 + 60, [&] { ran.push_back(r.m.now()); });
  const uint64_t runs0 = r.m.stats().engineRuns;
  ASSERT_TRUE(r.runToDone());
  EXPECT_EQ(r.m.stats().engineRuns - runs0, 1u);  // one start, ended by the breakpoint
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], t0 + 50);
  EXPECT_GE(ran[1], t0 + 60);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Irq), 0u);
}

}  // namespace

namespace {

TEST(CoreFidelity, TheArm7tdmisOwnChoicesWhereTheArchitectureLeavesThemOpen) {
  Rig r("core_arm7");
  ASSERT_TRUE(r.runToDone());
  const uint32_t out = r.sym("out");
  const uint32_t Z = 0x40000000u, N = 0x80000000u, C = 0x20000000u;
  const Word cases[] = {
      {"str pc", r.sym("a_str_pc") + 12},
      {"stm {pc}", r.sym("a_stm_pc") + 12},
      {"add r0, pc, r1, lsl r2", r.sym("a_add_pc_rs") + 12},
      {"mov r0, pc", r.sym("a_mov_pc") + 8},
      {"movs r0, pc, lsr r1", (r.sym("a_lsr_pc_rs") + 12) >> 1}, {"flags", 0},
      {"stm base first", r.sym("scratch")},
      {"stm base later", r.sym("scratch") + 16},
      {"ldm base with write-back", 0x22222222u},
      {"lsl #32", 0}, {"flags", Z | C},
      {"lsl #33", 0}, {"flags", Z},
      {"lsr #32", 0}, {"flags", Z | C},
      {"lsr #40", 0}, {"flags", Z},
      {"asr #32", 0xFFFFFFFFu}, {"flags", N | C},
      {"asr #200", 0}, {"flags", Z},
      {"ror #32", 0x80000001u}, {"flags", N | C},
      {"ror #33", 0xC0000000u}, {"flags", N | C},
      {"lsl #256", 0x80000001u}, {"flags", N},
      {"lsr #1", 1}, {"flags", C},
      {"movs #0x40000000", 0x40000000u}, {"flags", 0},
      {"movs #0x80000000", 0x80000000u}, {"flags", N | C},
      {"movs #0x10", 0x10}, {"flags", C},
      {"ror #1", 0x80000000u}, {"flags", N | C},
      {"rrx", 0x80000000u}, {"flags", N | C},
      {"umulls lo", 0}, {"hi", 1}, {"flags", 0},
      {"smulls lo", 0xFFFFFFFFu}, {"hi", 0xFFFFFFFFu}, {"flags", N},
  };
  expectWords(r, out, cases);
}

}  // namespace


namespace {

TEST(CoreFidelity, ModesBankedRegistersStatusFieldsAndTheUserBank) {
  Rig r("core_modes");
  ASSERT_TRUE(r.runToDone());
  const uint32_t out = r.sym("out");
  const Word cases[] = {
      {"IRQ sees System's r8", 0x08},        {"and r12", 0x0C},
      {"FIQ's r8 kept", 0xF8},               {"FIQ's r13", 0xFD},
      {"FIQ's r14", 0xFE},                   {"System's r8", 0x08},
      {"System's r14", 0x0E},                {"SVC's SPSR", 0x200000D3},
      {"Abort's SPSR", 0x400000D7},          {"msr cpsr_c: control only", 0x000000DF},
      {"msr cpsr_f: flags only", 0xF00000DF}, {"stm ^: User r13", kSysTop},
      {"stm ^: User r14", 0x5E},             {"ldm ^ leaves SVC's r14", 0x3E},
      {"ldm ^: User r13", 0x77},             {"ldm ^: User r14", 0x78},
      {"User mode: msr cpsr_c ignored, flags written", 0x80000010},
      {"SWI: CPSR", 0x80000093},             {"SWI: SPSR", 0x80000010},
      {"SWI: LR", r.sym("u_swi") + 4},
  };
  expectWords(r, out, cases);
}

}  // namespace

namespace {

TEST(CoreFidelity, ThumbBranchesWithLinkPcReadsAndStateChanges) {
  Rig r("core_thumb_forms");
  const RunResult res = r.m.runUntilPc(r.sym("done") & ~1u, 100000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << res.detail << "\n" << r.reports.str();
  EXPECT_EQ(r.reports.str(), "");  // BL's first half alone is an ARMv4T instruction
  const uint32_t out = r.sym("out");
  auto at = [&](const char* l) { return r.sym(l) & ~1u; };
  const uint32_t lit = ((at("t_ldr_lit") + 4) & ~3u) + 4;
  const Word cases[] = {
      {"bl: LR", at("t_bl_ret") | 1},
      {"first half: LR", at("t_half1") + 4},
      {"second half skipped the instruction after it", 0},
      {"second half: LR", (at("t_half1") + 6) | 1},
      {"mov r0, pc", at("t_mov_pc") + 4},
      {"add r0, pc", at("t_add_pc") + 4},
      {"add r0, pc, #8", ((at("t_adr") + 4) & ~3u) + 8},
      {"ldr r0, [pc, #4]", r.m.read32(lit)},
      {"add sp / sub sp", 12},
      {"hi-register add", 0x80},
      {"bx to ARM: T clear", 0},
      {"swi from Thumb: SPSR's T", r.m.read32(out + 44) | 0x20},
      {"swi from Thumb: LR", at("t_swi") + 2},
      {"back in Thumb after movs pc, lr", 0x5A},
  };
  EXPECT_EQ(at("t_ldr_lit") & 3u, 2u);  // the load's PC is not a multiple of 4
  EXPECT_EQ(r.m.read32(lit), 0x11111111u);
  EXPECT_EQ(r.m.read32(out + 44) & 0x1Fu, 0x1Fu);  // entered from System mode
  expectWords(r, out, cases);
  EXPECT_TRUE(r.m.cpsr() & cpu_mode::kThumb);
}

}  // namespace

namespace {

// The cycles from each label PREFIX<k> of core_cycles to the next, against `expected`.
void expectCyclesBetweenLabels(const char* prefix, const std::vector<Cycles>& expected) {
  Rig r("core_cycles");
  ASSERT_EQ(r.m.runUntilPc(r.sym(std::string(prefix) + "0"), 100000).reason, StopReason::Breakpoint);
  for (unsigned k = 0; k < expected.size(); ++k) {
    const Cycles t0 = r.m.now();
    const std::string to = prefix + std::to_string(k + 1);
    ASSERT_EQ(r.m.runUntilPc(r.sym(to), 100000).reason, StopReason::Breakpoint) << to;
    EXPECT_EQ(r.m.now() - t0, expected[k]) << prefix << k << " to " << to;
  }
}

TEST(CoreFidelity, CycleEstimatesOfEachKindOfInstruction) {
  // c15 to c16: umull 6 and a mov 1; c16 to c17: bne not taken.
  expectCyclesBetweenLabels("c", {1, 2, 3, 2, 6, 5, 4, 2, 3, 4, 5, 2, 4, 4, 4, 7, 1, 3, 5, 3, 6});
}

TEST(CoreFidelity, MultipliesBySizeOfAMultiplierSetInTheSameBlock) {
  // A constant, a literal, a one-byte constant: each pair is a mov or ldr and the multiply.
  expectCyclesBetweenLabels("m", {6, 7, 3});
}

}  // namespace


namespace {

TEST(CoreFidelity, ExceptionsFromThumbStateAndTheirReturns) {
  Rig r("core_exc_thumb");
  auto at = [&](const char* l) { return r.sym(l) & ~1u; };
  ASSERT_EQ(r.m.runUntilPc(at("x_irq"), 100000).reason, StopReason::Breakpoint);
  r.m.nirq().set(true);
  ASSERT_EQ(r.m.runUntilPc(at("x_fiq"), 100000).reason, StopReason::Breakpoint);
  r.m.nfiq().set(true);
  const uint32_t data0 = r.dev.data;
  // The FIQ handler's write to TDEV_DATA: the test lowers nFIQ there.
  for (int k = 0; k < 100 && r.dev.data == data0; ++k) r.m.step();
  r.m.nfiq().set(false);
  ASSERT_EQ(r.m.runUntilPc(at("done"), 100000).reason, StopReason::Breakpoint) << r.reports.str();
  const uint32_t out = r.sym("out");
  const uint32_t thumbSys = 0x3Fu;  // System, IRQ and FIQ enabled, Thumb: the SPSRs' low bits
  const Word cases[] = {
      {"IRQ: LR", at("x_irq") + 4, ~0u},     {"IRQ: SPSR", thumbSys, 0xFFu},
      {"FIQ: LR", at("x_fiq") + 4, ~0u},     {"FIQ: SPSR", thumbSys, 0xFFu},
      {"FIQ's r8", 0xF8, ~0u},               {"SWI: LR", at("x_swi") + 2, ~0u},
      {"SWI: SPSR", thumbSys, 0xFFu},        {"prefetch abort: LR", 0x30000004u, ~0u},
      {"prefetch abort: SPSR", thumbSys, 0xFFu}, {"", 0, 0}, {"", 0, 0}, {"", 0, 0},
      {"System's r8 after the FIQ", 0x08, ~0u}, {"r0 restored by ldm ^", 0x22, ~0u},
  };
  expectWords(r, out, cases);
  EXPECT_EQ(r.m.reg(1), 2u);  // each return went on at the interrupted instruction
  EXPECT_EQ(r.m.reg(2), 4u);
  EXPECT_EQ(r.m.reg(3), 5u);
  EXPECT_EQ(r.m.cpsr() & 0xFFu, thumbSys);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Irq), 1u);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Fiq), 1u);
}

}  // namespace

namespace {

TEST(CoreFidelity, TransfersOfEveryWidthSwapsAndMultiplies) {
  Rig r("core_transfers");
  ASSERT_TRUE(r.runToDone());
  const uint32_t out = r.sym("out"), data = r.sym("data");
  const uint32_t N = 0x80000000u, Z = 0x40000000u;
  const Word cases[] = {
      {"ldrsb", 0xFFFFFFF3u},       {"ldrsb +2", 0xFFFFFF81u},     {"ldrsh", 0xFFFFF2F3u},
      {"ldrh +2", 0x8081u},         {"ldrb +3", 0x80u},            {"strh, strb", 0x78005678u},
      {"ldrsh [r4, -r2]!", 0xFFFF8081u}, {"its write-back", data + 2}, {"ldr [r4], r2, lsl #2: base", data + 4},
      {"its word", 0x8081F2F3u},    {"swp: old word", 0x8081F2F3u}, {"swpb: old byte", 0xDDu},
      {"memory after both", 0xAABBCC11u}, {"muls 0", 0},            {"its flags", Z},
      {"mlas -6", 0xFFFFFFFAu},     {"its flags", N},              {"umlal lo", 1},
      {"umlal hi", 2},              {"smull lo", 0xFFFFFFFDu},     {"smull hi", 0xFFFFFFFFu},
      {"umull lo", 0xFFFFFFFEu},    {"umull hi", 1},
  };
  expectWords(r, out, cases);
}

}  // namespace


namespace {

TEST_P(Unaligned, SwapReadsTheAlignedWordRotatedAndWritesTheAlignedWord) {
  Rig r("core_unaligned_swp", GetParam());
  unsigned stops;
  RunResult res = runThroughStops(r, &stops);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << res.detail << "\n" << r.reports.str();
  EXPECT_EQ(r.m.reg(3), 0x11443322u);  // the aligned word, rotated right by 8
  EXPECT_EQ(r.m.reg(7), 0xCAFEF00Du);  // the register to the aligned word
  EXPECT_EQ(r.m.reg(6), 0x77u);        // swpb: the byte at +6
  EXPECT_EQ(r.m.reg(8), 0x885A6655u);
  const auto lines = r.reportLines();
  EXPECT_TRUE(contains(lines, "pc=" + hex(r.sym("s_swp")))) << r.reports.str();
  EXPECT_EQ(lines.size(), 1u) << r.reports.str();  // once for the instruction; swpb is fine
}

}  // namespace
