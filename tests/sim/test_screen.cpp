// The screen decoder and the headless screen print, with a synthetic font in the firmware's
// format (every glyph distinct, except '~' drawn like '"' as in the firmware's own table).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "board/lcd.h"
#include "core/elf.h"
#include "front/screen.h"
#include "front/screen_output.h"
#include "test_font.h"

using namespace zs;

namespace {

using test::testFont;

std::string pad(const std::string& s) { return s + std::string(16 - s.size(), ' '); }

TEST(ScreenDecode, DrawnTextDecodesBack) {
  Font font(testFont());
  std::vector<std::string> lines = {"Hello, world!", "0123456789ABCDEF", "", "p~q", "x\x7F"};
  Panel panel{};
  drawText(panel, font, lines);
  // Ink outside the glyph columns (spacing column, columns 96-99) does not disturb a cell.
  panel[0][5] = 0xFF;
  panel[1][97] = 0xFF;
  ScreenText text = decode(panel, font);
  EXPECT_EQ(text[0], pad("Hello, world!"));
  EXPECT_EQ(text[1], "0123456789ABCDEF");
  EXPECT_EQ(text[2], pad(""));
  EXPECT_EQ(text[3], pad("p\"q"));  // identical glyphs: the lower code
  EXPECT_EQ(text[4], pad("x\x7F"));
  for (unsigned y = 5; y < 8; ++y) EXPECT_EQ(text[y], pad("")) << y;
}

TEST(ScreenDecode, UnmatchedCellsShowThePlaceholder) {
  Font font(testFont());
  Panel panel{};
  drawText(panel, font, {"ABC"});
  panel[0][6] ^= 0x01;   // 'B' with one pixel off
  panel[2][90] = 0x80;   // a stray pixel in cell 15 of line 2
  ScreenText text = decode(panel, font);
  EXPECT_EQ(text[0], pad(std::string("A") + Font::kUnknownCell + "C"));
  EXPECT_EQ(text[2], std::string(15, ' ') + Font::kUnknownCell);
}

TEST(ScreenDecode, FontTableMustHaveNinetySixGlyphs) {
  EXPECT_THROW(Font(std::vector<uint8_t>(479)), std::invalid_argument);
  EXPECT_THROW(decode(Panel{}, std::vector<uint8_t>{}), std::invalid_argument);
}

TEST(ScreenFont, ReadFromTheProgramsElfFileOrAClearError) {
  struct Case { std::string elf; std::string error; };  // error "": the table is read
  const Case cases[] = {
      {std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf", ""},
      {std::string(ZOR_PROGRAMS_DIR) + "/example_spin.elf", "has no symbol font_data"},
      // 480 bytes from this address run past 2^32: outside every segment, not wrapped into one.
      {std::string(ZOR_PROGRAMS_DIR) + "/screen_font_wrap.elf", "lies outside the loaded data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elf);
    const ElfImage elf(c.elf);
    if (c.error.empty()) {
      EXPECT_EQ(fontFromElf(elf).size(), Font::kBytes);
      continue;
    }
    try {
      fontFromElf(elf);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(ScreenFormat, TimeLineThenFramedLines) {
  ScreenText text;
  text.fill(pad(""));
  text[0] = pad("ABC");
  text[7] = std::string("<\x7F") + Font::kUnknownCell + std::string(13, 'z');
  std::string out = format(1.5, text);
  std::string expected = "t=1.500000 s\n|ABC             |\n";
  for (int i = 1; i < 7; ++i) expected += "|                |\n";
  expected += "|<\u2190\u00B7zzzzzzzzzzzzz|\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
