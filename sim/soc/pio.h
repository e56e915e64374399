// Parallel I/O controller A: 32 pins, each driven by the PIO's output latch, by a peripheral
// function or a board device, by its pull-up, or keeping its last level. Input change
// detection raises the controller's interrupt line.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/device.h"
#include "core/signal.h"

namespace zs {

class Pio : public Device {
 public:
  static constexpr unsigned kPins = 32;

  enum : uint32_t {
    PER = 0x00, PDR = 0x04, PSR = 0x08, OER = 0x10, ODR = 0x14, OSR = 0x18,
    IFER = 0x20, IFDR = 0x24, IFSR = 0x28, SODR = 0x30, CODR = 0x34, ODSR = 0x38, PDSR = 0x3C,
    IER = 0x40, IDR = 0x44, IMR = 0x48, ISR = 0x4C, MDER = 0x50, MDDR = 0x54, MDSR = 0x58,
    PUDR = 0x60, PUER = 0x64, PUSR = 0x68, ASR = 0x70, BSR = 0x74, ABSR = 0x78,
    OWER = 0xA0, OWDR = 0xA4, OWSR = 0xA8,
  };

  // `clockOn` tells whether the controller's peripheral clock runs (input sampling and change
  // detection stop while it is off).
  explicit Pio(std::function<bool()> clockOn);

  const char* name() const override { return "PIOA"; }
  uint32_t windowSize() const override { return 0x200; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;
  const char* regName(uint32_t offset) const override;
  // Registers to their reset state; what the board drives stays.
  void reset() override;

  // A board device drives the pin (nullopt: releases it).
  void drive(unsigned pin, std::optional<bool> level);
  // A peripheral function drives the pin; it wins over devices where the PIO has handed the
  // pin to its peripheral (PIO_PSR bit clear).
  void drivePeripheral(unsigned pin, std::optional<bool> level);

  // The resolved level of the pin, and the same as a wire with subscribers.
  bool level(unsigned pin) const { return (levels_ >> pin) & 1u; }
  uint32_t levels() const { return levels_; }
  // The word levels() reads, for a board device that looks at pins on every byte.
  const uint32_t* levelWord() const { return &levels_; }
  Signal& pinSignal(unsigned pin) { return pins_[pin]; }
  // `fn(ctx)` is called just before any of the pins in `mask` changes level, with levels()
  // still as before (one watcher; nullptr: none).
  using LevelsWatch = void (*)(void* ctx);
  void watchLevels(uint32_t mask, LevelsWatch fn, void* ctx) {
    watchMask_ = fn ? mask : 0;
    watch_ = fn;
    watchCtx_ = ctx;
  }
  bool pioControlled(unsigned pin) const { return (psr_ >> pin) & 1u; }
  bool outputEnabled(unsigned pin) const { return (osr_ >> pin) & 1u; }
  // The pin's output data latch (PIO_ODSR), whether or not its driver is enabled.
  bool latch(unsigned pin) const { return (odsr_ >> pin) & 1u; }

  // Interrupt line (AIC source 2): ISR & IMR non-zero.
  Signal& irq() { return irq_; }

  // Takes a sample of the pins if the clock runs; call after the clock has been switched.
  void clockChanged() { sample(); }

 private:
  void resolve();  // recomputes every pin level and samples them
  void sample();
  void updateIrq() { irq_.set((isr_ & imr_) != 0); }

  std::function<bool()> clockOn_;
  uint32_t psr_ = ~0u, osr_ = 0, ifsr_ = 0, odsr_ = 0, imr_ = 0, isr_ = 0, mdsr_ = 0;
  uint32_t pusr_ = 0;  // 1 = pull-up disabled
  uint32_t absr_ = 0, owsr_ = 0;
  uint32_t pdsr_ = 0;  // last sampled levels
  uint32_t levels_ = ~0u;
  uint32_t devDriven_ = 0, devLevel_ = 0;
  uint32_t perDriven_ = 0, perLevel_ = 0;
  uint32_t watchMask_ = 0;
  LevelsWatch watch_ = nullptr;
  void* watchCtx_ = nullptr;
  std::array<Signal, kPins> pins_;
  Signal irq_;
};

}  // namespace zs
