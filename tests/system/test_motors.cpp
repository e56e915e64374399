// The motors of the real firmware file: tachometer counts against the motor models, the
// position controller's moves and hold, a push from outside, reversing, and full speed
// without a lost edge.
#include <algorithm>
#include <cstdlib>

#include "firmware_fixture.h"

namespace zs::test {
namespace {

uint32_t arg(int32_t v) { return static_cast<uint32_t>(v); }

constexpr uint32_t kModeOnAngle = 3;

class MotorsFw : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    boot();
  }
  // The firmware's count of a motor: _tacho_state[motor].current (after tach and dir).
  int32_t count(unsigned motor) {
    return static_cast<int32_t>(m().read32(sym("_tacho_state") + 12 * motor + 8));
  }
  uint32_t mode(unsigned motor) { return m().read32(sym("_simplemotorcontrol_state") + 12 * motor); }
  Motors& motors() { return brick().motors(); }
  // Runs `seconds` in steps of `step`, calling f after each.
  template <class F>
  void sample(double seconds, double step, F f) {
    for (double t = 0; t < seconds - 1e-9; t += step) {
      runSeconds(step);
      f();
    }
  }
  // The largest distance from `target` over `seconds`, checking on the way that the firmware
  // counted every edge the model made.
  int32_t holdError(unsigned motor, int32_t target, double seconds) {
    int32_t worst = 0;
    sample(seconds, 0.005, [&] {
      worst = std::max(worst, std::abs(motors().steps(motor) - target));
      EXPECT_EQ(count(motor), motors().steps(motor)) << "no edge lost";
    });
    return worst;
  }
};

TEST_F(MotorsFw, RotateAngleTurnsMotor2ForwardsHoldsItAndPullsBackAfterAPush) {
  EXPECT_EQ(count(2), 0);
  call("simplemotorcontrolRotateAngle", {2, 180});
  EXPECT_EQ(mode(2), kModeOnAngle);
  int32_t lowest = 0;
  sample(0.5, 0.002, [&] { lowest = std::min(lowest, motors().steps(2)); });
  EXPECT_EQ(lowest, 0) << "forwards from the start";
  EXPECT_LE(holdError(2, 180, 1.0), 4);

  motors().push(2, 30);
  runSeconds(0.1);
  EXPECT_LE(holdError(2, 180, 0.7), 4) << "pulled back to the target";
  EXPECT_EQ(mode(2), kModeOnAngle);
  EXPECT_EQ(motors().steps(0), 0);
  EXPECT_EQ(motors().steps(1), 0);
  EXPECT_EQ(mode(0), 0u);
}

TEST_F(MotorsFw, NegativeAngleTurnsBackwardsFromTheStart) {
  call("simplemotorcontrolRotateAngle", {1, arg(-120)});
  int32_t highest = 0;
  sample(0.4, 0.002, [&] { highest = std::max(highest, motors().steps(1)); });
  EXPECT_EQ(highest, 0) << "never forwards first";
  EXPECT_LE(holdError(1, -120, 0.5), 4);
}

TEST_F(MotorsFw, ReverseRotationCountsDown) {
  call("motorSet", {0, arg(-60), 0});
  runSeconds(0.5);
  EXPECT_LT(motors().speed(0), -550.0);
  EXPECT_LT(count(0), -200);
  call("motorSet", {0, 0, 1});
  runSeconds(0.1);
  EXPECT_EQ(count(0), motors().steps(0));
}

TEST_F(MotorsFw, FullSpeedLosesNoEdge) {
  call("motorSet", {0, 100, 0});
  call("motorSet", {1, arg(-100), 0});
  runSeconds(0.3);
  EXPECT_GT(motors().speed(0), 990.0);
  EXPECT_LT(motors().speed(1), -990.0);
  const int32_t before = motors().steps(0);
  runSeconds(1.0);
  EXPECT_GE(motors().steps(0) - before, 990);
  call("motorSet", {0, 0, 1});
  call("motorSet", {1, 0, 1});
  runSeconds(0.1);
  EXPECT_EQ(count(0), motors().steps(0));
  EXPECT_EQ(count(1), motors().steps(1));
  EXPECT_LT(count(1), -1000);
}

}  // namespace
}  // namespace zs::test
