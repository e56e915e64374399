// Simple per-motor position controller, run once per tachometer interrupt right after the
// counts are updated (so it runs only while some pulse line changes). In angle mode it drives a
// motor towards a target count and holds it there; in time mode it stops the motor once
// `systick` has reached the target. It acts on the motors only through motorSet.
//
// The foreground rewrites a record without masking: mode MOTOR_CONFIGURING first, the other
// fields, the new mode last. The controller leaves a record in MOTOR_CONFIGURING alone.
#pragma once
#include <stdint.h>

#include "types.h"

// Stored as a 32-bit word (the target's enums are otherwise as small as their values).
typedef enum : uint32_t {
  MOTOR_STOP = 0,           // nothing to do
  MOTOR_CONFIGURING = 1,    // the foreground is rewriting the record
  MOTOR_ON_CONTINUOUS = 2,  // nothing to do
  MOTOR_ON_ANGLE = 3,       // drive towards tachometer count `target`, then hold it
  MOTOR_ON_TIME = 4,        // stop (braking by `brake`) once systick >= target (unsigned)
} simplemotorcontrol_mode_t;

typedef struct {
  simplemotorcontrol_mode_t mode;
  bool_t brake;    // MOTOR_ON_TIME: brake at the stop (else coast)
  int32_t target;  // MOTOR_ON_ANGLE: count; MOTOR_ON_TIME: systick value
} simplemotorcontrol_state_t;

static_assert(sizeof(simplemotorcontrol_mode_t) == 4, "the mode is one 32-bit word");

extern "C" {
extern volatile simplemotorcontrol_state_t _simplemotorcontrol_state[3];

// Starts a move of `angle` steps (either sign) from motor `motor`'s count now, then holds the
// motor there. The motor starts at full power in the move's direction. Foreground.
void simplemotorcontrolRotateAngle(uint32_t motor, int32_t angle);
// Mode MOTOR_STOP, then power 0 with the given brake.
void simplemotorcontrolStop(uint32_t motor, bool_t brake);
// One controller pass; _tacho_isr calls it once per interrupt.
void simplemotorcontrolTachoChangeHandler(void);
}
