// Sound: SSC set-up, the end-of-buffer handler and the tone starter.
#include <gtest/gtest.h>

#include "aic.h"
#include "fake_bus.h"
#include "hw/regs.h"
#include "sound.h"

namespace {

using fake::Write;
using fake::Writes;

uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

const Write kEoi{AIC_EOICR, 0};

Writes queueWrites() { return {{SSC_TNPR, addr32(_sound_pattern)}, {SSC_TNCR, 16}}; }

TEST(Sound, PatternIsOnePeriodOfPulses) {
  // Every byte is n ones followed by 8 - n zeros; the level of each word's bytes in order.
  const int levels[16][4] = {{4, 4, 4, 4}, {4, 4, 4, 4}, {6, 6, 6, 6}, {6, 6, 6, 6},
                             {8, 8, 8, 8}, {8, 8, 8, 8}, {6, 6, 6, 6}, {6, 6, 6, 6},
                             {4, 4, 4, 4}, {4, 4, 4, 4}, {2, 2, 2, 2}, {2, 2, 1, 1},
                             {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 2, 2}, {2, 2, 2, 2}};
  for (int w = 0; w < 16; ++w) {
    for (int b = 0; b < 4; ++b) {
      const uint32_t byte = (_sound_pattern[w] >> (24 - 8 * b)) & 0xFF;
      const uint32_t pulse = (0xFF00u >> levels[w][b]) & 0xFF;
      EXPECT_EQ(byte, pulse) << "word " << w << " byte " << b;
    }
  }
}

TEST(Sound, InitMakesTheEightWritesInOrder) {
  _sound_cycles = 0;
  soundInit();
  const uint32_t isr = addr32(reinterpret_cast<const void*>(&_sound_isr));
  EXPECT_EQ(fake::writes(), (Writes{{PMC_PCER, 0x00000100},
                                    {SSC_IDR, 0xFFFFFFFF},
                                    {SSC_CR, 0x00008000},
                                    {SSC_TCMR, 0x00000004},
                                    {SSC_TFMR, 0x000007BF},
                                    {PIO_PDR, 0x00020000},
                                    {SSC_CR, 0x00000100},
                                    // aicInstallIsr(8, AIC_PRIO_HIGH, AIC_TRIG_EDGE, _sound_isr)
                                    {AIC_IDCR, 1u << 8},
                                    {AIC_ICCR, 1u << 8},
                                    {AIC_SMR(8), 0x25},
                                    {AIC_SVR(8), isr},
                                    {AIC_IECR, 1u << 8}}));
  EXPECT_EQ(_sound_cycles, 0u);
}

struct IsrCase {
  uint32_t cyclesBefore;
  uint32_t interrupts;
  uint32_t queued;  // interrupts that queue the table, before the one that ends
  uint32_t cyclesAfter;
};

class SoundIsr : public ::testing::TestWithParam<IsrCase> {};

TEST_P(SoundIsr, QueuesTheCountThenSwitchesItselfOff) {
  const IsrCase c = GetParam();
  _sound_cycles = c.cyclesBefore;
  Writes expected;
  for (uint32_t i = 0; i < c.interrupts; ++i) {
    _sound_isr();
    if (i < c.queued) {
      for (const Write& w : queueWrites()) expected.push_back(w);
    } else {
      expected.push_back({SSC_IDR, 0x00000004});
    }
    expected.push_back(kEoi);
  }
  EXPECT_EQ(fake::writes(), expected);
  EXPECT_EQ(fake::readCount(SSC_SR), 0u) << "the handler does not read SSC_SR";
  EXPECT_EQ(_sound_cycles, c.cyclesAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, SoundIsr,
    ::testing::Values(IsrCase{2, 3, 2, 0xFFFFFFFF},   // two more buffers, then off
                      IsrCase{0, 1, 0, 0xFFFFFFFF},   // nothing more: off at once
                      IsrCase{1, 1, 1, 0},            // still one to go
                      // An end of buffer after the count is used up must not wrap it round.
                      IsrCase{0xFFFFFFFF, 2, 0, 0xFFFFFFFF}));

struct ToneCase {
  uint32_t hz, ms;
  uint32_t div;      // SSC_CMR
  uint32_t buffers;  // tone periods in all
};

class SoundTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(SoundTone, ProgramsDividerBuffersCountAndInterrupt) {
  const ToneCase c = GetParam();
  fake_cpsr = 0x1F;  // foreground, unmasked
  uint32_t cpsrAtIer = 0;
  fake::onWrite(SSC_IER, [&](uint32_t) { cpsrAtIer = fake_cpsr; });
  soundPlayTone(c.hz, c.ms);
  const uint32_t table = addr32(_sound_pattern);
  Writes expected{{SSC_IDR, 0x4}, {SSC_PTCR, 0x200}, {AIC_ICCR, 1u << 8},
                  {SSC_CMR, c.div}, {SSC_TPR, table}, {SSC_TCR, 16}};
  if (c.buffers >= 2) {
    expected.push_back({SSC_TNPR, table});
    expected.push_back({SSC_TNCR, 16});
  }
  expected.push_back({SSC_PTCR, 0x100});
  expected.push_back({SSC_IER, 0x4});
  EXPECT_EQ(fake::writes(), expected);
  // Buffers given to the PDC now, plus those the handler queues.
  EXPECT_EQ((c.buffers >= 2 ? 2u : 1u) + _sound_cycles, c.buffers);
  EXPECT_EQ(cpsrAtIer & 0xC0u, 0xC0u) << "programmed with interrupts masked";
  EXPECT_EQ(fake_cpsr, 0x1Fu);
}

// Bit rate 48054857 / (2 x DIV); tone = bit rate / 512; buffers = ms x tone / 1000, rounded.
INSTANTIATE_TEST_SUITE_P(
    Pitches, SoundTone,
    ::testing::Values(ToneCase{440, 500, 107, 219},     // 438.6 Hz
                      ToneCase{1000, 1000, 47, 998},    // 998.6 Hz
                      ToneCase{440, 1, 107, 1},         // shorter than a period: one
                      ToneCase{440, 3, 107, 1},         // 1.3 periods
                      ToneCase{440, 4, 107, 2},         // 1.75 periods
                      ToneCase{5, 100, 4095, 1},        // below the lowest pitch: DIV 4095
                      ToneCase{100000, 10, 1, 469},     // above the highest: DIV 1
                      // Lengths whose product with the bit rate needs more than 32 bits.
                      ToneCase{440, 0xFFFFFFFF, 107, 1883703869},
                      ToneCase{1000, 0x80000000, 47, 2144216285},
                      ToneCase{100000, 91000000, 1, 4270499898},
                      ToneCase{100000, 92000000, 1, 0xFFFFFFFF}));  // more buffers than a count holds

TEST(Sound, ZeroPitchOrLengthStopsWhatPlays) {
  for (const auto& [hz, ms] : {std::pair<uint32_t, uint32_t>{0, 500}, {440, 0}}) {
    fake::clearEvents();
    _sound_cycles = 7;
    soundPlayTone(hz, ms);
    EXPECT_EQ(fake::writes(), (Writes{{SSC_IDR, 0x4}, {SSC_PTCR, 0x200}, {AIC_ICCR, 1u << 8}}));
    EXPECT_EQ(_sound_cycles, 0xFFFFFFFFu);
  }
}

}  // namespace
