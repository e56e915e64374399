// The web view of `zorsim run`: `--web [PORT]` serves a page on 127.0.0.1 that shows the
// panel live, the brick's buttons, sensor and battery inputs, motors, plots, reports and
// faults, and lets the user pause, resume, step and take screenshots. The run is paced to
// real time while the view is on. The HTTP side is web_server.h; this is the run's side.
#pragma once
#include <memory>
#include <string>

#include "front/run.h"

namespace zs {

// The port --web uses when it is given without one.
constexpr int kWebDefaultPort = 8642;

// The port number in --web's value: empty is the default port, 0 any free port. Throws
// std::runtime_error with the message for anything else than a number 0..65535.
int webPort(const std::string& value);

// A click shorter than this (simulated seconds) still holds the button this long, long
// enough for the program's main loop to see it.
constexpr double kWebMinPress = 0.3;

std::unique_ptr<RunExtension> makeWebExtension();

}  // namespace zs
