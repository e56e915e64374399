// A breakpoint set where the program does not go changes nothing it does: the real firmware,
// busy in its file system demonstration with the coprocessor link's interrupts cutting into
// it, traces the same with and without one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "board/brick.h"
#include "core/elf.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace zs {
namespace {

std::string traceOf(bool breakpoint) {
  std::ostringstream reports, trace;
  BrickOptions options;
  options.strict = true;
  options.reports = &reports;
  Brick brick(options);
  Machine& m = brick.machine();
  m.setTrace(&trace);
  const std::string dir = ZOR_FIRMWARE_DIR;
  const ElfImage elf(dir + "/firmware.elf");
  const std::vector<uint8_t> image =
      buildFlashImage({FlashFile{"firmware.zor", readHostFile(dir + "/firmware.zor"), true}});
  loadFlash(brick, image);
  handOver(brick, locateProgram(FlashReader(image), "firmware.zor"));
  if (breakpoint) m.addBreakpoint(elf.address("exit"));
  const RunResult r = m.runFor(0.1);
  EXPECT_EQ(r.reason, StopReason::TimeReached) << r.detail << reports.str();
  return trace.str();
}

TEST(DebugTrace, ABreakpointElsewhereLeavesTheFirmwaresTraceAsItWas) {
  const std::string plain = traceOf(false), stopped = traceOf(true);
  ASSERT_GT(plain.size(), 100000u);
  std::size_t i = 0;
  while (i < plain.size() && i < stopped.size() && plain[i] == stopped[i]) ++i;
  const std::size_t line = plain.rfind('\n', i);
  const std::size_t from = line == std::string::npos ? 0 : line + 1;
  EXPECT_TRUE(plain == stopped) << "first difference:\n" << plain.substr(from, 200) << "\n---\n"
                                << stopped.substr(from, 200);
}

}  // namespace
}  // namespace zs
