// The soak's short form: a few simulated minutes of the firmware's main loop with moving inputs
// and a link fault every 12 s (each kind in turn), its figures checked against the goals that
// the hour-long benchmark (bench/soak_main.cpp) prints.
#include <gtest/gtest.h>

#include <cstdio>

#include "soak.h"

namespace {

TEST(Soak, MinutesOfTheMainLoopWithFaultsLoseNothing) {
  zs::soak::Options o;
  o.firmwareDir = ZOR_FIRMWARE_DIR;
  o.seconds = 180;
  o.faultEvery = 12;
  const zs::soak::Figures f = zs::soak::run(o);
  std::fputs(zs::soak::format(f).c_str(), stdout);

  ASSERT_TRUE(f.completed) << f.reports;
  EXPECT_EQ(f.reports, "");
  EXPECT_EQ(f.resets, 0u);
  // 500 exchanges a second, less what the faults take (the longest silences the link for 1 s).
  EXPECT_GT(f.exchanges, 0.98 * 500 * (o.seconds - 1.5));
  EXPECT_LE(f.exchanges, 500 * o.seconds);
  EXPECT_EQ(f.checksumFailuresOutside, 0u);
  EXPECT_EQ(f.linkDownsOutside, 0u);
  EXPECT_GT(f.checksumFailures, 0u) << "the corrupting faults are counted";
  EXPECT_GT(f.linkDowns, 0u);
  ASSERT_GE(f.faults.size(), 13u) << "every kind once";
  for (const zs::soak::FaultRun& r : f.faults) {
    EXPECT_GE(r.back, 0) << r.kind << " at " << r.start;
    EXPECT_LE(r.back, 0.020) << r.kind << " at " << r.start;
  }
  // Every motorSet reached the wire, or a later one of its motor did before the next command.
  // The main loop sets motors 0 and 1 on every pass, five times a second.
  if (f.mainLoop) {
    EXPECT_GT(f.motorSets, 2 * 4 * (o.seconds - 20));
  }
  EXPECT_EQ(f.wireMismatches, 0u);
  EXPECT_EQ(f.motorSetsOnWire + f.motorSetsSuperseded + f.motorSetsPending, f.motorSets);
  EXPECT_LE(f.motorSetsPending, 3u) << "only the last few ticks' calls can still be on their way";
  // The LCD refresh keeps its rate: a frame about every 32 ticks.
  EXPECT_LT(f.lcdFrameGapMax, 0.035);
  EXPECT_NEAR(f.lcdFrames / o.seconds, 1 / 0.032, 1.0);
  EXPECT_GT(f.pressesSeen, f.presses / 2);  // a press outside the faults missed is a report
  EXPECT_LT(2 * f.irqStackUsed, f.irqStackSize);
  EXPECT_LT(2 * f.sysStackUsed, f.sysStackSize);
  EXPECT_GT(f.irqStackUsed, 0u);
  EXPECT_GT(f.sysStackUsed, 0u);
}

}  // namespace
