// The terminal view of `zorsim run`: the panel drawn live in the terminal, in the form the
// terminal's size allows (half blocks, braille, or the decoded text), a status line and an
// event line beneath, read-outs beside it when there is room, the run paced to real time and
// keys read from the keyboard. After the run it leaves the terminal as it found it and prints
// the last screen as the headless print would.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "board/lcd.h"
#include "front/run.h"
#include "front/screen.h"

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

// ---- Drawing the panel ----

// Half blocks: two pixel rows per text row.
constexpr unsigned kTerminalPanelRows = kPanelRows / 2;
// Frame included.
constexpr unsigned kTerminalFrameColumns = kPanelColumns + 2;
constexpr unsigned kTerminalFrameRows = kTerminalPanelRows + 2;

// Braille: 2 x 4 pixels per character cell, the panel in 50 x 16 cells.
constexpr unsigned kBrailleCellColumns = kPanelColumns / 2;
constexpr unsigned kBrailleCellRows = kPanelRows / 4;
constexpr unsigned kBrailleFrameColumns = kBrailleCellColumns + 2;
constexpr unsigned kBrailleFrameRows = kBrailleCellRows + 2;

// The decoded text: 16 x 8 characters in a frame.
constexpr unsigned kTextFrameColumns = kScreenColumns + 2;
constexpr unsigned kTextFrameRows = kScreenLines + 2;

// The panel as UTF-8 text rows: a box around kTerminalPanelRows rows of kPanelColumns
// characters, each the pixel pair of its column: U+2580 (upper pixel ink), U+2584 (lower),
// U+2588 (both) or a space.
std::vector<std::string> renderPanel(const Panel& panel);

// The panel as braille in a box: kBrailleCellRows rows of kBrailleCellColumns characters,
// each U+2800 plus the dot bits of its 2 x 4 pixels (left column dots 1,2,3,7, right column
// 4,5,6,8, top to bottom). Nothing is lost: every pixel has its dot.
std::vector<std::string> renderPanelBraille(const Panel& panel);

// The decoded screen text in a box, kScreenLines rows of kScreenColumns characters; code 127
// as U+2190, unknown cells as U+00B7 (as the headless print shows them).
std::vector<std::string> renderPanelText(const ScreenText& text);

// ---- Layout ----

enum class PanelForm {
  HalfBlock,  // the panel pixel for pixel, two rows per character
  Braille,    // the panel pixel for pixel, 2 x 4 per character
  Text,       // the decoded 16 x 8 text (needs the font)
  None,       // too small for any: only the size note
};

struct TerminalLayout {
  PanelForm form = PanelForm::None;
  unsigned frameColumns = 0, frameRows = 0;  // the panel's box
  unsigned statusRow = 0;                    // 1-based; the event line follows it
  unsigned helpRow = 0, helpRows = 0;        // the help lines (helpRows may be 0)
  bool side = false;                         // read-outs right of the panel
  unsigned sideColumn = 0;                   // 1-based first column of the read-outs
};

// Columns the read-outs beside the panel take.
constexpr unsigned kSideColumns = 27;

// The help line's text, wrapped into lines of at most `columns` characters.
std::vector<std::string> terminalHelp(unsigned columns);

// The richest form that fits a terminal of this size with the status, event and help lines
// beneath (the text form only with a font). A size of 0 x 0 (unknown) gets the half blocks.
TerminalLayout chooseLayout(unsigned columns, unsigned rows, bool haveFont);

// The note shown when nothing fits, wrapped into lines of at most `columns` characters so
// that none of it is cut off; when even that is too long for `rows`, a shorter wording.
std::vector<std::string> sizeNote(unsigned columns, unsigned rows, bool haveFont);

// ---- Keys ----

enum class TerminalKey {
  Quit,         // q
  Left,         // left arrow: LEFT button
  Right,        // right arrow: RIGHT button
  Ok,           // Enter: OK button
  Cancel,       // Backspace or Esc: CANCEL button
  Pause,        // space: pause / resume
  Step,         // n: one slice, then paused
  Screenshot,   // s: PNG of the panel
  Pace,         // f: real time / flat out
  SensorUp,     // up arrow or +: the selected sensor's value up
  SensorDown,   // down arrow or -: down
  Sensor0,      // 0..3: select the sensor port
  Sensor1,
  Sensor2,
  Sensor3,
  BatteryUp,    // B: battery voltage up
  BatteryDown,  // b: down
  Tone,         // t: a short tone through the firmware's tone starter
  Redraw,       // Ctrl-L
};

// Turns the bytes read from a terminal in raw mode into keys; an escape sequence cut across
// two reads is completed by the next one. Bytes that make no key are dropped. A lone Esc is
// told from the start of a sequence by time: call idle() when nothing more came for a while.
class TerminalKeyDecoder {
 public:
  std::vector<TerminalKey> feed(const char* bytes, std::size_t n);
  // Nothing more arrived: a pending lone Esc is the Esc key (CANCEL); an unfinished
  // sequence is dropped.
  std::vector<TerminalKey> idle();
  bool pending() const { return !pending_.empty(); }

 private:
  std::string pending_;  // the start of an escape sequence
};

// A terminal gives no key release, only repeats while a key is held. A button pressed from
// the keyboard stays down for a first hold long enough to reach the terminal's key repeat,
// then for as long as the repeats keep coming, like a finger on the button; and always for
// at least kMinSimulated of simulated time, so the firmware's main loop sees it even when the
// run is slower than real time.
class FingerPress {
 public:
  static constexpr double kFirstHold = 0.7;    // wall seconds after the first press
  static constexpr double kRepeatHold = 0.15;  // wall seconds after each repeat
  static constexpr double kMinSimulated = 0.3;

  // `button`: one of Left, Right, Ok, Cancel.
  void press(TerminalKey button, double wallSeconds, double simSeconds);
  // The button held at this moment, or nothing (false).
  bool held(double wallSeconds, double simSeconds, TerminalKey* button = nullptr);
  void release() { down_ = false; }

 private:
  bool down_ = false;
  TerminalKey button_ = TerminalKey::Ok;
  double releaseWall_ = 0, releaseSim_ = 0;
};

// Puts the terminal back at once (main screen, cursor shown, the saved keyboard mode, held
// standard error passed on), for a signal handler about to end the process. Safe in a
// signal handler; does nothing when no view is on.
void terminalRestoreNow();
// Whether the view shows a run at this moment (also while stopped by Ctrl-Z). Safe in a
// signal handler.
bool terminalViewRunning();

// `outputIsStdout` false: the run writes to a captured stream, so the view is only on when
// asked for with --terminal.
std::unique_ptr<RunExtension> makeTerminalExtension(bool outputIsStdout = true);

}  // namespace zs
