/*
 * Builds each trace line behind its cycle count and writes it to the stream the Trace points to.
 */
#include "core/trace.h"

#include <cstdarg>
#include <cstdio>

namespace zs {

void Trace::line(Cycles cycle, const std::string& text) {
  if (!os_) return;
  *os_ << cycle << ' ' << text << '\n';
}

void Trace::linef(Cycles cycle, const char* fmt, ...) {
  if (!os_) return;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%llu ", static_cast<unsigned long long>(cycle));
  va_list ap;
  va_start(ap, fmt);
  // The prefix takes at most 21 characters, so room remains; a longer body is cut.
  std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  *os_ << buf << '\n';
}

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace zs
