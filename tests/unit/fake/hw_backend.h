// Host backend of the register seam: a fake bus that records every access and answers reads
// from a script, and a fake CPSR. See fake_bus.h for the test-side controls.
#pragma once
#include <stdint.h>

uint32_t fakeBusRead(uint32_t addr);
void fakeBusWrite(uint32_t addr, uint32_t value);
extern uint32_t fake_cpsr;

static inline uint32_t regRead(uint32_t addr) { return fakeBusRead(addr); }
static inline void regWrite(uint32_t addr, uint32_t value) { fakeBusWrite(addr, value); }
static inline uint32_t cpsrRead(void) { return fake_cpsr; }
static inline void cpsrWrite(uint32_t v) { fake_cpsr = v; }

#define ZOR_ISR
