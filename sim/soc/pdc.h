// Peripheral DMA controller channel pair, as every PDC-capable peripheral has it at offset
// 0x100 of its own window. The transmit side moves data units from memory into the
// peripheral on request; the receive registers are kept and answered but no data is written
// to memory. The owning peripheral delegates its 0x100-0x124 accesses here and asks for the
// next unit whenever its transmit holding register can take one.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zs {

class Pdc {
 public:
  enum : uint32_t {
    RPR = 0x100, RCR = 0x104, TPR = 0x108, TCR = 0x10C, RNPR = 0x110, RNCR = 0x114,
    TNPR = 0x118, TNCR = 0x11C, PTCR = 0x120, PTSR = 0x124,
  };
  static constexpr uint32_t kFirst = RPR, kLast = PTSR;
  // PTCR / PTSR bits.
  static constexpr uint32_t kRxTEn = 1u << 0, kRxTDis = 1u << 1, kTxTEn = 1u << 8,
                            kTxTDis = 1u << 9;
  static constexpr uint32_t kCountMask = 0xFFFF;

  // Reads `size` bytes (1, 2 or 4, little-endian) at `addr` through the address map.
  using MemoryRead = std::function<uint32_t(uint32_t addr, unsigned size)>;

  // `prefix` names the registers ("SPI" gives "SPI_TPR", ...).
  Pdc(const std::string& prefix, MemoryRead read);

  static bool owns(uint32_t offset) { return offset >= kFirst && offset <= kLast; }
  // The write enables the receive channel, which moves no data here: the owner reports it as
  // unmodelled.
  static bool enablesReceive(uint32_t offset, uint32_t value) {
    return offset == PTCR && (value & kRxTEn) && !(value & kRxTDis);
  }

  // Memory the channel reads straight from the host bytes behind it: `size` bytes at `base`
  // (flash, RAM), valid as long as the channel. Anything else goes through the MemoryRead.
  void addDirectMemory(uint32_t base, uint32_t size, const uint8_t* host) {
    if (directCount_ < direct_.size()) direct_[directCount_++] = Direct{base, size, host};
  }

  uint32_t read(uint32_t offset) const;
  // Returns false when the register cannot be written (PTSR, or an offset outside the
  // channel); the owner reports that.
  bool write(uint32_t offset, uint32_t value);
  const char* regName(uint32_t offset) const;
  void reset();

  bool txEnabled() const { return txEnabled_; }
  bool rxEnabled() const { return rxEnabled_; }
  // The transmitter is enabled and has a unit to give.
  bool txPending() const { return txEnabled_ && tcr_ > 0; }
  // Takes the next transmit unit of `size` bytes: reads it at TPR, advances TPR, decrements
  // TCR and, when TCR reaches 0, chains to TNPR/TNCR. Only while txPending().
  uint32_t popTx(unsigned size);
  // The same for one byte, read directly where the memory allows (the common case inline).
  uint8_t popTxByte() {
    if (txPending()) {
      for (std::size_t i = 0; i < directCount_; ++i) {
        if (tpr_ - direct_[i].base < direct_[i].size) {
          const uint8_t v = direct_[i].host[tpr_ - direct_[i].base];
          advanceTx(1);
          return v;
        }
      }
    }
    return static_cast<uint8_t>(popTx(1));
  }

  // Whether every unit still to give (TCR of them at TPR, TNCR at TNPR) lies in memory read
  // directly: taking them reads nothing through the address map.
  bool txDirect() const { return inDirect(tpr_, tcr_) && inDirect(tnpr_, tncr_); }

  // Status flags for the owner's status register. ENDTX is latched: set when TCR reaches 0,
  // also when the next buffer moves up at that moment, and cleared by a TCR or TNCR write that
  // leaves TCR non-zero. TXBUFE is a state: both counters at 0.
  bool endTx() const { return endTx_; }
  bool txBufferEmpty() const { return tcr_ == 0 && tncr_ == 0; }
  bool endRx() const { return rcr_ == 0; }
  bool rxBufferFull() const { return rcr_ == 0 && rncr_ == 0; }

  uint32_t tpr() const { return tpr_; }
  uint32_t tcr() const { return tcr_; }
  uint32_t tnpr() const { return tnpr_; }
  uint32_t tncr() const { return tncr_; }

 private:
  void chain();  // a counter at 0 takes over the next pointer/counter

  uint32_t readMemory(uint32_t addr, unsigned size) const;
  bool inDirect(uint32_t addr, uint32_t size) const {
    if (size == 0) return true;
    for (std::size_t i = 0; i < directCount_; ++i)
      if (addr - direct_[i].base < direct_[i].size && size <= direct_[i].size - (addr - direct_[i].base))
        return true;
    return false;
  }
  void advanceTx(unsigned size);  // one unit of `size` bytes taken

  struct Direct {
    uint32_t base = 0, size = 0;
    const uint8_t* host = nullptr;
  };
  MemoryRead read_;
  std::array<Direct, 2> direct_{};
  std::size_t directCount_ = 0;
  std::array<std::string, 10> names_;
  uint32_t rpr_ = 0, rcr_ = 0, rnpr_ = 0, rncr_ = 0;
  uint32_t tpr_ = 0, tcr_ = 0, tnpr_ = 0, tncr_ = 0;
  bool rxEnabled_ = false, txEnabled_ = false;
  bool endTx_ = true;
};

}  // namespace zs
