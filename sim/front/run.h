// The headless run loop: drives a handed-over Brick in slices of simulated time, calls the
// observers after each slice, and sums the run up.
//
// Extension point: a RunObserver sees the Brick at the start, after every slice and at the
// end; it may ask for a call at an exact simulated time (nextTime). A RunExtension adds
// options to `zorsim run`, and once the Brick exists attaches its devices and returns the
// observer for that run (see run_extensions.cpp for the list the command uses).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/machine.h"

namespace CLI {
class App;
}

namespace zs {

class Brick;
class ElfImage;
class RunOutputs;

// What observers get: the brick, the firmware's symbols (if given) and the output stream.
struct RunContext {
  Brick& brick;
  const ElfImage* elf = nullptr;
  std::ostream& out;
  double startSeconds = 0;  // machine seconds at the hand-over
  bool quiet = false;       // --quiet: print only what was asked for, no notes
  // Set from elsewhere (a signal handler) when the run is to end: an observer that waits
  // (a paused view) stops waiting.
  const std::atomic<bool>* interrupt = nullptr;
  // Starts the program again as at the hand-over (powers the brick on); empty when the run
  // cannot do that.
  std::function<void()> restart = nullptr;

  // Whether the run was interrupted (Ctrl-C).
  bool interrupted() const { return interrupt && interrupt->load(); }

  // Simulated seconds since the hand-over.
  double time() const;
};

struct RunConfig {
  double duration = 0;   // simulated seconds; 0 = until the program ends the run
  double slice = 0.010;  // simulated seconds between observer calls
  // Set from elsewhere (a signal handler) to end the run after the current slice.
  const std::atomic<bool>* interrupt = nullptr;
};

enum class RunEnd {
  Duration,      // the requested simulated time has passed
  ProgramEnded,  // the program reset the processor or powered the brick off
  Strict,        // strict mode: an unmodelled or forbidden access, or a fault
  EngineError,   // the CPU engine failed, or the clock stopped
  Interrupted,   // the interrupt flag was set
  Stopped,       // an observer asked to stop (the user quit an interactive view)
};
const char* toString(RunEnd e);

struct RunSummary {
  RunEnd end = RunEnd::Duration;
  std::string detail;        // why the machine stopped (report text, stop request)
  double simSeconds = 0;     // since the hand-over
  Cycles cycles = 0;         // estimated MCK cycles since the hand-over
  MachineStats stats;        // counts during the run
  double wallSeconds = 0;
  // Lines that observers add (label, value), printed after the machine's own counts.
  std::vector<std::pair<std::string, std::string>> extra;
  // Outputs that observers could not complete (a full disk): each printed as an error, and
  // the run exits with the bad-input status.
  std::vector<std::string> errors;
  bool ok() const {
    return end == RunEnd::Duration || end == RunEnd::ProgramEnded || end == RunEnd::Stopped;
  }
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // After the hand-over, before the first instruction.
  virtual void onStart(RunContext&) {}
  // After every slice (and after a run that stopped early).
  virtual void onSlice(RunContext&) {}
  // At the end, before onEnd: add lines of the observer's own to the summary (s.extra).
  virtual void addSummary(RunContext&, RunSummary&) {}
  // Once, at the end.
  virtual void onEnd(RunContext&, const RunSummary&) {}
  // The next simulated time (seconds since the hand-over) at which this observer wants an
  // onSlice call; the slice is cut short to end there. Infinity: no wish.
  virtual double nextTime(const RunContext&) { return std::numeric_limits<double>::infinity(); }
  // Asked after every slice that ran to its end: a non-empty answer ends the run
  // (RunEnd::Stopped, the answer as the detail).
  virtual std::string stopRequest() { return {}; }
  // The machine stopped before the slice's end (after onSlice): a debugger's stop
  // (StopReason::Breakpoint), or the program or strict mode ending the run. True: the
  // observer has dealt with it and the run goes on (for a stop that would end the run, the
  // machine is then run again from where it stands).
  virtual bool onStop(RunContext&, const RunResult&) { return false; }
};

class RunExtension {
 public:
  virtual ~RunExtension() = default;
  // Adds options to the `run` subcommand.
  virtual void addOptions(CLI::App&) {}
  // After parsing, before anything is built: checks the option values (throw
  // std::runtime_error with the message for a bad one).
  virtual void validate() {}
  // After validate(), before the Brick is built: opens every file this extension will write
  // (RunOutputs::open, see output_file.h), so that a bad path is an error before the run and
  // no output can overwrite an input. Commit them when complete.
  virtual void openOutputs(RunOutputs&) {}
  // The Brick exists and its flash is loaded; the hand-over (which powers the brick on, so
  // resets attached devices) follows. Devices attached to the Brick belong to the returned
  // observer, which is destroyed before the Brick. nullptr: nothing to observe this run.
  virtual std::unique_ptr<RunObserver> attach(RunContext&) { return nullptr; }
};

// The extensions `zorsim run` offers. `outputIsStdout`: the run writes to the process's
// standard output (not a captured stream), so a terminal there can show the live view.
std::vector<std::unique_ptr<RunExtension>> makeRunExtensions(bool outputIsStdout);

// Runs the brick from its present (handed-over) state. ctx.startSeconds is set here.
RunSummary runBrick(RunContext& ctx, const RunConfig& config,
                    const std::vector<RunObserver*>& observers);

// The closing lines: time, instructions, cycles, exceptions, resets, faults, reports, speed.
void printSummary(std::ostream& os, const RunSummary& s);

}  // namespace zs
