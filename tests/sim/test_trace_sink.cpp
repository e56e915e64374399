// The trace as the user gets it: the filter, symbols added to PCs, and the ELF the run uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "cli_harness.h"
#include "core/elf.h"
#include "front/run.h"
#include "front/trace_sink.h"
#include "test_dir.h"

namespace zs {
namespace {

namespace fs = std::filesystem;

// Both paths come from one build directory, and the tests rely on the two files matching: RunElf
// expects no warning when they are used together.
const std::string kFirmware = std::string(ZOR_FIRMWARE_DIR) + "/firmware.zor";
const std::string kFirmwareElf = std::string(ZOR_FIRMWARE_DIR) + "/firmware.elf";

// One line of each sort the machine and the board write.
const char* const kLines[] = {
    /* a */ "9894 W addr=0xFFFFFD00 val=0xA5000004 reg=RSTC_RCR pc=0x002000A0",
    /* b */ "9940 R addr=0xFFFFFC68 val=0x0000000D reg=PMC_SR pc=0x00200150",
    /* c */ "1908411 exception kind=irq pc=0x0020084C",
    /* d */ "1908411 irq source=1 handler=0x00200850",
    /* e */ "1908500 irq source=2 handler=0x00200900",
    /* f */ "2000 fault kind=data_abort addr=0x00500000 pc=0x00200040",
    /* g */ "2000 exception kind=data_abort pc=0x00200040",
    /* h */ "0 reset kind=power-on",
    /* i */ "0 mck hz=48054857",
    /* j */ "5 unmodelled dev=PMC op=R addr=0xFFFFFC70 val=0x00000000 pc=0x00200010",
    /* k */ "7 twi frame addr=0x01 read bytes=13",
    /* l */ "8 exception kind=swi pc=0x00200300",
    /* m */ "9 R addr=0xFFFFF100 val=0x00200850 reg=AIC_IVR pc=0x00200018",
    /* n */ "10 return kind=irq pc=0x00200870 to=0x0020084C",
};

TEST(TraceFilter, ChoosesLinesByKindDeviceAndAddress) {
  Brick brick;  // names the devices at the register addresses
  struct Case {
    const char* expression;
    const char* kept;  // letters of kLines
  };
  // Plain terms add lines and terms with ! take lines away. "irq,!PIOA" starts from c, d, e, n and
  // loses e, which leaves cdn. When each term has a !, the start is the whole list, so "!access"
  // drops just a, b and m. A colon asks for both parts at once. A line may have two kinds: g
  // counts as fault and as exception, while c counts as irq but not as exception. Line a, at
  // 0xFFFFFD00, lies one past the end of the range 0xFFFFFC00-0xFFFFFCFF.
  const Case cases[] = {
      {"access", "abm"},
      {"irq", "cden"},
      {"fault", "fg"},
      {"exception", "gl"},
      {"reset", "h"},
      {"clock", "i"},
      {"report", "j"},
      {"bus", "k"},
      {"PIOA", "e"},
      {"pioa", "e"},
      {"PIT", "d"},  // the system controller's shared source
      {"PMC", "bdj"},
      {"TWI", "k"},
      {"AIC", "m"},
      {"access:PMC", "b"},
      {"0xFFFFFC00-0xFFFFFCFF", "bj"},
      {"0x00500000", "f"},
      {"access:0xFFFFFC00-0xFFFFFCFF", "b"},
      {"!access", "cdefghijkln"},
      {"irq,!PIOA", "cdn"},
      {"irq,fault,!exception", "cdefn"},
      {"access,irq", "abcdemn"},
      {"!access:PMC,!clock", "acdefghjklmn"},
  };
  for (const Case& c : cases) {
    TraceFilter f;
    f.add(c.expression);
    std::string kept;
    // Index 0 becomes 'a', so a failure prints the same letters as the margin of kLines. A line
    // inserted in the middle of that table shifts the expected letters of the lines after it.
    for (std::size_t i = 0; i < std::size(kLines); ++i)
      if (f.keep(TraceFilter::classify(kLines[i], &brick.machine()))) kept += static_cast<char>('a' + i);
    EXPECT_EQ(kept, c.kept) << c.expression;
  }
}

// Three calls must give the same result as the single list "irq,!PIOA,fault": c, d, e, n plus f,
// g, less e. Terms may therefore follow an exclusion. There is no machine here, yet e still counts
// as PIOA, so an interrupt source gets its device name without the register map.
TEST(TraceFilter, RepeatedFiltersAddTheirTerms) {
  TraceFilter f;
  f.add("irq");
  f.add("!PIOA");
  f.add("fault");
  std::string kept;
  for (std::size_t i = 0; i < std::size(kLines); ++i)
    if (f.keep(TraceFilter::classify(kLines[i], nullptr))) kept += static_cast<char>('a' + i);
  EXPECT_EQ(kept, "cdfgn");
}

TEST(TraceFilter, ABadTermIsNamed) {
  struct Case {
    const char* expression;
    const char* message;
  };
  // The numeric cases cover a range that runs backwards, a digit that is not hexadecimal, and a
  // value one past the 32-bit maximum. A trailing comma counts as an empty term and is not
  // ignored.
  const Case cases[] = {
      {"", "an empty term"},
      {"irq,", "an empty term"},
      {"!", "an empty part"},
      {"access::PIOA", "an empty part"},
      {"acess", "'acess' is neither a kind nor a device"},
      {"0x10-0x5", "'0x10-0x5' is not an address or address range"},
      {"0x1G", "'0x1G' is not an address"},
      {"0x100000000", "is not an address"},
  };
  for (const Case& c : cases) {
    TraceFilter f;
    try {
      f.add(c.expression);
      // Reached when add() returns normally, so a bad expression that is accepted fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << "'" << c.expression << "' accepted";
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      // Searching backwards from position 0 can match at the very start alone, which makes this a
      // test for the prefix.
      EXPECT_EQ(m.rfind("--trace-filter: ", 0), 0u) << m;
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
    }
  }
}

// Eight upper-case digits, as the trace lines print addresses. The text takes ten characters and
// its terminator, which fits the buffer of 16.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

TEST(TraceSink, AddsTheSymbolOfEachPcAndHandler) {
  const ElfImage elf(kFirmwareElf);
  // Taking the addresses from the ELF keeps the cases valid when the firmware is laid out anew.
  // They still need c_startup to be longer than 0x24 bytes, or the first expected symbol would be
  // wrong.
  const uint32_t start = elf.address("c_startup"), isr = elf.address("_system_isr");
  struct Case {
    std::string in, out;
  };
  // The symbol goes directly behind the value it explains, ahead of later fields such as x=1, and
  // an address at the start of a function gets no offset. Lines stay unchanged when they already
  // carry sym=, when the address has no symbol, or when "pc=" is just the tail of a longer word
  // inside a quoted text.
  const Case cases[] = {
      {"1 exception kind=irq pc=" + hex(start + 0x24),
       "1 exception kind=irq pc=" + hex(start + 0x24) + " sym=c_startup+0x24"},
      {"2 W addr=0xFFFFF100 val=0x1 reg=AIC_IVR pc=" + hex(isr) + " x=1",
       "2 W addr=0xFFFFF100 val=0x1 reg=AIC_IVR pc=" + hex(isr) + " sym=_system_isr x=1"},
      {"3 irq source=1 handler=" + hex(isr), "3 irq source=1 handler=" + hex(isr) + " handler_sym=_system_isr"},
      {"4 unmodelled dev=PMC pc=" + hex(start) + " sym=c_startup width=1",
       "4 unmodelled dev=PMC pc=" + hex(start) + " sym=c_startup width=1"},
      {"5 exception kind=reset pc=0xFFFF0000", "5 exception kind=reset pc=0xFFFF0000"},
      {"6 reset kind=power-on", "6 reset kind=power-on"},
      {"7 stop why=\"xpc=0x00200000\"", "7 stop why=\"xpc=0x00200000\""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    {
      // The inner block ends the stream first and then the sink, before out is read. A filter
      // without terms lets each of these lines through.
      TraceSink sink(out, TraceFilter(), &elf, nullptr);
      std::ostream s(&sink);
      // Arrives in pieces, as the machine's formatters write it.
      s << c.in.substr(0, 5) << c.in.substr(5) << '\n';
    }
    EXPECT_EQ(out.str(), c.out + "\n");
  }
}

TEST(TraceSink, WritesOnlyWhatTheFilterKeepsAndCounts) {
  std::ostringstream out;
  TraceFilter f;
  f.add("irq");
  TraceSink sink(out, f, nullptr, nullptr);
  std::ostream s(&sink);
  for (const char* l : kLines) s << l << '\n';
  s.flush();
  // Lines c, d, e and n, in their original order. With no ELF given, their text passes through
  // unchanged.
  EXPECT_EQ(out.str(), std::string(kLines[2]) + "\n" + kLines[3] + "\n" + kLines[4] + "\n" +
                           kLines[13] + "\n");
  EXPECT_EQ(sink.written(), 4u);
  EXPECT_EQ(sink.dropped(), std::size(kLines) - 4);
}

// Changing one bit of the last byte keeps the length equal, so the copy differs from its source in
// content alone. The file must not be empty in that case, because back() needs a byte. The
// temporary output stream closes at the end of its statement, so the copy is complete on return.
void copyFile(const std::string& from, const std::string& to, bool changeLastByte = false) {
  std::ifstream in(from, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (changeLastByte) data.back() = static_cast<char>(data.back() ^ 0x01);
  std::ofstream(to, std::ios::binary) << data;
}

TEST(RunElf, TheElfBesideTheProgramIsUsedWhenItMatches) {
  const std::string dir = test::testDir();
  copyFile(kFirmware, dir + "prog.zor");
  copyFile(kFirmwareElf, dir + "prog.elf");
  copyFile(kFirmware, dir + "changed.zor", true);
  copyFile(kFirmwareElf, dir + "changed.elf");
  struct Case {
    std::vector<std::string> args;
    bool symbols;
    std::string warning;  // "" : none
  };
  // An ELF found beside the program is dropped with a warning when its bytes differ, but one named
  // with --elf is used in spite of the warning. The last case shows that a matching ELF needs
  // neither the same name nor the same directory.
  const Case cases[] = {
      {{dir + "prog.zor"}, true, ""},
      {{dir + "prog.zor", "--no-elf"}, false, ""},
      {{dir + "changed.zor"}, false,
       "zorsim: warning: not using '" + dir + "changed.elf' beside the program '" + dir +
           "changed.zor': its loadable bytes differ from the program's (give --elf to use it anyway)\n"},
      {{dir + "changed.zor", "--elf", dir + "prog.elf"}, true,
       "zorsim: warning: the ELF '" + dir + "prog.elf' does not match the program '" + dir +
           "changed.zor': their loadable bytes differ, so symbols and the screen font may be wrong\n"},
      {{dir + "prog.zor", "--elf", kFirmwareElf}, true, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With the trace on standard output and --quiet given, standard error must hold exactly the
    // expected warning and nothing else.
    for (const char* a : {"--duration", "0.05", "--quiet", "--trace", "-", "--trace-filter", "irq"})
      args.push_back(a);
    const test::CliResult r = test::cli(args, makeRunExtensions(false));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning) << c.args[0];
    // Proves that the run got as far as an interrupt from source 1. Without this, a run too short
    // to trace one would pass the cases that expect no symbol.
    EXPECT_NE(r.out.find(" irq source=1 handler="), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("handler_sym=_system_isr") != std::string::npos, c.symbols) << c.args[0];
  }
}

}  // namespace
}  // namespace zs
