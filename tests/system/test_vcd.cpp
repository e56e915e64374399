// The logic-analyser trace of a real firmware run, read back by sigrok's own protocol
// decoders: the bytes they find on the wires are exactly the bytes the brick's buses moved,
// the LCD's on the SPI, the coprocessor's messages on the TWI.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../sim/test_dir.h"
#include "firmware_fixture.h"
#include "front/vcd.h"

namespace zs::test {
namespace {

// Runs sigrok-cli on `vcd` with one protocol decoder and returns the annotations it prints,
// without the decoder's name ("spi-1: E2" gives "E2").
std::vector<std::string> annotations(const std::string& vcd, const std::string& decoder,
                                     const std::string& annotation) {
  // Idle stretches longer than 2 us are shortened: the decoders wait for edges, not times.
  const std::string cmd = "sigrok-cli -i '" + vcd + "' -I vcd:compress=2000 -P " + decoder +
                          " -A " + annotation + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  EXPECT_TRUE(p) << cmd;
  std::vector<std::string> found;
  if (!p) return found;
  char line[256];
  while (std::fgets(line, sizeof line, p.get())) {
    std::string l(line);
    const auto colon = l.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "sigrok-cli: " << l;
      continue;
    }
    l = l.substr(colon + 2);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    found.push_back(l);
  }
  return found;
}

// The same, as hex bytes.
std::vector<uint8_t> decode(const std::string& vcd, const std::string& decoder,
                            const std::string& annotation) {
  std::vector<uint8_t> bytes;
  for (const std::string& a : annotations(vcd, decoder, annotation)) {
    unsigned v = 0;
    char end = 0;
    if (std::sscanf(a.c_str(), "%x%c", &v, &end) == 1 && v <= 0xFF) bytes.push_back(static_cast<uint8_t>(v));
    else ADD_FAILURE() << "not a byte: " << a;
  }
  return bytes;
}

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v);
  return b;
}

bool haveSigrok() { return std::system("sigrok-cli --version > /dev/null 2>&1") == 0; }

class VcdTest : public FirmwareTest {};

TEST_F(VcdTest, SigrokFindsTheBusBytesOnTheWires) {
  ASSERT_TRUE(haveSigrok()) << "sigrok-cli is missing: scripts/install-deps installs it";
  const std::string path = testDir() + "run.vcd";
  brick().lcd().clearLog();
  // The TWI's own record of its frames: the greeting, then status reads and commands.
  std::vector<TwiFrame> frames;
  brick().twi().addFrameObserver([&](const TwiFrame& f) { frames.push_back(f); });
  {
    std::ofstream out(path, std::ios::binary);
    VcdWriter vcd(brick(), out);
    // The LCD's reset and set-up, then several refresh frames.
    for (int slice = 0; slice < 25; ++slice) {
      runSeconds(0.01);
      vcd.flush();
    }
    // Ends between frames, so that every frame on the wires is also a whole one in the record.
    while (brick().twi().busy()) runSeconds(0.0001);
    vcd.finish();
    ASSERT_TRUE(out.good());
  }
  std::vector<uint8_t> bytes, kinds;
  for (const auto& e : brick().lcd().log()) {
    bytes.push_back(e.byte);
    kinds.push_back(e.kind == LcdController::Kind::Data ? 0xFF : 0x00);
  }
  ASSERT_GT(bytes.size(), 2000u);
  ASSERT_LT(bytes.size(), brick().lcd().logLimit());
  // The firmware's mode: CPOL 1, NCPHA 0, that is SPI mode 3.
  const std::string spi = "spi:clk=SCK:mosi=MOSI:cs=CS:cpol=1:cpha=1";
  EXPECT_EQ(decode(path, spi, "spi=mosi-data"), bytes);
  // The command/data line read as if it were the data coming back: 00 for each command
  // byte, FF for each data byte.
  EXPECT_EQ(decode(path, spi + ":miso=CD", "spi=miso-data"), kinds);

  std::vector<std::string> twi;
  for (const TwiFrame& f : frames) {
    EXPECT_EQ(f.result, TwiFrame::End::Ack);
    twi.push_back("Start");
    twi.push_back(f.read ? "Read" : "Write");  // the R/W bit of the address byte
    twi.push_back(std::string(f.read ? "Address read: " : "Address write: ") + hex2(f.address));
    twi.push_back("ACK");
    for (std::size_t i = 0; i < f.bytes.size(); ++i) {
      twi.push_back(std::string(f.read ? "Data read: " : "Data write: ") + hex2(f.bytes[i]));
      // A read's last byte is not acknowledged: the STOP follows.
      twi.push_back(f.read && i + 1 == f.bytes.size() ? "NACK" : "ACK");
    }
    twi.push_back("Stop");
  }
  ASSERT_GE(frames.size(), 20u);
  EXPECT_EQ(frames[0].bytes.size(), 47u) << "the greeting first";
  const std::vector<std::string> decoded = annotations(
      path, "i2c:scl=SCL:sda=SDA", "i2c=start:address-read:address-write:data-read:data-write:ack:nack:stop");
  EXPECT_EQ(decoded.size(), twi.size());
  for (std::size_t i = 0; i < std::min(decoded.size(), twi.size()); ++i) {
    if (decoded[i] == twi[i]) continue;
    std::string around;
    for (std::size_t j = i > 5 ? i - 5 : 0; j < std::min(twi.size(), i + 5); ++j)
      around += (j == i ? " >" : " ") + twi[j] + (j < decoded.size() ? "/" + decoded[j] : "");
    ADD_FAILURE() << "annotation " << i << " differs (expected/decoded):" << around;
    break;
  }
}

}  // namespace
}  // namespace zs::test
