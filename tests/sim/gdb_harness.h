// Tests of the GDB server: `zorsim run` in the background with its output in files of the
// test's directory, and a raw remote-protocol client.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_dir.h"

extern char** environ;

namespace zs::test::gdb {

inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `zorsim run ARGS` in the background; its output in testDir() + tag + ".out" / ".err".
class Zorsim {
 public:
  Zorsim(std::vector<std::string> args, const std::string& tag = "zorsim")
      : dir_(testDir() + tag) {
    args.insert(args.begin(), {ZORSIM_PATH, "run"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, ZORSIM_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Zorsim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The port from "zorsim: gdb: waiting for a debugger on 127.0.0.1:PORT" (or "listening").
  int port() {
    const std::regex re("on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 600; ++i) {  // a guard, not a measurement: at most a minute
      std::smatch m;
      const std::string e = err();
      if (std::regex_search(e, m, re)) return std::stoi(m[1]);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "zorsim ended before listening: " << e;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "zorsim printed no port";
    return -1;
  }

  // Waits for the end; the exit status.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string out() const { return fileText(dir_ + ".out"); }
  std::string err() const { return fileText(dir_ + ".err"); }
  const std::string& prefix() const { return dir_; }

 private:
  std::string dir_;  // the path prefix of its files
  pid_t pid_ = -1;
};

// A raw GDB remote-protocol client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};  // a guard against a hang, not a measurement
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { close(); }
  bool connected() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void sendRaw(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  static std::string frame(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) sum += static_cast<unsigned char>(c);
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + body + "#" + cs;
  }
  // Reads until `n` bytes have come or the peer closed; what came.
  std::string read(std::size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      const ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  }
  // Reads one acknowledged answer: "+" then "$...#xx"; returns the body ("<closed>" if none).
  std::string answer() {
    std::string got;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      got += c;
      const auto h = got.find('#');
      if (got.find('$') != std::string::npos && h != std::string::npos && got.size() >= h + 3) {
        const auto d = got.find('$');
        return got.substr(d + 1, h - d - 1);
      }
    }
    return "<closed>";
  }
  std::string ask(const std::string& body) {
    sendRaw(frame(body));
    return answer();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace zs::test::gdb
