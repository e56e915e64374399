// The flash image reader over damaged images, as `zorsim flash list|cat` and
// `zorsim run --flash IMAGE --program NAME` use it. The input is a base image and patches to
// it (patched_image.h).
// A damaged image gives a FlashError or a ProgramError; no read leaves the image, no read of a
// file returns more than its header's DataSize.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "patched_image.h"
#include "host/flashfs.h"
#include "host/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zs::flashfs;
  if (size == 0) return 0;
  std::vector<uint8_t> image = fuzz::patchedImage(data, size);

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
