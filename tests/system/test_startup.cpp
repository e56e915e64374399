// Start-up, clocks, busy-wait and deferred routines of the real firmware file.
#include <cmath>

#include "firmware_fixture.h"
#include "host/loader.h"
#include "soc/sysregs.h"

namespace zs::test {
namespace {

constexpr uint32_t kResetVectorWord = 0xE59FF050;
constexpr uint32_t kIrqVectorWord = 0xE51FFF20;

// Hand-assembled routines placed in scratch RAM. Both read their parameter block at
// kParams: [0] = &systick, [1] = systick at start, [2] = runs, [3] = systick at end.
constexpr uint32_t kParams = 0x00208100;
constexpr uint32_t kCountRoutine = kScratch;  // runs += 1
constexpr uint32_t kSpinRoutine = kScratch + 0x18;  // records systick, spins ~8 ms, runs += 1
constexpr uint32_t kRecord = 0x00208200;  // a dsr_t: function, next, prev, in_use
// Foreground code: masks FIQ alone (a mask state no handler runs with), posts kRecord through
// dsrPost, then stores its CPSR at [4], how far SP
// moved at [5] and a callee-saved register at [6] into the parameter block, and stops at
// kForegroundDone.
constexpr uint32_t kForeground = 0x00208300;
constexpr uint32_t kForegroundDone = kForeground + 0x3C;

class Startup : public FirmwareTest {
 protected:
  void placeRoutines() {
    poke(kScratch, {0xE59F000C, 0xE5901008, 0xE2811001, 0xE5801008, 0xE12FFF1E, kParams,
                    // spin
                    0xE59F202C, 0xE5920000, 0xE5901000, 0xE5821004, 0xE59F3020, 0xE2533001,
                    0x1AFFFFFD, 0xE5901000, 0xE582100C, 0xE5921008, 0xE2811001, 0xE5821008,
                    0xE12FFF1E, kParams, 100000});
    poke(kParams, {sym("systick"), 0, 0, 0});
  }
  void placeRecord(uint32_t routine) { poke(kRecord, {routine, 0, 0, 0}); }
  void placeForeground() {
    poke(kForeground, {0xE10F0000, 0xE3800040, 0xE121F000, 0xE1A0400D, 0xE3A0505A, 0xE59F0024,
                       0xE59F1024, 0xE1A0E00F, 0xE12FFF11, 0xE10F0000, 0xE59F2018, 0xE5820010,
                       0xE04D1004, 0xE5821014, 0xE5825018, 0xEAFFFFFE, kRecord, sym("dsrPost"),
                       kParams});
  }
};

TEST_F(Startup, HandOverIsDirtyAndStartUpCleansItUp) {
  // What the resident firmware leaves: RAM at 0, the PIT running, SVC mode.
  EXPECT_TRUE(m().remapped());
  EXPECT_NE(m().read32(0xFFFFFD30) & (1u << 24), 0u) << "PIT running at hand-over";
  EXPECT_EQ(m().cpsr() & 0x1F, 0x13u);

  runTo("c_startup");
  EXPECT_EQ(m().cpsr() & 0xFF, 0xDFu) << "System mode, IRQ and FIQ masked";
  EXPECT_EQ(m().reg(13), 0x0020FB80u);
  EXPECT_EQ(m().reg(14), sym("exit"));
  EXPECT_EQ(m().bankedSp(cpu_mode::kIrq), 0x0020FF80u);
  EXPECT_EQ(m().bankedSp(cpu_mode::kFiq), 0x00210000u);

  EXPECT_TRUE(m().remapped());
  EXPECT_EQ(m().read32(0x00200000), kResetVectorWord);
  EXPECT_EQ(m().read32(0x0), m().read32(0x00200000));
  EXPECT_EQ(m().read32(0x18), kIrqVectorWord);
  EXPECT_EQ(m().read32(0x1C), kIrqVectorWord);

  // The peripheral reset stopped the PIT and left no AIC source enabled.
  EXPECT_EQ(m().read32(0xFFFFFD30) & (3u << 24), 0u) << "PIT and its interrupt off";
  EXPECT_EQ(m().read32(0xFFFFF110), 0u) << "AIC_IMR";

  for (uint32_t a = sym("__bss_start__"); a < sym("__bss_end__"); a += 4)
    ASSERT_EQ(m().read32(a), 0u) << "zero-initialised word at " << std::hex << a;
  // Initialised data hold the file's bytes.
  const ElfImage::Symbol* cmd = elf().symbol("lcd_cmd");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(m().read8(cmd->addr + 0), 0x00);
  EXPECT_EQ(m().read8(cmd->addr + 1), 0x10);
  for (const auto& seg : elf().segments()) {
    for (std::size_t i = 0; i < seg.data.size(); i += 4) {
      uint32_t a = seg.vaddr + static_cast<uint32_t>(i);
      if (a < 0x00200000 || i + 4 > seg.data.size()) continue;
      uint32_t want = seg.data[i] | seg.data[i + 1] << 8 | seg.data[i + 2] << 16 |
                      static_cast<uint32_t>(seg.data[i + 3]) << 24;
      ASSERT_EQ(m().read32(a), want) << "image word at " << std::hex << a;
    }
  }
}

TEST_F(Startup, ClocksRunFromThePll) {
  runTo("aicInit");
  EXPECT_EQ(m().read32(0xFFFFFC30), 7u) << "PMC_MCKR";
  EXPECT_EQ(m().read32(0xFFFFFC2C), 0x10481C0Eu) << "CKGR_PLLR";
  EXPECT_NEAR(m().mckHz(), 48054857.0, 1.0);
}

TEST_F(Startup, BootsWithoutFaultAndTicks) {
  boot();
  runSeconds(0.5);
  const MachineStats& s = m().stats();
  EXPECT_EQ(s.faults, 0u);
  EXPECT_EQ(s.unmodelled, 0u) << reports_.str();
  EXPECT_EQ(s.forbidden, 0u) << reports_.str();
  for (ExceptionKind k : {ExceptionKind::Undefined, ExceptionKind::Swi,
                          ExceptionKind::PrefetchAbort, ExceptionKind::DataAbort,
                          ExceptionKind::Fiq})
    EXPECT_EQ(s.exceptionCount(k), 0u) << toString(k);
  EXPECT_GT(s.exceptionCount(ExceptionKind::Irq), 500u);
  EXPECT_EQ(m().cpsr() & 0xC0, 0u) << "the idle loop runs with interrupts unmasked";
  EXPECT_EQ(m().read32(0xFFFFFD30), 0x03000BBAu) << "PIT_MR";
}

TEST_F(Startup, BusywaitOfOneMillionLasts954Milliseconds) {
  boot();
  EXPECT_GT(read32("_busywaitItersPerMsec"), 1u);
  // The calibration itself: nothing cuts into the wait (IRQ and FIQ masked for the call).
  const uint32_t cpsr = m().cpsr();
  m().setCpsr(cpsr | 0xC0);
  double t0 = m().seconds();
  m().call("busywait", {1000000}, m().cyclesForSeconds(5.0));  // masked: from here, as it is
  double ms = (m().seconds() - t0) * 1000.0;
  m().setCpsr(cpsr);
  EXPECT_NEAR(ms, 954.0, 954.0 * 0.02);
  // In the running system the handlers' share of the CPU (tick, coprocessor link, LCD refresh:
  // about 2.7%, see zorsim-bench) stretches the wait by as much.
  t0 = m().seconds();
  call("busywait", {1000000});
  const double loaded = (m().seconds() - t0) * 1000.0;
  EXPECT_GT(loaded, ms);
  EXPECT_LT(loaded, ms * 1.04);
  t0 = m().seconds();
  call("busywait", {0});
  EXPECT_LT((m().seconds() - t0) * 1000.0, 0.01);
}

TEST_F(Startup, PostedRoutineRunsBeforeTheForegroundGoesOn) {
  boot();
  placeRoutines();
  placeRecord(kCountRoutine);
  call("dsrPost", {kRecord});
  // By the time dsrPost has returned, the routine has run, once.
  EXPECT_EQ(m().read32(kParams + 8), 1u);
  EXPECT_EQ(m().read32(kRecord + 12), 0u) << "in_use cleared";
  call("dsrPost", {kRecord});
  EXPECT_EQ(m().read32(kParams + 8), 2u) << "a record runs again once reposted";
}

TEST_F(Startup, RoutineCutIntoByTicksStillReturns) {
  boot();
  placeRoutines();
  placeRecord(kSpinRoutine);
  uint64_t irqsBefore = m().stats().exceptionCount(ExceptionKind::Irq);
  call("dsrPost", {kRecord});
  EXPECT_EQ(m().read32(kParams + 8), 1u);
  uint32_t start = m().read32(kParams + 4), end = m().read32(kParams + 12);
  EXPECT_GE(end - start, 5u) << "ticks were served while the routine ran";
  EXPECT_GT(m().stats().exceptionCount(ExceptionKind::Irq), irqsBefore + 5);
  // The foreground goes on normally afterwards.
  uint32_t tick = read32("systick");
  runSeconds(0.05);
  EXPECT_NEAR(static_cast<double>(read32("systick") - tick), 50.0, 2.0);
  EXPECT_EQ(m().stats().faults, 0u);
  EXPECT_EQ(m().stats().exceptionCount(ExceptionKind::DataAbort), 0u);
}

// The interrupted foreground itself, not a debugger call, goes on after a routine that ticks
// cut into: same mode and mask bits, stack and callee-saved registers as they were.
TEST_F(Startup, ForegroundResumesInItsOwnStateAfterACutIntoRoutine) {
  boot();
  placeRoutines();
  placeRecord(kSpinRoutine);
  placeForeground();
  ASSERT_EQ(m().cpsr() & 0xFF, 0x1Fu) << "idle loop: System mode, unmasked";
  m().setPc(kForeground);
  RunResult r = m().runUntilPc(kForegroundDone, m().cyclesForSeconds(0.1));
  ASSERT_EQ(r.reason, StopReason::Breakpoint) << toString(r.reason) << " " << r.detail;
  EXPECT_EQ(m().read32(kParams + 8), 1u) << "the routine ran once";
  EXPECT_GE(m().read32(kParams + 12) - m().read32(kParams + 4), 5u) << "ticks cut in";
  EXPECT_EQ(m().read32(kParams + 16) & 0xFF, 0x5Fu) << "CPSR after dsrPost returned";
  EXPECT_EQ(m().read32(kParams + 20), 0u) << "SP moved";
  EXPECT_EQ(m().read32(kParams + 24), 0x5Au) << "r5 kept";
  EXPECT_EQ(m().stats().faults, 0u);
}

}  // namespace
}  // namespace zs::test
