/*
 * Serves the web view over HTTP on the loopback address and keeps the run and the request threads
 * apart through one shared block guarded by a mutex. The run pushes snapshots, events, sound and
 * the end into that block, and live streams woken by a condition variable copy them out as
 * server-sent events. In the other direction a request passes checks of host, path, method, origin
 * and parameters before it becomes a queued command for the run to collect. A failed check is
 * thrown and turned into a status and a line of text in one place. The constructor binds, start()
 * listens, and finish() has to come before stop() for live views to get their last message.
 */
#include "front/web_server.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "front/png.h"
#include "front/web_assets.h"

namespace zs {

// The position is the button's index in both directions: dispatch() searches the table for a name,
// and web_view.cpp indexes it with the coprocessor's button value. Reordering it would change
// which button is pressed.
const char* const kWebButtonNames[5] = {"none", "ok", "cancel", "left", "right"};

namespace {

// Events kept for views that connect later (the oldest are dropped first).
constexpr std::size_t kMaxEvents = 500;
// Sound chunks kept for a live view that lags behind (older ones are lost to it).
constexpr std::size_t kMaxAudioChunks = 16;
// Request threads: each live view holds one for as long as it is connected.
constexpr std::size_t kThreads = 16;
// How long a live stream waits for news before it sends a keep-alive comment.
constexpr auto kStreamIdle = std::chrono::seconds(10);
// How long finish() waits for the live views to be sent the end.
constexpr auto kFinishWait = std::chrono::milliseconds(1500);

// A request the page should not have sent: answered with its status and this message.
struct BadRequest {
  int status;
  // Sent between "zorsim: " and a newline that handle() adds, so it carries neither.
  std::string message;
};

// The comparison is case-sensitive: "a.png" is an image, "a.PNG" falls through to the generic
// binary type.
const char* mimeType(const std::string& name) {
  auto ends = [&](const char* ext) {
    const std::size_t n = std::strlen(ext);
    // The size test comes first because name.size() - n would wrap around for a name shorter than
    // the suffix.
    return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// A part of the request quoted in a message: cut to `max` bytes, control characters shown as
// '?', so that the message stays one short line whatever was sent.
std::string shown(const std::string& s, std::size_t max = 40) {
  std::string q = s.substr(0, max);
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and the parts of
  // a UTF-8 character would turn into '?'.
  for (char& c : q)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return q;
}

// A whole decimal integer within [lo, hi], nothing else.
long integerParam(const std::string& name, const std::string& v, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  // Digits after an optional minus, at most 12 characters; strtol alone would also take leading
  // spaces and a plus sign. v[0] is read only once v is known not to be empty.
  const bool plain = !v.empty() && v.size() <= 12 &&
                     v.find_first_not_of("0123456789", v[0] == '-' ? 1 : 0) == std::string::npos;
  // end is set only if strtol ran, so the condition below must test plain before it reads *end. A
  // lone "-" passes the character test, but strtol converts nothing and leaves end on the '-',
  // which *end then catches. Twelve digits can overflow a 32-bit long, which errno reports.
  const long n = plain ? std::strtol(v.c_str(), &end, 10) : 0;
  if (!plain || errno != 0 || *end != '\0' || n < lo || n > hi)
    throw BadRequest{400, name + " expects a whole number from " + std::to_string(lo) + " to " +
                              std::to_string(hi) + ", got '" + shown(v) + "'"};
  return n;
}

// A finite decimal number within [lo, hi].
double numberParam(const std::string& name, const std::string& v, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  // end stays null when the text is empty or longer than 24 characters, so the condition below
  // tests both before it reaches *end.
  const double d = v.empty() || v.size() > 24 ? 0 : std::strtod(v.c_str(), &end);
  // Shuts out forms strtod would take, such as "inf", "nan", hexadecimal and leading spaces.
  // Allowed characters in the wrong place are left to *end: "1-2" converts as 1 and stops at the
  // minus.
  const bool plain = !v.empty() && v.find_first_not_of("0123456789.-+eE") == std::string::npos;
  if (v.empty() || v.size() > 24 || !plain || errno != 0 || *end != '\0' || !std::isfinite(d) ||
      d < lo || d > hi) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", lo, hi);
    throw BadRequest{400, name + " expects a number from " + range + ", got '" + shown(v) +
                              "'"};
  }
  return d;
}

// The request's parameters: exactly the names allowed, each once.
std::map<std::string, std::string> params(const httplib::Request& req,
                                          const std::set<std::string>& allowed) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.params) {
    if (!allowed.count(k)) throw BadRequest{400, "unknown parameter '" + shown(k) + "'"};
    // The library's parameter map can hold one name several times, so a repeat shows up here as a
    // failed emplace instead of silently losing a value.
    if (!out.emplace(k, v).second)
      throw BadRequest{400, "parameter '" + shown(k) + "' given twice"};
  }
  // Each allowed name is also required. Once this loop has passed, callers can write p["name"]
  // without the risk of creating an empty entry.
  for (const std::string& k : allowed)
    if (!out.count(k)) throw BadRequest{400, "missing parameter '" + k + "'"};
  return out;
}

// The message of an error the library answers by itself (a request it cannot read, a method
// without a route); an answer with a message of its own keeps it.
void errorPage(const httplib::Request& req, httplib::Response& res) {
  // Refusals written by handle() come through here too, as their status is 400 or more; their body
  // marks them as already explained.
  if (!res.body.empty()) return;
  std::string what;
  if (res.status == 400)
    what = "bad request: it could not be read (an unknown method, or a POST without a "
           "Content-Length: send 0 for no body)";
  else if (res.status == 413)
    what = "request too large";
  else if (res.status == 404)
    what = shown(req.method, 20) + " requests are not served here";
  else
    what = "request refused (HTTP " + std::to_string(res.status) + ")";
  res.set_content("zorsim: " + what + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// Held by shared_ptr, so the listening thread can keep it alive. The fields from stateSeq to
// commands are touched only with the mutex held. The atomics are used without it, and port is set
// before listening starts.
struct WebServer::Shared {
  httplib::Server http;
  int port = 0;

  std::mutex mutex;
  std::condition_variable news;      // a snapshot, an event, the end, closing
  // Separate from news, so that a queued command wakes the waiting run and not the live streams.
  std::condition_variable commandIn;
  // Goes up by one with each publish(). It starts equal to a new stream's cursor, so the initial
  // "{}" is not streamed as if it were a snapshot.
  uint64_t stateSeq = 0;
  std::string state = "{}";
  Panel panel{};
  std::deque<std::pair<uint64_t, std::string>> events;  // (sequence number, JSON)
  uint64_t eventSeq = 0;
  std::deque<std::pair<uint64_t, std::string>> audio;  // recent sound chunks, for live views only
  uint64_t audioSeq = 0;
  // Once set, commands are refused with 409 and /api/state answers with endJson.
  bool ended = false;
  std::string endJson;
  bool closing = false;
  unsigned streams = 0;       // live views connected
  unsigned streamsToEnd = 0;  // of those, not yet sent the end
  std::vector<WebCommand> commands;
  std::atomic<uint64_t> requests{0};
  std::atomic<bool> analogInputs{false};
  // Lets start() stop waiting when listening returns before the server was ever seen running.
  std::atomic<bool> listenEnded{false};

  bool hostAllowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
  }

  // A page from elsewhere (another site open in the browser) may not drive the brick.
  bool originAllowed(const httplib::Request& req) const {
    // Clients other than browsers commonly send no Origin, and the check is about browser pages,
    // so its absence is accepted.
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    const std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
  }

  void command(const WebCommand& c) {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(c);
    commandIn.notify_all();
  }

  // The live stream: the latest state whenever it changes, every event once, the end last.
  void stream(httplib::Response& res) {
    // What this one view has been sent so far. The provider and the release callback share it, and
    // both run after stream() has returned. countedEnd says whether the view is still included in
    // streamsToEnd.
    struct Cursor {
      uint64_t state = 0, event = 0, audio = 0;
      bool endSent = false, countedEnd = false;
    };
    auto cur = std::make_shared<Cursor>();
    {
      // Test and increment share one lock, so two views connecting together cannot both take the
      // last place. The throw comes before a provider is set, which lets handle() still answer
      // with a plain 503.
      std::lock_guard<std::mutex> lock(mutex);
      if (streams >= kWebMaxStreams)
        throw BadRequest{503, "too many live views at once (" + std::to_string(kWebMaxStreams) +
                                  "); close one"};
      ++streams;
      // A view that connects after the end is sent the end as well, but finish() has already
      // counted whom it waits for, so this one stays out of streamsToEnd.
      cur->countedEnd = !ended;
      if (!ended) ++streamsToEnd;
      // Starts just before the oldest event kept, so that a late view gets the backlog. With
      // events 101 to 600 kept, the cursor starts at 100 and 101 is the first one sent.
      if (!events.empty()) cur->event = events.front().first - 1;
      cur->audio = audioSeq;  // sound from now on: what played before is gone
    }
    res.set_header("Cache-Control", "no-store");
    // The library calls the provider again and again until it returns false or marks the sink
    // done. Each call waits for news and sends one batch.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cur](std::size_t, httplib::DataSink& sink) {
          std::string out;
          {
            std::unique_lock<std::mutex> lock(mutex);
            // Names the reasons to send something. A new kind of message has to be added here too,
            // or it would sit until other news or the idle timeout wakes the stream.
            auto fresh = [&] {
              return closing || (ended && !cur->endSent) || stateSeq != cur->state ||
                     (!events.empty() && events.back().first > cur->event) ||
                     audioSeq != cur->audio;
            };
            // False means that the wait ran out with nothing new. Browsers skip a line that starts
            // with a colon, but writing it lets a connection that has gone away show up as a
            // failed write.
            if (!news.wait_for(lock, kStreamIdle, fresh)) {
              out = ": idle\n\n";
            } else if (closing && !(ended && !cur->endSent)) {
              // Closing ends the stream at once, unless this view is still owed the end; then the
              // branch below sends that first.
              return false;
            } else {
              // Intermediate snapshots are skipped: if three were published since the last batch,
              // the view gets the third.
              if (stateSeq != cur->state) {
                cur->state = stateSeq;
                out += "event: state\ndata: " + state + "\n\n";
              }
              for (const auto& [seq, json] : events) {
                if (seq <= cur->event) continue;
                out += "event: report\ndata: " + json + "\n\n";
                cur->event = seq;
              }
              for (const auto& [seq, json] : audio) {
                if (seq <= cur->audio) continue;
                out += "event: audio\ndata: " + json + "\n\n";
              }
              // audioSeq is the number of the newest chunk, so one assignment covers the whole
              // batch and any numbers already dropped from the queue.
              cur->audio = audioSeq;
              if (ended && !cur->endSent) {
                // Set before the write. If the write fails, the release callback takes this stream
                // out of the count, so finish() is not left waiting for it.
                cur->endSent = true;
                out += "event: end\ndata: " + endJson + "\n\n";
              }
            }
          }
          // Written after the lock is released; otherwise a slow client would hold up the run
          // inside publish().
          if (!sink.write(out.data(), out.size())) return false;
          if (cur->endSent) {
            {
              std::lock_guard<std::mutex> lock(mutex);
              // Counted down after the write, because finish() reads zero as "the end has been
              // sent". Clearing countedEnd keeps the release callback from counting the same
              // stream twice.
              if (cur->countedEnd && streamsToEnd > 0) --streamsToEnd;
              cur->countedEnd = false;
            }
            news.notify_all();
            sink.done();
          }
          return true;
        },
        [this, cur](bool) {
          // Runs when the library lets go of the response, however the stream ended, and gives
          // back the place taken by ++streams.
          std::lock_guard<std::mutex> lock(mutex);
          --streams;
          if (cur->countedEnd && streamsToEnd > 0) --streamsToEnd;
          news.notify_all();
        });
  }

  // Everything goes through one dispatcher: method and path decide, all else is an error.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // Counted before the checks, so refused requests are included.
    ++requests;
    try {
      dispatch(req, res);
    } catch (const BadRequest& e) {
      res.status = e.status;
      res.set_content("zorsim: " + e.message + "\n", "text/plain; charset=utf-8");
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(std::string("zorsim: ") + e.what() + "\n", "text/plain; charset=utf-8");
    }
  }

  // The methods routed to handle(), any path. The library answers HEAD with GET's route, a
  // method it knows without a route with 404, and one it does not know with 400.
  using Route = httplib::Server& (httplib::Server::*)(const std::string&, httplib::Server::Handler);
  // routes() registers from this table and route() searches it, so a method added here works over
  // a connection and through answer() alike.
  static constexpr std::pair<const char*, Route> kRoutes[] = {
      {"GET", &httplib::Server::Get},       {"POST", &httplib::Server::Post},
      {"PUT", &httplib::Server::Put},       {"DELETE", &httplib::Server::Delete},
      {"PATCH", &httplib::Server::Patch}};
  static constexpr const char* kOtherMethods[] = {"HEAD", "OPTIONS", "CONNECT", "TRACE", "PRI"};

  void routes() {
    for (const auto& [method, add] : kRoutes)
      (http.*add)(".*", [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res);
      });
  }

  // A request through the routes as the library takes it from a connection (see kRoutes),
  // for answer().
  void route(const httplib::Request& req, httplib::Response& res) {
    // Mapped for the table lookup only; req keeps its own method, so dispatch() still sees HEAD.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    bool routed = false;
    for (const auto& r : kRoutes) routed = routed || method == r.first;
    bool known = routed;
    for (const char* m : kOtherMethods) known = known || method == m;
    if (routed) handle(req, res);
    else res.status = known ? 404 : 400;
    // -1 is the library's mark for a status that no handler has set.
    if (res.status == -1) res.status = 200;
    if (res.status >= 400) errorPage(req, res);
  }

  // A guard, despite its name: it returns quietly when inputs are available and throws when they
  // are not.
  void noInputs() const {
    if (!analogInputs)
      throw BadRequest{501, "this brick has no coprocessor model: no sensor or battery inputs"};
  }

  // The checks go from the general to the particular, and the first to fail decides the answer: an
  // unknown path is 404 whatever its method, and a known path with the wrong method is 405 before
  // its parameters are looked at.
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req)) throw BadRequest{403, "this server answers only to 127.0.0.1:" +
                                                     std::to_string(port)};
    const std::string& path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";

    // The command chain at the end treats a path it does not recognise as a quit, so a path added
    // here needs a branch of its own there.
    static const std::set<std::string> postPaths = {
        "/api/button", "/api/sensor", "/api/battery", "/api/pause", "/api/resume",
        "/api/step", "/api/pace", "/api/quit"};
    static const std::set<std::string> getPaths = {"/", "/api/state", "/api/events",
                                                   "/api/screenshot.png"};
    // The path is compared with whole names in the built-in table and never used to open a file.
    const WebAsset* asset = nullptr;
    for (std::size_t i = 0; i < kWebAssetCount; ++i)
      if (path == std::string("/") + kWebAssets[i].name) asset = &kWebAssets[i];
    if (path == "/")
      for (std::size_t i = 0; i < kWebAssetCount; ++i)
        if (std::string(kWebAssets[i].name) == "index.html") asset = &kWebAssets[i];

    const bool known = postPaths.count(path) || getPaths.count(path) || asset;
    if (!known) throw BadRequest{404, "no such page: " + shown(path, 80)};
    if (postPaths.count(path) && !post)
      throw BadRequest{405, path + " takes POST, not " + req.method};
    if (!postPaths.count(path) && !get)
      throw BadRequest{405, path + " takes GET, not " + req.method};
    // Only POST is held to the origin check, since the GET paths read the run's state without
    // changing it.
    if (post && !originAllowed(req))
      throw BadRequest{403, "requests from another site's page are refused"};

    if (asset) {
      // Called for its check alone: with an empty list, any parameter is refused.
      params(req, {});
      res.set_content(reinterpret_cast<const char*>(asset->data), asset->size,
                      mimeType(asset->name));
      return;
    }
    if (path == "/api/state") {
      params(req, {});
      std::lock_guard<std::mutex> lock(mutex);
      res.set_header("Cache-Control", "no-store");
      res.set_content(ended ? endJson : state, "application/json");
      return;
    }
    if (path == "/api/events") {
      params(req, {});
      stream(res);
      return;
    }
    if (path == "/api/screenshot.png") {
      PngOptions o;
      // params() requires each name it allows, so an optional one needs two calls. Either way an
      // unknown parameter next to it is refused.
      if (req.has_param("scale")) {
        auto p = params(req, {"scale"});
        o.scale = static_cast<unsigned>(integerParam("scale", p["scale"], 1, kPngMaxScale));
      } else {
        params(req, {});
      }
      Panel copy;
      {
        // Only the copy is made under the lock; encoding the PNG there would hold up publish().
        std::lock_guard<std::mutex> lock(mutex);
        copy = panel;
      }
      const std::vector<uint8_t> png = encodePanelPng(copy, o);
      res.set_header("Cache-Control", "no-store");
      res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
      return;
    }

    // Commands.
    WebCommand c{WebCommand::Kind::Quit};
    if (path == "/api/button") {
      auto p = params(req, {"name"});
      int index = -1;
      // The position found is the command's index, so "none" gives 0, which the run takes as
      // letting go.
      for (int i = 0; i < 5; ++i)
        if (p["name"] == kWebButtonNames[i]) index = i;
      if (index < 0)
        throw BadRequest{400, "name expects one of none, ok, cancel, left, right; got '" +
                                  shown(p["name"]) + "'"};
      c = {WebCommand::Kind::Button, index, 0};
    } else if (path == "/api/sensor") {
      auto p = params(req, {"port", "value"});
      const long port = integerParam("port", p["port"], 0, kWebSensorPorts - 1);
      const long value = integerParam("value", p["value"], 0, kWebSensorMax);
      // Asked after the values are checked, so a malformed value gets 400 even on a brick without
      // inputs.
      noInputs();
      c = {WebCommand::Kind::Sensor, static_cast<int>(port), static_cast<double>(value)};
    } else if (path == "/api/battery") {
      auto p = params(req, {"volts"});
      c = {WebCommand::Kind::Battery, 0, numberParam("volts", p["volts"], 0, kWebBatteryMaxVolts)};
      noInputs();
    } else if (path == "/api/pace") {
      auto p = params(req, {"mode"});
      if (p["mode"] != "real" && p["mode"] != "fast")
        throw BadRequest{400, "mode expects real or fast, got '" + shown(p["mode"]) + "'"};
      c = {WebCommand::Kind::Pace, p["mode"] == "real" ? 1 : 0, 0};
    } else {
      params(req, {});
      if (path == "/api/pause") c.kind = WebCommand::Kind::Pause;
      else if (path == "/api/resume") c.kind = WebCommand::Kind::Resume;
      else if (path == "/api/step") c.kind = WebCommand::Kind::Step;
      else c.kind = WebCommand::Kind::Quit;
    }
    {
      // The block closes before command(), which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mutex);
      if (ended) throw BadRequest{409, "the run has ended"};
    }
    command(c);
    // "ok" says that the command is queued; the run applies it when it next collects commands.
    res.set_content("ok\n", "text/plain; charset=utf-8");
  }
};

// Binds here and leaves listening to start(), so a busy port is an error before the run and url()
// already knows the port the system picked.
WebServer::WebServer(int port) : shared_(std::make_shared<Shared>()) {
  if (port < 0 || port > 65535)
    throw std::runtime_error("--web: port " + std::to_string(port) + " is not a port number (0..65535)");
  httplib::Server& http = shared_->http;
  // Timeouts in seconds: they free a request thread from a silent or slow client, which also
  // matters to stop(), as it waits for the listening thread.
  http.set_keep_alive_timeout(2);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(2, 0);
  http.set_payload_max_length(4096);
  // Threads enough for every live view, a browser's idle keep-alive connections and the
  // requests of the moment, whatever the machine's core count.
  http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second
  // view bind the same port and share its connections.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  // Errors the library answers by itself (a request it cannot read) get a message too.
  http.set_error_handler(errorPage);
  // Cleared so that the value read after a failed bind does not come from an earlier call.
  errno = 0;
  if (port == 0) {
    port_ = http.bind_to_any_port("127.0.0.1");
  } else if (http.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    // Saved before the string work below can change errno. A failure that left it at 0 is reported
    // as a busy port.
    const int e = errno;
    std::string why = e == EADDRINUSE || e == 0 ? "the port is busy (another program listens there)"
                                                : std::strerror(e);
    throw std::runtime_error("cannot serve the web view on 127.0.0.1:" + std::to_string(port) +
                             ": " + why);
  }
  // The Host and Origin checks compare with this, so it must be the port really bound, not the 0
  // that was asked for.
  shared_->port = port_;
  shared_->routes();
}

// Port 0 is refused here because nothing is bound that could pick a number, and the Host check
// needs one.
WebServer::WebServer(int port, Unbound) : shared_(std::make_shared<Shared>()) {
  if (port <= 0 || port > 65535)
    throw std::runtime_error("web view: port " + std::to_string(port) +
                             " is not a port number (1..65535)");
  port_ = port;
  unbound_ = true;
  shared_->port = port;
  shared_->routes();
}

// The constructor is private, so make_unique could not call it.
std::unique_ptr<WebServer> WebServer::unbound(int port) {
  return std::unique_ptr<WebServer>(new WebServer(port, Unbound{}));
}

// Destroying a std::thread that is still joinable would terminate the program; stop() joins it.
WebServer::~WebServer() { stop(); }

std::string WebServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void WebServer::start() {
  if (started_ || unbound_) return;
  started_ = true;
  // The thread holds its own reference to the shared block and does not use this.
  std::shared_ptr<Shared> s = shared_;
  thread_ = std::thread([s] {
    s->http.listen_after_bind();
    s->listenEnded = true;
  });
  // Until the server runs, stop() would not reach it and the thread would listen on for good.
  while (!shared_->http.is_running() && !shared_->listenEnded)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void WebServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    // Set under the lock, so that a stream about to sleep cannot miss it. It has to precede
    // http.stop(): a waiting stream would otherwise sleep on until its idle timeout, and the join
    // below with it.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->news.notify_all();
  shared_->http.stop();
  if (thread_.joinable()) thread_.join();
}

// Text, panel and number change under one lock, so no reader meets half a snapshot. Notifying
// after the unlock lets the woken streams take the mutex straight away.
void WebServer::publish(std::string stateJson, const Panel& panel) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->state = std::move(stateJson);
    shared_->panel = panel;
    ++shared_->stateSeq;
  }
  shared_->news.notify_all();
}

void WebServer::addEvent(std::string json) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Numbers start at 1, so a cursor of 0 stands before the first event. They go on rising as old
    // events are dropped, which keeps the cursors valid.
    shared_->events.emplace_back(++shared_->eventSeq, std::move(json));
    while (shared_->events.size() > kMaxEvents) shared_->events.pop_front();
  }
  shared_->news.notify_all();
}

void WebServer::addAudio(std::string json) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // A view that falls further behind than the queue is long hears a gap, but its cursor keeps it
    // from getting a chunk twice.
    shared_->audio.emplace_back(++shared_->audioSeq, std::move(json));
    while (shared_->audio.size() > kMaxAudioChunks) shared_->audio.pop_front();
  }
  shared_->news.notify_all();
}

void WebServer::finish(std::string json) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->ended = true;
  shared_->endJson = std::move(json);
  shared_->news.notify_all();
  // The wait releases the mutex, which the streams need to read endJson. They notify the same
  // condition after sending it or on disconnecting. With no live view the count is already zero
  // and this returns at once.
  shared_->news.wait_for(lock, kFinishWait, [&] { return shared_->streamsToEnd == 0; });
}

std::vector<WebCommand> WebServer::takeCommands() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<WebCommand> out;
  // Swapping empties the queue under a brief lock, so requests are not held up while the run
  // applies the commands.
  out.swap(shared_->commands);
  return out;
}

bool WebServer::waitForCommand(std::chrono::microseconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  // The queue is tested before waiting, so a command that came in earlier returns true at once.
  return shared_->commandIn.wait_for(lock, timeout, [&] { return !shared_->commands.empty(); });
}

uint64_t WebServer::requests() const { return shared_->requests.load(); }

WebReply WebServer::answer(const WebRequest& in) {
  httplib::Request req;
  req.method = in.method;
  req.path = in.path;
  req.body = in.body;
  // Repeated names are kept, so that params() refuses them here just as it does for a connection.
  for (const auto& [k, v] : in.params) req.params.emplace(k, v);
  for (const auto& [k, v] : in.headers) req.headers.emplace(k, v);
  httplib::Response res;
  shared_->route(req, res);
  WebReply out{res.status, res.get_header_value("Content-Type"), res.body};
  if (req.method == "HEAD") {  // the headers only
    out.body.clear();
  } else if (res.content_provider_ && res.is_chunked_content_provider_) {
    httplib::DataSink sink;
    // Collects in the reply what the provider would otherwise send down a connection.
    sink.write = [&out](const char* d, std::size_t n) {
      out.body.append(d, n);
      return true;
    };
    sink.done = [] {};
    sink.is_writable = [] { return true; };
    // One call yields one batch. The result is stored in res, which passes it to the stream's
    // release callback when it is destroyed, and that frees the stream's place.
    res.content_provider_success_ = res.content_provider_(0, 0, sink);
  }
  return out;
}

void WebServer::setAnalogInputs(bool available) { shared_->analogInputs = available; }

}  // namespace zs
