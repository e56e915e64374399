#include "soc/spi.h"

#include <cstdio>
#include <string>
#include <utility>

namespace zs {

namespace {

std::string hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
  return buf;
}

constexpr uint32_t scbrOf(uint32_t csr) { return (csr >> 8) & 0xFF; }
constexpr uint32_t dlybsOf(uint32_t csr) { return (csr >> 16) & 0xFF; }
constexpr uint32_t dlybctOf(uint32_t csr) { return (csr >> 24) & 0xFF; }
constexpr uint32_t bitsOf(uint32_t csr) { return (csr >> 4) & 0xF; }  // 0 = 8 bits ... 8 = 16

}  // namespace

Spi::Spi(Scheduler& scheduler, std::function<bool()> clockOn,
         std::function<uint8_t(uint32_t addr)> readByte, SlaveFn slave0)
    : sched_(scheduler),
      clockOn_(std::move(clockOn)),
      pdc_("SPI", [readByte = std::move(readByte)](uint32_t addr, unsigned size) -> uint32_t {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i)
          v |= static_cast<uint32_t>(readByte ? readByte(addr + i) : 0) << (8 * i);
        return v;
      }) {
  slaves_[0] = std::move(slave0);
  reset();
}

Spi::~Spi() {
  cancelEvent();
  if (waiting_) sched_.forgetCpuGoesOn(this);
}

void Spi::setSlave(unsigned cs, SlaveFn slave) {
  if (cs >= kChipSelects) return;
  change();
  slaves_[cs] = std::move(slave);
  direct_[cs] = nullptr;
}

void Spi::setSlave(unsigned cs, SpiSlave* slave) {
  if (cs >= kChipSelects) return;
  change();
  direct_[cs] = slave;
  slaves_[cs] = nullptr;
}

Cycles Spi::bitPhaseCycles(uint32_t csr) {
  Cycles scbr = scbrOf(csr) ? scbrOf(csr) : 1;
  Cycles bits = 8 + (bitsOf(csr) <= 8 ? bitsOf(csr) : 0);
  // DLYBS = 0 leaves half an SPCK period between chip select and the first clock edge.
  Cycles dlybs = dlybsOf(csr) ? dlybsOf(csr) : scbr / 2;
  return dlybs + bits * scbr;
}

Cycles Spi::transferCycles(uint32_t csr) {
  return bitPhaseCycles(csr) + 32 * static_cast<Cycles>(dlybctOf(csr));
}

void Spi::softwareReset() {
  cancelEvent();
  late_ = false;
  run_ = false;
  if (waiting_) sched_.forgetCpuGoesOn(this);
  waiting_ = false;
  enabled_ = false;
  mr_ = 0;
  csr_.fill(0);
  imr_ = 0;
  rdr_ = 0;
  rdrf_ = ovres_ = false;
  tdrFull_ = false;
  tdr_ = 0;
  phase_ = Phase::Idle;
  shiftData_ = 0;
  shiftCs_ = 0;
  shiftCsr_ = 0;
  phaseEnd_ = 0;
  frozen_ = false;
  frozenRemaining_ = 0;
  scbrReported_ = false;
}

void Spi::reset() {
  change();
  softwareReset();
  pdc_.reset();
  updateIrq();
}

uint32_t Spi::status() const {
  uint32_t sr = 0;
  if (rdrf_) sr |= kRdrf;
  if (enabled_ && !tdrFull_) sr |= kTdre;
  if (ovres_) sr |= kOvres;
  if (pdc_.endRx()) sr |= kEndRx;
  if (pdc_.endTx()) sr |= kEndTx;
  if (pdc_.rxBufferFull()) sr |= kRxBuff;
  if (pdc_.txBufferEmpty()) sr |= kTxBufE;
  if (enabled_ && !tdrFull_ && phase_ == Phase::Idle) sr |= kTxEmpty;
  if (enabled_) sr |= kSpiEnS;
  return sr;
}

unsigned Spi::chipSelectFor(uint32_t tdr) const {
  uint32_t pcs = ((mr_ & kPs) ? (tdr >> kPcsShift) : (mr_ >> kPcsShift)) & 0xF;
  for (unsigned cs = 0; cs < kChipSelects; ++cs)
    if (!((pcs >> cs) & 1u)) return cs;
  return kChipSelects;
}

void Spi::pump(bool clockRuns) {
  // Nothing on the way switches the clock, the enable or the mode: they are looked at once.
  if (!frozen_ && clockRuns && enabled_ && (mr_ & kMstr)) {
    for (;;) {
      if (!tdrFull_ && pdc_.txPending()) {
        tdr_ = pdc_.popTxByte();
        tdrFull_ = true;
      } else if (tdrFull_ && phase_ == Phase::Idle) {
        startTransfer();
      } else {
        break;
      }
    }
    maybeStartRun();
  }
  updateIrq();
}

void Spi::schedulePhase(Cycles delay) {
  phaseEnd_ = sched_.now() + delay;
  // With every source masked a phase end cannot raise the interrupt line: a quiet event, for
  // which the CPU need not stop.
  event_.arm(phaseEnd_, imr_ == 0);
}

void Spi::masksChanged() {
  if (event_ && event_.quiet() != (imr_ == 0)) {
    const Cycles end = phaseEnd_, now = sched_.now();
    schedulePhase(end > now ? end - now : 0);
  }
}

void Spi::startTransfer() {
  shiftData_ = tdr_ & 0xFFFF;
  shiftCs_ = chipSelectFor(tdr_);
  tdrFull_ = false;
  if (shiftCs_ >= kChipSelects) forbidden(TDR, "transfer with no chip select (PCS = 1111)");
  shiftCsr_ = csr_[shiftCs_ < kChipSelects ? shiftCs_ : 0];
  if (scbrOf(shiftCsr_) == 0 && !scbrReported_) {
    scbrReported_ = true;
    forbidden(CSR0 + 4 * (shiftCs_ < kChipSelects ? shiftCs_ : 0),
              "transfer with SCBR = 0 (no serial clock); timed as SCBR = 1");
  }
  phase_ = Phase::Bits;
  const Cycles bits = bitPhaseCycles(shiftCsr_), delay = 32 * static_cast<Cycles>(dlybctOf(shiftCsr_));
  // A byte no one sees arrive (no interrupt source can rise, nothing observes it, the slave
  // takes it late): its bits end and the delay after it are one event.
  if (delay && imr_ == 0 && shiftCs_ < kChipSelects && direct_[shiftCs_] && !observer_ &&
      transferObservers_.empty() && direct_[shiftCs_]->takesLate(static_cast<uint8_t>(shiftData_))) {
    late_ = true;
    bitsEnd_ = sched_.now() + bits;
    schedulePhase(bits + delay);
    return;
  }
  schedulePhase(bits);
}

void Spi::bitsDone(Cycles at) {
  if (shiftCs_ < kChipSelects) {
    if (direct_[shiftCs_]) direct_[shiftCs_]->receiveAt(static_cast<uint8_t>(shiftData_), at);
    else if (slaves_[shiftCs_]) slaves_[shiftCs_](static_cast<uint8_t>(shiftData_));
  }
  if (observer_) observer_(shiftCs_, static_cast<uint16_t>(shiftData_));
  for (auto& o : transferObservers_)
    o(Transfer{shiftCs_, static_cast<uint16_t>(shiftData_), shiftCsr_, at});
  rdr_ = 0;  // nothing drives MISO
  if (rdrf_) ovres_ = true;
  rdrf_ = true;
}

void Spi::settleLate() {
  if (bitsEnd_ <= sched_.now()) {  // the byte is in the delay after it, as if it had its event
    late_ = false;
    bitsDone(bitsEnd_);
    phase_ = Phase::Delay;
    updateIrq();
  } else if (!run_) {  // still in its bits: their end an event again
    late_ = false;
    phaseEnd_ = bitsEnd_;
    event_.arm(phaseEnd_, imr_ == 0);
  }
  // A byte of a run still in its bits stays late: a look changes nothing it depends on.
}

// The byte just started is taken late and the next one waits in TDR: a run when every byte
// after it goes the same way, to a slave that takes them all late.
void Spi::maybeStartRun() {
  if (run_ || !late_ || !tdrFull_ || phase_ != Phase::Bits) return;
  // A clock switched off without a clockChanged() call would go unseen.
  if (clockOn_ && !gateWord_) return;
  // late_: a slave called directly, no observer, every interrupt source masked, a delay after
  // each byte.
  // The PDC's bytes leave bits 16-19 of TDR at 0: with PS = 1 they choose the first chip select.
  if (chipSelectFor(tdr_) != shiftCs_ || chipSelectFor(0) != shiftCs_ ||
      !direct_[shiftCs_]->takesRunLate())
    return;
  run_ = true;
  runBits_ = bitPhaseCycles(shiftCsr_);
  runEach_ = transferCycles(shiftCsr_);
}

// The end of the delay after a byte of a run; while the CPU idles, the next ones wait for it
// (their memory holds still until then).
void Spi::runStep() {
  step();
  if (!run_) return;
  if (sched_.cpuIdle() && pdc_.txDirect()) {
    waiting_ = true;
    sched_.whenCpuGoesOn(&Spi::cpuGoesOn, this);
    return;
  }
  event_.arm(phaseEnd_, true);
}

void Spi::cpuGoesOn(void* spi) {
  Spi& s = *static_cast<Spi*>(spi);
  if (s.waiting_) s.catchUpRun();
}

void Spi::catchUpRun() {
  const Cycles now = sched_.now();
  while (run_ && phaseEnd_ <= now) step();
  if (!run_) {  // over: the last byte's delay has ended
    waiting_ = false;
    return;
  }
  if (sched_.cpuIdle()) return;  // still waiting, cpuGoesOn to come
  waiting_ = false;
  event_.arm(phaseEnd_, true);
}

// What phaseDone, pump and startTransfer do at the end of the delay after a byte of a run, for
// a byte taken late, without asking again what the run does not change.
void Spi::step() {
  const Cycles at = phaseEnd_;
  if (late_) {  // bitsDone for the run's slave, which nothing observes
    late_ = false;
    direct_[shiftCs_]->receiveAt(static_cast<uint8_t>(shiftData_), bitsEnd_);
    rdr_ = 0;
    if (rdrf_) ovres_ = true;
    rdrf_ = true;
  }
  if (!tdrFull_) {  // that was the last byte
    phase_ = Phase::Idle;
    run_ = false;
    updateIrq();
    return;
  }
  shiftData_ = tdr_ & 0xFFFF;
  tdrFull_ = false;
  phase_ = Phase::Bits;
  late_ = true;
  bitsEnd_ = at + runBits_;
  phaseEnd_ = at + runEach_;
  if (pdc_.txPending()) {
    tdr_ = pdc_.popTxByte();
    tdrFull_ = true;
  }
}

void Spi::phaseDone() {
  if (run_) {
    runStep();
    return;
  }
  if (!clockRuns()) {  // clock stopped without a clockChanged() call
    frozen_ = true;
    frozenRemaining_ = 0;
    return;
  }
  if (late_) {  // the end of the delay after a byte taken late: the byte first
    late_ = false;
    bitsDone(bitsEnd_);
    phase_ = Phase::Delay;
  }
  if (phase_ == Phase::Bits) {
    bitsDone(sched_.now());
    const Cycles delay = 32 * static_cast<Cycles>(dlybctOf(shiftCsr_));
    if (delay) {
      phase_ = Phase::Delay;
      schedulePhase(delay);
    } else {
      phase_ = Phase::Idle;
    }
  } else if (phase_ == Phase::Delay) {
    phase_ = Phase::Idle;
  }
  pump(true);
}

void Spi::clockChanged() {
  change();
  const bool on = clockRuns();
  if (!on && event_) {
    Cycles now = sched_.now();
    frozenRemaining_ = phaseEnd_ > now ? phaseEnd_ - now : 0;
    cancelEvent();
    frozen_ = true;
  } else if (on && frozen_) {
    frozen_ = false;
    schedulePhase(frozenRemaining_);
  }
  pump(on);
}

uint32_t Spi::peek(uint32_t offset) {
  settle();
  switch (offset) {
    case MR: return mr_;
    case RDR: return rdr_;
    case SR: return status();
    case IMR: return imr_;
    case CSR0: case CSR1: case CSR2: case CSR3: return csr_[(offset - CSR0) / 4];
    default: return Pdc::owns(offset) ? pdc_.read(offset) : 0;
  }
}

uint32_t Spi::read(uint32_t offset) {
  settle();
  if (frozen_) clockChanged();  // the clock may be back without a notification
  switch (offset) {
    case CR: case TDR: case IER: case IDR: case Pdc::PTCR:
      forbidden(offset, std::string("read of write-only ") + regName(offset));
      return 0;
    case RDR: {
      uint32_t v = rdr_;
      rdrf_ = false;
      updateIrq();
      return v;
    }
    case SR: {
      uint32_t v = status();
      ovres_ = false;  // MODF would clear here too; it is never set
      updateIrq();
      return v;
    }
    default: return peek(offset);
  }
}

void Spi::write(uint32_t offset, uint32_t value) {
  change();
  if (frozen_) clockChanged();
  switch (offset) {
    case CR:
      if (value & kSwRst) softwareReset();
      if (value & kSpiDis) enabled_ = false;  // a transfer in progress still completes
      else if (value & kSpiEn) enabled_ = true;
      break;
    case MR:
      mr_ = value;
      if (!(value & kMstr)) unmodelled(offset, true, value);  // slave mode
      if (value & (kLlb | kPcsDec)) unmodelled(offset, true, value);
      break;
    case TDR:
      if (tdrFull_)
        forbidden(offset, "SPI_TDR written while full: " + hex(tdr_ & 0xFFFF, 2) + " lost");
      tdr_ = value & 0xFFFFF;
      tdrFull_ = true;
      break;
    case IER:
      imr_ |= value & kIrqMask;
      masksChanged();
      break;
    case IDR:
      imr_ &= ~value;
      masksChanged();
      break;
    case CSR0: case CSR1: case CSR2: case CSR3:
      csr_[(offset - CSR0) / 4] = value;
      scbrReported_ = false;
      if (bitsOf(value) != 0) unmodelled(offset, true, value);  // slaves take 8-bit bytes
      break;
    case RDR: case SR: case IMR: case Pdc::PTSR:
      forbidden(offset, std::string("write to read-only ") + regName(offset));
      return;
    default:
      if (Pdc::owns(offset)) {
        pdc_.write(offset, value);
        if (Pdc::enablesReceive(offset, value)) unmodelled(offset, true, value);
      }
      break;
  }
  pump();
}

const char* Spi::regName(uint32_t offset) const {
  switch (offset) {
    case CR: return "SPI_CR";
    case MR: return "SPI_MR";
    case RDR: return "SPI_RDR";
    case TDR: return "SPI_TDR";
    case SR: return "SPI_SR";
    case IER: return "SPI_IER";
    case IDR: return "SPI_IDR";
    case IMR: return "SPI_IMR";
    case CSR0: return "SPI_CSR0";
    case CSR1: return "SPI_CSR1";
    case CSR2: return "SPI_CSR2";
    case CSR3: return "SPI_CSR3";
    default: return pdc_.regName(offset);
  }
}

}  // namespace zs
