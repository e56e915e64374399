// Speed of the virtual brick, each figure with its goal:
//  - the busy loop (str / subs / bne, 400 M passes) against qemu-system-arm running the same
//    image, where qemu is installed (wall-time ratio; goal at most 1.4x);
//  - the firmware's whole demonstration, and the firmware idle in its main loop after it:
//    simulated seconds per wall second (goal 100x or more), with loop skipping and without, and
//    engine exits per simulated second against the interrupts taken (goal: at most the
//    interrupts plus a few hundred);
//  - interrupts alone at the link's rate, with a handler that only acknowledges them: the floor
//    they put under the firmware's real-time factor;
//  - a tight loop's MIPS, for reference, and what recording a VCD or a symbol-annotated
//    trace costs the firmware run;
//  - the firmware's background work (tick, coprocessor link, LCD refresh): MCK cycles spent in
//    interrupt handlers per simulated second (goal: under 2% of the CPU);
//  - the firmware's profile (what --profile prints) with a button pressed and a tone playing:
//    the handlers' share of the CPU (goal: at most 2% together) and each stack's deepest use
//    (goal: at most half full);
//  - the whole file system demonstration headless, as `make run` prints it: simulated seconds
//    per wall second;
//  - the firmware image's code and read-only data, data and bss against their goals.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <memory>
#include <sstream>

#include <unicorn/unicorn.h>

#include "board/brick.h"
#include "core/elf.h"
#include "front/profile.h"
#include "front/run.h"
#include "front/screen_output.h"
#include "front/trace_sink.h"
#include "front/vcd.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBusyPasses = 400000000;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

// The image with its pass count set (the word after `svc`, found by its default value).
std::vector<uint8_t> busyImage(uint32_t passes) {
  std::vector<uint8_t> img = readFile(ZOR_BUSY_LOOP);
  for (std::size_t i = 0; i + 4 <= img.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, &img[i], 4);
    if (w == kBusyPasses) {
      std::memcpy(&img[i], &passes, 4);
      return img;
    }
  }
  throw std::runtime_error("busy loop image without its pass count");
}

// zorsim: the image in RAM, run to `loop_done` (the word 0xE3A00018, mov r0, #0x18).
double zorsimBusy(uint32_t passes) {
  const std::vector<uint8_t> img = busyImage(passes);
  uint32_t done = 0;
  for (std::size_t i = 0; i + 4 <= img.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, &img[i], 4);
    if (w == 0xE3A00018u) {
      done = zs::Machine::kRamBase + static_cast<uint32_t>(i);
      break;
    }
  }
  zs::BrickOptions o;
  o.reports = nullptr;
  o.strict = false;  // as zorsim run does by default (strict mode checks every access)
  zs::Brick brick(o);
  brick.powerOn();
  zs::Machine& m = brick.machine();
  m.writeBytes(zs::Machine::kRamBase, img.data(), img.size());
  m.setCpsr(zs::cpu_mode::kSvc | zs::cpu_mode::kI | zs::cpu_mode::kF);
  m.setPc(zs::Machine::kRamBase);
  m.setMckHz(48054857.0);
  const auto t0 = Clock::now();
  const zs::RunResult r = m.runUntilPc(done, zs::kNever / 2);
  const double w = since(t0);
  if (r.reason != zs::StopReason::Breakpoint || m.reg(2) != 0)
    throw std::runtime_error("the busy loop did not finish on zorsim");
  return w;
}

// The engine alone on the same image in RAM, with no hook at all or with one empty block hook:
// what any per-block work is measured against.
void emptyBlockHook(uc_engine*, uint64_t, uint32_t, void*) {}

double engineBusy(uint32_t passes, bool blockHook) {
  const std::vector<uint8_t> img = busyImage(passes);
  uint32_t done = 0;
  for (std::size_t i = 0; i + 4 <= img.size(); i += 4)
    if (std::memcmp(&img[i], "\x18\x00\xA0\xE3", 4) == 0) {
      done = zs::Machine::kRamBase + static_cast<uint32_t>(i);
      break;
    }
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) throw std::runtime_error("uc_open failed");
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
  uc_mem_map(uc, zs::Machine::kRamBase, 0x10000, UC_PROT_ALL);
  uc_mem_write(uc, zs::Machine::kRamBase, img.data(), img.size());
  uc_hook h = 0;
  if (blockHook) uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(emptyBlockHook), nullptr, 1, 0);
  const auto t0 = Clock::now();
  const uc_err err = uc_emu_start(uc, zs::Machine::kRamBase, done, 0, 0);
  const double w = since(t0);
  uint32_t r2 = 1;
  uc_reg_read(uc, UC_ARM_REG_R2, &r2);
  uc_close(uc);
  if (err != UC_ERR_OK || r2 != 0) throw std::runtime_error("the busy loop did not finish on the engine alone");
  return w;
}

// qemu-system-arm on the same image (semihosting exit); < 0 if it cannot run.
double qemuBusy(uint32_t passes, const std::string& dir) {
  const std::string image = dir + "/busy_loop_" + std::to_string(passes) + ".bin";
  {
    const std::vector<uint8_t> img = busyImage(passes);
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    if (!out) return -1;
  }
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("qemu-system-arm", "qemu-system-arm", "-M", "versatilepb", "-cpu", "arm926", "-m",
           "16", "-nodefaults", "-nographic", "-monitor", "none", "-serial", "none",
           "-semihosting", "-kernel", image.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double w = since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? w : -1;
}

// Each side is run three times, alternating, and its fastest run counts: the machine may be
// shared, and a run slowed by others says nothing about either.
void busyLoop() {
  constexpr int kRounds = 3;
  char dirTemplate[] = "/tmp/zorsim-bench-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  double z = 1e30, q = 1e30, q0 = 1e30, bare = 1e30, hooked = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    z = std::min(z, zorsimBusy(kBusyPasses));
    bare = std::min(bare, engineBusy(kBusyPasses, false));
    hooked = std::min(hooked, engineBusy(kBusyPasses, true));
    if (!dir || q < 0) continue;
    const double qr = qemuBusy(kBusyPasses, dir);
    const double q0r = qemuBusy(1, dir);  // qemu's own start-up and exit
    if (qr < 0 || q0r < 0) {
      q = q0 = -1;
      continue;
    }
    q = std::min(q, qr);
    q0 = std::min(q0, q0r);
  }
  if (!dir) q = q0 = -1;
  std::printf("busy loop (str/subs/bne, %u M passes), the fastest of %d runs each\n",
              kBusyPasses / 1000000, kRounds);
  std::printf("  zorsim                       %7.3f s wall\n", z);
  std::printf("  the engine alone, no hook    %7.3f s wall\n", bare);
  std::printf("  the engine, empty block hook %7.3f s wall\n", hooked);
  if (dir) {
    std::remove((std::string(dir) + "/busy_loop_1.bin").c_str());
    std::remove((std::string(dir) + "/busy_loop_" + std::to_string(kBusyPasses) + ".bin").c_str());
    rmdir(dir);
  }
  if (q < 0 || q0 < 0) {
    std::printf("  qemu-system-arm              not measured (not installed: apt-get install "
                "qemu-system-arm)\n");
    return;
  }
  const double qLoop = q - q0 > 1e-3 ? q - q0 : q;
  std::printf("  qemu-system-arm              %7.3f s wall (%.3f s of it start-up)\n", q, q0);
  std::printf("  ratio zorsim / qemu          %7.2fx    goal: at most 1.40x\n", z / qLoop);
  std::printf("  ratio engine alone / qemu    %7.2fx no hook, %.2fx with an empty block hook\n",
              bare / qLoop, hooked / qLoop);
}

struct FirmwareFigures {
  double sim = 0, wall = 0;
  uint64_t exits = 0, interrupts = 0, instructions = 0, skipped = 0;
};

// The brick with the firmware and the sample files in flash, handed over to the firmware.
struct FirmwareBrick {
  zs::Brick brick;
  zs::ElfImage elf;
  explicit FirmwareBrick(const zs::BrickOptions& o)
      : brick(o), elf(std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf") {
    const std::string dir = ZOR_FIRMWARE_DIR, samples = ZOR_SAMPLES_DIR;
    std::vector<zs::FlashFile> files = {zs::flashFileFromHost(dir + "/firmware.zor", "", true)};
    for (const char* name : {"data.txt", "foo.bar", "readme.txt"})
      files.push_back(zs::flashFileFromHost(samples + "/" + name));
    const std::vector<uint8_t> image = zs::buildFlashImage(files);
    zs::loadFlash(brick, image);
    zs::handOver(brick, zs::locateProgram(zs::FlashReader(image), "firmware.zor"));
  }
};

// Runs `seconds` of simulated time and takes the figures of that stretch.
FirmwareFigures measure(zs::Machine& m, double seconds) {
  const zs::MachineStats before = m.stats();
  const double s0 = m.seconds();
  const auto t0 = Clock::now();
  m.runFor(seconds);
  FirmwareFigures f;
  f.wall = since(t0);
  f.sim = m.seconds() - s0;
  const zs::MachineStats& st = m.stats();
  f.exits = st.engineRuns - before.engineRuns;
  f.interrupts = st.exceptionCount(zs::ExceptionKind::Irq) + st.exceptionCount(zs::ExceptionKind::Fiq) -
                 before.exceptionCount(zs::ExceptionKind::Irq) - before.exceptionCount(zs::ExceptionKind::Fiq);
  f.instructions = st.instructions - before.instructions;
  f.skipped = st.skippedInstructions - before.skippedInstructions;
  return f;
}

// The whole demonstration from power-on: the listing, both text pages, the waits between.
FirmwareFigures demonstrationRun(double seconds, bool loopSkip) {
  zs::BrickOptions o;
  o.reports = nullptr;
  o.strict = false;
  FirmwareBrick fw(o);
  fw.brick.machine().setLoopSkip(loopSkip);
  return measure(fw.brick.machine(), seconds);
}

// The firmware in its main loop, once the demonstration is over (its first motorSet call).
FirmwareFigures mainLoopRun(double seconds, bool loopSkip) {
  zs::BrickOptions o;
  o.reports = nullptr;
  o.strict = false;
  FirmwareBrick fw(o);
  zs::Machine& m = fw.brick.machine();
  const zs::RunResult r = m.runUntilPc(fw.elf.address("motorSet"), m.cyclesForSeconds(120.0));
  if (r.reason != zs::StopReason::Breakpoint)
    throw std::runtime_error("the firmware did not reach its main loop");
  m.setLoopSkip(loopSkip);
  return measure(m, seconds);
}

void printFigures(const FirmwareFigures& on, const FirmwareFigures& off) {
  std::printf("  real-time factor             %7.1fx    goal: 100x or more\n", on.sim / on.wall);
  std::printf("  without loop skipping        %7.1fx\n", off.sim / off.wall);
  std::printf("  instructions skipped         %7.1f%%\n",
              on.instructions ? 100.0 * static_cast<double>(on.skipped) / static_cast<double>(on.instructions) : 0.0);
  std::printf("  engine exits per second      %7.1f    goal: at most interrupts + a few hundred\n",
              static_cast<double>(on.exits) / on.sim);
  std::printf("  interrupts taken per second  %7.0f\n", static_cast<double>(on.interrupts) / on.sim);
}

void firmwareFigures() {
  const double demo = 45.0, idle = 20.0;
  std::printf("firmware, the whole demonstration (listing, text pages; tick, coprocessor link, "
              "LCD refresh), %.0f s simulated\n", demo);
  printFigures(demonstrationRun(demo, true), demonstrationRun(demo, false));
  std::printf("firmware, idle in its main loop (tick, coprocessor link, LCD refresh), %.0f s "
              "simulated\n", idle);
  printFigures(mainLoopRun(idle, true), mainLoopRun(idle, false));
}

// The floor interrupts alone put under the real-time factor: bench/irq_floor.S takes as many
// interrupts a second as the firmware's link and does nothing else.
void interruptFloor(double seconds) {
  zs::BrickOptions o;
  o.reports = nullptr;
  o.strict = false;
  zs::Brick brick(o);
  const std::vector<uint8_t> img = readFile(ZOR_IRQ_FLOOR);
  brick.machine().writeBytes(zs::Machine::kFlashBase, img.data(), img.size());
  brick.powerOn();
  zs::Machine& m = brick.machine();
  m.setMckHz(48054857.0);
  const FirmwareFigures f = measure(m, seconds);
  if (f.interrupts < 11000 * seconds) throw std::runtime_error("the interrupt floor program took no interrupts");
  std::printf("interrupts alone (%.0f a second, a handler that only acknowledges them), %.0f s "
              "simulated\n", static_cast<double>(f.interrupts) / f.sim, seconds);
  std::printf("  real-time factor             %7.1fx\n", f.sim / f.wall);
  std::printf("  wall time per interrupt      %7.2f us (entry, 3 register accesses, return)\n",
              1e6 * f.wall / static_cast<double>(f.interrupts));
  std::printf("  engine exits per second      %7.1f\n", static_cast<double>(f.exits) / f.sim);
}

// A four-instruction loop in flash, seen at 0 after power-on, with MCK at the PLL's 48 MHz.
void tightLoop(double seconds) {
  zs::BrickOptions o;
  o.reports = nullptr;
  o.strict = false;
  zs::Brick brick(o);
  const uint32_t loop[] = {0xE2800001, 0xE2411001, 0xE0222000, 0xEAFFFFFB};
  for (unsigned i = 0; i < 4; ++i) brick.machine().write32(zs::Machine::kFlashBase + 4 * i, loop[i]);
  brick.powerOn();
  brick.machine().setMckHz(48054857.0);
  const auto t0 = Clock::now();
  brick.machine().runFor(seconds);
  const double w = since(t0);
  std::printf("tight loop (4 instructions), %.0f s simulated\n", seconds);
  std::printf("  %.1f MIPS, %.1fx real time\n",
              static_cast<double>(brick.machine().stats().instructions) / w / 1e6, seconds / w);
}

void report(const char* what, zs::Machine& m, double simSeconds, uint64_t instructions,
            Clock::duration wall) {
  double w = std::chrono::duration<double>(wall).count();
  std::printf("%-34s %6.2f s simulated in %6.3f s wall: %7.1fx real time, %7.1f MIPS\n", what,
              simSeconds, w, simSeconds / w, instructions / w / 1e6);
  (void)m;
}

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

// What the handlers take from the foreground: the firmware's calibrated busywait timed with
// interrupts masked, then with the background running; the difference is the handlers' share.
void firmwareBackground() {
  zs::BrickOptions o;
  o.reports = nullptr;
  zs::Brick brick(o);
  const std::string dir = ZOR_FIRMWARE_DIR;
  const zs::ElfImage elf(dir + "/firmware.elf");
  zs::Machine& m = brick.machine();
  m.setSymbols(&elf);
  std::vector<uint8_t> image =
      zs::buildFlashImage({zs::flashFileFromHost(dir + "/firmware.zor", "", true)});
  zs::loadFlash(brick, image);
  zs::handOver(brick, zs::locateProgram(zs::FlashReader(image), "firmware.zor"));
  auto toForeground = [&] {
    m.runUntil([&] { return (m.cpsr() & 0x9F) == 0x1F; }, m.cyclesForSeconds(0.01));
  };
  m.runFor(0.3);  // start-up, the link in steady state
  toForeground();
  const zs::Cycles budget = m.cyclesForSeconds(10.0);
  const uint32_t usec = 2000000;  // about 1.9 s
  const uint32_t cpsr = m.cpsr();
  m.setCpsr(cpsr | 0xC0);
  zs::Cycles t0 = m.now();
  m.call("busywait", {usec}, budget);
  const double masked = static_cast<double>(m.now() - t0);
  m.setCpsr(cpsr);
  m.runFor(0.1);  // the link picks up again after the masked stretch
  toForeground();
  const uint64_t irq0 = m.stats().exceptionCount(zs::ExceptionKind::Irq);
  const uint64_t status0 = brick.coprocessor().counters().statusSent;
  t0 = m.now();
  m.call("busywait", {usec}, budget);
  const double loaded = static_cast<double>(m.now() - t0);
  const double seconds = loaded / m.mckHz();
  const double share = 1.0 - masked / loaded;
  std::printf("firmware background work (tick, coprocessor link, LCD refresh), %.1f s simulated\n",
              seconds);
  std::printf("  cycles in handlers per second %7.0f    %.2f%% of the CPU; goal: under 2%%\n",
              share * m.mckHz(), 100.0 * share);
  std::printf("  interrupts taken per second  %7.0f\n",
              static_cast<double>(m.stats().exceptionCount(zs::ExceptionKind::Irq) - irq0) / seconds);
  std::printf("  link exchanges per second    %7.0f\n",
              static_cast<double>(brick.coprocessor().counters().statusSent - status0) / seconds);
  m.setSymbols(nullptr);
}

// The firmware's own figures from the profiler, over a run that exercises it.
void firmwareProfile(double seconds) {
  zs::BrickOptions o;
  o.reports = nullptr;
  o.strict = false;
  zs::Brick brick(o);
  const std::string dir = ZOR_FIRMWARE_DIR;
  const zs::ElfImage elf(dir + "/firmware.elf");
  zs::Machine& m = brick.machine();
  m.setSymbols(&elf);
  std::vector<uint8_t> image =
      zs::buildFlashImage({zs::flashFileFromHost(dir + "/firmware.zor", "", true)});
  zs::loadFlash(brick, image);
  zs::handOver(brick, zs::locateProgram(zs::FlashReader(image), "firmware.zor"));
  zs::Profiler::Report report;
  {
    zs::Profiler profiler(m, elf);
    m.runFor(1.0);
    brick.coprocessor().setButton(zs::Coprocessor::Button::Right);
    m.runFor(0.3);
    brick.coprocessor().setButton(zs::Coprocessor::Button::None);
    m.callFromForeground("soundPlayTone", {440, 500});
    m.runFor(seconds - 1.3);
    report = profiler.report();
  }
  m.setSymbols(nullptr);
  std::printf("firmware profile (zorsim run --profile), %.1f s simulated, a button press and a tone\n",
              report.seconds);
  for (std::size_t i = 1; i < report.contexts.size(); ++i) {
    const zs::Profiler::Context& c = report.contexts[i];
    std::printf("  %-20s %7.3f%% of the CPU, %8.0f calls/s, %6.1f cycles mean, %5llu max\n",
                c.name.c_str(), 100.0 * c.cycles / report.cycles, c.calls / report.seconds,
                c.meanCycles(), static_cast<unsigned long long>(c.maxCycles));
  }
  std::printf("  all background work  %7.3f%% of the CPU    goal: at most 2%%\n",
              100.0 * report.background());
  std::printf("  worst interrupt latency %5llu cycles (%.2f us)\n",
              static_cast<unsigned long long>(report.worstLatency), report.worstLatencySeconds * 1e6);
  for (const zs::Profiler::Stack& st : report.stacks)
    std::printf("  %-6s stack %6u of %5u bytes (%5.1f%%)    goal: at most half full\n",
                st.name.c_str(), st.used, st.size(), 100.0 * st.fraction());
}

// The whole demonstration with the sample files, as a headless `make run` shows it: the
// listing, both text files line by line, the screens decoded and printed (into a string).
void demonstration() {
  zs::BrickOptions o;
  o.reports = nullptr;
  FirmwareBrick fw(o);
  zs::Brick& brick = fw.brick;
  std::ostringstream out;
  zs::RunContext ctx{brick, &fw.elf, out};
  auto ext = zs::makeScreenPrintExtension();
  std::unique_ptr<zs::RunObserver> print = ext->attach(ctx);
  zs::RunConfig cfg;
  cfg.duration = 45.0;  // listing 4 x 3.8 s, 9 + 16 lines of about 1 s, the waits
  auto t0 = Clock::now();
  const zs::RunSummary s = zs::runBrick(ctx, cfg, {print.get()});
  report("demonstration (headless)", brick.machine(), s.simSeconds, s.stats.instructions,
         Clock::now() - t0);
}

// Code and read-only data, initialised and zero-initialised data of the image, from the
// linker's symbols, against the goals.
void imageSize() {
  const zs::ElfImage elf(std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf");
  const uint32_t code = elf.address("__data_start__") - elf.address("Vectors");
  const uint32_t data = elf.address("__data_end__") - elf.address("__data_start__");
  const uint32_t bss = elf.address("__bss_end__") - elf.address("__bss_start__");
  std::printf("firmware image\n");
  auto line = [](const char* what, uint32_t bytes, uint32_t goal) {
    std::printf("  %-12s %6u bytes, goal at most %5u: %s\n", what, bytes, goal,
                bytes <= goal ? "met" : "OVER");
  };
  line("code+rodata", code, 6656);
  line("data", data, 72);
  line("bss", bss, 968);
}

}  // namespace

// `zorsim-bench busy` runs only the busy loop, `zorsim-bench busy PASSES` only zorsim on it with
// that many passes, `zorsim-bench idle SECONDS` only the idle main loop, `zorsim-bench floor
// SECONDS` only the interrupts alone (the last three for a profiler); no argument, every figure.
int main(int argc, char** argv) {
  try {
    if (argc == 2 && std::strcmp(argv[1], "busy") == 0) {
      busyLoop();
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "busy") == 0) {
      char* end = nullptr;
      const unsigned long passes = std::strtoul(argv[2], &end, 10);
      if (*argv[2] == '\0' || *end != '\0' || passes == 0 || passes > 0xFFFFFFFFul) {
        std::fprintf(stderr, "zorsim-bench: busy PASSES: a count from 1 to 4294967295, not '%s'\n", argv[2]);
        return 1;
      }
      const double w = zorsimBusy(static_cast<uint32_t>(passes));
      std::printf("busy loop on zorsim, %lu passes: %.3f s wall\n", passes, w);
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "floor") == 0) {
      interruptFloor(std::atof(argv[2]) > 0 ? std::atof(argv[2]) : 5.0);
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "idle") == 0) {
      const double seconds = std::atof(argv[2]);
      const FirmwareFigures f = mainLoopRun(seconds > 0 ? seconds : 20.0, true);
      std::printf("idle main loop: %.1fx real time, %.0f interrupts a second\n", f.sim / f.wall,
                  static_cast<double>(f.interrupts) / f.sim);
      return 0;
    }
    imageSize();
    busyLoop();
    firmwareFigures();
    interruptFloor(5.0);
    tightLoop(2.0);
    firmwareRecorded(Recording::Vcd, 5.0);
    firmwareRecorded(Recording::Trace, 5.0);
    firmwareBusy(5.0);
    firmwareBackground();
    firmwareProfile(5.0);
    demonstration();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorsim-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
