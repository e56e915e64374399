/*
 * Models the clock generator as register words plus up to three pending scheduler events:
 * oscillator start-up, PLL lock and master clock switch. Register writes arm the events, the
 * events raise status flags through setStatus(), and tryCompleteSwitch() finishes a waiting switch
 * once its delay and its source are ready. applyMck() then works out the frequency and tells the
 * listener if it changed. mckr_ holds the requested selection and activeMckr_ the one in force, so
 * the two can differ while a switch is pending.
 */
#include "soc/pmc.h"

#include "soc/sysregs.h"

#include <cmath>
#include <string>

namespace zs {

namespace {
constexpr uint32_t kMoscEn = 1u << 0;
constexpr uint32_t kPcerMask = ~3u;  // identifiers 0 and 1 have no clock enable
constexpr uint32_t kScMask = (1u << 7) | (7u << 8);  // UDP, PCK0-2 (processor clock separately)
uint32_t oscCount(uint32_t mor) { return (mor >> 8) & 0xFFu; }
uint32_t pllCount(uint32_t pllr) { return (pllr >> 8) & 0x3Fu; }
uint32_t pllDiv(uint32_t pllr) { return pllr & 0xFFu; }
uint32_t pllMul(uint32_t pllr) { return (pllr >> 16) & 0x7FFu; }
// A zero in either field means the PLL is off, which also keeps mckFor() from dividing by zero.
bool pllOn(uint32_t pllr) { return pllDiv(pllr) != 0 && pllMul(pllr) != 0; }
}  // namespace

Pmc::Pmc(Scheduler& scheduler, MckListener onMckChange)
    : sched_(scheduler), onMckChange_(std::move(onMckChange)) {
  reset();
}

Pmc::~Pmc() { cancelAll(); }

// Bits 0-1 pick the source and bits 2-4 a power-of-two prescaler: mckr = 0x5 is the main clock
// divided by 2, 9216000 Hz. The PLL multiplies by its field plus one.
double Pmc::mckFor(uint32_t mckr, uint32_t pllr) {
  double src = 0;
  switch (mckr & 3u) {
    case 0: src = kSlowHz; break;
    case 1: src = kMainHz; break;
    case 3: src = pllOn(pllr) ? kMainHz * (pllMul(pllr) + 1) / pllDiv(pllr) : 0; break;
    default: return 0;
  }
  unsigned pres = (mckr >> 2) & 7u;
  if (pres == 7) return 0;
  return src / static_cast<double>(1u << pres);
}

// Rounds up, so a delay never ends early, and counts 0 as one slow cycle. While MCK is the slow
// clock the result equals slowCycles.
Cycles Pmc::slowToMck(uint32_t slowCycles) const {
  if (slowCycles == 0) slowCycles = 1;
  return static_cast<Cycles>(std::ceil(slowCycles * mckHz_ / kSlowHz));
}

// The callbacks capture this, so the destructor must come through here too. An id of 0 means that
// no event is pending.
void Pmc::cancelAll() {
  for (auto* id : {&oscEvent_, &lockEvent_, &switchEvent_}) {
    if (*id) sched_.cancel(*id);
    *id = 0;
  }
  lockWaitsForOsc_ = false;
  switchPending_ = false;
  switchDelayDone_ = false;
}

// Pending events go first, or an old one could raise a flag after the reset.
void Pmc::reset() {
  cancelAll();
  scsr_ = 1;
  mor_ = 0;
  pllr_ = 0x3F00;
  mckr_ = activeMckr_ = 0;
  sr_ = kMckRdy;
  imr_ = 0;
  resetPeripheralClocks();
  applyMck();
  irq_.set(false);
}

void Pmc::resetPeripheralClocks() {
  pcsr_ = 0;
  if (clockListener_) clockListener_();
}

// Sets the end state at once, with no start-up delays. The interrupt mask, system clock and
// peripheral clock enables keep their values.
void Pmc::handOver() {
  cancelAll();
  mor_ = kHandOverMor;
  pllr_ = kHandOverPllr;
  mckr_ = activeMckr_ = kHandOverMckr;
  sr_ = kMoscs | kLock | kMckRdy;
  irq_.set((sr_ & imr_) != 0);
  applyMck();
}

void Pmc::setStatus(uint32_t bit, bool on) {
  if (on) sr_ |= bit; else sr_ &= ~bit;
  irq_.set((sr_ & imr_) != 0);
}

bool Pmc::sourceReady(uint32_t css) const {
  switch (css & 3u) {
    case 0: return true;
    // The PLL needs both flags because it runs from the oscillator.
    case 1: return sr_ & kMoscs;
    case 3: return (sr_ & kMoscs) && (sr_ & kLock);
    default: return false;
  }
}

void Pmc::oscillatorStable() {
  oscEvent_ = 0;
  setStatus(kMoscs, true);
  if (lockWaitsForOsc_) startLock(oscDue_);
  tryCompleteSwitch();
}

// Counts from the given time: after an oscillator start that is oscDue_, the moment the oscillator
// was due to be stable.
void Pmc::startLock(Cycles from) {
  lockWaitsForOsc_ = false;
  lockEvent_ = sched_.at(from + slowToMck(pllCount(pllr_)), [this] { pllLocked(); });
}

void Pmc::pllLocked() {
  lockEvent_ = 0;
  setStatus(kLock, true);
  // A new ratio reaches MCK once the PLL has locked on it.
  if ((activeMckr_ & 3u) == 3) applyMck();
  tryCompleteSwitch();
}

// Called when the delay ends, when the oscillator is stable and when the PLL locks; whichever
// comes last completes the switch. Selecting the PLL before it has locked therefore leaves MCKRDY
// low until pllLocked().
void Pmc::tryCompleteSwitch() {
  if (!switchPending_ || !switchDelayDone_ || !sourceReady(mckr_)) return;
  switchPending_ = false;
  activeMckr_ = mckr_;
  applyMck();
  setStatus(kMckRdy, true);
}

void Pmc::applyMck() {
  double hz = mckFor(activeMckr_, pllr_);
  // A selection that gives no clock keeps the last frequency, so mckHz_ stays above zero for the
  // divisions that use it.
  if (hz <= 0 || hz == mckHz_) return;
  mckHz_ = hz;
  if (onMckChange_) onMckChange_(hz);
}

uint32_t Pmc::read(uint32_t offset) {
  switch (offset) {
    case SCSR: return scsr_;
    case PCSR: return pcsr_;
    case CKGR_MOR: return mor_;
    // With these constants MAINF is 18432000 * 16 / 32768 = 9000, so the register reads 0x12328
    // once the oscillator is stable.
    case CKGR_MCFR:
      // MAINF: main clock cycles in 16 slow-clock periods; MAINRDY once it has been measured.
      return (sr_ & kMoscs) ? ((1u << 16) | static_cast<uint32_t>(kMainHz * 16 / kSlowHz)) : 0;
    case CKGR_PLLR: return pllr_;
    case MCKR: return mckr_;
    case SR: return sr_;
    case IMR: return imr_;
    case SCER: case SCDR: case PCER: case PCDR: case IER: case IDR:
      forbidden(offset, std::string("read of write-only ") + regName(offset));
      return 0;
    default: return 0;
  }
}

uint32_t Pmc::peek(uint32_t offset) {
  switch (offset) {
    case SCER: case SCDR: case PCER: case PCDR: case IER: case IDR: return 0;
    default: return read(offset);
  }
}

void Pmc::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case SCER: scsr_ |= value & kScMask; return;
    case SCDR:
      if (value & 1u) unmodelled(offset, true, value);  // processor clock off (idle mode)
      // kScMask leaves out bit 0, so the processor clock bit stays set in SCSR.
      scsr_ &= ~(value & kScMask);
      return;
    case PCER: pcsr_ |= value & kPcerMask; if (clockListener_) clockListener_(); return;
    case PCDR: pcsr_ &= ~(value & kPcerMask); if (clockListener_) clockListener_(); return;
    case CKGR_MOR: {
      bool wasOn = mor_ & kMoscEn;
      bool on = value & kMoscEn;
      mor_ = value & 0xFF03u;
      // Only a change of the enable bit starts or stops the oscillator; rewriting the count while
      // it is on leaves a running countdown alone.
      if (on && !wasOn) {
        setStatus(kMoscs, false);
        if (oscEvent_) sched_.cancel(oscEvent_);
        oscDue_ = sched_.now() + slowToMck(oscCount(mor_) * 8);
        oscEvent_ = sched_.at(oscDue_, [this] { oscillatorStable(); });
      } else if (!on && wasOn) {
        if ((activeMckr_ & 3u) != 0) forbidden(offset, "main oscillator stopped while it drives MCK");
        if (oscEvent_) sched_.cancel(oscEvent_);
        oscEvent_ = 0;
        // The PLL runs from the oscillator: a lock in progress is lost, and starts over once
        // the oscillator is stable again.
        if (lockEvent_) sched_.cancel(lockEvent_);
        lockEvent_ = 0;
        lockWaitsForOsc_ = pllOn(pllr_);
        setStatus(kMoscs, false);
        setStatus(kLock, false);
      }
      return;
    }
    case CKGR_PLLR: {
      pllr_ = value & 0x37FFFFFFu;
      // Every write restarts the lock counter.
      if (lockEvent_) sched_.cancel(lockEvent_);
      lockEvent_ = 0;
      lockWaitsForOsc_ = false;
      setStatus(kLock, false);
      if (pllOn(pllr_)) {
        if (sr_ & kMoscs) startLock(sched_.now()); else lockWaitsForOsc_ = true;
      }
      return;
    }
    case MCKR: {
      uint32_t v = value & 0x1Fu;
      // A rejected write leaves the selection and any switch in progress as they were.
      if ((v & 3u) == 2 || ((v >> 2) & 7u) == 7) {
        forbidden(offset, "reserved clock source or prescaler " + hex32(value));
        return;
      }
      mckr_ = v;
      setStatus(kMckRdy, false);
      if (switchEvent_) sched_.cancel(switchEvent_);
      double next = mckFor(v, pllr_);
      double slower = (next > 0 && next < mckHz_) ? next : mckHz_;
      // The delay is in cycles of the present MCK. Going from 48.054857 MHz to the slow clock
      // takes ceil(4 * 1466.518) = 5867 of them; going to a faster clock takes 4.
      Cycles delay = static_cast<Cycles>(std::ceil(kSwitchCycles * mckHz_ / slower));
      switchPending_ = true;
      switchDelayDone_ = false;
      switchEvent_ = sched_.after(delay, [this] {
        switchEvent_ = 0;
        switchDelayDone_ = true;
        tryCompleteSwitch();
      });
      return;
    }
    // setStatus(0, false) changes no flag; it only brings the interrupt line in step with the new
    // mask.
    case IER: imr_ |= value & (kMoscs | kLock | kMckRdy | (7u << 8)); setStatus(0, false); return;
    case IDR: imr_ &= ~value; setStatus(0, false); return;
    case SCSR: case PCSR: case CKGR_MCFR: case SR: case IMR:
      forbidden(offset, std::string("write to read-only ") + regName(offset));
      return;
    default: return;
  }
}

const char* Pmc::regName(uint32_t offset) const {
  switch (offset) {
    case SCER: return "PMC_SCER";
    case SCDR: return "PMC_SCDR";
    case SCSR: return "PMC_SCSR";
    case PCER: return "PMC_PCER";
    case PCDR: return "PMC_PCDR";
    case PCSR: return "PMC_PCSR";
    case CKGR_MOR: return "CKGR_MOR";
    case CKGR_MCFR: return "CKGR_MCFR";
    case CKGR_PLLR: return "CKGR_PLLR";
    case MCKR: return "PMC_MCKR";
    case IER: return "PMC_IER";
    case IDR: return "PMC_IDR";
    case SR: return "PMC_SR";
    case IMR: return "PMC_IMR";
    default: return nullptr;
  }
}

}  // namespace zs
