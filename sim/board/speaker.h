// The speaker on the SSC's TD line: the one-bit stream averaged over each sample period of
// 44.1 kHz (the fraction of the period the line is high), centred, then filtered like a small
// speaker behind its coupling capacitor: a high-pass at kHighPassHz (no sound from a line that
// rests high or low) and three low-pass poles at kLowPassHz (the cone does not follow the
// pulse train). The samples go to a sink in chunks; without a sink nothing is computed.
//
// The line is known as words (start, bit time, bits) and idle levels from the SSC; samples up
// to a time are produced when flush(now) is called, so no event is scheduled for the speaker.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "core/scheduler.h"
#include "soc/ssc.h"

namespace zs {

class Speaker {
 public:
  static constexpr double kSampleRate = 44100.0;
  static constexpr double kHighPassHz = 80.0;
  static constexpr double kLowPassHz = 4000.0;
  // Sample value of a centred swing of 1 (the line going from all low to all high is 2).
  static constexpr double kGain = 0.45 * 32767.0;

  using Sink = std::function<void(const int16_t* samples, std::size_t count)>;

  // `secondsAt`: simulated seconds at a cycle count (the machine's clock).
  explicit Speaker(std::function<double(Cycles)> secondsAt);

  // Starts the output afresh at cycle `now`: filters at rest, the line low, no pending samples.
  void reset(Cycles now);
  // Where samples go (nullptr: nowhere, and nothing is computed).
  void setSink(Sink sink) { sink_ = std::move(sink); }
  // A second receiver of the same samples, beside the sink (a live listener such as the web
  // view); nullptr: none.
  void setMonitor(Sink monitor) { monitor_ = std::move(monitor); }

  // The line, from the SSC.
  void word(const Ssc::TdWord& w);
  void idle(Cycles from, bool level);
  // Produces every sample that ends by `now` and hands them to the sink.
  void flush(Cycles now);

  uint64_t samples() const { return produced_; }

 private:
  // The line at `level` from the time reached so far up to `until` seconds.
  void run(double until, bool level);
  void emit(double average);
  void deliver();

  std::function<double(Cycles)> secondsAt_;
  Sink sink_, monitor_;
  bool level_ = false;  // the line after the last known word or idle change
  double t_ = 0;        // seconds: the line is accounted for up to here
  double start_ = 0;    // seconds of sample 0
  uint64_t produced_ = 0;
  double high_ = 0;     // seconds high within the current sample period
  // Filter state.
  double hpIn_ = 0, hpOut_ = 0, lp1_ = 0, lp2_ = 0, lp3_ = 0;
  double hpA_ = 0, lpA_ = 0;
  std::vector<int16_t> pending_;
};

}  // namespace zs
