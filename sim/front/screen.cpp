/*
 * Turns panel columns into text by exact lookup. Font packs a glyph's five bytes into an integer
 * key and maps it to a character; decode() looks up each cell that way, and format() frames the
 * result for printing. drawText() goes the other way, copying glyph bytes into a panel.
 */
#include "front/screen.h"

#include <cstdio>
#include <stdexcept>

namespace zs {

Font::Font(const std::vector<uint8_t>& bytes) : bytes_(bytes) {
  if (bytes_.size() != kBytes)
    throw std::invalid_argument("font table has " + std::to_string(bytes_.size()) +
                                " bytes, expected " + std::to_string(kBytes) +
                                " (96 glyphs of 5 columns)");
  // From the highest code down, so that the lowest code of identical glyphs stays.
  for (unsigned i = kGlyphs; i-- > 0;)
    byGlyph_[key(&bytes_[i * kGlyphWidth])] = static_cast<char>(kFirstCode + i);
}

// Column i fills bits 8i to 8i+7, so different glyphs never share a key: columns 1, 2, 0, 0, 0
// give 0x0201.
uint64_t Font::key(const uint8_t* c) {
  uint64_t k = 0;
  for (unsigned i = 0; i < kGlyphWidth; ++i) k |= static_cast<uint64_t>(c[i]) << (8 * i);
  return k;
}

char Font::match(const uint8_t* columns) const {
  auto it = byGlyph_.find(key(columns));
  return it == byGlyph_.end() ? kUnknownCell : it->second;
}

const uint8_t* Font::glyph(unsigned code) const {
  // Code 65 starts at byte (65 - 32) * 5 = 165.
  if (code < kFirstCode || code >= kFirstCode + kGlyphs) code = kFirstCode;
  return &bytes_[(code - kFirstCode) * kGlyphWidth];
}

ScreenText decode(const Panel& panel, const Font& font) {
  ScreenText out;
  for (unsigned y = 0; y < kScreenLines; ++y) {
    out[y].resize(kScreenColumns);
    for (unsigned x = 0; x < kScreenColumns; ++x)
      out[y][x] = font.match(&panel[y][x * kCellWidth]);
  }
  return out;
}

// Checks and indexes the whole font on every call; keep a Font when decoding repeatedly.
ScreenText decode(const Panel& panel, const std::vector<uint8_t>& fontBytes) {
  return decode(panel, Font(fontBytes));
}

void drawText(Panel& panel, const Font& font, const std::vector<std::string>& lines) {
  for (unsigned y = 0; y < lines.size() && y < kScreenLines; ++y) {
    const std::string& line = lines[y];
    for (unsigned x = 0; x < line.size() && x < kScreenColumns; ++x) {
      const uint8_t* g = font.glyph(static_cast<unsigned char>(line[x]));
      // The cell's sixth column keeps whatever it held before.
      for (unsigned i = 0; i < kGlyphWidth; ++i) panel[y][x * kCellWidth + i] = g[i];
    }
  }
}

std::string format(double timeSeconds, const ScreenText& lines) {
  char head[64];
  std::snprintf(head, sizeof head, "t=%.6f s\n", timeSeconds);
  std::string out = head;
  for (const std::string& line : lines) {
    out += '|';
    for (char c : line) {
      // Substitutes take two or three UTF-8 bytes, so a line's byte length can exceed its cell
      // count.
      if (c == Font::kUnknownCell) out += "\u00B7";
      else if (c == '\x7F') out += "\u2190";
      else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 127)
        out += "\u00B7";
      else out += c;
    }
    out += "|\n";
  }
  return out;
}

}  // namespace zs
