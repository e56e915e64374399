// The machine tests' rig: a test peripheral and a machine running one of the core_*.S
// programs from power-on, with helpers to read its symbols and the report and trace lines.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/elf.h"
#include "core/machine.h"

namespace zs::test {

constexpr uint32_t kTdevBase = 0xFFFA0000;
constexpr uint32_t kIrqTop = 0x00210000, kSysTop = 0x0020F000;

// A peripheral for the tests: ACK lowers nIRQ, DATA is a plain register, REMAP drives the
// machine's remap (as the memory controller does), COUNT counts accesses, RAISE raises nIRQ
// (bit 0) and nFIQ (bit 1), FIQACK lowers nFIQ; the rest of its window is unmodelled. Each
// access is noted with the instruction and the cycle the machine gives it.
class TestDevice : public Device {
 public:
  explicit TestDevice(Machine& m) : m_(m) {}
  const char* name() const override { return "TDEV"; }
  uint32_t windowSize() const override { return 0x100; }
  struct Seen {
    uint32_t offset, pc;
    Cycles cycle;
  };
  uint32_t read(uint32_t off) override {
    ++count;
    seen.push_back({off, m_.currentPc(), m_.now()});
    if (off == 0x04) return data;
    if (off == 0x0C) return count;
    return 0;
  }
  uint32_t peek(uint32_t off) override { return off == 0x04 ? data : off == 0x0C ? count : 0; }
  void write(uint32_t off, uint32_t v) override {
    ++count;
    seen.push_back({off, m_.currentPc(), m_.now()});
    if (off == 0x00) m_.nirq().set(false);
    if (off == 0x04) data = v;
    if (off == 0x08) m_.setRemap(v & 1);
    if (off == 0x10) {
      ++stopWrites;
      m_.requestStop(StopReason::Halted, "test stop");
    }
    if (off == 0x14 && (v & 1)) m_.nirq().set(true);
    if (off == 0x14 && (v & 2)) m_.nfiq().set(true);
    if (off == 0x18) m_.nfiq().set(false);
  }
  const char* regName(uint32_t off) const override {
    switch (off) {
      case 0x00: return "TDEV_ACK";
      case 0x04: return "TDEV_DATA";
      case 0x08: return "TDEV_REMAP";
      case 0x0C: return "TDEV_COUNT";
      case 0x10: return "TDEV_STOP";
      case 0x14: return "TDEV_RAISE";
      case 0x18: return "TDEV_FIQACK";
      default: return nullptr;
    }
  }
  void reset() override { data = 0; }

  uint32_t data = 0;
  uint32_t count = 0;
  unsigned stopWrites = 0;
  std::vector<Seen> seen;

 private:
  Machine& m_;
};

inline std::string programPath(const std::string& name) {
  return std::string(ZOR_PROGRAMS_DIR) + "/" + name + ".elf";
}

// A machine with the test device, running one program from power-on.
struct Rig {
  explicit Rig(const std::string& program, bool strict = false)
      : m(MachineOptions{strict, &reports}), dev(m), elf(programPath(program)) {
    m.attach(kTdevBase, dev);
    EXPECT_TRUE(m.loadElf(elf));
    m.setSymbols(&elf);
    m.powerOnReset();
  }
  uint32_t sym(const std::string& name) const { return elf.address(name); }
  uint32_t var(const std::string& name) const { return m.read32(sym(name)); }
  // Runs the program to its `done` label; false if it stopped anywhere else first.
  bool runToDone(Cycles budget = 100000) {
    return m.runUntilPc(sym("done"), budget).reason == StopReason::Breakpoint;
  }
  void raiseIrqAt(Cycles c) {
    m.scheduler().at(c, [this] { m.nirq().set(true); });
  }
  std::vector<std::string> reportLines() const {
    std::vector<std::string> out;
    std::istringstream in(reports.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::ostringstream reports;
  Machine m;
  TestDevice dev;
  ElfImage elf;
};

inline std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// The trace without its cycle counts.
inline std::vector<std::string> traceBodies(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
  return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace zs::test
