// The flash image reader over damaged images, as `zorsim flash list|cat` and
// `zorsim run --flash IMAGE --program NAME` use it. A 256 KiB image does not fit a fuzz input,
// so the input is a base image and patches to it:
//   byte 0: the base (even: erased flash; odd: an image of four files written by the writer)
//   then records: 3 bytes little-endian offset (modulo 256 KiB), 1 byte length n, n bytes.
// A damaged image gives a FlashError or a ProgramError; no read leaves the image, no read of a
// file returns more than its header's DataSize.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace {

std::vector<uint8_t> programFile(std::size_t words) {
  std::vector<uint8_t> f(16 + 4 * words, 0);
  std::memcpy(f.data(), "ZORBINARY", 9);
  f[12] = zs::program::kEntryOffset;
  return f;
}

// Files that reach every part of the layout: a linear program, a file starting inside its
// first sector, one ending on a sector end, one long enough for continuation pages.
const std::vector<uint8_t>& writtenImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<zs::FlashFile> files(4);
    files[0] = {"prog.zor", programFile(100), true, 0};
    files[1] = {"offset.txt", std::vector<uint8_t>(600, 'a'), false, 128};
    files[2] = {"sector.txt", std::vector<uint8_t>(512, 'b'), false, 0};
    files[3] = {"long.bin", std::vector<uint8_t>(130000), false, 0};
    for (std::size_t i = 0; i < files[3].data.size(); ++i)
      files[3].data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return zs::buildFlashImage(files);
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zs::flashfs;
  if (size == 0) return 0;
  std::vector<uint8_t> image =
      data[0] & 1 ? writtenImage() : std::vector<uint8_t>(kFlashSize, 0xFF);
  for (std::size_t at = 1; at + 4 <= size;) {
    const uint32_t off = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % kFlashSize;
    const std::size_t n = std::min<std::size_t>(data[at + 3], size - at - 4);
    at += 4;
    for (std::size_t k = 0; k < n; ++k) image[(off + k) % kFlashSize] = data[at + k];
    at += n;
  }

  const zs::FlashReader flash(std::move(image));
  std::vector<zs::FileInfo> files;
  try {
    files = flash.list();
  } catch (const zs::FlashError&) {
    return 0;
  }
  for (const zs::FileInfo& fi : files) {
    FUZZ_CHECK(fi.name.size() <= 20, "name of %zu bytes", fi.name.size());
    try {
      const std::vector<uint8_t> bytes = flash.readAll(fi.index);
      FUZZ_CHECK(bytes.size() <= fi.dataSize, "read %zu bytes of a %u-byte file", bytes.size(),
                 fi.dataSize);
    } catch (const zs::FlashError&) {
    }
    const int found = flash.findFile(fi.name);
    FUZZ_CHECK(found >= 0 && found <= fi.index, "'%s' (entry %d) found at %d", fi.name.c_str(),
               fi.index, found);
    try {
      const zs::ProgramLocation p = zs::locateProgram(flash, fi.name);
      FUZZ_CHECK(p.address >= kFlashBase && uint64_t{p.address} - kFlashBase + p.length <= kFlashSize,
                 "program at 0x%08X, %u bytes, outside the flash", p.address, p.length);
    } catch (const zs::ProgramError&) {
    } catch (const zs::FlashError&) {
    }
  }
  return 0;
}
