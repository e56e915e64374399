/*
 * Backs the firmware's flash reads with one static image and counts reads that start outside it.
 * Tests fill or patch the image through namespace fake, where a bad address throws, while
 * fakeFlashPtr records a bad address and still returns readable memory.
 */
#include "fake_flash.h"

#include <cstring>
#include <stdexcept>

#include "hw_backend.h"

namespace fake {
namespace {

struct Flash {
  alignas(256) uint8_t image[kFlashSize];
  // Answers for addresses outside the flash: large enough for the widest read (a header).
  alignas(256) uint8_t spare[1024];
  size_t faults = 0;
  uint32_t firstFault = 0;
};

Flash& flash() {
  static Flash f;
  return f;
}

uint8_t* at(uint32_t addr) {
  // The lower bound is tested first so the subtraction cannot wrap. 0x0013FFFF gives offset
  // 0x3FFFF and passes; 0x00140000 gives 0x40000 and throws.
  if (addr < kFlashBase || addr - kFlashBase >= kFlashSize)
    throw std::out_of_range("flash write outside the flash");
  return &flash().image[addr - kFlashBase];
}

}  // namespace

void eraseFlash() {
  std::memset(flash().image, 0xFF, kFlashSize);
  std::memset(flash().spare, 0, sizeof flash().spare);
  flash().faults = 0;
  flash().firstFault = 0;
}

// Leaves the fault count alone; only eraseFlash clears it.
void loadFlash(const std::vector<uint8_t>& image) {
  if (image.size() != kFlashSize) throw std::invalid_argument("a flash image is 256 KiB");
  std::memcpy(flash().image, image.data(), kFlashSize);
}

void flashWrite8(uint32_t addr, uint8_t v) { *at(addr) = v; }
void flashWrite16(uint32_t addr, uint16_t v) {
  flashWrite8(addr, static_cast<uint8_t>(v));
  flashWrite8(addr + 1, static_cast<uint8_t>(v >> 8));
}
void flashWrite32(uint32_t addr, uint32_t v) {
  flashWrite16(addr, static_cast<uint16_t>(v));
  flashWrite16(addr + 2, static_cast<uint16_t>(v >> 16));
}

size_t flashFaults() { return flash().faults; }
uint32_t firstFlashFault() { return flash().firstFault; }

}  // namespace fake

const uint8_t* fakeFlashPtr(uint32_t addr) {
  fake::Flash& f = fake::flash();
  if (addr < fake::kFlashBase || addr - fake::kFlashBase >= fake::kFlashSize) {
    // The old count is compared, so only the first fault stores its address.
    if (f.faults++ == 0) f.firstFault = addr;
    return f.spare;
  }
  return &f.image[addr - fake::kFlashBase];
}
