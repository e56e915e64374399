#include "clocks.h"
#include "hw/io.h"
#include "hw/regs.h"

static void _clocksWaitFor(uint32_t bit) {
  while ((regRead(PMC_SR) & bit) == 0) {
  }
}

void clocksInit(void) {
  const RegBlock<PMC_BASE> pmc;
  regWrite(MC_FMR, 0x00320000u);     // FMCN = 50, FWS = 0
  pmc.write(CKGR_MOR, 0x00000601u);   // MOSCEN, OSCOUNT = 6
  _clocksWaitFor(PMC_SR_MOSCS);
  pmc.write(CKGR_PLLR, 0x10481C0Eu);  // DIV 14, PLLCOUNT 28, MUL 72, USBDIV 1
  _clocksWaitFor(PMC_SR_LOCK);
  _clocksWaitFor(PMC_SR_MCKRDY);
  pmc.write(PMC_MCKR, 0x00000004u);   // prescaler /2 first, still on the slow clock
  _clocksWaitFor(PMC_SR_MCKRDY);
  pmc.write(PMC_MCKR, 0x00000007u);   // then the PLL
  _clocksWaitFor(PMC_SR_MCKRDY);
}
