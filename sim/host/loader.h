// The resident firmware's loader: checks a program file, finds it in the flash file system and
// hands the brick over to it the way the resident firmware leaves it.
//
// Program file: "ZORBINARY", three zero bytes, the entry offset 0x30 (32-bit little-endian),
// then the image for RAM at 0x00200000: the 32-byte vector table, then the code at the entry.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zs {

class Brick;
class FlashReader;

namespace program {
constexpr char kMagic[] = "ZORBINARY";  // 9 bytes, then 3 zero bytes
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kEntryOffset = 0x30;
constexpr uint32_t kVectorsSize = 32;
constexpr uint32_t kLoadAddress = 0x00200000;
constexpr uint32_t kMaxImageSize = 64 * 1024;  // the RAM the image is copied into
// Shortest file: header, vector table and one instruction at the entry.
constexpr uint32_t kMinSize = kHeaderSize + kVectorsSize + 4;
}  // namespace program

// A program file that cannot be started; the message says why and names the file.
class ProgramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks magic, entry offset and length (room for the entry code, whole words after the
// header, image no larger than RAM). `what` names the file in the message.
void checkProgram(const std::vector<uint8_t>& file, const std::string& what);

// Where a program lies in flash.
struct ProgramLocation {
  std::string name;
  uint32_t address = 0;  // the file's first byte (its header)
  uint32_t length = 0;   // bytes, header included
};

// The file named `name` in the image, checked as a program that can be started in place:
// present, linear, word-aligned, really contiguous, and a valid program file.
ProgramLocation locateProgram(const FlashReader& flash, const std::string& name);

// The state the resident firmware leaves behind.
namespace handover {
constexpr uint32_t kCpsr = 0x13;              // SVC mode, ARM state, IRQ and FIQ unmasked
constexpr uint32_t kSp = 0x0020FFF0;          // SVC stack near the top of RAM
constexpr uint32_t kRamFill = 0xE7F000F0;     // leftovers in RAM: an undefined instruction
constexpr uint32_t kPitMr = 0x03000BBA;       // PITEN | PITIEN, PIV 3002: 1 ms at 48.05 MHz
constexpr uint32_t kWdtMr = 0x3FFFAFFF;       // WDDIS (and the reset value's other fields)
constexpr uint32_t kPcer = (1u << 2) | (1u << 5) | (1u << 9);  // PIOA, SPI, TWI clocks
// PIOA: the LCD select and command/data lines driven high, sensor port 1's lines driven low,
// change interrupts on motor 0's tachometer lines.
constexpr uint32_t kPioHigh = (1u << 10) | (1u << 12);
constexpr uint32_t kPioLow = (1u << 23) | (1u << 18);
constexpr uint32_t kPioIrq = (1u << 15) | (1u << 1);
}  // namespace handover

// Copies a 256 KiB flash image into the brick's flash.
void loadFlash(Brick& brick, const std::vector<uint8_t>& image);

// Powers the brick on and leaves it as the resident firmware does when it starts `program`
// (which must already be in flash): RAM holding leftovers, MCK 48.054857 MHz, RAM at 0, the PIT
// running with its interrupt enabled, the watchdog disabled, some PIOA pins configured, no AIC
// source enabled; the CPU at the file's address + entry offset in SVC mode, r0 = the file's
// address, r1 = its length.
void handOver(Brick& brick, const ProgramLocation& program);

}  // namespace zs
