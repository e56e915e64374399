/*
 * Works out the level of each pin from the PIO's registers, the peripheral and board drivers and
 * the pull-ups, and detects input changes for the interrupt line. Register writes that can affect
 * a level, and both drive functions, go through resolve(), which publishes the new levels and
 * calls sample() to update PDSR and ISR.
 */
#include "soc/pio.h"

#include <string>

namespace zs {

Pio::Pio(std::function<bool()> clockOn) : clockOn_(std::move(clockOn)) {
  // resolve() sets only pins whose level changed, so the pin signals must start out equal to
  // levels_.
  for (auto& p : pins_) p.set(true);  // levels_ starts all high: pulled up
  reset();
}

void Pio::reset() {
  psr_ = ~0u;
  osr_ = ifsr_ = odsr_ = imr_ = mdsr_ = pusr_ = absr_ = owsr_ = 0;
  resolve();
  // resolve() may have latched changes caused by the reset itself. Clearing ISR and aligning PDSR
  // afterwards keeps them from showing as input changes. Levels driven by devices and peripherals
  // survive the reset.
  isr_ = 0;
  pdsr_ = levels_;
  updateIrq();
}

// No value releases the pin, which then falls to the pull-up or keeps its level.
void Pio::drive(unsigned pin, std::optional<bool> level) {
  if (pin >= kPins) return;
  uint32_t bit = 1u << pin;
  if (level) devDriven_ |= bit; else devDriven_ &= ~bit;
  if (level.value_or(false)) devLevel_ |= bit; else devLevel_ &= ~bit;
  resolve();
}

// The level is remembered at any time but reaches the pin only while its PSR bit is 0.
void Pio::drivePeripheral(unsigned pin, std::optional<bool> level) {
  if (pin >= kPins) return;
  uint32_t bit = 1u << pin;
  if (level) perDriven_ |= bit; else perDriven_ &= ~bit;
  if (level.value_or(false)) perLevel_ |= bit; else perLevel_ &= ~bit;
  resolve();
}

void Pio::resolve() {
  // Per pin, the first that applies: the PIO's push-pull output, or its open-drain output
  // pulling low; the peripheral function on a pin the PIO has handed over; a board device;
  // the pull-up; else the pin keeps its level.
  const uint32_t pioOut = psr_ & osr_;
  const uint32_t pushPull = pioOut & ~mdsr_;
  // An open-drain output set to 1 claims nothing, so the pin stays in `rest`: a device can pull it
  // low, and otherwise the pull-up, if on, makes it high.
  const uint32_t openDrainLow = pioOut & mdsr_ & ~odsr_;
  // Each step removes the pins it claims from `rest`, so the sets never overlap and can simply be
  // ORed together.
  uint32_t rest = ~(pushPull | openDrainLow);
  const uint32_t per = rest & ~psr_ & perDriven_;
  rest &= ~per;
  const uint32_t dev = rest & devDriven_;
  rest &= ~dev;
  const uint32_t pulled = rest & ~pusr_;
  const uint32_t kept = rest & pusr_;
  const uint32_t next = (odsr_ & pushPull) | (perLevel_ & per) | (devLevel_ & dev) | pulled |
                        (levels_ & kept);
  uint32_t changed = next ^ levels_;
  // Called while levels_ still holds the old state, and once however many watched pins change.
  if (changed & watchMask_) watch_(watchCtx_);
  levels_ = next;
  sample();
  for (unsigned pin = 0; pin < kPins; ++pin) {
    if ((changed >> pin) & 1u) pins_[pin].set((levels_ >> pin) & 1u);
  }
}

// With the clock off, or no clock callback, PDSR stays as it was. A change is then seen at the
// next sample with the clock on, unless the pin has returned to its old level by then.
void Pio::sample() {
  if (!clockOn_ || !clockOn_()) return;
  // PDSR 0101 against levels 0110 adds 0011 to ISR; bits collect until ISR is read.
  isr_ |= levels_ ^ pdsr_;
  pdsr_ = levels_;
  updateIrq();
}

uint32_t Pio::read(uint32_t offset) {
  switch (offset) {
    case ISR: {
      // Picks up changes made while the clock was off before the read clears the register.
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

// Unlike read(), leaves ISR uncleared and reports nothing, though PDSR and ISR still sample first.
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

// In the set and clear registers a 1 bit acts and a 0 bit leaves its pin alone. Cases that break
// can alter a level and so reach resolve(); those that return cannot.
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
    // With ODSR 0x0F and OWSR 0x3C, writing 0x30 keeps 0x03 and takes 0x30, giving 0x33.
    case ODSR: odsr_ = (odsr_ & ~owsr_) | (v & owsr_); break;  // only write-enabled bits
    case IER: imr_ |= v; updateIrq(); return;
    case IDR: imr_ &= ~v; updateIrq(); return;
    case MDER: mdsr_ |= v; break;
    case MDDR: mdsr_ &= ~v; break;
    // PUSR is inverted: a 1 means the pull-up is off, so disabling sets the bit.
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

// Null marks an offset without a register; read() and write() test for it and let such accesses
// pass unreported.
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
