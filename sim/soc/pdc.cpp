/*
 * Keeps the pointers and counters of a transmit and a receive channel, each with a next buffer
 * that moves up when the current one runs out. The owner forwards register accesses here and takes
 * transmit units with popTx() or popTxByte(), which advance the pointer and counter.
 */
#include "soc/pdc.h"

#include <utility>

namespace zs {

namespace {
// In offset order, because regName() indexes by (offset - 0x100) / 4: 0x10C gives 3, TCR.
const char* const kSuffixes[10] = {"RPR", "RCR", "TPR", "TCR", "RNPR",
                                   "RNCR", "TNPR", "TNCR", "PTCR", "PTSR"};
}

Pdc::Pdc(const std::string& prefix, MemoryRead read) : read_(std::move(read)) {
  for (std::size_t i = 0; i < names_.size(); ++i) names_[i] = prefix + "_" + kSuffixes[i];
  reset();
}

void Pdc::reset() {
  rpr_ = rcr_ = rnpr_ = rncr_ = 0;
  tpr_ = tcr_ = tnpr_ = tncr_ = 0;
  rxEnabled_ = txEnabled_ = false;
  endTx_ = true;
}

// Runs after each accepted write and each unit taken, so a next buffer never waits behind an empty
// current one. The next pointer keeps its value; only its counter is cleared.
void Pdc::chain() {
  if (tcr_ == 0 && tncr_ != 0) {
    tpr_ = tnpr_;
    tcr_ = tncr_;
    tncr_ = 0;
  }
  if (rcr_ == 0 && rncr_ != 0) {
    rpr_ = rnpr_;
    rcr_ = rncr_;
    rncr_ = 0;
  }
}

uint32_t Pdc::read(uint32_t offset) const {
  switch (offset) {
    case RPR: return rpr_;
    case RCR: return rcr_;
    case TPR: return tpr_;
    case TCR: return tcr_;
    case RNPR: return rnpr_;
    case RNCR: return rncr_;
    case TNPR: return tnpr_;
    case TNCR: return tncr_;
    case PTCR: return 0;  // write-only; the owner reports the read
    case PTSR: return (rxEnabled_ ? kRxTEn : 0u) | (txEnabled_ ? kTxTEn : 0u);
    default: return 0;
  }
}

bool Pdc::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case RPR: rpr_ = value; break;
    case RCR: rcr_ = value & kCountMask; break;
    case TPR: tpr_ = value; break;
    case TCR: tcr_ = value & kCountMask; break;
    case RNPR: rnpr_ = value; break;
    case RNCR: rncr_ = value & kCountMask; break;
    case TNPR: tnpr_ = value; break;
    case TNCR: tncr_ = value & kCountMask; break;
    case PTCR:
      // A disable bit wins over the enable bit written with it.
      if (value & kRxTDis) rxEnabled_ = false;
      else if (value & kRxTEn) rxEnabled_ = true;
      if (value & kTxTDis) txEnabled_ = false;
      else if (value & kTxTEn) txEnabled_ = true;
      break;
    default: return false;
  }
  chain();
  // Judged after chain(): a TNCR write of 5 with TCR at 0 has already moved into TCR, so the flag
  // clears.
  if (offset == TCR || offset == TNCR) endTx_ = tcr_ == 0;
  return true;
}

uint32_t Pdc::readMemory(uint32_t addr, unsigned size) const {
  for (std::size_t i = 0; i < directCount_; ++i) {
    const Direct& d = direct_[i];
    // An address below the base wraps to a large offset and fails the first test. The second keeps
    // the whole unit inside: 4 bytes at offset 0xFE of a 0x100-byte region leave only 2, so the
    // read goes through read_.
    if (addr - d.base < d.size && size <= d.size - (addr - d.base)) {
      const uint8_t* p = d.host + (addr - d.base);
      uint32_t v = 0;
      for (unsigned k = 0; k < size; ++k) v |= static_cast<uint32_t>(p[k]) << (8 * k);
      return v;
    }
  }
  return read_ ? read_(addr, size) : 0;
}

uint32_t Pdc::popTx(unsigned size) {
  if (!txPending()) return 0;
  const uint32_t v = readMemory(tpr_, size);
  advanceTx(size);
  return v;
}

// Needs tcr_ above 0, or the counter would wrap. The pointer moves by bytes, the counter by units.
void Pdc::advanceTx(unsigned size) {
  tpr_ += size;
  --tcr_;
  // Latched before chain(), which may reload the counter and hide that it reached 0.
  if (tcr_ == 0) endTx_ = true;
  chain();
}

const char* Pdc::regName(uint32_t offset) const {
  if (!owns(offset) || (offset & 3u)) return nullptr;
  return names_[(offset - kFirst) / 4].c_str();
}

}  // namespace zs
