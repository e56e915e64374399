/*
 * Drives a brick through simulated time in slices and sums up what happened. runBrick notes the
 * machine's time, cycles and counters at the start, then loops: pick the end of the next slice
 * from the slice length, the duration and the observers' wishes, run the machine, call the
 * observers, and decide whether to go on. The loop leaves its verdict in RunSummary's end and
 * detail; the figures are then taken as differences from the start values. printSummary turns the
 * finished summary into text.
 */
#include "front/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "board/brick.h"

namespace zs {

namespace {

// Below one MCK cycle at any clock the brick runs: the target counts as reached.
constexpr double kTimeEpsilon = 1e-9;

// The machine's counters keep counting from before the run, so a snapshot taken at the start (b)
// is subtracted from the one at the end (a).
MachineStats difference(const MachineStats& a, const MachineStats& b) {
  MachineStats d;
  d.instructions = a.instructions - b.instructions;
  for (std::size_t k = 0; k < kExceptionKinds; ++k) d.exceptions[k] = a.exceptions[k] - b.exceptions[k];
  d.faults = a.faults - b.faults;
  d.resets = a.resets - b.resets;
  d.unmodelled = a.unmodelled - b.unmodelled;
  d.forbidden = a.forbidden - b.forbidden;
  return d;
}

// The first observer's request to stop, if any, ends the run.
bool stopRequested(const std::vector<RunObserver*>& observers, RunSummary& s) {
  // Observers are asked in list order; those after the first with a reason are not asked in that
  // round.
  for (RunObserver* o : observers) {
    std::string why = o->stopRequest();
    if (!why.empty()) {
      s.end = RunEnd::Stopped;
      s.detail = std::move(why);
      return true;
    }
  }
  return false;
}

}  // namespace

double RunContext::time() const { return brick.machine().seconds() - startSeconds; }

const char* toString(RunEnd e) {
  switch (e) {
    case RunEnd::Duration: return "duration reached";
    case RunEnd::ProgramEnded: return "the program ended the run";
    case RunEnd::Strict: return "strict mode stop";
    case RunEnd::EngineError: return "engine error";
    case RunEnd::Interrupted: return "interrupted";
    case RunEnd::Stopped: return "stopped";
  }
  return "?";
}

RunSummary runBrick(RunContext& ctx, const RunConfig& config,
                    const std::vector<RunObserver*>& observers) {
  Machine& m = ctx.brick.machine();
  ctx.startSeconds = m.seconds();
  ctx.interrupt = config.interrupt;
  const Cycles startCycles = m.now();
  const MachineStats startStats = m.stats();
  const auto wallStart = std::chrono::steady_clock::now();
  // A slice of zero or less would give a target equal to the present time, and the run would look
  // like a stopped clock.
  const double slice = config.slice > 0 ? config.slice : 0.010;

  for (RunObserver* o : observers) o->onStart(ctx);

  RunSummary s;
  for (;;) {
    if (config.interrupt && config.interrupt->load()) {
      s.end = RunEnd::Interrupted;
      break;
    }
    const double t = ctx.time();
    if (config.duration > 0 && t >= config.duration - kTimeEpsilon) {
      s.end = RunEnd::Duration;
      break;
    }
    double target = t + slice;
    if (config.duration > 0) target = std::min(target, config.duration);
    for (RunObserver* o : observers) {
      const double want = o->nextTime(ctx);
      // A wish at or before the present time is ignored, since it would make an empty slice.
      // Example: at t = 0.020 with 10 ms slices, a wish for 0.0235 cuts the slice to 3.5 ms.
      if (want > t + kTimeEpsilon) target = std::min(target, want);
    }

    const Cycles before = m.now();
    const RunResult r = m.runFor(target - t);
    for (RunObserver* o : observers) o->onSlice(ctx);

    if (r.reason == StopReason::TimeReached) {
      // Without this test a stopped clock would loop here for ever, as t would never reach the
      // duration.
      if (m.now() == before) {
        s.end = RunEnd::EngineError;
        s.detail = "simulated time does not advance (the master clock is stopped)";
        break;
      }
      if (stopRequested(observers, s)) break;
      continue;
    }
    bool resume = false;
    // No early exit: each observer hears of the stop, even after another has dealt with it.
    for (RunObserver* o : observers)
      if (o->onStop(ctx, r)) resume = true;
    if (resume) {
      if (stopRequested(observers, s)) break;
      continue;
    }
    s.detail = r.detail;
    switch (r.reason) {
      case StopReason::Halted: s.end = RunEnd::ProgramEnded; break;
      case StopReason::Strict: s.end = RunEnd::Strict; break;
      // Also taken for a breakpoint that no observer handled.
      default:
        s.end = RunEnd::EngineError;
        if (s.detail.empty()) s.detail = std::string("run stopped: ") + zs::toString(r.reason);
        break;
    }
    break;
  }

  s.simSeconds = ctx.time();
  s.cycles = m.now() - startCycles;
  s.stats = difference(m.stats(), startStats);
  s.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // A separate loop before onEnd, so that each onEnd sees the lines of all observers.
  for (RunObserver* o : observers) o->addSummary(ctx, s);
  for (RunObserver* o : observers) o->onEnd(ctx, s);
  return s;
}

void printSummary(std::ostream& os, const RunSummary& s) {
  char buf[160];
  // value is a std::string, so a caller may pass buf itself: the text is copied before buf is
  // overwritten.
  auto line = [&](const char* label, const std::string& value) {
    std::snprintf(buf, sizeof buf, "%-16s%s\n", label, value.c_str());
    os << buf;
  };
  auto num = [](uint64_t v) { return std::to_string(v); };

  std::string end = toString(s.end);
  if (!s.detail.empty()) end += ": " + s.detail;
  line("ended:", end);
  std::snprintf(buf, sizeof buf, "%.6f s", s.simSeconds);
  line("simulated time:", buf);
  line("instructions:", num(s.stats.instructions));
  line("cycles:", num(s.cycles) + " (estimated)");

  std::string ex;
  for (std::size_t k = 0; k < kExceptionKinds; ++k) {
    if (!s.stats.exceptions[k]) continue;
    if (!ex.empty()) ex += ", ";
    ex += std::string(toString(static_cast<ExceptionKind>(k))) + " " + num(s.stats.exceptions[k]);
  }
  line("exceptions:", ex.empty() ? "none" : ex);
  line("resets:", num(s.stats.resets));
  line("faults:", num(s.stats.faults));
  line("reports:", num(s.stats.unmodelled) + " unmodelled, " + num(s.stats.forbidden) +
                       " forbidden");
  for (const auto& [label, value] : s.extra) line((label + ":").c_str(), value);
  std::snprintf(buf, sizeof buf, "%.3f s", s.wallSeconds);
  line("wall time:", buf);
  if (s.wallSeconds > 0) {
    std::snprintf(buf, sizeof buf, "%.1fx real time", s.simSeconds / s.wallSeconds);
    line("speed:", buf);
  }
}

}  // namespace zs
