// A brick with the real firmware file in its flash, handed over as the resident firmware does.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "core/elf.h"
#include "front/screen.h"
#include "host/flashfs.h"

namespace zs::test {

// Free RAM far below the System stack and above the firmware's data, for code and records
// that the tests place there (up to kScratchEnd).
constexpr uint32_t kScratch = 0x00208000;
constexpr uint32_t kScratchEnd = 0x0020A000;

// A screen the panel showed: its text, when it first appeared and when it changed again
// (seconds since the hand-over).
struct Shown {
  ScreenText text;
  double from = 0;
  double until = 0;
};

class FirmwareTest : public ::testing::Test {
 protected:
  // A brick with only the program file in its flash, handed over.
  void SetUp() override;
  // A new brick with the program file and `others` in its flash (table entries in this order),
  // `damage` applied to the image before it is loaded, handed over.
  void start(const std::vector<FlashFile>& others,
             const std::function<void(std::vector<uint8_t>&)>& damage = {});
  // The sample files `make run` stores beside the program, in its order.
  static std::vector<FlashFile> samples();
  // The flash image the brick was started with.
  const std::vector<uint8_t>& flashImage() const { return image_; }

  static const ElfImage& elf();
  static const std::vector<uint8_t>& programFile();

  uint32_t sym(const std::string& name) const { return m().symbolAddress(name); }
  // Where code that calls the function through bx enters it: bit 0 set for Thumb code.
  uint32_t entry(const std::string& fn) const { return m().symbolEntry(fn); }
  uint32_t read32(const std::string& name) const { return m().readSymbol32(name); }
  Machine& m() const { return brick_->machine(); }
  Brick& brick() { return *brick_; }

  // Runs until the CPU reaches the function's first instruction.
  void runTo(const std::string& fn, double maxSeconds = 2.0);
  // Boots to the idle loop: the bring-up runs to the file system demonstration, with every
  // module initialised and interrupts on; the foreground is then parked in `exit`'s idle
  // loop, so that tests drive the modules on a quiet screen, and left there with no handler
  // running.
  void boot();
  // Once the start-up has copied the program into RAM: erases the flash's file table, so
  // that the program finds no file at all.
  void eraseFileTable();
  // Runs `seconds` and returns every screen that stood at least 40 ms (a refresh frame), in
  // order, the one on the panel at the start included.
  std::vector<Shown> watchScreens(double seconds);
  // Seconds since the hand-over.
  double now() const { return m().seconds() - handOverSeconds_; }
  void runSeconds(double s);
  // Calls a firmware function by name from a foreground point (System mode, IRQ enabled: it
  // waits for one); fails the test if it does not return.
  uint32_t call(const std::string& fn, std::initializer_list<uint32_t> args = {});
  // Loads the test program scratch_NAME.elf (tests/sim/programs/scratch_NAME.S, linked for
  // the scratch RAM) into the running brick; its symbols tell where its code and data lie.
  const ElfImage& placeScratch(const std::string& name);
  // Puts data words at `addr`.
  void poke(uint32_t addr, std::initializer_list<uint32_t> words);
  // Puts a zero-terminated string at `addr`.
  void pokeString(uint32_t addr, const std::string& s);

  // The firmware's font, read from the running image.
  std::vector<uint8_t> font() const;

  std::ostringstream reports_;
  std::unique_ptr<Brick> brick_;
  std::unique_ptr<ElfImage> scratch_;
  std::vector<uint8_t> image_;
  double handOverSeconds_ = 0;
};

}  // namespace zs::test
