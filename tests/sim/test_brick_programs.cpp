// The system peripherals on the assembled brick, exercised by small ARM programs.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "core/elf.h"
#include "soc/sysregs.h"

namespace zs {
namespace {

// Runs small ARM programs on a complete simulated brick and checks what its interrupt controller,
// timer, pins, reset, memory and clock logic did. The fixture loads a program, powers on and runs
// to a label; a test then moves the PC to a routine and runs to the next label. Results come back
// through the program's own variables, the device models and the trace text. Some tests also act
// from outside, driving pins or writing device registers between runs or at a scheduled cycle. The
// last two tests use a bare brick without a program.
constexpr Cycles kBudget = 2000000;

// The machine's state carries over between calls: load must come first, because sym and word look
// names up in the loaded image.
class BrickProgram : public ::testing::Test {
 protected:
  // Loads tests/sim/programs/<name>.S, powers on and runs the start-up up to `ready`.
  void load(const std::string& name, bool startUp = true) {
    elf = std::make_unique<ElfImage>(std::string(ZOR_PROGRAMS_DIR) + "/" + name + ".elf");
    ASSERT_TRUE(brick.machine().loadElf(*elf));
    brick.powerOn();
    // A test passes startUp = false when it has to stop at a label of its own before `ready`, as
    // the PIT timing does.
    if (startUp) runTo("ready");
  }
  uint32_t sym(const std::string& s) { return elf->address(s); }
  uint32_t word(const std::string& s, unsigned index = 0) {
    return brick.machine().read32(sym(s) + 4 * index);
  }
  void runTo(const std::string& label) {
    RunResult r = brick.machine().runUntilPc(sym(label), kBudget);
    // Running out of budget or halting early also fails here, so a test that expects another stop
    // reason calls runUntilPc itself.
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << label << ": " << r.detail;
  }
  // Enters test routine `name` and runs it to `label`.
  void runTest(const std::string& name, const std::string& label = "finished") {
    // Only the PC is moved, nothing is called: the routine has no return address and must reach
    // `label` by itself.
    brick.machine().setPc(sym(name));
    runTo(label);
  }
  std::vector<uint32_t> irqLog() {
    std::vector<uint32_t> v;
    // At most 16 entries are read, however high the program's count is.
    for (uint32_t i = 0; i < word("irq_count") && i < 16; ++i) v.push_back(word("irq_log", i));
    return v;
  }

  std::ostringstream trace;
  // The brick holds a pointer to `trace`, so `trace` is declared before it and destroyed after it.
  // The first option makes the run strict.
  Brick brick{BrickOptions{true, &trace, nullptr}};
  std::unique_ptr<ElfImage> elf;
};

TEST_F(BrickProgram, AicServesByPriorityThenLowestSourceNumber) {
  load("soc_aic");
  runTest("test_priority");
  // Source 8 comes before 2, so the order is not by number alone. The exception count below shows
  // that each of the five entries took its own IRQ.
  EXPECT_EQ(irqLog(), (std::vector<uint32_t>{8, 2, 9, 1, 31}));
  EXPECT_EQ(brick.aic().stackDepth(), 0u);
  EXPECT_EQ(brick.machine().stats().exceptionCount(ExceptionKind::Irq), 5u);
  // Every IVR read is traced with the source and the handler it vectored to.
  const std::string t = trace.str();
  EXPECT_NE(t.find("irq source=8 handler=" + hex32(sym("handler_8"))), std::string::npos);
  EXPECT_NE(t.find("irq source=31 handler=" + hex32(sym("handler_31"))), std::string::npos);
  // The blank after the 2 keeps the search from matching sources 20 to 29.
  EXPECT_LT(t.find("irq source=2 "), t.find("irq source=9 "));
}

TEST_F(BrickProgram, AicNestsAHigherPriorityInsideTheLowestOne) {
  load("soc_aic");
  runTest("test_nesting");
  // 31 runs first; 8 then 1 cut into it; back in 31, AIC_ISR names 31 again.
  EXPECT_EQ(irqLog(), (std::vector<uint32_t>{31, 8, 1, 131}));
  EXPECT_EQ(brick.aic().stackDepth(), 0u);
  // The IRQ stack pointer is back at its top, so the nested handlers popped everything they
  // pushed.
  EXPECT_EQ(brick.machine().bankedSp(cpu_mode::kIrq), 0x00210000u);
  EXPECT_EQ(brick.machine().cpsr() & cpu_mode::kModeMask, cpu_mode::kSys);
}

TEST_F(BrickProgram, AicIvrWithNothingPendingGivesTheSpuriousVector) {
  load("soc_aic");
  runTest("test_spurious");
  EXPECT_EQ(word("result"), sym("spurious_handler"));
  EXPECT_EQ(brick.aic().stackDepth(), 0u);
  EXPECT_NE(trace.str().find("irq source=spurious handler=" + hex32(sym("spurious_handler"))),
            std::string::npos);
}

TEST_F(BrickProgram, AicIscrSetsAnEdgeSourceButNotALevelSource) {
  load("soc_aic");
  runTest("test_iscr_level");
  // Bit 6 alone is pending: the write took effect for source 6 and for no other source.
  EXPECT_EQ(word("result"), 1u << 6);
  EXPECT_EQ(irqLog(), std::vector<uint32_t>{6});
}

// In IRQ mode with only FIQ open: while the AIC has the FIQ source disabled, events inside a
// block cannot interrupt it, so the CPU runs through without stopping and a register read in
// the middle sees exactly the events before it. A store in the block that enables the source
// lets the FIQ in at the instruction in flight when the pin falls.
TEST_F(BrickProgram, FiqOnlyInterruptsABlockOnceItsSourceIsEnabled) {
  load("soc_aic_fiq");
  Machine& m = brick.machine();
  const uint32_t ready = m.pc();
  struct Closed {
    Cycles fall;  // cycles after the block's start
    bool seen;    // the IPR read (at cycle 101) sees the pin low
  };
  // The read at cycle 101 sees events up to and including its own cycle, so a fall at 101 shows
  // and one at 102 does not.
  for (const Closed c : {Closed{40, true}, Closed{101, true}, Closed{102, false}, Closed{150, false}}) {
    SCOPED_TRACE("closed, the pin falls at " + std::to_string(c.fall));
    // The line goes back high before each round; otherwise the scheduled fall would change nothing
    // after the first.
    brick.aic().setLine(0, true);
    m.setPc(sym("test_closed"));
    const Cycles t0 = m.now();
    m.scheduler().at(t0 + c.fall, [&] { brick.aic().setLine(0, false); });
    // Counted as a difference, since the statistics add up over the rounds. An event that stopped
    // the CPU would make it more than 1.
    const uint64_t runs = m.stats().engineRuns;
    runTo("closed_end");
    EXPECT_EQ(m.stats().engineRuns - runs, 1u) << "one start, ended at closed_end";
    EXPECT_EQ((m.reg(3) & 1u) != 0, c.seen) << "AIC_IPR read at cycle 101";
    EXPECT_EQ(m.reg(0), 200u);
    EXPECT_EQ(m.stats().exceptionCount(ExceptionKind::Fiq), 0u);
  }
  brick.aic().setLine(0, true);
  m.setPc(ready);
  for (const Cycles adds : {Cycles{1}, Cycles{57}, Cycles{199}}) {
    SCOPED_TRACE("open, the pin falls after " + std::to_string(adds) + " additions");
    // Emptied so that the search below finds this round's FIQ, not an earlier one.
    trace.str("");
    brick.aic().setLine(0, true);
    m.setPc(sym("test_open"));
    const Cycles t0 = m.now();
    // For 57 additions the pin falls at t0 + 60.
    const Cycles fall = t0 + 3 + adds;  // MOV 1 cycle, STR 2, then one per addition
    m.scheduler().at(fall, [&] { brick.aic().setLine(0, false); });
    const uint64_t fiqs = m.stats().exceptionCount(ExceptionKind::Fiq);
    runTo("open_end");
    EXPECT_EQ(m.stats().exceptionCount(ExceptionKind::Fiq) - fiqs, 1u);
    EXPECT_EQ(word("fiq_r0"), adds);
    // The second word is the link register on FIQ entry, which ARM sets to the next instruction's
    // address plus 4. After 57 additions that is open_adds + 228 + 4.
    EXPECT_EQ(word("fiq_r0", 1), sym("open_adds") + 4 * adds + 4);
    const std::string t = trace.str();
    const auto at = t.find("exception kind=fiq");
    ASSERT_NE(at, std::string::npos) << t;
    const auto line = t.rfind('\n', at);
    // A trace line begins with its cycle, and stoull stops at the first non-digit. The start of
    // the line is found by searching back from the match; without a newline before it, it is the
    // first line.
    EXPECT_EQ(std::stoull(t.substr(line == std::string::npos ? 0 : line + 1)), fall) << t;
    // All 200 additions are done after the handler returned: none was lost or repeated.
    EXPECT_EQ(m.reg(0), 200u);
  }
}

TEST_F(BrickProgram, PitPeriodAndMissedPeriods) {
  load("soc_pit", false);
  runTo("pit_started");
  Cycles t0 = brick.machine().now();
  runTo("pit_first");
  Cycles first = brick.machine().now() - t0;
  EXPECT_GE(first, 1600u - 8) << "(PIV + 1) x 16 cycles, PIV = 99";
  EXPECT_LE(first, 1600u + 16) << "plus at most one poll of PIT_SR";
  runTo("done");
  uint32_t pivr = word("result", 0), piir = word("result", 1), sr = word("result", 2);
  // The period count sits from bit 20 up and the running counter in the low 20 bits: 0x00300002
  // would be three periods and counter 2.
  EXPECT_EQ(pivr >> 20, 3u) << "three periods passed without a PIVR read";
  EXPECT_LT(pivr & 0xFFFFF, 5u) << "read right after the third wrap";
  EXPECT_EQ(piir >> 20, 0u) << "the PIVR read cleared PICNT";
  EXPECT_EQ(sr, 0u) << "and PITS";
}

TEST_F(BrickProgram, PitInterruptReachesAicSourceOne) {
  load("soc_aic");
  // Each source has a 4-byte mode register, so SMR + 4 belongs to source 1.
  brick.aic().write(Aic::SMR + 4, 1);
  brick.aic().write(Aic::IECR, 1u << 1);
  // PIV = 9 gives a period of (9 + 1) x 16 = 160 cycles, far inside the budget.
  brick.pit().write(Pit::MR, Pit::kPitEn | Pit::kPitIen | 9);
  RunResult r = brick.machine().runUntil([&] { return brick.machine().nirq().get(); }, kBudget);
  ASSERT_EQ(r.reason, StopReason::Condition);
  EXPECT_EQ(brick.aic().peek(Aic::IPR), 1u << 1);
  // Reading PIVR acknowledges the timer, which drops its request and with it nIRQ.
  brick.pit().read(Pit::PIVR);
  EXPECT_FALSE(brick.machine().nirq().get());
}

TEST_F(BrickProgram, PioChangeInterruptOnADrivenPin) {
  load("soc_pio");
  auto count = [&] { return word("pio_count"); };
  auto waitCount = [&](uint32_t n) {
    // The stop reason is not checked here: if the budget runs out, the count returned is too low
    // and the caller's assertion fails.
    brick.machine().runUntil([&] { return count() >= n; }, kBudget);
    return count();
  };
  brick.pio().drive(15, false);
  ASSERT_EQ(waitCount(1), 1u);
  // The handler logs two words per interrupt, ISR then PDSR, so interrupt k (from 0) is at 2k and
  // 2k + 1.
  EXPECT_EQ(word("pio_log", 0), 1u << 15) << "ISR";
  EXPECT_EQ(word("pio_log", 1) & (1u << 15), 0u) << "PDSR shows the pin low";
  brick.pio().drive(15, true);
  ASSERT_EQ(waitCount(2), 2u);
  EXPECT_NE(word("pio_log", 3) & (1u << 15), 0u);
  // PA9 changes are recorded but do not interrupt; the next PA15 change reports both.
  brick.pio().drive(9, false);
  brick.machine().run(brick.machine().now() + 20000);
  EXPECT_EQ(count(), 2u);
  brick.pio().drive(15, false);
  ASSERT_EQ(waitCount(3), 3u);
  EXPECT_EQ(word("pio_log", 4), (1u << 15) | (1u << 9));
  EXPECT_EQ(count(), 3u) << "reading ISR ended the interrupt";
}

TEST_F(BrickProgram, RemapTogglesAndPeripheralResetRestoresBootMemory) {
  load("soc_sysctl");
  // The marker must be the first word of RAM, because the program tells by the word at address 0
  // which memory is mapped there.
  ASSERT_EQ(sym("ram_marker"), Machine::kRamBase);
  const uint32_t bootWord = brick.machine().read32(Machine::kFlashBase);
  runTest("test_remap", "done");
  EXPECT_EQ(word("results", 0), bootWord);
  EXPECT_EQ(word("results", 1), 0xCAFEF00Du);
  EXPECT_EQ(word("results", 2), bootWord);
  EXPECT_EQ(word("results", 3), 0xCAFEF00Du);
  EXPECT_EQ(word("results", 4), bootWord) << "PERRST puts boot memory back at 0";
  EXPECT_FALSE(brick.machine().remapped());
  EXPECT_EQ(brick.aic().peek(Aic::IMR), 0u);
  EXPECT_EQ(brick.pmc().peek(Pmc::PCSR), 0u);
  EXPECT_NE(trace.str().find("reset kind=peripheral"), std::string::npos);
  EXPECT_TRUE(brick.processorResets().empty());
}

TEST_F(BrickProgram, ProcessorResetEndsTheRunAndIsRecorded) {
  load("soc_sysctl");
  // runTest would not do here, as it requires `done` to be reached.
  brick.machine().setPc(sym("test_procrst"));
  RunResult r = brick.machine().runUntilPc(sym("done"), kBudget);
  EXPECT_EQ(r.reason, StopReason::Halted);
  EXPECT_NE(r.detail.find("processor reset"), std::string::npos);
  ASSERT_EQ(brick.processorResets().size(), 1u);
  EXPECT_EQ(brick.machine().stats().resets, 1u);
  EXPECT_LE(brick.processorResets()[0], r.cycles);
}

TEST_F(BrickProgram, ResetWithoutKeyStopsAStrictRun) {
  load("soc_sysctl");
  brick.machine().setPc(sym("test_badkey"));
  RunResult r = brick.machine().runUntilPc(sym("done"), kBudget);
  EXPECT_EQ(r.reason, StopReason::Strict);
  EXPECT_NE(r.detail.find("RSTC_RCR"), std::string::npos) << r.detail;
  EXPECT_TRUE(brick.processorResets().empty());
}

TEST_F(BrickProgram, AbortStatusRecordsTheUnmappedAccess) {
  load("soc_sysctl");
  brick.machine().setStrict(false);  // the access is reported, the run goes on into the abort
  runTest("test_abort", "done");
  EXPECT_EQ(word("results", 1), 0x00400000u) << "MC_AASR";
  // The mask keeps the undefined and misaligned flags (bits 0 and 1), the size (8 and 9) and the
  // type (10 and 11). 0x201 is bit 0 plus size 2, a word.
  EXPECT_EQ(word("results", 0) & 0xF03u, 0x201u) << "MC_ASR: undefined address, word read";
}

TEST_F(BrickProgram, ClockStartUpPollsSeeEachFlagClearFirst) {
  struct Case { bool handedOver; std::vector<bool> sawClear; };
  const Case cases[] = {
      {false, {true, true, false, true, true}},
      // Oscillator already running; the PLLR write restarts the lock anyway.
      {true, {false, true, false, true, true}},
  };
  for (const auto& c : cases) {
    load("soc_sysctl");
    // Must follow load, whose power-on puts the clock generator back to its start state.
    if (c.handedOver) brick.pmc().handOver();
    runTest("test_clocks", "done");
    for (unsigned i = 0; i < c.sawClear.size(); ++i) {
      // A poll count above 1 means that the first read found the flag still clear and the loop
      // went round again.
      EXPECT_EQ(word("polls", i) > 1, c.sawClear[i]) << "wait " << i << (c.handedOver ? " handed over" : "");
    }
    EXPECT_NEAR(brick.machine().mckHz(), 48054857.14, 0.01);
    EXPECT_EQ(brick.pmc().peek(Pmc::MCKR), 7u);
  }
}

TEST(BrickWiring, ClockGeneratorDrivesMachineTime) {
  Brick brick{BrickOptions{true, nullptr, nullptr}};
  EXPECT_DOUBLE_EQ(brick.machine().mckHz(), 32768.0);
  brick.pmc().handOver();
  EXPECT_NEAR(brick.machine().mckHz(), 48054857.14, 0.01);
  // Set beforehand so that power-on has a remap to undo.
  brick.machine().setRemap(true);
  brick.powerOn();
  EXPECT_DOUBLE_EQ(brick.machine().mckHz(), 32768.0);
  EXPECT_FALSE(brick.machine().remapped());
  EXPECT_EQ(brick.machine().pc(), 0u);
}

TEST(BrickWiring, PeripheralResetReachesRegisteredDevicesOnly) {
  struct Counter : Device {
    int resets = 0;
    const char* name() const override { return "TEST"; }
    uint32_t windowSize() const override { return 0x100; }
    uint32_t read(uint32_t) override { return 0; }
    void write(uint32_t, uint32_t) override {}
    const char* regName(uint32_t) const override { return "TEST_R"; }
    void reset() override { ++resets; }
  } extra, resettable;
  Brick brick{BrickOptions{true, nullptr, nullptr}};
  brick.attachExtra(0xFFFA0000, extra);
  brick.attachExtra(0xFFFA4000, resettable);
  brick.addResettable(resettable);
  // Raises the clock from its power-on rate, so a peripheral reset that touched the generator
  // would show in mckHz.
  brick.pmc().handOver();
  brick.peripheralReset();
  // A device that is only attached is reset at power-on but not by a peripheral reset; hence 0
  // then 1 here, and 1 then 2 for the registered one.
  EXPECT_EQ(extra.resets, 0);
  EXPECT_EQ(resettable.resets, 1);
  EXPECT_NEAR(brick.machine().mckHz(), 48054857.14, 0.01) << "the clock generator stays";
  brick.powerOn();
  EXPECT_EQ(extra.resets, 1);
  EXPECT_EQ(resettable.resets, 2);
}

}  // namespace
}  // namespace zs
