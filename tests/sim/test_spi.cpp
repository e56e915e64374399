// The SPI transmitter and its PDC channel by direct register calls: transfer timing from the
// chip select register, the status flags, the PDC feeding and chaining, the clock gate.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"
#include "soc/pdc.h"
#include "soc/spi.h"

using namespace zs;

namespace {

constexpr uint32_t kMemBase = 0x00200000;
constexpr uint32_t kFirmwareCsr0 = 0x18181801;
constexpr Cycles kFirmwareBits = 24 + 8 * 24;        // until the last bit is out
constexpr Cycles kFirmwareByte = kFirmwareBits + 32 * 24;  // until the shifter is free

struct Reports : Diagnostics {
  std::vector<std::string> forbiddenList, unmodelledList;
  void unmodelled(const std::string&, uint32_t address, bool, uint32_t) override {
    unmodelledList.push_back(std::to_string(address));
  }
  void forbidden(const std::string&, uint32_t, const std::string& what) override {
    forbiddenList.push_back(what);
  }
};

struct SpiBench {
  Scheduler sched;
  bool clock = true;
  std::vector<uint8_t> mem = std::vector<uint8_t>(0x1000);
  std::vector<std::pair<Cycles, uint8_t>> received;
  Reports reports;
  Spi spi{sched, [this] { return clock; },
          [this](uint32_t a) -> uint8_t { return a - kMemBase < mem.size() ? mem[a - kMemBase] : 0; },
          [this](uint8_t b) { received.emplace_back(sched.now(), b); }};

  SpiBench() {
    spi.setBase(Spi::kBase);
    spi.attachDiagnostics(&reports);
  }
  // The firmware's set-up.
  void setUp(uint32_t csr0 = kFirmwareCsr0) {
    spi.write(Spi::CR, Spi::kSwRst);
    spi.write(Spi::CR, Spi::kSpiEn);
    spi.write(Spi::IDR, 0xFFFFFFFF);
    spi.write(Spi::MR, 0x06000001);
    spi.write(Spi::CSR0, csr0);
  }
  // Runs every event up to `t` at its own time, as the machine's run loop does.
  void runTo(Cycles t) {
    while (sched.nextDue() <= t) {
      sched.advanceTo(sched.nextDue());
      sched.runDue();
    }
    sched.advanceTo(t);
  }
  void runFor(Cycles d) { runTo(sched.now() + d); }
  uint32_t sr() { return spi.peek(Spi::SR); }
  bool has(uint32_t bits) { return (sr() & bits) == bits; }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> v;
    for (auto& r : received) v.push_back(r.second);
    return v;
  }
  void startPdc(uint32_t addr, uint32_t count) {
    spi.write(Pdc::TPR, addr);
    spi.write(Pdc::TCR, count);
    spi.write(Pdc::PTCR, Pdc::kTxTEn);
  }
};

TEST(SpiTiming, ByteTimeFollowsChipSelectRegister) {
  struct Case {
    uint32_t csr0;
    Cycles bits, total;
  } cases[] = {
      {kFirmwareCsr0, kFirmwareBits, kFirmwareByte},
      {0x00100200, 0x10 + 8 * 2, 0x10 + 8 * 2},      // no delay after the byte
      {0x01000400, 4 / 2 + 8 * 4, 4 / 2 + 8 * 4 + 32},  // DLYBS 0: half an SPCK period
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csr0);
    SpiBench b;
    b.setUp(c.csr0);
    b.runTo(1000);
    b.spi.write(Spi::TDR, 0x5A);
    b.runTo(1000 + c.bits - 1);
    EXPECT_TRUE(b.received.empty());
    b.runTo(1000 + c.bits);
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0], std::make_pair(Cycles{1000} + c.bits, uint8_t{0x5A}));
    if (c.total > c.bits) {
      b.runTo(1000 + c.total - 1);
      EXPECT_FALSE(b.has(Spi::kTxEmpty));
    }
    b.runTo(1000 + c.total);
    EXPECT_TRUE(b.has(Spi::kTxEmpty));
    EXPECT_TRUE(b.reports.forbiddenList.empty());
  }
}

TEST(SpiTiming, ZeroScbrIsReportedAndTimedAsOne) {
  SpiBench b;
  b.setUp(0x00000001);
  b.spi.write(Spi::TDR, 1);
  b.spi.write(Spi::TDR, 2);  // waits in TDR
  b.runFor(100);
  EXPECT_EQ(b.bytes(), (std::vector<uint8_t>{1, 2}));
  ASSERT_EQ(b.reports.forbiddenList.size(), 1u);  // once, not per byte
  EXPECT_NE(b.reports.forbiddenList[0].find("SCBR"), std::string::npos);
  EXPECT_EQ(Spi::transferCycles(0x00000001), 0 + 8 * 1);
}

TEST(SpiStatus, TdreAndTxEmptyFollowHoldingRegisterAndShifter) {
  SpiBench b;
  EXPECT_EQ(b.sr(), 0xF0u);  // disabled: neither TDRE nor TXEMPTY; PDC counters at 0
  b.setUp();
  EXPECT_TRUE(b.has(Spi::kTdre | Spi::kTxEmpty | Spi::kSpiEnS));

  b.spi.write(Spi::TDR, 0x11);  // straight into the shifter
  EXPECT_TRUE(b.has(Spi::kTdre));
  EXPECT_FALSE(b.has(Spi::kTxEmpty));
  b.spi.write(Spi::TDR, 0x22);  // waits in TDR
  EXPECT_FALSE(b.has(Spi::kTdre));

  b.runFor(kFirmwareByte);  // first byte done, second moved to the shifter
  EXPECT_TRUE(b.has(Spi::kTdre));
  EXPECT_FALSE(b.has(Spi::kTxEmpty));
  b.runFor(kFirmwareByte);
  EXPECT_TRUE(b.has(Spi::kTdre | Spi::kTxEmpty));
  EXPECT_EQ(b.bytes(), (std::vector<uint8_t>{0x11, 0x22}));
  EXPECT_EQ(b.received[1].first, kFirmwareByte + kFirmwareBits);

  // Nothing read RDR: the second byte overran the first; reading SR clears OVRES.
  EXPECT_TRUE(b.has(Spi::kRdrf | Spi::kOvres));
  b.spi.read(Spi::SR);
  EXPECT_FALSE(b.has(Spi::kOvres));
  b.spi.read(Spi::RDR);
  EXPECT_FALSE(b.has(Spi::kRdrf));
  EXPECT_TRUE(b.reports.forbiddenList.empty());
}

TEST(SpiStatus, OverwritingAFullTdrIsReported) {
  SpiBench b;
  b.setUp();
  b.spi.write(Spi::TDR, 1);
  b.spi.write(Spi::TDR, 2);
  b.spi.write(Spi::TDR, 3);  // 2 is lost
  b.runFor(3 * kFirmwareByte);
  EXPECT_EQ(b.bytes(), (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(b.reports.forbiddenList.size(), 1u);
}

TEST(SpiStatus, InterruptLineIsStatusAndMask) {
  SpiBench b;
  b.setUp();
  EXPECT_FALSE(b.spi.irq().get());
  b.spi.write(Spi::IER, Spi::kTxEmpty);
  EXPECT_EQ(b.spi.peek(Spi::IMR), Spi::kTxEmpty);
  EXPECT_TRUE(b.spi.irq().get());
  b.spi.write(Spi::TDR, 1);
  EXPECT_FALSE(b.spi.irq().get());
  b.runFor(kFirmwareByte);
  EXPECT_TRUE(b.spi.irq().get());
  b.spi.write(Spi::IDR, 0xFFFFFFFF);
  EXPECT_FALSE(b.spi.irq().get());
}

TEST(SpiStatus, PhaseEndsStopTheCpuOnlyWhileASourceIsEnabled) {
  // With every source masked no phase end can raise the line: a quiet event. Enabling a source
  // mid-transfer makes the pending end an ordinary one at the same time; masking it again makes
  // it quiet. The bytes keep their times throughout.
  SpiBench b;
  b.setUp();
  for (uint32_t i = 0; i < 4; ++i) b.mem[i] = static_cast<uint8_t>(0xA0 + i);
  b.startPdc(kMemBase, 4);
  const Cycles t0 = b.sched.now();
  EXPECT_EQ(b.sched.nextLoudDue(), kNever);
  EXPECT_EQ(b.sched.nextDue(), t0 + kFirmwareBits);
  b.runFor(kFirmwareBits / 2);
  b.spi.write(Spi::IER, Spi::kEndTx);
  EXPECT_EQ(b.sched.nextLoudDue(), t0 + kFirmwareBits);
  b.runFor(kFirmwareByte);
  b.spi.write(Spi::IDR, Spi::kEndTx);
  EXPECT_EQ(b.sched.nextLoudDue(), kNever);
  EXPECT_NE(b.sched.nextDue(), kNever);
  b.runFor(4 * kFirmwareByte);
  ASSERT_EQ(b.received.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(b.received[i].first, t0 + kFirmwareBits + i * kFirmwareByte) << "byte " << i;
    EXPECT_EQ(b.received[i].second, 0xA0 + i);
  }
}

TEST(SpiStatus, SoftwareResetDropsTheTransferButKeepsThePdc) {
  SpiBench b;
  b.setUp();
  b.spi.write(Pdc::TNPR, kMemBase);
  b.spi.write(Spi::TDR, 1);
  b.spi.write(Spi::CR, Spi::kSwRst);
  b.runFor(10 * kFirmwareByte);
  EXPECT_TRUE(b.received.empty());
  EXPECT_EQ(b.sr() & Spi::kSpiEnS, 0u);
  EXPECT_EQ(b.spi.peek(Spi::CSR0), 0u);
  EXPECT_EQ(b.spi.peek(Pdc::TNPR), kMemBase);
}

TEST(SpiClock, NothingShiftsWithTheClockOffOrTheSpiDisabled) {
  SpiBench b;
  b.clock = false;
  b.setUp();
  b.spi.write(Spi::TDR, 0x42);
  b.runFor(100 * kFirmwareByte);
  EXPECT_TRUE(b.received.empty());
  EXPECT_FALSE(b.has(Spi::kTxEmpty));

  b.clock = true;
  b.spi.clockChanged();
  Cycles on = b.sched.now();
  b.runFor(kFirmwareByte);
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0].first, on + kFirmwareBits);

  b.spi.write(Spi::CR, Spi::kSpiDis);
  b.spi.write(Spi::TDR, 0x43);
  b.runFor(10 * kFirmwareByte);
  EXPECT_EQ(b.received.size(), 1u);
  b.spi.write(Spi::CR, Spi::kSpiEn);
  b.runFor(kFirmwareByte);
  EXPECT_EQ(b.bytes(), (std::vector<uint8_t>{0x42, 0x43}));
}

TEST(SpiClock, ClockOffMidByteHoldsTheRestOfTheTransfer) {
  // The clock seen through the clockOn function, or through a word of enable bits (the
  // board's PMC) that the function is then not asked.
  const struct Case {
    bool gate, notified;
  } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (const Case& c : cases) {
    const bool gate = c.gate, notified = c.notified;
    SCOPED_TRACE(std::string(gate ? "gate word" : "function") + (notified ? ", notified" : ""));
    SpiBench b;
    uint32_t enables = 1u << 5;
    if (gate) {
      b.spi.setClockGate(&enables, 1u << 5);
      b.clock = false;  // not asked
    }
    auto setClock = [&](bool on) {
      if (gate) enables = on ? 0xFFFFFFFFu : ~(1u << 5);
      else b.clock = on;
    };
    b.setUp();
    b.spi.write(Spi::TDR, 7);
    b.runFor(100);
    setClock(false);
    if (notified) b.spi.clockChanged();
    b.runFor(50000);
    EXPECT_TRUE(b.received.empty());
    setClock(true);
    Cycles back = b.sched.now();
    if (notified) b.spi.clockChanged();
    else b.spi.read(Spi::SR);  // a status poll finds the clock back
    b.runFor(kFirmwareByte);
    ASSERT_EQ(b.received.size(), 1u);
    // Notified, the byte resumes where it stopped; otherwise it was held at its end.
    EXPECT_EQ(b.received[0].first, notified ? back + kFirmwareBits - 100 : back);
  }
}

TEST(SpiSlaves, ADirectSlaveAndASlaveFunctionReplaceEachOther) {
  struct Direct : SpiSlave {
    std::vector<uint8_t> got;
    void receive(uint8_t byte) override { got.push_back(byte); }
  } direct;
  SpiBench b;
  b.setUp();
  b.spi.setSlave(0, &direct);
  b.spi.write(Spi::TDR, 1);
  b.runFor(kFirmwareByte);
  b.spi.setSlave(0, [&](uint8_t v) { b.received.emplace_back(b.sched.now(), v); });
  b.spi.write(Spi::TDR, 2);
  b.runFor(kFirmwareByte);
  b.spi.setSlave(0, &direct);
  b.spi.write(Spi::TDR, 3);
  b.runFor(kFirmwareByte);
  b.spi.setSlave(0, nullptr);  // none: the byte goes nowhere, the transfer still takes its time
  b.spi.write(Spi::TDR, 4);
  b.runFor(kFirmwareByte);
  EXPECT_EQ(direct.got, (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(b.bytes(), (std::vector<uint8_t>{2}));
  EXPECT_TRUE(b.has(Spi::kTxEmpty));
}

TEST(SpiPdc, FeedsCommandTripleThenALineBackToBack) {
  SpiBench b;
  b.setUp();
  const uint8_t triple[3] = {0x00, 0x10, 0xB3};
  for (int i = 0; i < 3; ++i) b.mem[0x10 + i] = triple[i];
  for (int i = 0; i < 100; ++i) b.mem[0x100 + i] = static_cast<uint8_t>(i * 7 + 1);
  b.spi.write(Pdc::PTCR, Pdc::kTxTEn);
  EXPECT_TRUE(b.has(Spi::kEndTx | Spi::kTxBufE | Spi::kTdre | Spi::kTxEmpty));

  for (uint32_t count : {3u, 100u}) {
    SCOPED_TRACE(count);
    b.received.clear();
    uint32_t addr = kMemBase + (count == 3 ? 0x10 : 0x100);
    Cycles start = b.sched.now();
    b.spi.write(Pdc::TPR, addr);
    b.spi.write(Pdc::TCR, count);
    EXPECT_FALSE(b.has(Spi::kTxEmpty));
    EXPECT_FALSE(b.has(Spi::kEndTx));
    b.runTo(start + count * kFirmwareByte - 1);
    EXPECT_EQ(b.received.size(), count);
    EXPECT_TRUE(b.has(Spi::kEndTx | Spi::kTxBufE | Spi::kTdre));  // last byte on the wire
    EXPECT_FALSE(b.has(Spi::kTxEmpty));
    b.runTo(start + count * kFirmwareByte);
    EXPECT_TRUE(b.has(Spi::kTxEmpty));
    EXPECT_EQ(b.spi.peek(Pdc::TPR), addr + count);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(b.received[i].second, b.mem[addr - kMemBase + i]);
      EXPECT_EQ(b.received[i].first, start + i * kFirmwareByte + kFirmwareBits);
    }
  }
}

TEST(SpiPdc, ChainsToTheNextBufferAndStopsWhenDisabled) {
  SpiBench b;
  b.setUp();
  for (int i = 0; i < 8; ++i) b.mem[i] = static_cast<uint8_t>(0xA0 + i);
  b.spi.write(Pdc::TNPR, kMemBase + 5);
  b.spi.write(Pdc::TNCR, 3);
  EXPECT_FALSE(b.has(Spi::kTxBufE));
  EXPECT_EQ(b.spi.peek(Pdc::TCR), 3u);  // TCR was 0: the next buffer moved up at once
  EXPECT_EQ(b.spi.peek(Pdc::TPR), kMemBase + 5);
  b.spi.write(Pdc::TPR, kMemBase);  // this buffer first, then chain
  b.spi.write(Pdc::TCR, 2);
  b.spi.write(Pdc::TNPR, kMemBase + 5);
  b.spi.write(Pdc::TNCR, 3);
  b.spi.write(Pdc::PTCR, Pdc::kTxTEn);
  b.runFor(5 * kFirmwareByte);
  EXPECT_EQ(b.bytes(), (std::vector<uint8_t>{0xA0, 0xA1, 0xA5, 0xA6, 0xA7}));
  EXPECT_EQ(b.spi.peek(Pdc::TNCR), 0u);
  EXPECT_TRUE(b.has(Spi::kEndTx | Spi::kTxBufE | Spi::kTxEmpty));

  b.received.clear();
  b.startPdc(kMemBase, 8);
  b.runFor(2 * kFirmwareByte);  // two out; a third in the shifter, a fourth in TDR
  b.spi.write(Pdc::PTCR, Pdc::kTxTDis | Pdc::kTxTEn);  // disable wins
  EXPECT_EQ(b.spi.peek(Pdc::PTSR), 0u);
  b.runFor(20 * kFirmwareByte);
  EXPECT_EQ(b.received.size(), 4u);
  EXPECT_EQ(b.spi.peek(Pdc::TCR), 4u);
  EXPECT_FALSE(b.has(Spi::kEndTx));
}

TEST(PdcChannel, CountersChainingAndFlags) {
  Pdc pdc("X", [](uint32_t addr, unsigned size) { return addr * 10 + size; });
  EXPECT_TRUE(pdc.endTx() && pdc.txBufferEmpty() && pdc.endRx() && pdc.rxBufferFull());
  pdc.write(Pdc::TPR, 100);
  pdc.write(Pdc::TCR, 0x10002);  // 16-bit counter
  EXPECT_EQ(pdc.read(Pdc::TCR), 2u);
  EXPECT_FALSE(pdc.endTx());
  EXPECT_FALSE(pdc.txPending());  // not enabled
  pdc.write(Pdc::PTCR, Pdc::kTxTEn);
  EXPECT_EQ(pdc.read(Pdc::PTSR), Pdc::kTxTEn);
  EXPECT_EQ(pdc.popTx(4), 1004u);
  EXPECT_EQ(pdc.popTx(4), 1044u);
  EXPECT_TRUE(pdc.endTx());
  EXPECT_FALSE(pdc.txPending());
  EXPECT_EQ(pdc.read(Pdc::TPR), 108u);
  pdc.write(Pdc::RNCR, 5);  // receive side chains too
  EXPECT_EQ(pdc.read(Pdc::RCR), 5u);
  EXPECT_FALSE(pdc.endRx());
  EXPECT_FALSE(pdc.write(Pdc::PTSR, 0));
  EXPECT_STREQ(pdc.regName(Pdc::TNCR), "X_TNCR");
}

TEST(PdcChannel, DirectMemoryInsideItsWindowsAndTheCallbackElsewhere) {
  // Two windows of host bytes; a unit that does not lie wholly inside one goes to the callback.
  const uint8_t low[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  const uint8_t high[4] = {0xA0, 0xA1, 0xA2, 0xA3};
  Pdc pdc("X", [](uint32_t addr, unsigned size) { return 0xC0000000u | addr << 4 | size; });
  pdc.addDirectMemory(100, sizeof low, low);
  pdc.addDirectMemory(200, sizeof high, high);
  pdc.write(Pdc::PTCR, Pdc::kTxTEn);
  const struct {
    uint32_t addr;
    unsigned size;
    uint32_t want;
  } cases[] = {
      {100, 1, 0x10},       {107, 1, 0x17},       {102, 2, 0x1312},     {104, 4, 0x17161514},
      {106, 4, 0xC00006A4},  {108, 1, 0xC00006C1}, {99, 1, 0xC0000631},  {203, 1, 0xA3},
      {202, 4, 0xC0000CA4}, {0, 1, 0xC0000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    pdc.write(Pdc::TPR, c.addr);
    pdc.write(Pdc::TCR, 2);
    EXPECT_EQ(pdc.popTx(c.size), c.want);
    if (c.size == 1) {  // the byte-wide path the SPI takes: the same bytes
      pdc.write(Pdc::TPR, c.addr);
      EXPECT_EQ(pdc.popTxByte(), c.want & 0xFF);
      EXPECT_EQ(pdc.read(Pdc::TPR), c.addr + 1);
    }
  }
}

TEST(SpiRegisters, NamesAndAccessRules) {
  SpiBench b;
  for (uint32_t off : {0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u, 0x14u, 0x18u, 0x1Cu, 0x30u, 0x34u,
                       0x38u, 0x3Cu, 0x100u, 0x104u, 0x108u, 0x10Cu, 0x110u, 0x114u, 0x118u,
                       0x11Cu, 0x120u, 0x124u}) {
    EXPECT_NE(b.spi.regName(off), nullptr) << off;
    EXPECT_LT(off, b.spi.windowSize());
  }
  EXPECT_EQ(b.spi.regName(0x20), nullptr);
  EXPECT_STREQ(b.spi.regName(Pdc::PTCR), "SPI_PTCR");
  b.spi.write(Spi::SR, 0);
  b.spi.write(Pdc::PTSR, 0);
  b.spi.read(Spi::TDR);
  EXPECT_EQ(b.reports.forbiddenList.size(), 3u);
  b.spi.peek(Spi::TDR);  // a debugger read reports nothing
  EXPECT_EQ(b.reports.forbiddenList.size(), 3u);
  b.spi.write(Pdc::PTCR, Pdc::kRxTEn);  // the receive channel moves no data
  EXPECT_EQ(b.reports.unmodelledList.size(), 1u);
}

}  // namespace
