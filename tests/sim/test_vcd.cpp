// The VCD writer on the assembled brick, its devices driven by register calls: the header's
// signals, changes only and in time order, and the bits laid out from the SPI's and the SSC's
// whole bytes and words, for each clock mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "front/vcd.h"
#include "soc/pmc.h"
#include "soc/spi.h"
#include "soc/ssc.h"
#include "soc/twi.h"
#include "soc/sysregs.h"

namespace zs {
namespace {

constexpr double kMck = 50e6;  // 20 ns a cycle

// A VCD file read back: the changes of each signal by its name ("spi.SCK", "pioa.PA10").
struct Vcd {
  std::map<std::string, std::vector<std::pair<uint64_t, bool>>> changes;
  std::vector<std::string> problems;

  explicit Vcd(const std::string& text) {
    std::istringstream in(text);
    std::string tok, scope;
    std::map<std::string, std::string> names;  // code -> name
    std::map<std::string, int> level;           // code -> last level
    uint64_t t = 0;
    bool haveTime = false, defs = true;
    while (in >> tok) {
      if (defs) {
        if (tok == "$scope") {
          std::string kind;
          in >> kind >> scope;
        } else if (tok == "$var") {
          std::string type, width, code, name;
          in >> type >> width >> code >> name;
          if (names.count(code)) problems.push_back("code " + code + " declared twice");
          names[code] = (scope == "brick" ? "" : scope + ".") + name;
        } else if (tok == "$enddefinitions") {
          defs = false;
        }
        continue;
      }
      if (tok == "$dumpvars" || tok == "$end") continue;
      if (tok[0] == '#') {
        const uint64_t next = std::stoull(tok.substr(1));
        if (haveTime && next <= t) problems.push_back("time " + tok + " not after " + std::to_string(t));
        t = next;
        haveTime = true;
        continue;
      }
      const std::string code = tok.substr(1);
      const int v = tok[0] - '0';
      if (!names.count(code)) {
        problems.push_back("undeclared code " + code);
        continue;
      }
      if (level.count(code) && level[code] == v) problems.push_back(names[code] + " set again at " + std::to_string(t));
      level[code] = v;
      changes[names[code]].emplace_back(t, v != 0);
    }
  }

  // The level of `name` at time `t`, after the changes at `t`.
  bool at(const std::string& name, uint64_t t) const {
    bool v = false;
    for (const auto& [when, level] : changes.at(name)) {
      if (when > t) break;
      v = level;
    }
    return v;
  }
  bool changesAt(const std::string& name, uint64_t t) const {
    for (const auto& c : changes.at(name))
      if (c.first == t) return true;
    return false;
  }
};

struct Rig {
  Brick brick;
  std::ostringstream out;
  std::unique_ptr<VcdWriter> vcd;

  Rig() {
    brick.machine().setMckHz(kMck);
    brick.pmc().write(Pmc::PCER, (1u << pid::kPioa) | (1u << pid::kSpi) | (1u << pid::kSsc) |
                                     (1u << pid::kTwi));
    vcd = std::make_unique<VcdWriter>(brick, out);
  }
  uint64_t ns() const { return static_cast<uint64_t>(const_cast<Brick&>(brick).machine().seconds() * 1e9 + 0.5); }
  void runFor(Cycles d) {
    Scheduler& s = brick.machine().scheduler();
    const Cycles until = s.now() + d;
    while (s.nextDue() <= until) {
      s.advanceTo(s.nextDue());
      s.runDue();
      vcd->flush();
    }
    s.advanceTo(until);
    vcd->flush();  // as the run loop does after each slice
  }
  Vcd finish() {
    vcd->finish();
    return Vcd(out.str());
  }
};

TEST(Vcd, DeclaresTheSignalsAUserLooksFor) {
  Rig r;
  const Vcd v = r.finish();
  EXPECT_EQ(v.problems, std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& [name, list] : v.changes) names.push_back(name);
  for (const char* want : {"pioa.PA0", "pioa.PA17", "pioa.PA31", "spi.SCK", "spi.MOSI", "spi.CS",
                           "spi.CD", "speaker.TD", "twi.SDA", "twi.SCL"})
    EXPECT_TRUE(v.changes.count(want)) << want;
  EXPECT_NE(r.out.str().find("$timescale 1 ns $end"), std::string::npos);
}

TEST(Vcd, PinsAndTheLcdLinesFollowThePio) {
  Rig r;
  Pio& pio = r.brick.pio();
  const uint32_t lcd = (1u << 10) | (1u << 12);
  pio.write(Pio::PER, lcd);
  pio.write(Pio::OER, lcd);
  std::vector<uint64_t> times;
  for (uint32_t v : {Pio::CODR, Pio::SODR, Pio::CODR}) {
    r.runFor(100);
    times.push_back(r.ns());
    pio.write(v, 1u << 10);
    pio.write(v == Pio::SODR ? Pio::CODR : Pio::SODR, 1u << 12);
  }
  const Vcd v = r.finish();
  EXPECT_EQ(v.problems, std::vector<std::string>{});
  EXPECT_EQ(v.changes.at("pioa.PA10"), v.changes.at("spi.CS"));
  EXPECT_EQ(v.changes.at("pioa.PA12"), v.changes.at("spi.CD"));
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(v.at("spi.CS", times[i]), i == 1) << i;
    EXPECT_EQ(v.at("spi.CD", times[i]), i != 1) << i;
  }
}

TEST(Vcd, SpiBitsFollowTheChipSelectRegister) {
  struct Case {
    bool cpol, ncpha;
    uint32_t scbr, dlybs;
    uint8_t byte;
  };
  const Case cases[] = {
      {true, false, 24, 24, 0xE2},  // the firmware's mode
      {false, false, 4, 3, 0xA5}, {false, true, 6, 0, 0x3C},
      {true, true, 7, 5, 0x81},   {true, false, 5, 0, 0x7E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "CPOL " << c.cpol << " NCPHA " << c.ncpha << " SCBR "
                                    << c.scbr << " DLYBS " << c.dlybs);
    Rig r;
    Spi& spi = r.brick.spi();
    spi.write(Spi::CR, Spi::kSpiEn);
    spi.write(Spi::MR, 0x000E0001);  // master, chip select 0
    spi.write(Spi::CSR0, (c.dlybs << 16) | (c.scbr << 8) | (c.ncpha ? 2u : 0u) | (c.cpol ? 1u : 0u));
    r.runFor(1000);
    const uint64_t start = r.ns();
    spi.write(Spi::TDR, c.byte);
    r.runFor(Spi::transferCycles(spi.peek(Spi::CSR0)) + 1000);
    const Vcd v = r.finish();
    EXPECT_EQ(v.problems, std::vector<std::string>{});

    const auto& sck = v.changes.at("spi.SCK");
    // The clock rests at CPOL before and after, and makes 16 edges in between.
    std::vector<uint64_t> edges;
    for (const auto& [t, level] : sck)
      if (t >= start) edges.push_back(t);
    ASSERT_EQ(edges.size(), 16u);
    EXPECT_EQ(v.at("spi.SCK", start), c.cpol);
    EXPECT_EQ(v.at("spi.SCK", edges.back()), c.cpol);
    const uint64_t bitNs = c.scbr * 20, delayNs = (c.dlybs ? c.dlybs : c.scbr / 2) * 20;
    uint8_t got = 0;
    for (unsigned i = 0; i < 8; ++i) {
      EXPECT_EQ(edges[2 * i], start + delayNs + i * bitNs) << "leading edge of bit " << i;
      // Whole MCK cycles: an odd SCBR gives the shorter half to the active level.
      EXPECT_EQ(edges[2 * i + 1], start + delayNs + i * bitNs + c.scbr / 2 * 20) << "trailing edge of bit " << i;
      // The data is stable where it is taken.
      const uint64_t capture = edges[2 * i + (c.ncpha ? 0 : 1)];
      EXPECT_FALSE(v.changesAt("spi.MOSI", capture)) << "bit " << i;
      got = static_cast<uint8_t>(got << 1 | v.at("spi.MOSI", capture));
    }
    EXPECT_EQ(got, c.byte);
  }
}

TEST(Vcd, APinHandedToItsPeripheralShowsTheLine) {
  for (const bool handed : {true, false}) {
    SCOPED_TRACE(handed ? "peripheral A" : "PIO");
    Rig r;
    const uint32_t pins = (1u << 13) | (1u << 14);
    if (handed) {
      r.brick.pio().write(Pio::PDR, pins);
      r.brick.pio().write(Pio::ASR, pins);
    }
    Spi& spi = r.brick.spi();
    spi.write(Spi::CR, Spi::kSpiEn);
    spi.write(Spi::MR, 0x000E0001);
    spi.write(Spi::CSR0, 0x00000401);  // SCBR 4, CPOL 1
    r.runFor(100);
    spi.write(Spi::TDR, 0x5A);
    r.runFor(200);
    const Vcd v = r.finish();
    EXPECT_EQ(v.problems, std::vector<std::string>{});
    const auto& sck = v.changes.at("spi.SCK");
    ASSERT_GT(sck.size(), 16u);
    if (handed) {
      // From the first bit on (the hand-over itself shows with the next change on the pin).
      for (const char* line : {"spi.SCK", "spi.MOSI"}) {
        const char* pin = line == std::string("spi.SCK") ? "pioa.PA14" : "pioa.PA13";
        for (const auto& [t, level] : v.changes.at(line)) {
          if (t == 0) continue;
          EXPECT_EQ(v.at(pin, t), level) << pin << " at " << t;
        }
      }
    } else {
      EXPECT_EQ(v.changes.at("pioa.PA14").size(), 1u);  // its level at the start, no more
      EXPECT_EQ(v.changes.at("pioa.PA13").size(), 1u);
    }
  }
}

TEST(Vcd, SpeakerBitsFollowTheSscWords) {
  struct Case {
    uint32_t div, tfmr, value;
    std::vector<bool> bits;  // on the wire, first first
    bool idle;
  };
  const Case cases[] = {
      {5, 0x87, 0xA5, {1, 0, 1, 0, 0, 1, 0, 1}, false},        // 8 bits, MSB first, rests low
      {3, 0x27, 0xA5, {1, 0, 1, 0, 0, 1, 0, 1}, true},         // LSB first, rests high
      {2, 0xA3, 0x1, {0, 0, 0, 1}, true},                      // 4 bits, MSB first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "DIV " << c.div << " TFMR 0x" << std::hex << c.tfmr);
    Rig r;
    Ssc& ssc = r.brick.ssc();
    ssc.write(Ssc::TCMR, 0x4);
    ssc.write(Ssc::TFMR, c.tfmr);
    ssc.write(Ssc::CMR, c.div);
    ssc.write(Ssc::CR, Ssc::kTxEn);
    r.runFor(100);
    const uint64_t start = r.ns();
    ssc.write(Ssc::THR, c.value);
    const uint64_t bitNs = 2 * c.div * 20;
    r.runFor(2 * c.div * (c.bits.size() + 4));
    const Vcd v = r.finish();
    EXPECT_EQ(v.problems, std::vector<std::string>{});
    for (std::size_t i = 0; i < c.bits.size(); ++i)
      EXPECT_EQ(v.at("speaker.TD", start + i * bitNs + bitNs / 2), c.bits[i]) << "bit " << i;
    EXPECT_EQ(v.at("speaker.TD", start + c.bits.size() * bitNs + bitNs / 2), c.idle);
  }
}

TEST(Vcd, TwiBitsFollowTheFrame) {
  Rig r;
  Twi& twi = r.brick.twi();
  // 4 x 2 + 3 cycles low, 2 x 2 + 3 high: 18 cycles a bit.
  twi.write(Twi::CWGR, (1u << 16) | (2u << 8) | 4u);
  ASSERT_EQ(Twi::bitCycles(twi.peek(Twi::CWGR)), 18u);
  twi.write(Twi::MMR, 1u << 16);  // the coprocessor, write
  twi.write(Twi::CR, Twi::kMsEn | Twi::kStart);
  twi.write(Twi::THR, 0xA5);
  r.runFor(18 * 30);  // START, address, the byte; then the clock is held for want of another
  const uint64_t held = r.ns();
  twi.write(Twi::THR, 0x3C);
  twi.write(Twi::CR, Twi::kStop);
  r.runFor(18 * 30);
  const Vcd v = r.finish();
  EXPECT_EQ(v.problems, std::vector<std::string>{});

  const auto& sda = v.changes.at("twi.SDA");
  const auto& scl = v.changes.at("twi.SCL");
  // Data moves only while the clock is low, except for one START (falling) and one STOP
  // (rising) while it is high.
  std::vector<std::string> conditions;
  for (const auto& [t, level] : sda)
    if (t > 0 && v.at("twi.SCL", t)) conditions.push_back(level ? "stop" : "start");
  EXPECT_EQ(conditions, (std::vector<std::string>{"start", "stop"}));
  for (const auto& [t, level] : scl) EXPECT_FALSE(t > 0 && level && v.changesAt("twi.SDA", t)) << t;
  // Each rising clock edge takes one bit: the address byte 0x02, the two data bytes, each
  // followed by the coprocessor's acknowledge (low), and the STOP's clock.
  std::string bits;
  for (const auto& [t, level] : scl)
    if (level && t > 0) bits += v.at("twi.SDA", t) ? '1' : '0';
  EXPECT_EQ(bits, "000000100" "101001010" "001111000" "0");
  // The clock stays low while the master waits for the second byte.
  EXPECT_FALSE(v.at("twi.SCL", held));
  EXPECT_FALSE(v.changesAt("twi.SCL", held));
}

TEST(Vcd, ADeviceHoldingTheDataLineShowsOnSda) {
  Rig r;
  r.brick.pio().drive(Twi::kSdaPin, false);
  r.runFor(100);
  const uint64_t t = r.ns();
  r.brick.pio().drive(Twi::kSdaPin, std::nullopt);
  r.runFor(100);
  const Vcd v = r.finish();
  EXPECT_EQ(v.problems, std::vector<std::string>{});
  EXPECT_FALSE(v.at("twi.SDA", t - 1));
  EXPECT_TRUE(v.at("twi.SDA", t));
  EXPECT_EQ(v.changes.at("twi.SDA"), v.changes.at("pioa.PA3"));
}

}  // namespace
}  // namespace zs
