// The three motors with their tachometers. Each motor's speed follows the power of the
// coprocessor's last valid command with inertia: driven, it approaches power / 100 x kMaxSpeed
// x (1 - load) steps per second with the time constant kDriveTau; at power 0 it coasts down
// slowly (kCoastTau, shorter under load) or, with the brake, stops quickly (kBrakeTau).
// Position is integrated exactly; one scheduler event per whole step, at the very cycle the
// shaft crosses the step. Each step toggles the motor's pulse line, with its direction line
// set first so that decoding gives +1 forwards (pulse and direction at different levels) and
// -1 backwards (same level). The count is floor(position): crossing a step's edge backwards
// counts -1 at that same edge.
//
// A push turns the shaft from outside by whole steps at kPushRate steps per second, on top of
// its own motion; a load from 0 (free) to 1 (blocked) slows it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "core/scheduler.h"

namespace zs {

class Motors {
 public:
  static constexpr unsigned kCount = 3;
  static constexpr double kMaxSpeed = 1000.0;  // steps per second at power 100, no load
  static constexpr double kDriveTau = 0.010;   // seconds
  static constexpr double kCoastTau = 0.250;
  static constexpr double kBrakeTau = 0.004;
  static constexpr double kPushRate = 1000.0;  // steps per second

  struct Pins {
    unsigned tach;  // pulse line, PA number
    unsigned dir;   // direction line
  };
  static constexpr Pins kPins[kCount] = {{15, 1}, {26, 9}, {0, 8}};

  // `secondsAt`: simulated seconds at a cycle count; `mckHz`: the clock now (to turn seconds
  // ahead into cycles). `drivePin`: a tachometer line's level onto its PIOA pin.
  Motors(Scheduler& scheduler, std::function<double(Cycles)> secondsAt,
         std::function<double()> mckHz, std::function<void(unsigned pin, bool level)> drivePin);
  ~Motors();
  Motors(const Motors&) = delete;
  Motors& operator=(const Motors&) = delete;

  // Power-on: every motor at rest at position 0, no power, no load, both lines high.
  void reset();

  // A command: power in percent (clamped to -100..100) and the brake flag.
  void set(unsigned m, int power, bool brake);
  // Turns the shaft by `steps` (either sign) from outside, at kPushRate; added to any push
  // still in progress.
  void push(unsigned m, int32_t steps);
  // 0 = free, 1 = blocked; throws std::invalid_argument outside [0, 1] or for a bad motor.
  void setLoad(unsigned m, double load);

  // The model's own count of whole steps (what a loss-free decoder counts).
  int32_t steps(unsigned m) const;
  // Speed now, steps per second (negative backwards).
  double speed(unsigned m) const;
  // Position now in steps, with the fraction.
  double position(unsigned m) const;
  int power(unsigned m) const;
  bool brake(unsigned m) const;
  double load(unsigned m) const;
  // Steps still to come of a push.
  int32_t pushPending(unsigned m) const;

 private:
  struct Motor {
    double pos = 0;         // steps, at `since`
    double vel = 0;         // steps per second, at `since`
    double since = 0;       // seconds
    int32_t count = 0;      // floor(pos) as the edges went by
    int power = 0;
    bool brake = false;
    double load = 0;
    bool tach = true, dir = true;
    Scheduler::EventId stepEvent = 0;
    int32_t pushLeft = 0;
    Scheduler::EventId pushEvent = 0;
  };

  // Target speed and time constant of the present command and load.
  void dynamics(const Motor& mo, double& target, double& tau) const;
  // Position and speed `dt` seconds after `since`.
  void stateAfter(const Motor& mo, double dt, double& pos, double& vel) const;
  void advance(unsigned m);  // brings pos / vel up to now
  void schedule(unsigned m);  // the next step's event
  void stepEdge(unsigned m, int direction);
  void onStepEvent(unsigned m, int direction, double boundary);
  void onPushEvent(unsigned m);
  void check(unsigned m) const;
  double now() const { return secondsAt_(sched_.now()); }
  Cycles cyclesFor(double seconds) const;

  Scheduler& sched_;
  std::function<double(Cycles)> secondsAt_;
  std::function<double()> mckHz_;
  std::function<void(unsigned, bool)> drivePin_;
  std::array<Motor, kCount> motors_;
};

}  // namespace zs
