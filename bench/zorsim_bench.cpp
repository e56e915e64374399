// Speed of the virtual brick: simulated MIPS and simulated/wall time for a tight loop and for
// the firmware file, headless.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <fstream>
#include <memory>

#include "board/brick.h"
#include "core/elf.h"
#include "front/trace_sink.h"
#include "front/vcd.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, zs::Machine& m, double simSeconds, uint64_t instructions,
            Clock::duration wall) {
  double w = std::chrono::duration<double>(wall).count();
  std::printf("%-34s %6.2f s simulated in %6.3f s wall: %7.1fx real time, %7.1f MIPS\n", what,
              simSeconds, w, simSeconds / w, instructions / w / 1e6);
  (void)m;
}

// A four-instruction loop in flash, seen at 0 after power-on, with MCK at the PLL's 48 MHz.
void tightLoop(double seconds) {
  zs::BrickOptions o;
  o.reports = nullptr;
  zs::Brick brick(o);
  const uint32_t loop[] = {0xE2800001, 0xE2411001, 0xE0222000, 0xEAFFFFFB};
  for (unsigned i = 0; i < 4; ++i) brick.machine().write32(zs::Machine::kFlashBase + 4 * i, loop[i]);
  brick.powerOn();
  brick.machine().setMckHz(48054857.0);
  auto t0 = Clock::now();
  brick.machine().runFor(seconds);
  report("tight loop", brick.machine(), seconds, brick.machine().stats().instructions,
         Clock::now() - t0);
}

void firmware(double seconds) {
  zs::BrickOptions o;
  o.reports = nullptr;
  zs::Brick brick(o);
  std::string dir = ZOR_FIRMWARE_DIR;
  std::vector<uint8_t> image =
      zs::buildFlashImage({zs::flashFileFromHost(dir + "/firmware.zor", "", true)});
  zs::loadFlash(brick, image);
  zs::handOver(brick, zs::locateProgram(zs::FlashReader(image), "firmware.zor"));
  auto t0 = Clock::now();
  double s0 = brick.machine().seconds();
  brick.machine().runFor(seconds);
  report("firmware (boot, idle, tick)", brick.machine(), brick.machine().seconds() - s0,
         brick.machine().stats().instructions, Clock::now() - t0);
}

// The firmware with an output recording the run (into /dev/null): what the recording costs.
enum class Recording { Vcd, Trace };
void firmwareRecorded(Recording what, double seconds) {
  zs::BrickOptions o;
  o.reports = nullptr;
  zs::Brick brick(o);
  std::string dir = ZOR_FIRMWARE_DIR;
  std::vector<uint8_t> image =
      zs::buildFlashImage({zs::flashFileFromHost(dir + "/firmware.zor", "", true)});
  zs::loadFlash(brick, image);
  std::ofstream sink("/dev/null", std::ios::binary);
  std::unique_ptr<zs::VcdWriter> vcd;
  const zs::ElfImage elf(dir + "/firmware.elf");
  std::unique_ptr<zs::TraceSink> traceSink;
  std::unique_ptr<std::ostream> trace;
  if (what == Recording::Vcd) {
    vcd = std::make_unique<zs::VcdWriter>(brick, sink);
  } else {
    traceSink = std::make_unique<zs::TraceSink>(sink, zs::TraceFilter(), &elf, &brick.machine());
    trace = std::make_unique<std::ostream>(traceSink.get());
    brick.machine().setTrace(trace.get());
  }
  zs::handOver(brick, zs::locateProgram(zs::FlashReader(image), "firmware.zor"));
  auto t0 = Clock::now();
  double s0 = brick.machine().seconds();
  while (brick.machine().seconds() - s0 < seconds - 1e-9) {
    brick.machine().runFor(0.010);
    if (vcd) vcd->flush();
  }
  if (vcd) vcd->finish();
  char what_[64];
  if (vcd) std::snprintf(what_, sizeof what_, "firmware --vcd (%.1f M changes)", vcd->changesWritten() / 1e6);
  else std::snprintf(what_, sizeof what_, "firmware --trace (%.1f M lines)", traceSink->written() / 1e6);
  report(what_, brick.machine(), brick.machine().seconds() - s0,
         brick.machine().stats().instructions, Clock::now() - t0);
  brick.machine().setTrace(nullptr);
}

// The firmware with all three motors at full speed (3000 tachometer interrupts a second) and a
// tone playing into the speaker, its samples taken as a WAV writer would.
void firmwareBusy(double seconds) {
  zs::BrickOptions o;
  o.reports = nullptr;
  zs::Brick brick(o);
  std::string dir = ZOR_FIRMWARE_DIR;
  const zs::ElfImage elf(dir + "/firmware.elf");
  brick.machine().setSymbols(&elf);
  std::vector<uint8_t> image =
      zs::buildFlashImage({zs::flashFileFromHost(dir + "/firmware.zor", "", true)});
  zs::loadFlash(brick, image);
  uint64_t samples = 0;
  brick.speaker().setSink([&](const int16_t*, std::size_t n) { samples += n; });
  zs::handOver(brick, zs::locateProgram(zs::FlashReader(image), "firmware.zor"));
  zs::Machine& m = brick.machine();
  m.runFor(0.1);  // start-up
  const zs::Cycles budget = m.cyclesForSeconds(1.0);
  for (uint32_t motor = 0; motor < 3; ++motor) m.call("motorSet", {motor, 100, 0}, budget);
  m.call("soundPlayTone", {440, static_cast<uint32_t>(seconds * 1000)}, budget);
  auto t0 = Clock::now();
  double s0 = m.seconds();
  uint64_t i0 = m.stats().instructions;
  while (m.seconds() - s0 < seconds - 1e-9) {
    m.runFor(0.010);
    brick.speaker().flush(m.now());
  }
  report("firmware, 3 motors + tone", m, m.seconds() - s0, m.stats().instructions - i0,
         Clock::now() - t0);
  std::printf("%-34s %d %d %d steps, %llu samples\n", "", brick.motors().steps(0),
              brick.motors().steps(1), brick.motors().steps(2),
              static_cast<unsigned long long>(samples));
  brick.speaker().setSink(nullptr);
  m.setSymbols(nullptr);
}

}  // namespace

int main() {
  try {
    tightLoop(2.0);
    firmware(5.0);
    firmwareRecorded(Recording::Vcd, 5.0);
    firmwareRecorded(Recording::Trace, 5.0);
    firmwareBusy(5.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorsim-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
