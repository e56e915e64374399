// `zorsim run` extensions for the panel: the headless screen print (each new decoded screen
// with its simulated time) and PNG screenshots at the end of a run or at given times.
#pragma once
#include <memory>
#include <vector>

#include "core/elf.h"
#include "front/run.h"

namespace zs {

// The firmware's font table (`font_data`) read from its ELF file; throws std::runtime_error
// naming the file if the symbol is missing or not 480 bytes of loaded data.
std::vector<uint8_t> fontFromElf(const ElfImage& elf);

std::unique_ptr<RunExtension> makeScreenPrintExtension();
std::unique_ptr<RunExtension> makePngExtension();

}  // namespace zs
