// Tachometer decoding: start-up writes, the handler's decoding of every edge and level, its
// register reads and its one controller pass.
#include <gtest/gtest.h>

#include <climits>

#include "aic.h"
#include "fake_bus.h"
#include "hw/regs.h"
#include "motors_support.h"
#include "simplemotorcontrol.h"
#include "tacho.h"

namespace {

using fake::Writes;

constexpr uint32_t PA(unsigned n) { return 1u << n; }

class Tacho : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : _tacho_state) s.current = 0;
    for (auto& r : _simplemotorcontrol_state) {
      r.mode = MOTOR_STOP;
      r.brake = 0;
      r.target = 0;
    }
    motors_test::clear();
  }
  // One PIOA interrupt with these change flags and levels.
  void interrupt(uint32_t isr, uint32_t pdsr) {
    fake::queue(PIO_ISR, isr);
    fake::queue(PIO_PDSR, pdsr);
    _tacho_isr();
  }
  static int32_t count(unsigned m) { return _tacho_state[m].current; }
};

TEST_F(Tacho, StateHoldsThePinMasks) {
  const uint32_t expected[3][2] = {{PA(15), PA(1)}, {PA(26), PA(9)}, {PA(0), PA(8)}};
  for (unsigned m = 0; m < 3; ++m) {
    EXPECT_EQ(_tacho_state[m].tach, expected[m][0]) << m;
    EXPECT_EQ(_tacho_state[m].dir, expected[m][1]) << m;
  }
}

TEST_F(Tacho, InitMakesItsWritesInOrder) {
  tachoInit();
  const uint32_t isr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_tacho_isr));
  EXPECT_EQ(fake::writes(), (Writes{{PMC_PCER, 0x00000004},
                                    {PIO_IDR, 0xFFFFFFFF},
                                    {PIO_IFER, 0x04008303},
                                    {PIO_PUDR, 0x04008303},
                                    {PIO_PER, 0x04008303},
                                    {PIO_ODR, 0x04008303},
                                    // aicInstallIsr(2, AIC_PRIO_MEDIUMLOW, AIC_TRIG_LEVEL, ...)
                                    {AIC_IDCR, 1u << 2},
                                    {AIC_ICCR, 1u << 2},
                                    {AIC_SMR(2), 0x03},
                                    {AIC_SVR(2), isr},
                                    {AIC_IECR, 1u << 2},
                                    {PIO_IER, 0x04008001}}));
}

struct DecodeCase {
  const char* what;
  uint32_t isr;   // change flags
  uint32_t pdsr;  // levels after the change
  int32_t step[3];
};

class TachoDecode : public Tacho, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(TachoDecode, CountsPulseChangesByTheDirectionLine) {
  const DecodeCase c = GetParam();
  interrupt(c.isr, c.pdsr);
  for (unsigned m = 0; m < 3; ++m) EXPECT_EQ(count(m), c.step[m]) << "motor " << m;
  // ISR first (it clears the flags), then one sample of the levels, then one controller pass,
  // then the end of interrupt as the last access.
  const auto& ev = fake::events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, fake::Kind::Read);
  EXPECT_EQ(ev[0].addr, PIO_ISR);
  EXPECT_EQ(ev[1].kind, fake::Kind::Read);
  EXPECT_EQ(ev[1].addr, PIO_PDSR);
  EXPECT_EQ(ev[2].kind, fake::Kind::Mark);
  EXPECT_EQ(ev[3].kind, fake::Kind::Write);
  EXPECT_EQ(ev[3].addr, AIC_EOICR);
  EXPECT_EQ(ev[3].value, 0u);
  EXPECT_EQ(motors_test::passes(), 1u);
}

// For each motor: rising edge with direction low +1, high -1; falling edge with direction
// high +1, low -1. Lines of other motors at any level do not matter.
INSTANTIATE_TEST_SUITE_P(
    Edges, TachoDecode,
    ::testing::Values(
        DecodeCase{"m0_rise_dirlow", PA(15), PA(15), {1, 0, 0}},
        DecodeCase{"m0_rise_dirhigh", PA(15), PA(15) | PA(1), {-1, 0, 0}},
        DecodeCase{"m0_fall_dirhigh", PA(15), PA(1), {1, 0, 0}},
        DecodeCase{"m0_fall_dirlow", PA(15), 0, {-1, 0, 0}},
        DecodeCase{"m1_rise_dirlow", PA(26), PA(26) | PA(0) | PA(8), {0, 1, 0}},
        DecodeCase{"m1_rise_dirhigh", PA(26), PA(26) | PA(9), {0, -1, 0}},
        DecodeCase{"m1_fall_dirhigh", PA(26), PA(9) | PA(15), {0, 1, 0}},
        DecodeCase{"m1_fall_dirlow", PA(26), 0, {0, -1, 0}},
        DecodeCase{"m2_rise_dirlow", PA(0), PA(0), {0, 0, 1}},
        DecodeCase{"m2_rise_dirhigh", PA(0), PA(0) | PA(8), {0, 0, -1}},
        DecodeCase{"m2_fall_dirhigh", PA(0), PA(8), {0, 0, 1}},
        DecodeCase{"m2_fall_dirlow", PA(0), PA(1) | PA(9), {0, 0, -1}},
        // A direction line's change alone is no step, even when ISR reports it.
        DecodeCase{"dir_only", PA(9), PA(9) | PA(26), {0, 0, 0}},
        DecodeCase{"all_dirs_only", PA(1) | PA(9) | PA(8), 0x04008303, {0, 0, 0}},
        // Other pins' changes are ignored.
        DecodeCase{"other_pins", PA(23) | PA(17), 0xFFFFFFFF, {0, 0, 0}},
        // Several motors in one interrupt.
        DecodeCase{"m1_and_m2", PA(26) | PA(0), PA(26) | PA(8), {0, 1, 1}},
        DecodeCase{"all_three", PA(15) | PA(26) | PA(0), PA(15) | PA(1) | PA(9), {-1, 1, -1}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Tacho, CountsWrapAroundBothWays) {
  _tacho_state[0].current = INT32_MAX;
  _tacho_state[1].current = INT32_MIN;
  interrupt(PA(15) | PA(26), PA(15));  // motor 0 +1, motor 1 falling with dir low: -1
  EXPECT_EQ(count(0), INT32_MIN);
  EXPECT_EQ(count(1), INT32_MAX);
}

TEST_F(Tacho, GetCountReadsTheRecordAndNothingElse) {
  _tacho_state[1].current = -1234;
  EXPECT_EQ(tachoGetCount(1), -1234);
  _tacho_state[1].current = 0;
  EXPECT_EQ(tachoGetCount(1), 0);
  EXPECT_TRUE(fake::events().empty());
}

TEST_F(Tacho, ControllerPassRunsAfterTheCountsAreUpdated) {
  // Motor 2 holding at 5: the pass after its step to 5 must see the new count (error 0).
  _tacho_state[2].current = 4;
  _simplemotorcontrol_state[2].target = 5;
  _simplemotorcontrol_state[2].mode = MOTOR_ON_ANGLE;
  interrupt(PA(0), PA(0));
  ASSERT_EQ(motors_test::calls().size(), 1u);
  EXPECT_EQ(motors_test::calls()[0], (motors_test::MotorCall{2, 0, 0, MOTOR_ON_ANGLE}));
}

}  // namespace
