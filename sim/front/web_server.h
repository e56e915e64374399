// The web view's HTTP side: serves the page and its files, the live state as server-sent
// events, screenshots, and takes the page's requests (buttons, sensor values, pause, ...) as
// checked commands for the run to apply. It listens on 127.0.0.1 only and never touches the
// brick: the run publishes snapshots to it and collects the commands from it (web_view.cpp).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/lcd.h"

namespace zs {

// A request of the page, already checked.
struct WebCommand {
  enum class Kind {
    Button,   // index: 0 none, 1 OK, 2 CANCEL, 3 LEFT, 4 RIGHT (the button now held)
    Sensor,   // index: port 0..3, value: raw reading 0..1023
    Battery,  // value: volts
    Pause,
    Resume,
    Step,     // paused: run one slice
    Pace,     // index: 1 real time, 0 flat out
    Quit,
  };
  Kind kind;
  int index = 0;
  double value = 0;
};

// The brick's buttons as the page names them, in WebCommand::Button's index order.
extern const char* const kWebButtonNames[5];

// Bounds of what the page may set.
constexpr unsigned kWebSensorPorts = 4;
constexpr unsigned kWebSensorMax = 1023;
constexpr double kWebBatteryMaxVolts = 14.166;  // a full-scale battery reading
// Live views at once (each holds a connection open).
constexpr unsigned kWebMaxStreams = 6;

// A request as the server's handlers see it, once the HTTP library has read it off the
// connection (the path decoded, the query and a form body split into parameters).
struct WebRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;  // in the order given
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the server answers to one.
struct WebReply {
  int status = 0;
  std::string contentType;
  std::string body;  // of a live stream: its first message
};

class WebServer {
 public:
  // Binds 127.0.0.1:port (0: a free port the system picks). Throws std::runtime_error naming
  // the port and the cause when it cannot (the port is busy, a port number out of range).
  explicit WebServer(int port);
  // A server that does not listen (tests, fuzzing): requests reach it through answer() only,
  // and their Host must name 127.0.0.1:port or localhost:port.
  static std::unique_ptr<WebServer> unbound(int port);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int port() const { return port_; }
  std::string url() const;

  // Starts answering requests (on threads of its own).
  void start();
  // Ends the live streams, stops listening and waits for the threads. Idempotent.
  void stop();

  // ---- from the run ----
  // A new snapshot: the state as one JSON object and the panel it shows (for screenshots).
  void publish(std::string stateJson, const Panel& panel);
  // Something that happened (a report, a fault): sent to every live view once, in order.
  // `json` is one JSON object.
  void addEvent(std::string json);
  // A piece of what the speaker played (one JSON object): sent to the views connected now,
  // not kept for later ones.
  void addAudio(std::string json);
  // The run is over: `json` (one JSON object) goes to the live views as their last message.
  // Waits (a short, bounded while) until every connected view has been sent it.
  void finish(std::string json);
  // The commands that arrived since the last call, oldest first.
  std::vector<WebCommand> takeCommands();
  // Waits until a command arrives or `timeout` passes; true if one is waiting.
  bool waitForCommand(std::chrono::microseconds timeout);

  // Whether the brick takes sensor and battery values (it has a coprocessor model); without,
  // those requests are refused (501).
  void setAnalogInputs(bool available);

  // Requests answered so far.
  uint64_t requests() const;

  // Answers `req` as the listening server answers a request read off a connection: through
  // the same routes, checks and messages, queueing the same commands. A live stream's answer
  // is its first message (which, as on a connection, waits for news: publish first).
  WebReply answer(const WebRequest& req);

  struct Shared;

 private:
  struct Unbound {};
  WebServer(int port, Unbound);

  int port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool unbound_ = false;
  bool started_ = false, stopped_ = false;
};

}  // namespace zs
