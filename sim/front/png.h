// Screenshots of the panel as PNG files (libpng), and reading them back. Each panel pixel is
// a square of `scale` x `scale` image pixels: ink dark green-black on a grey-green
// background, like the unlit panel. With `grid`, the right column and bottom row of every
// background square are drawn a shade darker, which shows the pixel grid (from scale 3 up).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "board/lcd.h"

namespace zs {

struct PngOptions {
  unsigned scale = 4;  // 1..kMaxScale
  bool grid = false;
};

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kPngInk{0x1E, 0x26, 0x1C};
constexpr Rgb kPngBackground{0x9C, 0xAC, 0x8A};
constexpr Rgb kPngGrid{0x8C, 0x9B, 0x7B};
constexpr unsigned kPngMaxScale = 32;

// Throws std::invalid_argument for a scale outside 1..kPngMaxScale and std::runtime_error
// (naming the file and the cause) when the file cannot be written.
void writePanelPng(const std::string& path, const Panel& panel, const PngOptions& options = {});

// The same screenshot as PNG file bytes, in memory. Throws like writePanelPng.
std::vector<uint8_t> encodePanelPng(const Panel& panel, const PngOptions& options = {});

// Reads a screenshot back into panel memory: any PNG whose size is (100 x s) x (64 x s);
// a pixel is ink where the centre of its square is darker than halfway between ink and
// background. Throws std::runtime_error naming the file and the cause.
Panel readPanelPng(const std::string& path);

}  // namespace zs
