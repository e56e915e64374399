// The speaker: the TD bit stream averaged per 44.1 kHz sample, without a steady level, with the
// pulse train filtered out and the tone kept.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "board/speaker.h"

using namespace zs;

namespace {

constexpr double kMck = 48054857.0;

struct SpeakerBench {
  Cycles now = 0;
  std::vector<int16_t> pcm;
  Speaker speaker{[](Cycles c) { return static_cast<double>(c) / kMck; }};
  SpeakerBench() {
    speaker.setSink([this](const int16_t* s, std::size_t n) { pcm.insert(pcm.end(), s, s + n); });
    speaker.reset(0);
  }
  // `words` words of `pattern` (repeating), back to back from `now`, each bit `bitCycles`.
  void play(const std::vector<uint32_t>& pattern, std::size_t words, Cycles bitCycles) {
    for (std::size_t i = 0; i < words; ++i) {
      speaker.word({now, bitCycles, pattern[i % pattern.size()], 32});
      now += 32 * bitCycles;
    }
  }
  void rest(bool level, double seconds) {
    speaker.idle(now, level);
    now += static_cast<Cycles>(seconds * kMck);
    speaker.flush(now);
  }
  double rms(std::size_t from, std::size_t to) const {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += double(pcm[i]) * pcm[i];
    return std::sqrt(s / double(to - from));
  }
};

TEST(Speaker, OneSamplePerPeriodOfTheOutputRate) {
  SpeakerBench b;
  b.rest(false, 1.0);
  EXPECT_EQ(b.pcm.size(), 44100u);
  EXPECT_EQ(b.speaker.samples(), 44100u);
}

TEST(Speaker, ASteadyLineIsSilentOnceTheCouplingHasSettled) {
  for (bool level : {false, true}) {
    SpeakerBench b;
    b.rest(level, 0.2);
    EXPECT_LT(b.rms(b.pcm.size() - 2000, b.pcm.size()), 30.0) << level;
  }
}

TEST(Speaker, PulseTrainAtAnEighthOfTheBitRateIsFilteredToItsAverage) {
  // 50 % pulses at 28 kHz, the sound table's carrier: a steady mid level, inaudible.
  SpeakerBench b;
  b.rest(true, 0.05);
  b.play({0xF0F0F0F0}, 7000, 214);  // 1 s
  b.speaker.flush(b.now);
  EXPECT_LT(b.rms(b.pcm.size() - 10000, b.pcm.size()), 400.0);
}

TEST(Speaker, SquareWaveComesOutAtItsFrequency) {
  // 8 words high, 8 low at 224.5 kbit/s: 438.6 Hz.
  SpeakerBench b;
  std::vector<uint32_t> pattern(16, 0);
  for (int i = 0; i < 8; ++i) pattern[i] = 0xFFFFFFFF;
  b.play(pattern, 16 * 440, 214);  // 1 s
  b.speaker.flush(b.now);
  ASSERT_GT(b.pcm.size(), 44000u);
  // Rising zero crossings over the second half second.
  int crossings = 0;
  for (std::size_t i = 22050 + 1; i < 44100; ++i)
    if (b.pcm[i - 1] < 0 && b.pcm[i] >= 0) ++crossings;
  const double hz = crossings / 0.5;
  EXPECT_NEAR(hz, kMck / 214.0 / 512.0, 4.0);
  EXPECT_GT(b.rms(22050, 44100), 8000.0) << "loud";
}

}  // namespace
