// zorsim-soak: the firmware's main loop for a simulated hour (by default) with moving inputs and
// a link fault every few minutes; prints the soak's figures (see soak.h). Exit status 1 if a
// figure is off: checksum failures or link-downs outside the faults, a motorSet missing from the
// wire, the LCD refresh stalled, a stack past half its space, a reset, a report.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "soak.h"

namespace {

bool number(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0' && out > 0 && out < 1e7;
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "zorsim-soak: error: %s\n"
               "usage: zorsim-soak [--minutes N] [--fault-every SECONDS] [--seed N]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zs::soak::Options o;
  o.firmwareDir = ZOR_FIRMWARE_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    double v = 0;
    if (i + 1 >= argc) return usage("unknown or incomplete option '" + a + "'");
    if (a == "--minutes" && number(argv[i + 1], v)) o.seconds = v * 60.0;
    else if (a == "--fault-every" && number(argv[i + 1], v)) o.faultEvery = v;
    else if (a == "--seed" && number(argv[i + 1], v) && v == static_cast<uint32_t>(v))
      o.seed = static_cast<uint32_t>(v);
    else return usage("bad option '" + a + " " + argv[i + 1] + "'");
    ++i;
  }
  o.progress = [](double t) {
    std::fprintf(stderr, "\rzorsim-soak: %.0f s simulated", t);
    std::fflush(stderr);
  };
  try {
    const zs::soak::Figures f = zs::soak::run(o);
    std::fprintf(stderr, "\n");
    std::fputs(zs::soak::format(f).c_str(), stdout);
    bool ok = f.completed && f.checksumFailuresOutside == 0 && f.linkDownsOutside == 0 &&
              f.wireMismatches == 0 && f.lcdFrameGapMax < 0.035 &&
              2 * f.irqStackUsed < f.irqStackSize && 2 * f.sysStackUsed < f.sysStackSize &&
              f.resets == 0 && f.reports.empty();
    for (const zs::soak::FaultRun& r : f.faults) ok = ok && r.back >= 0 && r.back <= 0.020;
    std::printf("soak: %s\n", ok ? "all figures within their goals" : "FIGURES OFF THEIR GOALS");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorsim-soak: error: %s\n", e.what());
    return 1;
  }
}
