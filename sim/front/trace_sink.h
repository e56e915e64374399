// The run's text trace as the user gets it: the machine's trace lines, filtered, with the
// symbol and offset of their PC added when the program's ELF is given.
//
// Filter syntax (--trace-filter, repeatable; terms separated by commas):
//   KIND       access, irq, exception, fault, bus, reset, clock, report
//   DEVICE     a peripheral by name (AIC, PIOA, SPI, TWI, PIT, ...): its register accesses,
//              its interrupts and its bus frames
//   ADDR       0xFFFFF000 or a range 0xFFFFF000-0xFFFFF1FF: register accesses, faults and
//              reports at those addresses
//   A:B        both at once, e.g. access:PIOA (any number of parts)
//   !TERM      never this, e.g. !PIT
// A line is written when it matches a term without '!' (or there is none) and no '!' term.
#pragma once
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

namespace zs {

class ElfImage;
class Machine;

class TraceFilter {
 public:
  // Kinds of line, as bits.
  enum Kind : unsigned {
    kAccess = 1u << 0,
    kIrq = 1u << 1,
    kException = 1u << 2,
    kFault = 1u << 3,
    kBus = 1u << 4,
    kReset = 1u << 5,
    kClock = 1u << 6,
    kReport = 1u << 7,
  };

  // Everything passes.
  TraceFilter() = default;
  // Adds the terms of one --trace-filter value; throws std::runtime_error naming a bad term.
  void add(const std::string& expression);
  bool empty() const { return include_.empty() && exclude_.empty(); }

  // What a line is, from its text ("<cycle> <event> key=value ..."), for matching.
  struct Line {
    unsigned kinds = 0;
    std::string device;  // upper case; empty when the line names none
    bool hasAddress = false;
    uint32_t address = 0;
  };
  // `machine` (may be null) names the device at a register address.
  static Line classify(const std::string& line, const Machine* machine);
  bool keep(const Line& line) const;

 private:
  struct Part {
    unsigned kinds = 0;   // any of these
    std::string device;   // or this device
    bool range = false;   // or an address in [lo, hi]
    uint32_t lo = 0, hi = 0;
  };
  using Term = std::vector<Part>;  // every part must match
  static bool matches(const Term& t, const Line& l);

  std::vector<Term> include_, exclude_;
};

// A stream buffer for Machine::setTrace: collects whole lines, drops those the filter rejects,
// adds " sym=name+0x1c" after "pc=0x..." (and " handler_sym=" after "handler=0x...") when
// symbols are given, and writes the rest to `out`. Deterministic: the same lines in give the
// same bytes out.
class TraceSink : public std::streambuf {
 public:
  TraceSink(std::ostream& out, TraceFilter filter, const ElfImage* symbols, const Machine* machine);
  ~TraceSink() override;

  // Lines written and dropped so far.
  uint64_t written() const { return written_; }
  uint64_t dropped() const { return dropped_; }

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void finishLine();
  void annotate(std::string& line);
  const std::string& describe(uint32_t addr);

  std::ostream& out_;
  TraceFilter filter_;
  const ElfImage* symbols_;
  const Machine* machine_;
  std::string line_;
  std::unordered_map<uint32_t, std::string> names_;  // describe() results, by address
  uint64_t written_ = 0, dropped_ = 0;
};

}  // namespace zs
