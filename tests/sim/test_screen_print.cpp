// The headless screen print on the real firmware file: each screen carries the simulated time
// at which the panel change that completed it happened, not the end of the slice in which the
// print noticed it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "core/elf.h"
#include "front/run.h"
#include "front/screen_output.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace zs {
namespace {

// After every slice: the time of the panel's latest change, if it changed.
struct ChangeTimes : RunObserver {
  void onSlice(RunContext& ctx) override {
    const LcdController& lcd = ctx.brick.lcd();
    if (lcd.generation() == generation) return;
    generation = lcd.generation();
    times.insert(ctx.brick.machine().secondsAt(lcd.changedAt()) - ctx.startSeconds);
  }
  uint64_t generation = 0;
  std::set<double> times;
};

TEST(ScreenPrint, EachScreenIsStampedWithTheChangeThatCompletedIt) {
  const std::string dir = ZOR_FIRMWARE_DIR;
  const ElfImage elf(dir + "/firmware.elf");
  Brick brick(BrickOptions{true, nullptr, nullptr});
  const std::vector<uint8_t> image = buildFlashImage(
      {flashFileFromHost(dir + "/firmware.zor", "", true),
       FlashFile{"a.txt", {'a', '\n'}}, FlashFile{"b.txt", {'b', '\n'}}});
  loadFlash(brick, image);
  handOver(brick, locateProgram(FlashReader(image), "firmware.zor"));

  std::ostringstream out;
  RunContext ctx{brick, &elf, out};
  auto ext = makeScreenPrintExtension();
  std::unique_ptr<RunObserver> print = ext->attach(ctx);
  ASSERT_NE(print, nullptr);
  ChangeTimes changes;
  RunConfig cfg;
  cfg.duration = 8.0;  // the listing's first two screens
  const RunSummary s = runBrick(ctx, cfg, {&changes, print.get()});
  ASSERT_TRUE(s.ok()) << s.detail;

  std::vector<double> printed;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("t=", 0) == 0) printed.push_back(std::atof(line.c_str() + 2));
  ASSERT_GE(printed.size(), 2u) << out.str();
  for (double t : printed) {
    SCOPED_TRACE(t);
    // The print has 6 decimals; some change time lies within its rounding.
    auto near = changes.times.lower_bound(t - 5e-7);
    ASSERT_NE(near, changes.times.end());
    EXPECT_LE(*near, t + 5e-7);
  }
}

}  // namespace
}  // namespace zs
