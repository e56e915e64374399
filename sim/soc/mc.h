// Memory controller: the remap command that chooses what address 0 shows, the flash mode
// register, and the abort status of the last aborted access.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>

#include "core/device.h"

namespace zs {

class Mc : public Device {
 public:
  enum : uint32_t { RCR = 0x00, ASR = 0x04, AASR = 0x08, FMR = 0x60 };
  static constexpr uint32_t kRcb = 1u << 0;

  // `setRemap(true)` maps RAM at 0, `setRemap(false)` boot memory (flash).
  explicit Mc(std::function<void(bool)> setRemap);

  const char* name() const override { return "MC"; }
  uint32_t windowSize() const override { return 0x100; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;  // write-only registers read 0, unreported
  const char* regName(uint32_t offset) const override;
  void reset() override;  // power-on: boot memory at 0, FMR and abort status cleared

  // The part of a peripheral reset that reaches the MC: boot memory at 0 again.
  void resetRemap();
  bool remapped() const { return remapped_; }

  // Hears MC_FMR's FWS (flash wait states) whenever FMR is written or reset.
  void setWaitStatesListener(std::function<void(unsigned)> l) { waitStates_ = std::move(l); }

  // Records an aborted access for MC_ASR / MC_AASR (undefined address, by the ARM core).
  void recordAbort(uint32_t address, bool write, bool fetch, unsigned sizeBytes);

 private:
  std::function<void(bool)> setRemap_;
  std::function<void(unsigned)> waitStates_;
  bool remapped_ = false;
  uint32_t fmr_ = 0;
  uint32_t asr_ = 0;
  uint32_t aasr_ = 0;
};

}  // namespace zs
