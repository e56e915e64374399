// Synchronous serial controller, transmit side: the divided bit clock, the transmit holding
// register and shifter, and the PDC transmit channel. Words leave on TD back to back at
// MCK / (2 x DIV) bits per second, MSB or LSB first as TFMR says; between words TD rests at
// TFMR's DATDEF level. Event-driven: one event per word, at its end.
//
// TD is handed on as whole words (start, bit time, bits) to a listener, the speaker, so no
// event runs per bit. The TD pin's level is updated at word boundaries: the first bit of a word
// as it starts, DATDEF between words.
//
// What is not modelled (reported when a write asks for it): the receiver, clocks other than
// the divided clock, start conditions other than "continuous", frame sync outputs and periods,
// start delays, compare functions. Frames of DATNB + 1 words just follow one another.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "soc/pdc.h"

namespace zs {

class Ssc : public Device {
 public:
  static constexpr uint32_t kBase = 0xFFFD4000;
  static constexpr unsigned kTdPin = 17;  // PA17, peripheral A

  enum : uint32_t {
    CR = 0x00, CMR = 0x04, RCMR = 0x10, RFMR = 0x14, TCMR = 0x18, TFMR = 0x1C, RHR = 0x20,
    THR = 0x24, RSHR = 0x30, TSHR = 0x34, RC0R = 0x38, RC1R = 0x3C, SR = 0x40, IER = 0x44,
    IDR = 0x48, IMR = 0x4C,
  };
  // SSC_CR bits.
  static constexpr uint32_t kRxEn = 1u << 0, kRxDis = 1u << 1, kTxEn = 1u << 8,
                            kTxDis = 1u << 9, kSwRst = 1u << 15;
  // SSC_SR bits (IER / IDR / IMR for bits 0-11).
  static constexpr uint32_t kTxRdy = 1u << 0, kTxEmpty = 1u << 1, kEndTx = 1u << 2,
                            kTxBufE = 1u << 3, kRxRdy = 1u << 4, kOvrun = 1u << 5,
                            kEndRx = 1u << 6, kRxBuff = 1u << 7, kTxEnS = 1u << 16,
                            kRxEnS = 1u << 17;
  static constexpr uint32_t kIrqMask = 0xFFF;
  static constexpr uint32_t kDivMask = 0xFFF;
  // SSC_TFMR fields.
  static constexpr uint32_t kDatLenMask = 0x1F, kDatDef = 1u << 5, kMsbf = 1u << 7;

  // One word on TD: `count` bits, the first sent in bit count - 1, each `bitCycles` MCK
  // cycles long, from `start`.
  struct TdWord {
    Cycles start;
    Cycles bitCycles;
    uint32_t bits;
    unsigned count;
  };
  struct TdListener {
    std::function<void(const TdWord&)> word;
    // From `from` on, TD rests at `level` until the next word.
    std::function<void(Cycles from, bool level)> idle;
  };

  // `clockOn`: whether the SSC's peripheral clock runs. `read`: the PDC's memory access.
  // `tdPin`: drives the TD pin (PA17's peripheral function).
  Ssc(Scheduler& scheduler, std::function<bool()> clockOn, Pdc::MemoryRead read,
      std::function<void(bool)> tdPin);
  ~Ssc() override;
  Ssc(const Ssc&) = delete;
  Ssc& operator=(const Ssc&) = delete;

  const char* name() const override { return "SSC"; }
  uint32_t windowSize() const override { return Pdc::kLast + 4; }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  uint32_t peek(uint32_t offset) override;
  const char* regName(uint32_t offset) const override;
  void reset() override;

  void setTdListener(TdListener l) { listener_ = std::move(l); }
  // More listeners that only look (the logic-analyser trace), after the one above.
  void addTdObserver(TdListener l) { observers_.push_back(std::move(l)); }
  // Call after the peripheral clock has been switched: no word starts while it is off (a word
  // on the wire finishes).
  void clockChanged() { pump(); }

  // Interrupt line (AIC source 8): SR & IMR non-zero.
  Signal& irq() { return irq_; }

  uint32_t status() const;
  // Bits per second at the given MCK; 0 without a divided clock.
  double bitRate(double mckHz) const { return div() ? mckHz / (2.0 * div()) : 0.0; }
  uint32_t div() const { return cmr_ & kDivMask; }
  // The level on TD now (exact, also inside a word), and whether a word is on the wire.
  bool tdLevel() const;
  bool busy() const { return shifting_; }
  // Words sent since power-on.
  uint64_t wordsSent() const { return wordsSent_; }

 private:
  unsigned wordBits() const { return (tfmr_ & kDatLenMask) + 1; }
  unsigned unitBytes() const { return wordBits() <= 8 ? 1 : wordBits() <= 16 ? 2 : 4; }
  bool idleLevel() const { return (tfmr_ & kDatDef) != 0; }
  bool canStart() const;
  void pump();  // PDC -> THR -> shifter, as far as possible
  void startWord();
  void wordDone();
  void goIdle();
  void softwareReset();
  void cancelEvent();
  void setTd(bool level);
  void updateIrq() { irq_.set((status() & imr_ & kIrqMask) != 0); }

  Scheduler& sched_;
  std::function<bool()> clockOn_;
  std::function<void(bool)> tdPin_;
  TdListener listener_;
  std::vector<TdListener> observers_;
  Pdc pdc_;

  bool txEnabled_ = false;
  uint32_t cmr_ = 0, rcmr_ = 0, rfmr_ = 0, tcmr_ = 0, tfmr_ = 0;
  uint32_t tshr_ = 0, rshr_ = 0, rc0r_ = 0, rc1r_ = 0;
  uint32_t imr_ = 0;
  uint32_t thr_ = 0;
  bool thrFull_ = false;

  bool shifting_ = false;
  TdWord word_{};
  Scheduler::EventId event_ = 0;
  bool td_ = false;  // level last given to the pin
  uint64_t wordsSent_ = 0;

  Signal irq_;
};

}  // namespace zs
