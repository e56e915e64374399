// The GDB server's stop reasons for a fault and for the program's end, on small programs.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zs::test
