// Scenarios: scripted sessions with the virtual brick, run headless by `zorsim scenario`.
//
// A scenario is a text file, one statement per line; `#` starts a comment (outside quotes).
// Set-up lines, anywhere in the file:
//
//     program PATH            the program file (paths are relative to the scenario's folder)
//     elf PATH                its ELF: symbols, and the font the screen is read with
//     file PATH [as NAME]     a file stored in the flash beside the program
//     strict                  stop at the first unmodelled or forbidden access (a failure)
//
// Steps, in order, each with its time:
//
//     at SECONDS ...          simulated seconds since the hand-over
//     after SECONDS ...       that long after the previous step
//     within SECONDS expect   an expectation that must come true within that time of the
//                             previous step; it holds from the moment it came true
//
// SECONDS is a number with an optional unit, `s` or `ms` (`2.5`, `2.5s`, `300ms`). Actions:
//
//     press BUTTON [for SECONDS]   ok, cancel, left or right, held that long (0.3 s)
//     hold BUTTON / release        held until released
//     sensor PORT VALUE            sensor port 0-3, raw value 0-1023
//     battery VOLTS
//     fault KIND [for SECONDS]     a link fault: nack, nack-write, corrupt (the first status
//                                  message), corrupt-all, corrupt-command, silent, sda-low,
//                                  scl-low, overrun (0.1 s)
//     push MOTOR STEPS             turns motor 0-2's shaft from outside
//     screenshot FILE              PNG of the panel (relative to the output folder)
//
// Expectations:
//
//     expect row N "TEXT"              row 0-7 of the screen reads TEXT (trailing blanks ignored)
//     expect row N contains "TEXT"
//     expect screen contains "TEXT"
//     expect pin PAn high|low          the pin's level
//     expect latch PAn high|low        its output latch (PIO_ODSR), driven out or not
//     expect motor M power|brake|speed|count OP NUMBER [+- TOLERANCE]
//     expect link COUNTER OP NUMBER [+- TOLERANCE]   greetings, status-sent, corrupted,
//                                      commands-good, commands-bad, nacks, faults-injected
//     expect var SYMBOL[+OFFSET][:WIDTH] OP NUMBER [+- TOLERANCE]
//                                      the value at SYMBOL+OFFSET, WIDTH bytes (1, 2 or 4),
//                                      else as wide as the symbol (a word when larger or with
//                                      an offset); signed when NUMBER is negative
//     expect ended                     the program has ended the run (reset or power off)
//
// OP is one of = != < <= > >=.
#pragma once
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zs {

// A scenario that cannot be read; the message names the file and line and what was expected.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class StepTime { At, After, Within };

enum class StepKind {
  Press, Hold, Release, Sensor, Battery, Fault, Push, Screenshot,
  ExpectRow, ExpectScreen, ExpectPin, ExpectLatch, ExpectMotor, ExpectLink, ExpectVar, ExpectEnded,
};

struct ScenarioStep {
  int line = 0;
  std::string source;  // the line as written, comment and blanks trimmed
  StepTime when = StepTime::At;
  double seconds = 0;
  StepKind kind = StepKind::Release;
  // By kind: the button, fault kind, file, row text, counter, symbol or motor quantity.
  std::string name;
  std::string text;
  bool contains = false;  // expect row ... contains
  int index = 0;          // row, port, pin, motor
  double value = 0;       // sensor value, volts, push steps, expected number; pin: 1 high
  double duration = 0;    // press / fault: how long
  std::string op;         // = != < <= > >=
  double tolerance = 0;
  bool isExpectation() const { return kind >= StepKind::ExpectRow; }
};

struct ScenarioFile {
  std::string path;  // on the host
  std::string name;  // in the flash; empty: the base name
  int line = 0;
};

struct Scenario {
  std::string path;  // as given
  std::string program, elf;  // resolved against the scenario's folder
  int programLine = 0, elfLine = 0;
  std::vector<ScenarioFile> files;
  bool strict = false;
  std::vector<ScenarioStep> steps;
};

// Reads a scenario; throws ScenarioError ("PATH:LINE: expected ..., got '...'") on a syntax
// error and std::runtime_error when the file cannot be read.
Scenario parseScenario(const std::string& path);
Scenario parseScenarioText(const std::string& text, const std::string& path);

struct ExpectationResult {
  int line = 0;
  std::string source;
  bool passed = false;
  std::string message;  // why it failed
  double time = 0;      // simulated seconds when it was decided
};

struct ScenarioResult {
  std::string path;
  std::string error;  // the scenario could not run (bad file, strict stop, engine error)
  std::vector<ExpectationResult> expectations;
  double simSeconds = 0, wallSeconds = 0;
  bool passed() const;
};

struct ScenarioOptions {
  std::string program, elf;  // override the scenario's own
  std::vector<std::string> files;  // more files for the flash
  std::string outputDir;  // where screenshots with a relative name go; empty: the current folder
};

// Runs one scenario headless; access reports go to `reports`. Errors of the scenario's files
// end up in `error`. `interrupt`, when set, ends the run after its current slice.
ScenarioResult runScenario(const Scenario& scenario, const ScenarioOptions& options,
                           std::ostream& reports, const std::atomic<bool>* interrupt = nullptr);

// The results as a JUnit XML report: one test suite per scenario, one test case per
// expectation.
void writeJUnit(std::ostream& os, const std::vector<ScenarioResult>& results);

// `zorsim scenario FILE... [--program P] [--elf E] [--file F] [--junit FILE] [--output-dir D]`.
struct ScenarioArgs {
  std::vector<std::string> scenarios;
  ScenarioOptions options;
  std::string junit;
};
CLI::App* addScenarioCommand(CLI::App& app, ScenarioArgs& args);
// Exit status: 0 when every expectation held, 1 for a scenario that cannot be read or run,
// 3 when an expectation failed, 130 when interrupted (the scenarios after it are not run).
int runScenarioCommand(const ScenarioArgs& args, std::ostream& out, std::ostream& err,
                       const std::atomic<bool>* interrupt = nullptr);

namespace exit_code {
constexpr int kScenarioFailed = 3;
}

}  // namespace zs
