// Sensor port pins: start-up writes and the single-store set and clear.
#include <gtest/gtest.h>

#include "fake_bus.h"
#include "hw/regs.h"
#include "sensorports.h"

namespace {

using fake::Writes;

TEST(Sensorports, InitPutsTheEightLinesUnderPioControlAsInputs) {
  sensorportsInit();
  // The value has bits 2, 18, 19, 20, 23, 28, 29 and 30, the OR of the eight masks listed under
  // AllLines, so a line moved to another pin must be changed in both places.
  EXPECT_EQ(fake::writes(), (Writes{{PIO_PER, 0x709C0004u}, {PIO_ODR, 0x709C0004u}}));
  EXPECT_TRUE(fake::events().size() == 2) << "no register is read";
}

struct LineCase {
  uint32_t port;
  sensorports_pin_t line;
  uint32_t mask;
};

class SensorportsLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SensorportsLine, SetAndClearAreOneStoreOfTheLinesMask) {
  const LineCase c = GetParam();
  sensorportsDigiSet(c.port, c.line);
  // The repeat must store again: a set that remembered the line's state and skipped the second
  // store would fail here.
  sensorportsDigiSet(c.port, c.line);
  sensorportsDigiClear(c.port, c.line);
  EXPECT_EQ(fake::writes(), (Writes{{PIO_SODR, c.mask}, {PIO_SODR, c.mask}, {PIO_CODR, c.mask}}));
  // The log holds reads as well as writes, so three events next to three writes leave no room for
  // a read.
  EXPECT_EQ(fake::events().size(), 3u) << "no read-modify-write";
}

INSTANTIATE_TEST_SUITE_P(AllLines, SensorportsLine,
                         ::testing::Values(LineCase{0, DIGI0, 1u << 23}, LineCase{0, DIGI1, 1u << 18},
                                           LineCase{1, DIGI0, 1u << 28}, LineCase{1, DIGI1, 1u << 19},
                                           LineCase{2, DIGI0, 1u << 29}, LineCase{2, DIGI1, 1u << 20},
                                           LineCase{3, DIGI0, 1u << 30}, LineCase{3, DIGI1, 1u << 2}));

}  // namespace
