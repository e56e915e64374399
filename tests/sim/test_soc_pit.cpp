// The periodic interval timer alone, on a bare scheduler.
#include <gtest/gtest.h>

#include "soc/pit.h"

namespace zs {
namespace {

class SocPit : public ::testing::Test {
 protected:
  void runTo(Cycles t) {
    sched.advanceTo(t);
    sched.runDue();
  }
  uint32_t picnt(uint32_t v) { return v >> 20; }
  uint32_t cpiv(uint32_t v) { return v & 0xFFFFF; }
  Scheduler sched;
  Pit pit{sched};
};

TEST_F(SocPit, WrapsEveryPivPlusOneCountsOfSixteenCycles) {
  for (uint32_t piv : {0u, 1u, 2999u, 0xFFFFFu}) {
    pit.reset();
    Cycles t0 = sched.now();
    Cycles period = (Cycles{piv} + 1) * 16;
    pit.write(Pit::MR, Pit::kPitEn | piv);
    runTo(t0 + period - 1);
    EXPECT_EQ(pit.read(Pit::SR), 0u) << piv;
    EXPECT_EQ(cpiv(pit.read(Pit::PIIR)), piv) << "the last count of the period";
    runTo(t0 + period);
    EXPECT_EQ(pit.read(Pit::SR), 1u) << piv;
    uint32_t v = pit.read(Pit::PIIR);
    EXPECT_EQ(picnt(v), 1u);
    EXPECT_EQ(cpiv(v), 0u);
    runTo(t0 + 2 * period + (piv == 0 ? 0 : 16));
    v = pit.read(Pit::PIVR);
    EXPECT_EQ(picnt(v), 2u);
    EXPECT_EQ(cpiv(v), piv == 0 ? 0u : 1u);
    runTo(sched.now() + 1000 * period);  // leave the clock clear of the next case
  }
}

TEST_F(SocPit, CounterValueComesFromTheClock) {
  pit.write(Pit::MR, Pit::kPitEn | 2999);
  sched.advanceTo(5 * 16 + 15);  // no event ran: the read itself computes CPIV
  EXPECT_EQ(cpiv(pit.read(Pit::PIIR)), 5u);
  sched.advanceTo(3000 * 16 * 2 + 7 * 16);  // two wraps whose events have not run yet
  uint32_t v = pit.read(Pit::PIIR);
  EXPECT_EQ(picnt(v), 2u);
  EXPECT_EQ(cpiv(v), 7u);
}

TEST_F(SocPit, PicntCountsMissedPeriodsAndSaturates) {
  pit.write(Pit::MR, Pit::kPitEn | 1);  // 32 cycles
  runTo(3 * 32 + 20);
  EXPECT_EQ(picnt(pit.read(Pit::PIIR)), 3u);
  EXPECT_EQ(picnt(pit.read(Pit::PIIR)), 3u) << "PIIR does not clear";
  EXPECT_EQ(picnt(pit.read(Pit::PIVR)), 3u);
  EXPECT_EQ(picnt(pit.read(Pit::PIIR)), 0u) << "PIVR clears PICNT";
  EXPECT_EQ(pit.read(Pit::SR), 0u) << "and PITS";
  runTo(sched.now() + 5000 * 32);
  EXPECT_EQ(picnt(pit.read(Pit::PIVR)), 4095u);
}

TEST_F(SocPit, InterruptLineIsPitsAndPitien) {
  pit.write(Pit::MR, Pit::kPitEn | 99);
  runTo(1600);
  EXPECT_EQ(pit.read(Pit::SR), 1u);
  EXPECT_FALSE(pit.irq().get()) << "PITIEN off";
  pit.write(Pit::MR, Pit::kPitEn | Pit::kPitIen | 99);
  EXPECT_TRUE(pit.irq().get());
  pit.read(Pit::PIIR);
  EXPECT_TRUE(pit.irq().get());
  pit.read(Pit::PIVR);
  EXPECT_FALSE(pit.irq().get());
  runTo(3200);
  EXPECT_TRUE(pit.irq().get());
  EXPECT_EQ(pit.peek(Pit::PIVR) >> 20, 1u);
  EXPECT_TRUE(pit.irq().get()) << "a debugger read clears nothing";
}

TEST_F(SocPit, DisablingStopsAtTheEndOfThePeriod) {
  pit.write(Pit::MR, Pit::kPitEn | 9);  // 160 cycles
  runTo(50);
  pit.write(Pit::MR, 9);
  EXPECT_TRUE(pit.running());
  runTo(160);
  EXPECT_FALSE(pit.running());
  EXPECT_EQ(pit.read(Pit::PIIR), 1u << 20) << "the period ends with its wrap";
  runTo(1000);
  EXPECT_EQ(pit.read(Pit::PIIR), 1u << 20) << "then the counter stays at 0";
}

TEST_F(SocPit, NewPivDoesNotRestartTheCounter) {
  pit.write(Pit::MR, Pit::kPitEn | 99);
  runTo(40 * 16);
  pit.write(Pit::MR, Pit::kPitEn | 49);  // still ahead: wraps at count 50
  runTo(50 * 16 - 1);
  EXPECT_EQ(pit.read(Pit::SR), 0u);
  runTo(50 * 16);
  EXPECT_EQ(pit.read(Pit::SR), 1u);
  pit.read(Pit::PIVR);
  runTo(50 * 16 + 30 * 16);
  pit.write(Pit::MR, Pit::kPitEn | 9);  // already past: round through 2^20
  runTo(50 * 16 + ((Cycles{1} << 20) + 10) * 16 - 1);
  EXPECT_EQ(pit.read(Pit::SR), 0u);
  runTo(50 * 16 + ((Cycles{1} << 20) + 10) * 16);
  EXPECT_EQ(pit.read(Pit::SR), 1u);
}

TEST_F(SocPit, NewPivAtTheCurrentCountWrapsAtTheNextCount) {
  // At count 40, PIV rewritten around it: the counter wraps when it goes past PIV, so a PIV
  // equal to the current count wraps at the very next count; only one already passed goes
  // round through 2^20.
  struct Case {
    uint32_t piv;
    Cycles wrapTicks;  // from the start of the count
  };
  const Case cases[] = {{40, 41}, {41, 42}, {39, (Cycles{1} << 20) + 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE("PIV " + std::to_string(c.piv));
    Scheduler s;
    Pit p{s};
    p.write(Pit::MR, Pit::kPitEn | 99);
    s.advanceTo(40 * 16);
    s.runDue();
    ASSERT_EQ(p.read(Pit::PIIR) & 0xFFFFF, 40u);
    p.write(Pit::MR, Pit::kPitEn | c.piv);
    s.advanceTo(c.wrapTicks * 16 - 1);
    s.runDue();
    EXPECT_EQ(p.read(Pit::SR), 0u);
    s.advanceTo(c.wrapTicks * 16);
    s.runDue();
    EXPECT_EQ(p.read(Pit::SR), 1u);
  }
}

}  // namespace
}  // namespace zs
