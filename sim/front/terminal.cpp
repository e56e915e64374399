#include "front/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "core/elf.h"
#include "front/firmware_var.h"
#include "front/png.h"
#include "front/screen_output.h"

namespace zs {

namespace {

bool viewActive = false;

const char* const kUpperHalf = "\u2580";
const char* const kLowerHalf = "\u2584";
const char* const kFullBlock = "\u2588";
const char* const kHorizontal = "\u2500";
const char* const kVertical = "\u2502";

const char kEnterView[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";  // alternate screen, no cursor
const char kLeaveView[] = "\x1b[?25h\x1b[?1049l";

constexpr char kEscape = '\x1b';
// An unfinished escape sequence longer than this is noise: dropped.
constexpr std::size_t kMaxSequence = 16;

// Code points in a UTF-8 string (every character the view draws is one column wide).
std::size_t width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `columns` characters of a UTF-8 string.
std::string clipTo(const std::string& s, std::size_t columns) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == columns) return s.substr(0, i);
  }
  return s;
}

std::string padTo(std::string s, std::size_t columns) {
  const std::size_t w = width(s);
  if (w < columns) s.append(columns - w, ' ');
  return s;
}

std::string repeat(const char* piece, unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += piece;
  return s;
}

// A box of `inner` columns around rows of exactly that width.
std::vector<std::string> boxed(std::vector<std::string> rows, unsigned inner) {
  std::vector<std::string> out;
  out.reserve(rows.size() + 2);
  out.push_back("\u250C" + repeat(kHorizontal, inner) + "\u2510");
  for (std::string& r : rows) out.push_back(kVertical + r + kVertical);
  out.push_back("\u2514" + repeat(kHorizontal, inner) + "\u2518");
  return out;
}

// Words wrapped into lines of at most `columns` characters; a word longer than a line is
// split.
std::vector<std::string> wrap(const std::vector<std::string>& words, unsigned columns,
                              const char* gap) {
  std::vector<std::string> lines;
  if (columns == 0) return lines;
  std::string line;
  const std::size_t gapWidth = width(gap);
  for (std::string w : words) {
    while (width(w) > columns) {
      if (!line.empty()) lines.push_back(line), line.clear();
      lines.push_back(clipTo(w, columns));
      w = w.substr(clipTo(w, columns).size());
    }
    if (w.empty()) continue;
    if (line.empty()) {
      line = w;
    } else if (width(line) + gapWidth + width(w) <= columns) {
      line += gap + w;
    } else {
      lines.push_back(line);
      line = w;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// What each key does, for the help line.
const std::vector<std::string>& helpItems() {
  static const std::vector<std::string> items = {
      "q quit", "space pause", "n step", "s screenshot", "f flat out/real time",
      "\u2190 \u2192 LEFT RIGHT", "Enter OK", "Bksp/Esc CANCEL", "0-3 sensor", "\u2191 \u2193 value",
      "b B battery", "t tone", "^L redraw",
  };
  return items;
}

// Lines the status, the event line and the help take below the panel.
unsigned linesBelow(unsigned columns) {
  return 2 + static_cast<unsigned>(terminalHelp(columns).size());
}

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
  std::vector<std::string> rows;
  rows.reserve(kTerminalPanelRows);
  for (unsigned r = 0; r < kTerminalPanelRows; ++r) {
    std::string row;
    for (unsigned x = 0; x < kPanelColumns; ++x) {
      const bool upper = panelPixel(panel, x, 2 * r);
      const bool lower = panelPixel(panel, x, 2 * r + 1);
      row += upper ? (lower ? kFullBlock : kUpperHalf) : (lower ? kLowerHalf : " ");
    }
    rows.push_back(std::move(row));
  }
  return boxed(std::move(rows), kPanelColumns);
}

std::vector<std::string> renderPanelBraille(const Panel& panel) {
  // Dot bits of the 2 x 4 cell, [row][column].
  static constexpr unsigned kDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  std::vector<std::string> rows;
  rows.reserve(kBrailleCellRows);
  for (unsigned r = 0; r < kBrailleCellRows; ++r) {
    std::string row;
    for (unsigned c = 0; c < kBrailleCellColumns; ++c) {
      unsigned bits = 0;
      for (unsigned dy = 0; dy < 4; ++dy) {
        for (unsigned dx = 0; dx < 2; ++dx) {
          if (panelPixel(panel, 2 * c + dx, 4 * r + dy)) bits |= kDot[dy][dx];
        }
      }
      const unsigned cp = 0x2800 + bits;  // three bytes of UTF-8
      row += static_cast<char>(0xE0 | (cp >> 12));
      row += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      row += static_cast<char>(0x80 | (cp & 0x3F));
    }
    rows.push_back(std::move(row));
  }
  return boxed(std::move(rows), kBrailleCellColumns);
}

std::vector<std::string> renderPanelText(const ScreenText& text) {
  // format() shows the cells as the headless print does: "t=..." then "|line|" rows.
  const std::string printed = format(0, text);
  std::vector<std::string> rows;
  std::size_t p = printed.find('\n') + 1;
  while (p < printed.size() && rows.size() < kScreenLines) {
    const std::size_t e = printed.find('\n', p);
    const std::string line = printed.substr(p, e - p);  // "|...|"
    rows.push_back(line.substr(1, line.size() - 2));
    p = e + 1;
  }
  while (rows.size() < kScreenLines) rows.emplace_back(kScreenColumns, ' ');
  return boxed(std::move(rows), kScreenColumns);
}

std::vector<std::string> terminalHelp(unsigned columns) { return wrap(helpItems(), columns, "  "); }

TerminalLayout chooseLayout(unsigned columns, unsigned rows, bool haveFont) {
  TerminalLayout l;
  const bool unknown = columns == 0 || rows == 0;
  auto place = [&](PanelForm form, unsigned fc, unsigned fr) {
    l.form = form;
    l.frameColumns = fc;
    l.frameRows = fr;
    l.statusRow = fr + 1;
    l.helpRow = fr + 3;
    const unsigned help = static_cast<unsigned>(terminalHelp(unknown ? 200 : columns).size());
    l.helpRows = unknown ? help : std::min(help, rows >= l.helpRow ? rows - l.helpRow + 1 : 0);
    l.side = !unknown && columns >= fc + 1 + kSideColumns;
    l.sideColumn = fc + 2;
  };
  if (unknown ||
      (columns >= kTerminalFrameColumns && rows >= kTerminalFrameRows + linesBelow(columns))) {
    place(PanelForm::HalfBlock, kTerminalFrameColumns, kTerminalFrameRows);
  } else if (columns >= kBrailleFrameColumns && rows >= kBrailleFrameRows + linesBelow(columns)) {
    place(PanelForm::Braille, kBrailleFrameColumns, kBrailleFrameRows);
  } else if (haveFont && columns >= kTextFrameColumns && rows >= kTextFrameRows + 3) {
    place(PanelForm::Text, kTextFrameColumns, kTextFrameRows);
  }
  return l;
}

std::vector<std::string> sizeNote(unsigned columns, unsigned rows, bool haveFont) {
  const std::string have = std::to_string(columns) + " x " + std::to_string(rows);
  const std::string need = haveFont ? std::to_string(kTextFrameColumns) + " x " +
                                          std::to_string(kTextFrameRows + 3)
                                    : std::to_string(kBrailleFrameColumns) + " x " +
                                          std::to_string(kBrailleFrameRows + linesBelow(80));
  std::vector<std::string> words = {"terminal", "too", "small", "(" + have + "):", "the",
                                    "panel", "needs", need + ";", "q", "quits"};
  std::vector<std::string> lines = wrap(words, columns, " ");
  if (lines.size() > rows) lines = wrap({"too", "small:", need}, columns, " ");
  if (lines.size() > rows) lines = wrap({need}, columns, " ");
  return lines;
}

std::vector<TerminalKey> TerminalKeyDecoder::feed(const char* bytes, std::size_t n) {
  using K = TerminalKey;
  pending_.append(bytes, n);
  std::vector<TerminalKey> keys;
  std::size_t i = 0;
  while (i < pending_.size()) {
    const char c = pending_[i];
    if (c == kEscape) {
      if (i + 1 == pending_.size()) break;  // the rest may follow, or it is the Esc key
      const char kind = pending_[i + 1];
      if (kind != '[' && kind != 'O') {  // not a sequence: the Esc key, then the next byte
        keys.push_back(K::Cancel);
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
        switch (pending_[j]) {
          case 'A': keys.push_back(K::SensorUp); break;
          case 'B': keys.push_back(K::SensorDown); break;
          case 'C': keys.push_back(K::Right); break;
          case 'D': keys.push_back(K::Left); break;
          default: break;
        }
      }
      i = j + 1;
      continue;
    }
    switch (c) {
      case 'q':
      case 'Q': keys.push_back(K::Quit); break;
      case '\r':
      case '\n': keys.push_back(K::Ok); break;
      case '\x7f':
      case '\b': keys.push_back(K::Cancel); break;
      case ' ': keys.push_back(K::Pause); break;
      case 'n': keys.push_back(K::Step); break;
      case 's': keys.push_back(K::Screenshot); break;
      case 'f': keys.push_back(K::Pace); break;
      case '+':
      case '=': keys.push_back(K::SensorUp); break;
      case '-': keys.push_back(K::SensorDown); break;
      case '0': keys.push_back(K::Sensor0); break;
      case '1': keys.push_back(K::Sensor1); break;
      case '2': keys.push_back(K::Sensor2); break;
      case '3': keys.push_back(K::Sensor3); break;
      case 'B': keys.push_back(K::BatteryUp); break;
      case 'b': keys.push_back(K::BatteryDown); break;
      case 't': keys.push_back(K::Tone); break;
      case '\x0c': keys.push_back(K::Redraw); break;
      default: break;
    }
    ++i;
  }
  pending_.erase(0, i);
  return keys;
}

std::vector<TerminalKey> TerminalKeyDecoder::idle() {
  std::vector<TerminalKey> keys;
  if (pending_ == std::string(1, kEscape)) keys.push_back(TerminalKey::Cancel);
  pending_.clear();
  return keys;
}

void FingerPress::press(TerminalKey button, double wall, double sim) {
  if (down_ && button == button_) {  // a repeat: the finger is still there
    releaseWall_ = std::max(releaseWall_, wall + kRepeatHold);
    return;
  }
  down_ = true;
  button_ = button;
  releaseWall_ = wall + kFirstHold;
  releaseSim_ = sim + kMinSimulated;
}

bool FingerPress::held(double wall, double sim, TerminalKey* button) {
  if (down_ && wall >= releaseWall_ && sim >= releaseSim_) down_ = false;
  if (down_ && button) *button = button_;
  return down_;
}

// ---- The terminal while the view is on ----

namespace {

// What a signal handler needs to put the terminal back, and the view's own signals. Set
// while a session is on; read by handlers.
struct SignalShared {
  volatile sig_atomic_t session = 0;  // a view's session exists
  volatile sig_atomic_t active = 0;   // the view is on the screen
  volatile sig_atomic_t raw = 0;  // the keyboard mode below is to be restored
  termios saved{};
  volatile sig_atomic_t heldFd = -1, savedStderr = -1;
  int pipe[2] = {-1, -1};  // the handlers wake the view's poll through it
  volatile sig_atomic_t stop = 0, resumed = 0, resized = 0;
};
SignalShared shared;

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Standard error back on its own descriptor, and what was written meanwhile passed on.
// Only async-signal-safe calls.
void releaseHeld() {
  const int held = shared.heldFd, saved = shared.savedStderr;
  if (held < 0 || saved < 0) return;
  shared.heldFd = -1;
  shared.savedStderr = -1;
  dup2(saved, STDERR_FILENO);
  close(saved);
  if (lseek(held, 0, SEEK_SET) == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(held, buf, sizeof buf)) > 0) writeAll(STDERR_FILENO, buf, static_cast<std::size_t>(n));
  }
  close(held);
}

void onViewSignal(int sig) {
  const int saved = errno;
  if (sig == SIGTSTP) shared.stop = 1;
  if (sig == SIGCONT) shared.resumed = 1;
  if (sig == SIGWINCH) shared.resized = 1;
  if (shared.pipe[1] >= 0) {
    const char c = 1;
    (void)!write(shared.pipe[1], &c, 1);
  }
  errno = saved;
}

constexpr int kViewSignals[] = {SIGTSTP, SIGCONT, SIGWINCH};

}  // namespace

bool terminalViewRunning() { return shared.session != 0; }

void terminalRestoreNow() {
  if (!shared.active) return;
  shared.active = 0;
  writeAll(STDOUT_FILENO, kLeaveView, sizeof kLeaveView - 1);
  if (shared.raw) tcsetattr(STDIN_FILENO, TCSANOW, &shared.saved);
  shared.raw = 0;
  releaseHeld();
}

namespace {

// The terminal while the view is on: the alternate screen without a cursor, the keyboard in
// raw mode (when standard input is this process's terminal), standard error held back in a
// temporary file (where it would scribble over the view), and handlers for stop, continue
// and resize. The destructor puts everything back and passes on what was held. With `tty`
// false (the output is not a terminal) only the screen sequences are written.
class TerminalSession {
 public:
  struct Size {
    unsigned columns = 0, rows = 0;  // 0: unknown
    bool operator!=(const Size& o) const { return columns != o.columns || rows != o.rows; }
  };

  TerminalSession(std::ostream& out, bool tty) : out_(out), tty_(tty) {
    shared.session = 1;
    if (tty_) {
      if (::pipe(shared.pipe) == 0) {
        for (int fd : shared.pipe) {
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
          fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
      }
      struct sigaction sa {};
      sa.sa_handler = onViewSignal;
      // A write to the terminal is resumed after a signal: a resize while the terminal is slow
      // to read would otherwise fail the write and leave the output stream broken for good.
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      for (std::size_t i = 0; i < std::size(kViewSignals); ++i)
        sigaction(kViewSignals[i], &sa, &oldActions_[i]);
      if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &shared.saved) == 0) keyboard_ = true;
      if (isatty(STDERR_FILENO)) holdStderr();
    }
    enter();
  }

  ~TerminalSession() {
    leave();
    shared.session = 0;
    if (!tty_) return;
    releaseHeld();
    for (std::size_t i = 0; i < std::size(kViewSignals); ++i)
      sigaction(kViewSignals[i], &oldActions_[i], nullptr);
    for (int& fd : shared.pipe) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Waits up to `timeout` ms for a key or a signal of the view's; returns what was typed.
  std::string waitKeys(int timeout) {
    std::string bytes;
    pollfd fds[2];
    nfds_t n = 0;
    if (raw_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    if (shared.pipe[0] >= 0) fds[n++] = {shared.pipe[0], POLLIN, 0};
    if (n == 0) {
      if (timeout > 0) poll(nullptr, 0, timeout);
      return bytes;
    }
    if (poll(fds, n, timeout) <= 0) return bytes;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[256];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (fds[i].fd == STDIN_FILENO) {
        if (got > 0) {
          bytes.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          raw_ = false;  // the keyboard is gone (end of input): stop polling it
        }
      }
    }
    return bytes;
  }

  // Handles a stop request (Ctrl-Z): the terminal back as it was, the process stopped, and
  // on continuing the view entered again. Returns true when the screen must be drawn anew
  // (after a stop or a continue).
  bool handleSignals() {
    bool redraw = false;
    if (shared.stop) {
      shared.stop = 0;
      leave();
      struct sigaction dfl {}, ours{};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(SIGTSTP, &dfl, &ours);
      raise(SIGTSTP);  // stopped here until continued
      sigaction(SIGTSTP, &ours, nullptr);
      enter();
      redraw = true;
    }
    if (shared.resumed) {
      shared.resumed = 0;
      if (entered_) setRaw();  // the shell may have changed the keyboard mode meanwhile
      redraw = true;
    }
    if (!entered_) {
      enter();
      redraw = redraw || entered_;
    }
    return redraw;
  }

  // Whether the view is on the screen (not while stopped, nor in the background).
  bool onScreen() const { return entered_; }

  bool resized() {
    const bool r = shared.resized;
    shared.resized = 0;
    return r;
  }

  Size size() const {
    winsize w{};
    if (!tty_ || ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0) return {};
    return {w.ws_col, w.ws_row};
  }

 private:
  bool foreground() const { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

  void setRaw() {
    raw_ = false;
    if (!keyboard_ || !foreground()) return;
    termios raw = shared.saved;
    // Ctrl-C and Ctrl-Z still signal; Ctrl-S does not freeze the output.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    shared.raw = raw_;
  }

  // In the background (after `bg`) the terminal is not touched until the process is in the
  // foreground again.
  void enter() {
    if (entered_) return;
    if (tty_ && keyboard_ && !foreground()) return;
    entered_ = true;
    setRaw();
    shared.active = 1;
    out_ << kEnterView << std::flush;
  }

  void leave() {
    if (!entered_) return;
    entered_ = false;
    out_ << kLeaveView << std::flush;
    if (raw_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &shared.saved);  // unread keys are dropped
    raw_ = false;
    shared.raw = 0;
    shared.active = 0;
  }

  void holdStderr() {
    std::FILE* f = std::tmpfile();
    if (!f) return;
    const int held = dup(fileno(f));
    std::fclose(f);
    if (held < 0) return;
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    if (saved < 0 || dup2(held, STDERR_FILENO) < 0) {
      if (saved >= 0) close(saved);
      close(held);
      return;
    }
    shared.savedStderr = saved;
    shared.heldFd = held;
  }

  std::ostream& out_;
  bool tty_;
  bool keyboard_ = false;  // standard input is a terminal whose mode was saved
  bool raw_ = false;
  bool entered_ = false;
  struct sigaction oldActions_[std::size(kViewSignals)] {};
};

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string at(unsigned row, unsigned column = 1) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// "key=value" out of a report line; empty when absent.
std::string field(const std::string& report, const std::string& key) {
  std::size_t p = 0;
  while ((p = report.find(key + "=", p)) != std::string::npos) {
    if (p == 0 || report[p - 1] == ' ') break;
    ++p;
  }
  if (p == std::string::npos) return "";
  p += key.size() + 1;
  if (p < report.size() && report[p] == '"') {
    const std::size_t e = report.find('"', p + 1);
    return report.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
  }
  return report.substr(p, report.find(' ', p) - p);
}

// A report as the event line shows it: what happened, where in the program.
std::string describeReport(const std::string& report) {
  const std::string word = report.substr(0, report.find(' '));
  std::string s = word;
  if (word == "fault") {
    s += " " + field(report, "kind") + " addr=" + field(report, "addr");
  } else {
    s += " " + field(report, "dev");
    const std::string op = field(report, "op");
    if (!op.empty()) s += " " + op;
    s += " addr=" + field(report, "addr");
    const std::string what = field(report, "what");
    if (!what.empty()) s += " (" + what + ")";
  }
  const std::string sym = field(report, "sym");
  s += " at " + (sym.empty() ? field(report, "pc") : sym);
  return s;
}

// A firmware variable shown beside the panel (--watch).
struct WatchedVar {
  std::string name;
  FirmwareVarPlace place;
};

// Draws the panel about 30 times a second while the run keeps pace with real time (or runs
// flat out), reads the keys, shows faults and reports as they happen, and remembers the
// screen text for the print at the end.
class TerminalView : public RunObserver {
 public:
  TerminalView(std::optional<Font> font, bool printLast, bool tty, std::vector<WatchedVar> watched)
      : font_(std::move(font)), printLast_(printLast), tty_(tty), watched_(std::move(watched)) {}

  void onStart(RunContext& ctx) override {
    session_.emplace(ctx.out, tty_);
    viewStart_ = wallAnchor_ = Clock::now();
    simAnchor_ = ctx.time();
    seen_ = ctx.brick.machine().stats();
    draw(ctx, wallAnchor_);
  }

  void onSlice(RunContext& ctx) override {
    track(ctx);
    watchReports(ctx);
    keys(ctx, 0);
    updateButton(ctx);
    if (stepping_) {  // the one slice asked for has run
      stepping_ = false;
      paused_ = true;
      draw(ctx, Clock::now(), true);
    }
    // Paced first: a pause asked for while waiting holds at this slice's end, not the next.
    if (!paused_) pace(ctx);
    while (paused_ && !stepping_ && !ending(ctx)) {
      keys(ctx, 50);
      updateButton(ctx);
      drawIfDue(ctx);
    }
    drawIfDue(ctx);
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
  static constexpr int kEscWait = 30;          // ms: a lone Esc is the Esc key after this
  static constexpr const char* kToneStarter = "soundPlayTone";
  static constexpr uint32_t kToneHz = 440, kToneMs = 300;
  // A sensor key changes the value by this much: eight presses from 1023 cross 512.
  static constexpr int kSensorStep = 64;
  // The highest voltage the coprocessor's 10-bit battery reading can report.
  static constexpr double kBatteryStep = 0.1, kBatteryMax = 14.16;

  bool ending(const RunContext& ctx) const {
    return quit_ || (ctx.interrupt && ctx.interrupt->load());
  }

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

  // Faults and access reports of the last slice, for the event line.
  void watchReports(RunContext& ctx) {
    const MachineStats& st = ctx.brick.machine().stats();
    const uint64_t faults = st.faults - seen_.faults;
    const uint64_t reports = (st.unmodelled - seen_.unmodelled) + (st.forbidden - seen_.forbidden);
    if (faults == 0 && reports == 0) return;
    faults_ += faults;
    reports_ += reports;
    seen_ = st;
    char t[32];
    std::snprintf(t, sizeof t, "t=%.3f ", ctx.time());
    std::string e = t + describeReport(ctx.brick.machine().lastReport());
    std::string counts;
    if (faults_) counts += std::to_string(faults_) + (faults_ == 1 ? " fault" : " faults");
    if (reports_) {
      if (!counts.empty()) counts += ", ";
      counts += std::to_string(reports_) + (reports_ == 1 ? " report" : " reports");
    }
    event_ = e + "  [" + counts + "]";
  }

  void keys(RunContext& ctx, int timeout) {
    std::string bytes = session_->waitKeys(timeout);
    if (session_->handleSignals()) redraw_ = true;
    if (session_->resized()) redraw_ = true;
    std::vector<TerminalKey> got = decoder_.feed(bytes.data(), bytes.size());
    while (decoder_.pending()) {
      // An Esc with nothing after it yet: the rest of a sequence, or the Esc key alone.
      bytes = session_->waitKeys(kEscWait);
      const std::vector<TerminalKey> more =
          bytes.empty() ? decoder_.idle() : decoder_.feed(bytes.data(), bytes.size());
      got.insert(got.end(), more.begin(), more.end());
    }
    for (TerminalKey k : got) key(ctx, k);
  }

  void key(RunContext& ctx, TerminalKey k) {
    switch (k) {
      case TerminalKey::Quit: quit_ = true; break;
      case TerminalKey::Pause:
        paused_ = !paused_;
        stepping_ = false;
        if (!paused_) resetPace(ctx);
        break;
      case TerminalKey::Step:
        stepping_ = true;
        if (!paused_) paused_ = true;  // a step while running: pause after this slice
        resetPace(ctx);
        break;
      case TerminalKey::Screenshot: screenshot(ctx); break;
      case TerminalKey::Pace:
        flatOut_ = !flatOut_;
        resetPace(ctx);
        break;
      case TerminalKey::Redraw: redraw_ = true; break;
      case TerminalKey::Tone: tone(ctx); break;
      case TerminalKey::Left:
      case TerminalKey::Right:
      case TerminalKey::Ok:
      case TerminalKey::Cancel:
        finger_.press(k, secondsBetween(viewStart_, Clock::now()), ctx.time());
        updateButton(ctx);
        break;
      case TerminalKey::Sensor0:
      case TerminalKey::Sensor1:
      case TerminalKey::Sensor2:
      case TerminalKey::Sensor3:
        sensor_ = static_cast<unsigned>(k) - static_cast<unsigned>(TerminalKey::Sensor0);
        note(ctx, "sensor " + std::to_string(sensor_) + " selected: " +
                      std::to_string(ctx.brick.coprocessor().sensor(sensor_)));
        break;
      case TerminalKey::SensorUp:
      case TerminalKey::SensorDown: {
        Coprocessor& c = ctx.brick.coprocessor();
        const int step = k == TerminalKey::SensorUp ? kSensorStep : -kSensorStep;
        const int v = std::clamp(static_cast<int>(c.sensor(sensor_)) + step, 0,
                                 static_cast<int>(Coprocessor::kSensorMax));
        c.setSensor(sensor_, static_cast<uint16_t>(v));
        note(ctx, "sensor " + std::to_string(sensor_) + " = " + std::to_string(v));
        break;
      }
      case TerminalKey::BatteryUp:
      case TerminalKey::BatteryDown: {
        Coprocessor& c = ctx.brick.coprocessor();
        const double v = std::clamp(
            std::round((c.batteryVolts() + (k == TerminalKey::BatteryUp ? kBatteryStep : -kBatteryStep)) * 10) / 10,
            0.0, kBatteryMax);
        c.setBatteryVolts(v);
        char buf[48];
        std::snprintf(buf, sizeof buf, "battery %.1f V", v);
        note(ctx, buf);
        break;
      }
    }
  }

  void note(const RunContext& ctx, const std::string& what) {
    char t[32];
    std::snprintf(t, sizeof t, "t=%.3f ", ctx.time());
    event_ = t + what;
  }

  // The button held from the keyboard onto the coprocessor's input; a press ends only the
  // view's own press (a press given on the command line is left alone).
  void updateButton(RunContext& ctx) {
    TerminalKey k = TerminalKey::Ok;
    Coprocessor::Button want = Coprocessor::Button::None;
    if (finger_.held(secondsBetween(viewStart_, Clock::now()), ctx.time(), &k)) {
      want = k == TerminalKey::Left    ? Coprocessor::Button::Left
             : k == TerminalKey::Right ? Coprocessor::Button::Right
             : k == TerminalKey::Ok    ? Coprocessor::Button::Ok
                                       : Coprocessor::Button::Cancel;
    }
    if (want == pressed_) return;
    Coprocessor& c = ctx.brick.coprocessor();
    if (want != Coprocessor::Button::None) {
      c.setButton(want);
    } else if (c.button() == pressed_) {
      c.setButton(Coprocessor::Button::None);
    }
    pressed_ = want;
  }

  // A short tone through the firmware's own tone starter, called as a debugger would, from a
  // point where the foreground runs (not inside a handler).
  void tone(RunContext& ctx) {
    char t[32];
    std::snprintf(t, sizeof t, "t=%.3f ", ctx.time());
    if (!ctx.elf || !ctx.elf->symbol(kToneStarter)) {
      event_ = t + std::string("no tone: the program has no ") + kToneStarter + " (give --elf)";
      return;
    }
    try {
      ctx.brick.machine().callFromForeground(kToneStarter, {kToneHz, kToneMs});
      event_ = t + std::string("tone ") + std::to_string(kToneHz) + " Hz for " +
               std::to_string(kToneMs) + " ms";
    } catch (const std::exception& e) {
      event_ = t + std::string("no tone: ") + e.what();
    }
  }

  void screenshot(RunContext& ctx) {
    const LcdController& lcd = ctx.brick.lcd();
    std::string name;
    for (unsigned i = 1; i < 10000; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "zorsim-%03u.png", i);
      struct stat st {};
      if (stat(buf, &st) != 0) {
        name = buf;
        break;
      }
    }
    char t[32];
    std::snprintf(t, sizeof t, "t=%.3f ", ctx.time());
    if (name.empty()) {
      event_ = t + std::string("screenshot not taken: zorsim-001.png to zorsim-9999.png exist");
      return;
    }
    try {
      writePanelPng(name, lcd.displayOn() ? lcd.panel() : Panel{});
      event_ = t + std::string("screenshot ") + name;
    } catch (const std::exception& e) {
      event_ = t + std::string("screenshot failed: ") + e.what();
    }
  }

  void resetPace(RunContext& ctx) {
    wallAnchor_ = Clock::now();
    simAnchor_ = ctx.time();
  }

  // Waits until wall time has caught up with simulated time, reading keys meanwhile. A run
  // slower than real time goes flat out and does not race to catch up afterwards.
  void pace(RunContext& ctx) {
    if (flatOut_) return;
    for (;;) {
      const Clock::time_point now = Clock::now();
      const double ahead = (ctx.time() - simAnchor_) - secondsBetween(wallAnchor_, now);
      if (ahead < -kMaxLag) {
        resetPace(ctx);
        return;
      }
      if (ahead <= 0 || ending(ctx) || paused_ || flatOut_) return;
      keys(ctx, std::max(1, static_cast<int>(std::min(ahead, 0.005) * 1000)));
      drawIfDue(ctx);
    }
  }

  void drawIfDue(RunContext& ctx) {
    if (!session_->onScreen()) {  // in the background: drawn in full once in the foreground
      redraw_ = true;
      return;
    }
    const Clock::time_point now = Clock::now();
    if (redraw_ || secondsBetween(lastDraw_, now) >= kFramePeriod) draw(ctx, now);
  }

  std::string status(const RunContext& ctx) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "t=%.3f s", ctx.time());
    std::string s = buf;
    if (paused_) {
      s += "   paused";
    } else {
      if (speed_ > 0) {
        std::snprintf(buf, sizeof buf, "   %.2fx", speed_);
        s += buf;
      }
      s += flatOut_ ? " flat out" : " real time";
    }
    if (!ctx.brick.lcd().displayOn()) s += "   display off";
    s += std::string("   button ") + buttonName(ctx.brick.coprocessor().button());
    return s;
  }

  static const char* buttonName(Coprocessor::Button b) {
    switch (b) {
      case Coprocessor::Button::Ok: return "OK";
      case Coprocessor::Button::Cancel: return "CANCEL";
      case Coprocessor::Button::Left: return "LEFT";
      case Coprocessor::Button::Right: return "RIGHT";
      case Coprocessor::Button::None: break;
    }
    return "-";
  }

  void measureSpeed(RunContext& ctx, Clock::time_point now) {
    // The link's status messages per simulated second, over the last second or so.
    const uint64_t sent = ctx.brick.coprocessor().counters().statusSent;
    linkSamples_.push_back({now, sent});
    samples_.push_back({now, ctx.time()});
    while (samples_.size() > 2 && secondsBetween(samples_.front().first, now) > kSpeedWindow)
      samples_.pop_front();
    while (linkSamples_.size() > samples_.size()) linkSamples_.pop_front();
    const double wall = secondsBetween(samples_.front().first, now);
    const double sim = ctx.time() - samples_.front().second;
    if (wall >= 0.2) speed_ = sim / wall;
    if (sim > 0) linkRate_ = static_cast<double>(sent - linkSamples_.front().second) / sim;
  }

  // Read-outs beside the panel.
  std::vector<std::string> side(RunContext& ctx) const {
    std::vector<std::string> s;
    Brick& b = ctx.brick;
    char buf[64];
    // Power in percent (B: brake on), speed in steps per second, the model's step count.
    std::snprintf(buf, sizeof buf, "%2s %5s%c %8s %7s", "", "power", ' ', "speed", "count");
    s.push_back(buf);
    for (unsigned m = 0; m < Motors::kCount; ++m) {
      const Motors& mo = b.motors();
      std::snprintf(buf, sizeof buf, "M%u %+5d%c %6.0f/s %7d", m, mo.power(m), mo.brake(m) ? 'B' : ' ',
                    mo.speed(m), static_cast<int>(mo.steps(m)));
      s.push_back(buf);
    }
    s.push_back("PA23 latch " + std::string((b.pio().peek(0x38) >> 23) & 1u ? "high" : "low"));
    if (b.ssc().busy() && b.ssc().div() != 0) {
      std::snprintf(buf, sizeof buf, "sound on, %.1f kbit/s", b.machine().mckHz() / (2.0 * b.ssc().div()) / 1000);
      s.push_back(buf);
    } else {
      s.push_back("sound off");
    }
    s.push_back(std::string("display ") + (b.lcd().displayOn() ? "on" : "off") + ", " +
                std::to_string(b.lcd().frames()) + " frames");
    const Coprocessor& c = b.coprocessor();
    const Coprocessor::Counters& n = c.counters();
    std::snprintf(buf, sizeof buf, "link %s, %.0f status/s", c.greeted() ? "up" : "down", linkRate_);
    s.push_back(buf);
    std::snprintf(buf, sizeof buf, "  cmds %llu good %llu bad", static_cast<unsigned long long>(n.commandsGood),
                  static_cast<unsigned long long>(n.commandsBad));
    s.push_back(buf);
    if (n.nacks || n.corrupted || n.faultsInjected) {
      std::snprintf(buf, sizeof buf, "  nack %llu corrupt %llu", static_cast<unsigned long long>(n.nacks),
                    static_cast<unsigned long long>(n.corrupted));
      s.push_back(buf);
    }
    // The four raw values, '>' before the one the keys change.
    std::string sensors = "sensor";
    for (unsigned p = 0; p < Coprocessor::kSensors; ++p) {
      std::snprintf(buf, sizeof buf, "%c%4u", p == sensor_ ? '>' : ' ', static_cast<unsigned>(c.sensor(p)));
      sensors += buf;
    }
    s.push_back(sensors);
    std::snprintf(buf, sizeof buf, "battery %.2f V", c.batteryVolts());
    s.push_back(buf);
    for (const WatchedVar& w : watched_) {
      const int64_t v = readFirmwareVar(b.machine(), w.place, false);
      std::snprintf(buf, sizeof buf, " = %lld (0x%llX)", static_cast<long long>(v), static_cast<unsigned long long>(v));
      const std::string value = buf;
      // A long name gives way to the value.
      const std::size_t room = kSideColumns > value.size() ? kSideColumns - value.size() : 0;
      s.push_back((w.name.size() > room ? w.name.substr(0, room) : w.name) + value);
    }
    return s;
  }

  // The whole screen as rows of text; only rows that changed are written.
  std::vector<std::string> compose(RunContext& ctx, const TerminalSession::Size& size) {
    const bool known = size.columns > 0 && size.rows > 0;
    const TerminalLayout l = chooseLayout(size.columns, size.rows, font_.has_value());
    std::vector<std::string> rows;
    if (l.form == PanelForm::None) {
      rows = sizeNote(size.columns, size.rows, font_.has_value());
      if (rows.size() > size.rows) rows.resize(size.rows);
      return rows;
    }
    const LcdController& lcd = ctx.brick.lcd();
    const Panel shown = lcd.displayOn() ? lcd.panel() : Panel{};
    switch (l.form) {
      case PanelForm::HalfBlock: rows = renderPanel(shown); break;
      case PanelForm::Braille: rows = renderPanelBraille(shown); break;
      default: rows = renderPanelText(text_); break;
    }
    if (l.side) {
      const std::vector<std::string> extra = side(ctx);
      for (std::size_t i = 0; i < extra.size() && i + 1 < rows.size(); ++i)
        rows[i + 1] = padTo(rows[i + 1], l.frameColumns + 1) + clipTo(extra[i], kSideColumns);
    }
    rows.push_back(status(ctx));
    rows.push_back(event_);
    const std::vector<std::string> help = terminalHelp(known ? size.columns : 200);
    for (unsigned i = 0; i < l.helpRows && i < help.size(); ++i) rows.push_back(help[i]);
    if (known) {
      if (rows.size() > size.rows) rows.resize(size.rows);
      for (std::string& r : rows) r = clipTo(r, size.columns);
    }
    return rows;
  }

  // Writes what changed since the last draw; everything after a resize or a redraw request.
  void draw(RunContext& ctx, Clock::time_point now, bool force = false) {
    lastDraw_ = now;
    measureSpeed(ctx, now);
    if (!session_->onScreen()) {  // in the background: drawn in full once in the foreground
      redraw_ = true;
      return;
    }
    const TerminalSession::Size size = session_->size();
    std::string out;
    if (force || redraw_ || !drawnOnce_ || size != drawnSize_) {
      out += "\x1b[H\x1b[2J";
      drawnOnce_ = true;
      drawnSize_ = size;
      drawn_.clear();
    }
    redraw_ = false;
    const std::vector<std::string> rows = compose(ctx, size);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r < drawn_.size() && drawn_[r] == rows[r]) continue;
      out += at(static_cast<unsigned>(r + 1)) + rows[r] + "\x1b[K";
    }
    for (std::size_t r = rows.size(); r < drawn_.size(); ++r)
      out += at(static_cast<unsigned>(r + 1)) + "\x1b[K";
    drawn_ = rows;
    if (!out.empty()) ctx.out << out << std::flush;
  }

  std::optional<Font> font_;
  bool printLast_;
  bool tty_;
  std::vector<WatchedVar> watched_;
  std::optional<TerminalSession> session_;
  TerminalKeyDecoder decoder_;
  bool quit_ = false, paused_ = false, stepping_ = false, flatOut_ = false;

  Clock::time_point viewStart_, wallAnchor_, lastDraw_;
  FingerPress finger_;
  Coprocessor::Button pressed_ = Coprocessor::Button::None;  // what the view holds down
  unsigned sensor_ = 0;  // the sensor port the keys change
  // Status messages read per second, measured over the draws.
  std::deque<std::pair<Clock::time_point, uint64_t>> linkSamples_;
  double linkRate_ = 0;
  double simAnchor_ = 0;
  std::deque<std::pair<Clock::time_point, double>> samples_;  // (wall, simulated) at draws
  double speed_ = 0;  // simulated over wall time; 0: not measured yet

  MachineStats seen_;
  uint64_t faults_ = 0, reports_ = 0;
  std::string event_;

  bool drawnOnce_ = false, redraw_ = false;
  TerminalSession::Size drawnSize_;
  std::vector<std::string> drawn_;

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
    app.add_option("--watch", watch_,
                   "Show a firmware variable beside the panel in the terminal view (needs --elf); "
                   "repeatable")
        ->type_name("SYMBOL[+OFFSET][:WIDTH]")
        ->allow_extra_args(false);
  }

  void validate() override {
    // A trace written to standard output needs it to itself.
    const bool traceToStdout = value("--trace") == "-";
    if (traceToStdout && on_)
      throw std::runtime_error("--trace - writes to standard output: it cannot share it with "
                               "--terminal");
    tty_ = outputIsStdout_ && isatty(STDOUT_FILENO) == 1;
    active_ = terminalViewOn(terminalChoice(on_, off_), tty_, given("--quiet") || traceToStdout);
    printLast_ = !given("--no-screens");
    watched_.clear();
    for (const std::string& w : watch_) {
      std::optional<FirmwareVar> v = parseFirmwareVar(w);
      if (!v)
        throw std::runtime_error("--watch wants SYMBOL[+OFFSET][:WIDTH] (WIDTH 1, 2 or 4 bytes), not '" +
                                 w + "'");
      watched_.push_back(std::move(*v));
    }
    if (!watched_.empty() && !active_)
      throw std::runtime_error("--watch shows variables in the terminal view, which is off for this "
                               "run (standard output is not a terminal, or --quiet or --no-terminal)");
    viewActive = active_;
  }

  std::unique_ptr<RunObserver> attach(RunContext& ctx) override {
    if (!active_) return nullptr;
    std::optional<Font> font;
    if (ctx.elf) {
      if (printLast_) {
        font.emplace(fontFromElf(*ctx.elf));  // the last screen is printed with it: must exist
      } else {
        try {
          font.emplace(fontFromElf(*ctx.elf));
        } catch (const std::exception&) {  // only the text form is missing then
        }
      }
    }
    std::vector<WatchedVar> watched;
    for (const FirmwareVar& v : watched_) {
      if (!ctx.elf) throw std::runtime_error("--watch " + v.text + " needs the program's ELF (--elf)");
      watched.push_back({v.text, placeFirmwareVar(v, *ctx.elf)});
    }
    return std::make_unique<TerminalView>(std::move(font), printLast_, tty_, std::move(watched));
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
  bool active_ = false, printLast_ = true, tty_ = false;
  std::vector<std::string> watch_;
  std::vector<FirmwareVar> watched_;
};

}  // namespace

std::unique_ptr<RunExtension> makeTerminalExtension(bool outputIsStdout) {
  return std::make_unique<TerminalExtension>(outputIsStdout);
}

}  // namespace zs
