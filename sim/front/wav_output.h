// `zorsim run --wav FILE`: what the speaker plays, as a 44.1 kHz 16-bit mono WAV file from the
// hand-over to the end of the run.
#pragma once
#include <memory>

#include "front/run.h"

namespace zs {

std::unique_ptr<RunExtension> makeWavExtension();

}  // namespace zs
