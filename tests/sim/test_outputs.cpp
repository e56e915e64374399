// Outputs of a run: written beside the target and renamed into place, checked against the
// run's inputs and each other before the run, never left half-written under their name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "front/output_file.h"
#include "front/run.h"
#include "test_dir.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// gets the test's own environment.
extern char** environ;

namespace zs {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::testDir;

// The directory is a macro that has to be defined when this file is compiled.
const std::string kFirmware = std::string(ZOR_FIRMWARE_DIR) + "/firmware.zor";
const std::string kFirmwareElf = std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf";

// A file that cannot be opened gives an empty string, just like an empty file, so tests that care
// about the difference ask fs::exists as well.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) {
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the
  // contents are on file when put() returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Files in `dir` whose names start with `prefix`.
std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  // Returns bare names in whatever order the directory lists them; the callers count them or
  // expect none.
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    if (n.rfind(prefix, 0) == 0) found.push_back(n);
  }
  return found;
}

TEST(OutputFile, TheTargetAppearsWholeOnlyAtCommit) {
  const std::string dir = testDir();
  // The name is appended directly, so testDir() has to end in a separator.
  const std::string target = dir + "out.txt";
  put(target, "old contents\n");
  {
    OutputFile f(target, "--x");
    f.stream() << "new contents\n";
    // Without the flush the text could still be in the stream's buffer, and the look into the
    // temporary file would find it short.
    f.stream().flush();
    EXPECT_EQ(slurp(target), "old contents\n");
    EXPECT_EQ(slurp(f.tempPath()), "new contents\n");
    // A rename replaces its target in one step only within one file system, so the temporary file
    // has to be in the same directory.
    EXPECT_EQ(fs::path(f.tempPath()).parent_path(), fs::path(target).parent_path());
    f.commit();
    EXPECT_FALSE(fs::exists(f.tempPath()));
  }
  EXPECT_EQ(slurp(target), "new contents\n");
  EXPECT_EQ(filesStarting(dir, "out.txt.tmp-"), std::vector<std::string>{});
  // The file gets the usual permissions of a new file, not those of a private temporary.
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Leaving the scope without commit() discards the output, both where the target already exists and
// where it does not.
TEST(OutputFile, AnOutputNotCommittedLeavesTheTargetAsItWas) {
  const std::string dir = testDir();
  put(dir + "kept.txt", "before\n");
  {
    OutputFile f(dir + "kept.txt", "--x");
    f.stream() << "half of it";
  }
  {
    OutputFile f(dir + "never.txt", "--x");
    f.stream() << "half of it";
  }
  EXPECT_EQ(slurp(dir + "kept.txt"), "before\n");
  EXPECT_FALSE(fs::exists(dir + "never.txt"));
  EXPECT_EQ(filesStarting(dir, "kept.txt.tmp-").size() + filesStarting(dir, "never.txt.tmp-").size(), 0u);
}

TEST(OutputFile, PathsThatCannotBeWrittenFailAtOnce) {
  const std::string dir = testDir();
  fs::create_directories(dir + "sub");
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {dir + "no/such/dir/x.txt", "--x: cannot write '" + dir + "no/such/dir/x.txt': No such file or directory"},
      {dir + "sub", "--x: cannot write '" + dir + "sub': it is a directory"},
      {"", "--x: the file name is empty"},
  };
  for (const Case& c : cases) {
    try {
      // The refusal has to come from the constructor, before anything has been written or
      // committed.
      OutputFile f(c.path, "--x");
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(OutputFile, ASpecialFileIsWrittenInPlace) {
  OutputFile f("/dev/null", "--x");
  // Renaming a file over a device would replace the device node, so here the path written to is
  // the target itself. The stat after commit() confirms the node is still a character device.
  EXPECT_EQ(f.tempPath(), "/dev/null");
  f.stream() << "gone";
  f.commit();
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(OutputFile, AWriteErrorIsReportedAtCommit) {
  // The device is not present on every platform.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  OutputFile f("/dev/full", "--x");
  // 64 KiB is more than a usual stream buffer holds, so writing may already fail here. The error
  // must then be remembered until commit() reports it.
  f.stream() << std::string(1 << 16, 'x');
  try {
    f.commit();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "--x: cannot write '/dev/full': No space left on device");
  }
}

TEST(RunOutputs, AnOutputNamingAnInputOrAnotherOutputIsRefused) {
  const std::string dir = testDir();
  put(dir + "prog.zor", "program");
  // Neither link shares the program's name, and the hard link has no path leading back to it, so
  // comparing path strings would miss them.
  fs::create_hard_link(dir + "prog.zor", dir + "hard.zor");
  fs::create_symlink(dir + "prog.zor", dir + "soft.zor");
  // Has to exist, or "sub/.." in the cases below would not resolve.
  fs::create_directories(dir + "sub");
  struct Case {
    std::string path;
    const char* message;  // nullptr: accepted
  };
  // The order matters: trace.txt is accepted first, which is why its second spelling is refused.
  // At that point nothing exists under the target name, as the output is not committed, so the
  // clash must be found without a finished file to compare.
  const Case cases[] = {
      {dir + "prog.zor", "is the program file"},
      {dir + "sub/../prog.zor", "is the program file"},
      {dir + "hard.zor", "is the program file"},
      {dir + "soft.zor", "is the program file"},
      {dir + "trace.txt", nullptr},
      {dir + "sub/../trace.txt", "is also the file of --out: give each output a file of its own"},
      {dir + "other.txt", nullptr},
      {"/dev/null", nullptr},
      {"/dev/null", nullptr},  // special files take any number of outputs
  };
  RunOutputs outputs;
  outputs.addInput(dir + "prog.zor", "the program file");
  // Keeps each accepted output open while the later cases are tried, as in a run with several
  // outputs.
  std::vector<std::unique_ptr<OutputFile>> open;
  for (const Case& c : cases) {
    try {
      open.push_back(outputs.open(c.path, "--out"));
      EXPECT_EQ(c.message, nullptr) << c.path << " was accepted";
    } catch (const std::runtime_error& e) {
      // Stops the test here if the case should have been accepted, because the search in the next
      // line needs a real string.
      ASSERT_NE(c.message, nullptr) << c.path << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Opening an output truncates a file, so unchanged contents show that each refusal came before
  // that.
  EXPECT_EQ(slurp(dir + "prog.zor"), "program");
}

// Runs zorsim with `args` in the background, output thrown away.
pid_t spawnZorsim(const std::vector<std::string>& args) {
  std::vector<std::string> all = {ZORSIM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // posix_spawn takes a null-terminated array of non-const pointers. They point into the strings
  // of `all`, which must not grow or go away until the call has been made.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, ZORSIM_PATH, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Returns the raw wait status. Zero means a normal exit with code 0; anything else has to be read
// with the W... macros.
int waitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(RunOutputs, TwoRunsToOneFileNeverInterleave) {
  const std::string dir = testDir();
  // Each run alone, for reference: two different traces.
  const std::vector<std::string> a = {"run", kFirmware, "--no-elf", "--duration", "0.3"};
  const std::vector<std::string> b = {"run", kFirmware, "--elf", kFirmwareElf, "--duration", "0.2"};
  // Takes the arguments by value, so `a` and `b` stay without a trace option and can be reused.
  auto with = [](std::vector<std::string> v, const std::string& trace) {
    v.push_back("--trace");
    v.push_back(trace);
    return v;
  };
  ASSERT_EQ(waitFor(spawnZorsim(with(a, dir + "a.txt"))), 0);
  ASSERT_EQ(waitFor(spawnZorsim(with(b, dir + "b.txt"))), 0);
  const std::string ta = slurp(dir + "a.txt"), tb = slurp(dir + "b.txt");
  // If the two traces were equal, the comparison below could not tell a mixture from a whole file.
  // The size matters as well: a long trace takes many writes, which gives two runs room to
  // overlap.
  ASSERT_NE(ta, tb);
  ASSERT_GT(ta.size(), 100000u);

  // Whether the runs overlap is a matter of timing, hence several rounds. Both are started before
  // either is waited for.
  for (int round = 0; round < 3; ++round) {
    const pid_t p1 = spawnZorsim(with(a, dir + "same.txt"));
    const pid_t p2 = spawnZorsim(with(b, dir + "same.txt"));
    EXPECT_EQ(waitFor(p1), 0);
    EXPECT_EQ(waitFor(p2), 0);
    const std::string both = slurp(dir + "same.txt");
    // Whichever run renames last wins, so either whole trace is right; a mixture or a cut-off one
    // is not.
    EXPECT_TRUE(both == ta || both == tb) << "round " << round << ": " << both.size() << " bytes";
  }
  EXPECT_EQ(filesStarting(dir, "same.txt.tmp-"), std::vector<std::string>{});
}

// Waits (without a time limit of its own: the test's timeout is the limit) until a temporary
// file of `target` holds at least `bytes`.
void waitForTemporary(const std::string& dir, const std::string& target, uintmax_t bytes) {
  for (;;) {
    for (const std::string& n : filesStarting(dir, target + ".tmp-")) {
      std::error_code ec;
      // The file may vanish between the listing and this call. On error file_size returns the
      // largest uintmax_t, which would pass the size comparison, so `ec` has to be checked too.
      if (fs::file_size(dir + n, ec) >= bytes && !ec) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(RunOutputs, AKilledRunLeavesNoHalfFileUnderTheName) {
  const std::string dir = testDir();
  struct Case {
    int signal;
    bool temporaryLeft;  // SIGKILL cannot be caught: only the temporary file is left
  };
  for (const Case c : {Case{SIGKILL, true}, Case{SIGTERM, false}}) {
    // Written anew in each pass, so that neither signal's result depends on the other.
    put(dir + "trace.txt", "the previous trace\n");
    // The firmware runs until its OK button, so until the signal.
    const pid_t pid = spawnZorsim({"run", kFirmware, "--duration", "0", "--trace", dir + "trace.txt"});
    // Makes sure the signal arrives while output is really being written, not before the file was
    // opened.
    waitForTemporary(dir, "trace.txt", 4096);
    ASSERT_EQ(kill(pid, c.signal), 0);
    const int status = waitFor(pid);
    // SIGTERM must still end the process as a signal, so cleaning up and then exiting normally
    // would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_EQ(slurp(dir + "trace.txt"), "the previous trace\n") << "signal " << c.signal;
    const auto left = filesStarting(dir, "trace.txt.tmp-");
    EXPECT_EQ(left.size(), c.temporaryLeft ? 1u : 0u) << "signal " << c.signal;
    // A leftover would satisfy waitForTemporary at once in the next pass and would also spoil its
    // count.
    for (const std::string& n : left) fs::remove(dir + n);
  }
}

TEST(RunOutputs, EveryOutputIsCheckedBeforeTheRun) {
  const std::string dir = testDir();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--png", dir + "no/dir/end.png"}, "--png: cannot write '" + dir + "no/dir/end.png'"},
      {{"--png-at", "0.1:" + dir + "no/dir/at.png"}, "--png-at: cannot write '" + dir + "no/dir/at.png'"},
      {{"--trace", dir + "no/dir/t.txt"}, "--trace: cannot write '" + dir + "no/dir/t.txt'"},
      {{"--png", kFirmware}, "--png '" + kFirmware + "' is the program file"},
  };
  for (const Case& c : cases) {
    // A valid output comes first on the command line. If it has been opened by the time the bad
    // one is found, its temporary file has to be removed again, which the checks below verify.
    std::vector<std::string> args = {"run", kFirmware, "--duration", "0.1", "--png-at",
                                     "0.05:" + dir + "good.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::CliResult r = cli(args, makeRunExtensions(false));
    EXPECT_EQ(r.status, 1);
    // Compares only the start of the message, which leaves open the system's reason that may
    // follow.
    EXPECT_EQ(r.err.rfind("zorsim: error: " + c.message, 0), 0u) << r.err;
    // Nothing ran: no summary, no screens, and the good output was never written.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir + "good.png"));
    EXPECT_EQ(filesStarting(dir, "good.png.tmp-"), std::vector<std::string>{});
  }
}

// While the run goes on, its outputs exist only as temporary files.
struct WatchOutputs : RunExtension {
  std::string dir;
  // Belongs to the test, since the extension itself is moved into cli().
  std::vector<std::string>& seen;
  WatchOutputs(std::string d, std::vector<std::string>& s) : dir(std::move(d)), seen(s) {}
  struct Observer : RunObserver {
    // Refers back to the extension for the directory and the list, so the extension has to outlive
    // its observer.
    WatchOutputs& w;
    explicit Observer(WatchOutputs& x) : w(x) {}
    void onSlice(RunContext&) override {
      // Only the first slice is recorded; later calls find the list filled and return.
      if (!w.seen.empty()) return;
      for (const char* n : {"t.txt", "end.png"}) {
        // Gives for example "t.txt absent, 1 temporary": first whether the final name exists, then
        // how many temporary files belong to it.
        w.seen.push_back(std::string(n) + (fs::exists(w.dir + n) ? " present" : " absent") + ", " +
                         std::to_string(filesStarting(w.dir, std::string(n) + ".tmp-").size()) +
                         " temporary");
      }
    }
  };
  std::unique_ptr<RunObserver> attach(RunContext&) override { return std::make_unique<Observer>(*this); }
};

TEST(RunOutputs, OutputsAreRenamedIntoPlaceWhenTheRunEnds) {
  const std::string dir = testDir();
  auto ext = makeRunExtensions(false);
  std::vector<std::string> seen;
  ext.push_back(std::make_unique<WatchOutputs>(dir, seen));
  // With slices of 10 ms the first onSlice call comes well before the end at 50 ms, so what it
  // sees is the state during the run.
  const test::CliResult r = cli({"run", kFirmware, "--duration", "0.05", "--trace", dir + "t.txt",
                                 "--png", dir + "end.png"},
                                std::move(ext));
  ASSERT_EQ(r.status, 0) << r.err;
  // The picture shows the state at the end, yet its temporary file is already there in the first
  // slice: outputs are opened ahead of the run.
  EXPECT_EQ(seen, (std::vector<std::string>{"t.txt absent, 1 temporary", "end.png absent, 1 temporary"}));
  EXPECT_TRUE(fs::exists(dir + "t.txt"));
  EXPECT_TRUE(fs::exists(dir + "end.png"));
  EXPECT_EQ(filesStarting(dir, "t.txt.tmp-").size() + filesStarting(dir, "end.png.tmp-").size(), 0u);
}

}  // namespace
}  // namespace zs
