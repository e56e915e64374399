// Scenario text as `zorsim scenario` reads it: any text is either a parsed scenario or a
// ScenarioError naming the file and a line of it; nothing else is thrown.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "front/scenario.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = "fuzz.scn";
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  try {
    const zs::Scenario s = zs::parseScenarioText(text, path);
    for (const zs::ScenarioStep& step : s.steps) {
      FUZZ_CHECK(step.line >= 1 && static_cast<size_t>(step.line) <= lines,
                 "step on line %d of %zu", step.line, lines);
      FUZZ_CHECK(step.seconds >= 0 && step.seconds == step.seconds, "step at %g s", step.seconds);
      FUZZ_CHECK(step.duration >= 0, "step lasting %g s", step.duration);
    }
  } catch (const zs::ScenarioError& e) {
    const char* msg = e.what();
    FUZZ_CHECK(std::strncmp(msg, "fuzz.scn:", 9) == 0, "message names no line: %s", msg);
    char* end = nullptr;
    const long line = std::strtol(msg + 9, &end, 10);
    FUZZ_CHECK(end != msg + 9 && line >= 1 && static_cast<size_t>(line) <= lines,
               "message names line %ld of %zu: %s", line, lines, msg);
  }
  return 0;
}
