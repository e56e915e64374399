// The GDB server's stop reasons for a fault and for the program's end, on small programs.
#include <gtest/gtest.h>

#include <string>

#include "core/elf.h"
#include "gdb_harness.h"

namespace zs::test {
namespace {
using namespace gdb;

std::string program(const std::string& name) {
  return std::string(ZOR_PROGRAMS_DIR) + "/" + name;
}

// Continues; returns the console text (O packets, decoded) and the stop reply after it.
std::pair<std::string, std::string> resume(Client& c) {
  c.sendRaw(Client::frame("c"));
  std::string console;
  for (;;) {
    const std::string a = c.answer();
    if (a.size() < 2 || a[0] != 'O' || a == "OK") return {console, a};
    for (std::size_t i = 1; i + 1 < a.size(); i += 2)
      console += static_cast<char>(std::stoi(a.substr(i, 2), nullptr, 16));
  }
}

TEST(GdbStops, FaultStopsWithSegvAtTheAbortVector) {
  Zorsim z({program("zor_fault.zor"), "--gdb", "0", "--gdb-wait", "--duration", "1"});
  const int port = z.port();
  ASSERT_GT(port, 0);
  Client c(port);
  ASSERT_TRUE(c.connected());
  const auto [console, stop] = resume(c);
  EXPECT_EQ(stop, "T0b");
  EXPECT_NE(console.find("data abort at pc=0x"), std::string::npos) << console;
  EXPECT_NE(console.find("address 0x00500000 (read)"), std::string::npos) << console;
  EXPECT_EQ(c.ask("pf"), "10000000");  // PC on the data abort vector
  EXPECT_EQ(c.ask("D"), "OK");
  EXPECT_EQ(z.wait(), 0);
}

TEST(GdbStops, ProgramResetStopsThenContinuingEndsTheRun) {
  Zorsim z({program("zor_reset.zor"), "--gdb", "0", "--gdb-wait"});
  const int port = z.port();
  ASSERT_GT(port, 0);
  Client c(port);
  ASSERT_TRUE(c.connected());
  const auto [console, stop] = resume(c);
  EXPECT_EQ(stop, "T05");
  EXPECT_NE(console.find("the program ended the run"), std::string::npos) << console;
  // monitor reset starts the program again: it runs to its reset once more.
  std::string a = c.ask("qRcmd," + std::string("7265736574"));  // "reset"
  while (a.size() > 1 && a[0] == 'O' && a != "OK") a = c.answer();
  EXPECT_EQ(a, "OK");
  EXPECT_EQ(resume(c).second, "T05");
  EXPECT_EQ(resume(c).second, "W00");
  EXPECT_EQ(z.wait(), 0);
  EXPECT_NE(z.out().find("ended:          the program ended the run"), std::string::npos) << z.out();
}

// Little-endian register hex as the server sends it.
uint32_t regValue(const std::string& hex) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint32_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return v;
}

TEST(GdbStops, BreakpointsAndStepsInThumbCode) {
  const ElfImage elf(program("zor_interwork.elf"));
  const uint32_t fn = elf.address("t_count"), add = elf.address("t_count_add");
  ASSERT_TRUE(elf.symbol("t_count")->thumb);
  Zorsim z({program("zor_interwork.zor"), "--gdb", "0", "--gdb-wait", "--duration", "1"});
  const int port = z.port();
  ASSERT_GT(port, 0);
  Client c(port);
  ASSERT_TRUE(c.connected());
  char z0[40];
  std::snprintf(z0, sizeof z0, "Z0,%x,2", add);  // kind 2: a Thumb breakpoint
  EXPECT_EQ(c.ask(z0), "OK");
  uint32_t first = 0;  // the count the first stop sees (nothing clears it)
  for (uint32_t pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(resume(c).second.substr(0, 3), "T05");
    EXPECT_EQ(regValue(c.ask("pf")), add);
    EXPECT_NE(regValue(c.ask("p19")) & 0x20u, 0u);  // CPSR: Thumb state
    const uint32_t count = regValue(c.ask("p0"));   // before this pass's add
    if (pass == 0) first = count;
    EXPECT_EQ(count, first + pass);
  }
  z0[0] = 'z';
  EXPECT_EQ(c.ask(z0), "OK");
  c.sendRaw(Client::frame("s"));
  EXPECT_EQ(c.answer().substr(0, 3), "T05");
  EXPECT_EQ(regValue(c.ask("pf")), add + 2);  // one Thumb instruction on
  EXPECT_EQ(regValue(c.ask("p0")), first + 2);
  // A breakpoint set at the function's entry value (bit 0 set) stops at its first instruction.
  std::snprintf(z0, sizeof z0, "Z0,%x,2", fn | 1u);
  EXPECT_EQ(c.ask(z0), "OK");
  EXPECT_EQ(resume(c).second.substr(0, 3), "T05");
  EXPECT_EQ(regValue(c.ask("pf")), fn);
  EXPECT_EQ(c.ask("D"), "OK");
  EXPECT_EQ(z.wait(), 0);
}

}  // namespace
}  // namespace zs::test
