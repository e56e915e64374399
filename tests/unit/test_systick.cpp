// Busy-wait arithmetic and calibration, tick set-up and the tick handler.
#include <gtest/gtest.h>

#include "fake_bus.h"
#include "hw/regs.h"
#include "systick.h"

namespace {
// Set by the tick handler tests only, so that other tests' logs stay free of the marker.
bool markPeriodicTasks = false;
// systick as the periodic step found it.
uint32_t systickAtPeriodicTask = 0;
}  // namespace

// The tick handler's calls into the link and the display driver, seen through the linker: the
// wrappers mark the call in the bus log and run the real step.
extern "C" void __real_avrPeriodicTask(void);
extern "C" void __wrap_avrPeriodicTask(void) {
  if (markPeriodicTasks) fake::mark("avrPeriodicTask");
  __real_avrPeriodicTask();
}
extern "C" void __real_lcdPeriodicTask(void);
extern "C" void __wrap_lcdPeriodicTask(void) {
  if (markPeriodicTasks) {
    fake::mark("lcdPeriodicTask");
    systickAtPeriodicTask = systick;
  }
  __real_lcdPeriodicTask();
}

namespace {

using fake::Writes;

uint64_t itersOf(uint32_t usec) {
  const uint64_t before = fake::busyIterations();
  busywait(usec);
  return fake::busyIterations() - before;
}

struct WaitCase {
  uint32_t factor;
  uint32_t usec;
  uint64_t iters;
};

class BusywaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(BusywaitTest, RunsUsecTimesFactorOver1024Iterations) {
  _busywaitItersPerMsec = GetParam().factor;
  EXPECT_EQ(itersOf(GetParam().usec), GetParam().iters);
}

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, BusywaitTest,
    ::testing::Values(WaitCase{31951, 0, 0},
                      WaitCase{31951, 1, 31},             // 31951 >> 10
                      WaitCase{31951, 1000, 31202},       // exact form, truncating
                      WaitCase{1, 1048576, 1024},         // the calibration run
                      WaitCase{1024, 32767, 32767},       // exact form keeps every bit of usec
                      WaitCase{1024, 32768, 32768},       // largest usec of the exact form
                      WaitCase{1024, 32800, 32800},       // coarse form: (1025 x 1024) >> 5
                      WaitCase{366, 200000, 71484},       // coarse: (6250 x 366) >> 5
                      WaitCase{366, 4000000, 1429687})); // the longest wait in the system

TEST(Busywait, CoarseFormDropsTheLowFiveBitsAbove32768) {
  _busywaitItersPerMsec = 1024;  // the exact form would give usec iterations
  const uint64_t at32768 = itersOf(32768);
  for (uint32_t usec = 32769; usec <= 32799; ++usec) {
    EXPECT_EQ(itersOf(usec), at32768) << "usec " << usec;
  }
}

struct CalibrationCase {
  uint32_t periods;  // PICNT at the end of the calibration run
  uint32_t factor;
};

class CalibrationTest : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationTest, TimesThe1024IterationRunAgainstThePit) {
  // PIVR: first read discarded, second holds PICNT in bits 31-20 (CPIV bits below are noise).
  fake::script(PIT_PIVR, {0xFFF12345u, (GetParam().periods << 20) | 0x00000ABCu});
  _busywaitInit();

  EXPECT_EQ(fake::writes(), (Writes{{PIT_MR, 0x01000001}}));
  const long first = fake::firstIndex(fake::Kind::Read, PIT_PIVR);
  const long second = fake::lastIndex(fake::Kind::Read, PIT_PIVR);
  ASSERT_EQ(fake::readCount(PIT_PIVR), 2u);
  EXPECT_GT(first, fake::firstIndex(fake::Kind::Write, PIT_MR));
  // The timed stretch is exactly the busy loop with the factor 1.
  const auto& ev = fake::events();
  EXPECT_EQ(ev[first].busy, 0u);
  EXPECT_EQ(ev[second].busy, 1024u);
  EXPECT_EQ(fake::busyIterations(), 1024u);
  EXPECT_EQ(_busywaitItersPerMsec, GetParam().factor);
}

INSTANTIATE_TEST_SUITE_P(Periods, CalibrationTest,
                         ::testing::Values(CalibrationCase{1, 1501714},
                                           CalibrationCase{47, 31951},
                                           CalibrationCase{4095, 366},
                                           // a PIT that did not count: longest delays, no trap
                                           CalibrationCase{0, 1501714}));

TEST(Systick, InitCalibratesThenStartsTheTickAndInstallsTheHandler) {
  fake::script(PIT_PIVR, {0, 47u << 20});
  systickInit();
  const uint32_t isr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_system_isr));
  EXPECT_EQ(fake::writes(), (Writes{{PIT_MR, 0x01000001},
                                    {PIT_MR, 0x03000BBA},
                                    {AIC_IDCR, 1u << 1},
                                    {AIC_ICCR, 1u << 1},
                                    {AIC_SMR(1), 0x01},
                                    {AIC_SVR(1), isr},
                                    {AIC_IECR, 1u << 1}}));
  EXPECT_EQ(fake::readCount(PIT_PIVR), 2u) << "the tick does not read PIVR before it runs";
  EXPECT_EQ(interval, 3002u);
}

class SystemIsrTest : public ::testing::Test {
 protected:
  void SetUp() override { markPeriodicTasks = true; }
  void TearDown() override { markPeriodicTasks = false; }
};

TEST_F(SystemIsrTest, PitFlagClearOnlyAcknowledges) {
  systick = 41;
  fake::setSticky(PIT_SR, 0xFFFFFFFEu);  // every bit but PITS
  _system_isr();
  EXPECT_EQ(systick, 41u);
  EXPECT_EQ(fake::readCount(PIT_PIVR), 0u);
  EXPECT_EQ(fake::markCount("lcdPeriodicTask"), 0u);
  EXPECT_EQ(fake::markCount("avrPeriodicTask"), 0u);
  EXPECT_EQ(fake::writes(), (Writes{{AIC_EOICR, 0}}));
  EXPECT_EQ(fake::events().back().kind, fake::Kind::Write);
}

struct TickCase {
  uint32_t before;
  uint32_t picnt;
  uint32_t after;
};

class SystemIsrTickTest : public ::testing::TestWithParam<TickCase> {
 protected:
  void SetUp() override { markPeriodicTasks = true; }
  void TearDown() override { markPeriodicTasks = false; }
};

TEST_P(SystemIsrTickTest, AddsElapsedPeriodsAndRunsEachTaskOnce) {
  systick = GetParam().before;
  fake::setSticky(PIT_SR, 1);
  fake::script(PIT_PIVR, {(GetParam().picnt << 20) | 0x000FFFFFu});
  _system_isr();
  EXPECT_EQ(systick, GetParam().after);
  EXPECT_EQ(fake::markCount("lcdPeriodicTask"), 1u);
  EXPECT_EQ(fake::markCount("avrPeriodicTask"), 1u);
  EXPECT_GT(fake::markIndex("avrPeriodicTask"), fake::firstIndex(fake::Kind::Read, PIT_PIVR));
  EXPECT_LT(fake::markIndex("avrPeriodicTask"), fake::markIndex("lcdPeriodicTask"))
      << "the link step runs before the LCD step";
  EXPECT_EQ(systickAtPeriodicTask, GetParam().after) << "the count advances before the tasks run";
  // End of interrupt is the last hardware access, after the periodic tasks.
  const auto& ev = fake::events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().kind, fake::Kind::Write);
  EXPECT_EQ(ev.back().addr, AIC_EOICR);
  EXPECT_EQ(ev.back().value, 0u);
  EXPECT_EQ(fake::writesTo(AIC_EOICR).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ticks, SystemIsrTickTest,
                         ::testing::Values(TickCase{0, 1, 1},
                                           TickCase{100, 3, 103},     // served three periods late
                                           TickCase{0xFFFFFFFEu, 3, 1},  // wraps
                                           TickCase{7, 4095, 4102}));

}  // namespace

