// Power management controller with the clock generator: main oscillator, PLL, master clock
// selection and the peripheral clock enables. Status flags come up after start-up delays that
// run on the scheduler, counted in slow-clock cycles and converted at the current MCK.
#pragma once
#include <cstdint>
#include <functional>

#include "core/device.h"
#include "core/scheduler.h"
#include "core/signal.h"

namespace zs {

class Pmc : public Device {
 public:
  static constexpr double kSlowHz = 32768.0;
  static constexpr double kMainHz = 18432000.0;
  // What the resident firmware leaves behind: PLL 18.432 MHz x 73 / 14, MCK = PLL / 2.
  static constexpr uint32_t kHandOverMor = 0x00000601;
  static constexpr uint32_t kHandOverPllr = 0x10481C0E;
  static constexpr uint32_t kHandOverMckr = 0x00000007;
  // Master clock switches complete after this many cycles of the slower of old and new clock.
  static constexpr unsigned kSwitchCycles = 4;

  enum : uint32_t {
    SCER = 0x00, SCDR = 0x04, SCSR = 0x08, PCER = 0x10, PCDR = 0x14, PCSR = 0x18,
    CKGR_MOR = 0x20, CKGR_MCFR = 0x24, CKGR_PLLR = 0x2C, MCKR = 0x30,
    IER = 0x60, IDR = 0x64, SR = 0x68, IMR = 0x6C,
  };
  // PMC_SR / IER / IDR / IMR bits.
  static constexpr uint32_t kMoscs = 1u << 0, kLock = 1u << 2, kMckRdy = 1u << 3;

  using MckListener = std::function<void(double hz)>;

  Pmc(Scheduler& scheduler, MckListener onMckChange);
  ~Pmc() override;

  const char* name() const override { return "PMC"; }
  uint32_t windowSize() const override { return 0x100; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;  // write-only registers read 0, unreported
  const char* regName(uint32_t offset) const override;
  // Power-on state: oscillator off, PLL off, MCK = slow clock, peripheral clocks off.
  void reset() override;

  // The part of a peripheral reset (RSTC PERRST) that reaches the PMC: the clock enables.
  void resetPeripheralClocks();
  // Oscillator, PLL and MCK as the resident firmware leaves them (MCK 48.054857 MHz).
  void handOver();

  bool peripheralClockEnabled(unsigned id) const { return id < 32 && ((pcsr_ >> id) & 1u); }
  // The word of peripheral clock enable bits (PMC_PCSR; bit n: peripheral n), for a device
  // that looks at its clock on every step.
  const uint32_t* peripheralClockWord() const { return &pcsr_; }
  // Called after every change of the peripheral clock enables.
  void setClockListener(std::function<void()> l) { clockListener_ = std::move(l); }

  double mckHz() const { return mckHz_; }
  // MCK for a PMC_MCKR / CKGR_PLLR pair; 0 when the selection gives no clock.
  static double mckFor(uint32_t mckr, uint32_t pllr);
  uint32_t status() const { return sr_; }

  // PMC interrupt line into the system controller: SR & IMR.
  Signal& irq() { return irq_; }

 private:
  Cycles slowToMck(uint32_t slowCycles) const;
  bool sourceReady(uint32_t css) const;
  void setStatus(uint32_t bit, bool on);
  void cancelAll();
  void oscillatorStable();
  void startLock(Cycles from);
  void pllLocked();
  void tryCompleteSwitch();
  void applyMck();

  Scheduler& sched_;
  MckListener onMckChange_;
  std::function<void()> clockListener_;

  uint32_t scsr_ = 1;
  uint32_t pcsr_ = 0;
  uint32_t mor_ = 0;
  uint32_t pllr_ = 0x3F00;
  uint32_t mckr_ = 0;        // as written
  uint32_t activeMckr_ = 0;  // what drives MCK now
  uint32_t sr_ = kMckRdy;
  uint32_t imr_ = 0;
  double mckHz_ = kSlowHz;

  Scheduler::EventId oscEvent_ = 0, lockEvent_ = 0, switchEvent_ = 0;
  Cycles oscDue_ = 0;
  bool lockWaitsForOsc_ = false;
  bool switchPending_ = false;   // an MCKR write waits for its delay or its source
  bool switchDelayDone_ = false;
  Signal irq_;
};

}  // namespace zs
