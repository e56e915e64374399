// Reset controller, memory controller and watchdog registers alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soc/mc.h"
#include "soc/pio.h"
#include "soc/pmc.h"
#include "soc/rstc.h"
#include "soc/wdt.h"

namespace zs {
namespace {

// Exercises system registers by direct writes and reads, with no bus or processor in between.
// Reports keeps the reason of each forbidden access in order and drops unmodelled ones, so a test
// counts entries to tell a refused write from an accepted one. Side effects show through the
// callbacks given to the constructors: letters appended to a string for resets, a list of levels
// for the remap. The last test drives five devices through their common Device base.
struct Reports : Diagnostics {
  std::vector<std::string> forbiddenList;
  void unmodelled(const std::string&, uint32_t, bool, uint32_t) override {}
  void forbidden(const std::string&, uint32_t, const std::string& what) override {
    forbiddenList.push_back(what);
  }
};

TEST(SocRstc, ResetCommandsNeedTheKey) {
  struct Case { uint32_t value; std::string calls; bool reported; };
  const Case cases[] = {
      {0xA5000004, "P", false},
      {0xA5000001, "C", false},
      {0xA5000005, "PC", false},  // peripherals first, then the processor
      {0xA5000008, "", false},    // external reset line only: nothing on the board
      {0x00000004, "", true},
      {0xA4000005, "", true},
      {0x5A000001, "", true},
  };
  // A new Rstc per case makes the status start at the power-up type, so no case sees the reset of
  // the one before.
  for (const auto& c : cases) {
    std::string calls;
    Reports reports;
    Rstc rstc([&] { calls += 'P'; }, [&] { calls += 'C'; });
    rstc.attachDiagnostics(&reports);
    rstc.write(Rstc::RCR, c.value);
    EXPECT_EQ(calls, c.calls) << std::hex << c.value;
    EXPECT_EQ(!reports.forbiddenList.empty(), c.reported) << std::hex << c.value;
    // Bits 8 to 10 hold the reset type. Just the processor reset changes it: 0xA5000004 calls P
    // and still reads as power-up.
    EXPECT_EQ((rstc.read(Rstc::SR) >> 8) & 7u,
              c.calls.find('C') != std::string::npos ? Rstc::kTypeSoftware : Rstc::kTypePowerUp);
  }
}

TEST(SocRstc, ModeRegisterNeedsTheKeyToo) {
  Reports reports;
  Rstc rstc(nullptr, nullptr);
  rstc.attachDiagnostics(&reports);
  rstc.write(Rstc::MR, 0x00000000);
  EXPECT_EQ(rstc.read(Rstc::MR), 1u);
  EXPECT_EQ(reports.forbiddenList.size(), 1u);
  rstc.write(Rstc::MR, 0xA5000011);
  EXPECT_EQ(rstc.read(Rstc::MR), 0x11u);
}

TEST(SocMc, RemapCommandTogglesAndResetRestoresBootMemory) {
  std::vector<bool> remaps;
  Mc mc([&](bool r) { remaps.push_back(r); });
  // Writing 0 does nothing and writing 3 toggles once, so four writes give three callbacks.
  for (uint32_t v : {1u, 0u, 1u, 3u}) mc.write(Mc::RCR, v);
  EXPECT_EQ(remaps, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(mc.remapped());
  mc.write(Mc::FMR, 0x00320100);
  mc.resetRemap();
  EXPECT_FALSE(mc.remapped());
  // The last entry was true before resetRemap, so false here proves that the callback ran again.
  EXPECT_EQ(remaps.back(), false);
  EXPECT_EQ(mc.read(Mc::FMR), 0x00320100u) << "the peripheral reset keeps the flash mode";
}

TEST(SocMc, AbortStatusShowsTheLastAbort) {
  Mc mc(nullptr);
  EXPECT_EQ(mc.read(Mc::ASR), 0u);
  mc.recordAbort(0x00400000, false, false, 4);
  EXPECT_EQ(mc.read(Mc::AASR), 0x00400000u);
  EXPECT_EQ(mc.read(Mc::ASR), 0x00020201u);  // ARM master, word, data read, undefined address
  mc.recordAbort(0x00500002, true, false, 2);
  EXPECT_EQ(mc.read(Mc::AASR), 0x00500002u);
  // 0x0500 is size 1 (half-word) at bit 8 plus write at bit 10; the first abort's master bit 17
  // reappears as bit 25.
  EXPECT_EQ(mc.read(Mc::ASR), 0x02020501u);  // earlier abort saved, half-word write
}

TEST(SocWdt, ModeRegisterIsWriteOnce) {
  Reports reports;
  Wdt wdt;
  wdt.attachDiagnostics(&reports);
  EXPECT_FALSE(wdt.disabled());
  wdt.write(Wdt::MR, Wdt::kWdDis);
  EXPECT_TRUE(wdt.disabled());
  EXPECT_TRUE(reports.forbiddenList.empty());
  wdt.write(Wdt::MR, 0x3FFF2FFF);
  EXPECT_TRUE(wdt.disabled()) << "the second write does not take";
  ASSERT_EQ(reports.forbiddenList.size(), 1u);
  EXPECT_NE(reports.forbiddenList[0].find("WDT_MR"), std::string::npos);
  wdt.write(Wdt::CR, 0x00000001);
  EXPECT_EQ(reports.forbiddenList.size(), 2u) << "restart without key";
  // The reset reopens the mode register. The report list isn't emptied, so a count still at 2
  // means the next write was accepted.
  wdt.reset();
  wdt.write(Wdt::MR, Wdt::kWdDis);
  EXPECT_EQ(reports.forbiddenList.size(), 2u);
}

}  // namespace
}  // namespace zs

namespace zs {
namespace {

// A debugger's read of a write-only register is quiet; a program's read is reported.
TEST(SocSysctl, WriteOnlyRegistersReportReadsButNotPeeks) {
  Scheduler sched;
  Pmc pmc(sched, nullptr);
  Rstc rstc(nullptr, nullptr);
  Mc mc(nullptr);
  Wdt wdt;
  Pio pio([] { return true; });
  struct Case { Device* dev; uint32_t offset; };
  const Case cases[] = {
      {&pmc, Pmc::PCER}, {&pmc, Pmc::IDR}, {&rstc, Rstc::RCR}, {&mc, Mc::RCR},
      {&wdt, Wdt::CR},   {&pio, Pio::SODR}, {&pio, Pio::IER},
  };
  for (const auto& c : cases) {
    Reports reports;
    c.dev->attachDiagnostics(&reports);
    c.dev->peek(c.offset);
    EXPECT_TRUE(reports.forbiddenList.empty()) << c.dev->regName(c.offset);
    c.dev->read(c.offset);
    EXPECT_EQ(reports.forbiddenList.size(), 1u) << c.dev->regName(c.offset);
    // Detach before `reports` goes out of scope, because the device outlives this pass of the
    // loop.
    c.dev->attachDiagnostics(nullptr);
  }
}

}  // namespace
}  // namespace zs
