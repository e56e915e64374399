// Main entry, reached from the start-up code in System mode with IRQ and FIQ masked: brings
// every module up, shows the file system demonstration, then runs the interactive loop for
// good (buttons to motors, a sensor threshold to an output and a motor, live read-outs). The
// OK button ends the program with a reset of the brick.
#include "aic.h"
#include "avr.h"
#include "clocks.h"
#include "display.h"
#include "dsr.h"
#include "hw/io.h"
#include "hw/regs.h"
#include "sensorports.h"
#include "simplemotorcontrol.h"
#include "sound.h"
#include "systick.h"
#include "tacho.h"
#include "zorfs.h"

namespace {
// Port 1's raw reading below which the output goes high and motor 1 runs.
const uint32_t SENSOR_THRESHOLD = 512;
// One pass's pause: about 191 ms.
const uint32_t LOOP_PAUSE_USEC = 200000;
const char kBlankField[] = "        ";

// Writes `blank` from the start of row y, then leaves the cursor at (x, y) for the value.
void _fieldAt(uint8_t x, uint8_t y, const char* blank) {
  displayCursorSetPosition(0, y);
  displayString(blank);
  displayCursorSetPosition(x, y);
}
}  // namespace

extern "C" {

// The LED routines, run at the lowest interrupt priority: sensor port 0's first line (PA23).
void ledOnDsr(void) { sensorportsDigiSet(0, DIGI0); }
void ledOffDsr(void) { sensorportsDigiClear(0, DIGI0); }

dsr_t ledOnDsrObj = {ledOnDsr, 0, 0, 0};
dsr_t ledOffDsrObj = {ledOffDsr, 0, 0, 0};

__attribute__((optimize("no-jump-tables"))) void c_startup(void) {
  clocksInit();
  aicInit();
  systickInit();  // calibrates busywait for every later step
  avrInit();
  lcdInit();
  dsrInit();
  sensorportsInit();
  tachoInit();
  soundInit();
  interruptsEnable();
  zorfsDemo();

  for (;;) {
    // Acted on at every pass for as long as the button is held.
    switch (buttonGet()) {
      case BUTTON_OK:
        lcdShutdown();
        regWrite(RSTC_RCR, RSTC_KEY | RSTC_PERRST | RSTC_PROCRST);
        break;
      case BUTTON_CANCEL:
        simplemotorcontrolRotateAngle(2, 180);
        break;
      case BUTTON_LEFT:
        motorSet(0, 100, 0);
        break;
      case BUTTON_RIGHT:
        motorSet(0, -100, 0);
        break;
      default:
        motorSet(0, 0, 1);
        break;
    }

    // Each field is blanked, then written at its natural width.
    _fieldAt(0, 1, kBlankField);
    displayUInt(sensorportsGetRaw(0));
    _fieldAt(6, 3, "batt:         ");
    displayInt((int32_t)powerGetBatteryVoltage());
    _fieldAt(0, 4, kBlankField);
    displayInt(tachoGetCount(2));
    _fieldAt(0, 5, kBlankField);
    displayInt(_simplemotorcontrol_state[2].target);

    busywait(LOOP_PAUSE_USEC);

    // Note: the read-out shows port 0, the threshold tests port 1.
    if (sensorportsGetRaw(1) < SENSOR_THRESHOLD) {
      dsrPost(&ledOnDsrObj);
      motorSet(1, 100, 0);
    } else {
      dsrPost(&ledOffDsrObj);
      motorSet(1, 0, 0);
    }
  }
}

}  // extern "C"
