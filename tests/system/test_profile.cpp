// zorsim run --profile on the real firmware: the tick handler's figures against the cycles
// counted from the trace of the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../sim/gdb_harness.h"

namespace zs::test {
namespace {
using gdb::Zorsim;

const std::string kFirmware = std::string(ZOR_FIRMWARE_DIR) + "/firmware.zor";
const std::string kElf = std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf";

// The calls of one handler in a trace: from the exception entry whose vector read names it
// to the next exception return.
std::vector<uint64_t> callCycles(const std::string& trace, const std::string& handler) {
  std::vector<uint64_t> calls;
  std::istringstream in(trace);
  uint64_t entry = 0;
  bool inCall = false;
  for (std::string l; std::getline(in, l);) {
    const uint64_t cycle = std::stoull(l.substr(0, l.find(' ')));
    if (l.find(" exception kind=irq ") != std::string::npos) entry = cycle;
    if (l.find(" irq source=") != std::string::npos &&
        l.find("handler_sym=" + handler) != std::string::npos)
      inCall = true;
    if (inCall && l.find(" return kind=irq ") != std::string::npos) {
      calls.push_back(cycle - entry);
      inCall = false;
    }
  }
  return calls;
}

TEST(Profile, TickHandlerFiguresAgreeWithTheTrace) {
  const std::string trace = testDir() + "run.trace";
  Zorsim z({kFirmware, "--elf", kElf, "--duration", "0.5", "--profile", "--no-screens", "--trace",
            trace, "--trace-filter", "irq,exception"});
  ASSERT_EQ(z.wait(), 0) << z.err();
  const std::string out = z.out();
  SCOPED_TRACE(out);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("profile: [0-9.]+ s simulated, ([0-9]+) cycles")));
  const double runCycles = std::stod(m[1]);
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("\n  _system_isr +([0-9]+) +([0-9]+) +([0-9.]+) +([0-9]+) +([0-9.]+)%\n")));
  const uint64_t calls = std::stoull(m[1]), instructions = std::stoull(m[2]),
                 maxCycles = std::stoull(m[4]);
  const double mean = std::stod(m[3]), share = std::stod(m[5]);

  const std::vector<uint64_t> fromTrace = callCycles(gdb::fileText(trace), "_system_isr");
  ASSERT_GT(fromTrace.size(), 400u);  // about 1000 ticks a second
  uint64_t sum = 0;
  for (uint64_t c : fromTrace) sum += c;
  EXPECT_EQ(calls, fromTrace.size());
  EXPECT_EQ(maxCycles, *std::max_element(fromTrace.begin(), fromTrace.end()));
  EXPECT_NEAR(mean, static_cast<double>(sum) / fromTrace.size(), 0.051);
  EXPECT_NEAR(share, 100.0 * sum / runCycles, 0.0006);
  // At least one instruction per three cycles, at most one per cycle.
  EXPECT_GE(instructions * 3, sum);
  EXPECT_LE(instructions, sum);

  // The foreground's line and every stack's depth are there; the IRQ stack was used.
  EXPECT_TRUE(std::regex_search(out, std::regex("\n  foreground +- +[0-9]+ +- +- +[0-9.]+%\n")));
  EXPECT_TRUE(std::regex_search(out, m, std::regex("\n  IRQ +0x20FB80-0x20FF7F +1024 +([0-9]+) bytes")));
  EXPECT_GT(std::stoul(m[1]), 0u);
  EXPECT_TRUE(std::regex_search(out, std::regex("\n  FIQ +0x20FF80-0x20FFFF +128 +0 bytes")));
  EXPECT_TRUE(std::regex_search(out, std::regex("\n  System +0x20[0-9A-F]{4}-0x20FB7F")));
}

TEST(Profile, NeedsTheElf) {
  Zorsim z({kFirmware, "--no-elf", "--duration", "0.1", "--profile"});
  EXPECT_EQ(z.wait(), 1);
  EXPECT_NE(z.err().find("zorsim: error: --profile needs the program's ELF (--elf)"), std::string::npos)
      << z.err();
}

}  // namespace
}  // namespace zs::test
