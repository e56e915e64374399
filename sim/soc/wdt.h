// Watchdog timer registers. The watchdog itself does not count: the resident firmware disables
// it before any program runs, and its mode register can be written only once after reset.
#pragma once
#include <cstdint>

#include "core/device.h"

namespace zs {

class Wdt : public Device {
 public:
  enum : uint32_t { CR = 0x0, MR = 0x4, SR = 0x8 };
  static constexpr uint32_t kResetMr = 0x3FFF2FFF;
  static constexpr uint32_t kWdDis = 1u << 15;

  Wdt() { reset(); }

  const char* name() const override { return "WDT"; }
  uint32_t windowSize() const override { return 0x10; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;  // write-only registers read 0, unreported
  const char* regName(uint32_t offset) const override;
  void reset() override;

  bool disabled() const { return mr_ & kWdDis; }
  bool modeWritten() const { return mrWritten_; }

 private:
  uint32_t mr_ = kResetMr;
  bool mrWritten_ = false;
};

}  // namespace zs
