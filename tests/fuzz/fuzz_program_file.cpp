// A program file as `zorsim run PROGRAM` takes it: checked, stored linear in a flash image,
// found there and checked again as the program to start. Any file is either refused with a
// message (ProgramError) or accepted by both checks alike.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "host/flashfs.h"
#include "host/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  bool accepted = true;
  try {
    zs::checkProgram(file, "input");
  } catch (const zs::ProgramError& e) {
    FUZZ_CHECK(e.what()[0] != '\0', "empty message");
    accepted = false;
  }
  if (accepted) {
    using namespace zs::program;
    FUZZ_CHECK(size >= kMinSize && (size - kHeaderSize) % 4 == 0 &&
                   size - kHeaderSize <= kMaxImageSize,
               "accepted a program file of %zu bytes", size);
  }

  zs::FlashFile f;
  f.name = "prog.zor";
  f.data = file;
  f.linear = true;
  std::vector<uint8_t> image;
  try {
    image = zs::buildFlashImage({f});
  } catch (const zs::FlashError&) {
    FUZZ_CHECK(!accepted, "an acceptable program of %zu bytes does not fit the flash", size);
    return 0;
  }
  const zs::FlashReader flash(std::move(image));
  bool located = true;
  try {
    const zs::ProgramLocation p = zs::locateProgram(flash, f.name);
    FUZZ_CHECK(p.length == size, "located %u bytes of %zu", p.length, size);
    FUZZ_CHECK(p.address % 4 == 0 && p.address >= zs::flashfs::kFlashBase &&
                   uint64_t{p.address} - zs::flashfs::kFlashBase + p.length <= zs::flashfs::kFlashSize,
               "program at 0x%08X, %u bytes, outside the flash", p.address, p.length);
  } catch (const zs::ProgramError&) {
    located = false;
  }
  FUZZ_CHECK(accepted == located, "check %s the file, but the flash copy was %s",
             accepted ? "accepted" : "refused", located ? "accepted" : "refused");
  return 0;
}
