// The sensor ports' digital lines: the fixed map from port (0-3) to its two PIOA pins, their
// set-up as PIO-controlled inputs, and single-store set and clear of a line's output latch.
// The ports' analog readings come from the coprocessor (sensorportsGetRaw, avr.h).
#pragma once
#include <stdint.h>

typedef enum {
  DIGI0 = 0,  // a port's first line
  DIGI1 = 1,  // its second line
} sensorports_pin_t;

// PIOA bit masks of one port's lines (one bit each; bit n is PAn).
typedef struct {
  uint32_t scl;  // DIGI0
  uint32_t sda;  // DIGI1
} sensorports_pinmap_t;

typedef enum {
  OFF = 0,
  LEGACY = 1,
  ANALOG = 2,
  DIGITAL = 3,
} sensorports_mode_t;

#define SENSORPORTS_COUNT 4u

extern "C" {
extern const sensorports_pinmap_t _sensorportsPinmap[SENSORPORTS_COUNT];
// One mode per port; kept for the ports' users, nothing here reads or writes it.
extern sensorports_mode_t _sensorportsMode[SENSORPORTS_COUNT];

// Puts the eight lines under PIO control with their output drivers off. Once in start-up,
// interrupts masked, before tachoInit (which enables the PIOA clock).
void sensorportsInit(void);
// One store to PIO_SODR / PIO_CODR: sets / clears the line's output latch. Any context.
// Arguments are not checked: port 0-3, DIGI0 or DIGI1.
void sensorportsDigiSet(uint32_t sensor, sensorports_pin_t pin);
void sensorportsDigiClear(uint32_t sensor, sensorports_pin_t pin);
}
