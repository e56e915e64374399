/*
 * Records motorSet calls and controller passes before handing each on to the real function. The
 * records are static and outlast a test; fake::reset() does not touch them, so clear() has to.
 */
#include "motors_support.h"

#include "avr.h"
#include "fake_bus.h"

extern "C" void __real_motorSet(uint32_t motor, int32_t power_percent, bool_t brake);
extern "C" void __wrap_motorSet(uint32_t motor, int32_t power_percent, bool_t brake) {
  // Recorded before the real call, which could change the mode. Motors from 3 up have no state
  // entry to read and are logged with MOTOR_STOP.
  motors_test::calls().push_back(
      {motor, power_percent, brake, motor < 3 ? _simplemotorcontrol_state[motor].mode : MOTOR_STOP});
  __real_motorSet(motor, power_percent, brake);
}

extern "C" void __real_simplemotorcontrolTachoChangeHandler(void);
extern "C" void __wrap_simplemotorcontrolTachoChangeHandler(void) {
  ++motors_test::passes();
  // Marked first, so the pass's register accesses follow the marker in the bus log.
  fake::mark("controller pass");
  __real_simplemotorcontrolTachoChangeHandler();
}

namespace motors_test {

std::vector<MotorCall>& calls() {
  static std::vector<MotorCall> c;
  return c;
}

unsigned& passes() {
  static unsigned n = 0;
  return n;
}

void clear() {
  calls().clear();
  passes() = 0;
}

}  // namespace motors_test

std::ostream& operator<<(std::ostream& os, const motors_test::MotorCall& c) {
  return os << "motorSet(" << c.motor << ", " << c.power << ", " << c.brake << ") in mode "
            << c.modeThen;
}
