// The logic-analyser trace of a real firmware run, read back by sigrok's own protocol
// decoders: the bytes they find on the wires are exactly the bytes the brick's devices got.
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

// Runs sigrok-cli on `vcd` with one protocol decoder and returns the hex bytes of the
// annotation it prints ("spi-1: E2" lines), in order.
std::vector<uint8_t> decode(const std::string& vcd, const std::string& decoder,
                            const std::string& annotation) {
  // Idle stretches longer than 2 us are shortened: the decoders wait for edges, not times.
  const std::string cmd = "sigrok-cli -i '" + vcd + "' -I vcd:compress=2000 -P " + decoder +
                          " -A " + annotation + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  EXPECT_TRUE(p) << cmd;
  std::vector<uint8_t> bytes;
  if (!p) return bytes;
  char line[256];
  while (std::fgets(line, sizeof line, p.get())) {
    unsigned v = 0;
    char name[64];
    if (std::sscanf(line, "%63[^:]: %x", name, &v) == 2 && v <= 0xFF) bytes.push_back(static_cast<uint8_t>(v));
    else ADD_FAILURE() << "sigrok-cli: " << line;
  }
  return bytes;
}

bool haveSigrok() { return std::system("sigrok-cli --version > /dev/null 2>&1") == 0; }

class VcdTest : public FirmwareTest {};

TEST_F(VcdTest, SigrokFindsTheLcdBytesOnTheSpiWires) {
  ASSERT_TRUE(haveSigrok()) << "sigrok-cli is missing: scripts/install-deps installs it";
  const std::string path = testDir() + "run.vcd";
  brick().lcd().clearLog();
  {
    std::ofstream out(path, std::ios::binary);
    VcdWriter vcd(brick(), out);
    // The LCD's reset and set-up, then several refresh frames.
    for (int slice = 0; slice < 25; ++slice) {
      runSeconds(0.01);
      vcd.flush();
    }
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
}

}  // namespace
}  // namespace zs::test
