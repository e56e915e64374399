/*
 * Writes a regular target through a temporary file next to it and renames that over the target on
 * commit, so the target changes whole or not at all. RunOutputs checks a path against the run's
 * inputs and earlier outputs before it constructs the OutputFile. The stream is opened on first
 * use and writes through FdBuf, which keeps the first write error for commit() to report. A
 * process-wide table holds the pending temporary paths, so that removeUnfinishedOutputs() can
 * unlink them without reaching the OutputFile objects.
 */
#include "front/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace zs {

namespace {

// Temporary files of outputs not yet committed, for removeUnfinishedOutputs(). Plain C
// strings in a fixed table, so that a signal handler can walk it.
constexpr int kSlots = 64;
std::atomic<char*> unfinished[kSlots];

// Claims the first empty slot by compare-and-exchange, so two threads cannot take the same one.
// The table owns the copied path until forget() frees it.
int remember(const std::string& path) {
  char* copy = strdup(path.c_str());
  for (int i = 0; i < kSlots; ++i) {
    char* expected = nullptr;
    if (unfinished[i].compare_exchange_strong(expected, copy)) return i;
  }
  std::free(copy);  // table full: this one is not removed on a signal
  return -1;
}

void forget(int slot) {
  if (slot < 0) return;
  std::free(unfinished[slot].exchange(nullptr));
}

// mkstemp creates files with mode 0600, so the usual mode is worked out here: a mask of 022 gives
// 0666 & ~022 = 0644. The mask can only be read by setting it, hence the immediate restore; the
// static does this once per process.
mode_t creationMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::runtime_error cannotWrite(const std::string& what, const std::string& path,
                               const std::string& why) {
  return std::runtime_error((what.empty() ? "" : what + ": ") + "cannot write '" + path +
                            "': " + why);
}

std::string errnoText(int e, const char* otherwise) { return e ? std::strerror(e) : otherwise; }

// Makes spellings such as "out.vcd" and "./out.vcd" compare equal even before the file exists. If
// resolving links fails, the path is only tidied as text.
std::string absoluteResolved(const std::string& p) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::weakly_canonical(std::filesystem::absolute(p), ec);
  if (ec) a = std::filesystem::absolute(p, ec).lexically_normal();
  return a.string();
}

}  // namespace

// A stream buffer over a file descriptor that keeps the cause of the first failed write.
class OutputFile::FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd), buf_(1 << 16) { setp(buf_.data(), buf_.data() + buf_.size()); }
  ~FdBuf() override { close(); }

  // Writes what is buffered and closes; false (see error()) if anything was not written.
  bool close() {
    // A repeated close gives the same verdict as the first, so the destructor may follow an
    // explicit close().
    if (fd_ < 0) return error_ == 0;
    drain();
    if (::close(fd_) != 0 && !error_) error_ = errno;
    fd_ = -1;
    return error_ == 0;
  }
  int error() const { return error_; }

 protected:
  // Called when the buffer is full: it is emptied first, which makes room for c. Any value other
  // than eof means success, hence the 0 when there is no character to store.
  int overflow(int c) override {
    if (!drain()) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return c == traits_type::eof() ? 0 : c;
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  // Loops because write() may take only part of the data. An interrupted call is retried, and a
  // return of 0 counts as EIO so the loop cannot spin. The first error sticks: later calls write
  // nothing and fail, and the buffer is emptied either way.
  bool drain() {
    const char* p = pbase();
    while (p < pptr() && !error_ && fd_ >= 0) {
      const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error_ = n < 0 ? errno : EIO;
      else p += n;
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return error_ == 0;
  }

  int fd_;
  std::vector<char> buf_;
  int error_ = 0;
};

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
  // Device and inode together also match hard links and symbolic links to one file.
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return false;
  return absoluteResolved(a) == absoluteResolved(b);
}

void removeUnfinishedOutputs() {
  for (auto& slot : unfinished) {
    if (char* p = slot.load()) ::unlink(p);
  }
}

OutputFile::OutputFile(const std::string& target, const std::string& what)
    : target_(target), what_(what) {
  if (target.empty()) throw std::runtime_error(what + ": the file name is empty");
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw cannotWrite(what, target, "it is a directory");
    if (!S_ISREG(st.st_mode)) {
      // Opened at once and written in place; temp_ is the target itself here, so discard() must
      // not unlink it.
      special_ = true;
      temp_ = target;
      const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) throw cannotWrite(what, target, errnoText(errno, "cannot open"));
      open(fd);
      return;
    }
    // rename() needs rights on the directory only, so without this test a write-protected target
    // would be replaced.
    if (::access(target.c_str(), W_OK) != 0) throw cannotWrite(what, target, errnoText(errno, "not writable"));
  }
  // The same directory keeps both names on one file system, which rename() requires.
  std::string tmpl = target + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw cannotWrite(what, target, errnoText(errno, "cannot create a file beside it"));
  ::fchmod(fd, creationMode());
  ::close(fd);
  temp_ = name.data();
  slot_ = remember(temp_);
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::open(int fd) {
  buf_ = std::make_unique<FdBuf>(fd);
  stream_ = std::make_unique<std::ostream>(buf_.get());
}

// Opening late leaves the temporary file to writers that use tempPath() when no stream is asked
// for.
std::ostream& OutputFile::stream() {
  if (!stream_) {
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      // Nothing can be written: the stream fails, and commit() says why.
      openError_ = errno;
      stream_ = std::make_unique<std::ostream>(nullptr);
      stream_->setstate(std::ios::badbit);
    } else {
      open(fd);
    }
  }
  return *stream_;
}

void OutputFile::discard() {
  if (committed_) return;
  committed_ = true;  // nothing more happens to this output
  // The stream points at the buffer, so it goes first.
  stream_.reset();
  buf_.reset();
  if (!special_ && !temp_.empty()) ::unlink(temp_.c_str());
  forget(slot_);
  slot_ = -1;
}

void OutputFile::commit() {
  if (committed_) return;
  std::string failure;
  if (openError_) failure = errnoText(openError_, "cannot open");
  // Closing flushes the last buffered bytes, so it must come before the rename; otherwise a short
  // file could take the target's name.
  if (buf_ && !buf_->close()) failure = errnoText(buf_->error(), "write error");
  if (failure.empty() && !special_ && ::rename(temp_.c_str(), target_.c_str()) != 0)
    failure = errnoText(errno, "cannot rename into place");
  if (!failure.empty()) {
    discard();
    throw cannotWrite(what_, target_, failure);
  }
  committed_ = true;
  stream_.reset();
  buf_.reset();
  forget(slot_);
  slot_ = -1;
}

void RunOutputs::addInput(const std::string& path, const std::string& role) {
  if (!path.empty()) inputs_.push_back({path, role});
}

void RunOutputs::check(const std::string& path, const std::string& option) {
  if (path == "-")
    throw std::runtime_error(option + " '-': this output cannot go to standard output; give a file "
                             "(./- for a file named '-')");
  for (const Named& in : inputs_) {
    if (sameFile(path, in.path))
      throw std::runtime_error(option + " '" + path + "' is " + in.what + " ('" + in.path +
                               "'): it would be overwritten; give another file");
  }
  struct stat st {};
  // Special files are exempt only from the comparison with other outputs; the inputs were compared
  // above.
  const bool special = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  for (const Named& out : outputs_) {
    if (!special && sameFile(path, out.path))
      throw std::runtime_error(option + " '" + path + "' is also the file of " + out.what +
                               ": give each output a file of its own");
  }
}

std::unique_ptr<OutputFile> RunOutputs::open(const std::string& path, const std::string& option) {
  check(path, option);
  auto f = std::make_unique<OutputFile>(path, option);
  // Recorded only after construction succeeded, and kept after commit or discard, so the path
  // stays taken for the life of this object.
  outputs_.push_back({path, option});
  return f;
}

}  // namespace zs
