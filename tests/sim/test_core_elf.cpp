// Reading program files: segments at their load addresses, symbols both ways, clear errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/elf.h"
#include "test_dir.h"

using zs::ElfImage;

namespace {

std::string program(const char* name) { return std::string(ZOR_PROGRAMS_DIR) + "/" + name; }

std::string errorOf(const std::string& path) {
  try {
    ElfImage e(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(CoreElf, BadFilesGiveAnErrorNamingTheFile) {
  const std::string missing = "/nonexistent/dir/none.elf";
  EXPECT_NE(errorOf(missing).find(missing), std::string::npos);

  const std::string dir = zs::test::testDir();
  const std::string text = dir + "core_elf_text.elf", cut = dir + "core_elf_cut.elf";
  std::ofstream(text) << "this is not an ELF file\n";
  {
    std::ifstream in(program("core_count.elf"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, 200);
  }
  // A directory opens like a file but cannot be read; /dev/zero never ends: still the same
  // kind of message.
  for (const std::string& p : {text, cut, dir, std::string("/dev/zero")}) {
    const std::string err = errorOf(p);
    EXPECT_EQ(err.rfind(p + ": ", 0), 0u) << err;
  }
  std::remove(text.c_str());
  std::remove(cut.c_str());
}

TEST(CoreElf, SegmentsAndSymbols) {
  ElfImage elf(program("core_irq.elf"));
  ASSERT_FALSE(elf.segments().empty());
  EXPECT_EQ(elf.segments().front().paddr, 0x00100000u);
  EXPECT_EQ(elf.entry(), 0x00100000u);

  const ElfImage::Symbol* h = elf.symbol("irq_handler");
  ASSERT_NE(h, nullptr);
  EXPECT_GE(h->addr, 0x00100000u);
  EXPECT_EQ(elf.address("irq_count"), elf.address("scenario") + 4);
  EXPECT_EQ(elf.symbol("no_such_symbol"), nullptr);
  try {
    elf.address("no_such_symbol");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_symbol"), std::string::npos);
  }

  EXPECT_EQ(elf.describe(h->addr), "irq_handler");
  EXPECT_EQ(elf.describe(h->addr + 8), "irq_handler+0x8");
  EXPECT_EQ(elf.describe(elf.address("irq_record") + 4), "irq_record+0x4");
  // Constants (the test device's register offsets) are not code or data addresses.
  EXPECT_EQ(elf.describe(0x4), "");
  EXPECT_EQ(elf.describe(0x00300000), "");
}

}  // namespace
