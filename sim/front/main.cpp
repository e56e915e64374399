// zorsim: the virtual brick's command line.
#include <atomic>
#include <csignal>
#include <iostream>

#include "front/cli.h"
#include "front/output_file.h"

namespace {

std::atomic<bool> interrupted{false};

// Dies of `sig` without leaving the temporary files of unfinished outputs behind.
void dieOf(int sig) {
  zs::removeUnfinishedOutputs();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Ctrl-C ends a run after its current slice, with the summary; a second one kills.
void onInterrupt(int) {
  interrupted.store(true);
  std::signal(SIGINT, dieOf);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, dieOf);
  std::signal(SIGHUP, dieOf);
  int status = zs::cliMain(argc, argv, std::cout, std::cerr, &interrupted);
  // Output that could not be written (a full disk, a closed pipe) is a failure, not success.
  std::cout.flush();
  if (!std::cout && status == zs::exit_code::kOk) {
    std::cerr << "zorsim: error: cannot write to standard output\n";
    return zs::exit_code::kBadInput;
  }
  return status;
}
