// Tachometers: each motor port (0-2) has a pulse line and a direction line on PIOA pins. The
// PIOA interrupt counts every change of a pulse line as one step, forwards or backwards by the
// direction line, then runs one pass of the motor controller.
//
// Decoding, after a change of the pulse line: pulse and direction at different levels +1,
// at the same level -1.
#pragma once
#include <stdint.h>

#define TACHO_MOTORS 3u

typedef struct {
  uint32_t tach;     // PIOA mask of the pulse line
  uint32_t dir;      // PIOA mask of the direction line
  int32_t current;   // steps since the program started, wrapping; written only by _tacho_isr
} tacho_state_t;

extern "C" {
extern volatile tacho_state_t _tacho_state[TACHO_MOTORS];

// Enables the PIOA clock, makes the six lines filtered inputs without pull-ups, installs
// _tacho_isr and enables change interrupts on the pulse lines. Once in start-up, interrupts
// masked, after sensorportsInit.
void tachoInit(void);
// Motor `motor`'s (0-2) count: one load, no masking.
int32_t tachoGetCount(uint32_t motor);
// Handler of AIC source 2 (PIOA).
void _tacho_isr(void);
}
