// Main entry, reached from the start-up code in System mode with IRQ and FIQ masked.
#include "aic.h"
#include "avr.h"
#include "clocks.h"
#include "display.h"
#include "dsr.h"
#include "sensorports.h"
#include "sound.h"
#include "systick.h"
#include "tacho.h"
#include "zorfs.h"

extern "C" void c_startup(void) {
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
  }
}

