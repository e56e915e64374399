#include "front/cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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
#include "front/run.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace zs {

namespace {

// A bad combination of options or a bad option value.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileArgs {
  std::vector<std::string> files;  // stored under their base names
  std::vector<std::string> named;  // NAME=PATH
};

struct RunArgs {
  std::string program;
  FileArgs files;
  std::string flash;
  std::string programName;
  std::string elf;
  std::string trace;
  double duration = 0;
  bool strict = false;
  bool quiet = false;
};

struct BuildArgs {
  std::string output;
  std::string program;
  FileArgs files;
};

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Passes the first `max` lines on to `to`, then one line saying that the rest is only counted.
class LineLimit : public std::streambuf {
 public:
  LineLimit(std::ostream& to, unsigned max) : to_(to), max_(max) {}

 protected:
  int overflow(int c) override {
    if (c == EOF) return 0;
    if (lines_ < max_) {
      to_.put(static_cast<char>(c));
      if (c == '\n' && ++lines_ == max_)
        to_ << "zorsim: further access reports are only counted (see the summary)\n";
    }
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
    checkProgram(p.data, "'" + programPath + "'");
    list.push_back(std::move(p));
  }
  for (const std::string& f : args.files) list.push_back(flashFileFromHost(f));
  for (const std::string& spec : args.named) {
    const auto eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
      throw UsageError("--file expects NAME=PATH, got '" + spec + "'");
    list.push_back(flashFileFromHost(spec.substr(eq + 1), spec.substr(0, eq)));
  }
  return list;
}

void writeHostFile(const std::string& path, const std::vector<uint8_t>& data) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    const int e = errno;
    throw std::runtime_error("cannot write '" + path + "': " + (e ? std::strerror(e) : "write error"));
  }
}

int flashBuild(const BuildArgs& a, std::ostream& out) {
  const std::vector<FlashFile> files = collectFiles(a.program, a.files);
  if (files.empty()) throw UsageError("flash build: no files given");
  writeHostFile(a.output, buildFlashImage(files));
  out << "wrote " << a.output << ": " << files.size() << (files.size() == 1 ? " file" : " files")
      << "\n";
  return exit_code::kOk;
}

int flashList(const std::string& image, std::ostream& out) {
  const FlashReader r = FlashReader::fromFile(image);
  char buf[160];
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

int flashCat(const std::string& image, const std::string& name, std::ostream& out) {
  const FlashReader r = FlashReader::fromFile(image);
  const int index = r.findFile(name);
  if (index < 0) throw FlashError("no file named '" + name + "' in flash image '" + image + "'");
  const std::vector<uint8_t> data = r.readAll(index);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return exit_code::kOk;
}

int runCommand(const RunArgs& a, std::vector<std::unique_ptr<RunExtension>>& extensions,
               std::ostream& out, std::ostream& err, const std::atomic<bool>* interrupt) {
  // What to start, from where.
  std::optional<FlashReader> flash;
  std::string name;
  if (!a.flash.empty()) {
    if (!a.program.empty())
      throw UsageError("give either a program file or --flash IMAGE --program NAME, not both");
    if (!a.files.files.empty() || !a.files.named.empty())
      throw UsageError("files cannot be added to a flash image given with --flash");
    if (a.programName.empty()) throw UsageError("--flash needs --program NAME: the file to start");
    flash.emplace(FlashReader::fromFile(a.flash));
    name = a.programName;
  } else {
    if (a.program.empty())
      throw UsageError("run needs a program file, or --flash IMAGE --program NAME");
    if (!a.programName.empty()) throw UsageError("--program NAME goes with --flash IMAGE");
    flash.emplace(buildFlashImage(collectFiles(a.program, a.files)));
    name = baseName(a.program);
  }
  const ProgramLocation program = locateProgram(*flash, name);
  for (auto& e : extensions) e->validate();

  std::unique_ptr<ElfImage> elf;
  if (!a.elf.empty()) elf = std::make_unique<ElfImage>(a.elf);
  std::ofstream trace;
  if (!a.trace.empty()) {
    errno = 0;
    trace.open(a.trace, std::ios::trunc);
    if (!trace) {
      const int e = errno;
      throw std::runtime_error("cannot write trace file '" + a.trace +
                               "': " + (e ? std::strerror(e) : "cannot open"));
    }
  }

  LineLimit limit(err, kMaxReportLines);
  std::ostream reports(&limit);
  BrickOptions bo;
  bo.strict = a.strict;
  bo.trace = a.trace.empty() ? nullptr : &trace;
  bo.reports = a.quiet ? nullptr : &reports;
  Brick brick(bo);
  if (elf) brick.machine().setSymbols(elf.get());
  RunContext ctx{brick, elf.get(), out};
  ctx.quiet = a.quiet;

  loadFlash(brick, flash->image());
  // Per-run observers own what they attached: destroyed before the Brick.
  std::vector<std::unique_ptr<RunObserver>> owned;
  std::vector<RunObserver*> observers;
  for (auto& e : extensions) {
    if (auto o = e->attach(ctx)) {
      observers.push_back(o.get());
      owned.push_back(std::move(o));
    }
  }
  handOver(brick, program);

  RunConfig cfg;
  cfg.duration = a.duration;
  cfg.interrupt = interrupt;
  const RunSummary s = runBrick(ctx, cfg, observers);
  if (!a.quiet) printSummary(out, s);
  out.flush();
  reports.flush();
  // A trace that could be opened but not written (a full disk) is not lost silently.
  bool traceLost = false;
  if (trace.is_open()) {
    errno = 0;
    trace.flush();
    if (!trace) {
      const int e = errno;
      err << "zorsim: error: cannot write trace file '" << a.trace
          << "': " << (e ? std::strerror(e) : "write error") << "\n";
      traceLost = true;
    }
  }
  brick.machine().setSymbols(nullptr);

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
  return exit_code::kRunFailed;
}

// A number of seconds, 0 or more, finite.
CLI::Validator secondsValidator() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        std::size_t used = 0;
        double d = 0;
        try {
          d = std::stod(v, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != v.size() || v.empty() || !std::isfinite(d) || d < 0)
          return "expects a number of seconds, 0 or more; got '" + v + "'";
        return "";
      },
      "");
}

void addFileOptions(CLI::App& cmd, FileArgs& f) {
  cmd.add_option("--file", f.named, "Also store the file at PATH under the name NAME")
      ->type_name("NAME=PATH")
      ->allow_extra_args(false);
}

}  // namespace

int cliMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const std::atomic<bool>* interrupt) {
  return cliMain(argc, argv, out, err, interrupt, makeRunExtensions(&out == &std::cout));
}

int cliMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const std::atomic<bool>* interrupt,
            std::vector<std::unique_ptr<RunExtension>> extensions) {
  CLI::App app{"zorsim: the virtual brick. Runs the firmware's program file on a simulated "
               "brick, and builds and reads flash images of the resident file system.",
               "zorsim"};
  app.set_version_flag("--version", std::string("zorsim ") + kVersion);
  app.require_subcommand(1);

  RunArgs ra;
  CLI::App* run = app.add_subcommand("run", "Start a program on the brick: a live panel in a terminal, headless otherwise");
  run->footer(
      "Either PROGRAM [FILES...]: the flash is built from them, the program stored linear first;\n"
      "or --flash IMAGE --program NAME: a 256 KiB image, starting the linear file NAME.\n"
      "Exit status: 0 for a clean run, 1 for bad input, 2 for a strict-mode stop or engine error,\n"
      "130 when interrupted.");
  run->add_option("PROGRAM", ra.program, "Program file (stored linear, named after its base name)")
      ->type_name("");
  run->add_option("FILES", ra.files.files, "More files for the flash, named after their base names")
      ->type_name("");
  addFileOptions(*run, ra.files);
  run->add_option("--flash", ra.flash, "Start from this 256 KiB flash image instead")
      ->type_name("IMAGE");
  run->add_option("--program", ra.programName, "With --flash: the name of the file to start")
      ->type_name("NAME");
  run->add_option("--elf", ra.elf, "The program's ELF file, for symbols in reports")
      ->type_name("ELF");
  run->add_option("--duration", ra.duration,
                  "Simulated seconds to run (0: until the program resets or powers off)")
      ->type_name("SECONDS")
      ->check(secondsValidator());
  run->add_option("--trace", ra.trace, "Write the event trace to FILE")->type_name("FILE");
  run->add_flag("--strict", ra.strict,
                "Stop at the first unmodelled or forbidden access or fault (exit status 2)");
  run->add_flag("--quiet", ra.quiet, "No summary and no access reports, only errors");

  for (auto& e : extensions) e->addOptions(*run);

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

  std::string image, catName;
  CLI::App* list = flash->add_subcommand("list", "List the files of a flash image");
  list->add_option("IMAGE", image, "The flash image")->required()->type_name("");
  CLI::App* cat = flash->add_subcommand("cat", "Write one file's data to standard output");
  cat->add_option("IMAGE", image, "The flash image")->required()->type_name("");
  cat->add_option("NAME", catName, "The file's name")->required()->type_name("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with status 0; every real parse error is bad input.
    return app.exit(e, out, err) == 0 ? exit_code::kOk : exit_code::kBadInput;
  }

  try {
    if (*run) return runCommand(ra, extensions, out, err, interrupt);
    if (*build) return flashBuild(ba, out);
    if (*list) return flashList(image, out);
    if (*cat) return flashCat(image, catName, out);
  } catch (const std::exception& e) {
    err << "zorsim: error: " << e.what() << "\n";
    return exit_code::kBadInput;
  }
  return exit_code::kBadInput;
}

}  // namespace zs
