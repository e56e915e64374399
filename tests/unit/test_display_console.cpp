// Text console: cursor movement and wrapping, glyph placement, the number routines and the font.
// The screen is read back by matching each cell's five glyph columns against font_data, the way
// the virtual brick reads the panel.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "display.h"

namespace {

// The font tests below back this up: only '$', '&' and 'p' may set bit 7, as 0xA5 does, and
// FixedGlyphsAreExact pins those three to other columns.
constexpr uint8_t SENTINEL = 0xA5;  // a cell filled with it matches no glyph
// A drawn '?' reads back the same way, so text checked through line() must not contain one.
constexpr char UNKNOWN = '?';       // a cell that matches no glyph

// The character whose glyph is in cell (x, y), or UNKNOWN. Where two glyphs are equal ('"' and
// '~') the lower code wins.
char cellChar(unsigned x, unsigned y) {
  // Cells are six columns apart, so x = 3 starts at column 18. The five glyph columns are compared
  // and the sixth, the spacing column, is ignored here.
  const uint8_t* cell = &framebuffer[y][DISPLAY_CELL_WIDTH * x];
  for (unsigned i = 0; i < FONT_GLYPHS; ++i) {
    if (std::memcmp(cell, font_data[i], FONT_GLYPH_WIDTH) == 0) {
      return static_cast<char>(FONT_FIRST_CODE + i);
    }
  }
  return UNKNOWN;
}

// The result has one character per text column, so an expected string must cover all 16 cells,
// with '?' for those not drawn.
std::string line(unsigned y) {
  std::string s;
  for (unsigned x = 0; x < DISPLAY_TEXT_COLUMNS; ++x) s += cellChar(x, y);
  return s;
}

class Console : public ::testing::Test {
 protected:
  // The fill is non-zero so that a blank that was drawn (' ') can be told from a cell that was
  // never written ('?'). Tests that loop over cases call this again to start each pass from the
  // same screen and cursor.
  void SetUp() override {
    std::memset(framebuffer, SENTINEL, sizeof framebuffer);
    cursor = display_cursor_t{0, 0, 0};
  }
  // Assigns the whole cursor, because displayCursorSetPosition leaves ignore_lf as it was and
  // could not set up that part of a case.
  void place(uint8_t x, uint8_t y, uint32_t ignore_lf) {
    cursor = display_cursor_t{x, y, ignore_lf};
  }
  // ignore_lf is compared as a truth value, so a non-zero value other than 1 also counts as set.
  void expectCursor(unsigned x, unsigned y, uint32_t ignore_lf) {
    EXPECT_EQ(cursor.x, x);
    EXPECT_EQ(cursor.y, y);
    EXPECT_EQ(cursor.ignore_lf != 0, ignore_lf != 0);
  }
};

const std::string UNTOUCHED(16, UNKNOWN);

// ---------------------------------------------------------------------------------------------
// Cursor and wrap rules

struct CursorCase {
  const char* what;
  uint8_t x, y;
  uint32_t ignore_lf;
  const char* text;
  unsigned end_x, end_y;
  uint32_t end_ignore_lf;
  // Each entry is a line number and its full 16-cell content; an empty list means the case checks
  // the cursor alone.
  std::vector<std::pair<unsigned, std::string>> lines;  // lines expected afterwards
};

class CursorRules : public Console, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(CursorRules, MovesAndDrawsAsSpecified) {
  const CursorCase& c = GetParam();
  place(c.x, c.y, c.ignore_lf);
  displayString(c.text);
  expectCursor(c.end_x, c.end_y, c.end_ignore_lf);
  for (const auto& [y, text] : c.lines) EXPECT_EQ(line(y), text) << "line " << y;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CursorRules,
    ::testing::Values(
        CursorCase{"17 characters wrap once", 0, 0, 0, "ABCDEFGHIJKLMNOPQ", 1, 1, 0,
                   {{0, "ABCDEFGHIJKLMNOP"}, {1, "Q???????????????"}, {2, UNTOUCHED}}},
        CursorCase{"16 characters then a line feed give one break", 0, 0, 0,
                   "ABCDEFGHIJKLMNOP\n", 0, 1, 0, {{0, "ABCDEFGHIJKLMNOP"}, {1, UNTOUCHED}}},
        CursorCase{"a second line feed after them breaks again", 0, 0, 0,
                   "ABCDEFGHIJKLMNOP\n\n", 0, 2, 0, {{1, UNTOUCHED}, {2, UNTOUCHED}}},
        CursorCase{"a character after the wrap re-arms the line feed", 0, 0, 0,
                   "ABCDEFGHIJKLMNOPQ\n", 0, 2, 0, {{1, "Q???????????????"}}},
        CursorCase{"line feed mid-line", 3, 2, 0, "ab\ncd", 2, 3, 0,
                   {{2, "???ab???????????"}, {3, "cd??????????????"}}},
        CursorCase{"line feed on line 7 goes to the top", 5, 7, 0, "\n", 0, 0, 0, {}},
        CursorCase{"and drawing continues over line 0", 5, 7, 0, "\nXY", 2, 0, 0,
                   {{0, "XY??????????????"}}},
        CursorCase{"16th character on line 7 wraps to the top", 15, 7, 0, "Z", 0, 0, 1,
                   {{7, "???????????????Z"}, {0, UNTOUCHED}}},
        CursorCase{"the wrap to the top swallows one line feed", 15, 7, 0, "Z\n", 0, 0, 0, {}},
        CursorCase{"carriage return draws a blank cell", 0, 4, 0, "A\rB", 3, 4, 0,
                   {{4, "A B?????????????"}}},
        CursorCase{"tab and other control codes draw blanks", 0, 4, 0, "\t\x01\x1F", 3, 4, 0,
                   {{4, "   ?????????????"}}},
        CursorCase{"empty string changes nothing", 9, 5, 1, "", 9, 5, 1, {{5, UNTOUCHED}}},
        CursorCase{"a set ignore_lf swallows the first line feed only", 4, 6, 1, "\n\n", 0, 7,
                   0, {}},
        CursorCase{"a drawn character clears ignore_lf", 4, 6, 1, "k\n", 0, 7, 0,
                   {{6, "????k???????????"}}}),
    [](const ::testing::TestParamInfo<CursorCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(Console, ClearBlanksEverythingAndHomesButKeepsIgnoreLf) {
  place(15, 3, 0);
  displayString("W");  // wraps: ignore_lf set
  displayClear();
  // Goes over raw columns instead of cells, so the spacing columns and the four columns right of
  // the text, which drawing leaves alone, must be cleared too.
  for (unsigned p = 0; p < LCD_PAGES; ++p) {
    for (unsigned c = 0; c < LCD_COLUMNS; ++c) ASSERT_EQ(framebuffer[p][c], 0) << p << "," << c;
  }
  expectCursor(0, 0, 1);
  displayString("\nA");  // the line feed is still swallowed
  expectCursor(1, 0, 0);
}

// The wrap sets ignore_lf at (0, 1). The flag survives the jump to (3, 5), where the line feed
// clears it without moving the cursor.
TEST_F(Console, SetPositionKeepsIgnoreLf) {
  place(15, 0, 0);
  displayString("W");
  displayCursorSetPosition(3, 5);
  expectCursor(3, 5, 1);
  displayString("\n");
  expectCursor(3, 5, 0);
}

// A cursor put off the screen must not draw outside its cell grid (a cell at x = 16 would land
// on columns 96-100, the last one being the next page's first column; y = 8 is past the buffer).
TEST_F(Console, OffScreenCursorDrawsNothingAndComesBack) {
  struct Case {
    uint8_t x, y;
    unsigned end_x, end_y;
  };
  for (const Case c : {Case{16, 0, 0, 1}, Case{0, 8, 1, 0}, Case{200, 200, 0, 0}}) {
    // Without a fresh fill, the 'N' drawn by the previous pass would fail the sentinel check.
    SetUp();
    displayCursorSetPosition(c.x, c.y);
    displayString("M");
    for (unsigned p = 0; p < LCD_PAGES; ++p) {
      for (unsigned col = 0; col < LCD_COLUMNS; ++col) {
        ASSERT_EQ(framebuffer[p][col], SENTINEL) << int(c.x) << "," << int(c.y);
      }
    }
    EXPECT_EQ(cursor.x, c.end_x) << int(c.x) << "," << int(c.y);
    EXPECT_EQ(cursor.y, c.end_y) << int(c.x) << "," << int(c.y);
    displayString("N");  // back on the screen: drawn normally
    EXPECT_EQ(cellChar(c.end_x, c.end_y), 'N');
  }
}

// ---------------------------------------------------------------------------------------------
// Glyph placement

TEST_F(Console, FullScreenWritesGlyphColumnsOnly) {
  // 128 cells, every printable code once, then the remaining cells from the start again.
  std::string text;
  // The codes start at the space, so the text holds neither a NUL, which would end it early, nor a
  // line feed, which would move the cursor.
  for (unsigned i = 0; i < DISPLAY_TEXT_COLUMNS * DISPLAY_TEXT_LINES; ++i) {
    text += static_cast<char>(FONT_FIRST_CODE + i % FONT_GLYPHS);
  }
  displayString(text.c_str());
  expectCursor(0, 0, 1);  // the last cell wrapped to the top
  for (unsigned y = 0; y < DISPLAY_TEXT_LINES; ++y) {
    for (unsigned x = 0; x < DISPLAY_TEXT_COLUMNS; ++x) {
      const unsigned code = static_cast<uint8_t>(text[y * DISPLAY_TEXT_COLUMNS + x]);
      const uint8_t* cell = &framebuffer[y][DISPLAY_CELL_WIDTH * x];
      // Compares with the expected glyph directly, since cellChar would report '~' as '"' and
      // could not tell '?' from a mismatch.
      EXPECT_EQ(std::memcmp(cell, font_data[code - FONT_FIRST_CODE], FONT_GLYPH_WIDTH), 0)
          << "cell " << x << "," << y;
      EXPECT_EQ(cell[FONT_GLYPH_WIDTH], SENTINEL) << "spacing column of cell " << x << "," << y;
    }
    // The 16 cells of six columns end at column 95; columns 96 to 99 belong to no cell and must
    // stay untouched.
    for (unsigned col = DISPLAY_TEXT_COLUMNS * DISPLAY_CELL_WIDTH; col < LCD_COLUMNS; ++col) {
      EXPECT_EQ(framebuffer[y][col], SENTINEL) << "column " << col << " of page " << y;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers

struct NumberCase {
  const char* what;
  std::function<void()> draw;
  // Also gives the expected width: the cursor must end at this string's length.
  const char* shown;
};

class Numbers : public Console, public ::testing::WithParamInterface<NumberCase> {};

// The cells after the number must still hold the sentinel, which rules out padding on the right;
// leading blanks or zeros would show up in the text itself.
TEST_P(Numbers, DrawAtNaturalWidth) {
  const NumberCase& c = GetParam();
  place(0, 3, 0);
  c.draw();
  const std::string shown = c.shown;
  EXPECT_EQ(line(3), shown + std::string(16 - shown.size(), UNKNOWN));
  expectCursor(static_cast<unsigned>(shown.size()), 3, 0);
}

// Zero must still draw one digit, and 0x10000000 must keep the zeros after its first digit.
// INT32_MIN has no positive counterpart in 32 bits, so a routine that simply negates its argument
// as a signed value would overflow there.
INSTANTIATE_TEST_SUITE_P(
    Limits, Numbers,
    ::testing::Values(
        NumberCase{"hex 0", [] { displayHex(0); }, "0"},
        NumberCase{"hex 0x13FF00", [] { displayHex(0x13FF00u); }, "13FF00"},
        NumberCase{"hex all digits", [] { displayHex(0x89ABCDEFu); }, "89ABCDEF"},
        NumberCase{"hex max", [] { displayHex(0xFFFFFFFFu); }, "FFFFFFFF"},
        NumberCase{"hex top nibble", [] { displayHex(0x10000000u); }, "10000000"},
        NumberCase{"uint 0", [] { displayUInt(0); }, "0"},
        NumberCase{"uint 10", [] { displayUInt(10); }, "10"},
        NumberCase{"uint max", [] { displayUInt(4294967295u); }, "4294967295"},
        NumberCase{"int 0", [] { displayInt(0); }, "0"},
        NumberCase{"int -1", [] { displayInt(-1); }, "-1"},
        NumberCase{"int min", [] { displayInt(INT32_MIN); }, "-2147483648"},
        NumberCase{"int max", [] { displayInt(INT32_MAX); }, "2147483647"},
        NumberCase{"int -10", [] { displayInt(-10); }, "-10"}),
    [](const ::testing::TestParamInfo<NumberCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(Console, NumbersWrapLikeText) {
  place(12, 2, 0);
  displayUInt(4294967295u);
  EXPECT_EQ(line(2).substr(12), "4294");
  EXPECT_EQ(line(3), "967295??????????");
  expectCursor(6, 3, 0);
}

// The first number takes 11 cells and the 7 replaces just the minus sign. Whoever redraws a
// shorter number has to blank the rest.
TEST_F(Console, ShortNumberLeavesTheLongerOnesTail) {
  displayInt(-2147483648);
  displayCursorSetPosition(0, 0);
  displayInt(7);
  EXPECT_EQ(line(0), "72147483648?????");
}

// ---------------------------------------------------------------------------------------------
// The font table

TEST(Font, FixedGlyphsAreExact) {
  struct Glyph {
    unsigned code;
    uint8_t cols[5];
  };
  // Bytes are columns from left to right, with bit 0 at the top. In '!', 0x5F sets bits 0 to 4 and
  // bit 6: a stroke, a gap, then the dot.
  const Glyph fixed[] = {
      {' ', {0x00, 0x00, 0x00, 0x00, 0x00}}, {'!', {0x00, 0x00, 0x5F, 0x00, 0x00}},
      {'$', {0x55, 0xAA, 0x55, 0xAA, 0x55}}, {'&', {0xAA, 0x55, 0xAA, 0x55, 0xAA}},
      {'0', {0x3E, 0x51, 0x49, 0x45, 0x3E}}, {'A', {0x7E, 0x09, 0x09, 0x09, 0x7E}},
      {'p', {0xFC, 0x14, 0x14, 0x14, 0x08}}, {'~', {0x00, 0x07, 0x00, 0x07, 0x00}},
      {'"', {0x00, 0x07, 0x00, 0x07, 0x00}}, {127, {0x08, 0x1C, 0x2A, 0x08, 0x08}},
  };
  for (const Glyph& g : fixed) {
    for (unsigned i = 0; i < 5; ++i) {
      EXPECT_EQ(font_data[g.code - FONT_FIRST_CODE][i], g.cols[i])
          << "code " << g.code << " column " << i;
    }
  }
}

// This is what lets cellChar identify a character by its glyph. Since b is always above a, each
// pair is compared once, and '"' (34) with '~' (126) is met in that order. That pair must stay
// equal; a difference fails too.
TEST(Font, GlyphsTellCharactersApart) {
  for (unsigned a = 0; a < FONT_GLYPHS; ++a) {
    for (unsigned b = a + 1; b < FONT_GLYPHS; ++b) {
      const bool same = std::memcmp(font_data[a], font_data[b], FONT_GLYPH_WIDTH) == 0;
      const bool allowed = a + FONT_FIRST_CODE == '"' && b + FONT_FIRST_CODE == '~';
      EXPECT_EQ(same, allowed) << "codes " << a + FONT_FIRST_CODE << " and "
                               << b + FONT_FIRST_CODE;
    }
  }
}

// Bit 7 is the lowest pixel row of a page, so leaving it clear keeps a gap to the text line below.
// The check works both ways: the three listed glyphs must use the row.
TEST(Font, OnlyDescenderAndFillsUseTheBottomRow) {
  const std::set<unsigned> use_bit7 = {'$', '&', 'p'};
  for (unsigned i = 0; i < FONT_GLYPHS; ++i) {
    bool bit7 = false;
    bool empty = true;
    for (unsigned c = 0; c < FONT_GLYPH_WIDTH; ++c) {
      bit7 = bit7 || (font_data[i][c] & 0x80);
      empty = empty && font_data[i][c] == 0;
    }
    const unsigned code = i + FONT_FIRST_CODE;
    EXPECT_EQ(bit7, use_bit7.count(code) == 1) << "code " << code;
    EXPECT_EQ(empty, code == ' ') << "code " << code;  // every other glyph shows something
  }
}

// Codes the font does not cover draw the blank glyph and advance; nothing reads past the table.
TEST_F(Console, UncoveredCodesDrawBlank) {
  // Starts at 1 because a zero would end the string. Codes from 128 up become negative where char
  // is signed, so the lookup must not index the table with them directly.
  for (unsigned code = 1; code < 256; ++code) {
    if (code == '\n' || (code >= FONT_FIRST_CODE && code <= FONT_LAST_CODE)) continue;
    // Compares addresses, not contents: the lookup must return the table's first entry itself.
    const uint8_t* glyph = _lcdCharToFont(static_cast<char>(code));
    EXPECT_EQ(glyph, font_data[0]) << "code " << code;
    SetUp();
    const char text[2] = {static_cast<char>(code), 0};
    displayString(text);
    EXPECT_EQ(line(0), " " + std::string(15, UNKNOWN)) << "code " << code;
    expectCursor(1, 0, 0);
  }
}

}  // namespace
