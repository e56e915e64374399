#include "front/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "front/gdb_session.h"
#include "front/run.h"

namespace zs {

namespace {

// How long a wait for the debugger sleeps between looks at the interrupt flag (ms).
constexpr int kPollMs = 100;

// ---- the server ----

struct Listen {
  std::string host = "127.0.0.1";
  int port = -1;
};

Listen parseListen(const std::string& spec) {
  Listen l;
  std::string p = spec;
  const auto colon = spec.rfind(':');
  if (colon != std::string::npos) {
    l.host = spec.substr(0, colon);
    p = spec.substr(colon + 1);
    if (l.host.empty()) throw std::runtime_error("--gdb: no address before ':' in '" + spec + "'");
  }
  char* end = nullptr;
  const long v = std::strtol(p.c_str(), &end, 10);
  if (p.empty() || !end || *end || v < 0 || v > 65535)
    throw std::runtime_error("--gdb: expects a port number 0-65535 (0: any free port), or "
                             "ADDRESS:PORT; got '" + spec + "'");
  l.port = static_cast<int>(v);
  return l;
}

// The socket side: one debugger at a time, its bytes to a GdbSession and the session's
// bytes back, polled between slices of the run.
class GdbServer : public RunObserver {
 public:
  GdbServer(int listenFd, std::string where, bool wait)
      : listen_(listenFd), where_(std::move(where)), wait_(wait) {}
  ~GdbServer() override {
    closeClient();
    if (listen_ >= 0) ::close(listen_);
  }

  void onStart(RunContext& ctx) override {
    ctx_ = &ctx;
    ctx.brick.machine().onAbort([this](const AbortInfo& f) {
      if (live()) session_->abortStop(f);
    });
    if (!wait_) return;
    std::cerr << "zorsim: gdb: waiting for a debugger on " << where_ << "\n" << std::flush;
    while (client_ < 0) {
      if (interrupted()) return;
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) > 0) acceptClient();
    }
    serve();
  }

  void onSlice(RunContext&) override {
    // The debugger first: one that has gone makes room for the next.
    while (live() && session_->running() && pollOne(client_, 0)) {
      if (!readMore()) {
        clientGone();
        break;
      }
      if (live() && session_->halted()) {  // a Ctrl-C
        serve();
        return;
      }
    }
    if (!pollOne(listen_, 0)) return;
    if (live()) {
      acceptClient();  // refused
      return;
    }
    if (acceptClient()) serve();
  }

  bool onStop(RunContext&, const RunResult& r) override {
    Machine& m = ctx_->brick.machine();
    if (r.reason == StopReason::Breakpoint) {
      if (!live() || !session_->running()) return true;  // left from a session gone
      session_->debugStopped(m.debugStop());
      serve();
      return true;
    }
    if (!live() || !session_->running()) return false;
    session_->programEnded(r);
    serve();
    return !session_->ended();  // `monitor reset` started the program again: the run goes on
  }

  std::string stopRequest() override { return killed_ ? "killed by the debugger" : std::string(); }

  void onEnd(RunContext&, const RunSummary& s) override {
    if (live()) session_->runEnded(s.ok());
    live();
    closeClient();
  }

 private:
  bool interrupted() const { return ctx_->interrupt && ctx_->interrupt->load(); }

  static bool pollOne(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
  }

  // Whether a debugger is connected; closes the connection of a session that has ended.
  bool live() {
    if (client_ >= 0 && !session_->open()) {
      closeClient();
      if (session_->killed()) killed_ = true;
      if (session_->detached() && !ctx_->quiet)
        std::cerr << "zorsim: gdb: debugger detached, the brick runs on\n" << std::flush;
    }
    return client_ >= 0;
  }

  bool acceptClient() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return false;
    if (client_ >= 0) {  // one debugger at a time
      ::close(fd);
      std::cerr << "zorsim: gdb: refused a second debugger (one is attached)\n" << std::flush;
      return false;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    session_ = std::make_unique<GdbSession>(*ctx_,
                                            [this](const std::string& s) { return sendRaw(s); });
    if (!ctx_->quiet) std::cerr << "zorsim: gdb: debugger attached\n" << std::flush;
    return true;
  }

  void refuseOthers() {
    if (pollOne(listen_, 0)) acceptClient();
  }

  void closeClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  // The debugger went away: the brick runs on by itself.
  void clientGone() {
    session_->hangUp();
    live();
  }

  // Reads what is there into the session; false when the connection is closed or broken.
  bool readMore() {
    char buf[4096];
    const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    session_->receive(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool sendRaw(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(client_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The command loop while the debugger holds the brick. Returns when it resumes the brick,
  // detaches, goes away, or the run is interrupted.
  void serve() {
    if (live()) session_->answerWaiting();
    while (live() && session_->halted()) {
      if (interrupted()) {
        session_->letRun();  // the run ends after this slice
        return;
      }
      refuseOthers();
      if (!pollOne(client_, kPollMs)) continue;
      if (!readMore()) {
        clientGone();
        return;
      }
    }
  }

  int listen_;
  std::string where_;
  bool wait_;
  RunContext* ctx_ = nullptr;
  int client_ = -1;
  std::unique_ptr<GdbSession> session_;  // the debugger's (the last one's, once it has gone)
  bool killed_ = false;
};

class GdbExtension : public RunExtension {
 public:
  ~GdbExtension() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void addOptions(CLI::App& app) override {
    app.add_option("--gdb", spec_,
                   "Serve the GDB remote protocol on PORT (127.0.0.1) or ADDRESS:PORT; 0 takes "
                   "a free port, printed")
        ->type_name("[ADDR:]PORT");
    app.add_flag("--gdb-wait", wait_,
                 "With --gdb: wait for the debugger before the first instruction");
  }

  // Binds here, before anything is built, so a busy port is an error before the run.
  void validate() override {
    if (spec_.empty()) {
      if (wait_) throw std::runtime_error("--gdb-wait goes with --gdb PORT");
      return;
    }
    const Listen l = parseListen(spec_);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(l.host.c_str(), nullptr, &hints, &res) != 0 || !res)
      throw std::runtime_error("--gdb: cannot find the address '" + l.host + "'");
    sockaddr_in sa{};
    std::memcpy(&sa, res->ai_addr, sizeof sa);
    ::freeaddrinfo(res);
    sa.sin_port = htons(static_cast<uint16_t>(l.port));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("--gdb: cannot open a socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 2) != 0) {
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("--gdb: cannot listen on " + std::string(ip) + ":" +
                               std::to_string(l.port) + ": " + std::strerror(e));
    }
    socklen_t sl = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    where_ = std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
    if (!wait_) std::cerr << "zorsim: gdb: listening on " << where_ << "\n" << std::flush;
  }

  std::unique_ptr<RunObserver> attach(RunContext&) override {
    if (fd_ < 0) return nullptr;
    const int fd = fd_;
    fd_ = -1;
    return std::make_unique<GdbServer>(fd, where_, wait_);
  }

 private:
  std::string spec_;
  bool wait_ = false;
  int fd_ = -1;
  std::string where_;
};

}  // namespace

std::unique_ptr<RunExtension> makeGdbExtension() { return std::make_unique<GdbExtension>(); }

}  // namespace zs
