// `zorsim run` options for what the coprocessor senses and how its bus misbehaves: sensor
// values, battery voltage, timed button presses and timed faults; and the run summary's line of
// link counters.
#pragma once
#include <memory>

#include "front/run.h"

namespace zs {

std::unique_ptr<RunExtension> makeLinkExtension();

}  // namespace zs
