// LCD controller driver and text console.
//
// Lower half: lcdInit brings up the pins, the SPI and the controller; lcdPeriodicTask, run from
// the system tick, mirrors `framebuffer` to the panel one phase per tick through the SPI's PDC
// channel (a 3-byte command triple, then the page's 100 data bytes); lcdShutdown sends the
// controller's reset command before the processor is reset.
//
// Upper half: a 16 x 8 text console drawing 5-column glyphs of `font_data` into `framebuffer`
// at `cursor`, with line feeds, automatic wrapping and numbers. Foreground only.
//
// The globals the virtual brick reads by name have C linkage so that their symbols are plain.
#pragma once
#include <stdint.h>

#define LCD_PAGES 8u          // 8-pixel strips, one text line each
#define LCD_COLUMNS 100u      // column bytes per page
#define DISPLAY_CELL_WIDTH 6u // 5 glyph columns and a spacing column
#define DISPLAY_TEXT_COLUMNS 16u
#define DISPLAY_TEXT_LINES 8u
#define FONT_FIRST_CODE 32u
#define FONT_LAST_CODE 127u
#define FONT_GLYPHS 96u
#define FONT_GLYPH_WIDTH 5u

// Level of the command/data select line (PA12) for the next bytes on the SPI.
typedef enum {
  LCD_COMMAND = 0,
  LCD_DATA = 1,
} spi_mode;

// The console's position and its wrap memory. ignore_lf is the system's 32-bit boolean: set
// right after an automatic wrap, it makes the next line feed a no-op.
typedef struct {
  uint8_t x;           // cell column, 0 to 15
  uint8_t y;           // text line (page), 0 to 7
  uint32_t ignore_lf;
} display_cursor_t;

extern "C" {
// The LCD image: page (text line) first, then column; bit 0 of a byte is the top pixel row of
// its strip, a set bit is ink. Zero-initialised, so the panel starts blank.
extern uint8_t framebuffer[LCD_PAGES][LCD_COLUMNS];

// Refresh state, written by lcdPeriodicTask in the tick interrupt. lcd_state is the phase the
// next tick starts (0 command triple, 1 pixel data), lcd_line the page being refreshed.
extern volatile uint8_t lcd_initialized;
extern volatile uint8_t lcd_state;
extern volatile uint8_t lcd_line;
// The command triple sent ahead of every page; byte 2 is set to 0xB0 | page before each use.
// The PDC reads it from RAM.
extern volatile uint8_t lcd_cmd[3];

// Glyphs for the codes 32 to 127, indexed by code - 32: 5 columns left to right, bit 0 at top.
extern const uint8_t font_data[FONT_GLYPHS][FONT_GLYPH_WIDTH];

extern display_cursor_t cursor;

// Once in start-up, with interrupts masked and busywait calibrated.
void lcdInit(void);
// Once per system tick, in the tick interrupt; never waits.
void lcdPeriodicTask(void);
// Stops the refresh and resets the controller; the processor reset follows.
void lcdShutdown(void);

// x 0 to 15, y 0 to 7; ignore_lf keeps its value.
void displayCursorSetPosition(uint8_t x, uint8_t y);
// Blanks the whole frame buffer and homes the cursor; ignore_lf keeps its value.
void displayClear(void);
// Draws str at the cursor: a line feed moves to the next line, every other byte draws a cell.
void displayString(const char* str);
// Numbers at their natural width, no padding: upper-case hex without prefix, unsigned and
// signed decimal (a leading '-' for negative values).
void displayHex(uint32_t val);
void displayUInt(uint32_t val);
void displayInt(int32_t val);

// Private to the module; declared here for the unit tests.
extern volatile uint8_t _lcd_shutting_down;  // set by lcdShutdown: the refresh stays off the bus
void _lcdSetTransmitMode(spi_mode mode);
void _lcdSendCommandByte(uint8_t command);
void _displayUpdateCursor(uint32_t inc_y);
}

// The glyph drawn for a byte. Control codes (below 32) and the bytes 128 to 255, which the font
// does not cover, draw the blank glyph of the space. The byte is taken unsigned whatever the
// signedness of char on the build host.
static inline const uint8_t* _lcdCharToFont(char c) {
  const uint8_t code = static_cast<uint8_t>(c);
  if (code < FONT_FIRST_CODE || code > FONT_LAST_CODE) {
    return font_data[0];
  }
  return font_data[code - FONT_FIRST_CODE];
}
