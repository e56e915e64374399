// LCD controller driver (SPI with its PDC transmit channel) and the text console drawn into the
// frame buffer that the driver mirrors to the panel.
#include "display.h"

#include "aic.h"
#include "hw/io.h"
#include "hw/regs.h"
#include "systick.h"
#include "util.h"

// PIOA pins of the panel.
#define LCD_PIN_RESET 0x00000400u   // PA10: high while the SPI is set up, low from then on
#define LCD_PIN_SELECT 0x00001000u  // PA12: low for command bytes, high for pixel data
#define LCD_PINS_SPI 0x00006000u    // PA13 MOSI, PA14 SPCK: peripheral A

#define LCD_PMC_CLOCKS ((1u << ID_PIOA) | (1u << ID_SPI))
#define LCD_SPI_CR_SWRST 0x00000080u
#define LCD_SPI_CR_SPIEN 0x00000001u
#define LCD_SPI_MR 0x06000001u    // master, fixed chip select 0, DLYBCS = 6
#define LCD_SPI_CSR0 0x18181801u  // mode 3, 8 bits, SPCK = MCK / 24, DLYBS = 24, DLYBCT = 24
#define LCD_SPI_ALL_SOURCES 0xFFFFFFFFu
#define LCD_PDC_TXTEN 0x00000100u
#define LCD_PDC_TXTDIS 0x00000200u

#define LCD_CMD_RESET 0xE2u
#define LCD_CMD_PAGE 0xB0u          // OR the page number in the low four bits
#define LCD_RESET_WAIT_USEC 20000u  // around the reset command

extern "C" {

uint8_t framebuffer[LCD_PAGES][LCD_COLUMNS];
volatile uint8_t lcd_initialized;
volatile uint8_t lcd_state;
volatile uint8_t lcd_line;
volatile uint8_t lcd_cmd[3] = {0x00, 0x10, 0x00};
volatile uint8_t _lcd_shutting_down;
display_cursor_t cursor;

}  // extern "C"

// What the PDC gets as a transfer address: the buffer's bus address on the target. (The host
// build has wider pointers; its fake bus records the low 32 bits.)
static inline uint32_t _lcdBusAddress(const volatile void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// ---------------------------------------------------------------------------------------------
// LCD controller driver

void _lcdSetTransmitMode(spi_mode mode) {
  // The select line may change only once the last byte has left the shift register.
  while ((regRead(SPI_SR) & SPI_SR_TXEMPTY) == 0) {
  }
  // Commands clear it (CODR), data set it (SODR, the register just below).
  static_assert(PIO_CODR - PIO_SODR == 4u && LCD_COMMAND == 0 && LCD_DATA == 1,
                "the mode selects SODR or CODR");
  regWrite(PIO_CODR - 4u * (uint32_t)mode, LCD_PIN_SELECT);
}

void _lcdSendCommandByte(uint8_t command) {
  const RegBlock<SPI_BASE> spi;
  _lcdSetTransmitMode(LCD_COMMAND);
  while ((spi.read(SPI_SR) & SPI_SR_TDRE) == 0) {
  }
  // No wait for the byte to leave: the next caller's TXEMPTY wait covers it.
  spi.write(SPI_TDR, command);
}

void lcdInit(void) {
  static const uint8_t lcd_init_sequence[10] = {0x23, 0xEB, 0x81, 0x5C, 0x89,
                                                0xC4, 0x00, 0x10, 0xB0, 0xAF};

  const RegBlock<PIOA_BASE> pio;
  const RegBlock<SPI_BASE> spi;
  regWrite(PMC_PCER, LCD_PMC_CLOCKS);
  pio.write(PIO_PDR, LCD_PINS_SPI);
  pio.write(PIO_ASR, LCD_PINS_SPI);
  pio.write(PIO_PER, LCD_PIN_RESET | LCD_PIN_SELECT);
  pio.write(PIO_OER, LCD_PIN_RESET | LCD_PIN_SELECT);
  pio.write(PIO_CODR, LCD_PIN_SELECT);
  pio.write(PIO_SODR, LCD_PIN_RESET);

  spi.write(SPI_CR, LCD_SPI_CR_SWRST);
  spi.write(SPI_CR, LCD_SPI_CR_SPIEN);
  spi.write(SPI_IDR, LCD_SPI_ALL_SOURCES);
  spi.write(SPI_MR, LCD_SPI_MR);
  spi.write(SPI_CSR0, LCD_SPI_CSR0);
  // The transmit counter is still 0 from the peripheral reset, so nothing goes out yet.
  spi.write(SPI_PTCR, LCD_PDC_TXTEN);

  pio.write(PIO_CODR, LCD_PIN_RESET);
  busywait(LCD_RESET_WAIT_USEC);
  _lcdSendCommandByte(LCD_CMD_RESET);
  busywait(LCD_RESET_WAIT_USEC);
  for (uint32_t i = 0; i < sizeof lcd_init_sequence; ++i) {
    _lcdSendCommandByte(lcd_init_sequence[i]);
  }

  const interrupt_state_t state = interruptsSaveAndDisable();
  lcd_initialized = 1;
  interruptsRestore(state);
}

// Runs every tick, many ticks only to find the previous transfer still going: built so that
// those return before any register is saved, and unscheduled so that the phases keep few
// values live.
ZOR_ARM __attribute__((optimize("O2", "no-schedule-insns"))) void lcdPeriodicTask(void) {
  if (lcd_initialized == 0 || _lcd_shutting_down != 0) {
    return;
  }
  // Only start a phase once the previous transfer has fully drained: the PDC has handed over
  // its last byte and the SPI has shifted it out. Otherwise try again next tick.
  if ((regRead(SPI_SR) & SPI_SR_ENDTX) == 0) {
    return;
  }
  if ((regRead(SPI_SR) & SPI_SR_TDRE) == 0) {
    return;
  }
  if ((regRead(SPI_SR) & SPI_SR_TXEMPTY) == 0) {
    return;
  }

  // Each phase loads only what it uses.
  if (lcd_state == 0) {
    const uint32_t line = lcd_line;
    regWrite(PIO_CODR, LCD_PIN_SELECT);
    lcd_cmd[2] = static_cast<uint8_t>(LCD_CMD_PAGE | (line & 0x0Fu));
    regWrite(SPI_TPR, _lcdBusAddress(lcd_cmd));
    regWrite(SPI_TCR, sizeof lcd_cmd);
    regWrite(SPI_PTCR, LCD_PDC_TXTEN);
    lcd_state = 1;
  } else {
    // The next line is stored first (nothing reads it before this handler returns), so
    // that its address need not be kept.
    const uint32_t line = lcd_line;
    lcd_line = static_cast<uint8_t>((line + 1u) % LCD_PAGES);
    regWrite(PIO_SODR, LCD_PIN_SELECT);
    regWrite(SPI_TPR, _lcdBusAddress(&framebuffer[line % LCD_PAGES][0]));
    regWrite(SPI_TCR, LCD_COLUMNS);
    regWrite(SPI_PTCR, LCD_PDC_TXTEN);
    lcd_state = 0;
  }
}

void lcdShutdown(void) {
  // Take the refresh off the bus first: a tick between here and the end of the reset wait
  // would otherwise restart the PDC, flip the select line or start a new page.
  const interrupt_state_t state = interruptsSaveAndDisable();
  _lcd_shutting_down = 1;
  interruptsRestore(state);

  const RegBlock<SPI_BASE> spi;
  spi.write(SPI_IDR, LCD_SPI_ALL_SOURCES);
  spi.write(SPI_PTCR, LCD_PDC_TXTDIS);
  // Waits for TXEMPTY, so a page cut short by the stop has drained before the select line drops.
  _lcdSendCommandByte(LCD_CMD_RESET);
  busywait(LCD_RESET_WAIT_USEC);
}

// ---------------------------------------------------------------------------------------------
// Text console

void displayCursorSetPosition(uint8_t x, uint8_t y) {
  cursor.x = x;
  cursor.y = y;
}

void displayClear(void) {
  memset(framebuffer, 0, sizeof framebuffer);
  displayCursorSetPosition(0, 0);
}

void _displayUpdateCursor(uint32_t inc_y) {
  if (!inc_y) {
    cursor.x = static_cast<uint8_t>(cursor.x + 1u);
    if (cursor.x >= DISPLAY_TEXT_COLUMNS) {
      // The line is full: continue on the next one, and let a line feed that follows at once
      // not add a second break.
      cursor.x = 0;
      cursor.y = static_cast<uint8_t>(cursor.y + 1u);
      cursor.ignore_lf = 1;
    } else {
      cursor.ignore_lf = 0;
    }
  } else if (cursor.ignore_lf) {
    cursor.ignore_lf = 0;
  } else {
    cursor.x = 0;
    cursor.y = static_cast<uint8_t>(cursor.y + 1u);
  }
  // No scrolling: after the last line, drawing resumes over the top one.
  if (cursor.y >= DISPLAY_TEXT_LINES) {
    cursor.y = 0;
  }
}

void displayString(const char* str) {
  for (; *str != 0; ++str) {
    if (*str == '\n') {
      _displayUpdateCursor(1);
      continue;
    }
    // A cursor placed off the screen draws nothing rather than writing past the frame buffer;
    // the cursor still advances and wraps back onto the screen.
    if (cursor.x < DISPLAY_TEXT_COLUMNS && cursor.y < DISPLAY_TEXT_LINES) {
      memcpy(&framebuffer[cursor.y][DISPLAY_CELL_WIDTH * cursor.x], _lcdCharToFont(*str),
             FONT_GLYPH_WIDTH);
    }
    _displayUpdateCursor(0);
  }
}

// val's digits in `base` (10 or 16: upper-case hexadecimal), least significant first, stored
// leftward in front of the terminator, with '-' in front if `negative`; then displayed. No
// leading zeros, 0 is "0". The buffer holds '-', 10 digits and the terminator.
static void _displayNumber(uint32_t val, uint32_t base, bool negative) {
  char buf[12];
  char* p = &buf[sizeof buf - 1];
  *p = 0;
  do {
    const uint32_t digit = val % base;
    *--p = static_cast<char>(digit < 10u ? '0' + digit : 'A' - 10u + digit);
    val /= base;
  } while (val != 0);
  if (negative) {
    *--p = '-';
  }
  displayString(p);
}

void displayHex(uint32_t val) { _displayNumber(val, 16u, false); }

void displayUInt(uint32_t val) { _displayNumber(val, 10u, false); }

void displayInt(int32_t val) {
  const bool negative = val < 0;
  // Negate in unsigned arithmetic, so that -2147483648 has a magnitude too.
  _displayNumber(negative ? 0u - static_cast<uint32_t>(val) : static_cast<uint32_t>(val), 10u,
                 negative);
}
