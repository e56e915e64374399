// The link step and its services on the fake bus: greeting, the two waiting ticks, the
// alternation of status reads and command writes, the bad-checksum rule, the recovery from a
// failed or stalled transfer, motorSet and the readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avr_greeting.h"
#include "avr_support.h"

namespace {

using avrtest::finishTransfer;
using avrtest::withChecksum;
using fake::Kind;
using fake::Writes;
using Bytes = std::vector<uint8_t>;

const Bytes kGood = {0x20, 0x03, 0xFF, 0x03, 0x00, 0x00, 0x10,
                     0x00, 0x2C, 0x01, 0x8A, 0xAE, 0x65};
const Bytes kBad = Bytes(13, 0);
const Bytes kGreeting(AVR_GREETING_TEXT, AVR_GREETING_TEXT + AVR_GREETING_LENGTH);

// What a failed transfer must leave alone.
struct Kept {
  uint8_t buttons;
  uint8_t count;
  bool operator==(const Kept& o) const { return buttons == o.buttons && count == o.count; }
};
Kept kept() { return {_avr_from.buttons, _avr_state.failed_consecutive_checksums}; }

// What a link step started on the bus: nothing, a write or a read (from the TWI_MMR write).
enum class Started { Nothing, Write, Read, Init };

class AvrLink : public avrtest::AvrTest {
 protected:
  Started tick() {
    fake::clearEvents();
    avrPeriodicTask();
    if (fake::firstIndex(Kind::Write, PMC_PCER) >= 0) return Started::Init;
    const auto mmr = fake::writesTo(TWI_MMR);
    if (mmr.empty()) return Started::Nothing;
    EXPECT_EQ(mmr.size(), 1u);
    return (mmr[0] & 0x1000) ? Started::Read : Started::Write;
  }
  // avrInit, then the ticks up to the first status read in progress.
  void linkUp() {
    avrInit();
    ASSERT_EQ(tick(), Started::Write);
    ASSERT_EQ(finishTransfer(), kGreeting);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tick(), Started::Nothing);
    ASSERT_EQ(tick(), Started::Read);
    ASSERT_EQ(_avr_state.mode, AVR_RECV);
  }
  // Ends the read in progress with `status`, then runs the decoding tick; returns what it started.
  Started answer(const Bytes& status) {
    finishTransfer(status);
    return tick();
  }
};

TEST_F(AvrLink, StepBeforeInitDoesNothing) {
  avrPeriodicTask();
  EXPECT_TRUE(fake::events().empty());
  EXPECT_EQ(_avr_state.mode, AVR_UNINITIALIZED);
}

TEST_F(AvrLink, InitSetsUpTheDriverAndMarksTheLinkDown) {
  avrInit();
  EXPECT_EQ(fake::writesTo(PMC_PCER), (std::vector<uint32_t>{0x204}));
  EXPECT_EQ(fake::writesTo(TWI_CWGR), (std::vector<uint32_t>{0x20F0F}));
  EXPECT_EQ(_i2c_state.mode, TWI_READY);
  EXPECT_EQ(_avr_state.mode, AVR_LINK_DOWN);
  EXPECT_EQ(fake_cpsr, 0xDFu);
}

TEST_F(AvrLink, GreetingTwoWaitingTicksThenTheFirstReadThreeTicksAfterTheGreetingEnded) {
  avrInit();
  _avr_state.failed_consecutive_checksums = 7;
  EXPECT_EQ(tick(), Started::Write);
  EXPECT_EQ(fake::writesTo(TWI_MMR), (std::vector<uint32_t>{0x10000}));
  EXPECT_EQ(_avr_state.mode, AVR_INIT);
  EXPECT_EQ(_avr_state.failed_consecutive_checksums, 0);
  EXPECT_EQ(_i2c_state.len, 47u);
  // Still on the bus: the step only looks.
  EXPECT_EQ(tick(), Started::Nothing);
  EXPECT_EQ(fake::writes(), Writes{});
  EXPECT_EQ(_avr_state.mode, AVR_INIT);

  EXPECT_EQ(finishTransfer(), kGreeting);
  const std::vector<avr_link_mode_t> modes = {AVR_WAIT_2MS, AVR_WAIT_1MS, AVR_SEND};
  for (avr_link_mode_t m : modes) {  // tick n finds it done; n+1, n+2 wait
    EXPECT_EQ(tick(), Started::Nothing);
    EXPECT_EQ(_avr_state.mode, m);
  }
  for (uint8_t& b : const_cast<uint8_t(&)[AVR_FROM_LENGTH]>(_avr_raw_from)) b = 0x55;
  EXPECT_EQ(tick(), Started::Read);  // n + 3
  EXPECT_EQ(fake::writesTo(TWI_MMR), (std::vector<uint32_t>{0x11000}));
  EXPECT_EQ(_avr_state.mode, AVR_RECV);
  EXPECT_EQ(_i2c_state.len, 13u);
  EXPECT_EQ(_i2c_state.ptr, _avr_raw_from);
  EXPECT_EQ(Bytes(_avr_raw_from, _avr_raw_from + 13), Bytes(13, 0)) << "cleared before the read";
}

TEST_F(AvrLink, SteadyStateAlternatesReadAndDecodePlusWrite) {
  linkUp();
  for (int exchange = 0; exchange < 3; ++exchange) {
    EXPECT_EQ(answer(kGood), Started::Write) << exchange;
    EXPECT_EQ(_avr_state.mode, AVR_SEND);
    EXPECT_EQ(_i2c_state.ptr, _avr_raw_to);
    EXPECT_EQ(_i2c_state.len, 9u);
    EXPECT_EQ(finishTransfer(), (Bytes{0x00, 0x08, 0, 0, 0, 0, 0, 0, 0xF7}));
    EXPECT_EQ(tick(), Started::Read) << exchange;
    EXPECT_EQ(_avr_state.mode, AVR_RECV);
  }
  EXPECT_EQ(sensorportsGetRaw(0), 800u);
  EXPECT_EQ(sensorportsGetRaw(1), 1023u);
  EXPECT_EQ(sensorportsGetRaw(2), 0u);
  EXPECT_EQ(sensorportsGetRaw(3), 16u);
  EXPECT_EQ(buttonGet(), BUTTON_RIGHT);
  EXPECT_EQ(powerGetBatteryVoltage(), 9000u);
}

TEST_F(AvrLink, ABusyDriverMakesTheStepWaitWithoutTouchingTheBus) {
  linkUp();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tick(), Started::Nothing);
    EXPECT_EQ(fake::writes(), Writes{});
    EXPECT_EQ(_avr_state.mode, AVR_RECV);
  }
  EXPECT_EQ(answer(kGood), Started::Write);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tick(), Started::Nothing);
    EXPECT_EQ(_avr_state.mode, AVR_SEND);
  }
  finishTransfer();
  EXPECT_EQ(tick(), Started::Read);
}

TEST_F(AvrLink, BadBadGoodKeepsTheLinkAndSendsACommandAfterEach) {
  linkUp();
  ASSERT_EQ(answer(kGood), Started::Write);
  finishTransfer();
  const std::vector<std::pair<Bytes, int>> steps = {{kBad, 1}, {kBad, 2}, {kGood, 0}};
  for (const auto& [status, count] : steps) {
    ASSERT_EQ(tick(), Started::Read);
    EXPECT_EQ(answer(status), Started::Write);
    EXPECT_EQ(_avr_state.failed_consecutive_checksums, count);
    EXPECT_EQ(_avr_state.mode, AVR_SEND);
    EXPECT_EQ(buttonGet(), BUTTON_RIGHT) << "the last good values stay";
    finishTransfer();
  }
}

TEST_F(AvrLink, BadBadBadTakesTheLinkDownAndTheNextTickGreets) {
  linkUp();
  EXPECT_EQ(answer(kBad), Started::Write);
  finishTransfer();
  ASSERT_EQ(tick(), Started::Read);
  EXPECT_EQ(answer(kBad), Started::Write);
  finishTransfer();
  ASSERT_EQ(tick(), Started::Read);
  EXPECT_EQ(answer(kBad), Started::Nothing) << "no command after the third";
  EXPECT_EQ(fake::writes(), Writes{});
  EXPECT_EQ(_avr_state.mode, AVR_LINK_DOWN);
  EXPECT_EQ(_avr_state.failed_consecutive_checksums, 3);
  EXPECT_EQ(tick(), Started::Write);
  EXPECT_EQ(_avr_state.failed_consecutive_checksums, 0);
  EXPECT_EQ(finishTransfer(), kGreeting);
  EXPECT_EQ(buttonGet(), BUTTON_NONE);
  EXPECT_EQ(sensorportsGetRaw(1), 0u);
}

TEST_F(AvrLink, ReadersGiveZerosBeforeTheFirstGoodMessage) {
  linkUp();
  answer(kBad);
  EXPECT_EQ(buttonGet(), BUTTON_NONE);
  for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(sensorportsGetRaw(n), 0u);
  EXPECT_EQ(powerGetBatteryVoltage(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Recovery

struct StallCase {
  const char* name;
  avr_link_mode_t mode;  // where the link waits
  bool failed;           // the driver failed (else the transfer never ends)
};

class AvrRecovery : public AvrLink, public ::testing::WithParamInterface<StallCase> {
 protected:
  // Brings the link to wait in `mode` with the transfer still on the bus.
  void stallIn(avr_link_mode_t mode) {
    if (mode == AVR_INIT) {
      avrInit();
      ASSERT_EQ(tick(), Started::Write);
      return;
    }
    linkUp();
    ASSERT_EQ(answer(kGood), Started::Write);
    if (mode == AVR_RECV) {
      finishTransfer();
      ASSERT_EQ(tick(), Started::Read);
    }
  }
};

TEST_P(AvrRecovery, StalledOrFailedTransferTakesTheLinkDownWithAFreshDriver) {
  const StallCase& c = GetParam();
  stallIn(c.mode);
  ASSERT_EQ(_avr_state.mode, c.mode);
  const Kept before = kept();
  // A complete, valid status message in the buffer must not be decoded from a failed read.
  for (size_t i = 0; i < 13; ++i) _avr_raw_from[i] = withChecksum(Bytes(13, 0x11))[i];

  unsigned waits = 0;
  if (c.failed) {
    fake::queue(TWI_SR, TWI_SR_NACK);
    _i2c_isr();
    ASSERT_EQ(_i2c_state.mode, TWI_FAILED);
  } else {
    // Busy for AVR_BUSY_TICKS_MAX - 1 steps: still waiting.
    for (; waits + 1 < AVR_BUSY_TICKS_MAX; ++waits) {
      ASSERT_EQ(tick(), Started::Nothing) << "step " << waits;
      EXPECT_EQ(fake::writes(), Writes{});
      EXPECT_EQ(_avr_state.mode, c.mode);
    }
  }
  // The next step gives up: the driver is set up afresh and the link is down.
  EXPECT_EQ(tick(), Started::Init);
  EXPECT_EQ(fake::writesTo(TWI_CR), (std::vector<uint32_t>{0x88, 0x04}));
  EXPECT_EQ(fake::writesTo(TWI_MMR).size(), 0u) << "nothing started in the same step";
  EXPECT_EQ(_avr_state.mode, AVR_LINK_DOWN);
  EXPECT_EQ(_i2c_state.mode, TWI_READY);
  EXPECT_EQ(kept(), before);
  // And greets again on the next, then the exchange resumes.
  EXPECT_EQ(tick(), Started::Write);
  EXPECT_EQ(finishTransfer(), kGreeting);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tick(), Started::Nothing);
  EXPECT_EQ(tick(), Started::Read);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AvrRecovery,
    ::testing::Values(StallCase{"GreetingStalls", AVR_INIT, false},
                      StallCase{"GreetingFails", AVR_INIT, true},
                      StallCase{"CommandStalls", AVR_SEND, false},
                      StallCase{"CommandFails", AVR_SEND, true},
                      StallCase{"StatusStalls", AVR_RECV, false},
                      StallCase{"StatusFails", AVR_RECV, true}),
    [](const ::testing::TestParamInfo<StallCase>& i) { return std::string(i.param.name); });

TEST_F(AvrLink, ATransferThatEndsOnTheLastAllowedStepDoesNotTakeTheLinkDown) {
  linkUp();
  for (unsigned i = 0; i + 1 < AVR_BUSY_TICKS_MAX; ++i) ASSERT_EQ(tick(), Started::Nothing);
  EXPECT_EQ(answer(kGood), Started::Write);
  // The count starts again for the next transfer.
  for (unsigned i = 0; i + 1 < AVR_BUSY_TICKS_MAX; ++i) ASSERT_EQ(tick(), Started::Nothing);
  finishTransfer();
  EXPECT_EQ(tick(), Started::Read);
}

// ---------------------------------------------------------------------------------------------
// motorSet

TEST_F(AvrLink, MotorSetGoesIntoTheNextCommand) {
  motorSet(0, 100, 0);
  motorSet(0, 0, 1);
  motorSet(2, 5, 1);
  motorSet(1, -100, 1);
  _avrPackTo();
  EXPECT_EQ(_avr_raw_to[2], 0x00);
  EXPECT_EQ(_avr_raw_to[3], 0x9C);
  EXPECT_EQ(_avr_raw_to[4], 0x05);
  EXPECT_EQ(_avr_raw_to[6], 0x07);
  motorSet(1, -100, 0);
  EXPECT_EQ(_avr_to.motor_brake, 0x05) << "only bit 1 clears";
  motorSet(2, 7, 0x80000000u);  // any non-zero word is true
  EXPECT_EQ(_avr_to.motor_brake, 0x05);
  EXPECT_EQ(_avr_to.motor_speed[2], 7);
  motorSet(0, 300, 0);  // not clamped: the low 8 bits
  EXPECT_EQ(_avr_to.motor_speed[0], 44);
}

TEST_F(AvrLink, MotorSetMasksWhileItWritesAndRestoresTheCallersState) {
  for (uint32_t cpsr : {0x1Fu, 0x5Fu, 0xDFu, 0x92u}) {
    fake_cpsr = cpsr;
    motorSet(1, 50, 1);
    EXPECT_EQ(fake_cpsr, cpsr);
  }
}

}  // namespace
