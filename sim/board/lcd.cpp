/*
 * Models the display controller as a state machine fed one byte at a time. receiveAt samples the
 * select and command/data pins, logs the byte and passes it to command or data, which move the
 * page and column address and fill panel_. takesLate and takesRunLate tell the sender beforehand
 * whether bytes may be delivered after their time without anyone noticing. They have to mirror the
 * cases in which command and data report something, so a change to one side needs the same change
 * on the other.
 */
#include "board/lcd.h"

#include <cstdio>
#include <utility>

namespace zs {

namespace {

std::string hex8(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

// Command bytes that set up the controller (bias, mapping, scrolling, temperature
// compensation and the like). They do not change what the panel memory holds; they are
// recorded in order.
bool isConfiguration(uint8_t c) {
  return (c >= 0x20 && c <= 0x2F) || (c >= 0x40 && c <= 0x7F) || (c >= 0x88 && c <= 0x8B) ||
         (c >= 0xA0 && c <= 0xAD) || (c >= 0xC0 && c <= 0xCF) || (c >= 0xE8 && c <= 0xEB);
}

}  // namespace

// With a pin callback instead of a level word, takesLate and takesRunLate answer false, so no byte
// is offered for late delivery.
LcdController::LcdController(const Scheduler& clock, std::function<bool(unsigned pin)> pinLevel)
    : clock_(clock), pinLevel_(std::move(pinLevel)) {
  powerOn();
}

LcdController::LcdController(const Scheduler& clock, const uint32_t* pinLevels)
    : clock_(clock), pinLevels_(pinLevels) {
  powerOn();
}

void LcdController::powerOn() {
  settled();
  // Set ahead of the reset below, because changed() copies stamp_ into changedAt_.
  stamp_ = clock_.now();
  resetController();
  commandBytes_ = dataBytes_ = ignoredBytes_ = droppedData_ = 0;
  resets_ = unknownCommands_ = frames_ = 0;
  lastUnknown_ = 0;
  log_.clear();
  changed();
}

void LcdController::setLogLimit(std::size_t n) {
  settled();
  logLimit_ = n;
  log_.trim(n);
}

void LcdController::changed() {
  ++generation_;
  // Uses the time of the byte being handled, not the clock's present time, since the byte may be
  // delivered late.
  changedAt_ = stamp_;
}

void LcdController::report(const std::string& what) {
  if (reporter_) reporter_(what);
}

// Shared by power-on and the reset command. The byte counters and the log are not cleared here, so
// they run on across a reset command.
void LcdController::resetController() {
  for (auto& page : panel_) page.fill(0);
  displayOn_ = false;
  contrast_ = kDefaultContrast;
  page_ = column_ = 0;
  expectContrast_ = false;
  addressReported_ = false;
  config_.clear();
  changed();
}

// True if taking the byte later has no effect visible outside at that moment: no observer is
// called and nothing is reported.
bool LcdController::takesLate(uint8_t byte) const {
  if (!settle_ || !pinLevels_ || observer_) return false;
  const uint32_t pins = *pinLevels_;
  if ((pins >> kChipSelectPin) & 1u) return true;  // ignored
  const bool isData = (pins >> kCommandDataPin) & 1u;
  if (expectContrast_) return !isData;  // as data it is reported
  // Data outside the panel is reported once per address, so it may be late only after that report.
  if (isData) return addressReported_ || (page_ < kPanelPages && column_ < kPanelColumns);
  // The commands that are not reported.
  return byte <= 0x1F || (byte >= 0xB0 && byte <= 0xBF && (byte & 0x0Fu) < kPanelPages) ||
         byte == kContrast || byte == kDisplayOn || byte == kDisplayOff || byte == kReset ||
         isConfiguration(byte);
}

// Answers for a whole run without seeing its bytes. Commands to a selected controller are
// therefore refused, since whether they report depends on each byte.
bool LcdController::takesRunLate() const {
  if (!settle_ || !pinLevels_ || observer_) return false;
  const uint32_t pins = *pinLevels_;
  if ((pins >> kChipSelectPin) & 1u) return true;  // ignored
  // Data moves the address on inside the panel (wrapping onto the next page, page 7 onto page
  // 0), and drops without a report once the address outside it has been reported.
  return ((pins >> kCommandDataPin) & 1u) && !expectContrast_ &&
         (addressReported_ || (page_ < kPanelPages && column_ < kPanelColumns));
}

void LcdController::receiveAt(uint8_t byte, Cycles at) {
  stamp_ = at;
  bool isData;
  if (pinLevels_) {
    const uint32_t pins = *pinLevels_;
    // The select line is active low. A byte sent while it is high is only counted: it is not
    // logged and does not use up a pending contrast value.
    if ((pins >> kChipSelectPin) & 1u) {
      ++ignoredBytes_;
      return;
    }
    isData = (pins >> kCommandDataPin) & 1u;
  } else {
    // Without a callback the controller counts as selected and each byte as a command.
    if (pinLevel_ && pinLevel_(kChipSelectPin)) {
      ++ignoredBytes_;
      return;
    }
    isData = pinLevel_ && pinLevel_(kCommandDataPin);
  }
  Entry e;
  e.cycle = at;
  e.kind = isData ? Kind::Data : Kind::Command;
  e.byte = byte;
  if (logLimit_) log_.push(e, logLimit_);
  if (observer_) observer_(e);

  if (expectContrast_) {  // the byte after 0x81 is its value, whatever the select line says
    expectContrast_ = false;
    if (e.kind == Kind::Data) {
      ++dataBytes_;
      report("contrast value " + hex8(byte) + " sent as data");
    } else {
      ++commandBytes_;
    }
    // The new contrast does not go through changed(), so generation_ stays as it is.
    contrast_ = byte;
    return;
  }
  if (e.kind == Kind::Command) {
    ++commandBytes_;
    command(byte);
  } else {
    ++dataBytes_;
    data(byte);
  }
}

void LcdController::command(uint8_t c) {
  // The column is set in two halves, in either order, each keeping the other: 0x05 then 0x12 gives
  // 0x25, column 37. Clearing addressReported_ lets data at the new address be reported again.
  if (c <= 0x0F) {
    column_ = (column_ & 0xF0u) | c;
    addressReported_ = false;
  } else if (c <= 0x1F) {
    column_ = (column_ & 0x0Fu) | ((c & 0x0Fu) << 4);
    addressReported_ = false;
  } else if (c >= 0xB0 && c <= 0xBF) {
    page_ = c & 0x0Fu;
    // The bad page is reported at once, and the flag then keeps the data bytes that follow from
    // each repeating it.
    addressReported_ = page_ >= kPanelPages;
    if (addressReported_) report("page address " + std::to_string(page_) + " outside the panel");
  } else if (c == kContrast) {
    expectContrast_ = true;
  } else if (c == kDisplayOn || c == kDisplayOff) {
    bool on = c == kDisplayOn;
    if (on != displayOn_) changed();
    displayOn_ = on;
  } else if (c == kReset) {
    ++resets_;
    resetController();
  } else if (isConfiguration(c)) {
    config_.push_back(c);
  } else {
    ++unknownCommands_;
    lastUnknown_ = c;
    report("unknown command " + hex8(c));
  }
}

// A byte outside the panel is dropped and leaves the address where it is, so the bytes after it
// are dropped too until a command moves the address.
void LcdController::data(uint8_t d) {
  if (page_ >= kPanelPages || column_ >= kPanelColumns) {
    ++droppedData_;
    if (!addressReported_) {
      addressReported_ = true;
      report("data at page " + std::to_string(page_) + " column " + std::to_string(column_) +
             ", outside the panel");
    }
    return;
  }
  // Writing the value already there is no change, so redrawing the same picture leaves generation_
  // alone.
  if (panel_[page_][column_] != d) {
    panel_[page_][column_] = d;
    changed();
  }
  // Tested before the address moves on: a frame counts when the panel's last position is written,
  // whether or not the rest was.
  if (page_ == kPanelPages - 1 && column_ == kPanelColumns - 1) ++frames_;
  if (++column_ == kPanelColumns) {
    column_ = 0;
    page_ = (page_ + 1) % kPanelPages;
  }
}

}  // namespace zs
