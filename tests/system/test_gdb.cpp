// The GDB server on the real firmware: gdb-multiarch in batch mode against `zorsim run --gdb`,
// and a raw client that sends what a debugger should not.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "../sim/gdb_harness.h"
#include "core/elf.h"

namespace zs::test {
namespace {
using namespace gdb;

const std::string kFirmware = std::string(ZOR_FIRMWARE_DIR) + "/firmware.zor";
const std::string kElf = std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf";

std::string runGdb(const std::string& prefix, int port, const std::string& commands) {
  const std::string file = prefix + ".gdb";
  // gdb gives up on an answer after 2 s by default: on a loaded machine (the sanitizer tree
  // beside other test runs) an answer may take longer than that.
  std::ofstream(file) << "set pagination off\nset confirm off\nset remotetimeout 60\n"
                      << "target remote 127.0.0.1:" << port << "\n" << commands;
  const std::string cmd = "gdb-multiarch -batch -nx -x '" + file + "' '" + kElf + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// The hex words gdb prints for "x/Nxw ADDR" lines.
std::vector<std::string> wordsOf(const std::string& gdbOut,
                                 std::initializer_list<const char*> linePrefixes) {
  std::vector<std::string> words;
  std::istringstream in(gdbOut);
  for (std::string l; std::getline(in, l);) {
    bool wanted = false;
    for (const char* p : linePrefixes) wanted = wanted || l.rfind(p, 0) == 0;
    if (!wanted) continue;
    std::istringstream w(l.substr(l.find(':') + 1));
    for (std::string t; w >> t;) words.push_back(t);
  }
  return words;
}

TEST(Gdb, BatchSessionOnTheFirmware) {
  Zorsim z({kFirmware, "--elf", kElf, "--gdb", "0", "--gdb-wait", "--duration", "1"});
  const int port = z.port();
  ASSERT_GT(port, 0);
  const std::string out = runGdb(z.prefix(), port, R"(break c_startup
continue
info registers
info registers r13_svc cpsr
x/8xw 0
x/8xw &Vectors
stepi
print $pc
delete
break _system_isr
continue
print $sp == $r13_irq
print/x $cpsr & 0x1f
x/xw 0xFFFFFD34
x/xw 0xFFFFFD38
x/xw 0xFFFFFD38
x/xw 0xFFFFFD34
delete
monitor press middle
monitor press ok
watch _avr_from.buttons
continue
delete
monitor release
detach
)");
  SCOPED_TRACE(out);
  EXPECT_NE(out.find("Breakpoint 1, c_startup ()"), std::string::npos);
  // The registers of the current mode, the CPSR and the banked ones.
  EXPECT_TRUE(std::regex_search(out, std::regex("\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <c_startup")));
  EXPECT_TRUE(std::regex_search(out, std::regex("\ncpsr +0x[0-9a-f]+")));
  EXPECT_TRUE(std::regex_search(out, std::regex("\nr13_svc +0x20[0-9a-f]{4} ")));
  // The vectors at 0 are the program's own (RAM at 0 after the remap).
  const auto atZero = wordsOf(out, {"0x0:", "0x10:"});
  const auto atVectors = wordsOf(out, {"0x200000 <Vectors>:", "0x200010 <Vectors+16>:"});
  EXPECT_EQ(atZero.size(), 8u);
  EXPECT_EQ(atZero, atVectors);
  // One instruction stepped: 2 bytes in Thumb code, 4 in ARM code.
  const bool thumb = ElfImage(kElf).symbol("c_startup")->thumb;
  EXPECT_NE(out.find(thumb ? "<c_startup()+2>" : "<c_startup()+4>"), std::string::npos);
  // In the tick handler: IRQ mode, its own stack.
  EXPECT_NE(out.find("Breakpoint 2, _system_isr ()"), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex("\\$[0-9]+ = (1|true)\n\\$[0-9]+ = 0x12\n")));
  // PIT_SR and PIT_PIVR read by the debugger: reading PIVR leaves PITS set and the count.
  const auto sr = wordsOf(out, {"0xfffffd34:"}), pivr = wordsOf(out, {"0xfffffd38:"});
  ASSERT_EQ(sr.size(), 2u);
  ASSERT_EQ(pivr.size(), 2u);
  EXPECT_EQ(sr[0], sr[1]);
  EXPECT_EQ(std::stoul(sr[0], nullptr, 16) & 1u, 1u);
  EXPECT_EQ(pivr[0], pivr[1]);
  EXPECT_NE(std::stoul(pivr[0], nullptr, 16) >> 20, 0u);
  // The button pressed through monitor reaches the firmware over the link.
  EXPECT_NE(out.find("button ok held"), std::string::npos);
  EXPECT_NE(out.find("zorsim: press: expects a button: ok, cancel, left or right"), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex("Old value = 0 '\\\\000'\nNew value = [1-9]")));
  EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos);

  EXPECT_EQ(z.wait(), 0) << z.err();
  EXPECT_NE(z.out().find("ended:          duration reached"), std::string::npos);
}

// Time stands still while gdb holds the brick, and stopping changes nothing the program does:
// the trace of a run stopped at breakpoints, watchpoints and steps is that of a plain run.
TEST(Gdb, StopsLeaveTheTraceAsItWas) {
  const std::string plainTrace = testDir() + "plain.trace", gdbTrace = testDir() + "gdb.trace";
  Zorsim plain({kFirmware, "--elf", kElf, "--duration", "0.3", "--trace", plainTrace}, "plain");
  ASSERT_EQ(plain.wait(), 0) << plain.err();
  Zorsim z({kFirmware, "--elf", kElf, "--duration", "0.3", "--trace", gdbTrace, "--gdb", "0",
            "--gdb-wait"},
           "debugged");
  const int port = z.port();
  ASSERT_GT(port, 0);
  const std::string out = runGdb(z.prefix(), port, R"(break _system_isr
continue 20
stepi 7
delete
break _i2c_isr
continue 30
next
delete
watch systick
continue 3
delete
detach
)");
  EXPECT_EQ(z.wait(), 0) << out << z.err();
  EXPECT_NE(out.find("Breakpoint 2, _i2c_isr"), std::string::npos) << out;
  EXPECT_NE(out.find("Hardware watchpoint 3: systick"), std::string::npos) << out;
  const std::string a = fileText(plainTrace), b = fileText(gdbTrace);
  EXPECT_GT(a.size(), 100000u);
  EXPECT_TRUE(a == b) << "the traces differ";
}

TEST(Gdb, BadPacketsAndClientsGetDefinedAnswers) {
  Zorsim z({kFirmware, "--gdb", "0", "--gdb-wait", "--duration", "600"});
  const int port = z.port();
  ASSERT_GT(port, 0);
  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ask("?"), "T05");
    // A wrong checksum is refused with '-', and the packet can be sent again.
    c.sendRaw("$g#00");
    EXPECT_EQ(c.read(1), "-");
    struct Case {
      const char* packet;
      const char* answer;
    };
    const Case cases[] = {
        {"mzz,4", "E01"},                 // not hex
        {"m200000", "E01"},               // no length
        {"mfff00000,4", "E01"},           // unmapped
        {"M200000,4:zz", "E01"},          // bad data
        {"M200000,2:0102", "OK"},         // RAM is writable
        {"Mfffffd30,2:0102", "E01"},      // registers: whole words only
        {"p1ff", "E01"},                  // no such register
        {"P0=12", "E01"},                 // short value
        {"Z2,100000,4", "E01"},           // watchpoints on RAM only
        {"Z9,200000,4", ""},              // unknown kind
        {"qXfer:features:read:other.xml:0,100", "E00"},
        {"qRcmd,7a7a", "OK"},             // monitor zz: unknown, said as console text
        {"qRcmd,7", "E01"},               // odd hex
        {"vBogus", ""},
        {"", ""},                         // empty
        {"vCont;", "E01"},
        {"Z0", "E01"},
        {"P99=00000000", "E01"},          // no such register to write
        {"j", ""},
    };
    for (const Case& k : cases) {
      std::string a = c.ask(k.packet);
      // A monitor command's message comes first, as console output.
      while (a.size() > 1 && a[0] == 'O' && a != "OK") a = c.answer();
      EXPECT_EQ(a, k.answer) << k.packet;
    }
    EXPECT_EQ(c.ask("m200000,2"), "0102");
    // A banked register is written in its own bank: the current mode's stay as they were.
    const std::string sp = c.ask("pd"), cpsr = c.ask("p19");
    EXPECT_EQ(c.ask("P30=78563412"), "OK");  // r13_abt
    EXPECT_EQ(c.ask("p30"), "78563412");
    EXPECT_EQ(c.ask("pd"), sp);
    EXPECT_EQ(c.ask("p19"), cpsr);
    // Random packets of the reading kinds: each gets an answer and the session goes on.
    std::mt19937 rng(20261224);
    const std::string first = "?gpmqHTjxy", rest = "0123456789abcdefABCDEF,:;=}*xyz";
    for (int i = 0; i < 300; ++i) {
      std::string body(1, first[rng() % first.size()]);
      for (unsigned n = rng() % 40; n > 0; --n) body += rest[rng() % rest.size()];
      std::string a = c.ask(body);
      while (a.size() > 1 && a[0] == 'O' && a != "OK") a = c.answer();
      ASSERT_NE(a, "<closed>") << body;
    }
    EXPECT_EQ(c.ask("?"), "T05");
    // Noise between packets is dropped.
    c.sendRaw(std::string(10000, 'x') + "+++");
    EXPECT_EQ(c.ask("?"), "T05");
    // An oversized packet is dropped whole and answered.
    c.sendRaw("$" + std::string(100000, 'm') + "#00");
    EXPECT_EQ(c.answer(), "E01");
    EXPECT_EQ(c.ask("?"), "T05");  // and the connection goes on
    // A second debugger is turned away; the first stays.
    Client second(port);
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(second.read(1), "");  // closed by the server
    EXPECT_EQ(c.ask("?"), "T05");
    // Ctrl-C stops the running brick.
    c.sendRaw(Client::frame("c"));
    EXPECT_EQ(c.read(1), "+");
    c.sendRaw("\x03");
    EXPECT_EQ(c.answer(), "T02");
    // The brick runs; the client vanishes in the middle of a packet.
    c.sendRaw(Client::frame("c"));
    EXPECT_EQ(c.read(1), "+");
    c.sendRaw("$m2000");
    c.close();
  }
  // The brick runs on without it; a new debugger stops it and ends the run.
  Client again(port);
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(again.ask("?"), "T05");
  again.sendRaw(Client::frame("k"));
  EXPECT_EQ(z.wait(), 0);
  EXPECT_NE(z.out().find("stopped: killed by the debugger"), std::string::npos) << z.out();
  EXPECT_NE(z.err().find("refused a second debugger"), std::string::npos) << z.err();
}

TEST(Gdb, BusyPortIsOneErrorBeforeTheRun) {
  Zorsim first({kFirmware, "--gdb", "0", "--gdb-wait"}, "first");
  const int port = first.port();
  ASSERT_GT(port, 0);
  Zorsim second({kFirmware, "--gdb", std::to_string(port)}, "second");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(), "zorsim: error: --gdb: cannot listen on 127.0.0.1:" +
                              std::to_string(port) + ": Address already in use\n");
  EXPECT_EQ(second.out(), "");
}

}  // namespace
}  // namespace zs::test
