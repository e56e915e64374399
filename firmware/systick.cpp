#include "systick.h"
#include "aic.h"
#include "avr.h"
#include "display.h"
#include "hw/io.h"
#include "hw/regs.h"

uint32_t _busywaitItersPerMsec;
volatile uint32_t systick;
const uint32_t interval = 3002;  // MCK / 16 / 1000 = 3003.43 -> 3003 counts -> PIV 3002

// Calibration periods per second: MCK / 32, with PIV = 1.
static const uint32_t BUSYWAIT_CAL_PERIODS_PER_SEC = 1501714u;
// With the factor 1 this runs (32768 x 1) >> 5 = 1024 loop iterations.
static const uint32_t BUSYWAIT_CAL_USEC = 1048576u;

// Kept out of line so that the calibration times the very loop every caller runs.
ZOR_ARM __attribute__((noinline)) void busywait(uint32_t usec) {
  uint32_t iters;
  if (usec > 32768u) {
    // Drop the low five bits first so that the product stays within 32 bits.
    iters = ((usec >> 5) * _busywaitItersPerMsec) >> 5;
  } else {
    iters = (usec * _busywaitItersPerMsec) >> 10;
  }
  for (uint32_t i = 0; i != iters; ++i) {
    cpuBusyLoopBody();
  }
}

void _busywaitInit(void) {
  const RegBlock<PIT_MR> pit;
  pit.write(PIT_MR, PIT_MR_PITEN | 1u);  // PICNT advances every 2 x 16 MCK cycles
  _busywaitItersPerMsec = 1;
  (void)pit.read(PIT_PIVR);              // clears PICNT
  busywait(BUSYWAIT_CAL_USEC);
  uint32_t periods = pit.read(PIT_PIVR) >> PIT_PIVR_PICNT_SHIFT;
  // No period at all means the PIT did not count; take the longest delays rather than divide
  // by zero.
  if (periods == 0) {
    periods = 1;
  }
  _busywaitItersPerMsec = BUSYWAIT_CAL_PERIODS_PER_SEC / periods;
}

void systickInit(void) {
  _busywaitInit();
  regWrite(PIT_MR, PIT_MR_PITIEN | PIT_MR_PITEN | interval);
  aicInstallIsr(ID_SYSC, AIC_PRIO_VERYLOW, AIC_TRIG_LEVEL, _system_isr);
}

ZOR_ISR void _system_isr(void) {
  if (regRead(PIT_SR) & PIT_SR_PITS) {
    // PICNT: the periods since the last read, more than one when served late. The read also
    // clears PITS.
    systick = systick + (regRead(PIT_PIVR) >> PIT_PIVR_PICNT_SHIFT);
    avrPeriodicTask();
    lcdPeriodicTask();
  }
  regWrite(AIC_EOICR, 0);
}
