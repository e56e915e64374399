// AIC handler installation and the CPSR masking operations.
#include <gtest/gtest.h>

#include "aic.h"
#include "fake_bus.h"
#include "hw/regs.h"

namespace {

using fake::Writes;

void handlerA() {}

struct InstallCase {
  uint32_t vector;
  aic_priority_t prio;
  aic_trigger_mode_t trig;
  uint32_t smr;
};

class AicInstallTest : public ::testing::TestWithParam<InstallCase> {};

TEST_P(AicInstallTest, DisablesClearsSetsModeAndHandlerThenEnables) {
  const InstallCase& c = GetParam();
  aicInstallIsr(c.vector, c.prio, c.trig, handlerA);
  const uint32_t mask = 1u << c.vector;
  const uint32_t isr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&handlerA));
  EXPECT_EQ(fake::writes(), (Writes{{AIC_IDCR, mask},
                                    {AIC_ICCR, mask},
                                    {AIC_SMR(c.vector), c.smr},
                                    {AIC_SVR(c.vector), isr},
                                    {AIC_IECR, mask}}));
  EXPECT_TRUE(fake::events().size() == 5) << "no reads, nothing else";
}

// The sources the system installs, and the extremes of both fields.
INSTANTIATE_TEST_SUITE_P(
    Sources, AicInstallTest,
    ::testing::Values(InstallCase{1, AIC_PRIO_VERYLOW, AIC_TRIG_LEVEL, 0x01},
                      InstallCase{9, AIC_PRIO_MEDIUMLOW, AIC_TRIG_LEVEL, 0x03},
                      InstallCase{31, AIC_PRIO_LOWEST, AIC_TRIG_EDGE, 0x20},
                      InstallCase{2, AIC_PRIO_MEDIUMLOW, AIC_TRIG_LEVEL, 0x03},
                      InstallCase{8, AIC_PRIO_HIGH, AIC_TRIG_EDGE, 0x25},
                      InstallCase{0, AIC_PRIO_HIGHEST, AIC_TRIG_EDGE, 0x27}));

TEST(Aic, InitSetsOnlyTheSpuriousHandler) {
  aicInit();
  EXPECT_EQ(fake::writes(),
            (Writes{{AIC_SPU, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&spurious_isr))}}));
}

TEST(Aic, SpuriousHandlerOnlyAcknowledges) {
  spurious_isr();
  EXPECT_EQ(fake::writes(), (Writes{{AIC_EOICR, 0}}));
  EXPECT_EQ(fake::events().size(), 1u);
}

// Masking: CPSR values with assorted flags and modes around the I and F bits.
class MaskingTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MaskingTest, SaveAndDisableReturnsOldStateAndMasksBoth) {
  fake_cpsr = GetParam();
  EXPECT_EQ(interruptsSaveAndDisable(), GetParam());
  EXPECT_EQ(fake_cpsr, GetParam() | 0xC0u);
}

TEST_P(MaskingTest, SaveAndEnableReturnsOldStateAndUnmasksBoth) {
  fake_cpsr = GetParam();
  EXPECT_EQ(interruptsSaveAndEnable(), GetParam());
  EXPECT_EQ(fake_cpsr, GetParam() & ~0xC0u);
}

TEST_P(MaskingTest, RestoreTakesOnlyIAndFFromTheSavedState) {
  const uint32_t saved = GetParam();
  // Inside the section the flags and the mode changed; restore must keep those changes.
  fake_cpsr = 0xF00000DFu ^ (saved & 0xC0u);
  interruptsRestore(saved);
  EXPECT_EQ(fake_cpsr & ~0xC0u, 0xF000001Fu);
  EXPECT_EQ(fake_cpsr & 0xC0u, saved & 0xC0u);
}

TEST_P(MaskingTest, EnableClearsOnlyIAndF) {
  fake_cpsr = GetParam();
  interruptsEnable();
  EXPECT_EQ(fake_cpsr, GetParam() & ~0xC0u);
}

INSTANTIATE_TEST_SUITE_P(Cpsr, MaskingTest,
                         ::testing::Values(0x0000001Fu,   // System, unmasked
                                           0x000000DFu,   // System, both masked
                                           0x6000009Fu,   // flags Z C, IRQ masked only
                                           0x8000005Fu,   // flag N, FIQ masked only
                                           0xF0000092u,   // IRQ mode, IRQ masked
                                           0x00000012u)); // IRQ mode, unmasked

TEST(Masking, NestedSectionsRestoreTheOuterState) {
  fake_cpsr = 0x1F;
  const interrupt_state_t outer = interruptsSaveAndDisable();
  const interrupt_state_t inner = interruptsSaveAndDisable();
  interruptsRestore(inner);
  EXPECT_EQ(fake_cpsr & 0xC0u, 0xC0u) << "inner restore must leave the outer section masked";
  interruptsRestore(outer);
  EXPECT_EQ(fake_cpsr, 0x1Fu);
}

TEST(Masking, EnableInsideAHandlerRestoresToMasked) {
  fake_cpsr = 0x92;  // IRQ mode as entered from the vector: IRQ masked
  const interrupt_state_t s = interruptsSaveAndEnable();
  EXPECT_NE(s & 0x80u, 0u);
  EXPECT_EQ(fake_cpsr & 0xC0u, 0u);
  interruptsRestore(s);
  EXPECT_EQ(fake_cpsr, 0x92u);
}

}  // namespace
