/*
 * Reads scripted tests, plays them on a simulated brick and reports which expectations held.
 * parseScenarioText turns the text into steps; runScenario builds the flash, checks that the steps
 * can be played, opens the screenshots and lets runBrick drive a ScenarioPlayer. The player works
 * through the steps in order from onStart and onSlice, and nextTime ends the slices where a step
 * is due. Steps share a cursor, the previous step's time, from which "after" and "within" count.
 * finish() must follow runBrick, as it judges the steps the run did not reach. runScenarioCommand
 * prints the verdicts and picks the exit status.
 */
#include "front/scenario.h"
#include "front/link_names.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "core/elf.h"
#include "front/cli.h"
#include "front/firmware_var.h"
#include "front/output_file.h"
#include "front/png.h"
#include "front/run.h"
#include "front/screen.h"
#include "front/screen_output.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace zs {

namespace {

// As `zorsim run --press` and `--fault` have them.
constexpr double kDefaultPress = 0.3;
// Slack for comparing times: sums of decimal fractions are not exact in a double, so a step due at
// 0.3 may otherwise be missed by the last bit and wait for another slice.
constexpr double kEpsilon = 1e-9;
// The highest voltage the coprocessor's 10-bit battery reading can report.
constexpr double kMaxBattery = 14.16;
// How often an expectation that waits ("within") is looked at, in simulated seconds.
constexpr double kPollPeriod = 0.001;

const char* const kButtons[] = {"ok", "cancel", "left", "right"};
const char* const kMotorQuantities[] = {"power", "brake", "speed", "count"};
const char* const kLinkCounters[] = {"greetings",    "status-sent",       "corrupted",
                                     "commands-good", "commands-bad",     "commands-corrupted",
                                     "nacks",         "faults-injected"};
constexpr double kDefaultFault = 0.1;
const char* const kOps[] = {"=", "!=", "<", "<=", ">", ">="};

template <std::size_t N>
bool oneOf(const std::string& s, const char* const (&list)[N]) {
  return std::find_if(std::begin(list), std::end(list), [&](const char* e) { return s == e; }) !=
         std::end(list);
}

// Joins the names for a message: kButtons gives "ok, cancel, left or right".
template <std::size_t N>
std::string listed(const char* const (&list)[N]) {
  std::string s;
  for (std::size_t i = 0; i < N; ++i) s += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + list[i];
  return s;
}

// Keeps the final slash so that a file name can be appended: "tests/a.txt" gives "tests/", and
// "a.txt" gives an empty string.
std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Relative paths count from the scenario's folder, not from the current one: "fw.bin" in
// "tests/a.txt" becomes "tests/fw.bin". Absolute and empty paths stay as they are.
std::string resolve(const std::string& base, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : directoryOf(base) + path;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Whatever is not one of the first three names counts as right; the parser has checked the name
// against kButtons before.
Coprocessor::Button buttonOf(const std::string& name) {
  return name == "ok"       ? Coprocessor::Button::Ok
         : name == "cancel" ? Coprocessor::Button::Cancel
         : name == "left"   ? Coprocessor::Button::Left
                            : Coprocessor::Button::Right;
}

Coprocessor::Fault faultOf(const std::string& name) {
  Coprocessor::Fault f = Coprocessor::Fault::NackAddress;
  linkFaultByName(name, f);  // the parser let only known names through
  return f;
}

// Must be kept in step with kLinkCounters: a name added there but not here would read
// faultsInjected.
uint64_t linkCounter(const Coprocessor::Counters& c, const std::string& name) {
  if (name == "greetings") return c.greetings;
  if (name == "status-sent") return c.statusSent;
  if (name == "corrupted") return c.corrupted;
  if (name == "commands-good") return c.commandsGood;
  if (name == "commands-bad") return c.commandsBad;
  if (name == "commands-corrupted") return c.commandsCorrupted;
  if (name == "nacks") return c.nacks;
  return c.faultsInjected;
}

struct Token {
  std::string text;
  // Keeps text in quotes apart from keywords: the quoted word "contains" is a row's text, the bare
  // one is the keyword.
  bool quoted = false;
};

// The words of one line and where it came from, for the parser's messages.
class Line {
 public:
  // Splits the line in one pass, then makes the source text for messages in a second. The path and
  // the number are set first because fail() may already be called from here. A quote opens a
  // quoted token only where a token starts; inside a bare word it is an ordinary character.
  Line(const std::string& path, int number, const std::string& raw) : path_(path), number_(number) {
    std::size_t i = 0;
    while (i < raw.size()) {
      const char c = raw[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == '#') {
        break;
      } else if (c == '"') {
        Token t{"", true};
        ++i;
        for (;;) {
          if (i >= raw.size()) fail("expected a closing '\"' before the end of the line");
          if (raw[i] == '"') break;
          // Skips the backslash of an escaped quote or backslash and takes the character after it.
          // A backslash before anything else stays in the text.
          if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) ++i;
          t.text += raw[i++];
        }
        ++i;
        tokens_.push_back(std::move(t));
      } else {
        Token t;
        while (i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && raw[i] != '\r' && raw[i] != '#')
          t.text += raw[i++];
        tokens_.push_back(std::move(t));
      }
    }
    // The source for messages: the line without its comment and outer blanks.
    source_ = raw;
    bool inQuote = false;
    for (std::size_t k = 0; k < source_.size(); ++k) {
      if (source_[k] == '"' && (k == 0 || source_[k - 1] != '\\')) inQuote = !inQuote;
      if (source_[k] == '#' && !inQuote) {
        source_.resize(k);
        break;
      }
    }
    while (!source_.empty() && std::isspace(static_cast<unsigned char>(source_.back()))) source_.pop_back();
    std::size_t start = 0;
    while (start < source_.size() && std::isspace(static_cast<unsigned char>(source_[start]))) ++start;
    source_.erase(0, start);
  }

  bool empty() const { return tokens_.empty(); }
  int number() const { return number_; }
  const std::string& source() const { return source_; }

  bool more() const { return pos_ < tokens_.size(); }
  const Token* peek() const { return more() ? &tokens_[pos_] : nullptr; }

  // Throws, so the parsing code after a call to it can rely on the condition it tested.
  [[noreturn]] void fail(const std::string& what) const {
    throw ScenarioError(path_ + ":" + std::to_string(number_) + ": " + what);
  }

  // The next word, or a message naming what was expected.
  const Token& next(const std::string& expected) {
    if (!more()) fail("expected " + expected + ", got the end of the line");
    // The reference stays valid for the life of the Line, since tokens_ does not change after the
    // constructor.
    return tokens_[pos_++];
  }
  [[noreturn]] void unexpected(const std::string& expected, const Token& got) const {
    fail("expected " + expected + ", got " + (got.quoted ? "\"" + got.text + "\"" : "'" + got.text + "'"));
  }
  std::string word(const std::string& expected) {
    const Token& t = next(expected);
    if (t.quoted) unexpected(expected, t);
    return t.text;
  }
  std::string quoted(const std::string& expected) {
    const Token& t = next(expected);
    if (!t.quoted) unexpected(expected, t);
    return t.text;
  }
  // A path: quoted or not.
  std::string path(const std::string& expected) { return next(expected).text; }

  double number(const std::string& expected) {
    const Token& t = next(expected);
    double v = 0;
    if (t.quoted || !parseNumber(t.text, v)) unexpected(expected, t);
    return v;
  }
  long integer(const std::string& expected, long lo, long hi) {
    const Token& t = next(expected);
    double v = 0;
    // The number is read as a double, so "3.0" and "0x10" pass as 3 and 16, while "3.5" is
    // refused. The range is checked before the cast, which therefore cannot overflow.
    if (t.quoted || !parseNumber(t.text, v) || v != std::floor(v) || v < lo || v > hi)
      unexpected(expected, t);
    return static_cast<long>(v);
  }
  double seconds(const std::string& expected) {
    const Token& t = next(expected);
    std::string s = t.text;
    double scale = 1;
    // "ms" has to be tried before "s": otherwise "2500ms" would become "2500m" and be refused.
    // With the suffix removed it is 2500 times 0.001, so 2.5 s. A number without a unit is in
    // seconds.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, "ms") == 0) {
      scale = 0.001;
      s.resize(s.size() - 2);
    } else if (s.size() > 1 && s.back() == 's') {
      s.pop_back();
    }
    double v = 0;
    if (t.quoted || !parseNumber(s, v) || v < 0) unexpected(expected, t);
    return v * scale;
  }
  // Takes the word only if it is next and not quoted; otherwise the position stays, so the caller
  // can try something else.
  bool accept(const char* word) {
    if (more() && !tokens_[pos_].quoted && tokens_[pos_].text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Called once a line has been parsed, so that surplus words are an error and not silently
  // dropped.
  void end() const {
    if (more()) unexpected("the end of the line", tokens_[pos_]);
  }

 private:
  static bool parseNumber(const std::string& s, double& v) {
    // strtod would read nothing from an empty string and stop at its end, which the test below
    // would take for a complete number.
    if (s.empty()) return false;
    // strtod sets errno on a range error but does not clear it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    char* endp = nullptr;
    v = std::strtod(s.c_str(), &endp);
    // The whole word must be used up: "12abc" is refused, as are values out of range, infinity and
    // NaN.
    if (endp != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return false;
    // Hexadecimal and other forms strtod takes are not numbers here, except 0x... integers.
    if (s.find_first_of("pPnN") != std::string::npos && s.rfind("0x", 0) != 0) return false;
    return true;
  }

  std::string path_;
  int number_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::string source_;
};

// OP NUMBER [+- TOLERANCE]
void parseComparison(Line& l, ScenarioStep& s) {
  const std::string expected = "a comparison (" + listed(kOps) + ")";
  s.op = l.word(expected);
  // Both spellings of equality become one, the one that compare() tests for.
  if (s.op == "==") s.op = "=";
  if (!oneOf(s.op, kOps)) l.fail("expected " + expected + ", got '" + s.op + "'");
  s.value = l.number("a number");
  if (l.accept("+-")) {
    // compare() uses the tolerance for = and != alone, so with an ordering operator it would have
    // no effect; it is refused here.
    if (s.op != "=" && s.op != "!=") l.fail("expected the end of the line (+- goes with = and !=), got '+-'");
    s.tolerance = l.number("a tolerance");
    if (s.tolerance < 0) l.fail("expected a tolerance of 0 or more");
  }
}

// The first word selects the step's kind, and the kind settles which fields are filled: index for
// a row, pin or motor number, name for a quantity, counter or symbol, text for the screen, and op,
// value and tolerance for a comparison. check() reads the same fields back, so the two must be
// changed together.
void parseExpectation(Line& l, ScenarioStep& s) {
  const std::string what = l.word("what to expect (row, screen, pin, latch, motor, link, var or ended)");
  if (what == "row") {
    s.kind = StepKind::ExpectRow;
    s.index = static_cast<int>(l.integer("a row number 0-7", 0, 7));
    s.contains = l.accept("contains");
    s.text = l.quoted(s.contains ? "the text in double quotes" : "the row's text in double quotes (or contains)");
  } else if (what == "screen") {
    s.kind = StepKind::ExpectScreen;
    // When nothing follows, next() itself throws the end-of-line message; otherwise the word it
    // returns is named as the unexpected one.
    if (!l.accept("contains")) l.unexpected("contains", l.next("contains"));
    s.contains = true;
    s.text = l.quoted("the text in double quotes");
  } else if (what == "pin" || what == "latch") {
    s.kind = what == "pin" ? StepKind::ExpectPin : StepKind::ExpectLatch;
    const std::string pin = l.word("a pin, PA0 to PA31");
    char* endp = nullptr;
    // "PA17" gives 17. A name without the prefix or without anything after it gives -1 and leaves
    // endp null. For "PA3x" strtol stops at the x, which the next line refuses because the number
    // does not reach the end of the word.
    const long n = pin.size() > 2 && pin.compare(0, 2, "PA") == 0 ? std::strtol(pin.c_str() + 2, &endp, 10) : -1;
    if (n < 0 || n > 31 || (endp && *endp)) l.fail("expected a pin, PA0 to PA31, got '" + pin + "'");
    s.index = static_cast<int>(n);
    s.name = pin;
    const std::string level = l.word("high or low");
    if (level != "high" && level != "low") l.fail("expected high or low, got '" + level + "'");
    // Stored as 1 for high and 0 for low; check() tests it against 0.
    s.value = level == "high";
  } else if (what == "motor") {
    s.kind = StepKind::ExpectMotor;
    s.index = static_cast<int>(l.integer("a motor number 0-2", 0, 2));
    s.name = l.word("power, brake, speed or count");
    if (!oneOf(s.name, kMotorQuantities)) l.fail("expected " + listed(kMotorQuantities) + ", got '" + s.name + "'");
    parseComparison(l, s);
  } else if (what == "link") {
    s.kind = StepKind::ExpectLink;
    s.name = l.word("a link counter (" + listed(kLinkCounters) + ")");
    if (!oneOf(s.name, kLinkCounters))
      l.fail("expected a link counter (" + listed(kLinkCounters) + "), got '" + s.name + "'");
    parseComparison(l, s);
  } else if (what == "var") {
    s.kind = StepKind::ExpectVar;
    s.name = l.word("a symbol of the program (SYMBOL[+OFFSET][:WIDTH])");
    // Checks the form alone. Whether the symbol exists is known once the ELF is loaded, and
    // checkSteps() looks then.
    if (!parseFirmwareVar(s.name))
      l.fail("expected a symbol of the program (SYMBOL[+OFFSET][:WIDTH], WIDTH 1, 2 or 4), got '" +
             s.name + "'");
    parseComparison(l, s);
  } else if (what == "ended") {
    s.kind = StepKind::ExpectEnded;
  } else {
    l.fail("expected what to expect (row, screen, pin, latch, motor, link, var or ended), got '" + what + "'");
  }
}

void parseAction(Line& l, ScenarioStep& s, const std::string& verb) {
  if (verb == "press" || verb == "hold") {
    s.kind = verb == "press" ? StepKind::Press : StepKind::Hold;
    s.name = l.word("a button (" + listed(kButtons) + ")");
    if (!oneOf(s.name, kButtons)) l.fail("expected a button (" + listed(kButtons) + "), got '" + s.name + "'");
    // Stored for hold too, but act() uses the duration for a press only. A "for" after hold is not
    // accepted here, so end() reports it as a surplus word.
    s.duration = kDefaultPress;
    if (s.kind == StepKind::Press && l.accept("for")) s.duration = l.seconds("a duration in seconds");
  } else if (verb == "release") {
    s.kind = StepKind::Release;
  } else if (verb == "sensor") {
    s.kind = StepKind::Sensor;
    s.index = static_cast<int>(l.integer("a sensor port 0-3", 0, 3));
    // The sign is optional: "sensor 1 = 512" and "sensor 1 512" mean the same. It needs blanks
    // around it, because "1=512" is one word and not a number.
    l.accept("=");
    s.value = static_cast<double>(l.integer("a raw value 0-1023", 0, 1023));
  } else if (verb == "battery") {
    s.kind = StepKind::Battery;
    s.value = l.number("a voltage");
    // The message repeats the value of kMaxBattery as text, so a change of the limit has to be
    // made in both.
    if (s.value < 0 || s.value > kMaxBattery) l.fail("expected a voltage from 0 to 14.16");
  } else if (verb == "fault") {
    s.kind = StepKind::Fault;
    const std::string faults = linkFaultNames(" or ");
    s.name = l.word("a fault (" + faults + ")");
    // Serves the check alone. The step keeps the name, and act() looks it up again through
    // faultOf().
    Coprocessor::Fault kind;
    if (!linkFaultByName(s.name, kind)) l.fail("expected a fault (" + faults + "), got '" + s.name + "'");
    s.duration = kDefaultFault;
    if (l.accept("for")) s.duration = l.seconds("a duration in seconds");
  } else if (verb == "push") {
    s.kind = StepKind::Push;
    s.index = static_cast<int>(l.integer("a motor number 0-2", 0, 2));
    // The limits also keep the value well within the int32_t that act() casts it to.
    s.value = static_cast<double>(l.integer("a number of steps", -1000000, 1000000));
  } else if (verb == "screenshot") {
    s.kind = StepKind::Screenshot;
    s.name = l.path("a file name for the PNG");
  } else if (verb == "expect") {
    parseExpectation(l, s);
  } else {
    l.fail("expected an action (press, hold, release, sensor, battery, fault, push, screenshot) or "
           "expect, got '" + verb + "'");
  }
}

// With "= 100 +- 5" the values from 95 to 105 hold, both ends included; "!= 100 +- 5" holds for
// exactly the others. The operator left for the last line is >=.
bool compare(double actual, const ScenarioStep& s) {
  const double d = actual - s.value;
  if (s.op == "=") return std::fabs(d) <= s.tolerance;
  if (s.op == "!=") return std::fabs(d) > s.tolerance;
  if (s.op == "<") return actual < s.value;
  if (s.op == "<=") return actual <= s.value;
  if (s.op == ">") return actual > s.value;
  return actual >= s.value;
}

std::string number(double v) {
  char buf[64];
  // Whole numbers are printed in full, since %g keeps six digits and would turn a count of 1234567
  // into 1.23457e+06.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%g", v);
  }
  return buf;
}

// Marks where the text starts and ends in a message, so that blanks in it can be seen; a double
// quote inside is written with a backslash.
std::string quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\\\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

// Parses line by line and stops with a ScenarioError at the first bad one. The path is not opened
// here: it is used for messages and to resolve relative paths.
Scenario parseScenarioText(const std::string& text, const std::string& path) {
  Scenario sc;
  sc.path = path;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  double earliest = 0;  // the previous step's time at the earliest (a "within" may be at once)
  while (std::getline(in, raw)) {
    // Blank and comment lines are counted too, so the numbers in messages match the file.
    ++number;
    Line l(path, number, raw);
    if (l.empty()) continue;
    const std::string first = l.word("a step (at, after or within SECONDS) or a set-up line");
    if (first == "program" || first == "elf") {
      std::string& target = first == "program" ? sc.program : sc.elf;
      if (!target.empty()) l.fail("expected one '" + first + "' line, got a second");
      target = resolve(path, l.path("a path"));
      (first == "program" ? sc.programLine : sc.elfLine) = number;
      l.end();
    } else if (first == "file") {
      ScenarioFile f;
      f.path = resolve(path, l.path("a path"));
      f.line = number;
      if (l.accept("as")) f.name = l.path("the name in the flash");
      l.end();
      sc.files.push_back(std::move(f));
    } else if (first == "strict") {
      l.end();
      sc.strict = true;
    } else if (first == "at" || first == "after" || first == "within") {
      ScenarioStep s;
      s.line = number;
      s.source = l.source();
      s.when = first == "at" ? StepTime::At : first == "after" ? StepTime::After : StepTime::Within;
      s.seconds = l.seconds("a time in seconds (2.5, 2.5s or 2500ms)");
      // Finds steps that are out of order before anything runs. After "at 2" and "after 1" the
      // earliest time is 3, so "at 2.5" is refused. A "within" adds nothing, as it may hold at
      // once.
      if (s.when == StepTime::At && s.seconds + kEpsilon < earliest) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "expected a time no earlier than the previous step's (%g s), got %g",
                      earliest, s.seconds);
        l.fail(buf);
      }
      if (s.when != StepTime::Within) earliest = s.when == StepTime::At ? s.seconds : earliest + s.seconds;
      const std::string verb = l.word("an action or expect");
      // An action has no condition to wait for, so a deadline would mean nothing for it.
      if (s.when == StepTime::Within && verb != "expect")
        l.fail("expected expect after 'within SECONDS' (only expectations wait), got '" + verb + "'");
      parseAction(l, s, verb);
      l.end();
      sc.steps.push_back(std::move(s));
    } else {
      l.fail("expected a step (at, after or within SECONDS) or a set-up line (program, elf, file, "
             "strict), got '" + first + "'");
    }
  }
  return sc;
}

Scenario parseScenario(const std::string& path) {
  const std::vector<uint8_t> bytes = readHostFile(path);
  return parseScenarioText(std::string(bytes.begin(), bytes.end()), path);
}

// A scenario without expectations passes as long as there was no error, since all_of is true for
// an empty list.
bool ScenarioResult::passed() const {
  return error.empty() &&
         std::all_of(expectations.begin(), expectations.end(), [](const ExpectationResult& e) { return e.passed; });
}

namespace {

// Plays a scenario's steps on a running brick: actions at their times, expectations checked
// at theirs (or watched until their deadline).
class ScenarioPlayer : public RunObserver {
 public:
  // Keeps references, so the scenario, the font, the screenshots and the result must outlive the
  // player.
  ScenarioPlayer(const Scenario& sc, const std::optional<Font>& font,
                 std::vector<std::unique_ptr<OutputFile>>& shots, ScenarioResult& result)
      : sc_(sc), font_(font), shots_(shots), result_(result) {}

  // Steps due at time 0 are played here, before the first instruction runs.
  void onStart(RunContext& ctx) override { play(ctx); }
  void onSlice(RunContext& ctx) override { play(ctx); }

  double nextTime(const RunContext& ctx) override {
    double t = releaseAt_;
    if (next_ < sc_.steps.size()) {
      const ScenarioStep& s = sc_.steps[next_];
      if (s.when == StepTime::Within) {
        const double deadline = cursor_ + s.seconds;
        // A waiting expectation is looked at each millisecond, but the last look falls on the
        // deadline itself. With the cursor at 0, "within 0.0025" is checked at 0, 1, 2 and 2.5 ms,
        // unless it holds sooner.
        t = std::min(t, ctx.time() + kEpsilon < cursor_ ? cursor_ : std::min(deadline, ctx.time() + kPollPeriod));
      } else {
        t = std::min(t, due(s));
      }
    }
    return t;
  }

  std::string stopRequest() override {
    // A press still waiting for its release keeps the run going until the button is up. A hold
    // does not, as it leaves releaseAt_ at kNever.
    return next_ >= sc_.steps.size() && releaseAt_ == kNever ? "the scenario's steps are done" : "";
  }

  // After the run: what the remaining steps make of its end.
  void finish(RunContext& ctx, const RunSummary& s) {
    if (s.end == RunEnd::Interrupted) return;  // cut short by the user: nothing to judge
    const bool ended = s.end == RunEnd::ProgramEnded;
    char when[48];
    std::snprintf(when, sizeof when, "%.3f", s.simSeconds);
    // Remaining actions are skipped and remaining expectations fail, with one exception: "ended"
    // passes if the program ended the run. An "ended" whose time came while the program was
    // running has already failed in play().
    for (; next_ < sc_.steps.size(); ++next_) {
      const ScenarioStep& st = sc_.steps[next_];
      if (!st.isExpectation()) continue;
      if (st.kind == StepKind::ExpectEnded && ended) {
        record(st, true, "", ctx.time());
        continue;
      }
      std::string why = "the run ended at t=" + std::string(when) + " s before this step";
      if (!s.detail.empty()) why += " (" + s.detail + ")";
      record(st, false, why, ctx.time());
    }
  }

 private:
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  double due(const ScenarioStep& s) const {
    // "at" counts from the hand-over, "after" from the previous step. "within" steps do not come
    // here; nextTime() and play() work out their deadline themselves.
    return s.when == StepTime::At ? s.seconds : cursor_ + s.seconds;
  }

  void play(RunContext& ctx) {
    const double now = ctx.time();
    // Comes before the steps: if a new press is due at the same moment, releasing afterwards would
    // let go of the new button and cancel its own release time.
    if (releaseAt_ <= now + kEpsilon) release(ctx);
    // Plays the steps that are due, several in one call if their times coincide, and returns at
    // the first one that has to wait. A later step cannot overtake a waiting one.
    while (next_ < sc_.steps.size()) {
      const ScenarioStep& s = sc_.steps[next_];
      if (s.when == StepTime::Within) {
        if (now + kEpsilon < cursor_) return;
        std::string why;
        const double deadline = cursor_ + s.seconds;
        // Checked before the deadline is looked at, so a condition that becomes true just at the
        // deadline still passes.
        if (check(ctx, s, why)) {
          record(s, true, "", now);
          // The next step counts from the moment the condition held, or from the deadline if it
          // did not. With the cursor at 1, "within 2" that holds at 1.4 puts a following "after
          // 0.5" at 1.9; if it fails, at 3.5.
          cursor_ = now;
        } else if (now + kEpsilon >= deadline) {
          char buf[48];
          std::snprintf(buf, sizeof buf, " (not within %g s)", s.seconds);
          record(s, false, why + buf, now);
          cursor_ = deadline;
        } else {
          return;
        }
        ++next_;
        continue;
      }
      const double at = due(s);
      if (now + kEpsilon < at) return;
      if (s.isExpectation()) {
        std::string why;
        const bool ok = check(ctx, s, why);
        record(s, ok, why, now);
      } else {
        act(ctx, s);
      }
      // An "at" step can be played late, when a "within" before it held after that time; the
      // cursor then takes the real time, so it does not run backwards. An "after" step keeps its
      // planned time, so small overshoots do not add up along a chain.
      cursor_ = std::max(at, s.when == StepTime::At ? now : at);
      ++next_;
    }
  }

  void record(const ScenarioStep& s, bool ok, const std::string& why, double t) {
    result_.expectations.push_back({s.line, s.source, ok, why, t});
  }

  Panel shownPanel(RunContext& ctx) const {
    const LcdController& lcd = ctx.brick.lcd();
    // A display that is switched off counts as an empty panel, for expectations and screenshots
    // alike.
    return lcd.displayOn() ? lcd.panel() : Panel{};
  }

  // Looks at the brick without changing the player's state, so a "within" step can call it again
  // and again. When the answer is false, why says what was found instead.
  bool check(RunContext& ctx, const ScenarioStep& s, std::string& why) {
    Brick& b = ctx.brick;
    switch (s.kind) {
      case StepKind::ExpectRow: {
        // The font is there: checkSteps() refuses row and screen expectations without one.
        const ScreenText text = decode(shownPanel(ctx), *font_);
        const std::string row = text[static_cast<std::size_t>(s.index)];
        // For a whole row, blanks at the end are ignored on both sides, while those at the start
        // count. "contains" searches the untrimmed row, so a text that ends in blanks can match
        // the row's padding.
        const bool ok = s.contains ? row.find(s.text) != std::string::npos : rtrim(row) == rtrim(s.text);
        if (!ok) why = "row " + std::to_string(s.index) + " is " + quote(rtrim(row));
        return ok;
      }
      case StepKind::ExpectScreen: {
        const ScreenText text = decode(shownPanel(ctx), *font_);
        for (const std::string& row : text) {
          if (row.find(s.text) != std::string::npos) return true;
        }
        why = "the screen shows";
        for (const std::string& row : text) why += " " + quote(rtrim(row));
        return false;
      }
      case StepKind::ExpectPin:
      case StepKind::ExpectLatch: {
        const unsigned pin = static_cast<unsigned>(s.index);
        const bool level = s.kind == StepKind::ExpectPin ? b.pio().level(pin) : b.pio().latch(pin);
        if (level != (s.value != 0))
          why = s.name + (s.kind == StepKind::ExpectLatch ? "'s latch" : "") + " is " + (level ? "high" : "low");
        return level == (s.value != 0);
      }
      case StepKind::ExpectVar: {
        // Both dereferences rest on earlier checks: the parser refused names of the wrong form,
        // and checkSteps() refused a missing ELF. The last argument tells the read whether the
        // scenario expects a negative number.
        const double v = static_cast<double>(
            readFirmwareVar(b.machine(), placeFirmwareVar(*parseFirmwareVar(s.name), *ctx.elf), s.value < 0));
        if (!compare(v, s)) why = s.name + " is " + number(v);
        return compare(v, s);
      }
      case StepKind::ExpectMotor: {
        const unsigned m = static_cast<unsigned>(s.index);
        const Motors& mo = b.motors();
        // The brake becomes 1 or 0 so that it goes through the same comparison as the numbers. The
        // name left for the last case is "count".
        const double v = s.name == "power"   ? mo.power(m)
                         : s.name == "brake" ? (mo.brake(m) ? 1 : 0)
                         : s.name == "speed" ? mo.speed(m)
                                             : mo.steps(m);
        if (!compare(v, s)) why = "motor " + std::to_string(m) + " " + s.name + " is " + number(v);
        return compare(v, s);
      }
      case StepKind::ExpectLink: {
        const double v = static_cast<double>(linkCounter(b.coprocessor().counters(), s.name));
        if (!compare(v, s)) why = "link " + s.name + " is " + number(v);
        return compare(v, s);
      }
      case StepKind::ExpectEnded:
        // While play() runs, the program has not ended, so this is false whenever it is asked. The
        // expectation can pass in finish() only.
        why = "the program is still running";
        return false;
      default:
        why = "not available on this brick";
        return false;
    }
  }

  void act(RunContext& ctx, const ScenarioStep& s) {
    switch (s.kind) {
      case StepKind::Screenshot: {
        // Screenshots are opened in step order before the run, so a plain counter finds the file
        // that belongs to this step.
        OutputFile& f = *shots_.at(shot_++);
        // Goes to the temporary path; runScenario commits the file after the run.
        writePanelPng(f.tempPath(), shownPanel(ctx));
        break;
      }
      case StepKind::Push:
        ctx.brick.motors().push(static_cast<unsigned>(s.index), static_cast<int32_t>(s.value));
        break;
      case StepKind::Press:
      case StepKind::Hold:
        ctx.brick.coprocessor().setButton(buttonOf(s.name));
        // Replaces the release time of an earlier press, whose end would otherwise cut the new one
        // short. For a hold there is none, so the button stays down until a release step or
        // another press.
        releaseAt_ = s.kind == StepKind::Press ? ctx.time() + s.duration : kNever;
        break;
      case StepKind::Release: release(ctx); break;
      case StepKind::Sensor:
        ctx.brick.coprocessor().setSensor(static_cast<unsigned>(s.index), static_cast<uint16_t>(s.value));
        break;
      case StepKind::Battery: ctx.brick.coprocessor().setBatteryVolts(s.value); break;
      case StepKind::Fault: {
        Machine& m = ctx.brick.machine();
        // The fault's length is given in cycles from the present one, so the seconds are converted
        // with the machine's own clock.
        ctx.brick.coprocessor().injectFault(faultOf(s.name), m.now(), m.cyclesForSeconds(s.duration));
        break;
      }
      default: break;  // checked before the run: not reached
    }
  }

  void release(RunContext& ctx) {
    // Cleared so that nextTime() stops asking for this moment and stopRequest() no longer waits
    // for it.
    releaseAt_ = kNever;
    ctx.brick.coprocessor().setButton(Coprocessor::Button::None);
  }

  const Scenario& sc_;
  const std::optional<Font>& font_;
  std::vector<std::unique_ptr<OutputFile>>& shots_;
  ScenarioResult& result_;
  // next_ is the first step not yet played and only moves forward; shot_ counts the screenshots
  // taken.
  std::size_t next_ = 0, shot_ = 0;
  double cursor_ = 0;  // the previous step's time
  double releaseAt_ = kNever;
};

// Which steps this brick cannot play yet, and what they need that is missing.
void checkSteps(const Scenario& sc, const ElfImage* elf, bool haveFont) {
  // Adds the scenario's path and the step's line, as the parser's messages have them.
  auto fail = [&](const ScenarioStep& s, const std::string& what) {
    throw ScenarioError(sc.path + ":" + std::to_string(s.line) + ": " + what);
  };
  for (const ScenarioStep& s : sc.steps) {
    switch (s.kind) {
      case StepKind::ExpectRow:
      case StepKind::ExpectScreen:
        if (!haveFont) fail(s, "reading the screen needs the program's ELF (an 'elf' line or --elf)");
        break;
      case StepKind::ExpectVar:
        if (!elf) fail(s, "'expect var' needs the program's ELF (an 'elf' line or --elf)");
        try {
          // The result is not used: the call is made for its exception, which turns an unknown
          // symbol into an error at the step's line before the run starts.
          placeFirmwareVar(*parseFirmwareVar(s.name), *elf);
        } catch (const std::exception& e) {
          fail(s, e.what());
        }
        break;
      default: break;
    }
  }
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Runs one scenario on a brick of its own. Exceptions from the preparation and the run end up in
// result.error, so the caller gets a result in either case; expectations recorded before the
// exception stay in it.
ScenarioResult runScenario(const Scenario& sc, const ScenarioOptions& options, std::ostream& reports,
                           const std::atomic<bool>* interrupt) {
  ScenarioResult result;
  result.path = sc.path;
  const auto wallStart = std::chrono::steady_clock::now();
  try {
    // The command line's program and ELF take precedence over the scenario's own lines.
    const std::string programPath = !options.program.empty() ? options.program : sc.program;
    if (programPath.empty())
      throw ScenarioError(sc.path + ": no program: give a 'program' line or --program");
    const std::string elfPath = !options.elf.empty() ? options.elf : sc.elf;

    RunOutputs outputs;
    // Inputs are registered before the screenshots are opened, so that an output with the path of
    // an input can be refused.
    outputs.addInput(sc.path, "the scenario");
    outputs.addInput(programPath, "the program file");
    std::vector<FlashFile> files;
    FlashFile p = flashFileFromHost(programPath, "", true);
    checkProgram(p.data, "'" + programPath + "'");
    // Copied before p is moved away; locateProgram needs the name the file has in the flash.
    const std::string name = p.name;
    files.push_back(std::move(p));
    for (const ScenarioFile& f : sc.files) {
      outputs.addInput(f.path, "a file stored in the flash");
      files.push_back(flashFileFromHost(f.path, f.name));
    }
    for (const std::string& f : options.files) {
      outputs.addInput(f, "a file stored in the flash");
      files.push_back(flashFileFromHost(f));
    }
    const std::vector<uint8_t> image = buildFlashImage(files);
    const FlashReader flash(image);
    const ProgramLocation program = locateProgram(flash, name);

    std::unique_ptr<ElfImage> elf;
    if (!elfPath.empty()) {
      elf = std::make_unique<ElfImage>(elfPath);
      outputs.addInput(elfPath, "the ELF file");
    }
    std::optional<Font> font;
    // An ELF without this symbol is still good for variables, but checkSteps() then refuses
    // expectations on the screen.
    if (elf && elf->symbol("font_data")) font.emplace(fontFromElf(*elf));
    checkSteps(sc, elf.get(), font.has_value());

    std::vector<std::unique_ptr<OutputFile>> shots;
    for (const ScenarioStep& s : sc.steps) {
      if (s.kind != StepKind::Screenshot) continue;
      // With --output-dir "out", "a.png" goes to "out/a.png", while an absolute name is used
      // unchanged. Unlike the program and ELF paths, a screenshot's name is not resolved against
      // the scenario's folder.
      const bool relative = !s.name.empty() && s.name[0] != '/';
      shots.push_back(outputs.open(
          relative && !options.outputDir.empty() ? options.outputDir + "/" + s.name : s.name, "screenshot"));
    }

    BrickOptions bo;
    bo.strict = sc.strict;
    bo.reports = &reports;
    Brick brick(bo);
    // The machine gets a plain pointer. elf is declared before brick and so outlives it, also when
    // an exception leaves the block.
    if (elf) brick.machine().setSymbols(elf.get());
    // Takes what would be printed through the context; its text is not used, so it does not mix
    // with the verdicts.
    std::ostringstream quietOut;
    RunContext ctx{brick, elf.get(), quietOut};
    ctx.quiet = true;
    loadFlash(brick, flash.image());
    handOver(brick, program);

    ScenarioPlayer player(sc, font, shots, result);
    // The duration stays 0, so no time limit applies: the run ends when the steps are done, the
    // program ends, the machine stops or the user interrupts.
    RunConfig cfg;
    cfg.interrupt = interrupt;
    ctx.interrupt = interrupt;
    const RunSummary s = runBrick(ctx, cfg, {&player});
    player.finish(ctx, s);
    result.simSeconds = s.simSeconds;
    brick.machine().setSymbols(nullptr);
    // The other ends are no errors by themselves; the recorded expectations decide whether the
    // scenario passed.
    switch (s.end) {
      case RunEnd::Strict: result.error = "strict mode stop: " + s.detail; break;
      case RunEnd::EngineError: result.error = s.detail; break;
      case RunEnd::Interrupted: result.error = "interrupted"; break;
      default: break;
    }
    // Reached only if nothing above threw; an exception skips the commits.
    for (auto& f : shots) f->commit();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  return result;
}

namespace {

// Escapes the characters that have a meaning in XML, for use in attributes.
std::string xml(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default:
        // XML 1.0 does not allow most control characters, even escaped, so they become blanks. The
        // cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
        // and be replaced as well.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
          o += ' ';
        } else {
          o += c;
        }
    }
  }
  return o;
}

}  // namespace

void writeJUnit(std::ostream& os, const std::vector<ScenarioResult>& results) {
  // The totals stand in the root element, ahead of the suites, so they are counted in a pass of
  // their own. An error counts as one more test: three expectations with one failed, plus an
  // error, give 4 tests, 1 failure and 1 error.
  std::size_t tests = 0, failures = 0, errors = 0;
  for (const ScenarioResult& r : results) {
    tests += r.expectations.size() + (r.error.empty() ? 0 : 1);
    errors += r.error.empty() ? 0 : 1;
    for (const ExpectationResult& e : r.expectations) failures += e.passed ? 0 : 1;
  }
  char buf[64];
  os << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  os << "<testsuites name=\"zorsim scenario\" tests=\"" << tests << "\" failures=\"" << failures
     << "\" errors=\"" << errors << "\">\n";
  for (const ScenarioResult& r : results) {
    std::size_t f = 0;
    for (const ExpectationResult& e : r.expectations) f += e.passed ? 0 : 1;
    // The suite's time is wall time; the t= in a failure message is simulated time.
    std::snprintf(buf, sizeof buf, "%.3f", r.wallSeconds);
    os << "  <testsuite name=\"" << xml(r.path) << "\" tests=\""
       << r.expectations.size() + (r.error.empty() ? 0 : 1) << "\" failures=\"" << f
       << "\" errors=\"" << (r.error.empty() ? 0 : 1) << "\" time=\"" << buf << "\">\n";
    const std::string cls = xml(baseName(r.path));
    for (const ExpectationResult& e : r.expectations) {
      os << "    <testcase classname=\"" << cls << "\" name=\"line " << e.line << ": "
         << xml(e.source) << "\"";
      if (e.passed) {
        os << "/>\n";
      } else {
        std::snprintf(buf, sizeof buf, " (t=%.3f s)", e.time);
        os << ">\n      <failure message=\"" << xml(e.message + buf) << "\"/>\n    </testcase>\n";
      }
    }
    if (!r.error.empty()) {
      // An error belongs to no single expectation, so it gets a test case named "run". This keeps
      // the number of cases equal to the tests attribute.
      os << "    <testcase classname=\"" << cls << "\" name=\"run\">\n      <error message=\""
         << xml(r.error) << "\"/>\n    </testcase>\n";
    }
    os << "  </testsuite>\n";
  }
  os << "</testsuites>\n";
}

// The options write straight into a when the command line is parsed, so a must live until then.
CLI::App* addScenarioCommand(CLI::App& app, ScenarioArgs& a) {
  CLI::App* cmd = app.add_subcommand(
      "scenario", "Run scripted scenarios headless: timed inputs to the brick, expected outputs");
  cmd->footer(
      "Each failed expectation is one line, FILE:LINE: what was expected and what was found.\n"
      "Exit status: 0 when every expectation held, 1 for a scenario that cannot be read or run,\n"
      "3 when an expectation failed. The file format is described in the README.");
  cmd->add_option("FILES", a.scenarios, "Scenario files")->required()->type_name("");
  cmd->add_option("--program", a.options.program, "The program file (instead of the scenarios' own)")
      ->type_name("PROGRAM");
  cmd->add_option("--elf", a.options.elf, "The program's ELF (instead of the scenarios' own)")
      ->type_name("ELF");
  // One value for each --file: otherwise the option would also swallow the scenario files that
  // follow it.
  cmd->add_option("--file", a.options.files, "Also store this file in the flash; repeatable")
      ->type_name("PATH")
      ->allow_extra_args(false);
  cmd->add_option("--junit", a.junit, "Write a JUnit XML report to FILE")->type_name("FILE");
  cmd->add_option("--output-dir", a.options.outputDir,
                  "Where screenshots with a relative name go (default: the current folder)")
      ->type_name("DIR");
  return cmd;
}

int runScenarioCommand(const ScenarioArgs& a, std::ostream& out, std::ostream& err,
                       const std::atomic<bool>* interrupt) {
  std::unique_ptr<OutputFile> junit;
  // Opened before the first scenario, so that a bad path is reported at once and not after a long
  // run. The scenarios are registered as inputs first, so the report cannot replace one of them.
  if (!a.junit.empty()) {
    RunOutputs outputs;
    for (const std::string& s : a.scenarios) outputs.addInput(s, "a scenario");
    junit = outputs.open(a.junit, "--junit");
  }
  std::vector<ScenarioResult> results;
  bool bad = false, failed = false;
  for (const std::string& path : a.scenarios) {
    ScenarioResult r;
    try {
      const Scenario sc = parseScenario(path);
      r = runScenario(sc, a.options, err, interrupt);
    } catch (const std::exception& e) {
      // A scenario that cannot be parsed becomes a result with an error, and the loop goes on with
      // the others.
      r.path = path;
      r.error = e.what();
    }
    std::size_t nFailed = 0;
    for (const ExpectationResult& e : r.expectations) {
      if (e.passed) continue;
      ++nFailed;
      char t[48];
      std::snprintf(t, sizeof t, " (t=%.3f s)", e.time);
      out << r.path << ":" << e.line << ": " << e.source << ": " << e.message << t << "\n";
    }
    char sim[48];
    std::snprintf(sim, sizeof sim, "%.3f", r.simSeconds);
    // An error outranks failed expectations: the scenario is reported as ERROR, though its failed
    // lines have been printed above.
    if (!r.error.empty()) {
      err << "zorsim: error: " << r.error << "\n";
      out << "ERROR " << r.path << "\n";
      bad = true;
    } else if (nFailed) {
      out << "FAIL  " << r.path << ": " << nFailed << " of " << r.expectations.size()
          << (r.expectations.size() == 1 ? " expectation" : " expectations") << " failed (" << sim
          << " s simulated)\n";
      failed = true;
    } else {
      out << "PASS  " << r.path << ": " << r.expectations.size()
          << (r.expectations.size() == 1 ? " expectation" : " expectations") << " held (" << sim
          << " s simulated)\n";
    }
    results.push_back(std::move(r));
    // Tested after the result is stored, so the report includes the scenario that was cut short.
    if (interrupt && interrupt->load()) break;  // Ctrl-C: the rest is not run
  }
  if (junit) {
    writeJUnit(junit->stream(), results);
    junit->commit();
  }
  if (interrupt && interrupt->load()) return exit_code::kInterrupted;
  // The gravest outcome decides: if one scenario fails an expectation and another cannot be read,
  // the status is the one for bad input.
  return bad ? exit_code::kBadInput : failed ? exit_code::kScenarioFailed : exit_code::kOk;
}

}  // namespace zs
