// Reads the text on the panel back: each text line is one page, each character cell 6
// columns wide (5 glyph columns and a spacing column), 16 cells per line. A cell is matched
// against the firmware's font; the spacing column and columns 96-99 are not looked at.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/lcd.h"

namespace zs {

constexpr unsigned kScreenLines = kPanelPages;
constexpr unsigned kScreenColumns = 16;
constexpr unsigned kCellWidth = 6;
constexpr unsigned kGlyphWidth = 5;
using ScreenText = std::array<std::string, kScreenLines>;

// The font table: glyphs for the codes 32..127, 5 column bytes each, bit 0 at the top.
class Font {
 public:
  static constexpr unsigned kFirstCode = 32;
  static constexpr unsigned kGlyphs = 96;
  static constexpr std::size_t kBytes = kGlyphs * kGlyphWidth;
  // What decode() gives for a cell that matches no glyph: ASCII SUB, outside the font's
  // codes. format() shows it as a middle dot.
  static constexpr char kUnknownCell = '\x1A';

  // Throws std::invalid_argument unless `bytes` holds exactly kBytes bytes.
  explicit Font(const std::vector<uint8_t>& bytes);

  // The character whose glyph is exactly these 5 columns (the lowest code where several
  // glyphs are identical), or kUnknownCell.
  char match(const uint8_t* columns) const;
  // The 5 columns of a code in 32..127.
  const uint8_t* glyph(unsigned code) const;

 private:
  static uint64_t key(const uint8_t* columns);
  std::vector<uint8_t> bytes_;
  std::unordered_map<uint64_t, char> byGlyph_;
};

// The 8 lines of 16 characters on the panel. Codes are the font's (32..127), or
// Font::kUnknownCell.
ScreenText decode(const Panel& panel, const Font& font);
ScreenText decode(const Panel& panel, const std::vector<uint8_t>& fontBytes);

// Draws text into a panel the way the firmware's console does (for tests and previews):
// cell x of line y gets the glyph in columns 6x..6x+4 of page y. Codes outside 32..127 draw
// the space glyph. Lines longer than 16 characters and lines past 8 are cut off.
void drawText(Panel& panel, const Font& font, const std::vector<std::string>& lines);

// The headless screen print: a line "t=<seconds> s" with the simulated time, then the 8
// lines, each framed by '|'. Code 127 (the font's left arrow) is shown as U+2190 and unknown
// cells as U+00B7, both in UTF-8; every line ends in '\n'.
std::string format(double timeSeconds, const ScreenText& lines);

}  // namespace zs
