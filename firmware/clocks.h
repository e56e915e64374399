// Main oscillator, PLL and master clock: MCK = 18.432 MHz x 73 / 14 / 2 = 48.054857 MHz.
#pragma once

extern "C" {
// Call first, with interrupts masked. Each wait polls PMC_SR without a time-out.
void clocksInit(void);
}
