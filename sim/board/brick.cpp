/*
 * Builds the simulated board by wiring its devices to each other with callbacks, and resets them
 * in a fixed order. The constructor attaches the register blocks to the machine's bus, connects
 * the interrupt and clock signals, and ends with powerOn. During a run, control comes back here
 * through those callbacks: the reset controller's two commands, the coprocessor's requests, the
 * interrupt lines and the trace observers. The callbacks capture this or hold addresses of
 * members, so the object has to stay where it was built. Two lists of plain device pointers,
 * extras_ and resettables_, decide which further devices each kind of reset reaches.
 */
#include "board/brick.h"

#include <algorithm>
#include <string>

#include "soc/sysregs.h"

namespace zs {

namespace {
// The trace stream is not carried over here; the constructor hands it to the machine with
// setTrace.
MachineOptions machineOptions(const BrickOptions& o) {
  MachineOptions m;
  m.strict = o.strict;
  m.loopSkip = o.loopSkip;
  m.reports = o.reports;
  return m;
}
}  // namespace

// Members are built in the order the class declares them, not the order written here, so machine_
// must stay ahead of the devices that take its scheduler, and pio_ ahead of lcd_, which takes its
// level word. The lambdas only capture this and look up other members when called.
Brick::Brick(const BrickOptions& options)
    : machine_(machineOptions(options)),
      pmc_(machine_.scheduler(), [this](double hz) { machine_.setMckHz(hz); }),
      pit_(machine_.scheduler()),
      pio_([this] { return pmc_.peripheralClockEnabled(pid::kPioa); }),
      rstc_([this] { peripheralReset(); }, [this] { processorReset(); }),
      mc_([this](bool ramAtZero) { machine_.setRemap(ramAtZero); }),
      lcd_(machine_.scheduler(), pio_.levelWord()),
      spi_(machine_.scheduler(), [this] { return pmc_.peripheralClockEnabled(pid::kSpi); },
           [this](uint32_t addr) { return machine_.read8(addr); }, nullptr),
      ssc_(machine_.scheduler(), [this] { return pmc_.peripheralClockEnabled(pid::kSsc); },
           [this](uint32_t addr, unsigned size) {
             uint32_t v = 0;
             // The lowest address gives the lowest byte: bytes 0x34, 0x12 read with size 2 give
             // 0x1234.
             for (unsigned i = 0; i < size; ++i) v |= uint32_t{machine_.read8(addr + i)} << (8 * i);
             return v;
           },
           [this](bool level) { pio_.drivePeripheral(Ssc::kTdPin, level); }),
      speaker_([this](Cycles c) { return machine_.secondsAt(c); }),
      motors_(machine_.scheduler(), [this](Cycles c) { return machine_.secondsAt(c); },
              [this] { return machine_.mckHz(); },
              [this](unsigned pin, bool level) { pio_.drive(pin, level); }),
      twi_(machine_.scheduler(), [this] { return pmc_.peripheralClockEnabled(pid::kTwi); }, pio_),
      coprocessor_(machine_.scheduler(),
                   [this](std::optional<bool> level) { pio_.drive(Twi::kSdaPin, level); },
                   [this](std::optional<bool> level) { pio_.drive(Twi::kSclPin, level); }) {
  machine_.setTrace(options.trace);

  machine_.attach(base::kAic, aic_);
  machine_.attach(base::kPio, pio_);
  machine_.attach(base::kPmc, pmc_);
  machine_.attach(base::kRstc, rstc_);
  machine_.attach(base::kPit, pit_);
  machine_.attach(base::kWdt, wdt_);
  machine_.attach(base::kMc, mc_);
  machine_.attach(Spi::kBase, spi_);
  // Fixed partners called directly on every byte and bus step.
  spi_.setSlave(0, &lcd_);
  // The LCD takes its bytes late where nothing can tell (Spi::settle): before anyone looks at
  // it the SPI catches up, and before it is changed from outside or its select or command/data
  // pin changes, the SPI catches up and times the bytes after it one at a time again.
  lcd_.setSettle(&Spi::settle, &spi_, &Spi::change);
  pio_.watchLevels((1u << LcdController::kChipSelectPin) | (1u << LcdController::kCommandDataPin),
                   &Spi::change, &spi_);
  spi_.setClockGate(pmc_.peripheralClockWord(), 1u << pid::kSpi);
  twi_.setClockGate(pmc_.peripheralClockWord(), 1u << pid::kTwi);
  spi_.addDirectMemory(Machine::kFlashBase, Machine::kFlashSize, machine_.flash());
  spi_.addDirectMemory(Machine::kRamBase, Machine::kRamSize, machine_.ram());
  // The list keeps the order of registration, so a peripheral reset takes SPI, SSC and TWI in that
  // order.
  addResettable(spi_);
  machine_.attach(Ssc::kBase, ssc_);
  addResettable(ssc_);
  ssc_.setTdListener({[this](const Ssc::TdWord& w) { speaker_.word(w); },
                      [this](Cycles from, bool level) { speaker_.idle(from, level); }});
  machine_.attach(Twi::kBase, twi_);
  addResettable(twi_);
  twi_.setDevice(&coprocessor_);
  twi_.addFrameObserver([this](const TwiFrame& f) {
    // trace() would drop the line by itself; testing first spares formatting each frame when
    // nothing is traced.
    if (machine_.tracing()) trace(formatFrame(f));
  });
  coprocessor_.setPowerOffHandler(
      [this] { machine_.requestStop(StopReason::Halted, "the coprocessor powered the brick off"); });
  coprocessor_.setResetHandler([this] { processorReset("coprocessor"); });
  coprocessor_.setOverrunInjector([this](Cycles start, Cycles duration) {
    twi_.delayInterrupts(start, duration, Coprocessor::kOverrunBits);
  });
  coprocessor_.setMotorListener(
      [this](unsigned motor, int power, bool brake) { motors_.set(motor, power, brake); });

  aic_.drive(machine_.nirq(), machine_.nfiq());
  machine_.setInterruptController(aic_);
  // The system controller's sources share AIC source 1.
  pit_.irq().subscribe([this](bool) { updateSystemLine(); });
  pmc_.irq().subscribe([this](bool) { updateSystemLine(); });
  aic_.connect(pid::kPioa, pio_.irq());
  aic_.connect(pid::kSpi, spi_.irq());
  aic_.connect(pid::kSsc, ssc_.irq());
  aic_.connect(pid::kTwi, twi_.irq());
  pmc_.setClockListener([this] {
    pio_.clockChanged();
    spi_.clockChanged();
    ssc_.clockChanged();
    twi_.clockChanged();
  });
  lcd_.setReporter([this](const std::string& what) {
    machine_.forbidden("LCD", Spi::kBase + Spi::TDR, what);
  });

  aic_.setIvrObserver([this](int source, uint32_t vector) {
    if (!machine_.tracing()) return;
    // A negative source marks a spurious interrupt, which has no source number to print.
    trace(source < 0 ? "irq source=spurious handler=" + hex32(vector)
                     : "irq source=" + std::to_string(source) + " handler=" + hex32(vector));
  });
  mc_.setWaitStatesListener([this](unsigned fws) { machine_.setFlashWaitStates(fws); });
  machine_.onAbort([this](const AbortInfo& a) { mc_.recordAbort(a.address, a.write, a.fetch, a.size); });

  // Must follow the registrations above: ssc_ and twi_ get their power-on reset only through
  // resettables_.
  powerOn();
}

// Takes the OR of both sources afresh, whichever of them called. If the PIT drops its request
// while the PMC still holds one, the shared line stays active.
void Brick::updateSystemLine() { aic_.setLine(pid::kSysc, pit_.irq().get() || pmc_.irq().get()); }

void Brick::trace(const std::string& line) {
  if (machine_.tracing()) machine_.traceLine(line);
}

// Only a pointer is kept, so the caller owns the device and must keep it alive as long as the
// brick may use it. One added after construction is not reset here, but at the next powerOn.
void Brick::attachExtra(uint32_t base, Device& dev) {
  machine_.attach(base, dev);
  extras_.push_back(&dev);
}

// Registering a device again has no effect, so a peripheral reset reaches it once.
void Brick::addResettable(Device& dev) {
  if (std::find(resettables_.begin(), resettables_.end(), &dev) == resettables_.end())
    resettables_.push_back(&dev);
}

void Brick::powerOn() {
  trace("reset kind=power-on");
  aic_.reset();
  pmc_.reset();
  pit_.reset();
  pio_.reset();
  rstc_.reset();
  mc_.reset();
  wdt_.reset();
  spi_.reset();
  lcd_.powerOn();  // a chip of its own: only power-on resets it
  // The machine's clock is not set back by a power-on, so the speaker is given the present cycle
  // to start from, not 0.
  speaker_.reset(machine_.now());
  motors_.reset();
  coprocessor_.powerOn();  // a chip of its own too
  for (Device* d : extras_) d->reset();
  for (Device* d : resettables_) {
    // A device in both lists has just been reset by the loop over extras_.
    if (std::find(extras_.begin(), extras_.end(), d) == extras_.end()) d->reset();
  }
  machine_.powerOnReset();
}

// The PMC and the memory controller are reset only in part. The LCD, speaker, motors and
// coprocessor are left alone, and so is a device from attachExtra unless it was also given to
// addResettable.
void Brick::peripheralReset() {
  trace("reset kind=peripheral");
  pmc_.resetPeripheralClocks();
  pit_.reset();
  pio_.reset();
  for (Device* d : resettables_) d->reset();
  aic_.reset();
  mc_.resetRemap();
}

// Does not restart the CPU: it notes the cycle, counts the reset and asks the machine to stop,
// with the kind in the reason, such as "coprocessor reset".
void Brick::processorReset(const char* kind) {
  trace(std::string("reset kind=") + kind);
  processorResets_.push_back(machine_.now());
  machine_.countReset();
  machine_.requestStop(StopReason::Halted, std::string(kind) + " reset");
}

}  // namespace zs
