#include "board/motors.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace zs {

namespace {

// Earliest t in (lo, hi] where f(t) reaches 0, f rising through the bracket (f(lo) < 0 <=
// f(hi)); to about a nanosecond.
// Seconds ahead beyond which a shaft creeping towards an edge is taken to stay put.
constexpr double kHorizon = 3600.0;

template <class F>
double bisect(F f, double lo, double hi) {
  for (int i = 0; i < 200 && hi - lo > 1e-10; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (f(mid) >= 0) hi = mid;
    else lo = mid;
  }
  return hi;
}

// `pos` kept inside the step [count, count + 1): no edge is crossed without its event.
double inStep(double pos, int32_t count) {
  const double lo = static_cast<double>(count);
  return std::clamp(pos, lo, std::nextafter(lo + 1.0, -INFINITY));
}

}  // namespace

Motors::Motors(Scheduler& scheduler, std::function<double(Cycles)> secondsAt,
               std::function<double()> mckHz,
               std::function<void(unsigned pin, bool level)> drivePin)
    : sched_(scheduler),
      secondsAt_(std::move(secondsAt)),
      mckHz_(std::move(mckHz)),
      drivePin_(std::move(drivePin)) {
  reset();
}

Motors::~Motors() {
  for (Motor& mo : motors_) {
    if (mo.stepEvent) sched_.cancel(mo.stepEvent);
    if (mo.pushEvent) sched_.cancel(mo.pushEvent);
  }
}

void Motors::reset() {
  for (unsigned m = 0; m < kCount; ++m) {
    Motor& mo = motors_[m];
    if (mo.stepEvent) sched_.cancel(mo.stepEvent);
    if (mo.pushEvent) sched_.cancel(mo.pushEvent);
    mo = Motor{};
    mo.since = now();
    // The encoder's outputs at rest: both high, as the lines read without a motor turning.
    mo.tach = mo.dir = true;
    if (drivePin_) {
      drivePin_(kPins[m].dir, true);
      drivePin_(kPins[m].tach, true);
    }
  }
}

void Motors::check(unsigned m) const {
  if (m >= kCount) throw std::invalid_argument("no motor " + std::to_string(m) + " (0-2)");
}

Cycles Motors::cyclesFor(double seconds) const {
  const double c = std::ceil(seconds * mckHz_());
  return c < 1 ? 1 : static_cast<Cycles>(c);
}

void Motors::dynamics(const Motor& mo, double& target, double& tau) const {
  if (mo.power != 0) {
    target = kMaxSpeed * mo.power / 100.0 * (1.0 - mo.load);
    tau = kDriveTau;
  } else if (mo.brake) {
    target = 0;
    tau = kBrakeTau;
  } else {
    // A load drags a coasting shaft down sooner.
    target = 0;
    tau = kCoastTau * (1.0 - mo.load) + kBrakeTau * mo.load;
  }
}

void Motors::stateAfter(const Motor& mo, double dt, double& pos, double& vel) const {
  double target, tau;
  dynamics(mo, target, tau);
  const double e = std::exp(-dt / tau);
  vel = target + (mo.vel - target) * e;
  pos = mo.pos + target * dt + (mo.vel - target) * tau * (1.0 - e);
}

void Motors::advance(unsigned m) {
  Motor& mo = motors_[m];
  const double t = now();
  if (t > mo.since) {
    double pos, vel;
    stateAfter(mo, t - mo.since, pos, vel);
    mo.pos = inStep(pos, mo.count);
    mo.vel = vel;
    mo.since = t;
  }
}

void Motors::schedule(unsigned m) {
  Motor& mo = motors_[m];
  if (mo.stepEvent) sched_.cancel(mo.stepEvent);
  mo.stepEvent = 0;
  double target, tau;
  dynamics(mo, target, tau);
  const double up = static_cast<double>(mo.count) + 1.0;  // the next edge forwards
  const double down = static_cast<double>(mo.count);      // the edge behind (crossed below)
  auto posAt = [&](double t) {
    double p, v;
    stateAfter(mo, t, p, v);
    return p;
  };

  // Speed changes sign at most once (at tTurn); position is monotonic on either side.
  const double v0 = mo.vel;
  double tTurn = INFINITY;
  if (v0 != 0 && target != 0 && (v0 > 0) != (target > 0))
    tTurn = tau * std::log((v0 - target) / -target);

  // Earliest time in [lo, ...) at which the shaft moving in direction d reaches its edge b,
  // searched up to `limit`; -1 if it does not get there.
  auto crossing = [&](int d, double b, double lo, double limit) -> double {
    auto beyond = [&](double t) { return d > 0 ? posAt(t) - b : b - posAt(t); };
    double hi = std::isinf(limit) ? lo + 0.001 : limit;
    while (beyond(hi) < 0) {
      if (!std::isinf(limit) || hi > kHorizon) return -1;
      hi = lo + 2 * (hi - lo);
    }
    return bisect(beyond, lo, hi);
  };

  double when = -1;
  int direction = 0;
  // First stretch: until the turn, moving as v0 does.
  if (v0 != 0) {
    direction = v0 > 0 ? 1 : -1;
    when = crossing(direction, direction > 0 ? up : down, 0, tTurn);
  }
  // Second stretch: after the turn (or from rest), moving as the target does.
  if (when < 0 && target != 0 && (v0 == 0 || !std::isinf(tTurn))) {
    direction = target > 0 ? 1 : -1;
    when = crossing(direction, direction > 0 ? up : down, std::isinf(tTurn) ? 0 : tTurn, INFINITY);
  }
  const double boundary = direction > 0 ? up : down;
  if (when < 0) return;  // comes to rest inside this step
  // From now: advance() has brought `since` up to the present (or an event just did).
  mo.stepEvent = sched_.at(sched_.now() + cyclesFor(when - (now() - mo.since)),
                           [this, m, direction, boundary] { onStepEvent(m, direction, boundary); });
}

void Motors::stepEdge(unsigned m, int direction) {
  Motor& mo = motors_[m];
  mo.count += direction;
  mo.tach = !mo.tach;
  // Direction first, so both lines are settled when the pulse line's change is seen.
  mo.dir = direction > 0 ? !mo.tach : mo.tach;
  if (drivePin_) {
    drivePin_(kPins[m].dir, mo.dir);
    drivePin_(kPins[m].tach, mo.tach);
  }
}

void Motors::onStepEvent(unsigned m, int direction, double boundary) {
  Motor& mo = motors_[m];
  mo.stepEvent = 0;
  const double t = now();
  double pos, vel;
  stateAfter(mo, t - mo.since, pos, vel);
  mo.pos = direction > 0 ? boundary : std::nextafter(boundary, -INFINITY);
  mo.vel = vel;
  mo.since = t;
  stepEdge(m, direction);
  schedule(m);
}

void Motors::onPushEvent(unsigned m) {
  Motor& mo = motors_[m];
  mo.pushEvent = 0;
  if (mo.pushLeft == 0) return;
  advance(m);
  const int d = mo.pushLeft > 0 ? 1 : -1;
  mo.pushLeft -= d;
  // One whole step moves floor(pos) by exactly one.
  mo.pos += d;
  stepEdge(m, d);
  mo.pos = inStep(mo.pos, mo.count);
  schedule(m);
  if (mo.pushLeft != 0) mo.pushEvent = sched_.after(cyclesFor(1.0 / kPushRate), [this, m] { onPushEvent(m); });
}

void Motors::set(unsigned m, int power, bool brake) {
  check(m);
  advance(m);
  Motor& mo = motors_[m];
  power = std::clamp(power, -100, 100);
  if (power == mo.power && brake == mo.brake) return;  // the same command again
  mo.power = power;
  mo.brake = brake;
  schedule(m);
}

void Motors::push(unsigned m, int32_t steps) {
  check(m);
  Motor& mo = motors_[m];
  mo.pushLeft += steps;
  if (mo.pushLeft != 0 && !mo.pushEvent)
    mo.pushEvent = sched_.after(cyclesFor(1.0 / kPushRate), [this, m] { onPushEvent(m); });
}

void Motors::setLoad(unsigned m, double load) {
  check(m);
  if (!(load >= 0.0 && load <= 1.0))
    throw std::invalid_argument("motor load must be from 0 (free) to 1 (blocked)");
  advance(m);
  motors_[m].load = load;
  schedule(m);
}

int32_t Motors::steps(unsigned m) const {
  check(m);
  return motors_[m].count;
}

double Motors::speed(unsigned m) const {
  check(m);
  const Motor& mo = motors_[m];
  double pos, vel;
  stateAfter(mo, now() - mo.since, pos, vel);
  return vel;
}

double Motors::position(unsigned m) const {
  check(m);
  const Motor& mo = motors_[m];
  double pos, vel;
  stateAfter(mo, now() - mo.since, pos, vel);
  return inStep(pos, mo.count);
}

int Motors::power(unsigned m) const {
  check(m);
  return motors_[m].power;
}

bool Motors::brake(unsigned m) const {
  check(m);
  return motors_[m].brake;
}

double Motors::load(unsigned m) const {
  check(m);
  return motors_[m].load;
}

int32_t Motors::pushPending(unsigned m) const {
  check(m);
  return motors_[m].pushLeft;
}

}  // namespace zs
