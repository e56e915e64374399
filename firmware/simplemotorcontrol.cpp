#include "simplemotorcontrol.h"
#include "avr.h"
#include "hw/io.h"
#include "systick.h"
#include "tacho.h"

#define SMC_POWER_MAX 100
#define SMC_POWER_MIN 50  // any non-zero error gets at least this much

extern "C" {
volatile simplemotorcontrol_state_t _simplemotorcontrol_state[3];
}

// Power for an angle error: one percent per step, limited to +-100, at least +-50 for any
// non-zero error; 0 at the target. No division: this runs on every tachometer edge.
static inline int32_t _simplemotorcontrolPower(int32_t err) {
  if (err == 0) {
    return 0;
  }
  if (err > SMC_POWER_MAX) {
    return SMC_POWER_MAX;
  }
  if (err < -SMC_POWER_MAX) {
    return -SMC_POWER_MAX;
  }
  if (err > 0 && err < SMC_POWER_MIN) {
    return SMC_POWER_MIN;
  }
  if (err < 0 && err > -SMC_POWER_MIN) {
    return -SMC_POWER_MIN;
  }
  return err;
}

void simplemotorcontrolRotateAngle(uint32_t motor, int32_t angle) {
  const int32_t current = tachoGetCount(motor);
  volatile simplemotorcontrol_state_t& s = _simplemotorcontrol_state[motor];
  s.mode = MOTOR_CONFIGURING;
  // Wrapping sum, like the counts themselves.
  s.target = static_cast<int32_t>(static_cast<uint32_t>(current) + static_cast<uint32_t>(angle));
  s.mode = MOTOR_ON_ANGLE;
  // In the move's direction from the start, so the motor never first runs the wrong way.
  motorSet(motor, angle < 0 ? -SMC_POWER_MAX : SMC_POWER_MAX, 0);
}

ZOR_ARM void simplemotorcontrolStop(uint32_t motor, bool_t brake) {
  _simplemotorcontrol_state[motor].mode = MOTOR_STOP;
  motorSet(motor, 0, brake);
}

ZOR_ARM void simplemotorcontrolTachoChangeHandler(void) {
  const uint32_t time = systick;
  // Pointers walk both tables beside the index: no index arithmetic per motor.
  volatile simplemotorcontrol_state_t* s = _simplemotorcontrol_state;
  volatile tacho_state_t* t = _tacho_state;
  for (uint32_t i = 0; i < 3u; ++i, ++s, ++t) {
    const simplemotorcontrol_mode_t mode = s->mode;
    if (mode == MOTOR_ON_TIME) {
      if (time >= static_cast<uint32_t>(s->target)) {
        simplemotorcontrolStop(i, s->brake);
      }
    } else if (mode == MOTOR_ON_ANGLE) {
      const int32_t err = static_cast<int32_t>(static_cast<uint32_t>(s->target) -
                                               static_cast<uint32_t>(t->current));
      motorSet(i, _simplemotorcontrolPower(err), 0);
    }
  }
}
