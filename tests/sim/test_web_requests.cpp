// The web view's request handling without a connection (WebServer::answer): the routes, the
// checks and their messages, and the commands requests queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/lcd.h"
#include "front/web_server.h"

namespace zs {
namespace {

// Requests are built in memory, handed to a server that holds no socket, and the replies compared
// field by field, along with the commands left for the run loop to take. The first test feeds a
// table of faulty requests, each to a fresh server. The second keeps one server through a whole
// run, so its steps depend on order: state is published before it is read, and the run is finished
// before the late request.
constexpr int kPort = 8123;

// Parameters are a list of pairs, not a map, so a test can repeat a name and fix the order.
WebRequest request(const std::string& method, const std::string& path,
                   std::vector<std::pair<std::string, std::string>> params = {}) {
  WebRequest r;
  r.method = method;
  r.path = path;
  r.params = std::move(params);
  // The host and port must match the server's own, or the request would get 403 before reaching
  // the check under test.
  r.headers = {{"Host", "127.0.0.1:" + std::to_string(kPort)}};
  return r;
}

TEST(WebRequests, ErrorsAreOneShortLineNamingTheFault) {
  const std::string longName(5000, 'n');
  struct Case {
    WebRequest req;
    int status;
    std::string message;  // the whole answer
  };
  const std::vector<Case> cases = {
      {request("GET", "/api/state", {{"x", "1"}}), 400, "zorsim: unknown parameter 'x'\n"},
      {request("POST", "/api/button", {{"name", "ok"}, {"name", "left"}}), 400,
       "zorsim: parameter 'name' given twice\n"},
      // A name as long as the request may be is cut like every quoted part.
      {request("GET", "/api/state", {{longName, "1"}}), 400,
       "zorsim: unknown parameter '" + longName.substr(0, 40) + "'\n"},
      {request("POST", "/api/button", {{"name", "ok"}, {"name", "ok"}, {longName, ""}}), 400,
       "zorsim: parameter 'name' given twice\n"},
      {request("POST", "/api/pause", {{longName, "1"}, {longName, "2"}}), 400,
       "zorsim: unknown parameter '" + longName.substr(0, 40) + "'\n"},
      {request("POST", "/api/button", {{"name", "\r\nok"}}), 400,
       "zorsim: name expects one of none, ok, cancel, left, right; got '??ok'\n"},
      {request("POST", "/api/sensor", {{"port", "1\n"}, {"value", "2"}}), 400,
       "zorsim: port expects a whole number from 0 to 3, got '1?'\n"},
      {request("GET", "/no\nsuch"), 404, "zorsim: no such page: /no?such\n"},
      {request("GET", "/api/pause"), 405, "zorsim: /api/pause takes POST, not GET\n"},
      {request("OPTIONS", "/"), 404, "zorsim: OPTIONS requests are not served here\n"},
      {request("POST", "/api/sensor", {{"port", "1"}, {"value", "2"}}), 501,
       "zorsim: this brick has no coprocessor model: no sensor or battery inputs\n"},
  };
  for (const Case& c : cases) {
    auto server = WebServer::unbound(kPort);
    const WebReply r = server->answer(c.req);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.body, c.message);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    // A refused request must leave nothing queued.
    EXPECT_TRUE(server->takeCommands().empty()) << c.message;
  }
}

TEST(WebRequests, RequestsGoThroughTheLiveServersChecksAndQueueCommands) {
  auto server = WebServer::unbound(kPort);
  server->publish("{\"t\":1}", Panel{});

  WebRequest other = request("GET", "/");
  other.headers = {{"Host", "example.com"}};
  EXPECT_EQ(server->answer(other).status, 403);
  // The Host is right here; the foreign Origin alone causes the refusal.
  WebRequest site = request("POST", "/api/pause");
  site.headers.emplace_back("Origin", "http://example.com");
  EXPECT_EQ(server->answer(site).status, 403);

  const WebReply page = server->answer(request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  const WebReply state = server->answer(request("GET", "/api/state"));
  EXPECT_EQ(state.body, "{\"t\":1}");
  const WebReply head = server->answer(request("HEAD", "/api/state"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, "application/json");
  EXPECT_EQ(head.body, "");
  // Without a connection the stream's answer is just its first event, closed by the blank line.
  const WebReply events = server->answer(request("GET", "/api/events"));
  EXPECT_EQ(events.contentType, "text/event-stream");
  EXPECT_EQ(events.body, "event: state\ndata: {\"t\":1}\n\n");
  EXPECT_TRUE(server->takeCommands().empty());

  EXPECT_EQ(server->answer(request("POST", "/api/button", {{"name", "left"}})).body, "ok\n");
  const std::vector<WebCommand> c = server->takeCommands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, WebCommand::Kind::Button);
  // Counted from 0 in the order none, ok, cancel, left, right.
  EXPECT_EQ(c[0].index, 3);

  // After this, commands get 409 but the final state can still be read.
  server->finish("{\"end\":1}");
  const WebReply late = server->answer(request("POST", "/api/quit"));
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "zorsim: the run has ended\n");
  EXPECT_EQ(server->answer(request("GET", "/api/state")).body, "{\"end\":1}");
  // Refused requests count too: two 403s, four reads, the button, the late quit and the last read.
  EXPECT_EQ(server->requests(), 9u);
}

}  // namespace
}  // namespace zs
