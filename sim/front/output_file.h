// Output files of a run, written so that they cannot hurt.
//
// RunOutputs knows the run's inputs (the program, the ELF, a flash image, the stored files) and
// hands out its outputs. Every output is opened before the run starts, so a path that cannot be
// written, that names an input of the run or that another output already uses is one clear
// error before anything has run:
//
//     RunOutputs files;
//     files.addInput(programPath);
//     std::unique_ptr<OutputFile> vcd = files.open(vcdPath, "--vcd");   // throws on a bad path
//     ... run, writing to vcd->stream() (or to vcd->tempPath() by name) ...
//     vcd->commit();                                                    // throws on a write error
//
// An OutputFile writes into a temporary file beside its target ("<target>.tmp-XXXXXX") and
// renames it over the target only in commit(). Readers never see a half-written file under the
// target's name; two runs writing the same target each replace it whole (the last commit wins,
// nothing interleaves); a run that fails before commit() leaves the target as it was and removes
// its temporary file. A target that exists and is not a regular file (/dev/null, a pipe, a
// terminal) is written in place: there is nothing to replace.
#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zs {

class OutputFile {
 public:
  // Creates the temporary file (or opens a special file). `what` names the output in messages
  // ("--trace"); throws std::runtime_error "WHAT: cannot write 'PATH': why".
  OutputFile(const std::string& target, const std::string& what);
  // Not committed: the temporary file is removed, the target stays as it was.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& target() const { return target_; }
  // Where the data goes until commit(): for writers that open files by name. Write it
  // completely (and close it) before commit().
  const std::string& tempPath() const { return temp_; }
  // The same file as a buffered stream, opened on first use.
  std::ostream& stream();

  // Flushes and closes the stream, then renames the temporary file into place. Throws
  // std::runtime_error naming the target when anything was not written (the temporary file is
  // removed, the target untouched). Once committed, further calls do nothing.
  void commit();
  bool committed() const { return committed_; }
  // Gives up: removes the temporary file, leaves the target as it was.
  void discard();

 private:
  class FdBuf;
  void open(int fd);

  std::string target_, what_, temp_;
  bool special_ = false;  // written in place
  bool committed_ = false;
  std::unique_ptr<FdBuf> buf_;
  std::unique_ptr<std::ostream> stream_;
  int openError_ = 0;
  int slot_ = -1;  // in the table of unfinished outputs
};

class RunOutputs {
 public:
  // A file the run reads. A missing path is accepted (reading it reports the error later).
  void addInput(const std::string& path, const std::string& role = "an input");
  // Opens an output (see OutputFile). Throws std::runtime_error when `path` is an input of the
  // run, the path of an output already opened (special files such as /dev/null excepted), "-"
  // (which a user means as standard output: an output that can go there handles "-" itself),
  // or cannot be written. `option` names the output in messages ("--png").
  std::unique_ptr<OutputFile> open(const std::string& path, const std::string& option);
  // The same checks without opening: for outputs that something else writes.
  void check(const std::string& path, const std::string& option);

 private:
  struct Named {
    std::string path, what;
  };
  std::vector<Named> inputs_, outputs_;
};

// Whether two paths name one file: the same inode when both exist, otherwise the same
// absolute path once symbolic links in the existing part are resolved.
bool sameFile(const std::string& a, const std::string& b);

// Removes the temporary files of outputs not yet committed. Safe to call from a signal
// handler (a second Ctrl-C, SIGTERM) right before the process dies.
void removeUnfinishedOutputs();

}  // namespace zs
