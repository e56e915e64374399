#include "soc/pio.h"

#include <string>

namespace zs {

Pio::Pio(std::function<bool()> clockOn) : clockOn_(std::move(clockOn)) {
  for (auto& p : pins_) p.set(true);  // levels_ starts all high: pulled up
  reset();
}

void Pio::reset() {
  psr_ = ~0u;
  osr_ = ifsr_ = odsr_ = imr_ = mdsr_ = pusr_ = absr_ = owsr_ = 0;
  resolve();
  isr_ = 0;
  pdsr_ = levels_;
  updateIrq();
}

void Pio::drive(unsigned pin, std::optional<bool> level) {
  if (pin >= kPins) return;
  uint32_t bit = 1u << pin;
  if (level) devDriven_ |= bit; else devDriven_ &= ~bit;
  if (level.value_or(false)) devLevel_ |= bit; else devLevel_ &= ~bit;
  resolve();
}

void Pio::drivePeripheral(unsigned pin, std::optional<bool> level) {
  if (pin >= kPins) return;
  uint32_t bit = 1u << pin;
  if (level) perDriven_ |= bit; else perDriven_ &= ~bit;
  if (level.value_or(false)) perLevel_ |= bit; else perLevel_ &= ~bit;
  resolve();
}

void Pio::resolve() {
  uint32_t next = 0;
  for (unsigned pin = 0; pin < kPins; ++pin) {
    uint32_t bit = 1u << pin;
    bool pioOut = (psr_ & osr_ & bit) != 0;
    bool openDrain = (mdsr_ & bit) != 0;
    bool latch = (odsr_ & bit) != 0;
    bool high;
    if (pioOut && (!openDrain || !latch)) {
      high = latch;  // push-pull, or open drain pulling low
    } else if (!(psr_ & bit) && (perDriven_ & bit)) {
      high = perLevel_ & bit;
    } else if (devDriven_ & bit) {
      high = devLevel_ & bit;
    } else if (!(pusr_ & bit)) {
      high = true;
    } else {
      high = levels_ & bit;  // nothing drives it: it keeps its level
    }
    if (high) next |= bit;
  }
  uint32_t changed = next ^ levels_;
  levels_ = next;
  sample();
  for (unsigned pin = 0; pin < kPins; ++pin) {
    if ((changed >> pin) & 1u) pins_[pin].set((levels_ >> pin) & 1u);
  }
}

void Pio::sample() {
  if (!clockOn_ || !clockOn_()) return;
  isr_ |= levels_ ^ pdsr_;
  pdsr_ = levels_;
  updateIrq();
}

uint32_t Pio::read(uint32_t offset) {
  switch (offset) {
    case ISR: {
      sample();
      uint32_t v = isr_;
      isr_ = 0;
      updateIrq();
      return v;
    }
    case PSR: case OSR: case IFSR: case ODSR: case PDSR: case IMR: case MDSR: case PUSR:
    case ABSR: case OWSR:
      return peek(offset);
    default:
      if (regName(offset)) forbidden(offset, std::string("read of write-only ") + regName(offset));
      return 0;
  }
}

uint32_t Pio::peek(uint32_t offset) {
  switch (offset) {
    case PSR: return psr_;
    case OSR: return osr_;
    case IFSR: return ifsr_;
    case ODSR: return odsr_;
    case PDSR: sample(); return pdsr_;
    case IMR: return imr_;
    case ISR: sample(); return isr_;
    case MDSR: return mdsr_;
    case PUSR: return pusr_;
    case ABSR: return absr_;
    case OWSR: return owsr_;
    default: return 0;
  }
}

void Pio::write(uint32_t offset, uint32_t v) {
  switch (offset) {
    case PER: psr_ |= v; break;
    case PDR: psr_ &= ~v; break;
    case OER: osr_ |= v; break;
    case ODR: osr_ &= ~v; break;
    case IFER: ifsr_ |= v; return;
    case IFDR: ifsr_ &= ~v; return;
    case SODR: odsr_ |= v; break;
    case CODR: odsr_ &= ~v; break;
    case ODSR: odsr_ = (odsr_ & ~owsr_) | (v & owsr_); break;  // only write-enabled bits
    case IER: imr_ |= v; updateIrq(); return;
    case IDR: imr_ &= ~v; updateIrq(); return;
    case MDER: mdsr_ |= v; break;
    case MDDR: mdsr_ &= ~v; break;
    case PUDR: pusr_ |= v; break;
    case PUER: pusr_ &= ~v; break;
    case ASR: absr_ &= ~v; return;
    case BSR: absr_ |= v; return;
    case OWER: owsr_ |= v; return;
    case OWDR: owsr_ &= ~v; return;
    default:
      if (regName(offset)) forbidden(offset, std::string("write to read-only ") + regName(offset));
      return;
  }
  resolve();
}

const char* Pio::regName(uint32_t offset) const {
  switch (offset) {
    case PER: return "PIO_PER";
    case PDR: return "PIO_PDR";
    case PSR: return "PIO_PSR";
    case OER: return "PIO_OER";
    case ODR: return "PIO_ODR";
    case OSR: return "PIO_OSR";
    case IFER: return "PIO_IFER";
    case IFDR: return "PIO_IFDR";
    case IFSR: return "PIO_IFSR";
    case SODR: return "PIO_SODR";
    case CODR: return "PIO_CODR";
    case ODSR: return "PIO_ODSR";
    case PDSR: return "PIO_PDSR";
    case IER: return "PIO_IER";
    case IDR: return "PIO_IDR";
    case IMR: return "PIO_IMR";
    case ISR: return "PIO_ISR";
    case MDER: return "PIO_MDER";
    case MDDR: return "PIO_MDDR";
    case MDSR: return "PIO_MDSR";
    case PUDR: return "PIO_PUDR";
    case PUER: return "PIO_PUER";
    case PUSR: return "PIO_PUSR";
    case ASR: return "PIO_ASR";
    case BSR: return "PIO_BSR";
    case ABSR: return "PIO_ABSR";
    case OWER: return "PIO_OWER";
    case OWDR: return "PIO_OWDR";
    case OWSR: return "PIO_OWSR";
    default: return nullptr;
  }
}

}  // namespace zs
