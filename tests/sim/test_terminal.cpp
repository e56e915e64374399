// The terminal view: the panel as half-block text, the on/off decision, key decoding, and the
// view through `zorsim run` (entering and leaving the terminal, the print that follows, the
// headless print kept quiet), plus an observer ending a run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "front/cli.h"
#include "front/run.h"
#include "front/screen_output.h"
#include "front/terminal.h"
#include "cli_harness.h"

namespace zs {
namespace {

// The code points of a UTF-8 row, each as its own string.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < row.size();) {
    const unsigned char c = static_cast<unsigned char>(row[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(row.substr(i, n));
    i += n;
  }
  return out;
}

const std::string kUpper = "\u2580", kLower = "\u2584", kFull = "\u2588";

TEST(TerminalRender, FrameSizeAndBox) {
  const std::vector<std::string> rows = renderPanel(Panel{});
  ASSERT_EQ(rows.size(), kTerminalFrameRows);
  EXPECT_EQ(kTerminalFrameRows, 34u);
  EXPECT_EQ(kTerminalFrameColumns, 102u);
  for (std::size_t r = 0; r < rows.size(); ++r)
    EXPECT_EQ(cells(rows[r]).size(), kTerminalFrameColumns) << "row " << r;
  EXPECT_EQ(rows.front(), "\u250C" + [] {
    std::string s;
    for (unsigned i = 0; i < 100; ++i) s += "\u2500";
    return s;
  }() + "\u2510");
  EXPECT_EQ(cells(rows.back()).front(), "\u2514");
  EXPECT_EQ(cells(rows.back()).back(), "\u2518");
  for (std::size_t r = 1; r + 1 < rows.size(); ++r) {
    const std::vector<std::string> c = cells(rows[r]);
    EXPECT_EQ(c.front(), "\u2502");
    EXPECT_EQ(c.back(), "\u2502");
  }
}

struct Pattern {
  const char* what;
  std::vector<std::pair<unsigned, unsigned>> pixels;  // (x, y) set to ink
  // (text row 0..31, column 0..99, character): every other cell must be a space.
  std::vector<std::tuple<unsigned, unsigned, std::string>> expect;
};

TEST(TerminalRender, PixelPairsBecomeHalfBlocksInTheirPlaces) {
  const std::vector<Pattern> cases = {
      {"blank panel", {}, {}},
      {"upper pixel", {{0, 0}}, {{0, 0, kUpper}}},
      {"lower pixel", {{1, 1}}, {{0, 1, kLower}}},
      {"both pixels", {{2, 0}, {2, 1}}, {{0, 2, kFull}}},
      {"second page, lower half of a byte", {{10, 13}}, {{6, 10, kLower}}},
      {"page boundary: rows 7 and 8 fall into different text rows",
       {{20, 7}, {20, 8}},
       {{3, 20, kLower}, {4, 20, kUpper}}},
      {"bottom right corner", {{99, 63}}, {{31, 99, kLower}}},
      {"last text row, both", {{50, 62}, {50, 63}}, {{31, 50, kFull}}},
      {"neighbouring columns stay apart",
       {{40, 30}, {41, 31}, {42, 30}, {42, 31}},
       {{15, 40, kUpper}, {15, 41, kLower}, {15, 42, kFull}}},
  };
  for (const Pattern& p : cases) {
    SCOPED_TRACE(p.what);
    Panel panel{};
    for (auto [x, y] : p.pixels) setPanelPixel(panel, x, y, true);
    std::vector<std::vector<std::string>> want(kTerminalPanelRows,
                                               std::vector<std::string>(kPanelColumns, " "));
    for (const auto& [r, c, ch] : p.expect) want[r][c] = ch;
    const std::vector<std::string> rows = renderPanel(panel);
    ASSERT_EQ(rows.size(), kTerminalFrameRows);
    for (unsigned r = 0; r < kTerminalPanelRows; ++r) {
      std::vector<std::string> got = cells(rows[r + 1]);
      ASSERT_EQ(got.size(), kTerminalFrameColumns);
      got = std::vector<std::string>(got.begin() + 1, got.end() - 1);
      EXPECT_EQ(got, want[r]) << "text row " << r;
    }
  }
}

TEST(TerminalRender, FullPanelIsAllFullBlocks) {
  Panel panel;
  for (auto& page : panel) page.fill(0xFF);
  const std::vector<std::string> rows = renderPanel(panel);
  std::string full;
  for (unsigned i = 0; i < kPanelColumns; ++i) full += kFull;
  for (unsigned r = 1; r <= kTerminalPanelRows; ++r)
    EXPECT_EQ(rows[r], "\u2502" + full + "\u2502") << "row " << r;
}

TEST(TerminalOptions, FlagsDecideFirstThenTheTerminalAndQuiet) {
  struct Case {
    bool on, off, tty, quiet, want;
  };
  const Case cases[] = {
      {false, false, true, false, true},  {false, false, false, false, false},
      {false, false, true, true, false},  {false, false, false, true, false},
      {true, false, false, false, true},  {true, false, false, true, true},
      {false, true, true, false, false},  {false, true, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalViewOn(terminalChoice(c.on, c.off), c.tty, c.quiet), c.want)
        << "--terminal " << c.on << " --no-terminal " << c.off << " tty " << c.tty << " quiet "
        << c.quiet;
  }
  EXPECT_THROW(terminalChoice(true, true), std::runtime_error);
}

TEST(TerminalKeys, BytesBecomeKeys) {
  using K = TerminalKey;
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<K> want;
  };
  const std::vector<Case> cases = {
      {"q and Q quit", {"q", "Q"}, {K::Quit, K::Quit}},
      {"arrows", {"\x1b[D\x1b[C"}, {K::Left, K::Right}},
      {"arrows in application mode", {"\x1bOD\x1bOC"}, {K::Left, K::Right}},
      {"Enter and Backspace", {"\r\n\x7f\b"}, {K::Ok, K::Ok, K::Cancel, K::Cancel}},
      {"a sequence cut across reads", {"\x1b", "[", "C", "q"}, {K::Right, K::Quit}},
      {"up, down and modified arrows do nothing", {"\x1b[A\x1b[B\x1b[1;5C\x1b[3~q"}, {K::Quit}},
      {"other keys do nothing", {"x1 \t"}, {}},
      {"a lone escape is dropped before a key", {"\x1bq"}, {K::Quit}},
      {"an endless sequence is dropped", {"\x1b[" + std::string(40, '1'), "q"}, {K::Quit}},
  };
  for (const Case& c : cases) {
    TerminalKeyDecoder d;
    std::vector<K> got;
    for (const std::string& r : c.reads) {
      for (K k : d.feed(r.data(), r.size())) got.push_back(k);
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// --- Through the command line ---

std::string writeSpinProgram() { return test::writeProgram("terminal_spin.zor", {0xEAFFFFFE}); }

using test::cli;
using test::CliResult;

std::vector<std::unique_ptr<RunExtension>> viewAndPrint() {
  std::vector<std::unique_ptr<RunExtension>> ext;
  ext.push_back(makeTerminalExtension());
  ext.push_back(makeScreenPrintExtension());
  return ext;
}

const std::string kEnter = "\x1b[?1049h", kLeave = "\x1b[?1049l", kShowCursor = "\x1b[?25h";
const std::string kNoFontNote = "screens are not printed";

TEST(TerminalCli, BothFlagsAreRefused) {
  const CliResult r = cli({"run", writeSpinProgram(), "--terminal", "--no-terminal"}, viewAndPrint());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zorsim: error: give --terminal or --no-terminal, not both\n");
  EXPECT_EQ(r.out, "");
}

TEST(TerminalCli, ViewLeavesTheTerminalBeforeTheSummaryAndSilencesTheHeadlessPrint) {
  const std::string prog = writeSpinProgram();
  const CliResult r = cli({"run", prog, "--terminal", "--duration", "0.02"}, viewAndPrint());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(kEnter, 0), 0u) << "starts by entering the alternate screen";
  const std::size_t leave = r.out.find(kLeave);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_EQ(r.out.find(kEnter, 1), std::string::npos) << "entered once";
  EXPECT_NE(r.out.find(kShowCursor), std::string::npos);
  EXPECT_NE(r.out.find("q: quit"), std::string::npos);
  EXPECT_NE(r.out.find("display off"), std::string::npos);  // the program never turns it on
  EXPECT_EQ(r.out.find(kNoFontNote), std::string::npos) << r.out;
  const std::string after = r.out.substr(leave);
  EXPECT_NE(after.find("the last screen is not printed: give --elf"), std::string::npos) << after;
  EXPECT_NE(after.find("ended:          duration reached"), std::string::npos) << after;

  // The view is gone with its extension: the headless print speaks again.
  std::vector<std::unique_ptr<RunExtension>> printOnly;
  printOnly.push_back(makeScreenPrintExtension());
  const CliResult next = cli({"run", prog, "--duration", "0.01"}, std::move(printOnly));
  EXPECT_NE(next.out.find(kNoFontNote), std::string::npos) << next.out;
}

TEST(TerminalCli, NoTerminalRunsHeadless) {
  const CliResult r =
      cli({"run", writeSpinProgram(), "--no-terminal", "--duration", "0.01"}, viewAndPrint());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kNoFontNote), std::string::npos) << r.out;
}

TEST(TerminalCli, LastScreenOfTheFirmwareIsPrintedOnceAfterTheView) {
  const std::string dir = ZOR_FIRMWARE_DIR;
  ASSERT_TRUE(std::ifstream(dir + "/firmware.elf").good()) << "build the firmware first";
  const CliResult r = cli({"run", dir + "/firmware.zor", "--elf", dir + "/firmware.elf",
                           "--terminal", "--duration", "0.1"},
                          viewAndPrint());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t leave = r.out.find(kLeave);
  ASSERT_NE(leave, std::string::npos);
  const std::size_t screen = r.out.find("\nt=", leave);
  ASSERT_EQ(r.out.compare(leave + kLeave.size(), 2, "t="), 0) << r.out.substr(leave);
  EXPECT_EQ(screen, std::string::npos) << "one screen only";
  EXPECT_EQ(r.out.find("|\n"), r.out.find("|\n", leave)) << "no screen before the view ends";
  std::size_t lines = 0;
  for (std::size_t p = leave; (p = r.out.find("|\n", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 8u);
}

// Asks to stop after its third slice.
struct Stopper : RunExtension {
  struct Observer : RunObserver {
    int slices = 0;
    void onSlice(RunContext&) override { ++slices; }
    std::string stopRequest() override { return slices >= 3 ? "enough" : ""; }
  };
  std::unique_ptr<RunObserver> attach(RunContext&) override {
    return std::make_unique<Observer>();
  }
};

TEST(TerminalCli, AnObserverEndsTheRunCleanly) {
  std::vector<std::unique_ptr<RunExtension>> ext;
  ext.push_back(std::make_unique<Stopper>());
  const CliResult r = cli({"run", writeSpinProgram(), "--duration", "1"}, std::move(ext));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ended:          stopped: enough\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("simulated time: 0.030000 s"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zs
