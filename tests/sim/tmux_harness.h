// Drives a program in a real terminal: a tmux server of the test's own (its socket in the
// test's directory), one window of a given size, keys sent and the pane read back.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_dir.h"

namespace zs::test {

// A word for sh, in single quotes.
inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a command line with sh; its standard output, and its exit status in `status`.
inline std::string shellOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + command);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class Tmux {
 public:
  // Starts `command` (run by sh) in a detached window of columns x rows, in `dir`. The pane
  // stays after the command ends, so its last output can be read.
  Tmux(unsigned columns, unsigned rows, const std::string& command, const std::string& dir)
      : dir_(dir) {
    const std::string conf = dir + "tmux.conf";
    std::ofstream(conf) << "set -g status off\nset -g remain-on-exit on\nset -g history-limit 2000\n"
                           "set -g default-terminal xterm-256color\n";
    int st = 0;
    shellOutput("export LANG=C.UTF-8 LC_ALL=C.UTF-8; " + tmux() +
                    " -f " + shellQuote(conf) + " new-session -d -c " + shellQuote(dir) + " -x " + std::to_string(columns) +
                    " -y " + std::to_string(rows) + " " + shellQuote(command) + " 2>&1",
                &st);
    if (st != 0) throw std::runtime_error("tmux did not start (is tmux installed?)");
  }
  ~Tmux() { shellOutput(tmux() + " kill-server 2>/dev/null"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // The visible pane, one string per row, trailing spaces dropped.
  std::string capture() const { return shellOutput(tmux() + " capture-pane -p"); }
  // The pane with its history above (what scrolled off the normal screen).
  std::string captureAll() const { return shellOutput(tmux() + " capture-pane -p -S -2000"); }
  // send-keys with tmux key names ("Left", "C-z", "Enter") or literal text (literal = true).
  void keys(const std::vector<std::string>& keys, bool literal = false) const {
    std::string cmd = tmux() + " send-keys" + (literal ? " -l" : "");
    for (const std::string& k : keys) cmd += " " + shellQuote(k);
    shellOutput(cmd);
  }
  void resize(unsigned columns, unsigned rows) const {
    shellOutput(tmux() + " resize-window -x " + std::to_string(columns) + " -y " +
                std::to_string(rows));
  }
  // A format of tmux's about the pane, e.g. "#{alternate_on}".
  std::string format(const std::string& f) const {
    std::string s = shellOutput(tmux() + " display-message -p " + shellQuote(f));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Waits until the pane matches `pattern` (ECMAScript, searched anywhere); returns the pane.
  // Gives up after `seconds` of wall time: a program that never gets there fails the test.
  std::string waitFor(const std::string& pattern, double seconds = 60, bool all = false) const {
    const std::regex re(pattern);
    return waitUntil([&](const std::string& pane) { return std::regex_search(pane, re); },
                     "/" + pattern + "/", seconds, all);
  }
  // The same for any condition on the pane; `what` names it in the failure.
  template <typename Condition>
  std::string waitUntil(Condition holds, const std::string& what, double seconds = 60,
                        bool all = false) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string pane;
    for (;;) {
      pane = all ? captureAll() : capture();
      if (holds(pane)) return pane;
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the pane never showed " << what << "; it shows:\n" << pane;
    return pane;
  }

 private:
  // The socket is named relative to the test's directory: a socket's path has a short limit.
  std::string tmux() const { return "cd " + shellQuote(dir_) + " && tmux -u -S ./tmux"; }
  std::string dir_;
};

}  // namespace zs::test
