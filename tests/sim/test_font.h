// A font table for decoder and screenshot tests: every glyph distinct (all eight rows used)
// except '~', which repeats '"' as the firmware's font does.
#pragma once
#include <cstdint>
#include <vector>

#include "front/screen.h"

namespace zs::test {

inline std::vector<uint8_t> testFont() {
  std::vector<uint8_t> f(Font::kBytes);
  for (unsigned code = 33; code < 128; ++code) {
    uint8_t* g = &f[(code - 32) * 5];
    g[0] = static_cast<uint8_t>(code);  // unique per code
    g[1] = static_cast<uint8_t>(code ^ 0x55);
    g[2] = static_cast<uint8_t>(~code);  // bit 7 set: the bottom row too
    g[3] = static_cast<uint8_t>(code * 3);
    g[4] = static_cast<uint8_t>(code >> 1);
  }
  for (unsigned i = 0; i < 5; ++i) f[('~' - 32) * 5 + i] = f[('"' - 32) * 5 + i];
  return f;
}

}  // namespace zs::test
