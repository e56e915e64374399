// Reset controller: key-protected reset commands for the processor and the peripherals.
#pragma once
#include <cstdint>
#include <functional>

#include "core/device.h"

namespace zs {

class Rstc : public Device {
 public:
  enum : uint32_t { RCR = 0x0, SR = 0x4, MR = 0x8 };
  static constexpr uint32_t kProcRst = 1u << 0, kPerRst = 1u << 2, kExtRst = 1u << 3;
  // RSTC_SR.RSTTYP values this model produces.
  static constexpr uint32_t kTypePowerUp = 0, kTypeSoftware = 3;

  Rstc(std::function<void()> peripheralReset, std::function<void()> processorReset);

  const char* name() const override { return "RSTC"; }
  uint32_t windowSize() const override { return 0x10; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;  // write-only registers read 0, unreported
  const char* regName(uint32_t offset) const override;
  void reset() override;  // power-on state

 private:
  std::function<void()> peripheralReset_;
  std::function<void()> processorReset_;
  uint32_t mr_ = 1;
  uint32_t rstTyp_ = kTypePowerUp;
};

}  // namespace zs
