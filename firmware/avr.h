// The coprocessor link: the interrupt-driven TWI master driver, the coprocessor's greeting,
// command and status messages, and the link step run from the system tick, with the services
// built on it (motor power and brake, buttons, analog inputs, battery voltage).
#pragma once
#include <stdint.h>

#include "types.h"

typedef enum {
  BUTTON_NONE = 0,
  BUTTON_OK = 1,
  BUTTON_CANCEL = 2,
  BUTTON_LEFT = 3,
  BUTTON_RIGHT = 4,
} zor_button_t;

extern "C" {
// Starts the TWI driver and marks the link down, so the first tick after interrupts are
// unmasked sends the greeting. Interrupts masked; after systickInit.
void avrInit(void);
// The link step: called once per system tick from the tick handler, before the LCD step.
void avrPeriodicTask(void);

// Puts motor `motor`'s (0-2) power in percent (-100..100) and brake flag into the next command
// message. Masks interrupts itself: callable from the foreground and from handlers.
void motorSet(uint32_t motor, int32_t power_percent, bool_t brake);
// Values of the last status message that passed its checksum (zeros before the first).
zor_button_t buttonGet(void);
uint32_t sensorportsGetRaw(uint32_t n);
uint32_t powerGetBatteryVoltage(void);
}
