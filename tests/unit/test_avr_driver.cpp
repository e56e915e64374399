// The TWI master driver on the fake bus: set-up with the bus clear, the start of a write and
// of a read, and the interrupt handler's byte moves, STOP placement, completion and errors.
#include <gtest/gtest.h>

#include <vector>

#include "avr_support.h"

namespace {

using fake::Kind;
using fake::Writes;
using Bytes = std::vector<uint8_t>;

// Pin masks within the PIO registers, bits 3 and 4. Together they make the 0x18 that the set-up
// writes when it addresses both pins at once.
constexpr uint32_t SDA = 0x08, SCL = 0x10;

// Tests drive the driver by hand: a start call fills _i2c_state and the registers, then each
// interrupt() stands for one hardware event. Clearing the events between steps lets a test compare
// exactly the writes of one step.
class AvrDriver : public avrtest::AvrTest {
 protected:
  // Calls the handler once with TWI_SR reading `status` (and TWI_RHR `rhr`), and checks that
  // it ends with the end-of-interrupt write.
  void interrupt(uint32_t status, uint32_t rhr = 0) {
    // The values are queued before the call because the handler reads the registers as soon as it
    // runs.
    fake::queue(TWI_SR, status);
    fake::queue(TWI_RHR, rhr);
    // Compared as a difference, since earlier interrupts of the same test may still be in the
    // event log.
    const size_t before = fake::readCount(TWI_SR);
    _i2c_isr();
    EXPECT_EQ(fake::readCount(TWI_SR), before + 1) << "TWI_SR is read once per interrupt";
    // back() on an empty log is undefined, so this has to be fatal. It leaves just this helper,
    // and the calling test carries on.
    ASSERT_FALSE(fake::events().empty());
    const fake::Event& last = fake::events().back();
    EXPECT_EQ(last.kind, Kind::Write);
    // The end-of-interrupt write tells the interrupt controller that the handler is done, so no
    // other register access may follow it.
    EXPECT_EQ(last.addr, AIC_EOICR);
  }
  // Drops the writes to one register and keeps the order of the rest. With AIC_EOICR left out, a
  // test can list the TWI writes alone, as interrupt() has already checked the end of interrupt.
  static Writes writesWithout(uint32_t addr) {
    Writes out;
    for (const auto& w : fake::writes())
      if (w.addr != addr) out.push_back(w);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// _i2cInit

Writes initWrites(unsigned pulses) {
  // Registers are 32 bits wide, so on a 64-bit host the expected vector is the handler's address
  // cut to its low half.
  const uint32_t isr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_i2c_isr));
  // 0x204 sets bits 2 and 9; bit 9 is the same number as the interrupt source set up below. The
  // data line becomes an input and the clock an output, so the pulses can be made by hand.
  Writes w = {{PMC_PCER, 0x204}, {TWI_IDR, 0xFFFFFFFF}, {PIO_MDER, 0x18},
              {PIO_PER, 0x18},   {PIO_ODR, SDA},        {PIO_OER, SCL}};
  for (unsigned i = 0; i < pulses; ++i) {
    w.push_back({PIO_CODR, SCL});
    w.push_back({PIO_SODR, SCL});
  }
  // The pins go back to the peripheral only after the last pulse. Interrupt source 9 is disabled
  // and cleared before its mode and vector change, and enabled last, so it cannot fire through a
  // half-set entry.
  Writes rest = {{PIO_PDR, 0x18},       {PIO_ASR, 0x18},        {TWI_CR, 0x88},
                 {TWI_CWGR, 0x20F0F},   {TWI_CR, 0x04},         {AIC_IDCR, 1u << 9},
                 {AIC_ICCR, 1u << 9},   {AIC_SMR(9), 0x03},     {AIC_SVR(9), isr},
                 {AIC_IECR, 1u << 9}};
  w.insert(w.end(), rest.begin(), rest.end());
  return w;
}

struct ClearCase {
  unsigned lowReads;  // reads of PIO_PDSR that show the data line low before it goes high
  unsigned pulses;
};

class AvrBusClear : public AvrDriver, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(AvrBusClear, PulsesTheClockWhileTheDataLineIsLowAtMostNineTimes) {
  const unsigned low = GetParam().lowReads;
  unsigned reads = 0;
  // The first `low` reads show the clock high and the data line low, later ones show both high.
  // With low = 1 the first read asks for a pulse and the second ends the loop.
  fake::onRead(PIO_PDSR, [&](uint32_t) { return reads++ < low ? SCL : SDA | SCL; });
  EXPECT_FALSE(_i2cIsReady());
  _i2cInit();
  EXPECT_EQ(fake::writes(), initWrites(GetParam().pulses));
  // One look precedes each pulse, and a look that finds the line high ends the loop. Eight low
  // reads give 9 looks and 8 pulses; nine give 9 looks and 9 pulses, with no tenth look.
  EXPECT_EQ(fake::readCount(PIO_PDSR), std::min(low + 1, 9u));
  EXPECT_EQ(_i2c_state.mode, TWI_READY);
  EXPECT_TRUE(_i2cIsReady());

  // Each pulse: 10 us low, 10 us high (one busy-loop iteration per microsecond here).
  std::vector<uint64_t> edges;
  for (const fake::Event& e : fake::events())
    if (e.kind == Kind::Write && (e.addr == PIO_CODR || e.addr == PIO_SODR)) edges.push_back(e.busy);
  // The hand-over of the pins closes the last high phase, which has no clock edge of its own. One
  // pulse thus gives three marks, 10 iterations apart; with no pulse there is a single mark and
  // nothing to compare.
  edges.push_back(fake::events()[static_cast<size_t>(fake::firstIndex(Kind::Write, PIO_PDR))].busy);
  for (size_t i = 1; i < edges.size(); ++i) EXPECT_EQ(edges[i] - edges[i - 1], 10u) << "edge " << i;
  // Also shows that set-up waits nowhere else: nine pulses take 180 iterations, none take 0.
  EXPECT_EQ(fake::busyIterations(), 20u * GetParam().pulses);
}

INSTANTIATE_TEST_SUITE_P(DataLine, AvrBusClear,
                         ::testing::Values(ClearCase{0, 0},      // high at the first look
                                           ClearCase{1, 1}, ClearCase{8, 8},
                                           ClearCase{9, 9},      // high only after the last
                                           ClearCase{1000, 9}));  // held low throughout

// ---------------------------------------------------------------------------------------------
// Start operations

struct AddressCase {
  uint32_t dev;
  // The low seven bits of dev shifted left by 16: 0x81 gives 1, hence 0x10000.
  uint32_t mmrWrite;
};

class AvrAddress : public AvrDriver, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AvrAddress, WriteAndReadKeepTheLowSevenBitsOfTheAddress) {
  uint8_t buf[4] = {1, 2, 3, 4};
  _i2cWriteAsync(GetParam().dev, buf, 4);
  // Address and direction must be in TWI_MMR before TWI_CR starts the transfer. No data byte is
  // written here; the handler sends them all, which is why len is still the full 4.
  EXPECT_EQ(fake::writes(), (Writes{{TWI_MMR, GetParam().mmrWrite}, {TWI_CR, 0x05}, {TWI_IER, 0x04}}));
  EXPECT_EQ(_i2c_state.mode, TWI_TX_BUSY);
  EXPECT_EQ(_i2c_state.ptr, buf);
  EXPECT_EQ(_i2c_state.len, 4u);
  fake::clearEvents();
  // Started while the write is still marked busy: the start calls neither wait for nor refuse a
  // transfer in progress, so callers have to check _i2cIsReady() first.
  _i2cReadAsync(GetParam().dev, buf, 3);
  // A read differs from a write in the direction bit 0x1000 and in the interrupt it enables, 0x02
  // instead of 0x04.
  EXPECT_EQ(fake::writes(),
            (Writes{{TWI_MMR, GetParam().mmrWrite | 0x1000}, {TWI_CR, 0x05}, {TWI_IER, 0x02}}));
  EXPECT_EQ(_i2c_state.mode, TWI_RX_BUSY);
  EXPECT_EQ(_i2c_state.len, 3u);
  EXPECT_FALSE(_i2cIsReady());
}

INSTANTIATE_TEST_SUITE_P(Masking, AvrAddress,
                         ::testing::Values(AddressCase{1, 0x10000}, AddressCase{0x81, 0x10000},
                                           AddressCase{0x7F, 0x7F0000},
                                           AddressCase{0xFFFFFF80, 0}));

// ---------------------------------------------------------------------------------------------
// Writes

class AvrWrite : public AvrDriver, public ::testing::WithParamInterface<unsigned> {};

// A write of n bytes takes n + 1 interrupts: one per byte, and one more that finds len at 0 and
// ends the transfer.
TEST_P(AvrWrite, SendsNBytesWithStopJustBeforeTheLastAndIsReadyOnTheNextTxrdy) {
  const unsigned n = GetParam();
  Bytes data(n);
  for (unsigned i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  _i2c_state.mode = TWI_READY;
  _i2cWriteAsync(1, data.data(), n);
  fake::clearEvents();

  for (unsigned i = 0; i < n; ++i) {
    interrupt(TWI_SR_TXRDY);
    Writes expected;
    // The STOP request has to come before the last byte goes into TWI_THR. For n = 1 that is
    // already the first interrupt.
    if (i == n - 1) expected.push_back({TWI_CR, 0x02});
    expected.push_back({TWI_THR, data[i]});
    EXPECT_EQ(writesWithout(AIC_EOICR), expected) << "interrupt " << i;
    EXPECT_EQ(_i2c_state.mode, TWI_TX_BUSY);
    fake::clearEvents();
  }
  // The TXRDY after the last byte: done, nothing more to THR.
  interrupt(TWI_SR_TXRDY);
  // Masking the interrupts matters here, as TXRDY can stay set while there is nothing left to
  // send.
  EXPECT_EQ(writesWithout(AIC_EOICR), (Writes{{TWI_IDR, 0xFFFFFFFF}}));
  EXPECT_EQ(_i2c_state.mode, TWI_READY);
  EXPECT_TRUE(_i2cIsReady());
  EXPECT_EQ(_i2c_state.len, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, AvrWrite, ::testing::Values(1u, 2u, 9u, 47u));

TEST_F(AvrDriver, AWriteIgnoresRxrdyAndAnInterruptWithoutTxrdy) {
  uint8_t data[2] = {1, 2};
  _i2cWriteAsync(1, data, 2);
  fake::clearEvents();
  interrupt(TWI_SR_RXRDY | TWI_SR_TXCOMP);
  EXPECT_EQ(writesWithout(AIC_EOICR), Writes{});
  EXPECT_EQ(fake::readCount(TWI_RHR), 0u);
  EXPECT_EQ(_i2c_state.len, 2u);
  EXPECT_EQ(_i2c_state.mode, TWI_TX_BUSY);
}

// ---------------------------------------------------------------------------------------------
// Reads

class AvrRead : public AvrDriver, public ::testing::WithParamInterface<unsigned> {};

// Unlike a write, a read ends in the interrupt that stores its last byte, so n bytes take n
// interrupts. TXRDY is set in each status to show that a read ignores it.
TEST_P(AvrRead, StoresNBytesWithStopRightAfterByteNMinusOne) {
  const unsigned n = GetParam();
  Bytes buf(n + 1, 0xEE);  // one guard byte
  _i2cReadAsync(1, buf.data(), n);
  fake::clearEvents();
  for (unsigned i = 0; i < n; ++i) {
    interrupt(TWI_SR_RXRDY | TWI_SR_TXRDY, 0xFFFFFF00u | (0x40 + i));  // RHR: low 8 bits count
    Writes expected;
    // STOP is requested one byte early, while the last byte is still to come: for n = 13, in the
    // interrupt that stores byte 12.
    if (i == n - 2) expected.push_back({TWI_CR, 0x02});
    if (i == n - 1) expected.push_back({TWI_IDR, 0xFFFFFFFF});
    EXPECT_EQ(writesWithout(AIC_EOICR), expected) << "byte " << i;
    EXPECT_EQ(_i2c_state.mode, i == n - 1 ? TWI_READY : TWI_RX_BUSY) << "byte " << i;
    fake::clearEvents();
  }
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(buf[i], 0x40 + i);
  EXPECT_EQ(buf[n], 0xEE);
  EXPECT_EQ(_i2c_state.len, 0u);
}

// Lengths start at 2 because the STOP follows the last byte but one, which a one-byte read does
// not have.
INSTANTIATE_TEST_SUITE_P(Lengths, AvrRead, ::testing::Values(2u, 3u, 13u));

TEST_F(AvrDriver, OverrunWithTheSeventhByteOfThirteenFails) {
  Bytes buf(13, 0);
  _i2cReadAsync(1, buf.data(), 13);
  for (unsigned i = 0; i < 6; ++i) interrupt(TWI_SR_RXRDY, 0x10 + i);
  fake::clearEvents();
  interrupt(TWI_SR_RXRDY | TWI_SR_OVRE, 0x16);
  EXPECT_EQ(writesWithout(AIC_EOICR), (Writes{{TWI_CR, 0x02}, {TWI_IDR, 0xFFFFFFFF}}));
  EXPECT_EQ(_i2c_state.mode, TWI_FAILED);
  // The byte that arrives with the overrun is still stored and counted: 13 - 7 = 6 left, and ptr
  // stands behind the seventh.
  EXPECT_EQ(_i2c_state.len, 6u);
  EXPECT_EQ(_i2c_state.ptr, buf.data() + 7);
  EXPECT_EQ(buf, (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(_i2cIsReady());
}

// ---------------------------------------------------------------------------------------------
// Errors

struct ErrorCase {
  // Also becomes the test's name, with its spaces replaced.
  const char* what;
  bool read;
  unsigned before;  // bytes moved before the failing interrupt
  uint32_t status;
  Writes expected;  // besides the end of interrupt
};

class AvrError : public AvrDriver, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(AvrError, AnyErrorFlagStopsDisablesAndFails) {
  const ErrorCase& c = GetParam();
  Bytes buf(9, 0x33);
  if (c.read) _i2cReadAsync(1, buf.data(), 9); else _i2cWriteAsync(1, buf.data(), 9);
  // With 9 bytes in the buffer, 9 moves leave a write waiting for its completing TXRDY, and 8
  // leave a read waiting for its last byte.
  for (unsigned i = 0; i < c.before; ++i) interrupt(c.read ? TWI_SR_RXRDY : TWI_SR_TXRDY);
  fake::clearEvents();
  interrupt(c.status);
  EXPECT_EQ(writesWithout(AIC_EOICR), c.expected);
  EXPECT_EQ(_i2c_state.mode, TWI_FAILED);
  EXPECT_FALSE(_i2cIsReady());
}

const Writes kFail = {{TWI_CR, 0x02}, {TWI_IDR, 0xFFFFFFFF}};
// Joins the writes of the byte move to those of the error path, in that order, because the handler
// serves the ready flag before it looks at the error flags. A completing write with NACK therefore
// masks the interrupts twice.
Writes then(Writes first, const Writes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

INSTANTIATE_TEST_SUITE_P(
    Flags, AvrError,
    ::testing::Values(
        ErrorCase{"nack of the address", false, 1, TWI_SR_NACK, kFail},
        ErrorCase{"nack with txrdy", false, 3, TWI_SR_NACK | TWI_SR_TXRDY,
                  then({{TWI_THR, 0x33}}, kFail)},
        // the TXRDY that would complete the write comes with NACK: failed, not ready
        ErrorCase{"nack with the completing txrdy", false, 9, TWI_SR_NACK | TWI_SR_TXRDY,
                  then({{TWI_IDR, 0xFFFFFFFF}}, kFail)},
        ErrorCase{"underrun", false, 2, TWI_SR_UNRE, kFail},
        ErrorCase{"nack of a read", true, 0, TWI_SR_NACK, kFail},
        // the last byte's RXRDY with OVRE: stored, then failed
        ErrorCase{"overrun on the last byte", true, 8, TWI_SR_RXRDY | TWI_SR_OVRE,
                  then({{TWI_IDR, 0xFFFFFFFF}}, kFail)}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) {
      std::string s = i.param.what;
      // GoogleTest accepts only letters, digits and underscores in the names of parameterized
      // tests.
      for (char& ch : s) if (ch == ' ') ch = '_';
      return s;
    });

// A failure persists until something starts or sets up the driver again; the start call sets the
// mode itself, with no _i2cInit in between.
TEST_F(AvrDriver, ANewStartLeavesTheFailedState) {
  uint8_t buf[2] = {0, 0};
  _i2cWriteAsync(1, buf, 2);
  interrupt(TWI_SR_NACK);
  ASSERT_EQ(_i2c_state.mode, TWI_FAILED);
  _i2cReadAsync(1, buf, 2);
  EXPECT_EQ(_i2c_state.mode, TWI_RX_BUSY);
}

}  // namespace
