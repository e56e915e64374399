// Clock generator and power management alone, on a bare scheduler.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "soc/pmc.h"

namespace zs {
namespace {

constexpr double kPllMck = 18432000.0 * 73 / 14 / 2;  // 48.054857 MHz

class SocPmc : public ::testing::Test {
 protected:
  // Runs the scheduler up to `t` cycles from now; returns PMC_SR on the way at `t - 1` and `t`.
  bool bitAt(uint32_t bit, Cycles t) {
    sched.advanceTo(t);
    sched.runDue();
    return pmc.read(Pmc::SR) & bit;
  }
  // Expects `bit` to be clear until `delay` cycles after now, and set from then on.
  void expectSetAfter(uint32_t bit, Cycles delay) {
    Cycles t0 = sched.now();
    EXPECT_FALSE(pmc.read(Pmc::SR) & bit) << "right after the write";
    EXPECT_FALSE(bitAt(bit, t0 + delay - 1)) << "one cycle early";
    EXPECT_TRUE(bitAt(bit, t0 + delay)) << "on time";
  }
  Scheduler sched;
  std::vector<double> mckChanges;
  Pmc pmc{sched, [this](double hz) { mckChanges.push_back(hz); }};
};

TEST_F(SocPmc, McFromMckrAndPllr) {
  struct Case { uint32_t mckr, pllr; double hz; };
  const Case cases[] = {
      {0x0, 0x10481C0E, 32768.0},
      {0x1, 0x10481C0E, 18432000.0},
      {0x4, 0x10481C0E, 16384.0},
      {0x3, 0x10481C0E, 18432000.0 * 73 / 14},
      {0x7, 0x10481C0E, kPllMck},
      {0x1 | (6 << 2), 0, 18432000.0 / 64},
      {0x3, 0x00003F00, 0},  // PLL off: no clock
      {0x2, 0, 0},           // reserved source
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Pmc::mckFor(c.mckr, c.pllr), c.hz) << std::hex << c.mckr << " " << c.pllr;
  }
}

TEST_F(SocPmc, ClockStartUpFromPowerOnWithRealisticDelays) {
  EXPECT_EQ(pmc.read(Pmc::SR), Pmc::kMckRdy);
  EXPECT_DOUBLE_EQ(pmc.mckHz(), 32768.0);

  // At MCK = slow clock, slow-clock cycles are MCK cycles.
  pmc.write(Pmc::CKGR_MOR, 0x601);  // OSCOUNT 6: 48 slow-clock cycles
  expectSetAfter(Pmc::kMoscs, 48);
  pmc.write(Pmc::CKGR_PLLR, 0x10481C0E);  // PLLCOUNT 28
  expectSetAfter(Pmc::kLock, 28);
  pmc.write(Pmc::MCKR, 0x4);
  expectSetAfter(Pmc::kMckRdy, 8);  // four cycles of the new, halved clock
  EXPECT_EQ(mckChanges, std::vector<double>{16384.0});
  pmc.write(Pmc::MCKR, 0x7);
  expectSetAfter(Pmc::kMckRdy, Pmc::kSwitchCycles);
  ASSERT_EQ(mckChanges.size(), 2u);
  EXPECT_DOUBLE_EQ(mckChanges[1], kPllMck);
  EXPECT_EQ(pmc.read(Pmc::MCKR), 7u);
  EXPECT_EQ(pmc.read(Pmc::CKGR_PLLR), 0x10481C0Eu);
}

TEST_F(SocPmc, DelaysAreSlowClockCyclesConvertedAtTheCurrentMck) {
  pmc.handOver();
  EXPECT_EQ(mckChanges, std::vector<double>{kPllMck});
  EXPECT_EQ(pmc.read(Pmc::SR), Pmc::kMoscs | Pmc::kLock | Pmc::kMckRdy);
  pmc.write(Pmc::CKGR_MOR, 0x601);  // already running: no restart
  EXPECT_TRUE(pmc.read(Pmc::SR) & Pmc::kMoscs);
  pmc.write(Pmc::CKGR_PLLR, 0x10481C0E);  // every PLLR write restarts the lock count
  expectSetAfter(Pmc::kLock, static_cast<Cycles>(std::ceil(28 * kPllMck / 32768.0)));
  // Switching down to the slow clock takes four slow-clock periods at the PLL rate.
  pmc.write(Pmc::MCKR, 0x4);
  expectSetAfter(Pmc::kMckRdy, static_cast<Cycles>(std::ceil(4 * kPllMck / 16384.0)));
  EXPECT_DOUBLE_EQ(mckChanges.back(), 16384.0);
}

TEST_F(SocPmc, SwitchToAnUnlockedPllWaitsForLock) {
  pmc.write(Pmc::CKGR_MOR, 0x601);
  pmc.write(Pmc::CKGR_PLLR, 0x10481C0E);  // waits for the oscillator, then 28 cycles
  pmc.write(Pmc::MCKR, 0x7);
  EXPECT_FALSE(bitAt(Pmc::kMckRdy, 75));
  EXPECT_DOUBLE_EQ(pmc.mckHz(), 32768.0);
  EXPECT_TRUE(bitAt(Pmc::kMckRdy, 76));
  EXPECT_TRUE(pmc.read(Pmc::SR) & Pmc::kLock);
  EXPECT_DOUBLE_EQ(pmc.mckHz(), kPllMck);
}

TEST_F(SocPmc, StoppingTheOscillatorCancelsAPendingLockUntilItRunsAgain) {
  pmc.write(Pmc::CKGR_MOR, 0x601);        // stable at 48
  pmc.write(Pmc::CKGR_PLLR, 0x10481C0E);  // would lock at 48 + 28
  EXPECT_TRUE(bitAt(Pmc::kMoscs, 60));
  pmc.write(Pmc::CKGR_MOR, 0);
  EXPECT_FALSE(bitAt(Pmc::kLock, 200)) << "no lock without the oscillator";
  pmc.write(Pmc::CKGR_MOR, 0x601);
  expectSetAfter(Pmc::kLock, 48 + 28);  // the PLL starts over once the oscillator is stable
}

TEST_F(SocPmc, PeripheralClockEnables) {
  std::vector<uint32_t> seen;
  pmc.setClockListener([&] { seen.push_back(pmc.read(Pmc::PCSR)); });
  pmc.write(Pmc::PCER, (1u << 2) | (1u << 9) | 3u);  // ids 0 and 1 have no enable bit
  EXPECT_TRUE(pmc.peripheralClockEnabled(2));
  EXPECT_TRUE(pmc.peripheralClockEnabled(9));
  EXPECT_FALSE(pmc.peripheralClockEnabled(1));
  pmc.write(Pmc::PCDR, 1u << 9);
  EXPECT_EQ(pmc.read(Pmc::PCSR), 1u << 2);
  pmc.handOver();
  pmc.resetPeripheralClocks();
  EXPECT_EQ(pmc.read(Pmc::PCSR), 0u);
  EXPECT_DOUBLE_EQ(pmc.mckHz(), kPllMck) << "a peripheral reset leaves the clock generator";
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x204, 0x4, 0x0}));
}

TEST_F(SocPmc, InterruptLineFollowsStatusAndMask) {
  pmc.write(Pmc::IER, Pmc::kMoscs);
  EXPECT_FALSE(pmc.irq().get());
  pmc.write(Pmc::CKGR_MOR, 0x101);
  sched.advanceTo(8);
  sched.runDue();
  EXPECT_TRUE(pmc.irq().get());
  pmc.write(Pmc::IDR, Pmc::kMoscs);
  EXPECT_FALSE(pmc.irq().get());
}

TEST_F(SocPmc, PowerOnResetRestoresSlowClock) {
  pmc.handOver();
  pmc.write(Pmc::PCER, 4);
  pmc.reset();
  EXPECT_DOUBLE_EQ(pmc.mckHz(), 32768.0);
  EXPECT_DOUBLE_EQ(mckChanges.back(), 32768.0);
  EXPECT_EQ(pmc.read(Pmc::SR), Pmc::kMckRdy);
  EXPECT_EQ(pmc.read(Pmc::CKGR_MOR), 0u);
  EXPECT_EQ(pmc.read(Pmc::PCSR), 0u);
}

}  // namespace
}  // namespace zs
