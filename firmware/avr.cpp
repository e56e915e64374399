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
// The message buffers in sections of their own, out of the block the records share, so the linker
// fits them in among the other byte-aligned data. The status buffer is word-aligned: the link
// step clears and checks it a word at a time.
__attribute__((section(".bss._avr_raw_from"), aligned(4))) volatile uint8_t
    _avr_raw_from[AVR_FROM_LENGTH];
__attribute__((section(".bss._avr_raw_to"))) volatile uint8_t _avr_raw_to[AVR_TO_LENGTH];
const char _avr_init_handshake[AVR_HANDSHAKE_LENGTH + 1] = AVR_GREETING_TEXT;

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// TWI master driver

void _i2cInit(void) {
  const RegBlock<PIOA_BASE> pio;
  const RegBlock<TWI_BASE> twi;
  regWrite(PMC_PCER, TWI_PMC_CLOCKS);
  twi.write(TWI_IDR, TWI_ALL_SOURCES);

  // Both lines as plain open-drain pins: data in, clock out.
  pio.write(PIO_MDER, TWI_PINS);
  pio.write(PIO_PER, TWI_PINS);
  pio.write(PIO_ODR, TWI_PIN_SDA);
  pio.write(PIO_OER, TWI_PIN_SCL);

  // Bus clear: a device left in the middle of a byte holds the data line low until it has
  // been clocked through it. At most nine clock pulses, none when the line is already high.
  for (uint32_t clocks = TWI_BUS_CLEAR_PULSES; clocks != 0; --clocks) {
    if (pio.read(PIO_PDSR) & TWI_PIN_SDA) {
      break;
    }
    pio.write(PIO_CODR, TWI_PIN_SCL);
    busywait(TWI_BUS_CLEAR_HALF_USEC);
    pio.write(PIO_SODR, TWI_PIN_SCL);
    busywait(TWI_BUS_CLEAR_HALF_USEC);
  }

  pio.write(PIO_PDR, TWI_PINS);
  pio.write(PIO_ASR, TWI_PINS);

  twi.write(TWI_CR, TWI_CR_SWRST | TWI_CR_MSDIS);
  twi.write(TWI_CWGR, TWI_CWGR_VALUE);
  twi.write(TWI_CR, TWI_CR_MSEN);

  _i2c_state.mode = TWI_READY;

  aicInstallIsr(ID_TWI, AIC_PRIO_MEDIUMLOW, AIC_TRIG_LEVEL, _i2c_isr);
}

// The record first, the interrupt enable last, so the handler never sees half a record. Inlined
// into the link step, which starts every transfer of the link.
static inline __attribute__((always_inline)) void _i2cStart(i2c_state_t mode, uint32_t mmr,
                                                           uint32_t ier, volatile uint8_t* data,
                                                           uint32_t len) {
  _i2c_state.mode = mode;
  _i2c_state.ptr = data;
  _i2c_state.len = len;
  regWrite(TWI_MMR, mmr);
  regWrite(TWI_CR, TWI_CR_START | TWI_CR_MSEN);
  regWrite(TWI_IER, ier);
}

static inline uint32_t _i2cAddress(uint32_t dev_addr) {
  return (dev_addr & 0x7Fu) << TWI_MMR_DADR_SHIFT;
}

void _i2cWriteAsync(uint32_t dev_addr, const volatile uint8_t* data, uint32_t len) {
  // THR is empty, so TXRDY is already set: the first interrupt loads the first byte. The driver
  // only reads through the pointer during a write.
  _i2cStart(TWI_TX_BUSY, _i2cAddress(dev_addr), TWI_SR_TXRDY, const_cast<volatile uint8_t*>(data),
            len);
}

void _i2cReadAsync(uint32_t dev_addr, volatile uint8_t* data, uint32_t len) {
  _i2cStart(TWI_RX_BUSY, _i2cAddress(dev_addr) | TWI_MMR_MREAD, TWI_SR_RXRDY, data, len);
}

bool_t _i2cIsReady(void) { return _i2c_state.mode == TWI_READY ? 1u : 0u; }

// The TWI's base address, hidden from the optimiser: the rare paths of the handler work it out
// where they use it instead of keeping it in a register across the common ones, and with the
// byte loaded into a register already in use the handler saves four registers, not five.
static inline __attribute__((always_inline)) uint32_t _i2cBaseAfresh(void) {
  uint32_t base = TWI_BASE;
  __asm__("" : "+r"(base));
  return base;
}

// One interrupt per byte: the common receive and transmit paths fall through, the last bytes and
// the errors branch off. Nothing else runs while this handler does (it never unmasks, and the
// starters run in the tick handler, which does not either), so the record is read through a
// plain reference: `mode` once, `ptr` and `len` once each, every change written back before the
// return. Only one of the two byte checks can hold for a given `mode`, and a receive that ends
// leaves `mode` at TWI_READY, which the transmit check would not take either. Scheduling is off:
// scheduled, the constants of the rare paths are loaded early and take a fifth register.
__attribute__((optimize("O2", "no-schedule-insns", "no-schedule-insns2"))) ZOR_ISR
void _i2c_isr(void) {
  const uint32_t status = regRead(TWI_SR);
  i2c_driver_t& state = const_cast<i2c_driver_t&>(_i2c_state);
  const uint32_t mode = state.mode;

  // A receive is expected first: its 13 bytes are most of the interrupts.
  if (__builtin_expect(mode == TWI_RX_BUSY, 1)) {
    if (__builtin_expect((status & TWI_SR_RXRDY) != 0, 1)) {
      uint8_t* const ptr = const_cast<uint8_t*>(state.ptr);
      *ptr = static_cast<uint8_t>(regRead(TWI_RHR));
      state.ptr = ptr + 1;
      const uint32_t len = state.len - 1;
      state.len = len;
      if (__builtin_expect(len <= 1, 0)) {
        const uint32_t base = _i2cBaseAfresh();
        if (len == 1) {
          // Requested on the next-to-last byte: the controller stops after the one to come.
          regWrite(base + (TWI_CR - TWI_BASE), TWI_CR_STOP);
        } else {
          regWrite(base + (TWI_IDR - TWI_BASE), TWI_ALL_SOURCES);
          state.mode = TWI_READY;
        }
      }
    }
  } else if (__builtin_expect(mode == TWI_TX_BUSY, 1) &&
             __builtin_expect((status & TWI_SR_TXRDY) != 0, 1)) {
    const uint32_t len = state.len;
    if (__builtin_expect(len > 1, 1)) {
      state.len = len - 1;
    } else if (len == 1) {
      state.len = 0;
      regWrite(_i2cBaseAfresh() + (TWI_CR - TWI_BASE), TWI_CR_STOP);
    } else {
      // The last byte has left the holding register; it and the STOP may still be on the wire.
      regWrite(TWI_IDR, TWI_ALL_SOURCES);
      state.mode = TWI_READY;
      goto errors;
    }
    // The pointer moved on first: the byte is then loaded into the register that held it.
    const uint8_t* const next = const_cast<const uint8_t*>(state.ptr) + 1;
    state.ptr = const_cast<uint8_t*>(next);
    regWrite(TWI_THR, next[-1]);
  }

errors:
  // After the byte handling, so an error that comes with the last byte still counts.
  if (__builtin_expect((status & TWI_SR_ERRORS) != 0, 0)) {
    regWrite(TWI_CR, TWI_CR_STOP);
    regWrite(TWI_IDR, TWI_ALL_SOURCES);
    state.mode = TWI_FAILED;
  }

  regWrite(AIC_EOICR, 0);
}

// ---------------------------------------------------------------------------------------------
// Messages

// Command message bytes 0 and 1 by power mode, byte 0 in the low half.
static const uint16_t _avr_power_mode_bytes[3] = {
    0x0800,  // AVR_RUN: 00 08
    0x005A,  // AVR_POWER_OFF: 5A 00
    0xA55A,  // AVR_RESET_MODE: 5A A5
};

// A word of a message buffer or record, read or written with one access.
typedef uint32_t __attribute__((may_alias)) avr_word_t;

// _avr_unpack_word's body.
static inline __attribute__((always_inline)) uint16_t _avrWord(const volatile uint8_t* word) {
  return static_cast<uint16_t>(word[0] | (word[1] << 8));
}

ZOR_ARM uint16_t _avr_unpack_word(const volatile uint8_t* word) { return _avrWord(word); }

// The sum of a word's four bytes in its low byte (the bits above it are of no use): a byte
// shifted down to the bottom adds there exactly, carries only go upwards.
static inline __attribute__((always_inline)) uint32_t _avrByteSum(uint32_t word) {
  return word + (word >> 8) + (word >> 16) + (word >> 24);
}

// _avrPackTo's body, inlined into the link step. Every byte is stored, so nothing stale is left.
static inline __attribute__((always_inline)) void _avrPack(void) {
  const uint32_t mode = _avr_to.power_mode;
  uint32_t bytes01 = _avr_power_mode_bytes[AVR_RUN];
  if (__builtin_expect(mode != AVR_RUN, 0)) {
    bytes01 = mode <= AVR_RESET_MODE ? _avr_power_mode_bytes[mode] : 0;
  }
  // The three powers and the brake bits, bytes 4 to 7 of the record, in one load: motorSet
  // changes them with interrupts masked, and this runs in the tick handler.
  const uint32_t motors =
      *reinterpret_cast<const volatile avr_word_t*>(&_avr_to.motor_speed[0]);
  // The TWI is idle while the link step runs: plain stores into the buffer.
  uint8_t* const raw = const_cast<uint8_t*>(_avr_raw_to);
  raw[0] = static_cast<uint8_t>(bytes01);
  raw[1] = static_cast<uint8_t>(bytes01 >> 8);
  raw[2] = static_cast<uint8_t>(motors);
  raw[3] = static_cast<uint8_t>(motors >> 8);
  raw[4] = static_cast<uint8_t>(motors >> 16);
  raw[5] = 0;
  raw[6] = static_cast<uint8_t>(motors >> 24);
  raw[7] = 0;
  // The sum of bytes 0 to 7 (bytes 5 and 7 are 0).
  raw[AVR_TO_LENGTH - 1] =
      static_cast<uint8_t>(~(bytes01 + (bytes01 >> 8) + _avrByteSum(motors)));
}

ZOR_ARM void _avrPackTo(void) { _avrPack(); }

// The button word to a button code: the last range test that holds, so the first of the
// ranges from the top.
static inline __attribute__((always_inline)) uint32_t _avrButtonOf(uint32_t word) {
  uint32_t button = BUTTON_NONE;
  if (word > 0x3Cu) button = BUTTON_LEFT;
  if (word > 0x10Eu) button = BUTTON_RIGHT;
  if (word > 0x2D0u) button = BUTTON_CANCEL;
  if (word >= 0x400u) button = BUTTON_OK;
  return button;
}

// The status buffer is word-aligned (see its definition): bytes 0-3, 4-7 and 8-11 are read as
// three words, each 16-bit field, little-endian, being one half of one of them.
static inline __attribute__((always_inline)) uint32_t _avrUnpack(void) {
  // The TWI is idle while the link step runs: plain loads.
  const avr_word_t* const words =
      reinterpret_cast<const avr_word_t*>(const_cast<const uint8_t*>(_avr_raw_from));
  const uint32_t w0 = words[0];
  const uint32_t w1 = words[1];
  const uint32_t w2 = words[2];
  const uint32_t sum = _avrByteSum(w0) + _avrByteSum(w1) + _avrByteSum(w2) +
                       _avr_raw_from[AVR_FROM_LENGTH - 1];
  if (__builtin_expect((sum & 0xFFu) != 0xFFu, 0)) {
    const uint32_t failed = static_cast<uint8_t>(_avr_state.failed_consecutive_checksums + 1u);
    _avr_state.failed_consecutive_checksums = static_cast<uint8_t>(failed);
    return failed;
  }
  _avr_state.failed_consecutive_checksums = 0;

  // Each field with one store of its width (the readers load one field at a time, and the
  // functions this is inlined into keep stores unmerged); plain stores, as nothing reads the
  // record while the tick handler runs.
  avr_from_t& from = const_cast<avr_from_t&>(_avr_from);
  from.adc_value[0] = static_cast<uint16_t>(w0);
  from.adc_value[1] = static_cast<uint16_t>(w0 >> 16);
  from.adc_value[2] = static_cast<uint16_t>(w1);
  from.adc_value[3] = static_cast<uint16_t>(w1 >> 16);
  from.buttons = static_cast<uint8_t>(_avrButtonOf(w2 & 0xFFFFu));

  const uint32_t battery = w2 >> 16;
  from.version.major = static_cast<uint8_t>((battery >> 13) & 0x3u);
  from.version.minor = static_cast<uint8_t>((battery >> 10) & 0x7u);
  from.battery.is_aa = battery >> 15;
  // Bits 16 to 25 of the word: the battery half's low ten bits.
  from.battery.charge = static_cast<uint16_t>((((w2 << 6) >> 22) * 3545u) >> 8);
  return 0;
}

ZOR_ARM __attribute__((optimize("no-store-merging"))) void _avrUnpackFrom(void) {
  (void)_avrUnpack();
}

// ---------------------------------------------------------------------------------------------
// Link

void avrInit(void) {
  _i2cInit();
  _avr_state.mode = AVR_LINK_DOWN;
}

// A transfer still on the bus when the link step looks: a failed transfer, or one still busy on
// the AVR_BUSY_TICKS_MAX-th step in a row, takes the link down with the TWI set up afresh (its
// bus clear frees a data line that a device holds low); the next step greets again. Out of line:
// the link step's common path stays short, and its three states share this one copy.
static ZOR_ARM __attribute__((noinline)) void _avrTransferPending(void) {
  if (_i2c_state.mode != TWI_FAILED) {
    _avr_state.busy_ticks = static_cast<uint8_t>(_avr_state.busy_ticks + 1u);
    if (_avr_state.busy_ticks < AVR_BUSY_TICKS_MAX) {
      return;
    }
  }
  _avr_state.busy_ticks = 0;
  _i2cInit();
  _avr_state.mode = AVR_LINK_DOWN;
}

// Whether the transfer on the bus has ended; when it has not, see _avrTransferPending.
static inline __attribute__((always_inline)) bool_t _avrTransferDone(void) {
  if (__builtin_expect(_i2c_state.mode == TWI_READY, 1)) {
    _avr_state.busy_ticks = 0;
    return 1u;
  }
  _avrTransferPending();
  return 0u;
}

// The two states of the steady exchange are tested first, one compare and branch each; the others
// go through the switch.
ZOR_ARM __attribute__((optimize("no-store-merging"))) void avrPeriodicTask(void) {
  const uint32_t mode = _avr_state.mode;
  if (__builtin_expect(mode == AVR_SEND, 1)) {
    if (_avrTransferDone()) {
      _avr_state.mode = AVR_RECV;
      // The 13 bytes cleared as three words and a byte.
      volatile avr_word_t* const words = reinterpret_cast<volatile avr_word_t*>(_avr_raw_from);
      words[0] = 0;
      words[1] = 0;
      words[2] = 0;
      _avr_raw_from[AVR_FROM_LENGTH - 1] = 0;
      _i2cStart(TWI_RX_BUSY, _i2cAddress(AVR_ADDRESS) | TWI_MMR_MREAD, TWI_SR_RXRDY,
                _avr_raw_from, AVR_FROM_LENGTH);
    }
    return;
  }
  if (__builtin_expect(mode == AVR_RECV, 1)) {
    if (_avrTransferDone()) {
      if (_avrUnpack() > 2) {
        _avr_state.mode = AVR_LINK_DOWN;
      } else {
        _avr_state.mode = AVR_SEND;
        _avrPack();
        _i2cStart(TWI_TX_BUSY, _i2cAddress(AVR_ADDRESS), TWI_SR_TXRDY, _avr_raw_to,
                  AVR_TO_LENGTH);
      }
    }
    return;
  }
  switch (mode) {
    case AVR_LINK_DOWN:
      _i2cStart(TWI_TX_BUSY, _i2cAddress(AVR_ADDRESS), TWI_SR_TXRDY,
                reinterpret_cast<volatile uint8_t*>(const_cast<char*>(_avr_init_handshake)),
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
    default:  // AVR_UNINITIALIZED: avrInit has not run yet
      break;
  }
}

ZOR_ARM void motorSet(uint32_t motor, int32_t power_percent, bool_t brake) {
  const interrupt_state_t intstate = interruptsSaveAndDisableArm();
  _avr_to.motor_speed[motor] = static_cast<int8_t>(power_percent);
  if (brake) {
    _avr_to.motor_brake = static_cast<uint8_t>(_avr_to.motor_brake | (1u << motor));
  } else {
    _avr_to.motor_brake = static_cast<uint8_t>(_avr_to.motor_brake & ~(1u << motor));
  }
  interruptsRestoreArm(intstate);
}

zor_button_t buttonGet(void) { return static_cast<zor_button_t>(_avr_from.buttons); }

uint32_t sensorportsGetRaw(uint32_t n) { return _avr_from.adc_value[n]; }

uint32_t powerGetBatteryVoltage(void) { return _avr_from.battery.charge; }
