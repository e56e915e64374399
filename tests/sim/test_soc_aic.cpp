// The interrupt controller alone, driven by register accesses and input lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soc/aic.h"

namespace zs {
namespace {

// The tests run a bare interrupt controller through register accesses and input lines, with no
// processor attached. SetUp gives each source its own vector, install sets a source's mode and
// enables it, and take stands in for handler entry by reading IVR. A write to EOICR stands in for
// handler exit, so each take that returns a source leaves a level on the stack until that write.
// Table-driven tests that go on to use the vectors call reset and then SetUp again for each row.
constexpr uint32_t kSpu = 0xDEAD0000;
// Vectors run from 0x1000 to 0x101F, one per source and well apart from kSpu, so take can turn a
// vector back into its source: 0x1009 - 0x1000 = 9.
constexpr uint32_t vectorOf(unsigned n) { return 0x1000 + n; }
// The type field starts at bit 5, and internal and external sources read the same code
// differently: 0 means a high level for an internal source but a low level for an external one.
constexpr uint32_t kInternalLevel = 0, kInternalEdge = 1 << 5;
constexpr uint32_t kExtLow = 0, kExtFalling = 1 << 5, kExtHigh = 2 << 5, kExtRising = 3 << 5;

// Keeps only the text of forbidden accesses, in order of arrival; unmodelled ones are dropped and
// cannot fail a test.
struct Reports : Diagnostics {
  std::vector<std::string> forbiddenList;
  void unmodelled(const std::string&, uint32_t, bool, uint32_t) override {}
  void forbidden(const std::string&, uint32_t, const std::string& what) override {
    forbiddenList.push_back(what);
  }
};

class SocAic : public ::testing::Test {
 protected:
  void SetUp() override {
    aic.attachDiagnostics(&reports);
    aic.write(Aic::SPU, kSpu);
    for (unsigned n = 0; n < 32; ++n) aic.write(Aic::SVR + 4 * n, vectorOf(n));
  }
  // Configures and enables a source.
  void install(unsigned n, unsigned prio, uint32_t type) {
    // The write replaces the whole mode register, so prio must stay below bit 5 to keep clear of
    // the type. The mode goes in before the enable, so the source never runs enabled with its
    // previous mode.
    aic.write(Aic::SMR + 4 * n, prio | type);
    aic.write(Aic::IECR, 1u << n);
  }
  // Source number taken by an IVR read, -1 for the spurious vector.
  int take() {
    // Outside protect mode this read acknowledges the interrupt: it pushes the source's level and
    // clears an edge latch. A result of -1 pushed nothing and needs no EOICR.
    uint32_t v = aic.read(Aic::IVR);
    return v == kSpu ? -1 : static_cast<int>(v - vectorOf(0));
  }
  Aic aic;
  Reports reports;
};

TEST_F(SocAic, ServesHighestPriorityFirstAndLowestNumberOnTie) {
  struct Src { unsigned n, prio; };
  struct Case { std::vector<Src> sources; std::vector<int> order; };
  // Row one installs 9 before 2 at equal priority, so serving 2 first shows that the number breaks
  // the tie, not the order of installation.
  const std::vector<Case> cases = {
      {{{9, 3}, {2, 3}}, {2, 9}},
      {{{1, 1}, {8, 5}, {31, 0}}, {8, 1, 31}},
      {{{5, 7}, {4, 7}, {3, 0}, {6, 6}}, {4, 5, 6, 3}},
      {{{30, 2}, {1, 2}}, {1, 30}},
  };
  for (const auto& c : cases) {
    aic.reset();
    SetUp();
    uint32_t mask = 0;
    for (auto s : c.sources) {
      // Both constants are 1 << 5, so the choice only names the edge correctly for the external
      // sources 30 and 31.
      install(s.n, s.prio, s.n == 30 || s.n == 31 ? kExtFalling : kInternalEdge);
      mask |= 1u << s.n;
    }
    // One write makes all sources pending together, so arrival order cannot influence the result.
    aic.write(Aic::ISCR, mask);
    std::vector<int> served;
    // EOICR drops the level just served; without it the remaining sources, none of higher
    // priority, could not raise nIRQ again. The limit of 8 ends the loop if a source stays
    // pending.
    while (aic.nirq().get() && served.size() < 8) {
      served.push_back(take());
      aic.write(Aic::EOICR, 0);
    }
    EXPECT_EQ(served, c.order);
    EXPECT_EQ(aic.read(Aic::IPR), 0u);
  }
}

TEST_F(SocAic, NestsOnlyAboveTheCurrentLevelAndUnwindsOnEoicr) {
  install(31, 0, kExtFalling);
  install(1, 1, kInternalEdge);
  install(2, 3, kInternalEdge);
  install(8, 5, kInternalEdge);
  install(9, 5, kInternalEdge);

  // Priority 0 can still interrupt here because an empty stack has level -1.
  aic.write(Aic::ISCR, 1u << 31);
  EXPECT_EQ(take(), 31);
  EXPECT_FALSE(aic.nirq().get());
  aic.write(Aic::ISCR, 1u << 1);
  EXPECT_TRUE(aic.nirq().get());
  EXPECT_EQ(take(), 1);
  aic.write(Aic::ISCR, 1u << 8);
  EXPECT_EQ(take(), 8);
  EXPECT_EQ(aic.read(Aic::ISR), 8u);
  EXPECT_EQ(aic.stackDepth(), 3u);

  // Neither a lower nor an equal priority cuts in.
  aic.write(Aic::ISCR, (1u << 2) | (1u << 9));
  // The level in service is 5. Source 2 at priority 3 and source 9 at priority 5 both stay
  // pending, and an IVR read now gives the spurious vector.
  EXPECT_FALSE(aic.nirq().get());
  EXPECT_EQ(take(), -1);
  EXPECT_EQ(aic.stackDepth(), 3u);

  aic.write(Aic::EOICR, 0);  // back at level 1: both waiting sources are above it
  EXPECT_EQ(aic.read(Aic::ISR), 1u);
  EXPECT_TRUE(aic.nirq().get());
  EXPECT_EQ(take(), 9);
  aic.write(Aic::EOICR, 0);
  EXPECT_EQ(take(), 2);
  // The stack holds the priorities of sources 31, 1 and 2, that is 0, 1 and 3, so three writes
  // empty it.
  for (int i = 0; i < 3; ++i) aic.write(Aic::EOICR, 0);
  EXPECT_EQ(aic.stackDepth(), 0u);
  EXPECT_EQ(aic.currentLevel(), -1);
  EXPECT_FALSE(aic.nirq().get());
}

TEST_F(SocAic, SpuriousReadsReturnSpuAndPushNothing) {
  install(3, 4, kInternalLevel);
  EXPECT_EQ(take(), -1);  // nothing pending
  aic.setLine(4, true);   // pending but not enabled
  // Offset 16 is the mode register of source 4. Priority 6 beats source 3's 4, so only the missing
  // enable keeps source 4 from being served.
  aic.write(Aic::SMR + 16, 6);
  EXPECT_EQ(take(), -1);
  aic.setLine(3, true);   // a level source that goes away before the read
  EXPECT_TRUE(aic.nirq().get());
  aic.setLine(3, false);
  EXPECT_FALSE(aic.nirq().get());
  EXPECT_EQ(take(), -1);
  EXPECT_EQ(aic.stackDepth(), 0u);
  aic.write(Aic::EOICR, 0);  // the spurious handler's EOICR on an empty stack is harmless
  EXPECT_EQ(aic.stackDepth(), 0u);
}

TEST_F(SocAic, IscrAndIccrReachEdgeSourcesOnly) {
  struct Case { unsigned n; uint32_t type; bool setsPending; };
  // Bit 5 of the type decides in each row: 1 << 5 and 3 << 5 are edge types and accept ISCR, while
  // 0 and 2 << 5 are level types and ignore it.
  const Case cases[] = {
      {1, kInternalEdge, true},  {1, 3 << 5, true},        {1, kInternalLevel, false},
      {2, 2 << 5, false},        {31, kExtFalling, true},  {31, kExtRising, true},
      {31, kExtLow, false},      {0, kExtFalling, true},
  };
  for (const auto& c : cases) {
    aic.reset();
    SetUp();
    install(c.n, 2, c.type);
    aic.write(Aic::ISCR, 1u << c.n);
    EXPECT_EQ(((aic.read(Aic::IPR) >> c.n) & 1u) != 0, c.setsPending) << c.n << " type " << c.type;
    aic.write(Aic::ICCR, 1u << c.n);
    EXPECT_EQ(aic.read(Aic::IPR) & (1u << c.n), 0u);
  }
}

TEST_F(SocAic, LevelSourcesFollowTheLineEdgeSourcesLatch) {
  install(2, 3, kInternalLevel);
  aic.setLine(2, true);
  EXPECT_EQ(take(), 2);
  aic.write(Aic::EOICR, 0);
  EXPECT_EQ(take(), 2) << "a level source stays pending while its line is high";
  aic.write(Aic::EOICR, 0);
  aic.setLine(2, false);
  EXPECT_EQ(aic.read(Aic::IPR), 0u);

  install(8, 5, kInternalEdge);
  aic.setLine(8, true);
  EXPECT_EQ(take(), 8);
  aic.write(Aic::EOICR, 0);
  EXPECT_EQ(aic.read(Aic::IPR), 0u) << "the IVR read clears the latch; the high line does not re-set it";
  aic.setLine(8, false);
  EXPECT_EQ(aic.read(Aic::IPR), 0u) << "a falling edge is not latched";

  // External sources: polarity from SRCTYPE; the pins idle high.
  struct Case { uint32_t type; bool pendingIdle; bool pendingLow; bool latchesFall; bool latchesRise; };
  const Case ext[] = {
      {kExtLow, false, true, false, false},
      {kExtHigh, true, false, false, false},
      {kExtFalling, false, false, true, false},
      {kExtRising, false, false, false, true},
  };
  for (const auto& c : ext) {
    aic.reset();
    SetUp();
    install(30, 1, c.type);
    EXPECT_EQ((aic.read(Aic::IPR) >> 30) & 1u, c.pendingIdle ? 1u : 0u);
    aic.setLine(30, false);
    bool afterFall = (aic.read(Aic::IPR) >> 30) & 1u;
    EXPECT_EQ(afterFall, c.pendingLow || c.latchesFall) << c.type;
    // Clears a latched fall so that the check after the rise sees only the rise; otherwise the
    // kExtFalling row would still be pending. The rise also returns the pin to its idle level for
    // the next row.
    aic.write(Aic::ICCR, 1u << 30);
    aic.setLine(30, true);
    EXPECT_EQ(((aic.read(Aic::IPR) >> 30) & 1u) != 0, c.pendingIdle || c.latchesRise) << c.type;
  }
}

TEST_F(SocAic, PeekIsFreeOfSideEffectsAndObserverSeesEveryRead) {
  std::vector<std::pair<int, uint32_t>> seen;
  aic.setIvrObserver([&](int s, uint32_t v) { seen.emplace_back(s, v); });
  install(9, 3, kInternalEdge);
  aic.write(Aic::ISCR, 1u << 9);
  // Peeking twice shows that the first peek neither cleared the latch nor pushed a level.
  EXPECT_EQ(aic.peek(Aic::IVR), vectorOf(9));
  EXPECT_EQ(aic.peek(Aic::IVR), vectorOf(9));
  EXPECT_EQ(aic.stackDepth(), 0u);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(take(), 9);
  EXPECT_EQ(take(), -1);
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{9, vectorOf(9)}, {-1, kSpu}}));
}

TEST_F(SocAic, FastInterruptAndGlobalMask) {
  install(0, 0, kExtFalling);
  aic.setLine(0, false);
  EXPECT_TRUE(aic.nfiq().get());
  EXPECT_FALSE(aic.nirq().get()) << "source 0 never goes to nIRQ";
  EXPECT_EQ(aic.read(Aic::CISR), 1u);
  EXPECT_EQ(aic.read(Aic::FVR), vectorOf(0));
  // The FVR read clears the edge latch, so nFIQ drops although the line is still low.
  EXPECT_FALSE(aic.nfiq().get());

  install(5, 2, kInternalLevel);
  // FFER reroutes source 5 to nFIQ. FFDR sends it back to nIRQ without a new edge, because the
  // level source is still high.
  aic.write(Aic::FFER, 1u << 5);
  aic.setLine(5, true);
  EXPECT_TRUE(aic.nfiq().get());
  EXPECT_FALSE(aic.nirq().get());
  aic.write(Aic::FFDR, 1u << 5);
  EXPECT_TRUE(aic.nirq().get());
  aic.write(Aic::DCR, 2);  // GMSK
  EXPECT_FALSE(aic.nirq().get());
}

TEST_F(SocAic, ALineMayRiseOnlyWhileOneOfItsSourcesIsEnabled) {
  struct Step {
    uint32_t offset, value;
    bool irqMay, fiqMay;
  };
  // The steps build on each other and none makes a source pending, so mayRise is judged from
  // enables, routing and the global mask alone. Moving source 6 to the fast side leaves nIRQ
  // without a source.
  const Step steps[] = {
      {Aic::IDCR, 0xFFFFFFFFu, false, false}, {Aic::IECR, 1u << 0, false, true},
      {Aic::IECR, 1u << 6, true, true},       {Aic::FFER, 1u << 6, false, true},
      {Aic::FFDR, 1u << 6, true, true},       {Aic::DCR, 2, false, false},
      {Aic::DCR, 0, true, true},              {Aic::IDCR, 1u << 6, false, true},
      {Aic::IDCR, 1u << 0, false, false},
  };
  for (const Step& st : steps) {
    aic.write(st.offset, st.value);
    EXPECT_EQ(aic.nirq().mayRise(), st.irqMay) << aic.regName(st.offset) << " " << st.value;
    EXPECT_EQ(aic.nfiq().mayRise(), st.fiqMay) << aic.regName(st.offset) << " " << st.value;
  }
  // A signal following the line sees the same.
  Signal follower;
  follower.follow(aic.nfiq());
  EXPECT_FALSE(follower.mayRise());
  aic.write(Aic::IECR, 1u << 0);
  EXPECT_TRUE(follower.mayRise());
  aic.reset();
  EXPECT_FALSE(follower.mayRise()) << "reset disables every source";
}

TEST_F(SocAic, ProtectModeMovesTheSideEffectsToAnIvrWrite) {
  install(2, 3, kInternalEdge);
  aic.write(Aic::DCR, 1);
  aic.write(Aic::ISCR, 1u << 2);
  // In protect mode the read returns the vector but leaves the stack and the latch alone; the
  // later IVR write does both steps.
  EXPECT_EQ(take(), 2);
  EXPECT_EQ(aic.stackDepth(), 0u);
  aic.write(Aic::IVR, 0);
  EXPECT_EQ(aic.stackDepth(), 1u);
  EXPECT_EQ(aic.read(Aic::IPR), 0u);
}

TEST_F(SocAic, ResetDisablesEverythingAndReadOnlyWritesAreReported) {
  install(1, 1, kInternalEdge);
  aic.write(Aic::ISCR, 2);
  // Puts a level on the stack so that reset has something to empty.
  take();
  aic.reset();
  EXPECT_EQ(aic.read(Aic::IMR), 0u);
  EXPECT_EQ(aic.read(Aic::IPR), 0u);
  EXPECT_EQ(aic.read(Aic::SMR + 4), 0u);
  EXPECT_EQ(aic.stackDepth(), 0u);
  EXPECT_FALSE(aic.nirq().get());

  // IPR refuses writes and IECR refuses reads. Each wrong access adds one report naming its
  // register, in this order.
  aic.write(Aic::IPR, 1);
  aic.read(Aic::IECR);
  ASSERT_EQ(reports.forbiddenList.size(), 2u);
  EXPECT_NE(reports.forbiddenList[0].find("AIC_IPR"), std::string::npos);
  EXPECT_NE(reports.forbiddenList[1].find("AIC_IECR"), std::string::npos);
  EXPECT_STREQ(aic.regName(Aic::SVR + 4 * 31), "AIC_SVR31");
  EXPECT_EQ(aic.regName(0x118), nullptr);
}

TEST_F(SocAic, ConnectedSignalDrivesTheSource) {
  Signal line;
  // An observer of the line (a trace, a waveform) hears every change whether it looks before or
  // after the controller is connected; a second controller on the same line follows it too.
  std::vector<bool> before, after;
  line.subscribe([&](bool l) { before.push_back(l); });
  aic.connect(1, line);
  line.subscribe([&](bool l) { after.push_back(l); });
  Aic second;
  second.connect(4, line);
  install(1, 1, kInternalLevel);
  std::vector<bool> nirq;
  aic.nirq().subscribe([&](bool l) { nirq.push_back(l); });
  line.set(true);
  EXPECT_TRUE(aic.line(1));
  EXPECT_TRUE(second.line(4));
  // Setting the level a signal already has calls no subscriber, so each list below holds two
  // entries rather than three.
  line.set(true);  // no change
  line.set(false);
  EXPECT_FALSE(second.line(4));
  EXPECT_EQ(nirq, (std::vector<bool>{true, false}));
  EXPECT_EQ(before, (std::vector<bool>{true, false}));
  EXPECT_EQ(after, (std::vector<bool>{true, false}));
}

TEST_F(SocAic, DrivenLinesTakeItsLevelsAndEveryChangeAfter) {
  install(3, 2, kInternalLevel);
  // The source is pending before drive is called, so irq must take over a level that is already
  // high instead of waiting for the next change.
  aic.setLine(3, true);
  Signal irq, fiq;
  std::vector<bool> levels;
  irq.subscribe([&](bool l) { levels.push_back(l); });
  aic.drive(irq, fiq);
  EXPECT_EQ(&aic.nirq(), &irq);
  EXPECT_EQ(&aic.nfiq(), &fiq);
  EXPECT_TRUE(irq.get());
  EXPECT_TRUE(irq.mayRise());
  EXPECT_FALSE(fiq.get());
  EXPECT_FALSE(fiq.mayRise()) << "no fast source is enabled";
  EXPECT_EQ(take(), 3);
  aic.write(Aic::EOICR, 0);  // the line is still high
  aic.setLine(3, false);
  aic.write(Aic::IDCR, 1u << 3);
  // The four levels come from drive, the IVR read that puts priority 2 in service, the EOICR with
  // the line still high, and the line going low.
  EXPECT_EQ(levels, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(irq.mayRise());
}

}  // namespace
}  // namespace zs
