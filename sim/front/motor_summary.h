// The run summary's line of motor counts: each motor's whole steps as the model turned them.
#pragma once
#include <memory>

#include "front/run.h"

namespace zs {

std::unique_ptr<RunExtension> makeMotorSummaryExtension();

}  // namespace zs
