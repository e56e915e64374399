/*
 * Plays out TWI master frames one bus phase at a time. A START command enters the first phase, and
 * enter() schedules its end; there phaseDone() asks the attached device and the SDA pin for the
 * outcome, records it in the frame and enters the next phase. A write with neither a byte nor a
 * STOP waiting parks in Hold, with the clock line low, until a register write moves it on. If the
 * bus clock stops, the cycles left in the phase are kept and rescheduled later. Paths that change
 * flags or masks finish with updateIrq().
 */
#include "soc/twi.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "soc/pio.h"

namespace zs {

namespace {
constexpr uint32_t kDadrShift = 16;
constexpr uint32_t kIadrSzMask = 3u << 8;
// A write to MMR keeps only the 7-bit device address, the internal address size and the read bit.
constexpr uint32_t kMmrMask = 0x007F0000u | kIadrSzMask | Twi::kMread;
}  // namespace

const char* toString(TwiFrame::End e) {
  switch (e) {
    case TwiFrame::End::Ack: return "ack";
    case TwiFrame::End::NackAddress: return "nack-address";
    case TwiFrame::End::NackData: return "nack-data";
    case TwiFrame::End::Reset: return "reset";
  }
  return "?";
}

// Two bytes 01 and 02 written to address 0x50 and acknowledged give "twi addr=0x50 dir=write len=2
// bytes=01,02 end=ack"; a frame without bytes shows "-" in their place.
std::string formatFrame(const TwiFrame& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "twi addr=0x%02X dir=%s len=%zu bytes=", f.address,
                f.read ? "read" : "write", f.bytes.size());
  std::string s = buf;
  for (std::size_t i = 0; i < f.bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? ",%02X" : "%02X", f.bytes[i]);
    s += buf;
  }
  if (f.bytes.empty()) s += "-";
  s += " end=";
  s += toString(f.result);
  return s;
}

Twi::Twi(Scheduler& scheduler, std::function<bool()> clockOn, Pio& pio)
    : sched_(scheduler), clockOn_(std::move(clockOn)), pio_(pio) {
  // A device that holds the clock line low stops the bus; its release lets it go on.
  pio_.pinSignal(kSclPin).subscribe([this](bool) { clockChanged(); });
  reset();
}

// Both pending events refer to this object, so neither may outlive it.
Twi::~Twi() {
  cancelEvent();
  if (lateEvent_) sched_.cancel(lateEvent_);
}

// Sums the low and high halves of one bit, each (divider << CKDIV) + 3 cycles. Dividers of 10 with
// CKDIV 2 give 43 + 43 = 86; a cleared CWGR still gives 6, so a phase has a non-zero length.
Cycles Twi::bitCycles(uint32_t cwgr) {
  const Cycles cldiv = cwgr & 0xFF, chdiv = (cwgr >> 8) & 0xFF, ckdiv = (cwgr >> 16) & 7;
  return ((cldiv << ckdiv) + 3) + ((chdiv << ckdiv) + 3);
}

void Twi::cancelEvent() { event_.cancel(); }

void Twi::holdClock(bool low) {
  if (low == clockHeld_) return;
  // Set before the pin is driven: a level change on SCL calls clockChanged(), and running() must
  // by then recognise the low level as our own hold, not as a device stretching the clock.
  clockHeld_ = low;
  pio_.drivePeripheral(kSclPin, low ? std::optional<bool>(false) : std::nullopt);
}

bool Twi::sdaLow() const { return !pio_.level(kSdaPin); }

// A gate word, once set, takes precedence over the clockOn function; with neither, the peripheral
// clock counts as running.
inline bool Twi::running() const {
  if (gateWord_ ? (*gateWord_ & gateMask_) == 0 : clockOn_ && !clockOn_()) return false;
  return clockHeld_ || pio_.level(kSclPin);  // low and not by us: the clock is stretched
}

// Windows are half-open: the start cycle is late, the end cycle is not.
bool Twi::interruptLate(Cycles now) const {
  for (const LateWindow& w : late_)
    if (now >= w.start && now < w.end) return true;
  return false;
}

void Twi::delayInterrupts(Cycles start, Cycles duration, unsigned bits) {
  // Clamped to kNever, since a very long duration would otherwise wrap round to an early end.
  const Cycles end = duration > kNever - start ? kNever : start + duration;
  late_.push_back({start, end, bits});
}

// Lowering the line is immediate and drops a rise still waiting. Raising it inside a late window
// is put off by that window's number of bit times: 9 bits of 86 cycles make 774. If windows
// overlap, the one added first decides.
void Twi::changeIrq(bool want) {
  if (!want) {
    if (lateEvent_) sched_.cancel(lateEvent_);
    lateEvent_ = 0;
    irq_.set(false);
    return;
  }
  // A rise already waiting keeps its time; further requests do not push it back.
  if (irq_.get() || lateEvent_) return;
  if (!late_.empty()) {
    const Cycles now = sched_.now();
    for (const LateWindow& w : late_) {
      if (now < w.start || now >= w.end) continue;
      lateEvent_ = sched_.at(now + w.bits * bitCycles_, [this] {
        lateEvent_ = 0;
        // Flags and masks are looked at again, as the rise was decided some bit times ago.
        irq_.set((status() & imr_) != 0);
      });
      return;
    }
  }
  irq_.set(true);
}

// Cuts a frame short. The device still gets its twiStop() and the observers still get the frame,
// marked Reset, so neither is left with an open transfer. Does nothing when idle.
void Twi::breakFrame() {
  if (phase_ == Phase::Idle) return;
  cancelEvent();
  frozen_ = false;
  holdClock(false);
  phase_ = Phase::Idle;
  frame_.result = TwiFrame::End::Reset;
  frame_.end = sched_.now();
  if (device_) device_->twiStop();
  for (auto& o : observers_) o(frame_);
}

// Late windows stay in place, and the interrupt line is not touched here: the caller has to run
// updateIrq() afterwards.
void Twi::softwareReset() {
  breakFrame();
  msen_ = false;
  mmr_ = iadr_ = cwgr_ = imr_ = 0;
  bitCycles_ = bitCycles(0);
  rhr_ = thr_ = shift_ = 0;
  thrFull_ = rxrdy_ = ovre_ = nack_ = false;
  stopRequested_ = startPending_ = false;
  frozen_ = false;
  frozenRemaining_ = 0;
  holdClock(false);
}

void Twi::reset() {
  softwareReset();
  updateIrq();
}

void Twi::enter(Phase p, unsigned bits) {
  // An event can be pending even in Hold, when a THR write arrives during the delay before a STOP;
  // left alone, it would end the new phase too early.
  cancelEvent();
  phase_ = p;
  const Cycles delay = bits * bitCycles_;
  if (__builtin_expect(!running(), 0)) {
    frozen_ = true;
    frozenRemaining_ = delay;
    return;
  }
  schedule(delay);
}

inline void Twi::schedule(Cycles delay) {
  // The absolute end is kept so that a clock stop or a mask change can work out the cycles still
  // to run.
  phaseEnd_ = sched_.now() + delay;
  // A phase end that cannot raise the interrupt line (its flags are all masked) is a quiet
  // event: the CPU need not stop for it.
  eventQuiet_ = (imr_ & raisable(phase_)) == 0;
  event_.arm(phaseEnd_, eventQuiet_);
}

// Direction and address are copied from MMR here, so later writes to it affect only a later frame:
// 0x00500000 gives address 0x50. THR is not cleared, which lets a byte written before START go out
// first.
void Twi::beginFrame() {
  startPending_ = false;
  stopRequested_ = false;
  // The byte buffer is kept (emptied) from frame to frame: a frame's bytes need no allocation.
  std::vector<uint8_t> bytes = std::move(frame_.bytes);
  bytes.clear();
  frame_ = TwiFrame{};
  frame_.bytes = std::move(bytes);
  frame_.start = sched_.now();
  frame_.address = static_cast<uint8_t>((mmr_ >> kDadrShift) & 0x7F);
  frame_.read = (mmr_ & kMread) != 0;
  enter(Phase::Start, 1);
}

// A waiting byte goes before a requested STOP, so a driver may write STOP and then the last byte.
// With neither, the clock is held low and no event is scheduled: only a register write ends the
// wait. The 9 bits are 8 of data and the acknowledge.
void Twi::shiftNextWrite() {
  if (thrFull_) {
    shift_ = thr_;
    thrFull_ = false;
    enter(Phase::Write, 9);
  } else if (stopRequested_) {
    enter(Phase::Stop, 1);
  } else {
    cancelEvent();
    phase_ = Phase::Hold;
    holdClock(true);
  }
}

void Twi::reportWireStep(WireStep::Kind kind, unsigned bits, uint8_t byte, bool ack) {
  WireStep w;
  w.kind = kind;
  w.end = sched_.now();
  w.bitCycles = bitCycles_;
  w.bits = bits;
  w.cwgr = cwgr_;
  w.byte = byte;
  w.ack = ack;
  for (auto& o : wireObservers_) o(w);
}

void Twi::phaseDone() {
  if (!running()) {  // the clock stopped without a clockChanged() call
    // The phase has run its full length, so zero cycles remain: its end is handled as soon as the
    // clock is seen running again.
    frozen_ = true;
    frozenRemaining_ = 0;
    return;
  }
  switch (phase_) {
    case Phase::Start:
      wireStep(WireStep::Kind::Start, 1);
      enter(Phase::Address, 9);
      break;
    case Phase::Address: {
      // Without an attached device, only a low SDA pin can acknowledge.
      bool ack = device_ && device_->twiAddress(frame_.address, frame_.read);
      if (sdaLow()) ack = true;  // the acknowledge bit reads low
      // The byte on the wire is the address followed by the direction bit: 0x50 goes out as 0xA0
      // for a write and 0xA1 for a read.
      wireStep(WireStep::Kind::Byte, 9,
               static_cast<uint8_t>(frame_.address << 1 | (frame_.read ? 1 : 0)), ack);
      if (!ack) {
        nack_ = true;
        // A refused address or byte also discards what waits in THR, and the STOP follows without
        // a command from the CPU.
        thrFull_ = false;
        frame_.result = TwiFrame::End::NackAddress;
        enter(Phase::Stop, 1);
      } else if (frame_.read) {
        enter(Phase::Read, 9);
      } else {
        shiftNextWrite();
      }
      break;
    }
    case Phase::Write: {
      // SDA is sampled once, at the end of the phase: if something holds it low, the whole byte
      // counts as 0 and as acknowledged.
      const bool low = sdaLow();
      const uint8_t onWire = low ? 0 : shift_;
      bool ack = device_ && device_->twiWrite(onWire);
      if (low) ack = true;
      wireStep(WireStep::Kind::Byte, 9, onWire, ack);
      frame_.bytes.push_back(onWire);
      if (!ack) {
        nack_ = true;
        thrFull_ = false;
        frame_.result = TwiFrame::End::NackData;
        enter(Phase::Stop, 1);
      } else {
        shiftNextWrite();
      }
      break;
    }
    case Phase::Read: {
      // With no device the released line reads as ones, hence 0xFF.
      uint8_t b = device_ ? device_->twiRead() : 0xFF;
      if (sdaLow()) b = 0;
      // The master acknowledges every byte but the last, which a STOP request makes.
      wireStep(WireStep::Kind::Byte, 9, b, !stopRequested_);
      frame_.bytes.push_back(b);
      // A byte still unread is overwritten by the new one and the overrun flagged; reception does
      // not hold the clock to wait for the CPU.
      if (rxrdy_) ovre_ = true;
      rhr_ = b;
      rxrdy_ = true;
      // The STOP must be requested before a byte ends for that byte to be the last; a later
      // request lets one more byte in.
      if (stopRequested_) enter(Phase::Stop, 1);
      else enter(Phase::Read, 9);
      break;
    }
    case Phase::Stop:
      wireStep(WireStep::Kind::Stop, 1);
      finishFrame();
      break;
    case Phase::Hold:  // a STOP was requested while the clock was held
      holdClock(false);
      shiftNextWrite();
      break;
    case Phase::Idle:
      break;
  }
  updateIrq();
}

// The phase is Idle before the device and observers are called. A START queued during the frame
// begins in this same cycle, provided master mode is still enabled.
void Twi::finishFrame() {
  phase_ = Phase::Idle;
  holdClock(false);
  stopRequested_ = false;
  frame_.end = sched_.now();
  if (device_) device_->twiStop();
  for (auto& o : observers_) o(frame_);
  if (startPending_ && msen_) beginFrame();
}

// Freezes or resumes the phase in progress. A phase due at 1000 and stopped at 400 keeps 600
// cycles; if the clock returns at 5000, it ends at 5600. A Hold without an event has nothing to
// freeze.
void Twi::clockChanged() {
  const bool on = running();
  if (!on && event_) {
    const Cycles now = sched_.now();
    frozenRemaining_ = phaseEnd_ > now ? phaseEnd_ - now : 0;
    cancelEvent();
    frozen_ = true;
  } else if (on && frozen_) {
    frozen_ = false;
    schedule(frozenRemaining_);
  }
}

void Twi::misused(uint32_t offset, const char* what) {
  forbidden(offset, std::string(what) + regName(offset));
}

// Unlike read(), this clears no flag and does not resume a frozen phase.
uint32_t Twi::peek(uint32_t offset) {
  switch (offset) {
    case MMR: return mmr_;
    case IADR: return iadr_;
    case CWGR: return cwgr_;
    case SR: return status();
    case IMR: return imr_;
    case RHR: return rhr_;
    default: return 0;
  }
}

uint32_t Twi::read(uint32_t offset) {
  if (frozen_) clockChanged();  // the clock may be back without a notification
  switch (offset) {
    case CR: case IER: case IDR: case THR:
      misused(offset, "read of write-only ");
      return 0;
    // The interrupt line follows SR & IMR after every change (updateIrq): a read that clears
    // no flag leaves it as it is.
    case SR: {
      // Taken before the flags are cleared, so the read that clears them still reports them.
      const uint32_t v = status();
      if (ovre_ || nack_) {
        ovre_ = nack_ = false;
        updateIrq();
      }
      return v;
    }
    case RHR: {
      if (rxrdy_) {
        rxrdy_ = false;
        updateIrq();
      }
      return rhr_;
    }
    default: return peek(offset);
  }
}

void Twi::write(uint32_t offset, uint32_t value) {
  if (frozen_) clockChanged();
  switch (offset) {
    case CR:
      // The remaining bits are still acted on after a reset, so SWRST with MSEN leaves master mode
      // enabled.
      if (value & kSwRst) softwareReset();
      if (value & kMsDis) msen_ = false;
      else if (value & kMsEn) msen_ = true;
      if (value & kStart) {
        // Only one START can wait; several during a frame merge into one.
        if (!msen_) forbidden(offset, "START with master mode disabled: ignored");
        else if (phase_ != Phase::Idle) startPending_ = true;
        else beginFrame();
      }
      // Handled after START because beginFrame() clears the request: START and STOP in one write
      // make a read of a single byte.
      if ((value & kStop) && phase_ != Phase::Idle && phase_ != Phase::Stop) {
        stopRequested_ = true;
        // A STOP delay already running or frozen is left alone, so a repeated STOP does not
        // restart it.
        if (phase_ == Phase::Hold && !event_ && !frozen_) {
          // The STOP goes out after the clock's low phase, unless THR is written first (a
          // driver writes STOP and then the last byte).
          const Cycles delay = bitCycles_ / 2;
          if (!running()) {
            frozen_ = true;
            frozenRemaining_ = delay;
          } else {
            schedule(delay);
          }
        }
      }
      break;
    // The mode, address and clock registers change no flag: the interrupt line stays.
    case MMR:
      mmr_ = value & kMmrMask;
      if (value & kIadrSzMask) unmodelled(offset, true, value);  // internal address
      return;
    case IADR: iadr_ = value & 0xFFFFFF; return;
    case CWGR:
      cwgr_ = value & 0x7FFFF;
      // Phases entered later use the new bit time; the one in progress keeps its scheduled end.
      bitCycles_ = bitCycles(cwgr_);
      return;
    case IER:
      imr_ |= value & kIrqMask;
      // The phase in progress may now end with an interrupt: its event must stop the CPU.
      if (event_ && eventQuiet_ && (imr_ & raisable(phase_))) {
        const Cycles end = phaseEnd_, now = sched_.now();
        // The end stays where it was and only the quiet setting changes. The comparison keeps the
        // unsigned difference from wrapping when the end is already due.
        schedule(end > now ? end - now : 0);
      }
      break;
    case IDR:
      imr_ &= ~value;
      // The phase in progress can no longer raise the line: its event need not stop the CPU.
      if (event_ && !eventQuiet_ && !(imr_ & raisable(phase_))) {
        const Cycles end = phaseEnd_, now = sched_.now();
        schedule(end > now ? end - now : 0);
      }
      break;
    case THR:
      thr_ = static_cast<uint8_t>(value);
      // A byte not yet shifted out is replaced without a report. The flag is set before
      // shiftNextWrite(), which would otherwise go back to holding the clock or send the STOP.
      thrFull_ = true;
      if (phase_ == Phase::Hold) {
        holdClock(false);
        shiftNextWrite();
      }
      break;
    case SR: case IMR: case RHR:
      misused(offset, "write to read-only ");
      return;
    default:
      return;
  }
  updateIrq();
}

const char* Twi::regName(uint32_t offset) const {
  switch (offset) {
    case CR: return "TWI_CR";
    case MMR: return "TWI_MMR";
    case IADR: return "TWI_IADR";
    case CWGR: return "TWI_CWGR";
    case SR: return "TWI_SR";
    case IER: return "TWI_IER";
    case IDR: return "TWI_IDR";
    case IMR: return "TWI_IMR";
    case RHR: return "TWI_RHR";
    case THR: return "TWI_THR";
    default: return nullptr;
  }
}

}  // namespace zs
