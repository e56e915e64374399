/*
 * Plays the slave side of the two-wire bus, one frame at a time. twiAddress opens a frame and sets
 * frame_, which decides whether twiWrite collects bytes in rx_ or twiRead hands out the message
 * prepared in tx_. twiStop closes the frame, and only there does a written message take effect,
 * through command. Injected faults are kept as time windows that these methods check against the
 * clock, except for held lines, which are driven by scheduled events, and overruns, which are
 * passed on.
 */
#include "board/coprocessor.h"

#include <algorithm>
#include <cmath>

#include "firmware/avr_greeting.h"

namespace zs {

namespace {
// Command message bytes 0 and 1.
constexpr uint8_t kRun0 = 0x00, kRun1 = 0x08;
constexpr uint8_t kOff0 = 0x5A, kOff1 = 0x00;
constexpr uint8_t kReset0 = 0x5A, kReset1 = 0xA5;

// The sum wraps at 256; both message directions are valid when all their bytes, checksum included,
// add up to 0xFF.
uint8_t sum(const uint8_t* b, std::size_t n) {
  uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}
}  // namespace

Coprocessor::Coprocessor(Scheduler& clock, std::function<void(std::optional<bool>)> driveSda,
                         std::function<void(std::optional<bool>)> driveScl)
    : clock_(clock), driveSda_(std::move(driveSda)), driveScl_(std::move(driveScl)) {
  sensors_.fill(kSensorMax);
}

Coprocessor::~Coprocessor() {
  // The scheduled callbacks capture this, so none may be left to run after the object is gone.
  for (Scheduler::EventId id : events_) clock_.cancel(id);
}

void Coprocessor::powerOn() {
  greeted_ = false;
  power_.fill(0);
  brake_.fill(false);
  // Fault windows survive a power-on, so the count of injected faults is carried over while the
  // other counters restart. The line holds stay as well, since their release events are still
  // scheduled.
  const uint64_t injected = counters_.faultsInjected;
  counters_ = Counters{};
  counters_.faultsInjected = injected;
  frame_ = Frame::None;
  rx_.clear();
  txIndex_ = 0;
}

void Coprocessor::setSensor(unsigned port, uint16_t raw) {
  if (port < kSensors) sensors_[port] = std::min(raw, kSensorMax);
}

// Zero, negative, infinite and NaN voltages are all stored as 0, so batteryReading has a finite
// number to round.
void Coprocessor::setBatteryVolts(double v) { batteryVolts_ = std::isfinite(v) && v > 0 ? v : 0; }

uint16_t Coprocessor::buttonWord(Button b) {
  // One word inside each range of the button table.
  switch (b) {
    case Button::None: return 0;
    case Button::Left: return 165;
    case Button::Right: return 495;
    case Button::Cancel: return 872;
    case Button::Ok: return 2047;
  }
  return 0;
}

uint16_t Coprocessor::batteryReading() const {
  // Inverts the firmware's decoding: 7.8 V gives 7800 x 256 / 3545 = 563.3, so 563, which decodes
  // to 7796 mV. The clamp keeps the result within 10 bits, so it cannot spill into the version
  // bits.
  const double r = std::round(batteryVolts_ * 1000.0 * 256.0 / 3545.0);
  return static_cast<uint16_t>(std::clamp(r, 0.0, 1023.0));
}

std::array<uint8_t, Coprocessor::kStatusLength> Coprocessor::statusMessage() const {
  std::array<uint8_t, kStatusLength> m{};
  auto put = [&m](unsigned at, uint16_t v) {
    m[at] = static_cast<uint8_t>(v & 0xFF);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  // Words go low byte first: sensors in bytes 0 to 7, the button in 8 and 9, the battery word in
  // 10 and 11. At 7.8 V the battery word is 563 + (2 << 10) + (1 << 13) + 0x8000 = 0xAA33, sent as
  // 0x33, 0xAA.
  for (unsigned i = 0; i < kSensors; ++i) put(2 * i, sensors_[i]);
  put(8, buttonWord(button_));
  put(10, static_cast<uint16_t>(batteryReading() | (kVersionMinor << 10) | (kVersionMajor << 13) |
                                (kBatteryIsAa ? 0x8000u : 0u)));
  // The complement of the first 12 bytes' sum brings the sum of all 13 to 0xFF.
  m[12] = static_cast<uint8_t>(~sum(m.data(), kStatusLength - 1));
  return m;
}

// Counts the holds so that fault windows may overlap: the line is pulled low by the first and let
// go only when the last one ends.
void Coprocessor::holdSda(bool low) {
  if (low) {
    if (sdaHolds_++ == 0 && driveSda_) driveSda_(false);
  } else if (sdaHolds_ > 0) {
    if (--sdaHolds_ == 0 && driveSda_) driveSda_(std::nullopt);
  }
}

void Coprocessor::holdScl(bool low) {
  if (low) {
    if (sclHolds_++ == 0 && driveScl_) driveScl_(false);
  } else if (sclHolds_ > 0) {
    if (--sclHolds_ == 0 && driveScl_) driveScl_(std::nullopt);
  }
}

void Coprocessor::injectFault(Fault kind, Cycles start, Cycles duration) {
  // An end beyond kNever is cut to kNever, which also avoids overflow; such a fault gets no
  // release event and lasts for good.
  const Cycles end = duration > kNever - start ? kNever : start + duration;
  faults_.push_back({kind, start, end});
  ++counters_.faultsInjected;
  if (kind == Fault::SdaLow && duration > 0) {
    events_.push_back(clock_.at(start, [this] { holdSda(true); }));
    if (end != kNever) events_.push_back(clock_.at(end, [this] { holdSda(false); }));
  }
  if (kind == Fault::SclLow && duration > 0) {
    events_.push_back(clock_.at(start, [this] { holdScl(true); }));
    if (end != kNever) events_.push_back(clock_.at(end, [this] { holdScl(false); }));
  }
  if (kind == Fault::Overrun && overrun_) overrun_(start, duration);
}

// A window includes its start and excludes its end, so one of zero length is never active.
bool Coprocessor::active(Fault kind) const {
  const Cycles now = clock_.now();
  for (const Window& w : faults_)
    if (w.kind == kind && now >= w.start && now < w.end) return true;
  return false;
}

bool Coprocessor::nack() {
  ++counters_.nacks;
  return false;
}

bool Coprocessor::twiAddress(uint8_t address, bool read) {
  frame_ = Frame::None;
  if (address != kAddress) return false;
  // Checked ahead of the other faults, so a held line does not count as a refused acknowledge.
  if (sdaHolds_ > 0) {  // stuck: the bus sees the held line, the coprocessor sees nothing
    frame_ = Frame::Ignored;
    return false;
  }
  if (active(Fault::Silent) || active(Fault::NackAddress)) return nack();
  rx_.clear();
  if (!read) {
    frame_ = Frame::Write;
    return true;
  }
  frame_ = Frame::Read;
  // The message is fixed when the frame opens, so inputs that change during the read cannot mix
  // old and new values.
  tx_ = statusMessage();
  txIndex_ = 0;
  txCorrupted_ = false;
  if (!greeted_) {
    tx_[12] = static_cast<uint8_t>(tx_[12] + 1);  // not greeted yet: the checksum fails
    // Returning here keeps a CorruptOne fault unused until a read that would otherwise have been
    // valid.
    return true;
  }
  const Cycles now = clock_.now();
  for (Window& w : faults_) {
    const bool inWindow = now >= w.start && now < w.end;
    // CorruptOne stays armed from its start until one read has used it.
    const bool hit = (w.kind == Fault::CorruptAll && inWindow) ||
                     (w.kind == Fault::CorruptOne && !w.used && now >= w.start);
    if (!hit) continue;
    if (w.kind == Fault::CorruptOne) w.used = true;
    // Plausible but wrong: sensor 0 off by 512 and the button word off by 1024 (which reads
    // as OK). The sum changes by 2 or 6, so the checksum always fails.
    tx_[1] ^= 0x02;
    tx_[9] ^= 0x04;
    txCorrupted_ = true;
    // One corruption per message: a second pass would flip the same bits back and make it valid
    // again.
    break;
  }
  return true;
}

bool Coprocessor::twiWrite(uint8_t byte) {
  if (frame_ != Frame::Write) return false;
  if (sdaHolds_ > 0) {
    frame_ = Frame::Ignored;
    return false;
  }
  if (active(Fault::Silent) || (active(Fault::NackWrite) && rx_.size() == kNackWriteByte)) {
    // Leaving the Write state makes twiStop discard the bytes already taken, so a partly refused
    // command is never carried out.
    frame_ = Frame::Ignored;
    return nack();
  }
  rx_.push_back(byte);
  return true;
}

uint8_t Coprocessor::twiRead() {
  if (frame_ != Frame::Read) return 0xFF;  // nothing drives the line: it reads high
  const uint8_t b = txIndex_ < kStatusLength ? tx_[txIndex_] : 0xFF;
  // Counted when the 13th byte goes out, so a shorter read is not counted and a longer one counts
  // once; the extra bytes read 0xFF.
  if (++txIndex_ == kStatusLength) {
    ++counters_.statusSent;
    if (txCorrupted_) ++counters_.corrupted;
  }
  return b;
}

void Coprocessor::twiStop() {
  // Applies to any write of three or more bytes, so a greeting sent in the window no longer
  // matches and is counted as bad.
  if (frame_ == Frame::Write && rx_.size() > 2 && active(Fault::CorruptCommand)) {
    // Noise on the line: the third byte (motor 0's power in a command) arrives with a bit
    // flipped, so the checksum fails.
    rx_[2] ^= 0x10;
    ++counters_.commandsCorrupted;
  }
  if (frame_ == Frame::Write) command(rx_);
  frame_ = Frame::None;
  rx_.clear();
}

void Coprocessor::command(const std::vector<uint8_t>& b) {
  if (b.size() == AVR_GREETING_LENGTH &&
      std::equal(b.begin(), b.end(), reinterpret_cast<const uint8_t*>(AVR_GREETING_TEXT))) {
    greeted_ = true;
    ++counters_.greetings;
    return;
  }
  if (b.empty()) return;  // an address-only frame: nothing sent
  // For example 00 08 64 00 00 00 00 00 93 adds up to 0xFF and runs motor 0 at power 100.
  if (!greeted_ || b.size() != kCommandLength || sum(b.data(), b.size()) != 0xFF) {
    ++counters_.commandsBad;
    return;
  }
  enum { Run, Off, Reset } mode;
  if (b[0] == kRun0 && b[1] == kRun1) mode = Run;
  else if (b[0] == kOff0 && b[1] == kOff1) mode = Off;
  else if (b[0] == kReset0 && b[1] == kReset1) mode = Reset;
  else {
    ++counters_.commandsBad;
    return;
  }
  ++counters_.commandsGood;
  for (unsigned m = 0; m < kMotors; ++m) {
    // Powers are signed bytes, so 0x9C is -100. Bit m of byte 6 is motor m's brake: 0x05 brakes
    // motors 0 and 2. The listener is called for each motor even if nothing changed, and before
    // any power-off or reset handler.
    power_[m] = static_cast<int8_t>(b[2 + m]);
    brake_[m] = (b[6] >> m) & 1u;
    if (motorListener_) motorListener_(m, power_[m], brake_[m]);
  }
  if (mode == Off && powerOff_) powerOff_();
  if (mode == Reset && reset_) reset_();
}

}  // namespace zs
