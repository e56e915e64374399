// The names the front ends give the coprocessor's link faults and the brick's buttons: one
// table for `zorsim run --fault/--press`, scenarios and the GDB server's monitor commands.
#pragma once
#include <string>

#include "board/coprocessor.h"

namespace zs {

// The fault named `name` ("nack", "nack-write", "corrupt", ...); false if there is none.
bool linkFaultByName(const std::string& name, Coprocessor::Fault& out);
// "nack, nack-write, corrupt, ...": every fault name, for messages and help texts; `last` goes
// before the last name (" or " gives "..., scl-low or overrun").
std::string linkFaultNames(const char* last = ", ");
// The button named `name` ("ok", "cancel", "left", "right"; any case); false if there is none.
bool buttonByName(const std::string& name, Coprocessor::Button& out);

}  // namespace zs
