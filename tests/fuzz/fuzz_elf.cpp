// The ELF reader over arbitrary bytes, as `zorsim run --elf FILE` uses it: symbols, names for
// addresses, the screen font, and the segments loaded into a machine's flash and RAM. A bad
// file ends in a std::runtime_error with a message; nothing reads outside the file.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/elf.h"
#include "core/machine.h"
#include "front/screen.h"
#include "front/screen_output.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zs::Machine* machine = [] {
    zs::MachineOptions o;
    o.reports = nullptr;
    return new zs::Machine(o);
  }();

  std::unique_ptr<zs::ElfImage> elf;
  try {
    elf = std::make_unique<zs::ElfImage>("input.elf", std::vector<uint8_t>(data, data + size));
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(e.what()[0] != '\0', "empty message");
    return 0;
  }

  for (const zs::ElfImage::Segment& s : elf->segments())
    FUZZ_CHECK(s.data.size() <= s.memSize && s.data.size() <= size,
               "segment of %zu file bytes, %u in memory, from a %zu-byte file", s.data.size(),
               s.memSize, size);
  for (const zs::ElfImage::Symbol& s : elf->symbols()) {
    FUZZ_CHECK(elf->symbol(s.name) != nullptr, "symbol '%s' not found by name", s.name.c_str());
    elf->describe(s.addr);
    elf->describe(s.addr + s.size);
    elf->describe(s.addr - 1);
  }
  elf->describe(0);
  elf->describe(0xFFFFFFFF);
  try {
    const std::vector<uint8_t> font = zs::fontFromElf(*elf);
    FUZZ_CHECK(font.size() == zs::Font::kBytes, "font of %zu bytes", font.size());
  } catch (const std::runtime_error&) {
  }
  machine->loadElf(*elf);
  return 0;
}
