/*
 * Checks that a file is a startable program, finds it in a flash image and puts a brick into the
 * state in which the resident firmware would enter it. locateProgram reads the file through the
 * sector table and returns the address and length that handOver later places in registers. Nothing
 * is copied into RAM here: the program counter is set to the program's place in flash, so
 * loadFlash has to put the same image there before the machine runs.
 */
#include "host/loader.h"

#include <cstring>

#include "board/brick.h"
#include "host/flashfs.h"
#include "soc/sysregs.h"

namespace zs {

namespace {

// Needs four bytes from `at` on. The top byte is widened to unsigned before the shift so that it
// cannot land in a sign bit.
uint32_t le32(const std::vector<uint8_t>& d, std::size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

std::string hex(uint32_t v) { return hex32(v); }

}  // namespace

void checkProgram(const std::vector<uint8_t>& file, const std::string& what) {
  using namespace program;
  const std::size_t n = file.size();
  // Must come first: the magic and entry checks below index into these 16 bytes, and the later n -
  // kHeaderSize cannot wrap once this has passed.
  if (n < kHeaderSize)
    throw ProgramError(what + " is not a program file: " + std::to_string(n) +
                       " bytes, too short for the 16-byte header");
  if (std::memcmp(file.data(), kMagic, 9) != 0 || file[9] || file[10] || file[11])
    throw ProgramError(what + " is not a program file: it does not start with \"ZORBINARY\" "
                       "and three zero bytes");
  const uint32_t entry = le32(file, 12);
  if (entry != kEntryOffset)
    throw ProgramError(what + ": entry offset is " + hex(entry) + "; a program is entered at " +
                       hex(kEntryOffset));
  if (n < kMinSize)
    throw ProgramError(what + " is truncated: " + std::to_string(n) + " bytes, too short for " +
                       "the vector table and the code at the entry (at least " +
                       std::to_string(kMinSize) + ")");
  if ((n - kHeaderSize) % 4 != 0)
    throw ProgramError(what + ": the image after the header is " + std::to_string(n - kHeaderSize) +
                       " bytes, not a whole number of 32-bit words");
  if (n - kHeaderSize > kMaxImageSize)
    throw ProgramError(what + ": the image after the header is " + std::to_string(n - kHeaderSize) +
                       " bytes, more than the " + std::to_string(kMaxImageSize) +
                       " bytes of RAM it is copied into");
}

ProgramLocation locateProgram(const FlashReader& flash, const std::string& name) {
  const int index = flash.findFile(name);
  if (index < 0) throw ProgramError("no file named '" + name + "' in the flash image");
  const FileInfo fi = flash.info(index);
  if (!fi.linear())
    throw ProgramError("file '" + name + "' is not linear; only a linear file can be started");
  if (fi.startAddress % 4 != 0)
    throw ProgramError("file '" + name + "' starts at " + hex(fi.startAddress) +
                       ", not on a word boundary");
  // The file is run in place, so the flag alone is not enough: the bytes found through the sector
  // table must equal those lying in a row from the start address.
  const std::vector<uint8_t> data = flash.readAll(index);
  const uint32_t off = fi.startAddress - flashfs::kFlashBase;
  // The order matters: a start below the flash makes `off` wrap, and the size test must hold
  // before the comparison walks the image.
  if (fi.startAddress < flashfs::kFlashBase || off > flashfs::kFlashSize ||
      data.size() > flashfs::kFlashSize - off ||
      !std::equal(data.begin(), data.end(), flash.image().begin() + off))
    throw ProgramError("file '" + name + "' is marked linear but its data does not lie "
                       "contiguously from " + hex(fi.startAddress));
  checkProgram(data, "file '" + name + "'");
  return ProgramLocation{name, fi.startAddress, static_cast<uint32_t>(data.size())};
}

void loadFlash(Brick& brick, const std::vector<uint8_t>& image) {
  if (image.size() != flashfs::kFlashSize)
    throw FlashError("a flash image is " + std::to_string(flashfs::kFlashSize) +
                     " bytes; this one has " + std::to_string(image.size()));
  brick.machine().writeBytes(flashfs::kFlashBase, image.data(), image.size());
}

void handOver(Brick& brick, const ProgramLocation& program) {
  using namespace handover;
  Machine& m = brick.machine();
  brick.powerOn();

  // What the resident firmware left in RAM.
  std::vector<uint8_t> fill(Machine::kRamSize);
  // Repeats the four-byte pattern over the whole RAM, so memory the program never set reads as
  // this pattern rather than zero.
  for (std::size_t i = 0; i < fill.size(); i += 4) std::memcpy(&fill[i], &kRamFill, 4);
  m.writeBytes(Machine::kRamBase, fill.data(), fill.size());

  // Its clock, peripheral clocks, tick, pins and watchdog, set up through the registers.
  brick.pmc().handOver();
  m.write32(base::kPmc + Pmc::PCER, kPcer);
  m.write32(base::kWdt + Wdt::MR, kWdtMr);
  m.write32(base::kPit + Pit::MR, kPitMr);
  m.write32(base::kPio + Pio::PER, kPioHigh | kPioLow);
  // Levels are chosen before OER enables the drivers, so the pins do not pass through a wrong
  // level.
  m.write32(base::kPio + Pio::SODR, kPioHigh);
  m.write32(base::kPio + Pio::CODR, kPioLow);
  m.write32(base::kPio + Pio::OER, kPioHigh | kPioLow);
  m.write32(base::kPio + Pio::IER, kPioIrq);
  m.write32(base::kMc + Mc::RCR, Mc::kRcb);

  // The jump into the program.
  m.setCpsr(kCpsr);
  // On ARM r13 is banked by processor mode, so the CPSR has to be set before the stack pointer.
  m.setReg(13, kSp);
  // The program receives its own flash address in r0 and its length, header included, in r1.
  m.setReg(0, program.address);
  m.setReg(1, program.length);
  m.setPc(program.address + program::kEntryOffset);
}

}  // namespace zs
