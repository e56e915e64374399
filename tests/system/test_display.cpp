// The system tick and the LCD refresh of the real firmware file: bytes on the SPI as the LCD
// controller receives them, and the text the panel shows.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "firmware_fixture.h"
#include "front/png.h"
#include "front/screen.h"
#include "../sim/test_dir.h"

namespace zs::test {
namespace {

using Kind = LcdController::Kind;
constexpr Cycles kTick = 48048;  // (3002 + 1) x 16 MCK cycles
constexpr double kBusywait20ms = 20000.0 / 1048576.0;

std::vector<LcdController::Entry> logOf(const LcdController& lcd) {
  return {lcd.log().begin(), lcd.log().end()};
}

// Where a refresh phase starts in the log: its first byte, and what it was.
struct Phase {
  std::size_t index;
  Cycles cycle;
  Kind kind;
};
std::vector<Phase> phases(const std::vector<LcdController::Entry>& log, std::size_t from) {
  std::vector<Phase> out;
  for (std::size_t i = from; i < log.size(); ++i) {
    bool starts = i == from || log[i].kind != log[i - 1].kind;
    if (starts) out.push_back({i, log[i].cycle, log[i].kind});
  }
  return out;
}

class Display : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    brick().pio().pinSignal(10).subscribe([this](bool level) {
      if (!level) chipSelectFell_ = m().now();
    });
  }
  ScreenText screen() { return decode(brick().lcd().panel(), font()); }
  Cycles chipSelectFell_ = 0;
};

TEST_F(Display, SystickCounts1000Point143PerSecond) {
  boot();
  uint32_t s0 = read32("systick");
  double t0 = m().seconds();
  runSeconds(2.0);
  double rate = (read32("systick") - s0) / (m().seconds() - t0);
  EXPECT_NEAR(rate, 1000.143, 0.6);
}

TEST_F(Display, InitSendsResetThenTheSequenceAllAsCommands) {
  boot();
  auto log = logOf(brick().lcd());
  const std::vector<uint8_t> want = {0xE2, 0x23, 0xEB, 0x81, 0x5C, 0x89,
                                     0xC4, 0x00, 0x10, 0xB0, 0xAF};
  ASSERT_GT(log.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].byte, want[i]) << "byte " << i;
    EXPECT_EQ(log[i].kind, Kind::Command) << "byte " << i;
  }
  // The refresh takes over after the last one: never during the sequence.
  EXPECT_EQ(log[want.size()].kind, Kind::Command);
  EXPECT_EQ(log[want.size()].byte, 0x00);

  double mck = m().mckHz();
  double before = (log[0].cycle - chipSelectFell_) / mck;
  double after = (log[1].cycle - log[0].cycle) / mck;
  EXPECT_NEAR(before, kBusywait20ms, kBusywait20ms * 0.03) << "wait before 0xE2";
  EXPECT_NEAR(after, kBusywait20ms, kBusywait20ms * 0.03) << "wait after 0xE2";
}

TEST_F(Display, RefreshSendsEveryPageInTurnOnePhasePerTick) {
  boot();
  // A known pattern in the frame buffer, then two whole frames on the bus.
  uint32_t fb = sym("framebuffer");
  for (uint32_t i = 0; i < 800; ++i) m().write8(fb + i, static_cast<uint8_t>(i * 7 + 1));
  brick().lcd().clearLog();
  runSeconds(0.1);
  auto log = logOf(brick().lcd());

  // Start at the first command triple of page 0.
  std::size_t start = 0;
  while (start + 2 < log.size() &&
         !(log[start].kind == Kind::Command && log[start + 2].byte == 0xB0 &&
           (start == 0 || log[start - 1].kind == Kind::Data)))
    ++start;
  ASSERT_LT(start + 2 * 8 * 103, log.size());

  std::size_t i = start;
  for (int frame = 0; frame < 2; ++frame) {
    for (uint32_t page = 0; page < 8; ++page) {
      for (uint8_t b : {uint8_t(0x00), uint8_t(0x10), uint8_t(0xB0 + page)}) {
        ASSERT_EQ(log[i].kind, Kind::Command) << "frame " << frame << " page " << page;
        ASSERT_EQ(log[i].byte, b) << "frame " << frame << " page " << page;
        ++i;
      }
      for (uint32_t c = 0; c < 100; ++c, ++i) {
        ASSERT_EQ(log[i].kind, Kind::Data) << "page " << page << " column " << c;
        ASSERT_EQ(log[i].byte, static_cast<uint8_t>((page * 100 + c) * 7 + 1))
            << "page " << page << " column " << c;
      }
    }
  }

  // Phases start on ticks: a command phase one tick before its data, the data phase 2 or 3
  // ticks before the next command phase; a frame in 24 to 32 ticks.
  auto ph = phases(log, start);
  ASSERT_GE(ph.size(), 33u);
  for (std::size_t k = 1; k < 32; ++k) {
    double ticks = static_cast<double>(ph[k].cycle - ph[k - 1].cycle) / kTick;
    if (ph[k - 1].kind == Kind::Command)
      EXPECT_NEAR(ticks, 1.0, 0.05) << "phase " << k;
    else
      EXPECT_TRUE(ticks > 1.95 && ticks < 3.05) << "phase " << k << ": " << ticks << " ticks";
  }
  double frameTicks = static_cast<double>(ph[16].cycle - ph[0].cycle) / kTick;
  EXPECT_GE(frameTicks, 23.95);
  EXPECT_LE(frameTicks, 32.05);
}

TEST_F(Display, TextDrawnAppearsOnThePanelWithinTwoFrames) {
  boot();
  call("displayCursorSetPosition", {2, 3});
  pokeString(kScratch, "HELLO, BRICK");
  call("displayString", {kScratch});
  call("displayCursorSetPosition", {0, 5});
  call("displayInt", {0x80000000u});
  call("displayCursorSetPosition", {0, 7});
  call("displayHex", {0x13FF00});
  runSeconds(0.064);
  ScreenText s = screen();
  EXPECT_EQ(s[3], "  HELLO, BRICK  ");
  EXPECT_EQ(s[5], "-2147483648     ");
  EXPECT_EQ(s[7], "13FF00          ");
  EXPECT_EQ(s[0], std::string(16, ' '));
}

TEST_F(Display, PngOfThePanelDecodesBackToItsText) {
  boot();
  pokeString(kScratch, "PNG CHECK 0123\n~!$&p");
  call("displayString", {kScratch});
  runSeconds(0.064);
  ScreenText shown = screen();
  ASSERT_EQ(shown[0], "PNG CHECK 0123  ");
  std::string path = testDir() + "panel.png";
  writePanelPng(path, brick().lcd().panel(), PngOptions{3, true});
  ScreenText back = decode(readPanelPng(path), font());
  std::remove(path.c_str());
  EXPECT_EQ(back, shown);
}

// A tick can fall anywhere into lcdShutdown; whatever the phase of the refresh, the reset
// command is the last byte on the bus and goes out as a command.
TEST_F(Display, ShutdownEndsWithTheResetCommandAndNothingAfter) {
  for (int offsetUs = 0; offsetUs < 4000; offsetUs += 330) {
    SCOPED_TRACE("shutdown " + std::to_string(offsetUs) + " us after boot");
    SetUp();
    boot();
    runSeconds(offsetUs * 1e-6);
    call("lcdShutdown");
    runSeconds(0.05);
    auto log = logOf(brick().lcd());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().byte, 0xE2);
    EXPECT_EQ(log.back().kind, Kind::Command);
    // Nothing was sent during its 20 ms wait or after.
    EXPECT_LT(log.back().cycle, m().now() - m().cyclesForSeconds(0.06));
  }
}

}  // namespace
}  // namespace zs::test
