/*
 * Turns a command line into one of five actions: running a program on the simulated brick, running
 * a scenario, or building, listing or reading from a flash image. cliMain binds the options to
 * plain argument structs, parses once, and hands the filled struct to one command function; an
 * exception from it becomes one error line and the bad-input status. The run and image-building
 * commands register their inputs with RunOutputs before they open an output, so an output can be
 * checked against them. In a run, the flash, the ELF and the outputs are settled before the brick
 * starts.
 */
#include "front/cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/brick.h"
#include "core/elf.h"
#include "core/version.h"
#include "front/output_file.h"
#include "front/run.h"
#include "front/scenario.h"
#include "front/trace_sink.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace zs {

namespace {

// A bad combination of options or a bad option value.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The `named` entries are kept as typed; collectFiles splits and checks them.
struct FileArgs {
  std::vector<std::string> files;  // stored under their base names
  std::vector<std::string> named;  // NAME=PATH
};

// An empty string counts as not given. Exactly one of `program` and `flash` may be set; runCommand
// rejects both and neither.
struct RunArgs {
  std::string program;
  FileArgs files;
  std::string flash;
  std::string programName;
  std::string elf;
  bool noElf = false;
  // "-" sends the trace to the command's `out` stream instead of a file.
  std::string trace;
  std::vector<std::string> traceFilter;
  double duration = 0;
  bool strict = false;
  bool quiet = false;
  bool noLoopSkip = false;
};

struct BuildArgs {
  std::string output;
  std::string program;
  FileArgs files;
};

// "dir/prog.zor" gives "prog.zor"; a path without a slash is returned whole.
std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Passes the first `max` lines on to `to`, then one line saying that the rest is only counted.
class LineLimit : public std::streambuf {
 public:
  LineLimit(std::ostream& to, unsigned max) : to_(to), max_(max) {}

 protected:
  // No put area is ever set, so the stream delivers each character through this call.
  int overflow(int c) override {
    // EOF here means there is no character to write; returning something other than EOF reports
    // success.
    if (c == EOF) return 0;
    if (lines_ < max_) {
      to_.put(static_cast<char>(c));
      // Lines are counted at their newline, so the notice follows a complete line. With `max` 2,
      // the second newline raises `lines_` to 2 and prints the notice once; later characters fail
      // the test above and are dropped.
      if (c == '\n' && ++lines_ == max_)
        to_ << "zorsim: further access reports are only counted (see the summary)\n";
    }
    // Dropped characters also report success; returning EOF would put the writing stream into a
    // failed state.
    return c;
  }
  int sync() override {
    to_.flush();
    return 0;
  }

 private:
  std::ostream& to_;
  unsigned max_;
  unsigned lines_ = 0;
};

// The program (stored linear, first), then the files in order.
std::vector<FlashFile> collectFiles(const std::string& programPath, const FileArgs& args) {
  std::vector<FlashFile> list;
  if (!programPath.empty()) {
    FlashFile p = flashFileFromHost(programPath, "", true);
    // The size test comes first, as a file may hold fewer than four bytes. This runs before
    // checkProgram so that an ELF given by mistake gets a message saying what to pass instead.
    if (p.data.size() >= 4 && p.data[0] == 0x7F && p.data[1] == 'E' && p.data[2] == 'L' &&
        p.data[3] == 'F')
      throw UsageError("'" + programPath +
                       "' is an ELF file, not a program file: give the program's .zor file, "
                       "and the ELF with --elf");
    checkProgram(p.data, "'" + programPath + "'");
    list.push_back(std::move(p));
  }
  for (const std::string& f : args.files) list.push_back(flashFileFromHost(f));
  for (const std::string& spec : args.named) {
    // Splits at the first '=', so PATH may contain more of them: "a=b=c" stores the file "b=c"
    // under the name "a". An empty name or path is rejected.
    const auto eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
      throw UsageError("--file expects NAME=PATH, got '" + spec + "'");
    list.push_back(flashFileFromHost(spec.substr(eq + 1), spec.substr(0, eq)));
  }
  return list;
}

// Registers the inputs, reads and checks the files, then opens the output, in that order: bad
// input throws before the output is opened.
int flashBuild(const BuildArgs& a, std::ostream& out) {
  // The image is an output like a run's: never over one of its own files, whole or not at all.
  RunOutputs outputs;
  outputs.addInput(a.program, "the program file");
  for (const std::string& f : a.files.files) outputs.addInput(f, "a file stored in the image");
  for (const std::string& spec : a.files.named) {
    const auto eq = spec.find('=');
    // A spec without '=' is passed over here, because collectFiles below throws the usage error
    // for it.
    if (eq != std::string::npos) outputs.addInput(spec.substr(eq + 1), "a file stored in the image");
  }
  const std::vector<FlashFile> files = collectFiles(a.program, a.files);
  if (files.empty()) throw UsageError("flash build: no files given");
  std::unique_ptr<OutputFile> image = outputs.open(a.output, "--output");
  const std::vector<uint8_t> bytes = buildFlashImage(files);
  image->stream().write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
  // Reached only if building the image did not throw, so a failed build is never committed.
  image->commit();
  out << "wrote " << a.output << ": " << files.size() << (files.size() == 1 ? " file" : " files")
      << "\n";
  return exit_code::kOk;
}

int flashList(const std::string& image, std::ostream& out) {
  const FlashReader r = FlashReader::fromFile(image);
  char buf[160];
  // The widths match those of the rows below, which keeps the columns aligned; change both formats
  // together.
  std::snprintf(buf, sizeof buf, "%5s  %-20s %10s %10s  %-6s  %s\n", "index", "name", "file size",
                "data size", "linear", "start");
  out << buf;
  for (const FileInfo& f : r.list()) {
    std::snprintf(buf, sizeof buf, "%5d  %-20s %10u %10u  %-6s  0x%08X\n", f.index, f.name.c_str(),
                  f.fileSize, f.dataSize, f.linear() ? "yes" : "no", f.startAddress);
    out << buf;
  }
  return exit_code::kOk;
}

// Writes the bytes unformatted and adds nothing to `out`, so binary data can be redirected to a
// file unchanged. A negative index from findFile means the name is absent.
int flashCat(const std::string& image, const std::string& name, std::ostream& out) {
  const FlashReader r = FlashReader::fromFile(image);
  const int index = r.findFile(name);
  if (index < 0) throw FlashError("no file named '" + name + "' in flash image '" + image + "'");
  const std::vector<uint8_t> data = r.readAll(index);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return exit_code::kOk;
}

// The program file's bytes as the ELF's loadable segments give them: the header's segment at
// the load address less the header, then the image. Empty when a segment lies elsewhere.
std::vector<uint8_t> programBytesOfElf(const ElfImage& elf) {
  // The address that byte 0 of the program file corresponds to: the header sits directly below the
  // load address.
  constexpr uint32_t kFileBase = program::kLoadAddress - program::kHeaderSize;
  std::vector<uint8_t> bytes;
  for (const auto& seg : elf.segments()) {
    // A segment without data has no bytes in the program file, so its address does not matter
    // either.
    if (seg.data.empty()) continue;
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. The upper bound
    // keeps a far-off address from making the resize below enormous.
    if (seg.paddr < kFileBase || seg.paddr - kFileBase > program::kMaxImageSize) return {};
    const std::size_t at = seg.paddr - kFileBase;
    // Segments may come in any order and leave gaps, which read as zero. 32 bytes at offset 0 and
    // 100 bytes at offset 40 give 140 bytes, with 32 to 39 zero.
    if (bytes.size() < at + seg.data.size()) bytes.resize(at + seg.data.size(), 0);
    std::copy(seg.data.begin(), seg.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return bytes;
}

// "dir/name.zor" -> "dir/name.elf" (the ELF the build leaves beside the program file).
std::string elfBeside(const std::string& programPath) {
  // The dot is looked for in the base name alone, so one in a directory is not taken for an
  // extension: "v1.2/prog" gives "v1.2/prog.elf".
  const std::string base = baseName(programPath);
  const auto dot = base.find_last_of('.');
  // A leading dot does not start an extension: ".zor" becomes ".zor.elf".
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  return programPath.substr(0, programPath.size() - base.size()) + stem + ".elf";
}

// The error_code overload makes a missing or unreachable path return false instead of throwing.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The ELF for the run: the one given, or the one beside the program file with the same base
// name. A given ELF that does not match the program is used with a warning; one found beside
// it that does not match is left out, with a warning.
std::unique_ptr<ElfImage> chooseElf(const RunArgs& a, const std::vector<uint8_t>& programFile,
                                    const std::string& programWhat, std::ostream& err) {
  std::string path = a.elf;
  // True when no ELF was named. It decides what a mismatch means below: an ELF that was merely
  // found is dropped, one that was asked for is kept.
  const bool found = path.empty();
  if (found) {
    // A program started from a flash image has no host path to look beside.
    if (a.noElf || a.program.empty()) return nullptr;
    path = elfBeside(a.program);
    // The paths are equal when the program file itself ends in ".elf"; it must not serve as its
    // own ELF.
    if (path == a.program || !isRegularFile(path)) return nullptr;
  }
  auto elf = std::make_unique<ElfImage>(path);
  // Compares length and content, so an ELF from a build that differs in one loadable byte counts
  // as a mismatch.
  if (programBytesOfElf(*elf) == programFile) return elf;
  if (found) {
    err << "zorsim: warning: not using '" << path << "' beside " << programWhat
        << ": its loadable bytes differ from the program's (give --elf to use it anyway)\n";
    return nullptr;
  }
  err << "zorsim: warning: the ELF '" << path << "' does not match " << programWhat
      << ": their loadable bytes differ, so symbols and the screen font may be wrong\n";
  return elf;
}

// Works in stages: get a flash image, locate the program in it, choose the ELF, open the outputs,
// create the brick, attach the observers and the trace, run, then tear down in reverse dependency
// order. Failures in the stages before the run throw to cliMain; how the run itself ended is
// reported through the exit status.
int runCommand(const RunArgs& a, std::vector<std::unique_ptr<RunExtension>>& extensions,
               std::ostream& out, std::ostream& err, const std::atomic<bool>* interrupt) {
  RunOutputs outputs;
  // What to start, from where.
  std::optional<FlashReader> flash;
  std::string name, programWhat;
  // Both branches leave the same results, `flash`, `name` and `programWhat`, so the rest of the
  // function need not know where the image came from.
  if (!a.flash.empty()) {
    if (!a.program.empty())
      throw UsageError("give either a program file or --flash IMAGE --program NAME, not both");
    if (!a.files.files.empty() || !a.files.named.empty())
      throw UsageError("files cannot be added to a flash image given with --flash");
    if (a.programName.empty()) throw UsageError("--flash needs --program NAME: the file to start");
    outputs.addInput(a.flash, "the flash image");
    flash.emplace(FlashReader::fromFile(a.flash));
    name = a.programName;
    programWhat = "the program '" + name + "' in '" + a.flash + "'";
  } else {
    if (a.program.empty())
      throw UsageError("run needs a program file, or --flash IMAGE --program NAME");
    if (!a.programName.empty()) throw UsageError("--program NAME goes with --flash IMAGE");
    outputs.addInput(a.program, "the program file");
    for (const std::string& f : a.files.files) outputs.addInput(f, "a file stored in the flash");
    for (const std::string& spec : a.files.named) {
      const auto eq = spec.find('=');
      if (eq != std::string::npos) outputs.addInput(spec.substr(eq + 1), "a file stored in the flash");
    }
    flash.emplace(buildFlashImage(collectFiles(a.program, a.files)));
    name = baseName(a.program);
    programWhat = "the program '" + a.program + "'";
  }
  // One location serves both the ELF comparison and the hand-over, so the bytes compared are those
  // of the program that is started.
  const ProgramLocation program = locateProgram(*flash, name);
  // Runs before any output is opened, so extension options that are refused leave no output
  // behind.
  for (auto& e : extensions) e->validate();

  // The location is an address in the machine's memory; subtracting the flash base gives the
  // offset in the image. An address 0x400 above the base is byte 1024.
  const auto fileAt = flash->image().begin() + (program.address - Machine::kFlashBase);
  const std::vector<uint8_t> programFile(fileAt, fileAt + program.length);
  std::unique_ptr<ElfImage> elf = chooseElf(a, programFile, programWhat, err);
  // Must come before the first outputs.open, so that an output naming the ELF can be recognised.
  if (elf) outputs.addInput(elf->path(), "the ELF file");

  // Every output is opened (and so checked) before anything runs.
  TraceFilter filter;
  for (const std::string& f : a.traceFilter) filter.add(f);
  if (!a.traceFilter.empty() && a.trace.empty())
    throw UsageError("--trace-filter goes with --trace FILE (or --trace - for standard output)");
  std::unique_ptr<OutputFile> traceFile;
  // For "-" `traceFile` stays null, which later selects `out` and leaves nothing to commit.
  if (!a.trace.empty() && a.trace != "-") traceFile = outputs.open(a.trace, "--trace");
  for (auto& e : extensions) e->openOutputs(outputs);

  // `limit` and `reports` are declared before the brick, which holds a pointer to `reports`, so
  // they outlive it.
  LineLimit limit(err, kMaxReportLines);
  std::ostream reports(&limit);
  BrickOptions bo;
  bo.strict = a.strict;
  bo.loopSkip = !a.noLoopSkip;
  bo.reports = a.quiet ? nullptr : &reports;
  Brick brick(bo);
  // The machine gets a plain pointer; `elf` keeps ownership and is declared earlier, so it
  // outlives the brick.
  if (elf) brick.machine().setSymbols(elf.get());
  RunContext ctx{brick, elf.get(), out};
  ctx.quiet = a.quiet;
  ctx.interrupt = interrupt;
  // Holds the brick by reference and the location by value, so it may be called only while this
  // function's brick exists.
  ctx.restart = [&brick, program] { handOver(brick, program); };

  // The flash is filled before the observers attach and before the hand-over starts the program
  // stored in it.
  loadFlash(brick, flash->image());
  // Per-run observers own what they attached: destroyed before the Brick.
  std::vector<std::unique_ptr<RunObserver>> owned;
  std::vector<RunObserver*> observers;
  for (auto& e : extensions) {
    // An extension may return null when it has nothing to observe in this run; it then gets no
    // entry in either list.
    if (auto o = e->attach(ctx)) {
      // The plain pointer is taken before the move below empties `o`. `observers` is what the run
      // uses, `owned` keeps the objects alive.
      observers.push_back(o.get());
      owned.push_back(std::move(o));
    }
  }
  // The trace starts with the power-on of the hand-over.
  std::unique_ptr<TraceSink> sink;
  std::unique_ptr<std::ostream> traceStream;
  if (!a.trace.empty()) {
    sink = std::make_unique<TraceSink>(traceFile ? traceFile->stream() : out, filter, elf.get(),
                                       &brick.machine());
    // The stream uses `sink` as its buffer, so `sink` must live longer. Declaring it first ensures
    // that when an exception unwinds.
    traceStream = std::make_unique<std::ostream>(sink.get());
    brick.machine().setTrace(traceStream.get());
  }
  // Comes after the observers and the trace are in place, so they also see the start itself.
  handOver(brick, program);

  RunConfig cfg;
  cfg.duration = a.duration;
  cfg.interrupt = interrupt;
  const RunSummary s = runBrick(ctx, cfg, observers);
  // The machine must let go of the stream before it is destroyed below.
  brick.machine().setTrace(nullptr);
  if (!a.quiet) printSummary(out, s);
  out.flush();
  reports.flush();
  // A trace that could be opened but not written (a full disk) is not lost silently.
  bool traceLost = false;  // or another output
  if (traceStream) {
    // The stream is flushed and destroyed before the sink it writes through, and both are gone
    // before the file under them is committed.
    traceStream->flush();
    traceStream.reset();
    sink.reset();
    if (traceFile) {
      // Caught here rather than in cliMain, so the errors collected during the run are still
      // printed and the teardown below still happens in order.
      try {
        traceFile->commit();
      } catch (const std::exception& e) {
        err << "zorsim: error: " << e.what() << "\n";
        traceLost = true;
      }
    }
  }
  // Printed even with --quiet, and they turn an otherwise clean exit into a failure.
  for (const std::string& e : s.errors) {
    err << "zorsim: error: " << e << "\n";
    traceLost = true;
  }
  // Destroys the observers while the brick they attached to still exists.
  owned.clear();
  brick.machine().setSymbols(nullptr);

  // A lost output changes only the status of a run that ended normally. An interrupted,
  // strict-stopped or failed run keeps its own status, which says more.
  switch (s.end) {
    case RunEnd::Duration:
    case RunEnd::ProgramEnded:
    case RunEnd::Stopped: return traceLost ? exit_code::kBadInput : exit_code::kOk;
    case RunEnd::Interrupted: return exit_code::kInterrupted;
    case RunEnd::Strict:
      err << "zorsim: error: strict mode stop: " << s.detail << "\n";
      return exit_code::kRunFailed;
    case RunEnd::EngineError:
      err << "zorsim: error: " << s.detail << "\n";
      return exit_code::kRunFailed;
  }
  // Reached only if `s.end` holds none of the listed values.
  return exit_code::kRunFailed;
}

// A number of seconds, 0 or more, finite.
CLI::Validator secondsValidator() {
  // An empty string returned from the check means the value is accepted; other text is the error
  // message.
  return CLI::Validator(
      [](std::string& v) -> std::string {
        std::size_t used = 0;
        double d = 0;
        try {
          d = std::stod(v, &used);
        } catch (const std::exception&) {
          // stod throws on text that is no number or is out of range. Zero then differs from the
          // length of any non-empty text.
          used = 0;
        }
        // `used` must cover the whole text: "1.5s" stops after 3 of 4 characters and is refused.
        // Empty text needs its own test, as both counts are 0. stod accepts "inf" and "nan", which
        // isfinite rules out.
        if (used != v.size() || v.empty() || !std::isfinite(d) || d < 0)
          return "expects a number of seconds, 0 or more; got '" + v + "'";
        return "";
      },
      "");
}

void addFileOptions(CLI::App& cmd, FileArgs& f) {
  // One value per --file, so a following path stays positional. `flash build` relies on this line,
  // as the loop in cliMain that does the same covers `run` only.
  cmd.add_option("--file", f.named, "Also store the file at PATH under the name NAME")
      ->type_name("NAME=PATH")
      ->allow_extra_args(false);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i)
    s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return s;
}

// The first word that is not an option where a command is expected (at the top, after
// `flash`), when it names none of the commands there: the message naming it; otherwise "".
// Follows the commands the parser has, so a new one needs nothing here.
std::string unknownCommand(CLI::App& app, int argc, const char* const* argv) {
  // `level` descends the command tree while `path` collects the words taken. For "flash foo",
  // "flash" matches and `path` becomes "flash "; "foo" then matches nothing, and the message names
  // 'flash foo' and lists build, list and cat.
  CLI::App* level = &app;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (!word.empty() && word[0] == '-') continue;
    // The empty filter asks for the declared subcommands; without an argument the call would
    // return the parsed ones, and nothing is parsed yet.
    const std::vector<CLI::App*> commands = level->get_subcommands({});
    if (commands.empty()) return "";  // the command's own arguments from here on
    std::vector<std::string> names;
    CLI::App* next = nullptr;
    for (CLI::App* c : commands) {
      names.push_back(c->get_name());
      if (c->get_name() == word) next = c;
    }
    if (!next)
      return "unknown command '" + path + word + "': the " + path + "commands are " + listed(names);
    level = next;
    path += word + " ";
  }
  return "";
}

}  // namespace

int cliMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const std::atomic<bool>* interrupt) {
  // The flag is true only when `out` is std::cout itself, compared by address; a caller passing
  // another stream gets false.
  return cliMain(argc, argv, out, err, interrupt, makeRunExtensions(&out == &std::cout));
}

// Takes ownership of the extensions, which therefore outlive the parser their options are added to
// and the run they take part in.
int cliMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const std::atomic<bool>* interrupt,
            std::vector<std::unique_ptr<RunExtension>> extensions) {
  CLI::App app{"zorsim: the virtual brick. Runs the firmware's program file on a simulated "
               "brick, and builds and reads flash images of the resident file system.",
               "zorsim"};
  app.set_version_flag("--version", std::string("zorsim ") + kVersion);
  // Requires exactly one command, so at most one branch of the dispatch at the end can apply.
  app.require_subcommand(1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "zorsim: error: " + std::string(e.what()) + "\nRun 'zorsim --help' for the options.\n";
  });

  // The parser writes into these variables by reference, so each must stay in scope until parsing
  // and the chosen command are done.
  RunArgs ra;
  CLI::App* run = app.add_subcommand("run", "Start a program on the brick: a live panel in a terminal, headless otherwise");
  run->footer(
      "Either PROGRAM [FILES...]: the flash is built from them, the program stored linear "
      "first; or --flash IMAGE --program NAME: a 256 KiB image, starting the linear file NAME. "
      "Without --elf, PROGRAM's .elf beside it (same base name) is used when it matches.\n\n"
      "Exit status: 0 for a clean run (the duration reached, the program reset the brick or "
      "powered it off, q in the terminal view), 1 for bad input (a missing or malformed file, "
      "a bad option, an output that cannot be written), 2 for a strict-mode stop or an engine "
      "error, 130 when interrupted by Ctrl-C (in the terminal view 143 by SIGTERM, 129 by SIGHUP).");
  run->add_option("PROGRAM", ra.program, "Program file (stored linear, named after its base name)")
      ->type_name("");
  run->add_option("FILES", ra.files.files, "More files for the flash, named after their base names")
      ->type_name("");
  addFileOptions(*run, ra.files);
  run->add_option("--flash", ra.flash, "Start from this 256 KiB flash image instead")
      ->type_name("IMAGE");
  run->add_option("--program", ra.programName, "With --flash: the name of the file to start")
      ->type_name("NAME");
  run->add_option("--elf", ra.elf,
                  "The program's ELF file: symbols in reports and the trace, the font of the "
                  "screens (default: the .elf beside the program file, if it matches)")
      ->type_name("ELF");
  run->add_flag("--no-elf", ra.noElf, "Do not look for the ELF beside the program file");
  run->add_option("--duration", ra.duration,
                  "Simulated seconds to run (0, the default: until the program resets the "
                  "brick or powers it off)")
      ->type_name("SECONDS")
      ->check(secondsValidator());
  run->add_option("--trace", ra.trace, "Write the event trace to FILE ('-': standard output)")
      ->type_name("FILE");
  run->add_option("--trace-filter", ra.traceFilter,
                  "Trace only what matches: comma-separated terms, each a kind (access, irq, "
                  "exception, fault, bus, reset, clock, report), a device (AIC, PIOA, SPI, "
                  "TWI, ...), an address or range (0xFFFFF000-0xFFFFF1FF), parts joined by ':' "
                  "for all at once (access:PIOA), '!' in front for never (!PIT); repeatable")
      ->type_name("TERMS")
      ->allow_extra_args(false);
  run->add_flag("--strict", ra.strict,
                "Stop at the first unmodelled or forbidden access or fault (exit status 2)");
  run->add_flag("--no-loop-skip", ra.noLoopSkip,
                "Run idle and counted busy-wait loops instruction by instruction instead of "
                "advancing them to the next event in one step (the results and the trace are the same; only slower)");
  run->add_flag("--quiet", ra.quiet,
                "No summary, no notes and no access reports: only what was asked for, "
                "warnings and errors (no automatic terminal view)");

  // Comes before the loop below, which can only adjust options that already exist.
  for (auto& e : extensions) e->addOptions(*run);
  // A repeatable option takes one value each time it is given, so that it never swallows the
  // program path that follows it (extensions' options included).
  for (CLI::Option* o : run->get_options())
    if (!o->get_positional()) o->allow_extra_args(false);

  CLI::App* flash = app.add_subcommand("flash", "Build and read flash images");
  flash->require_subcommand(1);
  BuildArgs ba;
  CLI::App* build = flash->add_subcommand("build", "Build a flash image from files");
  build->add_option("-o,--output", ba.output, "The image file to write")->required()->type_name("IMAGE");
  build->add_option("--program", ba.program, "A program file, checked and stored linear first")
      ->type_name("PROGRAM");
  build->add_option("FILES", ba.files.files, "Files to store, named after their base names")
      ->type_name("");
  addFileOptions(*build, ba.files);

  ScenarioArgs sa;
  CLI::App* scenario = addScenarioCommand(app, sa);

  // `list` and `cat` share `image`; that works because only one of them can be given.
  std::string image, catName;
  CLI::App* list = flash->add_subcommand("list", "List the files of a flash image");
  list->add_option("IMAGE", image, "The flash image")->required()->type_name("");
  CLI::App* cat = flash->add_subcommand("cat", "Write one file's data to standard output");
  cat->add_option("IMAGE", image, "The flash image")->required()->type_name("");
  cat->add_option("NAME", catName, "The file's name")->required()->type_name("");

  // A word where a command is expected names itself (the parser would only say that a
  // command is required).
  if (const std::string bad = unknownCommand(app, argc, argv); !bad.empty()) {
    err << "zorsim: error: " << bad << "\nRun 'zorsim --help' for the commands.\n";
    return exit_code::kBadInput;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with status 0; every real parse error is bad input.
    return app.exit(e, out, err) == 0 ? exit_code::kOk : exit_code::kBadInput;
  }

  try {
    // An App converts to true when its command was given on the command line.
    if (*run) return runCommand(ra, extensions, out, err, interrupt);
    if (*scenario) return runScenarioCommand(sa, out, err, interrupt);
    if (*build) return flashBuild(ba, out);
    if (*list) return flashList(image, out);
    if (*cat) return flashCat(image, catName, out);
  } catch (const std::exception& e) {
    // The common end for usage errors, unreadable files and outputs that cannot be opened: the
    // commands throw, and the message is printed once here.
    err << "zorsim: error: " << e.what() << "\n";
    return exit_code::kBadInput;
  }
  return exit_code::kBadInput;
}

}  // namespace zs
