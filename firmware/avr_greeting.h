// The greeting the main processor writes to its coprocessor each time the link is established:
// 47 non-zero bytes (the string below without its terminating zero). One constant for both
// sides: the firmware sends it, the virtual brick's coprocessor waits for exactly these bytes.
#pragma once

#define AVR_GREETING_TEXT "Zorbrick main CPU to motor coprocessor: wake up"
#define AVR_GREETING_LENGTH 47u

static_assert(sizeof(AVR_GREETING_TEXT) == AVR_GREETING_LENGTH + 1,
              "the greeting is 47 bytes and a terminating zero");
