// Shared by the fuzz targets of the firmware's coprocessor link: its records back to their
// zero-filled start, the fake bus emptied, and an independent reading of a status message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "avr.h"
#include "fake_bus.h"
#include "fuzz_check.h"
#include "hw/regs.h"
#include "systick.h"

namespace fuzzfw {

inline void resetAvr() {
  fake::reset();
  std::memset(const_cast<i2c_driver_t*>(&_i2c_state), 0, sizeof _i2c_state);
  std::memset(const_cast<avr_state_t*>(&_avr_state), 0, sizeof _avr_state);
  std::memset(const_cast<avr_to_t*>(&_avr_to), 0, sizeof _avr_to);
  std::memset(const_cast<avr_from_t*>(&_avr_from), 0, sizeof _avr_from);
  std::memset(const_cast<uint8_t*>(_avr_raw_to), 0, sizeof _avr_raw_to);
  std::memset(const_cast<uint8_t*>(_avr_raw_from), 0, sizeof _avr_raw_from);
  _busywaitItersPerMsec = 1024;  // one busy-loop iteration per microsecond
}

// The bytes of a message sum to 0xFF (modulo 256).
inline bool checksumGood(const volatile uint8_t* m, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += m[i];
  return (sum & 0xFF) == 0xFF;
}

inline uint16_t word(const uint8_t* m, size_t at) {
  return static_cast<uint16_t>(m[at] | (m[at + 1] << 8));
}

// The decoded values are those of status message `m`.
inline void checkDecoded(const uint8_t* m) {
  for (unsigned i = 0; i < 4; ++i)
    FUZZ_CHECK(_avr_from.adc_value[i] == word(m, 2 * i), "analog input %u: %u from word %u", i,
               _avr_from.adc_value[i], word(m, 2 * i));
  const uint16_t b = word(m, 8);
  const unsigned button = b >= 0x400 ? BUTTON_OK
                          : b > 0x2D0 ? BUTTON_CANCEL
                          : b > 0x10E ? BUTTON_RIGHT
                          : b > 0x3C  ? BUTTON_LEFT
                                      : BUTTON_NONE;
  FUZZ_CHECK(_avr_from.buttons == button, "button %u from word 0x%04X", _avr_from.buttons, b);
  const uint16_t v = word(m, 10);
  FUZZ_CHECK(_avr_from.battery.is_aa == ((v & 0x8000) ? 1u : 0u) &&
                 _avr_from.version.major == ((v >> 13) & 3) &&
                 _avr_from.version.minor == ((v >> 10) & 7) &&
                 _avr_from.battery.charge == (((v & 0x3FFu) * 3545u) >> 8),
             "battery word 0x%04X decoded as aa %u, version %u.%u, charge %u", v,
             _avr_from.battery.is_aa, _avr_from.version.major, _avr_from.version.minor,
             _avr_from.battery.charge);
}

}  // namespace fuzzfw
