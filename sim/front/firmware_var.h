// A firmware variable named by symbol, as a user writes it: SYMBOL[+OFFSET][:WIDTH], OFFSET
// in bytes (decimal or 0x hex), WIDTH 1, 2 or 4 bytes. Without a width the value is as wide
// as the symbol (1, 2 or 4 bytes; a word when it is larger, or with an offset).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace zs {

class ElfImage;
class Machine;

struct FirmwareVar {
  std::string text;  // as written
  std::string symbol;
  uint32_t offset = 0;
  unsigned width = 0;  // 0: from the symbol
};

// nullopt when `text` is not of that form.
std::optional<FirmwareVar> parseFirmwareVar(const std::string& text);

// The address and width the variable has in this program; throws std::runtime_error when the
// ELF has no such symbol.
struct FirmwareVarPlace {
  uint32_t address = 0;
  unsigned width = 4;
};
FirmwareVarPlace placeFirmwareVar(const FirmwareVar& v, const ElfImage& elf);

// The value now, read without side effects; sign-extended from its width when `isSigned`.
int64_t readFirmwareVar(const Machine& m, const FirmwareVarPlace& p, bool isSigned);

}  // namespace zs
