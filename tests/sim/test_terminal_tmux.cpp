// The terminal view in a real terminal (tmux): the panel at 80 x 24 read back as the
// firmware's screen, every size getting a form that fits, Ctrl-Z and fg, SIGTERM, Ctrl-C
// twice, a fault in the event line, and resizes while the terminal (a bare pty) reads
// nothing. Wall-clock waits here only bound how long a test waits for what must come; nothing
// is asserted about speed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/elf.h"
#include "front/png.h"
#include "front/screen.h"
#include "front/screen_output.h"
#include "front/terminal.h"
#include "test_dir.h"
#include "tmux_harness.h"

namespace zs {
namespace {

using test::shellQuote;
using test::Tmux;

const std::string kFirmware = std::string(ZOR_FIRMWARE_DIR) + "/firmware.zor";
const std::string kFirmwareElf = std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf";
const std::string kFaultProgram = std::string(ZOR_PROGRAMS_DIR) + "/zor_fault.zor";
const std::string kFaultElf = std::string(ZOR_PROGRAMS_DIR) + "/zor_fault.elf";

std::string samples() {
  std::string s;
  for (const char* f : {"readme.txt", "data.txt", "foo.bar"})
    s += " " + shellQuote(std::string(ZOR_SOURCE_DIR) + "/samples/" + f);
  return s;
}

std::string zorsim(const std::string& args) { return shellQuote(ZORSIM_PATH) + " " + args; }

// The firmware with the demonstration's files, its ELF and a bound on the run. Without the
// files the demonstration is short (they are not found): the main loop starts about 15
// simulated seconds in.
std::string firmwareRun(bool withSamples = true) {
  return zorsim("run " + shellQuote(kFirmware) + (withSamples ? samples() : std::string()) +
                " --elf " + shellQuote(kFirmwareElf) + " --duration 120");
}

// A shell line that notes the keyboard mode, runs `command` (which writes its pid into
// `pid`), prints its exit status and notes the keyboard mode again; then the pane stays
// alive (tmux tells a dead pane's cursor as hidden).
std::string watched(const std::string& dir, const std::string& command) {
  const std::string script = dir + "run.sh";
  std::ofstream(script) << "#!/bin/sh\necho $$ > pid\nexec " << command << "\n";
  // The mode is saved before EXIT= shows, which is what the tests wait for. Without job
  // control Ctrl-C reaches this shell too: it ignores it, as an interactive shell does, so that
  // it goes on to EXIT= even when the program died of the signal.
  return "trap '' INT; stty -g > mode.before; sh ./run.sh; st=$?; stty -g > mode.after; "
         "echo EXIT=$st; exec sleep 3600";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The code points of a UTF-8 row.
std::vector<unsigned> codePoints(const std::string& s) {
  std::vector<unsigned> cps;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    unsigned cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    cps.push_back(cp);
    i += n;
  }
  return cps;
}

// The braille panel of a captured pane back into panel memory: the box's top left corner
// must be at row `top`, column 0.
Panel panelFromBraille(const std::vector<std::string>& pane, std::size_t top) {
  static constexpr unsigned kDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  Panel p{};
  for (unsigned r = 0; r < kBrailleCellRows; ++r) {
    const std::vector<unsigned> cps = codePoints(pane.at(top + 1 + r));
    EXPECT_GE(cps.size(), kBrailleFrameColumns) << "row " << r;
    if (cps.size() < kBrailleFrameColumns) continue;
    EXPECT_EQ(cps[0], 0x2502u);
    EXPECT_EQ(cps[kBrailleFrameColumns - 1], 0x2502u);
    for (unsigned c = 0; c < kBrailleCellColumns; ++c) {
      const unsigned cp = cps[c + 1];
      // tmux may give a blank braille cell back as a space.
      const unsigned bits = cp == ' ' ? 0 : cp - 0x2800;
      EXPECT_LT(bits, 0x100u) << "row " << r << " cell " << c << " is U+" << std::hex << cp;
      for (unsigned dy = 0; dy < 4; ++dy)
        for (unsigned dx = 0; dx < 2; ++dx)
          setPanelPixel(p, 2 * c + dx, 4 * r + dy, (bits & kDot[dy][dx]) != 0);
    }
  }
  return p;
}

std::size_t rowStarting(const std::vector<std::string>& pane, const std::string& start) {
  for (std::size_t i = 0; i < pane.size(); ++i)
    if (pane[i].rfind(start, 0) == 0) return i;
  return std::string::npos;
}

const std::string kBrailleTop = "\u250C" + [] {
  std::string s;
  for (unsigned i = 0; i < kBrailleCellColumns; ++i) s += "\u2500";
  return s;
}() + "\u2510";

// The simulated time the status line shows.
double statusTime(const std::string& pane) {
  std::smatch m;
  const std::regex re("(^|\\n)t=([0-9.]+) s ");
  if (!std::regex_search(pane, m, re)) return -1;
  return std::stod(m[2]);
}

// While the run is paused: one slice (n) at a time until `holds` is true of the pane, at most
// `slices` of them; returns the pane. What a test looks for then stays on the pane however
// slowly the test reads it, and a held button stays held (for its simulated part).
template <typename Condition>
std::string stepUntil(const Tmux& t, Condition holds, const std::string& what, int slices) {
  std::string pane = t.waitFor("t=[0-9.]+ s +paused");
  for (int i = 0; !holds(pane); ++i) {
    if (i == slices) {
      ADD_FAILURE() << "not after " << slices << " slices: " << what << "; the pane shows:\n" << pane;
      break;
    }
    const double before = statusTime(pane);
    t.keys({"n"});
    pane = t.waitUntil(
        [&](const std::string& p) {
          return statusTime(p) > before && std::regex_search(p, std::regex("t=[0-9.]+ s +paused"));
        },
        "the next slice");
  }
  return pane;
}
std::string stepUntil(const Tmux& t, const std::string& pattern, int slices) {
  const std::regex re(pattern);
  return stepUntil(t, [&](const std::string& p) { return std::regex_search(p, re); },
                   "/" + pattern + "/", slices);
}

TEST(TerminalTmux, PanelAt80x24ReadsBackAsTheFirmwaresScreen) {
  const std::string dir = test::testDir();
  Tmux t(80, 24, watched(dir, firmwareRun()), dir);
  t.waitFor(kBrailleTop);
  // Paused at once, then stepped until the demonstration's first screen is complete (its
  // fourth line drawn): it stays on the pane however long reading it takes.
  t.keys({"Space"});
  const Font font(fontFromElf(ElfImage(kFirmwareElf)));
  auto screen = [&](const std::vector<std::string>& rows) {
    return decode(panelFromBraille(rows, rowStarting(rows, kBrailleTop)), font);
  };
  const std::vector<std::string> pane = lines(stepUntil(
      t,
      [&](const std::string& p) {
        const std::vector<std::string> rows = lines(p);
        if (rows.size() < kBrailleFrameRows || rowStarting(rows, kBrailleTop) != 0) return false;
        return screen(rows)[3].find_first_not_of(' ') != std::string::npos;
      },
      "the first listing screen", 300));
  ASSERT_EQ(pane.size(), 24u);
  const std::size_t top = rowStarting(pane, kBrailleTop);
  ASSERT_EQ(top, 0u) << t.capture();
  EXPECT_EQ(pane[kBrailleFrameRows].rfind("t=", 0), 0u) << "the status line below the box";
  const ScreenText shown = screen(pane);
  // The demonstration lists the program's own file first.
  EXPECT_EQ(shown[0], "firmware.zor    ");
  EXPECT_EQ(shown[3], "linear? 1       ");

  t.keys({"q"});
  const std::vector<std::string> after = lines(t.waitFor("EXIT=0", 60, true));
  // The last screen, printed after the view: the screen that was paused, 8 framed lines.
  const std::size_t ended = rowStarting(after, "ended:");
  ASSERT_NE(ended, std::string::npos);
  ASSERT_GE(ended, 8u);
  const std::vector<std::string> printed = lines(format(0, shown));
  for (unsigned l = 0; l < kScreenLines; ++l)
    EXPECT_EQ(after[ended - 8 + l], printed[l + 1]) << "line " << l;
  EXPECT_EQ(slurp(dir + "mode.before"), slurp(dir + "mode.after"));
}

TEST(TerminalTmux, ArrowKeysAreButtonsTheFirmwareSees) {
  const std::string dir = test::testDir();
  // The firmware's decoded button (buttonGet's code) beside the panel.
  Tmux t(80, 24, watched(dir, firmwareRun() + " --watch _avr_from+8:1"), dir);
  t.waitFor("_avr_from\\+8:1 = 0 ");
  struct Case {
    std::string key, button, code;
  };
  // (Enter, OK, is left out: the demonstration resets the brick on it.) Each key is pressed
  // while the run is paused and the run stepped until the firmware has it: the button is held
  // for a stretch of simulated time, which a paused run does not use up.
  const std::vector<Case> cases = {
      {"Left", "LEFT", "3"}, {"Right", "RIGHT", "4"}, {"BSpace", "CANCEL", "2"}, {"Escape", "CANCEL", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    t.keys({"Space"});
    t.waitFor("t=[0-9.]+ s +paused");
    t.keys({c.key});  // (Escape: Esc alone is CANCEL)
    t.waitFor("button " + c.button + "\n");
    stepUntil(t, "_avr_from\\+8:1 = " + c.code + " ", 100);
    t.keys({"Space"});
    // Released once the key stops repeating: the firmware sees no button again.
    t.waitFor("_avr_from\\+8:1 = 0 ");
    t.waitFor("button -\n");
  }
  t.keys({"q"});
  t.waitFor("EXIT=0", 60, true);
}

TEST(TerminalTmux, RunControlKeys) {
  const std::string dir = test::testDir();
  Tmux t(80, 24, watched(dir, firmwareRun()), dir);
  t.waitFor("t=[1-9][0-9.]* s");
  // Paused: time stands; each n runs one slice of 10 ms.
  t.keys({"Space"});
  const double paused = statusTime(t.waitFor("paused"));
  EXPECT_EQ(statusTime(t.waitFor("paused")), paused);
  t.keys({"n"});
  char want[32];
  std::snprintf(want, sizeof want, "t=%.3f s +paused", paused + 0.010);
  t.waitFor(want);
  // A screenshot of what is shown.
  t.keys({"s"});
  t.waitFor("screenshot zorsim-001\\.png");
  EXPECT_NO_THROW(readPanelPng(dir + "zorsim-001.png"));
  // Running again, flat out, then at real time.
  t.keys({"Space"});
  t.waitFor("x flat out|x real time");
  t.keys({"f"});
  t.waitFor("flat out");
  t.keys({"f"});
  t.waitFor("x real time");
  // A tone through the firmware's own starter: the SSC plays (paused, it goes on playing
  // until the pane has been read).
  t.keys({"Space"});
  t.waitFor("t=[0-9.]+ s +paused");
  t.keys({"t"});
  t.waitFor("tone 440 Hz for 300 ms");
  t.waitFor("sound on, ");
  t.keys({"q"});
  t.waitFor("EXIT=0", 60, true);
}

TEST(TerminalTmux, LeftAndRightDriveMotor0InTheMainLoop) {
  const std::string dir = test::testDir();
  Tmux t(80, 24, watched(dir, firmwareRun(false)), dir);
  t.waitFor(kBrailleTop);
  // Flat out through the short file system demonstration to the main loop (about 15 s in).
  t.keys({"f"});
  t.waitFor("t=(1[7-9]|[2-9][0-9])\\.[0-9]+ s ", 90);
  t.keys({"f"});
  t.waitFor("x real time");
  t.waitFor("M0 +\\+0B");  // no button: power 0 with the brake
  // Each key pressed while paused, the run stepped until the motor has its power.
  t.keys({"Space"});
  t.waitFor("t=[0-9.]+ s +paused");
  t.keys({"Left"});
  stepUntil(t, "M0 +\\+100 ", 100);
  t.keys({"Space"});
  t.waitFor("M0 +\\+0B");  // released
  t.keys({"Space"});
  t.waitFor("t=[0-9.]+ s +paused");
  t.keys({"Right"});
  stepUntil(t, "M0 +-100 ", 100);
  t.keys({"q"});
  t.waitFor("EXIT=0", 60, true);
}

TEST(TerminalTmux, EverySizeGetsAFormThatFits) {
  const std::string dir = test::testDir();
  Tmux t(120, 40, watched(dir, firmwareRun()), dir);
  const std::string halfTop = "\u250C" + [] {
    std::string s;
    for (unsigned i = 0; i < kPanelColumns; ++i) s += "\u2500";
    return s;
  }() + "\u2510";
  const std::string textTop = "\u250C" + [] {
    std::string s;
    for (unsigned i = 0; i < kScreenColumns; ++i) s += "\u2500";
    return s;
  }() + "\u2510\n";
  struct Case {
    unsigned columns, rows;
    std::string shows;  // the top of the box, or the note
  };
  // At 60 columns the help takes four lines: the braille box needs 24 rows there.
  const std::vector<Case> cases = {
      {120, 40, halfTop},     {80, 24, kBrailleTop}, {60, 24, kBrailleTop}, {60, 22, textTop},
      {40, 14, textTop},      {25, 4, "too small"},  {12, 6, "small"},      {100, 40, kBrailleTop},
      {102, 38, halfTop},     {80, 24, kBrailleTop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
    // Right after a resize the pane may still hold the last drawing at the old size: the
    // form counts once the status line shows a later time than it did then (a form without a
    // status line, a note, is never what the size before showed).
    t.resize(c.columns, c.rows);
    const double before = statusTime(t.capture());
    const std::regex shows(c.shows);
    const std::vector<std::string> pane = lines(t.waitUntil(
        [&](const std::string& p) {
          const double at = statusTime(p);
          return std::regex_search(p, shows) && (at < 0 || at > before + 0.2);
        },
        c.shows + " drawn after the resize"));
    EXPECT_LE(pane.size(), c.rows);
    for (const std::string& row : pane) EXPECT_LE(codePoints(row).size(), c.columns) << row;
  }
  t.keys({"q"});
  t.waitFor("EXIT=0", 60, true);
}

TEST(TerminalTmux, CtrlZThenFgThenQEndsCleanly) {
  const std::string dir = test::testDir();
  Tmux t(80, 24, "env PS1='$ ' bash --norc --noprofile -i", dir);
  t.waitFor("\\$");
  t.keys({"stty -g > mode.before; " + firmwareRun()}, true);
  t.keys({"Enter"});
  t.waitFor(kBrailleTop);
  EXPECT_EQ(t.format("#{alternate_on}"), "1");
  t.keys({"C-z"});
  t.waitFor("Stopped");
  EXPECT_EQ(t.format("#{alternate_on}"), "0") << "the shell gets its screen back";
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  t.keys({"fg"}, true);
  t.keys({"Enter"});
  t.waitFor(kBrailleTop);
  EXPECT_EQ(t.format("#{alternate_on}"), "1");
  t.keys({"Space"});  // keys are read again after fg
  t.waitFor("paused");
  t.keys({"q"});
  t.waitFor("ended: +stopped: q pressed in the terminal view", 60, true);
  t.keys({"st=$?; stty -g > mode.after; echo EXIT=$st"}, true);
  t.keys({"Enter"});
  t.waitFor("EXIT=0");
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
  EXPECT_EQ(slurp(dir + "mode.before"), slurp(dir + "mode.after"));
}

TEST(TerminalTmux, AFaultShowsInTheEventLineAndSigtermOrSighupRestoresTheTerminal) {
  struct Case {
    int signal;
    const char* name;
    const char* status;
  };
  for (const Case& c : {Case{SIGTERM, "term", "143"}, Case{SIGHUP, "hup", "129"}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::testDir() + c.name + "/";
    std::filesystem::create_directories(dir);
    Tmux t(80, 24,
           watched(dir, zorsim("run " + shellQuote(kFaultProgram) + " --elf " + shellQuote(kFaultElf) +
                               " --no-screens --duration 120")),
           dir);
    t.waitFor("t=[0-9.]+ fault data_abort addr=0x00500000 at faulting_load\\+0x4 +\\[1 fault\\]");
    const int pid = std::stoi(slurp(dir + "pid"));
    ASSERT_EQ(kill(pid, c.signal), 0);
    const std::string after = t.waitFor(std::string("EXIT=") + c.status, 60, true);
    // Leaving the view: the report held back meanwhile, then the summary.
    const std::size_t report = after.find("zorsim: fault kind=data_abort addr=0x00500000");
    const std::size_t summary = after.find("ended:          interrupted");
    EXPECT_NE(report, std::string::npos) << after;
    EXPECT_NE(summary, std::string::npos) << after;
    EXPECT_NE(after.find("faults:         1"), std::string::npos) << after;
    EXPECT_EQ(t.format("#{alternate_on}"), "0");
    EXPECT_EQ(t.format("#{cursor_flag}"), "1");
    EXPECT_EQ(slurp(dir + "mode.before"), slurp(dir + "mode.after"));
  }
}

TEST(TerminalTmux, CtrlCTwiceLeavesTheTerminalAsItWas) {
  const std::string dir = test::testDir();
  Tmux t(80, 24, watched(dir, firmwareRun()), dir);
  t.waitFor(kBrailleTop);
  t.keys({"C-c", "C-c"});
  t.waitFor("EXIT=1[0-9][0-9]", 60, true);
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  EXPECT_EQ(slurp(dir + "mode.before"), slurp(dir + "mode.after"));
}

TEST(TerminalPty, ResizesWhileTheTerminalDoesNotReadLeaveTheViewWorking) {
  // A terminal that reads nothing for a while, as a busy machine's emulator may: the view
  // fills it and waits in a write, and resize signals arrive meanwhile. Once the terminal reads
  // again, the view goes on to the run's end and the summary follows.
  int master = -1;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(ZORSIM_PATH, ZORSIM_PATH, "run", kFirmware.c_str(), "--terminal", "--duration", "5",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int i = 0; i < 60; ++i) {
    kill(pid, SIGWINCH);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string out;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;  // bounds the wait only
    char buf[65536];
    const ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) break;  // the run ended and closed the terminal
    out.append(buf, static_cast<std::size_t>(got));
  }
  close(master);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(out.find("ended:          duration reached"), std::string::npos)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_NE(out.find("simulated time: 5.000000 s"), std::string::npos);
}

}  // namespace
}  // namespace zs
