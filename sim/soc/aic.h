// Advanced interrupt controller: 32 sources with a mode and a vector each, an 8-level priority
// stack, the nIRQ and nFIQ outputs into the core.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "core/device.h"
#include "core/signal.h"

namespace zs {

class Aic : public Device {
 public:
  static constexpr unsigned kSources = 32;
  static constexpr unsigned kStackDepth = 8;

  // Register offsets.
  enum : uint32_t {
    SMR = 0x000, SVR = 0x080, IVR = 0x100, FVR = 0x104, ISR = 0x108, IPR = 0x10C, IMR = 0x110,
    CISR = 0x114, IECR = 0x120, IDCR = 0x124, ICCR = 0x128, ISCR = 0x12C, EOICR = 0x130,
    SPU = 0x134, DCR = 0x138, FFER = 0x140, FFDR = 0x144, FFSR = 0x148,
  };

  // Called on every IVR read by the core: the source taken (or -1 for a spurious read) and the
  // vector returned.
  using IvrObserver = std::function<void(int source, uint32_t vector)>;

  Aic();
  Aic(const Aic&) = delete;  // its line pointers may point into itself
  Aic& operator=(const Aic&) = delete;

  const char* name() const override { return "AIC"; }
  uint32_t windowSize() const override { return 0x200; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;
  const char* regName(uint32_t offset) const override;
  void reset() override;

  // Input line of source n (the peripheral's interrupt line, or the external pin's level).
  // External sources 0, 30 and 31 idle high (pulled up); internal ones idle low.
  void setLine(unsigned n, bool level) {
    if (n >= kSources) return;
    const uint32_t bit = 1u << n;
    if (((lines_ & bit) != 0) == level) return;
    lines_ ^= bit;
    // Internal sources latch a rising edge; external ones a falling (type 1) or rising (type 3).
    if ((edgeMask_ & bit) && level != ((fallingEdgeMask_ & bit) != 0)) edges_ |= bit;
    updateLevels();  // the masks, and with them whether a line may rise, are as they were
  }
  bool line(unsigned n) const { return (lines_ >> n) & 1u; }
  // Follows `s` on source n from now on (and takes its present level): wired to it, so a
  // change of the device's line is one direct call.
  void connect(unsigned n, Signal& s);

  // The lines the AIC drives: its own, or the ones given to drive().
  Signal& nirq() { return *nirq_; }
  Signal& nfiq() { return *nfiq_; }
  // From now on the AIC drives `irq` and `fiq` (the core's inputs) itself, rather than its own
  // lines for them to follow; they take its levels now.
  void drive(Signal& irq, Signal& fiq);

  void setIvrObserver(IvrObserver o) { ivrObserver_ = std::move(o); }

  // State views for tests and the debugger.
  uint32_t pending() const {  // IPR
    const uint32_t levelActive = (lines_ & activeHighMask_) | (~lines_ & ~activeHighMask_);
    return (edges_ & edgeMask_) | (levelActive & ~edgeMask_);
  }
  uint32_t enabled() const { return imr_; }
  // Priority at the top of the stack, -1 when empty.
  int currentLevel() const { return depth_ == 0 ? -1 : static_cast<int>(stack_[depth_ - 1].prio); }
  unsigned stackDepth() const { return depth_; }

 private:
  // A read of a write-only or a write of a read-only register, reported (kept out of the
  // register accesses, which it would otherwise give a string's stack frame).
  __attribute__((noinline, cold)) void misused(uint32_t offset, const char* what);
  static bool external(unsigned n) { return n == 0 || n == 30 || n == 31; }
  unsigned srcType(unsigned n) const { return (smr_[n] >> 5) & 3u; }
  bool edgeTriggered(unsigned n) const { return srcType(n) & 1u; }
  unsigned prio(unsigned n) const { return smr_[n] & 7u; }
  void modesChanged();  // recomputes the masks below from SMR
  // The source IVR would take now, or -1: of the pending sources above the current level, the
  // first of the highest priority.
  int selectIrq() const {
    uint32_t candidates = pending() & imr_ & ~ffsr_ & ~1u & prioAtLeast_[currentLevel() + 1];
    int best = -1;
    unsigned bestPrio = 0;
    for (; candidates != 0; candidates &= candidates - 1) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(candidates));
      if (best < 0 || prio(n) > bestPrio) {
        best = static_cast<int>(n);
        bestPrio = prio(n);
      }
    }
    return best;
  }
  // IVR read (or, in protect mode, IVR write): compiled into the read, once per interrupt.
  __attribute__((always_inline)) uint32_t ivrAccess(bool sideEffects);
  void update();        // recomputes nIRQ / nFIQ and whether they may rise
  // The levels only: after a change of the lines or latched edges. nIRQ: a source IVR would
  // take (selectIrq() >= 0), one pending and enabled above the current level.
  void updateLevels() {
    const uint32_t pend = pending();
    nirq_->set((pend & irqAbove_) != 0);
    nfiq_->set((pend & fiqOut_) != 0);
  }
  // After a push or pop of the priority stack: nIRQ only (nFIQ does not depend on the level).
  void levelChanged() {
    irqAbove_ = irqOut_ & prioAtLeast_[currentLevel() + 1];
    nirq_->set((pending() & irqAbove_) != 0);
  }

  std::array<uint32_t, kSources> smr_{};
  std::array<uint32_t, kSources> svr_{};
  uint32_t lines_ = 0;
  uint32_t edges_ = 0;  // latched edges
  uint32_t edgeMask_ = 0;        // edge-triggered sources
  uint32_t activeHighMask_ = 0;  // level sources active when their line is high
  uint32_t fallingEdgeMask_ = 0;  // edge sources that latch a falling edge
  std::array<uint32_t, 9> prioAtLeast_{};  // [p]: the sources of priority p or more (none for 8)
  uint32_t imr_ = 0;
  uint32_t ffsr_ = 0;
  // From IMR, FFSR and DCR (update()): the sources that drive nIRQ and nFIQ (none while GMSK
  // masks both), and those of nIRQ's above the current level.
  uint32_t irqOut_ = 0, fiqOut_ = 0, irqAbove_ = 0;
  uint32_t spu_ = 0;
  uint32_t dcr_ = 0;
  struct Level { unsigned source; unsigned prio; };
  std::array<Level, kStackDepth> stack_{};
  unsigned depth_ = 0;
  Signal ownIrq_, ownFiq_;
  Signal* nirq_ = &ownIrq_;
  Signal* nfiq_ = &ownFiq_;
  IvrObserver ivrObserver_;
};

}  // namespace zs
