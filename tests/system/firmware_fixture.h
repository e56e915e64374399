// A brick with the real firmware file in its flash, handed over as the resident firmware does.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "core/elf.h"

namespace zs::test {

// Free RAM far below the System stack and above the firmware's data, for code and records
// that the tests place there.
constexpr uint32_t kScratch = 0x00208000;

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override;

  static const ElfImage& elf();
  static const std::vector<uint8_t>& programFile();

  uint32_t sym(const std::string& name) const { return m().symbolAddress(name); }
  uint32_t read32(const std::string& name) const { return m().readSymbol32(name); }
  Machine& m() const { return brick_->machine(); }
  Brick& brick() { return *brick_; }

  // Runs until the CPU reaches the function's first instruction.
  void runTo(const std::string& fn, double maxSeconds = 2.0);
  // Boots to the idle loop: every module initialised, interrupts on, no handler running.
  void boot();
  void runSeconds(double s);
  // Calls a firmware function by name from a foreground point (System mode, IRQ enabled: it
  // waits for one); fails the test if it does not return.
  uint32_t call(const std::string& fn, std::initializer_list<uint32_t> args = {});
  // Puts ARM code words at `addr`.
  void poke(uint32_t addr, std::initializer_list<uint32_t> words);
  // Puts a zero-terminated string at `addr`.
  void pokeString(uint32_t addr, const std::string& s);

  // The firmware's font, read from the running image.
  std::vector<uint8_t> font() const;

  std::ostringstream reports_;
  std::unique_ptr<Brick> brick_;
};

}  // namespace zs::test
