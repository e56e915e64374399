/*
 * Turns a user's variable spec into a number in three steps: the text is split into symbol, offset
 * and width, those are resolved against an ELF into an address and a width, and a machine is read
 * at that place.
 */
#include "front/firmware_var.h"

#include <cstdlib>
#include <stdexcept>

#include "core/elf.h"
#include "core/machine.h"

namespace zs {

std::optional<FirmwareVar> parseFirmwareVar(const std::string& text) {
  FirmwareVar v;
  v.text = text;
  const auto end = text.find_first_of("+:");
  v.symbol = text.substr(0, end);
  if (v.symbol.empty()) return std::nullopt;
  std::string rest = end == std::string::npos ? "" : text.substr(end);
  if (!rest.empty() && rest[0] == '+') {
    const auto colon = rest.find(':');
    const std::string off = rest.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    // strtoul itself skips leading spaces and takes a sign, so those are refused before it runs.
    if (off.empty() || off[0] == '-' || off[0] == '+' || off[0] == ' ') return std::nullopt;
    char* endp = nullptr;
    const unsigned long o = std::strtoul(off.c_str(), &endp, 0);
    if (*endp || o > 0xFFFFFFFFul) return std::nullopt;
    v.offset = static_cast<uint32_t>(o);
    rest = colon == std::string::npos ? "" : rest.substr(colon);
  }
  if (rest == ":1" || rest == ":2" || rest == ":4") {
    v.width = static_cast<unsigned>(rest[1] - '0');
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return v;
}

FirmwareVarPlace placeFirmwareVar(const FirmwareVar& v, const ElfImage& elf) {
  const ElfImage::Symbol* sym = elf.symbol(v.symbol);
  if (!sym) throw std::runtime_error("no symbol '" + v.symbol + "' in '" + elf.path() + "'");
  FirmwareVarPlace p;
  p.address = sym->addr + v.offset;
  // A written width wins, and a bare symbol of 1 or 2 bytes gives its own size. Everything else is
  // a word, so `x+1` reads 4 bytes even when x has 2.
  p.width = v.width ? v.width : v.offset == 0 && (sym->size == 1 || sym->size == 2) ? sym->size : 4;
  return p;
}

int64_t readFirmwareVar(const Machine& m, const FirmwareVarPlace& p, bool isSigned) {
  const uint32_t raw = p.width == 1 ? m.read8(p.address) : p.width == 2 ? m.read16(p.address) : m.read32(p.address);
  if (!isSigned) return raw;
  const unsigned shift = 32 - 8 * p.width;
  // Moves the value's top bit to bit 31 and back: 0xFE of width 1 shifts by 24 to 0xFE000000 and
  // returns as -2.
  return static_cast<int32_t>(raw << shift) >> shift;
}

}  // namespace zs
