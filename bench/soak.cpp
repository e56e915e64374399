/*
 * Boots the firmware on a simulated brick, moves its inputs, injects link faults on a seeded
 * schedule and tallies the results in one Figures, which format() turns into text. go() only
 * starts the simulation and runs it in slices; the measuring happens in callbacks fired during
 * those slices. Scheduler events move the inputs, the timer interrupt polls the firmware's memory,
 * a probe queues motor calls and the bus observer matches them against commands. The clock rate
 * and time origin must be fixed before the schedule is laid out, since window and event times are
 * cycles derived from them. Each return from go() passes through finish().
 */
#include "soak.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "board/brick.h"
#include "core/elf.h"
#include "host/flashfs.h"
#include "host/loader.h"

namespace zs::soak {

namespace {

using Button = Coprocessor::Button;
using Fault = Coprocessor::Fault;
constexpr double kPi = 3.14159265358979323846;

// The faults, in the order they come round.
struct FaultKind {
  const char* name;
  Fault fault;
  unsigned count;  // injections (corrupt: messages in a row)
  double length;   // seconds (corrupt: the time its messages take)
};
// schedule() walks this table by index modulo its length, so the order here is the order of
// injection and a new row shifts every later fault of a run.
const FaultKind kFaults[] = {
    {"nack", Fault::NackAddress, 1, 0.010},
    {"nack-write", Fault::NackWrite, 1, 0.010},
    {"overrun", Fault::Overrun, 1, 0.003},  // long enough to meet a status read
    {"corrupt x1", Fault::CorruptOne, 1, 0.010},
    {"corrupt x2", Fault::CorruptOne, 2, 0.010},
    {"corrupt x3", Fault::CorruptOne, 3, 0.010},
    {"corrupt-all", Fault::CorruptAll, 1, 0.010},
    {"corrupt-command", Fault::CorruptCommand, 1, 0.010},
    {"silent 10 ms", Fault::Silent, 1, 0.010},
    {"silent 1 s", Fault::Silent, 1, 1.0},
    {"sda-low", Fault::SdaLow, 1, 0.010},
    {"scl-low 5 ms", Fault::SclLow, 1, 0.005},
    {"scl-low 20 ms", Fault::SclLow, 1, 0.020},
};
// The buttons the soak presses: OK would end the program (it resets the brick).
const Button kPressed[] = {Button::Left, Button::Right, Button::Cancel};
// tick() compares these codes with a byte of the firmware's memory. Zero doubles as "no press
// held" in pressing_, so a button that is pressed must have a nonzero code.
uint8_t codeOf(Button b) {
  switch (b) {
    case Button::None: return 0;
    case Button::Ok: return 1;
    case Button::Cancel: return 2;
    case Button::Left: return 3;
    case Button::Right: return 4;
  }
  return 0;
}

// A stack word still holding this pattern counts as never written when finish() looks for the
// high-water marks.
constexpr uint32_t kPaint = 0x5AA5C33Cu;
// frame() tells messages apart by direction and length alone: a write of 47 bytes is a greeting, a
// write of 9 a command.
constexpr uint8_t kGreetingLength = 47, kCommandLength = 9;

uint32_t symbolOr(const ElfImage& elf, const char* name, uint32_t fallback) {
  const ElfImage::Symbol* s = elf.symbol(name);
  return s ? s->addr : fallback;
}

// Where motorSet has masked interrupts: after its first write of CPSR (msr cpsr_fc, rN). A
// probe there sees its arguments and cannot be overtaken by the link step's packing.
uint32_t motorSetMasked(const Machine& m, const ElfImage& elf) {
  const ElfImage::Symbol* f = elf.symbol("motorSet");
  if (!f) throw std::runtime_error("the firmware has no motorSet");
  // The search covers at least 64 bytes, so a symbol with size 0 still works. The mask drops the
  // register number: 0xE129F001 and 0xE129F003 both match 0xE129F000. The address returned is that
  // of the instruction after the match.
  for (uint32_t a = f->addr; a + 4 <= f->addr + std::max<uint32_t>(f->size, 64); a += 4)
    if ((m.read32(a) & 0xFFFFFFF0u) == 0xE129F000u) return a + 4;
  throw std::runtime_error("motorSet does not mask interrupts with msr cpsr_fc");
}

// One object serves one run: the tallies are never cleared. The callbacks capture this, so the
// object must stay where it is from the moment go() registers them.
class Soak {
 public:
  explicit Soak(const Options& o)
      : o_(o), elf_(o.firmwareDir + "/firmware.elf"), rng_(o.seed) {
    BrickOptions bo;
    bo.strict = true;
    bo.reports = &reports_;
    brick_ = std::make_unique<Brick>(bo);
    m().setSymbols(&elf_);
    const std::vector<uint8_t> image =
        buildFlashImage({flashFileFromHost(o.firmwareDir + "/firmware.zor", "", true)});
    loadFlash(*brick_, image);
    handOver(*brick_, locateProgram(FlashReader(image), "firmware.zor"));
    handOver_ = m().seconds();

    // The stacks' space, painted before the start-up sets the stack pointers.
    const uint32_t top = symbolOr(elf_, "Top_Stack", 0x00210000);
    const uint32_t fiq = symbolOr(elf_, "FIQ_Stack_Size", 0x80);
    f_.irqStackSize = symbolOr(elf_, "IRQ_Stack_Size", 0x400);
    f_.sysStackSize = symbolOr(elf_, "SYS_Stack_Size", 0x400);
    // The stacks lie downwards from the top in the order FIQ, IRQ, System. With the fallback sizes
    // the IRQ stack's top is 0x0020FF80 and the System stack's 0x0020FB80, and the paint runs from
    // 0x0020F780 up to 0x0020FF80.
    irqTop_ = top - fiq;
    sysTop_ = irqTop_ - f_.irqStackSize;
    for (uint32_t a = sysTop_ - f_.sysStackSize; a < irqTop_; a += 4) m().write32(a, kPaint);

    f_.mainLoop = elf_.symbol("ledOnDsrObj") != nullptr;
    avrState_ = m().symbolAddress("_avr_state");
    avrFrom_ = m().symbolAddress("_avr_from");
  }

  Figures go() {
    const auto wall0 = std::chrono::steady_clock::now();
    if (!runTo("c_startup")) return finish(wall0);
    m().addProbe(motorSetMasked(m(), elf_), [this] { motorSet(); });
    // Observing starts before the settling run, so greetings and motor calls made in it are
    // counted too. No window exists yet, so faultAt() answers -1 and anything that goes wrong here
    // lands in the "outside" figures.
    observe();
    // Let the clocks settle (clocksInit reprograms MCK) before the schedule is laid out.
    if (!runFor(0.05)) return finish(wall0);
    t0_ = m().now();
    hz_ = m().mckHz();
    schedule();
    // In cycles from here on (MCK no longer changes), so no slice rounds to nothing.
    const double t0 = now();
    // o_.seconds counts from the hand-over but cycle() from t0_, hence the subtraction: with t0 at
    // 0.05 s, a 3600 s run ends 3599.95 s after t0_.
    const Cycles end = cycle(o_.seconds - t0);
    double nextProgress = o_.progressEvery;
    while (m().now() < end) {
      while (nextProgress <= now()) nextProgress += o_.progressEvery;
      // cycle() truncates, so a slice can stop just short of nextProgress. The next target would
      // then equal the present cycle and the loop would stand still; the "+ 1" forces it on until
      // the progress call is due. progressEvery must be above zero, or the loop that advances
      // nextProgress never ends.
      const Cycles until = std::min(end, std::max(cycle(nextProgress - t0), m().now() + 1));
      if (!runUntil(until)) return finish(wall0);
      if (o_.progress && now() >= nextProgress) o_.progress(now());
    }
    f_.completed = true;
    return finish(wall0);
  }

 private:
  Machine& m() const { return brick_->machine(); }
  Coprocessor& cop() { return brick_->coprocessor(); }
  double now() const { return m().seconds() - handOver_; }
  double at(Cycles c) const { return m().secondsAt(c) - handOver_; }
  // Its origin is t0_, not the hand-over that now() and at() count from, and it is usable only
  // once go() has set t0_ and hz_.
  Cycles cycle(double sinceT0) const { return t0_ + static_cast<Cycles>(sinceT0 * hz_); }

  // Runs for `s` seconds, or to the cycle `until`; false if the run stopped for anything else.
  bool runFor(double s) { return runUntil(m().now() + m().cyclesForSeconds(s)); }
  bool runUntil(Cycles until) {
    const RunResult r = m().run(until);
    if (r.reason == StopReason::TimeReached) return true;
    // The text goes into the reports, and the benchmark's verdict requires those to be empty.
    f_.reports += std::string("the run stopped: ") + toString(r.reason) + " " + r.detail + "\n";
    return false;
  }
  bool runTo(const char* fn) {
    const RunResult r = m().runUntilPc(m().symbolAddress(fn), m().cyclesForSeconds(1.0));
    if (r.reason == StopReason::Breakpoint) return true;
    f_.reports +=
        std::string("the start-up never reached ") + fn + ": " + toString(r.reason) + "\n";
    return false;
  }

  // ---- inputs and faults ----

  void schedule() {
    Scheduler& s = m().scheduler();
    // Sensors: slow waves of their own periods across the whole range (port 1 crosses the main
    // loop's threshold both ways), with a little noise; battery between 6.3 and 8.7 V.
    s.at(cycle(0), [this] { moveSensors(); });
    s.at(cycle(0), [this] { moveBattery(); });
    s.at(cycle(0.5), [this] { press(); });
    // Faults: every faultEvery seconds, somewhere in the first second after.
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    unsigned k = 0;
    // A fault starts up to 1 s after t and the longest lasts 1 s, so t + 2.0 keeps each window
    // inside the run; the 0.05 allows for the settling time before t0_. With the defaults t runs
    // from 180 to 3420, giving 19 faults: the 13 kinds once, then the first six again. faultEvery
    // must be above zero for the loop to end.
    for (double t = o_.faultEvery; t + 2.0 < o_.seconds - 0.05; t += o_.faultEvery, ++k) {
      const FaultKind& kind = kFaults[k % (sizeof kFaults / sizeof kFaults[0])];
      const double start = t + jitter(rng_);
      FaultRun run;
      run.kind = kind.name;
      run.start = start;  // made since the hand-over below
      run.length = kind.length;
      // windows_ and f_.faults grow together, so one index names the same fault in both; faultAt()
      // and frame() depend on it.
      windows_.push_back({cycle(start), cycle(start + kind.length)});
      f_.faults.push_back(run);
      for (unsigned i = 0; i < kind.count; ++i)
        cop().injectFault(kind.fault, cycle(start), cycle(start + kind.length) - cycle(start));
    }
    for (size_t i = 0; i < f_.faults.size(); ++i) f_.faults[i].start = at(windows_[i].start);
  }

  void moveSensors() {
    static const double periods[4] = {23.0, 41.0, 67.0, 109.0};
    std::normal_distribution<double> noise(0.0, 6.0);
    const double t = m().secondsAt(m().now()) - handOver_;
    for (unsigned n = 0; n < 4; ++n) {
      // The wave alone spans 6.5 to 1016.5. The noise has no bound, so the clamp is what keeps the
      // value within 0 to 1023 before the cast to an unsigned type.
      const double v = 511.5 + 505.0 * std::sin(2 * kPi * t / periods[n] + n) + noise(rng_);
      cop().setSensor(n, static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 1023L)));
    }
    m().scheduler().at(m().now() + static_cast<Cycles>(0.25 * hz_), [this] { moveSensors(); });
  }

  void moveBattery() {
    const double t = m().secondsAt(m().now()) - handOver_;
    // A ten-minute period: 8.7 V at 150 s after the hand-over, 6.3 V at 450 s.
    cop().setBatteryVolts(7.5 + 1.2 * std::sin(2 * kPi * t / 600.0));
    m().scheduler().at(m().now() + static_cast<Cycles>(1.0 * hz_), [this] { moveBattery(); });
  }

  // A press of 0.3 to 3 s, then a pause of 1 to 6 s before the next.
  void press() {
    std::uniform_int_distribution<int> which(0, 2);
    std::uniform_real_distribution<double> hold(0.3, 3.0), pause(1.0, 6.0);
    const Button b = kPressed[which(rng_)];
    cop().setButton(b);
    // A nonzero code here makes tick() start looking for the button in the firmware's memory; the
    // release handler sets it back to zero.
    pressing_ = codeOf(b);
    pressSeen_ = false;
    pressStart_ = m().now();
    ++f_.presses;
    const Cycles release = m().now() + static_cast<Cycles>(hold(rng_) * hz_);
    // The next press is scheduled only from this release, so two never overlap. The lambda is
    // mutable because drawing from its copy of the distribution is not a const operation. A press
    // still held when the run ends is counted in presses but judged neither seen nor missed.
    m().scheduler().at(release, [this, pause]() mutable {
      cop().setButton(Button::None);
      // A press that was not decoded is held against the firmware only if no fault window touched
      // it; finish() then turns the count into a report line.
      if (pressSeen_) ++f_.pressesSeen;
      else if (!overlapsFault(pressStart_, m().now())) ++missedClean_;
      pressing_ = 0;
      m().scheduler().at(m().now() + static_cast<Cycles>(pause(rng_) * hz_), [this] { press(); });
    });
  }

  // ---- what is watched ----

  struct Window {
    Cycles start, end;
  };
  // The fault whose window (and grace) holds `c`, or -1.
  int faultAt(Cycles c) const {
    // With a grace of 0.05 s, a window ending at 10.010 s claims events up to 10.060 s. Where
    // windows overlap, the earlier entry takes the event.
    const Cycles grace = static_cast<Cycles>(o_.grace * hz_);
    for (size_t i = 0; i < windows_.size(); ++i)
      if (c >= windows_[i].start && c <= windows_[i].end + grace) return static_cast<int>(i);
    return -1;
  }
  bool overlapsFault(Cycles from, Cycles to) const {
    // Both ends are inclusive. For a window from 10.000 to 10.010 s with 0.05 s of grace, a press
    // starting at 10.050 s still overlaps, since 10.050 is not past 10.060.
    const Cycles grace = static_cast<Cycles>(o_.grace * hz_);
    for (const Window& w : windows_)
      if (from <= w.end + grace && to >= w.start) return true;
    return false;
  }

  void observe() {
    // The timer interrupt serves as the sampling clock: tick() runs when its line is reported
    // high, not when it drops.
    brick_->pit().irq().subscribe([this](bool level) {
      if (level) tick();
    });
    brick_->twi().addFrameObserver([this](const TwiFrame& f) { frame(f); });
  }

  void tick() {
    ++f_.ticks;
    const Cycles c = m().now();
    // A checksum failure: the count of bad messages in a row went up.
    const uint8_t failed = m().read8(avrState_ + 4);
    if (failed > failed_) {
      const uint64_t n = failed - failed_;
      f_.checksumFailures += n;
      const int i = faultAt(c);
      if (i < 0) f_.checksumFailuresOutside += n;
      else f_.faults[static_cast<size_t>(i)].checksumFailures += n;
    }
    failed_ = failed;
    // One matching tick during the hold is enough; pressSeen_ stays set until the next press.
    if (pressing_ && m().read8(avrFrom_ + 8) == pressing_) pressSeen_ = true;
    const uint64_t frames = brick_->lcd().frames();
    if (frames != f_.lcdFrames) {
      // The gap is taken between the ticks that noticed a new frame count, so it is only as fine
      // as the tick period. A zero lastFrame_ means no frame yet, which leaves the wait for the
      // first one out.
      if (lastFrame_) f_.lcdFrameGapMax = std::max(f_.lcdFrameGapMax, at(c) - at(lastFrame_));
      lastFrame_ = c;
      f_.lcdFrames = frames;
    }
  }

  void frame(const TwiFrame& f) {
    if (!f.read && f.bytes.size() == kGreetingLength) {
      // The first greeting is the normal start of the link; each later one means the link was set
      // up anew. Three greetings make two link-downs.
      if (greetings_++ > 0) {
        ++f_.linkDowns;
        const int i = faultAt(f.start);
        if (i < 0) ++f_.linkDownsOutside;
        else ++f_.faults[static_cast<size_t>(i)].linkDowns;
      }
      return;
    }
    // The frame does not say whether the coprocessor accepted it, so a change in its counter since
    // the last frame examined here does. The new value is stored before the early return, so that
    // a rise is not credited to a later frame as well.
    const uint64_t good = cop().counters().commandsGood;
    const bool taken = good != commandsGood_;
    commandsGood_ = good;
    if (!taken || f.read || f.bytes.size() != kCommandLength) return;
    // The first accepted command that ends at or after a window's end fixes that fault's recovery
    // time: an end at 10.010 s and a command finished at 10.0135 s give 3.5 ms. Zero is a valid
    // result, which is why -1 marks "not yet".
    for (size_t i = 0; i < windows_.size(); ++i)
      if (f_.faults[i].back < 0 && f.end >= windows_[i].end)
        f_.faults[i].back = at(f.end) - at(windows_[i].end);
    // The command carries, for each motor, the last motorSet made before it was packed.
    for (unsigned motor = 0; motor < 3; ++motor) {
      // The queue is in time order. For calls at cycles 100, 200 and 300 and a command starting at
      // 250, made is 2: the call at 100 was superseded, the one at 200 should be on the wire, and
      // the one at 300 waits for a later command.
      auto& q = pending_[motor];
      size_t made = 0;
      while (made < q.size() && q[made].at < f.start) ++made;
      if (made > 0) {
        f_.motorSetsSuperseded += made - 1;
        ++f_.motorSetsOnWire;
        wire_[motor] = {q[made - 1].power, q[made - 1].brake};
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(made));
      }
      // Bytes 2 to 4 hold the signed powers and the low three bits of byte 6 the brakes: 0xCE
      // reads as -50, and 0x05 brakes motors 0 and 2. A motor without a new call is checked
      // against its previous state, and each motor that differs counts as one mismatch.
      const int8_t power = static_cast<int8_t>(f.bytes[2 + motor]);
      const bool brake = (f.bytes[6] >> motor) & 1u;
      if (power != wire_[motor].power || brake != wire_[motor].brake) ++f_.wireMismatches;
    }
  }

  void motorSet() {
    // The probe sits inside the function, where r0 to r2 still hold the motor, power and brake
    // arguments.
    const uint32_t motor = m().reg(0);
    ++f_.motorSets;
    if (motor > 2) {
      ++f_.wireMismatches;  // no such motor: nothing to check it against
      return;
    }
    // Only the low byte of r1 counts, as in the message: 0xFFFFFF9C becomes -100.
    pending_[motor].push_back(
        {m().now(), static_cast<int8_t>(m().reg(1) & 0xFF), m().reg(2) != 0});
  }

  Figures finish(std::chrono::steady_clock::time_point wall0) {
    f_.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    f_.simulated = now();
    const Coprocessor::Counters& c = cop().counters();
    f_.exchanges = c.statusSent;
    f_.commandsGood = c.commandsGood;
    f_.commandsBad = c.commandsBad;
    // This adds to the total and the reports below are appended to, so finish() must run only
    // once.
    for (const auto& q : pending_) f_.motorSetsPending += q.size();
    if (missedClean_) {
      f_.reports += std::to_string(missedClean_) +
                    " presses outside the faults the firmware never decoded\n";
    }
    // The stretch from the last frame to the end counts as a gap too; otherwise a display that
    // stopped refreshing midway would not show up.
    if (lastFrame_)
      f_.lcdFrameGapMax = std::max(f_.lcdFrameGapMax, now() - at(lastFrame_));
    // High-water marks: the lowest word of each stack's space that is not the paint.
    auto used = [this](uint32_t topAddr, uint32_t size) {
      // The stacks grow downwards, so the scan starts at the lowest address and stops at the first
      // overwritten word. If that word lies 0x90 below the top, 144 bytes were used; a stack with
      // all its paint intact gives 0.
      uint32_t a = topAddr - size;
      while (a < topAddr && m().read32(a) == kPaint) a += 4;
      return topAddr - a;
    };
    f_.irqStackUsed = used(irqTop_, f_.irqStackSize);
    f_.sysStackUsed = used(sysTop_, f_.sysStackSize);
    f_.resets = brick_->processorResets().size() + m().stats().resets;
    f_.reports += reports_.str();
    return f_;
  }

  Options o_;
  // The brick is given pointers to elf_ and reports_. Both are declared ahead of brick_, so they
  // are destroyed after it.
  ElfImage elf_;
  // The fault times, sensor noise and presses share this generator, so one extra draw anywhere
  // changes everything drawn after it for the same seed.
  std::mt19937 rng_;
  std::ostringstream reports_;
  std::unique_ptr<Brick> brick_;
  Figures f_;
  double handOver_ = 0, hz_ = 0;
  Cycles t0_ = 0;
  uint32_t irqTop_ = 0, sysTop_ = 0, avrState_ = 0, avrFrom_ = 0;

  std::vector<Window> windows_;
  uint8_t failed_ = 0;
  uint64_t greetings_ = 0, commandsGood_ = 0, missedClean_ = 0;
  Cycles lastFrame_ = 0;
  uint8_t pressing_ = 0;
  bool pressSeen_ = false;
  Cycles pressStart_ = 0;

  struct Call {
    Cycles at;
    int8_t power;
    bool brake;
  };
  struct MotorState {
    int8_t power = 0;
    bool brake = false;
  };
  // Calls not yet matched to an accepted command, per motor, oldest first.
  std::deque<Call> pending_[3];
  // What each motor's fields in the next accepted command should show; it starts as power 0 with
  // the brake off.
  MotorState wire_[3];
};

}  // namespace

Figures run(const Options& options) { return Soak(options).go(); }

std::string format(const Figures& f) {
  char buf[256];
  std::string s;
  // The arguments go straight to a C varargs call, so each must have exactly the type its format
  // names; hence the ull() casts on 64-bit counts. A line longer than the buffer is cut, not
  // overrun.
  auto line = [&](const char* fmt, auto... args) {
    std::snprintf(buf, sizeof buf, fmt, args...);
    s += buf;
    s += '\n';
  };
  using ull = unsigned long long;
  line("soak: %.0f s simulated in %.1f s wall (%.0fx real time)%s", f.simulated, f.wall,
       f.wall > 0 ? f.simulated / f.wall : 0.0, f.completed ? "" : ", stopped early");
  line("  exchanges                 %10llu  (%.1f a second)", ull(f.exchanges),
       f.simulated > 0 ? f.exchanges / f.simulated : 0.0);
  line("  commands taken            %10llu  (%llu ignored as bad)", ull(f.commandsGood),
       ull(f.commandsBad));
  line("  checksum failures         %10llu  outside the faults: %llu", ull(f.checksumFailures),
       ull(f.checksumFailuresOutside));
  line("  link-downs                %10llu  outside the faults: %llu", ull(f.linkDowns),
       ull(f.linkDownsOutside));
  line("  motorSet calls            %10llu  on the wire %llu, superseded before the next "
       "command %llu, pending at the end %llu, commands not carrying them %llu%s",
       ull(f.motorSets), ull(f.motorSetsOnWire), ull(f.motorSetsSuperseded),
       ull(f.motorSetsPending), ull(f.wireMismatches),
       f.mainLoop ? "" : " (the firmware has no main loop to make them)");
  line("  LCD frames                %10llu  (%.2f a second, the longest gap %.1f ms)",
       ull(f.lcdFrames), f.simulated > 0 ? f.lcdFrames / f.simulated : 0.0,
       f.lcdFrameGapMax * 1e3);
  line("  button presses            %10llu  decoded by the firmware %llu", ull(f.presses),
       ull(f.pressesSeen));
  line("  IRQ stack high-water      %6u of %u bytes (%.0f%%)", f.irqStackUsed, f.irqStackSize,
       f.irqStackSize ? 100.0 * f.irqStackUsed / f.irqStackSize : 0.0);
  line("  System stack high-water   %6u of %u bytes (%.0f%%)", f.sysStackUsed, f.sysStackSize,
       f.sysStackSize ? 100.0 * f.sysStackUsed / f.sysStackSize : 0.0);
  line("  resets                    %10llu", ull(f.resets));
  line("  faults injected           %10zu", f.faults.size());
  for (const FaultRun& r : f.faults) {
    // A negative back means no command was accepted after the fault, and the text stays "never".
    char back[32] = "never";
    if (r.back >= 0) std::snprintf(back, sizeof back, "%.2f ms", r.back * 1e3);
    line("    %8.3f s  %-16s %8.3f ms: %llu checksum failures, %llu link-downs, commands back "
         "after %s",
         r.start, r.kind.c_str(), r.length * 1e3, ull(r.checksumFailures), ull(r.linkDowns), back);
  }
  // Appended directly instead of through line(), because the reports can be longer than its
  // buffer.
  if (!f.reports.empty()) s += "  reports:\n" + f.reports;
  return s;
}

}  // namespace zs::soak
