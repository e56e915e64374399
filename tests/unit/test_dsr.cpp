// Deferred service routine queue and its handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aic.h"
#include "dsr.h"
#include "fake_bus.h"
#include "hw/regs.h"

namespace {

using fake::Writes;

constexpr uint32_t IRQ_MODE_MASKED = 0x92;  // as entered from the IRQ vector
constexpr uint32_t SYS_MODE_UNMASKED = 0x1F;

// What the routines saw while they ran.
struct RoutineRun {
  std::string name;
  uint32_t cpsr;
  uint32_t in_use;
};
std::vector<RoutineRun> runs;
// Bounds how often routineA posts itself; with no limit the handler would keep finding it in the
// queue and never return.
int selfPostsLeft = 0;

dsr_t a, b;

// Records in_use before posting, because dsrPost sets it again and would hide the state the
// handler left.
void routineA() {
  runs.push_back({"A", fake_cpsr, a.in_use});
  if (selfPostsLeft > 0) {
    --selfPostsLeft;
    dsrPost(&a);
  }
}
void routineB() { runs.push_back({"B", fake_cpsr, b.in_use}); }

std::vector<std::string> namesRun() {
  std::vector<std::string> names;
  for (const RoutineRun& r : runs) names.push_back(r.name);
  return names;
}

// Posting merely records the AIC_ISCR write on the fake bus, so tests call the handler themselves.
// fake_cpsr keeps the handler's exit state afterwards, and a later post in the same test starts
// from that.
void runHandler() {
  fake_cpsr = IRQ_MODE_MASKED;
  _dsr_isr();
}

// Each handler run must end with EOICR as its last hardware access.
void expectEndsWithEoi() {
  const auto& ev = fake::events();
  // back() on an empty list is undefined. The assertion leaves this helper, not the test that
  // called it.
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().kind, fake::Kind::Write);
  EXPECT_EQ(ev.back().addr, AIC_EOICR);
  EXPECT_EQ(ev.back().value, 0u);
}

class DsrTest : public ::testing::Test {
 protected:
  // The records are rebuilt with in_use at 0, since a leftover value would make dsrPost treat them
  // as already queued. The events are cleared after dsrInit so that its register writes don't
  // appear in each test's list.
  void SetUp() override {
    runs.clear();
    selfPostsLeft = 0;
    a = dsr_t{routineA, nullptr, nullptr, 0};
    b = dsr_t{routineB, nullptr, nullptr, 0};
    dsrInit();
    fake::clearEvents();
    fake_cpsr = SYS_MODE_UNMASKED;
  }
};

TEST_F(DsrTest, InitEmptiesTheQueueAndInstallsSource31) {
  _dsrFirst.next = &a;  // leftovers from an earlier run
  _dsrLast.prev = &b;
  fake::reset();
  dsrInit();
  EXPECT_EQ(_dsrFirst.next, &_dsrLast);
  EXPECT_EQ(_dsrLast.prev, &_dsrFirst);
  const uint32_t isr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_dsr_isr));
  // The source is disabled and its pending state cleared before mode and vector change, and
  // enabled last, so it cannot fire half configured.
  EXPECT_EQ(fake::writes(), (Writes{{AIC_IDCR, 1u << 31},
                                    {AIC_ICCR, 1u << 31},
                                    {AIC_SMR(31), 0x20},
                                    {AIC_SVR(31), isr},
                                    {AIC_IECR, 1u << 31}}));
}

TEST_F(DsrTest, PostLinksAtTheTailAndRaisesSource31Masked) {
  uint32_t cpsrAtIscr = 0;
  // The mask state has to be sampled during the write, as dsrPost has restored it by the time it
  // returns.
  fake::onWrite(AIC_ISCR, [&](uint32_t) { cpsrAtIscr = fake_cpsr; });
  dsrPost(&a);
  dsrPost(&b);
  EXPECT_EQ(_dsrFirst.next, &a);
  EXPECT_EQ(a.prev, &_dsrFirst);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.prev, &a);
  EXPECT_EQ(b.next, &_dsrLast);
  EXPECT_EQ(_dsrLast.prev, &b);
  EXPECT_NE(a.in_use, 0u);
  EXPECT_NE(b.in_use, 0u);
  EXPECT_EQ(fake::writes(), (Writes{{AIC_ISCR, 0x80000000u}, {AIC_ISCR, 0x80000000u}}));
  EXPECT_EQ(cpsrAtIscr & 0xC0u, 0xC0u);
  EXPECT_EQ(fake_cpsr, SYS_MODE_UNMASKED) << "post restores the caller's state";
}

// 0xDF has both mask bits set. A post that ended by simply enabling interrupts, instead of
// restoring the saved state, would fail here.
TEST_F(DsrTest, PostInsideAMaskedSectionKeepsItMasked) {
  fake_cpsr = 0xDF;
  dsrPost(&a);
  EXPECT_EQ(fake_cpsr, 0xDFu);
}

TEST_F(DsrTest, DuplicatePostRunsOnceInPostingOrder) {
  // On the target, masking keeps the handler from running between the posts, so a is still queued
  // when it is posted again.
  const interrupt_state_t s = interruptsSaveAndDisable();
  dsrPost(&a);
  dsrPost(&b);
  dsrPost(&a);
  interruptsRestore(s);
  EXPECT_EQ(fake::writesTo(AIC_ISCR).size(), 2u) << "the duplicate raises nothing";

  runHandler();
  EXPECT_EQ(namesRun(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(_dsrFirst.next, &_dsrLast);
  EXPECT_EQ(_dsrLast.prev, &_dsrFirst);
  expectEndsWithEoi();
  EXPECT_EQ(fake::writesTo(AIC_EOICR).size(), 1u);
}

// The handler has to clear in_use and unmask before it calls the routine, then mask again before
// it returns.
TEST_F(DsrTest, RoutinesRunUnmaskedAndNotInUse) {
  dsrPost(&a);
  EXPECT_NE(a.in_use, 0u);
  runHandler();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].in_use, 0u) << "the record may be posted again while its routine runs";
  EXPECT_EQ(runs[0].cpsr & 0xC0u, 0u) << "other sources can cut into the routine";
  EXPECT_EQ(a.in_use, 0u);
  EXPECT_EQ(fake_cpsr, IRQ_MODE_MASKED) << "the handler returns masked, in its own mode";
  EXPECT_EQ(fake::unmaskedCalls(), 1u);
}

TEST_F(DsrTest, SelfPostRunsAgainInTheSameHandlerRun) {
  selfPostsLeft = 1;
  dsrPost(&a);
  dsrPost(&b);
  // Drops the two AIC_ISCR writes of the posts above, so the count below covers the self-post
  // alone.
  fake::clearEvents();
  runHandler();
  // A re-queued itself behind B.
  EXPECT_EQ(namesRun(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(fake::writesTo(AIC_ISCR).size(), 1u) << "the self-post raises source 31 again";
  EXPECT_EQ(fake::writesTo(AIC_EOICR).size(), 1u);
  expectEndsWithEoi();

  // The AIC delivers that pending edge after EOICR: the next run finds the queue empty.
  runs.clear();
  fake::clearEvents();
  runHandler();
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(fake::writes(), (Writes{{AIC_EOICR, 0}}));
}

TEST_F(DsrTest, EmptyQueueOnlyAcknowledges) {
  runHandler();
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(fake::writes(), (Writes{{AIC_EOICR, 0}}));
  // Counts every recorded event, reads included, so an empty run may do nothing besides the
  // acknowledge.
  EXPECT_EQ(fake::events().size(), 1u);
}

// The second post must relink the record from scratch: a becomes the sole entry again, whatever
// its links held after the first run.
TEST_F(DsrTest, RecordIsReusableAfterItRan) {
  dsrPost(&a);
  runHandler();
  dsrPost(&a);
  EXPECT_NE(a.in_use, 0u);
  EXPECT_EQ(_dsrFirst.next, &a);
  EXPECT_EQ(a.next, &_dsrLast);
  runHandler();
  EXPECT_EQ(namesRun(), (std::vector<std::string>{"A", "A"}));
}

}  // namespace
