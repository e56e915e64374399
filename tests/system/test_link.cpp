// The coprocessor link of the real firmware file on the virtual brick: the frames on the TWI bus
// as the coprocessor model sees them, their timing in system ticks, the services' values, the
// bus clear at start-up and the recovery from bus faults.
#include <algorithm>
#include <string>
#include <vector>

#include "firmware/avr_greeting.h"
#include "firmware_fixture.h"

namespace zs::test {
namespace {

constexpr Cycles kTick = 48048;  // (3002 + 1) x 16 MCK cycles
using Button = Coprocessor::Button;
using Fault = Coprocessor::Fault;

const std::vector<uint8_t> kGreeting(AVR_GREETING_TEXT, AVR_GREETING_TEXT + AVR_GREETING_LENGTH);

class Link : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    brick().twi().addFrameObserver([this](const TwiFrame& f) {
      frames_.push_back(f);
      if (watch_) sample();
    });
    brick().pit().irq().subscribe([this](bool level) {
      if (level) ticks_.push_back(m().now());
    });
  }
  Coprocessor& cop() { return brick().coprocessor(); }
  Cycles cycles(double s) const { return m().cyclesForSeconds(s); }

  // The tick (counted from the first one) during which `t` falls.
  long tickAt(Cycles t) const {
    return static_cast<long>(std::upper_bound(ticks_.begin(), ticks_.end(), t) - ticks_.begin()) -
           1;
  }
  std::vector<TwiFrame> framesFrom(Cycles t, bool read) const {
    std::vector<TwiFrame> out;
    for (const TwiFrame& f : frames_)
      if (f.start >= t && f.read == read) out.push_back(f);
    return out;
  }
  // A greeting frame: the only 47-byte write (its bytes read 0 on a data line held low).
  static bool isGreeting(const TwiFrame& f) { return !f.read && f.bytes.size() == kGreeting.size(); }
  static bool isGoodCommand(const TwiFrame& f) {
    if (f.read || f.bytes.size() != 9 || f.result != TwiFrame::End::Ack) return false;
    uint8_t s = 0;
    for (uint8_t b : f.bytes) s = static_cast<uint8_t>(s + b);
    return s == 0xFF;
  }

  // What the firmware has decoded, read from its memory at the end of every frame: it must
  // only ever be zeros or the model's inputs.
  void sample() {
    const uint32_t from = sym("_avr_from");
    const uint16_t adc0 = m().read16(from);
    const uint8_t buttons = m().read8(from + 8);
    if (adc0 != 0 && adc0 != cop().sensor(0)) ++badSamples_;
    if (buttons != 0 && buttons != expectedButton_) ++badSamples_;
    ++samples_;
  }

  std::vector<TwiFrame> frames_;
  std::vector<Cycles> ticks_;
  bool watch_ = false;
  unsigned samples_ = 0, badSamples_ = 0;
  uint8_t expectedButton_ = 0;
};

TEST_F(Link, FirstFrameIsTheGreetingToAddressOne) {
  boot();
  ASSERT_FALSE(frames_.empty());
  const TwiFrame& f = frames_[0];
  EXPECT_EQ(f.address, 1);
  EXPECT_FALSE(f.read);
  EXPECT_EQ(f.bytes, kGreeting);
  EXPECT_EQ(f.result, TwiFrame::End::Ack);
  EXPECT_TRUE(cop().greeted());
  EXPECT_EQ(cop().counters().greetings, 1u);
}

TEST_F(Link, FirstStatusReadStartsThreeTicksAfterTheTickThatFoundTheGreetingDone) {
  boot();
  ASSERT_GE(frames_.size(), 3u);
  const TwiFrame& greeting = frames_[0];
  const TwiFrame& read = frames_[1];
  ASSERT_EQ(greeting.bytes, kGreeting);
  ASSERT_TRUE(read.read);
  // The greeting takes a little over a tick on the bus: started in tick k, still busy in k+1,
  // found done in k+2 (the driver is ready a byte and the STOP before the frame ends).
  const long k = tickAt(greeting.start);
  EXPECT_EQ(tickAt(greeting.end), k + 1);
  EXPECT_EQ(tickAt(read.start), k + 2 + 3);
  EXPECT_EQ(read.bytes.size(), 13u);
  // The first command goes out on the next tick, after the decode.
  EXPECT_TRUE(isGoodCommand(frames_[2]));
  EXPECT_EQ(tickAt(frames_[2].start), k + 6);
  // Frames start within the tick handler: shortly after the tick.
  EXPECT_LT(read.start - ticks_[static_cast<size_t>(tickAt(read.start))], kTick / 10);
}

TEST_F(Link, SteadyStateIsOneReadAndOneWriteEveryTwoTicks) {
  boot();
  runSeconds(0.1);
  const Cycles t0 = m().now();
  const auto status0 = cop().counters().statusSent, good0 = cop().counters().commandsGood;
  runSeconds(1.0);
  std::vector<TwiFrame> all;
  for (const TwiFrame& f : frames_)
    if (f.start >= t0) all.push_back(f);
  ASSERT_GT(all.size(), 990u);
  const auto reads = std::count_if(all.begin(), all.end(), [](const TwiFrame& f) { return f.read; });
  EXPECT_NEAR(static_cast<double>(reads), 500.0, 1.0);
  EXPECT_NEAR(static_cast<double>(all.size() - reads), 500.0, 1.0);
  EXPECT_NEAR(static_cast<double>(cop().counters().statusSent - status0), 500.0, 1.0);
  EXPECT_NEAR(static_cast<double>(cop().counters().commandsGood - good0), 500.0, 1.0);
  EXPECT_EQ(cop().counters().commandsBad, 0u);
  EXPECT_EQ(cop().counters().greetings, 1u);
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_NE(all[i].read, all[i - 1].read) << "frame " << i << ": reads and writes alternate";
    ASSERT_EQ(tickAt(all[i].start), tickAt(all[i - 1].start) + 1) << "one transfer a tick";
    ASSERT_EQ(all[i].result, TwiFrame::End::Ack);
  }
}

struct MotorCase {
  uint32_t motor;
  int32_t power;
  uint32_t brake;
  uint8_t byte;  // on the wire
};
class LinkMotors : public Link, public ::testing::WithParamInterface<MotorCase> {};

TEST_P(LinkMotors, MotorSetIsOnTheWireWithinTwoTicks) {
  const MotorCase& c = GetParam();
  boot();
  runSeconds(0.05);
  const Cycles t0 = m().now();
  call("motorSet", {c.motor, static_cast<uint32_t>(c.power), c.brake});
  runSeconds(0.01);
  Cycles first = kNever;
  for (const TwiFrame& f : framesFrom(t0, false)) {
    if (f.bytes.size() == 9 && f.bytes[2 + c.motor] == c.byte &&
        ((f.bytes[6] >> c.motor) & 1u) == (c.brake ? 1u : 0u)) {
      first = f.start;
      break;
    }
  }
  ASSERT_NE(first, kNever);
  EXPECT_LE(first - t0, 2 * kTick);
  EXPECT_EQ(cop().motorPower(c.motor), c.power);
  EXPECT_EQ(cop().motorBrake(c.motor), c.brake != 0);
  EXPECT_EQ(brick().motors().power(c.motor), c.power) << "the coprocessor drives the motor";
}

INSTANTIATE_TEST_SUITE_P(Commands, LinkMotors,
                         ::testing::Values(MotorCase{0, 100, 0, 0x64}, MotorCase{1, -100, 1, 0x9C},
                                           MotorCase{2, 37, 1, 0x25}));

struct InputCase {
  Button button;
  uint32_t code;  // zor_button_t
  uint16_t sensors[4];
  double volts;
};
class LinkInputs : public Link, public ::testing::WithParamInterface<InputCase> {};

TEST_P(LinkInputs, ServicesReturnTheModelsInputs) {
  const InputCase& c = GetParam();
  boot();
  EXPECT_EQ(call("buttonGet"), 0u);
  cop().setButton(c.button);
  for (unsigned n = 0; n < 4; ++n) cop().setSensor(n, c.sensors[n]);
  cop().setBatteryVolts(c.volts);
  runSeconds(0.005);
  EXPECT_EQ(call("buttonGet"), c.code);
  for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(call("sensorportsGetRaw", {n}), c.sensors[n]) << n;
  EXPECT_EQ(call("powerGetBatteryVoltage"), cop().batteryCharge());
  EXPECT_NEAR(call("powerGetBatteryVoltage") / 1000.0, c.volts, 0.014);
}

INSTANTIATE_TEST_SUITE_P(Values, LinkInputs,
                         ::testing::Values(InputCase{Button::None, 0, {1023, 1023, 1023, 1023}, 7.8},
                                           InputCase{Button::Ok, 1, {0, 1, 2, 3}, 9.0},
                                           InputCase{Button::Cancel, 2, {512, 0, 1023, 77}, 6.0},
                                           InputCase{Button::Left, 3, {400, 400, 400, 400}, 14.1},
                                           InputCase{Button::Right, 4, {1, 1022, 300, 700}, 0.5}));

TEST_F(Link, SdaHeldLowAtStartUpGetsNineClockPulsesAndStartUpGoesOn) {
  struct Edge {
    Cycles t;
    bool level;
  };
  std::vector<Edge> scl;
  brick().pio().pinSignal(4).subscribe([&](bool level) { scl.push_back({m().now(), level}); });
  cop().injectFault(Fault::SdaLow, m().now(), cycles(0.02));
  boot();
  // The pulses: PA4 low then high, nine times, while the data line stays low.
  std::vector<Cycles> lows, highs;
  for (size_t i = 0; i + 1 < scl.size() && lows.size() < 9; ++i) {
    if (!scl[i].level && scl[i + 1].level) {
      lows.push_back(scl[i + 1].t - scl[i].t);
      if (i + 2 < scl.size() && !scl[i + 2].level) highs.push_back(scl[i + 2].t - scl[i + 1].t);
    }
  }
  ASSERT_EQ(lows.size(), 9u);
  const double us = m().mckHz() / 1e6;
  for (size_t i = 0; i < lows.size(); ++i) EXPECT_NEAR(lows[i] / us, 10.0, 0.5) << "low " << i;
  for (size_t i = 0; i + 1 < highs.size(); ++i) EXPECT_NEAR(highs[i] / us, 10.0, 0.5) << "high " << i;
  // Nine and no more: the clock line is the TWI's after the ninth.
  size_t pulses = 0;
  for (size_t i = 0; i + 1 < scl.size(); ++i) pulses += !scl[i].level && scl[i + 1].level;
  EXPECT_EQ(pulses, 9u);
  // Start-up went on: the display is up and the link greets once the line is free.
  EXPECT_EQ(m().read8(sym("lcd_initialized")), 1u);
  runSeconds(0.05);
  EXPECT_TRUE(cop().greeted());
  EXPECT_GT(cop().counters().commandsGood, 0u);
}

// ---------------------------------------------------------------------------------------------
// Faults

struct FaultCase {
  const char* name;
  Fault kind;
  unsigned count;     // faults injected (CorruptOne: that many messages in a row)
  double duration;    // seconds
  bool newGreeting;   // the link is re-established: a greeting goes out
};
class LinkFaults : public Link, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LinkFaults, LinkComesBackWithoutResetAndNoBadValueIsDecoded) {
  const FaultCase& c = GetParam();
  cop().setSensor(0, 300);
  cop().setButton(Button::Left);
  expectedButton_ = 3;
  boot();
  runSeconds(0.05);
  watch_ = true;
  const Cycles start = m().now() + cycles(0.0005), end = start + cycles(c.duration);
  for (unsigned i = 0; i < c.count; ++i) cop().injectFault(c.kind, start, end - start);
  runSeconds(c.duration + 0.05);

  const auto writes = framesFrom(start, false);
  EXPECT_EQ(std::any_of(writes.begin(), writes.end(), isGreeting), c.newGreeting);
  // Commands flow again within 20 ms of the fault's end.
  Cycles resumed = kNever;
  for (const TwiFrame& f : framesFrom(end, false)) {
    if (isGoodCommand(f)) {
      resumed = f.start;
      break;
    }
  }
  ASSERT_NE(resumed, kNever);
  EXPECT_LT(resumed - end, cycles(0.020)) << (resumed - end) / 48054.857 << " ms";
  EXPECT_TRUE(brick().processorResets().empty());
  EXPECT_EQ(m().stats().resets, 0u);
  EXPECT_GT(samples_, 0u);
  EXPECT_EQ(badSamples_, 0u) << "a value decoded from a bad message";
  EXPECT_EQ(call("sensorportsGetRaw", {0}), 300u);
  EXPECT_EQ(call("buttonGet"), 3u);
  EXPECT_EQ(reports_.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LinkFaults,
    ::testing::Values(FaultCase{"OneCorrupted", Fault::CorruptOne, 1, 0.01, false},
                      FaultCase{"TwoCorrupted", Fault::CorruptOne, 2, 0.01, false},
                      FaultCase{"ThreeCorrupted", Fault::CorruptOne, 3, 0.01, true},
                      FaultCase{"CorruptedFor10ms", Fault::CorruptAll, 1, 0.01, true},
                      FaultCase{"NackAddress", Fault::NackAddress, 1, 0.01, true},
                      FaultCase{"NackMidWrite", Fault::NackWrite, 1, 0.01, true},
                      FaultCase{"Silent10ms", Fault::Silent, 1, 0.01, true},
                      FaultCase{"Silent2s", Fault::Silent, 1, 2.0, true},
                      FaultCase{"SdaLowMidRun", Fault::SdaLow, 1, 0.01, true}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zs::test
