// Base addresses and peripheral identifiers of the system peripherals, and small helpers
// shared by their models.
#pragma once
#include <cstdint>
#include <string>

namespace zs {

namespace base {
constexpr uint32_t kAic = 0xFFFFF000;
constexpr uint32_t kPio = 0xFFFFF400;
constexpr uint32_t kPmc = 0xFFFFFC00;
constexpr uint32_t kRstc = 0xFFFFFD00;
constexpr uint32_t kPit = 0xFFFFFD30;
constexpr uint32_t kWdt = 0xFFFFFD40;
constexpr uint32_t kMc = 0xFFFFFF00;
}  // namespace base

// Peripheral identifiers: AIC source numbers and PMC clock-enable bits.
namespace pid {
constexpr unsigned kFiq = 0;
constexpr unsigned kSysc = 1;
constexpr unsigned kPioa = 2;
constexpr unsigned kSpi = 5;
constexpr unsigned kSsc = 8;
constexpr unsigned kTwi = 9;
constexpr unsigned kIrq0 = 30;
constexpr unsigned kIrq1 = 31;
}  // namespace pid

// The write-protection key that RSTC_RCR, RSTC_MR and WDT_CR expect in bits 31-24.
constexpr uint32_t kSysKey = 0xA5;
inline bool hasSysKey(uint32_t v) { return (v >> 24) == kSysKey; }

inline std::string hex32(uint32_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = "0x00000000";
  for (int i = 9; i >= 2; --i, v >>= 4) s[i] = digits[v & 0xF];
  return s;
}

}  // namespace zs
