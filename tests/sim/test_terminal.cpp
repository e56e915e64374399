// The terminal view: the panel as half-block text, the on/off decision, key decoding, and the
// view through `zorsim run` (entering and leaving the terminal, the print that follows, the
// headless print kept quiet), plus an observer ending a run.
#include <gtest/gtest.h>

#include <algorithm>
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
    // The lead byte alone gives the length: the block U+2580 is E2 96 80, and 0xE2 is below 0xF0,
    // so three bytes are taken. The walk must start on a character boundary, since a continuation
    // byte would be misread as a lead byte. n is at least 1, so the loop ends.
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(row.substr(i, n));
    i += n;
  }
  return out;
}

const std::string kUpper = "\u2580", kLower = "\u2584", kFull = "\u2588";

TEST(TerminalRender, FrameSizeAndBox) {
  const std::vector<std::string> rows = renderPanel(Panel{});
  // An ASSERT, not an EXPECT: front() and back() below need rows to be there.
  ASSERT_EQ(rows.size(), kTerminalFrameRows);
  // 32 text rows of two pixels each plus two border rows make 34; 100 pixel columns plus two
  // border columns make 102. The literals pin the size, so changing the constants alone fails
  // here.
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
  // Writing r + 1 < size() leaves out the bottom border without subtracting from an unsigned size.
  for (std::size_t r = 1; r + 1 < rows.size(); ++r) {
    const std::vector<std::string> c = cells(rows[r]);
    EXPECT_EQ(c.front(), "\u2502");
    EXPECT_EQ(c.back(), "\u2502");
  }
}

// One panel drawing and the text it must give. Pixels are (x, y) but expected cells are (row,
// column), so the order swaps. Text row is y / 2, and an odd y is the lower half: pixel (10, 13)
// is expected as a lower block at row 6, column 10.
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
    // The expected picture starts all blank and is compared whole, so ink that lands in a wrong
    // cell fails the case as surely as ink that is missing.
    std::vector<std::vector<std::string>> want(kTerminalPanelRows,
                                               std::vector<std::string>(kPanelColumns, " "));
    for (const auto& [r, c, ch] : p.expect) want[r][c] = ch;
    const std::vector<std::string> rows = renderPanel(panel);
    ASSERT_EQ(rows.size(), kTerminalFrameRows);
    for (unsigned r = 0; r < kTerminalPanelRows; ++r) {
      // Row 0 of the frame is the top border, so panel row r is frame row r + 1.
      std::vector<std::string> got = cells(rows[r + 1]);
      ASSERT_EQ(got.size(), kTerminalFrameColumns);
      // Drops the left and right border cells. The size check before it guarantees there are two
      // to drop.
      got = std::vector<std::string>(got.begin() + 1, got.end() - 1);
      EXPECT_EQ(got, want[r]) << "text row " << r;
    }
  }
}

TEST(TerminalRender, FullPanelIsAllFullBlocks) {
  Panel panel;
  // The bytes are set directly instead of through setPanelPixel, so this test does not depend on
  // how that function places a pixel in its byte. It also gives every byte of the otherwise
  // uninitialised panel a value.
  for (auto& page : panel) page.fill(0xFF);
  const std::vector<std::string> rows = renderPanel(panel);
  std::string full;
  for (unsigned i = 0; i < kPanelColumns; ++i) full += kFull;
  for (unsigned r = 1; r <= kTerminalPanelRows; ++r)
    EXPECT_EQ(rows[r], "\u2502" + full + "\u2502") << "row " << r;
}

// The code point of a one-character UTF-8 string.
unsigned codePoint(const std::string& c) {
  // Goes through unsigned char because a plain char may be signed, and a lead byte such as 0xE2
  // would then turn negative.
  const unsigned char b0 = static_cast<unsigned char>(c[0]);
  if (c.size() == 1) return b0;
  // The shift strips the length marker from the lead byte. For U+2801, bytes E2 A0 81, the mask is
  // 0xFF >> 4 = 0x0F and leaves 2; adding six bits from each of the next two bytes gives 0xA0 and
  // then 0x2801.
  unsigned cp = b0 & (0xFF >> (c.size() + 1));
  for (std::size_t k = 1; k < c.size(); ++k) cp = (cp << 6) | (c[k] & 0x3F);
  return cp;
}

TEST(TerminalRender, BrailleDotsSitWhereTheirPixelsAre) {
  struct Case {
    const char* what;
    std::vector<std::pair<unsigned, unsigned>> pixels;  // (x, y) set to ink
    // (cell row 0..15, cell column 0..49, dot bits): every other cell blank (U+2800).
    std::vector<std::tuple<unsigned, unsigned, unsigned>> expect;
  };
  // A cell covers 2 x 4 pixels, so pixel (x, y) belongs to cell row y / 4, column x / 2. The dot
  // bits do not run straight down the columns: Unicode numbers the upper three rows 1-3 and 4-6
  // and gives the bottom row dots 7 and 8, hence 0x40 and 0x80 there. Pixel (10, 7) is the bottom
  // left of cell (1, 5), which is 0x40, and (10, 8) starts the cell below with 0x01.
  const std::vector<Case> cases = {
      {"blank panel", {}, {}},
      {"top left: dot 1", {{0, 0}}, {{0, 0, 0x01}}},
      {"left column, rows 1-3: dots 2, 3, 7", {{0, 1}, {0, 2}, {0, 3}}, {{0, 0, 0x02 | 0x04 | 0x40}}},
      {"right column: dots 4, 5, 6, 8", {{1, 0}, {1, 1}, {1, 2}, {1, 3}}, {{0, 0, 0x08 | 0x10 | 0x20 | 0x80}}},
      {"a full cell", {{4, 4}, {5, 4}, {4, 5}, {5, 5}, {4, 6}, {5, 6}, {4, 7}, {5, 7}}, {{1, 2, 0xFF}}},
      {"bottom right corner: dot 8 of the last cell", {{99, 63}}, {{15, 49, 0x80}}},
      {"a page boundary inside a cell row pair", {{10, 7}, {10, 8}}, {{1, 5, 0x40}, {2, 5, 0x01}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Panel panel{};
    for (auto [x, y] : c.pixels) setPanelPixel(panel, x, y, true);
    std::vector<std::vector<unsigned>> want(kBrailleCellRows, std::vector<unsigned>(kBrailleCellColumns, 0));
    // The bits of a cell are listed already combined, so a cell may appear only once in a case; a
    // second entry would overwrite the first.
    for (const auto& [r, col, bits] : c.expect) want[r][col] = bits;
    const std::vector<std::string> rows = renderPanelBraille(panel);
    ASSERT_EQ(rows.size(), kBrailleFrameRows);
    EXPECT_EQ(cells(rows.front()).size(), kBrailleFrameColumns);
    EXPECT_EQ(cells(rows.back()).size(), kBrailleFrameColumns);
    for (unsigned r = 0; r < kBrailleCellRows; ++r) {
      const std::vector<std::string> got = cells(rows[r + 1]);
      ASSERT_EQ(got.size(), kBrailleFrameColumns);
      EXPECT_EQ(got.front(), "\u2502");
      EXPECT_EQ(got.back(), "\u2502");
      for (unsigned col = 0; col < kBrailleCellColumns; ++col)
        EXPECT_EQ(codePoint(got[col + 1]), 0x2800 + want[r][col]) << "cell " << r << "," << col;
    }
  }
}

TEST(TerminalRender, DecodedTextInABox) {
  ScreenText text;
  text.fill(std::string(kScreenColumns, ' '));
  text[0] = "readme.txt      ";
  // Two cells that are not printed as they stand: the unknown cell must come out as a middle dot
  // and 0x7F as a left arrow. With the x and 13 spaces the line has its 16 characters.
  text[7] = std::string("x") + Font::kUnknownCell + '\x7f' + std::string(13, ' ');
  const std::vector<std::string> rows = renderPanelText(text);
  ASSERT_EQ(rows.size(), kTextFrameRows);
  // Counts characters, not bytes: the middle dot takes two bytes and the arrow three, yet each
  // fills one column.
  for (const std::string& r : rows) EXPECT_EQ(cells(r).size(), kTextFrameColumns) << r;
  EXPECT_EQ(rows[1], "\u2502readme.txt      \u2502");
  EXPECT_EQ(rows[8], "\u2502x\u00B7\u2190             \u2502");
}

TEST(TerminalLayout, TheRichestFormThatFits) {
  struct Case {
    unsigned columns, rows;
    bool font;
    PanelForm form;
    bool side;
  };
  // The sizes sit on both sides of each limit. Half blocks need 102 columns, braille 52 and text
  // 18; one column less falls to the next form. Height decides in the same way: 52 x 24 still gets
  // braille, 52 x 23 gets text. The side read-outs depend on the width left beside the chosen box,
  // so 51 x 24 has them with the narrow text box while 52 x 24 with braille does not.
  const std::vector<Case> cases = {
      {0, 0, true, PanelForm::HalfBlock, false},    // size unknown
      {200, 60, true, PanelForm::HalfBlock, true},
      {102, 40, true, PanelForm::HalfBlock, false},
      {102, 35, true, PanelForm::Braille, true},    // not tall enough for half blocks
      {101, 60, true, PanelForm::Braille, true},    // not wide enough
      {80, 24, true, PanelForm::Braille, true},     // the read-outs just fit beside it
      {79, 24, true, PanelForm::Braille, false},
      {52, 24, true, PanelForm::Braille, false},
      {52, 23, true, PanelForm::Text, true},
      {51, 24, true, PanelForm::Text, true},
      {45, 24, true, PanelForm::Text, false},
      {80, 19, true, PanelForm::Text, true},
      {80, 19, false, PanelForm::None, false},      // no font: no text form
      {18, 13, true, PanelForm::Text, false},
      {17, 13, true, PanelForm::None, false},
      {18, 12, true, PanelForm::None, false},
  };
  for (const Case& c : cases) {
    const TerminalLayout l = chooseLayout(c.columns, c.rows, c.font);
    const std::string what = std::to_string(c.columns) + " x " + std::to_string(c.rows);
    EXPECT_EQ(l.form, c.form) << what;
    EXPECT_EQ(l.side, c.side) << what;
    // Without a box there are no positions to check, and with an unknown size there is no edge to
    // compare them with.
    if (l.form == PanelForm::None || c.columns == 0) continue;
    // Everything below the box fits.
    EXPECT_EQ(l.statusRow, l.frameRows + 1) << what;
    // Rows count from 1, so the last help row is helpRow + helpRows - 1: help starting at row 20
    // and taking 3 rows ends at 22.
    EXPECT_LE(l.helpRow + l.helpRows - 1, c.rows) << what;
    EXPECT_GE(l.helpRows, 1u) << what;
    if (l.side) {
      EXPECT_LE(l.sideColumn + kSideColumns - 1, c.columns) << what;
    }
  }
}

TEST(TerminalLayout, HelpAndSizeNoteAreNeverCutOff) {
  // The help at a width of 1000 columns serves as the reference text that each narrower wrapping
  // must preserve.
  const std::string allHelp = [] {
    std::string s;
    for (const std::string& l : terminalHelp(1000)) s += l;
    return s;
  }();
  for (unsigned columns : {1u, 5u, 12u, 20u, 40u, 52u, 80u}) {
    std::string joined;
    for (const std::string& l : terminalHelp(columns)) {
      EXPECT_LE(cells(l).size(), columns) << l;
      joined += l;
    }
    // Wrapping only moves the gaps between items.
    auto squeeze = [](std::string s) {
      // With the spaces gone, only the order and completeness of the characters count. A word
      // broken over two lines, as must happen at 1 column, still compares equal.
      s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
      return s;
    };
    EXPECT_EQ(squeeze(joined), squeeze(allHelp)) << columns;
    for (unsigned rows : {1u, 2u, 3u, 6u, 12u}) {
      for (bool font : {false, true}) {
        const std::vector<std::string> note = sizeNote(columns, rows, font);
        ASSERT_FALSE(note.empty());
        std::string words;
        for (const std::string& l : note) {
          EXPECT_LE(cells(l).size(), columns) << columns << " x " << rows << ": " << l;
          words += l;
        }
        // Below 12 columns only the width of the note is checked; it may take more lines than the
        // terminal has.
        if (columns >= 12) {
          EXPECT_LE(note.size(), rows) << columns << " x " << rows;
        }
        // The note must name the smallest usable size, which depends on the font: with one the
        // text form works from 18 x 13, without one the smallest form is braille at 52 columns.
        // The lines are joined and squeezed first, so a size split by wrapping is still found.
        EXPECT_NE(squeeze(words).find(font ? "18x13" : "52x"), std::string::npos) << words;
      }
    }
  }
}

TEST(TerminalOptions, FlagsDecideFirstThenTheTerminalAndQuiet) {
  struct Case {
    bool on, off, tty, quiet, want;
  };
  // Without flags the view needs a terminal and no quiet. Either flag settles the matter whatever
  // the other two say: --terminal wins even with no terminal and quiet set.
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
  // Giving both flags has no answer in the table; the command line reports this exception as its
  // error, which BothFlagsAreRefused checks.
  EXPECT_THROW(terminalChoice(true, true), std::runtime_error);
}

TEST(TerminalKeys, BytesBecomeKeys) {
  using K = TerminalKey;
  struct Case {
    const char* what;
    std::vector<std::string> reads;  // an empty read: nothing came for a while
    std::vector<K> want;
  };
  // Several cases end in q to show that the decoder is back in step after what came before. In the
  // endless one this matters most: q could itself end an escape sequence, so it comes out as Quit
  // only if the decoder has given up on the sequence before it arrives. Backspace is listed as
  // both 0x7F and \b because terminals differ in which they send.
  const std::vector<Case> cases = {
      {"q and Q quit", {"q", "Q"}, {K::Quit, K::Quit}},
      {"arrows", {"\x1b[D\x1b[C\x1b[A\x1b[B"}, {K::Left, K::Right, K::SensorUp, K::SensorDown}},
      {"arrows in application mode", {"\x1bOD\x1bOC"}, {K::Left, K::Right}},
      {"Enter and Backspace", {"\r\n\x7f\b"}, {K::Ok, K::Ok, K::Cancel, K::Cancel}},
      {"run control", {" nsf\x0c"}, {K::Pause, K::Step, K::Screenshot, K::Pace, K::Redraw}},
      {"brick inputs", {"0123+=-bBt"},
       {K::Sensor0, K::Sensor1, K::Sensor2, K::Sensor3, K::SensorUp, K::SensorUp, K::SensorDown,
        K::BatteryDown, K::BatteryUp, K::Tone}},
      {"a sequence cut across reads", {"\x1b", "[", "C", "q"}, {K::Right, K::Quit}},
      {"modified arrows and other sequences do nothing", {"\x1b[1;5C\x1b[3~\x1b[Zq"}, {K::Quit}},
      {"other keys do nothing", {"x94 \t"}, {K::Pause}},
      {"Esc before another key is the Esc key", {"\x1bq"}, {K::Cancel, K::Quit}},
      {"Esc alone, then nothing more: the Esc key", {"\x1b", ""}, {K::Cancel}},
      {"Esc Esc [ C: the Esc key, then an arrow", {"\x1b\x1b[C"}, {K::Cancel, K::Right}},
      {"an unfinished sequence, then nothing more: dropped", {"\x1b[1;", ""}, {}},
      {"an endless sequence is dropped", {"\x1b[" + std::string(40, '1'), "q"}, {K::Quit}},
  };
  for (const Case& c : cases) {
    // A new decoder for each case, since it keeps an unfinished sequence from one read to the next
    // and would carry it into the following case.
    TerminalKeyDecoder d;
    std::vector<K> got;
    for (const std::string& r : c.reads) {
      // idle() stands for the pause that settles a pending Esc: alone it becomes the Esc key,
      // while a sequence already begun with [ is dropped.
      for (K k : r.empty() ? d.idle() : d.feed(r.data(), r.size())) got.push_back(k);
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(TerminalKeys, AButtonStaysDownWhileTheKeyRepeats) {
  using K = TerminalKey;
  // One moment on two clocks, wall and simulated seconds, since a release needs both to have moved
  // far enough. In steps that expect no button, the key is only filler and is not compared.
  struct Step {
    double wall, sim;
    bool press;      // a key arrives (else: only asked what is held)
    K key;           // the key pressed, or the button expected
    bool held;       // expected answer
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const double first = FingerPress::kFirstHold, repeat = FingerPress::kRepeatHold;
  const double minSim = FingerPress::kMinSimulated;
  // Where the simulated time jumps to 10 or 20, it is meant to be far past the minimum, so that
  // the wall clock alone decides. The end of a hold is exclusive: just before it the button is
  // down, exactly at it the button is up. The third case needs 0.05 + repeat + 0.01 to stay below
  // the first hold, so changing those constants can take away its meaning.
  const std::vector<Case> cases = {
      {"one tap: down for the first hold, then up",
       {{0, 0, true, K::Left, true},
        {first - 0.01, 10, false, K::Left, true},
        {first, 10, false, K::Left, false}}},
      {"repeats keep it down past the first hold",
       {{0, 0, true, K::Right, true},
        {0.6, 10, true, K::Right, true},
        {first + 0.01, 10, false, K::Right, true},
        {0.6 + repeat + 0.01, 10, false, K::Right, false}}},
      {"a repeat never shortens the first hold",
       {{0, 0, true, K::Ok, true},
        {0.05, 10, true, K::Ok, true},
        {0.05 + repeat + 0.01, 10, false, K::Ok, true}}},
      {"a run slower than real time keeps it down for the simulated minimum",
       {{0, 0, true, K::Cancel, true},
        {5, minSim - 0.01, false, K::Cancel, true},
        {5, minSim, false, K::Cancel, false}}},
      {"another button takes over at once, with a hold of its own",
       {{0, 0, true, K::Left, true},
        {0.5, 10, true, K::Right, true},
        {0.5 + first - 0.01, 20, false, K::Right, true},
        {0.5 + first, 20, false, K::Right, false}}},
  };
  for (const Case& c : cases) {
    FingerPress f;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // The press comes before the question at the same instant, so a step with a press also
      // checks that the button is down at once.
      if (s.press) f.press(s.key, s.wall, s.sim);
      // Starts as a key that no step expects, so an answer of true that leaves the button unset is
      // caught.
      K b = K::Quit;
      EXPECT_EQ(f.held(s.wall, s.sim, &b), s.held) << c.what << ", step " << i;
      if (s.held) {
        EXPECT_EQ(b, s.key) << c.what << ", step " << i;
      }
    }
  }
}

// --- Through the command line ---

std::string writeSpinProgram() { return test::writeProgram("terminal_spin.zor", {0xEAFFFFFE}); }

using test::cli;
using test::CliResult;

std::vector<std::unique_ptr<RunExtension>> viewAndPrint() {
  // Built afresh for each run, because the list owns its extensions and is handed over to the run.
  std::vector<std::unique_ptr<RunExtension>> ext;
  ext.push_back(makeTerminalExtension());
  ext.push_back(makeScreenPrintExtension());
  return ext;
}

// The usual terminal private modes: 1049 set and reset switches to the alternate screen and back,
// 25 set makes the cursor visible.
const std::string kEnter = "\x1b[?1049h", kLeave = "\x1b[?1049l", kShowCursor = "\x1b[?25h";
const std::string kNoFontNote = "screens are not printed";

TEST(TerminalCli, BothFlagsAreRefused) {
  const CliResult r = cli({"run", writeSpinProgram(), "--terminal", "--no-terminal"}, viewAndPrint());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zorsim: error: give --terminal or --no-terminal, not both\n");
  // Empty output means the refusal came before the view wrote its first escape sequence.
  EXPECT_EQ(r.out, "");
}

TEST(TerminalCli, ViewLeavesTheTerminalBeforeTheSummaryAndSilencesTheHeadlessPrint) {
  const std::string prog = writeSpinProgram();
  const CliResult r = cli({"run", prog, "--terminal", "--duration", "0.02"}, viewAndPrint());
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(r.out.rfind(kEnter, 0), 0u) << "starts by entering the alternate screen";
  const std::size_t leave = r.out.find(kLeave);
  ASSERT_NE(leave, std::string::npos);
  // The search starts at 1 to pass over the entry already found at 0.
  EXPECT_EQ(r.out.find(kEnter, 1), std::string::npos) << "entered once";
  EXPECT_NE(r.out.find(kShowCursor), std::string::npos);
  EXPECT_NE(r.out.find("q quit"), std::string::npos);
  EXPECT_NE(r.out.find("display off"), std::string::npos);  // the program never turns it on
  EXPECT_EQ(r.out.find(kNoFontNote), std::string::npos) << r.out;
  const std::string after = r.out.substr(leave);
  // Looked for only behind the leave sequence: text written earlier would vanish with the
  // alternate screen.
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
  // Not one escape byte may appear, so output sent to a file or a pipe stays plain text.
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
  // The printed screen starts directly behind the leave sequence, with no line break before its
  // t=. A match for a line break and t= would therefore be a second screen, and none is expected.
  const std::size_t screen = r.out.find("\nt=", leave);
  ASSERT_EQ(r.out.compare(leave + kLeave.size(), 2, "t="), 0) << r.out.substr(leave);
  EXPECT_EQ(screen, std::string::npos) << "one screen only";
  // Both searches must find the same place, so no line ends in | earlier. The view's own box does
  // not disturb this, as its sides are U+2502 and not the ASCII bar.
  EXPECT_EQ(r.out.find("|\n"), r.out.find("|\n", leave)) << "no screen before the view ends";
  std::size_t lines = 0;
  // Counts the framed lines by their closing bar; ++p moves past each match so that the next
  // search does not find it again.
  for (std::size_t p = leave; (p = r.out.find("|\n", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 8u);
}

// Asks to stop after its third slice.
struct Stopper : RunExtension {
  // The count lives in the observer, which attach() makes anew, so it starts from zero for each
  // attachment.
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
  // Three slices of 10 ms make 0.03 s, far short of the 1 s asked for: the request takes effect
  // right after the third slice, before a fourth one runs.
  EXPECT_NE(r.out.find("simulated time: 0.030000 s"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zs
