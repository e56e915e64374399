// Calibrated busy-wait and the system tick of 999.857 us driven by the PIT.
#pragma once
#include <stdint.h>

extern "C" {
// Busy-wait loop iterations per 1/1024 s; 0 before calibration, 1 while it runs.
extern uint32_t _busywaitItersPerMsec;
// PIT periods of 999.857 us since systickInit; written only by _system_isr, wraps.
extern volatile uint32_t systick;
// The PIT period value: (interval + 1) x 16 MCK cycles per tick.
extern const uint32_t interval;

// Calibrates the loop against the PIT (left running with PIV = 1, no interrupt).
void _busywaitInit(void);
// Waits about 0.954 us per unit of usec (usec / 1048576 s). Usable in any context.
void busywait(uint32_t usec);
// Calibrates the busy-wait, starts the tick and installs _system_isr. Interrupts masked.
void systickInit(void);
// Handler of AIC source 1 (system controller).
void _system_isr(void);
}
