// The `zorsim` command line: `run`, `flash build|list|cat`, `--version`, `--help`.
#pragma once
#include <atomic>
#include <memory>
#include <ostream>
#include <vector>

namespace zs {

// Exit statuses.
namespace exit_code {
constexpr int kOk = 0;
constexpr int kBadInput = 1;     // a missing or malformed file, a bad option value
constexpr int kRunFailed = 2;    // strict-mode stop, engine error
constexpr int kInterrupted = 130;
}  // namespace exit_code

class RunExtension;

// Parses the arguments and runs the command; messages go to `out` / `err`. `interrupt`, when
// set, ends a run after its current slice (with the summary). `run` offers the extensions of
// makeRunExtensions() (the live terminal view only when `out` is std::cout).
int cliMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const std::atomic<bool>* interrupt = nullptr);
// The same with the given extensions instead.
int cliMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const std::atomic<bool>* interrupt,
            std::vector<std::unique_ptr<RunExtension>> extensions);

// Access reports a run prints before it only counts them (the summary has the totals).
constexpr unsigned kMaxReportLines = 20;

}  // namespace zs
