// A memory-mapped peripheral: its state, a read and a write by register offset, a reset.
#pragma once
#include <cstdint>
#include <string>

namespace zs {

// Where devices send their two kinds of report. The machine fills in PC and time.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  // The model does not implement this register (or this field of it).
  virtual void unmodelled(const std::string& device, uint32_t address, bool write, uint32_t value) = 0;
  // The guest did something the hardware forbids or ignores (write to a read-only register,
  // a reset without its key, ...).
  virtual void forbidden(const std::string& device, uint32_t address, const std::string& what) = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual const char* name() const = 0;
  // Length of the register window in bytes, from the base the device is attached at.
  virtual uint32_t windowSize() const = 0;

  // Bus accesses: always whole 32-bit words at word-aligned offsets.
  virtual uint32_t read(uint32_t offset) = 0;
  virtual void write(uint32_t offset, uint32_t value) = 0;
  // A debugger's read: the same value as read() but without side effects.
  virtual uint32_t peek(uint32_t offset) { return read(offset); }

  // The register's name (e.g. "AIC_IVR"), or nullptr when the offset is not modelled.
  // The bus reports accesses to unnamed offsets through Diagnostics::unmodelled. The name
  // depends on the offset alone: the machine notes which offsets are named when the device is
  // attached.
  virtual const char* regName(uint32_t offset) const = 0;

  // Back to the state after a peripheral reset (RSTC PERRST) or power-on.
  virtual void reset() = 0;

  void attachDiagnostics(Diagnostics* d) { diag_ = d; }

 protected:
  void forbidden(uint32_t offset, const std::string& what) {
    if (diag_) diag_->forbidden(name(), base_ + offset, what);
  }
  void unmodelled(uint32_t offset, bool write, uint32_t value) {
    if (diag_) diag_->unmodelled(name(), base_ + offset, write, value);
  }

 public:
  void setBase(uint32_t b) { base_ = b; }
  uint32_t base() const { return base_; }

 private:
  Diagnostics* diag_ = nullptr;
  uint32_t base_ = 0;
};

}  // namespace zs
