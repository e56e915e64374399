/*
 * Turns the timed one-bit line into filtered 16-bit samples. word() and idle() first carry the old
 * level up to their start time, then take the new one; run() cuts that time at sample boundaries,
 * and emit() filters and queues each finished period. Calls must come in time order, since time
 * already covered is not revisited.
 */
#include "board/speaker.h"

#include <algorithm>
#include <cmath>

namespace zs {

namespace {
constexpr std::size_t kChunk = 4096;
constexpr double kPi = 3.14159265358979323846;
}  // namespace

Speaker::Speaker(std::function<double(Cycles)> secondsAt) : secondsAt_(std::move(secondsAt)) {
  const double dt = 1.0 / kSampleRate;
  const double hpRc = 1.0 / (2 * kPi * kHighPassHz);
  hpA_ = hpRc / (hpRc + dt);
  const double lpRc = 1.0 / (2 * kPi * kLowPassHz);
  // With the header's rates, hpA_ is about 0.989 and lpA_ about 0.363.
  lpA_ = dt / (lpRc + dt);
  reset(0);
}

void Speaker::reset(Cycles now) {
  level_ = false;
  t_ = start_ = secondsAt_ ? secondsAt_(now) : 0.0;
  produced_ = 0;
  high_ = 0;
  hpIn_ = hpOut_ = lp1_ = lp2_ = lp3_ = 0;
  pending_.clear();
}

void Speaker::emit(double average) {
  const double x = 2.0 * average - 1.0;
  hpOut_ = hpA_ * (hpOut_ + x - hpIn_);
  hpIn_ = x;
  lp1_ += lpA_ * (hpOut_ - lp1_);
  lp2_ += lpA_ * (lp1_ - lp2_);
  lp3_ += lpA_ * (lp2_ - lp3_);
  // Clamped before the cast, because converting an out-of-range double to int16_t is undefined.
  const double v = std::clamp(std::round(lp3_ * kGain), -32768.0, 32767.0);
  pending_.push_back(static_cast<int16_t>(v));
  ++produced_;
  if (pending_.size() >= kChunk) deliver();
}

void Speaker::deliver() {
  if (!pending_.empty()) {
    // The pointer is good only during the call: the buffer is cleared and reused afterwards.
    if (sink_) sink_(pending_.data(), pending_.size());
    if (monitor_) monitor_(pending_.data(), pending_.size());
  }
  pending_.clear();
}

void Speaker::run(double until, bool level) {
  if (!sink_ && !monitor_) {
    t_ = std::max(t_, until);
    return;
  }
  const double period = 1.0 / kSampleRate;
  while (until > t_) {
    // End of the current sample period, from the sample count (no drift from adding up).
    const double boundary = start_ + static_cast<double>(produced_ + 1) * period;
    if (until < boundary) {
      // An unfinished period keeps its high time in high_ for the next call.
      if (level) high_ += until - t_;
      t_ = until;
      break;
    }
    if (level) high_ += boundary - t_;
    t_ = boundary;
    emit(std::clamp(high_ / period, 0.0, 1.0));
    high_ = 0;
  }
}

void Speaker::word(const Ssc::TdWord& w) {
  if (!secondsAt_) return;
  run(secondsAt_(w.start), level_);
  // Runs of equal bits in one go: a pulse-width pattern has few of them.
  unsigned i = 0;
  Cycles at = w.start;
  while (i < w.count) {
    const bool bit = (w.bits >> (w.count - 1 - i)) & 1u;
    unsigned j = i + 1;
    while (j < w.count && (((w.bits >> (w.count - 1 - j)) & 1u) != 0) == bit) ++j;
    // Highest bit first: 1100 at 10 cycles a bit from cycle 100 runs high to 120, then low to 140.
    at += w.bitCycles * (j - i);
    run(secondsAt_(at), bit);
    level_ = bit;
    i = j;
  }
}

void Speaker::idle(Cycles from, bool level) {
  if (!secondsAt_) return;
  run(secondsAt_(from), level_);
  level_ = level;
}

void Speaker::flush(Cycles now) {
  if (!secondsAt_) return;
  run(secondsAt_(now), level_);
  deliver();
}

}  // namespace zs
