// LCD controller driver on the fake bus: the start-up sequence, the per-tick refresh phases and
// the shutdown, checked as register writes in order, with SPI_SR scripted.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "display.h"
#include "fake_bus.h"
#include "hw/regs.h"
#include "systick.h"

namespace {

using fake::Kind;
using fake::Write;
using fake::Writes;

constexpr uint32_t READY = SPI_SR_ENDTX | SPI_SR_TDRE | SPI_SR_TXEMPTY;
constexpr uint32_t SELECT = 0x1000;  // PA12
constexpr uint32_t RESET_PIN = 0x400;  // PA10
// busywait(20000) in loop iterations with the factor set below: (20000 * 1024) >> 10.
constexpr uint64_t WAIT_20MS = 20000;

// The address the PDC is given for a buffer (the host build records the low 32 bits).
uint32_t addr32(const volatile void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

std::vector<fake::Event> busEvents() {
  std::vector<fake::Event> out;
  for (const fake::Event& e : fake::events()) {
    if (e.kind != Kind::Mark) out.push_back(e);
  }
  return out;
}

// From event `from` on: the select line changes only after a read of SPI_SR, made since the
// last byte, showed TXEMPTY; a command byte goes to SPI_TDR only after a read, made since the
// select line was set, showed TDRE.
void expectSelectAndBytesWaitForTheSpi(size_t from) {
  const auto& ev = fake::events();
  uint32_t last_sr = 0;
  for (size_t i = from; i < ev.size(); ++i) {
    const fake::Event& e = ev[i];
    if (e.kind == Kind::Read && e.addr == SPI_SR) last_sr = e.value;
    if (e.kind != Kind::Write) continue;
    if ((e.addr == PIO_CODR || e.addr == PIO_SODR) && e.value == SELECT) {
      EXPECT_TRUE(last_sr & SPI_SR_TXEMPTY) << "select line changed at event " << i;
      last_sr = 0;
    }
    if (e.addr == SPI_TDR) {
      EXPECT_TRUE(last_sr & SPI_SR_TDRE) << "byte written at event " << i;
      last_sr = 0;
    }
  }
}

class Lcd : public ::testing::Test {
 protected:
  void SetUp() override {
    lcd_initialized = 0;
    lcd_state = 0;
    lcd_line = 0;
    _lcd_shutting_down = 0;
    lcd_cmd[0] = 0x00;
    lcd_cmd[1] = 0x10;
    lcd_cmd[2] = 0x00;
    saved_factor_ = _busywaitItersPerMsec;
    _busywaitItersPerMsec = 1024;  // one loop iteration per busywait unit
    fake::setSticky(SPI_SR, READY);
  }
  void TearDown() override { _busywaitItersPerMsec = saved_factor_; }

  // The SPI after a byte is written to SPI_TDR: the next read shows it still in the holding
  // register, the one after that in the shift register, then the SPI is idle again.
  void modelSpiAfterEachByte() {
    fake::onWrite(SPI_TDR, [](uint32_t) {
      EXPECT_EQ(lcd_initialized, 0) << "refresh enabled while command bytes go out";
      fake::queue(SPI_SR, SPI_SR_ENDTX);
      fake::queue(SPI_SR, SPI_SR_ENDTX | SPI_SR_TDRE);
    });
  }

 private:
  uint32_t saved_factor_ = 0;
};

// ---------------------------------------------------------------------------------------------
// lcdInit

TEST_F(Lcd, InitWritesTheStartUpSequenceInOrder) {
  modelSpiAfterEachByte();
  lcdInit();

  Writes expected = {
      {PMC_PCER, 0x24},          {PIO_PDR, 0x6000},        {PIO_ASR, 0x6000},
      {PIO_PER, 0x1400},         {PIO_OER, 0x1400},        {PIO_CODR, SELECT},
      {PIO_SODR, RESET_PIN},     {SPI_CR, 0x80},           {SPI_CR, 0x01},
      {SPI_IDR, 0xFFFFFFFF},     {SPI_MR, 0x06000001},     {SPI_CSR0, 0x18181801},
      {SPI_PTCR, 0x100},         {PIO_CODR, RESET_PIN},
  };
  const uint8_t commands[] = {0xE2, 0x23, 0xEB, 0x81, 0x5C, 0x89, 0xC4, 0x00, 0x10, 0xB0, 0xAF};
  for (uint8_t c : commands) {
    expected.push_back({PIO_CODR, SELECT});  // PA12 low: every one is a command byte
    expected.push_back({SPI_TDR, c});
  }
  EXPECT_EQ(fake::writes(), expected);
  EXPECT_EQ(lcd_initialized, 1);
  EXPECT_EQ(fake_cpsr, 0xDFu);  // still masked, as at start-up
  expectSelectAndBytesWaitForTheSpi(static_cast<size_t>(fake::firstIndex(Kind::Write, SPI_PTCR)));
}

TEST_F(Lcd, InitWaits20msAroundTheResetCommandOnly) {
  lcdInit();
  const auto ev = busEvents();
  uint64_t pa10_low = 0;
  std::vector<uint64_t> bytes;
  for (const fake::Event& e : ev) {
    if (e.kind == Kind::Write && e.addr == PIO_CODR && e.value == RESET_PIN) pa10_low = e.busy;
    if (e.kind == Kind::Write && e.addr == SPI_TDR) bytes.push_back(e.busy);
  }
  ASSERT_EQ(bytes.size(), 11u);
  EXPECT_EQ(bytes[0] - pa10_low, WAIT_20MS);  // PA10 low, 20 ms, 0xE2
  EXPECT_EQ(bytes[1] - bytes[0], WAIT_20MS);  // 20 ms, then the ten bytes back to back
  for (size_t i = 2; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], bytes[1]) << "byte " << i;
  EXPECT_EQ(fake::busyIterations(), bytes.back());
}

TEST_F(Lcd, InitRestoresAnUnmaskedState) {
  fake_cpsr = 0x1F;
  lcdInit();
  EXPECT_EQ(fake_cpsr, 0x1Fu);
}

// ---------------------------------------------------------------------------------------------
// lcdPeriodicTask

TEST_F(Lcd, TickBeforeInitTouchesNothing) {
  lcd_state = 1;
  lcd_line = 5;
  for (int i = 0; i < 3; ++i) lcdPeriodicTask();
  EXPECT_TRUE(busEvents().empty());
  EXPECT_EQ(lcd_state, 1);
  EXPECT_EQ(lcd_line, 5);
  EXPECT_EQ(lcd_cmd[2], 0x00);
}

struct BusyCase {
  uint32_t sr;
  uint8_t state;
};

class LcdBusy : public Lcd, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(LcdBusy, BusyTickChangesNothingAndThePhaseIsRetried) {
  const BusyCase& c = GetParam();
  lcd_initialized = 1;
  lcd_state = c.state;
  lcd_line = 3;
  fake::setSticky(SPI_SR, c.sr);
  lcdPeriodicTask();
  EXPECT_TRUE(fake::writes().empty());
  EXPECT_LE(fake::readCount(SPI_SR), 3u);
  EXPECT_EQ(lcd_state, c.state);
  EXPECT_EQ(lcd_line, 3);
  EXPECT_EQ(lcd_cmd[2], 0x00);

  fake::setSticky(SPI_SR, READY);
  lcdPeriodicTask();
  ASSERT_FALSE(fake::writes().empty());
  EXPECT_EQ(fake::writes()[0], (Write{c.state == 0 ? PIO_CODR : PIO_SODR, SELECT}));
}

INSTANTIATE_TEST_SUITE_P(
    StatusBits, LcdBusy,
    ::testing::Values(BusyCase{0, 0}, BusyCase{SPI_SR_TDRE | SPI_SR_TXEMPTY, 0},
                      BusyCase{SPI_SR_ENDTX | SPI_SR_TXEMPTY, 0},
                      BusyCase{SPI_SR_ENDTX | SPI_SR_TDRE, 0}, BusyCase{0, 1},
                      BusyCase{SPI_SR_TDRE | SPI_SR_TXEMPTY, 1},
                      BusyCase{SPI_SR_ENDTX | SPI_SR_TXEMPTY, 1},
                      BusyCase{SPI_SR_ENDTX | SPI_SR_TDRE, 1}));

// Three separate status reads, ENDTX first, then TDRE, then TXEMPTY: answering each read with
// only the bit it is for lets the phase start.
TEST_F(Lcd, TickReadsTheStatusBitsInOrder) {
  lcd_initialized = 1;
  fake::script(SPI_SR, {SPI_SR_ENDTX, SPI_SR_TDRE, SPI_SR_TXEMPTY}, 0);
  lcdPeriodicTask();
  EXPECT_EQ(fake::readCount(SPI_SR), 3u);
  EXPECT_EQ(lcd_state, 1);
}

TEST_F(Lcd, RefreshCyclesThroughThePagesOnePhasePerTick) {
  lcd_initialized = 1;
  std::vector<std::array<uint8_t, 3>> triples;  // lcd_cmd as the PDC was started on it
  fake::onWrite(SPI_PTCR, [&](uint32_t v) {
    if (v == 0x100) triples.push_back({lcd_cmd[0], lcd_cmd[1], lcd_cmd[2]});
  });

  // Two full frames and the start of a third, with a tick on a busy SPI after every phase.
  for (unsigned phase = 0; phase < 2 * 2 * LCD_PAGES + 1; ++phase) {
    const unsigned page = (phase / 2) % LCD_PAGES;
    const bool command = phase % 2 == 0;
    fake::clearEvents();
    triples.clear();
    lcdPeriodicTask();
    const Writes expected =
        command ? Writes{{PIO_CODR, SELECT}, {SPI_TPR, addr32(lcd_cmd)}, {SPI_TCR, 3},
                         {SPI_PTCR, 0x100}}
                : Writes{{PIO_SODR, SELECT}, {SPI_TPR, addr32(&framebuffer[page][0])},
                         {SPI_TCR, 100}, {SPI_PTCR, 0x100}};
    ASSERT_EQ(fake::writes(), expected) << "phase " << phase;
    if (command) {
      ASSERT_EQ(triples.size(), 1u);
      EXPECT_EQ(triples[0], (std::array<uint8_t, 3>{0x00, 0x10, uint8_t(0xB0 | page)}))
          << "phase " << phase;
    }
    EXPECT_EQ(lcd_state, command ? 1 : 0);
    EXPECT_EQ(lcd_line, command ? page : (page + 1) % LCD_PAGES);

    fake::clearEvents();
    fake::setSticky(SPI_SR, SPI_SR_ENDTX | SPI_SR_TDRE);  // last byte still shifting out
    lcdPeriodicTask();
    EXPECT_TRUE(fake::writes().empty()) << "busy tick after phase " << phase;
    fake::setSticky(SPI_SR, READY);
  }
}

// ---------------------------------------------------------------------------------------------
// lcdShutdown

TEST_F(Lcd, ShutdownSendsResetAsCommandAndKeepsTheRefreshOffTheBus) {
  lcd_initialized = 1;
  lcd_state = 1;  // in the middle of a frame
  lcd_line = 3;
  fake_cpsr = 0x1F;  // the foreground runs unmasked: ticks can come at any time

  // The stop leaves the page's last byte shifting out: the first status read shows TXEMPTY
  // clear, and a tick arrives right then; the tick itself sees an idle SPI.
  bool in_tick = false;
  int outer_reads = 0;
  int ticks = 0;
  fake::onRead(SPI_SR, [&](uint32_t) -> uint32_t {
    if (in_tick) return READY;
    if (++outer_reads == 1) {
      in_tick = true;
      ++ticks;
      lcdPeriodicTask();
      in_tick = false;
      return SPI_SR_ENDTX | SPI_SR_TDRE;
    }
    return READY;
  });

  lcdShutdown();
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(fake::writes(), (Writes{{SPI_IDR, 0xFFFFFFFF},
                                    {SPI_PTCR, 0x200},
                                    {PIO_CODR, SELECT},
                                    {SPI_TDR, 0xE2}}));
  expectSelectAndBytesWaitForTheSpi(0);
  const long reset_byte = fake::lastIndex(Kind::Write, SPI_TDR);
  EXPECT_EQ(fake::busyIterations() - fake::events()[reset_byte].busy, WAIT_20MS);
  EXPECT_EQ(fake_cpsr, 0x1Fu);
  EXPECT_EQ(lcd_initialized, 1);

  // Ticks during the wait or after it until the reset: nothing more goes to the SPI.
  fake::clearEvents();
  fake::onRead(SPI_SR, nullptr);
  for (int i = 0; i < 4; ++i) lcdPeriodicTask();
  EXPECT_TRUE(busEvents().empty());
}


TEST_F(Lcd, ShutdownMarksItselfBeforeTheFirstRegisterItTouches) {
  // A tick right after any of the shut-down's own register writes must already find the
  // refresh stopped for good: had the PDC been stopped before the shut-down was marked, a tick
  // in between would restart a page.
  for (uint32_t after : {SPI_IDR, SPI_PTCR}) {
    SCOPED_TRACE("tick after the write to 0x" + std::to_string(after));
    fake::reset();
    _lcd_shutting_down = 0;
    lcd_initialized = 1;
    lcd_state = 1;  // in the middle of a frame
    lcd_line = 3;
    fake_cpsr = 0x1F;
    fake::setSticky(SPI_SR, READY);
    int ticks = 0;
    fake::onWrite(after, [&](uint32_t) {
      if (ticks++ == 0) lcdPeriodicTask();
    });
    lcdShutdown();
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(fake::writes(), (Writes{{SPI_IDR, 0xFFFFFFFF},
                                      {SPI_PTCR, 0x200},
                                      {PIO_CODR, SELECT},
                                      {SPI_TDR, 0xE2}}));
  }
}

}  // namespace
