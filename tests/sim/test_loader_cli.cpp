// The run command through cliMain: extensions' options and observers, and the report limit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "front/cli.h"
#include "front/run.h"
#include "cli_harness.h"

namespace zs {
namespace {

using test::cli;
using test::CliResult;
using test::writeProgram;


// Logs what happens to it and to its per-run observer.
struct Probe : RunExtension {
  // A reference to the test's own vector: the extension is moved into cli(), while the test reads
  // the log after that call returns.
  std::vector<std::string>& log;
  std::string mark;
  explicit Probe(std::vector<std::string>& l) : log(l) {}

  // Writes to the same log as the extension, so the entries of both appear in one order. The
  // destructor logs too, which shows that the observer outlives onEnd.
  struct Observer : RunObserver {
    std::vector<std::string>& log;
    explicit Observer(std::vector<std::string>& l) : log(l) {}
    ~Observer() override { log.push_back("destroyed"); }
    void onStart(RunContext& c) override {
      // The hand-over sets the remap, so the longer text proves it was done before observers hear
      // of the start.
      log.push_back(c.brick.machine().remapped() ? "start after hand-over" : "start");
    }
    void onSlice(RunContext&) override {
      // Runs of slices collapse into one entry, so the expected log does not depend on how many
      // slices 0.03 s takes. back() needs a non-empty log, which the earlier "attach" entry
      // provides.
      if (log.back() != "slice") log.push_back("slice");
    }
    void onEnd(RunContext&, const RunSummary& s) override { log.push_back(std::string("end: ") + toString(s.end)); }
  };

  void addOptions(CLI::App& run) override { run.add_option("--mark", mark); }
  void validate() override {
    // Logged before the throw, so a refused option still leaves its mark.
    log.push_back("validate " + mark);
    if (mark == "bad") throw std::runtime_error("--mark: bad");
  }
  std::unique_ptr<RunObserver> attach(RunContext&) override {
    log.push_back("attach");
    return std::make_unique<Observer>(log);
  }
};

TEST(LoaderCli, ExtensionsAddOptionsAndObserveTheRun) {
  const std::string prog = writeProgram("spin.zor", {0xEAFFFFFE});
  std::vector<std::string> log;
  std::vector<std::unique_ptr<RunExtension>> ext;
  ext.push_back(std::make_unique<Probe>(log));
  const CliResult r = cli({"run", prog, "--duration", "0.03", "--mark", "x"}, std::move(ext));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log, (std::vector<std::string>{"validate x", "attach", "start after hand-over", "slice",
                                           "end: duration reached", "destroyed"}));
  EXPECT_NE(r.out.find("simulated time: 0.030000 s"), std::string::npos) << r.out;

  log.clear();
  // The vector was moved from, so its contents are unspecified until cleared.
  ext.clear();
  ext.push_back(std::make_unique<Probe>(log));
  const CliResult bad = cli({"run", prog, "--mark", "bad"}, std::move(ext));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "zorsim: error: --mark: bad\n");
  // Neither "attach" nor "start" may follow: the option error ends the command before a run is set
  // up.
  EXPECT_EQ(log, (std::vector<std::string>{"validate bad"}));
}

TEST(LoaderCli, AFloodOfAccessReportsIsCutShortButCounted) {
  // Reads each unmodelled PMC offset from 0x70 to 0xFC once: 36 reports.
  const std::string prog = writeProgram("poll.zor", {0xE59F2014,    // ldr r2, [pc, #20]
                                                     0xE59F4014,    // ldr r4, [pc, #20]
                                                     0xE5923000,    // ldr r3, [r2]
                                                     0xE2822004,    // add r2, r2, #4
                                                     0xE1520004,    // cmp r2, r4
                                                     0x3AFFFFFB,    // bcc (the load)
                                                     0xEAFFFFFE,    // b .
                                                     0xFFFFFC70, 0xFFFFFD00});
  // The literals lie at 0 + 8 + 20 = 28 and 4 + 8 + 20 = 32. The branch at 20 goes back five words
  // from 28 to offset 8, the load. The loop stops once r2 equals 0xFFFFFD00, which is not read
  // itself: 0x90 / 4 = 36 reads.
  const CliResult r = cli({"run", prog, "--duration", "0.001"});
  // Unmodelled reads are reported but do not make the run fail.
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  unsigned reports = 0;
  while (std::getline(lines, line)) reports += line.find("unmodelled dev=PMC") != std::string::npos;
  // The limit has to stay below the 36 reads for this test to show any cutting; the summary still
  // gives the full count.
  EXPECT_EQ(reports, kMaxReportLines);
  EXPECT_NE(r.err.find("further access reports are only counted"), std::string::npos);
  EXPECT_NE(r.out.find("reports:        36 unmodelled"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zs
