// A logic-analyser trace of the brick: a Value Change Dump (VCD) file that GTKWave and
// PulseView open and sigrok's protocol decoders read. Time is in nanoseconds since power-on.
//
// Signals, in scope "brick":
//   pioa.PA0 ... pioa.PA31   the PIOA pins as the board sees them; PA3, PA4, PA13, PA14 and
//                            PA17, while the PIO hands them to their peripheral (A), show
//                            the TWI, SPI and SSC lines below
//   spi.SCK, spi.MOSI        the SPI's serial clock and data, bit by bit: the SPI model moves
//                            whole bytes, so the edges are laid out from each byte's timing
//                            (SPI_CSR SCBR, DLYBS, CPOL, NCPHA; DLYBCT is the pause after it)
//   spi.CS, spi.CD           the LCD's chip select (PA10, low: selected) and command/data
//                            line (PA12, low: command): the levels of pioa.PA10 / PA12
//   speaker.TD               the SSC's data line to the speaker (PA17), bit by bit (the SSC
//                            model hands on whole words)
//   twi.SDA, twi.SCL         the TWI's data and clock lines bit by bit, laid out from each
//                            START, byte and STOP the TWI model times (TWI_CWGR), each line
//                            low also while its pin is (a device holding PA3, the TWI holding
//                            the clock on PA4)
// Only changes are written, buffered, in time order.
#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zs {

class Brick;
class RunExtension;

class VcdWriter {
 public:
  // Writes the header and the present levels; from then on records the brick's signals.
  VcdWriter(Brick& brick, std::ostream& out);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Writes the changes that nothing later can precede any more (call now and then: after
  // each slice of a run).
  void flush();
  // Writes everything recorded, up to the present time. Recording goes on.
  void finish();

  uint64_t changesWritten() const { return written_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the signal listeners, which outlive no writer
  uint64_t written_ = 0;
};

// `zorsim run --vcd FILE`.
std::unique_ptr<RunExtension> makeVcdExtension();

}  // namespace zs
