// The LCD controller fed byte by byte with the select pins set by hand, and once through the
// SPI and its PDC as the firmware's refresh drives it.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "board/lcd.h"
#include "core/scheduler.h"
#include "soc/pio.h"
#include "soc/spi.h"

using namespace zs;

namespace {

using Kind = LcdController::Kind;

struct LcdBench {
  Scheduler sched;
  std::array<bool, 32> pins;
  std::vector<std::string> reports;
  LcdController lcd{sched, [this](unsigned p) { return pins[p]; }};

  LcdBench() {
    pins.fill(true);  // pulled up: not selected
    lcd.setReporter([this](const std::string& r) { reports.push_back(r); });
  }
  void send(Kind kind, std::initializer_list<uint8_t> bytes) {
    pins[LcdController::kChipSelectPin] = false;
    pins[LcdController::kCommandDataPin] = kind == Kind::Data;
    for (uint8_t b : bytes) lcd.receive(b);
  }
};

TEST(LcdBytes, SelectLineDecidesKindAndChipSelectGatesBytes) {
  LcdBench b;
  b.sched.advanceTo(500);
  b.lcd.receive(0xAF);  // PA10 high: not for us
  EXPECT_EQ(b.lcd.ignoredBytes(), 1u);
  EXPECT_FALSE(b.lcd.displayOn());

  std::vector<LcdController::Entry> seen;
  b.lcd.setObserver([&](const LcdController::Entry& e) { seen.push_back(e); });
  b.send(Kind::Command, {0xAF});
  b.send(Kind::Data, {0xAF, 0x81});  // data, however much it looks like commands
  EXPECT_TRUE(b.lcd.displayOn());
  EXPECT_EQ(b.lcd.commandBytes(), 1u);
  EXPECT_EQ(b.lcd.dataBytes(), 2u);
  EXPECT_EQ(b.lcd.panel()[0][0], 0xAF);
  EXPECT_EQ(b.lcd.panel()[0][1], 0x81);
  EXPECT_EQ(b.lcd.contrast(), LcdController::kDefaultContrast);

  ASSERT_EQ(b.lcd.log().size(), 3u);
  EXPECT_EQ(b.lcd.log()[0].kind, Kind::Command);
  EXPECT_EQ(b.lcd.log()[2].kind, Kind::Data);
  EXPECT_EQ(b.lcd.log()[2].byte, 0x81);
  EXPECT_EQ(b.lcd.log()[2].cycle, 500u);
  EXPECT_EQ(seen.size(), 3u);

  b.lcd.setLogLimit(2);
  b.send(Kind::Data, {0x01});
  ASSERT_EQ(b.lcd.log().size(), 2u);
  EXPECT_EQ(b.lcd.log()[1].byte, 0x01);
  b.lcd.clearLog();
  EXPECT_TRUE(b.lcd.log().empty());
}

TEST(LcdBytes, TheLogKeepsTheNewestInOrderAcrossWrapsAndLimitChanges) {
  LcdBench b;
  b.lcd.setLogLimit(3);
  auto logged = [&] {
    std::vector<uint8_t> v;
    for (const auto& e : b.lcd.log()) v.push_back(e.byte);
    return v;
  };
  for (uint8_t i = 1; i <= 7; ++i) b.send(Kind::Data, {i});
  EXPECT_EQ(logged(), (std::vector<uint8_t>{5, 6, 7}));
  EXPECT_EQ(b.lcd.log().front().byte, 5);
  EXPECT_EQ(b.lcd.log().back().byte, 7);
  EXPECT_EQ(b.lcd.log()[1].byte, 6);
  const std::vector<LcdController::Entry> copy(b.lcd.log().begin(), b.lcd.log().end());
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0].byte, 5);

  b.lcd.setLogLimit(2);  // shrunk while wrapped: the newest two stay
  EXPECT_EQ(logged(), (std::vector<uint8_t>{6, 7}));
  b.lcd.setLogLimit(4);  // grown: it fills up again before dropping any
  for (uint8_t i = 8; i <= 9; ++i) b.send(Kind::Data, {i});
  EXPECT_EQ(logged(), (std::vector<uint8_t>{6, 7, 8, 9}));
  b.send(Kind::Data, {10});
  EXPECT_EQ(logged(), (std::vector<uint8_t>{7, 8, 9, 10}));
  b.lcd.setLogLimit(0);  // no log
  b.send(Kind::Data, {11});
  EXPECT_TRUE(b.lcd.log().empty());
  EXPECT_EQ(b.lcd.dataBytes(), 11u);
}

TEST(LcdAddressing, PageAndColumnCommandsPlaceData) {
  struct Case {
    std::vector<uint8_t> commands;
    unsigned dataBytes;
    unsigned page, column;  // where the first data byte lands
    unsigned endPage, endColumn;
  } cases[] = {
      {{0x00, 0x10, 0xB0}, 100, 0, 0, 1, 0},  // a whole line wraps to the next page
      {{0x05, 0x13, 0xB2}, 1, 2, 0x35, 2, 0x36},
      {{0x13, 0x05, 0xB2}, 1, 2, 0x35, 2, 0x36},  // either nibble first
      {{0x02, 0x16, 0xB7}, 2, 7, 98, 0, 0},       // page 7 wraps to page 0
      {{0xB4, 0x0F, 0x10}, 0, 4, 15, 4, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page * 1000 + c.column);
    LcdBench b;
    b.pins[LcdController::kChipSelectPin] = false;
    b.pins[LcdController::kCommandDataPin] = false;
    for (uint8_t cmd : c.commands) b.lcd.receive(cmd);
    b.pins[LcdController::kCommandDataPin] = true;
    for (unsigned i = 0; i < c.dataBytes; ++i) b.lcd.receive(static_cast<uint8_t>(0x40 + i));
    if (c.dataBytes) {
      EXPECT_EQ(b.lcd.panel()[c.page][c.column], 0x40);
    }
    EXPECT_EQ(b.lcd.page(), c.endPage);
    EXPECT_EQ(b.lcd.column(), c.endColumn);
    EXPECT_TRUE(b.reports.empty());
  }
}

TEST(LcdAddressing, FramesCountFullRefreshesAndGenerationCountsChanges) {
  LcdBench b;
  uint64_t g0 = b.lcd.generation();
  for (int frame = 0; frame < 2; ++frame) {
    for (uint8_t page = 0; page < 8; ++page) {
      b.send(Kind::Command, {0x00, 0x10, static_cast<uint8_t>(0xB0 | page)});
      b.pins[LcdController::kCommandDataPin] = true;
      for (int col = 0; col < 100; ++col) b.lcd.receive(page == 3 && col == 7 ? 0x7E : 0);
    }
  }
  EXPECT_EQ(b.lcd.frames(), 2u);
  EXPECT_EQ(b.lcd.generation(), g0 + 1);  // one byte ever changed
  EXPECT_EQ(b.lcd.panel()[3][7], 0x7E);
}

TEST(LcdAddressing, DataOutsideThePanelIsDroppedAndReported) {
  LcdBench b;
  b.send(Kind::Command, {0x04, 0x16});  // column 100
  b.send(Kind::Data, {0xFF, 0xFF});
  b.send(Kind::Command, {0x00, 0x10, 0xB9});  // page 9
  b.send(Kind::Data, {0xFF});
  EXPECT_EQ(b.lcd.droppedData(), 3u);
  EXPECT_EQ(b.reports.size(), 2u);  // one per bad address, not per byte
  for (const auto& page : b.lcd.panel())
    for (uint8_t v : page) EXPECT_EQ(v, 0);
}

TEST(LcdCommands, InitSequenceAndResetCommand) {
  LcdBench b;
  b.send(Kind::Command, {0x00, 0x10, 0xB0});
  b.send(Kind::Data, {0x12, 0x34});
  b.send(Kind::Command, {0xAF, 0x23});
  // The firmware's start-up: reset, then the ten configuration bytes.
  b.send(Kind::Command, {0xE2});
  EXPECT_EQ(b.lcd.panel()[0][0], 0);
  EXPECT_EQ(b.lcd.panel()[0][1], 0);
  EXPECT_FALSE(b.lcd.displayOn());
  EXPECT_EQ(b.lcd.column(), 0u);
  EXPECT_TRUE(b.lcd.configuration().empty());
  b.send(Kind::Command, {0x23, 0xEB, 0x81, 0x5C, 0x89, 0xC4, 0x00, 0x10, 0xB0, 0xAF});
  EXPECT_EQ(b.lcd.configuration(), (std::vector<uint8_t>{0x23, 0xEB, 0x89, 0xC4}));
  EXPECT_EQ(b.lcd.contrast(), 0x5C);
  EXPECT_TRUE(b.lcd.displayOn());
  EXPECT_EQ(b.lcd.resets(), 1u);
  EXPECT_EQ(b.lcd.unknownCommands(), 0u);
  EXPECT_TRUE(b.reports.empty());
}

TEST(LcdCommands, UnknownCommandsAreReported) {
  for (uint8_t cmd : {0x84, 0x90, 0xD0, 0xE3, 0xFF}) {
    SCOPED_TRACE(cmd);
    LcdBench b;
    b.send(Kind::Command, {cmd});
    EXPECT_EQ(b.lcd.unknownCommands(), 1u);
    EXPECT_EQ(b.lcd.lastUnknownCommand(), cmd);
    ASSERT_EQ(b.reports.size(), 1u);
    EXPECT_NE(b.reports[0].find("unknown command"), std::string::npos);
  }
}

TEST(LcdOverSpi, RefreshTrafficThroughThePdcReachesThePanel) {
  // Wired through functions, or as the board wires them: the controller reading a word of pin
  // levels and called by the SPI directly.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "functions");
    Scheduler sched;
    std::array<bool, 32> pins;
    pins.fill(true);
    uint32_t levels = 0;
    std::vector<uint8_t> mem(0x200);
    std::optional<LcdController> made;
    if (direct) made.emplace(sched, &levels);
    else made.emplace(sched, [&](unsigned p) { return pins[p]; });
    LcdController& lcd = *made;
    Spi spi(sched, [] { return true; }, [&](uint32_t a) { return mem[a & 0x1FF]; },
            [&](uint8_t b) { lcd.receive(b); });
    if (direct) spi.setSlave(0, &lcd);
    auto runIdle = [&] {
      levels = 0;
      for (unsigned p = 0; p < 32; ++p) levels |= uint32_t{pins[p]} << p;
      while (!(spi.peek(Spi::SR) & Spi::kTxEmpty)) {
        sched.advanceTo(sched.nextDue());
        sched.runDue();
      }
    };
    mem[0] = 0x00, mem[1] = 0x10, mem[2] = 0xB5;
    for (int i = 0; i < 100; ++i) mem[0x100 + i] = static_cast<uint8_t>(i);
    spi.write(Spi::CR, Spi::kSpiEn);
    spi.write(Spi::MR, 0x06000001);
    spi.write(Spi::CSR0, 0x18181801);
    spi.write(Pdc::PTCR, Pdc::kTxTEn);
    pins[LcdController::kChipSelectPin] = false;

    pins[LcdController::kCommandDataPin] = false;
    spi.write(Pdc::TPR, 0);
    spi.write(Pdc::TCR, 3);
    runIdle();
    pins[LcdController::kCommandDataPin] = true;
    spi.write(Pdc::TPR, 0x100);
    spi.write(Pdc::TCR, 100);
    runIdle();

    EXPECT_EQ(lcd.commandBytes(), 3u);
    EXPECT_EQ(lcd.dataBytes(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(lcd.panel()[5][i], i);
  }
}

// The board's wiring lets the LCD take a byte late, with the end of the delay after it, where
// nothing can tell. The same traffic, with the select and command/data pins moved by the PIO
// inside bytes' bits and inside the delays after them, the SPI's status and the controller looked
// at in between, and bytes the controller reports among them: everything as with every byte
// taken at its own time.
// Two controllers fed the same traffic took the same bytes: the same log (times included),
// panel and dropped bytes.
void expectSameIntake(const LcdController& a, const LcdController& b) {
  ASSERT_EQ(a.log().size(), b.log().size());
  for (std::size_t i = 0; i < a.log().size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.log()[i].cycle, b.log()[i].cycle);
    EXPECT_EQ(a.log()[i].kind, b.log()[i].kind);
    EXPECT_EQ(a.log()[i].byte, b.log()[i].byte);
  }
  EXPECT_EQ(a.panel(), b.panel());
  EXPECT_EQ(a.ignoredBytes(), b.ignoredBytes());
}

TEST(LcdOverSpi, BytesTakenLateAreTakenAsAtTheirTime) {
  struct Rig {
    Scheduler sched;
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x200);
    Pio pio{[] { return true; }};
    LcdController lcd{sched, pio.levelWord()};
    Spi spi{sched, [] { return true; }, [this](uint32_t a) { return mem[a & 0x1FF]; }, nullptr};
    std::vector<std::pair<Cycles, std::string>> reports;
    explicit Rig(bool late) {
      spi.setSlave(0, &lcd);
      if (late) {
        lcd.setSettle(&Spi::settle, &spi);
        pio.watchLevels((1u << LcdController::kChipSelectPin) | (1u << LcdController::kCommandDataPin),
                        &Spi::settle, &spi);
      }
      lcd.setReporter([this](const std::string& r) { reports.emplace_back(sched.now(), r); });
      const uint32_t pins = (1u << LcdController::kChipSelectPin) | (1u << LcdController::kCommandDataPin);
      pio.write(Pio::OER, pins);
      pio.write(Pio::CODR, pins);  // selected, commands
      // Commands (the third one unknown, the fifth a page outside the panel), then data.
      const uint8_t cmds[] = {0x00, 0x10, 0x90, 0xB2, 0xB9, 0xB3, 0x05};
      for (std::size_t i = 0; i < sizeof cmds; ++i) mem[i] = cmds[i];
      for (int i = 0; i < 120; ++i) mem[0x100 + i] = static_cast<uint8_t>(3 * i + 1);
      spi.write(Spi::CR, Spi::kSpiEn);
      spi.write(Spi::MR, 0x06000001);
      spi.write(Spi::CSR0, 0x18181801);  // 216 cycles of bits, 768 of delay
      spi.write(Pdc::TPR, 0);
      spi.write(Pdc::TCR, sizeof cmds);
      spi.write(Pdc::TNPR, 0x100);
      spi.write(Pdc::TNCR, 120);
      spi.write(Pdc::PTCR, Pdc::kTxTEn);
    }
  };
  Rig exact(false), late(true);
  const uint32_t cd = 1u << LcdController::kCommandDataPin, cs = 1u << LcdController::kChipSelectPin;
  // One step every 89 cycles, never in step with the bytes' 984; what it does drawn from a
  // fixed sequence: mostly nothing (bytes then go by untouched), else a pin moved or a look.
  uint32_t draw = 12345;
  for (unsigned k = 1; k < 1600; ++k) {
    SCOPED_TRACE(k);
    const Cycles t = 89 * Cycles{k};
    for (Rig* r : {&exact, &late}) r->sched.runUntil(t);
    draw = draw * 1103515245u + 12345u;
    switch ((draw >> 16) % 16) {
      case 0:  // data from the eighth byte on, now and then a command among them
      case 1:
        for (Rig* r : {&exact, &late}) r->pio.write(k > 90 && (draw >> 8) % 8 ? Pio::SODR : Pio::CODR, cd);
        break;
      case 2:  // the select line up for a while now and then
        for (Rig* r : {&exact, &late}) r->pio.write((draw >> 8) % 4 ? Pio::CODR : Pio::SODR, cs);
        break;
      case 3: ASSERT_EQ(exact.spi.read(Spi::SR), late.spi.read(Spi::SR)); break;
      case 4: ASSERT_EQ(exact.lcd.log().size(), late.lcd.log().size()); break;
      case 5:
        ASSERT_EQ(exact.lcd.changedAt(), late.lcd.changedAt());
        ASSERT_EQ(exact.lcd.dataBytes(), late.lcd.dataBytes());
        break;
      default: break;
    }
  }
  for (Rig* r : {&exact, &late}) r->sched.runUntil(89 * 1600);
  expectSameIntake(exact.lcd, late.lcd);
  EXPECT_EQ(exact.reports, late.reports);
  EXPECT_GE(exact.reports.size(), 2u);  // the unknown command and the page outside the panel at least
  EXPECT_EQ(late.lcd.commandBytes() + late.lcd.dataBytes() + late.lcd.ignoredBytes(), 127u);
}

// Runs of refresh data go to the LCD late, byte after byte, with what the run keeps decided once
// and a look inside a byte's bits leaving it late, and their steps left for later while the CPU
// idles (most of the time, as the firmware's CPU does). Against the same traffic with every byte
// timed alone: the PDC's counters and pointers, the status flags, the interrupt line and the
// panel read at many times inside runs (the panel also while the CPU idles), the buffer being
// sent written to, and now and then something that ends a run (a pin moved, a register written,
// an interrupt source enabled, the timing changed, the channel stopped and started).
TEST(LcdOverSpi, RunsOfBytesTakenLateAreTheBytesOneByOne) {
  struct Rig {
    Scheduler sched;
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x800);
    Pio pio{[] { return true; }};
    LcdController lcd{sched, pio.levelWord()};
    // No clock function: the clock runs (a switched one would be told with clockChanged()).
    Spi spi{sched, nullptr, [this](uint32_t a) { return mem[a & 0x7FF]; }, nullptr};
    std::vector<std::pair<Cycles, std::string>> reports;
    unsigned events = 0;
    explicit Rig(bool runs) {
      spi.setSlave(0, &lcd);
      spi.addDirectMemory(0, static_cast<uint32_t>(mem.size()), mem.data());
      if (runs) {
        lcd.setSettle(&Spi::settle, &spi, &Spi::change);
        pio.watchLevels((1u << LcdController::kChipSelectPin) | (1u << LcdController::kCommandDataPin),
                        &Spi::change, &spi);
      }
      lcd.setReporter([this](const std::string& r) { reports.emplace_back(sched.now(), r); });
      const uint32_t pins = (1u << LcdController::kChipSelectPin) | (1u << LcdController::kCommandDataPin);
      pio.write(Pio::OER, pins);
      pio.write(Pio::CODR, 1u << LcdController::kChipSelectPin);  // selected
      pio.write(Pio::SODR, 1u << LcdController::kCommandDataPin);  // data
      for (std::size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(7 * i + 3);
      mem[0x10] = 0x00, mem[0x11] = 0x10, mem[0x12] = 0xB6;  // column 0, page 6
      spi.write(Spi::CR, Spi::kSpiEn);
      spi.write(Spi::MR, 0x06000001);
      spi.write(Spi::CSR0, 0x18181801);  // 216 cycles of bits, 768 of delay
      spi.write(Pdc::PTCR, Pdc::kTxTEn);
    }
  };
  Rig exact(false), runs(true);
  const uint32_t cd = 1u << LcdController::kCommandDataPin, cs = 1u << LcdController::kChipSelectPin;
  auto both = [&](auto&& f) {
    f(exact);
    f(runs);
  };
  auto same = [&](uint32_t reg) {
    SCOPED_TRACE(reg);
    ASSERT_EQ(exact.spi.read(reg), runs.spi.read(reg));
  };
  // Steps 97 cycles apart, or a few bytes' time when the CPU idles, never in step with the
  // bytes' 984; what each does drawn from a fixed sequence: mostly nothing, often a look,
  // seldom a change.
  uint32_t draw = 4321;
  unsigned started = 0;
  Cycles t = 0;
  for (unsigned k = 1; k < 30000; ++k) {
    SCOPED_TRACE(k);
    draw = draw * 1103515245u + 12345u;
    const bool idle = (draw >> 16) % 8 < 6;
    t += 97 + (idle ? (draw >> 24) % 8 * 700 : 0);
    if (idle) {  // the CPU idles up to t, for up to a few bytes: memory holds still
      both([&](Rig& r) {
        r.sched.setCpuIdle();
        r.events += r.sched.runUntil(t);
      });
      if ((draw >> 20) % 64 == 0) {  // looked at meanwhile
        ASSERT_EQ(exact.lcd.panel(), runs.lcd.panel());
      }
      both([&](Rig& r) { r.sched.cpuGoesOn(); });
    } else {
      both([&](Rig& r) { r.events += r.sched.runUntil(t); });
    }
    ASSERT_EQ(exact.spi.irq().get(), runs.spi.irq().get());
    draw = draw * 1103515245u + 12345u;
    const unsigned pick = (draw >> 12) % 4096, arg = (draw >> 4) & 0xFF;
    if ((exact.spi.peek(Spi::SR) & Spi::kTxEmpty) && pick < 512) {
      // A new transfer: a long run of data (chained to a second buffer every other time), or
      // the three commands that place it.
      const bool data = started % 4 != 0;
      both([&](Rig& r) {
        r.pio.write(data ? Pio::SODR : Pio::CODR, cd);
        r.spi.write(Pdc::TPR, data ? 0x100 + arg : 0x10);
        r.spi.write(Pdc::TCR, data ? 60 + arg : 3);
        if (data && started % 2) {
          r.spi.write(Pdc::TNPR, 0x400 + arg);
          r.spi.write(Pdc::TNCR, 40 + arg / 2);
        }
      });
      ++started;
      continue;
    }
    switch (pick < 1024 ? pick % 16 : pick) {  // a look every 16th step, a change seldom
      case 0: case 1: case 2: same(Spi::SR); break;  // clears OVRES
      case 3: case 4: same(Pdc::TCR); break;
      case 5: case 6: same(Pdc::TPR); break;
      case 7: same(Pdc::TNCR); break;
      case 8: same(Pdc::TNPR); break;
      case 9: same(Spi::RDR); break;  // clears RDRF
      case 10: case 11:
        ASSERT_EQ(exact.lcd.panel(), runs.lcd.panel());
        ASSERT_EQ(exact.lcd.changedAt(), runs.lcd.changedAt());
        break;
      case 12:
        ASSERT_EQ(exact.lcd.dataBytes(), runs.lcd.dataBytes());
        ASSERT_EQ(exact.lcd.log().size(), runs.lcd.log().size());
        ASSERT_EQ(exact.lcd.column(), runs.lcd.column());
        break;
      case 13: case 14:  // the frame buffer drawn into while it is sent
        for (unsigned i = 0; i < 16; ++i)
          both([&](Rig& r) { r.mem[0x100 + (arg * 5 + i) % 0x500] = static_cast<uint8_t>(draw >> 24) + i; });
        break;
      case 1024:  // the select line up for a while now and then
        both([&](Rig& r) { r.pio.write(arg < 48 ? Pio::SODR : Pio::CODR, cs); });
        break;
      case 1025:  // now and then commands amid data
        both([&](Rig& r) { r.pio.write(arg < 64 ? Pio::CODR : Pio::SODR, cd); });
        break;
      case 1026:  // a source enabled for a while: ENDTX, TXBUFE or RDRF
        if (arg < 96) {
          const uint32_t source = arg < 32 ? Spi::kEndTx : arg < 64 ? Spi::kTxBufE : Spi::kRdrf;
          both([&](Rig& r) { r.spi.write(Spi::IER, source); });
        }
        break;
      case 1027: case 1028: both([&](Rig& r) { r.spi.write(Spi::IDR, Spi::kIrqMask); }); break;
      case 1029:  // a shorter delay after each byte, or the first one back
        both([&](Rig& r) { r.spi.write(Spi::CSR0, arg < 128 ? 0x10181801 : 0x18181801); });
        break;
      case 1030:  // the channel stopped for a while
        both([&](Rig& r) { r.spi.write(Pdc::PTCR, arg < 96 ? Pdc::kTxTDis : Pdc::kTxTEn); });
        break;
      default: break;
    }
  }
  both([&](Rig& r) {
    r.spi.write(Spi::IDR, Spi::kIrqMask);
    r.spi.write(Pdc::PTCR, Pdc::kTxTEn);
    r.pio.write(Pio::CODR, cs);
    r.events += r.sched.runUntil(t + 300000);
  });
  EXPECT_GE(started, 30u);
  expectSameIntake(exact.lcd, runs.lcd);
  EXPECT_EQ(exact.lcd.frames(), runs.lcd.frames());
  EXPECT_EQ(exact.reports, runs.reports);
  for (uint32_t reg : {uint32_t{Spi::SR}, uint32_t{Pdc::TCR}, uint32_t{Pdc::TPR}, uint32_t{Pdc::TNCR}})
    same(reg);
  // Most bytes went in runs, most of their steps while the CPU idled: far fewer events.
  EXPECT_GT(runs.lcd.dataBytes(), 2000u);
  EXPECT_LT(runs.events * 3, exact.events);
}

}  // namespace
