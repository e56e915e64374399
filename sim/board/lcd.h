// The LCD controller on SPI chip select 0 and its 100 x 64 panel. It takes bytes while its
// chip select pin (PA10) is low; the command/data pin (PA12) decides what a byte is.
//
// Panel memory: 8 pages of 100 column bytes, bit 0 of a byte the top pixel row of its page.
// Addressing: the column address is set by two commands (low and high nibble), the page by
// one. Each data byte is stored at (page, column) and the column advances; past column 99 it
// wraps to column 0 of the next page (page 7 wraps to page 0). A data byte while the address
// lies outside the panel (column >= 100 or page >= 8 as set by the address commands) is
// dropped and counted, and the address does not move.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "soc/spi.h"

namespace zs {

constexpr unsigned kPanelColumns = 100;
constexpr unsigned kPanelPages = 8;
constexpr unsigned kPanelRows = kPanelPages * 8;
// Panel memory: [page][column].
using Panel = std::array<std::array<uint8_t, kPanelColumns>, kPanelPages>;

// Whether the panel pixel at (x, y) is ink.
inline bool panelPixel(const Panel& p, unsigned x, unsigned y) {
  return (p[y / 8][x] >> (y % 8)) & 1u;
}
inline void setPanelPixel(Panel& p, unsigned x, unsigned y, bool ink) {
  uint8_t bit = static_cast<uint8_t>(1u << (y % 8));
  if (ink) p[y / 8][x] |= bit;
  else p[y / 8][x] &= static_cast<uint8_t>(~bit);
}

class LcdController final : public SpiSlave {
 public:
  static constexpr unsigned kChipSelectPin = 10;  // PA10, active low
  static constexpr unsigned kCommandDataPin = 12;  // PA12: low command, high data

  // Commands.
  static constexpr uint8_t kReset = 0xE2;
  static constexpr uint8_t kDisplayOn = 0xAF, kDisplayOff = 0xAE;
  static constexpr uint8_t kContrast = 0x81;  // followed by the value
  static constexpr uint8_t kDefaultContrast = 0;

  enum class Kind { Command, Data };
  struct Entry {
    Cycles cycle = 0;
    Kind kind = Kind::Command;
    uint8_t byte = 0;
  };
  using Observer = std::function<void(const Entry&)>;

  // The most recent entries up to a limit, oldest first: a ring once full, so that a new entry
  // over the limit replaces the oldest without moving anything.
  class Log {
   public:
    class const_iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      using pointer = const Entry*;
      using reference = const Entry&;
      const_iterator(const Log* log, std::size_t i) : log_(log), i_(i) {}
      reference operator*() const { return (*log_)[i_]; }
      pointer operator->() const { return &(*log_)[i_]; }
      const_iterator& operator++() {
        ++i_;
        return *this;
      }
      const_iterator operator++(int) {
        const_iterator old = *this;
        ++i_;
        return old;
      }
      bool operator==(const const_iterator& o) const { return i_ == o.i_ && log_ == o.log_; }
      bool operator!=(const const_iterator& o) const { return !(*this == o); }

     private:
      const Log* log_;
      std::size_t i_;
    };

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // i = 0: the oldest.
    const Entry& operator[](std::size_t i) const {
      std::size_t j = head_ + i;
      if (j >= entries_.size()) j -= entries_.size();
      return entries_[j];
    }
    const Entry& front() const { return (*this)[0]; }
    const Entry& back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    void clear() {
      entries_.clear();
      head_ = 0;
    }
    // Appends `e`, dropping the oldest entry when `limit` are kept already (limit > 0).
    void push(const Entry& e, std::size_t limit) {
      if (entries_.size() < limit) {  // not yet a ring: head_ is 0
        entries_.push_back(e);
        return;
      }
      entries_[head_] = e;
      if (++head_ == entries_.size()) head_ = 0;
    }
    // Keeps the newest `limit` entries, in order from the start of the storage.
    void trim(std::size_t limit) {
      const std::size_t keep = size() < limit ? size() : limit;
      std::vector<Entry> kept;
      kept.reserve(keep);
      for (std::size_t i = size() - keep; i < size(); ++i) kept.push_back((*this)[i]);
      entries_.swap(kept);
      head_ = 0;
    }

   private:
    std::vector<Entry> entries_;
    std::size_t head_ = 0;  // the oldest entry once the log is full
  };
  // Something the controller cannot make sense of (an unknown command, an address outside
  // the panel, a parameter sent as data).
  using Reporter = std::function<void(const std::string&)>;

  // `pinLevel` gives the level of a PIOA pin; the clock stamps the log.
  LcdController(const Scheduler& clock, std::function<bool(unsigned pin)> pinLevel);
  // The same with the levels of all PIOA pins read from a word (bit n: pin n), which must
  // outlive the controller: the board's PIO.
  LcdController(const Scheduler& clock, const uint32_t* pinLevels);

  // One byte from the SPI (the SPI's slave).
  void receive(uint8_t byte) override { receiveAt(byte, clock_.now()); }
  void receiveAt(uint8_t byte, Cycles at) override;
  // Only with a settle function (below), and only a byte that changes nothing but the
  // controller itself, with the pins as they are now.
  bool takesLate(uint8_t byte) const override;
  // With a settle function: data bytes while the address lies inside the panel (where data
  // keeps it) or has been reported already, and any byte while the select line is high.
  bool takesRunLate() const override;
  // `fn(ctx)` is called before the controller is looked at, `change(ctx)` (fn when null) before
  // it is changed from outside; whoever sets them also calls `change` before the select or
  // command/data pin changes. They let the SPI hand bytes over late (Spi::settle, Spi::change).
  using Settle = void (*)(void* ctx);
  void setSettle(Settle fn, void* ctx, Settle change = nullptr) {
    settle_ = fn;
    change_ = change ? change : fn;
    settleCtx_ = ctx;
  }

  // Power-on state: as after the reset command, the log and the counters cleared.
  void powerOn();

  const Panel& panel() const { return settled().panel_; }
  bool displayOn() const { return settled().displayOn_; }
  uint8_t contrast() const { return settled().contrast_; }
  unsigned page() const { return settled().page_; }
  unsigned column() const { return settled().column_; }
  // Configuration commands received since the last reset command, in order.
  const std::vector<uint8_t>& configuration() const { return settled().config_; }

  // Counters since power-on.
  uint64_t commandBytes() const { return settled().commandBytes_; }
  uint64_t dataBytes() const { return settled().dataBytes_; }
  uint64_t ignoredBytes() const { return settled().ignoredBytes_; }  // while PA10 was high
  uint64_t droppedData() const { return settled().droppedData_; }    // outside the panel
  uint64_t resets() const { return settled().resets_; }              // reset commands
  uint64_t unknownCommands() const { return settled().unknownCommands_; }
  uint8_t lastUnknownCommand() const { return settled().lastUnknown_; }
  // Data bytes written to the last column of page 7: one per full refresh of the panel.
  uint64_t frames() const { return settled().frames_; }
  // Changes whenever the panel memory or the display on/off state changes.
  uint64_t generation() const { return settled().generation_; }
  // The clock's cycle count at the latest such change.
  Cycles changedAt() const { return settled().changedAt_; }

  // The most recent received bytes (at most logLimit(), oldest dropped first).
  const Log& log() const { return settled().log_; }
  void clearLog() { settled().log_.clear(); }
  std::size_t logLimit() const { return logLimit_; }
  void setLogLimit(std::size_t n);

  void setObserver(Observer o) { settled().observer_ = std::move(o); }
  void setReporter(Reporter r) { settled().reporter_ = std::move(r); }

 private:
  void command(uint8_t c);
  void data(uint8_t d);
  void resetController();
  void report(const std::string& what);
  void changed();  // at stamp_
  // The controller, with any byte owed to it taken first.
  const LcdController& settled() const {
    if (settle_) settle_(settleCtx_);
    return *this;
  }
  LcdController& settled() {
    if (change_) change_(settleCtx_);
    return *this;
  }

  const Scheduler& clock_;
  std::function<bool(unsigned)> pinLevel_;
  const uint32_t* pinLevels_ = nullptr;
  Settle settle_ = nullptr, change_ = nullptr;
  void* settleCtx_ = nullptr;
  Cycles stamp_ = 0;  // the time of the byte being taken
  Observer observer_;
  Reporter reporter_;

  Panel panel_{};
  bool displayOn_ = false;
  uint8_t contrast_ = kDefaultContrast;
  unsigned page_ = 0, column_ = 0;
  bool expectContrast_ = false;
  bool addressReported_ = false;
  std::vector<uint8_t> config_;

  uint64_t commandBytes_ = 0, dataBytes_ = 0, ignoredBytes_ = 0, droppedData_ = 0;
  uint64_t resets_ = 0, unknownCommands_ = 0, frames_ = 0, generation_ = 0;
  uint8_t lastUnknown_ = 0;
  Cycles changedAt_ = 0;

  Log log_;
  std::size_t logLimit_ = 1u << 16;
};

}  // namespace zs
