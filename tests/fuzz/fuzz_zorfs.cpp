// The firmware's flash file reader over damaged flash images, on the host. The input is a base
// image and patches to it, as for the virtual brick's reader (fuzz_flash_reader.cpp):
//   byte 0: the base (even: erased flash; odd: an image of four files written by the writer)
//   then records: 3 bytes little-endian offset (modulo 256 KiB), 1 byte length n, n bytes.
// Every file is listed, looked up by name and read to its end in uneven pieces. The reader
// must never ask for a byte outside the flash, never read more than DataSize (nor more than
// the flash holds), never touch the caller's buffer past what it read, and wherever the
// virtual brick's reader reads a file without finding damage, read the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_bus.h"
#include "fake_flash.h"
#include "fuzz_check.h"
#include "host/flashfs.h"
#include "zorfs.h"

namespace {

std::vector<uint8_t> programFile(std::size_t words) {
  std::vector<uint8_t> f(16 + 4 * words, 0);
  std::memcpy(f.data(), "ZORBINARY", 9);
  f[12] = 0x30;
  return f;
}

const std::vector<uint8_t>& writtenImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<zs::FlashFile> files(4);
    files[0] = {"prog.zor", programFile(100), true, 0};
    files[1] = {"foo.bar", std::vector<uint8_t>(600, 'a'), false, 128};
    files[2] = {"data.txt", std::vector<uint8_t>(512, 'b'), false, 0};
    files[3] = {"long.bin", std::vector<uint8_t>(130000), false, 0};
    for (std::size_t i = 0; i < files[3].data.size(); ++i)
      files[3].data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return zs::buildFlashImage(files);
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fake::reset();
  std::vector<uint8_t> image =
      data[0] & 1 ? writtenImage() : std::vector<uint8_t>(fake::kFlashSize, 0xFF);
  for (std::size_t at = 1; at + 4 <= size;) {
    const uint32_t off = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % fake::kFlashSize;
    const std::size_t n = std::min<std::size_t>(data[at + 3], size - at - 4);
    at += 4;
    for (std::size_t k = 0; k < n; ++k) image[(off + k) % fake::kFlashSize] = data[at + k];
    at += n;
  }
  fake::loadFlash(image);
  const zs::FlashReader hostReader(image);

  std::vector<uint8_t> buffer;
  for (int32_t i = zorfsIteratorNext(-1); i != ZORFS_END; i = zorfsIteratorNext(i)) {
    FUZZ_CHECK(i >= 0 && i < ZORFS_FILE_ENTRIES, "iterator gave %d", i);
    const uint8_t* name = zorfsGetName(i);
    const std::size_t nameLength = strnlen(reinterpret_cast<const char*>(name), 20);
    FUZZ_CHECK(nameLength < 20, "a name of 20 bytes or more");
    if (nameLength > 0) {
      const int32_t found = zorfsFindFile(name);
      FUZZ_CHECK(found >= 0 && found <= i, "file %d found as %d", i, found);
    }

    // Read in pieces of 1, 2, ... 64 bytes, with a marker after each piece.
    zorfs_handle_t h;
    zorfsOpenRead(i, &h);
    const uint32_t limit = std::min(zorfsGetDataSize(i), fake::kFlashSize);
    buffer.clear();
    uint8_t piece[65];
    for (uint32_t want = 1;; want = want % 64 + 1) {
      std::memset(piece, 0xA5, sizeof piece);
      const uint32_t before = h.pos;
      zorfsRead(&h, piece, want);
      const uint32_t got = h.pos - before;
      FUZZ_CHECK(got <= want, "read %u bytes for %u", got, want);
      for (uint32_t k = got; k < sizeof piece; ++k)
        FUZZ_CHECK(piece[k] == 0xA5, "byte %u of the buffer written past the %u read", k, got);
      buffer.insert(buffer.end(), piece, piece + got);
      if (got < want) break;
    }
    FUZZ_CHECK(buffer.size() <= limit, "file %d: %zu bytes read, DataSize %u", i, buffer.size(),
               zorfsGetDataSize(i));

    const uint32_t header = image[0x3FF00 + 4 * i] | image[0x3FF01 + 4 * i] << 8 |
                            image[0x3FF02 + 4 * i] << 16 |
                            static_cast<uint32_t>(image[0x3FF03 + 4 * i]) << 24;
    const bool headerWhole = header % 4 == 0 && header >= fake::kFlashBase &&
                             header - fake::kFlashBase <= fake::kFlashSize - 1020;
    if (!headerWhole) continue;
    try {
      const std::vector<uint8_t> expected = hostReader.readAll(i);
      FUZZ_CHECK(buffer == expected, "file %d: %zu bytes read, the virtual brick reads %zu%s", i,
                 buffer.size(), expected.size(),
                 buffer.size() == expected.size() ? " (different bytes)" : "");
    } catch (const zs::FlashError&) {
      // Damage the virtual brick's reader refuses; the firmware's ends its read there.
    }
  }
  FUZZ_CHECK(fake::flashFaults() == 0, "%zu reads outside the flash, the first at 0x%08X",
             fake::flashFaults(), fake::firstFlashFault());
  return 0;
}
