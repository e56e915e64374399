// What the tachometer and motor controller tests see of their outward calls: every motorSet
// and every controller pass, through linker wraps (CMakeLists.txt) that record the call and
// then run the real function.
#pragma once
#include <stdint.h>

#include <ostream>
#include <vector>

#include "simplemotorcontrol.h"

namespace motors_test {

struct MotorCall {
  uint32_t motor;
  int32_t power;
  uint32_t brake;
  simplemotorcontrol_mode_t modeThen;  // the motor's controller mode when the call was made
  bool operator==(const MotorCall& o) const {
    return motor == o.motor && power == o.power && brake == o.brake && modeThen == o.modeThen;
  }
};

// Calls recorded since the last clear(); passes counts controller passes.
std::vector<MotorCall>& calls();
unsigned& passes();
void clear();

}  // namespace motors_test

std::ostream& operator<<(std::ostream& os, const motors_test::MotorCall& c);
