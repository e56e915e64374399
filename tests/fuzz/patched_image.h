// The damaged flash images of the flash reader targets. A 256 KiB image does not fit a fuzz
// input, so the input is a base image and patches to it:
//   byte 0: the base (even: erased flash; odd: an image of four files written by the writer:
//           a linear program, a file starting inside its first sector, one ending on a sector
//           end, one long enough for continuation pages)
//   then records: 3 bytes little-endian offset (modulo 256 KiB), 1 byte length n, n bytes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/flashfs.h"
#include "host/loader.h"

namespace fuzz {

inline const std::vector<uint8_t>& writtenImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> program(16 + 4 * 100, 0);
    std::memcpy(program.data(), "ZORBINARY", 9);
    program[12] = zs::program::kEntryOffset;
    std::vector<zs::FlashFile> files(4);
    files[0] = {"prog.zor", program, true, 0};
    files[1] = {"foo.bar", std::vector<uint8_t>(600, 'a'), false, 128};
    files[2] = {"data.txt", std::vector<uint8_t>(512, 'b'), false, 0};
    files[3] = {"long.bin", std::vector<uint8_t>(130000), false, 0};
    for (std::size_t i = 0; i < files[3].data.size(); ++i)
      files[3].data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return zs::buildFlashImage(files);
  }();
  return image;
}

// The image an input describes (size > 0).
inline std::vector<uint8_t> patchedImage(const uint8_t* data, std::size_t size) {
  constexpr uint32_t kSize = zs::flashfs::kFlashSize;
  std::vector<uint8_t> image = data[0] & 1 ? writtenImage() : std::vector<uint8_t>(kSize, 0xFF);
  for (std::size_t at = 1; at + 4 <= size;) {
    const uint32_t off = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % kSize;
    const std::size_t n = std::min<std::size_t>(data[at + 3], size - at - 4);
    at += 4;
    for (std::size_t k = 0; k < n; ++k) image[(off + k) % kSize] = data[at + k];
    at += n;
  }
  return image;
}

}  // namespace fuzz
