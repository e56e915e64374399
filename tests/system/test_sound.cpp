// Sound and the sensor port lines of the real firmware file: a tone through the starter as the
// speaker plays it (written to a WAV file and read back), and the PA23 latch.
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "../sim/test_dir.h"
#include "firmware_fixture.h"
#include "front/wav.h"

namespace zs::test {
namespace {

// 16-bit mono samples of a WAV file written by WavWriter.
std::vector<int16_t> readWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return {};
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  const uint32_t rate = bytes[24] | bytes[25] << 8 | bytes[26] << 16 | uint32_t{bytes[27]} << 24;
  EXPECT_EQ(rate, 44100u);
  const uint32_t data = bytes[40] | bytes[41] << 8 | bytes[42] << 16 | uint32_t{bytes[43]} << 24;
  EXPECT_EQ(data, bytes.size() - 44);
  std::vector<int16_t> pcm;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
    pcm.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
  return pcm;
}

// Rising zero crossings, with a little hysteresis, at interpolated sample positions.
std::vector<double> risingCrossings(const std::vector<int16_t>& pcm, int16_t hysteresis) {
  std::vector<double> at;
  bool armed = false;
  for (std::size_t i = 1; i < pcm.size(); ++i) {
    if (pcm[i] < -hysteresis) armed = true;
    if (armed && pcm[i - 1] < 0 && pcm[i] >= 0) {
      at.push_back(double(i - 1) + double(-pcm[i - 1]) / double(pcm[i] - pcm[i - 1]));
      armed = false;
    }
  }
  return at;
}

class Sound : public FirmwareTest {};

TEST_F(Sound, ToneThroughTheStarterPlaysItsPitchForItsLengthThenRests) {
  boot();
  EXPECT_FALSE(brick().ssc().busy()) << "soundInit starts nothing";
  EXPECT_TRUE(brick().ssc().tdLevel()) << "TD rests high";

  const std::string path = testDir() + "tone.wav";
  {
    WavWriter wav(path, 44100);
    Speaker& speaker = brick().speaker();
    speaker.reset(m().now());
    speaker.setSink([&](const int16_t* s, std::size_t n) { wav.write(s, n); });
    const uint64_t wordsBefore = brick().ssc().wordsSent();
    call("soundPlayTone", {440, 500});
    runSeconds(0.7);
    speaker.flush(m().now());
    speaker.setSink(nullptr);
    wav.close();

    const double bitRate = brick().ssc().bitRate(m().mckHz());
    const double tone = bitRate / 512;
    EXPECT_NEAR(tone, 440.0, 4.4) << "within 1 % of the request";
    const double buffers = double(brick().ssc().wordsSent() - wordsBefore) / 16;
    EXPECT_NEAR(buffers, 0.5 * tone, 1.0) << "500 ms of whole periods";
    EXPECT_EQ(read32("_sound_cycles"), 0xFFFFFFFFu);
    EXPECT_FALSE(brick().ssc().busy());
    EXPECT_TRUE(brick().ssc().tdLevel()) << "the line rests at DATDEF";
    EXPECT_TRUE(brick().pio().level(17)) << "PA17 carries TD";
    EXPECT_EQ(m().read32(0xFFFD404C) & 0x4u, 0u) << "ENDTX disabled again";

    const std::vector<int16_t> pcm = readWav(path);
    ASSERT_GT(pcm.size(), 0.69 * 44100);
    const std::vector<double> up = risingCrossings(pcm, 1000);
    ASSERT_GT(up.size(), 100u);
    // The fundamental from the crossings well inside the tone.
    const std::size_t a = 20, b = up.size() - 20;
    const double measured = double(b - a) / ((up[b] - up[a]) / 44100.0);
    EXPECT_NEAR(measured, tone, 0.005 * tone);
    // One rising crossing per period (buffer).
    EXPECT_NEAR(double(up.size()), buffers, 1.0);
    // After the tone the speaker falls silent.
    double tail = 0;
    for (std::size_t i = pcm.size() - 2000; i < pcm.size(); ++i) tail = std::max(tail, std::fabs(double(pcm[i])));
    EXPECT_LT(tail, 200.0);
  }
}

TEST_F(Sound, ANewToneReplacesThePlayingOne) {
  boot();
  const uint64_t before = brick().ssc().wordsSent();
  call("soundPlayTone", {440, 1000});
  runSeconds(0.1);
  call("soundPlayTone", {880, 100});
  const uint32_t div = brick().ssc().div();
  EXPECT_EQ(div, 53u);
  runSeconds(1.0);
  const double played = double(brick().ssc().wordsSent() - before) / 16;
  // 0.1 s at 438.6 Hz, then 0.1 s at 885.6 Hz; at most two words of the first tone between.
  EXPECT_NEAR(played, 43.9 + 88.6, 2.0);
  EXPECT_EQ(read32("_sound_cycles"), 0xFFFFFFFFu);
  EXPECT_TRUE(brick().ssc().tdLevel());
}

TEST_F(Sound, SensorLineLatchFollowsSetAndClearWithTheDriverOff) {
  boot();
  Pio& pio = brick().pio();
  EXPECT_TRUE(pio.pioControlled(23));
  EXPECT_FALSE(pio.outputEnabled(23));
  const bool level = pio.level(23);
  for (uint32_t set : {1u, 0u, 1u, 0u}) {
    call(set ? "sensorportsDigiSet" : "sensorportsDigiClear", {0, 0});
    EXPECT_EQ(pio.latch(23), set != 0);
    EXPECT_FALSE(pio.outputEnabled(23)) << "only the latch changes";
    EXPECT_EQ(pio.level(23), level) << "the pin is not driven";
  }
  call("sensorportsDigiSet", {3, 1});
  EXPECT_TRUE(pio.latch(2)) << "port 3's second line is PA2";
  for (unsigned pin : {23u, 18u, 28u, 19u, 29u, 20u, 30u, 2u}) {
    EXPECT_TRUE(pio.pioControlled(pin)) << pin;
    EXPECT_FALSE(pio.outputEnabled(pin)) << pin;
  }
}

}  // namespace
}  // namespace zs::test
