// Host backend of the register seam: a fake bus that records every access and answers reads
// from a script, a fake CPSR, a counter in place of the busy-loop no-operation. See fake_bus.h
// for the test-side controls.
#pragma once
#include <stdint.h>

uint32_t fakeBusRead(uint32_t addr);
void fakeBusWrite(uint32_t addr, uint32_t value);
void fakeBusyLoopBody();
void fakeCallUnmasked(void (*fn)(void));
extern uint32_t fake_cpsr;

static inline uint32_t regRead(uint32_t addr) { return fakeBusRead(addr); }
static inline void regWrite(uint32_t addr, uint32_t value) { fakeBusWrite(addr, value); }
static inline uint32_t regBase(uint32_t base) { return base; }
static inline uint32_t cpsrRead(void) { return fake_cpsr; }
static inline void cpsrWrite(uint32_t v) { fake_cpsr = v; }
static inline void cpuBusyLoopBody(void) { fakeBusyLoopBody(); }
static inline void cpuCallUnmasked(void (*fn)(void)) { fakeCallUnmasked(fn); }
static inline uint64_t cpuMulWide(uint32_t a, uint32_t b) { return (uint64_t)a * b; }
struct cpu_divmod_t {
  uint32_t quot;
  uint32_t rem;
};
static inline cpu_divmod_t cpuDivMod(uint32_t n, uint32_t d) { return cpu_divmod_t{n / d, n % d}; }

// The flash: an image in a 256-byte-aligned buffer (fake::loadFlash). An address outside the
// flash is recorded as a fault (fake::flashFaults) and reads a zero word.
const uint8_t* fakeFlashPtr(uint32_t addr);
static inline const uint8_t* flashPtr(uint32_t addr) { return fakeFlashPtr(addr); }
#define ZOR_FLASH_REF(T) uint32_t

// Handlers are plain functions on the host, and there is no ARM or Thumb state.
#define ZOR_ISR
#define ZOR_ARM

// The memory and string routines live in namespace zorutil, beside the C library's. Firmware
// code sees them through the using-directive; test code names them as zorutil::memcpy etc.
#define ZOR_UTIL_BEGIN namespace zorutil {
#define ZOR_UTIL_END } using namespace zorutil;
