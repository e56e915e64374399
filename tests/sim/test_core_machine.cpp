// The machine against the core_*.S programs: exceptions, interrupts, remap, the bus and its
// reports, the clock and the debugger-style call.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/elf.h"
#include "core/machine.h"
#include "core_rig.h"

using namespace zs;
using namespace zs::cpu_mode;

namespace {

using namespace zs::test;

// ---------------------------------------------------------------------------------------

TEST(CoreIrq, HandlerRunsOnBankedRegistersAndInterruptedCodeSurvives) {
  Rig r("core_irq");
  // The requests at 7000 and 7050 are 50 cycles apart, so the count of 5 below also shows that the
  // second one is neither lost nor merged into the first.
  const Cycles raises[] = {2000, 7000, 7050, 15000, 30000};
  for (Cycles c : raises) r.raiseIrqAt(c);
  RunResult res = r.m.run(50000);
  EXPECT_EQ(res.reason, StopReason::TimeReached);

  EXPECT_EQ(r.var("irq_count"), 5u);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Irq), 5u);
  // Entry 0 is a filler: r0 is the loop's counter, so the comparison starts at r1 and r0 gets a
  // lower bound instead of a fixed value.
  const uint32_t expected[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                               0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  for (unsigned n = 1; n <= 12; ++n) EXPECT_EQ(r.m.reg(n), expected[n]) << "r" << n;
  EXPECT_GT(r.m.reg(0), 1000u);  // the loop kept counting
  EXPECT_EQ(r.m.reg(14), 0xEEu);
  EXPECT_EQ(r.m.reg(13), kSysTop);
  EXPECT_EQ(r.m.cpsr() & 0xFF, 0x5Fu);
  EXPECT_EQ(r.m.bankedSp(kIrq), kIrqTop);

  // What the handler saw: SPSR = the interrupted CPSR, LR = next instruction + 4.
  const uint32_t rec = r.sym("irq_record");
  // The record holds SPSR at +0, LR at +4, r7 at +8 and the handler's stack pointer at +12.
  EXPECT_EQ(r.m.read32(rec) & 0xFF, 0x5Fu);
  const uint32_t lr = r.m.read32(rec + 4), loop = r.sym("busy_loop");
  // The request can fall in front of either of the two words at busy_loop, so both return
  // addresses count as right.
  EXPECT_TRUE(lr - 4 == loop || lr - 4 == loop + 4) << hex(lr);
  EXPECT_EQ(r.m.read32(rec + 12), kIrqTop - 24);
}

TEST(CoreIrq, EntryStateAtTheVectorTarget) {
  Rig r("core_irq");
  r.raiseIrqAt(3000);
  // The run stops in front of the instruction at this address, so the registers are seen as
  // exception entry left them, before the handler has pushed anything.
  RunResult res = r.m.runUntilPc(r.sym("irq_handler"), 100000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.m.pc(), r.sym("irq_handler"));
  EXPECT_EQ(r.m.cpsr() & 0xFF, kI | kF | kIrq);
  EXPECT_EQ(r.m.spsr() & 0xFF, 0x5Fu);
  EXPECT_EQ(r.m.reg(13), kIrqTop);
  EXPECT_EQ(r.m.bankedSp(kSys), kSysTop);
  EXPECT_EQ(r.m.bankedLr(kSys), 0xEEu);
  const uint32_t next = r.m.reg(14) - 4, loop = r.sym("busy_loop");
  EXPECT_TRUE(next == loop || next == loop + 4) << hex(next);
  // Reading another bank leaves the current mode alone.
  EXPECT_EQ(r.m.cpsr() & kModeMask, kIrq);
}

TEST(CoreIrq, PendingRequestIsTakenRightAfterTheUnmaskingMsr) {
  Rig r("core_irq");
  r.m.write32(r.sym("scenario"), 1);
  r.m.nirq().set(true);  // asserted from the start, masked through the set-up
  RunResult res = r.m.runUntilPc(r.sym("unmask_done"), 100000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.var("irq_count"), 1u);
  const uint32_t rec = r.sym("irq_record");
  // LR - 4 is the next instruction to run. With after_unmask there, nothing behind the MSR ran
  // before the interrupt was taken.
  EXPECT_EQ(r.m.read32(rec + 4), r.sym("after_unmask") + 4);
  EXPECT_EQ(r.m.read32(rec + 8), 1u);  // r7: set before the MSR, not yet after it
  EXPECT_EQ(r.m.reg(7), 2u);
  // No statement here lowers the line, so a false value shows that the run itself released the
  // request.
  EXPECT_FALSE(r.m.nirq().get());
}

TEST(CoreIrq, FiqEntryMasksBothAndUsesItsVector) {
  Rig r("core_irq");
  ASSERT_EQ(r.m.runUntilPc(r.sym("busy_loop"), 100000).reason, StopReason::Breakpoint);
  // The program runs with F masked, so a FIQ would stay pending without this change. Running to
  // busy_loop first lets the set-up finish before CPSR is changed from outside.
  r.m.setCpsr(0x1F);  // System, IRQ and FIQ enabled
  r.m.nfiq().set(true);
  RunResult res = r.m.runUntilPc(0x1C, 1000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.m.cpsr() & 0xFF, kI | kF | kFiq);
  EXPECT_EQ(r.m.spsr() & 0xFF, 0x1Fu);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Fiq), 1u);
  EXPECT_EQ(r.m.stats().exceptionCount(ExceptionKind::Irq), 0u);
}

TEST(CoreRun, StopRequestedByARegisterWriteEndsTheRunOnceAndTheWriteHappensOnce) {
  Rig r("core_stop");
  RunResult res = r.m.run(100000);
  EXPECT_EQ(res.reason, StopReason::Halted);
  EXPECT_EQ(res.detail, "test stop");
  EXPECT_EQ(r.dev.stopWrites, 1u);
  EXPECT_EQ(r.m.reg(2), 2u);  // the rest of the block ran
  EXPECT_EQ(r.m.pc(), r.sym("after_stop"));
  // run takes an absolute cycle, hence now() + 1000. Reaching it shows that the first stop request
  // was used up and that resuming does not repeat the write.
  EXPECT_EQ(r.m.run(r.m.now() + 1000).reason, StopReason::TimeReached);
  EXPECT_EQ(r.dev.stopWrites, 1u);
  // Requested while stopped: the next run ends at once.
  r.m.requestStop(StopReason::Halted, "power off");
  // An unchanged clock shows that the pending stop is seen before any instruction runs.
  const Cycles before = r.m.now();
  res = r.m.run(r.m.now() + 1000);
  EXPECT_EQ(res.reason, StopReason::Halted);
  EXPECT_EQ(res.detail, "power off");
  EXPECT_EQ(r.m.now(), before);
}

TEST(CoreExceptions, EachEntersItsVectorWithArmLinkAndSavedStatus) {
  Rig r("core_exc");
  std::ostringstream trace;
  r.m.setTrace(&trace);
  RunResult res = r.m.runUntilPc(r.sym("done"), 100000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint);

  // slot is the index of the 16-byte record a handler fills: link at +0, SPSR at +4, CPSR at +8.
  // Slot 2, for example, starts at records + 32.
  struct Case {
    const char* what;
    unsigned slot;
    uint32_t lr;
    uint32_t mode;
    ExceptionKind kind;
  };
  // The link value depends on the exception: undefined and SWI save the next instruction, a data
  // abort the faulting instruction plus 8, a prefetch abort the address that could not be fetched
  // plus 4, so 0x30000000 gives 0x30000004.
  const Case cases[] = {
      {"undefined", 0, r.sym("undef_insn") + 4, kUnd, ExceptionKind::Undefined},
      {"swi", 1, r.sym("swi_insn") + 4, kSvc, ExceptionKind::Swi},
      {"data abort", 2, r.sym("dabt_insn") + 8, kAbt, ExceptionKind::DataAbort},
      {"prefetch abort", 3, 0x30000004, kAbt, ExceptionKind::PrefetchAbort},
  };
  const uint32_t rec = r.sym("records");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.m.read32(rec + 16 * c.slot), c.lr);
    // The top digit 0xA is the N and C flags. They must show in SPSR and in the handler's CPSR,
    // because entry changes the mode and mask bits but not the flags.
    EXPECT_EQ(r.m.read32(rec + 16 * c.slot + 4), 0xA000005Fu);           // SPSR
    EXPECT_EQ(r.m.read32(rec + 16 * c.slot + 8), 0xA00000C0u | c.mode);  // CPSR in handler
    EXPECT_EQ(r.m.stats().exceptionCount(c.kind), 1u);
  }
  EXPECT_EQ(r.m.stats().faults, 2u);
  EXPECT_EQ(r.m.cpsr(), 0xA000005Fu);  // every handler returned to System mode

  const auto lines = traceBodies(trace.str());
  EXPECT_TRUE(contains(lines, "exception kind=undefined pc=" + hex(r.sym("undef_insn"))));
  EXPECT_TRUE(contains(lines, "exception kind=swi pc=" + hex(r.sym("swi_insn"))));
  EXPECT_TRUE(contains(lines, "fault kind=data_abort addr=0x30000008 op=R size=4 pc=" +
                                  hex(r.sym("dabt_insn"))));
  EXPECT_TRUE(contains(lines, "fault kind=prefetch_abort addr=0x30000000"));
  EXPECT_TRUE(contains(r.reportLines(), "fault kind=data_abort addr=0x30000008"));
}

TEST(CoreRemap, AddressZeroFollowsTheRemapWithinOneBlock) {
  Rig r("core_remap");
  RunResult res = r.m.runUntilPc(r.sym("done"), 100000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint);
  // r0 and r4 were loaded from address 0 on either side of the remap. A translation kept from
  // before the switch would leave r4 with the flash word instead of the RAM one.
  EXPECT_EQ(r.m.reg(0), r.m.read32(Machine::kFlashBase));  // boot memory before
  EXPECT_EQ(r.m.reg(4), 0x5A5A0001u);                      // RAM right after
  EXPECT_EQ(r.m.reg(8), 0x55u);  // SWI through the flash vector table
  EXPECT_EQ(r.m.reg(9), 0xAAu);  // ... and through the RAM one after the remap
  EXPECT_TRUE(r.m.remapped());
  EXPECT_EQ(r.m.read32(0), 0x5A5A0001u);
  r.m.powerOnReset();
  EXPECT_FALSE(r.m.remapped());
  EXPECT_EQ(r.m.read32(0), r.m.read32(Machine::kFlashBase));
}

TEST(CoreBus, UnmodelledAccessesAreReportedOncePerRegisterWithTheirInstruction) {
  Rig r("core_mmio");
  r.dev.data = 0x12345678;
  RunResult res = r.m.runUntilPc(r.sym("done"), 100000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint);
  const auto lines = r.reportLines();
  // Four lines stand against the 8 accesses counted below: a repeated access raises the counter
  // without being reported again.
  ASSERT_EQ(lines.size(), 4u) << r.reports.str();
  EXPECT_NE(lines[0].find("unmodelled dev=TDEV op=R addr=0xFFFA0040 val=0x00000000 pc=" +
                          hex(r.sym("a_unm_read"))), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("unmodelled dev=TDEV op=W addr=0xFFFA0044 val=0x00000007 pc=" +
                          hex(r.sym("a_unm_write"))), std::string::npos) << lines[1];
  // dev=- marks an address outside the attached windows, while offset 0x40 of TDEV lies inside a
  // window that has no register there.
  EXPECT_NE(lines[2].find("unmodelled dev=- op=W addr=0xFFF10020 val=0x00000007 pc=" +
                          hex(r.sym("a_nodev"))), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("dev=TDEV op=R addr=0xFFFA0004"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("pc=" + hex(r.sym("a_byte"))), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("width=1"), std::string::npos) << lines[3];
  EXPECT_NE(lines[0].find("sym=a_unm_read"), std::string::npos) << lines[0];
  EXPECT_EQ(r.m.stats().unmodelled, 8u);
  EXPECT_EQ(r.m.reg(8), 0x56u);  // byte 1 of the data register
  EXPECT_EQ(r.m.reg(4), 0u);     // unmodelled reads give 0
}

TEST(CoreBus, EveryAddressFindsTheWindowHoldingItAndGapsFindNone) {
  struct Window : Device {
    Window(const char* n, uint32_t size) : n_(n), size_(size) {}
    const char* name() const override { return n_; }
    uint32_t windowSize() const override { return size_; }
    uint32_t read(uint32_t) override { return 0; }
    void write(uint32_t, uint32_t) override {}
    const char* regName(uint32_t) const override { return nullptr; }
    void reset() override {}
    const char* n_;
    uint32_t size_;
  };
  // Three small windows and gaps in one 256-byte page, one across many pages, one at the top.
  Window a("A", 0x10), b("B", 0x10), c("C", 0x20), wide("WIDE", 0x4000), top("TOP", 0x100);
  Machine m(MachineOptions{false, nullptr});
  m.attach(0xFFFFFD30, b);  // in any order
  m.attach(0xFFFFFF00, top);
  m.attach(0xFFFFFD00, a);
  m.attach(0xFFFB8000, wide);
  m.attach(0xFFFFFD40, c);
  // The addresses sit at the edges of the windows. B and C touch, so 0xFFFFFD3F must give B and
  // 0xFFFFFD40 must give C. TOP ends at 0xFFFFFFFF, where start plus size wraps to 0 in 32 bits,
  // so a plain comparison with the end would miss it.
  const struct {
    uint32_t addr;
    const Device* dev;
  } cases[] = {
      {0xFFFFFCFF, nullptr}, {0xFFFFFD00, &a},       {0xFFFFFD0F, &a},    {0xFFFFFD10, nullptr},
      {0xFFFFFD2F, nullptr}, {0xFFFFFD30, &b},       {0xFFFFFD3F, &b},    {0xFFFFFD40, &c},
      {0xFFFFFD5F, &c},      {0xFFFFFD60, nullptr},  {0xFFFFFDFF, nullptr}, {0xFFFB7FFF, nullptr},
      {0xFFFB8000, &wide},   {0xFFFB9234, &wide},    {0xFFFBBFFF, &wide}, {0xFFFBC000, nullptr},
      {0xFFFFFF00, &top},    {0xFFFFFFFF, &top},     {0xFFF00000, nullptr}, {0x00200000, nullptr},
  };
  for (const auto& k : cases) EXPECT_EQ(m.deviceAt(k.addr), k.dev) << hex(k.addr);
}

TEST(CoreBus, WordAccessesReachTheirDeviceWhereWindowsStartInsideAPageOrShareIt) {
  std::ostringstream reports;
  Machine m(MachineOptions{false, &reports});
  TestDevice first(m), second(m);
  // Both windows start 0x80 into a 256-byte page. The page at 0xFFFC0100 holds the tail of the
  // first and the start of the second, so choosing a device by page alone would send 0xFFFC017C
  // and 0xFFFC0180 to the same one.
  m.attach(0xFFFC0080, first);
  m.attach(0xFFFC0180, second);
  ElfImage elf(programPath("core_mmio_pages"));
  ASSERT_TRUE(m.loadElf(elf));
  m.setSymbols(&elf);
  m.powerOnReset();
  ASSERT_EQ(m.runUntilPc(elf.address("done"), 100000).reason, StopReason::Breakpoint);
  EXPECT_EQ(first.data, 0x11111111u);
  EXPECT_EQ(second.data, 0x22222222u);
  EXPECT_EQ(m.reg(2), 0x11111111u);
  EXPECT_EQ(m.reg(5), 0x22222222u);
  EXPECT_EQ(m.reg(3), 0u);
  EXPECT_EQ(m.reg(6), 0u);
  EXPECT_EQ(m.reg(7), 0u);
  // Each device saw its own write, its DATA read and COUNT (an unnamed offset reaches none).
  EXPECT_EQ(m.reg(8), 3u);
  EXPECT_EQ(m.reg(9), 3u);
  const std::string r = reports.str();
  EXPECT_NE(r.find("unmodelled dev=- op=R addr=0xFFFC007C val=0x00000000 pc=" +
                   hex(elf.address("p_below"))), std::string::npos) << r;
  EXPECT_NE(r.find("unmodelled dev=TDEV op=R addr=0xFFFC017C val=0x00000000 pc=" +
                   hex(elf.address("p_tail"))), std::string::npos) << r;
  EXPECT_NE(r.find("unmodelled dev=- op=R addr=0xFFFC0280 val=0x00000000 pc=" +
                   hex(elf.address("p_past"))), std::string::npos) << r;
}

TEST(CoreBus, TraceNamesEachAccessAndTheInstructionThatMadeIt) {
  Rig r("core_mmio");
  r.dev.data = 0x12345678;
  std::ostringstream trace;
  r.m.setTrace(&trace);
  // The run stops in front of a_nodev, so its write is absent from the expected list.
  r.m.runUntilPc(r.sym("a_nodev"), 100000);
  std::vector<std::string> accesses;
  for (const auto& l : traceBodies(trace.str()))
    if (l.rfind("R ", 0) == 0 || l.rfind("W ", 0) == 0) accesses.push_back(l);
  // One LDM makes three bus reads, so three lines carry the pc of a_ldm. An offset without a
  // register name is shown as device plus offset.
  const std::vector<std::string> expected = {
      "R addr=0xFFFA0004 val=0x12345678 reg=TDEV_DATA pc=" + hex(r.sym("a_named1")),
      "R addr=0xFFFA0004 val=0x12345678 reg=TDEV_DATA pc=" + hex(r.sym("a_named2")),
      "R addr=0xFFFA0040 val=0x00000000 reg=TDEV+0x40 pc=" + hex(r.sym("a_unm_read")),
      "W addr=0xFFFA0044 val=0x00000007 reg=TDEV+0x44 pc=" + hex(r.sym("a_unm_write")),
      "R addr=0xFFFA0000 val=0x00000000 reg=TDEV_ACK pc=" + hex(r.sym("a_ldm")),
      "R addr=0xFFFA0004 val=0x12345678 reg=TDEV_DATA pc=" + hex(r.sym("a_ldm")),
      "R addr=0xFFFA0008 val=0x00000000 reg=TDEV_REMAP pc=" + hex(r.sym("a_ldm")),
  };
  EXPECT_EQ(accesses, expected) << trace.str();
}

TEST(CoreBus, StrictModeStopsTheRunAtTheFirstReport) {
  Rig r("core_mmio", /*strict=*/true);
  RunResult res = r.m.run(1000000);
  ASSERT_EQ(res.reason, StopReason::Strict);
  EXPECT_NE(res.detail.find("addr=0xFFFA0040"), std::string::npos) << res.detail;
  EXPECT_NE(res.detail.find("pc=" + hex(r.sym("a_unm_read"))), std::string::npos) << res.detail;
  EXPECT_EQ(r.m.lastReport(), res.detail);
  EXPECT_LT(r.m.stats().instructions, 40u);  // stopped in the first pass of the loop
}

TEST(CoreTrace, TheSameRunGivesTheSameTrace) {
  auto once = [] {
    Rig r("core_irq");
    std::ostringstream trace;
    r.m.setTrace(&trace);
    for (Cycles c : {1000, 1500, 9000, 9001, 20000}) r.raiseIrqAt(c);
    r.m.scheduler().at(12000, [&r] { r.m.traceLine("marker"); });
    r.m.run(40000);
    return trace.str();
  };
  const std::string a = once(), b = once();
  EXPECT_EQ(a, b);
  // Two empty traces would be equal too; these searches make sure that an interrupt, a register
  // write and the marker were in fact recorded.
  EXPECT_NE(a.find("exception kind=irq"), std::string::npos);
  EXPECT_NE(a.find("W addr=0xFFFA0000"), std::string::npos);
  EXPECT_NE(a.find(" marker\n"), std::string::npos);
}

TEST(CoreTime, KnownLoopGivesExactInstructionAndCycleCounts) {
  Rig r("core_count");
  RunResult res = r.m.runUntilPc(r.sym("done"), 100000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint);
  // ldr pc at the vector, mov, then 100 x (subs, bne): the last bne is not taken (1 cycle).
  EXPECT_EQ(r.m.stats().instructions, 1u + 1u + 200u);
  // The load into pc costs 5, the mov 1, then 99 rounds of 4 and a last one of 2: 5 + 1 + 396 + 2
  // = 404 cycles.
  EXPECT_EQ(r.m.now(), 5u + 1u + 99u * (1u + 3u) + (1u + 1u));
  EXPECT_EQ(res.cycles, r.m.now());
}

// Events stop the engine in front of blocks and cut blocks for interrupts; with a breakpoint
// set elsewhere, each stopped block must resume where it stopped and each interrupt return
// where it was taken.
TEST(CoreTime, BlocksStoppedByEventsAndInterruptsResumeWhereTheyStoppedUnderABreakpoint) {
  Rig r("core_resume");
  unsigned raised = 0;
  // The empty events change nothing in the program; their effect is that the engine has to stop
  // every 7 cycles, at shifting places in the loop.
  for (Cycles c = 20; c < 6000; c += 7) r.m.scheduler().at(c, [] {});
  // From 40 in steps of 97 the last request is at 5957, which makes 62. The count below matches
  // only if the loop outlasts that cycle and no request merges with an earlier one.
  for (Cycles c = 40; c < 6000; c += 97, ++raised) r.raiseIrqAt(c);
  RunResult res = r.m.runUntilPc(r.sym("done"), 1000000);
  ASSERT_EQ(res.reason, StopReason::Breakpoint) << toString(res.reason);
  EXPECT_EQ(r.m.reg(3), 1000u) << "loop iterations";
  EXPECT_EQ(r.m.reg(0), 1000u);
  EXPECT_EQ(r.var("irq_count"), raised);
}

TEST(CoreTime, SecondsIntegrateAcrossClockChanges) {
  Rig r("core_count");
  EXPECT_EQ(r.m.mckHz(), Machine::kSlowClockHz);
  // 32768 cycles at the slow clock make one second. The tolerance of 1 ms is about 33 cycles at
  // that rate, which leaves room for a run that ends slightly late.
  r.m.run(32768);
  EXPECT_NEAR(r.m.seconds(), 1.0, 1e-3);
  const double t1 = r.m.seconds();
  r.m.setMckHz(48e6);
  r.m.run(r.m.now() + 48000000);
  EXPECT_NEAR(r.m.seconds(), t1 + 1.0, 1e-6);

  const double t2 = r.m.seconds();
  r.m.runFor(0.5);
  EXPECT_NEAR(r.m.seconds(), t2 + 0.5, 1e-6);

  // A clock change in the middle of runFor: the run still ends at the requested time.
  const double t3 = r.m.seconds();
  const Cycles c3 = r.m.now();
  // 0.1 s at 48 MHz uses 4800000 cycles, and the remaining 0.9 s at 1 MHz takes 900000. A target
  // of 48000000 cycles fixed at the start would end only after 43.3 s.
  r.m.scheduler().at(c3 + 4800000, [&r] { r.m.setMckHz(1e6); });  // after 0.1 s
  r.m.runFor(1.0);
  EXPECT_NEAR(r.m.seconds(), t3 + 1.0, 1e-5);
  EXPECT_NEAR(static_cast<double>(r.m.now() - c3), 4800000 + 0.9e6, 10);
}

class CoreCall : public ::testing::TestWithParam<bool> {};

TEST_P(CoreCall, ReturnsTheResultAndRestoresTheCaller) {
  const bool masked = GetParam();
  Rig r("core_call");
  r.m.write32(r.sym("mask"), masked ? 1 : 0);
  ASSERT_EQ(r.m.runUntilPc(r.sym("idle"), 100000).reason, StopReason::Breakpoint);
  // Moves off the breakpoint, so the call starts from whatever point of the idle loop is reached
  // after 1001 cycles.
  r.m.run(r.m.now() + 1001);

  uint32_t before[16];
  for (unsigned n = 0; n < 16; ++n) before[n] = r.m.reg(n);
  const uint32_t cpsr = r.m.cpsr();
  EXPECT_EQ(cpsr & kModeMask, kSys);
  EXPECT_EQ((cpsr & kI) != 0, masked);

  EXPECT_EQ(r.m.call(r.sym("add3"), {1, 2, 3}), 6u);
  r.raiseIrqAt(r.m.now() + 200);  // interrupts go on during a call
  EXPECT_EQ(r.m.call(r.sym("sum_to"), {100}), 5050u);
  EXPECT_EQ(r.var("irq_count"), masked ? 0u : 1u);

  for (unsigned n = 0; n < 16; ++n) EXPECT_EQ(r.m.reg(n), before[n]) << "r" << n;
  EXPECT_EQ(r.m.cpsr(), cpsr);
  // In the masked case the request was not served and the line is still asserted, so it is lowered
  // before the program runs on.
  r.m.nirq().set(false);
  r.m.run(r.m.now() + 1000);
  EXPECT_GT(r.m.reg(6), before[6]);  // the idle loop goes on

  // A function that never returns: an error, and the caller's state is back all the same.
  for (unsigned n = 0; n < 16; ++n) before[n] = r.m.reg(n);
  EXPECT_THROW(r.m.call(r.sym("idle"), {}, 10000), std::runtime_error);
  for (unsigned n = 0; n < 16; ++n) EXPECT_EQ(r.m.reg(n), before[n]) << "r" << n;
}

INSTANTIATE_TEST_SUITE_P(Core, CoreCall, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Masked" : "Unmasked"; });

TEST(CoreMemory, DebuggerAccessGoesThroughTheAddressMapWithoutSideEffects) {
  Rig r("core_count");
  r.dev.data = 0xCAFEF00D;
  EXPECT_EQ(r.m.read32(kTdevBase + 4), 0xCAFEF00Du);
  EXPECT_EQ(r.m.read8(kTdevBase + 5), 0xF0u);
  EXPECT_EQ(r.dev.count, 0u);  // peeks, not reads
  // Offset 0x40 has no register, yet the peek gives 0 and leaves the report stream empty, unlike
  // the same access made by the program.
  EXPECT_EQ(r.m.read32(kTdevBase + 0x40), 0u);
  EXPECT_TRUE(r.reports.str().empty());
  r.m.write32(Machine::kRamBase + 8, 0x01020304);
  // 0x01020304 is stored low byte first: 0x04 at +8 and 0x03 at +9. ram() is indexed from the RAM
  // base.
  EXPECT_EQ(r.m.read8(Machine::kRamBase + 9), 0x03u);
  EXPECT_EQ(r.m.ram()[8], 0x04u);
  uint8_t buf[4];
  EXPECT_FALSE(r.m.readBytes(0x30000000, buf, 4));
  EXPECT_TRUE(r.m.readBytes(Machine::kFlashBase, buf, 4));
  EXPECT_EQ(r.m.read32(0), r.m.read32(Machine::kFlashBase));  // boot alias
}

}  // namespace

namespace {

TEST(CoreCall, FromForegroundWaitsForSystemModeWithIrqEnabled) {
  // Stopped inside the IRQ handler, a foreground call first lets the handler return.
  Rig r("core_call");
  ASSERT_EQ(r.m.runUntilPc(r.sym("idle"), 100000).reason, StopReason::Breakpoint);
  r.raiseIrqAt(r.m.now() + 50);
  ASSERT_EQ(r.m.runUntilPc(r.sym("irq_handler"), 100000).reason, StopReason::Breakpoint);
  EXPECT_FALSE(r.m.atForeground());
  EXPECT_EQ(r.m.callFromForeground(r.sym("add3"), {1, 2, 3}), 6u);
  EXPECT_TRUE(r.m.atForeground());
  EXPECT_EQ(r.var("irq_count"), 1u);  // the handler ran to its end first

  // With IRQ masked for good there is no foreground point: a clear error, nothing called.
  Rig masked("core_call");
  masked.m.write32(masked.sym("mask"), 1);
  ASSERT_EQ(masked.m.runUntilPc(masked.sym("idle"), 100000).reason, StopReason::Breakpoint);
  try {
    // The limit of 5000 cuts off the wait for a foreground point, so the attempt ends in an
    // exception and not in an endless run.
    masked.m.callFromForeground(masked.sym("add3"), {1, 2, 3}, 5000);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no foreground point"), std::string::npos) << e.what();
  }
  EXPECT_EQ(masked.m.cpsr() & kModeMask, kSys);
}

}  // namespace
