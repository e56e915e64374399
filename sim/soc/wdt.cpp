/*
 * Keeps one mode register and a written-once flag, with no counter behind them, so status reads 0
 * and a restart changes nothing. The first mode write after reset() is stored; later ones go to
 * forbidden() and are dropped.
 */
#include "soc/wdt.h"

#include <string>

#include "soc/sysregs.h"

namespace zs {

void Wdt::reset() {
  mr_ = kResetMr;
  mrWritten_ = false;
}

uint32_t Wdt::read(uint32_t offset) {
  switch (offset) {
    case MR: return mr_;
    case SR: return 0;  // never underflows, never restarted out of its window
    case CR: forbidden(offset, "read of write-only WDT_CR"); return 0;
    default: return 0;
  }
}

uint32_t Wdt::peek(uint32_t offset) { return offset == CR ? 0 : read(offset); }

void Wdt::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case CR:
      if (!hasSysKey(value)) forbidden(offset, "WDT_CR written without key 0xA5: " + hex32(value));
      return;  // a restart of a counter that does not run
    case MR:
      if (mrWritten_) {
        forbidden(offset, "WDT_MR written again (it can be written once after reset): " +
                              hex32(value));
        return;
      }
      // Set whatever the value, so a first write that leaves kWdDis clear also uses up the only
      // one.
      mrWritten_ = true;
      // Bits 30 and 31 are lost.
      mr_ = value & 0x3FFFFFFFu;
      return;
    case SR: forbidden(offset, "write to read-only WDT_SR"); return;
    default: return;
  }
}

const char* Wdt::regName(uint32_t offset) const {
  switch (offset) {
    case CR: return "WDT_CR";
    case MR: return "WDT_MR";
    case SR: return "WDT_SR";
    default: return nullptr;
  }
}

}  // namespace zs
