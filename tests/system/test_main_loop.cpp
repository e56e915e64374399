// The main program's interactive loop on the virtual brick: buttons to motors, CANCEL's turn of
// motor 2, port 1's threshold switching PA23 and motor 1, the read-outs, and OK's shut-down and
// reset. The file system demonstration is skipped (it has tests of its own).
#include <functional>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace zs::test {
namespace {

using Button = Coprocessor::Button;
constexpr unsigned kLed = 23;  // sensor port 0's first line

std::string row(const std::string& s) { return s + std::string(16 - std::min<std::size_t>(16, s.size()), ' '); }

class MainLoop : public FirmwareTest {
 protected:
  // To the main loop: the bring-up, then zorfsDemo returns at once, as a debugger would make it.
  void toMainLoop() {
    runTo("zorfsDemo");
    m().jumpTo(m().reg(14));  // as its return would: LR names the caller's state
  }
  ScreenText panel() { return decode(brick().lcd().panel(), font()); }
  // The panel once it has stood for a refresh frame (24 to 32 ms): a look at a moment when the
  // refresh has sent a page the loop was still drawing would show half a glyph.
  ScreenText screen() {
    ScreenText before = panel();
    for (int tries = 0; tries < 10; ++tries) {
      runSeconds(0.04);
      ScreenText after = panel();
      if (after == before) return after;
      before = after;
    }
    ADD_FAILURE() << "the screen never stood still for a frame";
    return before;
  }
  // A field of the read-outs: the text at its place up to the first space.
  std::string field(unsigned y, unsigned x = 0) {
    const std::string r = screen()[y].substr(x);
    return r.substr(0, r.find(' '));
  }
  Coprocessor& avr() { return brick().coprocessor(); }
  Motors& motors() { return brick().motors(); }
};

struct Case {
  const char* what;
  std::function<void(Coprocessor&)> inputs;
  int motor0Power;
  bool motor0Brake;
  int motor1Power;
  bool led;
};

TEST_F(MainLoop, ButtonsDriveMotor0AndPort1SwitchesTheOutputAndMotor1) {
  const std::vector<Case> cases = {
      {"no button, nothing on port 1", [](Coprocessor&) {}, 0, true, 0, false},
      {"LEFT", [](Coprocessor& c) { c.setButton(Button::Left); }, 100, false, 0, false},
      {"RIGHT", [](Coprocessor& c) { c.setButton(Button::Right); }, -100, false, 0, false},
      {"port 1 at 511", [](Coprocessor& c) { c.setSensor(1, 511); }, 0, true, 100, true},
      {"port 1 at 512", [](Coprocessor& c) { c.setSensor(1, 512); }, 0, true, 0, false},
      {"port 1 at 0, LEFT",
       [](Coprocessor& c) {
         c.setSensor(1, 0);
         c.setButton(Button::Left);
       },
       100, false, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.inputs(avr());
    toMainLoop();
    runSeconds(0.6);  // three passes and more
    EXPECT_EQ(motors().power(0), c.motor0Power);
    EXPECT_EQ(motors().brake(0), c.motor0Brake);
    EXPECT_EQ(motors().power(1), c.motor1Power);
    EXPECT_FALSE(motors().brake(1)) << "motor 1 coasts when off";
    // The ports' lines are inputs after sensorportsInit: the routines set the output latch.
    EXPECT_EQ(brick().pio().latch(kLed), c.led) << "PA23";
  }
}

TEST_F(MainLoop, ReadOutsShowPort0TheBatteryAndMotor2) {
  avr().setSensor(0, 345);
  avr().setSensor(1, 900);
  avr().setBatteryVolts(7.2);
  toMainLoop();
  runSeconds(0.6);
  EXPECT_EQ(screen()[1], row("345")) << "port 0, not port 1";
  const uint32_t mv = call("powerGetBatteryVoltage");
  EXPECT_NEAR(static_cast<double>(mv), 7200.0, 20.0);
  EXPECT_EQ(screen()[3], row("batt: " + std::to_string(mv)));
  EXPECT_EQ(screen()[4], row("0")) << "motor 2's count";
  EXPECT_EQ(screen()[5], row("0")) << "motor 2's target";

  // A smaller value is blanked before it is written: nothing of the old one stays.
  avr().setSensor(0, 7);
  runSeconds(0.5);
  EXPECT_EQ(screen()[1], row("7"));
}

// Held, CANCEL sets a target 180 beyond the count of each pass, so the target moves on with the
// motor; released, the motor settles on the last one and the shown count meets the shown target.
TEST_F(MainLoop, CancelTurnsMotor2By180AndTheCountFollowsTheTarget) {
  toMainLoop();
  runSeconds(0.3);
  avr().setButton(Button::Cancel);
  std::vector<int> targets;
  for (int pass = 0; pass < 4; ++pass) {
    runSeconds(0.2);
    targets.push_back(std::stoi(field(5)));
  }
  avr().setButton(Button::None);
  EXPECT_GE(targets.front(), 180);
  for (std::size_t i = 1; i < targets.size(); ++i)
    EXPECT_GT(targets[i], targets[i - 1]) << "held: the target moves on";
  runSeconds(1.5);
  const int count = std::stoi(field(4)), target = std::stoi(field(5));
  EXPECT_GE(target, targets.back());
  EXPECT_NEAR(count, target, 3) << screen()[4] << " / " << screen()[5];
  EXPECT_NEAR(motors().steps(2), count, 3) << "the shown count is the motor's";
}

TEST_F(MainLoop, OkShutsTheLcdDownThenResetsTheBrick) {
  toMainLoop();
  runSeconds(0.3);
  avr().setButton(Button::Ok);
  const RunResult r = m().runFor(0.5);
  ASSERT_EQ(r.reason, StopReason::Halted) << toString(r.reason) << " " << r.detail;
  ASSERT_EQ(brick().processorResets().size(), 1u);
  const auto& log = brick().lcd().log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().byte, LcdController::kReset) << "the reset command is the last byte";
  EXPECT_EQ(log.back().kind, LcdController::Kind::Command);
  EXPECT_LT(log.back().cycle, brick().processorResets().front());
  // lcdShutdown waits 20 ms after the command before the reset is written.
  EXPECT_GT(brick().processorResets().front() - log.back().cycle, m().cyclesForSeconds(0.015));
}

}  // namespace
}  // namespace zs::test
