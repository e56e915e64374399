/*
 * Turns the text of the link options into settings for the coprocessor and into actions timed
 * during the run. The extension first collects raw strings, then validate() parses them into typed
 * lists and throws on the first bad one. attach() reads only those parsed lists, so it has to come
 * after validate(). It sets sensors and battery at once and hands presses and faults to an
 * observer. The observer schedules the faults at the start, then compares the presses with
 * simulated time at each slice and reports when the button may next change.
 */
#include "front/link_inputs.h"
#include "front/link_names.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/brick.h"

namespace zs {

namespace {

using Button = Coprocessor::Button;
using Fault = Coprocessor::Fault;

constexpr double kDefaultPress = 0.3;   // seconds a --press lasts without its own duration:
                                        // long enough for a main loop that looks a few
                                        // times a second
constexpr double kDefaultFault = 0.1;   // seconds a --fault window lasts without +DURATION
constexpr double kMaxVolts = 14.16;     // a battery reading of 1023

// A number that is the whole of `s`, finite; nullopt-like false otherwise.
bool parseNumber(const std::string& s, double& out) {
  // strtod skips leading blanks, and an empty string would pass the end test below as 0, so both
  // are refused first.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The end test refuses trailing text such as "1.5x"; isfinite refuses "inf", "nan" and overflows
  // such as "1e999", which strtod accepts.
  return end == s.c_str() + s.size() && std::isfinite(out);
}

bool parseUnsigned(const std::string& s, unsigned long& out) {
  // Digits only: stoul would also take a sign and wrap "-1" to a huge value.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Nine digits reach at most 999999999, which fits even a 32-bit unsigned long, so stoul cannot
  // throw.
  if (s.size() > 9) return false;
  out = std::stoul(s);
  return true;
}

// Simulated seconds; `until` is an end time and is itself outside the press.
struct Press {
  double at, until;
  Button button;
};

// Unlike a Press, this keeps a length instead of an end time, as injectFault takes one.
struct FaultRequest {
  Fault kind;
  double at, duration;
};

class LinkObserver : public RunObserver {
 public:
  LinkObserver(std::vector<Press> presses, std::vector<FaultRequest> faults)
      : presses_(std::move(presses)), faults_(std::move(faults)) {}

  void onStart(RunContext& ctx) override {
    Machine& m = ctx.brick.machine();
    // Fault starts count from the machine's time at this call, converted from seconds to cycles.
    for (const FaultRequest& f : faults_)
      ctx.brick.coprocessor().injectFault(f.kind, m.now() + m.cyclesForSeconds(f.at),
                                          m.cyclesForSeconds(f.duration));
    // Applies a press that is already due, such as one at 0, without waiting for the next slice
    // call.
    onSlice(ctx);
  }

  void onSlice(RunContext& ctx) override {
    if (presses_.empty()) return;
    // The slack counts a press time as reached when rounding leaves the clock a hair short of it.
    // nextTime() adds the same amount, so it does not return a time already handled here.
    const double t = ctx.time() + 1e-12;
    Button want = Button::None;
    double latest = -1;
    for (const Press& p : presses_) {
      // Where presses overlap, the one that started last wins, and the earlier one returns if it
      // is still on. With 1:ok:2 and 2:left:0.5, ok holds from 1, left from 2 to 2.5, then ok
      // again until 3. For equal starts the first in the list wins.
      if (p.at <= t && t < p.until && p.at > latest) {
        latest = p.at;
        want = p.button;
      }
    }
    if (want != applied_) {  // only on a change: other inputs (the terminal's keys) stay theirs
      ctx.brick.coprocessor().setButton(want);
      applied_ = want;
    }
  }

  // The earliest press start or end still ahead, or infinity when none is left. For a single press
  // from 1 to 1.3 it gives 1 before the start and 1.3 during the press.
  double nextTime(const RunContext& ctx) override {
    const double t = ctx.time() + 1e-12;
    double next = std::numeric_limits<double>::infinity();
    for (const Press& p : presses_) {
      if (p.at > t) next = std::min(next, p.at);
      if (p.until > t) next = std::min(next, p.until);
    }
    return next;
  }

  void addSummary(RunContext& ctx, RunSummary& s) override {
    const Coprocessor::Counters& c = ctx.brick.coprocessor().counters();
    auto n = [](uint64_t v, const char* one, const char* many) {
      return std::to_string(v) + " " + (v == 1 ? one : many);
    };
    std::string line = n(c.greetings, "greeting", "greetings") + ", " +
                       n(c.statusSent, "status message", "status messages") + " sent, " +
                       n(c.commandsGood, "command", "commands") + " good, " +
                       std::to_string(c.commandsBad) + " bad, " + n(c.nacks, "NACK", "NACKs") +
                       ", " + n(c.faultsInjected, "fault", "faults") + " injected";
    // The bracket appears only for nonzero counts: 2 and 1 give " (2 status, 1 command
    // corrupted)".
    if (c.corrupted && c.commandsCorrupted)
      line += " (" + std::to_string(c.corrupted) + " status, " +
              n(c.commandsCorrupted, "command", "commands") + " corrupted)";
    else if (c.corrupted)
      line += " (" + std::to_string(c.corrupted) + " status corrupted)";
    else if (c.commandsCorrupted)
      line += " (" + n(c.commandsCorrupted, "command", "commands") + " corrupted)";
    s.extra.emplace_back("link", line);
  }

 private:
  std::vector<Press> presses_;
  std::vector<FaultRequest> faults_;
  // The button this observer set last, which may differ from the coprocessor's if another input
  // changed it.
  Button applied_ = Button::None;
};

class LinkExtension : public RunExtension {
 public:
  void addOptions(CLI::App& app) override {
    // Without extra arguments, each --sensor takes one value and leaves the words after it to the
    // parser.
    app.add_option("--sensor", sensorArgs_,
                   "An analog sensor value, PORT 0-3, VALUE 0-1023 (default 1023, nothing "
                   "connected); repeatable")
        ->type_name("PORT=VALUE")
        ->allow_extra_args(false);
    app.add_option("--battery", batteryArg_,
                   "Battery voltage the coprocessor reports, 0 to 14.16 (default 7.8)")
        ->type_name("VOLTS");
    app.add_option("--press", pressArgs_,
                   "Press a button (ok, cancel, left, right) at a simulated time for a while "
                   "(default 0.3 s); repeatable")
        ->type_name("SECONDS:BUTTON[:SECONDS]")
        ->allow_extra_args(false);
    app.add_option("--fault", faultArgs_,
                   std::string("A bus fault of the coprocessor from START for DURATION seconds "
                               "(default 0.1): ") +
                       linkFaultNames() + "; repeatable")
        ->type_name("KIND@START[+DURATION]")
        ->allow_extra_args(false);
  }

  void validate() override {
    // Each list is emptied before parsing, so a repeated call does not double its entries.
    sensors_.clear();
    for (const std::string& a : sensorArgs_) {
      const auto eq = a.find('=');
      unsigned long port = 0, value = 0;
      // The test for a missing '=' must come first: npos + 1 wraps to 0, and the value would be
      // read from the whole string.
      if (eq == std::string::npos || !parseUnsigned(a.substr(0, eq), port) || port > 3 ||
          !parseUnsigned(a.substr(eq + 1), value) || value > Coprocessor::kSensorMax)
        throw std::runtime_error("--sensor wants PORT=VALUE with PORT 0-3 and VALUE 0-1023, not '" +
                                 a + "'");
      sensors_.push_back({static_cast<unsigned>(port), static_cast<uint16_t>(value)});
    }
    haveBattery_ = !batteryArg_.empty();
    if (haveBattery_ && (!parseNumber(batteryArg_, volts_) || volts_ < 0 || volts_ > kMaxVolts))
      throw std::runtime_error("--battery wants a voltage from 0 to 14.16, not '" + batteryArg_ + "'");

    presses_.clear();
    for (const std::string& a : pressArgs_) {
      const auto c1 = a.find(':');
      const auto c2 = c1 == std::string::npos ? c1 : a.find(':', c1 + 1);
      double at = -1, length = kDefaultPress;
      Button b = Button::None;
      // For "2:ok:0.5", c1 is 1 and c2 is 4, so the name is the 2 characters between them and the
      // press lasts from 2 to 2.5.
      const bool ok =
          c1 != std::string::npos && parseNumber(a.substr(0, c1), at) && at >= 0 &&
          buttonByName(a.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1),
                     b) &&
          (c2 == std::string::npos || (parseNumber(a.substr(c2 + 1), length) && length > 0));
      if (!ok)
        throw std::runtime_error("--press wants SECONDS:BUTTON[:SECONDS] with a time >= 0, a "
                                 "button ok, cancel, left or right and a duration > 0, not '" +
                                 a + "'");
      presses_.push_back({at, at + length, b});
    }

    faults_.clear();
    for (const std::string& a : faultArgs_) {
      const auto atSign = a.find('@');
      const auto plus = atSign == std::string::npos ? atSign : a.find('+', atSign + 1);
      Fault kind = Fault::Silent;
      double at = -1, length = kDefaultFault;
      const bool ok =
          atSign != std::string::npos && linkFaultByName(a.substr(0, atSign), kind) &&
          parseNumber(a.substr(atSign + 1, plus == std::string::npos ? std::string::npos
                                                                      : plus - atSign - 1),
                      at) &&
          at >= 0 && (plus == std::string::npos || (parseNumber(a.substr(plus + 1), length) && length > 0));
      if (!ok)
        throw std::runtime_error(std::string("--fault wants KIND@START[+DURATION] with KIND one of ") +
                                 linkFaultNames() + ", START >= 0 and DURATION > 0 seconds, not '" + a +
                                 "'");
      faults_.push_back({kind, at, length});
    }
  }

  std::unique_ptr<RunObserver> attach(RunContext& ctx) override {
    Coprocessor& cop = ctx.brick.coprocessor();
    // Ports not named on the command line are left alone; a port given twice is set twice, in the
    // order given.
    for (const auto& s : sensors_) cop.setSensor(s.port, s.value);
    if (haveBattery_) cop.setBatteryVolts(volts_);
    return std::make_unique<LinkObserver>(presses_, faults_);
  }

 private:
  struct Sensor {
    unsigned port;
    uint16_t value;
  };
  std::vector<std::string> sensorArgs_, pressArgs_, faultArgs_;
  std::string batteryArg_;
  std::vector<Sensor> sensors_;
  bool haveBattery_ = false;
  double volts_ = Coprocessor::kDefaultBatteryVolts;
  std::vector<Press> presses_;
  std::vector<FaultRequest> faults_;
};

}  // namespace

std::unique_ptr<RunExtension> makeLinkExtension() { return std::make_unique<LinkExtension>(); }

}  // namespace zs
