// The coprocessor link of the real firmware file on the virtual brick: the frames on the TWI bus
// as the coprocessor model sees them, their timing in system ticks, the services' values, the
// bus clear at start-up and the recovery from bus faults.
#include <algorithm>
#include <cmath>
#include <cstdio>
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
    brick().twi().addFrameObserver([this](const TwiFrame& f) { frames_.push_back(f); });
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

  std::vector<TwiFrame> frames_;
  std::vector<Cycles> ticks_;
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
// The fault matrix. Each case: a fault with its start and length; the inputs change when it
// starts and again when it ends, and a motorSet is made in its middle. For every case: commands
// flow again, the values set at the fault's end are decoded and that motorSet reaches the
// coprocessor, each within the case's bound after the fault's end; no decoded value ever comes
// from a bad message; the LCD refresh goes on throughout; nothing resets the brick.

// Where a fault's start is counted from.
enum class Anchor {
  HandOver,   // the hand-over to the program: the fault is there while it starts up
  Run,        // the link in steady state, 50 ms after start-up
  ReadByte7,  // in a status read, just before its seventh byte completes
};

enum class Greeting { No, Yes, Either };
using G = Greeting;

struct FaultCase {
  const char* name;
  Fault kind;
  unsigned count;     // faults injected (CorruptOne: that many messages in a row)
  Anchor anchor;
  double start;       // seconds after the anchor
  double length;      // seconds; CorruptOne: 0, the fault ends with its last corrupted read
  Greeting greeting;  // whether the link is re-established (a greeting goes out)
  double bound;       // seconds after the fault's end: link back, values fresh, motor command in
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// What the coprocessor senses: before the fault, during it, and from its end on. No field of one
// set equals another's, nor what a corrupted message would carry.
struct Inputs {
  uint16_t sensors[4];
  Button button;
  uint8_t code;  // zor_button_t
  double volts;
};
constexpr Inputs kBefore{{300, 301, 302, 303}, Button::Left, 3, 7.8};
constexpr Inputs kDuring{{700, 701, 702, 703}, Button::Right, 4, 9.0};
constexpr Inputs kAfter{{500, 501, 502, 503}, Button::Cancel, 2, 6.0};

constexpr double kMs = 1e-3;
// The LCD refresh sends a frame in 24 to 32 ticks: no gap between two frames is longer.
constexpr double kFrameGapMax = 0.035;

class LinkFaults : public Link, public ::testing::WithParamInterface<FaultCase> {
 protected:
  struct Decoded {
    uint16_t adc[4];
    uint8_t buttons;
    uint16_t charge;
  };
  Decoded decoded() const {
    const uint32_t from = sym("_avr_from");
    Decoded d{};
    for (unsigned n = 0; n < 4; ++n) d.adc[n] = m().read16(from + 2 * n);
    d.buttons = m().read8(from + 8);
    d.charge = m().read16(from + 16);
    return d;
  }
  static uint16_t chargeOf(double volts) {
    const long reading = std::lround(volts * 1000.0 * 256.0 / 3545.0);
    return static_cast<uint16_t>((std::min(reading, 1023L) * 3545) >> 8);
  }
  static bool is(const Decoded& d, const Inputs& in) {
    for (unsigned n = 0; n < 4; ++n)
      if (d.adc[n] != in.sensors[n]) return false;
    return d.buttons == in.code && d.charge == chargeOf(in.volts);
  }
  void set(const Inputs& in) {
    for (unsigned n = 0; n < 4; ++n) cop().setSensor(n, in.sensors[n]);
    cop().setButton(in.button);
    cop().setBatteryVolts(in.volts);
  }
  // Every field zeros (before the first good message) or one of the three sets.
  void check(Cycles t) {
    const Decoded d = decoded();
    ++checks_;
    auto one = [](uint32_t v, uint32_t a, uint32_t b, uint32_t c) {
      return v == 0 || v == a || v == b || v == c;
    };
    bool ok = one(d.buttons, kBefore.code, kDuring.code, kAfter.code) &&
              one(d.charge, chargeOf(kBefore.volts), chargeOf(kDuring.volts),
                  chargeOf(kAfter.volts));
    for (unsigned n = 0; n < 4; ++n)
      ok = ok && one(d.adc[n], kBefore.sensors[n], kDuring.sensors[n], kAfter.sensors[n]);
    if (!ok && badAt_ == kNever) badAt_ = t;
    if (end_ != kNever && t >= end_ && fresh_ == kNever && is(d, kAfter)) fresh_ = t;
  }
  void toForeground() {
    RunResult r = m().runUntil(
        [this] { return (m().cpsr() & (cpu_mode::kModeMask | cpu_mode::kI)) == cpu_mode::kSys; },
        m().cyclesForSeconds(0.01));
    ASSERT_EQ(r.reason, StopReason::Condition) << toString(r.reason);
  }
  double ms(Cycles c) const { return static_cast<double>(c) / m().mckHz() * 1e3; }

  Cycles end_ = kNever;            // the fault's end
  Cycles fresh_ = kNever;          // the values set at the end decoded
  Cycles back_ = kNever;           // the first command taken after the end
  Cycles motorIn_ = kNever;        // the mid-fault motorSet in the coprocessor
  Cycles badAt_ = kNever;          // a decoded value from no set
  unsigned checks_ = 0;
  uint64_t lastGood_ = 0;
  int motorPower_ = 0;
};

TEST_P(LinkFaults, LinkComesBackWithinItsBoundLosingNothing) {
  const FaultCase& c = GetParam();
  Scheduler& sched = m().scheduler();
  const Cycles handOver = m().now();
  set(kBefore);
  Cycles start = kNever, length = c.length > 0 ? cycles(c.length) : kNever;
  auto inject = [&](Cycles at) {
    start = at;
    for (unsigned i = 0; i < c.count; ++i) cop().injectFault(c.kind, start, length);
    sched.at(start, [this] { set(kDuring); });
    if (c.length > 0) {
      end_ = start + length;
      sched.at(end_, [this] { set(kAfter); });
    }
  };
  // CorruptOne ends with the read of its last corrupted message.
  brick().twi().addFrameObserver([&, this](const TwiFrame& f) {
    if (c.length == 0 && end_ == kNever && cop().counters().corrupted == c.count) {
      end_ = f.end;
      set(kAfter);
    }
    const uint64_t good = cop().counters().commandsGood;
    if (good > lastGood_ && end_ != kNever && f.end >= end_ && back_ == kNever) back_ = f.end;
    lastGood_ = good;
    check(f.end);
  });
  brick().pit().irq().subscribe([this](bool level) {
    if (level) check(m().now());
  });
  cop().setMotorListener([&, this](unsigned motor, int power, bool) {
    brick().motors().set(motor, power, cop().motorBrake(motor));
    if (motor == 2 && power == motorPower_ && motorPower_ != 0 && end_ != kNever &&
        motorIn_ == kNever)
      motorIn_ = m().now();
  });
  std::vector<Cycles> frames;  // LCD frames completed, by the tick
  uint64_t lcdFrames = 0;
  brick().pit().irq().subscribe([&](bool level) {
    if (level && brick().lcd().frames() != lcdFrames) {
      lcdFrames = brick().lcd().frames();
      frames.push_back(m().now());
    }
  });

  if (c.anchor == Anchor::HandOver) inject(m().now() + cycles(c.start));
  boot();
  runSeconds(0.05);
  if (c.anchor == Anchor::Run) inject(m().now() + cycles(c.start));
  if (c.anchor == Anchor::ReadByte7) {
    const Cycles bit = Twi::bitCycles(m().read32(Twi::kBase + Twi::CWGR));
    brick().twi().addWireObserver([&, bit](const Twi::WireStep& w) {
      if (start == kNever && w.kind == Twi::WireStep::Kind::Start &&
          (brick().twi().peek(Twi::MMR) & Twi::kMread))
        inject(w.end + (9 + 6 * 9 + 5) * bit);  // byte 7 completes 72 bits after the START
    });
    runSeconds(0.005);
  }
  ASSERT_NE(start, kNever);

  // The motorSet in the middle of the fault, from the foreground as the main loop makes it.
  const Cycles middle = c.length > 0 ? start + length / 2 : start;
  if (middle > m().now()) {
    ASSERT_EQ(m().runFor(m().secondsAt(middle) - m().seconds()).reason, StopReason::TimeReached);
  }
  toForeground();
  motorPower_ = -37;
  call("motorSet", {2, static_cast<uint32_t>(motorPower_), 1});

  const double remaining = c.length > 0 ? m().secondsAt(end_) - m().seconds() : 0.02;
  runSeconds(std::max(remaining, 0.0) + c.bound + 0.03);
  ASSERT_NE(end_, kNever) << "the fault never ended";

  const auto writes = framesFrom(start, false);
  if (c.greeting != Greeting::Either) {
    EXPECT_EQ(std::any_of(writes.begin(), writes.end(), isGreeting), c.greeting == Greeting::Yes);
  }
  ASSERT_NE(back_, kNever) << "no command taken after the fault";
  ASSERT_NE(fresh_, kNever) << "the values set at the fault's end never decoded";
  ASSERT_NE(motorIn_, kNever) << "the motorSet made during the fault never arrived";
  const double backMs = ms(back_ - end_), freshMs = ms(fresh_ - end_),
               motorMs = ms(motorIn_ > end_ ? motorIn_ - end_ : 0);
  std::printf("[ matrix   ] %-18s start %8.3f ms, length %9.3f ms: commands back after %5.2f ms, "
              "values fresh after %5.2f ms, motorSet in after %5.2f ms (bound %.0f ms)\n",
              c.name, ms(start - handOver), ms(end_ - start), backMs, freshMs, motorMs,
              c.bound / kMs);
  RecordProperty("commands_back_ms", std::to_string(backMs));
  RecordProperty("values_fresh_ms", std::to_string(freshMs));
  RecordProperty("motor_in_ms", std::to_string(motorMs));
  EXPECT_LE(backMs, c.bound / kMs);
  EXPECT_LE(freshMs, c.bound / kMs);
  EXPECT_LE(motorMs, c.bound / kMs);
  EXPECT_EQ(cop().motorPower(2), motorPower_) << "the last motorSet is the coprocessor's";
  EXPECT_TRUE(cop().motorBrake(2));

  EXPECT_GT(checks_, 100u);
  EXPECT_EQ(badAt_, kNever) << "a value decoded from a bad message at " << ms(badAt_) << " ms";
  // The LCD refresh never stops: from start-up to the end, no frame takes longer than usual.
  ASSERT_GT(frames.size(), 2u);
  frames.push_back(m().now());
  double gapMs = 0;
  for (size_t i = 1; i < frames.size(); ++i) gapMs = std::max(gapMs, ms(frames[i] - frames[i - 1]));
  std::printf("[ matrix   ] %-18s %zu LCD frames, the longest %.2f ms\n", c.name, frames.size() - 1,
              gapMs);
  EXPECT_LE(gapMs, kFrameGapMax / kMs) << "the LCD refresh stalled";
  EXPECT_TRUE(brick().processorResets().empty());
  EXPECT_EQ(m().stats().resets, 0u);
  EXPECT_EQ(reports_.str(), "");
  EXPECT_TRUE(is(decoded(), kAfter));
  EXPECT_EQ(call("sensorportsGetRaw", {0}), kAfter.sensors[0]);
  EXPECT_EQ(call("buttonGet"), kAfter.code);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, LinkFaults,
    ::testing::Values(
        FaultCase{"NackAddress", Fault::NackAddress, 1, Anchor::Run, 0.0005, 0.01, G::Yes, 0.012},
        FaultCase{"NackMidWrite", Fault::NackWrite, 1, Anchor::Run, 0.0005, 0.01, G::Yes, 0.012},
        FaultCase{"OverrunMidRead", Fault::Overrun, 1, Anchor::ReadByte7, 0, 16e-6, G::Yes, 0.012},
        FaultCase{"OneCorrupted", Fault::CorruptOne, 1, Anchor::Run, 0.0005, 0, G::No, 0.005},
        FaultCase{"TwoCorrupted", Fault::CorruptOne, 2, Anchor::Run, 0.0005, 0, G::No, 0.005},
        FaultCase{"ThreeCorrupted", Fault::CorruptOne, 3, Anchor::Run, 0.0005, 0, G::Yes, 0.010},
        FaultCase{"CorruptedFor10ms", Fault::CorruptAll, 1, Anchor::Run, 0.0005, 0.01, G::Yes,
                  0.012},
        FaultCase{"CorruptCommands", Fault::CorruptCommand, 1, Anchor::Run, 0.0005, 0.01, G::No,
                  0.005},
        FaultCase{"Silent10ms", Fault::Silent, 1, Anchor::Run, 0.0005, 0.01, G::Yes, 0.012},
        FaultCase{"Silent1s", Fault::Silent, 1, Anchor::Run, 0.0005, 1.0, G::Yes, 0.012},
        FaultCase{"Silent2s", Fault::Silent, 1, Anchor::Run, 0.0005, 2.0, G::Yes, 0.012},
        FaultCase{"Silent10s", Fault::Silent, 1, Anchor::Run, 0.0005, 10.0, G::Yes, 0.012},
        FaultCase{"SdaLowAtStartUp", Fault::SdaLow, 1, Anchor::HandOver, 0, 0.2, G::Yes, 0.020},
        FaultCase{"SdaLowMidRun", Fault::SdaLow, 1, Anchor::Run, 0.0005, 0.01, G::Yes, 0.020},
        // Shorter than the link's stall limit (5 ticks): the stretched transfer just finishes.
        FaultCase{"SclLow3ms", Fault::SclLow, 1, Anchor::Run, 0.0005, 0.003, G::No, 0.012},
        // On the stall limit: by the phase of the tick the transfer finishes or the link greets.
        FaultCase{"SclLow5ms", Fault::SclLow, 1, Anchor::Run, 0.0005, 0.005, G::Either, 0.012},
        // Longer: the stall limit takes the link down, the TWI is set up afresh and greets.
        FaultCase{"SclLow20ms", Fault::SclLow, 1, Anchor::Run, 0.0005, 0.02, G::Yes, 0.012}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zs::test
