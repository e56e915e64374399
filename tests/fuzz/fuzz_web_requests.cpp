// Requests to the web view (`zorsim run --web`), as the HTTP library hands them to the server
// once it has read them off a connection, answered through the server's own routes.
//
// Input: lines. The first is the method, the second the path; then "?NAME=VALUE" is a
// parameter (the first '=' splits; none: an empty value), "NAME: VALUE" a header, "!analog"
// gives the brick sensor and battery inputs, "!event" and "!audio" have the run send a report
// and a piece of sound (for the views connected then), "!ended" ends the run before the
// request; an empty line ends the lines and the rest is the body. In the path and the
// parameters "%XX" is the byte XX, as the library decodes them. A Host header naming the
// server is added unless the input gives one; the server has published a state first.
//
// What must hold: nothing escapes; every answer has a status the server uses and a content
// type; an error is one short line "zorsim: ...", whatever the request held (and HEAD gets no
// body at all); a command is queued only by a POST answered 200, and at most one. With
// FUZZ_SHOW set in the environment, the answer is printed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/lcd.h"
#include "front/web_server.h"
#include "fuzz_check.h"

namespace {

constexpr int kPort = 8123;
// The longest error message: the fixed text and the parts of the request it quotes, cut.
constexpr std::size_t kMaxMessage = 300;

std::string decoded(const std::string& s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool statusUsed(int s) {
  for (int u : {200, 400, 403, 404, 405, 409, 413, 501, 503})
    if (s == u) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zs::WebRequest req;
  bool analog = false, event = false, audio = false, ended = false, host = false;
  std::size_t at = 0;
  for (int line = 0; at <= text.size(); ++line) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string l = text.substr(at, nl - at);
    at = nl + 1;
    if (line == 0) {
      req.method = l;
    } else if (line == 1) {
      req.path = decoded(l);
    } else if (l.empty()) {
      if (at <= text.size()) req.body = text.substr(at);
      break;
    } else if (l == "!analog") {
      analog = true;
    } else if (l == "!event") {
      event = true;
    } else if (l == "!audio") {
      audio = true;
    } else if (l == "!ended") {
      ended = true;
    } else if (l[0] == '?') {
      const std::size_t eq = l.find('=');
      if (eq == std::string::npos) req.params.emplace_back(decoded(l.substr(1)), "");
      else req.params.emplace_back(decoded(l.substr(1, eq - 1)), decoded(l.substr(eq + 1)));
    } else {
      const std::size_t colon = l.find(": ");
      const std::string name = l.substr(0, colon);
      req.headers.emplace_back(name, colon == std::string::npos ? "" : l.substr(colon + 2));
      host = host || name == "Host" || name == "host";
    }
  }
  if (!host) req.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(kPort));

  const auto server = zs::WebServer::unbound(kPort);
  server->setAnalogInputs(analog);
  server->publish("{\"t\":0}", zs::Panel{});
  if (event) server->addEvent("{\"report\":\"hello\"}");
  if (audio) server->addAudio("{\"samples\":\"AAAA\"}");
  if (ended) server->finish("{\"end\":true}");
  const zs::WebReply r = server->answer(req);
  const std::vector<zs::WebCommand> commands = server->takeCommands();
  if (std::getenv("FUZZ_SHOW"))
    std::fprintf(stderr, "%d %s (%zu commands): %.300s\n", r.status, r.contentType.c_str(),
                 commands.size(), r.body.c_str());

  FUZZ_CHECK(statusUsed(r.status), "status %d", r.status);
  FUZZ_CHECK(!r.contentType.empty(), "no content type (status %d)", r.status);
  if (req.method == "HEAD") {
    FUZZ_CHECK(r.body.empty(), "a body of %zu bytes for HEAD", r.body.size());
  } else if (r.status >= 400) {
    FUZZ_CHECK(r.contentType == "text/plain; charset=utf-8", "error as %s", r.contentType.c_str());
    FUZZ_CHECK(r.body.rfind("zorsim: ", 0) == 0 && r.body.size() > 9 && r.body.back() == '\n',
               "error message %.200s", r.body.c_str());
    FUZZ_CHECK(r.body.find('\n') == r.body.size() - 1, "a message of more than one line: %.200s",
               r.body.c_str());
    FUZZ_CHECK(r.body.size() <= kMaxMessage, "a message of %zu bytes: %.200s", r.body.size(),
               r.body.c_str());
  } else {
    FUZZ_CHECK(!r.body.empty(), "an empty answer to %s %.80s", req.method.c_str(),
               req.path.c_str());
  }
  FUZZ_CHECK(commands.size() <= 1, "%zu commands from one request", commands.size());
  FUZZ_CHECK(commands.empty() || (r.status == 200 && req.method == "POST"),
             "a command from a %s answered %d", req.method.c_str(), r.status);
  return 0;
}
