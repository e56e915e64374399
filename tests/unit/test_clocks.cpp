// Clock bring-up: register values, their order, and that every wait polls until its bit is set.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "clocks.h"
#include "fake_bus.h"
#include "hw/regs.h"

namespace {

using fake::Writes;

// PMC_SR model: a write to a clock register clears the status bits it affects, and each comes
// back only after a number of PMC_SR reads. A write made while an awaited bit is still clear
// means the code did not wait. After the PLLR write, LOCK and MCKRDY each take their own number
// of reads.
class PmcModel {
 public:
  explicit PmcModel(int lockReads = 2, int pllMckrdyReads = 4) {
    fake::onRead(PMC_SR, [this](uint32_t) { return read(); });
    fake::onWrite(CKGR_MOR, [this](uint32_t) { start({{PMC_SR_MOSCS, 3}}); });
    fake::onWrite(CKGR_PLLR, [this, lockReads, pllMckrdyReads](uint32_t) {
      start({{PMC_SR_LOCK, lockReads}, {PMC_SR_MCKRDY, pllMckrdyReads}});
    });
    fake::onWrite(PMC_MCKR, [this](uint32_t) { start({{PMC_SR_MCKRDY, 3}}); });
  }

  std::vector<std::string> violations;

 private:
  uint32_t read() {
    uint32_t sr = PMC_SR_MOSCS | PMC_SR_LOCK | PMC_SR_MCKRDY;
    for (auto& [bit, reads] : pending_) {
      if (reads > 0) {
        --reads;
        sr &= ~bit;
      }
    }
    return sr;
  }

  void start(std::map<uint32_t, int> bits) {
    for (const auto& [bit, reads] : pending_) {
      if (reads > 0) {
        std::ostringstream msg;
        msg << "write while PMC_SR bit mask 0x" << std::hex << bit << " still clear";
        violations.push_back(msg.str());
      }
    }
    pending_ = std::move(bits);
  }

  std::map<uint32_t, int> pending_;
};

TEST(Clocks, WritesTheClockRegistersInOrder) {
  PmcModel pmc;
  clocksInit();
  EXPECT_EQ(fake::writes(), (Writes{{MC_FMR, 0x00320000},
                                    {CKGR_MOR, 0x00000601},
                                    {CKGR_PLLR, 0x10481C0E},
                                    {PMC_MCKR, 0x00000004},
                                    {PMC_MCKR, 0x00000007}}));
}

struct PllTiming {
  int lockReads;
  int mckrdyReads;
};

class ClocksWait : public ::testing::TestWithParam<PllTiming> {};

// Either bit may be the last to come back after the PLL write, so neither wait can stand in
// for the other.
TEST_P(ClocksWait, EachWaitPollsUntilItsBitIsSet) {
  PmcModel pmc(GetParam().lockReads, GetParam().mckrdyReads);
  clocksInit();
  EXPECT_TRUE(pmc.violations.empty()) << pmc.violations.front();

  // Per write, the PMC_SR reads that follow it until the next write; the last of them must show
  // the awaited bits set (the final MCKR switch included).
  struct Wait {
    uint32_t reg;
    uint32_t bits;
  };
  const Wait waits[] = {{CKGR_MOR, PMC_SR_MOSCS},
                        {CKGR_PLLR, PMC_SR_LOCK | PMC_SR_MCKRDY},
                        {PMC_MCKR, PMC_SR_MCKRDY},
                        {PMC_MCKR, PMC_SR_MCKRDY}};
  const auto& ev = fake::events();
  size_t i = 0;
  for (const Wait& w : waits) {
    while (i < ev.size() && !(ev[i].kind == fake::Kind::Write && ev[i].addr == w.reg)) ++i;
    ASSERT_LT(i, ev.size());
    size_t reads = 0;
    uint32_t last = 0;
    for (++i; i < ev.size() && ev[i].kind == fake::Kind::Read; ++i) {
      EXPECT_EQ(ev[i].addr, PMC_SR);
      last = ev[i].value;
      ++reads;
    }
    EXPECT_GT(reads, 1u) << "after the write to 0x" << std::hex << w.reg;
    EXPECT_EQ(last & w.bits, w.bits) << "after the write to 0x" << std::hex << w.reg;
  }
  EXPECT_EQ(i, ev.size()) << "nothing after the last wait";
}

INSTANTIATE_TEST_SUITE_P(PllStatus, ClocksWait,
                         ::testing::Values(PllTiming{2, 4},    // LOCK first, then MCKRDY
                                           PllTiming{4, 2}));  // MCKRDY first, then LOCK

}  // namespace
