#include "tacho.h"
#include "aic.h"
#include "hw/io.h"
#include "hw/regs.h"
#include "simplemotorcontrol.h"

#define TACHO_ALL_LINES 0x04008303u    // PA0, PA1, PA8, PA9, PA15, PA26
#define TACHO_PULSE_LINES 0x04008001u  // PA0, PA15, PA26

extern "C" {
volatile tacho_state_t _tacho_state[TACHO_MOTORS] = {
    {1u << 15, 1u << 1, 0},  // motor 0: PA15, PA1
    {1u << 26, 1u << 9, 0},  // motor 1: PA26, PA9
    {1u << 0, 1u << 8, 0},   // motor 2: PA0, PA8
};
}

void tachoInit(void) {
  const RegBlock<PIOA_BASE> pio;
  regWrite(PMC_PCER, 1u << ID_PIOA);
  pio.write(PIO_IDR, 0xFFFFFFFFu);
  pio.write(PIO_IFER, TACHO_ALL_LINES);
  pio.write(PIO_PUDR, TACHO_ALL_LINES);
  pio.write(PIO_PER, TACHO_ALL_LINES);
  pio.write(PIO_ODR, TACHO_ALL_LINES);
  aicInstallIsr(ID_PIOA, AIC_PRIO_MEDIUMLOW, AIC_TRIG_LEVEL, _tacho_isr);
  pio.write(PIO_IER, TACHO_PULSE_LINES);
}

int32_t tachoGetCount(uint32_t motor) { return _tacho_state[motor].current; }

ZOR_ISR void _tacho_isr(void) {
  // Reading ISR clears the change flags (and so the level-triggered source); the levels are
  // sampled once, after it. A line that changed more than once in between counts once.
  const uint32_t changes = regRead(PIO_ISR);
  const uint32_t pins = regRead(PIO_PDSR);
  // A pointer walk over the three records: no index arithmetic per motor.
  for (volatile tacho_state_t* t = _tacho_state; t != _tacho_state + TACHO_MOTORS; ++t) {
    const uint32_t tach = t->tach;
    if ((changes & tach) == 0) {
      continue;  // a change of the direction line alone is no step
    }
    const bool up = ((pins & tach) != 0) != ((pins & t->dir) != 0);
    // Wrapping step: unsigned arithmetic, stored back as the signed count.
    const uint32_t count = static_cast<uint32_t>(t->current);
    t->current = static_cast<int32_t>(up ? count + 1u : count - 1u);
  }
  simplemotorcontrolTachoChangeHandler();
  regWrite(AIC_EOICR, 0);
}
