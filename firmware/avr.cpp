// The coprocessor link: TWI master driver, message formats, the link step and its services.
#include "avr.h"

#include "aic.h"
#include "avr_greeting.h"
#include "hw/io.h"
#include "hw/regs.h"
#include "systick.h"
#include "util.h"

// PIOA lines of the bus.
#define TWI_PIN_SDA 0x08u  // PA3, TWD
#define TWI_PIN_SCL 0x10u  // PA4, TWCK
#define TWI_PINS (TWI_PIN_SDA | TWI_PIN_SCL)

#define TWI_PMC_CLOCKS ((1u << ID_PIOA) | (1u << ID_TWI))
#define TWI_ALL_SOURCES 0xFFFFFFFFu
#define TWI_SR_ERRORS (TWI_SR_OVRE | TWI_SR_UNRE | TWI_SR_NACK)
// CLDIV 15, CHDIV 15, CKDIV 2: 63 + 63 MCK periods a bit, about 380 kHz.
#define TWI_CWGR_VALUE 0x00020F0Fu
#define TWI_BUS_CLEAR_PULSES 9u
#define TWI_BUS_CLEAR_HALF_USEC 10u

static_assert(sizeof(AVR_GREETING_TEXT) == AVR_HANDSHAKE_LENGTH + 1, "greeting length");

extern "C" {

volatile i2c_driver_t _i2c_state;
volatile avr_state_t _avr_state;
volatile avr_to_t _avr_to;
volatile avr_from_t _avr_from;
volatile uint8_t _avr_raw_to[AVR_TO_LENGTH];
volatile uint8_t _avr_raw_from[AVR_FROM_LENGTH];
const char _avr_init_handshake[AVR_HANDSHAKE_LENGTH + 1] = AVR_GREETING_TEXT;

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// TWI master driver

void _i2cInit(void) {
  regWrite(PMC_PCER, TWI_PMC_CLOCKS);
  regWrite(TWI_IDR, TWI_ALL_SOURCES);

  // Both lines as plain open-drain pins: data in, clock out.
  regWrite(PIO_MDER, TWI_PINS);
  regWrite(PIO_PER, TWI_PINS);
  regWrite(PIO_ODR, TWI_PIN_SDA);
  regWrite(PIO_OER, TWI_PIN_SCL);

  // Bus clear: a device left in the middle of a byte holds the data line low until it has
  // been clocked through it. At most nine clock pulses, none when the line is already high.
  for (uint32_t clocks = TWI_BUS_CLEAR_PULSES; clocks != 0; --clocks) {
    if (regRead(PIO_PDSR) & TWI_PIN_SDA) {
      break;
    }
    regWrite(PIO_CODR, TWI_PIN_SCL);
    busywait(TWI_BUS_CLEAR_HALF_USEC);
    regWrite(PIO_SODR, TWI_PIN_SCL);
    busywait(TWI_BUS_CLEAR_HALF_USEC);
  }

  regWrite(PIO_PDR, TWI_PINS);
  regWrite(PIO_ASR, TWI_PINS);

  regWrite(TWI_CR, TWI_CR_SWRST | TWI_CR_MSDIS);
  regWrite(TWI_CWGR, TWI_CWGR_VALUE);
  regWrite(TWI_CR, TWI_CR_MSEN);

  _i2c_state.mode = TWI_READY;

  aicInstallIsr(ID_TWI, AIC_PRIO_MEDIUMLOW, AIC_TRIG_LEVEL, _i2c_isr);
}

void _i2cWriteAsync(uint32_t dev_addr, const volatile uint8_t* data, uint32_t len) {
  _i2c_state.mode = TWI_TX_BUSY;
  // The driver only reads through the pointer during a write.
  _i2c_state.ptr = const_cast<volatile uint8_t*>(data);
  _i2c_state.len = len;
  regWrite(TWI_MMR, (dev_addr & 0x7Fu) << TWI_MMR_DADR_SHIFT);
  regWrite(TWI_CR, TWI_CR_START | TWI_CR_MSEN);
  // THR is empty, so TXRDY is already set: the first interrupt loads the first byte.
  regWrite(TWI_IER, TWI_SR_TXRDY);
}

void _i2cReadAsync(uint32_t dev_addr, volatile uint8_t* data, uint32_t len) {
  _i2c_state.mode = TWI_RX_BUSY;
  _i2c_state.ptr = data;
  _i2c_state.len = len;
  regWrite(TWI_MMR, ((dev_addr & 0x7Fu) << TWI_MMR_DADR_SHIFT) | TWI_MMR_MREAD);
  regWrite(TWI_CR, TWI_CR_START | TWI_CR_MSEN);
  regWrite(TWI_IER, TWI_SR_RXRDY);
}

bool_t _i2cIsReady(void) { return _i2c_state.mode == TWI_READY ? 1u : 0u; }

// One interrupt per byte, so the common paths are kept short and the rare ones out of the way.
__attribute__((optimize("O2"))) ZOR_ISR void _i2c_isr(void) {
  const uint32_t status = regRead(TWI_SR);

  // Each check reads `mode` afresh; `ptr` and `len` are read once and written back, as nothing
  // else touches them while this handler runs.
  if (_i2c_state.mode == TWI_RX_BUSY && (status & TWI_SR_RXRDY)) {
    volatile uint8_t* const ptr = _i2c_state.ptr;
    *ptr = static_cast<uint8_t>(regRead(TWI_RHR));
    _i2c_state.ptr = ptr + 1;
    const uint32_t len = _i2c_state.len - 1;
    _i2c_state.len = len;
    if (len == 1) {
      // Requested on the next-to-last byte: the controller stops after the one still to come.
      regWrite(TWI_CR, TWI_CR_STOP);
    }
    if (__builtin_expect(len == 0, 0)) {
      regWrite(TWI_IDR, TWI_ALL_SOURCES);
      _i2c_state.mode = TWI_READY;
    }
  }

  if (_i2c_state.mode == TWI_TX_BUSY && (status & TWI_SR_TXRDY)) {
    const uint32_t len = _i2c_state.len;
    if (__builtin_expect(len != 0, 1)) {
      if (len == 1) {
        regWrite(TWI_CR, TWI_CR_STOP);
      }
      volatile uint8_t* const ptr = _i2c_state.ptr;
      const uint32_t byte = *ptr;
      regWrite(TWI_THR, byte);
      _i2c_state.ptr = ptr + 1;
      _i2c_state.len = len - 1;
    } else {
      // The last byte has left the holding register; it and the STOP may still be on the wire.
      regWrite(TWI_IDR, TWI_ALL_SOURCES);
      _i2c_state.mode = TWI_READY;
    }
  }

  // After the byte handling, so an error that comes with the last byte still counts.
  if (__builtin_expect((status & TWI_SR_ERRORS) != 0, 0)) {
    regWrite(TWI_CR, TWI_CR_STOP);
    regWrite(TWI_IDR, TWI_ALL_SOURCES);
    _i2c_state.mode = TWI_FAILED;
  }

  regWrite(AIC_EOICR, 0);
}

// ---------------------------------------------------------------------------------------------
// Messages

// Command message bytes 0 and 1 by power mode.
static const uint8_t _avr_power_mode_bytes[3][2] = {
    {0x00, 0x08},  // AVR_RUN
    {0x5A, 0x00},  // AVR_POWER_OFF
    {0x5A, 0xA5},  // AVR_RESET_MODE
};

// _avr_unpack_word's body, inlined where the link step decodes.
static inline __attribute__((always_inline)) uint16_t _avrWord(const volatile uint8_t* word) {
  return static_cast<uint16_t>(word[0] | (word[1] << 8));
}

uint16_t _avr_unpack_word(const volatile uint8_t* word) { return _avrWord(word); }

void _avrPackTo(void) {
  memset(const_cast<uint8_t*>(_avr_raw_to), 0, AVR_TO_LENGTH);
  const uint32_t mode = _avr_to.power_mode;
  uint8_t b0 = 0, b1 = 0;
  if (mode == AVR_RUN) {
    b1 = _avr_power_mode_bytes[AVR_RUN][1];
    _avr_raw_to[1] = b1;
  } else if (mode <= AVR_RESET_MODE) {
    b0 = _avr_power_mode_bytes[mode][0];
    b1 = _avr_power_mode_bytes[mode][1];
    _avr_raw_to[0] = b0;
    _avr_raw_to[1] = b1;
  }
  const uint8_t m0 = static_cast<uint8_t>(_avr_to.motor_speed[0]);
  const uint8_t m1 = static_cast<uint8_t>(_avr_to.motor_speed[1]);
  const uint8_t m2 = static_cast<uint8_t>(_avr_to.motor_speed[2]);
  const uint8_t brake = _avr_to.motor_brake;
  _avr_raw_to[2] = m0;
  _avr_raw_to[3] = m1;
  _avr_raw_to[4] = m2;
  _avr_raw_to[6] = brake;
  // The sum of bytes 0 to 7, from the values just stored (bytes 5 and 7 are 0).
  _avr_raw_to[AVR_TO_LENGTH - 1] = static_cast<uint8_t>(~(b0 + b1 + m0 + m1 + m2 + brake));
}

// The button word to a button code: the first range test that holds.
static uint8_t _avrButtonOf(uint16_t word) {
  if (word >= 0x400u) return BUTTON_OK;
  if (word > 0x2D0u) return BUTTON_CANCEL;
  if (word > 0x10Eu) return BUTTON_RIGHT;
  if (word > 0x3Cu) return BUTTON_LEFT;
  return BUTTON_NONE;
}

void _avrUnpackFrom(void) {
  uint32_t sum = 0;
#pragma GCC unroll 13
  for (uint32_t i = 0; i < AVR_FROM_LENGTH; ++i) {
    sum += _avr_raw_from[i];
  }
  if ((sum & 0xFFu) != 0xFFu) {
    _avr_state.failed_consecutive_checksums =
        static_cast<uint8_t>(_avr_state.failed_consecutive_checksums + 1u);
    return;
  }
  _avr_state.failed_consecutive_checksums = 0;

  for (uint32_t i = 0; i < 4; ++i) {
    _avr_from.adc_value[i] = _avrWord(&_avr_raw_from[2 * i]);
  }
  _avr_from.buttons = _avrButtonOf(_avrWord(&_avr_raw_from[8]));

  const uint16_t battery = _avrWord(&_avr_raw_from[10]);
  _avr_from.version.major = static_cast<uint8_t>((battery >> 13) & 0x3u);
  _avr_from.version.minor = static_cast<uint8_t>((battery >> 10) & 0x7u);
  _avr_from.battery.is_aa = (battery & 0x8000u) ? 1u : 0u;
  _avr_from.battery.charge = static_cast<uint16_t>(((battery & 0x3FFu) * 3545u) >> 8);
}

// ---------------------------------------------------------------------------------------------
// Link

void avrInit(void) {
  _i2cInit();
  _avr_state.mode = AVR_LINK_DOWN;
}

// Out of line: the common path of the link step stays short.
static __attribute__((noinline)) void _avrRecover(void) {
  _avr_state.busy_ticks = 0;
  _i2cInit();
  _avr_state.mode = AVR_LINK_DOWN;
}

// Whether the transfer on the bus has ended: ready, or given up. A failed transfer, or one still
// busy on the AVR_BUSY_TICKS_MAX-th step in a row, takes the link down with the TWI set up
// afresh (its bus clear frees a data line that a device holds low); the next step greets again.
static inline __attribute__((always_inline)) bool_t _avrTransferDone(void) {
  if (_i2c_state.mode == TWI_READY) {
    _avr_state.busy_ticks = 0;
    return 1u;
  }
  if (_i2c_state.mode != TWI_FAILED) {
    _avr_state.busy_ticks = static_cast<uint8_t>(_avr_state.busy_ticks + 1u);
    if (_avr_state.busy_ticks < AVR_BUSY_TICKS_MAX) {
      return 0u;
    }
  }
  _avrRecover();
  return 0u;
}

void avrPeriodicTask(void) {
  switch (_avr_state.mode) {
    case AVR_UNINITIALIZED:
      break;
    case AVR_LINK_DOWN:
      _i2cWriteAsync(AVR_ADDRESS, reinterpret_cast<const volatile uint8_t*>(_avr_init_handshake),
                     AVR_HANDSHAKE_LENGTH);
      _avr_state.failed_consecutive_checksums = 0;
      _avr_state.mode = AVR_INIT;
      break;
    case AVR_INIT:
      if (_avrTransferDone()) {
        _avr_state.mode = AVR_WAIT_2MS;
      }
      break;
    case AVR_WAIT_2MS:
      _avr_state.mode = AVR_WAIT_1MS;
      break;
    case AVR_WAIT_1MS:
      _avr_state.mode = AVR_SEND;
      break;
    case AVR_SEND:
      if (_avrTransferDone()) {
        _avr_state.mode = AVR_RECV;
        memset(const_cast<uint8_t*>(_avr_raw_from), 0, AVR_FROM_LENGTH);
        _i2cReadAsync(AVR_ADDRESS, _avr_raw_from, AVR_FROM_LENGTH);
      }
      break;
    case AVR_RECV:
      if (_avrTransferDone()) {
        _avrUnpackFrom();
        if (_avr_state.failed_consecutive_checksums > 2) {
          _avr_state.mode = AVR_LINK_DOWN;
        } else {
          _avr_state.mode = AVR_SEND;
          _avrPackTo();
          _i2cWriteAsync(AVR_ADDRESS, _avr_raw_to, AVR_TO_LENGTH);
        }
      }
      break;
  }
}

void motorSet(uint32_t motor, int32_t power_percent, bool_t brake) {
  const interrupt_state_t intstate = interruptsSaveAndDisable();
  _avr_to.motor_speed[motor] = static_cast<int8_t>(power_percent);
  if (brake) {
    _avr_to.motor_brake = static_cast<uint8_t>(_avr_to.motor_brake | (1u << motor));
  } else {
    _avr_to.motor_brake = static_cast<uint8_t>(_avr_to.motor_brake & ~(1u << motor));
  }
  interruptsRestore(intstate);
}

zor_button_t buttonGet(void) { return static_cast<zor_button_t>(_avr_from.buttons); }

uint32_t sensorportsGetRaw(uint32_t n) { return _avr_from.adc_value[n]; }

uint32_t powerGetBatteryVoltage(void) { return _avr_from.battery.charge; }
