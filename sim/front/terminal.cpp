#include "front/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "front/screen.h"
#include "front/screen_output.h"

namespace zs {

namespace {

bool viewActive = false;

const char* const kUpperHalf = "\u2580";
const char* const kLowerHalf = "\u2584";
const char* const kFullBlock = "\u2588";
const char* const kHorizontal = "\u2500";

const char* const kEnterView = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";  // alternate screen, no cursor
const char* const kLeaveView = "\x1b[?25h\x1b[?1049l";

constexpr char kEscape = '\x1b';
// An unfinished escape sequence longer than this is noise: dropped.
constexpr std::size_t kMaxSequence = 16;

}  // namespace

TerminalChoice terminalChoice(bool on, bool off) {
  if (on && off) throw std::runtime_error("give --terminal or --no-terminal, not both");
  return on ? TerminalChoice::On : off ? TerminalChoice::Off : TerminalChoice::Auto;
}

bool terminalViewOn(TerminalChoice choice, bool stdoutIsTerminal, bool quiet) {
  switch (choice) {
    case TerminalChoice::On: return true;
    case TerminalChoice::Off: return false;
    case TerminalChoice::Auto: break;
  }
  return stdoutIsTerminal && !quiet;
}

bool terminalViewActive() { return viewActive; }

std::vector<std::string> renderPanel(const Panel& panel) {
  std::string rule;
  for (unsigned x = 0; x < kPanelColumns; ++x) rule += kHorizontal;
  std::vector<std::string> rows;
  rows.reserve(kTerminalFrameRows);
  rows.push_back("\u250C" + rule + "\u2510");
  for (unsigned r = 0; r < kTerminalPanelRows; ++r) {
    std::string row = "\u2502";
    for (unsigned x = 0; x < kPanelColumns; ++x) {
      const bool upper = panelPixel(panel, x, 2 * r);
      const bool lower = panelPixel(panel, x, 2 * r + 1);
      row += upper ? (lower ? kFullBlock : kUpperHalf) : (lower ? kLowerHalf : " ");
    }
    row += "\u2502";
    rows.push_back(std::move(row));
  }
  rows.push_back("\u2514" + rule + "\u2518");
  return rows;
}

std::vector<TerminalKey> TerminalKeyDecoder::feed(const char* bytes, std::size_t n) {
  pending_.append(bytes, n);
  std::vector<TerminalKey> keys;
  std::size_t i = 0;
  while (i < pending_.size()) {
    const char c = pending_[i];
    if (c == kEscape) {
      if (i + 1 == pending_.size()) break;  // the rest may follow
      const char kind = pending_[i + 1];
      if (kind != '[' && kind != 'O') {  // not a sequence: drop the escape alone
        ++i;
        continue;
      }
      // CSI or SS3: parameter bytes, then a final byte in 0x40..0x7E.
      std::size_t j = i + 2;
      while (j < pending_.size() && (pending_[j] < 0x40 || pending_[j] > 0x7E)) ++j;
      if (j == pending_.size()) {
        if (j - i > kMaxSequence) i = j;
        break;
      }
      if (j == i + 2) {  // no parameters: a plain cursor key
        if (pending_[j] == 'C') keys.push_back(TerminalKey::Right);
        if (pending_[j] == 'D') keys.push_back(TerminalKey::Left);
      }
      i = j + 1;
      continue;
    }
    switch (c) {
      case 'q':
      case 'Q': keys.push_back(TerminalKey::Quit); break;
      case '\r':
      case '\n': keys.push_back(TerminalKey::Ok); break;
      case '\x7f':
      case '\b': keys.push_back(TerminalKey::Cancel); break;
      default: break;
    }
    ++i;
  }
  pending_.erase(0, i);
  return keys;
}

namespace {

// The terminal while the view is on: the alternate screen without a cursor, the keyboard in
// raw mode (when standard input is this process's terminal), and standard error held back in
// a temporary file (when it is a terminal, where it would scribble over the view). The
// destructor puts everything back and passes on what was held.
class TerminalSession {
 public:
  struct Size {
    unsigned columns = 0, rows = 0;  // 0: unknown
    bool operator!=(const Size& o) const { return columns != o.columns || rows != o.rows; }
  };

  explicit TerminalSession(std::ostream& out) : out_(out) {
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp() &&
        tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // Ctrl-C still signals
      raw.c_cc[VMIN] = 0;  // reads return at once, with or without bytes
      raw.c_cc[VTIME] = 0;
      raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    if (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) holdStderr();
    out_ << kEnterView << std::flush;
  }

  ~TerminalSession() {
    out_ << kLeaveView << std::flush;
    if (raw_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);  // unread keys are dropped
    releaseStderr();
  }

  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // What has been typed since the last call.
  std::string readKeys() {
    std::string bytes;
    if (!raw_) return bytes;
    char buf[64];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  Size size() const {
    winsize w{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0) return {};
    return {w.ws_col, w.ws_row};
  }

 private:
  void holdStderr() {
    held_ = std::tmpfile();
    if (!held_) return;
    std::fflush(stderr);
    savedStderr_ = dup(STDERR_FILENO);
    if (savedStderr_ < 0 || dup2(fileno(held_), STDERR_FILENO) < 0) {
      if (savedStderr_ >= 0) close(savedStderr_);
      savedStderr_ = -1;
      std::fclose(held_);
      held_ = nullptr;
    }
  }

  void releaseStderr() {
    if (!held_) return;
    std::fflush(stderr);
    dup2(savedStderr_, STDERR_FILENO);
    close(savedStderr_);
    const int fd = fileno(held_);
    if (lseek(fd, 0, SEEK_SET) == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = write(STDERR_FILENO, buf + done, static_cast<std::size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
    }
    std::fclose(held_);
    held_ = nullptr;
  }

  std::ostream& out_;
  bool raw_ = false;
  termios saved_{};
  std::FILE* held_ = nullptr;
  int savedStderr_ = -1;
};

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string at(unsigned row) { return "\x1b[" + std::to_string(row) + ";1H"; }

// Draws the panel about 30 times a second while the run keeps pace with real time, reads the
// keys, and remembers the screen text for the print at the end.
class TerminalView : public RunObserver {
 public:
  TerminalView(std::optional<Font> font, bool printLast)
      : font_(std::move(font)), printLast_(printLast) {}

  void onStart(RunContext& ctx) override {
    session_.emplace(ctx.out);
    wallAnchor_ = Clock::now();
    simAnchor_ = ctx.time();
    draw(ctx, wallAnchor_);
  }

  void onSlice(RunContext& ctx) override {
    track(ctx);
    keys();
    pace(ctx);
    const Clock::time_point now = Clock::now();
    if (secondsBetween(lastDraw_, now) >= kFramePeriod) draw(ctx, now);
  }

  std::string stopRequest() override { return quit_ ? "q pressed in the terminal view" : ""; }

  void onEnd(RunContext& ctx, const RunSummary&) override {
    track(ctx);
    session_.reset();
    if (!printLast_) return;
    if (font_) {
      ctx.out << format(since_, text_) << std::flush;
    } else if (!ctx.quiet) {
      ctx.out << "zorsim: the last screen is not printed: give --elf with the program's ELF file "
                 "(the screen is decoded with its font)\n";
    }
  }

 private:
  static constexpr double kFramePeriod = 1.0 / 30;
  // Simulated time further behind wall time than this is not made up later.
  static constexpr double kMaxLag = 0.1;
  static constexpr double kSpeedWindow = 1.0;  // seconds of wall time
  static constexpr unsigned kStatusRow = kTerminalFrameRows + 1;

  // The text on the panel (blank while the display is off) and when it appeared.
  void track(RunContext& ctx) {
    if (!font_) return;
    const LcdController& lcd = ctx.brick.lcd();
    if (lcd.generation() == trackedGeneration_) return;
    trackedGeneration_ = lcd.generation();
    ScreenText now;
    if (lcd.displayOn()) {
      now = decode(lcd.panel(), *font_);
    } else {
      now.fill(std::string(kScreenColumns, ' '));
    }
    if (now != text_) {
      text_ = now;
      since_ = ctx.time();
    }
  }

  void keys() {
    const std::string bytes = session_->readKeys();
    for (TerminalKey k : decoder_.feed(bytes.data(), bytes.size())) {
      switch (k) {
        case TerminalKey::Quit: quit_ = true; break;
        // The brick's buttons: read by the coprocessor, which is not modelled yet.
        case TerminalKey::Left:
        case TerminalKey::Right:
        case TerminalKey::Ok:
        case TerminalKey::Cancel: break;
      }
    }
  }

  // Waits until wall time has caught up with simulated time, reading keys meanwhile. A run
  // slower than real time goes flat out and does not race to catch up afterwards.
  void pace(RunContext& ctx) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      const double ahead = (ctx.time() - simAnchor_) - secondsBetween(wallAnchor_, now);
      if (ahead < -kMaxLag) {
        wallAnchor_ = now;
        simAnchor_ = ctx.time();
        return;
      }
      if (ahead <= 0 || quit_) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(ahead, 0.005)));
      keys();
    }
  }

  std::string status(const RunContext& ctx) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "t=%.1f s", ctx.time());
    std::string s = buf;
    if (speed_ > 0) {
      std::snprintf(buf, sizeof buf, "   %.2fx real time", speed_);
      s += buf;
    }
    if (!ctx.brick.lcd().displayOn()) s += "   display off";
    return s;
  }

  void measureSpeed(const RunContext& ctx, Clock::time_point now) {
    samples_.push_back({now, ctx.time()});
    while (samples_.size() > 2 && secondsBetween(samples_.front().first, now) > kSpeedWindow)
      samples_.pop_front();
    const double wall = secondsBetween(samples_.front().first, now);
    if (wall >= 0.2) speed_ = (ctx.time() - samples_.front().second) / wall;
  }

  // Writes what changed: the panel when its generation moved, the status line when its text
  // did; everything after the terminal changed size. A terminal too small for the frame gets
  // a note instead of the panel.
  void draw(RunContext& ctx, Clock::time_point now) {
    lastDraw_ = now;
    measureSpeed(ctx, now);
    const TerminalSession::Size size = session_->size();
    const bool known = size.columns > 0 && size.rows > 0;
    const bool fits =
        !known || (size.columns >= kTerminalFrameColumns && size.rows >= kStatusRow + 1);
    const bool relayout = !drawnOnce_ || size != drawnSize_;
    auto clip = [&](std::string s) {
      if (known && s.size() > size.columns) s.resize(size.columns);
      return s;
    };

    std::string out;
    if (relayout) {
      out += "\x1b[H\x1b[2J";
      drawnOnce_ = true;
      drawnSize_ = size;
      drawnPanel_ = false;
      drawnStatus_.clear();
    }
    unsigned statusRow = kStatusRow;
    if (fits) {
      const LcdController& lcd = ctx.brick.lcd();
      if (!drawnPanel_ || lcd.generation() != drawnGeneration_) {
        drawnPanel_ = true;
        drawnGeneration_ = lcd.generation();
        const std::vector<std::string> rows = renderPanel(lcd.displayOn() ? lcd.panel() : Panel{});
        for (unsigned r = 0; r < rows.size(); ++r) out += at(r + 1) + rows[r];
      }
    } else {
      statusRow = 2;
      if (relayout)
        out += at(1) + clip("terminal too small for the panel: it needs " +
                            std::to_string(kTerminalFrameColumns) + " x " +
                            std::to_string(kStatusRow + 1) + ", this one is " +
                            std::to_string(size.columns) + " x " + std::to_string(size.rows));
    }
    const std::string line = clip(status(ctx));
    if (line != drawnStatus_) {
      drawnStatus_ = line;
      out += at(statusRow) + line + "\x1b[K";
    }
    if (relayout) out += at(statusRow + 1) + clip("q: quit");
    if (!out.empty()) ctx.out << out << std::flush;
  }

  std::optional<Font> font_;
  bool printLast_;
  std::optional<TerminalSession> session_;
  TerminalKeyDecoder decoder_;
  bool quit_ = false;

  Clock::time_point wallAnchor_, lastDraw_;
  double simAnchor_ = 0;
  std::deque<std::pair<Clock::time_point, double>> samples_;  // (wall, simulated) at draws
  double speed_ = 0;  // simulated over wall time; 0: not measured yet

  bool drawnOnce_ = false, drawnPanel_ = false;
  TerminalSession::Size drawnSize_;
  uint64_t drawnGeneration_ = 0;
  std::string drawnStatus_;

  uint64_t trackedGeneration_ = ~uint64_t{0};
  ScreenText text_;
  double since_ = 0;
};

class TerminalExtension : public RunExtension {
 public:
  explicit TerminalExtension(bool outputIsStdout) : outputIsStdout_(outputIsStdout) {}
  ~TerminalExtension() override {
    if (active_) viewActive = false;
  }

  void addOptions(CLI::App& app) override {
    app_ = &app;
    app.add_flag("--terminal", on_,
                 "Show the panel live in the terminal, paced to real time (the default when "
                 "standard output is a terminal and --quiet is not given)");
    app.add_flag("--no-terminal", off_, "Run headless even when standard output is a terminal");
  }

  void validate() override {
    // A trace written to standard output needs it to itself.
    const bool traceToStdout = value("--trace") == "-";
    if (traceToStdout && on_)
      throw std::runtime_error("--trace - writes to standard output: it cannot share it with "
                               "--terminal");
    active_ = terminalViewOn(terminalChoice(on_, off_),
                             outputIsStdout_ && isatty(STDOUT_FILENO) == 1,
                             given("--quiet") || traceToStdout);
    printLast_ = !given("--no-screens");
    viewActive = active_;
  }

  std::unique_ptr<RunObserver> attach(RunContext& ctx) override {
    if (!active_) return nullptr;
    std::optional<Font> font;
    if (ctx.elf && printLast_) font.emplace(fontFromElf(*ctx.elf));
    return std::make_unique<TerminalView>(std::move(font), printLast_);
  }

 private:
  bool given(const char* flag) const {
    const CLI::Option* o = app_ ? app_->get_option_no_throw(flag) : nullptr;
    return o && o->count() > 0;
  }
  std::string value(const char* option) const {
    const CLI::Option* o = app_ ? app_->get_option_no_throw(option) : nullptr;
    return o && o->count() > 0 ? o->as<std::string>() : std::string();
  }

  bool outputIsStdout_;
  CLI::App* app_ = nullptr;
  bool on_ = false, off_ = false;
  bool active_ = false, printLast_ = true;
};

}  // namespace

std::unique_ptr<RunExtension> makeTerminalExtension(bool outputIsStdout) {
  return std::make_unique<TerminalExtension>(outputIsStdout);
}

}  // namespace zs
