// Test-side controls of the host flash (hw_backend.h: flashPtr). The firmware's file reader
// reads a 256 KiB image in a 256-byte-aligned buffer, as it reads the flash on the brick; every
// address it asks for outside 0x00100000-0x0013FFFF is counted as a fault and answered from a
// zeroed spare buffer. fake::reset() erases the image (all 0xFF) and clears the count.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace fake {

constexpr uint32_t kFlashBase = 0x00100000;
constexpr uint32_t kFlashSize = 256 * 1024;

// Copies a whole image (exactly kFlashSize bytes) into the flash.
void loadFlash(const std::vector<uint8_t>& image);
// Changes flash bytes in place, little-endian.
void flashWrite8(uint32_t addr, uint8_t v);
void flashWrite16(uint32_t addr, uint16_t v);
void flashWrite32(uint32_t addr, uint32_t v);
void eraseFlash();
// Addresses outside the flash asked for since the last reset, and the first one.
size_t flashFaults();
uint32_t firstFlashFault();

}  // namespace fake
