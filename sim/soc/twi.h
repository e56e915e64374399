// Two-wire interface, master mode: START, the address byte with R/W, data bytes with their
// acknowledge bit, STOP, timed in bit times from TWI_CWGR. One slave (TwiDevice) answers on
// the bus; the data line is the open-drain wire PA3 (TWD) as PIOA resolves it, so a device that
// holds it low makes every acknowledge bit read as ACK and every received bit as 0. The clock
// line PA4 (TWCK) is pulled low while the master holds the clock waiting for TWI_THR.
// Event-driven: only the end of the current bus phase is on the scheduler.
//
// Master write: START puts the address in the shifter; THR's byte moves to the shifter when it
// is free (TXRDY then set); with the shifter free and THR empty, a requested STOP goes out
// (TXCOMP), otherwise the clock is held (a STOP written then goes out half a bit later unless
// THR is written first). Master read: bytes arrive one by one, each sets RXRDY;
// one that completes while RXRDY is set overwrites RHR and sets OVRE; after a STOP request the
// byte being received is the last (not acknowledged) and STOP follows. A missing acknowledge
// sets NACK and ends the frame with a STOP. A START written during a frame starts the next
// frame right after that frame's STOP.
//
// The clock line is a wire: while something else (a device stretching the clock) holds TWCK
// low, the bus phase in progress stands still, as it does while the peripheral clock is off,
// and goes on where it stopped once the line is released.
//
// Interrupt latency can be injected (delayInterrupts): inside a window the interrupt line rises
// only some bit times after the flags call for it, as when another handler keeps the CPU from
// the TWI's. A read byte that completes meanwhile overwrites RHR and sets OVRE.
//
// Not modelled (reported): internal addresses (IADRSZ != 0), slave mode. UNRE is never set:
// the master holds the clock instead.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"
#include "core/signal.h"

namespace zs {

class Pio;

// A slave on the bus. Calls come at the end of the byte (or bit) they answer.
class TwiDevice {
 public:
  virtual ~TwiDevice() = default;
  // START and the address byte: true = acknowledged.
  virtual bool twiAddress(uint8_t address, bool read) = 0;
  // A byte the master wrote: true = acknowledged.
  virtual bool twiWrite(uint8_t byte) = 0;
  // The next byte of a master read.
  virtual uint8_t twiRead() = 0;
  // STOP, or the frame broken off by a controller reset.
  virtual void twiStop() = 0;
};

// One bus frame, START to STOP.
struct TwiFrame {
  enum class End { Ack, NackAddress, NackData, Reset };
  Cycles start = 0;  // START
  Cycles end = 0;    // STOP done
  uint8_t address = 0;
  bool read = false;
  std::vector<uint8_t> bytes;  // data bytes moved (a NACKed written byte included)
  End result = End::Ack;
};
const char* toString(TwiFrame::End e);  // "ack", "nack-address", "nack-data", "reset"
// The frame as a trace line: "twi addr=0x01 dir=write len=9 bytes=00,08,... end=ack".
std::string formatFrame(const TwiFrame& f);

class Twi final : public Device {
 public:
  static constexpr uint32_t kBase = 0xFFFB8000;
  static constexpr unsigned kSdaPin = 3;  // PA3, TWD
  static constexpr unsigned kSclPin = 4;  // PA4, TWCK

  enum : uint32_t {
    CR = 0x00, MMR = 0x04, IADR = 0x0C, CWGR = 0x10, SR = 0x20, IER = 0x24, IDR = 0x28,
    IMR = 0x2C, RHR = 0x30, THR = 0x34,
  };
  // TWI_CR bits.
  static constexpr uint32_t kStart = 1u << 0, kStop = 1u << 1, kMsEn = 1u << 2,
                            kMsDis = 1u << 3, kSwRst = 1u << 7;
  // TWI_MMR fields.
  static constexpr uint32_t kMread = 1u << 12;
  // TWI_SR bits (also IER / IDR / IMR).
  static constexpr uint32_t kTxComp = 1u << 0, kRxRdy = 1u << 1, kTxRdy = 1u << 2,
                            kOvre = 1u << 6, kUnre = 1u << 7, kNack = 1u << 8;
  static constexpr uint32_t kIrqMask = kTxComp | kRxRdy | kTxRdy | kOvre | kUnre | kNack;

  using FrameObserver = std::function<void(const TwiFrame&)>;

  // `clockOn`: whether the TWI's peripheral clock runs. `pio`: the controller the bus lines
  // belong to (levels read, clock line held).
  Twi(Scheduler& scheduler, std::function<bool()> clockOn, Pio& pio);
  ~Twi() override;
  Twi(const Twi&) = delete;
  Twi& operator=(const Twi&) = delete;

  const char* name() const override { return "TWI"; }
  uint32_t windowSize() const override { return 0x100; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;
  const char* regName(uint32_t offset) const override;
  // Power-on / peripheral reset.
  void reset() override;

  void setDevice(TwiDevice* device) { device_ = device; }
  // Whether the peripheral clock runs, read from a word of clock enable bits (`*word & mask`)
  // instead of the clockOn function; the word must outlive the TWI.
  void setClockGate(const uint32_t* word, uint32_t mask) {
    gateWord_ = word;
    gateMask_ = mask;
  }
  // Called at the end of every frame (STOP done, or broken off by a reset).
  void addFrameObserver(FrameObserver o) { observers_.push_back(std::move(o)); }

  // One step on the wires, when it is done: START, a byte with its acknowledge bit (the
  // address byte, a written or a read byte), or STOP. It took `bits` bit times of
  // `bitCycles` MCK cycles (timed by `cwgr`) up to `end`; between steps the clock is held low.
  struct WireStep {
    enum class Kind { Start, Byte, Stop };
    Kind kind = Kind::Start;
    Cycles end = 0;
    Cycles bitCycles = 0;
    unsigned bits = 1;
    uint32_t cwgr = 0;
    uint8_t byte = 0;  // Byte: as on SDA, the most significant bit first
    bool ack = false;  // Byte: the ninth bit was low
  };
  using WireObserver = std::function<void(const WireStep&)>;
  // Observers that only look (the logic-analyser trace).
  void addWireObserver(WireObserver o) { wireObservers_.push_back(std::move(o)); }

  // Call after the peripheral clock has been switched: the bus phase in progress stops where
  // it is while the clock is off and resumes when it is back.
  void clockChanged();

  // Interrupt line (AIC source 9): SR & IMR non-zero.
  Signal& irq() { return irq_; }

  // From `start` for `duration` MCK cycles, the interrupt line rises `bits` bit times (at the
  // CWGR of the moment) after SR & IMR becomes non-zero; it falls at once. Kept across resets.
  void delayInterrupts(Cycles start, Cycles duration, unsigned bits);

  // TWI_SR as a read would return it (without clearing anything).
  uint32_t status() const {
    return (phase_ == Phase::Idle ? kTxComp : 0u) | (rxrdy_ ? kRxRdy : 0u) |
           (msen_ && !thrFull_ ? kTxRdy : 0u) | (ovre_ ? kOvre : 0u) | (nack_ ? kNack : 0u);
  }
  bool busy() const { return phase_ != Phase::Idle; }
  // MCK cycles of one bit for a TWI_CWGR value: (CLDIV x 2^CKDIV + 3) + (CHDIV x 2^CKDIV + 3).
  static Cycles bitCycles(uint32_t cwgr);

 private:
  enum class Phase { Idle, Start, Address, Write, Hold, Read, Stop };

  // A read of a write-only or a write of a read-only register, reported (kept out of the
  // register accesses, which it would otherwise give a string's stack frame).
  __attribute__((noinline, cold)) void misused(uint32_t offset, const char* what);
  void softwareReset();
  void breakFrame();  // a frame in progress ends at once (reset)
  void beginFrame();
  void shiftNextWrite();  // the shifter is free during a write: THR, STOP or hold (the caller
                          // updates the interrupt line)
  void enter(Phase p, unsigned bits);
  void schedule(Cycles delay);  // the end of the current phase, `delay` cycles from now
  // The status flags the end of phase p can set.
  static uint32_t raisable(Phase p) {
    static constexpr uint32_t kByPhase[] = {
        0,                // Idle
        0,                // Start
        kTxRdy | kNack,   // Address
        kTxRdy | kNack,   // Write
        kTxRdy,           // Hold
        kRxRdy | kOvre,   // Read
        kTxComp,          // Stop
    };
    return kByPhase[static_cast<unsigned>(p)];
  }
  void phaseDone();
  void finishFrame();
  void holdClock(bool low);
  bool sdaLow() const;
  // Whether bus time passes: the peripheral clock runs and no one else holds TWCK low.
  bool running() const;
  void cancelEvent();
  // The interrupt line after a change of SR or IMR: most changes leave it where it is, and
  // outside windows of injected latency the others move it at once.
  void updateIrq() {
    const bool want = (status() & imr_) != 0;
    if (want ? irq_.get() || lateEvent_ : !irq_.get() && !lateEvent_) return;
    if (__builtin_expect(!lateEvent_ && late_.empty(), 1)) irq_.set(want);
    else changeIrq(want);
  }
  void changeIrq(bool want);
  bool interruptLate(Cycles now) const;

  Scheduler& sched_;
  std::function<bool()> clockOn_;
  const uint32_t* gateWord_ = nullptr;
  uint32_t gateMask_ = 0;
  Pio& pio_;
  TwiDevice* device_ = nullptr;
  std::vector<FrameObserver> observers_;
  std::vector<WireObserver> wireObservers_;
  void wireStep(WireStep::Kind kind, unsigned bits, uint8_t byte = 0, bool ack = false) {
    if (!wireObservers_.empty()) reportWireStep(kind, bits, byte, ack);
  }
  void reportWireStep(WireStep::Kind kind, unsigned bits, uint8_t byte, bool ack);

  bool msen_ = false;
  uint32_t mmr_ = 0, iadr_ = 0, cwgr_ = 0, imr_ = 0;
  Cycles bitCycles_ = bitCycles(0);  // of cwgr_
  uint8_t rhr_ = 0, thr_ = 0, shift_ = 0;
  bool thrFull_ = false, rxrdy_ = false, ovre_ = false, nack_ = false;
  bool stopRequested_ = false, startPending_ = false;

  Phase phase_ = Phase::Idle;
  TwiFrame frame_;
  // The end of the current phase; quiet when it can raise no enabled flag.
  EventTimer event_{sched_, [](void* twi) { static_cast<Twi*>(twi)->phaseDone(); }, this};
  bool eventQuiet_ = false;
  Cycles phaseEnd_ = 0;
  bool frozen_ = false;
  Cycles frozenRemaining_ = 0;
  bool clockHeld_ = false;

  struct LateWindow {
    Cycles start, end;
    unsigned bits;
  };
  std::vector<LateWindow> late_;
  Scheduler::EventId lateEvent_ = 0;

  Signal irq_;
};

}  // namespace zs
