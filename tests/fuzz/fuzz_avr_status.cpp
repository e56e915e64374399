// The firmware's status message decoder over arbitrary messages: 13 bytes each, as many as
// the input holds. A message whose bytes do not sum to 0xFF changes no decoded value and
// counts one more failure in a row; a good one resets the count and decodes as laid out:
// four analog words, the button word's range, the battery word's fields.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "avr.h"
#include "fuzz_check.h"
#include "fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzfw::resetAvr();
  for (size_t at = 0; at + AVR_FROM_LENGTH <= size; at += AVR_FROM_LENGTH) {
    const uint8_t* m = data + at;
    std::memcpy(const_cast<uint8_t*>(_avr_raw_from), m, AVR_FROM_LENGTH);
    avr_from_t before;
    std::memcpy(&before, const_cast<avr_from_t*>(&_avr_from), sizeof before);
    const uint8_t failures = _avr_state.failed_consecutive_checksums;

    _avrUnpackFrom();

    if (!fuzzfw::checksumGood(m, AVR_FROM_LENGTH)) {
      FUZZ_CHECK(std::memcmp(&before, const_cast<avr_from_t*>(&_avr_from), sizeof before) == 0,
                 "a message with a bad checksum changed the decoded values");
      FUZZ_CHECK(_avr_state.failed_consecutive_checksums == static_cast<uint8_t>(failures + 1),
                 "failures %u after %u and a bad message", _avr_state.failed_consecutive_checksums,
                 failures);
      continue;
    }
    FUZZ_CHECK(_avr_state.failed_consecutive_checksums == 0, "failures not reset by a good message");
    fuzzfw::checkDecoded(m);
  }
  return 0;
}
