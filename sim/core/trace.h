// The text trace: one line per event, "<cycle> <what> key=value ...". Writing is skipped
// entirely when no stream is set, so an untraced run pays one pointer test per event.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

#include "core/scheduler.h"

namespace zs {

class Trace {
 public:
  void setStream(std::ostream* os) { os_ = os; }
  std::ostream* stream() const { return os_; }
  bool enabled() const { return os_ != nullptr; }

  // Writes "<cycle> <text>\n".
  void line(Cycles cycle, const std::string& text);
  // printf-style body after the cycle count.
  void linef(Cycles cycle, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

 private:
  std::ostream* os_ = nullptr;
};

// "0x%08X"
std::string hex32(uint32_t v);

}  // namespace zs
