/*
 * Accepts reset commands and mode writes only with the key, and passes the resets on to the two
 * callbacks given to the constructor. The cause of the last processor reset is kept for the status
 * register until reset() puts it back to power-up.
 */
#include "soc/rstc.h"

#include <string>

#include "soc/sysregs.h"

namespace zs {

namespace {
constexpr uint32_t kNrstl = 1u << 16;  // NRST pin level: high, nothing holds it
}

Rstc::Rstc(std::function<void()> peripheralReset, std::function<void()> processorReset)
    : peripheralReset_(std::move(peripheralReset)), processorReset_(std::move(processorReset)) {
  reset();
}

void Rstc::reset() {
  mr_ = 1;
  rstTyp_ = kTypePowerUp;
}

uint32_t Rstc::read(uint32_t offset) {
  switch (offset) {
    // Reads 0x10000 after power-up and 0x10300 after a software reset of the processor.
    case SR: return kNrstl | (rstTyp_ << 8);
    case MR: return mr_;
    case RCR: forbidden(offset, "read of write-only RSTC_RCR"); return 0;
    default: return 0;
  }
}

uint32_t Rstc::peek(uint32_t offset) { return offset == RCR ? 0 : read(offset); }

void Rstc::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case RCR:
      if (!hasSysKey(value)) {
        forbidden(offset, "RSTC_RCR written without key 0xA5: " + hex32(value));
        return;
      }
      // The external reset line (EXTRST) reaches nothing on this board.
      if ((value & kPerRst) && peripheralReset_) peripheralReset_();
      // With both bits set the peripherals are reset before the processor. A peripheral reset
      // alone leaves the reset type unchanged.
      if (value & kProcRst) {
        // Set before the callback, so that code run from it already reads the new type.
        rstTyp_ = kTypeSoftware;
        if (processorReset_) processorReset_();
      }
      return;
    case MR:
      if (!hasSysKey(value)) {
        forbidden(offset, "RSTC_MR written without key 0xA5: " + hex32(value));
        return;
      }
      // The mask drops the key, so it does not read back.
      mr_ = value & 0x00010F11u;  // URSTEN, URSTIEN, ERSTL, BODIEN
      return;
    case SR: forbidden(offset, "write to read-only RSTC_SR"); return;
    default: return;
  }
}

const char* Rstc::regName(uint32_t offset) const {
  switch (offset) {
    case RCR: return "RSTC_RCR";
    case SR: return "RSTC_SR";
    case MR: return "RSTC_MR";
    default: return nullptr;
  }
}

}  // namespace zs
