// Serial peripheral interface, master mode, transmit side: the transmit data register, the
// shifter and the PDC transmit channel. Bytes are timed from the chip select register of the
// selected slave and delivered to that slave's callback when their last bit has been clocked
// out; the shifter is free again after the delay between transfers. Event-driven: only the
// end of the current transfer phase is on the scheduler, as a quiet event while every
// interrupt source is masked (it cannot raise the line then).
//
// What is not modelled: slave mode, mode fault detection (MODF stays 0), local loopback,
// the PDC receive channel (its registers are kept), decoded chip selects. Nothing drives
// MISO, so every received byte is 0; RDRF and OVRES follow the transfers as on the part.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "soc/pdc.h"

namespace zs {

// A device on a chip select that takes the SPI's bytes through a plain call (the board's fixed
// wiring; a SlaveFn serves anything else).
class SpiSlave {
 public:
  // One byte, once its last bit has been clocked out.
  virtual void receive(uint8_t byte) = 0;
  // Whether `byte`, arriving with the slave's inputs as they are now, may be handed over later
  // than its time through receiveAt: it would call nothing outside the slave (no observer, no
  // report), and whoever looks at the slave or changes its inputs calls Spi::settle first.
  virtual bool takesLate(uint8_t /*byte*/) const { return false; }
  // A byte whose last bit was clocked out at `at` (not later than now), taken as it would have
  // been then.
  virtual void receiveAt(uint8_t byte, Cycles /*at*/) { receive(byte); }
  // Whether every byte from now on, whatever its value, is taken late (takesLate) for as long as
  // the slave's inputs stay as they are and nothing outside changes it: whoever changes them or
  // it calls Spi::change first (a look calls Spi::settle).
  virtual bool takesRunLate() const { return false; }

 protected:
  ~SpiSlave() = default;
};

class Spi : public Device {
 public:
  static constexpr uint32_t kBase = 0xFFFE0000;
  static constexpr unsigned kChipSelects = 4;

  enum : uint32_t {
    CR = 0x00, MR = 0x04, RDR = 0x08, TDR = 0x0C, SR = 0x10, IER = 0x14, IDR = 0x18,
    IMR = 0x1C, CSR0 = 0x30, CSR1 = 0x34, CSR2 = 0x38, CSR3 = 0x3C,
  };
  // SPI_CR bits.
  static constexpr uint32_t kSpiEn = 1u << 0, kSpiDis = 1u << 1, kSwRst = 1u << 7;
  // SPI_MR bits and fields.
  static constexpr uint32_t kMstr = 1u << 0, kPs = 1u << 1, kPcsDec = 1u << 2,
                            kModfDis = 1u << 4, kLlb = 1u << 7;
  static constexpr unsigned kPcsShift = 16;
  // SPI_SR bits (also IER / IDR / IMR for bits 0-9).
  static constexpr uint32_t kRdrf = 1u << 0, kTdre = 1u << 1, kModf = 1u << 2,
                            kOvres = 1u << 3, kEndRx = 1u << 4, kEndTx = 1u << 5,
                            kRxBuff = 1u << 6, kTxBufE = 1u << 7, kNssr = 1u << 8,
                            kTxEmpty = 1u << 9, kSpiEnS = 1u << 16;
  static constexpr uint32_t kIrqMask = 0x3FF;

  using SlaveFn = std::function<void(uint8_t)>;
  // Sees every transfer: chip select number (0-3) and the data written.
  using ByteObserver = std::function<void(unsigned cs, uint16_t data)>;

  // `clockOn`: whether the SPI's peripheral clock runs. `readByte`: the PDC's memory access
  // through the address map. `slave0`: the device on chip select 0.
  Spi(Scheduler& scheduler, std::function<bool()> clockOn,
      std::function<uint8_t(uint32_t addr)> readByte, SlaveFn slave0);
  ~Spi() override;
  Spi(const Spi&) = delete;
  Spi& operator=(const Spi&) = delete;

  const char* name() const override { return "SPI"; }
  uint32_t windowSize() const override { return Pdc::kLast + 4; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;
  const char* regName(uint32_t offset) const override;
  // Power-on / peripheral reset: SPI and its PDC channel.
  void reset() override;

  void setSlave(unsigned cs, SlaveFn slave);
  // The same for a device called directly; it replaces a SlaveFn on that chip select (nullptr:
  // none).
  void setSlave(unsigned cs, SpiSlave* slave);
  // Whether the peripheral clock runs, read from a word of clock enable bits (`*word & mask`)
  // instead of the clockOn function; the word must outlive the SPI.
  void setClockGate(const uint32_t* word, uint32_t mask) {
    gateWord_ = word;
    gateMask_ = mask;
  }
  // Memory the PDC reads bytes from without the readByte callback (see Pdc::addDirectMemory).
  void addDirectMemory(uint32_t base, uint32_t size, const uint8_t* host) {
    pdc_.addDirectMemory(base, size, host);
  }
  void setByteObserver(ByteObserver observer) {
    change();
    observer_ = std::move(observer);
  }
  // A transfer whose last bit has just been clocked out, with the chip select register it
  // was timed with: its bits took the bitPhaseCycles(csr) MCK cycles up to `end`.
  struct Transfer {
    unsigned cs;  // 0-3, or kChipSelects when none was selected
    uint16_t data;
    uint32_t csr;
    Cycles end;
  };
  using TransferObserver = std::function<void(const Transfer&)>;
  // Any number of them (the logic-analyser trace is one); they only look.
  void addTransferObserver(TransferObserver observer) {
    change();
    transferObservers_.push_back(std::move(observer));
  }

  // Call after the peripheral clock has been switched: a transfer in progress stops where it
  // is while the clock is off and resumes when it is back.
  void clockChanged();

  // A byte a slave takes late (takesLate) is handed over with the end of the delay after it,
  // in the same event, unless something looks at the slave or changes its inputs first: call
  // this before. The byte is handed over now if its time has come, else it gets its own event.
  //
  // PDC bytes to a slave that takes every byte late (takesRunLate) go as a run: each end of a
  // delay hands over the byte before it and starts the next without deciding anew what the run
  // keeps (chip select, timing, the slave taking it late), and a look inside a byte's bits
  // leaves the byte late. What the run depends on is changed only after `change`: the slave's
  // inputs or state from outside, any register write, a reset, the clock, an observer; the run
  // ends there. (The PDC still reads each byte from memory at its own phase end: memory the
  // CPU may write is read when the per-byte timing reads it.)
  //
  // While the CPU idles (Scheduler::cpuIdle) memory holds still: a run's steps then wait for the
  // CPU to go on or for a look, and run there at once, each as at its own phase end.
  void settle() {
    if (waiting_) catchUpRun();
    if (late_) settleLate();
  }
  static void settle(void* spi) { static_cast<Spi*>(spi)->settle(); }
  void change() {
    if (waiting_) catchUpRun();
    run_ = false;
    if (waiting_) {
      waiting_ = false;
      event_.arm(phaseEnd_, imr_ == 0);
    }
    settle();
  }
  static void change(void* spi) { static_cast<Spi*>(spi)->change(); }

  // Interrupt line (AIC source 5): SR & IMR non-zero.
  Signal& irq() { return irq_; }

  uint32_t status() const;
  bool enabled() const { return enabled_; }
  bool busy() const { return phase_ != Phase::Idle; }
  // MCK cycles one transfer with this chip select register takes: DLYBS (half an SPCK period
  // when 0) + bits x SCBR + 32 x DLYBCT. SCBR = 0 counts as 1.
  static Cycles transferCycles(uint32_t csr);
  // The part of it until the last bit has been clocked out (without DLYBCT).
  static Cycles bitPhaseCycles(uint32_t csr);

 private:
  enum class Phase { Idle, Bits, Delay };

  bool clockRuns() const {
    if (gateWord_) return (*gateWord_ & gateMask_) != 0;
    return !clockOn_ || clockOn_();
  }
  unsigned chipSelectFor(uint32_t tdr) const;  // 0-3, or kChipSelects when none
  // PDC -> TDR -> shifter, as far as possible; clockRuns: what clockRuns() says now.
  void pump(bool clockRuns);
  void pump() { pump(clockRuns()); }
  void startTransfer();
  void phaseDone();
  // The end of the bits of the byte in the shifter, at `at`: the slave takes it.
  void bitsDone(Cycles at);
  void settleLate();
  // Runs of bytes (see settle).
  void maybeStartRun();
  void runStep();
  void step();  // the run's next phase end, without an event after it
  void catchUpRun();  // the steps owed while the CPU idled
  static void cpuGoesOn(void* spi);
  void schedulePhase(Cycles delay);
  void masksChanged();  // the pending phase end made quiet or ordinary as IMR now allows
  void cancelEvent() { event_.cancel(); }
  void softwareReset();
  void updateIrq() { irq_.set(imr_ != 0 && (status() & imr_ & kIrqMask) != 0); }

  Scheduler& sched_;
  std::function<bool()> clockOn_;
  const uint32_t* gateWord_ = nullptr;
  uint32_t gateMask_ = 0;
  std::array<SlaveFn, kChipSelects> slaves_;
  std::array<SpiSlave*, kChipSelects> direct_{};
  ByteObserver observer_;
  std::vector<TransferObserver> transferObservers_;
  Pdc pdc_;

  bool enabled_ = false;
  uint32_t mr_ = 0;
  std::array<uint32_t, kChipSelects> csr_{};
  uint32_t imr_ = 0;
  uint32_t rdr_ = 0;
  bool rdrf_ = false, ovres_ = false;
  bool tdrFull_ = false;
  uint32_t tdr_ = 0;

  Phase phase_ = Phase::Idle;
  uint32_t shiftData_ = 0;
  unsigned shiftCs_ = 0;
  uint32_t shiftCsr_ = 0;
  // The end of the current phase (quiet while every interrupt source is masked).
  EventTimer event_{sched_, [](void* spi) { static_cast<Spi*>(spi)->phaseDone(); }, this};
  Cycles phaseEnd_ = 0;
  // The byte in the shifter goes to a slave that takes it late: its bits end at bitsEnd_, and
  // the pending event is the end of the delay after it (phaseEnd_).
  bool late_ = false;
  Cycles bitsEnd_ = 0;
  bool frozen_ = false;         // the clock stopped during a phase
  Cycles frozenRemaining_ = 0;  // cycles of that phase still to run
  bool scbrReported_ = false;   // SCBR = 0 reported for the current CSR values
  // A run of bytes is under way (see settle): every byte of it goes late to the slave on
  // shiftCs_, each runEach_ cycles long, its bits over after runBits_.
  bool run_ = false;
  Cycles runBits_ = 0, runEach_ = 0;
  // Steps of the run are owed (their phase ends passed while the CPU idled): no event pending.
  bool waiting_ = false;

  Signal irq_;
};

}  // namespace zs
