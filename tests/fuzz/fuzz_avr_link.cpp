// The firmware's coprocessor link (the link step's table of modes and the TWI driver under
// it) driven by arbitrary events. Each input byte is one event:
//   low 2 bits 0: n link steps (n = 1 + the upper bits)
//              1: a TWI interrupt, the next byte choosing the status flags set (RXRDY, TXRDY,
//                 TXCOMP, NACK, OVRE, UNRE) and the one after it the byte received
//              2: motorSet on motor (upper bits % 3) with the next byte as power, bit 2: brake
//              3: the data line's level read by the bus clear: low while bit 2 is set
// After every event: the modes are ones the link has, the driver moves bytes only inside the
// buffer of the transfer in progress, counters stay in their bounds, a decoded value changes
// only with a status message that passed its checksum, and every command message leaves with
// its checksum and the motor settings of that moment.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "avr.h"
#include "fuzz_check.h"
#include "fuzz_firmware.h"

namespace {

uint32_t statusFlags(uint8_t b) {
  uint32_t sr = 0;
  if (b & 0x01) sr |= TWI_SR_RXRDY;
  if (b & 0x02) sr |= TWI_SR_TXRDY;
  if (b & 0x04) sr |= TWI_SR_TXCOMP;
  if (b & 0x08) sr |= TWI_SR_NACK;
  if (b & 0x10) sr |= TWI_SR_OVRE;
  if (b & 0x20) sr |= TWI_SR_UNRE;
  return sr;
}

// The bus lines on PIOA: data PA3, clock PA4.
constexpr uint32_t kSda = 1u << 3, kScl = 1u << 4;

const volatile uint8_t* const kHandshake =
    reinterpret_cast<const volatile uint8_t*>(_avr_init_handshake);

bool within(const volatile uint8_t* p, uint32_t len, const volatile uint8_t* buf, uint32_t n) {
  return p >= buf && p <= buf + n && len <= static_cast<uint32_t>(buf + n - p);
}

void checkInvariants(const avr_from_t& before, bool stepped) {
  FUZZ_CHECK(_avr_state.mode <= AVR_RECV, "link mode %u", static_cast<unsigned>(_avr_state.mode));
  FUZZ_CHECK(_i2c_state.mode <= TWI_RX_BUSY, "driver mode %u",
             static_cast<unsigned>(_i2c_state.mode));
  FUZZ_CHECK(_avr_state.busy_ticks < AVR_BUSY_TICKS_MAX, "busy for %u steps",
             _avr_state.busy_ticks);
  FUZZ_CHECK(_avr_state.failed_consecutive_checksums <= 3, "%u bad messages in a row kept",
             _avr_state.failed_consecutive_checksums);
  if (_i2c_state.mode == TWI_RX_BUSY)
    FUZZ_CHECK(within(_i2c_state.ptr, _i2c_state.len, _avr_raw_from, AVR_FROM_LENGTH),
               "a read of %u more bytes outside the status buffer", _i2c_state.len);
  if (_i2c_state.mode == TWI_TX_BUSY)
    FUZZ_CHECK(within(_i2c_state.ptr, _i2c_state.len, _avr_raw_to, AVR_TO_LENGTH) ||
                   within(_i2c_state.ptr, _i2c_state.len, kHandshake, AVR_HANDSHAKE_LENGTH),
               "a write of %u more bytes from outside the message buffers", _i2c_state.len);
  if (std::memcmp(&before, const_cast<avr_from_t*>(&_avr_from), sizeof before) != 0) {
    FUZZ_CHECK(stepped, "decoded values changed outside the link step");
    uint8_t m[AVR_FROM_LENGTH];
    for (unsigned i = 0; i < AVR_FROM_LENGTH; ++i) m[i] = _avr_raw_from[i];
    FUZZ_CHECK(fuzzfw::checksumGood(m, AVR_FROM_LENGTH),
               "decoded values changed with a message that failed its checksum");
    fuzzfw::checkDecoded(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzfw::resetAvr();
  bool sdaLow = false;
  fake::onRead(PIO_PDSR, [&sdaLow](uint32_t) { return sdaLow ? kScl : kScl | kSda; });
  uint32_t twiStatus = 0;
  uint8_t received = 0;
  fake::onRead(TWI_SR, [&twiStatus](uint32_t) { return twiStatus; });
  fake::onRead(TWI_RHR, [&received](uint32_t) { return received; });
  // Each command message as it goes out: checksum and the settings of that moment.
  fake::onWrite(TWI_IER, [](uint32_t) {
    if (_i2c_state.mode != TWI_TX_BUSY || _i2c_state.ptr != _avr_raw_to) return;
    FUZZ_CHECK(fuzzfw::checksumGood(_avr_raw_to, AVR_TO_LENGTH), "command message checksum");
    for (unsigned k = 0; k < 3; ++k)
      FUZZ_CHECK(static_cast<int8_t>(_avr_raw_to[2 + k]) == _avr_to.motor_speed[k],
                 "motor %u: %d sent, %d set", k, static_cast<int8_t>(_avr_raw_to[2 + k]),
                 _avr_to.motor_speed[k]);
    FUZZ_CHECK(_avr_raw_to[6] == _avr_to.motor_brake, "brakes 0x%02X sent, 0x%02X set",
               _avr_raw_to[6], _avr_to.motor_brake);
  });

  avrInit();
  for (size_t at = 0; at < size;) {
    const uint8_t op = data[at++];
    avr_from_t before;
    std::memcpy(&before, const_cast<avr_from_t*>(&_avr_from), sizeof before);
    bool stepped = false;
    switch (op & 3) {
      case 0:
        for (unsigned n = 0; n <= static_cast<unsigned>(op >> 2); ++n) {
          avrPeriodicTask();
          stepped = true;
        }
        break;
      case 1:
        twiStatus = at < size ? statusFlags(data[at++]) : TWI_SR_TXRDY;
        received = at < size ? data[at++] : 0;
        _i2c_isr();
        break;
      case 2: {
        const int8_t power = at < size ? static_cast<int8_t>(data[at++]) : 0;
        motorSet((op >> 3) % 3, power, (op >> 2) & 1);
        break;
      }
      case 3:
        sdaLow = (op >> 2) & 1;
        break;
    }
    checkInvariants(before, stepped);
    // The log of every register access is not needed past this event.
    fake::clearEvents();
  }
  return 0;
}
