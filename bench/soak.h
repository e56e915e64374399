// The soak: the real firmware file on the virtual brick for a long simulated time, its main loop
// fed with buttons pressed and released, sensor values and battery voltage that keep moving,
// and a link fault injected every few minutes (each kind in turn). What it measures:
//  - the exchanges on the link (complete status reads), the commands the coprocessor took;
//  - checksum failures the firmware counted, and link-downs (greetings after the first), each
//    split into those inside a fault's window (its length and a grace after it) and outside;
//  - per fault, how long after its end the coprocessor took a command again;
//  - every motorSet the firmware made (from the foreground or a handler), checked against the
//    command messages on the wire: the first command after it carries it, unless a later
//    motorSet of the same motor came first;
//  - the LCD refresh: frames completed, their rate and the longest gap between two;
//  - the IRQ and System stacks' high-water marks (their space painted before the start);
//  - presses the firmware decoded, resets, access reports.
// One runner for the benchmark (bench/soak_main.cpp, an hour) and the short form in the tests.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zs::soak {

struct Options {
  std::string firmwareDir;     // firmware.zor and firmware.elf
  double seconds = 3600.0;     // simulated time from the hand-over
  double faultEvery = 180.0;   // seconds between injected faults
  double grace = 0.05;         // after a fault's end, still the fault's
  uint32_t seed = 1;           // the inputs' and the faults' pseudo-random schedule
  // Called about every simulated `progressEvery` seconds with the simulated time.
  std::function<void(double)> progress;
  double progressEvery = 60.0;
};

struct FaultRun {
  std::string kind;
  double start = 0, length = 0;  // seconds
  double back = -1;              // seconds from its end to the next command taken; -1 never
  uint64_t checksumFailures = 0, linkDowns = 0;
};

struct Figures {
  double simulated = 0, wall = 0;
  uint64_t ticks = 0;
  uint64_t exchanges = 0, commandsGood = 0, commandsBad = 0;
  uint64_t checksumFailures = 0, checksumFailuresOutside = 0;
  uint64_t linkDowns = 0, linkDownsOutside = 0;
  std::vector<FaultRun> faults;
  uint64_t motorSets = 0, motorSetsOnWire = 0, motorSetsSuperseded = 0, motorSetsPending = 0;
  uint64_t wireMismatches = 0;  // accepted commands that do not carry the motorSets before them
  uint64_t lcdFrames = 0;
  double lcdFrameGapMax = 0;    // seconds
  uint64_t presses = 0, pressesSeen = 0;
  uint32_t irqStackUsed = 0, irqStackSize = 0, sysStackUsed = 0, sysStackSize = 0;
  uint64_t resets = 0;
  bool mainLoop = false;        // the firmware has its interactive main loop (ledOnDsrObj)
  std::string reports;          // access reports and the reason a run stopped early
  bool completed = false;       // ran the whole time
};

// Runs the soak; throws std::runtime_error if the firmware files cannot be read.
Figures run(const Options& options);

// The figures as the benchmark prints them, one per line.
std::string format(const Figures& f);

}  // namespace zs::soak
