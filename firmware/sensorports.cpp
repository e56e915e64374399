/*
 * One constant table maps a port and line to its PIOA bit, and both the set-up and the latch
 * writes take their masks from it.
 */
#include "sensorports.h"
#include "hw/io.h"
#include "hw/regs.h"

extern "C" {
const sensorports_pinmap_t _sensorportsPinmap[SENSORPORTS_COUNT] = {
    {1u << 23, 1u << 18},  // port 0: PA23, PA18
    {1u << 28, 1u << 19},  // port 1: PA28, PA19
    {1u << 29, 1u << 20},  // port 2: PA29, PA20
    {1u << 30, 1u << 2},   // port 3: PA30, PA2
};
sensorports_mode_t _sensorportsMode[SENSORPORTS_COUNT];
}

static inline uint32_t _sensorportsMask(uint32_t sensor, sensorports_pin_t pin) {
  // Any value other than DIGI0 selects the second line: port 2 with DIGI1 gives 1 << 20, PA20.
  return pin == DIGI0 ? _sensorportsPinmap[sensor].scl : _sensorportsPinmap[sensor].sda;
}

void sensorportsInit(void) {
  uint32_t pinmask = 0;
  for (uint32_t i = 0; i < SENSORPORTS_COUNT; ++i) {
    pinmask |= _sensorportsPinmap[i].scl | _sensorportsPinmap[i].sda;
  }
  const RegBlock<PIOA_BASE> pio;
  pio.write(PIO_PER, pinmask);
  pio.write(PIO_ODR, pinmask);
}

void sensorportsDigiSet(uint32_t sensor, sensorports_pin_t pin) {
  // Only bits written as one take effect, so no read-modify-write needs guarding against
  // interrupts.
  regWrite(PIO_SODR, _sensorportsMask(sensor, pin));
}

void sensorportsDigiClear(uint32_t sensor, sensorports_pin_t pin) {
  regWrite(PIO_CODR, _sensorportsMask(sensor, pin));
}
