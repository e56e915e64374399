// What the web view tests drive: the zorsim command as a child process (its web view's
// address read from its output), plain HTTP requests, and a headless Chromium spoken to over
// its DevTools pipe (no port: nothing to collide with when tests run in parallel).
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zs::test {

// The zorsim binary the build made.
std::string zorsimPath();

// `zorsim ARGS...` running as a child process, its standard output and error read into
// memory. Killed (by its own pid) if still running when this goes.
class ZorsimProcess {
 public:
  explicit ZorsimProcess(const std::vector<std::string>& args);
  ~ZorsimProcess();
  ZorsimProcess(const ZorsimProcess&) = delete;
  ZorsimProcess& operator=(const ZorsimProcess&) = delete;

  // Waits for the line "web view: URL" and returns the URL's port; 0 if the process ended
  // (or printed nothing) first.
  int waitForWebPort();
  // Waits for the process to end; its exit status (-1: killed by a signal).
  int wait();
  // Sends it a signal (SIGINT: as Ctrl-C does).
  void signal(int sig);
  // Everything it wrote so far.
  const std::string& out();
  const std::string& err();

 private:
  void pump(int timeoutMs);

  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  int status_ = -2;
};

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string contentType;
};

// One request to 127.0.0.1:port.
HttpReply httpGet(int port, const std::string& path, const httplib::Headers& headers = {});
HttpReply httpPost(int port, const std::string& path, const httplib::Headers& headers = {});
// Any method, no body.
HttpReply httpRequest(int port, const std::string& method, const std::string& path,
                      const httplib::Headers& headers = {});
// The state the web view publishes (GET /api/state), parsed.
nlohmann::json webState(int port);

// Polls `condition` (about every 20 ms of wall time) until it holds; false if it still does
// not after a generous bound, meant only to end a test that would otherwise hang.
bool eventually(const std::function<bool()>& condition);

// A headless Chromium with a page open, controlled through the DevTools protocol on a pipe.
class HeadlessBrowser {
 public:
  // Starts the browser with a fresh profile in `dir`; the page is `width` x `height`.
  explicit HeadlessBrowser(const std::string& dir, int width = 1600, int height = 1000);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // A protocol command on the page's session; the result object (throws on an error reply).
  nlohmann::json command(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  void navigate(const std::string& url);
  // The value of a JavaScript expression in the page (promises awaited).
  nlohmann::json eval(const std::string& expression);
  // A real mouse press at the centre of the element with this id, then its release.
  void press(const std::string& elementId);
  void release(const std::string& elementId);
  // Key down / key up, as a keyboard sends them ("ArrowLeft", "Enter", ...).
  void key(const std::string& key, bool down);
  // The page as PNG bytes.
  std::vector<uint8_t> screenshot();

 private:
  nlohmann::json send(const std::string& method, const nlohmann::json& params, const std::string& session);
  void mouse(const std::string& type, double x, double y);
  std::pair<double, double> centre(const std::string& elementId);

  std::string profile_;
  int pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  std::string buffer_;
  std::string session_;
  int nextId_ = 1;
};

std::vector<uint8_t> decodeBase64(const std::string& text);

}  // namespace zs::test
