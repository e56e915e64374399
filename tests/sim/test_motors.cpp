// The motor models: speed following power with inertia, coasting and braking, load, pushes,
// and the tachometer lines decoded as the firmware decodes them.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "board/motors.h"

using namespace zs;

namespace {

// Master clock in Hz, used to turn cycles into seconds and back.
constexpr double kMck = 48054857.0;

// Stands in for the rest of the brick: a scheduler for time, and a decoder that rebuilds each
// motor's count from line changes alone. Tests compare that count with the model's own. `motors`
// is declared last, so all that its callbacks touch exists before it.
struct MotorBench {
  Scheduler sched;
  std::vector<bool> level = std::vector<bool>(32, true);  // the lines at rest
  int32_t decoded[3] = {0, 0, 0};  // counts as the firmware's rule gives them
  int edges = 0;
  std::vector<Cycles> edgeTimes[3];
  Motors motors{sched, [](Cycles c) { return static_cast<double>(c) / kMck; }, [] { return kMck; },
                [this](unsigned pin, bool l) { drive(pin, l); }};

  void drive(unsigned pin, bool l) {
    // The new level is stored before decoding, and calls that change nothing are not edges. Only
    // pulse lines count; a direction line is just remembered, so it must already be right when the
    // pulse edge comes. Example: the pulse goes low while direction is high, the levels differ,
    // and the count rises by one.
    const bool changed = level[pin] != l;
    level[pin] = l;
    for (unsigned m = 0; m < 3; ++m) {
      if (pin != Motors::kPins[m].tach || !changed) continue;
      // Pulse and direction at different levels: +1, else -1.
      decoded[m] += level[Motors::kPins[m].tach] != level[Motors::kPins[m].dir] ? 1 : -1;
      edgeTimes[m].push_back(sched.now());
      ++edges;
    }
  }
  void runFor(double seconds) {
    const Cycles t = sched.now() + static_cast<Cycles>(seconds * kMck);
    // Goes from event to event and asks again each time, because running one may schedule the
    // next. Events due exactly at the end still run.
    while (sched.nextDue() <= t) {
      sched.advanceTo(sched.nextDue());
      sched.runDue();
    }
    // Moves time on to the end even if no event was due there, so successive calls add up.
    sched.advanceTo(t);
  }
};

// The steady speed is power * 10 * (1 - load). For -75 with load 0.2 that is -750 * 0.8 = -600; a
// load of 1 stalls the motor at any power.
struct SpeedCase {
  int power;
  double load;
  double speed;  // steps per second, steady
};

class MotorSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(MotorSpeed, SettlesAtPowerTimesMaxSpeedLessTheLoad) {
  const SpeedCase c = GetParam();
  MotorBench b;
  b.motors.setLoad(1, c.load);
  b.motors.set(1, c.power, false);
  EXPECT_EQ(b.motors.speed(1), 0.0) << "inertia: no jump";
  // Gives the speed time to settle, so that the second measured below contains no ramp.
  b.runFor(0.2);
  EXPECT_NEAR(b.motors.speed(1), c.speed, 0.5);
  const int32_t before = b.motors.steps(1);
  b.runFor(1.0);
  // The count holds whole steps only, so rounding at the two ends can shift the difference by up
  // to one step.
  EXPECT_NEAR(b.motors.steps(1) - before, c.speed, 1.5);
  EXPECT_EQ(b.decoded[1], b.motors.steps(1)) << "the lines decode to the model's count";
  // Rounds down, not towards zero: a position of -0.5 is step -1. The reverse cases depend on
  // this.
  EXPECT_EQ(b.motors.steps(1), static_cast<int32_t>(std::floor(b.motors.position(1))));
  EXPECT_EQ(b.motors.steps(0), 0);
  EXPECT_EQ(b.motors.steps(2), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, MotorSpeed,
                         ::testing::Values(SpeedCase{100, 0, 1000}, SpeedCase{-100, 0, -1000},
                                           SpeedCase{50, 0, 500}, SpeedCase{-75, 0.2, -600},
                                           SpeedCase{100, 1, 0}, SpeedCase{0, 0, 0},
                                           SpeedCase{150, 0, 1000}));  // clamped to 100

TEST(Motors, FullSpeedStepsAreEvenlySpacedEvents) {
  MotorBench b;
  b.motors.set(2, 100, false);
  b.runFor(0.2);
  // Drops the edges of the ramp, whose spacing is still changing.
  b.edgeTimes[2].clear();
  b.runFor(0.1);
  // 0.1 s at 1000 steps per second gives about 100 edges; one fewer is allowed for where the
  // window falls. The spacing is 48054.857 cycles, so gaps in whole cycles cannot all be equal.
  ASSERT_GE(b.edgeTimes[2].size(), 99u);
  for (std::size_t i = 1; i < b.edgeTimes[2].size(); ++i)
    EXPECT_NEAR(double(b.edgeTimes[2][i] - b.edgeTimes[2][i - 1]), kMck / 1000.0, 3.0);
}

TEST(Motors, CoastingRunsOnFarBrakingStopsShort) {
  struct Case {
    bool brake;
    int minSteps, maxSteps;
  };
  // Both cases start from the same settled speed with a bench of their own, so only the brake flag
  // differs.
  for (Case c : {Case{false, 200, 260}, Case{true, 2, 8}}) {
    MotorBench b;
    b.motors.set(0, 100, false);
    b.runFor(0.2);
    const int32_t at = b.motors.steps(0);
    b.motors.set(0, 0, c.brake);
    EXPECT_TRUE(b.motors.brake(0) == c.brake && b.motors.power(0) == 0);
    b.runFor(3.0);
    const int32_t ran = b.motors.steps(0) - at;
    EXPECT_GE(ran, c.minSteps) << c.brake;
    EXPECT_LE(ran, c.maxSteps) << c.brake;
    EXPECT_LT(std::fabs(b.motors.speed(0)), 0.1);
    const int edges = b.edges;
    // A shaft creeping at just under 0.1 steps per second could still make an edge in ten seconds,
    // so this demands a real standstill, not merely a low speed.
    b.runFor(10.0);
    EXPECT_EQ(b.edges, edges) << "at rest: no more events";
    EXPECT_EQ(b.decoded[0], b.motors.steps(0));
  }
}

TEST(Motors, ReversingCountsBackDownThroughTheSameEdges) {
  MotorBench b;
  b.motors.set(1, 60, false);
  b.runFor(0.3);
  b.motors.set(1, -60, false);
  // Forward covers at most 600 * 0.3 = 180 steps. Twice that time in reverse, at up to 600 per
  // second, is enough to lose the forward speed and pass below zero.
  b.runFor(0.6);
  EXPECT_LT(b.motors.speed(1), -590);
  EXPECT_LT(b.motors.steps(1), 0);
  // An edge lost or counted twice at the turning point would leave the two counts apart for good.
  EXPECT_EQ(b.decoded[1], b.motors.steps(1));
}

TEST(Motors, PushTurnsTheShaftStepByStep) {
  for (int32_t n : {30, -30}) {
    MotorBench b;
    b.motors.push(2, n);
    EXPECT_EQ(b.motors.pushPending(2), n);
    b.runFor(0.1);
    EXPECT_EQ(b.motors.steps(2), n);
    EXPECT_EQ(b.decoded[2], n);
    EXPECT_EQ(b.motors.pushPending(2), 0);
    // Exactly one edge per step in either direction, with no extra edge at the start or the end.
    ASSERT_EQ(b.edgeTimes[2].size(), 30u);
    EXPECT_NEAR(double(b.edgeTimes[2][1] - b.edgeTimes[2][0]), kMck / Motors::kPushRate, 1.0)
        << "edges apart, so a decoder sees each one";
  }
  MotorBench b;  // a push on top of the motor's own motion
  b.motors.set(0, 50, false);
  b.runFor(0.2);
  const double pos = b.motors.position(0);
  b.motors.push(0, -20);
  b.runFor(0.1);
  // At 500 steps per second the motor adds 50 in 0.1 s and the push takes 20 away, a net gain of
  // 30.
  EXPECT_NEAR(b.motors.position(0), pos + 50 - 20, 1.5);
  EXPECT_EQ(b.decoded[0], b.motors.steps(0));
}

TEST(Motors, BadMotorOrLoadIsRefused) {
  MotorBench b;
  EXPECT_THROW(b.motors.set(3, 10, false), std::invalid_argument);
  EXPECT_THROW(b.motors.steps(7), std::invalid_argument);
  EXPECT_THROW(b.motors.setLoad(0, 1.5), std::invalid_argument);
  EXPECT_THROW(b.motors.setLoad(0, -0.1), std::invalid_argument);
  // NaN compares false with both limits, so a check that only looks for values below 0 or above 1
  // would let it through.
  EXPECT_THROW(b.motors.setLoad(0, NAN), std::invalid_argument);
}

TEST(Motors, ResetStopsEverythingAndDrivesTheLinesHigh) {
  MotorBench b;
  b.motors.set(0, 100, true);
  b.motors.push(1, 5);
  b.runFor(0.05);
  b.motors.reset();
  // Taken after reset(), since raising lines that were low may itself produce edges.
  const int edges = b.edges;
  b.runFor(1.0);
  EXPECT_EQ(b.edges, edges);
  for (unsigned m = 0; m < 3; ++m) {
    EXPECT_EQ(b.motors.steps(m), 0);
    EXPECT_EQ(b.motors.power(m), 0);
    EXPECT_TRUE(b.level[Motors::kPins[m].tach] && b.level[Motors::kPins[m].dir]);
  }
}

}  // namespace
