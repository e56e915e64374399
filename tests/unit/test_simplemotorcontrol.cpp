// The simple motor controller: the power table, angle moves, the timed stop with and without
// brake, and the modes a pass leaves alone.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "motors_support.h"
#include "simplemotorcontrol.h"
#include "systick.h"
#include "tacho.h"

namespace {

using motors_test::MotorCall;
using Calls = std::vector<MotorCall>;

// The controller works on global records, so counts, records, time and the log of motor calls are
// reset before each test. Tests then put a record into the wanted state, run a pass or an API
// call, and compare the log.
class Smc : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : _tacho_state) s.current = 0;
    for (auto& r : _simplemotorcontrol_state) {
      r.mode = MOTOR_STOP;
      r.brake = 0;
      r.target = 0;
    }
    systick = 0;
    motors_test::clear();
  }
  static const Calls& calls() { return motors_test::calls(); }
  // Writes the record directly instead of going through the API, so no start call lands in the log
  // before the pass under test.
  static void set(unsigned m, simplemotorcontrol_mode_t mode, bool_t brake, int32_t target) {
    _simplemotorcontrol_state[m].mode = mode;
    _simplemotorcontrol_state[m].brake = brake;
    _simplemotorcontrol_state[m].target = target;
  }
};

struct PowerCase {
  int32_t target, current;  // err = target - current
  int32_t power;
};

// Smc already brings in testing::Test, so only the parameter interface is added; TestWithParam
// would add a second Test base.
class SmcPower : public Smc, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(SmcPower, ErrorMapsToPowerWithTheBrakeOff) {
  const PowerCase c = GetParam();
  _tacho_state[1].current = c.current;
  set(1, MOTOR_ON_ANGLE, 1, c.target);  // the record's brake plays no part in angle mode
  simplemotorcontrolTachoChangeHandler();
  // Motors 0 and 2 are in MOTOR_STOP and add no call, so the list holds motor 1's alone.
  EXPECT_EQ(calls(), (Calls{{1, c.power, 0, MOTOR_ON_ANGLE}}));
  EXPECT_EQ(_simplemotorcontrol_state[1].mode, MOTOR_ON_ANGLE) << "angle mode has no end";
}

// Errors of 1 to 49 are raised to 50, 50 to 100 pass unchanged, larger ones are cut to 100, and
// negative errors mirror this. INT32_MIN - INT32_MAX wraps to 1 and gives 50; INT32_MAX - (-1)
// wraps to INT32_MIN and gives -100, a value whose sign cannot be flipped in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, SmcPower,
    ::testing::Values(PowerCase{101, 0, 100}, PowerCase{100, 0, 100}, PowerCase{75, 0, 75},
                      PowerCase{50, 0, 50}, PowerCase{49, 0, 50}, PowerCase{1, 0, 50},
                      PowerCase{0, 0, 0}, PowerCase{-1, 0, -50}, PowerCase{-49, 0, -50},
                      PowerCase{-50, 0, -50}, PowerCase{-100, 0, -100}, PowerCase{-101, 0, -100},
                      PowerCase{220, 40, 100}, PowerCase{220, 170, 50}, PowerCase{220, 221, -50},
                      // The error is the wrapped 32-bit difference.
                      PowerCase{INT32_MIN, INT32_MAX, 50}, PowerCase{INT32_MAX, INT32_MIN, -50},
                      PowerCase{INT32_MAX, -1, -100}));

TEST_F(Smc, RotateAngleSetsTargetFromTheCountAndStartsFullPower) {
  _tacho_state[2].current = 40;
  set(2, MOTOR_STOP, 1, 0);
  simplemotorcontrolRotateAngle(2, 180);
  EXPECT_EQ(_simplemotorcontrol_state[2].target, 220);
  EXPECT_EQ(_simplemotorcontrol_state[2].mode, MOTOR_ON_ANGLE);
  EXPECT_EQ(_simplemotorcontrol_state[2].brake, 1u) << "brake unchanged";
  // The start call comes from the API itself, as no handler pass has run.
  EXPECT_EQ(calls(), (Calls{{2, 100, 0, MOTOR_ON_ANGLE}}));
}

TEST_F(Smc, NegativeAngleStartsInTheDirectionOfTheMove) {
  _tacho_state[0].current = 10;
  simplemotorcontrolRotateAngle(0, -30);
  EXPECT_EQ(_simplemotorcontrol_state[0].target, -20);
  // Full power at the start, although a pass with the same error of -30 would give only -50.
  EXPECT_EQ(calls(), (Calls{{0, -100, 0, MOTOR_ON_ANGLE}}));
}

TEST_F(Smc, NewMoveIsRelativeToTheCountNotTheOldTarget) {
  simplemotorcontrolRotateAngle(1, 180);
  _tacho_state[1].current = 100;
  simplemotorcontrolRotateAngle(1, 180);
  // 100 + 180 = 280; adding to the old target of 180 would give 360.
  EXPECT_EQ(_simplemotorcontrol_state[1].target, 280);
}

TEST_F(Smc, TimedStopWaitsForTheTimeThenStopsOnce) {
  for (bool_t brake : {1u, 0u}) {
    // Clears the call log and the stopped mode left by the first round, which would otherwise
    // spoil the second round's checks.
    SetUp();
    set(0, MOTOR_ON_TIME, brake, 1000);
    systick = 999;
    simplemotorcontrolTachoChangeHandler();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(_simplemotorcontrol_state[0].mode, MOTOR_ON_TIME);
    systick = 1003;  // the first pass at or after the time
    simplemotorcontrolTachoChangeHandler();
    // The mode is MOTOR_STOP already when the motor is stopped.
    EXPECT_EQ(calls(), (Calls{{0, 0, brake, MOTOR_STOP}})) << brake;
    systick = 2000;
    simplemotorcontrolTachoChangeHandler();
    EXPECT_EQ(calls().size(), 1u) << "later passes leave it alone";
  }
}

TEST_F(Smc, TimedStopComparesUnsigned) {
  set(2, MOTOR_ON_TIME, 0, static_cast<int32_t>(0x80000000u));
  // As a signed number the target is negative, so a signed compare would already find the time
  // reached here and stop the motor one tick early.
  systick = 0x7FFFFFFFu;
  simplemotorcontrolTachoChangeHandler();
  EXPECT_TRUE(calls().empty());
  systick = 0x80000000u;
  simplemotorcontrolTachoChangeHandler();
  EXPECT_EQ(calls(), (Calls{{2, 0, 0, MOTOR_STOP}}));
}

TEST_F(Smc, ConfiguringStopAndContinuousGetNoMotorSet) {
  set(0, MOTOR_STOP, 0, 50);
  set(1, MOTOR_CONFIGURING, 0, 50);
  set(2, MOTOR_ON_CONTINUOUS, 0, 50);
  // Time 100 is past target 50 and the counts are 0, so treating any of these modes as timed or as
  // an angle move would show up as a call.
  systick = 100;
  simplemotorcontrolTachoChangeHandler();
  EXPECT_TRUE(calls().empty());
  for (unsigned m = 0; m < 3; ++m) EXPECT_EQ(_simplemotorcontrol_state[m].target, 50);
  // The foreground finishing the record lets the next pass drive the motor.
  _simplemotorcontrol_state[1].mode = MOTOR_ON_ANGLE;
  simplemotorcontrolTachoChangeHandler();
  EXPECT_EQ(calls(), (Calls{{1, 50, 0, MOTOR_ON_ANGLE}}));
}

TEST_F(Smc, EveryMotorInAngleModeGetsOneCallPerPassInMotorOrder) {
  set(0, MOTOR_ON_ANGLE, 0, 0);
  set(1, MOTOR_ON_TIME, 1, 5);
  set(2, MOTOR_ON_ANGLE, 0, -75);
  systick = 5;
  simplemotorcontrolTachoChangeHandler();
  // Motor 0 has no error yet still gets a call, with power 0. Motor 1 stops because a time equal
  // to its target counts as reached.
  EXPECT_EQ(calls(), (Calls{{0, 0, 0, MOTOR_ON_ANGLE}, {1, 0, 1, MOTOR_STOP}, {2, -75, 0, MOTOR_ON_ANGLE}}));
}

TEST_F(Smc, StopSetsTheModeFirst) {
  set(1, MOTOR_ON_ANGLE, 0, 10);
  simplemotorcontrolStop(1, 1);
  EXPECT_EQ(_simplemotorcontrol_state[1].mode, MOTOR_STOP);
  // The last field is the mode found when the motor was set, so MOTOR_STOP here shows it was
  // stored before the call.
  EXPECT_EQ(calls(), (Calls{{1, 0, 1, MOTOR_STOP}}));
}

}  // namespace
