// The coprocessor link: the interrupt-driven TWI master driver, the coprocessor's greeting,
// command and status messages, and the link step run from the system tick, with the services
// built on it (motor power and brake, buttons, analog inputs, battery voltage).
#pragma once
#include <stdint.h>

#include "types.h"

typedef enum {
  BUTTON_NONE = 0,
  BUTTON_OK = 1,
  BUTTON_CANCEL = 2,
  BUTTON_LEFT = 3,
  BUTTON_RIGHT = 4,
} zor_button_t;

extern "C" {
// Starts the TWI driver and marks the link down, so the first tick after interrupts are
// unmasked sends the greeting. Interrupts masked; after systickInit.
void avrInit(void);
// The link step: called once per system tick from the tick handler, before the LCD step.
void avrPeriodicTask(void);

// Puts motor `motor`'s (0-2) power in percent (-100..100) and brake flag into the next command
// message. Masks interrupts itself: callable from the foreground and from handlers.
void motorSet(uint32_t motor, int32_t power_percent, bool_t brake);
// Values of the last status message that passed its checksum (zeros before the first).
zor_button_t buttonGet(void);
uint32_t sensorportsGetRaw(uint32_t n);
uint32_t powerGetBatteryVoltage(void);
}

// ---------------------------------------------------------------------------------------------
// Private to the module; declared here for the host unit tests.

// TWI master driver.
typedef enum : uint32_t {
  TWI_UNINITIALIZED = 0,
  TWI_FAILED = 1,  // overrun, underrun or a missing acknowledge was seen
  TWI_READY = 2,
  TWI_TX_BUSY = 3,
  TWI_RX_BUSY = 4,
} i2c_state_t;

typedef struct {
  i2c_state_t mode;
  volatile uint8_t* ptr;  // next byte to send, or the place for the next byte received
  uint32_t len;           // bytes still to move
} i2c_driver_t;

// Coprocessor messages.
typedef enum : uint32_t {
  AVR_RUN = 0,
  AVR_POWER_OFF = 1,
  AVR_RESET_MODE = 2,
} avr_power_mode_t;

typedef struct {
  avr_power_mode_t power_mode;
  int8_t motor_speed[3];
  uint8_t motor_brake;  // bit n: motor n brakes
} avr_to_t;

typedef struct {
  uint16_t adc_value[4];
  uint8_t buttons;  // a zor_button_t code
  struct {
    bool_t is_aa;
    uint16_t charge;
  } battery;
  struct {
    uint8_t major;
    uint8_t minor;
  } version;
} avr_from_t;

// The link.
typedef enum : uint32_t {
  AVR_UNINITIALIZED = 0,
  AVR_LINK_DOWN = 1,
  AVR_INIT = 2,
  AVR_WAIT_2MS = 3,
  AVR_WAIT_1MS = 4,
  AVR_SEND = 5,
  AVR_RECV = 6,
} avr_link_mode_t;

typedef struct {
  avr_link_mode_t mode;
  uint8_t failed_consecutive_checksums;
  // Ticks in a row that found the transfer on the bus still busy (see AVR_BUSY_TICKS_MAX).
  uint8_t busy_ticks;
} avr_state_t;

#define AVR_ADDRESS 1u
#define AVR_TO_LENGTH 9u
#define AVR_FROM_LENGTH 13u
#define AVR_HANDSHAKE_LENGTH 47u
// A transfer still not done on this many consecutive link steps has stalled: the link is
// taken down and the TWI set up afresh. Every transfer of the link takes at most 1.2 ms on the
// bus, so it is done by the second step; five leaves a wide margin and still brings the link
// back well within 20 ms.
#define AVR_BUSY_TICKS_MAX 5u

extern "C" {
extern volatile i2c_driver_t _i2c_state;
extern volatile avr_state_t _avr_state;
extern volatile avr_to_t _avr_to;
extern volatile avr_from_t _avr_from;
extern volatile uint8_t _avr_raw_to[AVR_TO_LENGTH];
extern volatile uint8_t _avr_raw_from[AVR_FROM_LENGTH];
extern const char _avr_init_handshake[AVR_HANDSHAKE_LENGTH + 1];

void _i2cInit(void);
void _i2cWriteAsync(uint32_t dev_addr, const volatile uint8_t* data, uint32_t len);
void _i2cReadAsync(uint32_t dev_addr, volatile uint8_t* data, uint32_t len);
bool_t _i2cIsReady(void);
void _i2c_isr(void);

void _avrPackTo(void);
void _avrUnpackFrom(void);
uint16_t _avr_unpack_word(const volatile uint8_t* word);
}
