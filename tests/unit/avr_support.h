// Shared by the coprocessor link's unit tests: the module's records back to their zero-filled
// start (firmware globals outlive a test), and a TWI stand-in on the fake bus that moves the
// bytes of the transfer in progress by calling the driver's interrupt handler.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "avr.h"
#include "fake_bus.h"
#include "hw/regs.h"
#include "systick.h"

namespace avrtest {

inline void resetAvrModule() {
  std::memset(const_cast<i2c_driver_t*>(&_i2c_state), 0, sizeof _i2c_state);
  std::memset(const_cast<avr_state_t*>(&_avr_state), 0, sizeof _avr_state);
  std::memset(const_cast<avr_to_t*>(&_avr_to), 0, sizeof _avr_to);
  std::memset(const_cast<avr_from_t*>(&_avr_from), 0, sizeof _avr_from);
  std::memset(const_cast<uint8_t*>(_avr_raw_to), 0, sizeof _avr_raw_to);
  std::memset(const_cast<uint8_t*>(_avr_raw_from), 0, sizeof _avr_raw_from);
}

// Resets the module before and after each test, with busywait at one loop per microsecond.
class AvrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAvrModule();
    saved_factor_ = _busywaitItersPerMsec;
    _busywaitItersPerMsec = 1024;
    fake::setSticky(PIO_PDSR, 0x18);  // both bus lines high
  }
  void TearDown() override {
    resetAvrModule();
    _busywaitItersPerMsec = saved_factor_;
  }

 private:
  uint32_t saved_factor_ = 0;
};

// Makes `bytes` a valid status message: byte 12 completes the sum to 0xFF.
inline std::vector<uint8_t> withChecksum(std::vector<uint8_t> bytes) {
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  bytes.back() = static_cast<uint8_t>(~sum);
  return bytes;
}

// Runs the transfer in progress to its end as the controller would: one TXRDY interrupt per
// byte of a write (and the one after the last), one RXRDY interrupt per byte of a read, the
// read's bytes taken from `incoming`. Returns the bytes written to TWI_THR meanwhile.
inline std::vector<uint8_t> finishTransfer(const std::vector<uint8_t>& incoming = {}) {
  std::vector<uint8_t> sent;
  size_t next = 0;
  fake::onWrite(TWI_THR, [&sent](uint32_t v) { sent.push_back(static_cast<uint8_t>(v)); });
  for (int guard = 0; guard < 200; ++guard) {
    if (_i2c_state.mode == TWI_TX_BUSY) {
      fake::queue(TWI_SR, TWI_SR_TXRDY);
    } else if (_i2c_state.mode == TWI_RX_BUSY) {
      fake::queue(TWI_RHR, next < incoming.size() ? incoming[next] : 0);
      ++next;
      fake::queue(TWI_SR, TWI_SR_RXRDY);
    } else {
      break;
    }
    _i2c_isr();
  }
  fake::onWrite(TWI_THR, nullptr);
  return sent;
}

}  // namespace avrtest
