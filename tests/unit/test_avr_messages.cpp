// The coprocessor's messages: the command message built from _avr_to, the status message
// checked and decoded into _avr_from, the greeting constant.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "avr_greeting.h"
#include "avr_support.h"

namespace {

using avrtest::withChecksum;
using Bytes = std::vector<uint8_t>;

Bytes rawTo() { return Bytes(_avr_raw_to, _avr_raw_to + AVR_TO_LENGTH); }

// The size check keeps a short or long message from leaving stale bytes or writing past the
// buffer. It is fatal to this helper only, not to the calling test.
void setRawFrom(const Bytes& b) {
  ASSERT_EQ(b.size(), AVR_FROM_LENGTH);
  for (size_t i = 0; i < b.size(); ++i) _avr_raw_from[i] = b[i];
}

// A snapshot of _avr_from, field by field, for "unchanged" checks.
struct From {
  std::array<uint16_t, 4> adc;
  uint8_t buttons;
  uint32_t is_aa;
  uint16_t charge;
  uint8_t major, minor;
  bool operator==(const From& o) const {
    return adc == o.adc && buttons == o.buttons && is_aa == o.is_aa && charge == o.charge &&
           major == o.major && minor == o.minor;
  }
};
// Copies the values out, so a snapshot taken before a decode stays as it was when _avr_from
// changes.
From from() {
  return {{_avr_from.adc_value[0], _avr_from.adc_value[1], _avr_from.adc_value[2],
           _avr_from.adc_value[3]},
          _avr_from.buttons,
          _avr_from.battery.is_aa,
          _avr_from.battery.charge,
          _avr_from.version.major,
          _avr_from.version.minor};
}

// Six words, low byte first, then the checksum. 0x20, 0x03 is 800 and 0x2C, 0x01 is 300, the
// button word. The bytes add up to 0x2FF, and a message is valid when the low byte of that sum is
// 0xFF.
const Bytes kExampleStatus = {0x20, 0x03, 0xFF, 0x03, 0x00, 0x00, 0x10,
                              0x00, 0x2C, 0x01, 0x8A, 0xAE, 0x65};

class AvrMessages : public avrtest::AvrTest {};

// ---------------------------------------------------------------------------------------------
// Command message

struct PackCase {
  avr_power_mode_t mode;
  int8_t m0, m1, m2;
  uint8_t brake;
  // Bytes 0 and 1 carry the power mode, 2 to 4 the speeds in two's complement, 6 the brake bits
  // and 8 the checksum; 5 and 7 stay 0.
  Bytes expected;
};

class AvrPack : public avrtest::AvrTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(AvrPack, BuildsTheNineBytes) {
  const PackCase& c = GetParam();
  // Without the stale fill, bytes that packing must set to 0 could pass just because the buffer
  // started out zeroed.
  for (uint8_t& b : const_cast<uint8_t(&)[AVR_TO_LENGTH]>(_avr_raw_to)) b = 0xEE;  // stale
  _avr_to.power_mode = c.mode;
  _avr_to.motor_speed[0] = c.m0;
  _avr_to.motor_speed[1] = c.m1;
  _avr_to.motor_speed[2] = c.m2;
  _avr_to.motor_brake = c.brake;
  _avrPackTo();
  EXPECT_EQ(rawTo(), c.expected);
  EXPECT_TRUE(fake::events().empty()) << "packing touches no register";
}

// The last byte is the complement of the sum of the first eight. In the first case 0x08 + 0x64 +
// 0x9C + 0x04 = 0x10C, whose low byte 0x0C inverts to 0xF3.
INSTANTIATE_TEST_SUITE_P(
    Examples, AvrPack,
    ::testing::Values(
        PackCase{AVR_RUN, 100, -100, 0, 0x04, {0x00, 0x08, 0x64, 0x9C, 0x00, 0x00, 0x04, 0x00, 0xF3}},
        PackCase{AVR_POWER_OFF, 100, -100, 0, 0x04,
                 {0x5A, 0x00, 0x64, 0x9C, 0x00, 0x00, 0x04, 0x00, 0xA1}},
        PackCase{AVR_RESET_MODE, 100, -100, 0, 0x04,
                 {0x5A, 0xA5, 0x64, 0x9C, 0x00, 0x00, 0x04, 0x00, 0xFC}},
        // the start-up state, all zero
        PackCase{AVR_RUN, 0, 0, 0, 0, {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7}},
        PackCase{AVR_RUN, -1, 1, -128, 0x07,
                 {0x00, 0x08, 0xFF, 0x01, 0x80, 0x00, 0x07, 0x00, 0x70}},
        // every byte's sum carries out of its byte
        PackCase{AVR_RESET_MODE, -1, -1, -1, 0xFF,
                 {0x5A, 0xA5, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x04}},
        // a mode beyond the table: bytes 0 and 1 stay 0
        PackCase{static_cast<avr_power_mode_t>(3), 1, 2, 3, 0x01,
                 {0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0xF8}}));

// ---------------------------------------------------------------------------------------------
// Status message

TEST_F(AvrMessages, TheExampleStatusMessagePassesAndDecodes) {
  // Starts above 0 to show that one good message clears the count at once instead of lowering it
  // by one.
  _avr_state.failed_consecutive_checksums = 2;
  setRawFrom(kExampleStatus);
  _avrUnpackFrom();
  EXPECT_EQ(_avr_state.failed_consecutive_checksums, 0);
  // The last word, 0xAE8A, holds four fields: bit 15 is the battery type (1), bits 13-14 the major
  // version (1), bits 10-12 the minor (3), and the low ten bits, 650, give the charge of 9000.
  EXPECT_EQ(from(), (From{{800, 1023, 0, 16}, BUTTON_RIGHT, 1, 9000, 1, 3}));
  EXPECT_TRUE(fake::events().empty());
}

TEST_F(AvrMessages, AnyOneChangedByteFailsAndKeepsTheLastGoodValues) {
  setRawFrom(kExampleStatus);
  _avrUnpackFrom();
  const From good = from();
  for (size_t i = 0; i < AVR_FROM_LENGTH; ++i) {
    // Any change that is not a multiple of 256 shifts the sum, so a single wrong byte cannot slip
    // through. Adding 0xFF is the same as subtracting 1.
    for (uint8_t delta : {0x01, 0x80, 0xFF}) {
      Bytes bad = kExampleStatus;
      bad[i] = static_cast<uint8_t>(bad[i] + delta);
      // Set afresh in each round, since the count would otherwise climb through all 39 bad
      // messages.
      _avr_state.failed_consecutive_checksums = 1;
      setRawFrom(bad);
      _avrUnpackFrom();
      EXPECT_EQ(_avr_state.failed_consecutive_checksums, 2) << "byte " << i << " + " << +delta;
      EXPECT_EQ(from(), good) << "byte " << i << " + " << +delta;
    }
  }
}

TEST_F(AvrMessages, TheSumIsTakenModulo256OverBytesThatCarry) {
  // Twelve bytes of 0xFF sum to 0xBF4: the thirteenth must be 0x0B.
  Bytes all = Bytes(AVR_FROM_LENGTH - 1, 0xFF);
  // 0xF4 + 0x0B = 0xFF, so the low byte of the total is right although the full sum is 0xBFF.
  all.push_back(0x0B);
  setRawFrom(all);
  _avrUnpackFrom();
  EXPECT_EQ(_avr_state.failed_consecutive_checksums, 0);
  EXPECT_EQ(from(), (From{{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, BUTTON_OK, 1, 14166, 3, 7}));
  // 0x0A or 0x0C: off by one in the low byte, whatever the carries above it.
  for (uint8_t last : {0x0A, 0x0C, 0x0B + 0x80}) {
    all.back() = last;
    setRawFrom(all);
    _avrUnpackFrom();
    EXPECT_EQ(_avr_state.failed_consecutive_checksums, 1) << +last;
    // Back to 0 so that each bad ending is expected to give exactly 1.
    _avr_state.failed_consecutive_checksums = 0;
  }
}

// Zeros add up to 0, not 0xFF, so a buffer that was cleared and never filled is not taken for a
// message.
TEST_F(AvrMessages, AnAllZeroMessageFailsAndTheCounterWrapsModulo256) {
  setRawFrom(Bytes(AVR_FROM_LENGTH, 0));
  _avrUnpackFrom();
  EXPECT_EQ(_avr_state.failed_consecutive_checksums, 1);
  EXPECT_EQ(from(), (From{{0, 0, 0, 0}, BUTTON_NONE, 0, 0, 0, 0}));
  _avr_state.failed_consecutive_checksums = 255;
  // The raw bytes are still in place, as decoding does not consume them, so this call fails again.
  // The 8-bit count goes from 255 to 0, the value it also has after a good message.
  _avrUnpackFrom();
  EXPECT_EQ(_avr_state.failed_consecutive_checksums, 0);
}

// The 0xFF pair guards against sign extension: both bytes have to be combined as unsigned values.
TEST_F(AvrMessages, UnpackWordIsLowByteFirst) {
  const uint8_t bytes[] = {0x34, 0x12, 0xFF, 0xFF};
  EXPECT_EQ(_avr_unpack_word(bytes), 0x1234);
  EXPECT_EQ(_avr_unpack_word(bytes + 2), 0xFFFF);
}

TEST_F(AvrMessages, AnalogValuesAreCopiedWithAllSixteenBits) {
  // The final 0 only holds the place of the checksum. 0x8000 and 0xFFFF show that the analog words
  // are not cut to ten bits, as the battery reading is.
  setRawFrom(withChecksum({0xFF, 0xFF, 0x00, 0x80, 0x01, 0x00, 0xFF, 0x03, 0, 0, 0, 0, 0}));
  _avrUnpackFrom();
  EXPECT_EQ(from().adc, (std::array<uint16_t, 4>{0xFFFF, 0x8000, 1, 1023}));
}

struct ButtonCase {
  uint16_t word;
  zor_button_t button;
};

class AvrButtons : public avrtest::AvrTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(AvrButtons, WordToButtonByRange) {
  const uint16_t w = GetParam().word;
  // 0x77 is none of the expected buttons, so a decode that left the field alone would show, even
  // for BUTTON_NONE.
  _avr_from.buttons = 0x77;
  // The button word sits in bytes 8 and 9, low byte first.
  setRawFrom(withChecksum({0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(w & 0xFF),
                           static_cast<uint8_t>(w >> 8), 0, 0, 0}));
  _avrUnpackFrom();
  EXPECT_EQ(_avr_from.buttons, GetParam().button) << "word " << w;
  EXPECT_EQ(buttonGet(), GetParam().button);
}

// Upper limits belong to their range, so each is tested with the value after it: 60 is still no
// button, 61 is the left one. Everything from 1024 up is OK.
INSTANTIATE_TEST_SUITE_P(Boundaries, AvrButtons,
                         ::testing::Values(ButtonCase{0, BUTTON_NONE}, ButtonCase{60, BUTTON_NONE},
                                           ButtonCase{61, BUTTON_LEFT},
                                           ButtonCase{270, BUTTON_LEFT},
                                           ButtonCase{271, BUTTON_RIGHT},
                                           ButtonCase{720, BUTTON_RIGHT},
                                           ButtonCase{721, BUTTON_CANCEL},
                                           ButtonCase{1023, BUTTON_CANCEL},
                                           ButtonCase{1024, BUTTON_OK},
                                           ButtonCase{65535, BUTTON_OK}));

struct BatteryCase {
  uint16_t word;
  uint16_t charge;
  uint8_t major, minor;
  uint32_t is_aa;
};

class AvrBattery : public avrtest::AvrTest, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(AvrBattery, WordToChargeVersionAndType) {
  const BatteryCase& c = GetParam();
  // The battery word sits in bytes 10 and 11, just before the checksum.
  setRawFrom(withChecksum({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c.word & 0xFF),
                           static_cast<uint8_t>(c.word >> 8), 0}));
  _avrUnpackFrom();
  EXPECT_EQ(_avr_from.battery.charge, c.charge);
  // The reader hands out the decoded charge unchanged, with no scaling of its own.
  EXPECT_EQ(powerGetBatteryVoltage(), c.charge);
  EXPECT_EQ(_avr_from.version.major, c.major);
  EXPECT_EQ(_avr_from.version.minor, c.minor);
  EXPECT_EQ(_avr_from.battery.is_aa, c.is_aa);
}

// The charges fit the low ten bits times 14180 / 1024, rounded down: 512 gives 7090 and 1 gives
// 13. In the case with 0x2000 | 0x0C00, bit 13 makes major 1 and bits 10 and 11 make minor 3.
INSTANTIATE_TEST_SUITE_P(Readings, AvrBattery,
                         ::testing::Values(BatteryCase{1023, 14166, 0, 0, 0},
                                           BatteryCase{1, 13, 0, 0, 0},
                                           BatteryCase{0, 0, 0, 0, 0},
                                           // bits 10-15 leave the charge alone
                                           BatteryCase{0xFC00 | 1023, 14166, 3, 7, 1},
                                           BatteryCase{0xFC00, 0, 3, 7, 1},
                                           BatteryCase{0x0400 | 1, 13, 0, 1, 0},
                                           BatteryCase{0x2000 | 0x0C00 | 512, 7090, 1, 3, 0},
                                           BatteryCase{0x8000 | 0x4000, 0, 2, 0, 1}));

// ---------------------------------------------------------------------------------------------
// Greeting

TEST_F(AvrMessages, TheGreetingIs47NonZeroBytesAndATerminator) {
  // The array is one byte longer than AVR_HANDSHAKE_LENGTH, for the terminator.
  EXPECT_EQ(sizeof _avr_init_handshake, 48u);
  for (size_t i = 0; i < AVR_HANDSHAKE_LENGTH; ++i)
    EXPECT_NE(_avr_init_handshake[i], 0) << "byte " << i;
  EXPECT_EQ(_avr_init_handshake[AVR_HANDSHAKE_LENGTH], 0);
  // Comparing by sizeof includes the terminator, so a longer reference text would fail as well.
  EXPECT_EQ(std::memcmp(_avr_init_handshake, AVR_GREETING_TEXT, sizeof _avr_init_handshake), 0);
}

}  // namespace
