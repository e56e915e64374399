// The terminal view of `zorsim run`: the panel drawn live in the terminal with Unicode half
// blocks, a status line beneath, the run paced to real time and keys read from the keyboard.
// After the run it leaves the terminal as it found it and prints the last screen as the
// headless print would.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "board/lcd.h"
#include "front/run.h"

namespace zs {

// --terminal, --no-terminal or neither.
enum class TerminalChoice { Auto, On, Off };

// Throws std::runtime_error when both flags are given.
TerminalChoice terminalChoice(bool on, bool off);
// Auto: on when standard output is a terminal and --quiet is not given.
bool terminalViewOn(TerminalChoice choice, bool stdoutIsTerminal, bool quiet);

// Whether the terminal view shows the present run: decided when the run's options are
// checked, cleared when the terminal extension goes. The headless screen print stays silent
// while it is set.
bool terminalViewActive();

// Two pixel rows per text row.
constexpr unsigned kTerminalPanelRows = kPanelRows / 2;
// Frame included.
constexpr unsigned kTerminalFrameColumns = kPanelColumns + 2;
constexpr unsigned kTerminalFrameRows = kTerminalPanelRows + 2;

// The panel as UTF-8 text rows: a box around kTerminalPanelRows rows of kPanelColumns
// characters, each the pixel pair of its column: U+2580 (upper pixel ink), U+2584 (lower),
// U+2588 (both) or a space.
std::vector<std::string> renderPanel(const Panel& panel);

// What the view does with the keyboard. The brick's buttons are read by its coprocessor,
// which is not modelled yet: their keys are decoded but do nothing.
enum class TerminalKey {
  Quit,    // q
  Left,    // left arrow: LEFT button
  Right,   // right arrow: RIGHT button
  Ok,      // Enter: OK button
  Cancel,  // Backspace: CANCEL button
};

// Turns the bytes read from a terminal in raw mode into keys; an escape sequence cut across
// two reads is completed by the next one. Bytes that make no key are dropped.
class TerminalKeyDecoder {
 public:
  std::vector<TerminalKey> feed(const char* bytes, std::size_t n);

 private:
  std::string pending_;  // the start of an escape sequence
};

// `outputIsStdout` false: the run writes to a captured stream, so the view is only on when
// asked for with --terminal.
std::unique_ptr<RunExtension> makeTerminalExtension(bool outputIsStdout = true);

}  // namespace zs
