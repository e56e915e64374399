// Scenarios: the text format (what each line means, and what a bad line is told), playing
// them on the brick (times, "within", the run's end, screenshots), and `zorsim scenario`
// (its lines, exit statuses and JUnit report).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "front/png.h"
#include "front/scenario.h"
#include "front/screen.h"
#include "front/screen_output.h"
#include "test_dir.h"

namespace zs {
namespace {

// These tests check a scenario engine at three levels. The format tests parse text in memory and
// compare each step's fields, or the exact message a bad line earns. The playing tests go through
// play(), which writes a scenario file, runs it against a real program image and returns one
// result for each expect line. The command tests drive the same engine through the command line
// and compare its output, exit status and XML report. Scenario and report files go in the folder
// from test::testDir(), whose value is joined to names without adding a separator.
const std::string kFirmware = std::string(ZOR_FIRMWARE_DIR) + "/firmware.zor";
// The ELF is paired with the program image of the same base name. It supplies what the image alone
// does not give a scenario: the symbols behind "expect var" and the font that turns the panel back
// into text.
const std::string kFirmwareElf = std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf";
const std::string kResetProgram = std::string(ZOR_PROGRAMS_DIR) + "/zor_reset.zor";
const std::string kResetElf = std::string(ZOR_PROGRAMS_DIR) + "/zor_reset.elf";

TEST(ScenarioFormat, LinesAndWhatTheyMean) {
  // One struct covers every kind of step, so each row also pins the fields its kind does not use.
  // A parser that left a stray value in such a field would fail here. Index holds a sensor port,
  // motor, row or pin number, depending on the kind.
  struct Case {
    std::string line;
    StepTime when;
    double seconds;
    StepKind kind;
    std::string name, text;
    int index;
    double value, duration;
    std::string op;
    double tolerance;
    bool contains;
  };
  using K = StepKind;
  using T = StepTime;
  // The rows also pin defaults and normal forms. A press without "for" lasts 0.3 s and a fault 0.1
  // s, "2500ms" becomes 2.5, "==" is stored as "=", and 0x10 as 16. High and low become the values
  // 1 and 0, so "pin PA23 high" gives index 23 and value 1. A variable keeps its offset and width
  // inside the name, since no program is at hand to resolve it during parsing.
  const std::vector<Case> cases = {
      {"at 2.5 press left", T::At, 2.5, K::Press, "left", "", 0, 0, 0.3, "", 0, false},
      {"at 2500ms press ok for 50ms", T::At, 2.5, K::Press, "ok", "", 0, 0, 0.05, "", 0, false},
      {"after 1s hold cancel", T::After, 1, K::Hold, "cancel", "", 0, 0, 0.3, "", 0, false},
      {"at 0 release  # a comment", T::At, 0, K::Release, "", "", 0, 0, 0, "", 0, false},
      {"at 1 sensor 1 = 400", T::At, 1, K::Sensor, "", "", 1, 400, 0, "", 0, false},
      {"at 1 sensor 3 0", T::At, 1, K::Sensor, "", "", 3, 0, 0, "", 0, false},
      {"at 1 battery 7.8", T::At, 1, K::Battery, "", "", 0, 7.8, 0, "", 0, false},
      {"at 1 fault silent for 2s", T::At, 1, K::Fault, "silent", "", 0, 0, 2, "", 0, false},
      {"at 1 fault corrupt", T::At, 1, K::Fault, "corrupt", "", 0, 0, 0.1, "", 0, false},
      {"at 1 fault nack for 5ms", T::At, 1, K::Fault, "nack", "", 0, 0, 0.005, "", 0, false},
      {"at 1 push 2 -30", T::At, 1, K::Push, "", "", 2, -30, 0, "", 0, false},
      {"at 1 screenshot \"a b.png\"", T::At, 1, K::Screenshot, "a b.png", "", 0, 0, 0, "", 0, false},
      {"at 1 expect row 3 \"batt: 7800\"", T::At, 1, K::ExpectRow, "", "batt: 7800", 3, 0, 0, "", 0, false},
      {"at 1 expect row 0 contains \"say \\\"hi\\\"\"", T::At, 1, K::ExpectRow, "", "say \"hi\"", 0, 0, 0, "", 0, true},
      {"at 1 expect screen contains \"#x\"", T::At, 1, K::ExpectScreen, "", "#x", 0, 0, 0, "", 0, true},
      {"within 0.5 expect pin PA23 high", T::Within, 0.5, K::ExpectPin, "PA23", "", 23, 1, 0, "", 0, false},
      {"at 1 expect pin PA0 low", T::At, 1, K::ExpectPin, "PA0", "", 0, 0, 0, "", 0, false},
      {"at 1 expect latch PA23 high", T::At, 1, K::ExpectLatch, "PA23", "", 23, 1, 0, "", 0, false},
      {"at 1 expect motor 2 count = 180 +- 5", T::At, 1, K::ExpectMotor, "count", "", 2, 180, 0, "=", 5, false},
      {"at 1 expect motor 0 power == -100", T::At, 1, K::ExpectMotor, "power", "", 0, -100, 0, "=", 0, false},
      {"at 1 expect link greetings >= 1", T::At, 1, K::ExpectLink, "greetings", "", 0, 1, 0, ">=", 0, false},
      {"at 1 expect link commands-bad = 0", T::At, 1, K::ExpectLink, "commands-bad", "", 0, 0, 0, "=", 0, false},
      {"at 1 expect var systick > 0x10", T::At, 1, K::ExpectVar, "systick", "", 0, 16, 0, ">", 0, false},
      {"at 1 expect var _tacho_state+8 != 0", T::At, 1, K::ExpectVar, "_tacho_state+8", "", 0, 0, 0, "!=", 0, false},
      {"at 1 expect var _avr_from+8:1 = 3", T::At, 1, K::ExpectVar, "_avr_from+8:1", "", 0, 3, 0, "=", 0, false},
      {"at 1 expect var lcd_cmd:2 = 3", T::At, 1, K::ExpectVar, "lcd_cmd:2", "", 0, 3, 0, "=", 0, false},
      {"within 2 expect ended", T::Within, 2, K::ExpectEnded, "", "", 0, 0, 0, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Scenario sc = parseScenarioText(c.line + "\n", "t.scn");
    // This must stop the test when it fails, because the next line takes a reference to the first
    // step. One line of text has to give exactly one step, even with a trailing comment.
    ASSERT_EQ(sc.steps.size(), 1u);
    const ScenarioStep& s = sc.steps[0];
    EXPECT_EQ(s.line, 1);
    EXPECT_EQ(s.when, c.when);
    EXPECT_DOUBLE_EQ(s.seconds, c.seconds);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.index, c.index);
    EXPECT_DOUBLE_EQ(s.value, c.value);
    EXPECT_DOUBLE_EQ(s.duration, c.duration);
    EXPECT_EQ(s.op, c.op);
    EXPECT_DOUBLE_EQ(s.tolerance, c.tolerance);
    EXPECT_EQ(s.contains, c.contains);
  }
}

// Relative paths are joined to the folder of the scenario file, not to the working directory, and
// the ".." parts stay unresolved: "../build/fw.zor" in "scenarios/demo.scn" becomes
// "scenarios/../build/fw.zor". An absolute path is left alone.
TEST(ScenarioFormat, SetUpLinesResolveAgainstTheScenariosFolder) {
  const Scenario sc = parseScenarioText(
      "# the demonstration\n"
      "program ../build/fw.zor\n"
      "elf /abs/fw.elf\n"
      "file ../samples/readme.txt\n"
      "file notes.txt as data.txt\n"
      "strict\n"
      "\n"
      "at 1 release\n",
      "scenarios/demo.scn");
  EXPECT_EQ(sc.program, "scenarios/../build/fw.zor");
  EXPECT_EQ(sc.elf, "/abs/fw.elf");
  ASSERT_EQ(sc.files.size(), 2u);
  EXPECT_EQ(sc.files[0].path, "scenarios/../samples/readme.txt");
  EXPECT_EQ(sc.files[0].name, "");
  EXPECT_EQ(sc.files[1].path, "scenarios/notes.txt");
  EXPECT_EQ(sc.files[1].name, "data.txt");
  EXPECT_TRUE(sc.strict);
  ASSERT_EQ(sc.steps.size(), 1u);
  EXPECT_EQ(sc.steps[0].line, 8);
  EXPECT_EQ(sc.steps[0].source, "at 1 release");
}

// Whole messages are compared, so rewording one in the parser means changing it here too. A
// missing word is reported as "the end of the line" without quotes, while an unexpected word is
// quoted as it was written.
TEST(ScenarioFormat, ABadLineNamesFileLineAndWhatWasExpected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"frobnicate", "s.scn:1: expected a step (at, after or within SECONDS) or a set-up line "
                     "(program, elf, file, strict), got 'frobnicate'"},
      {"at soon press ok", "s.scn:1: expected a time in seconds (2.5, 2.5s or 2500ms), got 'soon'"},
      {"at -1 press ok", "s.scn:1: expected a time in seconds (2.5, 2.5s or 2500ms), got '-1'"},
      {"at", "s.scn:1: expected a time in seconds (2.5, 2.5s or 2500ms), got the end of the line"},
      {"at 1 press up", "s.scn:1: expected a button (ok, cancel, left or right), got 'up'"},
      {"at 1 press ok for", "s.scn:1: expected a duration in seconds, got the end of the line"},
      {"at 1 release now", "s.scn:1: expected the end of the line, got 'now'"},
      {"at 1 jump", "s.scn:1: expected an action (press, hold, release, sensor, battery, fault, "
                    "push, screenshot) or expect, got 'jump'"},
      {"within 1 press ok",
       "s.scn:1: expected expect after 'within SECONDS' (only expectations wait), got 'press'"},
      {"at 1 sensor 4 100", "s.scn:1: expected a sensor port 0-3, got '4'"},
      {"at 1 sensor 1 2000", "s.scn:1: expected a raw value 0-1023, got '2000'"},
      {"at 1 sensor 1 1.5", "s.scn:1: expected a raw value 0-1023, got '1.5'"},
      {"at 1 fault lightning", "s.scn:1: expected a fault (nack, nack-write, corrupt, "
                               "corrupt-all, corrupt-command, silent, sda-low, scl-low or "
                               "overrun), got 'lightning'"},
      {"at 1 push 3 10", "s.scn:1: expected a motor number 0-2, got '3'"},
      {"at 1 screenshot", "s.scn:1: expected a file name for the PNG, got the end of the line"},
      {"at 1 expect", "s.scn:1: expected what to expect (row, screen, pin, latch, motor, link, var "
                      "or ended), got the end of the line"},
      {"at 1 expect row 8 \"x\"", "s.scn:1: expected a row number 0-7, got '8'"},
      {"at 1 expect row 0 x", "s.scn:1: expected the row's text in double quotes (or contains), got 'x'"},
      {"at 1 expect row 0 \"x", "s.scn:1: expected a closing '\"' before the end of the line"},
      {"at 1 expect screen \"x\"", "s.scn:1: expected contains, got \"x\""},
      {"at 1 expect pin PB3 high", "s.scn:1: expected a pin, PA0 to PA31, got 'PB3'"},
      {"at 1 expect pin PA32 high", "s.scn:1: expected a pin, PA0 to PA31, got 'PA32'"},
      {"at 1 expect pin PA3 up", "s.scn:1: expected high or low, got 'up'"},
      {"at 1 expect motor 0 torque = 1",
       "s.scn:1: expected power, brake, speed or count, got 'torque'"},
      {"at 1 expect motor 0 power ~ 3",
       "s.scn:1: expected a comparison (=, !=, <, <=, > or >=), got '~'"},
      {"at 1 expect motor 0 power > 3 +- 1",
       "s.scn:1: expected the end of the line (+- goes with = and !=), got '+-'"},
      {"at 1 expect var x = many", "s.scn:1: expected a number, got 'many'"},
      {"at 1 expect var +4 = 1", "s.scn:1: expected a symbol of the program (SYMBOL[+OFFSET][:WIDTH], "
                                 "WIDTH 1, 2 or 4), got '+4'"},
      {"at 1 expect var a+x = 1", "s.scn:1: expected a symbol of the program (SYMBOL[+OFFSET][:WIDTH], "
                                  "WIDTH 1, 2 or 4), got 'a+x'"},
      {"at 1 expect var a+2:3 = 1", "s.scn:1: expected a symbol of the program (SYMBOL[+OFFSET][:WIDTH], "
                                    "WIDTH 1, 2 or 4), got 'a+2:3'"},
      {"at 1 expect link frames > 1", "s.scn:1: expected a link counter (greetings, status-sent, "
                                      "corrupted, commands-good, commands-bad, "
                                      "commands-corrupted, nacks or faults-injected), got "
                                      "'frames'"},
      {"at 1 expect ended now", "s.scn:1: expected the end of the line, got 'now'"},
      {"program a.zor\nprogram b.zor", "s.scn:2: expected one 'program' line, got a second"},
      {"at 2 release\nat 1 release",
       "s.scn:2: expected a time no earlier than the previous step's (2 s), got 1"},
      {"at 2 release\nafter 1 release\nat 2.5 release",
       "s.scn:3: expected a time no earlier than the previous step's (3 s), got 2.5"},
  };
  for (const auto& [text, message] : cases) {
    // Only ScenarioError is caught, so another exception type fails the test instead of passing as
    // a parse error. ADD_FAILURE does not throw or return, so a line wrongly accepted is reported
    // and the remaining rows are still tried.
    try {
      parseScenarioText(text + "\n", "s.scn");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // A "within" may come true at once: a later "at" only has to follow what came before it.
  EXPECT_NO_THROW(parseScenarioText("at 2 release\nwithin 5 expect ended\nat 2 release\n", "s.scn"));
}

// Plays a scenario written into the test's folder.
ScenarioResult play(const std::string& text, const std::string& program = kFirmware,
                    const std::string& elf = kFirmwareElf) {
  // Each call overwrites the same file, and the fixed name is what lets the tests look for
  // "play.scn:1:" in error texts.
  const std::string path = test::testDir() + "play.scn";
  // The stream is a temporary that is closed at the end of this statement. The text is therefore
  // fully on disk before parseScenario opens the file below.
  std::ofstream(path) << text;
  ScenarioOptions o;
  o.program = program;
  o.elf = elf;
  // The run needs a stream for its reports, but the tests judge only the returned result, so this
  // text is dropped.
  std::ostringstream reports;
  return runScenario(parseScenario(path), o, reports);
}

// The wanted fate of one expect line. Steps that only act, such as push, have no entry, so line
// numbers in a list of these may skip.
struct Outcome {
  int line;
  bool passed;
  std::string message;  // for a failure
  double time;          // when it was decided
};

void expectOutcomes(const ScenarioResult& r, const std::vector<Outcome>& want) {
  EXPECT_EQ(r.error, "");
  // Stops before the loop indexes the results with positions taken from the wanted list. A fatal
  // assertion leaves only this helper, so statements after the call in a test would still run.
  ASSERT_EQ(r.expectations.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const ExpectationResult& e = r.expectations[i];
    EXPECT_EQ(e.line, want[i].line);
    EXPECT_EQ(e.passed, want[i].passed) << e.source << ": " << e.message;
    EXPECT_EQ(e.message, want[i].message) << e.source;
    // The allowance is about one and a half firmware ticks. A condition on systick can only change
    // at a tick, so the moment it is seen to hold is not known more finely than that.
    EXPECT_NEAR(e.time, want[i].time, 0.0015) << e.source;
  }
}

TEST(ScenarioPlay, StepsHappenAtTheirTimesAndWithinWaitsUntilItHolds) {
  // The tick is just under 1 ms: systick counts about 1000 a second.
  const ScenarioResult r = play(
      "at 0.5 expect var systick = 500 +- 3\n"           // 2: at its time
      "after 0.25 expect var systick = 750 +- 3\n"       // 3: after the previous one
      "within 1 expect var systick >= 1000\n"            // 4: true at about 1.0 s
      "after 0 expect var systick < 1003\n"              // 5: so at once after that
      "within 0.1 expect var systick > 100000\n"         // 6: never: fails at its deadline
      "at 1.2 push 1 -40\n"                              // a push at 1000 steps/s
      "within 0.2 expect motor 1 count = -40\n"          // 8: 40 ms later
      "at 1.3 expect motor 1 count = -40\n"
      "at 1.3 expect motor 0 count != 0\n"               // 10: fails
      "at 1.3 expect motor 2 power = 0\n"
      "at 1.3 expect var lcd_initialized = 1\n"         // a byte, read as one
      "at 1.3 expect var lcd_initialized > -1\n");
  // systick counts from the end of the busy-wait calibration, some 1.6 ms after the hand-over,
  // and its first tick adds the few PIT periods of the calibration's tail: it reaches 1000 at
  // about 0.998 s.
  expectOutcomes(r, {{1, true, "", 0.5},
                     {2, true, "", 0.75},
                     {3, true, "", 0.998},
                     {4, true, "", 0.998},
                     {5, false, "systick is 1100 (not within 0.1 s)", 1.098},
                     {7, true, "", 1.24},
                     {8, true, "", 1.3},
                     {9, false, "motor 0 count is 0", 1.3},
                     {10, true, "", 1.3},
                     {11, true, "", 1.3},
                     {12, true, "", 1.3}});
}

// Each input is checked in the firmware's own memory, so the whole path from the simulated input
// through the link to the decoded status has to work. Sensor 1 is read with "+2:2" because each
// reading takes two bytes, and the buttons with "+8:1" because they follow the four readings. A
// hold lasts until the release step, while a press with "for" ends by itself.
TEST(ScenarioPlay, ButtonsSensorsAndFaultsReachTheFirmwareThroughTheLink) {
  // _avr_from: the firmware's decoded status (adc_value[4] from offset 0, buttons at 8).
  const ScenarioResult r = play(
      "at 0.3 expect link greetings = 1\n"
      "at 0.3 hold left\n"
      "within 0.05 expect var _avr_from+8:1 = 3\n"      // 3: BUTTON_LEFT
      "at 0.5 release\n"
      "within 0.05 expect var _avr_from+8:1 = 0\n"
      "at 0.6 press cancel for 0.1\n"
      "within 0.05 expect var _avr_from+8:1 = 2\n"      // 7
      "within 0.2 expect var _avr_from+8:1 = 0\n"       // 8: released after 0.1 s
      "at 1 sensor 1 400\n"
      "within 0.05 expect var _avr_from+2:2 = 400\n"
      "at 1.2 fault corrupt-all for 0.05\n"            // three bad messages: a new greeting
      "within 0.2 expect link greetings = 2\n"
      "at 1.5 expect link corrupted >= 3\n"
      "at 1.5 expect link faults-injected = 1\n"
      "at 1.5 expect link commands-bad = 0\n");
  ASSERT_EQ(r.error, "");
  // Ten expect lines are left once the hold, release, press, sensor and fault steps are taken out.
  // The count must be right before entry 4 is read below, as that entry is the one waiting for the
  // timed press to end.
  ASSERT_EQ(r.expectations.size(), 10u);
  for (const ExpectationResult& e : r.expectations) EXPECT_TRUE(e.passed) << e.source << ": " << e.message;
  // The press held for its 0.1 s: the firmware saw it go within a link exchange or two of that.
  EXPECT_GT(r.expectations[4].time, 0.7);
  // The press starts at 0.6 s and lasts 0.1 s, so the firmware may not see it go before 0.7 s. The
  // upper bound leaves 10 ms for the new state to cross the link.
  EXPECT_LT(r.expectations[4].time, 0.71);
}

// After the program ends, later steps are still decided, but without simulating up to their times.
// A check on a variable fails with the time of the end, a push adds no result, and waiting for the
// end passes at once because it has already come.
TEST(ScenarioPlay, TheProgramsEndDecidesWhatComesAfterIt) {
  // The program resets the processor after about 50 ms.
  const ScenarioResult r = play(
      "at 0.01 expect ended\n"
      "within 1 expect ended\n"
      "at 2 expect var reset_now = 0\n"
      "at 2 push 0 1\n"
      "within 1 expect ended\n",
      kResetProgram, kResetElf);
  // The push has no entry, so index 3 is the last "within 1 expect ended".
  ASSERT_EQ(r.expectations.size(), 4u);
  EXPECT_FALSE(r.expectations[0].passed);
  EXPECT_EQ(r.expectations[0].message, "the program is still running");
  EXPECT_TRUE(r.expectations[1].passed);
  EXPECT_GT(r.expectations[1].time, 0.01);
  EXPECT_LT(r.expectations[1].time, 0.2);
  EXPECT_FALSE(r.expectations[2].passed);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // digits "0.0" also require the end to fall in the first tenth of a second, without fixing the
  // exact moment.
  EXPECT_EQ(r.expectations[2].message.rfind("the run ended at t=0.0", 0), 0u) << r.expectations[2].message;
  EXPECT_TRUE(r.expectations[3].passed) << "the end came before the deadline";
  // Steps were written for 2 s, yet the simulated time stays near the program's end, which shows
  // that the run did not carry on to reach them.
  EXPECT_LT(r.simSeconds, 0.2);
}

// The saved picture and the live row check are taken at the same simulated time, so both must show
// the same panel. The image is decoded with the firmware's own font, as its glyphs are what the
// firmware drew.
TEST(ScenarioPlay, AScreenshotIsThePanelAtItsTime) {
  const std::string dir = test::testDir();
  const std::string shot = dir + "shot.png";
  const ScenarioResult r =
      play("at 0.3 screenshot " + shot + "\nat 0.3 expect row 0 \"firmware.zor\"\n");
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.expectations.size(), 1u);
  EXPECT_TRUE(r.expectations[0].passed) << r.expectations[0].message;
  // The file listing's first screen, the only file stored.
  const ScreenText text = decode(readPanelPng(shot), fontFromElf(ElfImage(kFirmwareElf)));
  // Decoded rows are padded with spaces to 16 characters. The scenario's own row check above
  // passed with the unpadded name, so it does not need the trailing blanks written out.
  EXPECT_EQ(text[0], "firmware.zor    ");
  EXPECT_EQ(text[3], "linear? 1       ");
}

// These problems belong to the set-up, so they land in the result's error and not in a failed
// expectation. The list of expectations has to stay empty, even for the rows whose only step is an
// expect line.
TEST(ScenarioPlay, WhatAScenarioNeedsIsCheckedBeforeItRuns) {
  struct Case {
    std::string text, program, elf, error;
  };
  const std::string dir = test::testDir();
  const std::vector<Case> cases = {
      {"at 1 expect row 0 \"x\"\n", kFirmware, "", "play.scn:1: reading the screen needs the program's ELF"},
      {"at 1 expect var nothing_here = 0\n", kFirmware, kFirmwareElf, "play.scn:1: no symbol 'nothing_here'"},
      {"at 1 expect var systick = 0\n", kFirmware, "", "play.scn:1: 'expect var' needs the program's ELF"},
      {"at 1 release\n", dir + "missing.zor", "", "cannot read '" + dir + "missing.zor'"},
      {"at 1 screenshot " + dir + "no/such/dir/x.png\n", kFirmware, "", "screenshot: cannot write"},
  };
  for (const Case& c : cases) {
    const ScenarioResult r = play(c.text, c.program, c.elf);
    // Only a part of the message is looked for, because the full text may begin with the folder of
    // the test.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << " -> " << r.error;
    EXPECT_TRUE(r.expectations.empty()) << c.text;
  }
}

// --- zorsim scenario ---

std::string writeScenario(const std::string& name, const std::string& text) {
  // Unlike play(), this takes the file name from the caller, so several scenarios can exist side
  // by side for one command. Writing the same name again replaces the earlier text.
  const std::string path = test::testDir() + name;
  std::ofstream(path) << text;
  return path;
}

// Reads the whole file with its line breaks, as the report is compared exactly. A file that cannot
// be opened gives an empty string and no exception, so the comparison in the caller is what fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Exit status 0 means that every expectation held, 3 that one failed, and 1 that a scenario could
// not be used. Neither a failed nor a malformed scenario stops the others in the list from
// running.
TEST(ScenarioCommand, LinesAndStatusForPassingFailingAndMalformedScenarios) {
  const std::string good = writeScenario("good.scn", "at 0.2 expect var systick > 100\n");
  const std::string wrong = writeScenario(
      "wrong.scn", "at 0.2 expect var systick > 100\nat 0.3 expect var lcd_initialized < 1\n");
  const std::string malformed = writeScenario("bad.scn", "at 0.2 expect var systick > 100\nat 1 jump\n");
  const std::vector<std::string> base = {"scenario", "--program", kFirmware, "--elf", kFirmwareElf};
  auto run = [&](std::vector<std::string> files) {
    // A fresh copy for each call keeps the files of one run out of the next one's arguments.
    std::vector<std::string> args = base;
    args.insert(args.end(), files.begin(), files.end());
    return test::cli(args);
  };

  test::CliResult r = run({good});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PASS  " + good + ": 1 expectation held (0.200 s simulated)\n");
  EXPECT_EQ(r.err, "");

  r = run({good, wrong});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "PASS  " + good + ": 1 expectation held (0.200 s simulated)\n" + wrong +
                       ":2: at 0.3 expect var lcd_initialized < 1: lcd_initialized is 1 (t=0.300 s)\n"
                       "FAIL  " + wrong + ": 1 of 2 expectations failed (0.300 s simulated)\n");

  r = run({malformed, good});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zorsim: error: " + malformed +
                       ":2: expected an action (press, hold, release, sensor, battery, fault, "
                       "push, screenshot) or expect, got 'jump'\n");
  EXPECT_NE(r.out.find("PASS  " + good), std::string::npos) << "the others still run";

  r = test::cli({"scenario"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("FILES is required"), std::string::npos) << r.err;
}

// The output folder applies to a relative name only: "a.png" goes to "out/a.png", while the name
// that starts with the test folder is used as written. No ELF is passed, because saving the
// panel's pixels needs neither symbols nor a font.
TEST(ScenarioCommand, RelativeScreenshotsGoToTheOutputFolder) {
  const std::string dir = test::testDir();
  const std::string sc = writeScenario("shots.scn", "at 0.1 screenshot a.png\nat 0.2 screenshot " + dir + "b.png\n");
  // The folder has to be made first. The second command below names one that does not exist and is
  // expected to fail, not to create it.
  std::filesystem::create_directories(dir + "out");
  const test::CliResult r = test::cli({"scenario", "--program", kFirmware, "--output-dir", dir + "out", sc});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NO_THROW(readPanelPng(dir + "out/a.png"));
  EXPECT_NO_THROW(readPanelPng(dir + "b.png")) << "an absolute name stays as it is";
  const test::CliResult bad = test::cli({"scenario", "--program", kFirmware, "--output-dir", dir + "none", sc});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("screenshot: cannot write '" + dir + "none/a.png'"), std::string::npos) << bad.err;
}

// The flag is already set when the command starts, which makes the result independent of timing.
// The first scenario is reported as an error, and the second leaves no line at all. Status 130
// follows the shell convention of 128 plus the number of SIGINT, 2.
TEST(ScenarioCommand, CtrlCEndsTheRunAndSkipsTheRest) {
  const std::string a = writeScenario("a.scn", "at 0.2 expect var systick > 100\n");
  const std::string b = writeScenario("b.scn", "at 0.2 expect var systick > 100\n");
  ScenarioArgs args;
  args.scenarios = {a, b};
  args.options.program = kFirmware;
  args.options.elf = kFirmwareElf;
  const std::atomic<bool> interrupted{true};
  std::ostringstream out, err;
  EXPECT_EQ(runScenarioCommand(args, out, err, &interrupted), 130);
  EXPECT_EQ(out.str(), "ERROR " + a + "\n");
  EXPECT_EQ(err.str(), "zorsim: error: interrupted\n");
}

// The totals are sums over the suites: two expectations plus one "run" case for the scenario that
// could not be parsed make 3 tests. A failed expectation counts as a failure and a bad scenario as
// an error, so the command ends with 1, not 3.
TEST(ScenarioCommand, JUnitReportHasASuiteForEachScenarioAndACaseForEachExpectation) {
  const std::string dir = test::testDir();
  const std::string wrong = writeScenario(
      "wrong.scn", "at 0.2 expect var systick > 100\nat 0.3 expect var lcd_initialized < 1 # <&>\n");
  const std::string bad = writeScenario("bad.scn", "at 1 press up\n");
  const test::CliResult r = test::cli({"scenario", "--program", kFirmware, "--elf", kFirmwareElf,
                                       "--junit", dir + "report.xml", wrong, bad});
  EXPECT_EQ(r.status, 1);
  const std::string xml = slurp(dir + "report.xml");
  // The first suite's time is cut out of the report itself and put into the wanted text, so any
  // value is accepted there while everything around it must match exactly. The 6 is the length of
  // the text time=" that comes before the value. The test names show that the trailing comment of
  // a step is dropped and that <, > and the apostrophe are escaped.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"zorsim scenario\" tests=\"3\" failures=\"1\" errors=\"1\">\n"
            "  <testsuite name=\"" + wrong + "\" tests=\"2\" failures=\"1\" errors=\"0\" time=\"" +
                xml.substr(xml.find("time=\"") + 6, xml.find('"', xml.find("time=\"") + 6) - xml.find("time=\"") - 6) +
                "\">\n"
            "    <testcase classname=\"wrong.scn\" name=\"line 1: at 0.2 expect var systick &gt; 100\"/>\n"
            "    <testcase classname=\"wrong.scn\" name=\"line 2: at 0.3 expect var lcd_initialized &lt; 1\">\n"
            "      <failure message=\"lcd_initialized is 1 (t=0.300 s)\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "  <testsuite name=\"" + bad + "\" tests=\"1\" failures=\"0\" errors=\"1\" time=\"0.000\">\n"
            "    <testcase classname=\"bad.scn\" name=\"run\">\n"
            "      <error message=\"" + bad + ":1: expected a button (ok, cancel, left or right), got &apos;up&apos;\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
  // A report that cannot be written is refused before anything runs.
  const test::CliResult u = test::cli({"scenario", "--junit", dir + "no/dir/r.xml", wrong});
  EXPECT_EQ(u.status, 1);
  EXPECT_NE(u.err.find("--junit: cannot write"), std::string::npos) << u.err;
  // No PASS, FAIL or ERROR line may appear, which is how the test tells that the scenario was not
  // started.
  EXPECT_EQ(u.out, "");
}

}  // namespace
}  // namespace zs
