// Loops advanced in one step leave no trace of it: the real firmware's run gives the same trace,
// byte for byte, and the same registers, counts and cycles with loop skipping on and off, both
// with the foreground parked in an idle loop and while the demonstration runs its busy waits.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "board/brick.h"
#include "core/elf.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace zs {
namespace {

struct Outcome {
  std::string trace;
  MachineStats stats;
  Cycles cycles = 0;
  uint32_t regs[16] = {};
  uint32_t cpsr = 0;
};

Outcome runFirmware(bool loopSkip, double seconds, bool parkInIdle) {
  std::ostringstream reports, trace;
  BrickOptions options;
  options.strict = true;
  options.reports = &reports;
  Brick brick(options);
  Machine& m = brick.machine();
  m.setLoopSkip(loopSkip);
  m.setTrace(&trace);
  const std::string dir = ZOR_FIRMWARE_DIR;
  FlashFile program{"firmware.zor", readHostFile(dir + "/firmware.zor"), true};
  std::vector<uint8_t> image = buildFlashImage({program});
  loadFlash(brick, image);
  handOver(brick, locateProgram(FlashReader(image), "firmware.zor"));
  // The bring-up, then either the file system demonstration (busy waits, no idle loop) or, in
  // its place, the foreground parked in exit's idle loop.
  const ElfImage elf(dir + "/firmware.elf");
  const RunResult atDemo = m.runUntilPc(elf.address("zorfsDemo"), m.cyclesForSeconds(1.0));
  EXPECT_EQ(atDemo.reason, StopReason::Breakpoint) << atDemo.detail << reports.str();
  if (parkInIdle) m.jumpTo(elf.address("exit"));
  const RunResult r = m.runFor(seconds);
  EXPECT_EQ(r.reason, StopReason::TimeReached) << r.detail << reports.str();
  Outcome o;
  o.trace = trace.str();
  o.stats = m.stats();
  o.cycles = m.now();
  for (unsigned i = 0; i < 16; ++i) o.regs[i] = m.reg(i);
  o.cpsr = m.cpsr();
  return o;
}

TEST(LoopSkip, FirmwareTraceIsTheSameByteForByteWithAndWithout) {
  for (const bool parkInIdle : {true, false}) {
    SCOPED_TRACE(parkInIdle ? "idle loop" : "demonstration");
    const double seconds = 0.3;  // boot, the display's first frames, some 300 ticks
    const Outcome on = runFirmware(true, seconds, parkInIdle),
                  off = runFirmware(false, seconds, parkInIdle);
    EXPECT_GT(on.stats.skippedInstructions, on.stats.instructions / 2);  // it did skip
    EXPECT_EQ(off.stats.skippedInstructions, 0u);
    // The ticks that come inside the busy waits' passes are taken without stopping the engine.
    if (!parkInIdle) {
      EXPECT_LT(on.stats.engineRuns * 4,
                on.stats.exceptions[static_cast<std::size_t>(ExceptionKind::Irq)]);
    }
    ASSERT_FALSE(on.trace.empty());
    EXPECT_TRUE(on.trace == off.trace) << "traces differ (" << on.trace.size() << " and "
                                       << off.trace.size() << " bytes)";
    EXPECT_EQ(on.stats.instructions, off.stats.instructions);
    EXPECT_EQ(on.stats.exceptions, off.stats.exceptions);
    EXPECT_EQ(on.cycles, off.cycles);
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(on.regs[i], off.regs[i]) << "r" << i;
    EXPECT_EQ(on.cpsr, off.cpsr);
  }
}

}  // namespace
}  // namespace zs
