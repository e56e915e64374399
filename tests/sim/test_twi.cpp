// The TWI master by direct register calls against a scripted slave: frame timing in bit times
// from TWI_CWGR, STOP placement, the clock held for THR, OVRE, NACK, the data line as the wire
// shows it, the clock gate, the software reset; and the coprocessor model behind the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "board/brick.h"
#include "board/coprocessor.h"
#include "core/scheduler.h"
#include "firmware/avr_greeting.h"
#include "soc/pio.h"
#include "soc/twi.h"

using namespace zs;

namespace {

constexpr uint32_t kCwgr = 0x00020F0F;  // the firmware's: 126 MCK cycles a bit
// Each half of the bit takes (divider << shift) + 3 cycles. Here both dividers are 15 and the
// shift is 2, so a half is 63 cycles and the bit 126.
constexpr Cycles kBit = 126;

// A slave that records what it is told and answers from a script.
struct ScriptedSlave : TwiDevice {
  bool ackAddress = true;
  int nackByte = -1;  // index of the written byte to refuse
  std::vector<uint8_t> toSend;
  std::vector<std::string> log;
  std::vector<uint8_t> written;
  size_t sent = 0;
  bool twiAddress(uint8_t a, bool read) override {
    log.push_back("addr " + std::to_string(a) + (read ? " r" : " w"));
    // The address is logged before the answer is given, so a refused address also appears in the
    // log.
    return ackAddress;
  }
  bool twiWrite(uint8_t b) override {
    written.push_back(b);
    // The byte is stored first, so size() - 1 is its own index and a refused byte still counts as
    // written. Indexes start at 0, so the default of -1 refuses nothing.
    return static_cast<int>(written.size()) - 1 != nackByte;
  }
  // Past the end of the script the slave gives 0xFF, which is what a data line that nobody pulls
  // low reads as.
  uint8_t twiRead() override { return sent < toSend.size() ? toSend[sent++] : 0xFF; }
  void twiStop() override { log.push_back("stop"); }
};

// The members are in dependency order: twi is built from sched, clock and pio. The callbacks hold
// the address of the bench, so it must not be copied or moved.
struct TwiBench {
  Scheduler sched;
  bool clock = true;
  Pio pio{[] { return true; }};
  Twi twi{sched, [this] { return clock; }, pio};
  ScriptedSlave slave;
  std::vector<TwiFrame> frames;

  TwiBench() {
    twi.setDevice(&slave);
    twi.addFrameObserver([this](const TwiFrame& f) { frames.push_back(f); });
    pio.write(Pio::PDR, 0x18);  // PA3 / PA4 to the TWI, as the firmware leaves them
    // The reset has to come first, since it clears registers and switches the master off. Enabling
    // the master comes last, once the bit time is set.
    twi.write(Twi::CR, Twi::kSwRst | Twi::kMsDis);
    twi.write(Twi::CWGR, kCwgr);
    twi.write(Twi::CR, Twi::kMsEn);
  }
  void runTo(Cycles t) {
    // Events due exactly at t still run, so a test can stop at the cycle where a byte completes
    // and see its flags. nextDue() is asked again each time because an event may schedule another.
    // The last advance covers the stretch in which nothing is due.
    while (sched.nextDue() <= t) {
      sched.advanceTo(sched.nextDue());
      sched.runDue();
    }
    sched.advanceTo(t);
  }
  // Runs event by event until `cond` holds; returns the time it did (kNever if it never does).
  template <typename F>
  Cycles runUntil(F cond, Cycles limit = 1000000) {
    // The condition is tested before any event runs, so one that already holds returns the present
    // time and moves nothing. After that it is tested once all the work due at a given time is
    // done.
    while (!cond()) {
      // The limit is an absolute time, not a duration. On giving up, the clock stays at the last
      // event that ran.
      if (sched.nextDue() > limit) return kNever;
      sched.advanceTo(sched.nextDue());
      sched.runDue();
    }
    return sched.now();
  }
  // peek leaves the flags alone, whereas read(SR) clears NACK and OVRE. Polling through read would
  // lose them before a test could look.
  uint32_t sr() { return twi.peek(Twi::SR); }
  // A master write as the firmware's driver does it: a byte into THR on every TXRDY, STOP
  // just before the last. Returns the cycle TXCOMP came up.
  Cycles write(uint8_t addr, const std::vector<uint8_t>& bytes) {
    // The slave address sits from bit 16 upwards. Bit 12 selects a read and is clear here; the
    // read tests write 0x11000 for address 1.
    twi.write(Twi::MMR, uint32_t{addr} << 16);
    twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (runUntil([&] { return (sr() & Twi::kTxRdy) || (sr() & Twi::kNack); }) == kNever) break;
      // A refusal also empties THR and so sets TXRDY. NACK must be looked at before the next byte
      // is written, or that byte would go into a frame that has ended.
      if (sr() & Twi::kNack) break;
      // Without a STOP the master holds the clock after the last byte and TXCOMP never comes.
      // Since the request is made inside the loop, bytes must hold at least one byte.
      if (i + 1 == bytes.size()) twi.write(Twi::CR, Twi::kStop);
      twi.write(Twi::THR, bytes[i]);
    }
    return runUntil([&] { return (sr() & Twi::kTxComp) != 0; });
  }
};

// ---------------------------------------------------------------------------------------------

struct BitCase {
  uint32_t cwgr;
  Cycles bit;
};
class TwiBitTime : public ::testing::TestWithParam<BitCase> {};
TEST_P(TwiBitTime, FromTheClockDividers) {
  EXPECT_EQ(Twi::bitCycles(GetParam().cwgr), GetParam().bit);
}
// Zero dividers leave the fixed 3 + 3 = 6 cycles. In the last case the low half is (32 << 7) + 3 =
// 4099 and the high half (16 << 7) + 3 = 2051, so a shift applied to the fixed part as well would
// show.
INSTANTIATE_TEST_SUITE_P(Cwgr, TwiBitTime,
                         ::testing::Values(BitCase{0x00020F0F, 126}, BitCase{0, 6},
                                           BitCase{0x00000305, 14},      // 5+3 + 3+3
                                           BitCase{0x00071020, 4099 + 2051}));  // 32 and 16, << 7

class TwiWrite : public ::testing::TestWithParam<unsigned> {};

TEST_P(TwiWrite, FrameTakesStartAddressNineBitsAByteAndStop) {
  TwiBench b;
  std::vector<uint8_t> data;
  // The values differ from each other, so a byte lost, repeated or out of order shows up in the
  // comparison.
  for (unsigned i = 0; i < GetParam(); ++i) data.push_back(static_cast<uint8_t>(0x10 + i));
  const Cycles t0 = b.sched.now();
  const Cycles done = b.write(1, data);
  // START and STOP take one bit each, and each byte takes eight bits and its acknowledge. One data
  // byte gives 1 + 9 + 9 + 1 = 20 bits, or 2520 cycles. An exact match also shows that the clock
  // was not held between bytes.
  EXPECT_EQ(done - t0, (1 + 9 + 9 * data.size() + 1) * kBit);
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0].address, 1);
  EXPECT_FALSE(b.frames[0].read);
  EXPECT_EQ(b.frames[0].bytes, data);
  EXPECT_EQ(b.frames[0].result, TwiFrame::End::Ack);
  EXPECT_EQ(b.frames[0].start, t0);
  EXPECT_EQ(b.slave.written, data);
  EXPECT_EQ(b.slave.log, (std::vector<std::string>{"addr 1 w", "stop"}));
  EXPECT_EQ(b.sr() & (Twi::kTxComp | Twi::kTxRdy | Twi::kNack), Twi::kTxComp | Twi::kTxRdy);
}
INSTANTIATE_TEST_SUITE_P(Lengths, TwiWrite, ::testing::Values(1u, 2u, 9u, 47u));

TEST(Twi, TxrdyComesWhenTheByteMovesToTheShifter) {
  TwiBench b;
  b.twi.write(Twi::MMR, 0x10000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  EXPECT_TRUE(b.sr() & Twi::kTxRdy) << "THR empty at START";
  // The address byte still occupies the shifter, so this byte has to wait in THR and TXRDY falls.
  b.twi.write(Twi::THR, 0xAA);
  EXPECT_FALSE(b.sr() & Twi::kTxRdy);
  // The address byte leaves the shifter after START + 9 bits; then THR moves in.
  EXPECT_EQ(b.runUntil([&] { return (b.sr() & Twi::kTxRdy) != 0; }), 10 * kBit);
  EXPECT_FALSE(b.sr() & Twi::kTxComp);
}

TEST(Twi, MasterHoldsTheClockWhileThrIsEmpty) {
  TwiBench b;
  b.twi.write(Twi::MMR, 0x10000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  b.twi.write(Twi::THR, 0x01);
  b.runTo(5000);  // byte 0 went out at 19 bits; nothing since
  EXPECT_FALSE(b.pio.level(Twi::kSclPin)) << "clock held low";
  EXPECT_TRUE(b.frames.empty());
  // On its own, a STOP with THR empty would end the held frame. The byte written in the same cycle
  // is still sent first, so the order of these two lines is allowed and the frame ends 9 + 1 bits
  // later.
  b.twi.write(Twi::CR, Twi::kStop);
  b.twi.write(Twi::THR, 0x02);
  EXPECT_TRUE(b.pio.level(Twi::kSclPin));
  EXPECT_EQ(b.runUntil([&] { return (b.sr() & Twi::kTxComp) != 0; }), 5000 + 10 * kBit);
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0].bytes, (std::vector<uint8_t>{0x01, 0x02}));
}

TEST(Twi, StopWithThrEmptyEndsTheHeldWrite) {
  TwiBench b;
  b.twi.write(Twi::MMR, 0x10000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  // The address is out after 10 bits, which is 1260 cycles, so by 3000 the master is holding the
  // clock for a byte.
  b.runTo(3000);
  b.twi.write(Twi::CR, Twi::kStop);
  // After the clock's low phase (half a bit), then the STOP itself.
  EXPECT_EQ(b.runUntil([&] { return (b.sr() & Twi::kTxComp) != 0; }), 3000 + kBit / 2 + kBit);
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_TRUE(b.frames[0].bytes.empty());
}

TEST(Twi, ReadStopsAfterTheByteInProgressWhenStopIsRequested) {
  TwiBench b;
  b.slave.toSend = {0x20, 0x03, 0xFF, 0x03, 0x00, 0x00, 0x10, 0x00, 0x2C, 0x01, 0x8A, 0xAE, 0x65};
  // 0x11000 is slave address 1 with the read bit set.
  b.twi.write(Twi::MMR, 0x11000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  std::vector<uint8_t> got;
  std::vector<Cycles> at;
  while (got.size() < 13) {
    // The assertion leaves the test when no further byte arrives; otherwise the loop would never
    // reach 13 bytes.
    ASSERT_NE(b.runUntil([&] { return (b.sr() & Twi::kRxRdy) != 0; }), kNever);
    at.push_back(b.sched.now());
    // Reading RHR clears RXRDY, so the next wait runs on to the next byte instead of returning at
    // once with the same one.
    got.push_back(static_cast<uint8_t>(b.twi.read(Twi::RHR)));
    // Byte 13 is already being received when byte 12 is read. The STOP asked for now lets it
    // finish and prevents a fourteenth.
    if (got.size() == 12) b.twi.write(Twi::CR, Twi::kStop);
  }
  EXPECT_EQ(got, b.slave.toSend);
  // The first byte is in after 1 + 9 + 9 = 19 bits and the thirteenth after 127. The STOP bit then
  // makes the 128 checked below.
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], (1 + 9 + 9 * (i + 1)) * kBit) << i;
  EXPECT_EQ(b.runUntil([&] { return (b.sr() & Twi::kTxComp) != 0; }), (1 + 9 + 117 + 1) * kBit);
  EXPECT_FALSE(b.sr() & (Twi::kRxRdy | Twi::kOvre));
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_TRUE(b.frames[0].read);
  EXPECT_EQ(b.frames[0].bytes.size(), 13u) << "no byte read past the STOP";
}

TEST(Twi, AByteThatCompletesWhileRxrdyIsSetOverwritesRhrAndSetsOvre) {
  TwiBench b;
  b.slave.toSend = {1, 2, 3};
  b.twi.write(Twi::MMR, 0x11000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  b.runTo((1 + 9 + 18) * kBit);  // two bytes in, RHR never read
  // Both flags are taken from a single read, because reading SR clears OVRE.
  const uint32_t sr = b.twi.read(Twi::SR);
  EXPECT_TRUE(sr & Twi::kOvre);
  EXPECT_TRUE(sr & Twi::kRxRdy);
  EXPECT_FALSE(b.twi.read(Twi::SR) & Twi::kOvre) << "reading SR clears OVRE";
  EXPECT_EQ(b.twi.read(Twi::RHR), 2u);
  EXPECT_FALSE(b.sr() & Twi::kRxRdy) << "reading RHR clears RXRDY";
}

// A driver that reads RHR at once on every interrupt, as the firmware's handler does: while the
// interrupt comes late, the byte after it completes first.
TEST(Twi, LateInterruptsMakeAReadOverrun) {
  TwiBench b;
  b.slave.toSend = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // Late for the seventh byte only: it completes at 10 + 7 x 9 = 73 bits.
  b.twi.delayInterrupts(70 * kBit, 6 * kBit, Coprocessor::kOverrunBits);
  // The window covers bits 70 to 76. The sixth byte completes at 64 and the eighth at 82, so both
  // fall outside it. The delay must outlast the nine bits of the eighth byte but end before the
  // ninth completes, or the expected list changes.
  b.twi.write(Twi::IER, Twi::kRxRdy);
  b.twi.write(Twi::MMR, 0x11000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  std::vector<uint8_t> got;
  std::vector<Cycles> at;
  uint32_t sr = 0;
  while (got.size() < 13 && !(sr & Twi::kOvre)) {
    ASSERT_NE(b.runUntil([&] { return b.twi.irq().get(); }), kNever);
    at.push_back(b.sched.now());
    // SR is read ahead of RHR so that the overrun is seen together with the byte that overwrote
    // the lost one. The loop then ends on it.
    sr = b.twi.read(Twi::SR);
    got.push_back(static_cast<uint8_t>(b.twi.read(Twi::RHR)));
  }
  EXPECT_TRUE(sr & Twi::kOvre);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 8})) << "the seventh overwritten";
  EXPECT_EQ(at.back(), (73 + Coprocessor::kOverrunBits) * kBit);
  EXPECT_EQ(at[5], 64 * kBit) << "on time before the window";
  // After the window the line follows the flags at once again.
  b.twi.write(Twi::CR, Twi::kStop);
  b.runUntil([&] { return (b.sr() & Twi::kTxComp) != 0; });
  // Clearing the whole mask first means that TXRDY alone can raise the line in the check that
  // follows.
  b.twi.write(Twi::IDR, 0xFFFFFFFF);
  b.twi.write(Twi::IER, Twi::kTxRdy);
  EXPECT_TRUE(b.twi.irq().get());
}

TEST(Twi, InterruptThatFallsBeforeItsLateRiseNeverRises) {
  TwiBench b;
  // The window covers the whole test, so each rise of the line comes 20 bits late.
  b.twi.delayInterrupts(0, 1000000, 20);
  b.twi.write(Twi::IER, Twi::kTxRdy);
  EXPECT_FALSE(b.twi.irq().get()) << "late";
  // TXRDY has been set since the master was enabled, so the mask alone decides here. Masking it
  // before the 20 bits are over must cancel the pending rise, and the run to bit 30 goes past the
  // time it was due.
  b.twi.write(Twi::IDR, Twi::kTxRdy);
  b.runTo(30 * kBit);
  EXPECT_FALSE(b.twi.irq().get());
  // Enabling again starts a new full delay from bit 30, so the line rises at bit 50 and not at a
  // time left over from the first attempt.
  b.twi.write(Twi::IER, Twi::kTxRdy);
  EXPECT_EQ(b.runUntil([&] { return b.twi.irq().get(); }), 30 * kBit + 20 * kBit);
}

// A device stretching the clock: the bus stands still while it holds TWCK low.
TEST(Twi, ClockLineHeldLowByADeviceStopsTheBus) {
  TwiBench b;
  b.slave.toSend = {0x5A, 0xA5};
  b.twi.write(Twi::MMR, 0x11000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  // Five bits in, the address byte is half sent; it would be finished at bit 10.
  b.runTo(5 * kBit);
  b.pio.drive(Twi::kSclPin, false);
  b.runTo(100000);
  EXPECT_TRUE(b.slave.log.empty()) << "the address byte is not finished";
  b.pio.drive(Twi::kSclPin, std::nullopt);
  // The transfer goes on from where it stopped. Of the 19 bits up to the first byte, 5 were done,
  // so 14 remain after the line is released.
  EXPECT_EQ(b.runUntil([&] { return (b.sr() & Twi::kRxRdy) != 0; }), 100000 + (19 - 5) * kBit);
  EXPECT_EQ(b.twi.read(Twi::RHR), 0x5Au);
}

TEST(Twi, ClockStillHeldWhenTheMasterLetsGoDelaysTheNextByte) {
  TwiBench b;
  b.twi.write(Twi::MMR, 0x10000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  b.runTo(3000);  // the master holds the clock for THR
  // Two parties now hold the line. The STOP and the byte below end the master's hold, but the
  // clock stays low until the device lets go as well.
  b.pio.drive(Twi::kSclPin, false);
  b.twi.write(Twi::CR, Twi::kStop);
  b.twi.write(Twi::THR, 0x42);
  b.runTo(50000);
  EXPECT_TRUE(b.frames.empty());
  b.pio.drive(Twi::kSclPin, std::nullopt);
  // The byte's nine bits and the STOP count from the release at 50000, not from the write to THR.
  EXPECT_EQ(b.runUntil([&] { return (b.sr() & Twi::kTxComp) != 0; }), 50000 + 10 * kBit);
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0].bytes, (std::vector<uint8_t>{0x42}));
}

struct NackCase {
  const char* name;
  bool read;
  bool ackAddress;
  int nackByte;
  TwiFrame::End result;
  size_t bytes;  // in the frame
  Cycles end;    // bits from START to TXCOMP
};
class TwiNack : public ::testing::TestWithParam<NackCase> {};

TEST_P(TwiNack, EndsTheFrameWithNackAndStop) {
  const NackCase& c = GetParam();
  TwiBench b;
  b.slave.ackAddress = c.ackAddress;
  b.slave.nackByte = c.nackByte;
  b.slave.toSend = {7, 7, 7};
  Cycles done;
  if (c.read) {
    b.twi.write(Twi::MMR, 0x11000);
    b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
    done = b.runUntil([&] { return (b.sr() & Twi::kTxComp) != 0; });
  } else {
    // The helper stops feeding bytes at the NACK, so it never reaches the last byte, before which
    // it would ask for a STOP. The controller has to end the frame by itself.
    done = b.write(1, {1, 2, 3, 4});
  }
  EXPECT_EQ(done, c.end * kBit);
  // This one read serves both checks below, since it clears NACK as well.
  const uint32_t sr = b.twi.read(Twi::SR);
  EXPECT_TRUE(sr & Twi::kNack);
  EXPECT_TRUE(sr & Twi::kTxRdy) << "THR is flushed";
  EXPECT_FALSE(b.twi.read(Twi::SR) & Twi::kNack) << "reading SR clears NACK";
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0].result, c.result);
  EXPECT_EQ(b.frames[0].bytes.size(), c.bytes);
  EXPECT_EQ(b.slave.log.back(), "stop");
}

// A refused address ends after 1 + 9 + 1 = 11 bits with no data in the frame. In SecondByte, index
// 1 is refused after 1 + 9 + 18 bits and the STOP makes 29. The frame counts the refused byte,
// which gives 2, while the third byte, already waiting in THR, is flushed.
INSTANTIATE_TEST_SUITE_P(
    Slaves, TwiNack,
    ::testing::Values(NackCase{"WriteAddress", false, false, -1, TwiFrame::End::NackAddress, 0, 11},
                      NackCase{"ReadAddress", true, false, -1, TwiFrame::End::NackAddress, 0, 11},
                      NackCase{"SecondByte", false, true, 1, TwiFrame::End::NackData, 2, 29}),
    [](const ::testing::TestParamInfo<NackCase>& i) { return std::string(i.param.name); });

TEST(Twi, ADataLineHeldLowReadsAsAckAndZeros) {
  TwiBench b;
  b.slave.ackAddress = false;
  b.slave.toSend = {0xFF, 0xFF};
  // An acknowledge is a low level, so the held line turns the slave's refusal into an ACK and its
  // 0xFF into 0. The master must go by the level of the pin and not by what the slave returns.
  b.pio.drive(Twi::kSdaPin, false);
  b.twi.write(Twi::MMR, 0x11000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  ASSERT_NE(b.runUntil([&] { return (b.sr() & Twi::kRxRdy) != 0; }), kNever);
  EXPECT_FALSE(b.sr() & Twi::kNack);
  EXPECT_EQ(b.twi.read(Twi::RHR), 0u);
}

TEST(Twi, TimeStandsStillWhileThePeripheralClockIsOff) {
  TwiBench b;
  b.twi.write(Twi::MMR, 0x11000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  b.runTo(5 * kBit);
  b.clock = false;
  // The controller reads the gate through a callback and cannot notice the field change, so it has
  // to be told after each switch.
  b.twi.clockChanged();
  b.runTo(100000);
  EXPECT_FALSE(b.sr() & Twi::kRxRdy);
  EXPECT_TRUE(b.slave.log.empty()) << "the address byte is not finished";
  b.clock = true;
  b.twi.clockChanged();
  EXPECT_EQ(b.runUntil([&] { return (b.sr() & Twi::kRxRdy) != 0; }), 100000 + (19 - 5) * kBit);
}

TEST(Twi, SoftwareResetBreaksOffTheFrameAndClearsTheRegisters) {
  TwiBench b;
  b.twi.write(Twi::IER, Twi::kRxRdy);
  b.twi.write(Twi::MMR, 0x11000);
  b.twi.write(Twi::CR, Twi::kStart | Twi::kMsEn);
  // Bytes completed at bits 19 and 28, so the reset strikes in the middle of the third.
  b.runTo(30 * kBit);
  b.twi.write(Twi::CR, Twi::kSwRst);
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0].result, TwiFrame::End::Reset);
  EXPECT_EQ(b.slave.log.back(), "stop");
  EXPECT_EQ(b.twi.peek(Twi::IMR), 0u);
  EXPECT_EQ(b.twi.peek(Twi::MMR), 0u);
  EXPECT_EQ(b.sr(), Twi::kTxComp) << "idle, master off";
  EXPECT_FALSE(b.twi.irq().get());
  // Runs well past the time the frame would have gone on, to show that no event left over from it
  // reports a second end.
  b.runTo(100000);
  EXPECT_EQ(b.frames.size(), 1u);
}

TEST(Twi, InterruptLineIsStatusAndMask) {
  TwiBench b;
  EXPECT_FALSE(b.twi.irq().get());
  b.twi.write(Twi::IER, Twi::kTxRdy);
  EXPECT_TRUE(b.twi.irq().get()) << "TXRDY is set with the master on";
  b.twi.write(Twi::IDR, 0xFFFFFFFF);
  EXPECT_FALSE(b.twi.irq().get());
}

TEST(Twi, PeripheralResetOfTheBrickResetsTheController) {
  Brick brick{BrickOptions{true, nullptr, nullptr}};
  Machine& m = brick.machine();
  m.write32(0xFFFFFC10, 1u << 9);  // TWI clock on
  m.write32(Twi::kBase + Twi::CWGR, kCwgr);
  m.write32(Twi::kBase + Twi::IER, Twi::kTxRdy);
  // Shows that the write took effect. If the clock were off and the write ignored, the zero after
  // the reset would prove nothing.
  EXPECT_EQ(m.read32(Twi::kBase + Twi::IMR), Twi::kTxRdy);
  brick.peripheralReset();
  EXPECT_EQ(m.read32(Twi::kBase + Twi::IMR), 0u);
  EXPECT_EQ(m.read32(Twi::kBase + Twi::CWGR), 0u);
}

// ---------------------------------------------------------------------------------------------
// The coprocessor behind the bus

struct CoprocessorBench {
  Scheduler sched;
  // Each entry is one request to a bus line: false pulls it low and an empty value releases it.
  // The vectors stand before cop because its callbacks write to them.
  std::vector<std::optional<bool>> sda, scl;
  Coprocessor cop{sched, [this](std::optional<bool> l) { sda.push_back(l); },
                  [this](std::optional<bool> l) { scl.push_back(l); }};
  // Each entry reads "motor:power", with a trailing b when the brake is on, as in "2:0b".
  std::vector<std::string> motorCalls;
  int powerOffs = 0, resets = 0;

  CoprocessorBench() {
    cop.setMotorListener([this](unsigned m, int p, bool b) {
      motorCalls.push_back(std::to_string(m) + ":" + std::to_string(p) + (b ? "b" : ""));
    });
    cop.setPowerOffHandler([this] { ++powerOffs; });
    cop.setResetHandler([this] { ++resets; });
  }
  bool write(const std::vector<uint8_t>& bytes) {
    bool ok = cop.twiAddress(Coprocessor::kAddress, false);
    // After a refusal the remaining bytes are skipped, as a master would do, but the STOP below is
    // still sent so that the transaction is closed.
    for (uint8_t v : bytes) ok = ok && cop.twiWrite(v);
    cop.twiStop();
    return ok;
  }
  void greet() {
    // The iterators leave out the terminating zero, so the coprocessor gets just the characters of
    // the text.
    const std::string g = AVR_GREETING_TEXT;
    write(std::vector<uint8_t>(g.begin(), g.end()));
  }
  // A 13-byte status read; empty when the address is refused.
  std::vector<uint8_t> read() {
    std::vector<uint8_t> out;
    if (!cop.twiAddress(Coprocessor::kAddress, true)) {
      cop.twiStop();
      return out;
    }
    for (int i = 0; i < 13; ++i) out.push_back(cop.twiRead());
    cop.twiStop();
    return out;
  }
  static bool checksumOk(const std::vector<uint8_t>& m) {
    // The sum wraps at 8 bits and includes the checksum byte itself, which is the complement of
    // the sum of the others. If the first twelve add up to 0x2F, the last must be 0xD0. An empty
    // message, meaning a refused read, fails on its length.
    uint8_t s = 0;
    for (uint8_t v : m) s = static_cast<uint8_t>(s + v);
    return m.size() == 13 && s == 0xFF;
  }
};

std::vector<uint8_t> command(uint8_t b0, uint8_t b1, int8_t m0, int8_t m1, int8_t m2,
                             uint8_t brake) {
  // Two mode bytes come first, then the three powers as signed bytes, with the brake bits at index
  // 6 and the checksum at index 8. For (0x00, 0x08, 100, -100, 0, 0x04) the sum is 8 + 0x64 + 0x9C
  // + 4 = 0x10C, cut to 0x0C, so the checksum is 0xF3.
  std::vector<uint8_t> c = {b0, b1, static_cast<uint8_t>(m0), static_cast<uint8_t>(m1),
                            static_cast<uint8_t>(m2), 0, brake, 0, 0};
  uint8_t s = 0;
  for (int i = 0; i < 8; ++i) s = static_cast<uint8_t>(s + c[i]);
  c[8] = static_cast<uint8_t>(~s);
  return c;
}

TEST(Coprocessor, AnswersWithFailingChecksumsUntilGreeted) {
  CoprocessorBench b;
  EXPECT_FALSE(CoprocessorBench::checksumOk(b.read()));
  EXPECT_TRUE(b.write(command(0x00, 0x08, 50, 0, 0, 0))) << "acknowledged all the same";
  EXPECT_TRUE(b.motorCalls.empty()) << "a command before the greeting is ignored";
  EXPECT_EQ(b.cop.counters().commandsBad, 1u);
  b.greet();
  EXPECT_TRUE(b.cop.greeted());
  EXPECT_EQ(b.cop.counters().greetings, 1u);
  EXPECT_TRUE(CoprocessorBench::checksumOk(b.read()));
  // Counts the answer with the failing checksum too, since that one was also sent.
  EXPECT_EQ(b.cop.counters().statusSent, 2u);
}

TEST(Coprocessor, StatusCarriesTheInputs) {
  CoprocessorBench b;
  b.greet();
  b.cop.setSensor(0, 800);
  b.cop.setSensor(1, 5000);  // above the ADC's range
  b.cop.setSensor(3, 16);
  b.cop.setButton(Coprocessor::Button::Right);
  b.cop.setBatteryVolts(9.0);
  const auto m = b.read();
  ASSERT_TRUE(CoprocessorBench::checksumOk(m));
  // Words are sent with the low byte first.
  auto word = [&](int at) { return m[at] | (m[at + 1] << 8); };
  EXPECT_EQ(word(0), 800);
  EXPECT_EQ(word(2), 1023);
  EXPECT_EQ(word(4), 1023) << "nothing connected";
  EXPECT_EQ(word(6), 16);
  EXPECT_EQ(word(8), Coprocessor::buttonWord(Coprocessor::Button::Right));
  // The last word is shared: the low ten bits hold the battery reading and the upper six the
  // version fields, checked separately below.
  EXPECT_EQ(word(10) & 0x3FF, b.cop.batteryReading());
  EXPECT_EQ(b.cop.batteryReading(), 650);  // 9000 mV x 256 / 3545, rounded
  EXPECT_EQ(b.cop.batteryCharge(), 9000);
  EXPECT_EQ(word(10) >> 10, (1 << 5) | (Coprocessor::kVersionMajor << 3) | Coprocessor::kVersionMinor);
}

struct ButtonWordCase {
  Coprocessor::Button button;
  unsigned lo, hi;  // the range of the button table
};
class CoprocessorButtons : public ::testing::TestWithParam<ButtonWordCase> {};
TEST_P(CoprocessorButtons, WordLiesInsideTheButtonsRange) {
  const unsigned w = Coprocessor::buttonWord(GetParam().button);
  EXPECT_GE(w, GetParam().lo);
  EXPECT_LE(w, GetParam().hi);
}
// The ranges meet without gaps or overlap, so a word belongs to exactly one button. Ok begins at
// 1024, above what a ten-bit reading can reach.
INSTANTIATE_TEST_SUITE_P(Table, CoprocessorButtons,
                         ::testing::Values(ButtonWordCase{Coprocessor::Button::None, 0, 60},
                                           ButtonWordCase{Coprocessor::Button::Left, 61, 270},
                                           ButtonWordCase{Coprocessor::Button::Right, 271, 720},
                                           ButtonWordCase{Coprocessor::Button::Cancel, 721, 1023},
                                           ButtonWordCase{Coprocessor::Button::Ok, 1024, 65535}));

TEST(Coprocessor, ValidCommandsDriveTheMotorsAndBadOnesAreCounted) {
  CoprocessorBench b;
  b.greet();
  EXPECT_TRUE(b.write(command(0x00, 0x08, 100, -100, 0, 0x04)));
  // One command reports the three motors in order, including those with zero power. Brake bit 2,
  // from the value 0x04, belongs to motor 2.
  EXPECT_EQ(b.motorCalls, (std::vector<std::string>{"0:100", "1:-100", "2:0b"}));
  EXPECT_EQ(b.cop.motorPower(1), -100);
  EXPECT_TRUE(b.cop.motorBrake(2));
  auto bad = command(0x00, 0x08, 5, 5, 5, 0);
  // Changes motor 1's power after the checksum was computed, so the length and the mode stay valid
  // and the sum alone is wrong.
  bad[3] ^= 1;
  b.write(bad);                                             // checksum
  // 0xF7 is the right checksum for 0x00 and 0x08, which leaves the length as the sole reason to
  // refuse this command.
  b.write({0x00, 0x08, 0xF7});                              // length
  b.write(command(0x12, 0x34, 1, 1, 1, 0));                 // power mode
  EXPECT_EQ(b.cop.counters().commandsBad, 3u);
  EXPECT_EQ(b.cop.counters().commandsGood, 1u);
  EXPECT_EQ(b.cop.motorPower(0), 100) << "bad commands change nothing";
  EXPECT_EQ(b.powerOffs + b.resets, 0);
  // With 0x5A as the first byte the second one decides: 0x00 powers off and 0xA5 resets.
  b.write(command(0x5A, 0x00, 0, 0, 0, 0));
  EXPECT_EQ(b.powerOffs, 1);
  b.write(command(0x5A, 0xA5, 0, 0, 0, 0));
  EXPECT_EQ(b.resets, 1);
}

TEST(Coprocessor, OnlyAddressOneIsAnswered) {
  CoprocessorBench b;
  EXPECT_FALSE(b.cop.twiAddress(2, false));
  // 0x41 shares its low bits with address 1, so comparing less than the full address would accept
  // it.
  EXPECT_FALSE(b.cop.twiAddress(0x41, true));
  EXPECT_EQ(b.cop.counters().nacks, 0u) << "not a refusal: not addressed";
}

struct FaultCase {
  const char* name;
  Coprocessor::Fault kind;
  // What a status read and a command write give at 100 (before), 1500 and 2500 (inside the
  // window 1000..3000) and 3500 (after): 'n' refused, 'c' corrupted, 'g' good.
  const char* reads;
  const char* writes;
  unsigned badCommands;  // acknowledged but ignored
};
class CoprocessorFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CoprocessorFaults, ActOnlyInsideTheirWindow) {
  const FaultCase& c = GetParam();
  CoprocessorBench b;
  b.greet();
  // The arguments are the start and the length, so the window ends at 3000.
  b.cop.injectFault(c.kind, 1000, 2000);
  EXPECT_EQ(b.cop.counters().faultsInjected, 1u);
  std::string reads, writes;
  for (Cycles t : {100, 1500, 2500, 3500}) {
    b.sched.advanceTo(t);
    b.sched.runDue();
    // The read comes before the write in each round. CorruptOne is used up by a single status
    // read, so the read at 1500 is spoiled and the one at 2500 is good again.
    const auto m = b.read();
    reads += m.empty() ? 'n' : CoprocessorBench::checksumOk(m) ? 'g' : 'c';
    // 'g' means acknowledged, not obeyed. Commands under CorruptCommand get 'g' too and show up as
    // bad in the counters alone.
    writes += b.write(command(0x00, 0x08, 1, 2, 3, 0)) ? 'g' : 'n';
  }
  EXPECT_EQ(reads, c.reads);
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(b.cop.counters().corrupted, static_cast<uint64_t>(std::count(reads.begin(), reads.end(), 'c')));
  EXPECT_EQ(b.cop.counters().nacks,
            static_cast<uint64_t>(std::count(reads.begin(), reads.end(), 'n') +
                                  std::count(writes.begin(), writes.end(), 'n')));
  EXPECT_EQ(b.cop.counters().commandsBad, c.badCommands);
  EXPECT_EQ(b.cop.counters().commandsCorrupted,
            c.kind == Coprocessor::Fault::CorruptCommand ? c.badCommands : 0u);
  // What is neither bad nor refused was carried out: CorruptCommand gives 4 - 2 - 0 = 2 and
  // NackWrite 4 - 0 - 2 = 2. The greeting is not counted as a command.
  EXPECT_EQ(b.cop.counters().commandsGood,
            4u - c.badCommands - std::count(writes.begin(), writes.end(), 'n'));
}

// Two of the four rounds fall inside the window. NackAddress and Silent refuse both transfers in
// each of these, which makes four refusals, while NackWrite leaves reads alone and makes two.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CoprocessorFaults,
    ::testing::Values(FaultCase{"NackAddress", Coprocessor::Fault::NackAddress, "gnng", "gnng", 0},
                      FaultCase{"NackWrite", Coprocessor::Fault::NackWrite, "gggg", "gnng", 0},
                      FaultCase{"CorruptOne", Coprocessor::Fault::CorruptOne, "gcgg", "gggg", 0},
                      FaultCase{"CorruptAll", Coprocessor::Fault::CorruptAll, "gccg", "gggg", 0},
                      FaultCase{"CorruptCommand", Coprocessor::Fault::CorruptCommand, "gggg",
                                "gggg", 2},
                      FaultCase{"Silent", Coprocessor::Fault::Silent, "gnng", "gnng", 0}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST(Coprocessor, SdaLowHoldsTheLineForTheWindowAndTakesNothingIn) {
  CoprocessorBench b;
  b.greet();
  b.cop.injectFault(Coprocessor::Fault::SdaLow, 1000, 2000);
  b.sched.advanceTo(1000);
  b.sched.runDue();
  ASSERT_EQ(b.sda.size(), 1u);
  EXPECT_EQ(b.sda[0], std::optional<bool>(false));
  b.write(command(0x00, 0x08, 9, 9, 9, 0));
  EXPECT_TRUE(b.motorCalls.empty()) << "a stuck coprocessor takes nothing in";
  b.sched.advanceTo(3000);
  b.sched.runDue();
  ASSERT_EQ(b.sda.size(), 2u);
  EXPECT_EQ(b.sda[1], std::nullopt);
  // The same command as before now drives the three motors without a new greeting, so the fault
  // does not undo the greeted state.
  b.write(command(0x00, 0x08, 9, 9, 9, 0));
  EXPECT_EQ(b.motorCalls.size(), 3u);
}

TEST(Coprocessor, SclLowHoldsTheClockLineForTheWindow) {
  CoprocessorBench b;
  b.cop.injectFault(Coprocessor::Fault::SclLow, 1000, 2000);
  // One cycle before the window nothing may have been driven yet, which pins the start to exactly
  // 1000.
  b.sched.advanceTo(999);
  b.sched.runDue();
  EXPECT_TRUE(b.scl.empty());
  b.sched.advanceTo(1000);
  b.sched.runDue();
  ASSERT_EQ(b.scl.size(), 1u);
  EXPECT_EQ(b.scl[0], std::optional<bool>(false));
  EXPECT_TRUE(b.sda.empty());
  b.sched.advanceTo(3000);
  b.sched.runDue();
  ASSERT_EQ(b.scl.size(), 2u);
  EXPECT_EQ(b.scl[1], std::nullopt);
}

TEST(Coprocessor, OverrunGoesToItsInjectorWithTheWindow) {
  CoprocessorBench b;
  std::vector<std::pair<Cycles, Cycles>> got;
  // This fault is handed on with its start and length unchanged, and it still counts as injected.
  // The controller test for late interrupts uses the same kOverrunBits for the delay.
  b.cop.setOverrunInjector([&](Cycles s, Cycles d) { got.emplace_back(s, d); });
  b.cop.injectFault(Coprocessor::Fault::Overrun, 1234, 567);
  EXPECT_EQ(got, (std::vector<std::pair<Cycles, Cycles>>{{1234, 567}}));
  EXPECT_EQ(b.cop.counters().faultsInjected, 1u);
}

}  // namespace
