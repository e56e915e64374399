// The assembled brick: the microcontroller (Machine) with its system peripherals attached and
// wired: interrupt lines into the AIC, the AIC into the core, the clock into the machine's time,
// the memory controller's remap into the address map, the reset controller's commands.
// The SPI drives the LCD controller on chip select 0; the SSC's TD line (PA17) feeds the speaker;
// the motors drive their tachometer lines on PIOA; the TWI reaches the coprocessor at address 1
// over the open-drain lines PA3/PA4, and the coprocessor's commands drive the motors. Further
// devices are added with
// attachExtra / addResettable.
#pragma once
#include <cstdint>
#include <iostream>
#include <vector>

#include "board/coprocessor.h"
#include "board/lcd.h"
#include "board/motors.h"
#include "board/speaker.h"
#include "core/machine.h"
#include "soc/aic.h"
#include "soc/mc.h"
#include "soc/pio.h"
#include "soc/pit.h"
#include "soc/pmc.h"
#include "soc/rstc.h"
#include "soc/spi.h"
#include "soc/ssc.h"
#include "soc/twi.h"
#include "soc/wdt.h"

namespace zs {

struct BrickOptions {
  // Stop a run at the first unmodelled or forbidden access.
  bool strict = true;
  // Trace lines (register accesses, interrupts taken, resets, ...); nullptr = no trace.
  std::ostream* trace = nullptr;
  // Where reports are printed; nullptr = nowhere.
  std::ostream* reports = &std::cerr;
  // Advance idle loops to the next event in one step (same results, faster; see Machine).
  bool loopSkip = true;
};

class Brick {
 public:
  explicit Brick(const BrickOptions& options = BrickOptions());
  Brick(const Brick&) = delete;
  Brick& operator=(const Brick&) = delete;

  Machine& machine() { return machine_; }
  Aic& aic() { return aic_; }
  Pmc& pmc() { return pmc_; }
  Pit& pit() { return pit_; }
  Pio& pio() { return pio_; }
  Rstc& rstc() { return rstc_; }
  Mc& mc() { return mc_; }
  Wdt& wdt() { return wdt_; }
  Spi& spi() { return spi_; }
  LcdController& lcd() { return lcd_; }
  Ssc& ssc() { return ssc_; }
  Speaker& speaker() { return speaker_; }
  Motors& motors() { return motors_; }
  Twi& twi() { return twi_; }
  Coprocessor& coprocessor() { return coprocessor_; }

  // Puts another device on the bus; power-on resets it too.
  void attachExtra(uint32_t base, Device& dev);
  // A device that the peripheral reset (RSTC PERRST) also resets (SPI, TWI, SSC, ...).
  void addResettable(Device& dev);

  // Everything to its power-on state: devices reset, MCK the slow clock, boot memory at 0, the
  // CPU at the reset vector. Memory contents stay (load the program before or after).
  void powerOn();
  // What RSTC PERRST does: resets AIC, PIT, PIOA, the registered devices, the peripheral clock
  // enables and the remap; CPU, clock generator and RAM stay.
  void peripheralReset();

  // Cycle counts at which the program reset the processor (RSTC PROCRST), oldest first; kept
  // across power-on, like the machine's clock.
  const std::vector<Cycles>& processorResets() const { return processorResets_; }

 private:
  void processorReset(const char* kind = "processor");
  void updateSystemLine();
  void trace(const std::string& line);

  Machine machine_;
  Aic aic_;
  Pmc pmc_;
  Pit pit_;
  Pio pio_;
  Rstc rstc_;
  Mc mc_;
  Wdt wdt_;
  LcdController lcd_;
  Spi spi_;
  Ssc ssc_;
  Speaker speaker_;
  Motors motors_;
  Twi twi_;
  Coprocessor coprocessor_;
  std::vector<Device*> extras_;
  std::vector<Device*> resettables_;
  std::vector<Cycles> processorResets_;
};

}  // namespace zs
