// The web view of `zorsim run --web`: the real command serving the real firmware, spoken to
// with plain HTTP requests and through a real headless Chromium.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <regex>

#include "core/elf.h"
#include "front/png.h"
#include "front/screen.h"
#include "front/screen_output.h"
#include "front/web_server.h"
#include "front/web_view.h"
#include "../sim/test_dir.h"
#include "web_harness.h"

namespace zs::test {
namespace {

using nlohmann::json;

const std::string kFirmware = std::string(ZOR_FIRMWARE_DIR) + "/firmware.zor";
const std::string kFirmwareElf = std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf";

std::vector<std::string> samples() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(ZOR_SOURCE_DIR) + "/samples"))
    files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// `zorsim run` of the firmware and the samples with the web view on a free port, until the
// page ends it.
// Without the samples the file system demonstration is short (its files not found): the main
// loop starts about 15 simulated seconds in.
std::vector<std::string> firmwareRun(const std::vector<std::string>& more = {}, bool withSamples = true) {
  std::vector<std::string> a = {"run", kFirmware};
  if (withSamples)
    for (const std::string& f : samples()) a.push_back(f);
  for (const std::string& s : {std::string("--elf"), kFirmwareElf, std::string("--no-screens"),
                               std::string("--no-terminal")})
    a.push_back(s);
  a.insert(a.end(), more.begin(), more.end());
  a.push_back("--web");
  a.push_back("0");
  return a;
}

Panel panelOf(const json& state) {
  const std::vector<uint8_t> bytes = decodeBase64(state["panel"].get<std::string>());
  Panel p{};
  EXPECT_EQ(bytes.size(), sizeof p);
  if (bytes.size() == sizeof p) std::memcpy(&p[0][0], bytes.data(), sizeof p);
  return p;
}

double timeOf(const json& state) { return state.is_object() ? state.value("t", -1.0) : -1.0; }

// Ends the run from the page and checks that it ended cleanly.
void quit(ZorsimProcess& z, int port) {
  EXPECT_EQ(httpPost(port, "/api/quit").status, 200);
  EXPECT_EQ(z.wait(), 0) << z.err();
  EXPECT_NE(z.out().find("stopped: ended from the web view"), std::string::npos) << z.out();
}

// ---- HTTP ----

TEST(WebViewHttp, AnswersOnlyWhatThePageMaySend) {
  ZorsimProcess z(firmwareRun());
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();

  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* message;  // in the reply's body
    httplib::Headers headers = {};
  };
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::vector<Case> cases = {
      {"GET", "/", 200, "<canvas id=\"lcd\""},
      {"GET", "/web.js", 200, "EventSource"},
      {"GET", "/web.css", 200, "--lcd-bg"},
      {"GET", "/nope", 404, "no such page: /nope"},
      {"GET", "/api", 404, "no such page"},
      {"GET", "/web.js/x", 404, "no such page"},
      {"GET", "/../../etc/passwd", 404, "no such page"},
      {"GET", "/api/state?x=1", 400, "unknown parameter 'x'"},
      {"GET", "/api/pause", 405, "/api/pause takes POST, not GET"},
      {"POST", "/api/state", 405, "/api/state takes GET, not POST"},
      {"DELETE", "/api/quit", 405, "/api/quit takes POST, not DELETE"},
      {"PUT", "/api/sensor?port=0&value=1", 405, "takes POST, not PUT"},
      {"OPTIONS", "/api/quit", 404, "OPTIONS requests are not served here"},
      {"POST", "/api/button?name=up", 400, "name expects one of none, ok, cancel, left, right"},
      {"POST", "/api/button", 400, "missing parameter 'name'"},
      {"POST", "/api/button?name=left&name=ok", 400, "parameter 'name' given twice"},
      {"POST", "/api/sensor?port=4&value=10", 400, "port expects a whole number from 0 to 3, got '4'"},
      {"POST", "/api/sensor?port=0&value=1024", 400, "value expects a whole number from 0 to 1023"},
      {"POST", "/api/sensor?port=0&value=-1", 400, "value expects a whole number from 0 to 1023"},
      {"POST", "/api/sensor?port=0&value=1e3", 400, "value expects a whole number"},
      {"POST", "/api/sensor?port=0&value=0x10", 400, "value expects a whole number"},
      {"POST", "/api/sensor?port=0", 400, "missing parameter 'value'"},
      {"POST", "/api/sensor?port=0&value=5&extra=1", 400, "unknown parameter 'extra'"},
      {"POST", "/api/battery?volts=nan", 400, "volts expects a number from 0 to 14.166"},
      {"POST", "/api/battery?volts=15", 400, "volts expects a number from 0 to 14.166"},
      {"POST", "/api/battery?volts=-0.5", 400, "volts expects a number"},
      {"POST", "/api/pace?mode=warp", 400, "mode expects real or fast"},
      {"POST", "/api/pause?now=1", 400, "unknown parameter 'now'"},
      {"GET", "/api/screenshot.png?scale=0", 400, "scale expects a whole number from 1 to 32"},
      // Another site's page in the same browser, or a name that resolves here by trickery.
      {"POST", "/api/quit", 403, "another site", {{"Origin", "http://example.com"}}},
      {"GET", "/api/state", 403, "answers only to 127.0.0.1:", {{"Host", "evil.example:" + std::to_string(port)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const HttpReply r = httpRequest(port, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    if (c.status >= 400) {
      EXPECT_EQ(r.body.rfind("zorsim: ", 0), 0u) << r.body;
    }
  }

  // Nothing refused reached the brick: no button held, the inputs at their defaults, the run
  // still going.
  const json s = webState(port);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["button"], "none");
  EXPECT_EQ(s["sensors"], json::array({1023, 1023, 1023, 1023}));
  EXPECT_EQ(s["battery"], 7.8);
  EXPECT_EQ(s["state"], "running");

  // What is accepted reaches the coprocessor's inputs.
  EXPECT_EQ(httpPost(port, "/api/sensor?port=2&value=300").status, 200);
  EXPECT_EQ(httpPost(port, "/api/battery?volts=9.25").status, 200);
  EXPECT_TRUE(eventually([&] {
    const json t = webState(port);
    return t["sensors"][2] == 300 && t["battery"] == 9.25;
  }));
  quit(z, port);
}

// Live views beyond the limit are refused, and the views open do not starve the requests.
TEST(WebViewHttp, LiveViewsAreLimitedAndLeaveRoomForRequests) {
  ZorsimProcess z(firmwareRun());
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();
  std::atomic<bool> done{false};
  std::atomic<int> streaming{0};
  std::vector<std::thread> views;
  for (unsigned i = 0; i < kWebMaxStreams; ++i) {
    views.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30);
      bool counted = false;
      c.Get("/api/events", [&](const char*, std::size_t) {
        if (!counted) ++streaming;
        counted = true;
        return !done.load();
      });
    });
  }
  ASSERT_TRUE(eventually([&] { return streaming.load() == static_cast<int>(kWebMaxStreams); }));
  const HttpReply more = httpGet(port, "/api/events");
  EXPECT_EQ(more.status, 503);
  EXPECT_NE(more.body.find("too many live views at once"), std::string::npos) << more.body;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(httpGet(port, "/api/state").status, 200);
  EXPECT_EQ(httpPost(port, "/api/button?name=left").status, 200);
  done = true;
  quit(z, port);
  for (std::thread& t : views) t.join();
}

TEST(WebViewHttp, PauseHoldsSimulatedTimeStepRunsOneSliceScreenshotIsThePanel) {
  ZorsimProcess z(firmwareRun());
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();
  ASSERT_TRUE(eventually([&] { return timeOf(webState(port)) > 0.05; }));

  ASSERT_EQ(httpPost(port, "/api/pause").status, 200);
  json paused;
  ASSERT_TRUE(eventually([&] {
    paused = webState(port);
    return paused.is_object() && paused["state"] == "paused";
  }));
  // Requests go on being answered; simulated time stands still.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(timeOf(webState(port)), timeOf(paused));

  const HttpReply png = httpGet(port, "/api/screenshot.png?scale=3");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.contentType, "image/png");
  const std::string file = testDir() + "shot.png";
  std::ofstream(file, std::ios::binary).write(png.body.data(), static_cast<std::streamsize>(png.body.size()));
  EXPECT_EQ(readPanelPng(file), panelOf(paused));

  ASSERT_EQ(httpPost(port, "/api/step").status, 200);
  json stepped;
  ASSERT_TRUE(eventually([&] {
    stepped = webState(port);
    return timeOf(stepped) > timeOf(paused);
  }));
  EXPECT_NEAR(timeOf(stepped) - timeOf(paused), 0.010, 1e-6);
  EXPECT_EQ(stepped["state"], "paused");

  ASSERT_EQ(httpPost(port, "/api/resume").status, 200);
  EXPECT_TRUE(eventually([&] { return timeOf(webState(port)) > timeOf(stepped) + 0.05; }));
  EXPECT_EQ(webState(port)["realTime"], true);
  ASSERT_EQ(httpPost(port, "/api/pace?mode=fast").status, 200);
  EXPECT_TRUE(eventually([&] { return webState(port)["realTime"] == false; }));
  quit(z, port);
  EXPECT_NE(z.out().find("web view:       http://127.0.0.1:" + std::to_string(port)), std::string::npos);
}

// Ctrl-C still ends a run the page has paused, with the summary.
TEST(WebViewHttp, CtrlCEndsAPausedRun) {
  ZorsimProcess z(firmwareRun());
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();
  ASSERT_EQ(httpPost(port, "/api/pause").status, 200);
  ASSERT_TRUE(eventually([&] { return webState(port)["state"] == "paused"; }));
  z.signal(SIGINT);
  EXPECT_EQ(z.wait(), 130) << z.err();
  EXPECT_NE(z.out().find("ended:          interrupted"), std::string::npos) << z.out();
}

// A click shorter than the program's main loop pass still holds the button 0.3 simulated
// seconds: stepped through slice by slice while paused, the release comes exactly then.
TEST(WebViewHttp, AQuickClickHoldsTheButtonForTheMinimumPress) {
  ZorsimProcess z(firmwareRun());
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();
  ASSERT_EQ(httpPost(port, "/api/pause").status, 200);
  ASSERT_TRUE(eventually([&] { return webState(port)["state"] == "paused"; }));
  const double t0 = timeOf(webState(port));

  ASSERT_EQ(httpPost(port, "/api/button?name=left").status, 200);
  ASSERT_EQ(httpPost(port, "/api/button?name=none").status, 200);
  ASSERT_TRUE(eventually([&] { return webState(port)["button"] == "left"; }));
  double t = t0;
  json s;
  for (int i = 0; i < 40 && t < t0 + 0.3 - 1e-9; ++i) {
    ASSERT_EQ(httpPost(port, "/api/step").status, 200);
    ASSERT_TRUE(eventually([&] {
      s = webState(port);
      return timeOf(s) > t;
    }));
    t = timeOf(s);
    if (t < t0 + 0.3 - 1e-9) {
      EXPECT_EQ(s["button"], "left") << "t=" << t;
    }
  }
  EXPECT_NEAR(t, t0 + 0.3, 1e-6);
  EXPECT_EQ(s["button"], "none");
  quit(z, port);
}

TEST(WebViewHttp, ReportsAndFaultsStreamAsTheyHappen) {
  const std::string programs = ZOR_PROGRAMS_DIR;
  ZorsimProcess z({"run", programs + "/reports.zor", "--no-screens", "--no-terminal",
                   "--duration", "0.5", "--web", "0"});
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();

  // The live stream, read until the run's end arrives.
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30);
  std::string stream;
  auto r = c.Get("/api/events", [&](const char* data, std::size_t n) {
    stream.append(data, n);
    // Until the end message is in whole: its data line may come in a later piece.
    const std::size_t at = stream.find("event: end");
    return at == std::string::npos || stream.find("\n\n", at) == std::string::npos;
  });
  std::vector<json> reports;
  json end;
  static const std::regex message("event: (\\w+)\ndata: ([^\n]*)\n\n");
  for (std::sregex_iterator i(stream.begin(), stream.end(), message), e; i != e; ++i) {
    if ((*i)[1] == "report") reports.push_back(json::parse((*i)[2].str()));
    if ((*i)[1] == "end") end = json::parse((*i)[2].str());
  }
  ASSERT_EQ(reports.size(), 3u) << stream.substr(0, 2000);
  const char* kinds[] = {"unmodelled", "forbidden", "fault"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kinds[i]);
    EXPECT_EQ(reports[i]["kind"], kinds[i]);
    EXPECT_NE(reports[i]["text"].get<std::string>().find(" pc=0x00100"), std::string::npos) << reports[i];
    if (i) {
      EXPECT_GT(reports[i]["t"].get<double>(), reports[i - 1]["t"].get<double>());
    }
  }
  EXPECT_NE(reports[2]["text"].get<std::string>().find("fault kind=data_abort addr=0x00500000"), std::string::npos);
  EXPECT_EQ(end["state"], "ended");
  EXPECT_EQ(end["ended"], "duration reached");
  EXPECT_EQ(end["faults"], 1);
  EXPECT_EQ(z.wait(), 0) << z.err();
}

// What the speaker plays reaches the live view: a 1 kHz square wave from the SSC arrives as
// audio chunks whose samples cross zero a thousand times a second of simulated time.
TEST(WebViewHttp, TheSpeakerStreamsWhatItPlays) {
  ZorsimProcess z({"run", std::string(ZOR_PROGRAMS_DIR) + "/tone.zor", "--no-screens",
                   "--no-terminal", "--duration", "0.6", "--web", "0"});
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30);
  std::string stream;
  c.Get("/api/events", [&](const char* data, std::size_t n) {
    stream.append(data, n);
    return stream.find("event: end") == std::string::npos;
  });
  std::vector<int16_t> samples;
  double rate = 0;
  static const std::regex message("event: audio\ndata: ([^\n]*)\n\n");
  for (std::sregex_iterator i(stream.begin(), stream.end(), message), e; i != e; ++i) {
    const json chunk = json::parse((*i)[1].str());
    rate = chunk["rate"];
    const std::vector<uint8_t> b = decodeBase64(chunk["samples"].get<std::string>());
    for (std::size_t k = 0; k + 1 < b.size(); k += 2)
      samples.push_back(static_cast<int16_t>(b[k] | (b[k + 1] << 8)));
  }
  EXPECT_EQ(rate, 11025);
  // The stream began with the run: the chunks hold most of its 0.6 s (the first view may
  // connect a few slices late).
  ASSERT_GT(samples.size(), static_cast<std::size_t>(0.4 * 11025)) << stream.substr(0, 300);
  const std::size_t settle = static_cast<std::size_t>(0.05 * 11025);  // the speaker's filters
  unsigned rising = 0;
  int16_t peak = 0;
  for (std::size_t k = settle + 1; k < samples.size(); ++k) {
    if (samples[k - 1] < 0 && samples[k] >= 0) ++rising;
    peak = std::max<int16_t>(peak, samples[k]);
  }
  const double seconds = static_cast<double>(samples.size() - settle - 1) / 11025;
  EXPECT_NEAR(rising / seconds, 48054857.0 / (2 * 751) / 32, 10);
  EXPECT_GT(peak, 5000);
  EXPECT_EQ(z.wait(), 0) << z.err();
}

// ---- the command line ----

// The port is taken by a plain listening socket, then by another web view.
TEST(WebViewCli, BusyPortIsOneClearErrorBeforeTheRun) {
  const auto busy = [](const std::string& port) {
    SCOPED_TRACE("port " + port);
    std::vector<std::string> args = firmwareRun();
    args.back() = port;
    ZorsimProcess z(args);
    EXPECT_EQ(z.wait(), 1);
    EXPECT_EQ(z.err(), "zorsim: error: cannot serve the web view on 127.0.0.1:" + port +
                           ": the port is busy (another program listens there)\n");
    EXPECT_EQ(z.out(), "");
  };

  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  busy(std::to_string(ntohs(a.sin_port)));
  close(s);

  ZorsimProcess first(firmwareRun());
  const int port = first.waitForWebPort();
  ASSERT_GT(port, 0) << first.out() << first.err();
  busy(std::to_string(port));
  quit(first, port);
}

// ---- in a real browser ----

// The panel as the page's canvas shows it: each pixel's square sampled at its centre.
const char* const kCanvasPixels = R"JS((() => {
  const c = document.getElementById('lcd'), s = +c.dataset.scale, m = +c.dataset.margin;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let bits = '';
  for (let y = 0; y < 64; ++y) for (let x = 0; x < 100; ++x) {
    const i = ((m + y * s + (s >> 1)) * c.width + m + x * s + (s >> 1)) * 4;
    bits += d[i] * 299 + d[i + 1] * 587 + d[i + 2] * 114 < 100000 ? '1' : '0';
  }
  return bits;
})())JS";

Panel panelFromBits(const std::string& bits) {
  Panel p{};
  for (unsigned y = 0; y < kPanelRows; ++y)
    for (unsigned x = 0; x < kPanelColumns; ++x) setPanelPixel(p, x, y, bits.at(y * kPanelColumns + x) == '1');
  return p;
}

// The state badge of the page; empty while the page is still loading.
std::string badge(HeadlessBrowser& b) {
  const json v = b.eval("(document.getElementById('state') || {}).textContent || ''");
  return v.is_string() ? v.get<std::string>() : "";
}

TEST(WebViewBrowser, ThePanelIsTheBricksScreenAndTheButtonsReachTheBrick) {
  const std::string dir = testDir();
  ZorsimProcess z(firmwareRun());
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();
  // Paused at once and stepped until the file system demonstration's first screen (the
  // listing's first entry, on the panel for some 4 s from the start) is complete, its fourth
  // line drawn: it stays there however long the browser takes to come up.
  ASSERT_EQ(httpPost(port, "/api/pause").status, 200);
  ASSERT_TRUE(eventually([&] { return webState(port)["state"] == "paused"; }));
  ASSERT_LT(timeOf(webState(port)), 3.5) << "paused only after the first listing screen";
  ASSERT_TRUE(eventually([&] {
    const json s = webState(port);
    if (s.is_object() && s["screen"][3].get<std::string>().find_first_not_of(' ') != std::string::npos)
      return true;
    httpPost(port, "/api/step");
    return false;
  }));
  HeadlessBrowser browser(dir);
  browser.navigate("http://127.0.0.1:" + std::to_string(port) + "/");

  // Paused, the page shows the very snapshot the brick published.
  ASSERT_TRUE(eventually([&] { return badge(browser) == "paused"; })) << badge(browser);
  const json state = webState(port);
  const Panel canvas = panelFromBits(browser.eval(kCanvasPixels).get<std::string>());
  EXPECT_EQ(canvas, panelOf(state));
  const Font font(fontFromElf(ElfImage(kFirmwareElf)));
  const ScreenText text = decode(canvas, font);
  ASSERT_EQ(state["screen"].size(), kScreenLines);
  for (unsigned i = 0; i < kScreenLines; ++i) EXPECT_EQ(text[i], state["screen"][i]) << "line " << i;
  // A screen of the listing: a stored file's name over its "fs " line; the first one, the
  // program's own file.
  std::vector<std::string> names = {"firmware.zor"};
  for (const std::string& f : samples())
    names.push_back(std::filesystem::path(f).filename().string());
  const std::string name = text[0].substr(0, text[0].find(' '));
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << text[0];
  EXPECT_EQ(text[1].rfind("fs ", 0), 0u) << text[1];
  EXPECT_EQ(text[0], "firmware.zor    ");
  const std::string shown = browser.eval("document.getElementById('screen-text').textContent");
  EXPECT_NE(shown.find("|" + text[0] + "|"), std::string::npos) << shown;

  const std::vector<uint8_t> page = browser.screenshot();
  ASSERT_GT(page.size(), 8u);
  EXPECT_EQ(std::string(page.begin() + 1, page.begin() + 4), "PNG");
  std::ofstream(dir + "page.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
  ASSERT_EQ(httpPost(port, "/api/resume").status, 200);
  ASSERT_TRUE(eventually([&] { return badge(browser) == "running"; })) << badge(browser);

  // The inputs are worked while the run is paused, and it is stepped for a release (which
  // comes a stretch of simulated time after the press): the brick stays in the demonstration
  // however long the page takes, and never gets to the main loop, where OK would end the run.
  ASSERT_EQ(httpPost(port, "/api/pause").status, 200);
  ASSERT_TRUE(eventually([&] { return webState(port)["state"] == "paused"; }));
  // Steps until the button is released; false if it is still held well past its press. The
  // page sends its requests one at a time, in order (web.js's queue): once they are answered
  // the release is with the brick.
  auto released = [&] {
    browser.eval("queue.then(() => true)");
    const double from = timeOf(webState(port));
    for (;;) {
      const json s = webState(port);
      if (!s.is_object()) return false;
      if (s["button"] == "none") return true;
      if (timeOf(s) > from + 2 * kWebMinPress) return false;
      if (httpPost(port, "/api/step").status != 200) return false;
    }
  };

  // A mouse press on LEFT holds the button until it is released.
  browser.press("btn-left");
  EXPECT_TRUE(eventually([&] { return webState(port)["button"] == "left"; }));
  EXPECT_TRUE(eventually([&] {
    return browser.eval("document.getElementById('btn-left').classList.contains('held')") == true;
  }));
  browser.release("btn-left");
  EXPECT_TRUE(released());

  // The keys of the terminal view.
  const std::pair<const char*, const char*> keys[] = {
      {"ArrowRight", "right"}, {"ArrowLeft", "left"}, {"Enter", "ok"}, {"Escape", "cancel"}, {"Backspace", "cancel"}};
  for (const auto& kb : keys) {
    const char* const key = kb.first;
    const char* const button = kb.second;  // a structured binding cannot be captured in C++17
    SCOPED_TRACE(key);
    browser.key(key, true);
    EXPECT_TRUE(eventually([&] { return webState(port)["button"] == button; }));
    browser.key(key, false);
    EXPECT_TRUE(released());
  }

  // The sensor sliders and the battery slider, worked with the keyboard as a person would.
  browser.eval("document.getElementById('sensor-0').focus()");
  browser.key("Home", true);
  browser.key("Home", false);
  EXPECT_TRUE(eventually([&] { return webState(port)["sensors"][0] == 0; }));
  for (int i = 0; i < 3; ++i) {
    browser.key("ArrowRight", true);
    browser.key("ArrowRight", false);
  }
  EXPECT_TRUE(eventually([&] { return webState(port)["sensors"][0] == 3; }));
  EXPECT_EQ(webState(port)["button"], "none");  // arrows on a slider move the slider only
  browser.eval("document.getElementById('battery').focus()");
  browser.key("End", true);
  browser.key("End", false);
  EXPECT_TRUE(eventually([&] { return webState(port)["battery"].get<double>() > 14; }));

  // The page's own End run button.
  browser.press("quit");
  browser.release("quit");
  EXPECT_EQ(z.wait(), 0) << z.err();
  EXPECT_TRUE(eventually([&] { return badge(browser) == "ended"; }));
}

}  // namespace
}  // namespace zs::test

namespace zs::test {
namespace {

// The page plays the speaker: ticked, it schedules the chunks in its audio context.
TEST(WebViewBrowser, ThePagePlaysTheSpeaker) {
  const std::string dir = testDir();
  ZorsimProcess z({"run", std::string(ZOR_PROGRAMS_DIR) + "/tone.zor", "--no-screens",
                   "--no-terminal", "--web", "0"});
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();
  HeadlessBrowser browser(dir);
  browser.navigate("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(eventually([&] { return badge(browser) == "running"; })) << badge(browser);
  browser.press("sound");
  browser.release("sound");
  EXPECT_TRUE(browser.eval("document.getElementById('sound').checked").get<bool>());
  EXPECT_TRUE(eventually([&] {
    const json note = browser.eval("document.getElementById('sound-note').textContent");
    return note.is_string() && note.get<std::string>().rfind("playing", 0) == 0;
  }));
  // Chunks are queued ahead of the audio clock, one after the other.
  EXPECT_TRUE(eventually([&] {
    return browser.eval("audio !== null && audio.state === 'running' && audioNext > audio.currentTime") == true;
  })) << browser.eval("audio ? audio.state : 'no context'");
  quit(z, port);
}

// The demonstration's main loop driven from the page: LEFT held turns motor 0 at +100 and a
// release brakes it; sensor port 0's slider is the value the program shows on row 1; port 1
// below the threshold of 512 starts motor 1; CANCEL turns motor 2; OK ends the run. The page's
// screenshot for the README comes from here, with LEFT held.
TEST(WebViewBrowser, TheButtonsAndSlidersDriveTheProgramsMainLoop) {
  const std::string dir = testDir();
  ZorsimProcess z(firmwareRun({}, false));
  const int port = z.waitForWebPort();
  ASSERT_GT(port, 0) << z.out() << z.err();
  HeadlessBrowser browser(dir);
  browser.navigate("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(eventually([&] { return badge(browser) == "running"; })) << badge(browser);

  // Flat out through the file system demonstration, until the main loop brakes motor 0.
  browser.press("pace");
  browser.release("pace");
  ASSERT_TRUE(eventually([&] { return webState(port)["motors"][0]["brake"] == true; }));
  browser.press("pace");
  browser.release("pace");
  ASSERT_TRUE(eventually([&] { return webState(port)["realTime"] == true; }));

  browser.press("btn-left");
  EXPECT_TRUE(eventually([&] {
    const json m = webState(port)["motors"][0];
    return m["power"] == 100 && m["brake"] == false && m["speed"].get<double>() > 500 &&
           m["count"].get<int>() > 1500;
  }));
  const std::vector<uint8_t> page = browser.screenshot();
  std::ofstream(dir + "page.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
  browser.release("btn-left");
  EXPECT_TRUE(eventually([&] {
    const json m = webState(port)["motors"][0];
    return m["power"] == 0 && m["brake"] == true;
  }));

  auto row1 = [&] {
    const std::string line = webState(port)["screen"][1];
    return line.substr(0, line.find(' '));
  };
  browser.eval("document.getElementById('sensor-0').focus()");
  browser.key("Home", true);
  browser.key("Home", false);
  EXPECT_TRUE(eventually([&] { return row1() == "0"; })) << row1();
  for (int i = 0; i < 3; ++i) {
    browser.key("ArrowRight", true);
    browser.key("ArrowRight", false);
  }
  EXPECT_TRUE(eventually([&] { return row1() == "3"; })) << row1();

  EXPECT_EQ(webState(port)["motors"][1]["power"], 0);
  browser.eval("document.getElementById('sensor-1').focus()");
  browser.key("Home", true);
  browser.key("Home", false);
  EXPECT_TRUE(eventually([&] { return webState(port)["motors"][1]["power"] == 100; }));

  // Esc is CANCEL: motor 2 turns on by 180 counts.
  browser.key("Escape", true);
  browser.key("Escape", false);
  EXPECT_TRUE(eventually([&] { return webState(port)["motors"][2]["count"].get<int>() >= 170; }));

  // OK resets the brick: the program ends the run, and the page says so.
  browser.press("btn-ok");
  browser.release("btn-ok");
  EXPECT_EQ(z.wait(), 0) << z.err();
  EXPECT_NE(z.out().find("ended:          the program ended the run"), std::string::npos) << z.out();
  EXPECT_TRUE(eventually([&] { return badge(browser) == "ended"; }));
  const std::string banner = browser.eval("document.getElementById('ended').textContent");
  EXPECT_NE(banner.find("the program ended the run"), std::string::npos) << banner;
}

}  // namespace
}  // namespace zs::test
