/*
 * Turns the 32 input lines into the core's nIRQ and nFIQ levels and runs the priority stack behind
 * them. Register writes change the modes, enables or latched edges, then recompute cached source
 * masks, so that a line change in setLine() needs only a few bit operations. An interrupt taken
 * through IVR pushes its priority, which holds back sources of the same or lower priority until a
 * write to EOICR pops it. nFIQ bypasses the stack.
 */
#include "soc/aic.h"

#include <string>

namespace zs {

namespace {
// The same sources as external(). Their lines start high because mode 0 makes an external source
// active low: starting at 0 they would be pending at once.
constexpr uint32_t kExternalMask = (1u << 0) | (1u << 30) | (1u << 31);
constexpr uint32_t kDcrProt = 1u << 0, kDcrGmsk = 1u << 1;
constexpr uint32_t kCisrNfiq = 1u << 0, kCisrNirq = 1u << 1;
}  // namespace

Aic::Aic() : lines_(kExternalMask) { reset(); }

// Leaves lines_ alone, since the input levels belong to whatever drives them. modesChanged() has
// to run before update(), which works from the masks it builds.
void Aic::reset() {
  smr_.fill(0);
  svr_.fill(0);
  edges_ = 0;
  imr_ = 0;
  ffsr_ = 0;
  spu_ = 0;
  dcr_ = 0;
  depth_ = 0;
  modesChanged();
  update();
}

void Aic::modesChanged() {
  edgeMask_ = activeHighMask_ = fallingEdgeMask_ = 0;
  prioAtLeast_.fill(0);
  for (unsigned n = 0; n < kSources; ++n) {
    if (edgeTriggered(n)) {
      edgeMask_ |= 1u << n;
      // Only external sources can latch a falling edge; an internal one latches the rising edge
      // for type 1 as well as type 3.
      if (external(n) && srcType(n) == 1) fallingEdgeMask_ |= 1u << n;
    }
    else if (!external(n) || srcType(n) == 2) activeHighMask_ |= 1u << n;  // else active low
    // A source of priority 2 enters sets 0, 1 and 2. At current level 2 the lookup uses set 3, so
    // the source cannot interrupt its own level. Set 8 stays empty, so nothing interrupts level 7.
    for (unsigned p = 0; p <= prio(n); ++p) prioAtLeast_[p] |= 1u << n;
  }
}

void Aic::update() {
  const bool masked = dcr_ & kDcrGmsk;
  // Source 0 belongs to nFIQ whatever FFSR says, so it is taken out here and added below.
  irqOut_ = masked ? 0 : imr_ & ~ffsr_ & ~1u;
  fiqOut_ = masked ? 0 : imr_ & (ffsr_ | 1u);
  // An empty stack has level -1 and so selects set 0, which holds all sources, priority 0
  // included.
  irqAbove_ = irqOut_ & prioAtLeast_[currentLevel() + 1];
  updateLevels();
  // Only a write to IECR, FFER or DCR lets a line with all its sources disabled rise.
  nirq_->setMayRise(irqOut_ != 0);
  nfiq_->setMayRise(fiqOut_ != 0);
}

// The new signals take over the present levels and rise permissions before the pointers switch.
// Only the pointers are kept, so both signals must stay alive while the AIC drives them.
void Aic::drive(Signal& irq, Signal& fiq) {
  irq.set(nirq_->get());
  irq.setMayRise(nirq_->mayRise());
  fiq.set(nfiq_->get());
  fiq.setMayRise(nfiq_->mayRise());
  nirq_ = &irq;
  nfiq_ = &fiq;
}

void Aic::connect(unsigned n, Signal& s) {
  s.wire([](void* aic, unsigned n, bool level) { static_cast<Aic*>(aic)->setLine(n, level); },
         this, n);
  // If the present level differs from the recorded one, this counts as a line change and can latch
  // an edge.
  setLine(n, s.get());
}

// Returns the vector of the source to take, or SPU when there is none; a spurious access pushes
// nothing. Without side effects, the stack, the edges and the observer are left untouched.
inline uint32_t Aic::ivrAccess(bool sideEffects) {
  int s = selectIrq();
  if (s < 0) {
    if (sideEffects && ivrObserver_) ivrObserver_(-1, spu_);
    return spu_;
  }
  unsigned n = static_cast<unsigned>(s);
  if (sideEffects) {
    // Each push has a higher priority than the entry below it, so the eight priorities fit the
    // eight entries. The priority is stored, so a later SMR write does not change the level in
    // progress.
    if (depth_ < kStackDepth) stack_[depth_++] = Level{n, prio(n)};
    if (edgeTriggered(n)) edges_ &= ~(1u << n);  // n is no fast source: nFIQ stays
    levelChanged();  // the masks are as they were: so is whether a line may rise
    if (ivrObserver_) ivrObserver_(s, svr_[n]);
  }
  return svr_[n];
}

// The offset must have a name: regName() returning null would be an invalid operand for the
// string.
void Aic::misused(uint32_t offset, const char* what) {
  forbidden(offset, std::string(what) + regName(offset));
}

uint32_t Aic::read(uint32_t offset) {
  if (offset == IVR) return ivrAccess(!(dcr_ & kDcrProt));  // once per interrupt
  if (offset < SVR) return smr_[offset / 4];
  // Offset 0x84 gives (0x84 - 0x80) / 4 = 1, the vector of source 1.
  if (offset < IVR) return svr_[(offset - SVR) / 4];
  switch (offset) {
    case FVR: {
      if (!(pending() & imr_ & (ffsr_ | 1u))) return spu_;
      // Only source 0's edge is consumed by the read. Sources moved to nFIQ through FFER also
      // return vector 0, but keep their latched edge until ICCR clears it.
      if (edgeTriggered(0)) edges_ &= ~1u;
      update();
      return svr_[0];
    }
    // 0 can stand for an empty stack because source 0 is never pushed.
    case ISR: return depth_ == 0 ? 0 : stack_[depth_ - 1].source;
    case IPR: return pending();
    case IMR: return imr_;
    case CISR: return (nfiq_->get() ? kCisrNfiq : 0) | (nirq_->get() ? kCisrNirq : 0);
    case SPU: return spu_;
    case DCR: return dcr_;
    case FFSR: return ffsr_;
    case IECR: case IDCR: case ICCR: case ISCR: case EOICR: case FFER: case FFDR:
      misused(offset, "read of write-only ");
      return 0;
    default: return 0;
  }
}

// Gives the value read() would, but takes no interrupt, clears no edge and reports no access to
// write-only registers.
uint32_t Aic::peek(uint32_t offset) {
  if (offset == IVR) return ivrAccess(false);
  if (offset == FVR) return (pending() & imr_ & (ffsr_ | 1u)) ? svr_[0] : spu_;
  switch (offset) {
    case IECR: case IDCR: case ICCR: case ISCR: case EOICR: case FFER: case FFDR: return 0;
    default: return read(offset);
  }
}

void Aic::write(uint32_t offset, uint32_t value) {
  if (offset == EOICR) {
    // One per interrupt: only the current level changes, and with it only nIRQ.
    if (depth_ > 0) --depth_;
    levelChanged();
    return;
  }
  if (offset < SVR) {
    unsigned n = offset / 4;
    smr_[n] = value & 0x67u;  // PRIOR 2-0, SRCTYPE 6-5
    modesChanged();
    // An edge latched under the old mode must not reappear if the source is made edge-triggered
    // again later.
    if (!edgeTriggered(n)) edges_ &= ~(1u << n);
    update();
    return;
  }
  if (offset < IVR) { svr_[(offset - SVR) / 4] = value; return; }
  const uint32_t edgeMask = edgeMask_;
  switch (offset) {
    case IECR: imr_ |= value; break;
    case IDCR: imr_ &= ~value; break;
    case ICCR: edges_ &= ~(value & edgeMask); break;  // level sources ignore it
    case ISCR: edges_ |= value & edgeMask; break;
    // The spurious vector has no effect on the outputs, so update() is skipped, as for SVR.
    case SPU: spu_ = value; return;
    case DCR: dcr_ = value & (kDcrProt | kDcrGmsk); break;
    case FFER: ffsr_ |= value & ~1u; break;
    case FFDR: ffsr_ &= ~(value & ~1u); break;
    case IVR:
      // In protect mode the debugger-safe read leaves the stack alone; the write does the push.
      if (dcr_ & kDcrProt) { ivrAccess(true); return; }
      [[fallthrough]];
    case FVR: case ISR: case IPR: case IMR: case CISR: case FFSR:
      misused(offset, "write to read-only ");
      return;
    default: return;
  }
  update();
}

const char* Aic::regName(uint32_t offset) const {
  // Built once and kept for the life of the program, because callers get pointers into these
  // strings.
  static const auto names = [] {
    std::array<std::string, 2 * kSources> n;
    for (unsigned i = 0; i < kSources; ++i) {
      n[i] = "AIC_SMR" + std::to_string(i);
      n[kSources + i] = "AIC_SVR" + std::to_string(i);
    }
    return n;
  }();
  if (offset % 4 != 0) return nullptr;
  if (offset < IVR) return names[offset / 4].c_str();
  switch (offset) {
    case IVR: return "AIC_IVR";
    case FVR: return "AIC_FVR";
    case ISR: return "AIC_ISR";
    case IPR: return "AIC_IPR";
    case IMR: return "AIC_IMR";
    case CISR: return "AIC_CISR";
    case IECR: return "AIC_IECR";
    case IDCR: return "AIC_IDCR";
    case ICCR: return "AIC_ICCR";
    case ISCR: return "AIC_ISCR";
    case EOICR: return "AIC_EOICR";
    case SPU: return "AIC_SPU";
    case DCR: return "AIC_DCR";
    case FFER: return "AIC_FFER";
    case FFDR: return "AIC_FFDR";
    case FFSR: return "AIC_FFSR";
    default: return nullptr;
  }
}

}  // namespace zs
