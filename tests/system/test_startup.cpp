// Start-up, clocks, busy-wait and deferred routines of the real firmware file.
#include <cmath>

#include "firmware_fixture.h"
#include "host/loader.h"
#include "soc/sysregs.h"

namespace zs::test {
namespace {

// What the vectors hold: ldr pc, [pc, #0x50] (the reset handler's address after the table)
// and ldr pc, [pc, #-0xF20] (the handler in AIC_IVR, AIC_FVR).
constexpr uint32_t kResetVectorWord = 0xE59FF050;
constexpr uint32_t kIrqVectorWord = 0xE51FFF20;

// Deferred routines and a foreground (tests/sim/programs/scratch_dsr.S) placed in scratch
// RAM. The routines share a parameter block: [0] = &systick, [1] = systick at start,
// [2] = runs, [3] = systick at end; the foreground stores its CPSR after dsrPost returned at
// [4], how far SP moved at [5] and a callee-saved register at [6]. The record is a dsr_t:
// function, next, prev, in_use.
class Startup : public FirmwareTest {
 protected:
  void placeRoutines() {
    const ElfImage& code = placeScratch("dsr");
    params_ = code.address("params");
    record_ = code.address("record");
    countRoutine_ = code.address("count_routine");  // runs += 1
    spinRoutine_ = code.address("spin_routine");    // records systick, spins ~8 ms, runs += 1
    foreground_ = code.address("foreground");
    foregroundDone_ = code.address("foreground_done");
    poke(params_, {sym("systick"), 0, 0, 0, 0, 0, 0});
    poke(code.address("dsr_post"), {entry("dsrPost")});  // called through bx: Thumb entry
  }
  void placeRecord(uint32_t routine) { poke(record_, {routine, 0, 0, 0}); }
  uint32_t param(unsigned i) const { return m().read32(params_ + 4 * i); }

  uint32_t params_ = 0, record_ = 0, countRoutine_ = 0, spinRoutine_ = 0;
  uint32_t foreground_ = 0, foregroundDone_ = 0;
};

TEST_F(Startup, HandOverIsDirtyAndStartUpCleansItUp) {
  // What the resident firmware leaves: RAM at 0, the PIT running, SVC mode.
  EXPECT_TRUE(m().remapped());
  EXPECT_NE(m().read32(0xFFFFFD30) & (1u << 24), 0u) << "PIT running at hand-over";
  EXPECT_EQ(m().cpsr() & 0x1F, 0x13u);

  runTo("c_startup");
  EXPECT_EQ(m().cpsr() & 0xDF, 0xDFu) << "System mode, IRQ and FIQ masked";
  // The start-up's bx enters c_startup in the state its symbol names.
  EXPECT_EQ((m().cpsr() & 0x20) != 0, elf().symbol("c_startup")->thumb);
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
  placeRecord(countRoutine_);
  call("dsrPost", {record_});
  // By the time dsrPost has returned, the routine has run, once.
  EXPECT_EQ(param(2), 1u);
  EXPECT_EQ(m().read32(record_ + 12), 0u) << "in_use cleared";
  call("dsrPost", {record_});
  EXPECT_EQ(param(2), 2u) << "a record runs again once reposted";
}

TEST_F(Startup, RoutineCutIntoByTicksStillReturns) {
  boot();
  placeRoutines();
  placeRecord(spinRoutine_);
  uint64_t irqsBefore = m().stats().exceptionCount(ExceptionKind::Irq);
  call("dsrPost", {record_});
  EXPECT_EQ(param(2), 1u);
  uint32_t start = param(1), end = param(3);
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
  placeRecord(spinRoutine_);
  ASSERT_EQ(m().cpsr() & 0xFF, 0x1Fu) << "idle loop: System mode, unmasked";
  m().setPc(foreground_);
  RunResult r = m().runUntilPc(foregroundDone_, m().cyclesForSeconds(0.1));
  ASSERT_EQ(r.reason, StopReason::Breakpoint) << toString(r.reason) << " " << r.detail;
  EXPECT_EQ(param(2), 1u) << "the routine ran once";
  EXPECT_GE(param(3) - param(1), 5u) << "ticks cut in";
  EXPECT_EQ(param(4) & 0xFF, 0x5Fu) << "CPSR after dsrPost returned";
  EXPECT_EQ(param(5), 0u) << "SP moved";
  EXPECT_EQ(param(6), 0x5Au) << "r5 kept";
  EXPECT_EQ(m().stats().faults, 0u);
}

}  // namespace
}  // namespace zs::test
