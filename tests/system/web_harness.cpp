/*
 * Runs the simulator and a headless Chromium as child processes and gives the tests ways to drive
 * both. The simulator's output is collected through non-blocking pipes, while its web view is
 * reached with separate HTTP requests on the port it prints. The browser is driven by JSON
 * messages over a pipe pair: navigation, scripts, mouse, keys and screenshots all end in one send
 * that blocks until the matching reply. The port must be read from the simulator's output before a
 * request or navigation can be made. Waits are bounded by deadlines, and both destructors reap
 * their child.
 */
#include "web_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

namespace zs::test {

namespace {

using Clock = std::chrono::steady_clock;
// Only a guard against a test that would hang: conditions are about simulated time.
constexpr auto kGiveUp = std::chrono::seconds(90);

// The result points into the strings of args, so args must outlive it and stay unmodified until
// exec. The closing null is the end mark that the exec calls require.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Needs a non-blocking descriptor: an empty pipe then gives -1 and ends the loop, as end of file
// does with 0. On a blocking one it would hang as soon as the child fell silent.
void drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

std::string chromiumPath() {
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"})
    if (access(p, X_OK) == 0) return p;
  // A bare name works because the browser is started with execvp, which searches PATH.
  return "chromium";
}

}  // namespace

std::string zorsimPath() { return ZORSIM_PATH; }

// The condition runs repeatedly, about every 20 ms, so one with side effects, such as stepping the
// run, has them on each try. An exception from it passes straight through.
bool eventually(const std::function<bool()>& condition) {
  const auto end = Clock::now() + kGiveUp;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// ---- zorsim as a child ----

ZorsimProcess::ZorsimProcess(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> all = {zorsimPath()};
  all.insert(all.end(), args.begin(), args.end());
  // Built before the fork, so the child only has to make system calls until exec.
  std::vector<char*> argv = argvOf(all);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copy, so these survive exec while the original pipe ends
    // close.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    execv(argv[0], argv.data());
    // _exit rather than exit: the child must not run the test process's exit handlers or flush its
    // copied stdio buffers. 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent drops its write ends, otherwise the read ends would never reach end of file after
  // the child exits.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

ZorsimProcess::~ZorsimProcess() {
  // A status of -2 means the child has not been reaped yet. Once it has been, its pid may belong
  // to another process and must not be signalled.
  if (status_ == -2 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Waits up to timeoutMs for output, then empties both pipes whichever one woke it. Reading both
// keeps the child from blocking on a full pipe; poll's result can be ignored because drain copes
// with nothing to read.
void ZorsimProcess::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  poll(fds, 2, timeoutMs);
  drain(outFd_, out_);
  drain(errFd_, err_);
}

int ZorsimProcess::waitForWebPort() {
  // The slash after the digits makes sure the whole port has arrived: if output stops at "80" of
  // "8080/", nothing matches until the rest is in.
  static const std::regex line("web view: http://127\\.0\\.0\\.1:([0-9]+)/");
  const auto end = Clock::now() + kGiveUp;
  while (Clock::now() < end) {
    pump(50);
    std::smatch m;
    if (std::regex_search(out_, m, line)) return std::stoi(m[1]);
    // Tested after the search, so when the child has just been reaped its last output is searched
    // once more before giving up with 0.
    if (status_ != -2) return 0;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // An exit code is kept as it is; death by a signal becomes -1. The pump that follows
      // collects what the child wrote just before it ended.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pump(0);
    }
  }
  return 0;
}

// Keeps pumping while it waits, so a child with much to print can finish. The status is
// remembered, so further calls return it at once. A child still running at the deadline is killed
// and reported as -1.
int ZorsimProcess::wait() {
  if (status_ != -2) return status_;
  const auto end = Clock::now() + kGiveUp;
  while (Clock::now() < end) {
    pump(50);
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pump(0);
      return status_;
    }
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  status_ = -1;
  return status_;
}

void ZorsimProcess::signal(int sig) {
  if (status_ == -2 && pid_ > 0) kill(pid_, sig);
}

// Refreshes the text only while the child is unreaped; reaping already did a last pump. The
// reference is to the growing buffer, so later calls may change what it shows.
const std::string& ZorsimProcess::out() {
  if (status_ == -2) pump(0);
  return out_;
}
const std::string& ZorsimProcess::err() {
  if (status_ == -2) pump(0);
  return err_;
}

// ---- HTTP ----

namespace {

HttpReply reply(const httplib::Result& r) {
  HttpReply h;
  // Without any HTTP answer, as on a refused connection or a timeout, the reply keeps its default
  // values.
  if (!r) return h;
  h.status = r->status;
  h.body = r->body;
  h.contentType = r->get_header_value("Content-Type");
  return h;
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c;
}

}  // namespace

HttpReply httpGet(int port, const std::string& path, const httplib::Headers& headers) {
  httplib::Client c = client(port);
  return reply(c.Get(path, headers));
}

HttpReply httpPost(int port, const std::string& path, const httplib::Headers& headers) {
  httplib::Client c = client(port);
  return reply(c.Post(path, headers, "", "text/plain"));
}

HttpReply httpRequest(int port, const std::string& method, const std::string& path,
                      const httplib::Headers& headers) {
  if (method == "GET") return httpGet(port, path, headers);
  if (method == "POST") return httpPost(port, path, headers);
  httplib::Client c = client(port);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  // States explicitly that the request has no body.
  if (method != "OPTIONS") req.set_header("Content-Length", "0");
  return reply(c.send(req));
}

// Gives null for any status but 200 and a discarded value for a body that is not JSON. Neither is
// an object, so callers can test is_object() during a poll instead of catching exceptions.
nlohmann::json webState(int port) {
  const HttpReply r = httpGet(port, "/api/state");
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Characters outside the alphabet, including "=" padding, are skipped, and leftover bits are
// dropped. For "TWE=", T and W (19, 22) make 12 bits: the top 8 give 77 and 4 stay. E (4) makes
// 10: the next 8 give 97, and the last 2 are never written.
std::vector<uint8_t> decodeBase64(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low 8 bits, so older bits still in acc do no harm.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// ---- the browser ----

HeadlessBrowser::HeadlessBrowser(const std::string& dir, int width, int height)
    : profile_(dir + "profile") {
  int in[2], out[2];  // in: we write, the browser reads (its fd 3); out: the other way (fd 4)
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {chromiumPath(),
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_,
                                   "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                   "about:blank"};
  // Chromium refuses to start as root with its sandbox on. The flag goes in behind the program
  // path, which must stay first.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  std::vector<char*> argv = argvOf(args);
  const std::string log = dir + "chromium.log";
  pid_ = fork();
  if (pid_ == 0) {
    // fds 3 and 4 are the protocol pipe; everything else stays closed (O_CLOEXEC).
    const int a = dup(in[0]), b = dup(out[1]);
    // Both ends were copied first because they may themselves be 3 or 4, and this dup2 would then
    // close one still needed.
    dup2(a, 3);
    dup2(b, 4);
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (logFd >= 0) {
      dup2(logFd, STDOUT_FILENO);
      dup2(logFd, STDERR_FILENO);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toBrowser_ = in[1];
  fromBrowser_ = out[0];

  // One page, its own session.
  const nlohmann::json targets = send("Target.getTargets", nlohmann::json::object(), "");
  std::string target;
  for (const auto& t : targets["targetInfos"])
    if (t["type"] == "page") target = t["targetId"];
  if (target.empty())
    target = send("Target.createTarget", {{"url", "about:blank"}}, "")["targetId"];
  // With flatten, page messages travel over this same pipe and are told apart by their sessionId.
  session_ = send("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "")["sessionId"];
  // A scale factor of 1 makes one CSS pixel one screenshot pixel, whatever the display.
  command("Emulation.setDeviceMetricsOverride",
          {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

HeadlessBrowser::~HeadlessBrowser() {
  if (toBrowser_ >= 0) {
    // A browser that has already gone makes send throw, which must not leave a destructor.
    try {
      send("Browser.close", nlohmann::json::object(), "");
    } catch (const std::exception&) {
    }
    close(toBrowser_);
  }
  if (fromBrowser_ >= 0) close(fromBrowser_);
  if (pid_ > 0) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The profile is tens of megabytes: only the log stays.
  std::error_code ignored;
  // Done after the browser has been reaped, so it can no longer write into the directory.
  std::filesystem::remove_all(profile_, ignored);
}

// Messages in both directions are JSON ended by a zero byte. An empty session addresses the
// browser itself, otherwise the attached page. Replies are matched by id, and a protocol error, a
// closed pipe or a missed deadline throws.
nlohmann::json HeadlessBrowser::send(const std::string& method, const nlohmann::json& params,
                                     const std::string& session) {
  const int id = nextId_++;
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump();
  text.push_back('\0');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(toBrowser_, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("the browser is gone (" + method + ")");
    done += static_cast<std::size_t>(n);
  }
  const auto end = Clock::now() + kGiveUp;
  for (;;) {
    std::size_t zero;
    // One read may bring several messages or part of one; an unfinished tail stays in buffer_ for
    // the next read or the next call.
    while ((zero = buffer_.find('\0')) != std::string::npos) {
      const nlohmann::json in = nlohmann::json::parse(buffer_.substr(0, zero), nullptr, false);
      buffer_.erase(0, zero + 1);
      if (!in.is_object() || !in.contains("id") || in["id"] != id) continue;  // events, others
      if (in.contains("error")) throw std::runtime_error(method + ": " + in["error"].dump());
      return in.value("result", nlohmann::json::object());
    }
    if (Clock::now() > end) throw std::runtime_error("the browser does not answer " + method);
    pollfd p{fromBrowser_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the browser closed its pipe (" + method + ")");
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json HeadlessBrowser::command(const std::string& method, const nlohmann::json& params) {
  return send(method, params, session_);
}

void HeadlessBrowser::navigate(const std::string& url) {
  command("Page.navigate", {{"url", url}});
}

// A promise is awaited and its value returned, so a script can wait for work in the page. A script
// error throws; a result without a value, such as undefined, comes back as null.
nlohmann::json HeadlessBrowser::eval(const std::string& expression) {
  const nlohmann::json r = command(
      "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (r.contains("exceptionDetails"))
    throw std::runtime_error("page script failed: " + r["exceptionDetails"].dump());
  return r["result"].value("value", nlohmann::json());
}

// Gives viewport coordinates, as the mouse events need: a box at x 10 with width 40 gives 30. The
// id is pasted into the script, so it must hold no quote. An unknown id fails in the page and so
// throws.
std::pair<double, double> HeadlessBrowser::centre(const std::string& elementId) {
  const nlohmann::json r = eval("(() => { const r = document.getElementById('" + elementId +
                                "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  return {r[0].get<double>(), r[1].get<double>()};
}

void HeadlessBrowser::mouse(const std::string& type, double x, double y) {
  command("Input.dispatchMouseEvent", {{"type", type},
                                       {"x", x},
                                       {"y", y},
                                       {"button", "left"},
                                       {"buttons", type == "mousePressed" ? 1 : 0},
                                       {"clickCount", 1}});
}

void HeadlessBrowser::press(const std::string& elementId) {
  const auto [x, y] = centre(elementId);
  mouse("mouseMoved", x, y);
  mouse("mousePressed", x, y);
}

// The centre is measured again, since the layout may have shifted since the press.
void HeadlessBrowser::release(const std::string& elementId) {
  const auto [x, y] = centre(elementId);
  mouse("mouseReleased", x, y);
}

// The name serves as both key and code, which suits named keys where the two are equal. The
// virtual key codes let the browser perform its own actions, such as moving a focused slider on
// Home or an arrow.
void HeadlessBrowser::key(const std::string& key, bool down) {
  nlohmann::json p = {{"type", down ? "keyDown" : "keyUp"}, {"key", key}, {"code", key}};
  if (key == "Enter") p["windowsVirtualKeyCode"] = 13;
  if (key == "ArrowLeft") p["windowsVirtualKeyCode"] = 37;
  if (key == "ArrowRight") p["windowsVirtualKeyCode"] = 39;
  if (key == "Escape") p["windowsVirtualKeyCode"] = 27;
  if (key == "Backspace") p["windowsVirtualKeyCode"] = 8;
  if (key == "Home") p["windowsVirtualKeyCode"] = 36;
  if (key == "End") p["windowsVirtualKeyCode"] = 35;
  if (key == "PageUp") p["windowsVirtualKeyCode"] = 33;
  if (key == "PageDown") p["windowsVirtualKeyCode"] = 34;
  command("Input.dispatchKeyEvent", p);
}

std::vector<uint8_t> HeadlessBrowser::screenshot() {
  const nlohmann::json r = command("Page.captureScreenshot", {{"format", "png"}});
  return decodeBase64(r["data"].get<std::string>());
}

}  // namespace zs::test
