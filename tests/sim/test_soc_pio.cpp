// The parallel I/O controller alone: pin resolution, set/clear registers, change detection.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "soc/pio.h"

namespace zs {
namespace {

// The tests drive a bare parallel I/O controller from three sides: register writes, levels applied
// by the board, and levels from a peripheral. They compare the resolved pin level with what the
// registers and pin signals report. The fixture's clock flag decides whether the controller
// samples its pins, and a test that turns it back on must call clockChanged for the next sample to
// happen.
class SocPio : public ::testing::Test {
 protected:
  bool clock = true;
  Pio pio{[this] { return clock; }};
};

TEST_F(SocPio, PinLevelResolution) {
  constexpr unsigned kPin = 7;
  constexpr uint32_t kBit = 1u << kPin;
  using Setup = std::function<void(Pio&)>;
  struct Case { const char* what; Setup setup; bool level; };
  // These helpers return deferred steps, so a table row only describes its setup; nothing touches
  // the controller until c.setup(pio) runs. An empty optional releases the pin.
  auto w = [](uint32_t reg) { return [reg](Pio& p) { p.write(reg, kBit); }; };
  auto all = [](std::vector<Setup> steps) { return [steps](Pio& p) { for (auto& s : steps) s(p); }; };
  auto drive = [](std::optional<bool> l) { return [l](Pio& p) { p.drive(kPin, l); }; };
  auto per = [](std::optional<bool> l) { return [l](Pio& p) { p.drivePeripheral(kPin, l); }; };
  // Steps within a row run in order, and the order matters: with the pull-up off, driving low and
  // then releasing leaves the pin low, because nothing moves it from its last level.
  const Case cases[] = {
      {"reset: input with pull-up", all({}), true},
      {"output latch low", all({w(Pio::OER), w(Pio::CODR)}), false},
      {"push-pull output wins over a device", all({w(Pio::OER), w(Pio::SODR), drive(false)}), true},
      {"open drain high lets a device pull low",
       all({w(Pio::MDER), w(Pio::OER), w(Pio::SODR), drive(false)}), false},
      {"open drain low", all({w(Pio::MDER), w(Pio::OER), w(Pio::CODR), drive(true)}), false},
      {"open drain high, released: pull-up", all({w(Pio::MDER), w(Pio::OER), w(Pio::SODR)}), true},
      {"input driven low by a device", all({drive(false)}), false},
      {"no drive, no pull-up: keeps its last level",
       all({w(Pio::PUDR), drive(false), drive(std::nullopt)}), false},
      {"pull-up back on", all({w(Pio::PUDR), drive(false), drive(std::nullopt), w(Pio::PUER)}), true},
      {"peripheral function drives the pin", all({w(Pio::PDR), drive(true), per(false)}), false},
      {"peripheral ignored while the PIO has the pin", all({per(false)}), true},
      {"output disabled again", all({w(Pio::OER), w(Pio::CODR), w(Pio::ODR)}), true},
  };
  for (const auto& c : cases) {
    // Reset keeps external drives, so the previous row's levels must be released first or they
    // would leak into this one.
    pio.drive(kPin, std::nullopt);
    pio.drivePeripheral(kPin, std::nullopt);
    pio.reset();
    c.setup(pio);
    EXPECT_EQ(pio.level(kPin), c.level) << c.what;
    EXPECT_EQ((pio.read(Pio::PDSR) >> kPin) & 1u, c.level ? 1u : 0u) << c.what;
    EXPECT_EQ(pio.pinSignal(kPin).get(), c.level) << c.what;
  }
}

TEST_F(SocPio, SetAndClearRegistersTouchOnlyTheBitsWritten) {
  pio.write(Pio::SODR, 0x0000000F);
  pio.write(Pio::SODR, 0x00000100);
  pio.write(Pio::CODR, 0x00000005);
  // 0x00F and 0x100 combine to 0x10F; clearing 0x005 leaves 0x10A.
  EXPECT_EQ(pio.read(Pio::ODSR), 0x0000010Au);
  pio.write(Pio::OER, 0x00000003);
  pio.write(Pio::OER, 0x00000010);
  pio.write(Pio::ODR, 0x00000001);
  EXPECT_EQ(pio.read(Pio::OSR), 0x00000012u);
  pio.write(Pio::PDR, 0x00000C00);
  EXPECT_EQ(pio.read(Pio::PSR), ~0x00000C00u);
  pio.write(Pio::PUDR, 0x00000030);
  // PUSR reads 1 where the pull-up is off, the reverse of what PUER enables.
  EXPECT_EQ(pio.read(Pio::PUSR), 0x00000030u);
  pio.write(Pio::BSR, 0x00000300);
  pio.write(Pio::ASR, 0x00000100);
  EXPECT_EQ(pio.read(Pio::ABSR), 0x00000200u);
  // A direct ODSR write reaches only the pins enabled in OWSR.
  pio.write(Pio::OWER, 0x000000F0);
  pio.write(Pio::ODSR, 0xFFFFFF00);
  // Only bits 4 to 7 are open to the write, and 0xFFFFFF00 has zeros there, so nothing changes.
  // The next value sets those four bits: 0x10A becomes 0x1FA.
  EXPECT_EQ(pio.read(Pio::ODSR), 0x0000010Au);
  pio.write(Pio::ODSR, 0x000000F0);
  EXPECT_EQ(pio.read(Pio::ODSR), 0x000001FAu);
}

TEST_F(SocPio, EveryChangeSetsIsrAndTheLineFollowsTheMask) {
  pio.write(Pio::PUDR, 0x3);
  // Discards changes recorded so far, so the ISR values below come only from the drives that
  // follow.
  pio.read(Pio::ISR);
  pio.write(Pio::IER, 0x1);
  pio.drive(1, false);  // not enabled: recorded, no interrupt
  EXPECT_FALSE(pio.irq().get());
  EXPECT_EQ(pio.peek(Pio::ISR), 0x2u);
  pio.drive(0, false);
  EXPECT_TRUE(pio.irq().get());
  pio.drive(0, true);  // a second change before the read is the same bit
  EXPECT_EQ(pio.read(Pio::ISR), 0x3u);
  EXPECT_EQ(pio.read(Pio::ISR), 0u) << "reading ISR clears it";
  EXPECT_FALSE(pio.irq().get());
  // An output the PIO toggles is a change like any other.
  pio.write(Pio::OER, 0x10);
  pio.write(Pio::CODR, 0x10);
  EXPECT_EQ(pio.read(Pio::ISR), 0x10u);
}

TEST_F(SocPio, NoSamplingWithoutTheClock) {
  clock = false;
  pio.write(Pio::PUDR, 0x1);
  pio.write(Pio::IER, 0x1);
  pio.drive(0, false);
  EXPECT_EQ(pio.read(Pio::PDSR) & 1u, 1u) << "PDSR holds the last sample";
  EXPECT_EQ(pio.read(Pio::ISR), 0u);
  // level gives the pin itself while PDSR gives the last sample, so the two may differ as long as
  // the clock is off.
  EXPECT_FALSE(pio.level(0)) << "the pin itself did change";
  clock = true;
  pio.clockChanged();
  EXPECT_TRUE(pio.irq().get()) << "the first sample sees the change";
  EXPECT_EQ(pio.read(Pio::PDSR) & 1u, 0u);
  EXPECT_EQ(pio.read(Pio::ISR), 1u);
}

TEST_F(SocPio, PinSignalsReportChanges) {
  std::vector<bool> cs;
  pio.pinSignal(10).subscribe([&](bool l) { cs.push_back(l); });
  pio.write(Pio::OER, 1u << 10);
  pio.write(Pio::CODR, 1u << 10);
  pio.write(Pio::CODR, 1u << 10);
  pio.write(Pio::SODR, 1u << 10);
  // Four writes give two callbacks: the pin goes from its pulled-up high to low once, and the
  // repeated CODR changes nothing.
  EXPECT_EQ(cs, (std::vector<bool>{false, true}));
}

TEST_F(SocPio, ResetKeepsWhatTheBoardDrives) {
  pio.drive(3, false);
  pio.write(Pio::OER, 1u << 3);
  pio.write(Pio::SODR, 1u << 3);
  pio.write(Pio::IER, ~0u);
  EXPECT_TRUE(pio.level(3));
  pio.reset();
  // Reset turns the output off, so the board's low, overridden until now, decides the level again.
  // ISR still reads 0 afterwards, so this fall is not left behind as a recorded change.
  EXPECT_FALSE(pio.level(3));
  EXPECT_EQ(pio.read(Pio::IMR), 0u);
  EXPECT_EQ(pio.read(Pio::ISR), 0u);
  EXPECT_EQ(pio.read(Pio::PSR), ~0u);
  EXPECT_TRUE(pio.pioControlled(3));
}

}  // namespace
}  // namespace zs
