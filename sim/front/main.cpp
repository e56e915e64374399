// zorsim: the virtual brick's command line.
#include <atomic>
#include <csignal>
#include <iostream>

#include "front/cli.h"
#include "front/output_file.h"
#include "front/terminal.h"

namespace {

std::atomic<bool> interrupted{false};
volatile std::sig_atomic_t endingSignal = 0;

// Dies of `sig` with the terminal put back and without leaving the temporary files of
// unfinished outputs behind.
void dieOf(int sig) {
  zs::terminalRestoreNow();
  zs::removeUnfinishedOutputs();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Ctrl-C ends a run after its current slice, with the summary and the terminal put back; so
// do SIGTERM and SIGHUP while the terminal view shows the run (the person at the terminal gets
// the held reports and the summary). Otherwise, and for a second signal, the process ends at
// once, its outputs left as they were.
void onEndSignal(int sig) {
  if (interrupted.load() || (sig != SIGINT && !zs::terminalViewRunning())) {
    dieOf(sig);
    return;
  }
  endingSignal = sig;
  interrupted.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onEndSignal);
  int status = zs::cliMain(argc, argv, std::cout, std::cerr, &interrupted);
  // Output that could not be written (a full disk, a closed pipe) is a failure, not success.
  std::cout.flush();
  if (!std::cout && status == zs::exit_code::kOk) {
    std::cerr << "zorsim: error: cannot write to standard output\n";
    return zs::exit_code::kBadInput;
  }
  // Ended by a signal other than Ctrl-C: the shell's usual status for it.
  if (status == zs::exit_code::kInterrupted && endingSignal != 0 && endingSignal != SIGINT)
    return 128 + endingSignal;
  return status;
}
