/*
 * Turns words from the CPU or the PDC into timed transmissions on TD. Accepted register writes
 * change the state and then run pump(), which moves words from the PDC to THR and from THR to the
 * shifter until neither step is possible. A started word puts one event on the scheduler, at its
 * end; wordDone() pumps again there, so a waiting word follows without a gap, and TD falls back to
 * its idle level only when none does. pump() also refreshes the interrupt line, so code that
 * changes flags or masks must end in it or in updateIrq().
 */
#include "soc/ssc.h"

#include <string>
#include <utility>

namespace zs {

namespace {

// TCMR fields.
constexpr uint32_t cksOf(uint32_t tcmr) { return tcmr & 0x3; }
constexpr uint32_t startOf(uint32_t tcmr) { return (tcmr >> 8) & 0xF; }
constexpr uint32_t sttdlyOf(uint32_t tcmr) { return (tcmr >> 16) & 0xFF; }
constexpr uint32_t periodOf(uint32_t tcmr) { return (tcmr >> 24) & 0xFF; }
// TFMR fields.
constexpr uint32_t fsosOf(uint32_t tfmr) { return (tfmr >> 20) & 0x7; }
constexpr uint32_t kFsden = 1u << 23;

// The word's bits with the first to be sent at the top of `count` bits.
uint32_t sendingOrder(uint32_t value, unsigned count, bool msbFirst) {
  // Shifting a 32-bit value by 32 is undefined, so a full-width word gets its mask separately.
  const uint32_t mask = count >= 32 ? ~0u : (1u << count) - 1;
  value &= mask;
  if (msbFirst) return value;
  uint32_t r = 0;
  // Bit i moves to count - 1 - i: with count 8, 0x03 becomes 0xC0, and the sender can take the top
  // bit first in either order.
  for (unsigned i = 0; i < count; ++i) r |= ((value >> i) & 1u) << (count - 1 - i);
  return r;
}

}  // namespace

Ssc::Ssc(Scheduler& scheduler, std::function<bool()> clockOn, Pdc::MemoryRead read,
         std::function<void(bool)> tdPin)
    : sched_(scheduler),
      clockOn_(std::move(clockOn)),
      tdPin_(std::move(tdPin)),
      pdc_("SSC", std::move(read)) {
  // This already calls tdPin through goIdle(), so the callback must be usable during construction.
  reset();
}

Ssc::~Ssc() { cancelEvent(); }

void Ssc::cancelEvent() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
}

void Ssc::setTd(bool level) {
  td_ = level;
  if (tdPin_) tdPin_(level);
}

// Leaves the PDC channel, the word count and the interrupt line alone; callers follow up with
// updateIrq() or pump(). goIdle() comes last because it reads the cleared TFMR, which makes TD
// rest low.
void Ssc::softwareReset() {
  cancelEvent();
  txEnabled_ = false;
  cmr_ = rcmr_ = rfmr_ = tcmr_ = tfmr_ = 0;
  tshr_ = rshr_ = rc0r_ = rc1r_ = 0;
  imr_ = 0;
  thr_ = 0;
  thrFull_ = false;
  shifting_ = false;  // a word on the wire is cut off
  goIdle();
}

void Ssc::reset() {
  softwareReset();
  pdc_.reset();
  wordsSent_ = 0;
  updateIrq();
}

uint32_t Ssc::status() const {
  uint32_t sr = 0;
  if (txEnabled_ && !thrFull_) sr |= kTxRdy;
  if (txEnabled_ && !thrFull_ && !shifting_) sr |= kTxEmpty;
  if (pdc_.endTx()) sr |= kEndTx;
  if (pdc_.txBufferEmpty()) sr |= kTxBufE;
  if (pdc_.endRx()) sr |= kEndRx;
  if (pdc_.rxBufferFull()) sr |= kRxBuff;
  if (txEnabled_) sr |= kTxEnS;
  return sr;
}

// Derives the current bit from the elapsed time, as no event runs inside a word. With start 100,
// 20 cycles per bit and 8 bits, cycle 145 falls in bit 2 of the sequence, held in bit 5 of
// word_.bits.
bool Ssc::tdLevel() const {
  if (!shifting_) return td_;
  const Cycles now = sched_.now();
  if (now < word_.start || word_.bitCycles == 0) return td_;
  const Cycles bit = (now - word_.start) / word_.bitCycles;
  // Reached when the level is asked for at the word's end but before its event has run.
  if (bit >= word_.count) return idleLevel();
  return (word_.bits >> (word_.count - 1 - bit)) & 1u;
}

// DIV = 0 means no bit clock, so THR keeps its word. An empty clockOn counts as a running clock.
bool Ssc::canStart() const { return txEnabled_ && div() != 0 && (!clockOn_ || clockOn_()); }

// Starting a word empties THR, so the next pass can refill it: with enough PDC data, one call
// leaves a word in the shifter and another in THR. While the clock is off only THR fills.
void Ssc::pump() {
  for (;;) {
    // The PDC fills THR whenever the transmitter is ready for a word.
    if (txEnabled_ && !thrFull_ && pdc_.txPending()) {
      thr_ = pdc_.popTx(unitBytes());
      thrFull_ = true;
      continue;
    }
    if (thrFull_ && !shifting_ && canStart()) {
      startWord();
      continue;
    }
    break;
  }
  updateIrq();
}

// word_ holds its own timing and bits, so later writes to CMR or TFMR do not alter the word on the
// wire. DIV = 10 with 16 bits gives 20 cycles per bit and an end 320 cycles later.
void Ssc::startWord() {
  const unsigned count = wordBits();
  word_.start = sched_.now();
  word_.bitCycles = 2 * static_cast<Cycles>(div());
  word_.count = count;
  word_.bits = sendingOrder(thr_, count, (tfmr_ & kMsbf) != 0);
  thrFull_ = false;
  shifting_ = true;
  ++wordsSent_;
  if (listener_.word) listener_.word(word_);
  for (auto& o : observers_)
    if (o.word) o.word(word_);
  setTd((word_.bits >> (count - 1)) & 1u);
  event_ = sched_.at(word_.start + word_.bitCycles * count, [this] { wordDone(); });
}

void Ssc::wordDone() {
  // Cleared before pump(), which may store the next word's event here.
  event_ = 0;
  shifting_ = false;
  pump();
  if (!shifting_) goIdle();
}

void Ssc::goIdle() {
  setTd(idleLevel());
  if (listener_.idle) listener_.idle(sched_.now(), idleLevel());
  for (auto& o : observers_)
    if (o.idle) o.idle(sched_.now(), idleLevel());
}

uint32_t Ssc::peek(uint32_t offset) {
  switch (offset) {
    case CMR: return cmr_;
    case RCMR: return rcmr_;
    case RFMR: return rfmr_;
    case TCMR: return tcmr_;
    case TFMR: return tfmr_;
    case RHR: return 0;  // the receiver takes nothing in
    case RSHR: return rshr_;
    case TSHR: return tshr_;
    case RC0R: return rc0r_;
    case RC1R: return rc1r_;
    case SR: return status();
    case IMR: return imr_;
    default: return Pdc::owns(offset) ? pdc_.read(offset) : 0;
  }
}

uint32_t Ssc::read(uint32_t offset) {
  switch (offset) {
    case CR: case THR: case IER: case IDR: case Pdc::PTCR:
      forbidden(offset, std::string("read of write-only ") + regName(offset));
      return 0;
    default: return peek(offset);
  }
}

void Ssc::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case CR:
      // A reset ignores the other bits of the same write, TXEN included.
      if (value & kSwRst) {
        softwareReset();
        break;
      }
      // TXDIS wins; a word on the wire still finishes.
      if (value & kTxDis) txEnabled_ = false;
      else if (value & kTxEn) txEnabled_ = true;
      if ((value & kRxEn) && !(value & kRxDis)) unmodelled(offset, true, value);
      break;
    case CMR: cmr_ = value & kDivMask; break;
    case TCMR:
      tcmr_ = value;
      if (cksOf(value) != 0 || startOf(value) != 0 || sttdlyOf(value) != 0 || periodOf(value) != 0)
        unmodelled(offset, true, value);
      break;
    case TFMR: {
      const bool before = idleLevel();
      tfmr_ = value;
      if ((value & kDatLenMask) == 0) forbidden(offset, "DATLEN = 0 (a word of one bit)");
      if (fsosOf(value) != 0 || (value & kFsden)) unmodelled(offset, true, value);
      // During a word the new idle level waits for wordDone(), so the bits being sent are not
      // disturbed.
      if (!shifting_ && idleLevel() != before) goIdle();
      break;
    }
    case RCMR: rcmr_ = value; break;
    case RFMR: rfmr_ = value; break;
    case THR:
      // The new value replaces the unsent one. THR also accepts a word while the transmitter is
      // disabled; it stays there until TXEN allows a start.
      if (thrFull_) forbidden(offset, "SSC_THR written while full: a word lost");
      thr_ = value;
      thrFull_ = true;
      break;
    case TSHR: tshr_ = value; break;
    case RC0R: rc0r_ = value & 0xFFFF; break;
    case RC1R: rc1r_ = value & 0xFFFF; break;
    case IER: imr_ |= value & kIrqMask; break;
    case IDR: imr_ &= ~value; break;
    case RHR: case RSHR: case SR: case IMR: case Pdc::PTSR:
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

const char* Ssc::regName(uint32_t offset) const {
  switch (offset) {
    case CR: return "SSC_CR";
    case CMR: return "SSC_CMR";
    case RCMR: return "SSC_RCMR";
    case RFMR: return "SSC_RFMR";
    case TCMR: return "SSC_TCMR";
    case TFMR: return "SSC_TFMR";
    case RHR: return "SSC_RHR";
    case THR: return "SSC_THR";
    case RSHR: return "SSC_RSHR";
    case TSHR: return "SSC_TSHR";
    case RC0R: return "SSC_RC0R";
    case RC1R: return "SSC_RC1R";
    case SR: return "SSC_SR";
    case IER: return "SSC_IER";
    case IDR: return "SSC_IDR";
    case IMR: return "SSC_IMR";
    default: return pdc_.regName(offset);
  }
}

}  // namespace zs
