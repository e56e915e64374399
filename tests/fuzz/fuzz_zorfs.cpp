// The firmware's flash file reader over damaged flash images, on the host. The input is a base
// image and patches to it (patched_image.h), as for the virtual brick's reader.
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
#include "patched_image.h"
#include "host/flashfs.h"
#include "zorfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fake::reset();
  std::vector<uint8_t> image = fuzz::patchedImage(data, size);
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
