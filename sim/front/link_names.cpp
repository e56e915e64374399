/*
 * Looks up link faults and buttons by name through two fixed tables, which also supply the fault
 * list shown in messages, so a fault added to its table is both accepted and listed.
 */
#include "front/link_names.h"

#include <cctype>
#include <iterator>
#include <utility>

namespace zs {

namespace {

using Fault = Coprocessor::Fault;
using Button = Coprocessor::Button;

const std::pair<const char*, Fault> kFaults[] = {
    {"nack", Fault::NackAddress},       {"nack-write", Fault::NackWrite},
    {"corrupt", Fault::CorruptOne},     {"corrupt-all", Fault::CorruptAll},
    {"corrupt-command", Fault::CorruptCommand}, {"silent", Fault::Silent},
    {"sda-low", Fault::SdaLow},         {"scl-low", Fault::SclLow},
    {"overrun", Fault::Overrun}};

const std::pair<const char*, Button> kButtons[] = {
    {"ok", Button::Ok}, {"cancel", Button::Cancel}, {"left", Button::Left}, {"right", Button::Right}};

}  // namespace

// Matches case exactly, unlike buttonByName(); `out` is left untouched when nothing matches.
bool linkFaultByName(const std::string& name, Fault& out) {
  for (const auto& [n, k] : kFaults) {
    if (name == n) {
      out = k;
      return true;
    }
  }
  return false;
}

std::string linkFaultNames(const char* last) {
  std::string s;
  const std::size_t n = std::size(kFaults);
  for (std::size_t i = 0; i < n; ++i) {
    // `last` replaces the comma before the final name only; the first name gets no separator.
    if (i > 0) s += i + 1 == n ? last : ", ";
    s += kFaults[i].first;
  }
  return s;
}

bool buttonByName(const std::string& name, Button& out) {
  std::string lower;
  // tolower is undefined for negative values, which a plain char can hold, hence the unsigned
  // cast.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [n, b] : kButtons) {
    if (lower == n) {
      out = b;
      return true;
    }
  }
  return false;
}

}  // namespace zs
