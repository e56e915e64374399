/*
 * Ties a run to the web server: between slices it forwards reports, applies the page's commands to
 * the brick, holds the run to real time or in a pause, and publishes a JSON snapshot. The
 * extension binds the port during validation; on attach it builds the observer, hooks it up and
 * starts the server. The speaker and report hooks only fill shared buffers, which the observer
 * empties later. Simulated and wall time are compared through a pair of anchors, set again after a
 * pause, a pace command or too long a lag.
 */
#include "front/web_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "board/brick.h"
#include "front/screen.h"
#include "front/screen_output.h"
#include "front/web_server.h"

namespace zs {

int webPort(const std::string& value) {
  if (value.empty()) return kWebDefaultPort;
  // The limit of five digits keeps stol from overflowing. "70000" passes here and fails the range
  // test, while other text becomes -1 and fails the same test.
  const bool digits = value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
  const long n = digits ? std::stol(value) : -1;
  if (n < 0 || n > 65535)
    throw std::runtime_error("--web: expects a port number from 0 to 65535 (0: any free port), "
                             "got '" + value + "'");
  return static_cast<int>(n);
}

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string base64(const uint8_t* p, std::size_t n) {
  static const char* const digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    // Missing bytes count as zero and their digits become '='. The single byte 0xFF gives v =
    // 0xFF0000, whose first two digits are 63 and 48, so the result is "/w==".
    const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0) |
                       (i + 2 < n ? uint32_t{p[i + 2]} : 0);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < n ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < n ? digits[v & 63] : '=';
  }
  return out;
}

// A decoded screen line as the page shows it: the font's codes as they are, code 127 (the
// font's left arrow) as U+2190, unknown cells as U+00B7.
std::string screenLine(const std::string& line) {
  // One cell can become two or three bytes of UTF-8, so the result's size() is not the number of
  // columns.
  std::string out;
  for (char c : line) {
    if (c == Font::kUnknownCell) out += "\u00B7";
    else if (c == '\x7F') out += "\u2190";
    else out += c;
  }
  return out;
}

// Reports made during a slice, collected by the machine's report hook. Shared with the hook,
// which stays in the machine after the view is gone, so it only ever touches this.
struct ReportLog {
  struct Entry {
    // Seconds since the run's start, not the machine's own clock.
    double time;
    std::string text;
  };
  std::vector<Entry> pending;
  // forwardReports() turns this into a single note and sets it back to zero.
  uint64_t dropped = 0;
  bool open = true;
  static constexpr std::size_t kMaxPending = 200;  // per slice: the rest is only counted
};

// The kind of a report: its first word (fault, unmodelled, forbidden).
std::string reportKind(const std::string& text) { return text.substr(0, text.find(' ')); }

// Holds the server by reference; the extension owns it and must outlive the view.
class WebView : public RunObserver {
 public:
  WebView(WebServer& server, std::optional<Font> font) : server_(server), font_(std::move(font)) {}

  void attachHooks(RunContext& ctx) {
    brick_ = &ctx.brick;
    // Captured by value, so the monitor shares the buffer and does not depend on the view.
    std::shared_ptr<std::vector<int16_t>> sound = sound_;
    ctx.brick.speaker().setMonitor([sound](const int16_t* s, std::size_t n) {
      // The limit is tested before the append, so the buffer can end above it by up to one
      // hand-over.
      if (sound->size() < kMaxSoundSamples) sound->insert(sound->end(), s, s + n);
    });
    Machine& m = ctx.brick.machine();
    std::shared_ptr<ReportLog> log = reports_;
    const RunContext* c = &ctx;
    m.onReport([log, c, &m](const std::string& text) {
      // Tested first because c is a plain pointer to the run's context, which must not be followed
      // once the view is gone.
      if (!log->open) return;
      if (log->pending.size() >= ReportLog::kMaxPending) {
        ++log->dropped;
        return;
      }
      log->pending.push_back({m.seconds() - c->startSeconds, text});
    });
  }

  ~WebView() override {
    // The monitor can be taken off the speaker, but the report hook stays in the machine and is
    // only switched off through this flag.
    reports_->open = false;
    if (brick_) brick_->speaker().setMonitor(nullptr);
  }

  void onStart(RunContext& ctx) override {
    wallAnchor_ = Clock::now();
    simAnchor_ = ctx.time();
    publish(ctx, wallAnchor_);
  }

  void onSlice(RunContext& ctx) override {
    forwardReports();
    commands(ctx);
    releaseDue(ctx);
    if (realTime_) pace(ctx);
    // Read after pace(), which may have slept, so that the publishing period is measured from the
    // present.
    Clock::time_point now = Clock::now();
    if (secondsBetween(lastPublish_, now) >= kPublishPeriod || dirty_) publish(ctx, now);
    if (paused_ && !step_) holdPaused(ctx);
    // A step that arrives during a pause ends holdPaused(), and is cleared here so that exactly
    // one slice runs before the next onSlice() holds again.
    step_ = false;
  }

  // Gives the time of a delayed button release, or infinity when none is pending.
  double nextTime(const RunContext&) override {
    return releaseAt_ ? *releaseAt_ : std::numeric_limits<double>::infinity();
  }

  std::string stopRequest() override { return quit_ ? "ended from the web view" : ""; }

  void addSummary(RunContext&, RunSummary& s) override {
    s.extra.emplace_back("web view", server_.url() + " (" + std::to_string(server_.requests()) +
                                         " requests)");
  }

  void onEnd(RunContext& ctx, const RunSummary& s) override {
    // The last reports go out first, so that the end really is the last message.
    forwardReports();
    publish(ctx, Clock::now());
    // publish() has just refreshed state_, so the end object is a full snapshot with the outcome
    // added.
    json end = json::parse(state_);
    end["state"] = "ended";
    std::string why = toString(s.end);
    if (!s.detail.empty()) why += ": " + s.detail;
    end["ended"] = why;
    end["ok"] = s.ok();
    // finish() must precede stop(), which would close the streams before they were sent the end.
    server_.finish(end.dump());
    server_.stop();
  }

 private:
  static constexpr double kPublishPeriod = 1.0 / 30;
  static constexpr double kMaxLag = 0.1;      // seconds behind real time not made up later
  static constexpr double kSpeedWindow = 1.0;  // seconds of wall time
  static constexpr std::size_t kSoundDecimation = 4;
  static constexpr int kSilence = 8;  // sample values this small are silence
  // Samples held between two publications at most (a second's worth; the rest is dropped).
  static constexpr std::size_t kMaxSoundSamples = 44100;

  void forwardReports() {
    for (const ReportLog::Entry& e : reports_->pending) {
      json j;
      j["t"] = e.time;
      j["kind"] = reportKind(e.text);
      j["text"] = e.text;
      server_.addEvent(j.dump());
    }
    reports_->pending.clear();
    if (reports_->dropped) {
      json j;
      // The dropped reports' own times were not kept, so the note bears the time of the last
      // publication.
      j["t"] = lastTime_;
      j["kind"] = "note";
      j["text"] = std::to_string(reports_->dropped) + " more reports in one slice, only counted";
      server_.addEvent(j.dump());
      reports_->dropped = 0;
    }
  }

  void commands(RunContext& ctx) {
    for (const WebCommand& c : server_.takeCommands()) {
      // Makes the next check publish without waiting for the period, so the page soon sees the
      // effect of its command.
      dirty_ = true;
      switch (c.kind) {
        case WebCommand::Kind::Pause: paused_ = true; break;
        case WebCommand::Kind::Resume: paused_ = false; break;
        case WebCommand::Kind::Step: step_ = true; break;
        // Without new anchors, going back to real time after a fast stretch would make the run
        // wait out the whole lead it had gained.
        case WebCommand::Kind::Pace: realTime_ = c.index != 0; reanchor(ctx); break;
        case WebCommand::Kind::Quit: quit_ = true; break;
        case WebCommand::Kind::Button: button(ctx, c.index); break;
        case WebCommand::Kind::Sensor:
          // The server checked port and value before queueing them, so the casts lose nothing.
          ctx.brick.coprocessor().setSensor(static_cast<unsigned>(c.index),
                                            static_cast<uint16_t>(c.value));
          break;
        case WebCommand::Kind::Battery: ctx.brick.coprocessor().setBatteryVolts(c.value); break;
      }
    }
  }

  // A press takes effect at once; a release no sooner than kWebMinPress after the press.
  void button(RunContext& ctx, int index) {
    const double now = ctx.time();
    if (index != 0) {
      pressedAt_ = now;
      // Drops a release still pending from the press before, which would otherwise let go of the
      // new button too early.
      releaseAt_.reset();
      pressed_ = index;
      setButton(ctx, index);
      return;
    }
    // A release with no button held is ignored.
    if (pressed_ == 0) return;
    if (now >= pressedAt_ + kWebMinPress) {
      releaseAt_.reset();
      pressed_ = 0;
      setButton(ctx, 0);
    } else {
      // Measured in simulated time. If the minimum were 0.1 s, a press at 2.00 s let go at 2.03 s
      // would be released at 2.10 s.
      releaseAt_ = pressedAt_ + kWebMinPress;
    }
  }

  void releaseDue(RunContext& ctx) {
    // The nanosecond of slack absorbs rounding when a slice stops at the due time but its value
    // comes out a hair below.
    if (releaseAt_ && ctx.time() >= *releaseAt_ - 1e-9) {
      releaseAt_.reset();
      pressed_ = 0;
      setButton(ctx, 0);
      dirty_ = true;
    }
  }

  // The button the brick's coprocessor reports; WebCommand's order is the model's.
  void setButton(RunContext& ctx, int index) {
    ctx.brick.coprocessor().setButton(static_cast<Coprocessor::Button>(index));
  }

  void reanchor(RunContext& ctx) {
    wallAnchor_ = Clock::now();
    simAnchor_ = ctx.time();
  }

  // Waits until wall time has caught up with simulated time, taking the page's commands
  // meanwhile. A run slower than real time goes flat out and does not race to catch up.
  void pace(RunContext& ctx) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      // With 3.00 s simulated and 2.98 s of wall time since the anchors, the run is 0.02 s ahead
      // and waits. Small lags stay in the sum and are made up later; beyond kMaxLag the anchors
      // move and the lag is forgotten.
      const double ahead = (ctx.time() - simAnchor_) - secondsBetween(wallAnchor_, now);
      if (ahead < -kMaxLag) {
        reanchor(ctx);
        return;
      }
      if (ahead <= 0 || quit_ || paused_ || !realTime_ || ctx.interrupted()) return;
      // Waits at most 5 ms at a time, so that an interrupt is noticed soon, and at least 100
      // microseconds, so that the loop does not spin on a tiny remainder.
      const long us = static_cast<long>(std::min(ahead, 0.005) * 1e6);
      server_.waitForCommand(std::chrono::microseconds(std::max(us, 100L)));
      commands(ctx);
    }
  }

  // Paused: the page stays live (inputs, screenshots) while simulated time stands still.
  void holdPaused(RunContext& ctx) {
    // Published on entry, so that the page shows the pause even if the last snapshot was only just
    // sent.
    publish(ctx, Clock::now());
    while (paused_ && !step_ && !quit_ && !ctx.interrupted()) {
      server_.waitForCommand(std::chrono::milliseconds(50));
      commands(ctx);
      if (dirty_) publish(ctx, Clock::now());
    }
    // Wall time went on while simulated time stood still. New anchors and an empty sample list
    // keep the pause from counting as lag or as low speed.
    reanchor(ctx);
    samples_.clear();
  }

  void measureSpeed(const RunContext& ctx, Clock::time_point now) {
    if (paused_) {
      speed_ = 0;
      samples_.clear();
      return;
    }
    samples_.push_back({now, ctx.time()});
    // Keeps at least two samples, so there is still an interval to measure when publications are
    // more than a window apart.
    while (samples_.size() > 2 && secondsBetween(samples_.front().first, now) > kSpeedWindow)
      samples_.pop_front();
    const double wall = secondsBetween(samples_.front().first, now);
    // A span under 0.2 s is too short for a steady figure, so the previous speed stands. 0.5 s
    // simulated in 1.0 s of wall time gives 0.5.
    if (wall >= 0.2) speed_ = (ctx.time() - samples_.front().second) / wall;
  }

  // What the speaker played since the last call, at a quarter of its rate (the speaker's
  // own low-pass keeps it below that Nyquist frequency); nothing while it is silent.
  void forwardSound(RunContext& ctx) {
    // Has the speaker hand over its samples up to the present moment before the buffer is read.
    ctx.brick.speaker().flush(ctx.brick.machine().now());
    std::vector<int16_t>& in = *sound_;
    // Only full groups of four are used: of 10 samples 8 are taken, and the other 2 stay for the
    // next call.
    const std::size_t whole = in.size() / kSoundDecimation * kSoundDecimation;
    std::string bytes;
    bool audible = false;
    for (std::size_t i = 0; i < whole; i += kSoundDecimation) {
      int sum = 0;
      for (std::size_t k = 0; k < kSoundDecimation; ++k) sum += in[i + k];
      const int v = sum / static_cast<int>(kSoundDecimation);
      audible = audible || v > kSilence || v < -kSilence;
      // Each average is stored as 16 bits, low byte first, whatever the host's byte order.
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    // Erased before the test for silence; otherwise quiet stretches would pile up and be sent with
    // the next sound.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(whole));
    if (!audible) return;
    json j;
    j["t"] = ctx.time();
    j["rate"] = Speaker::kSampleRate / kSoundDecimation;
    j["samples"] = base64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    server_.addAudio(j.dump());
  }

  void publish(RunContext& ctx, Clock::time_point now) {
    forwardSound(ctx);
    lastPublish_ = now;
    dirty_ = false;
    measureSpeed(ctx, now);
    lastTime_ = ctx.time();
    Brick& b = ctx.brick;
    const LcdController& lcd = b.lcd();
    json j;
    j["t"] = lastTime_;
    j["speed"] = speed_;
    j["state"] = paused_ ? "paused" : "running";
    j["realTime"] = realTime_;
    j["display"] = lcd.displayOn();
    // With the display off a blank panel is used for the snapshot, the decoded text and the
    // screenshots, whatever the controller still holds.
    const Panel shown = lcd.displayOn() ? lcd.panel() : Panel{};
    j["panel"] = base64(&shown[0][0], sizeof shown);
    if (font_) {
      // Decoding is repeated only when the controller's generation has changed; otherwise the
      // lines from before are sent again.
      if (lcd.generation() != screenGeneration_) {
        screenGeneration_ = lcd.generation();
        screen_ = json::array();
        const ScreenText text = decode(shown, *font_);
        for (const std::string& line : text) screen_.push_back(screenLine(line));
      }
      j["screen"] = screen_;
    }
    const Coprocessor& cop = b.coprocessor();
    // Read back from the coprocessor, so a button whose release is delayed still shows as held.
    j["button"] = kWebButtonNames[static_cast<int>(cop.button())];
    json sensors = json::array();
    for (unsigned p = 0; p < Coprocessor::kSensors; ++p) sensors.push_back(cop.sensor(p));
    j["sensors"] = sensors;
    j["battery"] = cop.batteryVolts();
    const Coprocessor::Counters& n = cop.counters();
    // An exchange: a status read and the command after it, every two ticks.
    j["link"] = {{"exchanges", n.statusSent},
                 {"greeted", cop.greeted()},
                 {"status", n.statusSent},
                 {"commands", n.commandsGood},
                 {"badCommands", n.commandsBad},
                 {"nacks", n.nacks}};
    json motors = json::array();
    const Motors& mo = b.motors();
    for (unsigned m = 0; m < Motors::kCount; ++m)
      motors.push_back({{"power", mo.power(m)},
                        {"brake", mo.brake(m)},
                        {"speed", mo.speed(m)},
                        {"count", mo.steps(m)}});
    j["motors"] = motors;
    j["sound"] = true;
    const MachineStats& st = b.machine().stats();
    j["instructions"] = st.instructions;
    j["faults"] = st.faults;
    j["reports"] = {{"unmodelled", st.unmodelled}, {"forbidden", st.forbidden}};
    // Kept as well as published, because onEnd() builds the last message from it.
    state_ = j.dump();
    server_.publish(state_, shown);
  }

  WebServer& server_;
  Brick* brick_ = nullptr;
  std::shared_ptr<std::vector<int16_t>> sound_ = std::make_shared<std::vector<int16_t>>();
  std::optional<Font> font_;
  std::shared_ptr<ReportLog> reports_ = std::make_shared<ReportLog>();

  bool paused_ = false, step_ = false, quit_ = false, realTime_ = true, dirty_ = false;
  // Index of the button held, 0 for none; it stays set while a release is pending.
  int pressed_ = 0;
  double pressedAt_ = 0;
  std::optional<double> releaseAt_;

  Clock::time_point wallAnchor_, lastPublish_;
  double simAnchor_ = 0, lastTime_ = 0;
  std::deque<std::pair<Clock::time_point, double>> samples_;
  double speed_ = 0;

  // Starts at the largest value, so that the first publication finds a different generation and
  // decodes the screen.
  uint64_t screenGeneration_ = ~uint64_t{0};
  json screen_ = json::array();
  std::string state_ = "{}";
};

class WebExtension : public RunExtension {
 public:
  void addOptions(CLI::App& app) override {
    option_ = app.add_option("--web", portText_,
                             "Serve the live web view on 127.0.0.1:PORT (default " +
                                 std::to_string(kWebDefaultPort) +
                                 "; 0: any free port), paced to real time")
                  ->type_name("[PORT]")
                  ->expected(0, 1);
  }

  // The port is taken here, before the run is built: a busy one is an error up front.
  void validate() override {
    if (!option_ || option_->count() == 0) return;
    // A bare --web leaves the text empty, which webPort() turns into the default port.
    server_ = std::make_unique<WebServer>(webPort(portText_));
  }

  std::unique_ptr<RunObserver> attach(RunContext& ctx) override {
    if (!server_) return nullptr;
    // Without the font (no --elf, or an ELF without one) the page shows the panel only.
    std::optional<Font> font;
    if (ctx.elf) {
      try {
        font.emplace(fontFromElf(*ctx.elf));
      } catch (const std::runtime_error&) {
      }
    }
    auto view = std::make_unique<WebView>(*server_, std::move(font));
    view->attachHooks(ctx);
    // Set before start(), so that no early request for a sensor or battery value is refused with
    // 501.
    server_->setAnalogInputs(true);
    server_->start();
    // Printed once the server is running, and flushed so that the address appears at once even
    // when output is buffered.
    ctx.out << "web view: " << server_->url() << "\n" << std::flush;
    return view;
  }

 private:
  CLI::Option* option_ = nullptr;
  std::string portText_;
  std::unique_ptr<WebServer> server_;
};

}  // namespace

std::unique_ptr<RunExtension> makeWebExtension() { return std::make_unique<WebExtension>(); }

}  // namespace zs
