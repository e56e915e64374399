// Periodic interval timer: a 20-bit counter at MCK/16 that wraps at PIV, counting the wraps in
// PICNT. Event-driven: only the next wrap is on the scheduler; the counter value is computed
// from the clock when it is read.
#pragma once
#include <cstdint>

#include "core/device.h"
#include "core/scheduler.h"
#include "core/signal.h"

namespace zs {

class Pit : public Device {
 public:
  enum : uint32_t { MR = 0x0, SR = 0x4, PIVR = 0x8, PIIR = 0xC };
  static constexpr uint32_t kPivMask = 0xFFFFF;
  static constexpr uint32_t kPitEn = 1u << 24, kPitIen = 1u << 25;
  static constexpr uint32_t kPicntMax = 0xFFF;
  static constexpr Cycles kPrescale = 16;

  explicit Pit(Scheduler& scheduler);
  ~Pit() override;

  const char* name() const override { return "PIT"; }
  uint32_t windowSize() const override { return 0x10; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;
  const char* regName(uint32_t offset) const override;
  void reset() override;

  // Interrupt line into the system controller source: PITS && PITIEN.
  Signal& irq() { return irq_; }
  bool running() const { return running_; }

 private:
  uint32_t piv() const { return mr_ & kPivMask; }
  Cycles period() const { return (static_cast<Cycles>(piv()) + 1) * kPrescale; }
  void sync();  // applies every wrap up to now()
  void schedule();
  void wrapEvent();
  uint32_t cpiv() const;
  uint32_t value() const;  // PIVR / PIIR contents
  void updateIrq() { irq_.set(pits_ && (mr_ & kPitIen)); }

  Scheduler& sched_;
  uint32_t mr_ = kPivMask;
  bool running_ = false;
  bool stopAtWrap_ = false;  // PITEN cleared: the counter stops when it next wraps to 0
  Cycles start_ = 0;         // when the counter was last 0
  Cycles nextWrap_ = 0;
  uint32_t picnt_ = 0;
  bool pits_ = false;
  Scheduler::EventId event_ = 0;
  Signal irq_;
};

}  // namespace zs
